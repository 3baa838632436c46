/*
 * Parses one JSON object in a single forward pass and fills the caller's values for the listed
 * fields. readStoredObject moves a Cursor that the readers share: listed members go to readField,
 * others to skipValue, which checks their syntax and keeps nothing. Decoded strings are appended
 * to the scratch area after whatever it already holds, so that buffer must stay in place while the
 * texts are used. A false result can leave values partly filled.
 */
#include "app/snapshot/stored_document.h"

#include <cstring>
#include <limits>

#include "platform/codec/hex_digit.h"

namespace app::snapshot {

namespace {

// Bounds the recursion between skipValue and skipContainer, so deep nesting fails the read instead
// of exhausting the stack. Counting starts at 0 and only a depth above 256 fails, so 257 nested
// containers still pass.
constexpr int kMaxSkipDepth = 256;

// A position in text it does not own. p never passes s.size(): substr(p, ...) and the subtraction
// in readHex4 both depend on that.
struct Cursor {
  std::string_view s;
  std::size_t p = 0;

  [[nodiscard]] bool atEnd() const noexcept { return p >= s.size(); }
  [[nodiscard]] char peek() const noexcept { return atEnd() ? '\0' : s[p]; }
  void ws() noexcept {
    while (!atEnd() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  bool eat(char c) noexcept {
    // peek gives '\0' both at the end and for a real NUL byte; the atEnd test tells them apart.
    if (peek() != c || atEnd()) return false;
    ++p;
    return true;
  }
  bool literal(std::string_view word) noexcept {
    if (s.substr(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }
};

using platform::codec::hexValue;

bool readHex4(Cursor& c, std::uint32_t& out) noexcept {
  if (c.s.size() - c.p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(c.s[c.p++]);
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// A string at the cursor (after its opening quote is checked here). With scratch, its decoded
// bytes are appended there and answered; without, it is only checked.
bool readString(Cursor& c, ScratchArea* scratch, std::string_view& out) noexcept {
  if (!c.eat('"')) return false;
  const std::size_t start = scratch != nullptr ? scratch->used : 0;
  auto put = [&](const char* bytes, std::size_t n) {
    if (scratch == nullptr) return true;
    // Compared with the room left because used + n could wrap; this needs used <= capacity on
    // entry.
    if (n > scratch->capacity - scratch->used) return false;
    std::memcpy(scratch->data + scratch->used, bytes, n);
    scratch->used += n;
    // highWater does not fall when used is set back, so it also covers member names already given
    // back.
    if (scratch->used > scratch->highWater) scratch->highWater = scratch->used;
    return true;
  };
  while (true) {
    if (c.atEnd()) return false;
    const char ch = c.s[c.p++];
    if (ch == '"') break;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(ch) < 0x20) return false;
    if (ch != '\\') {
      if (!put(&ch, 1)) return false;
      continue;
    }
    if (c.atEnd()) return false;
    const char e = c.s[c.p++];
    char single = 0;
    switch (e) {
      case '"': single = '"'; break;
      case '\\': single = '\\'; break;
      case '/': single = '/'; break;
      case 'b': single = '\b'; break;
      case 'f': single = '\f'; break;
      case 'n': single = '\n'; break;
      case 'r': single = '\r'; break;
      case 't': single = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      if (!put(&single, 1)) return false;
      continue;
    }
    std::uint32_t cp = 0;
    if (!readHex4(c, cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!c.literal("\\u") || !readHex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    char utf8[4];
    std::size_t n = 0;
    // The first byte carries the top bits and each later one six more: U+20AC takes the three-byte
    // branch and gives E2 82 AC.
    if (cp < 0x80) {
      utf8[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (!put(utf8, n)) return false;
  }
  if (scratch != nullptr) out = std::string_view(scratch->data + start, scratch->used - start);
  return true;
}

// A JSON number: its sign and its value when integral and at most 2^64-1 in magnitude.
struct NumberValue {
  bool negative = false;
  bool integral = false;  // integral and representable
  std::uint64_t magnitude = 0;
};

// Returns true for any well-formed number, so skipValue can pass over 1.5. A caller that wants the
// value must test integral first, since magnitude may otherwise hold only part of the digits. A
// leading 0 ends the integer part: in 01 the 1 is left over, and the caller fails on finding
// neither a comma nor a closing bracket.
bool readNumber(Cursor& c, NumberValue& out) noexcept {
  out = {};
  out.negative = c.eat('-');
  const std::size_t intStart = c.p;
  if (c.peek() == '0') {
    ++c.p;
  } else if (c.peek() >= '1' && c.peek() <= '9') {
    while (c.peek() >= '0' && c.peek() <= '9' && !c.atEnd()) ++c.p;
  } else {
    return false;
  }
  const std::string_view intDigits = c.s.substr(intStart, c.p - intStart);
  std::string_view fracDigits;
  if (c.eat('.')) {
    const std::size_t f = c.p;
    while (c.peek() >= '0' && c.peek() <= '9' && !c.atEnd()) ++c.p;
    if (c.p == f) return false;
    fracDigits = c.s.substr(f, c.p - f);
  }
  long long exponent = 0;
  if (c.peek() == 'e' || c.peek() == 'E') {
    ++c.p;
    bool negativeExponent = false;
    if (c.peek() == '+' || c.peek() == '-') negativeExponent = c.s[c.p++] == '-';
    const std::size_t e = c.p;
    while (c.peek() >= '0' && c.peek() <= '9' && !c.atEnd()) {
      // Once exponent reaches 100,000 further digits are consumed but not counted, so it stays
      // below 1,000,000 and cannot overflow.
      if (exponent < 100'000) exponent = exponent * 10 + (c.s[c.p] - '0');
      ++c.p;
    }
    if (c.p == e) return false;
    if (negativeExponent) exponent = -exponent;
  }
  // The value is the digits intDigits+fracDigits times 10^(exponent - |fracDigits|).
  const long long shift = exponent - static_cast<long long>(fracDigits.size());
  std::uint64_t value = 0;
  bool overflow = false;
  bool allZero = true;
  auto push = [&](char d) {
    const auto v = static_cast<std::uint64_t>(d - '0');
    if (v != 0) allZero = false;
    // Tests value * 10 + v against the maximum without computing it. With value
    // 1844674407370955161 a next digit of 5 still fits (2^64-1), while 6 overflows.
    if (value > (std::numeric_limits<std::uint64_t>::max() - v) / 10) {
      overflow = true;
      return;
    }
    value = value * 10 + v;
  };
  const std::size_t total = intDigits.size() + fracDigits.size();
  auto digitAt = [&](std::size_t i) { return i < intDigits.size() ? intDigits[i] : fracDigits[i - intDigits.size()]; };
  if (shift >= 0) {
    for (std::size_t i = 0; i < total && !overflow; ++i) push(digitAt(i));
    // A nonzero value overflows within 20 added zeros, which ends the loop; allZero does the same
    // for 0e99999, which would never overflow.
    for (long long k = 0; k < shift && !overflow && !allZero; ++k) push('0');
    out.integral = !overflow;
  } else {
    // A negative shift cuts digits off the end, and the number is integral only if those are all
    // zero. 1.50e1 has digits 150 and shift -1: one 0 is dropped and 15 stays. 12.50 would drop
    // 50, so it is not integral.
    const auto drop = static_cast<std::size_t>(-shift);
    const std::size_t keep = drop >= total ? 0 : total - drop;
    bool droppedZero = true;
    for (std::size_t i = keep; i < total; ++i)
      if (digitAt(i) != '0') droppedZero = false;
    for (std::size_t i = 0; i < keep && !overflow; ++i) push(digitAt(i));
    out.integral = droppedZero && !overflow;
  }
  out.magnitude = value;
  return true;
}

bool skipValue(Cursor& c, int depth) noexcept;

bool skipContainer(Cursor& c, char close, bool object, int depth) noexcept {
  if (depth > kMaxSkipDepth) return false;
  c.ws();
  if (c.eat(close)) return true;
  while (true) {
    c.ws();
    if (object) {
      std::string_view ignored;
      if (!readString(c, nullptr, ignored)) return false;
      c.ws();
      if (!c.eat(':')) return false;
      c.ws();
    }
    if (!skipValue(c, depth + 1)) return false;
    c.ws();
    // The closing bracket is accepted here or in an empty container, not after a comma, so [1,]
    // fails when skipValue meets the bracket.
    if (c.eat(close)) return true;
    if (!c.eat(',')) return false;
  }
}

bool skipValue(Cursor& c, int depth) noexcept {
  switch (c.peek()) {
    case '{': ++c.p; return skipContainer(c, '}', true, depth);
    case '[': ++c.p; return skipContainer(c, ']', false, depth);
    case '"': {
      std::string_view ignored;
      return readString(c, nullptr, ignored);
    }
    case 't': return c.literal("true");
    case 'f': return c.literal("false");
    case 'n': return c.literal("null");
    default: {
      NumberValue ignored;
      return readNumber(c, ignored);
    }
  }
}

// Expects the cursor on the value's first character, white space already skipped. present is set
// before the value is parsed, so it means something only when the whole read succeeds.
bool readField(Cursor& c, StoredType type, StoredValue& v, ScratchArea& scratch) noexcept {
  const bool nullable = type == StoredType::StringOrNull || type == StoredType::UnsignedOrNull;
  if (c.peek() == 'n') {
    if (!nullable || !c.literal("null")) return false;
    v.present = false;
    return true;
  }
  v.present = true;
  switch (type) {
    case StoredType::String:
    case StoredType::StringOrNull:
      return readString(c, &scratch, v.text);
    case StoredType::Unsigned:
    case StoredType::UnsignedOrNull:
    case StoredType::Signed32: {
      NumberValue n;
      if (!readNumber(c, n) || !n.integral) return false;
      if (type == StoredType::Signed32) {
        constexpr std::uint64_t kLimit = 2'147'483'648ULL;
        if (n.negative ? n.magnitude > kLimit : n.magnitude >= kLimit) return false;
        // Negated as 64 bits because a magnitude of 2^31 is allowed here and does not fit in 32
        // signed bits.
        v.signedValue = n.negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(n.magnitude))
                                   : static_cast<std::int32_t>(n.magnitude);
        return true;
      }
      // Negative zero, such as -0 or -0.0, is accepted as 0.
      if (n.negative && n.magnitude != 0) return false;
      v.unsignedValue = n.magnitude;
      return true;
    }
    case StoredType::Bool:
      if (c.literal("true")) {
        v.boolValue = true;
        return true;
      }
      v.boolValue = false;
      return c.literal("false");
    case StoredType::Object: {
      const std::size_t start = c.p;
      if (c.peek() != '{' || !skipValue(c, 0)) return false;
      // This view points into the source text, not the scratch area, so it lasts only as long as
      // that text.
      v.text = c.s.substr(start, c.p - start);
      return true;
    }
  }
  return false;
}

}  // namespace

bool readStoredObject(std::string_view text, std::span<const StoredField> fields, std::span<StoredValue> values,
                      ScratchArea& scratch, bool onlyListed) noexcept {
  if (values.size() != fields.size()) return false;
  bool seen[16] = {};
  if (fields.size() > std::size(seen)) return false;
  // Cleared first so that an optional member left out reads as absent even when the caller reuses
  // the array.
  for (StoredValue& v : values) v = {};
  Cursor c{text};
  c.ws();
  if (!c.eat('{')) return false;
  c.ws();
  if (!c.eat('}')) {
    while (true) {
      c.ws();
      std::string_view name;
      // Member names are decoded into the scratch area and given back once matched.
      const std::size_t mark = scratch.used;
      // Unlisted names are decoded too, so a name larger than the room left fails the read even if
      // its member would be skipped.
      if (!readString(c, &scratch, name)) return false;
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) index = i;
      // The name view must not be used past this point, as a string value read next overwrites its
      // bytes.
      scratch.used = mark;
      c.ws();
      if (!c.eat(':')) return false;
      c.ws();
      if (index == fields.size()) {
        if (onlyListed || !skipValue(c, 0)) return false;
      } else {
        if (seen[index]) return false;
        // Kept apart from present: a member given as null counts as seen, so it satisfies required
        // and may not appear again.
        seen[index] = true;
        if (!readField(c, fields[index].type, values[index], scratch)) return false;
      }
      c.ws();
      if (c.eat('}')) break;
      if (!c.eat(',')) return false;
    }
  }
  c.ws();
  if (!c.atEnd()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return false;
  return true;
}

}  // namespace app::snapshot
