#include "engine/skills/skill_yaml.h"

#include <new>
#include <unordered_set>
#include <utility>

#include "engine/support/text.h"

// Divisions of this file: the line view; scanners for quoted text and flow brackets; the quoted
// scalar decoder; the flow collection parser; the block reader (mapping, sequence, nested and
// inline values, block and plain scalars); the two entry points.

namespace engine::skills {

const YamlNode* YamlNode::find(std::string_view key) const noexcept {
  if (kind != YamlKind::Mapping) return nullptr;
  for (const YamlMapEntry& e : entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

namespace {

using Result = std::expected<YamlNode, Error>;

std::unexpected<Error> invalid() { return std::unexpected(Error::InvalidYaml); }

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// True when c is one of the bytes of `set` (a NUL byte never is).
bool oneOf(char c, std::string_view set) noexcept { return set.find(c) != std::string_view::npos; }

std::string_view trimLeft(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimBoth(std::string_view s) noexcept { return trimRight(trimLeft(s)); }

// Nothing but blanks, or blanks and then a comment.
bool onlyBlanksOrComment(std::string_view s) noexcept {
  s = trimLeft(s);
  return s.empty() || s.front() == '#';
}

// ---------------------------------------------------------------------------------------------
// The line view

// One input line: its bytes without the line feed and trailing carriage returns, the count of
// leading spaces, the content without leading and trailing blanks, and whether a tab follows the
// leading spaces. A sequence item re-read at its own column changes indent and content.
struct YamlLine {
  std::string_view raw;
  std::size_t indent = 0;
  std::string_view content;
  bool tab = false;
};

YamlLine makeLine(std::string_view raw) noexcept {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  YamlLine line;
  line.raw = raw;
  while (line.indent < raw.size() && raw[line.indent] == ' ') ++line.indent;
  line.tab = line.indent < raw.size() && raw[line.indent] == '\t';
  line.content = trimBoth(raw);
  return line;
}

std::vector<YamlLine> splitLines(std::string_view text) {
  std::vector<YamlLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    lines.push_back(makeLine(text.substr(start, lf - start)));
    start = lf + 1;
  }
  return lines;
}

bool isSequenceItem(std::string_view content) noexcept {
  return content == "-" || (content.size() >= 2 && content[0] == '-' && isBlank(content[1]));
}

// A continuation of a plain scalar that reads like a mapping entry.
bool looksLikeMappingEntry(std::string_view content) noexcept {
  return content.find(": ") != std::string_view::npos || content.find(":\t") != std::string_view::npos ||
         (!content.empty() && content.back() == ':');
}

// The text up to a comment (a "#" after a blank), without trailing blanks.
std::string_view cutComment(std::string_view t) noexcept {
  for (std::size_t i = 1; i < t.size(); ++i)
    if (t[i] == '#' && isBlank(t[i - 1])) {
      t = t.substr(0, i);
      break;
    }
  return trimRight(t);
}

// ---------------------------------------------------------------------------------------------
// Scanners

// The index of the quote that closes the quoted text starting at s[start], or npos: inside
// double quotes a backslash escapes the next byte, inside single quotes a doubled quote is one.
std::size_t findQuoteEnd(std::string_view s, std::size_t start) noexcept {
  const char quote = s[start];
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    if (quote == '"') {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i;
      }
    } else if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
      } else {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

// Finds where a quoted scalar closes over text that grows by whole lines: each call resumes
// where the previous one stopped, so a scalar over many lines is scanned once.
class QuoteScan {
 public:
  explicit QuoteScan(char quote) noexcept : quote_(quote) {}
  std::optional<std::size_t> advance(std::string_view s) noexcept {
    for (; pos_ < s.size(); ++pos_) {
      const char c = s[pos_];
      if (quote_ == '"') {
        if (c == '\\') {
          ++pos_;  // may step past the end: then the line feed joined next is the escaped byte
        } else if (c == '"') {
          return pos_;
        }
      } else if (c == '\'') {
        if (pos_ + 1 < s.size() && s[pos_ + 1] == '\'') {
          ++pos_;
        } else {
          return pos_;  // at the end a line feed would follow, so the quote closes
        }
      }
    }
    return std::nullopt;
  }

 private:
  char quote_;
  std::size_t pos_ = 1;
};

// findFlowCollectionEnd, resumable in the same way: the index of the bracket that closes the
// collection opened at s[0], skipping quoted text and counting nested brackets. A quote opens
// quoted text only where a value may start (after an opening bracket, a comma or a colon), so
// an apostrophe inside a plain word stays a plain byte.
class FlowScan {
 public:
  std::optional<std::size_t> advance(std::string_view s) noexcept {
    for (; pos_ < s.size(); ++pos_) {
      const char c = s[pos_];
      if (quote_ != 0) {
        if (quote_ == '"') {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            quote_ = 0;
          }
        } else if (c == '\'') {
          if (pos_ + 1 < s.size() && s[pos_ + 1] == '\'') {
            ++pos_;
          } else {
            quote_ = 0;
          }
        }
        valueStart_ = false;
        continue;
      }
      if ((c == '"' || c == '\'') && valueStart_) {
        quote_ = c;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth_;
        valueStart_ = true;
      } else if (c == ']' || c == '}') {
        if (--depth_ == 0) return pos_;
        valueStart_ = false;
      } else if (c == ',' || c == ':') {
        valueStart_ = true;
      } else if (!isBlank(c) && c != '\n') {
        valueStart_ = false;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  char quote_ = 0;
  bool escape_ = false;
  bool valueStart_ = true;
};

// ---------------------------------------------------------------------------------------------
// Quoted scalars

std::optional<std::uint32_t> readHex(std::string_view s, std::size_t at, std::size_t digits) noexcept {
  if (at + digits > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = s[i];
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
  }
  return value;
}

// The code point of a one-letter escape, or none for a letter YAML does not define.
std::optional<std::uint32_t> simpleEscape(char e) noexcept {
  switch (e) {
    case '0': return 0x00;
    case 'a': return 0x07;
    case 'b': return 0x08;
    case 't':
    case '\t': return 0x09;
    case 'n': return 0x0A;
    case 'v': return 0x0B;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case 'e': return 0x1B;
    case ' ': return 0x20;
    case '"': return 0x22;
    case '/': return 0x2F;
    case '\\': return 0x5C;
    case 'N': return 0x85;
    case '_': return 0xA0;
    case 'L': return 0x2028;
    case 'P': return 0x2029;
    default: return std::nullopt;
  }
}

// decodeYamlQuotedScalar: q holds the scalar with both its quotes. Line breaks fold (blanks
// around them go, one break becomes a space, n breaks n - 1 line feeds); blanks written by an
// escape are kept.
std::expected<std::string, Error> decodeYamlQuotedScalar(std::string_view q) {
  const char quote = q.front();
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t kept = 0;  // trailing-blank trimming stops here (escaped bytes stay)
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\n') {
      while (out.size() > kept && isBlank(out.back())) out.pop_back();
      std::size_t breaks = 0;
      while (i < body.size() && body[i] == '\n') {
        ++breaks;
        ++i;
        while (i < body.size() && isBlank(body[i])) ++i;
      }
      if (breaks == 1) {
        out += ' ';
      } else {
        out.append(breaks - 1, '\n');
      }
      kept = out.size();
      continue;
    }
    if (quote == '\'') {
      out += c;
      i += (c == '\'') ? 2 : 1;  // a quote inside the body is always doubled
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return invalid();
    const char e = body[i + 1];
    i += 2;
    if (e == '\n') {  // an escaped line break joins the next line without a separator
      while (i < body.size() && isBlank(body[i])) ++i;
      kept = out.size();
      continue;
    }
    std::optional<std::uint32_t> cp;
    if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      cp = readHex(body, i, digits);
      if (!cp) return invalid();
      i += digits;
      if (*cp >= 0x110000 || (*cp >= 0xD800 && *cp <= 0xDFFF)) return invalid();
    } else {
      cp = simpleEscape(e);
      if (!cp) return invalid();
    }
    support::appendUtf8(out, *cp);
    kept = out.size();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The reader

class YamlReader {
 public:
  explicit YamlReader(std::vector<YamlLine> lines) : lines_(std::move(lines)) {}

  Result document() {
    const YamlLine* first = nextContentLine();
    if (first == nullptr) return makeNode(YamlKind::Mapping, 1);
    const std::string_view c = first->content;
    if (first->tab || c.starts_with("---") || c.starts_with("%") || isSequenceItem(c)) return invalid();
    Result root = blockMapping(first->indent, 1);
    if (!root) return root;
    if (nextContentLine() != nullptr) return invalid();
    return root;
  }

  // Every node creation checks the depth and counts against the node limit.
  Result makeNode(YamlKind kind, std::size_t depth, std::string text = {}) {
    if (depth > kYamlMaxDepth || ++nodes_ > kYamlMaxNodes) return invalid();
    YamlNode node;
    node.kind = kind;
    node.text = std::move(text);
    return node;
  }

 private:
  struct KeyRead {
    std::string text;
    std::string_view rest;  // the line after the key's colon
  };

  // Skips blank and comment lines; the next line with content, or null at the end.
  const YamlLine* nextContentLine() noexcept {
    while (next_ < lines_.size()) {
      const YamlLine& l = lines_[next_];
      if (!l.content.empty() && l.content.front() != '#') return &l;
      ++next_;
    }
    return nullptr;
  }

  static std::expected<KeyRead, Error> readMappingKey(std::string_view c) {
    if (oneOf(c.front(), "!%&*,>?[{|@`")) return invalid();
    if (c.front() == '"' || c.front() == '\'') {
      const std::size_t close = findQuoteEnd(c, 0);
      if (close == std::string_view::npos || close + 1 >= c.size() || c[close + 1] != ':') return invalid();
      if (close + 2 < c.size() && !isBlank(c[close + 2])) return invalid();
      auto text = decodeYamlQuotedScalar(c.substr(0, close + 1));
      if (!text) return std::unexpected(text.error());
      return KeyRead{std::move(*text), c.substr(close + 2)};
    }
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == '#' && i > 0 && isBlank(c[i - 1])) return invalid();
      if (c[i] == ':' && (i + 1 == c.size() || isBlank(c[i + 1]))) {
        const std::string_view key = trimRight(c.substr(0, i));
        if (key.empty()) return invalid();
        return KeyRead{std::string(key), c.substr(i + 1)};
      }
    }
    return invalid();
  }

  // A sequence item's text that is itself a mapping entry (a plain key whose colon is followed
  // by a blank or the end, or a quoted key followed by a colon).
  static bool startsMappingEntry(std::string_view t) noexcept {
    if (t.empty() || oneOf(t.front(), "[{|>&!*")) return false;
    if (t.front() == '"' || t.front() == '\'') {
      const std::size_t close = findQuoteEnd(t, 0);
      return close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == ':';
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '#' && i > 0 && isBlank(t[i - 1])) return false;
      if (t[i] == ':' && (i + 1 == t.size() || isBlank(t[i + 1]))) return true;
    }
    return false;
  }

  Result blockMapping(std::size_t n, std::size_t depth) {
    Result map = makeNode(YamlKind::Mapping, depth);
    if (!map) return map;
    std::unordered_set<std::string> keys;
    while (const YamlLine* line = nextContentLine()) {
      if (line->indent < n) break;
      if (line->indent > n || line->tab) return invalid();
      if (isSequenceItem(line->content)) break;
      auto key = readMappingKey(line->content);
      if (!key) return std::unexpected(key.error());
      if (!keys.insert(key->text).second) return invalid();
      ++next_;
      const std::string_view rest = trimLeft(key->rest);
      Result value = (rest.empty() || rest.front() == '#') ? nestedValue(n, depth, true)
                                                          : inlineValue(rest, n, depth);
      if (!value) return value;
      map->entries.push_back(YamlMapEntry{std::move(key->text), std::move(*value)});
    }
    return map;
  }

  Result nestedValue(std::size_t n, std::size_t depth, bool sequenceAtSameIndent) {
    const YamlLine* line = nextContentLine();
    if (line != nullptr && line->indent > n) {
      return isSequenceItem(line->content) ? blockSequence(line->indent, depth + 1)
                                           : blockMapping(line->indent, depth + 1);
    }
    if (line != nullptr && line->indent == n && sequenceAtSameIndent && isSequenceItem(line->content))
      return blockSequence(n, depth + 1);
    return makeNode(YamlKind::Text, depth);
  }

  Result blockSequence(std::size_t n, std::size_t depth) {
    Result seq = makeNode(YamlKind::Sequence, depth);
    if (!seq) return seq;
    while (const YamlLine* line = nextContentLine()) {
      if (line->indent != n || !isSequenceItem(line->content)) break;
      if (line->tab) return invalid();
      const std::string_view item = trimLeft(line->content.substr(1));
      Result value;
      if (item.empty() || item.front() == '#') {
        ++next_;
        value = nestedValue(n, depth, false);
      } else if (startsMappingEntry(item) || isSequenceItem(item)) {
        // Re-read the line as if it began at the item's column, so that keys aligned with the
        // first one continue the same mapping.
        YamlLine& reread = lines_[next_];
        const auto column = static_cast<std::size_t>(item.data() - reread.raw.data());
        reread.indent = column;
        reread.content = item;
        reread.tab = false;
        value = isSequenceItem(item) ? blockSequence(column, depth + 1) : blockMapping(column, depth + 1);
      } else {
        ++next_;
        value = inlineValue(item, n, depth);
      }
      if (!value) return value;
      seq->items.push_back(std::move(*value));
    }
    return seq;
  }

  Result inlineValue(std::string_view t, std::size_t n, std::size_t depth) {
    switch (t.front()) {
      case '&':
      case '!':
      case '*': return invalid();
      case '"':
      case '\'': return quotedValue(t, depth);
      case '[':
      case '{': return flowValue(t, depth);
      case '|':
      case '>': return blockScalar(t, n, depth);
      default: return plainScalar(t, n, depth);
    }
  }

  // Appends the next line (after a line feed) to text that has not closed yet.
  bool appendNextLine(std::string& joined) {
    if (next_ >= lines_.size()) return false;
    joined += '\n';
    joined += lines_[next_].raw;
    ++next_;
    return true;
  }

  Result quotedValue(std::string_view t, std::size_t depth) {
    // The scalar runs to the end of its raw line: a trailing "\ " escape is no trailing blank.
    const YamlLine& line = lines_[next_ - 1];
    t = std::string_view(t.data(), static_cast<std::size_t>(line.raw.data() + line.raw.size() - t.data()));
    std::string joined(t);
    QuoteScan scan(t.front());
    std::optional<std::size_t> close = scan.advance(joined);
    while (!close) {
      if (!appendNextLine(joined)) return invalid();
      close = scan.advance(joined);
    }
    if (!onlyBlanksOrComment(std::string_view(joined).substr(*close + 1))) return invalid();
    auto text = decodeYamlQuotedScalar(std::string_view(joined).substr(0, *close + 1));
    if (!text) return std::unexpected(text.error());
    return makeNode(YamlKind::Text, depth, std::move(*text));
  }

  Result flowValue(std::string_view t, std::size_t depth);

  Result blockScalar(std::string_view header, std::size_t n, std::size_t depth) {
    const bool folded = header.front() == '>';
    enum class Chomp { Clip, Strip, Keep } chomp = Chomp::Clip;
    bool chompSeen = false;
    std::size_t indicator = 0;
    std::size_t i = 1;
    for (; i < header.size() && i <= 2; ++i) {
      const char c = header[i];
      if ((c == '-' || c == '+') && !chompSeen) {
        chomp = c == '-' ? Chomp::Strip : Chomp::Keep;
        chompSeen = true;
      } else if (c >= '1' && c <= '9' && indicator == 0) {
        indicator = static_cast<std::size_t>(c - '0');
      } else {
        break;
      }
    }
    const std::string_view after = header.substr(i);
    if (!after.empty() && !(isBlank(after.front()) && onlyBlanksOrComment(after))) return invalid();

    std::size_t blockIndent = n + indicator;
    if (indicator == 0) {
      std::size_t j = next_;
      while (j < lines_.size() && lines_[j].content.empty()) ++j;
      if (j == lines_.size() || lines_[j].indent <= n) return makeNode(YamlKind::Text, depth);
      blockIndent = lines_[j].indent;
    }
    std::vector<std::string_view> taken;  // an empty view stands for a blank line
    while (next_ < lines_.size()) {
      const YamlLine& l = lines_[next_];
      if (l.content.empty()) {
        taken.emplace_back();
      } else if (l.indent < blockIndent) {
        break;
      } else {
        taken.push_back(l.raw.substr(blockIndent));
      }
      ++next_;
    }
    std::size_t trailingBlank = 0;
    while (!taken.empty() && taken.back().empty()) {
      taken.pop_back();
      ++trailingBlank;
    }
    std::string out;
    for (std::size_t k = 0; k < taken.size(); ++k) {
      out += taken[k];
      if (k + 1 == taken.size()) break;
      const std::string_view a = taken[k], b = taken[k + 1];
      if (folded && !a.empty() && !b.empty() && !isBlank(a.front()) && !isBlank(b.front())) {
        out += ' ';
      } else if (!(folded && !a.empty() && b.empty())) {
        out += '\n';
      }
    }
    if (!taken.empty() && chomp != Chomp::Strip) out += '\n';
    if (chomp == Chomp::Keep) out.append(trailingBlank, '\n');
    return makeNode(YamlKind::Text, depth, std::move(out));
  }

  Result plainScalar(std::string_view t, std::size_t n, std::size_t depth) {
    std::string out(cutComment(t));
    std::size_t blanks = 0;
    for (std::size_t j = next_; j < lines_.size(); ++j) {
      const YamlLine& l = lines_[j];
      if (l.content.empty()) {
        ++blanks;
        continue;
      }
      if (l.indent <= n || l.content.front() == '#') break;
      if (looksLikeMappingEntry(l.content)) return invalid();
      if (blanks == 0) {
        out += ' ';
      } else {
        out.append(blanks, '\n');
      }
      out += cutComment(l.content);
      blanks = 0;
      next_ = j + 1;
    }
    return makeNode(YamlKind::Text, depth, std::move(out));
  }

  std::vector<YamlLine> lines_;
  std::size_t next_ = 0;
  std::size_t nodes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Flow collections

// parseYamlFlowCollection over the whole collection text. value(d) reads one value inside a
// collection of depth d: a text at d, a nested collection at d + 1.
class FlowParser {
 public:
  FlowParser(YamlReader& reader, std::string_view s) noexcept : reader_(reader), s_(s) {}

  Result collection(std::size_t parentDepth) {
    Result node = value(parentDepth);
    if (!node) return node;
    if (pos_ != s_.size()) return invalid();
    return node;
  }

 private:
  void skipSpace() noexcept {
    while (pos_ < s_.size() && (isBlank(s_[pos_]) || s_[pos_] == '\n')) ++pos_;
  }
  [[nodiscard]] bool at(char c) const noexcept { return pos_ < s_.size() && s_[pos_] == c; }

  Result value(std::size_t depth) {
    skipSpace();
    if (pos_ >= s_.size()) return invalid();
    const char c = s_[pos_];
    if (c == '!' || c == '&' || c == '*') return invalid();
    if (c == '[') return sequence(depth + 1);
    if (c == '{') return mapping(depth + 1);
    auto text = scalar();
    if (!text) return std::unexpected(text.error());
    return reader_.makeNode(YamlKind::Text, depth, std::move(*text));
  }

  // A quoted or plain scalar; a plain one ends before ",", "]", "}" or a colon that a blank, a
  // comma, a closing bracket or the end follows (so "{z:}" is a key without a value).
  std::expected<std::string, Error> scalar() {
    if (at('"') || at('\'')) {
      const std::size_t close = findQuoteEnd(s_, pos_);
      if (close == std::string_view::npos) return invalid();
      auto text = decodeYamlQuotedScalar(s_.substr(pos_, close + 1 - pos_));
      pos_ = close + 1;
      return text;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ',' || c == ']' || c == '}') break;
      if (c == ':' && (pos_ + 1 == s_.size() || oneOf(s_[pos_ + 1], " \t\n,]}"))) break;
      ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) return invalid();  // "[a,,b]": a value is missing
    return std::string(text);
  }

  // After an item: a comma (optionally before the closing bracket) or the closing bracket.
  // True when the collection has closed.
  std::expected<bool, Error> afterItem(char closing) {
    skipSpace();
    if (at(',')) {
      ++pos_;
      skipSpace();
      if (!at(closing)) return false;
    }
    if (!at(closing)) return invalid();
    ++pos_;
    return true;
  }

  Result sequence(std::size_t depth) {
    Result seq = reader_.makeNode(YamlKind::Sequence, depth);
    if (!seq) return seq;
    ++pos_;
    skipSpace();
    if (at(']')) {
      ++pos_;
      return seq;
    }
    for (;;) {
      Result item = value(depth);
      if (!item) return item;
      seq->items.push_back(std::move(*item));
      auto closed = afterItem(']');
      if (!closed) return std::unexpected(closed.error());
      if (*closed) return seq;
    }
  }

  Result mapping(std::size_t depth) {
    Result map = reader_.makeNode(YamlKind::Mapping, depth);
    if (!map) return map;
    std::unordered_set<std::string> keys;
    ++pos_;
    skipSpace();
    if (at('}')) {
      ++pos_;
      return map;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || oneOf(s_[pos_], "[{!&*")) return invalid();
      auto key = scalar();
      if (!key) return std::unexpected(key.error());
      if (key->empty()) return invalid();
      skipSpace();
      if (!at(':')) return invalid();
      ++pos_;
      skipSpace();
      Result val = (pos_ >= s_.size() || at(',') || at('}')) ? reader_.makeNode(YamlKind::Text, depth)
                                                             : value(depth);
      if (!val) return val;
      if (!keys.insert(*key).second) return invalid();
      map->entries.push_back(YamlMapEntry{std::move(*key), std::move(*val)});
      auto closed = afterItem('}');
      if (!closed) return std::unexpected(closed.error());
      if (*closed) return map;
    }
  }

  YamlReader& reader_;
  std::string_view s_;
  std::size_t pos_ = 0;
};

Result YamlReader::flowValue(std::string_view t, std::size_t depth) {
  std::string joined(t);
  FlowScan scan;
  std::optional<std::size_t> close = scan.advance(joined);
  while (!close) {
    if (!appendNextLine(joined)) return invalid();
    close = scan.advance(joined);
  }
  if (!onlyBlanksOrComment(std::string_view(joined).substr(*close + 1))) return invalid();
  FlowParser parser(*this, std::string_view(joined).substr(0, *close + 1));
  return parser.collection(depth);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<YamlNode, Error> parseYamlDocument(std::string_view text) {
  if (text.size() > kYamlMaxBytes || !support::isValidUtf8(text)) return invalid();
  try {
    YamlReader reader(splitLines(text));
    return reader.document();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::optional<bool> parseYamlBoolean(std::string_view text) noexcept {
  for (std::string_view word : {"true", "yes", "on", "1"})
    if (equalsIgnoringAsciiCase(text, word)) return true;
  for (std::string_view word : {"false", "no", "off", "0"})
    if (equalsIgnoringAsciiCase(text, word)) return false;
  return std::nullopt;
}

}  // namespace engine::skills
