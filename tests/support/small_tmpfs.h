// A tmpfs of a fixed small size mounted on a fresh folder for one test, so that writes can run
// into a full file system (ENOSPC). Mounting needs root, which CI runs as; a mount that fails
// fails the current test. The file system is unmounted (lazily, so an open file does not keep it)
// and the folder removed when the object goes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes = 2 * 1024 * 1024);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // False when the mount failed (the test has already been failed).
  [[nodiscard]] bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace testing_support
