/*
 * Collects the pieces of a warning line in a fixed buffer and hands them to stdio in blocks. The
 * writer's error is sticky: once set, later appends and flushes return it and send nothing more.
 * The whole line goes out under the stream's lock, so warnings from several threads do not mix.
 */
#include "ui/frame/scene/canvas_frame_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ui::frame {

namespace {

int writeOut(CanvasLogWriter& w) noexcept {
  if (w.error != 0 || w.used == 0) return w.error;
  // Cleared first, so that a stale errno is not taken for this write's error.
  errno = 0;
  const std::size_t n = std::fwrite(w.buffer, 1, w.used, w.stream);
  if (n != w.used) w.error = errno != 0 ? errno : EIO;
  w.used = 0;
  return w.error;
}

}  // namespace

int appendCanvasLog(CanvasLogWriter& w, std::string_view text) noexcept {
  while (w.error == 0 && !text.empty()) {
    // A full buffer is written only when more text comes: starting empty, 300 bytes go in as 128,
    // 128 and 44, and the last 44 wait for the flush.
    if (w.used == sizeof w.buffer && writeOut(w) != 0) break;
    const std::size_t take = std::min(text.size(), sizeof w.buffer - w.used);
    std::memcpy(w.buffer + w.used, text.data(), take);
    w.used += take;
    text.remove_prefix(take);
  }
  return w.error;
}

int flushCanvasLog(CanvasLogWriter& w) noexcept {
  if (writeOut(w) != 0) return w.error;
  errno = 0;
  if (std::fflush(w.stream) != 0) w.error = errno != 0 ? errno : EIO;
  return w.error;
}

int writeCanvasFrameLogScope(CanvasLogWriter& w, std::string_view scope) noexcept {
  if (appendCanvasLog(w, w.colour ? "(\x1b[2m" : "(") != 0) return w.error;
  if (appendCanvasLog(w, scope) != 0) return w.error;
  return appendCanvasLog(w, w.colour ? "\x1b[0m)" : ")");
}

int writeCanvasFrameWarning(std::FILE* stream, std::string_view message) noexcept {
  CanvasLogWriter w{stream, ::isatty(::fileno(stream)) == 1, {}};
  ::flockfile(stream);
  // Each piece goes only while nothing failed: an error abandons the rest of the line.
  if (appendCanvasLog(w, w.colour ? "\x1b[33mwarning\x1b[0m" : "warning") == 0 &&
      writeCanvasFrameLogScope(w, kCanvasFrameLogScope) == 0 && appendCanvasLog(w, ": ") == 0 &&
      appendCanvasLog(w, message) == 0 && appendCanvasLog(w, "\n") == 0)
    (void)flushCanvasLog(w);
  ::funlockfile(stream);
  return w.error;
}

}  // namespace ui::frame
