/*
 * Turns operations on persistent graph tasks into side-tool command lines and reads frontier
 * output back into records. Changes go through runChange, which drops the output and keeps only
 * success or the runner's error. The one read, kgTaskFrontier, passes its output to
 * parseFrontierLines, which tries parseLine on each line and keeps those that parse. Functions
 * that run a command turn a failed allocation into Error::OutOfMemory, while the parsing and
 * rendering functions let the exception through to their caller.
 */
#include "engine/kg/kg_tasks.h"

#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_runner.h"
#include "engine/support/text.h"

namespace engine::tools {
namespace {

std::string decimal(std::uint64_t n) { return fmt::format_int(n).str(); }

// The false argument marks the command as a change, so the runner does not repeat it; a repeated
// "add-edge", for instance, could write a second edge. It may throw std::bad_alloc, which each
// caller here catches.
std::expected<void, Error> runChange(KgTransport& transport, std::vector<std::string> commandLine) {
  auto got = runKgCommand(transport, commandLine, false);
  if (!got) return std::unexpected(got.error());
  return {};
}

struct RelationPrefix {
  std::string_view word;
  FrontierRelation relation;
};
// The tab belongs to each word, so a match means the whole first field is equal. A longer word
// that merely begins with "child_task" is not taken for it, and the order of the entries does not
// matter.
constexpr RelationPrefix kRelations[] = {
    {"child_task\t", FrontierRelation::child_task},
    {"branch_task\t", FrontierRelation::branch_task},
    {"related_task\t", FrontierRelation::related_task},
    {"failed_task\t", FrontierRelation::failed_task},
    {"related_failed_task\t", FrontierRelation::related_failed_task},
};

// Splits off the next tab-separated field; `rest` keeps what follows the tab (and whether a tab
// followed at all).
struct Fields {
  std::string_view rest;
  bool more = true;

  // Without a tab, substr takes the whole rest and `more` turns false. A trailing tab leaves
  // `more` true with an empty rest: "7\t" gives "7", then one empty field. Callers test `more` to
  // tell an empty last field from an absent one.
  std::string_view next() noexcept {
    const std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (tab == std::string_view::npos) {
      rest = {};
      more = false;
    } else {
      rest.remove_prefix(tab + 1);
    }
    return field;
  }
};

// A slot "name=value": the value when it is neither empty nor "-".
std::optional<std::string> slotValue(std::string_view field, std::string_view prefix) {
  if (!field.starts_with(prefix)) return std::nullopt;
  field.remove_prefix(prefix.size());
  if (field.empty() || field == "-") return std::nullopt;
  return std::string(field);
}

// Accepts a long and a short form. After the relation word, two fields are skipped and the id
// follows. For
// "child_task\ta\tb\t42\tstatus=open\treadiness=ready\tdepth=2\tclaimed_by=-\tpath=-\tFix" the
// result is id 42, open, ready, depth 2, no claimant, no path and title "Fix". The short
// "child_task\ta\tb\t42\tready\tFix" leaves depth at 1 and both slots empty.
std::optional<FrontierTask> parseLine(std::string_view line) {
  FrontierTask task;
  std::string_view rest;
  bool known = false;
  for (const RelationPrefix& r : kRelations) {
    if (line.starts_with(r.word)) {
      task.relation = r.relation;
      rest = line.substr(r.word.size());
      known = true;
      break;
    }
  }
  if (!known) return std::nullopt;
  Fields f{rest};
  (void)f.next();
  if (!f.more) return std::nullopt;
  (void)f.next();
  if (!f.more) return std::nullopt;
  auto id = support::parseUnsignedDecimal(f.next());
  if (!id || !f.more) return std::nullopt;
  task.id = *id;
  std::string_view field = f.next();
  bool statusGiven = false;
  // The status field is optional, but once present it must hold a known word and be followed by
  // another field; otherwise the whole line is dropped. The number 7 is the length of "status=".
  if (field.starts_with("status=")) {
    auto status = parseGraphTaskStatus(field.substr(7));
    if (!status || !f.more) return std::nullopt;
    task.status = *status;
    statusGiven = true;
    field = f.next();
  }
  if (field.starts_with("readiness=")) field.remove_prefix(10);
  // Any word other than "ready" and "blocked" counts as missing_dependencies, so an unknown
  // readiness keeps the line and does not present the task as ready to start.
  task.readiness = field == "ready"     ? GraphTaskReadiness::ready
                   : field == "blocked" ? GraphTaskReadiness::blocked
                                        : GraphTaskReadiness::missing_dependencies;
  if (!f.more) return std::nullopt;
  if (f.rest.starts_with("depth=")) {
    const std::string_view depthField = f.next();
    auto depth = support::parseUnsignedDecimal(depthField.substr(6));
    // A depth that does not parse becomes 1 and the line is kept, unlike a bad id or status, which
    // drops it.
    task.depth = depth ? *depth : 1;
    if (!f.more) return std::nullopt;
    task.claimedBy = slotValue(f.next(), "claimed_by=");
    if (!f.more) return std::nullopt;
    task.path = slotValue(f.next(), "path=");
    // The title is everything left, not one field, so tabs inside it survive. It may be empty, but
    // the tab before it is required.
    task.title = unescapeNodeField(f.rest);
  } else {
    task.title = unescapeNodeField(f.rest);
  }
  // A line without a status field can still name a claimant, and the default status would then
  // show the task as open. An explicit status wins: "status=failed" with a claimant stays failed.
  if (!statusGiven && task.claimedBy) task.status = GraphTaskStatus::claimed;
  return task;
}

}  // namespace

std::string_view graphTaskStatusWord(GraphTaskStatus status) noexcept {
  switch (status) {
    case GraphTaskStatus::open: return "open";
    case GraphTaskStatus::claimed: return "claimed";
    case GraphTaskStatus::completed: return "completed";
    case GraphTaskStatus::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. The switch has no
  // default, so a compiler can warn when a new enumerator is not handled.
  return "open";
}

std::optional<GraphTaskStatus> parseGraphTaskStatus(std::string_view word) noexcept {
  if (word == "open") return GraphTaskStatus::open;
  if (word == "claimed") return GraphTaskStatus::claimed;
  if (word == "completed") return GraphTaskStatus::completed;
  if (word == "failed") return GraphTaskStatus::failed;
  return std::nullopt;
}

std::string_view graphTaskReadinessWord(GraphTaskReadiness readiness) noexcept {
  switch (readiness) {
    case GraphTaskReadiness::ready: return "ready";
    case GraphTaskReadiness::blocked: return "blocked";
    case GraphTaskReadiness::missing_dependencies: return "missing_dependencies";
  }
  return "missing_dependencies";
}

std::expected<void, Error> kgTaskClaim(KgTransport& transport, std::uint64_t task,
                                       std::string_view claimant) {
  try {
    return runChange(transport, {"task-claim", std::string(kgStoreDesignation(transport)),
                                 decimal(task), "--by", std::string(claimant)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> kgTaskRelease(KgTransport& transport, std::uint64_t task,
                                         std::string_view claimant) {
  try {
    return runChange(transport, {"task-release", std::string(kgStoreDesignation(transport)),
                                 decimal(task), "--by", std::string(claimant)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> kgTaskClose(KgTransport& transport, std::uint64_t task,
                                       TaskCloseOutcome outcome, std::string_view evidence,
                                       std::string_view claimant) {
  try {
    const bool completed = outcome == TaskCloseOutcome::completed;
    // Task 7 completed with evidence "tests pass" gives "task 7 completion evidence: tests pass".
    // The outcome thus appears twice in the command, as the positional word and inside the text,
    // and both come from the same flag.
    std::string text = fmt::format("task {} {} evidence: {}", task,
                                   completed ? "completion" : "failure", evidence);
    return runChange(transport, {"task-close", std::string(kgStoreDesignation(transport)),
                                 decimal(task), completed ? "completed" : "failed", "--by",
                                 std::string(claimant), "--evidence-text", std::move(text)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::vector<FrontierTask> parseFrontierLines(std::string_view output) {
  std::vector<FrontierTask> tasks;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // A last line without a newline is parsed too: substr has already taken it whole, and output
    // is then emptied to end the loop. Blank lines match no relation word and drop out.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (auto task = parseLine(line)) tasks.push_back(std::move(*task));
  }
  return tasks;
}

std::expected<std::vector<FrontierTask>, Error> kgTaskFrontier(KgTransport& transport,
                                                               std::uint64_t anchor) {
  try {
    const std::vector<std::string> commandLine{"task-frontier",
                                               std::string(kgStoreDesignation(transport)),
                                               decimal(anchor), "--limit", "50"};
    auto got = runKgCommand(transport, commandLine, true);
    if (!got) return std::unexpected(got.error());
    return parseFrontierLines(got->standardOutput);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string renderAssignedTask(std::uint64_t task, std::string_view owner, std::string_view title,
                               std::string_view packet) {
  // The placeholders are numbered because the task id is used twice. The argument order must stay
  // task, owner, title, packet; swapping two of the texts would still compile.
  return fmt::format(
      "<assigned-task id=\"kg-{0}\">You have claimed this task from the team's shared task list "
      "as {1}. Read the bounded Vexlin packet before working. Complete it, then close it with "
      "TaskUpdate(taskId: \"kg-{0}\", status: \"completed\", conclusion: \"<concise verified "
      "result>\"). If verified evidence shows it cannot be completed, use status: \"failed\" with "
      "a concise conclusion instead. Never delete a persistent KG task.\n\n{2}\n<task-packet>{3}"
      "</task-packet>\n</assigned-task>",
      task, owner, title, packet);
}

std::expected<void, Error> kgAddEdge(KgTransport& transport, std::string_view relation,
                                     std::uint64_t from, std::uint64_t to) {
  try {
    // The relation stands between the two ids on the command line, although it comes before both
    // in the parameter list.
    return runChange(transport, {"add-edge", std::string(kgStoreDesignation(transport)),
                                 decimal(from), std::string(relation), decimal(to)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> setEdgeTentative(KgTransport& transport, std::uint64_t edge) {
  try {
    return runChange(transport, {"set-edge-property", std::string(kgStoreDesignation(transport)),
                                 decimal(edge), "state", "tentative"});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
