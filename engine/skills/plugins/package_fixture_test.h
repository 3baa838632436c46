// Package folders for the tests of this library: real directories in a test's temp folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace engine::skills::plugins::testing {

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// <base>/<name>/.quarniks-plugin/plugin.json holding `manifest`; returns the package root.
inline std::string writePackage(const std::string& base, std::string_view name, std::string_view manifest) {
  std::string root = base + "/" + std::string(name);
  writeFile(root + "/.quarniks-plugin/plugin.json", manifest);
  return root;
}

// A manifest of the given id, version and capabilities (a JSON array body such as
// "\"skill_bundle\""), with "requires" holding `requirements` (a JSON array body) when it is not empty.
inline std::string manifestJson(std::string_view id, std::string_view version, std::string_view capabilities,
                                std::string_view requirements = {}) {
  std::string text = "{\"schema_version\":1,\"id\":\"" + std::string(id) + "\",\"version\":\"" +
                     std::string(version) + "\",\"capabilities\":[" + std::string(capabilities) + "]";
  if (!requirements.empty()) text += ",\"requires\":[" + std::string(requirements) + "]";
  return text + "}";
}

}  // namespace engine::skills::plugins::testing
