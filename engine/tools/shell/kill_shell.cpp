/*
 * Looks the job up twice, before and after killJob, each time in its own lock scope. The first
 * pass settles whether the caller may end the job, the second copies the final state into locals,
 * and the JSON answer is built from those locals with the lock released.
 */
#include "engine/tools/shell/kill_shell.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools {

std::expected<std::string, Error> killShellTool(ToolContext& context, std::string_view input) {
  const auto jobId = providers::findJsonField(input, "job_id");
  if (!jobId || jobId->empty()) return std::unexpected(Error::MissingJobId);
  if (context.jobTable == nullptr) return std::unexpected(Error::JobsNotAvailable);
  JobTable& table = *context.jobTable;
  {
    std::lock_guard lock(table.mutex());
    const JobRecord* record = table.findJob(*jobId);
    // An unknown id and another owner's job give the same error, so the answer does not reveal
    // that a foreign job exists.
    if (record == nullptr || record->ownerKey != context.ownerKey) {
      return std::unexpected(Error::JobNotFound);
    }
  }
  if (auto killed = killJob(table, *jobId); !killed) return std::unexpected(killed.error());

  JobStatus status = JobStatus::Running;
  std::int32_t exitCode = 0;
  bool hasExitCode = false;
  {
    std::lock_guard lock(table.mutex());
    JobRecord* record = table.findJob(*jobId);
    if (record == nullptr || record->ownerKey != context.ownerKey) {
      return std::unexpected(Error::JobNotFound);
    }
    // Set in the same lock scope that copies the status, also for a job that had already ended
    // before the call.
    record->exitReported = true;
    status = record->status;
    exitCode = record->exitCode;
    hasExitCode = record->exitCodePresent;
  }
  std::string out = R"({"job_id":)";
  support::writeJsonString(out, *jobId);
  out += R"(,"status":")";
  out += jobStatusWord(status);
  out += '"';
  if (hasExitCode) fmt::format_to(std::back_inserter(out), R"(,"exit_code":{})", exitCode);
  out += '}';
  return out;
}

}  // namespace engine::tools
