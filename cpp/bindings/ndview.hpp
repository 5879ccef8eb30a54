#pragma once
// Helpers shared by the binding files: typed engine views of numpy arrays
// (no copies) and dispatch over the voxel types the data uses.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "octseg/view.hpp"

namespace octseg_py {

namespace nb = nanobind;

using AnyArray3 = nb::ndarray<nb::ndim<3>, nb::device::cpu>;
using AnyArray3RO = nb::ndarray<nb::ro, nb::ndim<3>, nb::device::cpu>;

template <typename T, typename Arr>
octseg::View3<T> view3(const Arr& a) {
  return octseg::View3<T>{static_cast<T*>(const_cast<void*>(static_cast<const void*>(a.data()))),
                          {static_cast<std::ptrdiff_t>(a.shape(0)), static_cast<std::ptrdiff_t>(a.shape(1)),
                           static_cast<std::ptrdiff_t>(a.shape(2))},
                          {static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1)),
                           static_cast<std::ptrdiff_t>(a.stride(2))}};
}

// Calls f(T{}) with the element type of `a`; raises TypeError naming `what` otherwise.
template <typename Arr, typename F>
decltype(auto) dispatch_dtype(const Arr& a, const char* what, F&& f) {
  const nb::dlpack::dtype dt = a.dtype();
  if (dt == nb::dtype<uint8_t>()) return f(uint8_t{});
  if (dt == nb::dtype<uint16_t>()) return f(uint16_t{});
  if (dt == nb::dtype<int16_t>()) return f(int16_t{});
  if (dt == nb::dtype<int32_t>()) return f(int32_t{});
  if (dt == nb::dtype<float>()) return f(float{});
  if (dt == nb::dtype<double>()) return f(double{});
  throw nb::type_error((std::string(what) + ": unsupported dtype (expected uint8, uint16, int16, int32, "
                                            "float32 or float64)")
                           .c_str());
}

}  // namespace octseg_py
