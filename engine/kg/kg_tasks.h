// Commands on the graph's persistent tasks, shared by the task tools and the team runner:
// claim and release under a lease ("task-claim"/"task-release" ID "--by" WHO), close with
// evidence ("task-close"), the task frontier below a node ("task-frontier" ID "--limit" "50")
// parsed into FrontierTask records, the assigned-task block a teammate receives, and the two
// edge writes of the task tools ("add-edge", "set-edge-property ... state tentative").
//
// Model texts (claimant, evidence) travel as positional arguments of the side tool's command
// line, never through a shell. Reads pass the retry flag; changes run once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

enum class GraphTaskStatus : std::uint8_t { open = 0, claimed = 1, completed = 2, failed = 3 };
enum class GraphTaskReadiness : std::uint8_t { ready = 0, blocked = 1, missing_dependencies = 2 };
enum class FrontierRelation : std::uint8_t {
  child_task = 0,
  branch_task = 1,
  related_task = 2,
  failed_task = 3,
  related_failed_task = 4,
};

// "open", "claimed", "completed", "failed"; and back (none for any other word).
[[nodiscard]] std::string_view graphTaskStatusWord(GraphTaskStatus status) noexcept;
[[nodiscard]] std::optional<GraphTaskStatus> parseGraphTaskStatus(std::string_view word) noexcept;
// "ready", "blocked", "missing_dependencies".
[[nodiscard]] std::string_view graphTaskReadinessWord(GraphTaskReadiness readiness) noexcept;

struct FrontierTask {
  std::uint64_t id = 0;
  std::uint64_t depth = 1;
  std::optional<std::string> claimedBy;
  std::optional<std::string> path;
  // Unescaped with unescapeNodeField.
  std::string title;
  GraphTaskStatus status = GraphTaskStatus::open;
  GraphTaskReadiness readiness = GraphTaskReadiness::ready;
  FrontierRelation relation = FrontierRelation::child_task;
};

// "task-claim STORE ID --by WHO": success exactly when the side tool took the claim.
[[nodiscard]] std::expected<void, Error> kgTaskClaim(KgTransport& transport, std::uint64_t task,
                                                     std::string_view claimant);
// "task-release STORE ID --by WHO".
[[nodiscard]] std::expected<void, Error> kgTaskRelease(KgTransport& transport, std::uint64_t task,
                                                       std::string_view claimant);

enum class TaskCloseOutcome : std::uint8_t { completed = 0, failed = 1 };

// "task-close STORE ID completed|failed --by WHO --evidence-text T", where T is
// "task ID completion evidence: " (or "failure") + the evidence text.
[[nodiscard]] std::expected<void, Error> kgTaskClose(KgTransport& transport, std::uint64_t task,
                                                     TaskCloseOutcome outcome,
                                                     std::string_view evidence,
                                                     std::string_view claimant);

// Parses the lines of a "task-frontier" output; lines of other relation words or with a
// broken id, status, depth or claim slot are skipped.
[[nodiscard]] std::vector<FrontierTask> parseFrontierLines(std::string_view output);

// "task-frontier STORE ID --limit 50" (a read), parsed. Errors: the runner's.
[[nodiscard]] std::expected<std::vector<FrontierTask>, Error> kgTaskFrontier(KgTransport& transport,
                                                                             std::uint64_t anchor);

// The user message of a claimed team task: the <assigned-task id="kg-ID"> block with the
// owner, the closing instructions, the title and the packet in <task-packet>. Nothing is
// escaped.
[[nodiscard]] std::string renderAssignedTask(std::uint64_t task, std::string_view owner,
                                             std::string_view title, std::string_view packet);

// "add-edge STORE FROM RELATION TO" (a change); the output is not read.
[[nodiscard]] std::expected<void, Error> kgAddEdge(KgTransport& transport, std::string_view relation,
                                                   std::uint64_t from, std::uint64_t to);

// "set-edge-property STORE EDGE state tentative" (a change).
[[nodiscard]] std::expected<void, Error> setEdgeTentative(KgTransport& transport, std::uint64_t edge);

}  // namespace engine::tools
