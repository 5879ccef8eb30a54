#include "octseg/grey.hpp"

// The result must equal the element-wise float32 formula exactly, so the compiler may
// not fuse the multiply and add steps into FMA instructions.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace octseg {

namespace {

template <typename T>
inline void grey_row(const T* r, std::ptrdiff_t step, std::ptrdiff_t cs, std::ptrdiff_t n, T* o, std::ptrdiff_t ostep) {
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    const T* p = r + k * step;
    const float red = static_cast<float>(p[0]);
    const float green = static_cast<float>(p[cs]);
    const float blue = static_cast<float>(p[2 * cs]);
    float g = kGreyWeightRed * red;
    g = g + kGreyWeightGreen * green;
    g = g + kGreyWeightBlue * blue;
    o[k * ostep] = static_cast<T>(g);
  }
}

// Interleaved pixels (channels adjacent, `C` per pixel) and a contiguous output row: the
// constant layout lets the compiler vectorise the loop.
template <typename T, std::ptrdiff_t C>
inline void grey_row_packed(const T* r, std::ptrdiff_t n, T* o) {
  for (std::ptrdiff_t k = 0; k < n; ++k) {
    const float red = static_cast<float>(r[k * C]);
    const float green = static_cast<float>(r[k * C + 1]);
    const float blue = static_cast<float>(r[k * C + 2]);
    float g = kGreyWeightRed * red;
    g = g + kGreyWeightGreen * green;
    g = g + kGreyWeightBlue * blue;
    o[k] = static_cast<T>(g);
  }
}

}  // namespace

// Rows are independent; they are spread over the threads by (frame, row) index.
template <typename T>
void grey_from_rgb(const View3<const T>& red, std::ptrdiff_t channel_stride, const View3<T>& out) {
  const std::ptrdiff_t nf = red.shape[0], nr = red.shape[1], nc = red.shape[2];
  const std::ptrdiff_t nrows = nf * nr;
#pragma omp parallel for schedule(static) if (nrows * nc > (1 << 16))
  for (std::ptrdiff_t fr = 0; fr < nrows; ++fr) {
    const std::ptrdiff_t f = fr / nr, r = fr % nr;
    const T* in_row = &red(f, r, 0);
    T* out_row = &out(f, r, 0);
    if (channel_stride == 1 && out.stride[2] == 1 && red.stride[2] == 3) {
      grey_row_packed<T, 3>(in_row, nc, out_row);
    } else if (channel_stride == 1 && out.stride[2] == 1 && red.stride[2] == 4) {
      grey_row_packed<T, 4>(in_row, nc, out_row);
    } else {
      grey_row(in_row, red.stride[2], channel_stride, nc, out_row, out.stride[2]);
    }
  }
}

template void grey_from_rgb(const View3<const uint8_t>&, std::ptrdiff_t, const View3<uint8_t>&);
template void grey_from_rgb(const View3<const uint16_t>&, std::ptrdiff_t, const View3<uint16_t>&);
template void grey_from_rgb(const View3<const int16_t>&, std::ptrdiff_t, const View3<int16_t>&);
template void grey_from_rgb(const View3<const float>&, std::ptrdiff_t, const View3<float>&);
template void grey_from_rgb(const View3<const double>&, std::ptrdiff_t, const View3<double>&);

}  // namespace octseg
