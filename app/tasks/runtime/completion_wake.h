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
#include <string_view>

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

// The bridge's authorization state as the on-start composition installs it: `authorize` accepts
// or refuses a command for an origin.
struct BridgeAuthorizationState {
  void* context = nullptr;
  bool (*authorize)(void* context, std::string_view command, std::string_view origin) noexcept = nullptr;
};
// True when the context holds the authorization state and it accepts the command for the origin.
[[nodiscard]] bool bridgeRequestAuthorized(const BridgeAuthorizationState* state, std::string_view command,
                                           std::string_view origin) noexcept;

// One dialog page of a long text, as the bridge's system admission takes it.
struct PagedTextRequest {
  std::uint32_t kind = 1;
  std::uint64_t callerValue = 0;
  std::string_view title;
  std::string_view text;
  std::string_view detail;  // empty
  std::string_view primaryLabel;
  std::string_view secondaryLabel;
  std::string_view extra;  // empty
};
// The bridge's system admission: false when the request could not be admitted; otherwise
// `answer` is 0 when the user took the primary button.
struct SystemAdmission {
  void* context = nullptr;
  bool (*admit)(void* context, const PagedTextRequest& request, std::uint32_t* answer) noexcept = nullptr;
};
inline constexpr std::size_t kPagedTextPageBytes = 4096;
// Shows the text as pages of at most 4,096 bytes, each cut back to a UTF-8 boundary, "Next" on
// every page but the last, which carries `finalLabel`; "Cancel" on all. 0 when every page was
// acknowledged, 1 when the user stopped (no further page is shown), 2 for invalid input (no
// admission, an empty or ill-formed text, a title not 1 to 512 bytes, a final label not 1 to 128
// bytes) or a failed admission.
[[nodiscard]] std::uint32_t showPagedText(const SystemAdmission* admission, std::uint64_t callerValue,
                                          std::string_view title, std::string_view text,
                                          std::string_view finalLabel) noexcept;
// What showPagedText takes: a well-formed text that is not empty, a title of 1 to 512 bytes, a
// final label of 1 to 128 bytes.
[[nodiscard]] bool pagedTextAcceptable(std::string_view title, std::string_view text,
                                       std::string_view finalLabel) noexcept;
// The end of the page that starts at `offset`: at most 4,096 bytes on, moved back to the first
// byte of the character it would cut; `offset` itself when no character fits.
[[nodiscard]] std::size_t pagedTextPageEnd(std::string_view text, std::size_t offset) noexcept;

// The fixed answers that fill the optional slots of the application's service template until
// something better is installed.
[[nodiscard]] std::uint32_t defaultAnswerOne(void* context) noexcept;
[[nodiscard]] std::uint32_t defaultAnswerZero(void* context) noexcept;
[[nodiscard]] std::uint32_t defaultAnswerTwo(void* context) noexcept;
[[nodiscard]] bool defaultFlagOne(void* context) noexcept;
[[nodiscard]] bool defaultFlagZero(void* context) noexcept;
// Writes an empty {pointer, length} pair.
void defaultEmptyPair(void* context, const char** pointer, std::size_t* length) noexcept;

}  // namespace app
