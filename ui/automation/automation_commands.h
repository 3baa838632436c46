// The table of automation command words: each word's kind, whether it takes an argument and the
// name its failure is traced under.
#pragma once

#include <cstdint>
#include <string_view>

namespace ui::automation {

enum class AutomationCommandKind : std::uint8_t {
  reload, wait, resize, screenshot, bridge, native_command, widget_action, widget_click, widget_hold,
  widget_context_press, widget_context_menu, widget_drag, widget_wheel, widget_key, widget_pinch,
  menu_command, shortcut, tray_action, focus, focus_next, focus_previous, profile, provenance,
};
inline constexpr std::size_t kAutomationCommandKindCount = 23;

// What an argument text does to a word's match.
enum class ArgumentRule : std::uint8_t {
  dropped,   // any argument text is ignored
  optional,  // kept, may be empty
  required,  // the word matches only with a non-empty argument text
  onOff,     // exactly "on" or "off"
};

struct CommandWord {
  std::string_view word;
  ArgumentRule rule;
  std::string_view failureName;
};

// Indexed by AutomationCommandKind.
extern const CommandWord kAutomationCommandWords[kAutomationCommandKindCount];

}  // namespace ui::automation
