#include "ui/text_editing/committed_text.h"

#include <algorithm>
#include <string_view>

#include "platform/hash/wyhash.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;
using platform::hash::WyhashState;

// 32 rounds of 48 bytes between two kept states.
constexpr u64 kStride = 1536;
constexpr u64 kStates = kTextBudget / kStride + 1;

// What the thread holds of one noted text.
struct ThreadText {
  u64 serial;    // the note the rest belongs to; 0: none
  u64 mirrored;  // leading bytes of the commit region equal to the noted text's
  u64 states;    // state[k] follows the first (k + 1) x kStride bytes, for k < states
  // hashEditedText ran: the states past editedStates belong to the edited text.
  bool edited;
  u64 editedStates;
  WyhashState state[kStates];
};

ThreadText& threadText() noexcept {
  return *static_cast<ThreadText*>(committedTextStateScratch(sizeof(ThreadText)));
}

u64 nextSerial() noexcept {
  thread_local u64 serial = 0;
  return ++serial;
}

CommitTrace& trace() noexcept {
  thread_local CommitTrace last{};
  return last;
}

bool isNoted(const CommittedTextNote& n, const char* text, u64 length) noexcept {
  return n.serial != 0 && text != nullptr && n.text == text && n.length == length;
}

// The thread's record taken over for the note when it holds another one.
ThreadText& threadTextFor(const CommittedTextNote& n) noexcept {
  ThreadText& t = threadText();
  if (t.serial != n.serial) {
    t.serial = n.serial;
    t.mirrored = 0;
    t.states = 0;
    t.edited = false;
  }
  return t;
}

// The hash from the last of the first `usable` states that lies within the text, keeping the
// states of the bytes it feeds.
u64 resumeHash(ThreadText& t, u64 usable, const char* text, u64 length) noexcept {
  u64 k = std::min(usable, length / kStride);
  WyhashState h = k == 0 ? WyhashState(0) : t.state[k - 1];
  u64 at = k * kStride;
  while (at + kStride <= length) {
    platform::hash::wyhashUpdate(h, std::string_view(text + at, kStride));
    at += kStride;
    t.state[k++] = h;
  }
  platform::hash::wyhashUpdate(h, std::string_view(text + at, length - at));
  t.states = k;
  return platform::hash::wyhashFinal(h);
}

}  // namespace

std::uint64_t hashStoredText(TextHistoryStore& store, const char* text, std::uint64_t length) noexcept {
  CommittedTextNote& n = store.committed;
  if (!isNoted(n, text, length)) return hashFieldText(text, length);
  if (n.hashKnown != 0) return n.hash;
  ThreadText& t = threadTextFor(n);
  const u64 usable = t.edited ? std::min(t.states, t.editedStates) : t.states;
  t.edited = false;
  n.hash = resumeHash(t, usable, text, length);
  n.hashKnown = 1;
  return n.hash;
}

std::uint64_t hashEditedText(TextHistoryStore& store, const char* before, std::uint64_t beforeLength,
                             const char* after, std::uint64_t afterLength, std::uint64_t shared) noexcept {
  const CommittedTextNote& n = store.committed;
  if (!isNoted(n, before, beforeLength)) return hashFieldText(after, afterLength);
  ThreadText& t = threadTextFor(n);
  const u64 kept = std::min({t.edited ? t.editedStates : t.states, t.states, shared / kStride});
  const u64 hash = resumeHash(t, kept, after, afterLength);
  t.edited = true;
  t.editedStates = kept;
  return hash;
}

std::uint64_t mirroredTextBytes(const TextHistoryStore& store, const char* text, std::uint64_t length) noexcept {
  const CommittedTextNote& n = store.committed;
  if (!isNoted(n, text, length)) return 0;
  const ThreadText& t = threadText();
  return t.serial == n.serial ? std::min(t.mirrored, length) : 0;
}

bool isCommittedText(const TextHistoryStore& store, const char* text, std::uint64_t length) noexcept {
  return isNoted(store.committed, text, length);
}

void noteCommittedText(TextHistoryStore& store, const CommittedText& c) noexcept {
  CommittedTextNote& n = store.committed;
  ThreadText& t = threadText();
  const bool held = c.fromNoted && n.serial != 0 && t.serial == n.serial;
  const u64 previous = c.fromNoted ? n.serial : 0;
  u64 states = 0;
  if (held) states = t.edited ? t.states : std::min(t.states, c.shared / kStride);
  u64 mirrored = 0;
  if (c.inRegion) mirrored = c.length;
  else if (held) mirrored = std::min({t.mirrored, c.shared, c.length});
  n = CommittedTextNote{c.text, c.length, nextSerial(), c.hashKnown ? c.hash : 0,
                        static_cast<std::uint8_t>(c.hashKnown ? 1 : 0)};
  if (c.text == nullptr) n.serial = 0;
  trace() = CommitTrace{n.serial, previous, c.text, c.length, std::min(c.shared, c.length)};
  t.serial = n.serial;
  t.states = states;
  t.mirrored = mirrored;
  t.edited = false;
}

void keepSharedText(const TextHistoryStore& store, bool fromNoted, std::uint64_t shared) noexcept {
  const CommittedTextNote& n = store.committed;
  ThreadText& t = threadText();
  // The region was written from `shared` on: for another text it holds nothing now.
  if (!fromNoted || n.serial == 0 || t.serial != n.serial) {
    t.mirrored = 0;
    if (t.edited) t.states = std::min(t.states, t.editedStates);
    t.edited = false;
    return;
  }
  t.mirrored = std::min(shared, n.length);
  t.states = std::min({t.states, t.edited ? t.editedStates : t.states, shared / kStride});
  t.edited = false;
}

CommitTrace lastCommitTrace() noexcept { return trace(); }

void endCommitTrace() noexcept { trace() = CommitTrace{}; }

void forgetCommittedText(TextHistoryStore& store) noexcept { store.committed = CommittedTextNote{}; }

}  // namespace ui::widgets
