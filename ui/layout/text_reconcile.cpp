/*
 * Decides, for each declared widget, which parts of the text state kept from before survive: live
 * text, selection, composition, scroll offsets and focus visibility. The entry is found by id and
 * kind, through a hash index for 64 to 1024 entries and by a linear scan otherwise. Comparing the
 * declared text with the entry yields four decisions, made here or by a hook, which are then
 * applied to a copy of the node. Selection ends are clamped last, against the label finally
 * chosen. That label can point into the table's live text, so the text must outlive the returned
 * node.
 */
#include "ui/layout/text_reconcile.h"

#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/layout/text_reconcile_hook.h"

namespace ui::layout {
namespace {

// Only the low six bits name the kind, so 0x63 and 35 are the same kind; the upper two are ignored
// in comparisons.
std::uint8_t kindOf(std::uint8_t kind) noexcept { return static_cast<std::uint8_t>(kind & 0x3Fu); }
bool isTextInput(std::uint8_t kind) noexcept { return kindOf(kind) >= 35 && kindOf(kind) <= 39; }

// Spreads neighbouring ids over the buckets. Building and lookup must use the same mix, or entries
// are not found.
std::uint64_t splitMix64(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Equal lengths of zero return before memcmp, so empty texts may have null pointers.
bool sameBytes(const char* a, std::uint64_t an, const char* b, std::uint64_t bn) noexcept {
  if (an != bn) return false;
  return an == 0 || a == b || std::memcmp(a, b, an) == 0;
}

// An end moved onto a character start, and off the line feed of a CR LF pair.
std::uint64_t clampEnd(const WidgetNode& w, std::uint64_t end, bool& movedOffPair) noexcept {
  const std::uint64_t n = w.labelLength;
  // After this the end is at most n, and the loop below reads label[end] only while end < n. In
  // "aé" (61 C3 A9) an end of 2 sits on a continuation byte and moves back to 1.
  if (end > n) end = n;
  while (end > 0 && end < n && (static_cast<unsigned char>(w.label[end]) & 0xC0u) == 0x80u) --end;
  movedOffPair = false;
  // In "a\r\nb" an end of 2 lies between the pair and moves to 1, before the carriage return.
  if (end > 0 && end < n && w.label[end - 1] == '\r' && w.label[end] == '\n') {
    --end;
    movedOffPair = true;
  }
  return end;
}

}  // namespace

bool buildRetainedIndex(const RetainedTextState* entries, std::uint64_t count, std::uint32_t* buckets) noexcept {
  // Outside this range buckets is left untouched; findRetainedEntry tests the same limits and
  // scans instead.
  if (count < 64 || count > 1024) return false;
  // Zero marks a free bucket, which is why positions are stored plus one.
  std::memset(buckets, 0, kRetainedIndexBuckets * sizeof(std::uint32_t));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (entries[i].id == 0) continue;
    // The mask works as a remainder only for a power of two. Collisions move to the next free
    // bucket, so an earlier entry with the same id is met first, as in the scan.
    std::uint64_t b = splitMix64(entries[i].id) & (kRetainedIndexBuckets - 1);
    while (buckets[b] != 0) b = (b + 1) & (kRetainedIndexBuckets - 1);
    buckets[b] = static_cast<std::uint32_t>(i + 1);
  }
  return true;
}

const RetainedTextState* findRetainedEntry(const RetainedTextTable& t, std::uint64_t id, std::uint8_t kind) noexcept {
  if (id == 0) return nullptr;
  const std::uint8_t k = kindOf(kind);
  if (t.buckets != nullptr && t.count >= 64 && t.count <= 1024) {
    std::uint64_t b = splitMix64(id) & (kRetainedIndexBuckets - 1);
    // A free bucket ends the chain, and the probe limit ends the search when there is none. The
    // index must be rebuilt after entries move or change id, or lookups miss them.
    for (std::uint64_t probes = 0; probes < kRetainedIndexBuckets && t.buckets[b] != 0; ++probes) {
      const RetainedTextState& e = t.entries[t.buckets[b] - 1];
      // The same id under another kind is passed over and the search goes on.
      if (e.id == id && kindOf(e.kind) == k) return &e;
      b = (b + 1) & (kRetainedIndexBuckets - 1);
    }
    return nullptr;
  }
  for (std::uint64_t i = 0; i < t.count; ++i) {
    if (t.entries[i].id == id && kindOf(t.entries[i].kind) == k) return &t.entries[i];
  }
  return nullptr;
}

// An entry's declaredHash must come from this same function, or unchanged text looks changed.
std::uint64_t declaredTextHash(const char* text, std::uint64_t length) noexcept {
  return platform::hash::wyhash(std::string_view(text, length));
}

// If "abc" is still declared while the live text is "abcd", the live text stays. If "abcd" is then
// declared, it equals the live text: the declared label is used, but the state is retained.
// Declaring "xyz" drops both.
TextKeepDecisions keepTextDecisions(const WidgetNode& declared, const RetainedTextState& entry, bool declaredUnchanged,
                                    bool liveEqualsDeclared) noexcept {
  TextKeepDecisions d{};
  d.keepLiveText = declaredUnchanged;
  d.retain = declaredUnchanged || liveEqualsDeclared;
  d.keepSelection = declared.selection.present == 0 && declared.selection.requested == 0;
  // The direction flags are compared as zero or nonzero, so 1 and 3 match; the entry's raw value
  // then replaces the declared one.
  d.keepCaretAffinity = declared.selection.present != 0 && entry.selection.present != 0 &&
                        declared.selection.anchor == entry.selection.anchor &&
                        declared.selection.focus == entry.selection.focus &&
                        (declared.selection.backward != 0) == (entry.selection.backward != 0);
  return d;
}

WidgetNode copyWidgetClampingSelection(const WidgetNode& widget) noexcept {
  WidgetNode copy = widget;
  if (!isTextInput(copy.kind) || copy.selection.present == 0) return copy;
  bool moved = false;
  copy.selection.anchor = clampEnd(copy, copy.selection.anchor, moved);
  copy.selection.focus = clampEnd(copy, copy.selection.focus, moved);
  if (moved) copy.selection.backward = 0;
  return copy;
}

WidgetNode reconcileWidgetText(const WidgetNode& declared, const RetainedTextTable& table) noexcept {
  // The index goes only into a hook request, so 0 has no effect without a hook.
  return reconcileWidgetText(declared, TextReconcileContext{table, nullptr}, 0);
}

WidgetNode reconcileWidgetText(const WidgetNode& declared, const TextReconcileContext& context,
                               std::uint64_t index) noexcept {
  const RetainedTextTable& table = context.table;
  // These nodes come back exactly as declared, without clamping or the painted frame.
  if (declared.id == 0 || (declared.disabled & 1u) != 0 || (declared.inert & 1u) != 0) return declared;
  const std::uint8_t kind = kindOf(declared.kind);
  if (kind == 26) {
    WidgetNode w = declared;
    const RetainedTextState* e = findRetainedEntry(table, declared.id, kind);
    // For kind 26 the declared ends are not used: the selection comes from the entry if text and
    // revision both match, and is cleared otherwise.
    if (e != nullptr && declared.selection.present != 0 &&
        sameBytes(declared.label, declared.labelLength, e->liveText, e->liveLength) &&
        declared.textRevision == e->textRevision) {
      w.selection = e->selection;
    } else {
      w.selection = TextSelection{};
    }
    return copyWidgetClampingSelection(w);
  }
  if (!isTextInput(kind)) return declared;
  const RetainedTextState* e = findRetainedEntry(table, declared.id, kind);
  if (e == nullptr) return copyWidgetClampingSelection(declared);
  // The hash is computed only when the lengths agree.
  const bool declaredUnchanged = declared.labelLength == e->declaredLength &&
                                 declaredTextHash(declared.label, declared.labelLength) == e->declaredHash;
  const bool liveEqualsDeclared = sameBytes(e->liveText, e->liveLength, declared.label, declared.labelLength);
  TextKeepDecisions d{};
  if (context.hook != nullptr) {
    namespace wire = text_reconcile_wire;
    std::uint8_t request[wire::kRequest]{};
    writeTextReconcileRequest(request, declared, e->selection, e->composition, declaredUnchanged, liveEqualsDeclared,
                              index);
    // The hook's answer replaces keepTextDecisions entirely; the two comparisons reach it as
    // inputs.
    const std::uint8_t bits = askTextReconcile(context.hook, request);
    d.keepLiveText = (bits & wire::kKeepLiveText) != 0;
    d.retain = (bits & wire::kRetain) != 0;
    d.keepSelection = (bits & wire::kKeepSelection) != 0;
    d.keepCaretAffinity = (bits & wire::kKeepCaretAffinity) != 0;
  } else {
    d = keepTextDecisions(declared, *e, declaredUnchanged, liveEqualsDeclared);
  }
  WidgetNode w = declared;
  // Where the field was last drawn stays known whatever its text does.
  w.paintedFrame = e->paintedFrame;
  w.paintedFramePresent = e->paintedFramePresent;
  // Nothing below applies without retain, so a hook that sets only the live text bit changes
  // nothing.
  if (d.retain) {
    if (d.keepLiveText) {
      w.label = e->liveText;
      w.labelLength = e->liveLength;
    }
    w.focusVisible = e->focusVisible;
    // A negative mode leaves the declared scroll offsets in place.
    if (declared.textScrollMode >= 0) {
      w.textScrollX = e->scrollX;
      w.textScrollY = e->scrollY;
    }
    if (d.keepSelection) {
      w.selection = e->selection;
      w.composition = e->composition;
    } else if (d.keepCaretAffinity) {
      w.selection.backward = e->selection.backward;
    }
  }
  // Clamping has to follow the label swap: a declared end of 10 on a live text of 4 bytes becomes
  // 4.
  return copyWidgetClampingSelection(w);
}

}  // namespace ui::layout
