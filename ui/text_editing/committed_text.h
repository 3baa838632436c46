// What the editor keeps of the text a view's last commit left in the view's arena, so that an
// edit near the end of a long text neither copies nor hashes the whole text again.
//
// The view's history store notes that text (its place in the arena, its length, its hash once
// computed) under a serial number. The thread keeps, for the serial it saw last, the text's
// bytes in the commit region (the next reduction of the same text copies only from the edit on)
// and the Wyhash states after every 1,536 bytes of it (the hash of a text edited at offset c is
// resumed from the last state at or before c). The hash is the same 64-bit Wyhash with seed 0
// of the whole text that hashFieldText computes.
//
// The note stays true because only the commit writes a view's arena, and every commit notes its
// own text afresh (whichever field it edits) while the arena's growth drops the note: a text of
// the noted place and length still holds the noted bytes. A text anywhere else (a program's
// value, another field's text, a test's buffer) is hashed whole. UI thread only.
#pragma once

#include <cstdint>

#include "ui/runtime/text_history_records.h"

namespace ui::widgets {

// The Wyhash (seed 0) of a text, through the store's note when it is the noted text.
[[nodiscard]] std::uint64_t hashStoredText(TextHistoryStore& store, const char* text, std::uint64_t length) noexcept;

// The Wyhash of a text that is not committed yet and shares its first `shared` bytes with the
// noted text (before): resumed from the states of the shared bytes. The states past `shared`
// then describe the new text until the commit notes it or keepSharedText drops them.
[[nodiscard]] std::uint64_t hashEditedText(TextHistoryStore& store, const char* before, std::uint64_t beforeLength,
                                           const char* after, std::uint64_t afterLength,
                                           std::uint64_t shared) noexcept;

// How many leading bytes of the commit region equal text's: all of them when text is the noted
// text and the region still holds it, otherwise 0.
[[nodiscard]] std::uint64_t mirroredTextBytes(const TextHistoryStore& store, const char* text,
                                              std::uint64_t length) noexcept;

// After a commit left `text` in the arena. When the text before the edit was the noted one, the
// first `shared` bytes of both are the same and the thread's states of them stay; inRegion says
// the commit region holds the whole new text. hash: the new text's hash when the commit knows it.
struct CommittedText {
  const char* text;
  std::uint64_t length;
  std::uint64_t shared;
  bool fromNoted;
  bool inRegion;
  bool hashKnown;
  std::uint64_t hash;
};
void noteCommittedText(TextHistoryStore& store, const CommittedText& committed) noexcept;

// Whether text is the noted text.
[[nodiscard]] bool isCommittedText(const TextHistoryStore& store, const char* text, std::uint64_t length) noexcept;

// A commit that stopped after its reduction wrote the commit region from `shared` on: the region
// and the states keep only the first `shared` bytes of the noted text when the edit started from
// it (fromNoted), and no bytes of any other.
void keepSharedText(const TextHistoryStore& store, bool fromNoted, std::uint64_t shared) noexcept;

// The commit in progress on the thread, from its note to the end of its caret reveal: the text
// it noted (serial, place, length), the note it edited (previous, 0 when the edit started from a
// text not noted) and how many leading bytes the two texts share. A copy of the previous note's
// text thus shares them with the new text. All zero outside a commit.
struct CommitTrace {
  std::uint64_t serial;
  std::uint64_t previous;
  const char* text;
  std::uint64_t length;
  std::uint64_t shared;
};
[[nodiscard]] CommitTrace lastCommitTrace() noexcept;
void endCommitTrace() noexcept;

// The arena moved or is given back: nothing noted stays.
void forgetCommittedText(TextHistoryStore& store) noexcept;

}  // namespace ui::widgets
