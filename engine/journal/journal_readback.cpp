#include "engine/journal/journal_readback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/journal/journal_file.h"
#include "engine/journal/journal_keys.h"
#include "engine/journal/replay_state.h"
#include "engine/journal/run_events.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

constexpr Int128 kU64Max = static_cast<Int128>(~std::uint64_t{0});

struct Envelope {
  bool schemaV1 = false;
  std::uint64_t sequence = 0;
  std::uint64_t elapsed = 0;
  std::string sessionId;
  std::string runId;
  JournalRecordKind kind{};
  const json::Value* body = nullptr;
};

std::optional<JournalRecordKind> kindFromName(std::string_view name) {
  for (auto k : {JournalRecordKind::RunStarted, JournalRecordKind::ToolObservation,
                 JournalRecordKind::ProviderAttempt, JournalRecordKind::RunFinished})
    if (journalRecordKindName(k) == name) return k;
  return std::nullopt;
}

std::optional<Envelope> decodeEnvelope(const json::Value& root) {
  const auto* obj = root.asObject();
  if (obj == nullptr) return std::nullopt;
  Envelope env;
  const json::Value* sequence = nullptr;
  const json::Value* elapsed = nullptr;
  const json::Value* session = nullptr;
  const json::Value* run = nullptr;
  const json::Value* event = nullptr;
  std::string schema(kJournalSchemaV2);
  for (const auto& m : *obj) {
    if (m.key == "schema_version") {
      auto t = readJournalText(m.value);
      if (!t) return std::nullopt;
      schema = std::move(*t);
    } else if (m.key == "sequence") {
      sequence = &m.value;
    } else if (m.key == "monotonic_elapsed_ns") {
      elapsed = &m.value;
    } else if (m.key == "session_id") {
      session = &m.value;
    } else if (m.key == "run_id") {
      run = &m.value;
    } else if (m.key == "event") {
      event = &m.value;
    } else {
      return std::nullopt;
    }
  }
  if (sequence == nullptr || elapsed == nullptr || session == nullptr || run == nullptr || event == nullptr)
    return std::nullopt;
  if (schema == kJournalSchemaV1) {
    env.schemaV1 = true;
  } else if (schema != kJournalSchemaV2) {
    return std::nullopt;
  }
  auto seq = readJournalInteger(*sequence, 0, kU64Max);
  auto ns = readJournalInteger(*elapsed, 0, kU64Max);
  auto sid = readJournalFixedText(*session, 24);
  auto rid = readJournalFixedText(*run, 24);
  if (!seq || !ns || !sid || !rid || !isLowerHex(*rid)) return std::nullopt;
  env.sequence = static_cast<std::uint64_t>(*seq);
  env.elapsed = static_cast<std::uint64_t>(*ns);
  env.sessionId = std::move(*sid);
  env.runId = std::move(*rid);
  const auto* member = journalUnionMember(*event);
  if (member == nullptr) return std::nullopt;
  auto kind = kindFromName(member->key);
  if (!kind) return std::nullopt;
  env.kind = *kind;
  env.body = &member->value;
  return env;
}

// The run-level rules of one line; returns the attempt key a provider attempt adds or
// removes, so that the caller can apply it once the rules of the replay agreed.
std::expected<std::optional<JournalKey>, Error> checkRunLevel(const JournalReadState& s, const Envelope& env) {
  const auto bad = std::unexpected(Error::InvalidRecord);
  if (env.kind == JournalRecordKind::RunStarted) {
    if (s.runOpen || !s.pendingAttempts.empty()) return bad;
    auto body = decodeRunStartedBody(*env.body);
    if (!body) return bad;
    if (body->prompt && !promptManifestIsWellFormed(*body->prompt)) return bad;
    return std::optional<JournalKey>{};
  }
  if (!s.runOpen || env.runId != s.runId || env.elapsed < s.baseline) return bad;
  switch (env.kind) {
    case JournalRecordKind::ProviderAttempt: {
      if (env.schemaV1) return bad;
      auto rec = decodeProviderAttemptBody(*env.body);
      if (!rec || !providerAttemptPassesIdentityRule(*rec)) return bad;
      const JournalKey key = digestText(rec->attemptId);
      if (rec->phase == ProviderAttemptPhase::Started) {
        if (s.startedAttempts.contains(key)) return bad;
      } else if (!s.pendingAttempts.contains(key)) {
        return bad;
      }
      return std::optional<JournalKey>{key};
    }
    case JournalRecordKind::RunFinished: {
      if (!s.pendingAttempts.empty()) return bad;
      if (!decodeRunFinishedBody(*env.body)) return bad;
      return std::optional<JournalKey>{};
    }
    case JournalRecordKind::ToolObservation:
      if (!env.body->isObject()) return bad;
      return std::optional<JournalKey>{};
    case JournalRecordKind::RunStarted:
      break;
  }
  return bad;
}

}  // namespace

std::size_t Key32Hash::operator()(const std::array<std::uint8_t, 32>& key) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, key.data(), sizeof h);  // keys are SHA-256 output: any 8 bytes are uniform
  return h;
}

std::expected<void, Error> checkJournalLine(JournalReadState& s, std::string_view line) {
  auto root = json::parse(line);
  if (!root) return std::unexpected(Error::InvalidRecord);
  auto env = decodeEnvelope(*root);
  if (!env || env->sequence != s.expectedSequence || env->sessionId != s.sessionId)
    return std::unexpected(Error::InvalidRecord);
  auto attempt = checkRunLevel(s, *env);
  if (!attempt) return std::unexpected(attempt.error());
  if (s.rules) {
    JournalLine view{line, env->schemaV1, env->sequence, env->elapsed, env->sessionId, env->runId, env->kind,
                     env->body};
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
      if (s.startedAttempts.contains(**attempt)) {
        s.pendingAttempts.erase(**attempt);
      } else {
        s.startedAttempts.insert(**attempt);
        s.pendingAttempts.insert(**attempt);
      }
      break;
    case JournalRecordKind::RunFinished:
      s.runOpen = false;
      s.runId.clear();
      s.startedAttempts.clear();
      s.pendingAttempts.clear();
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
