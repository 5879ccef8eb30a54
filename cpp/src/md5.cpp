/*
 * Computes lowercase hex MD5 digests through OpenSSL's EVP interface, for one buffer (md5_hex),
 * for a whole file read in kMd5FileBlock chunks (md5_file_hex), or incrementally with Md5. An Md5
 * is used as construct, then update any number of times, then hex_digest once, which finalises the
 * context and so ends that digest. The EVP context lives in the private Ctx so that it is freed
 * wherever the Md5 ends.
 */
#include "octseg/md5.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace octseg {

// Freeing in the destructor also covers a throwing constructor: ctx_ is already built then, so a
// context created before a failed init is still released.
struct Md5::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (ctx_->ctx == nullptr || EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest is not available");
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(const void* data, std::size_t n) {
  // A zero-length update returns without calling OpenSSL, so data may be null when n is 0.
  if (n != 0 && EVP_DigestUpdate(ctx_->ctx, data, n) != 1) throw std::runtime_error("MD5 update failed");
}

std::string Md5::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, md, &len) != 1) throw std::runtime_error("MD5 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first, so 0x3a gives "3a"; MD5's 16 bytes give 32
  // characters.
  std::string out(2 * std::size_t{len}, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string md5_hex(const void* data, std::size_t n) {
  Md5 h;
  h.update(data, n);
  return h.hex_digest();
}

std::string md5_file_hex(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot open file", file, std::error_code(errno, std::generic_category()));
  // Closes the descriptor on every exit, including the throws from a failed read or update.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buf(kMd5FileBlock);
  Md5 h;
  for (;;) {
    // A read interrupted by a signal is retried; any other error throws with its errno, and 0
    // marks end of file.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("cannot read file", file,
                                              std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return h.hex_digest();
}

}  // namespace octseg
