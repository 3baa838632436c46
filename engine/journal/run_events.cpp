#include "engine/journal/run_events.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/journal/attempt_ids.h"
#include "engine/journal/journal_keys.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::string_view kOrigins[] = {"kernel", "host"};
constexpr std::string_view kClasses[] = {"locked", "replaceable", "removable", "generated"};
constexpr std::string_view kOutcomes[] = {"succeeded", "api_error", "context_window_exceeded", "stream_error",
                                          "aborted"};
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
  if (i >= t.size() || t[i] == '_' || t.back() == '_') return std::nullopt;
  UInt128 v = 0;
  const UInt128 limit = static_cast<UInt128>(kI128Max) + (neg ? 1 : 0);
  for (; i < t.size(); ++i) {
    if (t[i] == '_') continue;
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    if (v > limit) return std::nullopt;
  }
  if (neg) return v == limit ? kI128Min : -static_cast<Int128>(v);
  return static_cast<Int128>(v);
}

// A real that is a whole number ("7.0", "7e0", "1e16"), read as its double. Past 9e15 not
// every whole number is a double, but the rule reads the double the text names; only values
// no Int128 can hold (|d| >= 2^127, outside every field's range) are refused here.
std::optional<Int128> integralReal(double d) {
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 0x1p127) return std::nullopt;
  return static_cast<Int128>(d);
}

// A real inside a string: JSON's number form ("7.0", "-3e2"), a plus sign allowed first as in
// the integer form.
std::optional<double> parseRealText(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t numberStart = t[0] == '+' ? 1 : 0;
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
  if (i != t.size()) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data() + numberStart, t.data() + t.size(), d);
  // Out of a double's range: refused, like a real no field can hold.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// The object's members by name, refusing keys outside `allowed`. json::parse refuses repeats.
struct Fields {
  const json::Value::Object* members = nullptr;
  const json::Value* get(std::string_view key) const {
    for (const auto& m : *members)
      if (m.key == key) return &m.value;
    return nullptr;
  }
};

std::optional<Fields> fieldsOf(const json::Value& v, std::initializer_list<std::string_view> allowed) {
  const auto* obj = v.asObject();
  if (obj == nullptr) return std::nullopt;
  for (const auto& m : *obj)
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) return std::nullopt;
  return Fields{obj};
}

template <typename T>
std::optional<T> readUnsigned(const json::Value* v, Int128 max) {
  if (v == nullptr) return std::nullopt;
  auto n = readJournalInteger(*v, 0, max);
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

std::optional<std::string> readDigest(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return readJournalFixedText(*v, 64);
}

// The fields both phases of a provider attempt open with: an optional schema_version and the
// attempt id. False when either is malformed or the id is missing.
bool readAttemptHead(const Fields& f, ProviderAttemptRecord& r) {
  if (const auto* sv = f.get("schema_version")) {
    auto t = readJournalText(*sv);
    if (!t) return false;
    r.schemaVersion = std::move(*t);
  }
  auto attempt = readDigest(f.get("attempt_id"));
  if (!attempt) return false;
  r.attemptId = std::move(*attempt);
  return true;
}

// Starts the next field of the object being written: the comma before any but the first
// (the object's '{' is the last character written before its first field), then "key":.
void appendField(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendTextField(std::string& out, std::string_view key, std::string_view text) {
  appendField(out, key);
  writeJournalText(out, text);
}

void appendIntegerField(std::string& out, std::string_view key, Int128 value) {
  appendField(out, key);
  writeJournalInteger(out, value);
}

void appendWordField(std::string& out, std::string_view key, std::string_view word) {
  appendField(out, key);
  out.push_back('"');
  out.append(word);
  out.push_back('"');
}

void appendHex32(std::string& out, const std::array<std::uint8_t, 32>& digest) {
  char hex[64];
  support::hexDigest(digest, std::span<char, 64>(hex, 64));
  out.append(hex, 64);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Typed reading

std::optional<Int128> readJournalInteger(const json::Value& v, Int128 min, Int128 max) {
  std::optional<Int128> n;
  if (const auto* num = v.asNumber()) {
    n = parseIntegerText(num->text());
    if (!n) n = integralReal(num->asDouble());
  } else if (auto s = v.asString()) {
    n = parseIntegerText(*s);
    if (!n && !s->empty()) {
      if (auto real = parseRealText(*s)) n = integralReal(*real);
    }
  }
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

std::optional<std::string> readJournalText(const json::Value& v) {
  if (auto s = v.asString()) return std::string(*s);
  const auto* arr = v.asArray();
  if (arr == nullptr) return std::nullopt;
  std::string out;
  out.reserve(arr->size());
  for (const auto& b : *arr) {
    auto byte = b.isNumber() ? readJournalInteger(b, 0, 255) : std::nullopt;
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(static_cast<unsigned char>(*byte)));
  }
  return out;
}

std::optional<std::string> readJournalFixedText(const json::Value& v, std::size_t size) {
  auto s = readJournalText(v);
  if (!s || (size != 0 && s->size() != size)) return std::nullopt;
  return s;
}

const json::Member* journalUnionMember(const json::Value& v) noexcept {
  const auto* obj = v.asObject();
  if (obj == nullptr || obj->size() != 1) return nullptr;
  return &obj->front();
}

std::optional<std::size_t> readJournalWord(const json::Value& v, std::span<const std::string_view> words) {
  if (auto s = v.asString()) {
    auto it = std::find(words.begin(), words.end(), *s);
    if (it != words.end()) return static_cast<std::size_t>(it - words.begin());
  }
  if (v.isNumber() || v.isString()) {
    auto n = readJournalInteger(v, 0, static_cast<Int128>(words.size()) - 1);
    if (n) return static_cast<std::size_t>(*n);
  }
  return std::nullopt;
}

void writeJournalText(std::string& out, std::string_view text) {
  if (support::isValidUtf8(text)) {
    support::appendJsonString(out, text);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(std::to_string(static_cast<unsigned char>(text[i])));
  }
  out.push_back(']');
}

void writeJournalInteger(std::string& out, Int128 value) {
  char buf[48];
  int pos = 48;
  const bool neg = value < 0;
  UInt128 u = neg ? static_cast<UInt128>(0) - static_cast<UInt128>(value)
                            : static_cast<UInt128>(value);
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
std::string_view promptClassName(PromptClass c) noexcept { return kClasses[static_cast<int>(c) & 3]; }
std::string_view providerAttemptOutcomeName(ProviderAttemptOutcome outcome) noexcept {
  const auto i = static_cast<std::size_t>(outcome);
  return i < std::size(kOutcomes) ? kOutcomes[i] : std::string_view("api_error");
}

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
  if (body.prompt) {
    appendField(out, "prompt");
    out.push_back('{');
    appendTextField(out, "sha256", body.prompt->sha256);
    appendField(out, "sections");
    out.push_back('[');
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

std::expected<RunStartedBody, Error> decodeRunStartedBody(const json::Value& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  auto f = fieldsOf(body, {"started_wall_ns", "prompt"});
  if (!f) return bad;
  RunStartedBody out;
  const auto* wall = f->get("started_wall_ns");
  auto ns = wall != nullptr ? readJournalInteger(*wall, kI128Min, kI128Max) : std::nullopt;
  if (!ns) return bad;
  out.startedWallNs = *ns;
  const auto* prompt = f->get("prompt");
  if (prompt == nullptr || prompt->isNull()) return out;
  auto pf = fieldsOf(*prompt, {"sha256", "sections"});
  if (!pf) return bad;
  PromptManifestRecord m;
  auto sha = readDigest(pf->get("sha256"));
  const auto* sections = pf->get("sections");
  if (!sha || sections == nullptr || !sections->isArray()) return bad;
  m.sha256 = std::move(*sha);
  for (const auto& sv : *sections->asArray()) {
    auto sf = fieldsOf(sv, {"id", "order", "origin", "class", "sha256"});
    if (!sf) return bad;
    const auto* id = sf->get("id");
    const auto* order = sf->get("order");
    const auto* origin = sf->get("origin");
    const auto* cls = sf->get("class");
    if (id == nullptr || order == nullptr || origin == nullptr || cls == nullptr) return bad;
    auto idText = readJournalText(*id);
    auto orderValue = readJournalInteger(*order, INT64_MIN, INT64_MAX);
    auto originWord = readJournalWord(*origin, kOrigins);
    auto classWord = readJournalWord(*cls, kClasses);
    auto ssha = readDigest(sf->get("sha256"));
    if (!idText || !orderValue || !originWord || !classWord || !ssha) return bad;
    m.sections.push_back({std::move(*idText), static_cast<std::int64_t>(*orderValue),
                          static_cast<PromptOrigin>(*originWord), static_cast<PromptClass>(*classWord),
                          std::move(*ssha)});
  }
  out.prompt = std::move(m);
  return out;
}

std::expected<ProviderAttemptRecord, Error> decodeProviderAttemptBody(const json::Value& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  const auto* phase = journalUnionMember(body);
  if (phase == nullptr) return bad;
  ProviderAttemptRecord r;
  if (phase->key == "started") {
    r.phase = ProviderAttemptPhase::Started;
    auto f = fieldsOf(phase->value, {"schema_version", "attempt_id", "actor_id", "request_sha256", "logical_turn",
                                     "context_generation", "physical_attempt", "max_attempts"});
    if (!f || !readAttemptHead(*f, r)) return bad;
    const auto* actor = f->get("actor_id");
    auto actorText = actor != nullptr ? readJournalFixedText(*actor, 24) : std::nullopt;
    auto request = readDigest(f->get("request_sha256"));
    auto turn = readUnsigned<std::uint32_t>(f->get("logical_turn"), kU32Max);
    auto gen = readUnsigned<std::uint32_t>(f->get("context_generation"), kU32Max);
    auto phys = readUnsigned<std::uint32_t>(f->get("physical_attempt"), kU32Max);
    auto maxA = readUnsigned<std::uint32_t>(f->get("max_attempts"), kU32Max);
    if (!actorText || !request || !turn || !gen || !phys || !maxA) return bad;
    r.actorId = std::move(*actorText);
    r.requestSha256 = std::move(*request);
    r.logicalTurn = *turn;
    r.contextGeneration = *gen;
    r.physicalAttempt = *phys;
    r.maxAttempts = *maxA;
    return r;
  }
  if (phase->key != "finished") return bad;
  r.phase = ProviderAttemptPhase::Finished;
  auto f = fieldsOf(phase->value, {"schema_version", "attempt_id", "outcome", "metering"});
  if (!f || !readAttemptHead(*f, r)) return bad;
  const auto* outcome = f->get("outcome");
  auto outcomeWord = outcome != nullptr ? readJournalWord(*outcome, kOutcomes) : std::nullopt;
  const auto* metering = f->get("metering");
  if (!outcomeWord || metering == nullptr) return bad;
  r.outcome = static_cast<ProviderAttemptOutcome>(*outcomeWord);
  const auto* which = journalUnionMember(*metering);
  if (which == nullptr) return bad;
  if (which->key == "unknown") {
    const auto* empty = which->value.asObject();
    if (empty == nullptr || !empty->empty()) return bad;
    r.metering = std::nullopt;
    return r;
  }
  if (which->key != "known") return bad;
  auto kf = fieldsOf(which->value,
                     {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"});
  if (!kf) return bad;
  auto in = readUnsigned<std::uint64_t>(kf->get("input_tokens"), kU64Max);
  auto outT = readUnsigned<std::uint64_t>(kf->get("output_tokens"), kU64Max);
  auto cr = readUnsigned<std::uint64_t>(kf->get("cache_read_input_tokens"), kU64Max);
  auto cc = readUnsigned<std::uint64_t>(kf->get("cache_creation_input_tokens"), kU64Max);
  if (!in || !outT || !cr || !cc) return bad;
  r.metering = ProviderMetering{*in, *outT, *cr, *cc};
  return r;
}

std::expected<RunFinishedBody, Error> decodeRunFinishedBody(const json::Value& body) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  auto f = fieldsOf(body, {"stop_reason", "finished_wall_ns"});
  if (!f) return bad;
  const auto* reason = f->get("stop_reason");
  const auto* wall = f->get("finished_wall_ns");
  if (reason == nullptr || wall == nullptr) return bad;
  auto text = readJournalText(*reason);
  auto ns = readJournalInteger(*wall, kI128Min, kI128Max);
  if (!text || !ns) return bad;
  return RunFinishedBody{std::move(*text), *ns};
}

bool providerAttemptPassesIdentityRule(const ProviderAttemptRecord& r) {
  if (r.schemaVersion != kExecutionEffectSchema) return false;
  if (!isDigestHex(r.attemptId) || isZeroDigestHex(r.attemptId)) return false;
  if (r.phase == ProviderAttemptPhase::Finished) return true;
  if (r.actorId.size() != 24 || !isLowerHex(r.actorId)) return false;
  if (!isDigestHex(r.requestSha256) || isZeroDigestHex(r.requestSha256)) return false;
  if (r.logicalTurn < 1 || r.physicalAttempt < 1 || r.maxAttempts < 1 || r.maxAttempts < r.physicalAttempt)
    return false;
  return r.attemptId ==
         deriveProviderAttemptId(r.actorId, r.requestSha256, r.logicalTurn, r.contextGeneration, r.physicalAttempt);
}

}  // namespace engine::journal
