// Test helper: runs one disabled test of this test binary in a fresh child process, with extra
// environment variables, and returns its exit status and standard error.
//
// The logger reads QUARNIKS_LOG once per process, so a test that checks log lines runs the
// logging part as a child with QUARNIKS_LOG set. The child's part is a test named DISABLED_...:
// it never runs in a normal run and is started here with --gtest_also_run_disabled_tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace testing_support {

struct ChildRun {
  int exitCode = -1;  // -1 when the child did not end normally
  std::string stderrText;
};

inline ChildRun runTestInChild(const std::string& testName,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir scratch;
  const std::string errPath = scratch.file("stderr");
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn of the test binary failed: " << rc;
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.stderrText = TempDir::read(errPath);
  return run;
}

// How often `needle` occurs in `text`.
inline int countOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace testing_support
