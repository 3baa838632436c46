#include "platform/crypto/sha256.h"

#include <cstdlib>
#include <new>
#include <utility>

// The low-level SHA-256 functions are the only OpenSSL interface whose state can live in the
// caller's own memory; OpenSSL 3 marks them deprecated in favour of EVP, whose context is always
// allocated. The marks are decided when OpenSSL's first header is read, hence before all of them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace platform::crypto {
namespace {

EVP_MD_CTX* asCtx(void* p) noexcept { return static_cast<EVP_MD_CTX*>(p); }

// SHA-256 over EVP cannot fail short of an allocation failure inside OpenSSL; a hasher without
// a working context would silently hand out wrong digests, so that case ends the process.
[[noreturn]] void hashFailure() noexcept { std::abort(); }

// The SHA-256 implementation, fetched from the default provider once: passing EVP_sha256()
// makes OpenSSL look the algorithm up again on every digest, which costs as much as hashing a
// few kilobytes. The fetched method lives as long as the process.
const EVP_MD* sha256Method() noexcept {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

EVP_MD_CTX* newStartedCtx() noexcept {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256Method(), nullptr) != 1) hashFailure();
  return ctx;
}

static_assert(sizeof(SHA256_CTX) == Sha256State::kStorageSize, "Sha256State's storage must hold a SHA256_CTX");
static_assert(alignof(SHA256_CTX) <= 8, "Sha256State's storage is aligned for a SHA256_CTX");

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256Method(), nullptr) != 1 ||
      len != kSha256DigestSize) {
    hashFailure();
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) noexcept {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256::Sha256() noexcept : ctx_(newStartedCtx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(asCtx(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(asCtx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
  if (ctx_ == nullptr) ctx_ = newStartedCtx();  // a moved-from hasher starts over
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(asCtx(ctx_), bytes.data(), bytes.size()) != 1) hashFailure();
}

void Sha256::update(std::string_view bytes) noexcept {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::digest() noexcept {
  if (ctx_ == nullptr) ctx_ = newStartedCtx();
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(asCtx(ctx_), out.data(), &len) != 1 || len != kSha256DigestSize ||
      EVP_DigestInit_ex(asCtx(ctx_), sha256Method(), nullptr) != 1) {
    hashFailure();
  }
  return out;
}

// SHA256_Init, SHA256_Update and SHA256_Final only touch the context and cannot fail; their
// results are always 1.
Sha256State::Sha256State() noexcept { (void)SHA256_Init(new (storage_) SHA256_CTX); }

void Sha256State::update(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  (void)SHA256_Update(std::launder(reinterpret_cast<SHA256_CTX*>(storage_)), bytes.data(), bytes.size());
}

void Sha256State::update(std::string_view bytes) noexcept {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256State::digest() noexcept {
  SHA256_CTX* ctx = std::launder(reinterpret_cast<SHA256_CTX*>(storage_));
  Sha256Digest out{};
  (void)SHA256_Final(out.data(), ctx);
  (void)SHA256_Init(ctx);
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace platform::crypto
