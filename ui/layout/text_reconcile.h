// When a view's declared tree is applied again, a text input the user has been editing keeps its
// typed text, caret, selection and composition unless the application really changed the text:
// reconcileWidgetText decides, for one declared widget, which parts of the previous live text
// state survive. Selectable text (kind 26) keeps its selection while its text is unchanged.
//
// The retained text states are found by widget id and kind; a table of 64 to 1,024 entries gets a
// 2,048-bucket index (SplitMix64 of the id, linear probing). With the view's text-reconcile hook
// the hook takes the four decisions for a text input with live state (text_reconcile_hook.h);
// without one keepTextDecisions does.
#pragma once

#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/widget_records.h"

namespace ui::layout {

// The live text state of one text input or selectable text of the previous retained tree.
struct RetainedTextState {
  std::uint64_t id;
  std::uint8_t kind;
  const char* liveText;
  std::uint64_t liveLength;
  std::uint64_t declaredLength;  // of the text the previous declaration gave
  std::uint64_t declaredHash;    // its Wyhash
  std::uint64_t textRevision;
  TextSelection selection;
  TextComposition composition;
  float scrollX;
  float scrollY;
  std::uint8_t focusVisible;
  WidgetRect paintedFrame;
  std::uint8_t paintedFramePresent;
};

inline constexpr std::uint64_t kRetainedIndexBuckets = 2048;

struct RetainedTextTable {
  const RetainedTextState* entries;
  std::uint64_t count;
  const std::uint32_t* buckets;  // kRetainedIndexBuckets entries (entry + 1, 0 empty), or null
};

// Fills the bucket index of a table of 64 to 1,024 entries; other sizes are searched linearly and
// get no index (false).
bool buildRetainedIndex(const RetainedTextState* entries, std::uint64_t count, std::uint32_t* buckets) noexcept;

// The entry with this id and kind (low 6 bits), or null. An id of 0 is never found.
[[nodiscard]] const RetainedTextState* findRetainedEntry(const RetainedTextTable& table, std::uint64_t id,
                                                         std::uint8_t kind) noexcept;

struct TextKeepDecisions {
  bool keepLiveText;
  bool retain;
  bool keepSelection;
  bool keepCaretAffinity;
};

[[nodiscard]] TextKeepDecisions keepTextDecisions(const WidgetNode& declared, const RetainedTextState& entry,
                                                  bool declaredUnchanged, bool liveEqualsDeclared) noexcept;

// The 64-bit hash of a declared text, as the retained entries keep it.
[[nodiscard]] std::uint64_t declaredTextHash(const char* text, std::uint64_t length) noexcept;

// What one reconcile consults: the previous tree's text states and the view's hook (null: the
// built-in decisions).
struct TextReconcileContext {
  RetainedTextTable table;
  ExtensionHook hook = nullptr;
};

// The reconciled copy of a declared widget; index is its place in the declared tree.
[[nodiscard]] WidgetNode reconcileWidgetText(const WidgetNode& declared, const TextReconcileContext& context,
                                             std::uint64_t index) noexcept;

// The same with the built-in decisions.
[[nodiscard]] WidgetNode reconcileWidgetText(const WidgetNode& declared, const RetainedTextTable& table) noexcept;

// A copy whose selection ends (text inputs) sit on character starts and never between CR and LF.
[[nodiscard]] WidgetNode copyWidgetClampingSelection(const WidgetNode& widget) noexcept;

}  // namespace ui::layout
