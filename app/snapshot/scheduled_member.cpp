/*
 * Writes the scheduled task list as a JSON array into the snapshot's text writer. One pass over
 * the slots skips the empty ones and turns each present record into an object, with helpers for
 * reason codes and past occurrences. Stored codes become words by table position, and codes
 * outside a table are still given a word. The first failed write is remembered by the writer, ends
 * the loop and comes back as the result, so the pieces between are written without checks of their
 * own.
 */
#include "app/snapshot/scheduled_member.h"

#include <array>
#include <string_view>

namespace app::snapshot {
namespace {

// The stored code is the position in the table, so the order is fixed. The payload reader in
// scheduled_methods.cpp lists the same protocol words in the same order, and the two must change
// together: "gemini_native" is read as 3 there and shown from slot 3 here.
constexpr std::array<std::string_view, 4> kProtocolWords = {"openai_responses", "anthropic_messages",
                                                            "openai_chat_completions", "gemini_native"};
constexpr std::array<std::string_view, 4> kHealthWords = {"ready", "paused", "needs_attention", "completed"};
constexpr std::array<std::string_view, 10> kReasonWords = {
    "previous_task_running", "execution_changed", "workspace_unavailable", "capacity_reached", "shutting_down",
    "task_start_failed",     "timer_unavailable", "persistence_failed",    "host_interrupted", "permission_required"};
constexpr std::array<std::string_view, 4> kResultWords = {"claimed", "submitted", "skipped", "rejected"};
constexpr std::array<std::string_view, 7> kOutcomeWords = {"completed",   "stopped", "cancelled",
                                                           "interrupted", "failed",  "dependency_contract_failure",
                                                           "unavailable"};

// An absent code is null. A value past the table falls back to "task_start_failed", so 10 or more
// reads the same as code 5.
void reason(SnapshotText& t, const OptionalCode& code) noexcept {
  if (code.present == 0)
    t.raw("null");
  else
    t.word(code.value < kReasonWords.size() ? kReasonWords[code.value] : "task_start_failed");
}

void occurrence(SnapshotText& t, const ScheduledOccurrence& o) noexcept {
  t.raw("{\"plannedAtUnixSeconds\":");
  t.quoted(o.plannedAt);
  t.raw(",\"triggeredAtUnixSeconds\":");
  t.quoted(o.triggeredAt);
  t.raw(o.source == 0 ? ",\"source\":\"timer\",\"result\":" : ",\"source\":\"manual\",\"result\":");
  // The mask keeps the index inside the four words without a range check. A stored 4 would wrap to
  // 0 and show "claimed".
  t.word(kResultWords[o.result & 3]);
  t.raw(",\"taskId\":");
  // Task id 0 means that no task exists for the occurrence, and is shown as null.
  t.optionalQuoted(o.taskId != 0, o.taskId);
  t.raw(",\"reason\":");
  reason(t, o.reason);
  t.raw(",\"taskOutcome\":");
  // Outcomes from 6 up share the last word: a stored 7 is clamped to 6 and shown as "unavailable".
  if (o.taskOutcome.present == 0)
    t.raw("null");
  else
    t.word(kOutcomeWords[o.taskOutcome.value < 6 ? o.taskOutcome.value : 6]);
  t.raw("}");
}

}  // namespace

std::expected<void, Error> writeScheduledTasksSnapshot(SnapshotText& t, const ScheduledTaskList* list) noexcept {
  t.raw("[");
  bool first = true;
  if (list != nullptr && list->records != nullptr) {
    for (std::uint64_t i = 0; i < list->capacity && !t.failed; ++i) {
      const ScheduledTaskRecord& r = list->records[i];
      if (r.present == 0) continue;
      // The comma depends on whether an object was already written, not on the slot number. With
      // slots 1 and 3 present, only the object from slot 3 gets one.
      t.raw(first ? "{\"id\":" : ",{\"id\":");
      first = false;
      t.quoted(r.id);
      t.raw(",\"epoch\":");
      t.quoted(r.epoch);
      t.raw(",\"title\":");
      t.text(r.title.view());
      t.raw(",\"titleRedacted\":");
      t.boolean(r.titleRedacted != 0);
      t.raw(",\"enabled\":");
      t.boolean(r.enabled != 0);
      t.raw(",\"health\":");
      t.word(kHealthWords[r.health & 3]);
      t.raw(",\"failureReason\":");
      reason(t, r.failureReason);
      t.raw(",\"binding\":{\"status\":\"bound\",\"modelRef\":{\"sourceId\":");
      t.text(r.sourceId.view());
      t.raw(",\"modelId\":");
      t.text(r.modelId.view());
      t.raw("},\"sourceGeneration\":");
      t.quoted(r.sourceGeneration);
      t.raw(",\"selectionRevision\":");
      t.quoted(r.selectionRevision);
      t.raw(",\"protocol\":");
      t.word(kProtocolWords[r.protocol & 3]);
      // The leading brace closes "binding". A profile other than 1 is shown as
      // "approval_required", so an unexpected value is never presented as full access.
      t.raw(r.permissionProfile == 1 ? "},\"permissionProfile\":\"full_access\",\"input\":{\"kind\":\"text\",\"text\":"
                                     : "},\"permissionProfile\":\"approval_required\",\"input\":{\"kind\":\"text\","
                                       "\"text\":");
      t.text(r.input.view());
      t.raw(",\"redacted\":");
      t.boolean(r.inputRedacted != 0);
      // Both branches begin by closing "input", and the brace that closes "recurrence" comes after
      // them. The kind decides the key names, and "once" leaves the second number out.
      if (r.recurrence.kind == kRecurrenceInterval) {
        t.raw("},\"recurrence\":{\"kind\":\"interval\",\"startAtUnixSeconds\":");
        t.quoted(r.recurrence.first);
        t.raw(",\"everySeconds\":");
        t.quoted(r.recurrence.second);
      } else {
        t.raw("},\"recurrence\":{\"kind\":\"once\",\"atUnixSeconds\":");
        t.quoted(r.recurrence.first);
      }
      t.raw("},\"nextRunAtUnixSeconds\":");
      t.optionalQuoted(r.nextRun.present != 0, r.nextRun.value);
      t.raw(",\"occurrences\":[");
      // The stored count is capped by the array's size, so a larger count cannot read past the
      // record.
      for (std::uint64_t k = 0; k < r.occurrenceCount && k < kScheduledOccurrenceLimit; ++k) {
        if (k != 0) t.raw(",");
        occurrence(t, r.occurrences[k]);
      }
      t.raw("]}");
    }
  }
  t.raw("]");
  return t.result();
}

}  // namespace app::snapshot
