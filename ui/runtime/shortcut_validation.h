// The shortcut and menu checks both platforms run before they install anything.
//
// Identifier tokens (shortcut ids: 1 to 64 bytes; command ids: 1 to 128) are neither "." nor
// ".." and hold no NUL, tab, line feed, carriage return, "/" or "\". A key is a single ASCII
// digit, letter or one of ' , - . / ; = [ \ ] `, or one of 27 names matched without regard to
// ASCII case (escape, enter, tab, space, backspace, the four arrows, delete, home, end, pageup,
// pagedown, insert, f1 to f12). Without a modifier, single characters and tab, enter, space and
// backspace are refused.
#pragma once

#include <cstddef>
#include <string_view>

#include "ui/runtime/platform_interface.h"

namespace ui {

bool validateIdentifierToken(std::string_view token, std::size_t limit) noexcept;
bool validateKey(std::string_view key, const ModifierFlags& modifiers) noexcept;
// 0 or InvalidShortcut.
PlatformError validateShortcut(const ShortcutRecord& shortcut) noexcept;
// At most 16 menus with titles of 1 to 64 bytes and 128 items in all; items (separators
// skipped) with labels of 1 to 128 bytes, command ids that are tokens, keys that pass
// validateKey. The first failure: InvalidMenuOptions, InvalidCommand or InvalidShortcut.
PlatformError validateMenuBar(const MenuRecord* menus, std::size_t count) noexcept;

}  // namespace ui
