// Monitor: starts a command as a background job, owned by the caller and announced when it
// ends, whose output the model follows with BashOutput.
//
// A monitor runs like every background job until it exits, is killed or the session is torn
// down; "persistent" is accepted and changes nothing. A command that cannot start is not a
// tool error: the result says "spawn_failed" with the engine error's name.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::string_view kMonitorDefaultDescription = "background monitor";

// The description the model is given for the tool.
inline constexpr std::string_view kMonitorToolDescription =
    "Start a background monitor that runs a command and streams stdout line-by-line. Its exit "
    "is announced to you automatically. Use to watch logs, poll status, or react to file "
    "changes mid-conversation. Each stdout line is collected into a ring buffer readable via "
    "BashOutput(job_id, until=\"output\") as lines arrive; a plain BashOutput waits up to "
    "wait_ms for the monitor to exit. Stop with KillShell(job_id). Args: command (required), "
    "description (required, e.g. 'errors in /var/log/app.log'). Optional: persistent (default "
    "false; if true, no timeout).";

// The hint a started monitor returns.
inline constexpr std::string_view kMonitorHint =
    "Its exit is announced to you automatically. Use BashOutput(job_id, until=\"output\") to "
    "read streamed lines as they arrive (by default BashOutput waits up to wait_ms for the job "
    "to exit), or until=\"pattern\" to wait for a specific line; polls that keep getting only a "
    "few lines are batched by poll_guard. KillShell(job_id) to stop.";

// The handler (plain form): {"job_id":…,"status":"running","description":…,"hint":…}, or
// {"error":"spawn_failed","message":"<error name>"} when the shell cannot start. Errors:
// ProjectRulesRequireSynchronousExecution, MissingCommand, InvalidEscape (undecodable command or
// description), EmptyCommand, JobsUnavailable, OutOfMemory, SandboxUnavailable.
[[nodiscard]] std::expected<std::string, Error> monitorTool(ToolContext& context,
                                                            std::string_view input);

// The working directory itself or the nearest directory above it holding an entry ".git";
// empty when there is none or no directory is given.
[[nodiscard]] std::string findGitRoot(std::string_view workingDirectory);

}  // namespace engine::tools
