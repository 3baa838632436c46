// Divisions: the line reader; the shallow JSON scans; keepalive, usage, progress and stall
// helpers; the per-kind handlers; parseMessagesStream itself.
#include "engine/providers/internal/json_check.h"
#include "engine/providers/internal/stream_setup.h"
#include "engine/providers/messages_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "engine/support/clock.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"

namespace engine::providers {

namespace {

using engine::support::LogLevel;
using engine::support::logCallSiteReq;

// Module name that Parser passes to its log calls and to the reader's take, so a long-line failure
// is logged under the same module as the parse around it.
constexpr std::string_view kModule = "stream";

}  // namespace

// ---- SseLineReader ----

void SseLineReader::reset(BodyReadFn body) {
  body_ = std::move(body);
  // The buffer gets its full size here and is not grown later. Lines are handed out as views into
  // it, and a line that outgrows it goes through takeLong instead.
  buffer_.assign(kMessagesReadBufferBytes, '\0');
  start_ = end_ = scanned_ = 0;
  ended_ = false;
  bodyReads_ = 0;
}

// Reads once from the body behind the bytes still pending. True means new bytes arrived, false
// means the body ended. Pending bytes move to the front first, so views from an earlier take are
// invalid afterwards. scanned_ needs no change because it counts from start_.
std::expected<bool, Error> SseLineReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The span must not be empty, or a read of 0 bytes could not be told from the end of the body.
  // take keeps this rule: it turns to takeLong when start_ is 0 and end_ is at the buffer's size,
  // and with start_ above 0 the move has just made room.
  auto n = body_(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (!n) return std::unexpected(Error::ReadFailed);
  if (*n == 0) {
    ended_ = true;
    return false;
  }
  end_ += *n;
  ++bodyReads_;
  return true;
}

// Gives the next line without its line feed (a carriage return stays), an empty optional once the
// body is used up, or an error. The view points into the reader's own storage, so the caller must
// finish with it, or copy it, before the next take.
SseLineReader::TakeResult SseLineReader::take(std::string_view module, std::string_view tag) {
  for (;;) {
    // Searching resumes behind the bytes already known to hold no line feed. With 10 pending bytes
    // searched and 5 new ones read, memchr looks at those 5 alone, so a line arriving in small
    // pieces is not rescanned from its start each time.
    const char* from = buffer_.data() + start_ + scanned_;
    const std::size_t left = end_ - start_ - scanned_;
    if (const void* lf = left == 0 ? nullptr : std::memchr(from, '\n', left)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      Line line{std::string_view(buffer_.data() + start_, at - start_)};
      start_ = at + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    if (ended_) {
      // After the end of the body, leftover bytes without a line feed still count as one last
      // line. Taking them makes start_ equal end_, so the following call reports the end.
      if (start_ == end_) return std::optional<Line>{};
      Line line{std::string_view(buffer_.data() + start_, end_ - start_)};
      start_ = end_;
      scanned_ = 0;
      return line;
    }
    // One unfinished line fills the whole buffer and there is nothing in front to drop, so fill
    // would have no room to read into.
    if (start_ == 0 && end_ == buffer_.size()) return takeLong(module, tag);
    auto more = fill();
    if (!more) return std::unexpected(more.error());
  }
}

// A line that does not fit the buffer: copy it into the long-line buffer until its line feed,
// giving up once more than kMessagesMaxLineBytes bytes passed without one.
SseLineReader::TakeResult SseLineReader::takeLong(std::string_view module, std::string_view tag) {
  // Takes two errors because the logged one and the returned one can differ: a failed allocation
  // is logged as WriteFailed but reaches the caller as OutOfMemory.
  auto fail = [&](Error copyError, Error result) -> TakeResult {
    logCallSiteReq(module, LogLevel::Warn, tag, "streamDelimiterLimit failed: {}",
                   errorName(copyError));
    return std::unexpected(result);
  };
  longLine_.clear();
  try {
    for (;;) {
      const char* from = buffer_.data() + start_;
      const std::size_t avail = end_ - start_;
      const void* lf = avail == 0 ? nullptr : std::memchr(from, '\n', avail);
      const std::size_t part =
          lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : avail;
      // Tested before the append, so longLine_ does not grow past the limit. The line feed is not
      // counted: a line of exactly kMessagesMaxLineBytes bytes still passes.
      if (longLine_.size() + part > kMessagesMaxLineBytes) {
        return fail(Error::StreamTooLong, Error::StreamTooLong);
      }
      longLine_.append(from, part);
      if (lf) {
        // Bytes behind the line feed stay in the buffer, and the next take starts with them. The
        // returned view points into longLine_, which the next long line overwrites.
        start_ += part + 1;
        scanned_ = 0;
        return Line{longLine_};
      }
      // Everything pending has been copied to longLine_, so the whole buffer is free for the next
      // read. This also leaves it empty for take if the body ends here.
      start_ = end_ = scanned_ = 0;
      auto n = body_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!n) return fail(Error::ReadFailed, Error::ReadFailed);
      if (*n == 0) {
        ended_ = true;
        return Line{longLine_};
      }
      end_ = *n;
      ++bodyReads_;
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::WriteFailed, Error::OutOfMemory);
  }
}

// ---- Shallow JSON scans ----

namespace {

bool isSpaceTabLf(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

// The first index at or after i whose byte is a, b or c; npos when there is none. Sixteen
// bytes at a time where SSE2 is there (most payload strings end within the first sixteen),
// the last bytes of the text one by one.
[[gnu::always_inline]] inline std::size_t findAny(std::string_view t, std::size_t i, char a,
                                                  char b, char c) noexcept {
  const char* p = t.data();
  const std::size_t n = t.size();
#if defined(__SSE2__)
  if (i + 16 <= n) {
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    // A block is loaded only when all sixteen bytes lie inside the text, so nothing past its end
    // is read. The load is the unaligned one because i can be any index.
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest
      // match. A mask of 0b101000 has three trailing zeros and gives i + 3.
      if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i < n; ++i) {
    const char ch = p[i];
    if (ch == a || ch == b || ch == c) return i;
  }
  return std::string_view::npos;
}

// The index of the closing quote of a string whose body starts at i (a backslash escapes
// exactly the next byte), or npos.
std::size_t stringEnd(std::string_view t, std::size_t i) noexcept {
  for (;;) {
    // Only two bytes matter here, so the quote is passed twice to fill the third slot.
    const std::size_t j = findAny(t, i, '"', '\\', '"');
    if (j == std::string_view::npos || t[j] == '"') return j;
    // Skips the backslash and the byte it escapes. In a\"b" with i at 0, the backslash is at 1,
    // the search goes on from 3 and returns 4, the real closing quote. A backslash with nothing
    // left to search behind it gives npos.
    i = j + 2;
    if (i >= t.size()) return std::string_view::npos;
  }
}

// The index of the bracket matching the one at i, counting only brackets of its own kind
// outside strings, or npos.
std::size_t bracketEnd(std::string_view t, std::size_t i) noexcept {
  const char open = t[i];
  const char close = open == '{' ? '}' : ']';
  std::size_t depth = 0;
  for (;;) {
    // The search starts on the opening bracket itself, which raises depth to 1; t[i] must
    // therefore be '{' or '['. For {"a":"}"} the brace at 6 is skipped as part of a string and the
    // result is 8. Brackets of the other kind are not checked for balance.
    i = findAny(t, i, '"', open, close);
    if (i == std::string_view::npos) return i;
    const char c = t[i];
    if (c == '"') {
      i = stringEnd(t, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == open) {
      ++depth;
    } else if (--depth == 0) {
      return i;
    }
    ++i;
  }
}

std::string_view trimSpaceTab(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

enum class ValueShape : std::uint8_t { String, Object, Array, Scalar };

// Both views point into the scanned text and keep its escapes, so a Member is valid no longer than
// that text. Keys are compared as raw bytes: a key spelled with an escape does not match its plain
// spelling.
struct Member {
  std::string_view key;
  std::string_view value;  // strings without quotes, objects and arrays with brackets
  ValueShape shape;
};

// Walks the members of one object's top level; visit returns true to stop. False when the text
// ran out or a member was malformed before visit stopped.
template <typename Visit>
bool walkTopLevel(std::string_view t, Visit&& visit) noexcept {
  std::size_t i = 0;
  while (i < t.size() && isSpaceTabLf(t[i])) ++i;
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  for (;;) {
    while (i < t.size() && (isSpaceTabLf(t[i]) || t[i] == ',')) ++i;
    // The object's closing brace also ends up here, so a walk that visits all members without a
    // stop returns false as well. The result tells whether visit stopped the walk, not whether the
    // object was well formed.
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t keyEnd = stringEnd(t, i + 1);
    if (keyEnd == std::string_view::npos) return false;
    const std::string_view key = t.substr(i + 1, keyEnd - i - 1);
    i = keyEnd + 1;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == ':')) ++i;
    if (i >= t.size()) return false;
    Member m{key, {}, ValueShape::Scalar};
    const char c = t[i];
    if (c == '"') {
      const std::size_t e = stringEnd(t, i + 1);
      if (e == std::string_view::npos) return false;
      m.value = t.substr(i + 1, e - i - 1);
      m.shape = ValueShape::String;
      i = e + 1;
    } else if (c == '{' || c == '[') {
      const std::size_t e = bracketEnd(t, i);
      if (e == std::string_view::npos) return false;
      m.value = t.substr(i, e - i + 1);
      m.shape = c == '{' ? ValueShape::Object : ValueShape::Array;
      i = e + 1;
    } else {
      // A number, true, false or null runs up to the next comma or closing brace. Neither is
      // consumed: the loop head skips the comma, and a brace ends the walk.
      const std::size_t e = findAny(t, i, ',', '}', '}');
      if (e == std::string_view::npos) return false;
      m.value = trimSpaceTab(t.substr(i, e - i));
      i = e;
    }
    if (visit(m)) return true;
  }
}

// The first member named key whose shape the filter accepts; stopAtKey ends the search at the
// first member of that name whatever its shape.
template <typename Accept>
std::optional<Member> findMember(std::string_view t, std::string_view key, bool stopAtKey,
                                 Accept&& accept) noexcept {
  std::optional<Member> found;
  walkTopLevel(t, [&](const Member& m) {
    if (m.key != key) return false;
    if (accept(m.shape)) {
      found = m;
      return true;
    }
    // Reached when the name matches but the shape does not. For {"a":1,"a":{}} a search for an
    // object finds the second member when stopAtKey is false, and nothing when it is true.
    return stopAtKey;
  });
  return found;
}

// Passes over members of that name with another shape, so a null in front of the object does not
// hide it. The view includes the braces and can be scanned again as an object.
std::optional<std::string_view> objectField(std::string_view t, std::string_view key) noexcept {
  auto m = findMember(t, key, false, [](ValueShape s) { return s == ValueShape::Object; });
  if (!m) return std::nullopt;
  return m->value;
}

// A member that must be a quoted string (the texts the parser hands out or names).
std::optional<std::string_view> quotedField(std::string_view t, std::string_view key) noexcept {
  // Scalars are accepted by the filter and then refused below. A member such as "stop_reason":null
  // thus ends the search and gives nullopt, rather than letting a later duplicate answer.
  auto m = findMember(t, key, true, [](ValueShape s) {
    return s == ValueShape::String || s == ValueShape::Scalar;
  });
  if (!m || m->shape != ValueShape::String) return std::nullopt;
  return m->value;
}

// The quoted strings of several keys of one object in a single walk: for each key the first
// member of that name decides, as quotedField would.
template <std::size_t N>
std::array<std::optional<std::string_view>, N> quotedFields(
    std::string_view t, const std::array<std::string_view, N>& keys) noexcept {
  std::array<std::optional<std::string_view>, N> found{};
  std::array<bool, N> decided{};
  std::size_t left = N;
  walkTopLevel(t, [&](const Member& m) {
    for (std::size_t k = 0; k < N; ++k) {
      // A key already decided is passed over, so a duplicate cannot replace the first answer, even
      // when the first was not a string and left the slot empty.
      if (decided[k] || m.key != keys[k]) continue;
      decided[k] = true;
      --left;
      if (m.shape == ValueShape::String) found[k] = m.value;
    }
    // Ends the walk once all N keys are decided; the members behind them are not looked at.
    return left == 0;
  });
  return found;
}

}  // namespace

// Unlike quotedField, this also returns the text of a bare scalar: {"n":42} gives 42 for n. A
// string comes back without quotes and with its escapes still in place, and an object or array as
// the first member of that name gives nullopt.
std::optional<std::string_view> topLevelStringField(std::string_view object,
                                                    std::string_view key) noexcept {
  auto m = findMember(object, key, true, [](ValueShape s) {
    return s == ValueShape::String || s == ValueShape::Scalar;
  });
  if (!m) return std::nullopt;
  return m->value;
}

// Returns the raw text with its brackets. Strings and scalars of the same name are passed over
// until an object or array turns up.
std::optional<std::string_view> topLevelValueField(std::string_view object,
                                                   std::string_view key) noexcept {
  auto m = findMember(object, key, false, [](ValueShape s) {
    return s == ValueShape::Object || s == ValueShape::Array;
  });
  if (!m) return std::nullopt;
  return m->value;
}

namespace {

// Compares whole words; any type not in the table becomes Other, which the parser skips, so an
// unknown event does not break the stream.
MessagesEventKind kindOfType(std::string_view type) noexcept {
  static constexpr std::pair<std::string_view, MessagesEventKind> kKinds[] = {
      {"message_start", MessagesEventKind::MessageStart},
      {"content_block_start", MessagesEventKind::ContentBlockStart},
      {"content_block_delta", MessagesEventKind::ContentBlockDelta},
      {"content_block_stop", MessagesEventKind::ContentBlockStop},
      {"message_delta", MessagesEventKind::MessageDelta},
      {"message_stop", MessagesEventKind::MessageStop},
      {"ping", MessagesEventKind::Ping},
      {"error", MessagesEventKind::Error},
  };
  for (const auto& [word, kind] : kKinds) {
    if (type == word) return kind;
  }
  return MessagesEventKind::Other;
}

// The object members the handlers read from the top of a payload.
enum PayloadObject : std::size_t { kMessage, kContentBlock, kDelta, kUsage, kError };
// The order must match PayloadObject: an index into this array is also the index into
// PayloadMembers::objects and the bit number in the masks of objectsOfKind and scanPayload.
constexpr std::array<std::string_view, 5> kPayloadObjects = {"message", "content_block", "delta",
                                                             "usage", "error"};

// What one walk of a payload's top level gives: the event kind (classifyMessagesEvent's
// answer) and, for each of kPayloadObjects, objectField's answer.
struct PayloadMembers {
  MessagesEventKind kind = MessagesEventKind::Other;
  std::array<std::optional<std::string_view>, kPayloadObjects.size()> objects{};
};

// The objects an event of this kind reads, as a mask of PayloadObject bits.
unsigned objectsOfKind(MessagesEventKind kind) noexcept {
  switch (kind) {
    case MessagesEventKind::MessageStart: return 1u << kMessage;
    case MessagesEventKind::ContentBlockStart: return 1u << kContentBlock;
    case MessagesEventKind::ContentBlockDelta: return 1u << kDelta;
    // The one kind that reads two objects: bits 2 and 3, a mask of 12. When usage is missing, the
    // mask is not met and the walk simply runs to the end of the payload.
    case MessagesEventKind::MessageDelta: return 1u << kDelta | 1u << kUsage;
    case MessagesEventKind::Error: return 1u << kError;
    default: return 0;
  }
}

// The first "type" member decides the kind, as topLevelStringField's walk does; the first
// object member of each name is kept, as objectField's walk keeps it. Both walks read the same
// members in the same order, so one walk gives both answers; it ends once the kind is known
// and the objects that kind reads are found.
PayloadMembers scanPayload(std::string_view payload) noexcept {
  PayloadMembers out;
  bool typeDecided = false;
  unsigned found = 0;
  walkTopLevel(payload, [&](const Member& m) {
    // Only the first type member counts. If it is an object or an array, the kind stays Other and
    // a later type is ignored.
    if (!typeDecided && m.key == "type") {
      typeDecided = true;
      if (m.shape == ValueShape::String || m.shape == ValueShape::Scalar) {
        out.kind = kindOfType(m.value);
      }
    }
    // Objects are kept even before the type is known, because members may come in any order. With
    // {"delta":{},"type":"content_block_delta"} delta is already stored when the type asks for it.
    if (m.shape == ValueShape::Object) {
      for (std::size_t k = 0; k < kPayloadObjects.size(); ++k) {
        if ((found >> k & 1) == 0 && m.key == kPayloadObjects[k]) {
          out.objects[k] = m.value;
          found |= 1u << k;
        }
      }
    }
    if (!typeDecided) return false;
    const unsigned needed = objectsOfKind(out.kind);
    // Kinds that need no object, such as ping, have a mask of 0, so the walk stops right at their
    // type.
    return (found & needed) == needed;
  });
  return out;
}

}  // namespace

MessagesEventKind classifyMessagesEvent(std::string_view payload) noexcept {
  const auto type = topLevelStringField(payload, "type");
  if (!type) return MessagesEventKind::Other;
  return kindOfType(*type);
}

// ---- Keepalives, usage, progress, stalls ----

bool isKeepaliveLine(std::string_view line) noexcept {
  auto isTrim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && isTrim(line.front())) line.remove_prefix(1);
  while (!line.empty() && isTrim(line.back())) line.remove_suffix(1);
  // Blank lines, which separate events, and lines starting with a colon, which are comments in the
  // event-stream format, carry no model output.
  if (line.empty() || line.front() == ':') return true;
  if (line.size() > 5 && line.starts_with("event:")) {
    return trimSpaceTab(line.substr(6)) == "ping";
  }
  // Accepts data: with or without a space behind it, while Parser::next handles only lines with
  // the space. The payload is classified only when it starts as an object.
  if (line.size() >= 5 && line.starts_with("data:")) {
    const std::string_view rest = trimSpaceTab(line.substr(5));
    return rest.starts_with('{') && classifyMessagesEvent(rest) == MessagesEventKind::Ping;
  }
  return false;
}

TokenUsage parseMessagesUsage(std::string_view usage) noexcept {
  // Finds the first occurrence by plain text search, at any depth. The pattern includes the
  // opening quote, so "input_tokens": does not match inside "cache_read_input_tokens":. A missing
  // key, a null or a quoted number gives 0.
  auto count = [usage](std::string_view quotedKeyColon) -> std::uint64_t {
    const std::size_t at = usage.find(quotedKeyColon);
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + quotedKeyColon.size();
    while (i < usage.size() && (usage[i] == ' ' || usage[i] == '\t')) ++i;
    std::uint64_t value = 0;
    bool any = false;
    for (; i < usage.size() && usage[i] >= '0' && usage[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(usage[i] - '0');
      // Tests before multiplying, so value cannot wrap. At 1844674407370955161 a further digit 5
      // still fits, giving exactly UINT64_MAX, while a 6 makes the whole count 0.
      if (value > (UINT64_MAX - digit) / 10) return 0;
      value = value * 10 + digit;
      any = true;
    }
    return any ? value : 0;
  };
  return TokenUsage{
      .inputTokens = count("\"input_tokens\":"),
      .outputTokens = count("\"output_tokens\":"),
      .cacheReadTokens = count("\"cache_read_input_tokens\":"),
      .cacheCreationTokens = count("\"cache_creation_input_tokens\":"),
  };
}

namespace {

// The query a web search shows: the caller's display query when set, else the first "query"
// string of the server tool's input (raw), else empty.
std::string_view webSearchQuery(const MessagesStreamState& state) noexcept {
  if (!state.displayQuery.empty()) return state.displayQuery;
  return engine::support::jsonStringField(state.serverToolInput, "query").value_or("");
}

}  // namespace

std::expected<std::string, Error> formatWebSearchProgress(const MessagesStreamState& state) {
  return formatWebSearchProgressAt(state, engine::support::nowMonotonicMs());
}

// Takes the time as an argument, so the same state and time give the same text. With no start
// time, or one not before nowMs, the elapsed time is 0 instead of wrapping around.
std::expected<std::string, Error> formatWebSearchProgressAt(const MessagesStreamState& state,
                                                            std::uint64_t nowMs) {
  std::uint64_t elapsed = 0;
  if (state.serverToolStartMs && nowMs > *state.serverToolStartMs) {
    elapsed = nowMs - *state.serverToolStartMs;
  }
  std::string_view query = webSearchQuery(state);
  if (query.size() > kWebSearchProgressQueryBytes) {
    // Cuts on a UTF-8 character boundary. query[cut] is the first byte to be dropped; while it is
    // a continuation byte (10xxxxxx), cut moves back, so the character it belongs to is left out
    // whole.
    std::size_t cut = kWebSearchProgressQueryBytes;
    while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0) == 0x80) --cut;
    query = query.substr(0, cut);
  }
  try {
    // Up to 999 the time is shown in milliseconds, above that in seconds rounded to the nearest:
    // 1499 gives 1s, 1500 gives 2s.
    if (elapsed > 999) {
      return fmt::format("\n⏺ Web Search(\"{}\")\n  ⎿  Did 1 search in {}s\n", query,
                         (elapsed + 500) / 1000);
    }
    return fmt::format("\n⏺ Web Search(\"{}\")\n  ⎿  Did 1 search in {}ms\n", query, elapsed);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> isCompleteJson(std::string_view text) {
  // The walk settles the usual complete input without building a tree; the parser has the
  // last word on everything else.
  if (internal::checkJsonDocument(text) == internal::JsonCheck::Valid) return {};
  if (!platform::json::parse(text)) return std::unexpected(Error::InvalidJson);
  return {};
}

void logStreamStall(std::string_view module, std::string_view localRequestId,
                    const StallInfo& stall) noexcept {
  logCallSiteReq(module, LogLevel::Warn, localRequestId,
                 "no model output for {}ms (body idle limit {}ms, last transport byte {}ms ago): "
                 "stream stalled, connection shut down",
                 stall.idleAtFire, stall.idleLimit, stall.sinceTransportAtFire);
}

// Does nothing without a registry. The count of body reads goes along with the request, so the
// stamp can tell output from different reads apart.
void noteModelOutput(MessagesStreamState& state) {
  if (state.registry != nullptr) {
    state.outputStamp.note(*state.registry, state.request, state.reader.bodyReads());
  }
}

// ---- The parser ----

namespace {

// What handling one line gave: an event, nothing (go on with the next line), or a result that
// ends this call without an event (an error frame).
struct LineOutcome {
  std::optional<StreamEvent> event;
  std::optional<Error> error;
};

// Lives for one call of parseMessagesStream and holds just a reference. Whatever must last from
// one event to the next, such as a half-received tool call, is kept in MessagesStreamState.
class Parser {
 public:
  explicit Parser(MessagesStreamState& s) : s_(s) {}

  StreamEventResult next();

 private:
  std::string_view tag() const noexcept { return s_.localRequestId; }
  void setUp();
  StreamEventResult endOfStream();
  StreamEventResult readFailure(Error error);
  StreamEventResult lineFailure(Error error);
  bool stalled();
  LineOutcome handle(const PayloadMembers& members, std::string_view payload);
  LineOutcome messageStart(const PayloadMembers& members);
  LineOutcome blockStart(const PayloadMembers& members);
  LineOutcome blockDelta(const PayloadMembers& members);
  LineOutcome blockStop();
  LineOutcome messageDelta(const PayloadMembers& members);
  LineOutcome messageStop();
  LineOutcome errorFrame(const PayloadMembers& members, std::string_view payload);
  void dropTool();

  MessagesStreamState& s_;
};

std::string_view kindWord(MessagesEventKind kind) noexcept {
  switch (kind) {
    case MessagesEventKind::MessageStart: return "message_start";
    case MessagesEventKind::ContentBlockStart: return "content_block_start";
    case MessagesEventKind::ContentBlockDelta: return "content_block_delta";
    case MessagesEventKind::ContentBlockStop: return "content_block_stop";
    case MessagesEventKind::MessageDelta: return "message_delta";
    case MessagesEventKind::MessageStop: return "message_stop";
    case MessagesEventKind::Ping: return "ping";
    case MessagesEventKind::Error: return "error_event";
    case MessagesEventKind::Other: break;
  }
  return "unknown";
}

StreamEvent eventOf(StreamEventPayload payload) { return StreamEvent{std::move(payload)}; }

void Parser::setUp() { internal::setUpStreamReader(s_); }

// True when the registry says the stall timer fired for this request, which it also logs. Callers
// use it to tell a connection shut down for silence from an ordinary end or read failure.
bool Parser::stalled() {
  if (s_.registry == nullptr) return false;
  const StallInfo stall = s_.registry->stallInfoFor(s_.request);
  if (!stall.fired) return false;
  logStreamStall(kModule, tag(), stall);
  return true;
}

StreamEventResult Parser::endOfStream() {
  // Set before the checks, so an abort or a stall is reported once from here; the calls after that
  // return an empty optional.
  s_.finished = true;
  // A cancelled or stalled request may look like a plain end of body, so both are ruled out before
  // a normal end is reported. A cancel wins over a stall.
  if (abortRequested(s_.abortFlag)) return std::unexpected(Error::Aborted);
  if (stalled()) return std::unexpected(Error::StreamStalled);
  return std::optional<StreamEvent>{};
}

// Turns a reader error into the caller's error. For ReadFailed the order is cancel, then stall,
// then RequestFailed. Other errors, such as StreamTooLong, go to lineFailure and become Aborted or
// RequestFailed, so their own names appear only in the log.
StreamEventResult Parser::readFailure(Error error) {
  // The reader is not asked again after a failure: the next call goes straight to endOfStream.
  s_.terminal = true;
  logCallSiteReq(kModule, LogLevel::Warn, tag(), "takeLine failed: {}", errorName(error));
  if (error == Error::ReadFailed) {
    if (abortRequested(s_.abortFlag)) {
      logCallSiteReq(kModule, LogLevel::Warn, tag(), "read failed after cancel → Aborted");
      return std::unexpected(Error::Aborted);
    }
    if (stalled()) return std::unexpected(Error::StreamStalled);
    logCallSiteReq(kModule, LogLevel::Warn, tag(), "event_iter.next failed: {}",
                   errorName(error));
    return std::unexpected(Error::RequestFailed);
  }
  return lineFailure(error);
}

StreamEventResult Parser::lineFailure(Error error) {
  if (abortRequested(s_.abortFlag)) {
    logCallSiteReq(kModule, LogLevel::Warn, tag(), "event_iter.next failed after cancel ({}) → Aborted",
                   errorName(error));
    return std::unexpected(Error::Aborted);
  }
  logCallSiteReq(kModule, LogLevel::Warn, tag(), "event_iter.next failed: {}", errorName(error));
  return std::unexpected(Error::RequestFailed);
}

// Reads lines until one yields an event, an error or the end. finished means the end was already
// reported; terminal means no more reading, but the closing abort and stall checks are still due.
StreamEventResult Parser::next() {
  if (s_.finished) return std::optional<StreamEvent>{};
  if (!s_.initialised) setUp();
  if (s_.terminal) return endOfStream();
  s_.outputStamp.startCall();
  for (;;) {
    if (abortRequested(s_.abortFlag)) {
      logCallSiteReq(kModule, LogLevel::Warn, tag(), "aborted during event read");
      // Neither terminal nor finished is set here, so a later call looks at the flag again and
      // goes on reading if it was cleared.
      return std::unexpected(Error::Aborted);
    }
    auto taken = s_.reader.take(kModule, tag());
    if (!taken) return readFailure(taken.error());
    if (!*taken) {
      logCallSiteReq(kModule, LogLevel::Debug, tag(), "EOF reached (no message_stop before EOF)");
      s_.terminal = true;
      // Marks a body that ended before message_stop. endOfStream may still return a plain end, so
      // this flag is what tells a cut-off reply from a complete one.
      s_.cutShort = true;
      return endOfStream();
    }
    const std::string_view raw = (*taken)->text;
    // The registry is dereferenced without a test, so notesModelOutput may be true only while
    // registry is set. The keepalive check is passed as a callable, which leaves it to the stamp
    // whether to run it.
    if (s_.notesModelOutput) {
      s_.outputStamp.noteUnlessKeepalive(*s_.registry, s_.request, s_.reader.bodyReads(),
                                         [raw] { return isKeepaliveLine(raw); });
    }

    std::string_view line = raw;
    auto isTrim = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    while (!line.empty() && isTrim(line.front())) line.remove_prefix(1);
    while (!line.empty() && isTrim(line.back())) line.remove_suffix(1);
    // Lines such as event: are skipped, as the kind comes from the payload's own type. Trimming
    // has removed the final space of an empty data: line, which leaves 5 bytes and is skipped too.
    if (line.size() < 6 || !line.starts_with("data: ")) continue;
    const std::string_view payload = line.substr(6);

    // One walk of the payload's top level gives its kind and the objects its handler reads.
    const PayloadMembers members = scanPayload(payload);
    logCallSiteReq(kModule, LogLevel::Debug, tag(), "event: {} line_len={} data={}",
                   kindWord(members.kind), raw.size(), payload);
    LineOutcome outcome;
    try {
      outcome = handle(members, payload);
    } catch (const std::bad_alloc&) {
      return lineFailure(Error::OutOfMemory);
    }
    if (outcome.error) return std::unexpected(*outcome.error);
    if (outcome.event) return std::move(outcome.event);
  }
}

LineOutcome Parser::handle(const PayloadMembers& members, std::string_view payload) {
  switch (members.kind) {
    case MessagesEventKind::MessageStart: return messageStart(members);
    case MessagesEventKind::ContentBlockStart: return blockStart(members);
    case MessagesEventKind::ContentBlockDelta: return blockDelta(members);
    case MessagesEventKind::ContentBlockStop: return blockStop();
    case MessagesEventKind::MessageDelta: return messageDelta(members);
    case MessagesEventKind::MessageStop: return messageStop();
    case MessagesEventKind::Error: return errorFrame(members, payload);
    case MessagesEventKind::Ping:
    case MessagesEventKind::Other: break;
  }
  return {};
}

LineOutcome Parser::messageStart(const PayloadMembers& members) {
  logCallSiteReq(kModule, LogLevel::Info, tag(), "message_start");
  const auto& message = members.objects[kMessage];
  if (!message) return {};
  // Here the usage sits inside the message object, while message_delta carries it at the top of
  // the payload.
  const auto usage = objectField(*message, "usage");
  if (!usage) return {};
  return {eventOf(parseMessagesUsage(*usage)), std::nullopt};
}

// Also used after the strings were moved from: clear gives them a known empty state before the
// next tool call.
void Parser::dropTool() {
  s_.toolId.clear();
  s_.toolName.clear();
  s_.toolInput.clear();
  s_.toolInProgress = false;
}

LineOutcome Parser::blockStart(const PayloadMembers& members) {
  const auto& cb = members.objects[kContentBlock];
  if (!cb) return {};
  const auto type = quotedField(*cb, "type");
  if (!type) return {};
  if (*type == "tool_use") {
    const auto id = quotedField(*cb, "id");
    const auto name = quotedField(*cb, "name");
    if (id && name) {
      // A tool call still open at this point is discarded, so its input cannot run into the new
      // one. A tool_use without a quoted id and name leaves the state as it was.
      dropTool();
      s_.toolInProgress = true;
      s_.toolId.assign(*id);
      s_.toolName.assign(*name);
      logCallSiteReq(kModule, LogLevel::Info, tag(), "tool_use_start id={} name={}", *id, *name);
      return {};
    }
  }
  if (*type == "server_tool_use") {
    if (const auto name = quotedField(*cb, "name")) {
      const std::string_view input = topLevelValueField(*cb, "input").value_or("{}");
      const std::string_view query = quotedField(input, "query").value_or("");
      logCallSiteReq(kModule, LogLevel::Info, tag(), "server_tool_use name={} query={}", *name,
                     query);
      // Start of the time shown by formatWebSearchProgress when the result block arrives. The
      // input is cleared too, so the query comes from this call's fragments and not from an
      // earlier search.
      s_.serverToolStartMs = engine::support::nowMonotonicMs();
      s_.serverToolInProgress = true;
      s_.serverToolInput.clear();
      return {};
    }
  }
  if (*type == "web_search_tool_result") {
    auto content = findMember(*cb, "content", false,
                              [](ValueShape shape) { return shape == ValueShape::Array; });
    if (!content) return {};
    logCallSiteReq(kModule, LogLevel::Info, tag(), "web_search_tool_result content_len={}",
                   content->value.size());
    auto progress = formatWebSearchProgress(s_);
    s_.serverToolInProgress = false;
    // Turns the returned error back into an exception, so next handles it in the same place as a
    // failed allocation in any other handler.
    if (!progress) throw std::bad_alloc();
    return {eventOf(WebSearchResult{std::move(*progress), std::string(content->value)}),
            std::nullopt};
  }
  return {};
}

LineOutcome Parser::blockDelta(const PayloadMembers& members) {
  const auto& delta = members.objects[kDelta];
  if (!delta) return {};
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "partial_json", "text",
                                                            "thinking"};
  const auto [type, partial, text, thinking] = quotedFields(*delta, kKeys);
  if (type && *type == "input_json_delta") {
    if (!partial) return {};
    // partial_json is a JSON string that itself holds a piece of JSON text, so one level of
    // escapes is removed: {\"query\": becomes {"query":. The pieces are joined and looked at as
    // JSON only once the block stops.
    const std::string fragment = engine::support::unescapeJsonString(*partial);
    // A running server tool takes the fragment ahead of a client tool. With neither in progress
    // the fragment is dropped.
    if (s_.serverToolInProgress) {
      s_.serverToolInput.append(fragment);
    } else if (s_.toolInProgress) {
      s_.toolInput.append(fragment);
      logCallSiteReq(kModule, LogLevel::Debug, tag(), "input_json_delta partial={}", fragment);
    }
    return {};
  }
  // A delta without a quoted type is treated as text, provided it has a text member.
  if (!type || *type == "text_delta") {
    if (!text) return {};
    std::string decoded = engine::support::unescapeJsonString(*text);
    logCallSiteReq(kModule, LogLevel::Debug, tag(), "text_delta bytes={}", decoded.size());
    return {eventOf(TextPiece{std::move(decoded)}), std::nullopt};
  }
  if (*type == "thinking_delta") {
    if (!thinking) return {};
    std::string decoded = engine::support::unescapeJsonString(*thinking);
    logCallSiteReq(kModule, LogLevel::Debug, tag(), "thinking_delta bytes={}", decoded.size());
    return {eventOf(ThinkingPiece{std::move(decoded)}), std::nullopt};
  }
  return {};
}

LineOutcome Parser::blockStop() {
  if (s_.toolInProgress) {
    // A tool called without arguments sends no fragments, so the empty input becomes an empty
    // object, which is valid JSON.
    std::string input = s_.toolInput.empty() ? std::string("{}") : std::move(s_.toolInput);
    if (!isCompleteJson(input)) {
      logCallSiteReq(kModule, LogLevel::Warn, tag(),
                     "tool input invalid JSON (emitted anyway, repaired downstream): {}", input);
    }
    logCallSiteReq(kModule, LogLevel::Info, tag(), "tool_use complete id={} name={} input_bytes={}",
                   s_.toolId, s_.toolName, input.size());
    logCallSiteReq(kModule, LogLevel::Debug, tag(), "tool_use input_json={}", input);
    ToolUseStart call{std::move(s_.toolId), std::move(s_.toolName), std::move(input)};
    dropTool();
    return {eventOf(std::move(call)), std::nullopt};
  }
  // The flag stays set here because the search is still running; the web_search_tool_result block
  // clears it. An empty query gives no event.
  if (s_.serverToolInProgress) {
    const std::string_view query = webSearchQuery(s_);
    if (query.empty()) return {};
    return {eventOf(WebSearchQuery{std::string(query)}), std::nullopt};
  }
  return {};
}

LineOutcome Parser::messageDelta(const PayloadMembers& members) {
  if (const auto& delta = members.objects[kDelta]) {
    if (const auto reason = quotedField(*delta, "stop_reason")) {
      // Stored in the state, not sent as an event. A null or missing stop_reason keeps the earlier
      // value, and the event below depends on usage alone.
      s_.stopReason = stopReasonFromMessagesWord(*reason);
      if (*reason == "max_tokens") {
        logCallSiteReq(kModule, LogLevel::Warn, tag(),
                       "response hit max_tokens limit — increase max_tokens in request to get "
                       "longer replies");
      } else {
        logCallSiteReq(kModule, LogLevel::Info, tag(), "stop_reason: {}", *reason);
      }
    }
  }
  const auto& usage = members.objects[kUsage];
  if (!usage) return {};
  return {eventOf(parseMessagesUsage(*usage)), std::nullopt};
}

LineOutcome Parser::messageStop() {
  // A tool block that was not closed by content_block_stop is thrown away, so an incomplete call
  // is not handed out.
  if (s_.toolInProgress) dropTool();
  s_.terminal = true;
  logCallSiteReq(kModule, LogLevel::Info, tag(), "message_stop");
  // The stream is over with this event: later calls return an empty optional without reading on or
  // checking for abort and stall.
  s_.finished = true;
  return {eventOf(StreamDone{}), std::nullopt};
}

LineOutcome Parser::errorFrame(const PayloadMembers& members, std::string_view payload) {
  // Without an error object the whole payload is used, so the log and the context-window test
  // still have text to work on.
  const std::string_view text = members.objects[kError].value_or(payload);
  logCallSiteReq(kModule, LogLevel::Warn, tag(), "API error event: {}", text);
  // Only terminal is set, not finished, so the call after the error goes through endOfStream and
  // its abort and stall checks.
  s_.terminal = true;
  if (isContextWindowError(text)) {
    s_.contextWindowDetails = readContextWindowDetails(text);
    logCallSiteReq(kModule, LogLevel::Warn, tag(), "context-window-exceeded error event surfaced");
    return {std::nullopt, Error::ContextWindowExceeded};
  }
  logCallSiteReq(kModule, LogLevel::Warn, tag(), "API error event surfaced");
  return {std::nullopt, Error::ApiError};
}

}  // namespace

StreamEventResult parseMessagesStream(MessagesStreamState& state) { return Parser(state).next(); }

}  // namespace engine::providers
