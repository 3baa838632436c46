// The skill listing the page shows: skillListingJson writes a SkillListingView (the skill
// catalog owner fills it) as the snapshot's "skillCatalog" object, every text masked, with
// "redacted" set when the view or any of its texts holds a known secret, asking the caller's text
// callbacks. skillListingCallback is the same writer as a renderer callback with the task runtime
// (the application state the task commands work on) as its context: it builds the text callbacks
// over the runtime's Workbench; every failure is SnapshotTooLarge. The writer itself is the
// snapshot's (app/snapshot/skill_listing.h).
#pragma once

#include <expected>

#include "app/base/errors.h"
#include "app/snapshot/skill_listing.h"
#include "app/tasks/json/json_writers.h"

namespace app::commands {

using snapshot::SkillListingEntry;
using snapshot::SkillListingIssue;
using snapshot::SkillListingTextCallbacks;
using snapshot::SkillListingView;

// The word of an availability value's low three bits, taken as signed: 0 "uninitialized",
// 1 "loading", 2 "ready", 3 "degraded", any other "unavailable".
[[nodiscard]] std::string_view skillAvailabilityWord(std::int8_t availability) noexcept;
// The view's availability as the writer takes it (0 to 3, or 4 for every unavailable value).
[[nodiscard]] std::uint8_t skillAvailabilityCode(std::int8_t availability) noexcept;

[[nodiscard]] std::expected<void, Error> skillListingJson(OutputSink& sink, const SkillListingTextCallbacks& text,
                                                          const SkillListingView& view) noexcept;

// `runtime`: a TaskRuntime (null, or one without a Workbench: SnapshotTooLarge).
[[nodiscard]] std::uint16_t skillListingCallback(void* runtime, OutputSink& sink,
                                                 const SkillListingView& view) noexcept;

}  // namespace app::commands
