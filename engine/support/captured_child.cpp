#include "engine/support/captured_child.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <new>

extern char** environ;

namespace engine::support {

ChildEnvironment ChildEnvironment::inheritedWithout(std::initializer_list<std::string_view> names) {
  ChildEnvironment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool hidden = false;
    for (const std::string_view n : names) hidden = hidden || n == name;
    if (!hidden) env.entries_.emplace_back(text);
  }
  env.pointers_.reserve(env.entries_.size() + 1);
  for (const std::string& e : env.entries_) env.pointers_.push_back(e.c_str());
  env.pointers_.push_back(nullptr);
  return env;
}

std::expected<ChildProcess, Error> spawnCapturedChild(std::span<const std::string> argv,
                                                      int stdoutFd, int stderrFd,
                                                      std::string_view workingDirectory,
                                                      const char* const* environment,
                                                      GroupAnnouncement* announce) {
  if (stdoutFd < 0 || stderrFd < 0) return std::unexpected(Error::SpawnFailed);
  auto command = buildCommandLine(argv);
  if (!command) return std::unexpected(command.error());
  // -1 in slot 0: the child reads /dev/null.
  const std::array<int, 3> stdio{-1, stdoutFd, stderrFd};
  std::expected<ChildProcess, SpawnFailure> child = std::unexpected(SpawnFailure{});
  {
    std::lock_guard lock(engineSpawnLock());
    child = createProcessInheriting(*command, workingDirectory, stdio, environment, announce);
  }
  if (!child) {
    if (child.error().step == SpawnStep::Setup && child.error().errnoValue == ENOMEM) {
      return std::unexpected(Error::OutOfMemory);
    }
    return std::unexpected(classifySpawnFailure(child.error()));
  }
  return std::move(*child);
}

}  // namespace engine::support
