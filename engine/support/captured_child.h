// Starting a child whose standard output and standard error go straight into two open files
// (capture files or spool descriptors) rather than pipes, so that nothing in the engine has to
// read while the child runs and a child never blocks on a full pipe.
//
// Guarantees (those of createProcessInheriting): the child runs in a process group of its own,
// reads /dev/null as standard input, inherits exactly the two given descriptors as 1 and 2 and
// nothing else, and a failed chdir or exec is told apart (ChildChdirFailed, ChildExecFailed,
// recorded as the calling thread's last spawn cause). The engine spawn lock is held only while
// the process is created.
//
// ChildEnvironment builds the environment for such a child: the engine's own, less the named
// variables (the engine's credentials).
//
//   ChildEnvironment env = ChildEnvironment::inheritedWithout({"QUARNIKS_KG_API_KEY"});
//   auto child = spawnCapturedChild(argv, outFd, errFd, cwd, env.pointers());
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/spawn.h"

namespace engine::support {

// The knowledge-graph daemon's key, which no child the engine starts inherits.
inline constexpr std::string_view kKgApiKeyVariable = "QUARNIKS_KG_API_KEY";

// An owned "NAME=value" list with its null-terminated pointer array.
class ChildEnvironment {
 public:
  // The process's environment as it is now, without the entries whose name is listed.
  [[nodiscard]] static ChildEnvironment inheritedWithout(
      std::initializer_list<std::string_view> names);

  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  ChildEnvironment(ChildEnvironment&&) = default;
  ChildEnvironment& operator=(ChildEnvironment&&) = default;

  // Valid while this object lives and is not moved from.
  [[nodiscard]] const char* const* pointers() const noexcept { return pointers_.data(); }
  [[nodiscard]] std::span<const std::string> entries() const noexcept { return entries_; }

 private:
  ChildEnvironment() = default;
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

// Starts argv (see buildCommandLine for the PATH search) with standard output on stdoutFd and
// standard error on stderrFd (the same descriptor may be given twice), in workingDirectory
// (empty: the engine's own), with the given environment (null: the engine's own less
// QUARNIKS_KG_API_KEY), announcing its group to `announce` when given (see
// platform::process::GroupAnnouncement).
// Errors: ChildChdirFailed, ChildExecFailed, SpawnFailed (also for a negative descriptor or an
// empty argv), OutOfMemory.
[[nodiscard]] std::expected<ChildProcess, Error> spawnCapturedChild(
    std::span<const std::string> argv, int stdoutFd, int stderrFd,
    std::string_view workingDirectory = {}, const char* const* environment = nullptr,
    GroupAnnouncement* announce = nullptr);

}  // namespace engine::support
