// Skill invocation Runs: a Run the host starts with a RunInputV1 of kind SkillInvocation (a skill
// id, the catalog revision the host saw, an arguments text and max_turns), which startRun checked.
//
// driveSkillInvocationRun, in order (the first failure is the result):
//   1. the request resolved in the Session's bound catalog (resolveSkillRunRequest,
//      skill_resolution.h): SkillCatalogNotBound, InvalidCatalogRevision, StaleCatalog,
//      InvalidSkillId, SkillNotFound, SkillDisabled, the arguments' and resolution's errors
//      (a body with shell blocks under shell policy 1: PolicyViolation);
//   2. a Session that selects MCP tools: NotImplemented (MCP tools are not offered to Runs yet);
//   3. no open temp root in the Runtime: SkillUnavailable;
//   4. the "sorvik.skill-invocation/v1" record, checked against the checkpoint budget as the
//      Run's first message;
//   5. the Run admitted into the Session core (SessionBusy, InvalidSessionState, StaleRun), its
//      first run_state (CallbackFailed when refused), the Skill activated with the Session's
//      policy snapshot as the overlay's parent; an abort raised meanwhile ends the Run without an
//      outcome and leaves the transcript as it was;
//   6. inline: the record and "# Skill: " + display name + "\n\n" + the rendered body appended as
//      two user messages, then the Run goes on as a text Run whose tools are held to the
//      activation's overlay (the Skill tool among them when the catalog offers one);
//      forked: the record appended as a user message, then a child agent (runForkedSkillChild)
//      whose one first message is the rendered body and every one of whose notices reaches the
//      host; its answer, when not empty and within the Run's budget, appended as an assistant
//      message;
//   7. the activation released (a directory that cannot be removed: AdmittedCleanupFailed), the
//      Run's payload settled into the Session's checkpoint account.
// Every failure after admission settles through settleAfterFailure. Runs on the startRun
// caller's thread; abortRun reaches it through the core's abort flag.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/payload_account.h"
#include "engine/core/session.h"
#include "engine/run/run_outcome.h"
#include "engine/support/errors.h"

namespace engine::core {

[[nodiscard]] std::expected<std::optional<run::RunOutcome>, Error> driveSkillInvocationRun(
    ::Session& session, std::uint64_t runId, std::string_view catalogRevision, std::string_view skillId,
    std::string_view argumentsText, std::uint32_t maxTurns);

// Charges texts the Run adds to the transcript to its payload account, each as a one-part
// message of its length + 14 bytes: ResourceLimit for a text that is not UTF-8, an overflow or a
// text above max_message_bytes (the account then records the payload limit); BudgetExhausted
// when they do not fit the account (recorded as exhausted).
[[nodiscard]] std::expected<void, Error> chargeSkillMessages(PayloadAccount& account,
                                                             std::initializer_list<std::string_view> texts) noexcept;

// The status of a Skill Run's engine error: OutOfMemory 2; ResourceLimit 10;
// UnsupportedFilesystem, SkillUnavailable, ModelOverrideUnavailable 16; InvalidArguments 14;
// InvalidSessionState, SkillCatalogNotBound 6; SessionBusy 3; CheckpointBudgetRequired 18;
// ImageInputUnsupported 28; InvalidSkillId, InvalidCatalogRevision 1; StaleRun 4; CallbackFailed
// the stored callback status (8 when none); StaleCatalog 12; SkillNotFound 13; PolicyViolation,
// SkillDisabled 15; any other 7.
[[nodiscard]] AbiStatus mapSkillRunErrorToAbiStatus(Error error, std::uint32_t callbackStatus) noexcept;

}  // namespace engine::core
