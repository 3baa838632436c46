/*
 * Derives a provider attempt's id by hashing its facts, and keeps the tracker's one open attempt
 * in step with the journal. reportAttemptStarted opens an attempt, and reportAttemptRetry closes
 * it as failed before the next may start. Both compute the id from the tracker's current fields,
 * so these must not change while an attempt is open, or its two records would carry different ids.
 */
#include "engine/journal/attempt_ids.h"

#include <array>
#include <cstring>

#include "engine/support/digest.h"
#include "platform/crypto/sha256.h"

namespace engine::journal {

namespace {

// Reads maxAttempts from the tracker, so the caller has to store the new maximum first.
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

std::array<std::uint8_t, 32> deriveProviderAttemptKey(std::string_view actorId, std::string_view requestSha256,
                                                      std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                                                      std::uint32_t physicalAttempt) {
  constexpr std::string_view kTag = "quarniks-provider-attempt-v1";
  // The message of the usual sizes fits on the stack; longer ids take the heap.
  const std::size_t size = 6 * 8 + kTag.size() + actorId.size() + requestSha256.size() + 3 * 4;
  // With a 64-character digest everything but the actor id takes 152 bytes, so an actor id of up
  // to 104 bytes still fits.
  char stack[256];
  std::string heap;
  char* out = stack;
  if (size > sizeof stack) {
    heap.resize(size);
    out = heap.data();
  }
  std::size_t at = 0;
  // The length prefix keeps neighbouring fields apart: actor "ab" with request "c" would otherwise
  // hash like "a" with "bc". The size above has to match what is written here, eight prefix bytes
  // for each of the six fields.
  auto field = [&](std::string_view bytes) {
    const std::uint64_t len = bytes.size();
    for (int i = 0; i < 8; ++i) out[at++] = static_cast<char>((len >> (8 * i)) & 0xFF);
    std::memcpy(out + at, bytes.data(), bytes.size());
    at += bytes.size();
  };
  auto u32Field = [&](std::uint32_t v) {
    char le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    field(std::string_view(le, 4));
  };
  field(kTag);
  field(actorId);
  field(requestSha256);
  u32Field(logicalTurn);
  u32Field(contextGeneration);
  u32Field(physicalAttempt);
  // One hasher per thread, reset by each digest: no hashing context is made per attempt.
  thread_local platform::crypto::Sha256 hasher;
  hasher.update(std::string_view(out, at));
  return hasher.digest();
}

std::string deriveProviderAttemptId(std::string_view actorId, std::string_view requestSha256,
                                    std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                                    std::uint32_t physicalAttempt) {
  const auto key = deriveProviderAttemptKey(actorId, requestSha256, logicalTurn, contextGeneration, physicalAttempt);
  char hex[64];
  support::hexDigest(key, std::span<char, 64>(hex, 64));
  return std::string(hex, 64);
}

bool reportAttemptStarted(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maxAttempts) {
  if (tracker.openAttempt != 0 || maxAttempts == 0 || maxAttempts > tracker.maxAttempts) return false;
  tracker.maxAttempts = maxAttempts;
  if (attempt == 0 || attempt > maxAttempts) return false;
  if (!tracker.enabled) {
    tracker.openAttempt = attempt;
    return true;
  }
  // The attempt counts as open only once the sink has accepted its record; an enabled tracker
  // without a sink refuses.
  if (!tracker.journalSink || !tracker.journalSink(startedRecord(tracker, attempt))) return false;
  tracker.openAttempt = attempt;
  return true;
}

bool reportAttemptRetry(ProviderAttemptTracker& tracker, std::uint32_t attempt, std::uint32_t maxAttempts,
                        std::uint64_t delayMs) {
  if (attempt != tracker.openAttempt || maxAttempts == 0 || maxAttempts > tracker.maxAttempts) return false;
  // Zero would match a tracker with nothing open, and the last attempt has no next one to wait
  // for: with a maximum of 3, attempt 3 is refused.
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
  // Reached only when the record was accepted or journalling is off, so a refused record sends no
  // notice and leaves the maximum as it was.
  tracker.maxAttempts = maxAttempts;
  if (tracker.statusReporter) tracker.statusReporter(attempt, maxAttempts, delayMs);
  return true;
}

}  // namespace engine::journal
