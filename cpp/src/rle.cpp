#include "octseg/rle.hpp"

#include <algorithm>
#include <cstring>

namespace octseg {

std::size_t unpack_bits(const std::uint8_t* src, std::size_t n, std::uint8_t* out, std::size_t capacity,
                        std::ptrdiff_t stride) {
  std::size_t in = 0, written = 0;
  while (in < n && written < capacity) {
    const unsigned h = src[in++];
    if (h < 128) {
      // Copy run; cut by the end of the segment or by the capacity.
      const std::size_t run = std::min({static_cast<std::size_t>(h) + 1, n - in, capacity - written});
      if (stride == 1) {
        std::memcpy(out + written, src + in, run);
      } else {
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(written) * stride;
        for (std::size_t k = 0; k < run; ++k) o[static_cast<std::ptrdiff_t>(k) * stride] = src[in + k];
      }
      in += static_cast<std::size_t>(h) + 1;  // past the end when cut: the loop ends
      written += run;
    } else if (h > 128) {
      if (in >= n) break;  // a repeat run without its byte
      const std::uint8_t value = src[in++];
      const std::size_t run = std::min(static_cast<std::size_t>(257 - h), capacity - written);
      if (stride == 1) {
        std::memset(out + written, value, run);
      } else {
        std::uint8_t* o = out + static_cast<std::ptrdiff_t>(written) * stride;
        for (std::size_t k = 0; k < run; ++k) o[static_cast<std::ptrdiff_t>(k) * stride] = value;
      }
      written += run;
    }
  }
  return written;
}

}  // namespace octseg
