/*
 * Checks the MD5 helpers in three ways. One-shot digests of known strings must match. An Md5
 * object fed the same data in pieces must match the one-shot digest. md5_file_hex, reading a file
 * in kMd5FileBlock chunks, must also match the one-shot digest of the same bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "octseg/md5.hpp"

namespace fs = std::filesystem;

TEST(Md5, KnownVectors) {
  // RFC 1321, appendix A.5.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(octseg::md5_hex(std::string_view(text)), digest) << text;
}

TEST(Md5, IncrementalUpdatesMatchOneShot) {
  std::vector<unsigned char> data(100003);
  std::mt19937 rng(3);
  // A fixed seed makes the random data the same on every run.
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  const std::string whole = octseg::md5_hex(data.data(), data.size());
  // Steps of 63, 64 and 65 straddle MD5's 64-byte block. A step of 99999 leaves a 4-byte tail of
  // the 100003 bytes.
  for (std::size_t step : {1u, 63u, 64u, 65u, 8192u, 99999u}) {
    octseg::Md5 h;
    for (std::size_t off = 0; off < data.size(); off += step)
      h.update(data.data() + off, std::min(step, data.size() - off));
    EXPECT_EQ(h.hex_digest(), whole) << step;
  }
}

TEST(Md5, FileDigestStreamsAcrossBlocks) {
  const fs::path p = fs::temp_directory_path() / ("octseg_md5_" + std::to_string(::getpid()));
  // Three full read blocks plus 7 bytes, so the last read is short.
  std::vector<char> data(octseg::kMd5FileBlock * 3 + 7);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<char>(rng());
  {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  EXPECT_EQ(octseg::md5_file_hex(p), octseg::md5_hex(data.data(), data.size()));
  fs::remove(p);
  // Once the file is gone, the digest call throws instead of returning a value.
  EXPECT_THROW(octseg::md5_file_hex(p), fs::filesystem_error);
}
