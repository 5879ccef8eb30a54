/*
 * Checks the encrypted model file format end to end. encrypt_for_test writes a header, AES-256-GCM
 * ciphertext and tag, using a key derived from the model key, salt and iteration count.
 * decrypt_model must then restore the payload or throw ModelCipherError with the expected code. A
 * parameterised table damages one part of a valid file per case, and TempFile puts bytes on disk
 * for the path-based readers. The last tests cover how a four-digit model key is validated and how
 * it is chosen between an override and a JSON manifest.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "octseg/model_cipher.hpp"

using octseg::ModelCipherErrc;
using octseg::ModelCipherError;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enciphers `plain` in the model file layout, as the packaging tool does.
Bytes encrypt_for_test(const Bytes& plain, const std::string& key, std::uint32_t iterations = 1000) {
  octseg::ModelFileHeader h;
  h.iterations = iterations;
  h.payload_size = plain.size();
  // Salt and nonce are random on every call, so two files with the same payload still differ.
  if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1 ||
      RAND_bytes(h.nonce.data(), static_cast<int>(h.nonce.size())) != 1) {
    throw std::runtime_error("RAND_bytes");
  }
  const auto header = octseg::serialize_model_header(h);
  const auto k = octseg::derive_model_cipher_key(key, h.salt, h.iterations);
  Bytes out(header.begin(), header.end());
  // The layout is header, then ciphertext as long as the payload (GCM adds no padding), then the
  // tag.
  out.resize(header.size() + plain.size() + octseg::kModelTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The header is passed as additional authenticated data (the update with a null output), so the
  // tag covers it. The IV is 12 bytes. Final writes nothing in GCM mode, which is why the 16-byte
  // tag goes right after the ciphertext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), h.nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + header.size(), &len, plain.data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + header.size() + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + header.size() + plain.size()) == 1;
  if (!ok) throw std::runtime_error("encrypt");
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // A fixed byte pattern keeps payloads reproducible without randomness.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131u + 7u) & 0xffu);
  return b;
}

// Runs f and returns the code of the ModelCipherError it throws. If f returns normally, the test
// is marked failed and crypto is returned.
ModelCipherErrc error_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelCipherError& e) {
    // Whatever fails, the key never appears in the message.
    EXPECT_EQ(std::string(e.what()).find("4711"), std::string::npos) << e.what();
    return e.code();
  }
  ADD_FAILURE() << "no ModelCipherError thrown";
  return ModelCipherErrc::crypto;
}

class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("octseg_model_cipher_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".enc");
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  // The file is removed when the object goes out of scope.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace

TEST(ModelCipher, RoundTripRestoresThePayload) {
  // Sizes 0, 1, 15, 16 and 100003 cover an empty payload, sizes around the 16-byte AES block, and
  // a large payload.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{100003}}) {
    const Bytes plain = pattern(n);
    const Bytes file = encrypt_for_test(plain, "4711");
    EXPECT_EQ(file.size(), octseg::kModelHeaderSize + n + octseg::kModelTagSize);
    EXPECT_EQ(octseg::decrypt_model(file, "4711"), plain) << "size " << n;
  }
}

TEST(ModelCipher, EveryFileGetsItsOwnSaltAndNonce) {
  const Bytes plain = pattern(64);
  const Bytes a = encrypt_for_test(plain, "4711");
  const Bytes b = encrypt_for_test(plain, "4711");
  const auto ha = octseg::parse_model_header(a);
  const auto hb = octseg::parse_model_header(b);
  EXPECT_NE(ha.salt, hb.salt);
  EXPECT_NE(ha.nonce, hb.nonce);
  EXPECT_NE(a, b);
}

TEST(ModelCipher, HeaderRoundTrips) {
  octseg::ModelFileHeader h;
  h.iterations = 123456;
  h.payload_size = 0x010203;
  for (std::size_t i = 0; i < h.salt.size(); ++i) h.salt[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < h.nonce.size(); ++i) h.nonce[i] = static_cast<std::uint8_t>(200 + i);
  auto bytes = octseg::serialize_model_header(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "OCTSEGMC");
  EXPECT_EQ(bytes[8], 1);    // version, little-endian
  EXPECT_EQ(bytes[10], 52);  // header size
  Bytes file(bytes.begin(), bytes.end());
  // The file is grown to the length its header declares before it is parsed.
  file.resize(file.size() + h.payload_size + octseg::kModelTagSize);
  const auto back = octseg::parse_model_header(file);
  EXPECT_EQ(back.iterations, h.iterations);
  EXPECT_EQ(back.payload_size, h.payload_size);
  EXPECT_EQ(back.salt, h.salt);
  EXPECT_EQ(back.nonce, h.nonce);
}

// One table row: a test name, an edit applied to a valid file, the key to decrypt with, and the
// expected error code.
struct Damage {
  const char* name;
  std::function<void(Bytes&)> apply;
  std::string key;
  ModelCipherErrc expected;
};

class ModelCipherDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ModelCipherDamage, FailsWithTheRightError) {
  Bytes file = encrypt_for_test(pattern(4096), "4711");
  GetParam().apply(file);
  EXPECT_EQ(error_code_of([&] { octseg::decrypt_model(file, GetParam().key); }), GetParam().expected);
}

// Salt, nonce and iteration changes that still parse, like flipped ciphertext or tag bits, surface
// as authentication failures. Out-of-range fields or lengths that disagree with the header give
// corrupt or truncated. A short file without the magic reports not_model_file, while a 30-byte
// file with the magic reports truncated.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelCipherDamage,
    ::testing::Values(
        Damage{"WrongKey", [](Bytes&) {}, "4712", ModelCipherErrc::authentication},
        Damage{"EmptyKey", [](Bytes&) {}, "", ModelCipherErrc::bad_key},
        Damage{"CiphertextBitFlipped", [](Bytes& b) { b[octseg::kModelHeaderSize + 100] ^= 0x01; }, "4711",
               ModelCipherErrc::authentication},
        Damage{"TagBitFlipped", [](Bytes& b) { b.back() ^= 0x80; }, "4711", ModelCipherErrc::authentication},
        Damage{"SaltChanged", [](Bytes& b) { b[30] ^= 0x01; }, "4711", ModelCipherErrc::authentication},
        Damage{"NonceChanged", [](Bytes& b) { b[45] ^= 0x01; }, "4711", ModelCipherErrc::authentication},
        Damage{"IterationsChanged", [](Bytes& b) { b[14] ^= 0x01; }, "4711", ModelCipherErrc::authentication},
        Damage{"IterationsOutOfBounds", [](Bytes& b) { b[12] = b[13] = b[14] = b[15] = 0xff; }, "4711",
               ModelCipherErrc::corrupt},
        Damage{"TruncatedByOneByte", [](Bytes& b) { b.pop_back(); }, "4711", ModelCipherErrc::truncated},
        Damage{"TruncatedToHalf", [](Bytes& b) { b.resize(b.size() / 2); }, "4711", ModelCipherErrc::truncated},
        Damage{"TruncatedInHeader", [](Bytes& b) { b.resize(30); }, "4711", ModelCipherErrc::truncated},
        Damage{"TrailingBytes", [](Bytes& b) { b.push_back(0); }, "4711", ModelCipherErrc::corrupt},
        Damage{"PayloadSizeGrown", [](Bytes& b) { b[17] ^= 0x01; }, "4711", ModelCipherErrc::truncated},
        Damage{"NotAModel", [](Bytes& b) { b.assign({'\x08', 'O', 'N', 'N', 'X'}); }, "4711",
               ModelCipherErrc::not_model_file},
        Damage{"Empty", [](Bytes& b) { b.clear(); }, "4711", ModelCipherErrc::not_model_file},
        Damage{"MagicChanged", [](Bytes& b) { b[0] = 'X'; }, "4711", ModelCipherErrc::not_model_file},
        Damage{"FutureVersion", [](Bytes& b) { b[8] = 2; }, "4711", ModelCipherErrc::unsupported_version},
        Damage{"HeaderSizeChanged", [](Bytes& b) { b[10] = 60; }, "4711", ModelCipherErrc::corrupt}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(ModelCipherFile, DecryptsFromAPath) {
  const Bytes plain = pattern(5000);
  // A different valid key, read through the path-based entry point.
  TempFile f(encrypt_for_test(plain, "0042"));
  EXPECT_EQ(octseg::decrypt_model_file(f.path(), "0042"), plain);
}

TEST(ModelCipherFile, MissingFileAndDirectoryAreIoErrors) {
  try {
    // A missing path yields io with errno ENOENT; a directory also yields io.
    octseg::read_model_file("/nonexistent/dir/layersegmodel.enc");
    FAIL() << "no error";
  } catch (const ModelCipherError& e) {
    EXPECT_EQ(e.code(), ModelCipherErrc::io);
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
  EXPECT_EQ(error_code_of([] { octseg::read_model_file(std::filesystem::temp_directory_path()); }),
            ModelCipherErrc::io);
}

TEST(ModelKeySetting, ValidatesTheForm) {
  EXPECT_TRUE(octseg::is_valid_model_key("0000"));
  EXPECT_TRUE(octseg::is_valid_model_key("4711"));
  // Exactly four decimal digits are accepted; any other length, a letter or a space is rejected.
  for (const char* bad : {"", "471", "47111", "47a1", " 471", "4 71"}) {
    EXPECT_FALSE(octseg::is_valid_model_key(bad)) << bad;
  }
}

TEST(ModelKeySetting, EnvironmentOverridesTheManifest) {
  const std::string manifest = R"({"id": "x", "model_key": "1234"})";
  TempFile f(Bytes(manifest.begin(), manifest.end()));
  // An absent or empty override falls back to the manifest's model_key. A non-empty override wins,
  // and an invalid one is rejected with bad_key rather than falling back.
  EXPECT_EQ(octseg::configured_model_key(std::nullopt, f.path()), "1234");
  EXPECT_EQ(octseg::configured_model_key(std::string_view(""), f.path()), "1234");
  EXPECT_EQ(octseg::configured_model_key(std::string_view("9876"), f.path()), "9876");
  EXPECT_EQ(error_code_of([&] { octseg::configured_model_key(std::string_view("12345"), f.path()); }),
            ModelCipherErrc::bad_key);
}

TEST(ModelKeySetting, BadManifestsAreReported) {
  struct Case {
    std::string text;
    ModelCipherErrc expected;
  };
  // A manifest that is missing, is not JSON, is not an object or has no model_key gives config. A
  // model_key that is not a four-digit string gives bad_key.
  for (const auto& c :
       {Case{R"({"id": "x"})", ModelCipherErrc::config}, Case{"not json", ModelCipherErrc::config},
        Case{"[1, 2]", ModelCipherErrc::config}, Case{R"({"model_key": 4711})", ModelCipherErrc::bad_key},
        Case{R"({"model_key": "47"})", ModelCipherErrc::bad_key}}) {
    TempFile f(Bytes(c.text.begin(), c.text.end()));
    EXPECT_EQ(error_code_of([&] { octseg::configured_model_key(std::nullopt, f.path()); }), c.expected) << c.text;
  }
  EXPECT_EQ(error_code_of([] { octseg::configured_model_key(std::nullopt, "/nonexistent/extension.json"); }),
            ModelCipherErrc::config);
}
