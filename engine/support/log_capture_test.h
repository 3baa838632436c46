// Test helper: runs one scenario of the current test binary in a fresh child process and
// captures its standard error, so tests can see what the logger wrote under a given
// environment (the logger reads its configuration once per process). This is the one way the
// engine's tests re-run a part of themselves in a child.
//
// The child runs the test named by `childTest` (a DISABLED_ test, so it never runs on its own)
// with ORVANE_LOGGER_CHILD set to the scenario name; the QUARNIKS_LOG and GTEST_ variables of
// the parent are dropped, as are those `extraEnv` names, and the `extraEnv` entries
// ("NAME=value") added. A child that does not exit with 0 fails the calling test.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/support/logger.h"

extern char** environ;

namespace engine::support::testing_logs {

struct ChildRun {
  std::string err;     // the child's standard error
  int status = -1;     // its wait status
  int exitCode = -1;   // its exit code; -1 when it did not end normally
};

inline ChildRun runLoggerScenario(std::string_view childTest, std::string_view scenario,
                                  std::vector<std::string> extraEnv) {
  const auto namedInExtra = [&extraEnv](std::string_view entry) {
    for (const std::string& x : extraEnv) {
      const std::size_t eq = x.find('=');
      if (eq != std::string::npos && entry.starts_with(std::string_view(x).substr(0, eq + 1))) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("QUARNIKS_LOG") || v.starts_with("ORVANE_LOGGER_CHILD=") ||
        v.starts_with("GTEST_") || namedInExtra(v)) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back(fmt::format("ORVANE_LOGGER_CHILD={}", scenario));
  for (std::string& e : extraEnv) env.push_back(std::move(e));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = fmt::format("--gtest_filter={}", childTest);
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    return run;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.err.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(run.status)) run.exitCode = WEXITSTATUS(run.status);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "scenario " << scenario << " failed; its standard error:\n" << run.err;
  return run;
}

// The scenario name inside a child, or nullptr in the parent.
inline const char* loggerScenario() { return std::getenv("ORVANE_LOGGER_CHILD"); }

// The prefix the logger writes for a level and module (and request id).
inline std::string linePrefix(LogLevel level, std::string_view module, std::string_view req = {}) {
  char buf[kLogLineCapacity];
  const std::size_t n =
      req.empty() ? logLinePrefix(buf, logLevelColour(level), logLevelWord(level), module)
                  : logLinePrefixReq(buf, logLevelColour(level), logLevelWord(level), module, req);
  return std::string(buf, n);
}

// How often `needle` occurs in `text` (occurrences do not overlap).
inline int countOccurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Splits captured output into lines, each with its newline (a last partial line as is).
inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace engine::support::testing_logs
