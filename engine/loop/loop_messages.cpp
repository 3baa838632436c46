/*
 * Appends text to a shared transcript, turns a configured path into an absolute one and drains a
 * descriptor into a string. The three routines are independent and keep no state between calls.
 * Each catches a failed allocation and returns it as OutOfMemory, so callers handle one kind of
 * error and no bad_alloc escapes.
 */
#include "engine/loop/loop_messages.h"

#include <cerrno>
#include <mutex>
#include <new>

#include <unistd.h>

#include "engine/support/logger.h"

namespace engine::loop {
namespace {

constexpr std::size_t kReadChunk = 65536;

bool isAbsolute(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

}  // namespace

std::expected<void, Error> appendTextMessage(providers::Transcript& transcript, bool assistant,
                                             std::string_view text) {
  try {
    providers::TranscriptMessage message;
    message.blocks.push_back(providers::ContentBlock::text(std::string(text)));
    message.assistant = assistant;
    // The message is complete before the lock is taken, so readers wait only for the append. The
    // generation moves under the same lock, after push_back succeeded, so it never counts a
    // message that isn't there.
    std::unique_lock guard(transcript.lock);
    transcript.messages.push_back(std::move(message));
    ++transcript.generation;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> resolveStorePath(std::string_view path,
                                                   std::string_view stateRoot) {
  try {
    if (isAbsolute(path)) return std::string(path);
    std::string joined;
    if (stateRoot.empty()) {
      joined = path;
    } else if (path.empty()) {
      joined = stateRoot;
    } else {
      joined.reserve(stateRoot.size() + 1 + path.size());
      joined.append(stateRoot);
      // "/state" and "/state/" both give "/state/kg/store.kg" for "kg/store.kg". back() is valid
      // because the root is not empty in this branch.
      if (joined.back() != '/') joined.push_back('/');
      joined.append(path);
    }
    // Also catches the case where both parts are empty.
    if (!isAbsolute(joined)) return std::unexpected(Error::RelativeStorePath);
    support::logCallSite("kg", support::LogLevel::Warn,
                         "relative store path {} resolved against the state root: {}", path,
                         joined);
    return joined;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> readFdToEnd(int fd, std::uint64_t maxBytes) {
  try {
    std::string bytes;
    for (;;) {
      const std::size_t used = bytes.size();
      // Grows by a full chunk to read into, then cuts back to what arrived. An interrupted read
      // has to undo the growth too, or zero bytes would stay in the result.
      bytes.resize(used + kReadChunk);
      const ssize_t n = ::read(fd, bytes.data() + used, kReadChunk);
      if (n < 0 && errno == EINTR) {
        bytes.resize(used);
        continue;
      }
      if (n < 0) return std::unexpected(Error::ReadError);
      bytes.resize(used + static_cast<std::size_t>(n));
      if (n == 0) break;
      // Checked after each chunk, so the buffer can pass the limit by up to one chunk before the
      // read is given up.
      if (bytes.size() > maxBytes) return std::unexpected(Error::FileTooLarge);
    }
    bytes.shrink_to_fit();
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::loop
