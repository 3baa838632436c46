#include "app/mcp/mcp_credentials.h"

#include <cstdint>
#include <cstring>

#include "app/base/known_secrets.h"

#include "app/oauth/wipe.h"

namespace app::mcp {
namespace {

using ui::PlatformError;

bool usable(const McpCredentialStore* store) noexcept {
  return store != nullptr && store->platform != nullptr && pthread_equal(store->ownerThread, pthread_self()) != 0;
}

ui::CredentialKey keyFor(std::string_view locator) noexcept { return ui::CredentialKey{kMcpCredentialService, locator}; }

// The key of a locator's secret in the known-secret set that state texts are masked against:
// a secret joins it when it is captured (stored) or read, and leaves it when it is deleted.
constexpr std::size_t kMaskingKeyBytes = 1024;
struct MaskingKey {
  char bytes[kMaskingKeyBytes];
  std::size_t size = 0;
  explicit MaskingKey(std::string_view locator) noexcept {
    constexpr std::string_view kPrefix = "mcp/";
    if (kPrefix.size() + locator.size() > sizeof bytes) locator = locator.substr(0, sizeof bytes - kPrefix.size());
    std::memcpy(bytes, kPrefix.data(), kPrefix.size());
    std::memcpy(bytes + kPrefix.size(), locator.data(), locator.size());
    size = kPrefix.size() + locator.size();
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

void rememberForMasking(std::string_view locator, std::string_view secret) noexcept {
  rememberKnownSecret(MaskingKey(locator).view(), secret);
}

// One read into the scratch, the whole of it zeroed afterwards on every path (the platform may
// have worked anywhere in it, not only where its answer lies); `use` sees the bytes while they
// are there.
template <typename Use>
PlatformError readInto(const McpCredentialStore& store, std::string_view locator, Use use) {
  char scratch[kMaxMcpSecretBytes];
  ui::Text out{};
  struct Wipe {
    char (&scratch)[kMaxMcpSecretBytes];
    ~Wipe() { oauth::wipe(scratch, sizeof scratch); }
  } wiped{scratch};
  const ui::CredentialKey key = keyFor(locator);
  const auto& slots = store.platform->slots;
  const PlatformError e = slots.getCredential(slots.servicesContext, &key, scratch, sizeof scratch, &out);
  if (e == PlatformError::Success) use(out.view());
  return e;
}

}  // namespace

McpCredentialStore mcpCredentialStoreOnThisThread(const ui::PlatformInterface* platform) noexcept {
  return McpCredentialStore{platform, pthread_self()};
}

McpCredentialRead readMcpCredential(const McpCredentialStore* store, std::string_view locator,
                                    std::pmr::memory_resource* memory) {
  // The secret is made in `memory` from the start: a move assignment from another resource would
  // copy it into the default one.
  McpCredentialRead read{SecretBytes(memory)};
  if (!usable(store) || store->platform->slots.getCredential == nullptr) return read;
  bool copied = true;
  const PlatformError e = readInto(*store, locator, [&](std::string_view bytes) {
    try {
      read.secret = SecretBytes(bytes, memory);
    } catch (...) {
      copied = false;
    }
  });
  if (e == PlatformError::CredentialNotFound) {
    read.kind = McpCredentialKind::Absent;
  } else if (e != PlatformError::Success) {
    read.kind = McpCredentialKind::Unavailable;
  } else {
    read.kind = copied ? McpCredentialKind::Found : McpCredentialKind::OutOfMemory;
    if (copied) rememberForMasking(locator, read.secret.view());
  }
  return read;
}

std::expected<SecretBytes, Error> readMcpRefreshCredential(const McpCredentialStore* store, std::string_view locator,
                                                           std::pmr::memory_resource* memory) {
  McpCredentialRead read = readMcpCredential(store, locator, memory);
  switch (read.kind) {
    case McpCredentialKind::Found: return std::move(read.secret);
    case McpCredentialKind::Absent: return std::unexpected(Error::SecretMissing);
    case McpCredentialKind::OutOfMemory: return std::unexpected(Error::OutOfMemory);
    case McpCredentialKind::Unavailable: break;
  }
  return std::unexpected(Error::SecretUnavailable);
}

int probeMcpCredential(const McpCredentialStore* store, std::string_view locator) noexcept {
  if (!usable(store) || store->platform->slots.getCredential == nullptr) return 2;
  const PlatformError e = readInto(*store, locator, [](std::string_view) {});
  if (e == PlatformError::Success) return 1;
  if (e == PlatformError::CredentialNotFound) return 0;
  return -2;
}

bool storeMcpCredential(const McpCredentialStore* store, std::string_view locator, std::string_view secret) noexcept {
  if (!usable(store) || secret.empty() || secret.size() > kMaxMcpSecretBytes) return false;
  const auto& slots = store->platform->slots;
  if (slots.getCredential == nullptr) return false;
  if (readInto(*store, locator, [](std::string_view) {}) != PlatformError::CredentialNotFound) return false;
  if (slots.setCredential == nullptr) return false;
  // Known before it is written, so no text made meanwhile holds it unmasked; a refused write
  // forgets it again.
  rememberForMasking(locator, secret);
  const ui::CredentialRecord record{kMcpCredentialService, locator, secret};
  if (slots.setCredential(slots.servicesContext, &record) == PlatformError::Success) return true;
  forgetKnownSecret(MaskingKey(locator).view());
  return false;
}

bool deleteMcpCredential(const McpCredentialStore* store, std::string_view locator) noexcept {
  if (!usable(store)) return false;
  const auto& slots = store->platform->slots;
  if (slots.deleteCredential == nullptr) return false;
  const ui::CredentialKey key = keyFor(locator);
  const PlatformError e = slots.deleteCredential(slots.servicesContext, &key);
  const bool gone = e == PlatformError::Success || e == PlatformError::CredentialNotFound;
  if (gone) forgetKnownSecret(MaskingKey(locator).view());
  return gone;
}

}  // namespace app::mcp
