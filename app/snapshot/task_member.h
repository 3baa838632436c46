// The "tasks" member of the Workbench snapshot: one object per present task, in the stored
// order, with its approval, binding, lifecycle and continuation words, its runs (each with its
// output, activity, outcome, usage, tool calls and file changes), its compactions, the
// permission request it waits on and the history of answered requests.
//
// Only reads. A Run's completion is read through its latch (readRunCompletion), the only
// state another thread writes under it; the pending request is copied from the task's session
// under that session's lock, with a counted reference held and released around the copy. UI
// thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/run_completion.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::mcp {
struct McpManagementState;
}

namespace app::snapshot {

struct TaskSnapshotContext {
  std::uint64_t clockMs = 0;  // the application clock a Run's start time is kept on
  bool clockValid = false;
  // The task runtime the approval-mode switches are decided over (null: none is offered).
  const TaskRuntime* runtime = nullptr;
  // The MCP servers and catalog an MCP tool call's row is named after (null: by its
  // model-facing name alone).
  const mcp::McpManagementState* mcp = nullptr;
  // The application's skill listing writer each task's "skillCatalog" is written with (without
  // one: over the Workbench's masking set).
  SkillListingWriter skillListing;
};

// Whether the task's model can be switched now: the shutting-down flag and a code, 0 available,
// 1 the built-in catalog is loading, 2 it is unavailable (or no models coordinator is composed),
// 3 the execution configuration is being replaced, 4 the binding is detached, 5 the configuration
// is not the built-in source's (only its catalog offers models to switch between), 6 the task was
// bound under another configuration than the one installed. Only reads.
struct TaskModelSelectionView {
  bool shuttingDown = false;
  std::uint8_t availability = 0;
};
[[nodiscard]] TaskModelSelectionView taskModelSelectionView(const Workbench& workbench, const TaskSlot& task,
                                                            const TaskSnapshotContext& context) noexcept;

// Whether the automatic reviewer holds a live review of exactly the request the Run waits for:
// the task under auto_review, the review active and unfinished, of this Run, this request and
// the current review generation.
[[nodiscard]] bool reviewerHoldsPendingRequest(const TaskSlot& task, const RunSlot& run) noexcept;

// Where a file tool's path argument ("file_path", "notebook_path" or "path", a relative one
// taken from the workspace root) leads when it names a symbolic link: the link's resolved
// target (its own text when it leads nowhere), and whether that lies outside the workspace.
// Nullopt for another tool, a path that is not a link, or arguments without a path. Only lstat,
// readlink and realpath: the file is never opened.
struct PendingLinkTarget {
  std::string target;
  bool outside = false;
};
[[nodiscard]] std::optional<PendingLinkTarget> pendingLinkTarget(std::string_view workspaceRoot, std::string_view tool,
                                                                 std::string_view argumentsJson) noexcept;

// Writes the task objects, comma-separated, without the array's brackets. With the text's reuse
// store, a masking set and a sink of one buffer, each task goes through the store's kept tasks:
// one whose rendering equals the kept one is copied (snapshot_reuse.h).
[[nodiscard]] std::expected<void, Error> writeTaskSnapshot(const Workbench& workbench, SnapshotText& out,
                                                           const TaskSnapshotContext& context) noexcept;

// Whether each task copied from the store is also written again without it, the program
// stopping when the two differ: on in the ci build, off elsewhere (benches turn it off).
void setSnapshotTaskReuseCheck(bool on) noexcept;
[[nodiscard]] bool snapshotTaskReuseCheck() noexcept;

// The task's current Run: the present Run carrying its active run operation's id, or null.
[[nodiscard]] const RunSlot* findCurrentRun(const TaskSlot& task) noexcept;

// Writes one Run object.
[[nodiscard]] std::expected<void, Error> writeRunSnapshot(SnapshotText& out, const RunSlot& run,
                                                          const RunStatusView& status,
                                                          const TaskSnapshotContext& context) noexcept;

}  // namespace app::snapshot
