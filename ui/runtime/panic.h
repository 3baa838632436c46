// The one way the UI layer ends the process: a broken extension answer or an impossible option
// (an image budget out of range), never bad outside input.
#pragma once

#include <string_view>

namespace ui {

// Writes text and a line feed to standard error, hands it to logPanic with the caller's return
// address (so "last-panic.txt" names it when a panic file is configured), and aborts.
[[noreturn]] void frameworkPanic(std::string_view text) noexcept;

}  // namespace ui
