// Reading a check command's output as test cases: a JUnit XML report when the output holds one,
// else the plain-text summary lines of a test runner ("FAILED <id> - <reason>",
// "<id> SKIPPED ...").
//
// The report is read with a fixed, shallow scan rather than an XML parser: start tags of
// "testcase" with their name and classname attributes, then in each case's body the first
// "skipped", "failure" or "error" element with its message attribute and inner text. Checks
// print reports beside other output, often cut or malformed, so nothing here rejects input:
// what cannot be read is skipped. Attribute values are bounded (256 bytes for names, 1,024 for
// messages; a longer value reads as empty).
//
// Pure functions on the caller's text; no allocation beyond the returned values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/host_check.h"

namespace engine::context {

inline constexpr std::size_t kCaseAttributeCapacity = 256;
inline constexpr std::size_t kMessageAttributeCapacity = 1'024;

// The test cases of every "<testcase" in the output, in report order. A self-closing case
// passed; otherwise the first of a "skipped" (skipped), "failure" or "error" (failed) element in
// its body decides, with the element's decoded message attribute as the message and the last
// ">" line of its decoded inner text as the detail. Names and classnames are kept undecoded.
[[nodiscard]] std::vector<CheckCase> parseJUnitReport(std::string_view output);

// Plain-text cases: a line "FAILED <name>[ - reason]" gives a failed case, a line holding "::"
// and " SKIPPED" a skipped case named by the text before " SKIPPED".
[[nodiscard]] std::vector<CheckCase> parsePlainTextCases(std::string_view output);

// The value of `name="..."` in a start tag, where the key starts the tag or follows a space or
// a tab; none when the key is absent, the name is longer than 62 bytes, or the value has no
// closing quote; an empty value when it is longer than `capacity`. Single quotes are not read.
[[nodiscard]] std::optional<std::string_view> xmlAttributeValue(std::string_view tag,
                                                                std::string_view name,
                                                                std::size_t capacity) noexcept;

// Replaces "&quot;", "&amp;", "&lt;", "&gt;", "&apos;" and decimal references "&#NNN;" (an
// optional "+", underscores between digits) of code points 1 to 0x10FFFF that are not
// surrogates; everything else, hexadecimal references included, stays as it is.
[[nodiscard]] std::string decodeXmlEntities(std::string_view text);

// The last line (trimmed of " \t\r") longer than one byte that starts with ">": the rest of it,
// trimmed of " \t"; empty when there is none. Test runners mark the failing source line so.
[[nodiscard]] std::string_view lastMarkedSourceLine(std::string_view text) noexcept;

}  // namespace engine::context
