/*
 * Times decrypt_model on model files enciphered here with AES-256-GCM, using the minimum and the
 * default key-derivation iteration counts, beside a memcpy of the payload. enciphered() writes the
 * serialized header, the ciphertext and a 16-byte tag, with the header authenticated as additional
 * data and the key from derive_model_cipher_key. Each file is built before the timed loop, which
 * calls decrypt_model alone.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "octseg/model_cipher.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An enciphered model file of n bytes (fixed salt and nonce: only for measuring).
Bytes enciphered(std::size_t n, std::uint32_t iterations) {
  Bytes plain(n);
  for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  octseg::ModelFileHeader h;
  h.iterations = iterations;
  h.payload_size = n;
  h.salt.fill(0x5a);
  h.nonce.fill(0xa5);
  const auto header = octseg::serialize_model_header(h);
  const auto k = octseg::derive_model_cipher_key("4711", h.salt, h.iterations);
  Bytes out(header.begin(), header.end());
  out.resize(header.size() + n + octseg::kModelTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed: key and nonce first, then the header as additional authenticated data
  // (null output pointer), then the payload, then Final, and only then the tag; GCM output is as
  // long as its input and Final writes nothing, so the tag lands right after the ciphertext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k.data(), h.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + header.size(), &len, plain.data(), static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + header.size() + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + header.size() + n) != 1) {
    throw std::runtime_error("encrypt");
  }
  return out;
}

// Deciphering with the cheapest allowed key derivation: the cost of the cipher itself.
void BM_DecryptModel(benchmark::State& state) {
  // Payload size from Arg: 1, 4 or 16 MiB; the header and tag are not counted.
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes file = enciphered(n, octseg::kModelMinIterations);
  for (auto _ : state) {
    auto out = octseg::decrypt_model(file, "4711");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_DecryptModel)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The same with the iteration count the shipped files use: what a model load costs.
void BM_DecryptModelShippedIterations(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes file = enciphered(n, octseg::kModelDefaultIterations);
  for (auto _ : state) {
    auto out = octseg::decrypt_model(file, "4711");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_DecryptModelShippedIterations)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// Baseline: copying the same bytes into a new buffer.
void BM_DecryptModelMemcpyBaseline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes file = enciphered(n, octseg::kModelMinIterations);
  for (auto _ : state) {
    // Bytes out(n) zero-fills its n bytes before the copy, so the destination is written twice per
    // iteration.
    Bytes out(n);
    std::memcpy(out.data(), file.data() + octseg::kModelHeaderSize, n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_DecryptModelMemcpyBaseline)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
