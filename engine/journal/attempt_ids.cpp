#include "engine/journal/attempt_ids.h"

#include <array>
#include <cstring>

#include "engine/support/digest.h"

namespace engine::journal {

namespace {

void appendField(std::string& buf, std::string_view bytes) {
  std::uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  buf.append(bytes);
}

void appendU32Field(std::string& buf, std::uint32_t v) {
  char le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  appendField(buf, std::string_view(le, 4));
}

ProviderAttemptRecord startedRecord(const ProviderAttemptTracker& t, std::uint32_t attempt) {
  ProviderAttemptRecord r;
  r.phase = ProviderAttemptPhase::Started;
  r.attemptId = deriveProviderAttemptId(t.actorId, t.requestSha256, t.logicalTurn, t.contextGeneration, attempt);
  r.actorId = t.actorId;
  r.requestSha256 = t.requestSha256;
  r.logicalTurn = t.logicalTurn;
  r.contextGeneration = t.contextGeneration;
  r.physicalAttempt = attempt;
  r.maxAttempts = t.maxAttempts;
  return r;
}

}  // namespace

std::string deriveProviderAttemptId(std::string_view actorId, std::string_view requestSha256,
                                    std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                                    std::uint32_t physicalAttempt) {
  std::string buf;
  buf.reserve(160);
  appendField(buf, "quarniks-provider-attempt-v1");
  appendField(buf, actorId);
  appendField(buf, requestSha256);
  appendU32Field(buf, logicalTurn);
  appendU32Field(buf, contextGeneration);
  appendU32Field(buf, physicalAttempt);
  return support::sha256Hex(buf);
}

bool reportAttemptStarted(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maxAttempts) {
  if (tracker.openAttempt != 0 || maxAttempts == 0 || maxAttempts > tracker.maxAttempts) return false;
  tracker.maxAttempts = maxAttempts;
  if (attempt == 0 || attempt > maxAttempts) return false;
  if (!tracker.enabled) {
    tracker.openAttempt = attempt;
    return true;
  }
  if (!tracker.journalSink || !tracker.journalSink(startedRecord(tracker, attempt))) return false;
  tracker.openAttempt = attempt;
  return true;
}

bool reportAttemptRetry(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maxAttempts,
                        std::uint64_t delayMs) {
  if (attempt != tracker.openAttempt || maxAttempts == 0 || maxAttempts > tracker.maxAttempts) return false;
  if (attempt == 0 || attempt >= maxAttempts) return false;
  tracker.openAttempt = 0;
  if (tracker.enabled) {
    ProviderAttemptRecord r;
    r.phase = ProviderAttemptPhase::Finished;
    r.attemptId = deriveProviderAttemptId(tracker.actorId, tracker.requestSha256, tracker.logicalTurn,
                                          tracker.contextGeneration, attempt);
    r.outcome = ProviderAttemptOutcome::ApiError;
    r.metering = std::nullopt;
    if (!tracker.journalSink || !tracker.journalSink(r)) return false;
  }
  tracker.maxAttempts = maxAttempts;
  if (tracker.statusReporter) tracker.statusReporter(attempt, maxAttempts, delayMs);
  return true;
}

}  // namespace engine::journal
