// The host-flow hook's exchange: an application that puts a host-flow hook into its
// HostDescriptor answers, for every platform event and every runtime event delivery, short
// programs of numbered steps (or one decision byte), and the runtime runs them instead of its
// built-in order. runHostFlow is the one call: it lays the request out, asks the hook through
// callCompiledHook and checks the answer by the rules of the request kind; an answer that breaks
// them is a broken extension and ends the process.
//
// Request (64 bytes, little-endian, zeros wherever nothing is named):
//   0  u32  operation, always 287
//   4  u32  request kind (HostFlowKind)
//   8  u16  the input's word   (event kind / question / runtime event kind)
//   10 u8   the input's flag   (recorder present / first question byte / stop-on-error flag)
//   11 u8   zero
//   12 u32  values[0] narrowed (frame pending / second question byte)
//   16 u32  values[1] narrowed (an error value)
//   20 u32  values[2] narrowed
//   24 u32  values[3] narrowed
//   28 u32  extra
//   32..63  zero
// Answer: 64 bytes exactly. Programs are step codes, one per byte, ended by the first zero and
// followed only by zeros; a decision is its first byte followed by zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_types.h"

namespace ui {

inline constexpr std::uint32_t kHostFlowOperation = 287;
inline constexpr std::size_t kHostFlowRequestSize = 64;
inline constexpr std::size_t kHostFlowAnswerSize = 64;

inline constexpr std::size_t kHostFlowOperationAt = 0;
inline constexpr std::size_t kHostFlowKindAt = 4;
inline constexpr std::size_t kHostFlowWordAt = 8;
inline constexpr std::size_t kHostFlowFlagAt = 10;
inline constexpr std::size_t kHostFlowValuesAt = 12;  // four u32 values
inline constexpr std::size_t kHostFlowExtraAt = 28;
inline constexpr std::size_t kHostFlowRequestUsed = 32;  // bytes past this are zero

// The dispatcher's and the delivery's request kinds.
enum class HostFlowKind : std::uint8_t {
  // The event intake's decisions (the answer's first byte; staging also its word at 4).
  stagingDecision = 0,       // word: event kind; flag: joins a queued frame request;
                             // values: queued count, accounted bytes, item size
  intakeDecision = 2,        // flag: dispatching
  drainDecision = 3,         // values: queued count, dispatched so far
  afterDispatchDecision = 4, // flag: the dispatch failed; values[0]: a pending error exists
  eventStepProgram = 5,      // word: platform event kind
  hostFlowDecision = 6,      // word: question; flag and values[0]: the question's bytes
  deliveryProgram = 7,       // word: runtime event kind; flag: stop-on-error
  eventIntakeProgram = 10,   // word: event kind; flag: recorder present; values[0]: frame pending
  eventCommitProgram = 11,   // word: event kind; flag: recorder present
};

// The decision questions the dispatcher and the delivery ask.
enum class HostFlowQuestion : std::uint8_t {
  windowCloses = 1,      // bytes: was open, now open; 1 emits window_closed
  failureAborts = 2,     // byte: stop-on-error flag; values[0]: the step code of a dispatch
                         // step that logged its failure and went on (0: a handler error in
                         // delivery); values[1]: the error; 0 continues
  watcherStart = 4,      // bytes: automation enabled, cross-thread frame request present;
                         // 0 no watcher, 1 start it, 2 unsupported (logged)
  watcherStarted = 5,    // byte: the watcher thread started; 1 logs "automation.watcher_failed"
  skipSceneLoad = 8,     // byte: a scene was provided; 0 loads
  logFailure = 9,        // byte: event kind; 1 writes the dispatch error
};

struct HostFlowInput {
  std::uint16_t word = 0;
  std::uint8_t flag = 0;
  std::uint64_t values[4] = {0, 0, 0, 0};
  std::uint32_t extra = 0;
};

using HostFlowAnswer = std::array<std::uint8_t, kHostFlowAnswerSize>;

// Steps per program kind: the dispatcher's programs may use all 64 bytes, a delivery program at
// most 63 (its 64th byte must be zero).
inline constexpr std::size_t kHostFlowDispatchSteps = 64;
inline constexpr std::size_t kHostFlowDeliverySteps = 63;

// A staging decision's copy budget (u32 at 4) may not pass the staging budget.
inline constexpr std::size_t kHostFlowBudgetAt = 4;
inline constexpr std::uint32_t kHostFlowMaxStagingBudget = 4'194'304;

// Delivery program steps.
enum class DeliveryStep : std::uint8_t {
  offerToModules = 1,  // command events only
  frameLevel2 = 2,
  frameLevel3 = 3,
  logRuntimeEvent = 4,
  callHandler = 5,
};

// The highest event step code, and the event kind a code belongs to (some codes belong to two).
inline constexpr std::uint8_t kHostFlowMaxEventStep = 70;
[[nodiscard]] bool eventStepAllowed(std::uint8_t code, PlatformEventKind kind) noexcept;

using HostFlowRequest = std::array<std::uint8_t, kHostFlowRequestSize>;

// The request bytes of a kind and input (exposed for the layout test). Inline, so that a caller
// that has just filled the input builds the request from the values it holds: read back from
// memory at once, the fresh stores would stall the wide loads the compiler merges them into.
[[nodiscard]] inline HostFlowRequest hostFlowRequest(HostFlowKind kind, const HostFlowInput& input) noexcept {
  HostFlowRequest r{};
  const auto put32 = [&r](std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, sizeof v); };
  put32(kHostFlowOperationAt, kHostFlowOperation);
  put32(kHostFlowKindAt, static_cast<std::uint32_t>(kind));
  std::memcpy(r.data() + kHostFlowWordAt, &input.word, sizeof input.word);
  r[kHostFlowFlagAt] = input.flag;
  for (std::size_t i = 0; i < 4; ++i) put32(kHostFlowValuesAt + 4 * i, static_cast<std::uint32_t>(input.values[i]));
  put32(kHostFlowExtraAt, input.extra);
  return r;
}

// Asks the hook with a built request and checks the answer against its kind and input.
const HostFlowAnswer& runHostFlowRequest(HostFlowAnswer& answer, HostFlowHook hook, HostFlowKind kind,
                                         const HostFlowInput& input, const HostFlowRequest& request) noexcept;

// Asks the hook and checks the answer; returns answer. Ends the process with
// "invalid compiled host flow size" when the hook reports other than 64 bytes and with
// "invalid compiled host flow result" when the answer breaks its kind's rules. The hook must
// not be null.
inline const HostFlowAnswer& runHostFlow(HostFlowAnswer& answer, HostFlowHook hook, HostFlowKind kind,
                                         const HostFlowInput& input) noexcept {
  return runHostFlowRequest(answer, hook, kind, input, hostFlowRequest(kind, input));
}

}  // namespace ui
