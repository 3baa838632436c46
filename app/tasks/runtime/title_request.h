// The Run worker's title request: once a new task's first Run has ended, its worker asks the
// task's model once for a short title (one non-streaming call through app/modelcall) and
// leaves the reply in the Run's 512-byte title area for the UI thread to take.
//
// httpTitleRequestOpener is the opener a composed application installs in the task runtime
// (TaskRuntime::titleRequests): each title request gets a call target over the given
// transport. runTitleStep is the worker's step; it is best effort, and any failure leaves the
// Run without a title and changes nothing else. A watchdog thread cancels a request still
// running after 15 s, or at once when the task's title is set meanwhile (titleCancelled).
#pragma once

#include <string_view>

#include "app/modelcall/http_model_transport.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/executor.h"

namespace app {

// The instruction the title request sends as its system text.
inline constexpr std::string_view kTitleInstruction =
    "Generate a concise title for this task. Return only one plain-text title in the user's language, without "
    "quotes or Markdown. Use at most 32 Unicode characters.";
inline constexpr std::uint64_t kTitleMaxOutputTokens = 4096;
inline constexpr std::size_t kTitleReplyBytes = 512;

// An opener whose targets send through `transport` (which must outlive every Run).
[[nodiscard]] TitleRequestOpener httpTitleRequestOpener(HttpModelTransport& transport) noexcept;

// The call's family of an execution protocol (responses 0, messages 1, chat 2, gemini 3).
[[nodiscard]] ModelCallFamily titleCallFamily(std::uint8_t executionProtocol) noexcept;

// The source text of the title: a text input's text, a skill's display name, a multimodal
// input's text or else its first item's name; trimmed of spaces, tabs, CR and LF.
[[nodiscard]] std::string_view titleSourceText(const RunInput& input) noexcept;

// The worker's title step for the lease's Run (titleState already moved to 2 by the caller).
// `areaAllocator` provides the Run's 512-byte title area.
void runTitleStep(RunSlot& run, WorkerLease& lease, const StateAllocator& areaAllocator) noexcept;

}  // namespace app
