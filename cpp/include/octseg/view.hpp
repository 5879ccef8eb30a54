/*
 * View3 and View2 pair a raw pointer with a shape and per-axis strides, and operator() finds an
 * element as the dot product of index and stride. A slice or transpose therefore needs only
 * different strides, and a zero stride repeats one element along that axis; indices are not
 * checked.
 */
#pragma once
// Non-owning strided views of caller-owned arrays. Strides are in elements.
#include <array>
#include <cstddef>
#include <cstdint>

namespace octseg {

template <typename T>
struct View3 {
  T* data = nullptr;
  std::array<std::ptrdiff_t, 3> shape{0, 0, 0};
  std::array<std::ptrdiff_t, 3> stride{0, 0, 0};

  std::ptrdiff_t size() const { return shape[0] * shape[1] * shape[2]; }
  // True only for a dense row-major layout, so a view with padding or a permuted axis order
  // reports false.
  bool contiguous() const { return stride[2] == 1 && stride[1] == shape[2] && stride[0] == shape[1] * shape[2]; }
  T& operator()(std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k) const {
    return data[i * stride[0] + j * stride[1] + k * stride[2]];
  }
};

template <typename T>
struct View2 {
  T* data = nullptr;
  std::array<std::ptrdiff_t, 2> shape{0, 0};
  std::array<std::ptrdiff_t, 2> stride{0, 0};

  std::ptrdiff_t size() const { return shape[0] * shape[1]; }
  T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return data[i * stride[0] + j * stride[1]]; }
};

}  // namespace octseg
