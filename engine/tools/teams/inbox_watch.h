// Sleeping until a teammate's inbox changes: an inotify watch on the inbox's folder, narrowed to
// the inbox's own name, beside the descriptor of an abort watch (engine/support/abort_wake.h),
// so an idle teammate costs no CPU between its messages.
//
// A mailbox is written by replacing it (a temp sibling renamed over it) or, the first time, by
// creating it; both end the sleep. The folder's other files (the other inboxes, the lock and
// claim files every reader and writer makes) are read off the watch and ignored, so a reader's
// own lock file never wakes it.
//
// Order that misses no message: drain() the events, read the inbox, then sleep(): a write after
// the drain leaves an event for the sleep. A watch that cannot be made (no inotify, a folder
// that is not there yet) reports itself invalid; the caller then polls on a timer.
//
// One thread uses a watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/file_io.h"

namespace engine::tools::teams {

enum class InboxWake : std::uint8_t {
  InboxChanged = 0,
  Woken = 1,     // the other descriptor turned readable
  TimedOut = 2,
  Unwatched = 3, // the watch is gone (its folder removed or moved): make a new one
};

class InboxWatch {
 public:
  explicit InboxWatch(std::string_view inboxPath);

  [[nodiscard]] bool valid() const noexcept { return watch_ >= 0; }
  // Discards the events queued so far; true when one of them was about the inbox.
  bool drain();
  // Sleeps until the inbox changes, `wakeFd` (when not negative) turns readable or timeoutMs
  // passes (none: no limit).
  [[nodiscard]] InboxWake sleep(int wakeFd, std::optional<std::uint64_t> timeoutMs);

 private:
  // Reads the queued events: true when one was about the inbox; `gone` when the watch ended.
  bool readEvents(bool& gone);

  support::UniqueFd inotify_;
  int watch_ = -1;
  std::string name_;
};

}  // namespace engine::tools::teams
