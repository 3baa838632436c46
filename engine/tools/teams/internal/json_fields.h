// The JSON pieces the team files share: reading an optional string member of a parsed object
// (an owning value or a document node), and writing an optional string member after its key text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/support/json_escape.h"
#include "platform/json/value.h"

namespace engine::tools::teams::internal {

// The member's text when the object has it as a string; none when it is missing or not a string.
// `object` is a json::Value or a json::Node of a parsed document.
template <typename Json>
std::optional<std::string> stringField(const Json& object, std::string_view key) {
  const auto value = object.find(key);
  if (!value) return std::nullopt;
  if (auto text = value->asString()) return std::string(*text);
  return std::nullopt;
}

// Appends `key` (the text before the value, e.g. ",\"color\":") and the value as a JSON string;
// nothing when there is no value.
inline void appendOptional(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += key;
  support::appendJsonString(out, *value);
}

}  // namespace engine::tools::teams::internal
