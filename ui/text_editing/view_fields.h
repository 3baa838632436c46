// A canvas view's text inputs as the editor finds them: the field node by widget id, its state
// as the reducer reads it, the descriptions the history and the key map take, and the view's own
// text records (arena, history, caret memory, composition state) with the storage they use.
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/runtime_state.h"
#include "ui/runtime/text_edit_records.h"
#include "ui/text_editing/editor_keys.h"
#include "ui/text_editing/text_history.h"

namespace ui::widgets {

[[nodiscard]] inline std::uint8_t fieldKind(const WidgetNode& n) noexcept { return n.kind & 0x3F; }
[[nodiscard]] inline bool fieldDisabled(const WidgetNode& n) noexcept { return (n.disabled & 1u) != 0; }
[[nodiscard]] inline bool fieldComposing(const WidgetNode& n) noexcept { return n.composition.present != 0; }

// The view's first node carrying the id (none for id 0), with its index.
[[nodiscard]] WidgetNode* findViewNode(ViewRecord& view, std::uint64_t widgetId, std::uint64_t* index) noexcept;

// The field's state: its text, its selection (a caret at the end while it has none yet) with the
// caret affinity, and its composition.
[[nodiscard]] TextEditState fieldEditState(const WidgetNode& node) noexcept;
[[nodiscard]] TextFieldRef fieldRef(const WidgetNode& node) noexcept;
[[nodiscard]] EditorField editorField(const WidgetNode& node) noexcept;

// The view's text records (null when the view has no input slot). The history store always
// points at the view's history byte region when it has one.
[[nodiscard]] ViewTextEditState* viewTextState(RuntimeState& state, std::size_t viewIndex) noexcept;

// The first view whose window and label match (labels compared whole).
[[nodiscard]] std::size_t findViewIndex(const RuntimeState& state, std::uint64_t windowId, Text label,
                                        bool* found) noexcept;

// Bytes of the view's three node strings (text, secondary text, accessibility label), the edited
// field's text counted as newLength when index names it.
[[nodiscard]] std::uint64_t viewStringBytes(const ViewRecord& view, std::uint64_t index,
                                            std::uint64_t newLength) noexcept;

// A buffer for an OwnedBuffer of the runtime: from its allocator, or from the C heap without one
// (releaseOwnedBuffer gives either back). Null when refused.
[[nodiscard]] void* allocateRuntimeBytes(RuntimeState& state, std::uint64_t bytes) noexcept;

// Gives the view its 524,288-byte arena and history region once. OutOfMemory when either cannot
// be taken (nothing changes then).
[[nodiscard]] PlatformError growViewTextStorage(RuntimeState& state, std::size_t viewIndex) noexcept;

}  // namespace ui::widgets
