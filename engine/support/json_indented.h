// jsonWriteValue: a json::Value written as indented, human-readable JSON text, the way files
// people open in an editor (notebooks) are written back.
//
// Layout: each array element and object member on a line of its own, indented by
// JsonWriteOptions::indent spaces per nesting level, members as "key": value, an empty array or
// object as [] or {}, and no line feed after the last closing bracket. Objects keep their stored
// member order, so an unchanged part of a parsed document comes back in the same order.
// Numbers keep their text ("1.0" stays "1.0"); a number without JSON text (NaN, infinities) is
// written as null.
//
// Strings follow the engine's one escaping rule (json_escape.h): quote, backslash and control
// bytes escaped, every other character (non-ASCII included) written as raw UTF-8, ill-formed
// bytes as U+FFFD; so the output is always valid JSON.
//
// Pure; throws std::bad_alloc only.
//
//   std::string text = jsonWriteValue(notebook);   // two spaces per level
#pragma once

#include <string>

#include "platform/json/value.h"

namespace engine::support {

struct JsonWriteOptions {
  // Spaces per nesting level. 0 writes compact text: no line breaks and no blanks.
  unsigned indent = 2;
};

// Appends the text of the value to out.
void jsonWriteValue(std::string& out, const platform::json::Value& value,
                    const JsonWriteOptions& options = {});

// The text of the value.
[[nodiscard]] std::string jsonWriteValue(const platform::json::Value& value,
                                         const JsonWriteOptions& options = {});

}  // namespace engine::support
