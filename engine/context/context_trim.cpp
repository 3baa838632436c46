// Divisions: the text forms and recognisers; previews of JSON strings; the three ways of
// shortening one result (projection, JSON, plain text); the pass over the transcript.
#include "engine/context/context_trim.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "engine/providers/image_result.h"
#include "platform/codec/base64.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::context {
namespace {

using engine::providers::BlockKind;
using engine::providers::ContentBlock;
using platform::json::Value;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The test compares against the room left below the maximum, so the sum is formed only when it
// cannot wrap. The subtraction stops at 0 in the same way: 5 minus 9 gives 0, not a huge count
// that a budget would then accept.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax64 - a ? kMax64 : a + b; }
std::uint64_t saturatingSub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }
bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// An empty view counts as ASCII, which does no harm in the previews because a length of 0 is
// already a multiple of four.
bool isAllAscii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A cut at `pos` moved back until it does not fall inside a UTF-8 sequence.
std::size_t cutBack(std::string_view s, std::size_t pos) noexcept {
  while (pos > 0 && pos < s.size() && isContinuation(static_cast<unsigned char>(s[pos]))) --pos;
  // A position of 0 or at the end of the text comes back unchanged, so callers may pass a budget
  // already capped at the text's length.
  return pos;
}
// A start at `pos` moved forward until it does not fall inside a UTF-8 sequence.
std::size_t startForward(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && isContinuation(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// Every result text is parsed whole; the parser's default size limit would turn a large JSON
// result into "not JSON" and let the plain-text cut break it.
std::optional<Value> parseJson(std::string_view text) {
  platform::json::Limits limits;
  // The limit is only ever raised, so short texts are still parsed under the default size limit.
  limits.maxBytes = std::max(limits.maxBytes, text.size());
  auto parsed = platform::json::parse(text, limits);
  if (!parsed) {
    // Running out of memory says nothing about the text, so it is thrown on. Returned as an empty
    // result, it would send valid JSON down the plain-text path of shortenResult.
    if (parsed.error().code == platform::json::ParseErrorCode::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(*parsed);
}

using providers::isImageContent;

// ---------------------------------------------------------------------------------------------
// Previews

// The head and tail a text-mode preview keeps of a value longer than the budget.
struct TextPreview {
  // Both views point into the value that was cut, so a TextPreview must not outlive it.
  std::string_view head;
  std::string_view tail;
  // When this is false the tail is empty and the head alone is written, with no marker after it.
  bool marker = false;
};

// Of the budget, 32 bytes are held back, and the rest is split about three to one between head and
// tail. For 1000 ASCII bytes and a budget of 100, b is 68, the head is 51 cut to 48, and the tail
// takes the remaining 20. A budget of 32 or less keeps a head alone.
TextPreview textPreview(std::string_view value, std::uint64_t budget) noexcept {
  const std::size_t len = value.size();
  if (budget <= 32) {
    std::size_t n = cutBack(value, static_cast<std::size_t>(std::min<std::uint64_t>(budget, len)));
    // ASCII heads shrink to a multiple of four, so base64 text cut here still ends on a whole
    // group. Other text keeps the length cutBack gave it.
    if (isAllAscii(value.substr(0, n))) n -= n % 4;
    return {value.substr(0, n), {}, false};
  }
  const std::uint64_t b = budget - 32;
  // This is three quarters of b rounded down, with the division done first so that a huge budget
  // cannot overflow: b = 70 gives 51 + 1 = 52.
  std::size_t head = cutBack(value, static_cast<std::size_t>(std::min<std::uint64_t>(3 * (b / 4) + (3 * (b % 4)) / 4, len)));
  if (isAllAscii(value.substr(0, head))) head -= head % 4;
  // The tail receives whatever the head did not use, including bytes lost to the cuts above.
  // Capping it at len - head keeps the two parts from overlapping.
  std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(saturatingSub(b, head), len - head));
  std::size_t tailStart = len - tailLen;
  // The start moves forward rather than back, so that the tail gets shorter and head plus tail
  // stay within b.
  while (tailLen > 0 && isContinuation(static_cast<unsigned char>(value[tailStart]))) {
    ++tailStart;
    --tailLen;
  }
  if (isAllAscii(value.substr(tailStart))) {
    // The surplus is dropped from the front of the tail, which therefore still ends where the
    // value ends.
    tailLen -= tailLen % 4;
    tailStart = len - tailLen;
  }
  return {value.substr(0, head), value.substr(tailStart), true};
}

// The characters a base64 preview keeps, and the bytes they decode to.
std::size_t base64PreviewChars(std::string_view value, std::uint64_t budget) noexcept {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(budget, value.size()));
  // Base64 is cut at whole groups of four so that the kept part still decodes; a budget of 10
  // keeps 8 characters.
  return n - n % 4;
}
std::uint64_t base64DecodedBytes(std::string_view written) noexcept {
  // Each whole group of four counts as three bytes, less one for each '=' among the last two
  // characters: "QUI=" gives 3 - 1 = 2. An empty text gives 0.
  std::uint64_t kept = written.size() / 4 * 3;
  const std::size_t n = written.size();
  for (std::size_t i = n >= 2 ? n - 2 : 0; i < n; ++i) {
    if (written[i] == '=' && kept > 0) --kept;
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// The JSON step

// The first look over an object's members for one string budget.
struct ObjectFacts {
  std::optional<std::uint64_t> originalBytes;
  bool base64 = false;
  // This stays empty when the object has no such preview or its value is not a string; the
  // matching count member is then written out unchanged.
  std::optional<std::uint64_t> headKept;
  std::optional<std::uint64_t> tailKept;
  bool stdoutLong = false;
  bool stderrLong = false;
};

ObjectFacts lookAtObject(const Value::Object& members, std::uint64_t budget) {
  ObjectFacts facts;
  for (const auto& m : members) {
    if (m.key == "preview_encoding") facts.base64 = m.value.asString() == std::optional<std::string_view>("base64");
    if (m.key == "original_bytes") facts.originalBytes = m.value.asUint64();
  }
  // The previews need a second loop because previewKeptBytes depends on the encoding, and
  // preview_encoding may come after them in member order.
  for (const auto& m : members) {
    const auto s = m.value.asString();
    if (!s) continue;
    if (m.key == "preview_head") facts.headKept = previewKeptBytes(*s, budget, facts.base64);
    if (m.key == "preview_tail") facts.tailKept = previewKeptBytes(*s, budget, facts.base64);
    if (m.key == "stdout") facts.stdoutLong = s->size() > budget;
    if (m.key == "stderr") facts.stderrLong = s->size() > budget;
  }
  return facts;
}

void writeObjectCandidate(std::string& out, const Value::Object& members, std::uint64_t budget) {
  // The facts are gathered before anything is written, since a count or flag may precede the
  // string it describes. They correct the outermost object only; nested objects go through
  // writeTrimmedJsonValue, which leaves their counts alone.
  const ObjectFacts facts = lookAtObject(members, budget);
  out += '{';
  bool first = true;
  for (const auto& m : members) {
    if (!first) out += ',';
    first = false;
    engine::support::writeJsonString(out, m.key);
    out += ':';
    const std::string_view key = m.key;
    if (const auto s = m.value.asString()) {
      if (s->size() <= budget) {
        engine::support::writeJsonString(out, *s);
      } else {
        // Only the two preview members can be cut as base64, because a marker in the middle would
        // stop them decoding. Other long strings take the text form even when the object declares
        // base64.
        const bool previewKey = key == "preview_head" || key == "preview_tail";
        (void)writeTrimmedPreview(out, *s, budget, facts.base64 && previewKey);
      }
    } else if (key == "preview_head_bytes" && facts.headKept) {
      fmt::format_to(std::back_inserter(out), "{}", *facts.headKept);
    } else if (key == "preview_tail_bytes" && facts.tailKept) {
      fmt::format_to(std::back_inserter(out), "{}", *facts.tailKept);
    } else if (key == "omitted_bytes" && facts.originalBytes && facts.headKept && facts.tailKept) {
      // The omitted count is worked out again from the original size: 10000 bytes with 48 and 20
      // kept gives 9932. If the stated original is smaller than what is kept, the result is 0.
      fmt::format_to(std::back_inserter(out), "{}",
                     saturatingSub(saturatingSub(*facts.originalBytes, *facts.headKept), *facts.tailKept));
    } else if ((key == "stdout_truncated" && facts.stdoutLong) || (key == "stderr_truncated" && facts.stderrLong)) {
      // The flag is only ever raised here. When the stream fits the budget, the flag falls through
      // to the last branch and keeps the value it had, so an earlier truncation stays on record.
      out += "true";
    } else {
      writeTrimmedJsonValue(out, m.value, budget);
    }
  }
  out += '}';
}

// The rewrite with the largest string budget whose text fits the limit, or none.
std::optional<std::string> trimJson(const Value& value, std::uint64_t limit) noexcept {
  // This is a binary search over the string budget, building a full candidate at each step. The
  // finished text has to be measured, because the budget applies to each string before escaping
  // and ignores keys, numbers and punctuation.
  std::optional<std::string> best;
  try {
    std::uint64_t low = 0;
    // No larger start is needed, since a string longer than the limit could not fit in the output
    // anyway.
    std::uint64_t high = limit;
    while (low <= high) {
      const std::uint64_t mid = low + (high - low) / 2;
      std::string candidate;
      if (const auto* members = value.asObject()) {
        writeObjectCandidate(candidate, *members, mid);
      } else {
        writeTrimmedJsonValue(candidate, value, mid);
      }
      if (candidate.size() <= limit) {
        best = std::move(candidate);
        // Without this stop, mid + 1 would wrap to 0 and the search would start over.
        if (mid == kMax64) break;
        low = mid + 1;
      } else {
        // Reaching this with a budget of 0 means that the structure alone exceeds the limit. No
        // candidate has fitted, so the result is none, and the stop also keeps mid - 1 from
        // wrapping.
        if (mid == 0) break;
        high = mid - 1;
      }
    }
  } catch (const std::bad_alloc&) {
    // The best candidate found so far stands.
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// The projection step

std::optional<std::string> trimProjection(const Value& object, std::uint64_t limit) {
  // Any part that cannot be read ends the attempt with none, and shortenResult then tries trimJson
  // on the same value.
  const auto record = engine::tools::readToolResultProjection(object);
  if (!record) return std::nullopt;
  const Value* encoding = object.find("preview_encoding");
  const auto encodingText = encoding != nullptr ? encoding->asString() : std::nullopt;
  if (!encodingText || (*encodingText != "utf-8" && *encodingText != "base64")) return std::nullopt;
  const bool utf8 = *encodingText == "utf-8";
  const Value* headValue = object.find("preview_head");
  const Value* tailValue = object.find("preview_tail");
  if (headValue == nullptr || tailValue == nullptr) return std::nullopt;
  const auto head = decodePreviewValue(*headValue, utf8);
  const auto tail = decodePreviewValue(*tailValue, utf8);
  if (!head || !tail) return std::nullopt;
  // The previews are handed over decoded, so the budget applies to real bytes and not to their
  // base64 form. The reserve leaves room for the rest of the projection; a limit below it gives a
  // budget of 0.
  auto rebuilt =
      engine::tools::writeArtifactProjection(*record, *head, *tail, saturatingSub(limit, kProjectionReserve), utf8);
  // The reserve is an allowance, not a guarantee, so the finished text is measured as well.
  if (rebuilt.text.size() > limit) return std::nullopt;
  return std::move(rebuilt.text);
}

// ---------------------------------------------------------------------------------------------
// One result

// The shortened content of one tool result, or none when it stays as it is.
std::optional<std::string> shortenResult(std::string_view content, std::uint64_t limit) {
  // Forms that are already shortened must stay as they are. Cutting them again would replace the
  // size and digest of the original content with those of the shortened text.
  if (isClearedForm(content) || isTruncatedText(content) || isImageContent(content)) return std::nullopt;
  const std::optional<Value> parsed = parseJson(content);
  if (parsed && content.starts_with(kProjectionHeader)) {
    if (auto text = trimProjection(*parsed, limit)) return text;
  }
  // JSON that cannot be made to fit is left whole, as a plain-text cut would leave it unparsable.
  if (parsed) return trimJson(*parsed, limit);
  // Not JSON, so only the projection header can make it recoverable.
  if (content.starts_with(kProjectionHeader)) return std::nullopt;
  // The cut needs room for its own lines.
  if (limit < kTruncationReserve) return std::nullopt;
  return truncatedText(content, limit);
}

}  // namespace

TrimStats& TrimStats::operator+=(const TrimStats& other) noexcept {
  resultsCleared = saturatingAdd(resultsCleared, other.resultsCleared);
  resultsTrimmed = saturatingAdd(resultsTrimmed, other.resultsTrimmed);
  bytesBefore = saturatingAdd(bytesBefore, other.bytesBefore);
  bytesAfter = saturatingAdd(bytesAfter, other.bytesAfter);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Text forms and recognisers

std::string commitmentLine(std::string_view content) {
  // The size and digest cover the whole content, not the part shown. parseCommitmentLine accepts
  // exactly this layout, so the two must change together.
  return fmt::format("{}{}{}{}]", kCommitmentPrefix, content.size(), kCommitmentDigestKey,
                     engine::support::sha256Hex(content));
}

std::optional<std::string_view> parseCommitmentLine(std::string_view text, std::size_t offset) noexcept {
  // An offset past the end would make substr throw, which in a noexcept function ends the program.
  if (offset > text.size()) return std::nullopt;
  std::string_view line = text.substr(offset);
  line = line.substr(0, line.find('\n'));
  if (line.size() <= 38 || !line.starts_with(kCommitmentPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kCommitmentPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || !engine::support::parseUnsignedDecimal(rest.substr(0, digits))) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(kCommitmentDigestKey)) return std::nullopt;
  rest.remove_prefix(kCommitmentDigestKey.size());
  // The exact length rejects a digest that is too short as well as any text after the bracket. It
  // is tested first, so back() is not called on an empty view.
  if (rest.size() != engine::support::kHexDigestLength + 1 || rest.back() != ']') return std::nullopt;
  if (!std::all_of(rest.begin(), rest.end() - 1, isLowerHex)) return std::nullopt;
  return line;
}

bool isClearedForm(std::string_view content) noexcept {
  if (!content.starts_with(kClearedPrefix)) return false;
  const auto line = parseCommitmentLine(content, kClearedPrefix.size());
  // The prefix and the line must make up the entire content; even one trailing newline means it is
  // not a cleared form.
  return line && kClearedPrefix.size() + line->size() == content.size();
}

bool isTruncatedText(std::string_view content) noexcept {
  const auto line = parseCommitmentLine(content, 0);
  return line && content.substr(line->size()).starts_with(kTruncatedNoticeStart);
}

bool isRecoverableStream(const Value& object, std::string_view stream) {
  const Value* recoverable = object.find(fmt::format("{}_recoverable", stream));
  const Value* id = object.find(fmt::format("{}_artifact_id", stream));
  // The flag must be the JSON value true; a missing member, or a string such as "true", does not
  // count.
  if (recoverable == nullptr || id == nullptr || recoverable->asBool() != std::optional<bool>(true)) return false;
  const auto idText = id->asString();
  constexpr std::string_view kIdPrefix = "sha256:";
  // The length is checked first, so that the iterator moved past the prefix stays inside the text.
  return idText && idText->size() == kIdPrefix.size() + engine::support::kHexDigestLength &&
         idText->starts_with(kIdPrefix) && std::all_of(idText->begin() + kIdPrefix.size(), idText->end(), isLowerHex);
}

bool isRecoverableToolResult(std::string_view text) {
  // The header alone decides here, without a parse, so a projection whose JSON is damaged still
  // counts as recoverable.
  if (text.starts_with(kProjectionHeader)) return true;
  // Only an object can be a bash result; skip the parse of anything else.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  const auto parsed = parseJson(text);
  if (!parsed || !parsed->isObject()) return false;
  const Value* schema = parsed->find("schema_version");
  if (schema == nullptr || schema->asString() != std::optional<std::string_view>(kBashResultSchema)) return false;
  // One recoverable stream is enough, even if the other cannot be recovered.
  return isRecoverableStream(*parsed, "stdout") || isRecoverableStream(*parsed, "stderr");
}

std::string truncatedText(std::string_view content, std::uint64_t limit) {
  const std::uint64_t room = saturatingSub(limit, kTruncationReserve);
  // Dividing first avoids overflow, and the tail takes the rest so that no byte is lost to
  // rounding: a room of 1003 gives 750 + 2 = 752 for the head and 251 for the tail.
  const std::uint64_t headBudget = room / 4 * 3 + (room % 4) * 3 / 4;
  const std::uint64_t tailBudget = room - headBudget;
  const std::size_t len = content.size();
  std::size_t headEnd = 0;
  // Starting at the end means an empty tail, which is what content with invalid UTF-8 keeps.
  std::size_t tailStart = len;
  if (engine::support::isValidUtf8(content)) {
    headEnd = cutBack(content, static_cast<std::size_t>(std::min<std::uint64_t>(headBudget, len)));
    tailStart = startForward(content, static_cast<std::size_t>(saturatingSub(len, tailBudget)));
    // Head and tail would overlap if the room exceeded the content. With 900 ASCII bytes and a
    // room of 1000, the head ends at 750 and the tail would start at 650; moved to 750, it repeats
    // nothing.
    tailStart = std::max(tailStart, headEnd);
  } else {
    // Whole valid sequences only; what follows the first bad byte is not shown.
    while (headEnd < len) {
      const std::size_t n = engine::support::utf8SequenceLength(content, headEnd);
      if (n == 0 || headEnd + n > headBudget) break;
      headEnd += n;
    }
  }
  const std::string_view head = content.substr(0, headEnd);
  const std::string_view tail = content.substr(tailStart);
  std::string out = commitmentLine(content);
  out.reserve(out.size() + 160 + head.size() + tail.size());
  // isTruncatedText recognises this notice by kTruncatedNoticeStart directly after the commitment
  // line, so a change of wording or line break here must be matched there.
  fmt::format_to(std::back_inserter(out), "\n[tool output truncated to fit context: shown_head_bytes={}, shown_tail_bytes={}]\n\n",
                 head.size(), tail.size());
  out += head;
  fmt::format_to(std::back_inserter(out), "\n\n...[truncated {} bytes]...\n\n", tailStart - headEnd);
  out += tail;
  return out;
}

std::uint64_t writeTrimmedPreview(std::string& out, std::string_view value, std::uint64_t budget, bool base64) {
  if (base64) {
    // No marker is added to base64, and the returned count is in decoded bytes, not in characters
    // written.
    const std::string_view written = value.substr(0, base64PreviewChars(value, budget));
    engine::support::writeJsonString(out, written);
    return base64DecodedBytes(written);
  }
  // A value within the budget needs no preview; this keeps the count in step with
  // previewKeptBytes.
  if (value.size() <= budget) {
    engine::support::writeJsonString(out, value);
    return value.size();
  }
  const TextPreview p = textPreview(value, budget);
  out += '"';
  // The quotes are written by hand so that head, marker and tail become one JSON string, each part
  // escaped on its own.
  engine::support::writeJsonEscaped(out, p.head);
  if (p.marker) {
    engine::support::writeJsonEscaped(out, kPreviewMarker);
    engine::support::writeJsonEscaped(out, p.tail);
  }
  out += '"';
  // The marker is left out of the count, which covers bytes of the original value only.
  return p.head.size() + p.tail.size();
}

// This must agree with what writeTrimmedPreview keeps, as the counts in the object are taken from
// here while the text is written there. For base64 "QUJDRA==" and a budget of 6, four characters
// stay and the answer is 3.
std::uint64_t previewKeptBytes(std::string_view value, std::uint64_t budget, bool base64) noexcept {
  if (base64) {
    if (value.size() <= budget) return base64DecodedBytes(value.substr(0, value.size() - value.size() % 4));
    return base64DecodedBytes(value.substr(0, base64PreviewChars(value, budget)));
  }
  if (value.size() <= budget) return value.size();
  const TextPreview p = textPreview(value, budget);
  return p.head.size() + p.tail.size();
}

// Each string at any depth gets the full budget; it is not shared between them. Keys, numbers and
// the number of elements are untouched, so the output keeps the shape of the input.
void writeTrimmedJsonValue(std::string& out, const Value& value, std::uint64_t budget) {
  switch (value.kind()) {
    case platform::json::Kind::Null:
      out += "null";
      return;
    case platform::json::Kind::Bool:
      out += *value.asBool() ? "true" : "false";
      return;
    case platform::json::Kind::Number: {
      const std::string_view text = value.asNumber()->text();
      // A number built from a non-finite double has no JSON text.
      out += text.empty() ? std::string_view("null") : text;
      return;
    }
    case platform::json::Kind::String: {
      const std::string_view s = *value.asString();
      if (s.size() <= budget) {
        engine::support::writeJsonString(out, s);
      } else {
        (void)writeTrimmedPreview(out, s, budget, false);
      }
      return;
    }
    case platform::json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : *value.asArray()) {
        if (!first) out += ',';
        first = false;
        writeTrimmedJsonValue(out, element, budget);
      }
      out += ']';
      return;
    }
    case platform::json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : *value.asObject()) {
        if (!first) out += ',';
        first = false;
        engine::support::writeJsonString(out, m.key);
        out += ':';
        writeTrimmedJsonValue(out, m.value, budget);
      }
      out += '}';
      return;
    }
  }
}

std::optional<std::string> decodePreviewValue(const Value& value, bool utf8) {
  const auto text = value.asString();
  if (!text) return std::nullopt;
  // UTF-8 previews are copied as they stand, including any marker text inside them; the other
  // encoding has to decode first.
  if (utf8) return std::string(*text);
  return platform::codec::decodeBase64(*text);
}

// ---------------------------------------------------------------------------------------------
// The pass

TrimStats trimContextForTurn(engine::providers::Transcript& transcript, std::uint64_t limitBytes) {
  TrimStats stats;
  // The lock is held for the whole pass, parsing and hashing included, so that the blocks, the
  // usage anchor and the generation change together.
  std::unique_lock lock(transcript.lock);
  for (std::size_t m = 0; m < transcript.messages.size(); ++m) {
    for (ContentBlock& block : transcript.messages[m].blocks) {
      // The limit applies to each result separately, not to the transcript as a whole, and a
      // result of exactly limitBytes is kept.
      if (block.kind != BlockKind::ToolResult || block.second.size() <= limitBytes) continue;
      std::optional<std::string> replacement;
      try {
        // The replacement is built in full before the block is touched, so a failed allocation
        // leaves the old content in place.
        replacement = shortenResult(block.second, limitBytes);
      } catch (const std::bad_alloc&) {
        continue;  // this result stays as it is; the others may still fit in memory
      }
      if (!replacement) continue;
      const std::uint64_t before = block.second.size();
      block.second = std::move(*replacement);
      block.textOnly = false;
      // The anchor covers the first messageCount messages, so changing one of them makes it stale.
      // With a count of 5, a change in message index 4 drops it and one in index 5 does not.
      if (transcript.usageAnchor.present && m < transcript.usageAnchor.messageCount) transcript.usageAnchor = {};
      stats.resultsTrimmed = saturatingAdd(stats.resultsTrimmed, 1);
      stats.bytesBefore = saturatingAdd(stats.bytesBefore, before);
      stats.bytesAfter = saturatingAdd(stats.bytesAfter, block.second.size());
    }
  }
  // The generation rises once for the pass, however many results changed, and stays the same when
  // none did.
  if (stats.resultsTrimmed > 0) ++transcript.generation;
  return stats;
}

}  // namespace engine::context
