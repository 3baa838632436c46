// The MCP credential operations: every secret of an MCP server (a captured connection secret,
// an OAuth client secret, an access or refresh token) lives in the platform credential store
// under the service "app.orvane.mcp", with the registry's credential locator as the account.
//
// Every operation first checks the store handle: it must be present and the caller must be the
// thread that owns the platform interface (the UI thread); otherwise it gives its "unavailable"
// answer without reaching the store. Reads go through a 16,384-byte scratch on the stack (the
// largest token a server may issue), zeroed after every read whatever its outcome; no store
// error passes through: each answer is one of the kinds, codes or booleans below.
//
// Every secret read or stored here joins the known-secret set (app/base/known_secrets.h) under
// its locator, so state texts are masked against it, until its entry is deleted here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <pthread.h>
#include <string_view>

#include "app/base/errors.h"
#include "app/oauth/secret_bytes.h"
#include "ui/runtime/platform_interface.h"

namespace app::mcp {

using oauth::SecretBytes;

inline constexpr std::string_view kMcpCredentialService = "app.orvane.mcp";
inline constexpr std::size_t kMaxMcpSecretBytes = 16'384;

// The credential store handle: the UI runtime's platform interface and its owner thread.
struct McpCredentialStore {
  const ui::PlatformInterface* platform = nullptr;
  pthread_t ownerThread{};
};

// A handle owned by the calling thread.
[[nodiscard]] McpCredentialStore mcpCredentialStoreOnThisThread(const ui::PlatformInterface* platform) noexcept;

enum class McpCredentialKind : std::uint8_t { Found = 0, Absent = 1, Unavailable = 2, OutOfMemory = 3 };

struct McpCredentialRead {
  SecretBytes secret;  // empty for a secret of length 0 and for every kind but Found
  McpCredentialKind kind = McpCredentialKind::Unavailable;
};

// The secret read is made in `memory`, which must outlive it; a block it refuses is OutOfMemory.
[[nodiscard]] McpCredentialRead readMcpCredential(const McpCredentialStore* store, std::string_view locator,
                                                  std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// SecretMissing (absent), SecretUnavailable, OutOfMemory; an empty secret is empty bytes. The
// secret is made in `memory`.
[[nodiscard]] std::expected<SecretBytes, Error> readMcpRefreshCredential(
    const McpCredentialStore* store, std::string_view locator,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());
// 1 an entry exists, 0 none, 2 unavailable (no handle, another thread, no read operation),
// -2 any other read error. The secret is never copied out.
[[nodiscard]] int probeMcpCredential(const McpCredentialStore* store, std::string_view locator) noexcept;
// True only when the secret (1 to 16,384 bytes) was written under a locator without an entry;
// an existing entry is never overwritten.
[[nodiscard]] bool storeMcpCredential(const McpCredentialStore* store, std::string_view locator,
                                      std::string_view secret) noexcept;
// True when the entry was removed or did not exist.
[[nodiscard]] bool deleteMcpCredential(const McpCredentialStore* store, std::string_view locator) noexcept;

}  // namespace app::mcp
