#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "octseg/rle.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes `src` into a buffer of `size` bytes (0xEE where nothing was written).
std::pair<std::size_t, Bytes> unpack(const Bytes& src, std::size_t capacity, std::ptrdiff_t stride = 1,
                                     std::size_t size = 0) {
  Bytes out(size ? size : capacity * static_cast<std::size_t>(stride) + 4, 0xEE);
  const std::size_t written = octseg::unpack_bits(src.data(), src.size(), out.data(), capacity, stride);
  return {written, out};
}

}  // namespace

TEST(UnpackBits, CopyRepeatAndEmptyRuns) {
  // Copy 3 bytes, repeat 7 four times (257 - 253), nothing (128), copy 1 byte.
  const Bytes src{2, 1, 2, 3, 253, 7, 128, 0, 9};
  const auto [written, out] = unpack(src, 8);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{1, 2, 3, 7, 7, 7, 7, 9, 0xEE}));
}

TEST(UnpackBits, LongestRunsOfEachKind) {
  Bytes src{129, 5, 127};  // 128 repeats of 5, then a copy of 128 bytes
  for (int k = 0; k < 128; ++k) src.push_back(static_cast<std::uint8_t>(k));
  const auto [written, out] = unpack(src, 256);
  ASSERT_EQ(written, 256u);
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(out[static_cast<std::size_t>(k)], 5);
    EXPECT_EQ(out[static_cast<std::size_t>(128 + k)], k);
  }
}

TEST(UnpackBits, StopsAtTheCapacityWithoutWritingPastIt) {
  // Room for 6 bytes: runs that would go on past them are cut there.
  struct Case {
    Bytes src;
    std::size_t written;
    Bytes first8;
  };
  const std::vector<Case> cases{
      {{129, 3}, 6, {3, 3, 3, 3, 3, 3, 0xEE, 0xEE}},                    // a repeat of 128
      {{1, 4, 5, 3, 1, 2, 3, 4}, 6, {4, 5, 1, 2, 3, 4, 0xEE, 0xEE}},    // a copy of 4 after 2
      {{0, 9, 255, 8, 1, 6, 6}, 5, {9, 8, 8, 6, 6, 0xEE, 0xEE, 0xEE}},  // fewer than the room
  };
  for (const auto& c : cases) {
    const auto [written, out] = unpack(c.src, 6, 1, 12);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), c.first8);
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(4, 0xEE));
  }
}

TEST(UnpackBits, ASegmentCutShortGivesWhatItHolds) {
  const std::vector<std::pair<Bytes, std::size_t>> cases{
      {{}, 0},           // nothing
      {{5, 1, 2}, 2},    // a copy run of 6 with 2 bytes left
      {{0, 4, 200}, 1},  // a repeat run without its byte
      {{128, 128}, 0},   // only empty runs
      {{255, 1, 3}, 2},  // a copy run of 4 with nothing left
  };
  for (const auto& [src, expected] : cases) EXPECT_EQ(unpack(src, 16).first, expected);
  EXPECT_EQ(unpack({5, 1, 2}, 16).second[1], 2);
}

TEST(UnpackBits, WritesEveryStrideBytes) {
  // The low bytes of 16-bit samples: every second byte, from byte 0.
  const Bytes src{1, 10, 11, 254, 12};
  const auto [written, out] = unpack(src, 5, 2, 10);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(out, (Bytes{10, 0xEE, 11, 0xEE, 12, 0xEE, 12, 0xEE, 12, 0xEE}));
}

TEST(UnpackBits, ZeroCapacityReadsNothing) {
  const Bytes src{129, 1};
  EXPECT_EQ(unpack(src, 0, 1, 2).first, 0u);
}
