/*
 * Turns the front of a received buffer into a RequestHead, or says why it cannot. parseRequestHead
 * first looks for the empty line that ends the head, then cuts the bytes before it at each CRLF;
 * the first line goes to parseRequestLine, the later ones to parseField. Both fill the same head
 * with views, so the caller's bytes must outlive the result. A single refused line makes the whole
 * head Invalid.
 */
#include "platform/http/request_head.h"

#include <algorithm>

namespace platform::http {
namespace {

bool isTokenChar(char c) noexcept {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
  // the cast keeps the ranges below true to the byte values.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only and ignores the locale, so bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseRequestLine(std::string_view line, RequestHead& head) noexcept {
  const std::size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  // The target ends at the second space and the version takes all that follows. "GET /a b
  // HTTP/1.1" thus gives the version "b HTTP/1.1", ten bytes long, which the size check below
  // refuses.
  const std::size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  head.method = line.substr(0, a);
  head.target = line.substr(a + 1, b - a - 1);
  head.version = line.substr(b + 1);
  if (!isToken(head.method) || head.target.empty()) return false;
  for (char c : head.target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const std::string_view v = head.version;
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

bool parseField(std::string_view line, RequestHead& head) {
  // front() needs a line that is not empty; parseRequestHead tests for that before it calls.
  if (line.front() == ' ' || line.front() == '\t') return false;  // obsolete line folding
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  // The name is not trimmed, so "Host : a" yields "Host " and is refused for its space.
  if (!isToken(name)) return false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  head.headers.push_back({name, value});
  return true;
}

}  // namespace

// A field sent with an empty value gives an empty view, not nullopt. Repeated fields show only
// through count().
std::optional<std::string_view> RequestHead::find(std::string_view name) const {
  for (const HeaderView& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const HeaderView& h) { return equalsIgnoringCase(h.name, name); }));
}

std::expected<RequestHead, RequestHeadError> parseRequestHead(std::string_view bytes, std::size_t maxBytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > maxBytes) {
    // A bare LF, a NUL or any byte a head cannot hold already decides, without waiting.
    const std::string_view seen = bytes.substr(0, std::min(bytes.size(), maxBytes));
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == '\0' || (seen[i] == '\n' && (i == 0 || seen[i - 1] != '\r'))) {
        return std::unexpected(RequestHeadError::Invalid);
      }
    }
    // With exactly maxBytes read and no end in sight, more input could not help, so that is
    // already TooLarge.
    return std::unexpected(bytes.size() >= maxBytes ? RequestHeadError::TooLarge : RequestHeadError::Incomplete);
  }
  RequestHead head;
  head.length = end + 4;
  // Since the remainder always ends in CRLF, the search in the loop cannot miss and eol + 2 stays
  // in range. For "GET / HTTP/1.1" and its empty line, end is 14, length 18 and rest 16 bytes.
  std::string_view rest = bytes.substr(0, end + 2);  // every line keeps its CRLF
  bool first = true;
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // Catches a CR or LF that is not part of a pair: "A: 1\r\r\n" leaves a line ending in CR.
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return std::unexpected(RequestHeadError::Invalid);
    }
    if (first) {
      if (!parseRequestLine(line, head)) return std::unexpected(RequestHeadError::Invalid);
      first = false;
    } else if (line.empty() || !parseField(line, head)) {
      return std::unexpected(RequestHeadError::Invalid);
    }
  }
  return head;
}

}  // namespace platform::http
