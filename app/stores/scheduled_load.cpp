/*
 * Turns the bytes of a scheduled-task document into the store's list, repairs runs left claimed,
 * and switches the tick on and off. A load scans the top level, parses the items, then converts
 * them one by one into rows inserted straight into the store's own list, so a fault part-way means
 * throwing that whole list away. The store's health steers everything: only health 1 is parsed or
 * repaired, and a corrupt document moves it to 3. The repair needs a loaded list and edits a
 * clone, which replaces the list only after its commit succeeds.
 */
#include "app/stores/scheduled_load.h"

#include <array>
#include <limits>

#include "app/stores/history_arena.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/persist.h"
#include "app/stores/scheduled_reader.h"
#include "app/stores/json_scanner.h"
#include "platform/json/utf8.h"

namespace app {
namespace {

namespace json = platform::json;

// A word's code is its index in the table, found by exact comparison: "manual" in kSources gives
// 1, "Manual" gives nothing. An absent text gives nothing too, so a missing required word fails
// like an unknown one, and callers with an optional word must test present() first.
template <std::size_t N>
std::optional<std::uint8_t> codeOf(const std::array<std::string_view, N>& words, ByteText text) noexcept {
  if (!text.present()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text.view()) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// In these tables the order is the encoding. Moving a word changes the stored codes, which are
// compared with constants such as kOccurrenceClaimed, so a new word belongs at the end.
constexpr std::array<std::string_view, 2> kSources = {"timer", "manual"};
constexpr std::array<std::string_view, 4> kResults = {"claimed", "submitted", "skipped", "rejected"};
// Serves both an occurrence's reason and a task's failure reason. "host_interrupted" sits at index
// 8 and has to agree with kReasonHostInterrupted, which the repair writes.
constexpr std::array<std::string_view, 10> kReasons = {
    "previous_task_running", "execution_changed",  "workspace_unavailable", "capacity_reached", "shutting_down",
    "task_start_failed",     "timer_unavailable",  "persistence_failed",    "host_interrupted", "permission_required"};
constexpr std::array<std::string_view, 7> kOutcomes = {"completed", "stopped", "cancelled",  "interrupted",
                                                       "failed",    "dependency_contract_failure", "unavailable"};
constexpr std::array<std::string_view, 4> kHealths = {"ready", "paused", "needs_attention", "completed"};
constexpr std::array<std::string_view, 4> kProtocols = {"openai_responses", "anthropic_messages",
                                                        "openai_chat_completions", "gemini_native"};
constexpr std::array<std::string_view, 2> kProfiles = {"approval_required", "full_access"};

// One item as a row; false when the item is corrupt. `occurrences` receives its occurrences.
bool convertItem(const ScheduledTaskItem& item, ScheduledTaskRow& row,
                 std::array<ScheduledOccurrence, kScheduledOccurrenceLimit>& occurrences) noexcept {
  // Must come before the loop, which writes into an array of exactly this many entries.
  if (item.occurrences.count > kScheduledOccurrenceLimit) return false;
  for (std::uint64_t i = 0; i < item.occurrences.count; ++i) {
    const ScheduledTaskOccurrenceItem& in = item.occurrences[i];
    ScheduledOccurrence& out = occurrences[i];
    const auto source = codeOf(kSources, in.source);
    const auto result = codeOf(kResults, in.result);
    if (!source || !result) return false;
    // The caller reuses the array for every item, so without this reset a reason or outcome from
    // the previous item would show through where this one has none.
    out = ScheduledOccurrence{};
    out.plannedAt = in.plannedAtUnixSeconds;
    out.triggeredAt = in.triggeredAtUnixSeconds;
    out.taskId = in.taskId;
    out.source = *source;
    out.result = *result;
    if (in.reason.present()) {
      // An absent reason stays unset and is accepted; a present word outside the table condemns
      // the item.
      const auto reason = codeOf(kReasons, in.reason);
      if (!reason) return false;
      out.reason = OptionalCode{*reason, 1};
    }
    if (in.taskOutcome.present()) {
      const auto outcome = codeOf(kOutcomes, in.taskOutcome);
      if (!outcome) return false;
      out.taskOutcome = OptionalCode{*outcome, 1};
    }
    out.notificationSent = in.notificationSent;
  }
  const ScheduledItemRecurrence& r = item.recurrence;
  ScheduledRecurrence recurrence;
  if (r.kind.view() == "interval" && r.kind.present()) {
    // Fields of the other kind must be absent, not merely ignored. A start of 5 with a period of
    // 60 passes; a period of 59, a start of 0 or any at time fails.
    if (r.atUnixSeconds.present != 0 || r.startAtUnixSeconds.present == 0 || r.startAtUnixSeconds.value == 0 ||
        r.everySeconds.present == 0 || r.everySeconds.value < 60) {
      return false;
    }
    recurrence = ScheduledRecurrence{kRecurrenceInterval, r.startAtUnixSeconds.value, r.everySeconds.value};
  } else if (r.kind.view() == "once" && r.kind.present()) {
    if (r.startAtUnixSeconds.present != 0 || r.everySeconds.present != 0 || r.atUnixSeconds.present == 0 ||
        r.atUnixSeconds.value == 0) {
      return false;
    }
    // The single time takes the slot that holds an interval's start, and the period is 0.
    recurrence = ScheduledRecurrence{kRecurrenceOnce, r.atUnixSeconds.value, 0};
  } else {
    return false;
  }
  if (item.input.kind.view() != "text" || !item.input.text.present() || item.input.text.size == 0 ||
      !json::isValidUtf8(item.input.text.view())) {
    return false;
  }
  if (!json::isValidUtf8(item.title.view())) return false;
  // Each lookup runs only if the one before it matched, so testing health alone covers all three
  // and makes the later dereferences of protocol and profile valid.
  const auto protocol = codeOf(kProtocols, item.binding.protocol);
  const auto profile = protocol ? codeOf(kProfiles, item.permissionProfile) : std::nullopt;
  const auto health = profile ? codeOf(kHealths, item.health) : std::nullopt;
  if (!health) return false;
  OptionalCode failure;
  if (item.failureReason.present()) {
    const auto reason = codeOf(kReasons, item.failureReason);
    if (!reason) return false;
    failure = OptionalCode{*reason, 1};
  }
  // The row is written only after the last check, so a false result leaves it untouched, although
  // the occurrences array may already be partly filled.
  row = ScheduledTaskRow{};
  row.id = item.id;
  row.epoch = item.epoch;
  row.title = item.title.view();
  row.sourceId = item.binding.modelRef.sourceId.view();
  row.modelId = item.binding.modelRef.modelId.view();
  row.sourceGeneration = item.binding.sourceGeneration;
  row.selectionRevision = item.binding.selectionRevision;
  row.protocol = *protocol;
  row.input = item.input.text.view();
  row.recurrence = recurrence;
  row.nextRun = item.nextRunAtUnixSeconds;
  // Points into the caller's array, so the row holds good only until the next item is converted;
  // readDocument inserts it before that.
  row.occurrences = occurrences.data();
  row.occurrenceCount = item.occurrences.count;
  row.permissionProfile = *profile;
  row.enabled = item.enabled;
  row.health = *health;
  row.failureReason = failure;
  return true;
}

// The document's records inserted into `list`; false when the document is corrupt. One pass
// over the bytes: the top level's three keys (each once, in any order), "items" read by the
// item reader, nothing after the object.
bool readDocument(ScheduledTaskList& list, std::string_view bytes, bool& outOfMemory) noexcept {
  const ScheduledReadOptions options{ReadMode::Strict, DuplicateKeys::Refuse, kScheduledDocumentBuffer};
  HistoryArena arena(*list.allocator);
  JsonScanner scanner(bytes, arena, options.maxValueBytes);
  std::uint64_t schema = 0;
  std::uint64_t nextId = 0;
  // Starts as an error so that it never looks like a parsed list. The check for all three keys
  // ensures it has been replaced before it is dereferenced.
  std::expected<List<ScheduledTaskItem>, Error> read = std::unexpected(Error::MissingField);
  // Gathers every scan error into one result, so that running out of memory can be told from a
  // damaged document in a single place.
  auto top = [&]() -> std::expected<void, Error> {
    if (auto b = scanner.beginObject(); !b) return b;
    std::uint8_t seen = 0;
    std::string_view key;
    while (true) {
      auto more = scanner.nextKey(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // One bit per key makes both checks cheap: a second next_id finds bit 2 already set, and a
      // document without it ends with 1 + 4 = 5 instead of 7.
      const std::uint8_t bit = key == "schema_version" ? 1 : key == "next_id" ? 2 : key == "items" ? 4 : 0;
      if (bit == 0) return std::unexpected(Error::UnknownField);
      if ((seen & bit) != 0) return std::unexpected(Error::DuplicateField);
      seen |= bit;
      if (bit == 4) {
        read = readScheduledTaskItems(arena, scanner, options);
        if (!read) return std::unexpected(read.error());
        continue;
      }
      // Read as the items' integers are: a number, or a string holding one.
      auto n = readScannedHistoryUnsigned(scanner, std::numeric_limits<std::uint64_t>::max());
      if (!n) return std::unexpected(n.error());
      (bit == 1 ? schema : nextId) = *n;
    }
    if (seen != 7) return std::unexpected(Error::MissingField);
    return scanner.finish();
  }();
  if (!top) {
    outOfMemory = top.error() == Error::OutOfMemory;
    return false;
  }
  // Waits for the end of the scan because the keys may come in any order.
  if (schema != 1 || nextId == 0) return false;
  if (read->count > kScheduledTaskCapacity) return false;
  std::array<ScheduledOccurrence, kScheduledOccurrenceLimit> occurrences{};
  for (const ScheduledTaskItem& item : *read) {
    ScheduledTaskRow row;
    if (!convertItem(item, row, occurrences)) return false;
    auto inserted = insertScheduledTask(list, row);
    // A refusal by the list for any reason but memory counts as a corrupt document.
    if (!inserted) {
      outOfMemory = inserted.error() == Error::OutOfMemory;
      return false;
    }
  }
  // The inserts have raised list.nextId past the stored ids, so id 1 with next_id 1 is refused and
  // next_id 2 passes. A larger value is kept as it is.
  if (nextId < list.nextId) return false;
  list.nextId = nextId;
  return true;
}

}  // namespace

std::expected<void, Error> loadScheduledTaskStore(ScheduledTaskStore& store, const char* bytes,
                                                  std::size_t length) noexcept {
  // Made before the old list is destroyed, so a failure here leaves the store as it was.
  auto list = createScheduledTaskList(*store.allocator);
  if (!list) return std::unexpected(list.error());
  destroyScheduledTaskList(store.list);
  store.list = *list;
  if (store.health != 1 || bytes == nullptr) return {};
  bool outOfMemory = false;
  if (readDocument(store.list, std::string_view(bytes, length), outOfMemory)) return {};
  // A document that could not be used in full leaves nothing of it: an empty list, next id 1.
  const StateAllocator* allocator = store.list.allocator;
  // Items inserted before the fault go too: with a bad third item, two are already in the list.
  destroyScheduledTaskList(store.list);
  // Running out of memory says nothing about the file: calling it corrupt would let the
  // recovery command replace a good document, so start-up fails instead.
  if (outOfMemory) return std::unexpected(Error::OutOfMemory);
  // Health becomes 3 only once the empty list exists; if this allocation fails, the load fails
  // with health still 1.
  auto empty = createScheduledTaskList(*allocator);
  if (!empty) return std::unexpected(empty.error());
  store.list = *empty;
  store.health = 3;
  return {};
}

bool recoverInterruptedScheduledRuns(Workbench& workbench, ScheduledTaskStore& store) noexcept {
  if (store.health != 1 || store.list.records == nullptr) return false;
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return false;
  bool changed = false;
  // Walks all slots up to the capacity, since a slot may be empty.
  for (std::uint64_t i = 0; i < copy->capacity; ++i) {
    ScheduledTaskRecord& r = copy->records[i];
    if (r.present == 0 || r.occurrenceCount == 0) continue;
    ScheduledOccurrence& newest = r.occurrences[r.occurrenceCount - 1];
    if (newest.result != kOccurrenceClaimed) continue;
    newest.result = kOccurrenceRejected;
    newest.reason = OptionalCode{kReasonHostInterrupted, 1};
    // lastOccurrence is a separate copy and would still say "claimed" if it were not updated along
    // with the array.
    r.lastOccurrence = newest;
    r.hasLastOccurrence = 1;
    r.enabled = 0;
    r.health = kScheduledNeedsAttention;
    r.failureReason = OptionalCode{kReasonHostInterrupted, 1};
    r.nextRun = OptionalU64{};
    changed = true;
  }
  // With nothing to repair there is no commit, and so no write.
  if (!changed) {
    destroyScheduledTaskList(*copy);
    return false;
  }
  // On a refused commit the clone still belongs to this function and must be freed here.
  if (!commitScheduledTaskStore(store, *copy, scheduledCommitCallbacks(workbench))) {
    destroyScheduledTaskList(*copy);
    return false;
  }
  // From here the store owns the clone's memory, so it is not destroyed.
  installScheduledTaskList(store, *copy);
  return true;
}

void setScheduledTasksActive(Workbench& workbench, ScheduledTaskStore& store, bool active) noexcept {
  const std::uint8_t flag = active ? 1 : 0;
  // Repeating the current state is no switch and does not arm the timer again.
  if (store.schedulingActive != flag) {
    store.schedulingActive = flag;
    // Set before arming, so the switch is announced even when no timer function is installed.
    store.changed = 1;
    if (active) {
      if (store.timer.armNext != nullptr) store.timer.armNext(store.timer.context, workbench);
    } else if (store.timer.armed != 0 && store.timer.disarm != nullptr) {
      store.timer.disarm(store.timer.context);
      store.timer.armed = 0;
    }
  }
  // The switch and whatever arming the timer committed are announced here, once: the store's
  // change flag is taken up so the next task-state step does not raise the revision again.
  if (store.changed == 0) return;
  store.changed = 0;
  raiseWorkbenchRevision(workbench);
}

}  // namespace app
