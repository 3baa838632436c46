#include "engine/tools/agents/task_output.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "engine/run/run_outcome.h"
#include "engine/support/clock.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/agent_tool_input.h"
#include "engine/tools/agents/subagent_services.h"

namespace engine::tools::agents {
namespace {

constexpr std::uint64_t kWaitSliceMs = 250;

// Spaces and double quotes trimmed from both ends, then an unsigned decimal number.
std::optional<std::uint64_t> parseCursorNumber(std::string_view raw) noexcept {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '"')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '"')) raw.remove_suffix(1);
  auto parsed = support::parseUnsignedDecimal(raw);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void setDetail(ToolContext& context, std::string text) {
  if (context.errorDetail == nullptr) return;
  try {
    *context.errorDetail = std::move(text);
  } catch (const std::bad_alloc&) {
  }
}

// The cursor lies within the output and not inside a character.
bool cursorValid(const AgentJob& job, std::uint64_t cursor) {
  if (cursor > job.output.size()) return false;
  if (cursor == job.output.size()) return true;
  return support::utf8PrefixWithin(job.output, cursor) == cursor;
}

// What a call answers with, copied under the job's lock.
struct Snapshot {
  AgentJobStatus status = AgentJobStatus::Running;
  std::string chunk;
  std::uint64_t size = 0;
  bool truncated = false;
  std::optional<run::StopReason> stopReason;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::optional<std::string> finalText;
  std::string_view error;
  std::string worktreePath;
  std::optional<bool> worktreeKept;
  std::optional<bool> worktreeCleanupComplete;
};

class JobHold {
 public:
  JobHold(AgentJobRegistry& registry, AgentJob* job) : registry_(registry), job_(job) {}
  ~JobHold() { registry_.releaseAgentJob(job_); }
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;

 private:
  AgentJobRegistry& registry_;
  AgentJob* job_;
};

}  // namespace

std::expected<std::string, Error> taskOutputHandler(ToolContext& context, std::string_view input) {
  const std::optional<std::string_view> id = rawScalarField(input, "agent_job_id");
  if (!id) return std::unexpected(Error::MissingJobId);
  if (id->size() < 6 || !id->starts_with("agent_")) {
    try {
      return std::string(kTaskOutputNotApplicable);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  SubagentServices* services = context.subagentServices;
  if (services == nullptr || services->registry == nullptr) {
    return std::unexpected(Error::AgentJobsUnavailable);
  }
  AgentJobRegistry& registry = *services->registry;
  AgentJob* job = registry.acquireAgentJob(*id, {}, context.ownerKey);
  if (job == nullptr) return std::unexpected(Error::JobNotFound);
  const JobHold hold(registry, job);

  std::uint64_t cursor = 0;
  if (const auto raw = rawScalarField(input, "since_byte")) {
    const std::optional<std::uint64_t> parsed = parseCursorNumber(*raw);
    if (!parsed) {
      setDetail(context, "TaskOutput since_byte must be a non-negative integer");
      return std::unexpected(Error::InvalidSinceByte);
    }
    cursor = *parsed;
  }
  std::uint64_t maxBytes = kTaskOutputDefaultMaxBytes;
  if (const auto raw = rawScalarField(input, "max_bytes")) {
    const std::optional<std::uint64_t> parsed = parseCursorNumber(*raw);
    if (!parsed) {
      setDetail(context, "TaskOutput max_bytes must be a non-negative integer");
      return std::unexpected(Error::InvalidMaxBytes);
    }
    if (*parsed < 1 || *parsed > kTaskOutputMaxBytes) {
      setDetail(context, fmt::format("TaskOutput max_bytes must be in 1..{}", kTaskOutputMaxBytes));
      return std::unexpected(Error::InvalidMaxBytes);
    }
    maxBytes = *parsed;
  }
  const auto boundaryError = [&context](std::size_t size) {
    setDetail(context,
              fmt::format("TaskOutput since_byte must be a UTF-8 boundary within output_size_bytes={}",
                          size));
    return std::unexpected(Error::InvalidSinceByte);
  };
  {
    std::lock_guard guard(job->lock);
    if (!cursorValid(*job, cursor)) return boundaryError(job->output.size());
  }

  // Wait for text past the cursor or the end of the run.
  const std::uint64_t deadline = support::nowMonotonicMs() + services->taskOutputWaitMs;
  for (;;) {
    if (support::abortRequested(context.abortFlag)) return std::unexpected(Error::Aborted);
    const std::uint64_t now = support::nowMonotonicMs();
    if (now >= deadline) break;
    const std::uint64_t slice = std::min(deadline - now, kWaitSliceMs);
    std::unique_lock guard(job->lock);
    if (job->status != AgentJobStatus::Running || job->output.size() > cursor) break;
    job->outputChanged.wait_for(guard, std::chrono::milliseconds(slice));
    if (job->status != AgentJobStatus::Running || job->output.size() > cursor) break;
  }

  Snapshot snap;
  try {
    std::lock_guard guard(job->lock);
    snap.status = job->status;
    snap.size = job->output.size();
    snap.truncated = job->outputTruncated;
    const std::uint64_t available = snap.size - std::min<std::uint64_t>(snap.size, cursor);
    if (available > 0) {
      if (!cursorValid(*job, cursor)) return boundaryError(job->output.size());
      const std::string_view rest = std::string_view(job->output).substr(cursor);
      snap.chunk = std::string(support::utf8BudgetPrefix(rest, maxBytes));
      if (snap.chunk.size() < available) snap.truncated = true;
    }
    if (job->status != AgentJobStatus::Running && job->stopReason) {
      snap.stopReason = job->stopReason;
      snap.turns = job->turns;
      snap.toolCalls = job->toolCalls;
    }
    if (job->status != AgentJobStatus::Running && !job->finalText.empty() &&
        job->finalText.size() <= maxBytes) {
      snap.finalText = job->finalText;
    }
    snap.error = job->error;
    snap.worktreePath = job->worktreePath;
    snap.worktreeKept = job->worktreeKept;
    snap.worktreeCleanupComplete = job->worktreeCleanupComplete;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  try {
    std::string out;
    out.reserve(snap.chunk.size() + 256);
    out += "{\"agent_job_id\":";
    support::appendJsonString(out, *id);
    out += ",\"status\":\"";
    out += agentJobStatusName(snap.status);
    out += "\",\"output\":";
    support::appendJsonString(out, snap.chunk);
    fmt::format_to(std::back_inserter(out),
                   ",\"output_total_bytes\":{},\"output_next_offset\":{},\"output_size_bytes\":{},"
                   "\"output_truncated\":{}",
                   snap.size, cursor + snap.chunk.size(), snap.size, snap.truncated);
    if (snap.stopReason) {
      fmt::format_to(std::back_inserter(out), ",\"stop_reason\":\"{}\",\"turns\":{},\"tool_calls\":{}",
                     run::stopReasonName(*snap.stopReason), snap.turns, snap.toolCalls);
    }
    if (snap.finalText) {
      out += ",\"final_text\":";
      support::appendJsonString(out, *snap.finalText);
    }
    if (!snap.error.empty()) {
      out += ",\"error\":";
      support::appendJsonString(out, snap.error);
    }
    if (!snap.worktreePath.empty()) {
      out += ",\"worktree_path\":";
      support::appendJsonString(out, snap.worktreePath);
      if (snap.worktreeKept) fmt::format_to(std::back_inserter(out), ",\"worktree_kept\":{}", *snap.worktreeKept);
      if (snap.worktreeCleanupComplete) {
        fmt::format_to(std::back_inserter(out), ",\"worktree_cleanup_complete\":{}",
                       *snap.worktreeCleanupComplete);
      }
    }
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::agents
