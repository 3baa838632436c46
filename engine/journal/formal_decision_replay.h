// The one replay step every formal decision goes through, whether it came as a formal_decision
// record or as one decision of a formal_decision_batch.
//
// replayFormalDecision checks the decision in itself (lengths, lowercase hex digests, batch
// size, the verdict and failure fields that its result demands) and then against the Run's
// formal state: pre decisions come before their dispatch starts, in cycles that only a refused
// dispatch with a recoverable candidate may reopen; each post decision matches one unconsumed
// pre decision of the same candidate, cycle and binding. Changes are recorded in the state's
// change log, so a refused line can be rolled back by the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/journal/replay_state.h"
#include "engine/support/errors.h"

namespace engine::journal {

// "pre_decision" 0, "post_decision" 1, "recovery_pre_decision" 2, "recovery_post_decision" 3.
inline constexpr std::uint8_t kPostBit = 1;
inline constexpr std::uint8_t kRecoveryBit = 2;

struct FormalDecisionEvent {
  std::string_view dispatchId;
  std::uint8_t phase = 0;      // 0 pre, 1 post
  std::uint8_t operation = 0;  // DecisionOperation
  bool shadow = false;
  std::uint8_t result = 0;  // admit 0, block 1, fault 2
  bool recoveryAction = false;
  std::uint64_t bundleRevision = 0;
  std::uint32_t checkerBatchSize = 0;
  std::uint64_t checkerBytes = 0;
  std::optional<std::string_view> checkerFailure;
  std::string_view candidateId, projectSha256, bundleSha256, kernelSha256, requestSha256;
  std::optional<std::string_view> checkerCallSha256, checkerVerdictSha256, verdictSha256;
  bool batch = false;
  bool first = true;
  bool last = true;

  [[nodiscard]] FormalBinding binding() const noexcept {
    return {bundleRevision, projectSha256, bundleSha256, kernelSha256, shadow};
  }
};

[[nodiscard]] std::expected<void, Error> replayFormalDecision(ReplayState& state, const FormalDecisionEvent& event);

// Takes the pending candidate away from the first closed, undispatched dispatch that holds it
// under the same formal binding. False when none does (nothing changes).
[[nodiscard]] bool clearPendingCandidate(ReplayState& state, std::string_view candidateId,
                                         const FormalBinding& binding);

}  // namespace engine::journal
