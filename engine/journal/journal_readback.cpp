#include "engine/journal/journal_readback.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/journal/journal_file.h"
#include "engine/journal/journal_keys.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/replay_state.h"
#include "engine/journal/run_events.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

constexpr Int128 kU64Max = static_cast<Int128>(~std::uint64_t{0});

// A journal of many MiB is read into memory no page of which was touched yet: the whole 2 MiB
// steps inside the buffer are offered to the kernel for huge pages, so the read faults once per
// 2 MiB instead of once per 4 KiB page. Advice only: a refusal changes nothing.
void adviseHugePages(char* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + size) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The envelope's texts view the document, or the scratch texts for texts written as byte
// arrays.
struct Envelope {
  // Made for every line: a constructor of its own, so that making one sets its members only
  // (value-initialisation would zero all of its bytes, the empty optionals' storage as well).
  Envelope() noexcept {}

  bool schemaV1 = false;
  std::uint64_t sequence = 0;
  std::uint64_t elapsed = 0;
  std::string_view sessionId;
  std::string_view runId;
  JournalRecordKind kind{};
  std::optional<json::Node> body;
  // A provider attempt's body, decoded.
  std::optional<ProviderAttemptView> attempt;
  // A tool dispatch observation's body, decoded.
  std::optional<ToolObservationRecord> observation;
};

struct LineScratch {
  std::string schema, session, run;
  ProviderAttemptScratch attempt;
};

std::optional<JournalRecordKind> kindFromName(std::string_view name) {
  for (auto k : {JournalRecordKind::RunStarted, JournalRecordKind::ToolObservation,
                 JournalRecordKind::ProviderAttempt, JournalRecordKind::RunFinished})
    if (journalRecordKindName(k) == name) return k;
  return std::nullopt;
}

std::optional<std::string_view> fixedTextView(const std::optional<json::Node>& v, std::size_t size,
                                              std::string& scratch) {
  auto t = readJournalTextView(*v, scratch);
  if (!t || t->size() != size) return std::nullopt;
  return t;
}

std::optional<Envelope> decodeEnvelope(const json::Node& root, LineScratch& scratch) {
  if (!root.isObject()) return std::nullopt;
  Envelope env;
  std::optional<json::Node> sequence, elapsed, session, run, event;
  std::string_view schema = kJournalSchemaV2;
  for (const auto& m : root.members()) {
    if (m.key == "schema_version") {
      auto t = readJournalTextView(m.value, scratch.schema);
      if (!t) return std::nullopt;
      schema = *t;
    } else if (m.key == "sequence") {
      sequence = m.value;
    } else if (m.key == "monotonic_elapsed_ns") {
      elapsed = m.value;
    } else if (m.key == "session_id") {
      session = m.value;
    } else if (m.key == "run_id") {
      run = m.value;
    } else if (m.key == "event") {
      event = m.value;
    } else {
      return std::nullopt;
    }
  }
  if (!sequence || !elapsed || !session || !run || !event) return std::nullopt;
  if (schema == kJournalSchemaV1) {
    env.schemaV1 = true;
  } else if (schema != kJournalSchemaV2) {
    return std::nullopt;
  }
  auto seq = readJournalInteger(*sequence, 0, kU64Max);
  auto ns = readJournalInteger(*elapsed, 0, kU64Max);
  auto sid = fixedTextView(session, 24, scratch.session);
  auto rid = fixedTextView(run, 24, scratch.run);
  if (!seq || !ns || !sid || !rid || !isLowerHex(*rid)) return std::nullopt;
  env.sequence = static_cast<std::uint64_t>(*seq);
  env.elapsed = static_cast<std::uint64_t>(*ns);
  env.sessionId = *sid;
  env.runId = *rid;
  const auto member = journalUnionMember(*event);
  if (!member) return std::nullopt;
  auto kind = kindFromName(member->key);
  if (!kind) return std::nullopt;
  env.kind = *kind;
  env.body = member->value;
  return env;
}

// Pieces of the written form joined into one constant, compared as one.
template <const auto& Parts>
constexpr auto joinedPieces() {
  constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (const auto part : Parts) n += part.size();
    return n;
  }();
  std::array<char, size> joined{};
  std::size_t at = 0;
  for (const auto part : Parts)
    for (const char c : part) joined[at++] = c;
  return joined;
}

// The envelope's first bytes, up to the sequence number, as the writer puts them.
constexpr std::string_view kHeadParts[] = {"{\"schema_version\":\"", kJournalSchemaV2, "\",\"sequence\":"};
constexpr auto kHead = joinedPieces<kHeadParts>();
// The schema every provider attempt is written with, and its closing quote.
constexpr std::string_view kAttemptSchemaParts[] = {kExecutionEffectSchema, "\""};
constexpr auto kAttemptSchemaQuoted = joinedPieces<kAttemptSchemaParts>();

// The writer's own form of a provider attempt line (appendJournalLine around
// writeProviderAttemptEvent), read without a document: the line must be exactly that form,
// every text plain printable ASCII (no escapes), every number a plain decimal of at most 19
// digits, and every fixed-size text, word and count what the decoders would accept. Such a
// line is valid JSON that the decoders read to exactly these values. Any other line (another
// kind, white space, escapes, other number forms, anything refused) is left to the document.
class WrittenAttemptScan {
 public:
  explicit WrittenAttemptScan(std::string_view line) noexcept : p_(line.data()), end_(line.data() + line.size()) {}

  // Fills env (freshly made) and answers true when the line is in the written form.
  bool read(Envelope& env) noexcept {
    if (!literal(kHead) || !integer(env.sequence) || !literal(",\"monotonic_elapsed_ns\":") ||
        !integer(env.elapsed) || !literal(",\"session_id\":\"") || !fixedText<24>(env.sessionId) ||
        !literal(",\"run_id\":\"") || !fixedText<24>(env.runId) || !isLowerHex(env.runId) ||
        !literal(",\"event\":{\""))
      return false;
    if (literal("tool_observation\":{\"dispatch_")) return readDispatch(env);
    if (!literal("provider_attempt\":{\"")) return false;
    ProviderAttemptView& a = env.attempt.emplace();
    if (literal("started\":{\"schema_version\":\"")) {
      a.phase = ProviderAttemptPhase::Started;
      std::uint64_t turn = 0, generation = 0, physical = 0, maxAttempts = 0;
      if (!attemptSchema(a.schemaVersion) || !literal(",\"attempt_id\":\"") || !fixedText<64>(a.attemptId) ||
          !literal(",\"actor_id\":\"") || !fixedText<24>(a.actorId) || !literal(",\"request_sha256\":\"") ||
          !fixedText<64>(a.requestSha256) || !literal(",\"logical_turn\":") || !u32(turn) ||
          !literal(",\"context_generation\":") || !u32(generation) || !literal(",\"physical_attempt\":") ||
          !u32(physical) || !literal(",\"max_attempts\":") || !u32(maxAttempts))
        return false;
      a.logicalTurn = static_cast<std::uint32_t>(turn);
      a.contextGeneration = static_cast<std::uint32_t>(generation);
      a.physicalAttempt = static_cast<std::uint32_t>(physical);
      a.maxAttempts = static_cast<std::uint32_t>(maxAttempts);
    } else if (literal("finished\":{\"schema_version\":\"")) {
      a.phase = ProviderAttemptPhase::Finished;
      std::string_view outcome;
      if (!attemptSchema(a.schemaVersion) || !literal(",\"attempt_id\":\"") || !fixedText<64>(a.attemptId) ||
          !literal(",\"outcome\":\"") || !text(outcome) || !literal(",\"metering\":{\""))
        return false;
      bool known = false;
      for (std::size_t i = 0; i < 5; ++i) {
        if (providerAttemptOutcomeName(static_cast<ProviderAttemptOutcome>(i)) != outcome) continue;
        a.outcome = static_cast<ProviderAttemptOutcome>(i);
        known = true;
      }
      if (!known) return false;
      if (literal("unknown\":{}}")) {
        a.metering = std::nullopt;
      } else {
        ProviderMetering m;
        if (!literal("known\":{\"input_tokens\":") || !integer(m.inputTokens) ||
            !literal(",\"output_tokens\":") || !integer(m.outputTokens) ||
            !literal(",\"cache_read_input_tokens\":") || !integer(m.cacheReadInputTokens) ||
            !literal(",\"cache_creation_input_tokens\":") || !integer(m.cacheCreationInputTokens) ||
            !literal("}}"))
          return false;
        a.metering = m;
      }
    } else {
      return false;
    }
    if (!literal("}}}}") || p_ != end_) return false;
    env.kind = JournalRecordKind::ProviderAttempt;
    return true;
  }

 private:
  // The rest of a dispatch_started or dispatch_finished line (writeToolObservationEvent of the
  // executor's record): plain texts, words of their lists, the replay union without its
  // reobservable form, no file effect. Anything else is left to the document.
  bool readDispatch(Envelope& env) {
    ToolObservationRecord record;
    std::string_view schema, id, requested, dispatched;
    std::uint8_t origin = 0;
    std::uint64_t depth = 0;
    auto head = [&] {
      return literal("{\"schema_version\":\"") && text(schema) && literal(",\"id\":\"") && text(id) &&
             literal(",\"requested_name\":\"") && text(requested) && literal(",\"dispatched_name\":\"") &&
             text(dispatched) && literal(",\"origin\":\"") && word(dispatch_words::kOrigin, origin) &&
             literal(",\"agent_depth\":") && integer(depth) && depth <= 255;
    };
    auto fill = [&](auto& r) {
      r.schemaVersion.assign(schema);
      r.id.assign(id);
      r.requestedName.assign(requested);
      r.dispatchedName.assign(dispatched);
      r.origin = static_cast<tools::DispatchOrigin>(origin);
      r.agentDepth = static_cast<std::uint8_t>(depth);
    };
    if (literal("started\":")) {
      tools::DispatchStarted r;
      std::string_view inputSha, replayDigest;
      std::uint8_t targetState = 0;
      if (!head() || !literal(",\"input_bytes\":") || !integer(r.inputBytes) ||
          !literal(",\"input_sha256\":\"") || !fixedText<64>(inputSha) || !literal(",\"replay\":{\""))
        return false;
      if (literal("never\":{}}")) {
        r.replay.kind = tools::ReplayKind::Never;
      } else if (literal("read_only\":{}}")) {
        r.replay.kind = tools::ReplayKind::ReadOnly;
      } else if (literal("idempotent\":{\"bytes\":\"")) {
        if (!fixedText<64>(replayDigest) || !literal("}}")) return false;
        r.replay.kind = tools::ReplayKind::Idempotent;
      } else {
        return false;
      }
      if (!literal(",\"file_target_state\":\"") || !word(dispatch_words::kFileTargetState, targetState) ||
          !literal(",\"within_root\":") || !flag(r.withinRoot))
        return false;
      fill(r);
      r.inputSha256.assign(inputSha);
      r.replay.digest.assign(replayDigest);
      r.fileTargetState = static_cast<tools::FileTargetState>(targetState);
      record.record = std::move(r);
    } else if (literal("finished\":")) {
      tools::DispatchFinished r;
      std::string_view errorCode, resultSha;
      std::uint8_t outcome = 0;
      if (!head() || !literal(",\"outcome\":\"") || !word(dispatch_words::kOutcome, outcome) ||
          !literal(",\"error_code\":"))
        return false;
      const bool hasError = !literal("null");
      if (hasError && (!literal("\"") || !text(errorCode))) return false;
      if (!literal(",\"elapsed_ms\":") || !integer(r.elapsedMs) || !literal(",\"result_present\":") ||
          !flag(r.resultPresent) || !literal(",\"result_bytes\":") || !integer(r.resultBytes) ||
          !literal(",\"result_sha256\":\"") || !fixedText<64>(resultSha) ||
          !literal(",\"effect\":null,\"effect_valid\":") || !flag(r.effectValid))
        return false;
      fill(r);
      r.outcome = static_cast<tools::DispatchOutcome>(outcome);
      if (hasError) r.errorCode.emplace(errorCode);
      r.resultSha256.assign(resultSha);
      r.effect = std::nullopt;
      record.record = std::move(r);
    } else {
      return false;
    }
    if (!literal("}}}}") || p_ != end_) return false;
    env.kind = JournalRecordKind::ToolObservation;
    env.observation = std::move(record);
    return true;
  }
  // An attempt's schema text up to its closing quote (consumed): the one schema written is
  // compared as one piece, any other text read as text (the identity rule refuses it).
  bool attemptSchema(std::string_view& out) noexcept {
    if (!literal(kAttemptSchemaQuoted)) return text(out);
    out = kExecutionEffectSchema;
    return true;
  }
  // A word of the list up to its closing quote (which is consumed).
  template <std::size_t N>
  bool word(const std::string_view (&words)[N], std::uint8_t& out) noexcept {
    std::string_view w;
    if (!text(w)) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (words[i] != w) continue;
      out = static_cast<std::uint8_t>(i);
      return true;
    }
    return false;
  }
  bool flag(bool& out) noexcept {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }
  // The written form's fixed pieces are compared word by word against their constant bytes,
  // inline: no call and no length loop per piece.
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const char (&s)[N]) noexcept {
    return fixedBytes<N - 1>(s);
  }
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const std::array<char, N>& s) noexcept {
    return fixedBytes<N>(s.data());
  }
  template <std::size_t L>
  [[gnu::always_inline]] bool fixedBytes(const char* s) noexcept {
    static_assert(L > 0);
    if (static_cast<std::size_t>(end_ - p_) < L) return false;
    if constexpr (L >= 8) {
      std::uint64_t diff = 0;
      for (std::size_t i = 0; i + 8 <= L; i += 8) diff |= load8(p_ + i) ^ load8(s + i);
      // The last word overlaps the one before it when the length is no multiple of 8.
      if constexpr (L % 8 != 0) diff |= load8(p_ + L - 8) ^ load8(s + L - 8);
      if (diff != 0) return false;
    } else {
      for (std::size_t i = 0; i < L; ++i)
        if (p_[i] != s[i]) return false;
    }
    p_ += L;
    return true;
  }
  static std::uint64_t load8(const char* at) noexcept {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  }
  // Printable ASCII up to the closing quote (which is consumed): a JSON string whose value is
  // its bytes. At most 64 bytes.
  bool text(std::string_view& out) noexcept {
    const char* from = p_;
    while (p_ < end_ && p_ - from <= 64) {
      const char c = *p_;
      if (c == '"') {
        out = std::string_view(from, static_cast<std::size_t>(p_ - from));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    return false;
  }
  // What text() accepts when it ends after exactly N bytes: N bytes of printable ASCII other
  // than a quote or backslash, then the closing quote (consumed). Eight bytes at a time.
  template <std::size_t N>
  bool fixedText(std::string_view& out) noexcept {
    static_assert(N % 8 == 0 && N <= 64);
    if (static_cast<std::size_t>(end_ - p_) <= N || p_[N] != '"') return false;
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < N; i += 8) bad |= notPlainTextBytes(load8(p_ + i));
    if (bad != 0) return false;
    out = std::string_view(p_, N);
    p_ += N + 1;
    return true;
  }
  // The high bit of each byte of the word that is not printable ASCII, or is a quote or a
  // backslash (a true answer for some byte at least: zero means every byte is plain).
  static constexpr std::uint64_t notPlainTextBytes(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // A zero byte of v sets its high bit here (and may set those above it, never below).
    auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    return (w & kHigh) | control | zeroBytes(w ^ (kOnes * 0x7f)) | zeroBytes(w ^ (kOnes * '"')) |
           zeroBytes(w ^ (kOnes * '\\'));
  }
  // "0", or a digit 1-9 and at most 18 more: below 10^19, so any such number fits.
  bool integer(std::uint64_t& out) noexcept {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    std::uint64_t v = 0;
    int digits = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (++digits > 19) return false;
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    out = v;
    return true;
  }
  bool u32(std::uint64_t& out) noexcept { return integer(out) && out <= 0xFFFFFFFFu; }

  const char* p_;
  const char* end_;
};

// The run-level rules of one line; returns the attempt key a provider attempt adds or
// finishes, so that the caller can apply it once the rules of the replay agreed.
std::expected<std::optional<JournalKey>, Error> checkRunLevel(const JournalReadState& s, Envelope& env,
                                                              LineScratch& scratch) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (env.kind == JournalRecordKind::RunStarted) {
    if (s.runOpen || s.attempts.pending() != 0) return bad;
    auto body = decodeRunStartedBody(*env.body);
    if (!body) return bad;
    if (body->prompt && !promptManifestIsWellFormed(*body->prompt)) return bad;
    return std::optional<JournalKey>{};
  }
  if (!s.runOpen || env.runId != s.runId || env.elapsed < s.baseline) return bad;
  switch (env.kind) {
    case JournalRecordKind::ProviderAttempt: {
      if (env.schemaV1) return bad;
      if (!env.attempt) env.attempt = readProviderAttemptView(*env.body, scratch.attempt);
      const auto& rec = env.attempt;
      // Written by the identity rule when the attempt passes it (left unset otherwise).
      JournalKey key;
      if (!rec || !providerAttemptPassesIdentityRule(*rec, &key)) return bad;
      const auto seen = s.attempts.find(key);
      if (rec->phase == ProviderAttemptPhase::Started) {
        if (seen != AttemptTable::Seen::Never) return bad;
      } else if (seen != AttemptTable::Seen::Pending) {
        return bad;
      }
      return std::optional<JournalKey>{key};
    }
    case JournalRecordKind::RunFinished: {
      if (s.attempts.pending() != 0) return bad;
      if (!decodeRunFinishedBody(*env.body)) return bad;
      return std::optional<JournalKey>{};
    }
    case JournalRecordKind::ToolObservation:
      if (!env.observation && !env.body->isObject()) return bad;
      return std::optional<JournalKey>{};
    case JournalRecordKind::RunStarted:
      break;
  }
  return bad;
}

}  // namespace

std::expected<void, Error> checkJournalLine(JournalReadState& s, std::string_view line) {
  LineScratch scratch;
  // The writer's provider attempt and tool dispatch lines are read straight; every other line
  // through the document.
  std::optional<Envelope> env(std::in_place);
  if (!WrittenAttemptScan(line).read(*env)) {
    auto root = s.document.parse(line);
    if (!root) return std::unexpected(Error::InvalidRecord);
    env = decodeEnvelope(*root, scratch);
  }
  if (!env || env->sequence != s.expectedSequence || env->sessionId != s.sessionId)
    return std::unexpected(Error::InvalidRecord);
  auto attempt = checkRunLevel(s, *env, scratch);
  if (!attempt) return std::unexpected(attempt.error());
  if (s.rules) {
    JournalLine view{line,    env->schemaV1, env->sequence, env->elapsed,
                     env->sessionId, env->runId, env->kind,     nullptr,
                     env->body, env->attempt ? &*env->attempt : nullptr};
    view.observation = env->observation ? &*env->observation : nullptr;
    auto ruled = s.rules->checkAndApply(view);
    if (!ruled) return std::unexpected(ruled.error());
  }
  // The whole line passed: apply it.
  switch (env->kind) {
    case JournalRecordKind::RunStarted:
      s.runOpen = true;
      s.runId = env->runId;
      break;
    case JournalRecordKind::ProviderAttempt:
      // The run-level check found a finish's attempt pending and a start's never seen.
      if (env->attempt->phase == ProviderAttemptPhase::Finished) {
        s.attempts.finish(**attempt);
      } else {
        s.attempts.addPending(**attempt);
      }
      break;
    case JournalRecordKind::RunFinished:
      s.runOpen = false;
      s.runId.clear();
      s.attempts.clear();
      break;
    case JournalRecordKind::ToolObservation:
      break;
  }
  s.baseline = env->kind == JournalRecordKind::RunFinished ? 0 : env->elapsed;
  ++s.expectedSequence;
  return {};
}

std::expected<JournalReadback, Error> readToolObservationJournal(int fd, std::string_view sessionId,
                                                                 const ReadbackOptions& options,
                                                                 JournalReadState* stateOut) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    support::logCallSite("journal", support::LogLevel::Warn, "journal fstat failed: {}", support::errnoName(errno));
    return std::unexpected(Error::StatFailed);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::NotRegularFile);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kJournalSizeCap) return std::unexpected(Error::ArtifactTooLarge);
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::SeekFailed);

  std::string content;
  try {
    // read() fills every byte below, so the buffer is not zeroed first.
    content.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  adviseHugePages(content.data(), content.size());
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, content.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::ReadFailed);
    got += static_cast<std::size_t>(n);
  }
  if (size != 0 && content.back() != '\n') return std::unexpected(Error::PartialRecord);

  JournalReadState local;
  JournalReadState& s = stateOut != nullptr ? *stateOut : local;
  s = JournalReadState{};
  s.sessionId = std::string(sessionId);
  // The full journal rules apply unless the caller brings its own.
  s.rules = options.makeRules != nullptr ? options.makeRules() : makeJournalRules();

  std::string_view rest(content);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    auto ok = checkJournalLine(s, line);
    if (!ok) return std::unexpected(ok.error());
  }
  const bool rulesIdle = s.rules == nullptr || s.rules->idle();
  return JournalReadback{s.expectedSequence, size, !s.runOpen && rulesIdle};
}

}  // namespace engine::journal
