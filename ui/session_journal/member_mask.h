// Masks the values of named JSON members in bytes about to be recorded: a secret typed into a
// form travels in a bridge message as such a member ("apiKey":"..."), also when the application
// never learns it as a secret (a create that made nothing). Each value's bytes between its quotes
// become '*', the length kept, in plain JSON and in JSON carried inside a JSON string
// (\"apiKey\":\"...\"). Only string values are masked; the text stays valid JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ui {

// Returns the number of values masked.
std::size_t maskJsonStringMembers(std::uint8_t* bytes, std::size_t length,
                                  std::span<const std::string_view> memberNames) noexcept;

}  // namespace ui
