/*
 * Turns the text printed by a check into case records, either from JUnit XML or from plain summary
 * lines. For XML, parseJUnitReport walks the output with one forward position: it cuts out a start
 * tag, reads its attributes, scans the body for outcome elements and resumes after the closing
 * tag. The chosen element's message and inner text are entity-decoded before they are stored. The
 * helpers pass views into the caller's text or into a local string, so whatever must last is
 * copied into the record. There is no shared state, and cut input ends a scan instead of raising
 * an error.
 */
#include "engine/context/junit.h"

#include <array>
#include <cstdint>

#include "engine/support/text.h"

namespace engine::context {
namespace {

using support::trimAnyOf;

// Holds the attribute name plus the two bytes of =" after it, so the longest name that fits is 64
// - 2 = 62 bytes.
constexpr std::size_t kKeyBuffer = 64;

// The decimal code point of "#NNN" (after the "#"), or none.
std::optional<std::uint32_t> decimalReference(std::string_view digits) noexcept {
  // One plus sign is dropped before the underscore check, so "+65" gives 65 while "+_65" is
  // refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also prevents overflow: the value is at most 1,114,111 before the
    // next step, so it can reach only 11,141,119, well within 32 bits.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// Where each key first starts the tag or follows a space or a tab (npos when it does not). One
// walk over the tag's bytes serves every key.
template <std::size_t N>
void firstKeyPositions(std::string_view tag, const std::array<std::string_view, N>& keys,
                       std::array<std::size_t, N>& at) noexcept {
  at.fill(std::string_view::npos);
  std::size_t found = 0;
  const auto check = [&](std::size_t p) {
    for (std::size_t k = 0; k < N; ++k) {
      const std::string_view key = keys[k];
      // The length test must come first: it keeps tag[p] in range, even for an empty tag. Keys
      // must not be empty, because key[0] is read. A position already recorded is kept, so the
      // first match wins.
      if (at[k] == std::string_view::npos && tag.size() - p >= key.size() && tag[p] == key[0] &&
          tag.compare(p, key.size(), key) == 0) {
        at[k] = p;
        ++found;
      }
    }
  };
  check(0);
  // Stops once every key is found. Writing i + 1 < size instead of i < size - 1 avoids wrapping
  // around on an empty tag.
  for (std::size_t i = 0; found < N && i + 1 < tag.size(); ++i) {
    if (tag[i] == ' ' || tag[i] == '\t') check(i + 1);
  }
}

// The quoted value after the key at `at`: none without a closing quote, empty past the capacity.
std::optional<std::string_view> valueAt(std::string_view tag, std::size_t at, std::size_t keySize,
                                        std::size_t capacity) noexcept {
  if (at == std::string_view::npos) return std::nullopt;
  // For <t name="abcd" the key is at 3 and is 6 bytes long, so the value starts at 9 and the quote
  // is found at 13. The 4-byte result passes a capacity of 4; one byte more would read as empty.
  const std::size_t valueStart = at + keySize;
  const std::size_t valueEnd = tag.find('"', valueStart);
  if (valueEnd == std::string_view::npos) return std::nullopt;
  const std::string_view value = tag.substr(valueStart, valueEnd - valueStart);
  if (value.size() > capacity) return std::string_view{};
  return value;
}

// The open text has no ">" so that it matches with or without attributes; the close text is
// complete.
struct Element {
  std::string_view open;   // "<" + name
  std::string_view close;  // "</" + name + ">"
  std::uint8_t status;
};

// In the order in which they decide a case.
constexpr std::array<Element, 3> kElements{{
    {"<skipped", "</skipped>", kCaseSkipped},
    {"<failure", "</failure>", kCaseFailed},
    {"<error", "</error>", kCaseFailed},
}};

constexpr std::string_view kCaseOpen = "<testcase";
constexpr std::string_view kCaseClose = "</testcase>";
// The order is fixed: parseJUnitReport reads index 0 as the name and index 1 as the classname. The
// opening quote is part of the key, so a match ends right where the value begins.
constexpr std::array<std::string_view, 2> kCaseKeys{"name=\"", "classname=\""};

// One pass over a case's body from `from`: where the body ends ("</testcase>", or the end of
// the output) and where each outcome element first starts in it.
struct BodyScan {
  std::size_t end = std::string_view::npos;
  std::array<std::size_t, kElements.size()> first{std::string_view::npos, std::string_view::npos,
                                                  std::string_view::npos};
};

// The end is an offset into the whole output, but the element positions are relative to `from`, so
// they index the body that the caller cuts out. With from = 100 and "<failure" at 130, first[1] is
// 30.
BodyScan scanBody(std::string_view output, std::size_t from) noexcept {
  BodyScan scan;
  std::size_t at = output.find('<', from);
  while (at != std::string_view::npos) {
    const std::string_view rest = output.substr(at);
    if (rest.starts_with(kCaseClose)) {
      scan.end = at;
      return scan;
    }
    for (std::size_t k = 0; k < kElements.size(); ++k) {
      if (scan.first[k] == std::string_view::npos && rest.starts_with(kElements[k].open)) {
        scan.first[k] = at - from;
      }
    }
    at = output.find('<', at + 1);
  }
  return scan;
}

// Fills the case's status, message and detail from the element that starts at `start` in the
// body.
void readOutcomeElement(std::string_view body, std::size_t start, const Element& e, CheckCase& c) {
  c.status = e.status;
  std::size_t tagEnd = body.find('>', start);
  // A tag cut off before its ">" runs to the end of the body; its message can still be read, and
  // the inner text is then empty.
  if (tagEnd == std::string_view::npos) tagEnd = body.size();
  const std::string_view tag = body.substr(start, tagEnd - start);
  if (auto message = xmlAttributeValue(tag, "message", kMessageAttributeCapacity)) {
    c.message = decodeXmlEntities(*message);
  }
  const std::size_t innerStart = tagEnd < body.size() ? tagEnd + 1 : body.size();
  std::size_t innerEnd = body.find(e.close, tagEnd);
  // Without a closing tag, as in a self-closing element, the inner text runs to the end of the
  // body.
  if (innerEnd == std::string_view::npos) innerEnd = body.size();
  const std::string inner =
      decodeXmlEntities(body.substr(innerStart, innerEnd > innerStart ? innerEnd - innerStart : 0));
  // The result is a view into `inner`, which dies on return, so it has to be copied.
  c.detail = std::string(lastMarkedSourceLine(inner));
}

}  // namespace

std::optional<std::string_view> xmlAttributeValue(std::string_view tag, std::string_view name,
                                                  std::size_t capacity) noexcept {
  // Must precede the copy loop, which would otherwise write past the buffer.
  if (name.size() + 2 > kKeyBuffer) return std::nullopt;
  std::array<char, kKeyBuffer> keyBytes{};
  for (std::size_t i = 0; i < name.size(); ++i) keyBytes[i] = name[i];
  keyBytes[name.size()] = '=';
  keyBytes[name.size() + 1] = '"';
  const std::array<std::string_view, 1> key{std::string_view(keyBytes.data(), name.size() + 2)};
  std::array<std::size_t, 1> at{};
  firstKeyPositions(tag, key, at);
  // The key buffer is needed only for the search; the returned view points into the caller's tag.
  return valueAt(tag, at[0], key[0].size(), capacity);
}

std::string decodeXmlEntities(std::string_view text) {
  std::string out;
  // Enough for the whole result, since no replacement is longer than the reference it replaces.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain runs are copied whole; only an "&" is looked at.
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp;
    const std::size_t semi = text.find(';', i + 1);
    if (semi != std::string_view::npos) {
      // Decoded text is not read again: "&amp;lt;" becomes "&lt;" and stays so.
      const std::string_view entity = text.substr(i + 1, semi - i - 1);
      char plain = '\0';
      if (entity == "quot") plain = '"';
      else if (entity == "amp") plain = '&';
      else if (entity == "lt") plain = '<';
      else if (entity == "gt") plain = '>';
      else if (entity == "apos") plain = '\'';
      if (plain != '\0') {
        out.push_back(plain);
        i = semi + 1;
        continue;
      }
      if (entity.starts_with('#')) {
        if (auto cp = decimalReference(entity.substr(1))) {
          support::appendUtf8(out, *cp);
          i = semi + 1;
          continue;
        }
      }
    }
    // Not a known reference: only the "&" is copied and the search resumes one byte later, so in
    // "&&amp;" the second "&" is still decoded.
    out.push_back('&');
    ++i;
  }
  return out;
}

std::string_view lastMarkedSourceLine(std::string_view text) noexcept {
  std::string_view found;
  std::size_t start = 0;
  // With <= the loop also visits the empty line after a final newline; it ends because start then
  // becomes size + 1.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimAnyOf(text.substr(start, end - start), " \t\r");
    if (line.size() > 1 && line.front() == '>') found = trimAnyOf(line.substr(1), " \t");
    start = end + 1;
  }
  return found;
}

std::vector<CheckCase> parseJUnitReport(std::string_view output) {
  std::vector<CheckCase> cases;
  // Counting the start tags first costs one more scan and spares the list's regrowth, which would
  // move every case record (four texts each) again and again.
  std::size_t starts = 0;
  for (std::size_t at = output.find(kCaseOpen); at != std::string_view::npos;
       at = output.find(kCaseOpen, at + kCaseOpen.size())) {
    ++starts;
  }
  // An upper bound: a start tag that is cut off is counted above but gives no record.
  cases.reserve(starts);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = output.find(kCaseOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = output.find('>', open);
    if (close == std::string_view::npos) break;
    // Leaves out the ">" but keeps the "/" of a self-closing tag.
    const std::string_view tag = output.substr(open, close - open);
    CheckCase& c = cases.emplace_back();
    std::array<std::size_t, 2> at{};
    firstKeyPositions(tag, kCaseKeys, at);
    if (auto name = valueAt(tag, at[0], kCaseKeys[0].size(), kCaseAttributeCapacity)) c.name = *name;
    if (auto cls = valueAt(tag, at[1], kCaseKeys[1].size(), kCaseAttributeCapacity)) c.classname = *cls;
    if (output[close - 1] == '/') {
      pos = close + 1;
    } else {
      const std::size_t bodyStart = close + 1;
      const BodyScan scan = scanBody(output, bodyStart);
      const std::string_view body = output.substr(
          bodyStart, scan.end == std::string_view::npos ? std::string_view::npos : scan.end - bodyStart);
      // kElements decides, not the position in the body: with "<failure" at 0 and "<skipped" at
      // 40, the case is skipped. With none of them, the status stays as it was built.
      for (std::size_t k = 0; k < kElements.size(); ++k) {
        if (scan.first[k] == std::string_view::npos) continue;
        readOutcomeElement(body, scan.first[k], kElements[k], c);
        break;
      }
      // An unclosed body has used up the rest of the output, so the next search finds nothing and
      // the loop ends.
      pos = scan.end == std::string_view::npos ? output.size() : scan.end + kCaseClose.size();
    }
  }
  return cases;
}

std::vector<CheckCase> parsePlainTextCases(std::string_view output) {
  std::vector<CheckCase> cases;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    // Advanced before the tests below, so that each `continue` still moves on to the next line.
    start = end + 1;
    if (line.size() > 6 && line.starts_with("FAILED ")) {
      std::string_view name = line.substr(7);
      // The first " - " ends the name, so a reason may contain more of them.
      if (const std::size_t dash = name.find(" - "); dash != std::string_view::npos) {
        name = name.substr(0, dash);
      }
      cases.push_back(CheckCase{std::string(trimAnyOf(name, " \r")), {}, {}, {}, kCaseFailed});
      continue;
    }
    if (line.size() < 2) continue;
    // The leading space matters: a summary line that begins with "SKIPPED" does not match through
    // that word.
    const std::size_t skipped = line.find(" SKIPPED");
    if (line.find("::") != std::string_view::npos && skipped != std::string_view::npos) {
      cases.push_back(
          CheckCase{std::string(trimAnyOf(line.substr(0, skipped), " \r")), {}, {}, {}, kCaseSkipped});
    }
  }
  return cases;
}

}  // namespace engine::context
