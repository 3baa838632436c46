// json::write: a Value, or a json::Document's node, as compact JSON text (no whitespace),
// members in their order.
//
// Strings get the standard escaping: \" \\ \b \f \n \r \t, \u00XX (lower-case hex) for the
// other bytes below 0x20, and every other character as raw UTF-8 ("/" and DEL stay raw).
// Numbers are written with their text, so a parsed "1.0" is written back as "1.0"; a number
// built from NaN or an infinity, which JSON cannot express, is written as null. A string that
// holds ill-formed UTF-8 has each byte that cannot start a valid sequence written as U+FFFD,
// so the output is always valid JSON that json::parse accepts.
//
// Components whose output format fixes its own escaping use their own writers, not this one.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/document.h"
#include "platform/json/value.h"

namespace platform::json {

[[nodiscard]] std::string write(const Value& value);
// A document's node, as write(node.toValue()) would write it, without the copy.
[[nodiscard]] std::string write(const Node& node);
// Appends a string as write() writes one, quotes included.
void appendString(std::string& out, std::string_view text);

}  // namespace platform::json
