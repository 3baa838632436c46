// json::parse and json::Document against a plain recursive-descent reader kept here, which
// follows the rules written at the top of parse.h byte by byte. Random documents, whole and
// broken at random offsets, must give the same value or the same refusal code and offset.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace platform::json {

// Only declared here; parse_test.cpp holds the definition, so both must be linked into the same
// program. Without a visible declaration gtest would print the error as raw bytes.
std::ostream& operator<<(std::ostream& os, const ParseError& e);

namespace {

using Code = ParseErrorCode;

// The reference reader: one pass, one byte at a time, recursion for nesting.
class ReferenceReader {
 public:
  // Keeps a view and not a copy, so the text must outlive the reader.
  ReferenceReader(std::string_view text, Limits limits) : t_(text), limits_(limits) {}

  // Good for one call per reader, as p_ is not set back. The size is checked before any byte is
  // read, so a text that is too large gets that refusal whatever else is wrong with it. Every
  // later refusal is thrown as a ParseError from however deep the recursion is and turned into the
  // result here.
  std::expected<Value, ParseError> read() {
    if (t_.size() > limits_.maxBytes) return std::unexpected(ParseError{Code::TooLarge, limits_.maxBytes});
    try {
      skipWhitespace();
      // The argument is the number of containers already open around the value, so the outermost
      // one starts at 0.
      Value v = value(0);
      skipWhitespace();
      // Any byte after the value is trailing content, ill-formed UTF-8 included: both rules
      // name the same byte, and the parsers report it by its place after the value.
      if (p_ < t_.size()) fail(Code::TrailingContent, p_);
      return v;
    } catch (const ParseError& e) {
      return std::unexpected(e);
    }
  }

 private:
  // Being noreturn, it lets callers leave out a return after a refusal, as value() does at its
  // end.
  [[noreturn]] static void fail(Code code, std::size_t at) { throw ParseError{code, at}; }

  // Goes through unsigned char because plain char may be signed, and 0x80 and above would then
  // compare as negative.
  [[nodiscard]] unsigned byte(std::size_t at) const { return static_cast<unsigned char>(t_[at]); }
  [[nodiscard]] bool atEnd() const { return p_ >= t_.size(); }
  // Has to come before a read of t_[p_] wherever the text may have ended, since a string_view does
  // not check its index. It also settles the offset for every text that stops early: "[1,2" gives
  // 4, its size.
  void needMore() const {
    if (atEnd()) fail(Code::UnexpectedEnd, t_.size());
  }

  void skipWhitespace() {
    while (!atEnd() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  // A byte that no rule expects here: ill-formed UTF-8 is named as such, anything else is
  // an unexpected character.
  [[noreturn]] void unexpected() const {
    // Needs a byte at p_, so callers rule out the end first. In "[\xC3\xA9]" the sequence is well
    // formed and the refusal is UnexpectedCharacter at 1; in "[1,\x80]" it is not, giving
    // InvalidUtf8 at 3.
    if (byte(p_) >= 0x80 && utf8Length(p_) == 0) fail(Code::InvalidUtf8, p_);
    fail(Code::UnexpectedCharacter, p_);
  }

  // The length of the well-formed UTF-8 sequence of two to four bytes starting at `at`, or 0.
  [[nodiscard]] std::size_t utf8Length(std::size_t at) const {
    const unsigned b0 = byte(at);
    std::size_t len = 0;
    // The range allowed for the second byte. Four lead bytes narrow it below; later bytes always
    // take the full 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII; they fall
    // through to the 0 below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
      // A sequence cut off by the end of the text counts as ill-formed, so the caller reports its
      // first byte and not an unexpected end.
      if (at + i >= t_.size()) return 0;
      const unsigned b = byte(at + i);
      if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
  }

  // Picks the rule from the first byte. Callers skip whitespace beforehand but need not check for
  // the end.
  Value value(std::size_t depth) {
    needMore();
    const char c = t_[p_];
    if (c == '[' || c == '{') {
      // Checked before the container is opened, so the offset is that of the bracket. With
      // maxDepth 1, "[[1]]" opens the outer array at depth 0 and is refused at the inner one,
      // offset 1.
      if (depth >= limits_.maxDepth) fail(Code::TooDeep, p_);
      return c == '[' ? array(depth + 1) : object(depth + 1);
    }
    if (c == '"') return Value(string());
    if (c == '-' || (c >= '0' && c <= '9')) return Value(number());
    if (c == 't') return literal("true", Value(true));
    if (c == 'f') return literal("false", Value(false));
    if (c == 'n') return literal("null", Value(nullptr));
    unexpected();
  }

  // Entered with p_ on '[' and left with p_ just past the matching ']'. The other readers keep the
  // same contract, starting on their first byte and stopping after their last.
  Value array(std::size_t depth) {
    Value out = Value::array();
    ++p_;
    skipWhitespace();
    needMore();
    // The empty array is settled before the loop, so that inside it a ']' straight after a comma
    // can only be a trailing comma.
    if (t_[p_] == ']') {
      ++p_;
      return out;
    }
    for (;;) {
      out.push(value(depth));
      skipWhitespace();
      needMore();
      if (t_[p_] == ']') {
        ++p_;
        return out;
      }
      if (t_[p_] != ',') unexpected();
      // Remembers the comma, since the fault is seen only at the bracket after it: "[1,2,]" is
      // noticed at 5 but reported at 4.
      const std::size_t comma = p_++;
      skipWhitespace();
      needMore();
      if (t_[p_] == ']') fail(Code::TrailingComma, comma);
    }
  }

  Value object(std::size_t depth) {
    Value::Object members;
    ++p_;
    skipWhitespace();
    needMore();
    if (t_[p_] == '}') {
      ++p_;
      return Value(std::move(members));
    }
    for (;;) {
      // At the top of each turn p_ is on a byte that exists and is not whitespace: the code before
      // the loop and the end of the previous turn both skip whitespace and call needMore().
      if (t_[p_] != '"') unexpected();
      const std::size_t keyAt = p_;
      std::string key = string();
      for (const Member& m : members) {
        if (m.key == key) fail(Code::DuplicateKey, keyAt);
      }
      skipWhitespace();
      needMore();
      if (t_[p_] != ':') unexpected();
      ++p_;
      skipWhitespace();
      Value v = value(depth);
      members.push_back(Member{std::move(key), std::move(v)});
      skipWhitespace();
      needMore();
      if (t_[p_] == '}') {
        ++p_;
        return Value(std::move(members));
      }
      if (t_[p_] != ',') unexpected();
      const std::size_t comma = p_++;
      skipWhitespace();
      needMore();
      if (t_[p_] == '}') fail(Code::TrailingComma, comma);
    }
  }

  // Writes the code point in one to four bytes, six bits to each byte after the first. For U+00E9
  // that is 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. string() replaces lone surrogates beforehand, so
  // none is encoded here.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hex digits after the "\u" whose backslash is at `backslash`.
  std::uint32_t hex4(std::size_t backslash) const {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t at = backslash + 2 + i;
      // Digits are looked at from left to right, so a bad digit before the end is reported as
      // InvalidEscape, and only a text that runs out among good digits gives UnexpectedEnd.
      if (at >= t_.size()) fail(Code::UnexpectedEnd, t_.size());
      const char h = t_[at];
      std::uint32_t d = 0;
      if (h >= '0' && h <= '9') {
        d = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fail(Code::InvalidEscape, backslash);
      }
      cp = cp * 16 + d;
    }
    return cp;
  }

  // True when a "\u" escape of a low surrogate starts at `at`.
  [[nodiscard]] bool lowSurrogateAt(std::size_t at) const {
    // This is a look ahead and must not refuse. hex4() throws on a short or bad escape, so the
    // length and the digits are checked before it is called; a malformed escape gives false here
    // and is reported by string() when it gets there itself.
    if (at + 6 > t_.size() || t_[at] != '\\' || t_[at + 1] != 'u') return false;
    for (std::size_t i = 2; i < 6; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(t_[at + i]))) return false;
    }
    const std::uint32_t cp = hex4(at);
    return cp >= 0xDC00 && cp <= 0xDFFF;
  }

  // The tests run from the closing quote through control bytes, plain ASCII and longer sequences,
  // so that by the end only a backslash is left.
  std::string string() {
    std::string out;
    ++p_;
    for (;;) {
      needMore();
      const unsigned c = byte(p_);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c < 0x20) fail(Code::ControlCharacter, p_);
      if (c < 0x80 && c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8Length(p_);
        if (len == 0) fail(Code::InvalidUtf8, p_);
        // Copies the checked sequence as it stands; its bytes need no decoding.
        out.append(t_.substr(p_, len));
        p_ += len;
        continue;
      }
      const std::size_t backslash = p_;
      // A backslash as the last byte has nothing to escape, so the text has ended too early and
      // the escape is not called invalid.
      if (p_ + 1 >= t_.size()) fail(Code::UnexpectedEnd, t_.size());
      const char e = t_[p_ + 1];
      p_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4(backslash);
          p_ = backslash + 6;
          // The second escape is consumed only when it completes a pair. Otherwise p_ stays in
          // front of it and the next turn of the loop reads it on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && lowSurrogateAt(p_)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p_) - 0xDC00);
            p_ += 6;
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // an unpaired surrogate
          }
          appendUtf8(out, cp);
          break;
        }
        default: fail(Code::InvalidEscape, backslash);
      }
    }
  }

  [[nodiscard]] bool digitAt() const { return !atEnd() && t_[p_] >= '0' && t_[p_] <= '9'; }

  // At least one digit, then all that follow.
  void digits() {
    // The order decides the code: "1e" has ended and gives UnexpectedEnd at 2, while "[1.]" has a
    // byte that is no digit and gives InvalidNumber at 3.
    needMore();
    if (!digitAt()) fail(Code::InvalidNumber, p_);
    while (digitAt()) ++p_;
  }

  Number number() {
    const std::size_t start = p_;
    // Tells how the number is written, not its value: 1.0 and 1E+2 are not integers here.
    bool integer = true;
    if (t_[p_] == '-') ++p_;
    needMore();
    // Nothing more is taken after a leading 0, so in "[01]" the 1 is left for the check at the end
    // of the number, which refuses it at 2.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      digits();
    }
    if (!atEnd() && t_[p_] == '.') {
      integer = false;
      ++p_;
      digits();
    }
    if (!atEnd() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (!atEnd() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      digits();
    }
    // A number-like byte right after a complete number breaks its syntax ("01", "1.2.3").
    if (!atEnd() && std::string_view("0123456789.eE+-").find(t_[p_]) != std::string_view::npos) fail(Code::InvalidNumber, p_);
    // The copy supplies the terminating NUL that strtod needs and the view lacks, and it is also
    // the text the Number keeps.
    std::string text(t_.substr(start, p_ - start));
    const double d = std::strtod(text.c_str(), nullptr);
    // Overflow gives an infinity of either sign and is reported at the start of the number, after
    // its syntax has passed. A number too small, such as 1e-400, does not become infinite and is
    // accepted.
    if (std::isinf(d)) fail(Code::NumberOutOfRange, start);
    return Number::fromText(std::move(text), d, integer);
  }

  // Compares byte by byte to find the exact offset: "[tru]" fails on the ']' at 4, and "fals" runs
  // out at 4. Bytes after a complete word are left to the caller, so "truex" ends as trailing
  // content.
  Value literal(std::string_view word, Value v) {
    for (char w : word) {
      needMore();
      if (t_[p_] != w) fail(Code::InvalidLiteral, p_);
      ++p_;
    }
    return v;
  }

  std::string_view t_;
  Limits limits_;
  // Offset of the next byte to read, and the place most refusals name.
  std::size_t p_ = 0;
};

// Random documents, written by hand so that every spelling the reader must handle appears.
class Generator {
 public:
  // The seed alone decides the whole sequence of documents and edits, so a failing run can be
  // repeated.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // A document; `objects` receives the offset just after each '{'.
  std::string document(std::vector<std::size_t>& objects) {
    // Only the output is cleared. Offsets are appended to `objects`, so the caller has to pass an
    // empty vector; they are offsets into the string returned.
    out_.clear();
    objects_ = &objects;
    ws();
    value(0);
    ws();
    return out_;
  }

  // n must not be 0. The test draws its edits and limits here too, from the same sequence as the
  // documents.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

 private:
  void ws() {
    // Three of the eight entries are empty, so about three gaps in eight have no whitespace. The
    // bound in below(8) has to match the table.
    static constexpr const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    out_ += kSpaces[below(8)];
  }

  void value(int depth) {
    // The first six picks are scalars and the last four containers. From depth 7 on only scalars
    // are drawn, which ends the recursion: at most seven containers are open at once.
    const std::uint32_t pick = below(depth < 7 ? 10 : 6);
    switch (pick) {
      case 0: out_ += "true"; break;
      case 1: out_ += below(2) ? "false" : "null"; break;
      case 2:
      case 3: number(); break;
      case 4:
      case 5: string(); break;
      case 6:
      case 7: array(depth); break;
      default: object(depth); break;
    }
  }

  void number() {
    static constexpr const char* kEdges[] = {
        "0", "-0", "1e308", "1e309", "-1e309", "1.7976931348623157e308", "4.9e-324", "1e-400",
        "-0.0", "123456789012345678901234567890", "-9223372036854775808", "9223372036854775807",
        "9223372036854775808", "18446744073709551615", "18446744073709551616", "1E+2", "2e-3",
        "0.5", "-12.5e-3", "10", "1.0", "3E07", "-1e+308"};
    // Half of the numbers sit at the edges of double, int64 and uint64. Some, such as 1e309, are
    // out of range, so even a document without edits may be refused.
    if (below(2)) {
      out_ += kEdges[below(std::size(kEdges))];
    } else {
      // Moves a 32-bit draw down by 2^31, giving -2147483648 to 2147483647.
      out_ += std::to_string(static_cast<std::int64_t>(rng_()) - (1LL << 31));
    }
  }

  void stringBody() {
    const std::uint32_t runs = below(6);
    for (std::uint32_t i = 0; i < runs; ++i) {
      switch (below(9)) {
        case 0: out_ += static_cast<char>('a' + below(26)); break;
        case 1: {
          static constexpr const char* kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
          out_ += kEscapes[below(8)];
          break;
        }
        case 2: {
          // Room for the six characters of an escape and the NUL. Values stay below 0xD800, so
          // they need no more than four digits and are never surrogates; those come from the two
          // cases after this one.
          char buf[8];
          std::snprintf(buf, sizeof buf, below(2) ? "\\u%04x" : "\\u%04X", below(0xD800));
          out_ += buf;
          break;
        }
        case 3: out_ += "\\ud83d\\ude00"; break;  // a pair
        case 4: out_ += below(2) ? "\\ud800" : "\\udfff"; break;  // unpaired
        case 5: out_ += "\xC3\xA9"; break;
        case 6: out_ += "\xE2\x82\xAC"; break;
        case 7: out_ += "\xF0\x9F\x98\x80"; break;
        default: out_ += "x y"; break;
      }
    }
  }

  void string() {
    out_ += '"';
    stringBody();
    out_ += '"';
  }

  void array(int depth) {
    out_ += '[';
    ws();
    const std::uint32_t n = below(4);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      ws();
      value(depth + 1);
      ws();
    }
    out_ += ']';
  }

  void object(int depth) {
    out_ += '{';
    // Recorded before any whitespace is written, so a member can be inserted right behind the
    // brace.
    objects_->push_back(out_.size());
    ws();
    const std::uint32_t n = below(4);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      ws();
      // Distinct keys: a counter, then any body.
      out_ += "\"k" + std::to_string(i) + "_";
      stringBody();
      out_ += '"';
      ws();
      out_ += ':';
      ws();
      value(depth + 1);
      ws();
    }
    out_ += '}';
  }

  std::mt19937 rng_;
  std::string out_;
  std::vector<std::size_t>* objects_ = nullptr;
};

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is written as \x5C, so that an escape in the output can't be confused with one
    // in the text.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out;
}

// Numbers compare by text in Value's ==; their doubles and exact integers must agree too.
bool sameNumbers(const Value& a, const Value& b) {
  // Meant for values that already compare equal with ==. That makes the lengths of arrays and
  // objects match, which the indexing into b below relies on; callers test == first.
  if (a.kind() != b.kind()) return false;
  if (const Number* x = a.asNumber()) {
    const Number* y = b.asNumber();
    // Compares bits and not values, because == on doubles would take -0.0 for 0.0.
    return std::bit_cast<std::uint64_t>(x->asDouble()) == std::bit_cast<std::uint64_t>(y->asDouble()) && x->asInt64() == y->asInt64() &&
           x->asUint64() == y->asUint64();
  }
  if (const Value::Array* xs = a.asArray()) {
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!sameNumbers((*xs)[i], (*b.asArray())[i])) return false;
    }
  }
  if (const Value::Object* xs = a.asObject()) {
    for (std::size_t i = 0; i < xs->size(); ++i) {
      if (!sameNumbers((*xs)[i].value, (*b.asObject())[i].value)) return false;
    }
  }
  return true;
}

// Empty when both parsers agree with the reference; otherwise what differs.
std::string disagreement(Document& doc, std::string_view text, const Limits& limits) {
  const auto want = ReferenceReader(text, limits).read();
  const auto viaParse = parse(text, limits);
  // The same Document is used for every text, so anything left over from an earlier parse, refused
  // ones included, would show up as a difference.
  const auto viaDocument = doc.parse(text, limits);
  auto describe = [](const auto& r) -> std::string {
    if (r) return "a value";
    return std::string(parseErrorName(r.error().code)) + "@" + std::to_string(r.error().offset);
  };
  std::string out;
  if (want) {
    if (!viaParse || !(*viaParse == *want) || !sameNumbers(*viaParse, *want)) {
      out += "parse: " + describe(viaParse) + (viaParse ? " (differs)" : "") + "; ";
    }
    if (!viaDocument) {
      out += "document: " + describe(viaDocument) + "; ";
    } else if (Value v = viaDocument->toValue(); !(v == *want) || !sameNumbers(v, *want)) {
      out += "document: a different value; ";
    }
  } else {
    // The check for a value has to come first, as error() may be called only on a refusal.
    if (viaParse || viaParse.error() != want.error()) out += "parse: " + describe(viaParse) + "; ";
    if (viaDocument || viaDocument.error() != want.error()) out += "document: " + describe(viaDocument) + "; ";
  }
  // The reference's own result is added only when something differs, so an empty string keeps its
  // meaning of full agreement.
  if (!out.empty()) out += "reference: " + describe(want);
  return out;
}

// Drops bytes one at a time while the parsers still disagree, for a small case to report.
std::string shrink(Document& doc, std::string text, const Limits& limits) {
  // Expects a text on which the parsers disagree. Each removal that keeps a disagreement restarts
  // the scan from the first byte, and the loop ends when no single byte can go. The disagreement
  // left may be another one than at the start.
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string less = text;
      less.erase(i, 1);
      if (!disagreement(doc, less, limits).empty()) {
        text = std::move(less);
        smaller = true;
        break;
      }
    }
  }
  return text;
}

TEST(JsonReferenceParse, ReferenceFollowsTheWrittenRules) {
  // The reader kept here must itself refuse as the rules say, or the comparison proves little.
  struct Case {
    std::string_view text;
    Code code;
    std::size_t offset;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", Code::DuplicateKey, 7},   {R"({"ab":1,"a\u0062":2})", Code::DuplicateKey, 8},
      {"[1,2,]", Code::TrailingComma, 4},            {"[1] x", Code::TrailingContent, 4},
      {"[1,2", Code::UnexpectedEnd, 4},              {"[01]", Code::InvalidNumber, 2},
      {"[1e400]", Code::NumberOutOfRange, 1},        {"[tru]", Code::InvalidLiteral, 4},
      {R"(["a\x"])", Code::InvalidEscape, 3},        {"[\"a\nb\"]", Code::ControlCharacter, 3},
      {"\"ab\xE2\x82\"", Code::InvalidUtf8, 3},      {"[1,\x80]", Code::InvalidUtf8, 3},
      {"[\xC3\xA9]", Code::UnexpectedCharacter, 1},  {"[1,]\xFF", Code::TrailingComma, 2},
      {"\xEF\xBB\xBF[]", Code::UnexpectedCharacter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_THAT(ReferenceReader(c.text, {}).read(), ErrorIs(ParseError{c.code, c.offset}));
  }
  // Limits get their own checks, since the table above runs with the defaults: the second bracket
  // is one level too deep, and the six bytes of "[1, 2]" exceed 5.
  EXPECT_THAT(ReferenceReader("[[1]]", {.maxDepth = 1}).read(), ErrorIs(ParseError{Code::TooDeep, 1}));
  EXPECT_THAT(ReferenceReader("[1, 2]", {.maxBytes = 5}).read(), ErrorIs(ParseError{Code::TooLarge, 5}));
  const auto v = ReferenceReader(R"(["\ud800x\ud83d\ude00"])", {}).read();
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v->asArray())[0].asString(), "\xEF\xBF\xBDx\xF0\x9F\x98\x80");
}

TEST(JsonReferenceParse, RandomDocumentsWholeAndBrokenAgreeWithTheReference) {
  Generator gen(20261227);
  Document doc;
  static constexpr char kStructural[] = "[]{}:,\"\\ -.eE0tn";
  static constexpr const char* kBadUtf8[] = {"\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                                            "\xC3"};
  int cases = 0, refused = 0, failures = 0;
  // Indexed by the number of the code, so it must have a slot for each ParseErrorCode.
  int seen[16] = {};  // refusals by code
  for (int round = 0; round < 2500 && failures < 5; ++round) {
    std::vector<std::size_t> objects;
    const std::string whole = gen.document(objects);
    Limits limits;
    // A quarter of the rounds allow 0 to 4 levels, which the generated documents often exceed.
    if (gen.below(4) == 0) limits.maxDepth = gen.below(5);
    // Draws 0 to size + 1, so the limit falls below, exactly at and just above the size of the
    // whole document.
    if (gen.below(10) == 0) limits.maxBytes = gen.below(static_cast<std::uint32_t>(whole.size()) + 2);

    // Each round tries the whole document and six broken copies, all under the same limits: 7
    // texts, or 17500 over 2500 rounds.
    std::vector<std::string> texts{whole};
    for (int m = 0; m < 6 && !whole.empty(); ++m) {
      std::string t = whole;
      const std::size_t at = gen.below(static_cast<std::uint32_t>(t.size()));
      switch (gen.below(7)) {
        case 0: t.erase(at, 1); break;
        case 1: t[at] = static_cast<char>(gen.below(256)); break;
        case 2: t[at] = kStructural[gen.below(sizeof kStructural - 1)]; break;
        // `at` is below the size, so at least one byte is cut, and a cut at 0 leaves an empty
        // text.
        case 3: t.resize(at); break;
        case 4: t.insert(at, kBadUtf8[gen.below(std::size(kBadUtf8))]); break;
        case 5:
          if (!objects.empty()) {
            // The same key twice, the second spelled with an escape.
            t.insert(objects[gen.below(static_cast<std::uint32_t>(objects.size()))], R"("dup":0,"d\u0075p":1,)");
          }
          break;
        // One bracket more than the limit allows, so the refusal falls on the bracket at offset
        // maxDepth unless the size limit is met first.
        default: t = std::string(limits.maxDepth + 1, '[') + t + std::string(limits.maxDepth + 1, ']'); break;
      }
      texts.push_back(std::move(t));
    }
    for (const std::string& text : texts) {
      ++cases;
      if (const auto want = ReferenceReader(text, limits).read(); !want) {
        ++refused;
        // Counts by the reference's code, so the coverage check below does not depend on the
        // parsers under test.
        ++seen[static_cast<std::size_t>(want.error().code)];
      }
      if (const std::string diff = disagreement(doc, text, limits); !diff.empty()) {
        ++failures;
        // Shrinks under the same limits. The difference is worked out again for the message, as it
        // may have changed along the way.
        const std::string small = shrink(doc, text, limits);
        ADD_FAILURE() << diff << "\n  text: " << printable(text) << "\n  smallest: " << printable(small)
                      << " -> " << disagreement(doc, small, limits) << "\n  maxDepth " << limits.maxDepth
                      << " maxBytes " << limits.maxBytes;
      }
    }
  }
  // The broken documents reach every refusal the rules name, bar running out of memory.
  for (Code c = Code::TooLarge; c <= Code::InvalidLiteral; c = static_cast<Code>(static_cast<int>(c) + 1)) {
    // Steps through the codes by number, so it relies on them being consecutive between the two
    // ends. A code added between them needs an edit above that provokes it.
    EXPECT_GT(seen[static_cast<std::size_t>(c)], 0) << parseErrorName(c);
  }
  EXPECT_GT(cases, 15000);
  // Both outcomes must be common: with 17500 texts, more than 3500 and fewer than 15750 have to be
  // refused.
  EXPECT_GT(refused, cases / 5);
  EXPECT_LT(refused, cases - cases / 10);
}

}  // namespace
}  // namespace platform::json
