/*
 * Reads and deciphers model files: a fixed-size little-endian header (magic, format version,
 * header size, key derivation iteration count, payload size, salt, nonce), then payload_size bytes
 * of AES-256-GCM ciphertext, then the tag. read_model_file loads the bytes, decrypt_model sizes
 * the output from the header, and decrypt_model_into derives the cipher key from the text key with
 * PBKDF2-HMAC-SHA256, authenticates the header, deciphers and checks the tag. configured_model_key
 * chooses the text key from an override or a JSON manifest. Every failure throws ModelCipherError
 * with a ModelCipherErrc code.
 */
#include "octseg/model_cipher.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

namespace octseg {
namespace {

// err carries the errno of an io failure and stays 0 for the other codes.
[[noreturn]] void fail(ModelCipherErrc code, const std::string& what, int err = 0) {
  throw ModelCipherError(code, what, err);
}

// Reads n little-endian bytes from the last down to the first, so {0x34, 0x12} with n = 2 gives
// 0x1234; n must not exceed 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Writes the low n bytes of v least significant first; higher bytes are dropped.
void store_le(std::uint8_t* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = static_cast<std::uint8_t>(v & 0xffu);
    v >>= 8;
  }
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// Derived key bytes are wiped when they go out of scope.
struct WipedKey {
  std::array<std::uint8_t, kModelCipherKeySize> bytes{};
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Largest slice handed to one EVP call (its lengths are int).
constexpr std::size_t kEvpSlice = std::size_t{1} << 30;

}  // namespace

// The checks run in order: magic, the 12 bytes holding version and header size, version, declared
// header size, full header length, iteration range, then payload plus tag exactly filling the
// rest. A short file with a wrong magic therefore reports not_model_file, not truncated.
ModelFileHeader parse_model_header(std::span<const std::uint8_t> file) {
  if (file.size() < kModelMagic.size() ||
      !std::equal(kModelMagic.begin(), kModelMagic.end(), file.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    fail(ModelCipherErrc::not_model_file, "not an enciphered model file (unknown file header)");
  }
  if (file.size() < 12) fail(ModelCipherErrc::truncated, "enciphered model file is truncated (incomplete header)");
  ModelFileHeader h;
  h.version = static_cast<std::uint16_t>(load_le(file.data() + 8, 2));
  if (h.version != kModelFormatVersion) {
    fail(ModelCipherErrc::unsupported_version, "unsupported model file format version " + std::to_string(h.version) +
                                                   " (this reader knows version " +
                                                   std::to_string(kModelFormatVersion) + ")");
  }
  const auto header_size = load_le(file.data() + 10, 2);
  if (header_size != kModelHeaderSize) {
    fail(ModelCipherErrc::corrupt, "corrupt model file header (header size " + std::to_string(header_size) + ")");
  }
  // Needed before the fields from offset 12 on are read, since the 12-byte check only covers
  // version and header size.
  if (file.size() < kModelHeaderSize) {
    fail(ModelCipherErrc::truncated, "enciphered model file is truncated (incomplete header)");
  }
  h.iterations = static_cast<std::uint32_t>(load_le(file.data() + 12, 4));
  if (h.iterations < kModelMinIterations || h.iterations > kModelMaxIterations) {
    fail(ModelCipherErrc::corrupt,
         "corrupt model file header (key derivation iteration count " + std::to_string(h.iterations) + ")");
  }
  h.payload_size = load_le(file.data() + 16, 8);
  std::copy_n(file.data() + 24, kModelSaltSize, h.salt.begin());
  std::copy_n(file.data() + 40, kModelNonceSize, h.nonce.begin());
  // Cannot wrap: the file is at least kModelHeaderSize bytes here.
  const std::uint64_t available = file.size() - kModelHeaderSize;
  // The sum is only formed once payload_size is within kModelMaxFileSize, as || stops at the first
  // test.
  if (h.payload_size > kModelMaxFileSize || available < h.payload_size + kModelTagSize) {
    fail(ModelCipherErrc::truncated, "enciphered model file is truncated: " + std::to_string(file.size()) +
                                         " bytes, its header announces " +
                                         std::to_string(kModelHeaderSize + h.payload_size + kModelTagSize));
  }
  // Bytes after the tag are corrupt: with available = payload + tag + 3 the message names 3
  // unexpected bytes.
  if (available > h.payload_size + kModelTagSize) {
    fail(ModelCipherErrc::corrupt, "corrupt model file: " + std::to_string(available - h.payload_size - kModelTagSize) +
                                       " unexpected bytes after the authentication tag");
  }
  return h;
}

// The header size written is the constant, so the result passes that check; version, iteration
// count and payload size are copied unchecked.
std::array<std::uint8_t, kModelHeaderSize> serialize_model_header(const ModelFileHeader& h) {
  std::array<std::uint8_t, kModelHeaderSize> out{};
  std::transform(kModelMagic.begin(), kModelMagic.end(), out.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  store_le(out.data() + 8, h.version, 2);
  store_le(out.data() + 10, kModelHeaderSize, 2);
  store_le(out.data() + 12, h.iterations, 4);
  store_le(out.data() + 16, h.payload_size, 8);
  std::copy(h.salt.begin(), h.salt.end(), out.begin() + 24);
  std::copy(h.nonce.begin(), h.nonce.end(), out.begin() + 40);
  return out;
}

std::array<std::uint8_t, kModelCipherKeySize> derive_model_cipher_key(std::string_view key,
                                                                      std::span<const std::uint8_t> salt,
                                                                      std::uint32_t iterations) {
  if (key.empty()) fail(ModelCipherErrc::bad_key, "the model key is empty");
  // PBKDF2_HMAC takes int lengths and count, so larger values are refused instead of being
  // truncated by the casts.
  if (key.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX) {
    fail(ModelCipherErrc::bad_key, "model key derivation arguments out of range");
  }
  std::array<std::uint8_t, kModelCipherKeySize> out{};
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    fail(ModelCipherErrc::crypto, "model key derivation failed");
  }
  return out;
}

// out must be exactly payload_size bytes long.
void decrypt_model_into(std::span<const std::uint8_t> file, std::string_view key, std::span<std::uint8_t> out) {
  const ModelFileHeader h = parse_model_header(file);
  if (key.empty()) fail(ModelCipherErrc::bad_key, "the model key is empty");
  const auto n = static_cast<std::size_t>(h.payload_size);
  if (out.size() != n) {
    fail(ModelCipherErrc::crypto,
         "output buffer of " + std::to_string(out.size()) + " bytes for a model of " + std::to_string(n) + " bytes");
  }

  // Held in WipedKey so the derived key is cleansed on every exit, including throws.
  WipedKey k;
  k.bytes = derive_model_cipher_key(key, h.salt, h.iterations);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail(ModelCipherErrc::crypto, "cannot create a cipher context");
  int len = 0;
  // The nonce length is set before key and nonce are given, and the whole header is fed as
  // additional authenticated data (null output), so a changed header field fails the tag check.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kModelNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes.data(), h.nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, file.data(), static_cast<int>(kModelHeaderSize)) != 1) {
    fail(ModelCipherErrc::crypto, "cannot initialise the model cipher");
  }

  const std::uint8_t* ct = file.data() + kModelHeaderSize;
  // Once deciphering starts, any failure clears out before throwing, so no unauthenticated
  // plaintext is left behind; n == 0 skips the call.
  const auto wipe_and_fail = [&](ModelCipherErrc code, const char* what) {
    if (n) OPENSSL_cleanse(out.data(), n);
    fail(code, what);
  };
  std::size_t done = 0;
  // Slices of at most 2^30 bytes keep each length within int; GCM returns as many bytes as it
  // takes, which is checked.
  while (done < n) {
    const std::size_t step = std::min(kEvpSlice, n - done);
    if (EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, ct + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(len) != step) {
      wipe_and_fail(ModelCipherErrc::crypto, "model decipher failed");
    }
    done += step;
  }
  std::array<std::uint8_t, kModelTagSize> tag{};
  // parse_model_header guarantees exactly kModelTagSize bytes right after the ciphertext.
  std::copy_n(ct + n, kModelTagSize, tag.begin());
  std::uint8_t final_block[32];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kModelTagSize), tag.data()) != 1) {
    wipe_and_fail(ModelCipherErrc::crypto, "cannot set the authentication tag");
  }
  // This is where the tag is verified; a wrong key and an altered or damaged file fail the same
  // way, as authentication.
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) <= 0) {
    wipe_and_fail(ModelCipherErrc::authentication,
                  "the model file cannot be deciphered: wrong model key, or the file is damaged or was altered");
  }
}

// The header is parsed here only to size the buffer; decrypt_model_into parses it again.
std::vector<std::uint8_t> decrypt_model(std::span<const std::uint8_t> file, std::string_view key) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(parse_model_header(file).payload_size));
  decrypt_model_into(file, key, out);
  return out;
}

std::vector<std::uint8_t> read_model_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    fail(ModelCipherErrc::io, "cannot open model file: " + std::string(std::strerror(err)), err);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    fail(ModelCipherErrc::io, "cannot read model file: " + std::string(std::strerror(err)), err);
  }
  // A directory reports EISDIR, any other non-regular file EINVAL.
  if (!S_ISREG(st.st_mode)) {
    fail(ModelCipherErrc::io, "model path is not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  // Checked before the buffer is allocated, so an oversized file is never read.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kModelMaxFileSize) {
    fail(ModelCipherErrc::corrupt, "model file is too large (" + std::to_string(st.st_size) + " bytes)");
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      fail(ModelCipherErrc::io, "cannot read model file: " + std::string(std::strerror(err)), err);
    }
    if (got == 0) break;  // the file shrank while being read: the header check reports it
    done += static_cast<std::size_t>(got);
  }
  // Shrinks to the bytes actually read when the file got shorter, leaving the header checks to
  // report it.
  data.resize(done);
  return data;
}

std::vector<std::uint8_t> decrypt_model_file(const std::filesystem::path& path, std::string_view key) {
  const auto bytes = read_model_file(path);
  return decrypt_model(bytes, key);
}

bool is_valid_model_key(std::string_view key) noexcept {
  // Exactly four ASCII digits; signs, spaces and other characters are refused.
  return key.size() == 4 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string configured_model_key(const std::optional<std::string_view>& env_override,
                                 const std::filesystem::path& manifest) {
  // A non-empty override wins and must be valid; an empty one counts as absent, so the manifest is
  // read.
  if (env_override && !env_override->empty()) {
    if (!is_valid_model_key(*env_override)) {
      fail(ModelCipherErrc::bad_key, "KORVEX_EXT_MODEL_KEY must be 4 decimal digits");
    }
    return std::string(*env_override);
  }
  std::ifstream in(manifest);
  if (!in) fail(ModelCipherErrc::config, "cannot read the package manifest " + manifest.string());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception&) {
    fail(ModelCipherErrc::config, "package manifest " + manifest.string() + " is not valid JSON");
  }
  if (!doc.is_object() || !doc.contains("model_key")) {
    fail(ModelCipherErrc::config, "package manifest " + manifest.string() + " has no \"model_key\"");
  }
  const auto& v = doc["model_key"];
  // The key must be a JSON string: a number with the same digits is refused.
  if (!v.is_string() || !is_valid_model_key(v.get_ref<const std::string&>())) {
    fail(ModelCipherErrc::bad_key, "\"model_key\" of the package manifest must be a text of 4 decimal digits");
  }
  return v.get<std::string>();
}

}  // namespace octseg
