// Task titles: the user's title, and the provisional one a task without a title takes from the
// input of its first Run (the Run's worker may later ask the model for a better one; a rename
// cancels that request).
//
// pickTitleLine takes the first meaningful line of a text: fenced blocks skipped, heading marks
// and one list marker stripped. cutTitleCandidate keeps at most 32 characters, cutting at the
// last break character (space, tab, punctuation, or CJK punctuation) when it must cut. UI thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"

namespace app {

struct TaskRuntime;

[[nodiscard]] std::string_view pickTitleLine(std::string_view text) noexcept;
[[nodiscard]] std::string_view cutTitleCandidate(std::string_view text) noexcept;

// Spaces, tabs, carriage returns and line feeds trimmed from both ends.
[[nodiscard]] std::string_view trimTitleBlanks(std::string_view text) noexcept;

// UnknownTask, TaskReadOnly, TaskBusy (a removal under way), InvalidTaskTitle, or the copy's error.
[[nodiscard]] std::uint16_t setTaskTitle(TaskRuntime& runtime, std::uint64_t taskId, std::string_view title,
                                         std::uint64_t maxTitleBytes) noexcept;

// For the task's first Run, when the task has no title: the candidate of the Run's captured input
// becomes the title (true).
bool deriveAutomaticTitle(Workbench& workbench, TaskSlot& task, RunSlot& run, std::uint64_t maxTitleBytes,
                          std::string_view secret) noexcept;

}  // namespace app
