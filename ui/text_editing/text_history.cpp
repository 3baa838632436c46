/*
 * Keeps one undo and redo history for the text fields that share a store. Entries stand oldest
 * first, with their bytes packed in the same order. Edits add or rewrite entries; findHistoryStep
 * then offers the first intent of a step, continueHistoryStep the following ones, and
 * confirmHistoryStep marks the entry once the field has reached its state. Length and hash tie an
 * entry to the exact text it starts from or leads to, and a field's history that no longer fits is
 * dropped. For a field with a policyHook, the hook makes these decisions.
 */
#include "ui/text_editing/text_history.h"


#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/text_editing/committed_text.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_admission.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

std::uint8_t kindCode(std::uint8_t kind) noexcept { return static_cast<std::uint8_t>(kind & 0x3F); }

// Removes every entry keep() refuses; the rest keep their order and their bytes close up.
template <typename Drop>
void removeEntries(TextHistoryStore& store, Drop drop) noexcept {
  // Relies on entries lying in byteOffset order, so bytes only move down. With sizes 4, 6 and 5 at
  // offsets 0, 4 and 10, dropping the second moves the last five bytes to 4 and leaves bytesUsed
  // at 9. drop is called once per entry, oldest first, which the evicting callers use to hit just
  // the first one. Entries change place, so an index taken before the call may name another entry
  // after it.
  u64 kept = 0;
  u64 used = 0;
  for (u64 i = 0; i < store.count; ++i) {
    TextHistoryEntry e = store.entries[i];
    if (drop(e)) continue;
    const u64 size = e.removedLength + e.insertedLength;
    if (size != 0 && e.byteOffset != used) std::memmove(store.bytes + used, store.bytes + e.byteOffset, size);
    e.byteOffset = used;
    used += size;
    store.entries[kept++] = e;
  }
  store.count = kept;
  store.bytesUsed = used;
}

bool caretAt(const TextSelectionValue& s, u64 at) noexcept { return s.anchor == at && s.focus == at; }
bool caretAtClear(u64 anchor, u64 focus, std::uint8_t affinity, u64 at) noexcept {
  return anchor == at && focus == at && (affinity & 1) == 0;
}

// One character: one byte, or one lead byte followed only by continuation bytes.
bool isOneCharacter(const char* bytes, u64 length) noexcept {
  if (length == 0) return false;
  for (u64 i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return false;
  return true;
}

// The history fits when the field's text is what the newest applied entry led to or, with none
// applied, what the first undone entry starts from. An entry of another kind, or a composition
// still open, breaks it; a field without entries passes.
bool consistentHistory(const TextHistoryStore& store, u64 widgetId, std::uint8_t kind, u64 length,
                       u64 hash) noexcept {
  const TextHistoryEntry* newestDone = nullptr;
  const TextHistoryEntry* firstUndone = nullptr;
  for (u64 i = 0; i < store.count; ++i) {
    const TextHistoryEntry& e = store.entries[i];
    if (e.widgetId != widgetId) continue;
    if (e.widgetKind != kind || e.compositionOpen != 0) return false;
    if (e.done != 0) newestDone = &e;
    else if (firstUndone == nullptr) firstUndone = &e;
  }
  if (newestDone != nullptr) return newestDone->lengthAfter == length && newestDone->hashAfter == hash;
  if (firstUndone != nullptr) return firstUndone->lengthBefore == length && firstUndone->hashBefore == hash;
  return true;
}

struct Delta {
  u64 offset;
  u64 oldEnd;
  u64 newEnd;
};

// Finds the changed range by trimming the equal start and the equal end. "abcd" to "abXd" has a
// prefix of 2 and a suffix of 1, which gives offset 2 and both ends 3. The result keeps offset at
// or below both ends, so the lengths taken from it cannot wrap.
Delta measureDelta(const TextEditState& before, const TextEditState& after, bool compositionBegins,
                   const TextChangeHint& hint) noexcept {
  const char* o = before.text;
  const char* n = after.text;
  const u64 ol = before.length;
  const u64 nl = after.length;
  // A starting composition replaces the selection, so the range comes from the selection and the
  // composition's end, not from comparing: composing "a" over a selected "a" would show no
  // difference.
  if (compositionBegins) {
    TextSelectionValue s = normaliseTextSelection(o, ol, before.anchor, before.focus, before.affinity);
    u64 start = std::min(s.anchor, s.focus);
    u64 oldEnd = std::max(s.anchor, s.focus);
    u64 newEnd = std::min(after.compositionEnd, nl);
    if (start > 0 && o[start - 1] == '\r') --start;
    if (oldEnd < ol && o[oldEnd] == '\n' && newEnd < nl && n[newEnd] == '\n') {
      ++oldEnd;
      ++newEnd;
    }
    return Delta{std::min(start, newEnd), oldEnd, newEnd};
  }
  const u64 shorter = std::min(ol, nl);
  // The bytes the caller knows to agree need no comparing: the scans start past them.
  u64 prefix = std::min(hint.prefix, shorter);
  // Whole blocks first: an edit usually leaves long equal runs on both sides.
  constexpr u64 kBlock = 64;
  while (prefix + kBlock <= shorter && std::memcmp(o + prefix, n + prefix, kBlock) == 0) prefix += kBlock;
  while (prefix < shorter && o[prefix] == n[prefix]) ++prefix;
  // Equal bytes may end inside a character: the UTF-8 pairs C3 A9 and C3 A8 share their first
  // byte. The position is therefore normalised in both texts and the smaller result taken.
  const u64 offset = std::min(normaliseTextPosition(o, ol, prefix), normaliseTextPosition(n, nl, prefix));
  // The suffix may not reach back past offset. In "aa" to "aaa" the prefix already takes both old
  // bytes, so the suffix stays 0 and the result is an insertion from 2 to 3.
  u64 suffix = std::min({hint.suffix, ol - offset, nl - offset});
  while (suffix + kBlock <= ol - offset && suffix + kBlock <= nl - offset &&
         std::memcmp(o + ol - suffix - kBlock, n + nl - suffix - kBlock, kBlock) == 0)
    suffix += kBlock;
  while (suffix < ol - offset && suffix < nl - offset && o[ol - 1 - suffix] == n[nl - 1 - suffix]) ++suffix;
  while (suffix > 0 && (normaliseTextPosition(o, ol, ol - suffix) != ol - suffix ||
                        normaliseTextPosition(n, nl, nl - suffix) != nl - suffix))
    --suffix;
  return Delta{offset, ol - suffix, nl - suffix};
}

TextSelectionValue selectionOf(const TextEditState& s) noexcept {
  return normaliseTextSelection(s.text, s.length, s.anchor, s.focus, s.affinity);
}

const TextHistoryEntry* entryBySequence(const TextHistoryStore& store, u64 sequence) noexcept {
  for (u64 i = 0; i < store.count; ++i)
    if (store.entries[i].sequence == sequence) return &store.entries[i];
  return nullptr;
}

bool isOpenFor(const TextHistoryEntry& e, const TextFieldRef& field) noexcept {
  return e.widgetId == field.widgetId && e.widgetKind == kindCode(field.kind) && e.compositionOpen == 0;
}

// True once the entry already stands where the step would take it, so a step confirmed twice
// changes nothing the second time.
bool performed(const TextHistoryEntry& e, HistoryStep step) noexcept {
  return step == HistoryStep::undo ? e.done == 0 : e.done != 0;
}

void buildSequence(TextEditSequence& out, const TextHistoryEntry& e, const char* removed, const char* inserted,
                   const TextSelectionValue& current, HistoryStep step) noexcept {
  if (step == HistoryStep::undo) buildUndoSequence(out, e, removed, inserted, current);
  else buildRedoSequence(out, e, removed, inserted, current);
}

}  // namespace

std::uint64_t hashFieldText(const char* text, std::uint64_t length) noexcept {
  return platform::hash::wyhash(std::string_view(text == nullptr ? "" : text, length), 0);
}

TextHistoryDelta measureHistoryDelta(const TextEditState& before, const TextEditState& after,
                                     bool compositionBegins) noexcept {
  const Delta d = measureDelta(before, after, compositionBegins, TextChangeHint{});
  return TextHistoryDelta{d.offset, d.oldEnd, d.newEnd};
}

PlatformError recordTextHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before,
                                const TextEditState& after) noexcept {
  return recordTextHistory(appended, store, widgetId, kind, policyHook, before, after, TextChangeHint{});
}

// Appends one entry for a finished edit or for the start of a composition. Callers must look at
// appended, because unchanged text and edits too large to keep also answer Success.
PlatformError recordTextHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before, const TextEditState& after,
                                const TextChangeHint& hint) noexcept {
  appended = false;
  const std::uint8_t code = kindCode(kind);
  if (before.compositionActive != 0) return PlatformError::Success;
  const bool compositionBegins = after.compositionActive != 0;
  // Equal pointers with equal lengths spare the compare, and empty texts never reach memcmp, so
  // their pointers may be null.
  const bool bytesChanged =
      before.length != after.length ||
      (before.length != 0 && before.text != after.text && std::memcmp(before.text, after.text, before.length) != 0);
  if (!compositionBegins && !bytesChanged) return PlatformError::Success;
  const u64 hashBefore = hashStoredText(store, before.text, before.length);
  Delta d{};
  // The old history must lead up to the text this edit starts from; if it does not, the field's
  // entries are dropped before the new one is added.
  if (policyHook != nullptr) {
    const TimelineAnswer t = askTextHistoryTimeline(policyHook, store, widgetId, code, before.length, hashBefore);
    if (t.consistent == 0) dropFieldHistory(store, widgetId);
    const TextSelectionValue old = selectionOf(before);
    const HistoryDelta h = askHistoryDelta(policyHook, before, after, compositionBegins,
                                           std::min(old.anchor, old.focus), std::max(old.anchor, old.focus));
    if (h.present != 0) d = Delta{h.offset, h.oldEnd, h.newEnd};
  } else {
    if (!consistentHistory(store, widgetId, code, before.length, hashBefore)) dropFieldHistory(store, widgetId);
    d = measureDelta(before, after, compositionBegins, hint);
  }
  const u64 removed = d.oldEnd - d.offset;
  const u64 inserted = d.newEnd - d.offset;
  // A composition gets its entry even with nothing removed or inserted yet, because later changes
  // look for that open entry.
  if (removed == 0 && inserted == 0 && !compositionBegins) return PlatformError::Success;
  // A new edit ends the redo branch. For a composition this waits until it finishes with a change,
  // so one that returns to the old text leaves redo as it was.
  if (!compositionBegins)
    removeEntries(store, [&](const TextHistoryEntry& e) { return e.widgetId == widgetId && e.done == 0; });
  const u64 need = removed + inserted;
  // The edit would not fit even in an empty store. The field's older entries go as well, since
  // they lead to a text from before this unrecorded change.
  if (need > store.byteCapacity) {
    dropFieldHistory(store, widgetId);
    return PlatformError::Success;
  }
  // Makes room by evicting the oldest entry of the whole store, whichever field it belongs to,
  // until both an entry slot and the bytes are free.
  while (store.count >= kTextHistoryEntryCapacity || store.byteCapacity - store.bytesUsed < need) {
    if (store.count == 0) return PlatformError::Success;
    bool first = true;
    removeEntries(store, [&](const TextHistoryEntry&) {
      const bool drop = first;
      first = false;
      return drop;
    });
  }
  // 0 is kept out of use as a sequence: a zeroed store starts at 1, and the increment at the end
  // wraps to 1.
  if (store.sequence == 0) store.sequence = 1;
  const TextSelectionValue sb = selectionOf(before);
  const TextSelectionValue sa = selectionOf(after);
  TextHistoryEntry& e = store.entries[store.count];
  e = TextHistoryEntry{};
  e.sequence = store.sequence;
  e.widgetId = widgetId;
  e.byteOffset = store.bytesUsed;
  e.removedLength = removed;
  e.insertedLength = inserted;
  e.changeOffset = d.offset;
  e.lengthBefore = before.length;
  e.lengthAfter = after.length;
  e.hashBefore = hashBefore;
  e.hashAfter = hashEditedText(store, before.text, before.length, after.text, after.length,
                               std::min({hint.prefix, before.length, after.length}));
  e.anchorBefore = sb.anchor;
  e.focusBefore = sb.focus;
  e.affinityBefore = sb.affinity;
  e.anchorAfter = sa.anchor;
  e.focusAfter = sa.focus;
  e.affinityAfter = sa.affinity;
  e.widgetKind = code;
  e.done = 1;
  e.compositionOpen = compositionBegins ? 1 : 0;
  // Removed bytes first, inserted bytes directly behind: findHistoryStep and continueHistoryStep
  // look for the inserted text at byteOffset + removedLength.
  if (removed != 0) std::memcpy(store.bytes + store.bytesUsed, before.text + d.offset, removed);
  if (inserted != 0) std::memcpy(store.bytes + store.bytesUsed + removed, after.text + d.offset, inserted);
  store.bytesUsed += need;
  ++store.count;
  store.sequence = store.sequence + 1 == 0 ? 1 : store.sequence + 1;
  appended = true;
  return PlatformError::Success;
}

// Rewrites the open entry after each change during a composition. Its removed text and its before
// state stay as recorded at the start, so one entry covers the whole composition.
PlatformError recordCompositionHistory(TextHistoryStore& store, std::uint64_t widgetId, const void* policyHook,
                                       std::uint8_t kind, const TextEditState& after) noexcept {
  (void)kind;
  auto findOpen = [&]() -> std::int64_t {
    for (u64 i = store.count; i > 0; --i)
      if (store.entries[i - 1].widgetId == widgetId && store.entries[i - 1].compositionOpen != 0)
        return static_cast<std::int64_t>(i - 1);
    return -1;
  };
  std::int64_t index = findOpen();
  // The entry may have been evicted or dropped since the composition began; the composition then
  // stays unrecorded.
  if (index < 0) return PlatformError::Success;
  const u64 sequence = store.entries[index].sequence;
  auto removeOpen = [&]() {
    removeEntries(store, [&](const TextHistoryEntry& e) { return e.sequence == sequence && e.widgetId == widgetId; });
  };
  const u64 hash = hashStoredText(store, after.text, after.length);
  const TextHistoryEntry& e0 = store.entries[index];
  const bool returned = after.length == e0.lengthBefore && hash == e0.hashBefore;
  const u64 c = e0.changeOffset;
  const u64 r = e0.removedLength;
  const u64 l = e0.lengthBefore;
  const u64 n = after.length;
  const u64 k = store.byteCapacity;
  u64 u = 0;
  std::uint32_t action = 0;
  if (policyHook != nullptr) {
    const CompositionHistoryAnswer a =
        askCompositionHistory(policyHook, after.compositionActive != 0, returned, c, r, l, n, k);
    if (a.action == 0) {
      removeOpen();
      return PlatformError::Success;
    }
    action = a.action;
    u = a.inserted;
  } else {
    // These checks keep the subtractions from wrapping: the removed range must lie inside the old
    // text, and the new text must hold at least the l - r bytes outside it.
    if (l < c || l - c < r || n < l - r || k < r) {
      removeOpen();
      return PlatformError::Success;
    }
    // Everything outside the removed range is taken as unchanged, so the rest is the inserted
    // text: with l 10, r 2 and n 13, 8 bytes are outside and u is 5.
    u = n - (l - r);
    if (k - r < u) {
      removeOpen();
      return PlatformError::Success;
    }
    // 1 means still composing, 2 ended with the old text back, 3 ended with a change.
    action = after.compositionActive != 0 ? 1 : (returned ? 2 : 3);
  }

  // Counts the store as if the old inserted text were already replaced, and evicts the oldest
  // entries until that fits. If the open entry is itself the oldest, it is given up; otherwise its
  // index has moved and is looked up again.
  while (store.bytesUsed - store.entries[index].insertedLength + u > k) {
    if (index == 0) {
      removeOpen();
      return PlatformError::Success;
    }
    bool first = true;
    removeEntries(store, [&](const TextHistoryEntry&) {
      const bool drop = first;
      first = false;
      return drop;
    });
    index = findOpen();
  }

  TextHistoryEntry& e = store.entries[index];
  // The inserted text is resized in place. With byteOffset 10, r 2 and 3 old bytes it spans 12 to
  // 15; for u 5 the bytes from 15 on must move to 17 before the new text is copied, or the copy
  // would overwrite the next entry.
  const u64 insertedAt = e.byteOffset + r;
  const u64 oldTail = insertedAt + e.insertedLength;
  const u64 newTail = insertedAt + u;
  if (oldTail != newTail && store.bytesUsed > oldTail)
    std::memmove(store.bytes + newTail, store.bytes + oldTail, store.bytesUsed - oldTail);
  for (u64 i = static_cast<u64>(index) + 1; i < store.count; ++i)
    store.entries[i].byteOffset = store.entries[i].byteOffset - oldTail + newTail;
  store.bytesUsed = store.bytesUsed - oldTail + newTail;
  if (u != 0) std::memcpy(store.bytes + insertedAt, after.text + c, u);
  const TextSelectionValue s = selectionOf(after);
  e.insertedLength = u;
  e.lengthAfter = n;
  e.hashAfter = hash;
  e.anchorAfter = s.anchor;
  e.focusAfter = s.focus;
  e.affinityAfter = s.affinity;

  // A composition that brought the old text back leaves no entry, and the field's undone entries
  // stay. One that changed the text drops them and closes its entry, which is found again because
  // the removal may have moved it.
  if (action == 2) {
    removeOpen();
  } else if (action == 3) {
    removeEntries(store, [&](const TextHistoryEntry& x) { return x.widgetId == widgetId && x.done == 0; });
    const std::int64_t open = findOpen();
    if (open >= 0) store.entries[open].compositionOpen = 0;
  }
  return PlatformError::Success;
}

PlatformError recordEditHistory(bool& appended, TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind,
                                const void* policyHook, const TextEditState& before,
                                const TextEditState& after) noexcept {
  appended = false;
  if (before.compositionActive != 0) return recordCompositionHistory(store, widgetId, policyHook, kind, after);
  return recordTextHistory(appended, store, widgetId, kind, policyHook, before, after);
}

// Takes back the last append. This works because the newest entry's bytes are the last in use;
// entries that were evicted or dropped to make room do not return.
void removeNewestHistoryEntry(TextHistoryStore& store) noexcept {
  if (store.count == 0) return;
  --store.count;
  store.bytesUsed = store.entries[store.count].byteOffset;
}

void dropFieldHistory(TextHistoryStore& store, std::uint64_t widgetId) noexcept {
  removeEntries(store, [&](const TextHistoryEntry& e) { return e.widgetId == widgetId; });
}

// The newest applied entry is undone first. After edits A, B and C and two undos, A is still
// applied and this returns A's index.
std::int64_t undoBoundary(const TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind) noexcept {
  const std::uint8_t code = kindCode(kind);
  for (u64 i = store.count; i > 0; --i) {
    const TextHistoryEntry& e = store.entries[i - 1];
    if (e.widgetId == widgetId && e.widgetKind == code && e.done == 1 && e.compositionOpen == 0)
      return static_cast<std::int64_t>(i - 1);
  }
  return -1;
}

// Searches from the oldest, because undone entries are redone in the order they were made: with B
// and C undone, B comes first, as C starts from the text B leads to.
std::int64_t redoBoundary(const TextHistoryStore& store, std::uint64_t widgetId, std::uint8_t kind) noexcept {
  const std::uint8_t code = kindCode(kind);
  for (u64 i = 0; i < store.count; ++i) {
    const TextHistoryEntry& e = store.entries[i];
    if (e.widgetId == widgetId && e.widgetKind == code && e.done == 0 && e.compositionOpen == 0)
      return static_cast<std::int64_t>(i);
  }
  return -1;
}

// Builds at most three intents: select the inserted range, put the removed text in its place,
// restore the old selection. Those made needless by the current selection or the old caret are
// left out. Callers here pass on only the first and rebuild the sequence for each step.
void buildUndoSequence(TextEditSequence& out, const TextHistoryEntry& e, const char* removed,
                       const char* inserted, const TextSelectionValue& current) noexcept {
  out.count = 0;
  const u64 c = e.changeOffset;
  const u64 m = c + e.removedLength;
  const u64 o = c + e.insertedLength;
  const bool beforeCaretAtM = caretAtClear(e.anchorBefore, e.focusBefore, e.affinityBefore, m);
  // One character typed at the caret: with c 3 and o 4, a caret at 4 that stood at 3 before needs
  // only one backward deletion.
  if (e.removedLength == 0 && isOneCharacter(inserted, e.insertedLength) && caretAt(current, o) &&
      caretAtClear(e.anchorBefore, e.focusBefore, e.affinityBefore, c)) {
    out.intents[out.count++] = plainIntent(TextEditKind::deleteBackward);
    return;
  }
  // A pure deletion whose caret stood behind the removed text: inserting that text at c is enough,
  // with no selection to restore.
  if (e.insertedLength == 0 && caretAt(current, c) && beforeCaretAtM) {
    out.intents[out.count++] = insertTextIntent(removed, e.removedLength);
    return;
  }
  if (!(current.anchor == c && current.focus == o && (current.affinity & 1) == 0))
    out.intents[out.count++] = setSelectionIntent(c, o, 0);
  out.intents[out.count++] = insertTextIntent(removed, e.removedLength);
  if (!beforeCaretAtM) out.intents[out.count++] = setSelectionIntent(e.anchorBefore, e.focusBefore, e.affinityBefore);
}

void buildRedoSequence(TextEditSequence& out, const TextHistoryEntry& e, const char* removed,
                       const char* inserted, const TextSelectionValue& current) noexcept {
  out.count = 0;
  const u64 c = e.changeOffset;
  const u64 m = c + e.removedLength;
  const u64 h = c + e.insertedLength;
  const bool afterCaretAtH = caretAtClear(e.anchorAfter, e.focusAfter, e.affinityAfter, h);
  // A single deleted character is deleted again as by key: backward if the caret stands behind it
  // at m, forward if it stands before it at c.
  if (e.insertedLength == 0 && isOneCharacter(removed, e.removedLength)) {
    const bool afterCaretAtC = caretAtClear(e.anchorAfter, e.focusAfter, e.affinityAfter, c);
    if (caretAt(current, m) && afterCaretAtC) {
      out.intents[out.count++] = plainIntent(TextEditKind::deleteBackward);
      return;
    }
    if (caretAt(current, c) && afterCaretAtC) {
      out.intents[out.count++] = plainIntent(TextEditKind::deleteForward);
      return;
    }
  }
  if (e.removedLength == 0 && caretAt(current, c) && afterCaretAtH) {
    out.intents[out.count++] = insertTextIntent(inserted, e.insertedLength);
    return;
  }
  if (!(current.anchor == c && current.focus == m && (current.affinity & 1) == 0))
    out.intents[out.count++] = setSelectionIntent(c, m, 0);
  out.intents[out.count++] = insertTextIntent(inserted, e.insertedLength);
  if (!afterCaretAtH) out.intents[out.count++] = setSelectionIntent(e.anchorAfter, e.focusAfter, e.affinityAfter);
}

// Only proposes a step: out holds the intent and the entry's sequence, and done stays as it is
// until the step is confirmed. present stays 0 when there is no entry to step over.
PlatformError findHistoryStep(HistoryStepIntent& out, TextHistoryStore& store, const TextFieldRef& field,
                              HistoryStep step) noexcept {
  out = HistoryStepIntent{};
  const u64 hash = hashStoredText(store, field.state.text, field.state.length);
  std::int64_t index = -1;
  if (field.policyHook != nullptr) {
    const TimelineAnswer t =
        askTextHistoryTimeline(field.policyHook, store, field.widgetId, field.kind, field.state.length, hash);
    index = step == HistoryStep::undo ? t.undoIndex : t.redoIndex;
  } else {
    index = step == HistoryStep::undo ? undoBoundary(store, field.widgetId, field.kind)
                                      : redoBoundary(store, field.widgetId, field.kind);
  }
  if (index < 0) return PlatformError::Success;
  const TextHistoryEntry e = store.entries[index];
  // The hook is asked with 0 here, 1 in continueHistoryStep and 2 in confirmHistoryStep. Here a
  // continuation answer costs the field its history, and only an intent answer yields a step.
  if (field.policyHook != nullptr) {
    const HistoryHookAnswer a =
        askTextHistoryHook(field.policyHook, store, e, field.state, step == HistoryStep::redo, 0, hash);
    if (a.mode == HistoryHookMode::continuation) dropFieldHistory(store, field.widgetId);
    if (a.mode != HistoryHookMode::intent) return PlatformError::Success;
    out.present = 1;
    out.intent = a.intent;
    out.sequence = e.sequence;
    return PlatformError::Success;
  }
  const bool matches = step == HistoryStep::undo ? (e.lengthAfter == field.state.length && e.hashAfter == hash)
                                                 : (e.lengthBefore == field.state.length && e.hashBefore == hash);
  // The field's text is not the one this step starts from, so the stored offsets no longer apply
  // and the field's history is dropped.
  if (!matches) {
    dropFieldHistory(store, field.widgetId);
    return PlatformError::Success;
  }
  TextEditSequence seq{};
  buildSequence(seq, e, store.bytes + e.byteOffset, store.bytes + e.byteOffset + e.removedLength,
                selectionOf(field.state), step);
  if (seq.count == 0) return PlatformError::Success;
  out.present = 1;
  out.intent = seq.intents[0];
  out.sequence = e.sequence;
  return PlatformError::Success;
}

// Without a hook, done flips only when text, selection and affinity all equal the entry's target.
// After the first of several intents they do not yet, and the entry stays as it was for
// continueHistoryStep.
void confirmHistoryStep(TextHistoryStore& store, const TextFieldRef& field, HistoryStep step,
                        std::uint64_t sequence) noexcept {
  if (store.count == 0) return;
  auto* e = const_cast<TextHistoryEntry*>(entryBySequence(store, sequence));
  if (e == nullptr || !isOpenFor(*e, field) || performed(*e, step)) return;
  const u64 hash = hashStoredText(store, field.state.text, field.state.length);
  const bool undo = step == HistoryStep::undo;
  if (field.policyHook != nullptr) {
    const HistoryHookAnswer a = askTextHistoryHook(field.policyHook, store, *e, field.state, !undo, 2, hash);
    if (a.mode == HistoryHookMode::confirm) e->done = undo ? 0 : 1;
    return;
  }
  const TextSelectionValue s = selectionOf(field.state);
  const bool reached = undo ? (e->lengthBefore == field.state.length && e->hashBefore == hash &&
                               e->anchorBefore == s.anchor && e->focusBefore == s.focus &&
                               (e->affinityBefore & 1) == (s.affinity & 1))
                            : (e->lengthAfter == field.state.length && e->hashAfter == hash &&
                               e->anchorAfter == s.anchor && e->focusAfter == s.focus &&
                               (e->affinityAfter & 1) == (s.affinity & 1));
  if (reached) e->done = undo ? 0 : 1;
}

// Gives the next intent of a step begun by findHistoryStep. For an entry with c 2 and o 5, an undo
// may go: select 2 to 5, insert the removed text, restore the selection, then a last call that
// finds all reached, sets done and returns no intent.
PlatformError continueHistoryStep(HistoryStepIntent& out, TextHistoryStore& store, const TextFieldRef& field,
                                  HistoryStep step, std::uint64_t sequence) noexcept {
  out = HistoryStepIntent{};
  if (!isTextInputKind(field.kind) || (field.disabled & 1) != 0 || field.state.compositionActive != 0)
    return PlatformError::Success;
  const TextHistoryEntry* found = entryBySequence(store, sequence);
  if (found == nullptr || !isOpenFor(*found, field) || performed(*found, step)) return PlatformError::Success;
  TextHistoryEntry* e = const_cast<TextHistoryEntry*>(found);
  const bool undo = step == HistoryStep::undo;
  const u64 hash = hashStoredText(store, field.state.text, field.state.length);
  if (field.policyHook != nullptr) {
    const HistoryHookAnswer a = askTextHistoryHook(field.policyHook, store, *e, field.state, !undo, 1, hash);
    if (a.mode == HistoryHookMode::continuation) dropFieldHistory(store, field.widgetId);
    if (a.mode == HistoryHookMode::confirm) e->done = undo ? 0 : 1;
    if (a.mode != HistoryHookMode::intent) return PlatformError::Success;
    out.present = 1;
    out.intent = a.intent;
    out.sequence = sequence;
    return PlatformError::Success;
  }
  const u64 targetLength = undo ? e->lengthBefore : e->lengthAfter;
  const u64 targetHash = undo ? e->hashBefore : e->hashAfter;
  const u64 sourceLength = undo ? e->lengthAfter : e->lengthBefore;
  const u64 sourceHash = undo ? e->hashAfter : e->hashBefore;
  if (field.state.length == targetLength && hash == targetHash) {
    const TextSelectionValue s = selectionOf(field.state);
    const u64 anchor = undo ? e->anchorBefore : e->anchorAfter;
    const u64 focus = undo ? e->focusBefore : e->focusAfter;
    const std::uint8_t affinity = undo ? e->affinityBefore : e->affinityAfter;
    if (s.anchor == anchor && s.focus == focus && (s.affinity & 1) == (affinity & 1)) {
      e->done = undo ? 0 : 1;
      return PlatformError::Success;
    }
    out.present = 1;
    out.intent = setSelectionIntent(anchor, focus, affinity);
    out.sequence = sequence;
    return PlatformError::Success;
  }
  if (field.state.length != sourceLength || hash != sourceHash) {
    dropFieldHistory(store, field.widgetId);
    return PlatformError::Success;
  }
  // The text is still the starting one, so the sequence is rebuilt from the present selection;
  // with the range now selected, it begins with the insertion.
  TextEditSequence seq{};
  buildSequence(seq, *e, store.bytes + e->byteOffset, store.bytes + e->byteOffset + e->removedLength,
                selectionOf(field.state), step);
  if (seq.count == 0) return PlatformError::Success;
  out.present = 1;
  out.intent = seq.intents[0];
  out.sequence = sequence;
  return PlatformError::Success;
}

// Answers whether undo and redo have an entry that fits the field's text. Without a hook a
// mismatch only answers no; the entries stay, unlike in findHistoryStep, which drops them.
HistoryAvailability textHistoryAvailability(TextHistoryStore& store, const TextFieldRef& field) noexcept {
  HistoryAvailability a{};
  if (field.widgetId == 0 || !isTextInputKind(field.kind) || (field.disabled & 1) != 0 ||
      field.state.compositionActive != 0)
    return a;
  if (field.policyHook != nullptr) {
    const u64 hash = hashStoredText(store, field.state.text, field.state.length);
    const TimelineAnswer t =
        askTextHistoryTimeline(field.policyHook, store, field.widgetId, field.kind, field.state.length, hash);
    return HistoryAvailability{t.canUndo, t.canRedo};
  }
  const std::int64_t u = undoBoundary(store, field.widgetId, field.kind);
  const std::int64_t r = redoBoundary(store, field.widgetId, field.kind);
  const bool undoLength = u >= 0 && store.entries[u].lengthAfter == field.state.length;
  const bool redoLength = r >= 0 && store.entries[r].lengthBefore == field.state.length;
  // The text is hashed only when a boundary's length matches it: a whole-text hash per
  // publication is the most this answer costs, and a text of another length needs none.
  if (!undoLength && !redoLength) return a;
  const u64 hash = hashStoredText(store, field.state.text, field.state.length);
  if (undoLength && store.entries[u].hashAfter == hash) a.canUndo = 1;
  if (redoLength && store.entries[r].hashBefore == hash) a.canRedo = 1;
  return a;
}

}  // namespace ui::widgets
