/*
 * Splits a language server's byte stream into message bodies and writes the header that precedes a
 * body going the other way. scanLspFrame judges the bytes from the start of one frame and keeps no
 * state, so LspFrameReader::next can call it again on the same growing bytes until a frame is
 * whole. Between scans, next either moves consumed_ past finished bytes or has readMore fetch a
 * chunk, after waitReadable has given the stop check its say. Whichever step ends the stream
 * records the reason in end_, and the loop in next runs only while that is None.
 */
#include "engine/lsp/lsp_framing.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/support/text.h"

namespace engine::lsp {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr int kWaitSliceMs = 10;
constexpr int kStopCheckEveryMs = 100;

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isContentLength(std::string_view name) noexcept {
  constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

// The length the first Content-Length line of a header block announces; none when no line
// names it or its value is not a decimal number.
std::optional<std::uint64_t> announcedLength(std::string_view block) noexcept {
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    // The last line of a block has no "\r\n" left, so eol is npos here and substr takes the whole
    // rest.
    const std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!isContentLength(trimBlanks(line.substr(0, colon)))) continue;
    auto value = support::parseUnsignedDecimal(trimBlanks(line.substr(colon + 1)));
    // A bad first length decides the matter: "Content-Length: five" followed by "Content-Length:
    // 5" gives none, not 5.
    if (!value) return std::nullopt;
    return *value;
  }
  return std::nullopt;
}

}  // namespace

std::string formatLspHeader(std::size_t bodyLength) {
  return fmt::format("Content-Length: {}\r\n\r\n", bodyLength);
}

LspFrameScan scanLspFrame(std::string_view bytes) noexcept {
  LspFrameScan scan;
  const std::size_t end = bytes.find(kHeaderEnd);
  if (end == std::string_view::npos) {
    scan.kind = bytes.size() > kLspMaxHeaderBytes ? LspFrameScan::Kind::HeaderTooLong
                                                  : LspFrameScan::Kind::NeedMore;
    return scan;
  }
  // For "Content-Length: 5\r\n\r\n" the end is found at 17, so the header takes 21 bytes. It is at
  // least 4 even for a bare blank line, so skipping a block always moves the reader forward.
  scan.headerBytes = end + kHeaderEnd.size();
  const auto length = announcedLength(bytes.substr(0, end));
  if (!length) {
    scan.kind = LspFrameScan::Kind::SkipHeader;
    return scan;
  }
  // Compared at 64 bits, before the length is narrowed to size_t below.
  if (*length > kLspMaxBodyBytes) {
    scan.kind = LspFrameScan::Kind::BodyTooLarge;
    return scan;
  }
  scan.bodyBytes = static_cast<std::size_t>(*length);
  // Subtracting cannot wrap, since the header was found inside bytes. With a 21-byte header and
  // length 5, 25 buffered bytes leave 4, so one more is needed.
  scan.kind = bytes.size() - scan.headerBytes < scan.bodyBytes ? LspFrameScan::Kind::NeedMore
                                                               : LspFrameScan::Kind::Message;
  return scan;
}

LspFrameReader::LspFrameReader(int fd, std::function<bool()> stopCheck)
    : fd_(fd), stopCheck_(std::move(stopCheck)) {}

std::optional<std::string_view> LspFrameReader::next() {
  while (end_ == LspReaderEnd::None) {
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    const LspFrameScan scan = scanLspFrame(pending);
    switch (scan.kind) {
      case LspFrameScan::Kind::Message:
        // Only the offset moves; the bytes stay in buffer_, which keeps the returned view valid
        // until a later readMore erases them. Two frames from one read are handed out by two calls
        // without a second read.
        consumed_ += scan.headerBytes + scan.bodyBytes;
        return pending.substr(scan.headerBytes, scan.bodyBytes);
      case LspFrameScan::Kind::SkipHeader:
        consumed_ += scan.headerBytes;
        break;
      case LspFrameScan::Kind::HeaderTooLong:
        end_ = LspReaderEnd::HeaderTooLong;
        break;
      case LspFrameScan::Kind::BodyTooLarge:
        end_ = LspReaderEnd::BodyTooLarge;
        break;
      // The result can be dropped: when readMore fails it has set end_, and the loop condition
      // sees that.
      case LspFrameScan::Kind::NeedMore:
        (void)readMore();
        break;
    }
  }
  return std::nullopt;
}

bool LspFrameReader::waitReadable() {
  if (!stopCheck_) return true;
  if (stopCheck_()) {
    end_ = LspReaderEnd::Stopped;
    return false;
  }
  int idleMs = 0;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, kWaitSliceMs);
    // Data, a hang-up or an error: the read that follows tells which.
    if (r > 0) return true;
    // Other poll errors also go on to the read, so a failure is reported from one place. An
    // interrupted wait counts as a full slice, so the check may come early but not be put off by
    // signals.
    if (r < 0 && errno != EINTR) return true;
    idleMs += kWaitSliceMs;
    if (idleMs >= kStopCheckEveryMs) {
      idleMs = 0;
      if (stopCheck_()) {
        end_ = LspReaderEnd::Stopped;
        return false;
      }
    }
  }
}

bool LspFrameReader::readMore() {
  try {
    // Consumed frames leave the buffer before it grows: the move happens once per read at most,
    // and never while one large body is still arriving (it starts at the front by then).
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    const std::size_t used = buffer_.size();
    const std::size_t needed = used + kLspReadChunkBytes;
    // Reserves half as much again to keep a large body from reallocating at each chunk: an empty
    // buffer needs 8192 and asks for 12416.
    if (needed > buffer_.capacity()) buffer_.reserve(needed + needed / 2 + 128);
    if (!waitReadable()) return false;
    // Room for one chunk, then back to what the read brought; the capacity is there already,
    // so neither resize allocates.
    buffer_.resize(needed);
    ssize_t got;
    do {
      got = ::read(fd_, buffer_.data() + used, kLspReadChunkBytes);
    } while (got < 0 && errno == EINTR);
    // Runs before the result is judged, so a failed or empty read leaves no filler bytes behind.
    buffer_.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) {
      end_ = LspReaderEnd::ReadFailed;
      return false;
    }
    if (got == 0) {
      // Bytes of an unfinished frame are not handed out; the stream just ends.
      end_ = LspReaderEnd::EndOfStream;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    end_ = LspReaderEnd::OutOfMemory;
    return false;
  } catch (const std::length_error&) {
    end_ = LspReaderEnd::OutOfMemory;
    return false;
  }
}

}  // namespace engine::lsp
