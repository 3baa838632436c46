/*
 * Checks everything that can be refused first, from project rules through arguments to the job
 * table, and only then wraps the command for the sandbox and spawns it. The git root search
 * supplies the sandbox with the project directory. From the spawn on, the handler returns a JSON
 * document whether or not the shell started.
 */
#include "engine/tools/shell/monitor.h"

#include <sys/stat.h>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/sandbox.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools {
namespace {

bool hasGitEntry(const std::string& directory) {
  struct stat st {};
  // The root is special-cased so that the path does not become "//.git".
  const std::string entry = directory == "/" ? "/.git" : directory + "/.git";
  // lstat does not follow links and the entry's type is ignored, so a directory, a file or even a
  // dangling link named .git counts.
  return ::lstat(entry.c_str(), &st) == 0;
}

// A decoded string argument; none when the key is absent.
std::expected<std::optional<std::string>, Error> decodedField(std::string_view input,
                                                              std::string_view key) {
  // Keeps three outcomes apart: an absent key is an empty optional, a bad escape is an error, and
  // a present but empty string is a value. The caller relies on this to tell MissingCommand from
  // EmptyCommand.
  const auto raw = providers::findJsonField(input, key);
  if (!raw) return std::optional<std::string>{};
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<std::string>{std::move(*decoded)};
}

}  // namespace

std::string findGitRoot(std::string_view workingDirectory) {
  if (workingDirectory.empty()) return {};
  std::string dir(workingDirectory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // "/a/b" is tried as "/a/b", "/a" and "/", then the search gives up. A relative "a/b" ends after
  // "a", which has no slash left.
  for (;;) {
    if (hasGitEntry(dir)) return dir;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir == "/") return {};
    // Cutting at slash 0 would leave an empty string, so one character is kept and "/" itself is
    // still checked.
    dir.resize(slash == 0 ? 1 : slash);
  }
}

std::expected<std::string, Error> monitorTool(ToolContext& context, std::string_view input) {
  if (context.projectRulesInForce()) {
    return std::unexpected(Error::ProjectRulesRequireSynchronousExecution);
  }
  auto command = decodedField(input, "command");
  if (!command) return std::unexpected(command.error());
  if (!command->has_value()) return std::unexpected(Error::MissingCommand);
  if ((*command)->empty()) return std::unexpected(Error::EmptyCommand);
  auto description = decodedField(input, "description");
  if (!description) return std::unexpected(description.error());
  const std::string describedAs =
      description->has_value() ? **description : std::string(kMonitorDefaultDescription);
  if (context.jobTable == nullptr) return std::unexpected(Error::JobsUnavailable);

  SandboxWrap wrap;
  if (context.sandboxSettings != nullptr && context.sandboxSettings->enabled) {
    auto wrapped = sandboxWrapCommand(**command, *context.sandboxSettings,
                                      findGitRoot(context.workingDirectory), false);
    if (!wrapped) {
      const Error e = wrapped.error();
      // Running out of memory keeps its own error; every other wrapping failure is reported as
      // SandboxUnavailable, and the command is not run unwrapped.
      return std::unexpected(e == Error::OutOfMemory ? e : Error::SandboxUnavailable);
    }
    wrap = std::move(*wrapped);
  }
  // A view into wrap or command, so both must outlive the spawn call.
  const std::string_view toRun = wrap.command ? std::string_view(*wrap.command)
                                              : std::string_view(**command);
  auto job = spawnShellJob(*context.jobTable, SpawnJobOptions{.command = toRun,
                                                              .cwd = context.workingDirectory,
                                                              .deleteCapturesWhenDone = false,
                                                              .ownerKey = context.ownerKey,
                                                              .notifyOnExit = true});
  std::string out;
  if (!job) {
    // No job came into being to use the sandbox profile, so it is removed here.
    deleteFileQuiet(wrap.profile);
    out = R"({"error":"spawn_failed","message":)";
    support::writeJsonString(out, errorName(job.error()));
    out += '}';
    return out;
  }
  out = R"({"job_id":)";
  support::writeJsonString(out, job->id);
  out += R"(,"status":"running","description":)";
  support::writeJsonString(out, describedAs);
  out += R"(,"hint":)";
  support::writeJsonString(out, kMonitorHint);
  out += '}';
  return out;
}

}  // namespace engine::tools
