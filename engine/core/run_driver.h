// The text Run driver: driveTextRun runs a text or multimodal Run that startRun admitted and
// checked.
//
// In order: the first message against the Session's checkpoint budget; the Run admitted into the
// Session core (busy, failed or closed cores and run ids not above the last one are refused, and
// nothing changes); the first run_state event; the first user message appended to the
// transcript; runWithAssembledPrompt (run_execution.h). A Run refused before its first message
// leaves the transcript as it was and the core idle.
//
// Runs on the startRun caller's thread; abortRun may act on the Run from another thread as soon
// as it is admitted into the core.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/payload_account.h"
#include "engine/core/session.h"
#include "engine/run/run_outcome.h"
#include "engine/support/errors.h"

namespace engine::core {

// One part of a multimodal first message; the texts are the host's, lent for the call.
struct RunInputPart {
  bool image = false;
  std::string_view text{};       // text parts
  std::string_view mediaType{};  // image parts
  std::string_view data{};       // image parts: standard base64
};

// A plain prompt, or (with `usesParts`) an ordered list of parts.
struct TextRunInput {
  std::string_view prompt{};
  std::vector<RunInputPart> parts{};
  bool usesParts = false;
};

// The Run's outcome, none when the Run ended without one, or: the checkpoint check's errors
// (CheckpointBudgetRequired among them), SessionBusy, InvalidSessionState, StaleRun,
// CallbackFailed (the host refused the first run_state), OutOfMemory, and the errors of
// runWithAssembledPrompt.
[[nodiscard]] std::expected<std::optional<run::RunOutcome>, Error> driveTextRun(::Session& session,
                                                                                std::uint64_t runId,
                                                                                const TextRunInput& input,
                                                                                std::uint32_t maxTurns);

// ---- Steps the Skill Run driver shares ----

// Core admission: the Run becomes the core's active Run (its flags cleared, its notices routed to
// the host), or nothing changes: SessionBusy (a cancel in flight, a busy core), InvalidSessionState
// (a failed or closed core), StaleRun (a run id not above the last one).
[[nodiscard]] std::expected<void, Error> admitCoreRun(::Session& session, std::uint64_t runId) noexcept;
// The Run's notices stop reaching the host.
void removeNoticeSink(::Session& session) noexcept;
// The Run ends before its first message: the core goes back to idle (failed, with
// CallbackFailed, after a fatal host tool), provided it still holds this Run and no first message
// (else InvalidSessionState).
[[nodiscard]] std::expected<void, Error> abandonCoreRun(SessionCore& core, std::string_view sessionId,
                                                        std::uint64_t runId) noexcept;
// The guard before the first message: this Run is still the core's and has no first message
// yet; the first-message mark is set. InvalidSessionState otherwise.
[[nodiscard]] std::expected<void, Error> claimFirstMessage(SessionCore& core, std::string_view sessionId,
                                                           std::uint64_t runId) noexcept;
// The accounting after a failed Run (a core left failed is not measured); a failure poisons the
// Session.
void settleAfterFailure(::Session& session, std::uint64_t runId, const PayloadAccount& account) noexcept;
// Waits for abort calls still inside the provider before the core is measured again.
void waitForCancelCalls(SessionCore& core) noexcept;

// Holds the session grants an answer adds against the Run's payload account while the Run
// lasts; the account lives on the driver's stack, so the Session forgets it on every exit.
class RunPayloadAccountScope {
 public:
  RunPayloadAccountScope(::Session& session, PayloadAccount& account) noexcept;
  ~RunPayloadAccountScope();
  RunPayloadAccountScope(const RunPayloadAccountScope&) = delete;
  RunPayloadAccountScope& operator=(const RunPayloadAccountScope&) = delete;

 private:
  ::Session& session_;
};

// The size the checkpoint image gives the first message: 5 bytes, and per block 9 + text length
// (text) or 9 + media type length + 8 + data length (image). A plain prompt: its length + 14.
[[nodiscard]] std::uint64_t firstMessageCheckpointBytes(const TextRunInput& input) noexcept;

}  // namespace engine::core
