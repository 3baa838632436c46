// Selecting one widget of a group deselects the others: tree items of one tree, menu items among
// siblings that already hold a selection, list items, grid cells and tabs among same-kind
// siblings, radios of one radio group (or, without a group, siblings without one). Selecting
// writes the selected flag and the value 1.0, deselecting 0 and 0.0. A newly focused text input
// without a selection gets a caret at the end of its text. The selected widget's compiled policy
// program, when it carries one, names the group instead (selection_hooks.h). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

struct SelectionAnswer {
  WidgetRect repaint;
  std::uint8_t present;
  PlatformError status;
};

[[nodiscard]] SelectionAnswer selectWidget(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept;
[[nodiscard]] std::optional<std::uint64_t> radioGroupOf(NodeSpan tree, std::uint64_t index) noexcept;
[[nodiscard]] std::optional<std::uint64_t> treeRootOf(NodeSpan tree, std::uint64_t index) noexcept;

struct CaretAnswer {
  PlatformError status;
  std::uint8_t changed;
};
[[nodiscard]] CaretAnswer giveFocusedInputCaret(RuntimeState& state, std::size_t viewIndex) noexcept;

}  // namespace ui::input
