/*
 * Turns inotify events on a folder into a yes or no about one file name in it. The constructor
 * splits the path and opens the descriptor; readEvents empties the event queue for both drain,
 * which never waits, and sleep, which polls first. When the watch ends, both close the descriptor
 * and set watch_ to -1, so valid() stays false and the object has to be replaced.
 */
#include "engine/tools/teams/inbox_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/support/clock.h"

namespace engine::tools::teams {
namespace {

// The events that end a write of a mailbox: its replacement, its creation, an in-place write
// closed; and the end of the watch itself.
constexpr std::uint32_t kInboxEvents =
    IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

InboxWatch::InboxWatch(std::string_view inboxPath) {
  const std::size_t slash = inboxPath.rfind('/');
  if (slash == std::string_view::npos) return;
  name_ = std::string(inboxPath.substr(slash + 1));
  const std::string folder(slash == 0 ? std::string_view("/") : inboxPath.substr(0, slash));
  inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) return;
  // The folder is watched, not the file: a rename puts a new inode under the name, and a watch on
  // the old inode would miss every later write.
  watch_ = ::inotify_add_watch(inotify_.get(), folder.c_str(), kInboxEvents | IN_ONLYDIR);
  if (watch_ < 0) inotify_.reset();
}

bool InboxWatch::readEvents(bool& gone) {
  bool changed = false;
  // Big enough for several events with names of a full NAME_MAX.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue ends the loop with EAGAIN instead of
    // waiting.
    if (n <= 0) return changed;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;  // events were lost: look
      // These bits concern the watched folder itself or the watch, not the inbox file.
      if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        gone = true;
        changed = true;
        continue;
      }
      if (event.len != 0 && std::string_view(name, ::strnlen(name, event.len)) == name_) changed = true;
    }
  }
}

bool InboxWatch::drain() {
  if (!valid()) return false;
  bool gone = false;
  const bool changed = readEvents(gone);
  if (gone) {
    inotify_.reset();
    watch_ = -1;
  }
  return changed;
}

InboxWake InboxWatch::sleep(int wakeFd, std::optional<std::uint64_t> timeoutMs) {
  if (!valid()) return InboxWake::Unwatched;
  const std::uint64_t deadline = timeoutMs ? support::nowMonotonicMs() + *timeoutMs : 0;
  for (;;) {
    int wait = -1;
    if (timeoutMs) {
      const std::uint64_t now = support::nowMonotonicMs();
      if (now >= deadline) return InboxWake::TimedOut;
      // The cap of 2^30 ms, about 12 days, keeps the value a positive int; a longer wait goes
      // round the loop again.
      wait = static_cast<int>(std::min<std::uint64_t>(deadline - now, 1u << 30));
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return InboxWake::Unwatched;
    if (r == 0) continue;  // the deadline is checked above
    // The wake descriptor wins when both are ready; inbox events then stay queued for the next
    // call.
    if (wakeFd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return InboxWake::Woken;
    bool gone = false;
    const bool changed = readEvents(gone);
    if (gone) {
      inotify_.reset();
      watch_ = -1;
      return InboxWake::Unwatched;
    }
    if (changed) return InboxWake::InboxChanged;
  }
}

}  // namespace engine::tools::teams
