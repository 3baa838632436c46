/*
 * Writes a skill view as JSON through the snapshot's writer. skillListingJson hands that writer's
 * error on unchanged, while skillListingCallback supplies the Workbench's text callbacks and turns
 * every error into one number.
 */
#include "app/commands/skill_listing.h"

#include "app/tasks/runtime/task_runtime.h"

namespace app::commands {

std::uint8_t skillAvailabilityCode(std::int8_t availability) noexcept {
  // The value is a signed 3-bit field: 4 to 7 are the negative values, all unavailable.
  const std::uint8_t bits = static_cast<std::uint8_t>(availability) & 7;
  // -4 has the low bits 100, which is 4, and -1 has 111, which is 7; both become 4, so the result
  // is always a valid index into the five words below.
  return bits <= 3 ? bits : 4;
}

std::string_view skillAvailabilityWord(std::int8_t availability) noexcept {
  static constexpr std::string_view kWords[] = {"uninitialized", "loading", "ready", "degraded", "unavailable"};
  return kWords[skillAvailabilityCode(availability)];
}

std::expected<void, Error> skillListingJson(OutputSink& sink, const SkillListingTextCallbacks& text,
                                            const SkillListingView& view) noexcept {
  return snapshot::writeSkillListing(text, sink, view);
}

std::uint16_t skillListingCallback(void* runtime, OutputSink& sink, const SkillListingView& view) noexcept {
  const auto* r = static_cast<const TaskRuntime*>(runtime);
  if (r == nullptr || r->workbench == nullptr) return errorNumber(Error::SnapshotTooLarge);
  const auto written = skillListingJson(sink, snapshot::workbenchTextCallbacks(r->workbench), view);
  return written ? 0 : errorNumber(Error::SnapshotTooLarge);
}

}  // namespace app::commands
