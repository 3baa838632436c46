/*
 * Walks the text one character at a time, copying each character in which no secret begins and
 * writing stars where one does. A mask runs from the start of that character to the end of the
 * furthest-reaching match. Output stops at the first character or mask that does not fit whole.
 */
#include "app/tasks/runtime/redaction.h"

#include <cstring>

namespace app {
namespace {

// The length of the character starting at `p`: the sequence its first byte announces, a byte
// that starts none counting as one, never past the end.
std::size_t characterLength(std::string_view text, std::size_t p) noexcept {
  const auto b = static_cast<unsigned char>(text[p]);
  std::size_t n = 1;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) n = 3;
  else if (b >= 0xF0 && b <= 0xF4) n = 4;
  return n < text.size() - p ? n : text.size() - p;
}

bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

RedactedCopy redactSecretInText(char* out, std::uint64_t capacity, std::string_view text,
                                std::string_view secret) noexcept {
  RedactedCopy r;
  if (text.empty()) return r;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t c = characterLength(text, p);
    std::size_t end = 0;
    if (!secret.empty()) {
      // Each byte of the character is tried as a start, and the furthest end wins: for secret C3
      // C3 in C3 C3 C3 z, starts 0 and 1 end at 2 and 3, so three bytes are masked.
      for (std::size_t start = p; start < p + c; ++start) {
        if (text.size() - start >= secret.size() && std::memcmp(text.data() + start, secret.data(), secret.size()) == 0) {
          end = start + secret.size() > end ? start + secret.size() : end;
        }
      }
    }
    if (end == 0) {
      if (c > capacity - r.written) break;
      std::memcpy(out + r.written, text.data() + p, c);
      r.written += c;
      p += c;
      continue;
    }
    while (end < text.size() && isContinuation(text[end])) ++end;
    const std::uint64_t stars = end - p < 3 ? end - p : 3;
    if (stars > capacity - r.written) break;
    std::memset(out + r.written, '*', stars);
    r.written += stars;
    r.redacted = true;
    p = end;
  }
  r.truncated = p < text.size();
  return r;
}

}  // namespace app
