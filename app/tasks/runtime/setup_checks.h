// The checks made before the application hands the engine a working directory, a provider
// endpoint or a skill policy, and the workspace order a Run reserves.
//
// Paths are POSIX: a clean absolute path begins with "/", uses "/" alone as separator, ends
// without "/" (unless it is "/" itself) and has no empty, "." or ".." part. Containment is exact
// byte comparison. None of the checks changes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"
#include "engine/core/duvadavaz_abi.h"

namespace app {

[[nodiscard]] bool isCleanAbsolutePath(std::string_view path) noexcept;

// 0 when the path is clean, valid UTF-8, spelled exactly as realpath(3) resolves it, and names
// a directory; InvalidCatalogQuery otherwise.
[[nodiscard]] std::uint16_t checkDirectoryPath(IoInterface io, const StateAllocator& allocator, std::string_view path) noexcept;

// The provider binding of a session: 1 to 256 bytes each of the first and second text, a value
// of 1 to 4,096, and a base URL that is empty (when allowed), https, or http on a loopback host.
struct ProviderBinding {
  std::string_view firstText;
  std::string_view baseUrl;
  std::string_view secondText;
  std::uint64_t value = 0;
};
[[nodiscard]] std::uint16_t resolveProviderEndpoint(const ProviderBinding& binding, bool emptyUrlAllowed) noexcept;

// 0, InvalidWorkspace (the directory is not clean) or WorkspaceNotTrusted (outside the root).
[[nodiscard]] std::uint16_t checkWorkspaceContainment(std::string_view directory, std::string_view root,
                                                      bool rootNotRequired) noexcept;

// The engine's skill policy over the names (each non-empty, UTF-8 and different), written into
// `entries` (as long as `names`); InvalidSkillPolicy otherwise.
[[nodiscard]] std::expected<SkillPolicyV1, Error> buildSkillPolicy(std::span<const std::string_view> names,
                                                                   std::span<AbiText> entries) noexcept;

// A reservation of the workspace's next recent-use order for a Run.
struct WorkspaceOrderReservation {
  std::uint64_t rowIndex = 0;
  std::uint64_t previousCounter = 0;
  std::uint64_t previousRowOrder = 0;
  bool reserved = false;
};
[[nodiscard]] std::expected<WorkspaceOrderReservation, Error> reserveWorkspaceOrder(Workbench& workbench,
                                                                                   std::uint64_t workspaceId) noexcept;
void setWorkspaceRecentOrder(Workbench& workbench, const WorkspaceOrderReservation& reservation,
                             std::uint64_t order) noexcept;
void undoWorkspaceOrderReservation(Workbench& workbench, WorkspaceOrderReservation& reservation) noexcept;

}  // namespace app
