#include "app/tasks/json/json_writers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <array>
#include <optional>
#include <string.h>  // explicit_bzero

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace json = platform::json;

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr char kHex[] = "0123456789abcdef";

// The bytes a JSON string cannot hold as they are: '"', '\\' and the controls below 0x20.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The digits of `value` into the end of `scratch` (20 bytes); returns the first digit.
char* formatDecimal(std::uint64_t value, char* scratchEnd) noexcept {
  char* p = scratchEnd;
  while (value >= 100) {
    const auto pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (value >= 10) {
    const auto pair = static_cast<std::size_t>(value) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
}

// The number of leading bytes of s[0, max) that need no escape; 16 bytes at a time where SSE2
// is there.
std::size_t plainRun(const char* s, std::size_t max) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i high3 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= max) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_and_si128(block, high3), zero);  // below 0x20
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    const int hit = _mm_movemask_epi8(special);
    if (hit != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
    i += 16;
  }
#endif
  while (i < max && !kNeedsEscape[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The escape of one byte, or an empty view when the byte stays as it is. `buffer` holds six.
std::string_view escapeOf(unsigned char c, char* buffer) noexcept {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default: break;
  }
  if (c >= 0x20) return {};
  buffer[0] = '\\';
  buffer[1] = 'u';
  buffer[2] = '0';
  buffer[3] = '0';
  buffer[4] = kHex[c >> 4];
  buffer[5] = kHex[c & 0xF];
  return {buffer, 6};
}

// The text escaped, without quotation marks and without masking.
std::expected<void, Error> writeEscapedBody(OutputSink& sink, std::string_view text) noexcept {
  std::size_t runStart = 0;
  char buffer[6];
  std::size_t i = 0;
  while (true) {
    i += plainRun(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    if (auto r = sink.write(text.substr(runStart, i - runStart)); !r) return r;
    if (auto r = sink.write(escapeOf(static_cast<unsigned char>(text[i]), buffer)); !r) return r;
    runStart = ++i;
  }
  return sink.write(text.substr(runStart));
}

std::expected<void, Error> writeByteArray(OutputSink& sink, std::string_view text) noexcept {
  if (auto r = sink.write("["); !r) return r;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char scratch[24];
    char* end = scratch + sizeof scratch;
    char* begin = formatDecimal(static_cast<unsigned char>(text[i]), end);
    if (i != 0) *--begin = ',';
    if (auto r = sink.write({begin, static_cast<std::size_t>(end - begin)}); !r) return r;
  }
  return sink.write("]");
}

void zeroAndFree(const StateAllocator& allocator, char* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  explicit_bzero(block, size);
  allocator.free(block, size);
}

constexpr std::size_t kMaskBlock = 4096;
constexpr std::size_t kMaskSmallBlock = 64;

// An upper bound of the length of every text in the masking set: the primary secret and every
// task's binding secret, active or not, and every captured secret.
std::size_t longestSecret(const Workbench& masking) noexcept {
  std::size_t longest = static_cast<std::size_t>(masking.knownSecrets.primaryLength);
  for (const TaskSlot& task : masking.tasks) longest = std::max<std::size_t>(longest, task.bindingSecret.size);
  return std::max(longest, longestKnownSecret());
}

constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;

std::expected<void, Error> writeInteger(JsonWriter& writer, bool negative, std::uint64_t magnitude) noexcept {
  char scratch[24];
  char* end = scratch + sizeof scratch;
  char* begin = formatDecimal(magnitude, end);
  if (negative) *--begin = '-';
  const std::string_view digits{begin, static_cast<std::size_t>(end - begin)};
  if (writer.options.largeNumbersAsStrings && magnitude >= kTwoPow53) {
    if (auto r = writer.sink.write("\""); !r) return r;
    if (auto r = writer.sink.write(digits); !r) return r;
    return writer.sink.write("\"");
  }
  return writer.sink.write(digits);
}

std::expected<void, Error> writeFloat(OutputSink& sink, double value) noexcept {
  if (std::isnan(value)) return sink.write("\"nan\"");
  if (std::isinf(value)) return sink.write(value < 0 ? "\"-inf\"" : "\"inf\"");
  char scratch[64];
  const auto result = std::to_chars(scratch, scratch + sizeof scratch, value, std::chars_format::scientific);
  const std::string_view text{scratch, static_cast<std::size_t>(result.ptr - scratch)};
  // to_chars writes "1.5e+00"; the engine's form is "1.5e0", "1e2", "2.5e-7".
  const std::size_t e = text.find('e');
  if (auto r = sink.write(text.substr(0, e + 1)); !r) return r;
  std::size_t i = e + 1;
  if (text[i] == '-') {
    if (auto r = sink.write("-"); !r) return r;
    ++i;
  } else if (text[i] == '+') {
    ++i;
  }
  while (i + 1 < text.size() && text[i] == '0') ++i;
  return sink.write(text.substr(i));
}

bool isIntegerLiteral(std::string_view text) noexcept {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// True when the integer literal `text` reads as an i64 (negative) or a u64.
bool fitsSixtyFourBits(std::string_view text) noexcept {
  const char* end = text.data() + text.size();
  if (text.front() == '-') {
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data(), end, v);
    return r.ec == std::errc{} && r.ptr == end;
  }
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc{} && r.ptr == end;
}

std::expected<void, Error> writeNumber(JsonWriter& writer, std::string_view text, std::optional<std::int64_t> asSigned,
                                       std::optional<std::uint64_t> asUnsigned, double asDouble) noexcept {
  if (!text.empty() && isIntegerLiteral(text)) {
    if (asUnsigned) return writeInteger(writer, false, *asUnsigned);
    if (asSigned) {
      const bool negative = *asSigned < 0;
      const auto magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(*asSigned)
                                      : static_cast<std::uint64_t>(*asSigned);
      return writeInteger(writer, negative, magnitude);
    }
    // Digits with no integer reading are either an integer past 64 bits, kept as the reader's
    // text, or the shortest text of a value held as a double (100.0 keeps "100"), which is a
    // float: such a text always fits 64 bits.
    if (!fitsSixtyFourBits(text)) return writer.sink.write(text);
  }
  return writeFloat(writer.sink, asDouble);
}

}  // namespace

std::expected<void, Error> OutputSink::write(std::string_view bytes) noexcept {
  if (bytes.size() > capacity - length) {
    if (drain == nullptr || !drain(context, *this, bytes.size()) || bytes.size() > capacity - length) {
      return std::unexpected(Error::NoSpaceLeft);
    }
  }
  if (!bytes.empty()) std::memcpy(data + length, bytes.data(), bytes.size());
  length += bytes.size();
  return {};
}

std::expected<void, Error> writeDecimalU64(OutputSink& sink, std::uint64_t value) noexcept {
  char scratch[22];
  char* end = scratch + sizeof scratch;
  *--end = '"';
  char* begin = formatDecimal(value, end);
  *--begin = '"';
  return sink.write({begin, static_cast<std::size_t>(end + 1 - begin)});
}

std::expected<void, Error> writeJsonEscapedAscii(const Workbench& masking, OutputSink& sink,
                                                 std::string_view text) noexcept {
  const auto fail = [] { return std::unexpected(Error::SnapshotTooLarge); };
  if (!sink.write("\"")) return fail();
  // Most texts hold no secret: for a text no longer than a block, one search of the masking set
  // proves it, and the text is then only escaped. A longer one is searched a block at a time as
  // it is written, so that a secret another thread captures meanwhile is masked in the blocks
  // written after.
  if (text.size() <= kMaskBlock && firstSecretStart(masking, text, 0, text.size()) == text.size()) {
    if (!writeEscapedBody(sink, text) || !sink.write("\"")) return fail();
    return {};
  }
  std::size_t runStart = 0;
  std::size_t p = 0;
  char buffer[6];
  // Asking the masking set at every byte is slow, so the text is taken in blocks: a block in
  // whose reach (the block, a character's tail and the longest secret) no secret occurs holds
  // no position where a secret begins, and is only escaped. A block that is reached by a secret
  // is taken again in small blocks, and only those the secret reaches are searched bytewise.
  const std::size_t reach = longestSecret(masking) + 3;
  const auto clean = [&](std::size_t from, std::size_t to) {
    return !containsKnownSecret(masking, text.substr(from, to - from + std::min(reach, text.size() - to)));
  };
  std::size_t clearUntil = 0;
  std::size_t checkedUntil = 0;
  std::size_t dirtyUntil = 0;
  while (p < text.size()) {
    if (p >= checkedUntil && p >= dirtyUntil) {
      const std::size_t blockEnd = std::min(text.size(), p + kMaskBlock);
      if (clean(p, blockEnd)) {
        clearUntil = checkedUntil = blockEnd;
      } else {
        dirtyUntil = blockEnd;
      }
    }
    if (p >= checkedUntil) {
      const std::size_t smallEnd = std::min(text.size(), p + kMaskSmallBlock);
      checkedUntil = smallEnd;
      if (clean(p, smallEnd)) clearUntil = smallEnd;
    }
    if (p < clearUntil) {
      p += plainRun(text.data() + p, clearUntil - p);
      if (p < clearUntil) {
        if (!sink.write(text.substr(runStart, p - runStart))) return fail();
        if (!sink.write(escapeOf(static_cast<unsigned char>(text[p]), buffer))) return fail();
        runStart = ++p;
      }
      continue;
    }
    if (const auto end = matchSecretAt(masking, text, p)) {
      if (!sink.write(text.substr(runStart, p - runStart))) return fail();
      const std::uint64_t masked = *end - p;
      if (!sink.write(std::string_view("***", masked < 3 ? static_cast<std::size_t>(masked) : 3))) return fail();
      p = static_cast<std::size_t>(*end);
      runStart = p;
      continue;
    }
    const std::string_view escape = escapeOf(static_cast<unsigned char>(text[p]), buffer);
    if (!escape.empty()) {
      if (!sink.write(text.substr(runStart, p - runStart))) return fail();
      if (!sink.write(escape)) return fail();
      runStart = p + 1;
    }
    ++p;
  }
  if (!sink.write(text.substr(runStart))) return fail();
  if (!sink.write("\"")) return fail();
  return {};
}

std::expected<void, Error> writeJsonEscapedCallback(const Workbench& masking, OutputSink& sink,
                                                    std::string_view text) noexcept {
  if (!writeJsonEscapedAscii(masking, sink, text)) return std::unexpected(Error::SnapshotTooLarge);
  return {};
}

RedactedWriteResult writeJoinedTextRedacted(const Workbench& masking, OutputSink& sink, std::string_view first,
                                            std::string_view second) noexcept {
  if (first.size() > SIZE_MAX - second.size()) return {errorNumber(Error::SnapshotTooLarge), 0};
  const std::size_t size = first.size() + second.size();
  const StateAllocator& allocator = *masking.allocator;
  char* joined = nullptr;
  if (size != 0) {
    joined = static_cast<char*>(allocator.allocate(size));
    if (joined == nullptr) return {errorNumber(Error::OutOfMemory), 0};
    if (!first.empty()) std::memcpy(joined, first.data(), first.size());
    if (!second.empty()) std::memcpy(joined + first.size(), second.data(), second.size());
  }
  const std::string_view text{joined == nullptr ? "" : joined, size};
  const bool secret = containsKnownSecret(masking, text);
  const bool written = writeJsonEscapedAscii(masking, sink, text).has_value();
  zeroAndFree(allocator, joined, size);
  if (!written) return {errorNumber(Error::SnapshotTooLarge), 0};
  return {0, static_cast<std::uint8_t>(secret ? 1 : 0)};
}

RedactedWriteResult writeSegmentedTextRedacted(const Workbench& masking, OutputSink& sink, std::string_view text,
                                               std::span<const std::uint64_t> boundaries) noexcept {
  const StateAllocator& allocator = *masking.allocator;
  const std::size_t k = boundaries.size();
  char* copy = nullptr;
  std::uint64_t* mapped = nullptr;
  const auto release = [&] {
    zeroAndFree(allocator, copy, text.size());
    if (mapped != nullptr) allocator.free(mapped, k * sizeof(std::uint64_t), alignof(std::uint64_t));
  };
  // Masking never lengthens the text: a secret of L bytes becomes at most min(L, 3) asterisks.
  if (!text.empty()) {
    copy = static_cast<char*>(allocator.allocate(text.size()));
    if (copy == nullptr) return {errorNumber(Error::OutOfMemory), 0};
  }
  if (k != 0) {
    mapped = static_cast<std::uint64_t*>(allocator.allocate(k * sizeof(std::uint64_t), alignof(std::uint64_t)));
    if (mapped == nullptr) {
      release();
      return {errorNumber(Error::OutOfMemory), 0};
    }
  }
  std::size_t length = 0;  // of the masked copy
  std::size_t bi = 0;
  std::uint64_t last = 0;
  bool maskedAny = false;
  bool bad = false;
  const auto take = [&](std::uint64_t boundary) {
    if (boundary < last) bad = true;
    last = boundary;
    mapped[bi++] = length;
  };
  std::size_t p = 0;
  // No secret begins in [p, clearUntil): the masking set is searched a window at a time, and
  // only a character that a secret may begin in is asked of the matcher.
  std::size_t clearUntil = 0;
  while (p < text.size() && !bad) {
    while (bi < k && boundaries[bi] <= p && !bad) {
      if (boundaries[bi] != p) bad = true;  // below a boundary already passed
      else take(boundaries[bi]);
    }
    if (bad) break;
    if (p >= clearUntil)
      clearUntil = static_cast<std::size_t>(firstSecretStart(masking, text, p, p + kMaskBlock));
    if (p < clearUntil) {
      // Whole characters up to the next boundary that end before clearUntil are copied as
      // they stand; a boundary inside a character stops the walk as below.
      const std::size_t stop = std::min<std::size_t>(clearUntil, bi < k ? boundaries[bi] : text.size());
      std::size_t q = p;
      while (q < stop) {
        if (static_cast<unsigned char>(text[q]) < 0x80) {
          ++q;
          continue;
        }
        const std::size_t n = utf8CharLength(text, q);
        if (q + n > clearUntil) break;
        if (bi < k && boundaries[bi] > q && boundaries[bi] < q + n) {
          bad = true;  // inside a character
          break;
        }
        q += n;
      }
      std::memcpy(copy + length, text.data() + p, q - p);
      length += q - p;
      const bool moved = q != p;
      p = q;
      if (moved || bad) continue;
    }
    if (const auto end = matchSecretAt(masking, text, p)) {
      const std::uint64_t span = *end - p;
      const std::size_t stars = span < 3 ? static_cast<std::size_t>(span) : 3;
      std::memset(copy + length, '*', stars);
      length += stars;
      maskedAny = true;
      while (bi < k && boundaries[bi] > p && boundaries[bi] <= *end && !bad) take(boundaries[bi]);
      p = static_cast<std::size_t>(*end);
      continue;
    }
    const std::size_t n = utf8CharLength(text, p);
    if (bi < k && boundaries[bi] > p && boundaries[bi] < p + n) bad = true;  // inside a character
    std::memcpy(copy + length, text.data() + p, n);
    length += n;
    p += n;
  }
  while (bi < k && !bad) {
    if (boundaries[bi] != text.size()) bad = true;
    else take(boundaries[bi]);
  }
  if (bad) {
    release();
    return {errorNumber(Error::SnapshotTooLarge), 0};
  }
  const std::string_view masked{copy == nullptr ? "" : copy, length};
  // With nothing masked no secret begins anywhere in the text, so none lies in a piece of it:
  // the pieces are only escaped. A masked copy is masked again as it is written, as asterisks
  // next to the remaining bytes may spell a secret. So are the pieces whenever a captured secret
  // is kept: another thread may have captured one since the text was searched, and every write
  // after a capture is masked against it.
  const auto piece = [&](std::string_view bytes) {
    if (maskedAny || knownSecretCount() != 0) return writeJsonEscapedAscii(masking, sink, bytes).has_value();
    return sink.write("\"").has_value() && writeEscapedBody(sink, bytes).has_value() && sink.write("\"").has_value();
  };
  bool ok = sink.write("[").has_value();
  std::size_t from = 0;
  for (std::size_t i = 0; i < k && ok; ++i) {
    if (i != 0) ok = sink.write(",").has_value();
    const auto to = static_cast<std::size_t>(mapped[i]);
    ok = ok && piece(masked.substr(from, to - from));
    from = to;
  }
  ok = ok && sink.write("],\"response\":").has_value();
  ok = ok && piece(masked.substr(from));
  release();
  if (!ok) return {errorNumber(Error::SnapshotTooLarge), 0};
  return {0, static_cast<std::uint8_t>(maskedAny ? 1 : 0)};
}

std::expected<void, Error> writeJsonStringValue(JsonWriter& writer, std::string_view text) noexcept {
  if (writer.options.stringsAsArrays || !isValidUtf8(text)) return writeByteArray(writer.sink, text);
  if (auto r = writer.sink.write("\""); !r) return r;
  if (auto r = writeEscapedBody(writer.sink, text); !r) return r;
  return writer.sink.write("\"");
}

std::expected<void, Error> writeJsonStringWithOptions(std::string_view text, JsonWriterOptions options,
                                                      OutputSink& sink) noexcept {
  JsonWriter writer{sink, options};
  return writeJsonStringValue(writer, text);
}

std::expected<void, Error> formatEngineEventJson(JsonWriter& writer, json::Node value) noexcept {
  switch (value.kind()) {
    case json::Kind::Null: return writer.sink.write("null");
    case json::Kind::Bool: return writer.sink.write(*value.asBool() ? "true" : "false");
    case json::Kind::Number:
      return writeNumber(writer, *value.numberText(), value.asInt64(), value.asUint64(), *value.asDouble());
    case json::Kind::String: return writeJsonStringValue(writer, *value.asString());
    case json::Kind::Array: {
      if (auto r = writer.sink.write("["); !r) return r;
      bool firstElement = true;
      for (json::Node element : value.elements()) {
        if (!firstElement) {
          if (auto r = writer.sink.write(","); !r) return r;
        }
        firstElement = false;
        if (auto r = formatEngineEventJson(writer, element); !r) return r;
      }
      return writer.sink.write("]");
    }
    case json::Kind::Object: {
      if (auto r = writer.sink.write("{"); !r) return r;
      bool firstMember = true;
      for (const json::NodeMember& member : value.members()) {
        if (!firstMember) {
          if (auto r = writer.sink.write(","); !r) return r;
        }
        firstMember = false;
        if (auto r = writeJsonStringValue(writer, member.key); !r) return r;
        if (auto r = writer.sink.write(":"); !r) return r;
        if (auto r = formatEngineEventJson(writer, member.value); !r) return r;
      }
      return writer.sink.write("}");
    }
  }
  return {};
}

std::expected<void, Error> formatEngineEventJson(JsonWriter& writer, const json::Value& value) noexcept {
  switch (value.kind()) {
    case json::Kind::Null: return writer.sink.write("null");
    case json::Kind::Bool: return writer.sink.write(*value.asBool() ? "true" : "false");
    case json::Kind::Number: {
      const json::Number& n = *value.asNumber();
      return writeNumber(writer, n.text(), n.asInt64(), n.asUint64(), n.asDouble());
    }
    case json::Kind::String: return writeJsonStringValue(writer, *value.asString());
    case json::Kind::Array: {
      if (auto r = writer.sink.write("["); !r) return r;
      bool firstElement = true;
      for (const json::Value& element : *value.asArray()) {
        if (!firstElement) {
          if (auto r = writer.sink.write(","); !r) return r;
        }
        firstElement = false;
        if (auto r = formatEngineEventJson(writer, element); !r) return r;
      }
      return writer.sink.write("]");
    }
    case json::Kind::Object: {
      if (auto r = writer.sink.write("{"); !r) return r;
      bool firstMember = true;
      for (const json::Member& member : *value.asObject()) {
        if (!firstMember) {
          if (auto r = writer.sink.write(","); !r) return r;
        }
        firstMember = false;
        if (auto r = writeJsonStringValue(writer, member.key); !r) return r;
        if (auto r = writer.sink.write(":"); !r) return r;
        if (auto r = formatEngineEventJson(writer, member.value); !r) return r;
      }
      return writer.sink.write("}");
    }
  }
  return {};
}

}  // namespace app
