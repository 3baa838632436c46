// The workspace bridge methods: "orvane.workspaces.choose" adds a folder the user picks as a
// manual workspace (or shows a hidden one again), and "orvane.workspaces.chooseAutomaticRoot",
// ".resetAutomaticRoot" and ".retryAutomaticRoot" change or re-open the automatic workspace root.
//
// Admission of all four, in order: the bridge running (BridgeStopping), the in-flight counter
// raised (BridgeCallbackCapacity; lowered on every exit), the page connected (NoConnection) with
// a generation (StaleConnection) from the request's window (EventWindowMismatch).
//
// Linux: a path is absolute when it begins with "/"; folders are compared byte for byte (names
// are case-sensitive, "/" is the only separator), so "Proj" and "proj" are two workspaces. The
// real-path service is realpath(3).
//
// The folder dialogs block the handler; what they may have changed (the page reconnecting, the
// generation of the automatic root, the shutdown flag) is checked after they return. UI thread
// only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/snapshot/snapshot_transfer.h"
#include "app/stores/automatic_root.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/platform_interface.h"

namespace app::snapshot {

// The platform's open dialog (PlatformInterface.showOpenDialog). No function: no runtime serves
// dialogs (RuntimeUnavailable).
struct FolderDialogService {
  void* context = nullptr;
  ui::PlatformError (*show)(void* context, const ui::OpenDialogOptions* options, char* buffer, std::size_t capacity,
                            std::size_t* pathCount, std::size_t* byteCount) = nullptr;
};

// Resolves a path to its canonical absolute form into `out` (98,302 bytes): 0 and the length, or
// an error value.
struct RealPathService {
  void* context = nullptr;
  std::uint16_t (*resolve)(void* context, std::string_view path, char* out, std::size_t capacity,
                           std::size_t* length) noexcept = nullptr;
};

// realpath(3): FileNotFound for a path that does not resolve, NoSpaceLeft when the result does
// not fit, InvalidWorkspace for a path holding a NUL byte.
std::uint16_t resolveRealPath(void* context, std::string_view path, char* out, std::size_t capacity,
                              std::size_t* length) noexcept;

// The automation surface's workspace override: whether one is active, and its folder (none when
// it has none). Empty hooks report no override.
struct WorkspaceOverrideHooks {
  void* context = nullptr;
  bool (*active)(void* context) noexcept = nullptr;
  std::optional<std::string_view> (*folder)(void* context) noexcept = nullptr;
};

// Once a chosen workspace is registered, the skill-asset operations left unfinished in its
// project scope resume (empty: nothing to resume).
struct WorkspaceSkillScopeHook {
  void* context = nullptr;
  void (*resume)(void* context, std::uint64_t workspaceId, std::uint64_t epoch) noexcept = nullptr;
};

struct WorkspaceMethodsContext {
  SnapshotBridgeContext* bridge = nullptr;  // the bridge state and the page connection
  Workbench* workbench = nullptr;           // null: the application runtime is not available
  FolderDialogService dialog;
  RealPathService realPath{nullptr, resolveRealPath};
  WorkspaceOverrideHooks override;
  WorkbenchUiWake wake;
  WorkspaceSkillScopeHook skillScope;
  TaskRuntime* tasks = nullptr;  // a chosen workspace's due catalog is asked for through it
};

inline constexpr std::size_t kWorkspaceDialogArea = 65'536;
inline constexpr std::size_t kChosenPathLimit = 16'384;

inline constexpr std::string_view kChooseWorkspaceMethod = "orvane.workspaces.choose";
inline constexpr std::string_view kChooseAutomaticRootMethod = "orvane.workspaces.chooseAutomaticRoot";
inline constexpr std::string_view kResetAutomaticRootMethod = "orvane.workspaces.resetAutomaticRoot";
inline constexpr std::string_view kRetryAutomaticRootMethod = "orvane.workspaces.retryAutomaticRoot";

// --- The registry rules the methods apply ---

// True when `path` is `folder` or lies inside it: equal bytes, or `folder` followed by "/" in
// `path` (or `folder` ending in "/"). An empty folder holds every path that begins with "/".
[[nodiscard]] bool isSameOrInsideFolder(std::string_view folder, std::string_view path) noexcept;
// The same test against the effective automatic root; false while none is held.
[[nodiscard]] bool isInsideAutomaticRoot(const Workbench& workbench, std::string_view path) noexcept;

// A hidden manual workspace may make room for a new one: no task of it exists, no catalog job of
// its slot runs, neither skill store is damaged or uncertain, and no skill is installed in its
// project scope.
[[nodiscard]] bool canEvictWorkspace(const Workbench& workbench, std::uint64_t id) noexcept;

// Whether `path` may become the automatic root: 1 to the root-length limit less 17 bytes,
// absolute, UTF-8 without NUL, not the root of a manual workspace and not the root of an automatic
// workspace or inside one. InvalidWorkspace otherwise.
[[nodiscard]] std::expected<void, Error> validateAutomaticRootPath(const Workbench& workbench,
                                                                   std::string_view path) noexcept;

// --- The methods ---

// {"selected":false} when the dialog was closed without a choice, else
// {"selected":true,"workspaceId":"<id>"}.
BridgeMethodReply chooseWorkspace(WorkspaceMethodsContext& context, const BridgeMethodRequest& request, char* buffer,
                                  std::size_t capacity);

// The payload {"expectedGeneration":"<n>"} (at most 4,096 bytes): InvalidBridgePayload for any
// other shape, InvalidBridgeId for a value that is not canonical decimal or is 0, OutOfMemory when
// the payload's parse is refused memory.
[[nodiscard]] std::expected<std::uint64_t, Error> readExpectedGeneration(std::string_view payload);

// {"outcome":"applied"} or {"outcome":"cancelled"} (chooseAutomaticRoot only).
BridgeMethodReply chooseAutomaticRoot(WorkspaceMethodsContext& context, const BridgeMethodRequest& request,
                                      char* buffer, std::size_t capacity);
BridgeMethodReply resetAutomaticRoot(WorkspaceMethodsContext& context, const BridgeMethodRequest& request,
                                     char* buffer, std::size_t capacity);
BridgeMethodReply retryAutomaticRoot(WorkspaceMethodsContext& context, const BridgeMethodRequest& request,
                                     char* buffer, std::size_t capacity);

// The four methods as dispatcher entries over the context (an error becomes its name).
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 4> workspaceBridgeEntries(
    WorkspaceMethodsContext& context) noexcept;

}  // namespace app::snapshot
