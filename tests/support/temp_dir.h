// A fresh private folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes bytes to path()/name, creating or truncating it; returns the full path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // Reads a whole file; an unreadable file fails the current test and gives "".
  static std::string read(const std::string& path);

 private:
  std::string path_;
};

}  // namespace testing_support
