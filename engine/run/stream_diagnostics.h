// Stream diagnostics of the turn loop: how a failed model stream is classified and logged, the
// ladder that salvages broken tool-call arguments, the request-ledger failure line, and the
// read-only tool test that the loop's early starts and the batch planner share.
//
// None of these fails a run: broken arguments become "{}", a ledger failure is only logged, and
// a failed stream is handed to the loop's cancel, context-window recovery or provider-error
// path after its log line. All functions are safe on any thread.
//
//   const std::string args = salvageToolArguments(raw, repairSteps);   // always JSON
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"

namespace engine::run {

// True when the whole text is exactly one complete JSON value (RFC 8259 syntax, valid UTF-8 in
// strings) with nothing but white space around it. Duplicate keys are not looked at.
[[nodiscard]] bool isCompleteJson(std::string_view text) noexcept;

// "Read", "ReadArtifact", "Glob", "Grep", "WebFetch" and "BashOutput", compared exactly.
[[nodiscard]] bool isReadOnlyToolName(std::string_view name) noexcept;

// What the loop does after a failed stream.
enum class StreamFailureAction : std::uint8_t {
  // Treat the turn as cancelled.
  Cancel = 0,
  // Go on to the context-window recovery.
  ContextWindowRecovery = 1,
  // Take the provider-error path.
  ProviderError = 2,
};

// Classifies and logs a failed stream (module "agent"): Aborted, then ContextWindowExceeded,
// then any error while the abort flag is set (a cancel), else a provider error. A null flag
// counts as clear.
[[nodiscard]] StreamFailureAction classifyStreamFailure(Error error,
                                                        const support::AbortFlag* abortFlag,
                                                        std::uint64_t turn) noexcept;

// One repair step of the turn loop: a repaired text, or an error (the text then stays as it
// was). An empty step changes nothing.
using ArgumentRepairStep = std::function<std::expected<std::string, Error>(std::string_view)>;

struct ArgumentRepairSteps {
  ArgumentRepairStep first;
  ArgumentRepairStep second;
};

// The argument text to use for a tool call: the text trimmed of blanks (space, tab, CR, LF) when
// that is complete JSON; else the first result of the steps first, second, first (each applied
// to the previous result) that is; else "{}", after the salvage warning (module "repair") with
// the byte length of the text as received.
[[nodiscard]] std::string salvageToolArguments(std::string_view arguments,
                                               const ArgumentRepairSteps& steps);
// The same, for a text an earlier repair step cut out of the input: the warning gives the
// length of the input as it was received.
[[nodiscard]] std::string salvageToolArguments(std::string_view arguments,
                                               const ArgumentRepairSteps& steps,
                                               std::size_t receivedBytes);

// The log lines, each taking only its placeholders.
// warn "agent": "stream aborted mid-turn"
void logStreamAborted() noexcept;
// warn "agent": "stream returned context-window-exceeded at turn <turn>"
void logStreamContextWindowExceeded(std::uint64_t turn) noexcept;
// warn "agent": "stream error <name> after abort → treated as cancel"
void logStreamErrorAfterAbort(Error error) noexcept;
// error "agent": "stream returned error <name> at turn <turn>"
void logStreamError(Error error, std::uint64_t turn) noexcept;
// warn "repair": the salvage line with the argument text's byte length
void logArgumentSalvageFailed(std::size_t receivedBytes) noexcept;
// debug "ledger": "Sorvik ledger append failed: <name>"; the run goes on.
void logRequestLedgerFailure(Error error) noexcept;

}  // namespace engine::run
