#include "ui/session_journal/member_mask.h"

namespace ui {
namespace {

std::size_t backslashesBefore(const std::uint8_t* b, std::size_t at) noexcept {
  std::size_t n = 0;
  while (at > n && b[at - n - 1] == '\\') ++n;
  return n;
}

// The quote at `at` in the form's quoting: plain (escaped = false) a '"' after an even number of
// backslashes; inside a JSON string a '"' after one backslash, itself after an even number.
bool quoteAt(const std::uint8_t* b, std::size_t length, std::size_t at, bool escaped) noexcept {
  if (at >= length || b[at] != '"') return false;
  const std::size_t n = backslashesBefore(b, at);
  return escaped ? n % 4 == 1 : n % 2 == 0;
}

std::size_t skipSpaces(const std::uint8_t* b, std::size_t length, std::size_t at) noexcept {
  while (at < length && (b[at] == ' ' || b[at] == '\t' || b[at] == '\n' || b[at] == '\r')) ++at;
  return at;
}

}  // namespace

std::size_t maskJsonStringMembers(std::uint8_t* bytes, std::size_t length,
                                  std::span<const std::string_view> memberNames) noexcept {
  std::size_t masked = 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  for (const std::string_view name : memberNames) {
    if (name.empty()) continue;
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
      if (at == 0 || bytes[at - 1] != '"') continue;
      const bool escaped = backslashesBefore(bytes, at - 1) % 2 == 1;
      if (!quoteAt(bytes, length, at - 1, escaped)) continue;
      std::size_t p = at + name.size();
      if (escaped) {
        if (p + 1 >= length || bytes[p] != '\\') continue;
        ++p;
      }
      if (!quoteAt(bytes, length, p, escaped)) continue;
      p = skipSpaces(bytes, length, p + 1);
      if (p >= length || bytes[p] != ':') continue;
      p = skipSpaces(bytes, length, p + 1);
      if (escaped) {
        if (p >= length || bytes[p] != '\\') continue;
        ++p;
      }
      if (!quoteAt(bytes, length, p, escaped)) continue;
      const std::size_t start = p + 1;
      std::size_t end = start;
      while (end < length && !quoteAt(bytes, length, end, escaped)) ++end;
      // Up to the closing quote (its escaping backslash inside a string), or the end of what is
      // recorded when the value runs past it.
      const std::size_t stop = end < length && escaped ? end - 1 : end;
      for (std::size_t i = start; i < stop; ++i) bytes[i] = '*';
      if (stop > start) ++masked;
    }
  }
  return masked;
}

}  // namespace ui
