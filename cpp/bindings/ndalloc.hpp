#pragma once
// New numpy arrays whose memory is allocated in C++ (possibly while the GIL is
// released) and handed to Python through a capsule.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstddef>
#include <memory>

namespace octseg_py {

namespace nb = nanobind;

template <typename T, std::size_t N>
struct Owned {
  std::unique_ptr<T[]> buf;
  std::array<std::size_t, N> shape{};

  explicit Owned(const std::array<std::size_t, N>& s)
      : buf(std::make_unique_for_overwrite<T[]>(count_of(s))), shape(s) {}
  T* data() const { return buf.get(); }
  std::size_t count() const { return count_of(shape); }
  static std::size_t count_of(const std::array<std::size_t, N>& s) {
    std::size_t n = 1;
    for (auto v : s) n *= v;
    return n;
  }
  // Hands the buffer to a numpy array (GIL required).
  nb::ndarray<nb::numpy, T> release() {
    T* p = buf.release();
    nb::capsule owner(p, [](void* q) noexcept { std::unique_ptr<T[]>{static_cast<T*>(q)}; });
    return nb::ndarray<nb::numpy, T>(p, N, shape.data(), owner);
  }
  nb::object to_object() { return nb::cast(release()); }
};

// C-contiguous typed view of a numpy array (the array must already be contiguous and typed).
template <typename T>
using CArray = nb::ndarray<T, nb::c_contig, nb::device::cpu>;

}  // namespace octseg_py
