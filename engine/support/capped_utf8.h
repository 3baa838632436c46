// Text streamed in pieces into a buffer of bounded size that never ends inside a UTF-8
// character: the unfinished last character of a piece waits in a Utf8Carry until the next piece
// completes it, and once a byte had to be dropped (the cap, or a buffer that could not grow) the
// buffer is marked truncated and takes nothing more. Background jobs and teammates keep their
// streamed model text this way.
//
//   appendCappedUtf8(job.output, kCap, job.outputTruncated, job.pending, piece);
//   ...
//   flushCappedUtf8(job.output, kCap, job.outputTruncated, job.pending);  // the stream ended
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::support {

// The bytes of a character that the text so far ends inside.
struct Utf8Carry {
  std::array<char, 4> bytes{};
  std::uint8_t count = 0;
};

// Appends the held bytes, then `text`, to `out` under `cap` bytes. A character the cap cuts is
// dropped whole and `truncated` set; an unfinished character at the end moves to `carry`.
// Nothing happens once `truncated` is set.
void appendCappedUtf8(std::string& out, std::size_t cap, bool& truncated, Utf8Carry& carry,
                      std::string_view text);

// Appends the held bytes as they are, for a stream that ended inside a character; `truncated`
// is set when they do not fit.
void flushCappedUtf8(std::string& out, std::size_t cap, bool& truncated, Utf8Carry& carry);

}  // namespace engine::support
