// The WorkbenchSnapshot: the front end's whole read model as one compact JSON object, written
// in one forward pass into the snapshot buffer by buildWorkbenchSnapshot.
//
// The document's thirteen members, in this order: "revision", "capabilities", "permissions",
// "account", "models", "newTaskAdmission", "automaticWorkspaceRoot", "skillCatalog",
// "skillManagement", "mcp", "workspaces", "scheduledTasks", "tasks". Each is written by one
// entry of the member table (kSnapshotMembers); a member whose subsystem is not built yet has a
// stand-in entry that writes its empty or unavailable form.
//
// The build runs the application pump first, then writes; every member writer only reads. Any
// member writer's error fails the whole build (no partial document is ever handed out); a
// stored text a writer cannot parse is written as null and never fails it. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/models_coordinator.h"
#include "app/snapshot/account_member.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/snapshot_reuse.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::mcp {
struct McpManagementState;
}

namespace app::snapshot {

// The MCP service as the capabilities and the "mcp" member read it (absent: MCP management is
// down).
struct McpSnapshotInputs {
  bool composed = false;
  bool managementEnabled = false;
  bool registryLoaded = false;
  bool connectionApproval = false;
  bool secretCapture = false;
  bool oauth = false;
  std::uint32_t secretMaxBytes = 16'384;
  const mcp::McpManagementState* management = nullptr;  // what the "mcp" member shows
};

// The attachment service as the capabilities read it (absent: attachments disabled).
struct AttachmentSnapshotInputs {
  bool stagingReady = false;  // both staging handles are set
  std::uint64_t maxFiles = 0;
  std::uint64_t maxFileBytes = 0;
  std::uint64_t maxStagedBytes = 0;
};

// The application state the snapshot reads. Every pointer may be null; what it stands for is
// then written in its absent form.
struct SnapshotState {
  Workbench* workbench = nullptr;
  const AccountSnapshotRecord* account = nullptr;  // null: the signed-out record
  const ExecutionConfigSlot* execution = nullptr;  // null: nothing published
  models::ModelsCoordinatorState* models = nullptr;  // null: no models coordinator
  const McpSnapshotInputs* mcp = nullptr;
  const AttachmentSnapshotInputs* attachments = nullptr;
  // The task runtime: what a task's approval-mode switch depends on beyond its row (null: no
  // switch is offered, only the mode in force).
  const TaskRuntime* tasks = nullptr;
  // The application's skill listing writer, handed to every member that writes a skill listing
  // (without one: each writes over the Workbench's masking set).
  SkillListingWriter skillListing;
  // The flags the store composition recorded.
  bool customProviderManagement = false;
  bool customProviderSecretCapture = false;
  bool customModelTest = false;
  // The application clock a Run's start time is kept on (null: no valid reading).
  ClockReading (*clock)(void* context) noexcept = nullptr;
  void* clockContext = nullptr;
  // The long texts' JSON the last builds wrote, copied by the next build for a text whose bytes
  // and masking set are the same (snapshot_reuse.h).
  SnapshotTextReuse textReuse;
};

using SnapshotMemberWriter = std::expected<void, Error> (*)(const SnapshotState& state, SnapshotText& out) noexcept;

struct SnapshotMember {
  std::string_view key;
  SnapshotMemberWriter write;
};

inline constexpr std::size_t kSnapshotMemberCount = 13;
extern const std::array<SnapshotMember, kSnapshotMemberCount> kSnapshotMembers;

// Runs the application pump, then writes the document into buffer; the text starts at buffer.
// SnapshotTooLarge when it does not fit, or a member writer's own error.
[[nodiscard]] std::expected<std::string_view, Error> buildWorkbenchSnapshot(SnapshotState& state, char* buffer,
                                                                            std::size_t capacity) noexcept;

// The transfer's build function over a SnapshotState (application = SnapshotState*).
[[nodiscard]] std::expected<std::string_view, Error> buildSnapshotForTransfer(void* application, char* buffer,
                                                                              std::size_t capacity) noexcept;

struct WorkspaceTaskSignals {
  std::uint32_t running = 0;
  std::uint32_t attention = 0;
  std::uint32_t failedOrInterrupted = 0;
};

// The task counts the workspaces member shows for one workspace: present, not archived tasks.
[[nodiscard]] WorkspaceTaskSignals workspaceTaskSignals(const Workbench& workbench, std::uint64_t workspaceId) noexcept;

// Whether new tasks may be created now: the member "newTaskAdmission" shows it as "available".
[[nodiscard]] bool newTaskAdmissible(const SnapshotState& state) noexcept;

// The top-level members this library writes itself.
[[nodiscard]] std::expected<void, Error> writeCapabilities(const SnapshotState& state, SnapshotText& out) noexcept;
[[nodiscard]] std::expected<void, Error> writePermissions(const SnapshotState& state, SnapshotText& out) noexcept;
[[nodiscard]] std::expected<void, Error> writeNewTaskAdmissionSnapshot(const SnapshotState& state,
                                                                       SnapshotText& out) noexcept;

}  // namespace app::snapshot
