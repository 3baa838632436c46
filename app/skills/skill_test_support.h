// Tests only: a temp folder with helpers to make trees and open folders through the store I/O.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "tests/support/temp_dir.h"

namespace app::skills::testing {

class SkillTree {
 public:
  const std::string& path() const { return tmp_.path(); }
  std::string file(std::string_view name) const { return tmp_.file(name); }

  // Writes path()/name, making its parent folders.
  std::string write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path full = tmp_.file(name);
    std::filesystem::create_directories(full.parent_path());
    return tmp_.write(name, bytes);
  }
  void mkdir(std::string_view name) const { std::filesystem::create_directories(tmp_.file(name)); }
  std::string read(std::string_view name) const { return testing_support::TempDir::read(tmp_.file(name)); }
  bool exists(std::string_view name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(tmp_.file(name), ec));
  }

  // An open folder below path() (or path() itself for ""), closed by the caller.
  int open(std::string_view name = "") const {
    const std::string full = name.empty() ? tmp_.path() : tmp_.file(name);
    const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << full;
    return fd;
  }

 private:
  testing_support::TempDir tmp_;
};

// Closes a descriptor at the end of a test scope.
struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
};

}  // namespace app::skills::testing
