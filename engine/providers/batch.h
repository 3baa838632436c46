// Batch prompt templates and the batch item watchdog of the TaskBatch tool.
//
// The TaskBatch tool runs up to 32 subagent items from one prompt template and a list of JSON
// items, each on a thread of its own with its own provider client. This header renders one
// item's prompt (renderPromptTemplate) and holds the watchdog thread's body
// (batchItemWatchdog): it enforces the per-item time limit and passes an abort of the parent
// run on to the running items by cancelling their model requests through the item client's
// cancelRequests slot. It polls every 200 ms, so a limit is enforced within about 200 ms of
// expiry; an item is cancelled at most once.
//
//   auto ctx = std::make_unique<BatchWatchdog>();
//   ctx->items = runs; ctx->itemLimitMs = 600000; ctx->parentAbort = &run.abort;
//   std::thread(batchItemWatchdog, ctx.get()).detach();
//   ... run the items ...
//   ctx->stop.store(1);
//   letGoOfBatchWatchdog(ctx.release());   // whichever side comes second frees it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/in_flight.h"
#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"
#include "platform/json/value.h"

namespace engine::providers {

// Renders a prompt: "{{" gives "{", "}}" gives "}", and "{name}" is replaced by the item's
// member `name` (exact bytes, no trimming): a boolean as true/false, an integer as its digits,
// a float as its decimal text, a string as its contents unchanged; null, arrays, objects and
// integers too large for 64 bits give nothing. A placeholder whose member is missing, or any
// placeholder when the item is not an object, stays as written, braces included; a "{"
// without a later "}" is copied. OutOfMemory when the text cannot grow.
[[nodiscard]] std::expected<std::string, Error> renderPromptTemplate(std::string_view templ,
                                                                     const platform::json::Value& item);

// The stop reason the watchdog records for an item that ran past the time limit.
inline constexpr std::uint8_t kStopReasonTimedOut = 2;
inline constexpr std::chrono::milliseconds kBatchWatchdogPeriod{200};

// One item of a batch, as the watchdog reads and writes it. Owned by the TaskBatch tool.
struct BatchItemRun {
  ProviderClient* client = nullptr;  // valid when hasProvider is set
  std::uint8_t family = 0;           // the client's wire family
  bool hasProvider = false;
  std::atomic<std::uint64_t> startedMs{0};  // nowMonotonicMs at the start of the run; 0 before
  // The item run's abort flag; its address is the owner tag of the item's model requests.
  AbortFlag cancel{0};
  std::atomic<std::uint8_t> stopReason{0};    // set once, by compare-and-swap from 0
  std::atomic<std::uint8_t> cancelIssued{0};  // set by exchange when the watchdog cancels
  std::atomic<std::uint8_t> done{0};          // set by the item's thread when its run ended
};

// The parent run's abort record: the flag and a reason code 0 to 7.
struct RunAbortRecord {
  AbortFlag flag{0};
  std::atomic<std::uint8_t> reason{0};
};

// The hand-off states of BatchWatchdog::handOff.
inline constexpr std::uint8_t kWatchdogHeld = 0;      // the tool still holds the context
inline constexpr std::uint8_t kWatchdogLetGo = 1;     // the tool has let go
inline constexpr std::uint8_t kWatchdogFinished = 2;  // the thread has finished

// The watchdog thread's context, filled by the tool before it starts the thread and allocated
// with new when the hand-off is used.
struct BatchWatchdog {
  std::span<BatchItemRun> items;
  const RunAbortRecord* parentAbort = nullptr;  // optional
  std::uint64_t itemLimitMs = 0;
  std::atomic<std::uint8_t> stop{0};  // set by the tool when the batch is over
  std::atomic<std::uint8_t> handOff{kWatchdogHeld};
};

// The thread body: returns when the stop byte is set, when there are no items or when every
// item is done. On leaving it marks the context finished and deletes it when the tool had
// already let go.
void batchItemWatchdog(BatchWatchdog* context);

// The tool's side of the hand-off: deletes the context when the thread has already finished,
// else leaves it to the thread.
void letGoOfBatchWatchdog(BatchWatchdog* context) noexcept;

}  // namespace engine::providers
