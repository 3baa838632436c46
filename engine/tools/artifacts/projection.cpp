// Divisions: sizes and encodings; the writers; the spill; the readers.
#include "engine/tools/artifacts/projection.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {
namespace {

// Standard base64 order: position n is the character for the six-bit value n. The lookups mask
// with 63, so they never reach the terminating NUL at index 64.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Compares b with the room left above a before adding, so the test itself cannot wrap. With a two
// below the maximum and b = 5, the answer is the maximum, not 2.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// True for bytes 0x80 to 0xBF, the second and later bytes of a UTF-8 character. A cut is on a
// character boundary when the byte after it is not one of these.
constexpr bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Encoded length with padding, as groups of four rounded up: 4 bytes give (1 + 1) * 4 = 8. Testing
// the remainder avoids the usual n + 2, which could wrap near the maximum.
constexpr std::uint64_t base64Size(std::uint64_t n) noexcept { return (n / 3 + (n % 3 != 0 ? 1 : 0)) * 4; }

// Packs three bytes into 24 bits and emits them as four six-bit indexes, highest first. "foob"
// gives "Zm9v" from the loop and "Yg==" from the remainder below.
void appendBase64(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + base64Size(bytes.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The bytes that are not there count as zero bits. For "f" (0x66) the indexes are 25 and 32, so
  // the output is "Zg=="; with two bytes left, the third character carries data and only the last
  // is padding.
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  out += kBase64Alphabet[(v >> 18) & 63];
  out += kBase64Alphabet[(v >> 12) & 63];
  out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  out += '=';
}

// The head share of a preview budget.
constexpr std::uint64_t headShare(std::uint64_t budget) noexcept { return budget / 4 * 3; }

// A prefix measured twice: in source bytes, which are used for slicing and for the reported
// counts, and in the bytes it takes up once encoded, which are charged to the budget. The tail is
// given what `escaped` leaves.
struct Head {
  std::size_t bytes = 0;
  std::uint64_t escaped = 0;
};

// The longest prefix whose escaped size fits `limit`, never ending inside a character (text
// mode), or the base64 head.
Head previewHead(std::string_view bytes, std::uint64_t limit, bool textMode) noexcept {
  Head head;
  if (!textMode) {
    // Only whole groups of four characters are bought, so a limit of 3000 allows 2250 bytes and a
    // limit of 6 allows 3. Input shorter than that is taken whole and its padding is counted in
    // `escaped`.
    head.bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit / 4 * 3));
    head.escaped = base64Size(head.bytes);
    return head;
  }
  std::size_t k = 0;
  std::uint64_t sum = 0;
  while (k < bytes.size()) {
    const std::uint64_t cost = support::shortEscapedByteSize(static_cast<unsigned char>(bytes[k]));
    // Stops at the first byte that does not fit, even if cheaper ones follow, because the head
    // must be one unbroken prefix.
    if (sum + cost > limit) break;
    sum += cost;
    ++k;
  }
  // bytes[k] is the first byte left out. If it continues a character, that character was cut, and
  // k walks back to its lead byte. When the whole text fits there is no such byte to look at,
  // hence the bounds test.
  if (k < bytes.size()) {
    while (k > 0 && isContinuation(static_cast<unsigned char>(bytes[k]))) {
      --k;
      // Gives back the cost of the byte just dropped, so `sum` still describes exactly the first k
      // bytes and the tail can spend the difference.
      sum -= support::shortEscapedByteSize(static_cast<unsigned char>(bytes[k]));
    }
  }
  head.bytes = k;
  head.escaped = sum;
  return head;
}

// The values are unsigned: without the comparison, a head costing more than the budget would wrap
// into a huge tail budget.
std::uint64_t remainingBudget(std::uint64_t budget, std::uint64_t used) noexcept {
  return budget > used ? budget - used : 0;
}

void appendUnsigned(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Leaves the object open, without a trailing comma; the caller adds the preview fields and the
// closing brace. The digest and the storage word are copied in unescaped, so they must hold
// nothing that JSON would need escaped.
void writeFallbackHead(std::string& out, std::string_view mediaType, std::uint64_t size, std::string_view digest,
                       std::string_view storageWord) {
  out += R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"fallback","artifact_id":null,)";
  out += R"("media_type":)";
  engine::support::writeJsonStringShortEscapes(out, mediaType);
  out += R"(,"original_bytes":)";
  appendUnsigned(out, size);
  out += R"(,"sha256":")";
  out += digest;
  out += R"(","capture_complete":true,"recoverable":false,"storage_error":")";
  out += storageWord;
  out += '"';
}

// The stored form of a spill, or the error that kept the text from being stored.
std::expected<PublishedArtifact, Error> storeText(std::string_view text, std::string_view root) {
  // The steps depend on each other in this order: create, write, seal, publish. The first error
  // ends the chain and is returned unchanged, because spillResult chooses the storage word from
  // it.
  auto spool = spoolCreate(root);
  if (!spool) return std::unexpected(spool.error());
  if (auto wrote = spoolWrite(*spool, text); !wrote) return std::unexpected(wrote.error());
  auto sealed = spoolSeal(*spool);
  if (!sealed) return std::unexpected(sealed.error());
  // A failed publication leaves the sealed spool's file, which its destructor deletes.
  return publishArtifact(*sealed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sizes and encodings

std::string_view storageErrorWord(Error error) noexcept {
  switch (error) {
    case Error::ArtifactPathSymlink:
    case Error::ArtifactDirectoryUntrusted:
    case Error::ArtifactUnsafeFile:
    case Error::ArtifactDirectoryUnsafe:
      return "artifact_store_unsafe";
    case Error::SessionQuotaExceeded:
      return "artifact_session_quota_exceeded";
    case Error::ArtifactRootUnavailable:
      return "artifact_store_unavailable";
    case Error::ArtifactTooLarge:
      return "artifact_too_large";
    // Errors without a case of their own end here, SyncFailed among them. OutOfMemory does not
    // arrive from spillResult, which returns before asking for a word.
    default:
      return "artifact_persist_failed";
  }
}

bool isPlainText(std::string_view bytes) noexcept {
  for (char ch : bytes) {
    // Without the unsigned conversion, bytes from 0x80 up would be negative where char is signed
    // and would be taken for control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return engine::support::isValidUtf8(bytes);
}

// Counts the content alone, without the surrounding quotes. In text mode the cost is summed byte
// by byte: a line feed costs 2, a NUL 6, a two-byte character 2.
std::uint64_t encodedPreviewSize(std::string_view bytes, bool base64) noexcept {
  if (base64) return base64Size(bytes.size());  // a size_t length cannot overflow it
  std::uint64_t sum = 0;
  for (char c : bytes) sum = saturatingAdd(sum, support::shortEscapedByteSize(static_cast<unsigned char>(c)));
  return sum;
}

// The mirror of previewHead, working backwards from the end. The result is a number of source
// bytes, not their encoded cost: in base64 mode a budget of 7 gives one group, so 3 bytes.
std::uint64_t previewBudget(std::string_view bytes, std::uint64_t budget, bool base64) noexcept {
  if (base64) return std::min<std::uint64_t>(bytes.size(), budget / 4 * 3);
  std::size_t start = bytes.size();
  std::uint64_t sum = 0;
  while (start > 0) {
    const std::uint64_t cost = support::shortEscapedByteSize(static_cast<unsigned char>(bytes[start - 1]));
    // For `ab""` and a budget of 3, the last quote costs 2 and the one before it would bring the
    // sum to 4, so one byte is kept.
    if (sum + cost > budget) break;
    sum += cost;
    --start;
  }
  while (start < bytes.size() && isContinuation(static_cast<unsigned char>(bytes[start]))) ++start;
  // The start has moved forward past a cut character, which can only shrink the tail. For "a" and
  // a three-byte character with a budget of 2, it goes from 2 to 4, and the answer is 0.
  return bytes.size() - start;
}

// ---------------------------------------------------------------------------------------------
// The writers

void writeProjectionHead(std::string& out, std::string_view artifactId, std::string_view mediaType,
                         std::uint64_t size, std::string_view digest, bool captureComplete) {
  // This literal must begin with kArtifactProjectionPrefix byte for byte: projectionOriginalBytes
  // compares that prefix before parsing, so a changed space or key order would make it answer
  // none.
  out += R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"artifact","artifact_id":)";
  engine::support::writeJsonStringShortEscapes(out, artifactId);
  out += R"(,"media_type":)";
  engine::support::writeJsonStringShortEscapes(out, mediaType);
  out += R"(,"original_bytes":)";
  appendUnsigned(out, size);
  out += R"(,"sha256":")";
  out += digest;
  out += R"(","capture_complete":)";
  out += captureComplete ? "true" : "false";
  out += R"(,"recoverable":true)";
}

// Both modes write the quotes themselves. Base64 output needs no escaping, since no character of
// its alphabet, nor '=', has to be escaped in a JSON string.
void writePreviewString(std::string& out, std::string_view bytes, bool textMode) {
  if (textMode) {
    engine::support::writeJsonStringShortEscapes(out, bytes);
    return;
  }
  out += '"';
  appendBase64(out, bytes);
  out += '"';
}

// These are counts of source bytes, not of the encoded characters in the preview strings.
void writePreviewCounts(std::string& out, std::uint64_t headBytes, std::uint64_t tailBytes, std::uint64_t omitted) {
  out += R"(,"preview_head_bytes":)";
  appendUnsigned(out, headBytes);
  out += R"(,"preview_tail_bytes":)";
  appendUnsigned(out, tailBytes);
  out += R"(,"omitted_bytes":)";
  appendUnsigned(out, omitted);
}

// Starts with a comma, so the object must already hold a key. A single encoding word covers both
// previews, which is why head and tail share one mode.
void writePreviewFields(std::string& out, std::string_view head, std::string_view tail, std::uint64_t omitted,
                        bool textMode) {
  out += R"(,"preview_encoding":)";
  out += textMode ? R"("utf-8")" : R"("base64")";
  out += R"(,"preview_head":)";
  writePreviewString(out, head, textMode);
  out += R"(,"preview_tail":)";
  writePreviewString(out, tail, textMode);
  writePreviewCounts(out, head.size(), tail.size(), omitted);
}

// The first brace closes the read object and the second the whole projection, so this must be the
// last write.
void writeReadObjectAndClose(std::string& out) {
  out += R"(,"read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}})";
}

void writeInlinePreview(std::string& out, std::string_view text, std::uint64_t budget) {
  // The whole text decides the mode, not just the parts shown: one NUL in the omitted middle turns
  // both previews into base64.
  const bool textMode = isPlainText(text);
  const Head head = previewHead(text, headShare(budget), textMode);
  // The tail is cut from what follows the head, so the two cannot overlap. With 100 plain letters
  // and a budget of 100, the head takes 75, the tail the other 25, and nothing is omitted.
  const std::string_view rest = text.substr(head.bytes);
  const std::uint64_t tail =
      std::min<std::uint64_t>(rest.size(), previewBudget(rest, remainingBudget(budget, head.escaped), !textMode));
  const auto tailBytes = static_cast<std::size_t>(tail);
  writePreviewFields(out, text.substr(0, head.bytes), rest.substr(rest.size() - tailBytes), rest.size() - tailBytes,
                     textMode);
}

ArtifactProjectionText writeArtifactProjection(const ProjectionRecord& record, std::string_view headWindow,
                                               std::string_view tailWindow, std::uint64_t budget, bool textMode) {
  const Head head = previewHead(headWindow, headShare(budget), textMode);
  const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(
      tailWindow.size(), previewBudget(tailWindow, remainingBudget(budget, head.escaped), !textMode)));
  // The total comes from the record, not from the windows. For 20000 bytes, a head of 3000 and a
  // tail of 1000, 16000 are omitted. Both subtractions stop at zero, as a record smaller than its
  // previews would otherwise wrap.
  const std::uint64_t afterHead = record.originalBytes > head.bytes ? record.originalBytes - head.bytes : 0;
  const std::uint64_t omitted = afterHead > tail ? afterHead - tail : 0;
  ArtifactProjectionText out;
  writeProjectionHead(out.text, record.artifactId, record.mediaType, record.originalBytes, record.digest,
                      record.captureComplete);
  writePreviewFields(out.text, headWindow.substr(0, head.bytes), tailWindow.substr(tailWindow.size() - tail), omitted,
                     textMode);
  writeReadObjectAndClose(out.text);
  out.previewBytes = head.bytes + tail;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The spill

std::expected<void, Error> spillResult(std::string& text, bool isJson, std::string_view root, ProjectionStats& stats,
                                       std::uint64_t budget, bool turnLimited) {
  try {
    const std::string_view mediaType = isJson ? kMediaTypeJson : kMediaTypeText;
    std::string projection;
    // `text` stays untouched from here until the projection is complete, because the store, the
    // digest and the previews all read it.
    auto stored = storeText(text, root);
    if (stored) {
      writeProjectionHead(projection, stored->artifactId, mediaType, text.size(), stored->digest, true);
      writeInlinePreview(projection, text, budget);
      writeReadObjectAndClose(projection);
      // The counters change only once the projection is fully written. Nothing after this point
      // allocates, so running out of memory leaves both the text and the counters as they were.
      stats.artifactBytes = saturatingAdd(stats.artifactBytes, text.size());
      stats.spills = saturatingAdd(stats.spills, 1);
    } else {
      // Running out of memory is passed on instead of being turned into a fallback, whose writing
      // would need memory too.
      if (stored.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      // No stored artifact means no digest from the store, so it is computed from the text itself.
      writeFallbackHead(projection, mediaType, text.size(), engine::support::sha256Hex(text),
                        storageErrorWord(stored.error()));
      writeInlinePreview(projection, text, budget);
      // There is no read object in this form, as there is no artifact to read; the brace closes
      // the projection directly.
      projection += '}';
      stats.fallback = saturatingAdd(stats.fallback, 1);
      if (isJson) stats.jsonFallbacks = saturatingAdd(stats.jsonFallbacks, 1);
    }
    // Counts fallbacks as well as stored results.
    if (turnLimited) stats.turnSpills = saturatingAdd(stats.turnSpills, 1);
    text = std::move(projection);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// The readers

std::optional<std::uint64_t> projectionOriginalBytes(std::string_view text) {
  // The cheap prefix test spares other texts a parse and also turns away fallback projections,
  // which differ in the "projection" value.
  if (!text.starts_with(kArtifactProjectionPrefix)) return std::nullopt;
  auto parsed = platform::json::parse(text);
  if (!parsed) return std::nullopt;
  const platform::json::Value* size = parsed->find("original_bytes");
  if (size == nullptr) return std::nullopt;
  return size->asUint64();
}

// Looks at these five keys only and does not check "projection" or the schema. It is all or
// nothing: one missing or unsuitable field gives no record.
std::optional<ProjectionRecord> readToolResultProjection(const platform::json::Value& object) {
  const platform::json::Value* id = object.find("artifact_id");
  const platform::json::Value* size = object.find("original_bytes");
  const platform::json::Value* media = object.find("media_type");
  const platform::json::Value* digest = object.find("sha256");
  const platform::json::Value* complete = object.find("capture_complete");
  if (id == nullptr || size == nullptr || media == nullptr || digest == nullptr || complete == nullptr) {
    return std::nullopt;
  }
  const auto idText = id->asString();
  const auto sizeValue = size->asUint64();
  const auto mediaText = media->asString();
  const auto digestText = digest->asString();
  const auto completeValue = complete->asBool();
  // The order matters: the optionals for id and digest are tested before they are dereferenced.
  // The digest is held to its length alone.
  if (!idText || !isArtifactId(*idText) || !sizeValue || !mediaText || !digestText ||
      digestText->size() != engine::support::kHexDigestLength || !completeValue) {
    return std::nullopt;
  }
  // The strings are copied, so the record can outlive the parsed document.
  return ProjectionRecord{.artifactId = std::string(*idText),
                          .mediaType = std::string(*mediaText),
                          .originalBytes = *sizeValue,
                          .digest = std::string(*digestText),
                          .captureComplete = *completeValue};
}

}  // namespace engine::tools
