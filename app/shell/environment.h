// The process environment as the start-up reads it: names compared exactly, values borrowed
// from the environment block for the life of the process (or of the test that made it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::shell {

struct Environment {
  std::vector<std::pair<std::string, std::string>> variables;

  // The first variable named exactly name.
  std::optional<std::string_view> get(std::string_view name) const noexcept {
    for (const auto& [key, value] : variables)
      if (key == name) return std::string_view(value);
    return std::nullopt;
  }
  // A value that is set and not empty.
  std::optional<std::string_view> nonEmpty(std::string_view name) const noexcept {
    auto v = get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  void set(std::string_view name, std::string_view value) {
    for (auto& [key, old] : variables)
      if (key == name) {
        old = value;
        return;
      }
    variables.emplace_back(name, value);
  }
  void unset(std::string_view name) {
    std::erase_if(variables, [&](const auto& kv) { return kv.first == name; });
  }
  // From a NULL-terminated "NAME=value" block such as environ.
  static Environment fromBlock(char** block) {
    Environment e;
    for (char** p = block; p != nullptr && *p != nullptr; ++p) {
      std::string_view entry(*p);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      e.variables.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return e;
  }
};

}  // namespace app::shell
