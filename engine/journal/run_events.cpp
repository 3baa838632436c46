/*
 * Turns the run-start, provider-attempt and run-finish bodies of journal events into JSON text and
 * back, and checks an attempt's id against the fields it is derived from. Reading goes through
 * templates shared by both parsed forms, json::Value and json::Node: fieldsOf sorts an object's
 * members into the positions of a key list, and typed readers then convert each value. Provider
 * attempts are decoded into views that may point into a scratch, which must outlive them, and are
 * copied when an owning record is wanted. Decoding settles shape and range; the identity rule and
 * the manifest's ordering rules are separate calls.
 */
#include "engine/journal/run_events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "engine/journal/attempt_ids.h"
#include "engine/journal/journal_keys.h"
#include "engine/journal/json_access.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

// The prefix lets the non-standard 128-bit type pass pedantic builds. Unsigned arithmetic can hold
// the magnitude 2^127, which the signed type cannot.
__extension__ typedef unsigned __int128 UInt128;

// The order in these three lists is part of the format: readers cast a word's position to its
// enum, writers index by the enum, and a journal may give the position itself. Moving a word would
// change what such a number means.
constexpr std::string_view kOrigins[] = {"kernel", "host"};
constexpr std::string_view kClasses[] = {"locked", "replaceable", "removable", "generated"};
constexpr std::string_view kOutcomes[] = {"succeeded", "api_error", "context_window_exceeded", "stream_error",
                                          "aborted"};
// All bits set, shifted right once, gives 2^127 - 1. The minimum is then built as -max - 1,
// because its positive counterpart does not fit the type.
constexpr Int128 kI128Max = static_cast<Int128>(~static_cast<UInt128>(0) >> 1);
constexpr Int128 kI128Min = -kI128Max - 1;
constexpr Int128 kU32Max = 0xFFFFFFFFLL;
constexpr Int128 kU64Max = static_cast<Int128>(~std::uint64_t{0});

// An optional sign, then decimal digits; an underscore between digits is skipped ("1_000" is
// 1000), one first or last is refused.
std::optional<Int128> parseIntegerText(std::string_view t) {
  bool neg = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    neg = t[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign, and looks for an underscore after the sign, so "-_1" is
  // refused as well as "_1" and "1_". Two underscores in a row inside the number are skipped like
  // one.
  if (i >= t.size() || t[i] == '_' || t.back() == '_') return std::nullopt;
  UInt128 v = 0;
  // A negative number may have a magnitude one larger than a positive one: 2^127 against 2^127 -
  // 1.
  const UInt128 limit = static_cast<UInt128>(kI128Max) + (neg ? 1 : 0);
  for (; i < t.size(); ++i) {
    if (t[i] == '_') continue;
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    if (v > limit) return std::nullopt;
  }
  // The magnitude 2^127 cannot be cast to Int128 and then negated, so the minimum is returned as a
  // constant.
  if (neg) return v == limit ? kI128Min : -static_cast<Int128>(v);
  return static_cast<Int128>(v);
}

// A real that is a whole number ("7.0", "7e0", "1e16"), read as its double. Past 9e15 not
// every whole number is a double, but the rule reads the double the text names; only values
// no Int128 can hold (|d| >= 2^127, outside every field's range) are refused here.
std::optional<Int128> integralReal(double d) {
  // These tests have to come before the cast, since converting a double that the integer type
  // cannot hold is undefined. 7.0 gives 7, while 7.5, an infinity or a NaN gives nothing.
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 0x1p127) return std::nullopt;
  return static_cast<Int128>(d);
}

// A real inside a string: JSON's number form ("7.0", "-3e2"), a plus sign allowed first as in
// the integer form.
std::optional<double> parseRealText(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  // std::from_chars takes a leading minus but no leading plus, so a plus is stepped over before
  // the conversion.
  const std::size_t numberStart = t[0] == '+' ? 1 : 0;
  // Moves i past a run of digits and tells whether there was at least one. That is what refuses
  // ".5", "7." and "1e".
  auto digits = [&t, &i] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return std::nullopt;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    if (!digits()) return std::nullopt;
  }
  // Anything left after the number, even a space, refuses the text.
  if (i != t.size()) return std::nullopt;
  double d = 0;
  // The form is checked by hand first because std::from_chars takes more than this format does,
  // such as "inf" or ".5", and stops quietly at the first character it cannot use.
  const auto [end, ec] = std::from_chars(t.data() + numberStart, t.data() + t.size(), d);
  // Out of a double's range: refused, like a real no field can hold.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

template <class V>
using Ref = json_access::Ref<V>;

template <std::size_t N>
using KeyList = std::array<std::string_view, N>;

// The position of a key in its list, found while compiling.
template <std::size_t N>
consteval std::size_t keyIndex(const KeyList<N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  // Reaching a throw during compile-time evaluation is an error, so a misspelled key stops the
  // build instead of reading the wrong field.
  throw "key not in the list";
}

// An object's members by their position in the key list, read in one pass that refuses keys
// outside the list. The parsers refuse repeated keys; the first one found is kept regardless.
template <class V, std::size_t N>
struct Fields {
  // An empty entry means the key was absent, which differs from a key present with the value null.
  // Callers have to test an entry before using it.
  std::array<Ref<V>, N> at{};
  const Ref<V>& get(std::size_t i) const { return at[i]; }
};

// Places members by key, whatever their order in the text: {"prompt":null,"started_wall_ns":5}
// puts the 5 at position 0 and the null at position 1. Missing keys are not an error here; each
// decoder decides which ones it needs.
template <class V, std::size_t N>
std::optional<Fields<V, N>> fieldsOf(const V& v, const KeyList<N>& allowed) {
  if (!v.isObject()) return std::nullopt;
  Fields<V, N> f;
  for (const auto& m : json_access::membersOf(v)) {
    std::size_t i = 0;
    while (i < N && allowed[i] != m.key) ++i;
    // One unknown key refuses the whole object, so a new field has to be added to the key list
    // before a line carrying it can be read.
    if (i == N) return std::nullopt;
    if (!f.at[i]) f.at[i] = json_access::refOfMember(m);
  }
  return f;
}

constexpr KeyList<2> kRunStartedKeys{"started_wall_ns", "prompt"};
constexpr KeyList<2> kPromptKeys{"sha256", "sections"};
constexpr KeyList<5> kSectionKeys{"id", "order", "origin", "class", "sha256"};
constexpr KeyList<8> kStartedKeys{"schema_version",     "attempt_id",       "actor_id",    "request_sha256",
                                  "logical_turn", "context_generation", "physical_attempt", "max_attempts"};
constexpr KeyList<4> kFinishedKeys{"schema_version", "attempt_id", "outcome", "metering"};
constexpr KeyList<4> kKnownMeteringKeys{"input_tokens", "output_tokens", "cache_read_input_tokens",
                                        "cache_creation_input_tokens"};
constexpr KeyList<2> kRunFinishedKeys{"stop_reason", "finished_wall_ns"};
// Both phases of an attempt open with these two.
static_assert(kStartedKeys[0] == kFinishedKeys[0] && kStartedKeys[1] == kFinishedKeys[1]);

// Takes a number or a string holding one, so 7, 7.0, "7" and "7e0" all read as 7. Both bounds are
// inclusive.
template <class V>
std::optional<Int128> readIntegerOf(const V& v, Int128 min, Int128 max) {
  std::optional<Int128> n;
  if (auto text = json_access::numberTextOf(v)) {
    // The number's own text is tried before its double, because a double loses whole numbers past
    // 2^53: 9007199254740993 would become 9007199254740992.
    n = parseIntegerText(*text);
    if (!n) n = integralReal(json_access::numberDoubleOf(v));
  } else if (auto s = v.asString()) {
    n = parseIntegerText(*s);
    if (!n && !s->empty()) {
      if (auto real = parseRealText(*s)) n = integralReal(*real);
    }
  }
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

// Reads both forms writeJournalText produces: a string, or an array of byte values. In the array
// case the view points into scratch, so using the same scratch for another text would overwrite
// the first.
template <class V>
std::optional<std::string_view> readTextViewOf(const V& v, std::string& scratch) {
  if (auto s = v.asString()) return s;
  if (!v.isArray()) return std::nullopt;
  scratch.clear();
  scratch.reserve(v.size());
  for (const auto& b : json_access::elementsOf(v)) {
    // Elements must be JSON numbers; the check keeps out strings such as "72", which readIntegerOf
    // would take. [72,105] reads as "Hi".
    auto byte = b.isNumber() ? readIntegerOf(b, 0, 255) : std::nullopt;
    if (!byte) return std::nullopt;
    scratch.push_back(static_cast<char>(static_cast<unsigned char>(*byte)));
  }
  return std::string_view(scratch);
}

// The scratch ends with this function, so the text is copied out before returning.
template <class V>
std::optional<std::string> readTextOf(const V& v) {
  std::string scratch;
  auto view = readTextViewOf(v, scratch);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// The size is counted in bytes after an array form has been turned into text, not in array
// elements written or characters shown. A size of 0 turns the check off.
template <class V>
std::optional<std::string> readFixedTextOf(const V& v, std::size_t size) {
  auto s = readTextOf(v);
  if (!s || (size != 0 && s->size() != size)) return std::nullopt;
  return s;
}

// A text of exactly `size` bytes (0: any size), as a view.
template <class V>
std::optional<std::string_view> readFixedViewOf(const Ref<V>& v, std::size_t size, std::string& scratch) {
  if (!v) return std::nullopt;
  auto s = readTextViewOf(*v, scratch);
  if (!s || (size != 0 && s->size() != size)) return std::nullopt;
  return s;
}

// A word may be given by name or by position, and the position as a number or a string: "host", 1
// and "1" all give 1 with kOrigins. The name is tried first.
template <class V>
std::optional<std::size_t> readWordOf(const V& v, std::span<const std::string_view> words) {
  if (auto s = v.asString()) {
    auto it = std::find(words.begin(), words.end(), *s);
    if (it != words.end()) return static_cast<std::size_t>(it - words.begin());
  }
  if (v.isNumber() || v.isString()) {
    // The size is widened to a signed type before the subtraction, so an empty list gives an upper
    // bound of -1 and accepts nothing, where an unsigned size would wrap around.
    auto n = readIntegerOf(v, 0, static_cast<Int128>(words.size()) - 1);
    if (n) return static_cast<std::size_t>(*n);
  }
  return std::nullopt;
}

// A union is an object with exactly one member, whose key names the variant. The size test has to
// come before the first member is read.
template <class V>
json_access::MemberRef<V> unionMemberOf(const V& v) noexcept {
  if (!v.isObject() || v.size() != 1) return {};
  return json_access::memberRef(*json_access::membersOf(v).begin());
}

// The maximum must fit T, or the cast would drop high bits. Callers pair 32-bit fields with
// kU32Max and 64-bit ones with kU64Max.
template <class T, class V>
std::optional<T> readUnsigned(const Ref<V>& v, Int128 max) {
  if (!v) return std::nullopt;
  auto n = readIntegerOf(*v, 0, max);
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

// Checks the length alone; whether the 64 bytes are hex digits is left to
// promptManifestIsWellFormed and the identity rule.
template <class V>
std::optional<std::string> readDigest(const Ref<V>& v) {
  if (!v) return std::nullopt;
  return readFixedTextOf(*v, 64);
}

// Starts the next field of the object being written: the comma before any but the first
// (the object's '{' is the last character written before its first field), then "key":.
void appendField(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out.push_back('"');
  // The key is written without escaping, which suits the literal names passed in this code.
  out.append(key);
  out.append("\":");
}

// The value may come out as a byte array instead of a string when the text is not valid UTF-8, and
// readTextViewOf takes it back in either form.
void appendTextField(std::string& out, std::string_view key, std::string_view text) {
  appendField(out, key);
  writeJournalText(out, text);
}

void appendIntegerField(std::string& out, std::string_view key, Int128 value) {
  appendField(out, key);
  writeJournalInteger(out, value);
}

// Unlike appendTextField this does not escape, so it is meant for words from the fixed tables and
// not for text from outside.
void appendWordField(std::string& out, std::string_view key, std::string_view word) {
  appendField(out, key);
  out.push_back('"');
  out.append(word);
  out.push_back('"');
}

// 32 bytes make exactly 64 characters; the buffer has no terminator, so the length is passed
// along.
void appendHex32(std::string& out, const std::array<std::uint8_t, 32>& digest) {
  char hex[64];
  support::hexDigest(digest, std::span<char, 64>(hex, 64));
  out.append(hex, 64);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Typed reading

std::optional<Int128> readJournalInteger(const json::Value& v, Int128 min, Int128 max) {
  return readIntegerOf(v, min, max);
}
// Both overloads call one template, so the two parsed forms follow the same reading rules. A rule
// changed there changes for both.
std::optional<Int128> readJournalInteger(const json::Node& v, Int128 min, Int128 max) {
  return readIntegerOf(v, min, max);
}

std::optional<std::string> readJournalText(const json::Value& v) { return readTextOf(v); }
std::optional<std::string> readJournalText(const json::Node& v) { return readTextOf(v); }

// The result may point into scratch, so the caller keeps scratch alive and unchanged for as long
// as the view is in use.
std::optional<std::string_view> readJournalTextView(const json::Value& v, std::string& scratch) {
  return readTextViewOf(v, scratch);
}
std::optional<std::string_view> readJournalTextView(const json::Node& v, std::string& scratch) {
  return readTextViewOf(v, scratch);
}

std::optional<std::string> readJournalFixedText(const json::Value& v, std::size_t size) {
  return readFixedTextOf(v, size);
}
std::optional<std::string> readJournalFixedText(const json::Node& v, std::size_t size) {
  return readFixedTextOf(v, size);
}

const json::Member* journalUnionMember(const json::Value& v) noexcept { return unionMemberOf(v); }
std::optional<json::NodeMember> journalUnionMember(const json::Node& v) noexcept { return unionMemberOf(v); }

std::optional<std::size_t> readJournalWord(const json::Value& v, std::span<const std::string_view> words) {
  return readWordOf(v, words);
}
std::optional<std::size_t> readJournalWord(const json::Node& v, std::span<const std::string_view> words) {
  return readWordOf(v, words);
}

// JSON strings cannot carry arbitrary bytes, so text that is not valid UTF-8 is written as
// numbers: the bytes 0x48 0xFF become [72,255].
void writeJournalText(std::string& out, std::string_view text) {
  if (support::isValidUtf8(text)) {
    support::appendJsonString(out, text);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Where char is signed, 0xFF would print as -1, which the reader's range of 0 to 255 refuses;
    // the cast prevents that.
    out.append(std::to_string(static_cast<unsigned char>(text[i])));
  }
  out.push_back(']');
}

void writeJournalInteger(std::string& out, Int128 value) {
  // The longest value has 39 digits and a sign, so 48 characters are enough. Digits come out
  // lowest first and are therefore filled in from the end.
  char buf[48];
  int pos = 48;
  const bool neg = value < 0;
  // Negating in the unsigned type is defined for every value, including the minimum, whose
  // magnitude 2^127 has no signed form.
  UInt128 u = neg ? static_cast<UInt128>(0) - static_cast<UInt128>(value)
                            : static_cast<UInt128>(value);
  // The body runs at least once, so zero is written as "0" and not as an empty text.
  do {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (neg) buf[--pos] = '-';
  out.append(buf + pos, static_cast<std::size_t>(48 - pos));
}

// ---------------------------------------------------------------------------------------------
// Names and manifests

std::string_view promptOriginName(PromptOrigin origin) noexcept { return kOrigins[static_cast<int>(origin) & 1]; }
// The mask keeps the index inside the table even for a value outside the enum. It works because
// the table has four entries, as & 1 does for the two origins; adding a word means changing the
// mask too.
std::string_view promptClassName(PromptClass c) noexcept { return kClasses[static_cast<int>(c) & 3]; }
std::string_view providerAttemptOutcomeName(ProviderAttemptOutcome outcome) noexcept {
  const auto i = static_cast<std::size_t>(outcome);
  // A value outside the enum is written as api_error. A negative one becomes a very large index in
  // the cast and so lands here as well.
  return i < std::size(kOutcomes) ? kOutcomes[i] : std::string_view("api_error");
}

// Turns the binary digests into hex text and copies the sections in their given order. The section
// count is the one thing refused here; order and id prefixes are checked by
// promptManifestIsWellFormed.
std::expected<PromptManifestRecord, Error> promptManifestRecord(const PromptManifest& manifest) {
  if (manifest.sections.size() > kMaxPromptSections) return std::unexpected(Error::PromptRecordTooLarge);
  PromptManifestRecord rec;
  appendHex32(rec.sha256, manifest.digest);
  rec.sections.reserve(manifest.sections.size());
  for (const auto& s : manifest.sections) {
    PromptSectionRecord r{s.id, s.order, s.origin, s.sectionClass, {}};
    appendHex32(r.sha256, s.digest);
    rec.sections.push_back(std::move(r));
  }
  return rec;
}

bool promptManifestIsWellFormed(const PromptManifestRecord& m) noexcept {
  if (!isDigestHex(m.sha256) || m.sections.size() > kMaxPromptSections) return false;
  const PromptSectionRecord* prev = nullptr;
  for (const auto& s : m.sections) {
    if (!isDigestHex(s.sha256)) return false;
    if (!s.id.starts_with("host:") && !s.id.starts_with("quarniks:")) return false;
    // Sections must be sorted by order, and by id where orders are equal. With order 1 for both,
    // "host:a" then "host:b" passes, while "host:b" then "host:a" is refused.
    if (prev != nullptr) {
      if (s.order < prev->order) return false;
      if (s.order == prev->order && s.id <= prev->id) return false;  // also refuses repeats
    }
    prev = &s;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writers

void writeRunStartedBody(std::string& out, const RunStartedBody& body) {
  out.push_back('{');
  appendIntegerField(out, "started_wall_ns", body.startedWallNs);
  // Without a prompt the key is left out altogether; decodeRunStarted reads an absent key and a
  // null alike.
  if (body.prompt) {
    appendField(out, "prompt");
    out.push_back('{');
    appendTextField(out, "sha256", body.prompt->sha256);
    appendField(out, "sections");
    out.push_back('[');
    // appendField puts commas between fields, not between array elements, so the sections need a
    // flag of their own.
    bool first = true;
    for (const auto& s : body.prompt->sections) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      appendTextField(out, "id", s.id);
      appendIntegerField(out, "order", s.order);
      appendWordField(out, "origin", promptOriginName(s.origin));
      appendWordField(out, "class", promptClassName(s.sectionClass));
      appendTextField(out, "sha256", s.sha256);
      out.push_back('}');
    }
    out.append("]}");
  }
  out.push_back('}');
}

// Unknown metering is a variant of its own, so it cannot be mistaken for known counts that are all
// zero.
void writeProviderMetering(std::string& out, const std::optional<ProviderMetering>& m) {
  if (!m) {
    out.append("{\"unknown\":{}}");
    return;
  }
  out.append("{\"known\":{");
  appendIntegerField(out, "input_tokens", m->inputTokens);
  appendIntegerField(out, "output_tokens", m->outputTokens);
  appendIntegerField(out, "cache_read_input_tokens", m->cacheReadInputTokens);
  appendIntegerField(out, "cache_creation_input_tokens", m->cacheCreationInputTokens);
  out.append("}}");
}

void writeProviderAttemptEvent(std::string& out, const ProviderAttemptRecord& r) {
  // The phase decides which fields are written. A finished record's actor, request and turn
  // numbers do not reach the journal, so reading it back leaves them at their defaults.
  const bool started = r.phase == ProviderAttemptPhase::Started;
  out.append(started ? "{\"started\":{" : "{\"finished\":{");
  appendTextField(out, "schema_version", r.schemaVersion);
  appendTextField(out, "attempt_id", r.attemptId);
  if (started) {
    appendTextField(out, "actor_id", r.actorId);
    appendTextField(out, "request_sha256", r.requestSha256);
    appendIntegerField(out, "logical_turn", r.logicalTurn);
    appendIntegerField(out, "context_generation", r.contextGeneration);
    appendIntegerField(out, "physical_attempt", r.physicalAttempt);
    appendIntegerField(out, "max_attempts", r.maxAttempts);
  } else {
    appendWordField(out, "outcome", providerAttemptOutcomeName(r.outcome));
    appendField(out, "metering");
    writeProviderMetering(out, r.metering);
  }
  out.append("}}");
}

void writeRunFinishedBody(std::string& out, const RunFinishedBody& body) {
  out.push_back('{');
  appendTextField(out, "stop_reason", body.stopReason);
  appendIntegerField(out, "finished_wall_ns", body.finishedWallNs);
  out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Decoders

namespace {

template <class V>
std::expected<RunStartedBody, Error> decodeRunStarted(const V& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  auto f = fieldsOf(body, kRunStartedKeys);
  if (!f) return bad;
  RunStartedBody out;
  const auto wall = f->get(keyIndex(kRunStartedKeys, "started_wall_ns"));
  // The start time is required and may be any Int128, negative ones included.
  auto ns = wall ? readIntegerOf(*wall, kI128Min, kI128Max) : std::nullopt;
  if (!ns) return bad;
  out.startedWallNs = *ns;
  const auto prompt = f->get(keyIndex(kRunStartedKeys, "prompt"));
  // A missing or null prompt is a valid start without a manifest. Any other value has to decode
  // completely, or the whole body is refused.
  if (!prompt || prompt->isNull()) return out;
  auto pf = fieldsOf(*prompt, kPromptKeys);
  if (!pf) return bad;
  PromptManifestRecord m;
  auto sha = readDigest<V>(pf->get(keyIndex(kPromptKeys, "sha256")));
  const auto sections = pf->get(keyIndex(kPromptKeys, "sections"));
  if (!sha || !sections || !sections->isArray()) return bad;
  m.sha256 = std::move(*sha);
  // Settles the shape and type of each section; the limit on their number, the id prefixes and the
  // sorting are left to promptManifestIsWellFormed. An empty array passes.
  for (const auto& sv : json_access::elementsOf(*sections)) {
    auto sf = fieldsOf(sv, kSectionKeys);
    if (!sf) return bad;
    const auto id = sf->get(keyIndex(kSectionKeys, "id"));
    const auto order = sf->get(keyIndex(kSectionKeys, "order"));
    const auto origin = sf->get(keyIndex(kSectionKeys, "origin"));
    const auto cls = sf->get(keyIndex(kSectionKeys, "class"));
    if (!id || !order || !origin || !cls) return bad;
    auto idText = readTextOf(*id);
    auto orderValue = readIntegerOf(*order, INT64_MIN, INT64_MAX);
    auto originWord = readWordOf(*origin, kOrigins);
    auto classWord = readWordOf(*cls, kClasses);
    auto ssha = readDigest<V>(sf->get(keyIndex(kSectionKeys, "sha256")));
    if (!idText || !orderValue || !originWord || !classWord || !ssha) return bad;
    // The order was read within the 64-bit limits, so its cast loses nothing, and the two word
    // positions are turned directly into enum values.
    m.sections.push_back({std::move(*idText), static_cast<std::int64_t>(*orderValue),
                          static_cast<PromptOrigin>(*originWord), static_cast<PromptClass>(*classWord),
                          std::move(*ssha)});
  }
  out.prompt = std::move(m);
  return out;
}

// The fields both phases of a provider attempt open with: an optional schema_version and the
// attempt id. False when either is malformed or the id is missing.
template <class V, std::size_t N>
bool readAttemptHead(const Fields<V, N>& f, ProviderAttemptView& r, ProviderAttemptScratch& scratch) {
  // The position comes from kStartedKeys even when f was laid out by kFinishedKeys. That holds
  // because the static_assert keeps the first two keys of both lists equal.
  if (const auto sv = f.get(keyIndex(kStartedKeys, "schema_version"))) {
    auto t = readTextViewOf(*sv, scratch.schemaVersion);
    if (!t) return false;
    r.schemaVersion = *t;
  }
  // The id must be present and 64 bytes long; its characters are examined later, by the identity
  // rule.
  auto attempt = readFixedViewOf<V>(f.get(keyIndex(kStartedKeys, "attempt_id")), 64, scratch.attemptId);
  if (!attempt) return false;
  r.attemptId = *attempt;
  return true;
}

// Each text gets its own scratch buffer, because all the views are in use together and a shared
// buffer would be overwritten by the next byte-array text. The result must not be used after
// scratch is gone or reused.
template <class V>
std::optional<ProviderAttemptView> decodeProviderAttempt(const V& body, ProviderAttemptScratch& scratch) {
  const auto phase = unionMemberOf(body);
  if (!phase) return std::nullopt;
  ProviderAttemptView r;
  if (phase->key == "started") {
    r.phase = ProviderAttemptPhase::Started;
    auto f = fieldsOf(phase->value, kStartedKeys);
    if (!f || !readAttemptHead(*f, r, scratch)) return std::nullopt;
    auto actorText = readFixedViewOf<V>(f->get(keyIndex(kStartedKeys, "actor_id")), 24, scratch.actorId);
    auto request = readFixedViewOf<V>(f->get(keyIndex(kStartedKeys, "request_sha256")), 64, scratch.requestSha256);
    // The counters are held to 32 bits here, and zero is let through; the identity rule is what
    // refuses a zero turn or attempt.
    auto turn = readUnsigned<std::uint32_t, V>(f->get(keyIndex(kStartedKeys, "logical_turn")), kU32Max);
    auto gen = readUnsigned<std::uint32_t, V>(f->get(keyIndex(kStartedKeys, "context_generation")), kU32Max);
    auto phys = readUnsigned<std::uint32_t, V>(f->get(keyIndex(kStartedKeys, "physical_attempt")), kU32Max);
    auto maxA = readUnsigned<std::uint32_t, V>(f->get(keyIndex(kStartedKeys, "max_attempts")), kU32Max);
    if (!actorText || !request || !turn || !gen || !phys || !maxA) return std::nullopt;
    r.actorId = *actorText;
    r.requestSha256 = *request;
    r.logicalTurn = *turn;
    r.contextGeneration = *gen;
    r.physicalAttempt = *phys;
    r.maxAttempts = *maxA;
    return r;
  }
  if (phase->key != "finished") return std::nullopt;
  r.phase = ProviderAttemptPhase::Finished;
  auto f = fieldsOf(phase->value, kFinishedKeys);
  if (!f || !readAttemptHead(*f, r, scratch)) return std::nullopt;
  const auto outcome = f->get(keyIndex(kFinishedKeys, "outcome"));
  auto outcomeWord = outcome ? readWordOf(*outcome, kOutcomes) : std::nullopt;
  const auto metering = f->get(keyIndex(kFinishedKeys, "metering"));
  if (!outcomeWord || !metering) return std::nullopt;
  r.outcome = static_cast<ProviderAttemptOutcome>(*outcomeWord);
  // Metering is required and is itself a union: {"unknown":{}} or {"known":{...}}. Another variant
  // name, or an unknown with members inside, refuses the attempt.
  const auto which = unionMemberOf(*metering);
  if (!which) return std::nullopt;
  if (which->key == "unknown") {
    if (!json_access::isEmptyObject(which->value)) return std::nullopt;
    r.metering = std::nullopt;
    return r;
  }
  if (which->key != "known") return std::nullopt;
  auto kf = fieldsOf(which->value, kKnownMeteringKeys);
  if (!kf) return std::nullopt;
  // A known metering needs all four counts; a missing one refuses the record and is not taken as
  // 0.
  auto in = readUnsigned<std::uint64_t, V>(kf->get(keyIndex(kKnownMeteringKeys, "input_tokens")), kU64Max);
  auto outT = readUnsigned<std::uint64_t, V>(kf->get(keyIndex(kKnownMeteringKeys, "output_tokens")), kU64Max);
  auto cr = readUnsigned<std::uint64_t, V>(kf->get(keyIndex(kKnownMeteringKeys, "cache_read_input_tokens")), kU64Max);
  auto cc = readUnsigned<std::uint64_t, V>(kf->get(keyIndex(kKnownMeteringKeys, "cache_creation_input_tokens")), kU64Max);
  if (!in || !outT || !cr || !cc) return std::nullopt;
  r.metering = ProviderMetering{*in, *outT, *cr, *cc};
  return r;
}

// The views may point into this function's own scratch, so every text is copied into the record
// before it returns.
template <class V>
std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptRecord(const V& body) {
  ProviderAttemptScratch scratch;
  auto v = decodeProviderAttempt(body, scratch);
  if (!v) return std::unexpected(Error::InvalidRecord);
  ProviderAttemptRecord r;
  r.phase = v->phase;
  r.schemaVersion = std::string(v->schemaVersion);
  r.attemptId = std::string(v->attemptId);
  r.actorId = std::string(v->actorId);
  r.requestSha256 = std::string(v->requestSha256);
  r.logicalTurn = v->logicalTurn;
  r.contextGeneration = v->contextGeneration;
  r.physicalAttempt = v->physicalAttempt;
  r.maxAttempts = v->maxAttempts;
  r.outcome = v->outcome;
  r.metering = v->metering;
  return r;
}

// Both fields are required. The stop reason may be any text, as no list of allowed reasons is
// applied here.
template <class V>
std::expected<RunFinishedBody, Error> decodeRunFinished(const V& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  auto f = fieldsOf(body, kRunFinishedKeys);
  if (!f) return bad;
  const auto reason = f->get(keyIndex(kRunFinishedKeys, "stop_reason"));
  const auto wall = f->get(keyIndex(kRunFinishedKeys, "finished_wall_ns"));
  if (!reason || !wall) return bad;
  auto text = readTextOf(*reason);
  auto ns = readIntegerOf(*wall, kI128Min, kI128Max);
  if (!text || !ns) return bad;
  return RunFinishedBody{std::move(*text), *ns};
}

}  // namespace

std::expected<RunStartedBody, Error> decodeRunStartedBody(const json::Value& body) { return decodeRunStarted(body); }
std::expected<RunStartedBody, Error> decodeRunStartedBody(const json::Node& body) { return decodeRunStarted(body); }

std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptBody(const json::Value& body) {
  return decodeProviderAttemptRecord(body);
}
std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptBody(const json::Node& body) {
  return decodeProviderAttemptRecord(body);
}

// Spares the copies that decodeProviderAttemptBody makes, in return for the caller keeping scratch
// alive. A malformed body gives nullopt and not an error value.
std::optional<ProviderAttemptView> readProviderAttemptView(const json::Node& body, ProviderAttemptScratch& scratch) {
  return decodeProviderAttempt(body, scratch);
}

std::expected<RunFinishedBody, Error> decodeRunFinishedBody(const json::Value& body) {
  return decodeRunFinished(body);
}
std::expected<RunFinishedBody, Error> decodeRunFinishedBody(const json::Node& body) {
  return decodeRunFinished(body);
}

// Builds a view over the record's strings, which outlive the call, so both forms go through one
// rule. Outcome and metering are not carried over because the rule does not read them.
bool providerAttemptPassesIdentityRule(const ProviderAttemptRecord& r) {
  ProviderAttemptView v;
  v.phase = r.phase;
  v.schemaVersion = r.schemaVersion;
  v.attemptId = r.attemptId;
  v.actorId = r.actorId;
  v.requestSha256 = r.requestSha256;
  v.logicalTurn = r.logicalTurn;
  v.contextGeneration = r.contextGeneration;
  v.physicalAttempt = r.physicalAttempt;
  v.maxAttempts = r.maxAttempts;
  return providerAttemptPassesIdentityRule(v);
}

// For a started attempt the id is recomputed from its fields and compared. A finished one carries
// no such fields, so its schema version and id are all that is checked.
bool providerAttemptPassesIdentityRule(const ProviderAttemptView& r, std::array<std::uint8_t, 32>* keyOut) {
  if (r.schemaVersion != kExecutionEffectSchema) return false;
  if (isZeroDigestHex(r.attemptId)) return false;
  // The id's bytes: nullopt unless it is 64 lower-case hex characters.
  const auto key = attemptKey(r.attemptId);
  if (!key) return false;
  if (r.phase == ProviderAttemptPhase::Started) {
    if (r.actorId.size() != 24 || !isLowerHex(r.actorId)) return false;
    if (!isDigestHex(r.requestSha256) || isZeroDigestHex(r.requestSha256)) return false;
    // Turns and attempts count from 1, and an attempt may not exceed its maximum: 2 of 2 passes, 3
    // of 2 is refused. The context generation has no lower bound beyond 0.
    if (r.logicalTurn < 1 || r.physicalAttempt < 1 || r.maxAttempts < 1 || r.maxAttempts < r.physicalAttempt)
      return false;
    // Lower-case hex encodes its bytes one way only: comparing bytes is comparing the texts.
    if (*key != deriveProviderAttemptKey(r.actorId, r.requestSha256, r.logicalTurn, r.contextGeneration,
                                         r.physicalAttempt))
      return false;
  }
  // The key is handed out after all checks have passed, so on a refusal the caller's array keeps
  // its old contents.
  if (keyOut != nullptr) *keyOut = *key;
  return true;
}

}  // namespace engine::journal
