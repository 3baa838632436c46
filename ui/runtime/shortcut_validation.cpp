/*
 * Decides whether identifiers, keys, shortcuts and menu bars are acceptable, without keeping state
 * or changing its input. validateShortcut and validateMenuBar both rest on validateIdentifierToken
 * and validateKey and turn their yes or no into an error code. Checks stop at the first failure,
 * so their order decides which error a caller sees.
 */
#include "ui/runtime/shortcut_validation.h"

#include <array>

namespace ui {
namespace {

// Entries must be lower case and longer than one byte: the comparison folds only the caller's
// text, and validateKey never looks up a single character here.
constexpr std::array<std::string_view, 27> kKeyNames = {
    "escape", "enter", "tab",  "space", "backspace", "arrowleft", "arrowright", "arrowup", "arrowdown",
    "delete", "home",  "end",  "pageup", "pagedown", "insert",   "f1",         "f2",      "f3",
    "f4",     "f5",    "f6",   "f7",    "f8",        "f9",        "f10",        "f11",     "f12"};

// Only a is folded, so b must already be lower case: ("F5", "f5") matches, ("f5", "F5") does not.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Characters outside the list are refused even with a modifier, '!' for example.
bool isSingleCharacterKey(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("',-./;=[\\]`").find(c) != std::string_view::npos;
}

// Shift alone is enough, so shift with "a" is a valid key.
bool anyModifier(const ModifierFlags& m) noexcept { return m.primary || m.command || m.control || m.option || m.shift; }

}  // namespace

bool validateIdentifierToken(std::string_view token, std::size_t limit) noexcept {
  using namespace std::string_view_literals;
  if (token.empty() || token.size() > limit || token == "." || token == "..") return false;
  // The sv suffix keeps the leading NUL in the set. As a plain C string the set would end at that
  // NUL, be empty, and let every one of these characters through.
  return token.find_first_of("\0\t\n\r/\\"sv) == std::string_view::npos;
}

bool validateKey(std::string_view key, const ModifierFlags& modifiers) noexcept {
  if (key.empty() || key.size() > 32) return false;
  // Will hold the table's spelling, not the caller's, so "Tab" is compared as "tab" at the end.
  std::string_view name;
  if (key.size() == 1) {
    if (!isSingleCharacterKey(key[0])) return false;
  } else {
    for (std::string_view n : kKeyNames) {
      // An unknown name leaves name empty, which is the sign for refusal below.
      if (equalsIgnoringAsciiCase(key, n)) name = n;
    }
    if (name.empty()) return false;
  }
  if (anyModifier(modifiers)) return true;
  if (key.size() == 1) return false;
  // Only these four names need a modifier; "Escape" or "F5" passes alone.
  return name != "tab" && name != "enter" && name != "space" && name != "backspace";
}

PlatformError validateShortcut(const ShortcutRecord& s) noexcept {
  if (!validateIdentifierToken(s.id.view(), 64) || !validateKey(s.key.view(), s.modifiers)) {
    return PlatformError::InvalidShortcut;
  }
  return PlatformError::Success;
}

PlatformError validateMenuBar(const MenuRecord* menus, std::size_t count) noexcept {
  // Refused before any menu is read.
  if (count > 16) return PlatformError::InvalidMenuOptions;
  std::size_t total = 0;
  for (std::size_t m = 0; m < count; ++m) {
    const MenuRecord& menu = menus[m];
    if (menu.title.size < 1 || menu.title.size > 64) return PlatformError::InvalidMenuOptions;
    // Separators count towards the 128 as well, although their fields are not checked. The sum
    // runs over all menus: 64 and 65 items are refused at the second menu, before its items are
    // read.
    total += menu.itemCount;
    if (total > 128) return PlatformError::InvalidMenuOptions;
    for (std::size_t i = 0; i < menu.itemCount; ++i) {
      const MenuItemRecord& item = menu.items[i];
      if (item.separator) continue;
      if (item.label.size < 1 || item.label.size > 128) return PlatformError::InvalidMenuOptions;
      if (!validateIdentifierToken(item.commandId.view(), 128)) return PlatformError::InvalidCommand;
      // An empty key means the item has no shortcut; its modifiers are then ignored.
      if (item.shortcutKey.size == 0) continue;
      if (!validateKey(item.shortcutKey.view(), item.modifiers)) return PlatformError::InvalidShortcut;
    }
  }
  return PlatformError::Success;
}

}  // namespace ui
