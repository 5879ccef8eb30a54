#pragma once
// MD5 digests (OpenSSL EVP), streamed in blocks: a file is never held in memory whole.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace octseg {

// Incremental MD5. `update` any number of times, then `hex_digest` once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, std::size_t n);
  // 32 lowercase hexadecimal digits; the object must not be used afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Read size used when digesting files.
inline constexpr std::size_t kMd5FileBlock = 1u << 18;

std::string md5_hex(const void* data, std::size_t n);
inline std::string md5_hex(std::string_view s) { return md5_hex(s.data(), s.size()); }

// Digest of a file's bytes, read in blocks of kMd5FileBlock. Throws
// std::filesystem::filesystem_error when the file cannot be opened or read.
std::string md5_file_hex(const std::filesystem::path& file);

}  // namespace octseg
