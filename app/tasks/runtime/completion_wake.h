// The application completion: how worker threads (Run workers, the MCP runtime, the account and
// catalog workers) wake the UI thread's main loop once their result is published, and the small
// callbacks installed beside it.
//
// The completion keeps the platform operations the on-start composition copied; the main-loop
// wake is the platform's cross-thread wake (requestFrameFromThread), safe from any thread.
// invokeCompletionWake must succeed: a completion that cannot wake the main loop would leave its
// result unseen forever, so it stops the process instead. invokeHostSlot is the same request as
// a boolean, for callers that can live without it.
#pragma once

#include <cstdint>

#include "app/base/io.h"
#include "ui/runtime/platform_interface.h"

namespace app {

struct ApplicationCompletion {
  ui::PlatformInterface platform{};
  bool operationsCopied = false;
};

// Stops the process with "Application completion lost its required main-loop wake" when the wake
// is missing or fails.
void invokeCompletionWake(ApplicationCompletion* completion) noexcept;
// True when the wake was requested; false without a completion, before the operations are
// copied, without a wake operation, or when it fails.
[[nodiscard]] bool invokeHostSlot(void* completion) noexcept;

// Clock 0 of the I/O interface (context: an IoInterface*) in milliseconds with a valid flag; a
// failed reading answers 0 with the flag clear.
struct MillisReading {
  std::uint64_t ms = 0;
  std::uint8_t valid = 0;
  std::uint32_t zero[2] = {};
};
[[nodiscard]] MillisReading clockMillis(void* context) noexcept;

// The first provider slot of the runtime template: two zero words and 2 (nothing available).
struct EmptyProviderAnswer {
  std::uint64_t words[2] = {};
  std::uint32_t code = 2;
};
[[nodiscard]] EmptyProviderAnswer emptyProvider(void* context) noexcept;

}  // namespace app
