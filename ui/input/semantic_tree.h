// A canvas view's semantic tree: a flat, pre-order list of at most 1,024 entries derived from its
// widget tree, the one description of the view that accessibility publication, focus, tooltips
// and routing read. Widgets without an id or a role get no entry (their children take the
// nearest published ancestor as parent); a hidden widget hides its subtree; a closed disclosure
// is published, its content is not.
//
// The build is pure: it reads the widgets and writes the caller's entries. Depth 32 or more gives
// WidgetDepthExceeded and a 1,025th entry WidgetSemanticsListFull; rebuildSemanticTree then
// keeps the view's previous tree. A widget carrying a compiled policy program has its actions and
// focusability answered by it (semantic_hooks.h). UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

struct SemanticBuild {
  std::uint64_t count;
  PlatformError status;
};

// Builds the tree of the widgets into entries (room for kMaxSemanticNodes).
[[nodiscard]] SemanticBuild buildSemanticTree(NodeSpan tree, const LayoutContext& context,
                                              SemanticNode* entries) noexcept;
// The same build with every entry cleared and filled field by field by the general rules, without
// the single write buildSemanticTree gives the entries of plain widgets: the reference that write
// is checked against, entry for entry and byte for byte.
[[nodiscard]] SemanticBuild buildSemanticTreeEntryByEntry(NodeSpan tree, const LayoutContext& context,
                                                          SemanticNode* entries) noexcept;
// Rebuilds the view's stored tree; on success stores the count and moves its generation on.
[[nodiscard]] PlatformError rebuildSemanticTree(RuntimeState& state, std::size_t viewIndex) noexcept;
// Builds the tree of a declared widget tree of the view without storing it, for its error: the
// layout pass refuses a declared tree whose semantics cannot be built before it changes anything.
[[nodiscard]] PlatformError buildDeclaredSemanticTree(RuntimeState& state, std::size_t viewIndex,
                                                      NodeSpan declared) noexcept;

// The role of a widget: its explicit role, else its kind's.
// The parts of an entry a semantic program leaves to the widget: the texts its field bits ask for
// (bit 0 name, 1 value text, 2 secondary text), the frame, the selection and composition ranges.
void takeWidgetTexts(SemanticNode& entry, const WidgetNode& node, std::uint32_t fields) noexcept;
[[nodiscard]] SemanticRole semanticRoleOf(const WidgetNode& n) noexcept;
// The eleven action flags (WidgetAction bits) a widget offers, and the defaults of its kind.
[[nodiscard]] std::uint16_t resolveSemanticActions(const WidgetNode& n) noexcept;
[[nodiscard]] std::uint16_t defaultSemanticActions(const WidgetNode& n) noexcept;

}  // namespace ui::input
