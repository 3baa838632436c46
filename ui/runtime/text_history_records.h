// A view's undo history of its text inputs: up to 128 entries of all fields of the view in age
// order (index 0 oldest), whose removed and inserted bytes share one byte region. Plain data; the
// operations over it live in ui/text_editing.
#pragma once

#include <cstdint>

namespace ui {

constexpr std::uint64_t kTextHistoryEntryCapacity = 128;

struct TextHistoryEntry {
  std::uint64_t sequence;      // the store's counter when recorded; never 0
  std::uint64_t widgetId;
  std::uint64_t byteOffset;    // start of the removed bytes, followed by the inserted bytes
  std::uint64_t removedLength;
  std::uint64_t insertedLength;
  std::uint64_t changeOffset;  // where the replaced range starts, in the old and the new text
  std::uint64_t lengthBefore;
  std::uint64_t lengthAfter;
  std::uint64_t hashBefore;    // Wyhash, seed 0, of the whole text
  std::uint64_t hashAfter;
  std::uint64_t anchorBefore;
  std::uint64_t focusBefore;
  std::uint8_t affinityBefore;
  std::uint64_t anchorAfter;
  std::uint64_t focusAfter;
  std::uint8_t affinityAfter;
  std::uint8_t widgetKind;
  std::uint8_t done;              // 1 applied; 0 undone, can be redone
  std::uint8_t compositionOpen;   // 1 while it stands for a composition that has not ended
};

// The text a view's last commit left in its arena, as the editor keeps track of it: where it is,
// its length and, once computed, its hash. Kept and read by ui/text_editing only.
struct CommittedTextNote {
  const char* text;
  std::uint64_t length;
  std::uint64_t serial;  // 0: nothing noted
  std::uint64_t hash;
  std::uint8_t hashKnown;
};

struct TextHistoryStore {
  std::uint64_t sequence;  // the next entry's sequence; 0 counts as 1
  std::uint64_t bytesUsed;
  char* bytes;             // the byte region, owned by whoever made the store
  std::uint64_t byteCapacity;
  std::uint64_t count;
  TextHistoryEntry entries[kTextHistoryEntryCapacity];
  CommittedTextNote committed;
};

}  // namespace ui
