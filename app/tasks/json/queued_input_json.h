// A task's queued input as JSON, shared by the queue commands' replies and the task snapshot:
// the input object and the words of the queue reasons.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/json_writers.h"

namespace app {

// The word of a queue reason code (0 to 26; the field is 5 bits wide).
[[nodiscard]] std::string_view queuedInputReasonWord(std::uint8_t code) noexcept;

// One queued input as shown: {"kind":"text","text":…,"redacted":false}, or the skill form with
// "selectionRevision" only when asked. Texts are masked. SnapshotTooLarge when the sink cannot
// take it all.
[[nodiscard]] std::expected<void, Error> writeQueuedInput(const Workbench& masking, OutputSink& sink,
                                                          const QueuedInput& input, bool writeSelectionRevision) noexcept;

}  // namespace app
