#include "engine/mcp/mcp_stdio.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/support/clock.h"
#include "engine/support/spawn.h"
#include "engine/tools/capture/pipe_write.h"

namespace engine::mcp {

namespace {

constexpr std::size_t kCompactAfterBytes = 4096;
constexpr int kPollSliceMs = 100;

bool deadlinePassed(const McpSession& session) noexcept {
  return session.deadlineMs && support::tickMillis() >= *session.deadlineMs;
}

// Writes all of `bytes`, a short write going on from where it stopped.
std::expected<void, Error> writeAll(McpSession& session, std::string_view bytes) {
  while (!bytes.empty()) {
    if (deadlinePassed(session)) return std::unexpected(Error::Timeout);
    std::size_t wrote = 0;
    if (session.nonBlockingInput) {
      auto n = tools::writePipeWithDeadline(session.inputFd, bytes, session.deadlineMs);
      if (!n) return std::unexpected(n.error());
      wrote = *n;
    } else {
      const ssize_t n = ::write(session.inputFd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(Error::WriteFailed);
      wrote = static_cast<std::size_t>(n);
    }
    bytes.remove_prefix(wrote);
  }
  return {};
}

// Consumes the pending bytes up to `lineFeed` and the line feed itself.
void consumeThrough(McpSession& session, std::size_t lineFeed) {
  session.scan = lineFeed + 1;
  if (session.scan >= session.pending.size()) {
    session.pending.clear();
    session.scan = 0;
  } else if (session.scan > kCompactAfterBytes) {
    session.pending.erase(0, session.scan);
    session.scan = 0;
  }
}

// The wait before a read: with an abort flag or a deadline, slices of at most 100 ms until the
// output is readable.
std::expected<void, Error> waitBeforeRead(McpSession& session) {
  if (session.abortFlag == nullptr && !session.deadlineMs) return {};
  while (true) {
    if (support::abortRequested(session.abortFlag)) return std::unexpected(Error::Aborted);
    if (deadlinePassed(session)) return std::unexpected(Error::Timeout);
    if (waitMcpPipeReadable(session)) return {};
  }
}

// One read(2) after the wait; 0 at the end of the output.
std::expected<std::size_t, Error> readSome(McpSession& session, char* buffer, std::size_t size) {
  if (auto waited = waitBeforeRead(session); !waited) return std::unexpected(waited.error());
  while (true) {
    const ssize_t n = ::read(session.outputFd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking output with nothing in it: wait for it as a blocking read would.
      pollfd p{session.outputFd, POLLIN, 0};
      (void)::poll(&p, 1, kPollSliceMs);
      if (auto waited = waitBeforeRead(session); !waited) return std::unexpected(waited.error());
      continue;
    }
    return std::unexpected(Error::ReadFailed);
  }
}

}  // namespace

std::expected<void, Error> sendMcpStdioMessage(McpSession& session, std::string_view message) {
  // The session's descriptors may come from a program the engine did not start: a closed
  // reader must fail the write (EPIPE), not end the process.
  support::ignoreSigpipeOnce();
  if (auto body = writeAll(session, message); !body) return body;
  return writeAll(session, "\n");
}

bool waitMcpPipeReadable(const McpSession& session) noexcept {
  pollfd p{session.outputFd, POLLIN, 0};
  const std::int64_t start = support::tickMillis();
  while (true) {
    const std::int64_t left = kPollSliceMs - (support::tickMillis() - start);
    if (left <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return true;  // readable, hung up, in error, or not pollable at all
    return false;
  }
}

std::expected<void, Error> readMcpStdioMessage(McpSession& session, tools::ToolCaptureSpool& spool) {
  bool any = false;
  if (session.scan < session.pending.size()) {
    const std::string_view rest = std::string_view(session.pending).substr(session.scan);
    const std::size_t k = rest.find('\n');
    if (k != std::string_view::npos) {
      if (auto a = tools::appendToolCaptureSpool(spool, rest.substr(0, k)); !a) return a;
      consumeThrough(session, session.scan + k);
      return {};
    }
    if (auto a = tools::appendToolCaptureSpool(spool, rest); !a) return a;
    any = !rest.empty();
    session.pending.clear();
    session.scan = 0;
  }
  std::array<char, kMcpStdioReadBytes> buffer;
  while (true) {
    auto n = readSome(session, buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (any) return {};  // a last line without a line feed
      return std::unexpected(Error::EndOfStream);
    }
    const std::string_view got(buffer.data(), *n);
    const std::size_t k = got.find('\n');
    if (k != std::string_view::npos) {
      if (auto a = tools::appendToolCaptureSpool(spool, got.substr(0, k)); !a) return a;
      session.pending.append(got.substr(k + 1));
      session.scan = 0;
      return {};
    }
    if (auto a = tools::appendToolCaptureSpool(spool, got); !a) return a;
    any = true;
  }
}

std::expected<std::string, Error> readMcpStdioMessageInMemory(McpSession& session) {
  std::size_t searched = session.scan;
  // Reads go straight into the pending text. The first asks for a few KiB (small messages leave
  // little behind to carry); each read that still finds no line feed doubles the next one, up
  // to kMcpStdioLongReadBytes, so a reply of megabytes takes few reads and no second copy.
  std::size_t want = kMcpStdioMemoryReadBytes;
  while (true) {
    const std::size_t k = session.pending.find('\n', searched);
    if (k != std::string::npos) {
      if (session.scan == 0 && k + 1 == session.pending.size()) {
        // The message is all the pending text holds: it is handed over, not copied.
        std::string message = std::move(session.pending);
        message.resize(k);
        session.pending = std::string();
        session.scan = 0;
        return message;
      }
      std::string message = session.pending.substr(session.scan, k - session.scan);
      consumeThrough(session, k);
      return message;
    }
    searched = session.pending.size();
    const std::size_t at = session.pending.size();
    if (at + want > session.pending.capacity()) {
      const std::size_t needed = at + want;
      session.pending.reserve(needed + needed / 2 + 128);
    }
    std::expected<std::size_t, Error> n = 0;
    session.pending.resize_and_overwrite(at + want, [&](char* bytes, std::size_t) {
      n = readSome(session, bytes + at, want);
      return at + (n ? *n : 0);
    });
    want = std::min(want * 2, kMcpStdioLongReadBytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (session.scan < session.pending.size()) {
        std::string message = session.pending.substr(session.scan);
        session.pending.clear();
        session.scan = 0;
        return message;
      }
      return std::unexpected(Error::EndOfStream);
    }
    if (session.pending.size() - session.scan > kMcpStdioMaxMemoryLine) {
      // Bytes past a line feed in this read belong to the next message: the line is too long
      // only when its own bytes pass the limit.
      const std::size_t lf = session.pending.find('\n', at);
      if (lf != std::string::npos && lf - session.scan <= kMcpStdioMaxMemoryLine) continue;
      session.pending.clear();
      session.pending.shrink_to_fit();
      session.scan = 0;
      return std::unexpected(Error::ResponseTooLarge);
    }
  }
}

}  // namespace engine::mcp
