/*
 * Takes a WWW-Authenticate value apart in three steps that feed each other: scanBearerChallenge
 * cuts out the Bearer part, parseBearerChallenge reads its quoted parameters, and
 * parseScopeParameter turns the scope text into a list. The first two return views and allocate
 * nothing, so the header text must stay alive until the scopes are copied. Only the last step
 * takes memory.
 */
#include "app/oauth/bearer.h"

#include <algorithm>
#include <new>

namespace app::oauth {
namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isAlnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The sizes are compared first because std::equal reads as many bytes from b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t skipBlanks(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

std::size_t tokenEnd(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && isAlnum(s[i])) ++i;
  return i;
}

// Where the Bearer challenge that starts at `start` ends: before the first comma that is
// followed by a scheme token (a token, blanks, then the end or a byte other than '=').
std::size_t bearerEnd(std::string_view value, std::size_t start) noexcept {
  std::size_t comma = value.find(',', start);
  while (comma != std::string_view::npos) {
    // In `Bearer a="1", Basic realm="r"` the comma is at 12, the token runs from 14 to 19, and the
    // byte after the blank is 'r', so the challenge ends at 12. In `, b = "2"` that byte is '=',
    // which marks a parameter. In `, resource_metadata=` the token stops at '_', which is no
    // blank, so the search goes on.
    const std::size_t t = skipBlanks(value, comma + 1);
    const std::size_t e = tokenEnd(value, t);
    if (e > t && e < value.size() && isBlank(value[e])) {
      const std::size_t after = skipBlanks(value, e);
      if (after == value.size() || value[after] != '=') return comma;
    }
    comma = value.find(',', comma + 1);
  }
  return value.size();
}

}  // namespace

bool isScopeToken(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxScopeTokenBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && c != '"' && c != '\\';
  });
}

std::optional<std::string_view> scanBearerChallenge(std::string_view value) noexcept {
  std::size_t i = 0;
  for (;;) {
    while (i < value.size() && (isBlank(value[i]) || value[i] == ',')) ++i;
    const std::size_t e = tokenEnd(value, i);
    // No token here means the end of the value or a byte, such as a quote, that can't begin a
    // scheme.
    if (e == i) return std::nullopt;
    if (equalsIgnoringCase(value.substr(i, e - i), "bearer")) {
      // The scheme word stays in the result, since parseBearerChallenge checks for it again.
      return trimBlanks(value.substr(i, bearerEnd(value, e) - i));
    }
    // Another scheme: try again after its next comma. If a parameter follows there, its name is
    // compared with "bearer" and passed over in the same way.
    const std::size_t comma = value.find(',', e);
    if (comma == std::string_view::npos) return std::nullopt;
    i = comma + 1;
  }
}

std::expected<BearerChallenge, Error> parseBearerChallenge(std::string_view text) noexcept {
  const auto invalid = std::unexpected(Error::InvalidChallenge);
  // Measured before trimming, so outer blanks count towards the limit.
  if (text.empty() || text.size() > kMaxChallengeBytes) return invalid;
  text = trimBlanks(text);
  if (text.size() < 6 || !equalsIgnoringCase(text.substr(0, 6), "bearer")) return invalid;
  BearerChallenge out;
  std::size_t i = 6;
  if (i < text.size() && isAlnum(text[i])) return invalid;  // "Bearerx" is another scheme
  i = skipBlanks(text, i);
  while (i < text.size()) {
    const std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return invalid;
    // Blanks before the '=' are trimmed from the name, but the quote must follow the '=' directly.
    // Names other than the two below are ignored once their value has passed the same checks.
    const std::string_view name = trimBlanks(text.substr(i, eq - i));
    if (eq + 1 >= text.size() || text[eq + 1] != '"') return invalid;
    const std::size_t close = text.find('"', eq + 2);
    if (close == std::string_view::npos) return invalid;
    // For `scope="ab"` eq is 5 and close is 9, which leaves 9 - 5 - 2 = 2 bytes.
    const std::string_view value = text.substr(eq + 2, close - eq - 2);
    // The search for the closing quote knows no escapes: `"a\"b"` would be cut to `a\`, and the
    // backslash left in it gives the refusal.
    if (value.find('\\') != std::string_view::npos) return invalid;
    if (equalsIgnoringCase(name, "scope")) {
      if (out.scope) return invalid;
      out.scope = value;
    } else if (equalsIgnoringCase(name, "resource_metadata")) {
      if (out.resource_metadata) return invalid;
      out.resource_metadata = value;
    }
    i = skipBlanks(text, close + 1);
    if (i == text.size()) break;
    if (text[i] != ',') return invalid;
    // A trailing comma is accepted: i reaches the end here and the loop stops.
    i = skipBlanks(text, i + 1);
  }
  return out;
}

std::expected<std::pmr::vector<std::pmr::string>, Error> parseScopeParameter(std::string_view value,
                                                                            std::pmr::memory_resource* memory) {
  // The pieces are checked before anything is copied, so a refused value takes no memory.
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t space = value.find(' ', start);
    const std::string_view piece = value.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    // An empty value is one empty piece and fails here, as does the middle piece of "a  b". The
    // count is tested before it grows, so the 128th piece passes and the 129th doesn't.
    if (!isScopeToken(piece) || count == kMaxScopes) return std::unexpected(Error::InvalidChallenge);
    ++count;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  try {
    std::pmr::vector<std::pmr::string> scopes(memory);
    // Reserving the exact count makes the list a single block that never regrows.
    scopes.reserve(count);
    for (std::size_t start = 0;;) {
      const std::size_t space = value.find(' ', start);
      // The pmr vector hands its memory resource on to each string it builds.
      scopes.emplace_back(value.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // Strings compare by unsigned bytes (char_traits<char>::compare is memcmp).
    std::sort(scopes.begin(), scopes.end());
    // After sorting, equal scopes are neighbours, so comparing adjacent pairs finds every repeat.
    if (std::adjacent_find(scopes.begin(), scopes.end()) != scopes.end()) return std::unexpected(Error::InvalidChallenge);
    return scopes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::oauth
