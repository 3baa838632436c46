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

  // The answer is written under the job's lock straight from the job's texts: a read of a large
  // output copies each text once, into the answer, instead of into a snapshot first.
  try {
    std::lock_guard guard(job->lock);
    const std::uint64_t size = job->output.size();
    bool truncated = job->outputTruncated;
    std::string_view chunk;
    const std::uint64_t available = size - std::min<std::uint64_t>(size, cursor);
    if (available > 0) {
      if (!cursorValid(*job, cursor)) return boundaryError(job->output.size());
      chunk = support::utf8BudgetPrefix(std::string_view(job->output).substr(cursor), maxBytes);
      if (chunk.size() < available) truncated = true;
    }
    const bool ended = job->status != AgentJobStatus::Running;
    // A run that ended normally (it has a stop reason) has a final answer, possibly empty; a
    // failed run has none.
    const bool withFinalText = ended && job->stopReason.has_value() && job->finalText.size() <= maxBytes;

    std::string out;
    // Room for both texts and a few KiB: the escaper takes smaller pieces as the room runs out
    // and needs the few KiB for its last ones, so a plain answer is written without a regrowth
    // (which would copy the whole answer once more).
    out.reserve(chunk.size() + (withFinalText ? job->finalText.size() : 0) + job->error.size() +
                job->worktreePath.size() + 8192);
    out += "{\"agent_job_id\":";
    support::appendJsonString(out, *id);
    out += ",\"status\":\"";
    out += agentJobStatusName(job->status);
    out += "\",\"output\":";
    support::appendJsonString(out, chunk);
    fmt::format_to(std::back_inserter(out),
                   ",\"output_total_bytes\":{},\"output_next_offset\":{},\"output_size_bytes\":{},"
                   "\"output_truncated\":{}",
                   size, cursor + chunk.size(), size, truncated);
    if (ended && job->stopReason) {
      fmt::format_to(std::back_inserter(out), ",\"stop_reason\":\"{}\",\"turns\":{},\"tool_calls\":{}",
                     run::stopReasonName(*job->stopReason), job->turns, job->toolCalls);
    }
    if (withFinalText) {
      out += ",\"final_text\":";
      support::appendJsonString(out, job->finalText);
    }
    if (!job->error.empty()) {
      out += ",\"error\":";
      support::appendJsonString(out, job->error);
    }
    if (!job->worktreePath.empty()) {
      out += ",\"worktree_path\":";
      support::appendJsonString(out, job->worktreePath);
      if (job->worktreeKept) fmt::format_to(std::back_inserter(out), ",\"worktree_kept\":{}", *job->worktreeKept);
      if (job->worktreeCleanupComplete) {
        fmt::format_to(std::back_inserter(out), ",\"worktree_cleanup_complete\":{}",
                       *job->worktreeCleanupComplete);
      }
    }
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::agents
