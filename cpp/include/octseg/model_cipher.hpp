#pragma once
// Enciphered model files: AES-256-GCM with a key derived from the model key.
//
// Layout of an enciphered model file (integers little-endian):
//
//   offset  size  field
//   0       8     magic "OCTSEGMC"
//   8       2     format version (1)
//   10      2     header size in bytes (52 for version 1)
//   12      4     PBKDF2 iteration count
//   16      8     payload size: byte length of the deciphered model
//   24      16    salt of the key derivation, random per file
//   40      12    GCM nonce, random per file
//   52      n     ciphertext (n = payload size)
//   52 + n  16    GCM authentication tag
//
// The cipher key is PBKDF2-HMAC-SHA256(model key, salt, iterations), 32 bytes.
// The whole header is the additional authenticated data, so a changed iteration
// count, salt, nonce or size fails authentication like a changed ciphertext.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace octseg {

inline constexpr std::array<char, 8> kModelMagic{'O', 'C', 'T', 'S', 'E', 'G', 'M', 'C'};
inline constexpr std::uint16_t kModelFormatVersion = 1;
inline constexpr std::size_t kModelHeaderSize = 52;
inline constexpr std::size_t kModelSaltSize = 16;
inline constexpr std::size_t kModelNonceSize = 12;
inline constexpr std::size_t kModelTagSize = 16;
inline constexpr std::size_t kModelCipherKeySize = 32;
inline constexpr std::uint32_t kModelDefaultIterations = 100000;
// Bounds on the iteration count a header may ask for: a file cannot make the
// reader spin for minutes, nor fall back to a trivially cheap derivation.
inline constexpr std::uint32_t kModelMinIterations = 1000;
inline constexpr std::uint32_t kModelMaxIterations = 10000000;
// Largest model file read into memory.
inline constexpr std::uint64_t kModelMaxFileSize = std::uint64_t{2} << 30;

enum class ModelCipherErrc {
  io,                   // the file cannot be opened or read
  not_model_file,       // no model header
  unsupported_version,  // a header of a format version this reader does not know
  truncated,            // shorter than its header says
  corrupt,              // malformed header fields or bytes after the tag
  authentication,       // wrong key, or the file was altered
  crypto,               // the cipher library failed
  bad_key,              // an empty or malformed model key
  config,               // the model key setting cannot be read
};

class ModelCipherError : public std::runtime_error {
 public:
  ModelCipherError(ModelCipherErrc code, const std::string& what, int sys_errno = 0)
      : std::runtime_error(what), code_(code), sys_errno_(sys_errno) {}
  ModelCipherErrc code() const noexcept { return code_; }
  // errno of a failed file operation (code() == io), else 0.
  int sys_errno() const noexcept { return sys_errno_; }

 private:
  ModelCipherErrc code_;
  int sys_errno_;
};

struct ModelFileHeader {
  std::uint16_t version = kModelFormatVersion;
  std::uint32_t iterations = kModelDefaultIterations;
  std::uint64_t payload_size = 0;
  std::array<std::uint8_t, kModelSaltSize> salt{};
  std::array<std::uint8_t, kModelNonceSize> nonce{};
};

// The header fields of an enciphered model file. Checks the magic, the version,
// the header size, the iteration bounds and that the file holds exactly the
// payload and tag its header announces.
ModelFileHeader parse_model_header(std::span<const std::uint8_t> file);

// The 52 header bytes of `h` (the inverse of parse_model_header).
std::array<std::uint8_t, kModelHeaderSize> serialize_model_header(const ModelFileHeader& h);

// PBKDF2-HMAC-SHA256 of the model key.
std::array<std::uint8_t, kModelCipherKeySize> derive_model_cipher_key(std::string_view key,
                                                                      std::span<const std::uint8_t> salt,
                                                                      std::uint32_t iterations);

// The deciphered model of an enciphered model file held in memory. Throws
// ModelCipherError; nothing of the plaintext is returned unless the tag verifies.
std::vector<std::uint8_t> decrypt_model(std::span<const std::uint8_t> file, std::string_view key);

// decrypt_model into a caller's buffer of exactly the payload size of the header.
// On any failure the buffer holds no plaintext (it is wiped).
void decrypt_model_into(std::span<const std::uint8_t> file, std::string_view key, std::span<std::uint8_t> out);

// The whole content of a regular file (at most kModelMaxFileSize bytes).
std::vector<std::uint8_t> read_model_file(const std::filesystem::path& path);

// read_model_file followed by decrypt_model.
std::vector<std::uint8_t> decrypt_model_file(const std::filesystem::path& path, std::string_view key);

// True for a model key of the expected form: exactly 4 decimal digits.
bool is_valid_model_key(std::string_view key) noexcept;

// The model key of the package: `env_override` when given and not empty (the
// value of KORVEX_EXT_MODEL_KEY), else the text "model_key" of the JSON manifest
// at `manifest`. Throws ModelCipherError (config, bad_key); the messages never
// contain the key.
std::string configured_model_key(const std::optional<std::string_view>& env_override,
                                 const std::filesystem::path& manifest);

}  // namespace octseg
