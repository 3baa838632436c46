// The "Content-Length" framing of language-server messages, both ways.
//
// A frame is a header block ended by an empty line ("\r\n\r\n") and a body of exactly the
// announced length. Header lines are split at "\r\n"; the first line whose name (before its
// first ":", blanks and tabs trimmed) is "Content-Length" in any ASCII case gives the length as
// a decimal number; every other line is ignored, so a "Content-Type" line before or after the
// length is accepted. A header block without a usable length is skipped and the bytes after it
// are read as a new frame.
//
// Limits, since the peer is another program: more than 8192 bytes without the end of a header
// block, or a length above 64 MiB, end the stream; nothing is resynchronised after that.
//
// LspFrameReader reads one descriptor in chunks of up to 8192 bytes into one growing buffer
// and hands out each body in turn. It belongs to one thread (the client's reader thread).
//
//   LspFrameReader reader(fd, [&] { return stopping.load(); });
//   while (auto body = reader.next()) handle(*body);  // *body valid until the next call
//   // reader.end() says why it stopped
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engine::lsp {

inline constexpr std::size_t kLspMaxHeaderBytes = 8192;
inline constexpr std::uint64_t kLspMaxBodyBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kLspReadChunkBytes = 8192;

// "Content-Length: <n>\r\n\r\n".
[[nodiscard]] std::string formatLspHeader(std::size_t bodyLength);

// What the buffered bytes from the start of a frame hold.
struct LspFrameScan {
  enum class Kind : std::uint8_t {
    NeedMore,    // no complete frame yet
    Message,     // a frame: the body starts at headerBytes and is bodyBytes long
    SkipHeader,  // a header block without a usable length: drop headerBytes and scan again
    HeaderTooLong,  // more than 8192 bytes without the end of a header block
    BodyTooLarge,   // the announced length is above 64 MiB
  };
  Kind kind = Kind::NeedMore;
  std::size_t headerBytes = 0;  // the header block with its empty line
  std::size_t bodyBytes = 0;
};

// Looks at the bytes from the start of one frame; pure.
[[nodiscard]] LspFrameScan scanLspFrame(std::string_view bytes) noexcept;

// Why a reader stopped handing out bodies.
enum class LspReaderEnd : std::uint8_t {
  None,           // still reading
  EndOfStream,    // the peer closed its side
  ReadFailed,     // a read or wait failed
  Stopped,        // the stop check answered true
  HeaderTooLong,  // see LspFrameScan
  BodyTooLarge,
  OutOfMemory,    // the buffer could not grow
};

class LspFrameReader {
 public:
  // With a stop check, reads are preceded by waits of 10 ms and the check is asked before the
  // first wait and after every 100 ms without data; without one, reads block. The descriptor
  // stays the caller's.
  explicit LspFrameReader(int fd, std::function<bool()> stopCheck = {});

  // The next body, valid until the next call; none once the stream has ended (then always).
  [[nodiscard]] std::optional<std::string_view> next();

  [[nodiscard]] LspReaderEnd end() const noexcept { return end_; }

 private:
  // Appends what one read brings; false (with end_ set) when the stream ends.
  bool readMore();
  bool waitReadable();

  int fd_;
  std::function<bool()> stopCheck_;
  std::string buffer_;
  std::size_t consumed_ = 0;  // where the next unparsed frame starts
  LspReaderEnd end_ = LspReaderEnd::None;
};

}  // namespace engine::lsp
