// The clipboard side of a canvas view's text: the selected range a field gives Copy and Cut, the
// text Copy takes from a view, clipboard text admitted for a field (shortened to the room its
// view's arena has left, on a character boundary), the editor event that carries an edit to the
// application, and the choice of a context menu the runtime presented: Cut, Copy, Paste and
// Select All of a text input's menu, Copy of the selection menu, and a declared menu's choice or
// dismissal as runtime events. Text passes the clipboard admission both ways. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::widgets {

inline constexpr std::uint64_t kClipboardTransferBytes = 65536;

// The field's selection ordered, on character starts; none while the selection is not set or
// empty. Text inputs (35 to 39) and selectable text (26) only.
[[nodiscard]] ClipboardTextRange clipboardTextRange(const WidgetNode& node) noexcept;

// The view's selected text into buffer: the focused field's selection. A longer selection than
// capacity gives none. Answers the length (0: nothing).
[[nodiscard]] std::uint64_t copyTextSelection(RuntimeState& state, std::size_t viewIndex, char* buffer,
                                              std::uint64_t capacity) noexcept;

// Clipboard text admitted for the field, within the room left by arenaUsed bytes (the replaced
// range counted out).
[[nodiscard]] PastedText pasteTextIntoField(const WidgetNode& node, std::uint64_t arenaUsed, Text clipboard) noexcept;

// Runs the editor on a copy of the event and, when it succeeds, emits the completed event as
// "canvas_widget_keyboard".
[[nodiscard]] PlatformError deliverEditorEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                               const WidgetKeyboardEvent& event) noexcept;
[[nodiscard]] PlatformError emitKeyboardEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                              const WidgetKeyboardEvent& event) noexcept;

// The choice of the pending context menu (context_menu_action). A stale serial or another window
// is ignored and the menu stays pending.
[[nodiscard]] PlatformError handleTextClipboardCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                                       const ContextMenuActionPayload& payload) noexcept;

}  // namespace ui::widgets
