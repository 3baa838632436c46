// Test helper: what a test sees of the bundle folders it checks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace engine::tools::formal {

// The names of the entries of the directory at `path`, sorted; none when it does not exist.
inline std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    out.push_back(entry.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace engine::tools::formal
