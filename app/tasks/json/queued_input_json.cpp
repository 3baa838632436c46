/*
 * Turns a queue reason code into its word and writes one queued input as a JSON object into a
 * caller's sink. The writer emits its pieces in order and returns at the first failure, so a
 * failed call may leave a cut object in the sink. Texts pass through the masking writer, while
 * keys and punctuation go out as they are.
 */
#include "app/tasks/json/queued_input_json.h"

#include <array>

namespace app {
namespace {

// The position is the reason code, so a word inserted or removed in the middle renames the codes
// after it; code 4 is "task_idle".
constexpr std::array<std::string_view, 27> kReasonWords = {
    "stopped_by_user", "approval_mode_changed", "run_not_completed", "schedule_completion_unconfirmed",
    "task_idle", "run_changed", "run_stopping", "queue_occupied", "queued_input_changed", "unsupported_input",
    "binding_changed", "binding_unavailable", "task_unavailable", "task_busy", "shutting_down",
    "workspace_unavailable", "workspace_changed", "workspace_removing", "catalog_loading", "catalog_unavailable",
    "stale_catalog", "skill_not_found", "skill_unavailable", "invalid_skill_arguments", "missing_instruction",
    "capacity_reached", "admission_failed"};

}  // namespace

std::string_view queuedInputReasonWord(std::uint8_t code) noexcept {
  // Only the low five bits count: 35 becomes 3, "schedule_completion_unconfirmed". Codes 27 to 31
  // lie past the table and get the fallback word.
  code &= 31;
  return code < kReasonWords.size() ? kReasonWords[code] : "approval_mode_changed";
}

std::expected<void, Error> writeQueuedInput(const Workbench& masking, OutputSink& sink, const QueuedInput& input,
                                            bool writeSelectionRevision) noexcept {
  // The input is one member of a larger document (a reply, the snapshot): a sink that fills up
  // anywhere inside it is reported as the document being too large, whichever piece met the end.
  auto put = [&](std::string_view s) -> std::expected<void, Error> {
    if (!sink.write(s)) return std::unexpected(Error::SnapshotTooLarge);
    return {};
  };
  auto text = [&](std::string_view s) { return writeJsonEscapedCallback(masking, sink, s); };
  // Kind 0 is the text form; any other kind takes the skill form, where `text` holds the skill id.
  if (input.kind == 0) {
    if (auto r = put("{\"kind\":\"text\",\"text\":"); !r) return r;
    if (auto r = text(input.text.view()); !r) return r;
  } else {
    if (auto r = put("{\"kind\":\"skill\",\"skillId\":"); !r) return r;
    if (auto r = text(input.text.view()); !r) return r;
    if (auto r = put(",\"catalogRevision\":"); !r) return r;
    if (auto r = text(input.catalogRevision.view()); !r) return r;
    if (writeSelectionRevision) {
      if (auto r = put(",\"selectionRevision\":"); !r) return r;
      if (!writeDecimalU64(sink, input.selectionRevision)) return std::unexpected(Error::SnapshotTooLarge);
    }
    if (auto r = put(",\"invocationName\":"); !r) return r;
    if (auto r = text(input.invocationName.view()); !r) return r;
    if (auto r = put(",\"displayName\":"); !r) return r;
    if (auto r = text(input.displayName.view()); !r) return r;
    if (auto r = put(",\"argumentValues\":["); !r) return r;
    for (std::uint64_t i = 0; i < input.argumentCount; ++i) {
      if (i != 0)
        if (auto r = put(","); !r) return r;
      if (auto r = text(input.arguments[i].view()); !r) return r;
    }
    if (auto r = put("]"); !r) return r;
  }
  // Closes the brace that either branch opened.
  return put(input.redacted != 0 ? ",\"redacted\":true}" : ",\"redacted\":false}");
}

}  // namespace app
