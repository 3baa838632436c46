/*
 * Passes each environment variable through one filter, so a HOME that is set but unusable counts
 * as unset and the search moves on.
 */
#include "engine/support/home_directory.h"

#include <cstdlib>
#include <string_view>

#include "engine/support/text.h"

namespace engine::support {
namespace {

std::optional<std::string> usableVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.empty() || text.size() > kHomeDirectoryMaxBytes || !isValidUtf8(text)) {
    return std::nullopt;
  }
  // Copied because a later setenv may overwrite the bytes getenv points to.
  return std::string(text);
}

}  // namespace

std::optional<std::string> homeDirectory() {
  if (auto home = usableVariable("HOME")) return home;
  return usableVariable("USERPROFILE");
}

}  // namespace engine::support
