/*
 * Parses JSON text and turns its nodes into checked C++ values, reporting each refusal as an
 * Error. Control starts in parseEngineDocument, which screens the bytes, sets the limits and runs
 * the strict parser; a caller then picks values out of objects with member or optionalMember and
 * hands them to the read functions. Integers and ordinals are worked out from the number's own
 * text, so number and string nodes share one set of parsers. Texts are copied into the arena
 * carried by DocReader, and those copies stay valid until that arena is released, reassigned or
 * destroyed.
 */
#include "app/tasks/documents/document_reading.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string.h>  // explicit_bzero

#include "app/stores/history_vocabulary.h"
#include "platform/codec/hex_digit.h"

namespace app {
namespace json = platform::json;

// Header at the start of each block taken from the allocator. The size covers the whole block,
// header included, because release needs that figure both to wipe and to free it.
struct DocumentArena::Block {
  Block* next;
  std::size_t size;
};

namespace {
constexpr std::size_t kFirstBlock = 4096;
}

// Frees this arena's own blocks before taking over the other's. The source is left with no
// allocator, so its allocate returns null and its destructor has nothing to free. The self-move
// test matters: release would otherwise destroy the very blocks being kept. The move constructor
// also comes through here, with every member still at its null default.
DocumentArena& DocumentArena::operator=(DocumentArena&& other) noexcept {
  if (this != &other) {
    release();
    allocator_ = other.allocator_;
    head_ = other.head_;
    cursor_ = other.cursor_;
    left_ = other.left_;
    other.allocator_ = nullptr;
    other.head_ = nullptr;
    other.cursor_ = nullptr;
    other.left_ = 0;
  }
  return *this;
}

// Hands out memory by moving a cursor through the newest block. Single allocations are never given
// back; only release frees them.
void* DocumentArena::allocate(std::size_t size, std::size_t alignment) noexcept {
  if (allocator_ == nullptr) return nullptr;
  if (alignment == 0) alignment = 1;
  const auto padding = [&](char* p) {
    // Bytes needed to reach the next aligned address. For an address ending in 13 and alignment 8:
    // 13 % 8 is 5, so 3. The outer modulo turns a full 8 into 0 when the address is already
    // aligned.
    return (alignment - reinterpret_cast<std::uintptr_t>(p) % alignment) % alignment;
  };
  // The padding is compared with left_ first, so the subtraction after it cannot wrap. When the
  // request does not fit, the tail of the current block is left unused.
  if (cursor_ == nullptr || padding(cursor_) > left_ || size > left_ - padding(cursor_)) {
    // Half the first size is used when there is no block yet, so the doubling below yields 4096,
    // then 8192, and so on.
    const std::size_t previous = head_ == nullptr ? kFirstBlock / 2 : head_->size;
    std::size_t blockSize = previous * 2;
    // Room for the header, the request and the worst padding after the header, for alignments up
    // to that of max_align_t. A request larger than the doubled size gets a block of exactly this
    // length, and later blocks double from there.
    const std::size_t needed = sizeof(Block) + alignof(std::max_align_t) + size;
    // The sum wrapped around for a huge size; going on would take a block far too small.
    if (needed < size) return nullptr;
    if (blockSize < needed) blockSize = needed;
    void* raw = allocator_->allocate(blockSize, alignof(std::max_align_t));
    if (raw == nullptr) return nullptr;
    auto* block = new (raw) Block{head_, blockSize};
    head_ = block;
    cursor_ = static_cast<char*>(raw) + sizeof(Block);
    left_ = blockSize - sizeof(Block);
  }
  const std::size_t pad = padding(cursor_);
  char* p = cursor_ + pad;
  cursor_ = p + size;
  left_ -= pad + size;
  return p;
}

std::expected<DocText, Error> DocumentArena::copy(std::string_view text) noexcept {
  // An empty text takes no memory, so it succeeds even in an arena without an allocator.
  if (text.empty()) return DocText{};
  void* p = allocate(text.size(), 1);
  if (p == nullptr) return std::unexpected(Error::OutOfMemory);
  std::memcpy(p, text.data(), text.size());
  return DocText{static_cast<const char*>(p), text.size()};
}

void DocumentArena::release() noexcept {
  // The blocks hold the document's texts (a model's answer, a tool's output, the user's own
  // words): each goes back overwritten with zeros.
  while (head_ != nullptr) {
    // The link and the size are read before the wipe, which clears the header too.
    Block* next = head_->next;
    const std::size_t size = head_->size;
    // An ordinary memset just before a free may be dropped by the compiler as a dead store;
    // explicit_bzero is not.
    explicit_bzero(static_cast<void*>(head_), size);
    allocator_->free(head_, size, alignof(std::max_align_t));
    head_ = next;
  }
  // With the cursor null, the next allocate starts a fresh block. The allocator is kept, so the
  // arena can be used again.
  cursor_ = nullptr;
  left_ = 0;
}

namespace {

using platform::codec::hexValue;

// The code unit of a \uXXXX escape starting at `at` (the backslash), or -1.
long escapeUnit(std::string_view bytes, std::size_t at) noexcept {
  if (at + 6 > bytes.size() || bytes[at] != '\\' || bytes[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int h = hexValue(bytes[i]);
    if (h < 0) return -1;
    // Each hex digit shifts the value by four bits: D83D becomes 13*4096 + 8*256 + 3*16 + 13 =
    // 55357.
    unit = unit * 16 + h;
  }
  return unit;
}

}  // namespace

bool hasLoneSurrogateEscape(std::string_view bytes) noexcept {
  // A backslash stands only inside a string in a well-formed document (anywhere else the
  // strict reader refuses the text), so the escapes are found without tracking strings.
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* at = begin;
  while (at < end) {
    const void* hit = std::memchr(at, '\\', static_cast<std::size_t>(end - at));
    if (hit == nullptr) return false;
    const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    const long unit = escapeUnit(bytes, i);
    if (unit < 0) {
      at = begin + std::min(bytes.size(), i + 2);  // a two-byte escape; its validity is the reader's
      continue;
    }
    // A low half met here has no partner, because a paired one is skipped together with its high
    // half below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escapeUnit(bytes, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at = begin + i + 12;
      continue;
    }
    at = begin + i + 6;
  }
  return false;
}

std::expected<Node, Error> parseEngineDocument(json::Document& doc, std::string_view bytes,
                                               KeyRepeats repeats) noexcept {
  if (hasLoneSurrogateEscape(bytes)) return std::unexpected(Error::SyntaxError);
  json::Limits limits;
  // The byte limit is only ever raised, to the length of the input, and never lowered.
  limits.maxBytes = bytes.size() < limits.maxBytes ? limits.maxBytes : bytes.size();
  // A text of n bytes nests at most n / 2 levels: a short one never asks the reader for room
  // of the largest depth.
  limits.maxDepth = std::min(kMaxEngineDocumentDepth, bytes.size() / 2 + 1);
  limits.refuseDuplicateKeys = repeats == KeyRepeats::Refused;
  // A number no double holds is still well-formed JSON: an unknown key holding one is read
  // through like any other, a text or boolean given one is a value of the wrong kind, and an
  // integer field reads its text as out of range.
  limits.keepNumbersPastDouble = true;
  std::expected<Node, json::ParseError> root = [&]() -> std::expected<Node, json::ParseError> {
    // The function is noexcept, so a bad_alloc leaving it would end the program; it is turned into
    // an ordinary parse error instead.
    try {
      return doc.parse(bytes, limits);
    } catch (const std::bad_alloc&) {
      return std::unexpected(json::ParseError{json::ParseErrorCode::OutOfMemory, 0});
    }
  }();
  if (root) return *root;
  switch (root.error().code) {
    case json::ParseErrorCode::UnexpectedEnd: return std::unexpected(Error::UnexpectedEndOfInput);
    case json::ParseErrorCode::DuplicateKey: return std::unexpected(Error::DuplicateField);
    case json::ParseErrorCode::TooDeep: return std::unexpected(Error::ResourceLimit);
    case json::ParseErrorCode::TooLarge: return std::unexpected(Error::ResourceLimit);
    case json::ParseErrorCode::OutOfMemory: return std::unexpected(Error::OutOfMemory);
    default: return std::unexpected(Error::SyntaxError);
  }
}

namespace {

// Chooses the grammar for a number's text: "1e3" and "2.0" go to the float reader, "12" to the
// digit reader. Only the exact text "-0" counts as float; "-00" stays in the integer form.
bool hasFloatForm(std::string_view text) noexcept {
  return text == "-0" || text.find_first_of(".eE") != std::string_view::npos;
}

// The digits of the integer form after the sign; `limit` bounds the value at every digit.
std::expected<std::uint64_t, Error> parseDigits(std::string_view digits, std::uint64_t limit) noexcept {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::unexpected(Error::InvalidCharacter);
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::unexpected(Error::InvalidCharacter);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes limit or wraps. With limit 255 and value 25,
    // digit 5 gives (255-5)/10 = 25 and is accepted, while digit 6 gives 24 and overflows. The
    // subtraction relies on limit being at least 9. The first fault decides the error: "999x" is
    // Overflow, not InvalidCharacter.
    if (value > (limit - digit) / 10) return std::unexpected(Error::Overflow);
    value = value * 10 + digit;
  }
  return value;
}

// Negative unsigned text: only zeros are accepted.
std::expected<std::uint64_t, Error> negativeZero(std::string_view digits) noexcept {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::unexpected(Error::InvalidCharacter);
  for (const char c : digits) {
    if (c == '0' || c == '_') continue;
    // A negative value is a range error rather than a malformed one: "-5" is Overflow, "-x" is
    // InvalidCharacter.
    if (c >= '1' && c <= '9') return std::unexpected(Error::Overflow);
    return std::unexpected(Error::InvalidCharacter);
  }
  return 0;
}

std::expected<double, Error> parseFloatText(std::string_view text) noexcept {
  // One sign at most: after a "+" the float reader would take a "-" as the number's own.
  if (!text.empty() && text.front() == '+') {
    // std::from_chars does not accept a leading plus, so it is removed here.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::unexpected(Error::InvalidCharacter);
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" is refused although its start is a number.
  if (text.empty() || ptr != text.data() + text.size()) return std::unexpected(Error::InvalidCharacter);
  if (ec == std::errc::result_out_of_range) {
    // Past a double either way: a number too small for one is a fraction, not out of range.
    long double wide = 0;
    // from_chars reports the same error for too large and too small, so the text is read again in
    // a wider type. Where long double has the greater range, "1e-400" comes out below 1 and is
    // InvalidNumber, while "1e400" is Overflow.
    const auto [wideEnd, wideEc] = std::from_chars(text.data(), text.data() + text.size(), wide);
    if (wideEc == std::errc{} && wideEnd == text.data() + text.size() && std::fabs(wide) < 1.0L) {
      return std::unexpected(Error::InvalidNumber);
    }
    return std::unexpected(Error::Overflow);
  }
  if (ec != std::errc{}) return std::unexpected(Error::InvalidCharacter);
  // The float reader also takes "nan(...)", whose parentheses may hold an "e": no number at all.
  if (std::isnan(value)) return std::unexpected(Error::InvalidCharacter);
  if (!std::isfinite(value)) return std::unexpected(Error::Overflow);
  return value;
}

// Returns the digits as written instead of a double, so 18446744073709551615 reaches the integer
// parser exactly.
std::expected<std::string_view, Error> numberTextOf(Node value) noexcept {
  if (value.isNumber()) return *value.numberText();
  if (value.isString()) return *value.asString();
  return std::unexpected(Error::UnexpectedToken);
}

}  // namespace

std::expected<std::uint64_t, Error> parseUnsignedText(std::string_view text, std::uint64_t max) noexcept {
  if (text.empty()) return std::unexpected(Error::InvalidCharacter);
  if (hasFloatForm(text)) {
    auto d = parseFloatText(text);
    if (!d) return std::unexpected(d.error());
    // Fractions are refused before the range is looked at: "-1.5" is InvalidNumber, "-1.0" is
    // Overflow, and "1.5e1" is accepted as 15.
    if (std::trunc(*d) != *d) return std::unexpected(Error::InvalidNumber);
    // The bound is 2^64, compared with >= because the largest 64-bit value has no exact double. It
    // has to come before the cast, which is undefined for a value out of range.
    if (*d < 0 || *d >= 18446744073709551616.0 || static_cast<std::uint64_t>(*d) > max) {
      return std::unexpected(Error::Overflow);
    }
    return static_cast<std::uint64_t>(*d);
  }
  if (text.front() == '-') return negativeZero(text.substr(1));
  if (text.front() == '+') text.remove_prefix(1);
  return parseDigits(text, max);
}

std::expected<std::int64_t, Error> parseSignedText(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(Error::InvalidCharacter);
  if (hasFloatForm(text)) {
    auto d = parseFloatText(text);
    if (!d) return std::unexpected(d.error());
    if (std::trunc(*d) != *d) return std::unexpected(Error::InvalidNumber);
    // The two ends differ because -2^63 is a valid result and 2^63 is not; both are exact as
    // doubles.
    if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::unexpected(Error::Overflow);
    return static_cast<std::int64_t>(*d);
  }
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  constexpr std::uint64_t kMagnitude = std::uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  auto magnitude = parseDigits(text, negative ? kMagnitude : kMagnitude - 1);
  if (!magnitude) return std::unexpected(magnitude.error());
  // Negating in unsigned arithmetic handles the smallest value: 0 - 2^63 wraps to 2^63, which
  // converts to -2^63. Negating a signed value could not represent that magnitude.
  if (negative) return static_cast<std::int64_t>(std::uint64_t{0} - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::expected<std::uint8_t, Error> parseEngineOrdinal(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(Error::InvalidCharacter);
  if (text.front() == '-') {
    auto zero = negativeZero(text.substr(1));
    if (!zero) return std::unexpected(zero.error());
    return std::uint8_t{0};
  }
  if (text.front() == '+') text.remove_prefix(1);
  auto value = parseDigits(text, 255);
  if (!value) return std::unexpected(value.error());
  // Values from 16 to 255 give the same error as those the digit reader already refused as past
  // 255.
  if (*value > 15) return std::unexpected(Error::Overflow);
  return static_cast<std::uint8_t>(*value);
}

std::expected<std::uint64_t, Error> readUnsigned(Node value, std::uint64_t max) noexcept {
  auto text = numberTextOf(value);
  if (!text) return std::unexpected(text.error());
  return parseUnsignedText(*text, max);
}

std::expected<std::uint32_t, Error> readU32(Node v) noexcept {
  auto r = readUnsigned(v, UINT32_MAX);
  if (!r) return std::unexpected(r.error());
  // The maximum passed above makes this narrowing lossless.
  return static_cast<std::uint32_t>(*r);
}

std::expected<std::uint8_t, Error> readU8(Node v) noexcept {
  auto r = readUnsigned(v, UINT8_MAX);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint8_t>(*r);
}

std::expected<std::int64_t, Error> readI64(Node value) noexcept {
  auto text = numberTextOf(value);
  if (!text) return std::unexpected(text.error());
  return parseSignedText(*text);
}

// Only a JSON boolean is accepted; the string "true" and the number 1 are UnexpectedToken.
std::expected<bool, Error> readBool(Node value) noexcept {
  if (!value.isBool()) return std::unexpected(Error::UnexpectedToken);
  return *value.asBool();
}

// Reads either form of a text into the arena: the string "Hi" and the array [72, 105] give the
// same two bytes.
std::expected<DocText, Error> readText(DocReader& reader, Node value) noexcept {
  if (value.isString()) return reader.arena.copy(*value.asString());
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  const std::size_t n = value.size();
  if (n == 0) return DocText{};
  void* p = reader.arena.allocate(n, 1);
  if (p == nullptr) return std::unexpected(Error::OutOfMemory);
  char* bytes = static_cast<char*>(p);
  std::size_t i = 0;
  for (Node element : value.elements()) {
    auto b = readUnsigned(element, 255);
    // Bytes already reserved stay in the arena until its release when an element is refused.
    if (!b) return std::unexpected(b.error());
    bytes[i++] = static_cast<char>(*b);
  }
  // The UTF-8 check covers just the array form; the string form has returned above.
  if (reader.requireUtf8Texts && !isValidUtf8({bytes, n})) return std::unexpected(Error::InvalidPayload);
  return DocText{bytes, n};
}

// Tries the exact names first, then reads the text as an ordinal, so both 2 and "2" select the
// third name. The result is an index into names in 8 bits, so the list must not exceed 256
// entries.
std::expected<std::uint8_t, Error> readEnum(Node value, std::span<const std::string_view> names) noexcept {
  std::string_view text;
  if (value.isString()) {
    text = *value.asString();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<std::uint8_t>(i);
    }
  } else if (value.isNumber()) {
    text = *value.numberText();
  } else {
    return std::unexpected(Error::UnexpectedToken);
  }
  if (text.empty() || hasFloatForm(text)) return std::unexpected(Error::InvalidEnumTag);
  std::uint64_t ordinal = 0;
  if (names.size() <= 16) {
    auto small = parseEngineOrdinal(text);
    // Whatever the parser objected to, the caller sees InvalidEnumTag.
    if (!small) return std::unexpected(Error::InvalidEnumTag);
    ordinal = *small;
  } else {
    auto wide = parseUnsignedText(text, 255);
    if (!wide) return std::unexpected(Error::InvalidEnumTag);
    ordinal = *wide;
  }
  // With three names, ordinal 3 parses well but has no name, so it is refused here.
  if (ordinal >= names.size()) return std::unexpected(Error::InvalidEnumTag);
  return static_cast<std::uint8_t>(ordinal);
}

// Walks all members instead of stopping at the first match, since a repeat can only be seen by
// looking further. This is what catches repeated keys when the parse was told to let them through.
std::expected<std::optional<Node>, Error> optionalMember(Node object, std::string_view key) noexcept {
  std::optional<Node> found;
  for (const json::NodeMember m : object.members()) {
    if (m.key != key) continue;
    if (found) return std::unexpected(Error::DuplicateField);
    found = m.value;
  }
  return found;
}

std::expected<Node, Error> member(Node object, std::string_view key) noexcept {
  auto found = optionalMember(object, key);
  if (!found) return std::unexpected(found.error());
  // The outer layer holds an error, the inner one says whether the key was there. A key whose
  // value is JSON null counts as present.
  if (!*found) return std::unexpected(Error::MissingField);
  return **found;
}

std::expected<void, Error> expectObject(Node value) noexcept {
  if (!value.isObject()) return std::unexpected(Error::UnexpectedToken);
  return {};
}

std::expected<void, Error> expectArray(Node value) noexcept {
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  return {};
}

std::expected<Node, Error> objectNode(Node value) noexcept {
  if (!value.isObject()) return std::unexpected(Error::UnexpectedToken);
  return value;
}

std::expected<Node, Error> arrayNode(Node value) noexcept {
  if (!value.isArray()) return std::unexpected(Error::UnexpectedToken);
  return value;
}

// The length must match exactly, and uppercase digits are refused. An empty text with length 0
// passes.
bool isLowerHex(std::string_view text, std::size_t length) noexcept {
  static constexpr std::array<bool, 256> kLowerHex = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  if (text.size() != length) return false;
  bool all = true;
  // The cast to unsigned char keeps bytes above 127 from becoming negative indexes where char is
  // signed.
  for (const char c : text) all &= kLowerHex[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace app
