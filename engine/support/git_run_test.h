// Test helper for tests that need a real git repository: runs the git program in a folder, and
// makes a folder a fresh repository whose commits need no identity or signing set up on the
// machine.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/child_process.h"

namespace engine::support::git_testing {

// Runs git with `args` in `directory` and returns its standard output; fails the test unless
// git started and exited with 0. A directory that is empty or relative fails the test without
// running git: git would otherwise work on the repository around the test's own working
// directory (the checkout the tests were built in).
inline std::string runGit(const std::string& directory, std::vector<std::string> args) {
  if (directory.empty() || directory.front() != '/') {
    ADD_FAILURE() << "runGit needs an absolute directory, got \"" << directory << "\"";
    return {};
  }
  args.insert(args.begin(), "git");
  CapturedRunOptions options;
  options.workingDirectory = directory;
  options.timeoutMs = 30000;
  auto run = runProcessCaptured(args, options);
  EXPECT_TRUE(run.has_value());
  if (!run) return {};
  EXPECT_EQ(run->exitCode, 0) << run->standardError;
  return run->standardOutput;
}

// Makes `directory` a repository on the branch "main" with a test identity and unsigned
// commits.
inline void initRepository(const std::string& directory) {
  runGit(directory, {"init", "-q", "-b", "main"});
  runGit(directory, {"config", "user.name", "Test User"});
  runGit(directory, {"config", "user.email", "test@example.invalid"});
  runGit(directory, {"config", "commit.gpgsign", "false"});
}

}  // namespace engine::support::git_testing
