#pragma once
// PackBits segments of DICOM RLE frames.
#include <cstddef>
#include <cstdint>

namespace octseg {

// Decodes the PackBits segment src[0, n) into out[0], out[stride], ..., writing at most
// `capacity` bytes, and returns how many it wrote.
//
// Each run opens with a header byte h: h < 128 copies the next h + 1 bytes, h > 128
// repeats the next byte 257 - h times, and h = 128 does nothing. Decoding stops once
// `capacity` bytes are written (what follows in the segment is not read, so a segment
// that would expand past its image costs no more than the image) or at the end of
// `src`: a copy run cut by the end gives the bytes that are there, a repeat run without
// its byte gives none. This is how the DICOM library's own decoder reads a segment,
// keeping the first `capacity` bytes.
//
// Preconditions: stride >= 1; when capacity > 0, `out` holds (capacity - 1) * stride + 1
// bytes.
std::size_t unpack_bits(const std::uint8_t* src, std::size_t n, std::uint8_t* out, std::size_t capacity,
                        std::ptrdiff_t stride);

}  // namespace octseg
