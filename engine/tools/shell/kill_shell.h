// KillShell: ends a background shell job that the caller owns and reports its final status.
//
// The job is looked up under the table's lock; killJob ends its whole process group without
// the lock held and the record is looked up again afterwards, so a job reaped or torn down in
// the meantime is handled.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::string_view kKillShellDescription =
    "Terminate a running backgrounded Bash job by job_id";

// The handler (plain form): {"job_id":"<id>","status":"<word>"[,"exit_code":<n>]}, a killed job
// reading {"job_id":…,"status":"killed","exit_code":-9}. MissingJobId, JobsNotAvailable,
// JobNotFound (unknown id or a job of another owner), and killJob's errors. The raw "job_id"
// text is looked up with its escapes left in place.
[[nodiscard]] std::expected<std::string, Error> killShellTool(ToolContext& context,
                                                              std::string_view input);

}  // namespace engine::tools
