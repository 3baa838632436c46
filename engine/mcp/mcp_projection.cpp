// Divisions: the incremental JSON scanner (grammar, strings, numbers, literals); the envelope
// checker that receives its tokens; the outcome built from the result object's byte range.
#include "engine/mcp/mcp_projection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/error_envelope.h"
#include "platform/crypto/sha256.h"

namespace engine::mcp {
namespace {

using tools::ToolOutcome;
using Projected = std::variant<ToolOutcome, McpProjectionFailed>;

// The class of a value as the type rules see it. true and false share Boolean; which of the two it
// was travels beside it in literal().
enum class ValueClass : std::uint8_t { Object, Array, String, Number, Boolean, Null };

// ---------------------------------------------------------------------------------------------
// The incremental scanner: bytes go in as they are read, tokens come out to a sink. It keeps
// only the grammar state, the open containers' kinds and the current number's first bytes, so
// an answer of any size costs the same memory. Strings are handed over decoded, in pieces.

class JsonTokenSink {
 public:
  virtual ~JsonTokenSink() = default;
  // Each returns false to stop the scan (the sink keeps its reason).
  virtual bool beginContainer(bool object, std::uint64_t offset) = 0;
  // endOffset is one past the closing bracket, so it forms a half-open range with the offset given
  // to beginContainer.
  virtual bool endContainer(std::uint64_t endOffset) = 0;
  // A string arrives as beginString, then zero or more stringBytes, then endString. An empty
  // string brings no stringBytes call, and a piece may end in the middle of a multi-byte
  // character.
  virtual bool beginString(bool key) = 0;
  virtual bool stringBytes(std::string_view bytes) = 0;
  virtual bool endString() = 0;
  // The number's first bytes (up to kNumberHeadBytes + 1) and its whole length.
  virtual bool number(std::string_view head, std::uint64_t length) = 0;
  // value is meaningful for Boolean only; for null it is false.
  virtual bool literal(ValueClass valueClass, bool value) = 0;
};

// How many bytes of a number or string can be compared or parsed. The buffers take one byte more,
// 97 in all, and the length passed along tells whether the head is the whole token: it is when the
// length is at most 96.
constexpr std::size_t kNumberHeadBytes = 96;

// Feed the pieces in input order, then call finish() once. After a false return the scan is over:
// offset_ no longer matches the input, so the same object can't go on with a later piece.
class IncrementalJsonScanner {
 public:
  explicit IncrementalJsonScanner(JsonTokenSink& sink) : sink_(sink) {}

  // False when the scan stopped: malformed() tells the grammar's refusal from the sink's.
  bool feed(std::string_view bytes);
  // The input has ended: true when exactly one whole value was read.
  bool finish();
  [[nodiscard]] bool malformed() const noexcept { return malformed_; }

 private:
  // The first row holds the states between tokens, where white space is skipped. The second row
  // holds the states inside a token, where each byte counts. feed() relies on this split: its
  // default branch serves the first row alone.
  enum class State : std::uint8_t {
    Value, ArrayFirst, ObjectFirst, Key, Colon, CommaOrEnd, Done,
    String, Escape, Unicode, AfterHigh, AfterHighBackslash, Number, Literal,
  };
  // A number may end in Zero, Int, Frac or Exp; the other states still need a byte. Zero stands
  // apart from Int so that 01 can be refused.
  enum class Num : std::uint8_t { Sign, Zero, Int, FracStart, Frac, ExpStart, ExpSign, Exp };

  bool fail() {
    malformed_ = true;
    return false;
  }
  bool startValue(char c, std::uint64_t offset);
  bool afterValue() {
    // An empty stack means that the outermost value has just ended.
    state_ = stack_.empty() ? State::Done : State::CommaOrEnd;
    return true;
  }
  bool closeContainer(bool object, std::uint64_t endOffset);
  bool endNumber();
  bool stringRun(const char* p, std::size_t n, std::size_t& i);
  bool escape(char c);
  bool unicodeDigit(char c);
  bool emitCodePoint(std::uint32_t cp);
  bool numberByte(char c, bool& consumed);

  // Held by reference, so the sink must outlive the scanner.
  JsonTokenSink& sink_;
  State state_ = State::Value;
  std::vector<bool> stack_;  // true: object
  std::uint64_t offset_ = 0;  // offset of the first byte of the current piece
  bool malformed_ = false;
  bool stringIsKey_ = false;
  // Continuation bytes still owed by the current character. It is a member because a character may
  // be split between two pieces; the next two fields bound the next continuation byte.
  std::uint8_t utf8Need_ = 0;
  std::uint8_t utf8Lo_ = 0x80;
  std::uint8_t utf8Hi_ = 0xBF;
  std::uint32_t unicode_ = 0;
  std::uint8_t unicodeDigits_ = 0;
  // The first half of a surrogate pair while the second is awaited. 0 can mean "none" because it
  // lies outside D800 to DBFF.
  std::uint32_t highSurrogate_ = 0;
  Num num_ = Num::Sign;
  std::string numHead_;
  std::uint64_t numLength_ = 0;
  std::string_view literalText_;
  std::size_t literalPos_ = 0;
};

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IncrementalJsonScanner::startValue(char c, std::uint64_t offset) {
  switch (c) {
    case '{':
    case '[': {
      const bool object = c == '{';
      // The sink is told first and may refuse, for instance for depth, before this stack grows.
      if (!sink_.beginContainer(object, offset)) return false;
      stack_.push_back(object);
      state_ = object ? State::ObjectFirst : State::ArrayFirst;
      return true;
    }
    case '"':
      stringIsKey_ = false;
      if (!sink_.beginString(false)) return false;
      state_ = State::String;
      return true;
    case 't': literalText_ = "true"; break;
    case 'f': literalText_ = "false"; break;
    case 'n': literalText_ = "null"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        numHead_.clear();
        numLength_ = 0;
        num_ = Num::Sign;
        state_ = State::Number;
        bool consumed = false;
        // The first byte runs through the same state machine as the rest, so a lone minus leaves
        // num_ in Sign and can't end as a number.
        return numberByte(c, consumed);
      }
      return fail();
  }
  // The switch has already matched the first letter, so comparison goes on from the second.
  literalPos_ = 1;
  state_ = State::Literal;
  return true;
}

bool IncrementalJsonScanner::closeContainer(bool object, std::uint64_t endOffset) {
  // Catches a bracket of the wrong kind, as in [1}.
  if (stack_.empty() || stack_.back() != object) return fail();
  stack_.pop_back();
  if (!sink_.endContainer(endOffset)) return false;
  return afterValue();
}

// One byte of a number; `consumed` false means the number ended before this byte.
bool IncrementalJsonScanner::numberByte(char c, bool& consumed) {
  const bool digit = c >= '0' && c <= '9';
  consumed = true;
  switch (num_) {
    case Num::Sign:
      if (c == '-') break;
      if (!digit) return fail();
      num_ = c == '0' ? Num::Zero : Num::Int;
      break;
    case Num::Zero:
    case Num::Int:
      if (digit && num_ == Num::Int) break;
      // Trace of 01: the 0 moves Sign to Zero, then the 1 is a digit in Zero and is refused. -0
      // and 0.5 pass, since neither puts a digit right after the leading zero.
      if (digit) return fail();  // a leading zero
      if (c == '.') num_ = Num::FracStart;
      else if (c == 'e' || c == 'E') num_ = Num::ExpStart;
      else consumed = false;
      break;
    case Num::FracStart:
      if (!digit) return fail();
      num_ = Num::Frac;
      break;
    case Num::Frac:
      if (digit) break;
      if (c == 'e' || c == 'E') num_ = Num::ExpStart;
      else consumed = false;
      break;
    case Num::ExpStart:
      if (c == '+' || c == '-') num_ = Num::ExpSign;
      else if (digit) num_ = Num::Exp;
      else return fail();
      break;
    case Num::ExpSign:
      if (!digit) return fail();
      num_ = Num::Exp;
      break;
    case Num::Exp:
      if (!digit) consumed = false;
      break;
  }
  if (consumed) {
    // The length goes on counting after the head is full, so a number of any length costs at most
    // 97 bytes here.
    if (numHead_.size() <= kNumberHeadBytes) numHead_.push_back(c);
    ++numLength_;
  }
  return true;
}

bool IncrementalJsonScanner::endNumber() {
  // Refuses numbers that stop too early, such as "-", "1." and "2e+".
  if (num_ != Num::Zero && num_ != Num::Int && num_ != Num::Frac && num_ != Num::Exp) return fail();
  if (!sink_.number(numHead_, numLength_)) return false;
  return afterValue();
}

// Encodes one code point as UTF-8 and returns to the string. U+00E9 takes the two-byte form: 0xC0
// | 3 = C3, then 0x80 | 0x29 = A9. unicodeDigit() never passes a lone surrogate here, so the
// output stays valid.
bool IncrementalJsonScanner::emitCodePoint(std::uint32_t cp) {
  char out[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  state_ = State::String;
  return sink_.stringBytes(std::string_view(out, n));
}

bool IncrementalJsonScanner::escape(char c) {
  char decoded = 0;
  switch (c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u':
      // Both are reset for each escape, because the four digits may arrive in different pieces and
      // are gathered in members.
      unicode_ = 0;
      unicodeDigits_ = 0;
      state_ = State::Unicode;
      return true;
    default: return fail();
  }
  state_ = State::String;
  return sink_.stringBytes(std::string_view(&decoded, 1));
}

bool IncrementalJsonScanner::unicodeDigit(char c) {
  std::uint32_t v = 0;
  if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
  else return fail();
  unicode_ = (unicode_ << 4) | v;
  if (++unicodeDigits_ < 4) return true;
  const std::uint32_t cp = unicode_;
  const bool high = cp >= 0xD800 && cp <= 0xDBFF;
  const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
  if (highSurrogate_ != 0) {
    if (!low) return fail();
    const std::uint32_t joined = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00);
    highSurrogate_ = 0;
    return emitCodePoint(joined);
  }
  // A low half with nothing before it stands for no character.
  if (low) return fail();
  if (high) {
    highSurrogate_ = cp;
    state_ = State::AfterHigh;
    return true;
  }
  return emitCodePoint(cp);
}

// The bytes of a string from p[i]: plain bytes are handed over in runs; stops at the first byte
// that needs a state of its own (quote, backslash) or at the end of the piece.
// True when one of the eight bytes needs a look of its own: a quote, a backslash, a control byte
// or a byte of a multi-byte character.
bool wordNeedsLook(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows into its high bit, which ~v lets through. A borrow can
  // make a higher neighbour look like zero too, but only when a real zero lies below it, so the
  // answer for the whole word is still right.
  const auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The tests in turn: a byte of 0x80 or above, a byte below 0x20 (0x1F - 0x20 wraps to 0xFF,
  // while 0x20 gives 0), a quote, a backslash. The XOR turns the byte looked for into zero. No
  // test depends on byte order.
  return (w & kHigh) != 0 || (((w - kOnes * 0x20) & ~w & kHigh) != 0) || hasZero(w ^ (kOnes * '"')) ||
         hasZero(w ^ (kOnes * '\\'));
}

bool IncrementalJsonScanner::stringRun(const char* p, std::size_t n, std::size_t& i) {
  // Kept so that the whole plain run goes to the sink in one call, as a view into the caller's
  // buffer; the sink must copy what it wants to keep.
  const std::size_t start = i;
  while (i < n) {
    // Plain ASCII text goes eight bytes at a time.
    if (utf8Need_ == 0) {
      while (i + 8 <= n) {
        std::uint64_t w = 0;
        // memcpy because p + i may not be aligned for a 64-bit read.
        std::memcpy(&w, p + i, 8);
        // The byte loop below finds out which byte it was, and the word loop is tried again after
        // that byte.
        if (wordNeedsLook(w)) break;
        i += 8;
      }
      if (i >= n) break;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (utf8Need_ != 0) {
      // A quote or backslash lies below 0x80, so a string that ends inside a character fails here
      // as well.
      if (c < utf8Lo_ || c > utf8Hi_) return fail();
      // Only the first continuation byte can have a narrowed range; the later ones take the full
      // 80 to BF.
      utf8Lo_ = 0x80;
      utf8Hi_ = 0xBF;
      --utf8Need_;
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x80) {
      if (c == '"' || c == '\\') break;
      ++i;
      continue;
    }
    // JSON requires control characters in strings to be escaped, so a raw newline or tab is
    // refused.
    if (c < 0x20) return fail();
    // A lead byte: how many continuation bytes follow, and the range of the first (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) utf8Need_ = 1;
    else if (c == 0xE0) utf8Need_ = 2, utf8Lo_ = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) utf8Need_ = 2;
    else if (c == 0xED) utf8Need_ = 2, utf8Hi_ = 0x9F;
    else if (c == 0xF0) utf8Need_ = 3, utf8Lo_ = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) utf8Need_ = 3;
    else if (c == 0xF4) utf8Need_ = 3, utf8Hi_ = 0x8F;
    else return fail();
    ++i;
  }
  if (i > start) return sink_.stringBytes(std::string_view(p + start, i - start));
  return true;
}

// Runs the state machine over one piece. A token may be cut at any byte, since whatever it needs
// to go on lives in members and not in locals.
bool IncrementalJsonScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (state_) {
      case State::String:
        if (!stringRun(p, n, i)) return false;
        // The piece ended inside the string; the state stays String and the next piece continues
        // it.
        if (i == n) break;
        if (p[i] == '"') {
          ++i;
          if (!sink_.endString()) return false;
          if (stringIsKey_) {
            state_ = State::Colon;
          } else if (!afterValue()) {
            return false;
          }
        } else {  // a backslash
          ++i;
          state_ = State::Escape;
        }
        break;
      case State::Escape:
        ++i;
        if (!escape(c)) return false;
        break;
      case State::Unicode:
        ++i;
        if (!unicodeDigit(c)) return false;
        break;
      case State::AfterHigh:
        ++i;
        if (c != '\\') return fail();
        state_ = State::AfterHighBackslash;
        break;
      case State::AfterHighBackslash:
        ++i;
        if (c != 'u') return fail();
        unicode_ = 0;
        unicodeDigits_ = 0;
        state_ = State::Unicode;
        break;
      case State::Number: {
        bool consumed = false;
        // A number has no closing mark of its own. In 12, the comma isn't consumed: endNumber()
        // reports 12 and changes the state, and the loop then reads the same comma as a separator.
        if (!numberByte(c, consumed)) return false;
        if (consumed) {
          ++i;
        } else if (!endNumber()) {
          return false;
        }
        break;
      }
      case State::Literal:
        ++i;
        if (c != literalText_[literalPos_]) return fail();
        if (++literalPos_ == literalText_.size()) {
          const bool isNull = literalText_ == "null";
          if (!sink_.literal(isNull ? ValueClass::Null : ValueClass::Boolean, literalText_ == "true")) return false;
          if (!afterValue()) return false;
        }
        break;
      default: {
        if (isJsonSpace(c)) {
          ++i;
          break;
        }
        // The offset in the whole input, taken before i moves on.
        const std::uint64_t at = offset_ + i;
        ++i;
        switch (state_) {
          case State::Value:
            if (!startValue(c, at)) return false;
            break;
          case State::ArrayFirst:
            if (c == ']') {
              if (!closeContainer(false, at + 1)) return false;
            } else if (!startValue(c, at)) {
              return false;
            }
            break;
          case State::ObjectFirst:
          case State::Key:
            // A closing brace is allowed right after the opening one but not after a comma: {}
            // passes, while {"a":1,} arrives here in Key and fails.
            if (c == '}' && state_ == State::ObjectFirst) {
              if (!closeContainer(true, at + 1)) return false;
              break;
            }
            if (c != '"') return fail();
            stringIsKey_ = true;
            if (!sink_.beginString(true)) return false;
            state_ = State::String;
            break;
          case State::Colon:
            if (c != ':') return fail();
            state_ = State::Value;
            break;
          case State::CommaOrEnd:
            if (c == ',') {
              // The stack can't be empty here, because afterValue() picks CommaOrEnd only inside a
              // container. In an array Value follows, not ArrayFirst, so [1,] is refused.
              state_ = stack_.back() ? State::Key : State::Value;
            } else if (c == '}' || c == ']') {
              if (!closeContainer(c == '}', at + 1)) return false;
            } else {
              return fail();
            }
            break;
          default:  // Done: nothing may follow the value but white space
            return fail();
        }
      }
    }
  }
  // Advances only after the whole piece was accepted, so offsets count from the start of the input
  // across pieces.
  offset_ += n;
  return true;
}

bool IncrementalJsonScanner::finish() {
  // A number at the very end has no following byte to end it, so a bare 12 is reported here. Empty
  // input is still in Value and fails below.
  if (state_ == State::Number && !endNumber()) return false;
  if (state_ != State::Done) return fail();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The envelope checker: every member of the top object, the result object and the error object
// is classified by the object it stands in and checked as its value starts; the facts the
// decision needs are gathered on the way.

enum class Level : std::uint8_t { Envelope, Result, ErrorObject, Other };

// The role of a value, given by its key and by the object it stands in. Other means that no rule
// applies.
enum class Member : std::uint8_t {
  Root = 0, Jsonrpc = 1, Id = 2, Result = 3, Error = 4, ResultType = 5, Content = 6,
  StructuredContent = 7, IsError = 8, Meta = 9, Code = 10, Message = 11, Other = 12,
};

// The level decides before the name does: "result" counts in the envelope only, and inside any
// other object it is Other.
Member classifyKey(Level level, std::string_view key) noexcept {
  switch (level) {
    case Level::Envelope:
      if (key == "jsonrpc") return Member::Jsonrpc;
      if (key == "id") return Member::Id;
      if (key == "result") return Member::Result;
      if (key == "error") return Member::Error;
      break;
    case Level::Result:
      if (key == "resultType") return Member::ResultType;
      if (key == "content") return Member::Content;
      if (key == "structuredContent") return Member::StructuredContent;
      if (key == "isError") return Member::IsError;
      if (key == "_meta") return Member::Meta;
      break;
    case Level::ErrorObject:
      if (key == "code") return Member::Code;
      if (key == "message") return Member::Message;
      break;
    case Level::Other: break;
  }
  return Member::Other;
}

// The type rule of a member: the failure when its value has the wrong class.
std::optional<McpProjectionFailure> checkMemberValue(Member member, ValueClass v) noexcept {
  using F = McpProjectionFailure;
  switch (member) {
    case Member::Root:
      if (v != ValueClass::Object) return F::InvalidEnvelope;
      break;
    case Member::Jsonrpc:
    case Member::Message:
      if (v != ValueClass::String) return F::InvalidEnvelope;
      break;
    case Member::Id:
      // An id of the wrong class, such as "1" or null, counts as a mismatched id and not as a
      // broken envelope.
      if (v != ValueClass::Number) return F::ResponseIdMismatch;
      break;
    case Member::Result:
    case Member::Error:
      if (v != ValueClass::Object) return F::InvalidEnvelope;
      break;
    case Member::Code:
      if (v != ValueClass::Number) return F::InvalidEnvelope;
      break;
    case Member::ResultType:
      if (v != ValueClass::String) return F::InvalidField;
      break;
    case Member::Content:
      if (v != ValueClass::Array) return F::InvalidField;
      break;
    case Member::IsError:
      if (v != ValueClass::Boolean) return F::InvalidField;
      break;
    case Member::Meta:
      if (v != ValueClass::Object) return F::InvalidField;
      break;
    // Structured content may be of any class; only its presence is recorded.
    case Member::StructuredContent:
    case Member::Other: break;
  }
  return std::nullopt;
}

// The digest's leading bytes serve directly as the hash, since SHA-256 output is already evenly
// spread.
struct DigestHash {
  std::size_t operator()(const platform::crypto::Sha256Digest& d) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// One open container. awaiting is true between the end of a key and the start of its value, and
// awaited names the member which that value will fill. Arrays never set it, so their elements are
// Other.
struct Frame {
  bool object = false;
  Level level = Level::Other;
  bool awaiting = false;
  Member awaited = Member::Other;
  // Digests instead of the keys themselves, so a long key takes no more room than a short one.
  std::unordered_set<platform::crypto::Sha256Digest, DigestHash> keys;
};

enum class ResultType : std::uint8_t { Absent, Complete, InputRequired, Other };

// Refuses at once what can already be judged, such as a wrong class or a passed limit, and gathers
// the rest as facts for decide(), because members may come in any order. It keeps the request by
// reference, so the request must outlive it.
class EnvelopeChecker final : public JsonTokenSink {
 public:
  explicit EnvelopeChecker(const McpProjectionRequest& request) : request_(request) {}

  bool beginContainer(bool object, std::uint64_t offset) override;
  bool endContainer(std::uint64_t endOffset) override;
  bool beginString(bool key) override;
  bool stringBytes(std::string_view bytes) override;
  bool endString() override;
  bool number(std::string_view head, std::uint64_t length) override;
  bool literal(ValueClass valueClass, bool value) override;

  [[nodiscard]] const std::optional<McpProjectionFailed>& failure() const noexcept { return failure_; }
  // The decision once the document ended: the failure, or none with the result's range.
  [[nodiscard]] std::optional<McpProjectionFailed> decide() const noexcept;
  [[nodiscard]] std::uint64_t resultStart() const noexcept { return resultStart_; }
  [[nodiscard]] std::uint64_t resultSize() const noexcept { return resultEnd_ - resultStart_; }
  [[nodiscard]] bool isErrorTrue() const noexcept { return isErrorTrue_; }

 private:
  bool fail(McpProjectionFailure kind) {
    // Returning false stops the scanner, which keeps the first failure as the one reported.
    failure_ = McpProjectionFailed{.kind = kind};
    return false;
  }
  // Counts the value, finds the member it belongs to and checks its class.
  bool beginValue(ValueClass v, Member& member);

  const McpProjectionRequest& request_;
  std::optional<McpProjectionFailed> failure_;
  std::vector<Frame> stack_;
  std::uint64_t values_ = 0;
  // The current string.
  bool stringKey_ = false;
  Member stringMember_ = Member::Other;
  std::string head_;
  std::uint64_t length_ = 0;
  platform::crypto::Sha256 keyHash_;
  // Facts.
  bool rootSeen_ = false;
  bool jsonrpcSeen_ = false;
  bool jsonrpcOk_ = false;
  bool idSeen_ = false;
  bool idEqual_ = false;
  bool resultSeen_ = false;
  bool errorSeen_ = false;
  bool codePresent_ = false;
  std::int64_t code_ = 0;
  bool messageSeen_ = false;
  ResultType resultType_ = ResultType::Absent;
  bool contentSeen_ = false;
  bool structuredSeen_ = false;
  bool isErrorTrue_ = false;
  bool startPresent_ = false;
  bool endPresent_ = false;
  std::uint64_t resultStart_ = 0;
  std::uint64_t resultEnd_ = 0;
};

bool EnvelopeChecker::beginValue(ValueClass v, Member& member) {
  // Containers and their contents both count, keys do not: {"id":1,"result":{}} has three values.
  if (++values_ > request_.limits.maxJsonValues) return fail(McpProjectionFailure::ResourceLimit);
  member = Member::Other;
  if (stack_.empty()) {
    member = Member::Root;
  } else if (Frame& top = stack_.back(); top.object && top.awaiting) {
    member = top.awaited;
    // Cleared at once, so the next value in this object needs a key of its own.
    top.awaiting = false;
  }
  if (v == ValueClass::Object || v == ValueClass::Array) {
    // Checked before the push: with a limit of 2, {"result":{}} passes and an array inside that
    // result is refused.
    if (stack_.size() >= request_.limits.maxJsonDepth) return fail(McpProjectionFailure::ResourceLimit);
  }
  // The class is checked before the flags below are set, so a flag also says that the member had
  // the right class.
  if (auto wrong = checkMemberValue(member, v)) return fail(*wrong);
  switch (member) {
    case Member::Root: rootSeen_ = true; break;
    case Member::Result: resultSeen_ = true; break;
    case Member::Error: errorSeen_ = true; break;
    case Member::Content: contentSeen_ = true; break;
    case Member::StructuredContent: structuredSeen_ = true; break;
    default: break;
  }
  return true;
}

bool EnvelopeChecker::beginContainer(bool object, std::uint64_t offset) {
  Member member = Member::Other;
  if (!beginValue(object ? ValueClass::Object : ValueClass::Array, member)) return false;
  Frame frame;
  frame.object = object;
  // Only these three objects get a level with rules; the other containers stay at Level::Other.
  if (member == Member::Root) frame.level = Level::Envelope;
  else if (member == Member::Result) frame.level = Level::Result;
  else if (member == Member::Error) frame.level = Level::ErrorObject;
  if (member == Member::Result) {
    // In {"id":1,"result":{}} the result opens at offset 17 and ends at 19, so its size is 2.
    startPresent_ = true;
    resultStart_ = offset;
  }
  stack_.push_back(std::move(frame));
  return true;
}

bool EnvelopeChecker::endContainer(std::uint64_t endOffset) {
  if (stack_.back().level == Level::Result) {
    endPresent_ = true;
    resultEnd_ = endOffset;
  }
  stack_.pop_back();
  return true;
}

bool EnvelopeChecker::beginString(bool key) {
  stringKey_ = key;
  head_.clear();
  length_ = 0;
  // A key is no value: it isn't counted, and its member is known only once it has ended.
  if (key) return true;
  return beginValue(ValueClass::String, stringMember_);
}

bool EnvelopeChecker::stringBytes(std::string_view bytes) {
  length_ += bytes.size();
  if (length_ > kMcpStringMaxBytes) return fail(McpProjectionFailure::ResourceLimit);
  if (head_.size() <= kNumberHeadBytes) {
    // Room for 97 bytes at most, however the string is cut into pieces.
    head_.append(bytes.substr(0, kNumberHeadBytes + 1 - head_.size()));
  }
  if (stringKey_) {
    if (length_ > request_.limits.maxTextBytes) return fail(McpProjectionFailure::ResourceLimit);
    keyHash_.update(bytes);
  }
  return true;
}

bool EnvelopeChecker::endString() {
  if (stringKey_) {
    // An empty key is refused with the same failure as one that is too long.
    if (length_ == 0 || length_ > request_.limits.maxTextBytes) return fail(McpProjectionFailure::ResourceLimit);
    Frame& top = stack_.back();
    // insert() reports false when the digest is already in this object's set. The set belongs to
    // the frame, so equal keys in different objects don't clash.
    if (!top.keys.insert(keyHash_.digest()).second) return fail(McpProjectionFailure::InvalidField);
    top.awaiting = true;
    // A key longer than the kept head can't be compared in full and is taken as Other; the names
    // with rules are far shorter.
    top.awaited = length_ > kNumberHeadBytes ? Member::Other : classifyKey(top.level, head_);
    return true;
  }
  switch (stringMember_) {
    case Member::Jsonrpc:
      jsonrpcSeen_ = true;
      // The version must match exactly; "2" or "2.00" is recorded as seen but wrong, and decide()
      // refuses it.
      jsonrpcOk_ = length_ == 3 && head_ == "2.0";
      break;
    case Member::ResultType:
      if (length_ <= kNumberHeadBytes && head_ == "complete") resultType_ = ResultType::Complete;
      else if (length_ <= kNumberHeadBytes && head_ == "input_required") resultType_ = ResultType::InputRequired;
      else resultType_ = ResultType::Other;
      break;
    case Member::Message:
      messageSeen_ = true;
      if (length_ > request_.limits.maxTextBytes) return fail(McpProjectionFailure::ResourceLimit);
      break;
    default: break;
  }
  return true;
}

template <typename T>
std::optional<T> parseInteger(std::string_view text) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so 1.0 and 1e0 are no integers here, and neither is a value
  // too large for T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool EnvelopeChecker::number(std::string_view head, std::uint64_t length) {
  Member member = Member::Other;
  if (!beginValue(ValueClass::Number, member)) return false;
  if (member == Member::Id) {
    idSeen_ = true;
    // A head longer than 96 bytes may be cut, so it is never parsed. A negative id can't be read
    // as unsigned and ends as a mismatch.
    const auto id = length <= kNumberHeadBytes ? parseInteger<std::uint64_t>(head) : std::nullopt;
    idEqual_ = id && *id == request_.requestId;
  } else if (member == Member::Code && length <= kNumberHeadBytes) {
    // A fractional code leaves codePresent_ false, and decide() then finds the error object
    // incomplete.
    if (auto code = parseInteger<std::int64_t>(head)) {
      codePresent_ = true;
      code_ = *code;
    }
  }
  return true;
}

bool EnvelopeChecker::literal(ValueClass valueClass, bool value) {
  Member member = Member::Other;
  if (!beginValue(valueClass, member)) return false;
  if (member == Member::IsError) isErrorTrue_ = value;
  return true;
}

// Runs after finish() has succeeded. The order of the checks sets which failure is reported: the
// envelope, then the id, then result against error, and the result's own fields last.
std::optional<McpProjectionFailed> EnvelopeChecker::decide() const noexcept {
  using F = McpProjectionFailure;
  if (!rootSeen_ || !stack_.empty() || !jsonrpcSeen_ || !jsonrpcOk_) return McpProjectionFailed{F::InvalidEnvelope};
  if (!idSeen_ || !idEqual_) return McpProjectionFailed{F::ResponseIdMismatch};
  // Equal flags mean both members or neither; a reply must carry exactly one.
  if (resultSeen_ == errorSeen_) return McpProjectionFailed{F::InvalidEnvelope};
  if (errorSeen_) {
    if (!codePresent_ || !messageSeen_) return McpProjectionFailed{F::InvalidEnvelope};
    // The remote code travels with the failure. -32601 is JSON-RPC's "method not found" and gets a
    // kind of its own.
    return McpProjectionFailed{code_ == -32601 ? F::MethodNotFound : F::RemoteError, code_, true};
  }
  // The value of resultType matters in era 0 only, and its absence is accepted there. In other
  // eras it just has to be a string.
  if (request_.era == 0) {
    if (resultType_ == ResultType::InputRequired) return McpProjectionFailed{F::InputRequiredUnsupported};
    if (resultType_ == ResultType::Other) return McpProjectionFailed{F::UnsupportedResultType};
  }
  if (request_.contentRequired && !contentSeen_) return McpProjectionFailed{F::MissingRequiredField};
  // A result that reports an error may leave out the structured content its schema promises.
  if (request_.outputSchemaDeclared && !isErrorTrue_ && !structuredSeen_) return McpProjectionFailed{F::InvalidField};
  if (!startPresent_ || !endPresent_ || resultEnd_ <= resultStart_) return McpProjectionFailed{F::InvalidEnvelope};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The outcome

Projected failed(McpProjectionFailure kind) { return McpProjectionFailed{.kind = kind}; }

// Drops a last character the cut split, so the detail stays valid UTF-8 (the scanner checked
// the whole text, so only the end can be broken).
void trimToWholeCharacters(std::string& text) noexcept {
  // Counts the continuation bytes (10xxxxxx) at the end, to find the lead byte of the last
  // character.
  std::size_t back = 0;
  while (back < text.size() && back < 4 &&
         (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == text.size()) return;
  const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
  std::size_t need = 1;
  if (lead >= 0xF0) need = 4;
  else if (lead >= 0xE0) need = 3;
  else if (lead >= 0xC0) need = 2;
  // The lead byte tells how many bytes the character needs. Cut after E2 82, back is 1 and need is
  // 3, so both bytes go; a complete C3 A9 has need 2 and stays.
  if (need > back + 1) text.resize(text.size() - 1 - back);
}

std::expected<Projected, Error> errorOutcome(tools::ToolCaptureSpool& spool, std::uint64_t start, std::uint64_t size) {
  // The raw text of the result object becomes the detail, up to this limit; an error result is
  // never stored in the artifact store.
  const std::uint64_t kept = std::min(size, kMcpErrorDetailMaxBytes);
  auto bytes = readCaptureSpoolRange(spool, start, kept);
  if (!bytes) {
    // Running out of memory is passed up as an error of the call; other read failures become a
    // projection failure.
    if (bytes.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return failed(McpProjectionFailure::ResourceLimit);
  }
  tools::ToolErrorEnvelope envelope;
  if (size > kept) {
    // Trim first, then add the note: the note ends in ASCII and would hide the split character. It
    // gives the full size, so the reader can tell how much was left out.
    trimToWholeCharacters(*bytes);
    envelope.detail = appendMcpErrorTruncationNote(*bytes, size);
  } else {
    envelope.detail = std::move(*bytes);
  }
  envelope.code = tools::ToolErrorCode::Other;
  envelope.category = tools::ToolErrorCategory::UserError;
  envelope.recoverable = true;
  ToolOutcome outcome;
  outcome.outputText = tools::toolErrorJson(envelope);
  outcome.kind = tools::OutcomeKind::StructuredError;
  return Projected(std::move(outcome));
}

// The output is the server's own bytes for the result object, not a rewritten form, so number
// spelling and white space are kept.
std::expected<Projected, Error> inlineOutcome(tools::ToolCaptureSpool& spool, std::uint64_t start, std::uint64_t size) {
  auto bytes = readCaptureSpoolRange(spool, start, size);
  if (!bytes) {
    if (bytes.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return failed(McpProjectionFailure::ResourceLimit);
  }
  ToolOutcome outcome;
  outcome.outputText = std::move(*bytes);
  return Projected(std::move(outcome));
}


// Two passes over the spool: the first streams the whole answer through the scanner and checker
// and remembers only where the result stands, the second reads or copies that range.
std::expected<Projected, Error> project(tools::ToolCaptureSpool& spool, const McpProjectionRequest& request) {
  // Only a sealed spool with an open descriptor is read.
  if (spool.descriptor < 0 || !spool.sealed) return failed(McpProjectionFailure::ResourceLimit);
  // A read of nothing at offset 0 rewinds the spool.
  if (auto rewound = readCaptureSpoolRange(spool, 0, 0); !rewound) return failed(McpProjectionFailure::ResourceLimit);

  EnvelopeChecker checker(request);
  IncrementalJsonScanner scanner(checker);
  const auto buffer = std::make_unique<char[]>(kMcpProjectionReadBytes);
  const auto stopped = [&]() -> Projected {
    // The checker's own reason goes first; without one it was the grammar that stopped the scan.
    if (checker.failure()) return *checker.failure();
    return failed(McpProjectionFailure::InvalidJson);
  };
  for (;;) {
    auto got = readToolCaptureSpoolChunk(spool, std::span<char>(buffer.get(), kMcpProjectionReadBytes));
    if (!got) return failed(McpProjectionFailure::ResourceLimit);
    // A read of zero bytes is the end of the answer.
    if (*got == 0) break;
    if (!scanner.feed(std::string_view(buffer.get(), *got))) return stopped();
  }
  // An answer cut short passes every feed() and is caught only here.
  if (!scanner.finish()) return stopped();
  // No decision before the whole document is read, since a duplicate key or a second verdict may
  // stand at its very end.
  if (auto refused = checker.decide()) return *refused;

  const std::uint64_t start = checker.resultStart();
  const std::uint64_t size = checker.resultSize();
  // Comes before the size checks, so a large error result is shortened rather than stored or
  // refused.
  if (checker.isErrorTrue()) return errorOutcome(spool, start, size);
  // The limit is inclusive: a result of exactly inlineLimit bytes stays inline.
  if (size <= request.inlineLimit) return inlineOutcome(spool, start, size);
  if (size > kMcpStoredResultMaxBytes) return failed(McpProjectionFailure::ResourceLimit);
  // The result object copied into an output spool of the artifact store, as a complete capture
  // of JSON.
  auto stored = tools::storeCaptureSpoolRange(request.stateRoot, spool, start, size,
                                              tools::CaptureMediaKind::Json, true);
  if (stored) return Projected(std::move(*stored));
  if (stored.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  // A small result is worth more to the model inline than a failure of the store.
  if (size <= kMcpErrorDetailMaxBytes) return inlineOutcome(spool, start, size);
  // Too large to give inline without the store, so the failure of the store becomes the answer.
  return failed(McpProjectionFailure::ResourceLimit);
}

}  // namespace

McpIssueCode mcpProjectionIssue(McpProjectionFailure kind) noexcept {
  // No default label, so a compiler can warn when a new failure kind has no mapping.
  switch (kind) {
    case McpProjectionFailure::InvalidJson: return McpIssueCode::InvalidJson;
    case McpProjectionFailure::InvalidEnvelope: return McpIssueCode::InvalidEnvelope;
    case McpProjectionFailure::ResponseIdMismatch: return McpIssueCode::ResponseIdMismatch;
    case McpProjectionFailure::RemoteError: return McpIssueCode::RemoteError;
    case McpProjectionFailure::MethodNotFound: return McpIssueCode::MethodNotFound;
    case McpProjectionFailure::MissingRequiredField: return McpIssueCode::MissingRequiredField;
    case McpProjectionFailure::InvalidField: return McpIssueCode::InvalidField;
    case McpProjectionFailure::ResourceLimit: return McpIssueCode::ResourceLimit;
    case McpProjectionFailure::MissingResultType: return McpIssueCode::MissingResultType;
    case McpProjectionFailure::UnsupportedResultType: return McpIssueCode::UnsupportedResultType;
    case McpProjectionFailure::InputRequiredUnsupported: return McpIssueCode::InputRequiredUnsupported;
  }
  // Reached only by a value outside the enumerators.
  return McpIssueCode::InvalidJson;
}

std::expected<std::variant<ToolOutcome, McpProjectionFailed>, Error> projectMcpResult(
    tools::ToolCaptureSpool& spool, const McpProjectionRequest& request) {
  // Strings, sets and the read buffer may throw when memory runs out; here that becomes the same
  // error code the spool functions report. Other exceptions pass through.
  try {
    return project(spool, request);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The note follows on a line of its own, so the result is longer than the text passed in; a limit
// on the text must leave room for it.
std::string appendMcpErrorTruncationNote(std::string_view text, std::uint64_t fullSize) {
  return fmt::format("{}\n[MCP error truncated: original_bytes={}]", text, fullSize);
}

}  // namespace engine::mcp
