// The automation folder's command files: "command-" + a decimal number + ".txt", one command
// each, run in ascending number order, one per frame.
//
// A number is ASCII digits with "_" allowed between digits (never first or last), at most
// 2^64 - 1; the whole name is 13 to 64 bytes. Only regular files count (lstat); any other name
// is never read nor deleted. A file is complete once it ends in a line feed: an incomplete one is
// left for the writer, and deleted unread once its modification time is the stale age old. A
// complete file is deleted before its command runs, so a command runs at most once.
//
// Everything goes through the settings' IoInterface. The scan may run on any thread (it only
// lists and stats); reading runs on the UI thread. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/runtime_state.h"

namespace ui::automation {

inline constexpr std::size_t kCommandFileNameCapacity = 64;
inline constexpr std::size_t kCommandFileMaxBytes = kAutomationCommandBufferBytes - 1;  // 16,447

// The number a command file name carries, or nothing when the name breaks a rule.
std::optional<std::uint64_t> commandFileNumber(std::string_view name) noexcept;

// The pending command file with the smallest number (the first listed on a tie), copied into
// name (kCommandFileNameCapacity bytes); 0 when there is none or the folder cannot be listed.
std::size_t scanAutomationCommandFiles(const AutomationSettings& settings, char* name) noexcept;

// Reads, deletes and parses the pending command with the smallest number into buffer
// (kAutomationCommandBufferBytes). No command: present 0 and error 0. A full buffer is
// CommandTooLarge (the file deleted); an unknown word, a missing argument or a "profile" other
// than "on" and "off" is InvalidCommand (the file deleted).
AutomationCommand parseAutomationCommand(const AutomationSettings& settings, char* buffer,
                                         std::size_t capacity) noexcept;

// Splits a whole command text (already read) into its kind and argument: present 0 with
// InvalidCommand when it names no command; present 0 and error 0 for a blank text.
AutomationCommand parseCommandText(std::string_view text) noexcept;

// The stale age of the settings (16 bytes of signed nanoseconds), saturated to 64 bits.
std::int64_t commandStaleAgeNs(const AutomationSettings& settings) noexcept;
void setCommandStaleAgeNs(AutomationSettings& settings, std::int64_t ns) noexcept;

}  // namespace ui::automation
