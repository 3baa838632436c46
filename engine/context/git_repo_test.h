// A real git repository in a fresh temp folder for the gate tests: files written and committed
// through the real git program.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/git_run_test.h"
#include "tests/support/temp_dir.h"

namespace engine::context::testing_git {

class GitRepo {
 public:
  // `init` false leaves a plain folder (no repository).
  explicit GitRepo(bool init = true) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir_.path().c_str(), nullptr), &std::free);
    root_ = real ? std::string(real.get()) : dir_.path();
    if (init) support::git_testing::initRepository(root_);
  }

  // The folder's real path, as git prints it.
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string file(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // Writes root/relative (making its folders), returns the full path.
  std::string write(std::string_view relative, std::string_view bytes) const {
    const std::string full = file(relative);
    for (std::size_t at = full.find('/', root_.size() + 1); at != std::string::npos; at = full.find('/', at + 1)) {
      ::mkdir(full.substr(0, at).c_str(), 0755);
    }
    return dir_.write(std::string(relative), bytes);
  }

  [[nodiscard]] std::string read(std::string_view relative) const { return testing_support::TempDir::read(file(relative)); }

  // Runs git in the root (or a folder below it); fails the test unless it exits with 0.
  std::string git(std::vector<std::string> args, std::string_view below = {}) const {
    return support::git_testing::runGit(below.empty() ? root_ : file(below), std::move(args));
  }

  // Adds everything and commits it.
  void commitAll(std::string_view message = "commit") const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", std::string(message)});
  }

  [[nodiscard]] std::string head() const {
    std::string id = git({"rev-parse", "HEAD"});
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }

 private:
  testing_support::TempDir dir_;
  std::string root_;
};

}  // namespace engine::context::testing_git
