// Provider attempt identifiers and the per-turn attempt tracker.
//
// deriveProviderAttemptId hashes the attempt's facts (actor id, request digest, logical turn,
// context generation, physical attempt), each field preceded by its length as u64 LE, under the
// tag "quarniks-provider-attempt-v1"; the journal's reader recomputes it to check a started
// attempt. The tracker keeps one turn's open attempt and hands started and finished records to
// the journal sink around the provider client's retries. Pure; the tracker is one thread's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/journal/run_events.h"

namespace engine::journal {

// The 32 bytes of the derivation, whose hex is deriveProviderAttemptId.
[[nodiscard]] std::array<std::uint8_t, 32> deriveProviderAttemptKey(std::string_view actorId,
                                                                    std::string_view requestSha256,
                                                                    std::uint32_t logicalTurn,
                                                                    std::uint32_t contextGeneration,
                                                                    std::uint32_t physicalAttempt);
// 64 lower-case hex characters.
[[nodiscard]] std::string deriveProviderAttemptId(std::string_view actorId, std::string_view requestSha256,
                                                  std::uint32_t logicalTurn, std::uint32_t contextGeneration,
                                                  std::uint32_t physicalAttempt);

struct ProviderAttemptTracker {
  // Receives each retry notice: (attempt, max attempts, delay in milliseconds).
  std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)> statusReporter;
  // Receives each record; true when it accepted it.
  std::function<bool(const ProviderAttemptRecord&)> journalSink;
  bool enabled = false;
  std::uint32_t logicalTurn = 0;
  std::uint32_t contextGeneration = 0;
  std::uint32_t openAttempt = 0;
  std::uint32_t maxAttempts = 0;
  std::string actorId;
  std::string requestSha256 = std::string(64, '0');
};

// Before each connection attempt from the second on (the turn loop opens the first the same way).
[[nodiscard]] bool reportAttemptStarted(ProviderAttemptTracker& tracker, std::uint32_t attempt,
                                        std::uint32_t maxAttempts);
// When an attempt failed and the client waits the delay before the next one.
[[nodiscard]] bool reportAttemptRetry(ProviderAttemptTracker& tracker, std::uint32_t attempt,
                                      std::uint32_t maxAttempts, std::uint64_t delayMs);

}  // namespace engine::journal
