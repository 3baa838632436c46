/*
 * Rows enter a fixed array of slots through insertScheduledTask, which checks them, copies their
 * texts and charges those texts to the list. Creating, updating and cloning all end in that one
 * function, so they share its checks. Commit masks a candidate list, turns it into JSON in a
 * temporary buffer and passes that to the store's write operation; install then swaps the
 * candidate in as a separate step. Lists are plain structs without destructors, so ownership moves
 * by copying the struct and clearing the source, and memory is returned by explicit destroy calls.
 * The store's health byte gates commits: a failed or uncertain write changes it, and later commits
 * are then refused.
 */
#include "app/stores/scheduled_tasks.h"

#include <cstring>
#include <limits>
#include <new>

#include "app/base/json_buffer_writer.h"
#include "app/stores/budget.h"
#include "app/stores/mask_in_place.h"
#include "app/stores/secret_masking.h"
#include "platform/json/utf8.h"

namespace app {
namespace {

// Refused as a row id, because insertScheduledTask sets nextId to id + 1, which would wrap to 0
// for this value.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Lengths are counted in bytes, not characters, and both bounds are inclusive.
bool validText(std::string_view text, std::uint64_t min, std::uint64_t max) noexcept {
  return text.size() >= min && text.size() <= max && platform::json::isValidUtf8(text);
}

// The record invariants: enabled means ready with a next run and no failure reason; disabled is
// never ready; paused and completed have neither reason nor next run; needs_attention has a
// reason and no next run.
bool stateConsistent(const ScheduledTaskRow& row) noexcept {
  // The upper bounds keep each code inside its word table, so the writer finds the exact word
  // instead of falling back to the last one.
  if (row.health > kScheduledCompleted || row.permissionProfile > 1 || row.protocol > 3) return false;
  if (row.failureReason.present != 0 && row.failureReason.value > kReasonPermissionRequired) return false;
  if (row.enabled != 0) {
    return row.health == kScheduledReady && row.failureReason.present == 0 && row.nextRun.present != 0;
  }
  switch (row.health) {
    // A disabled row cannot be ready: switching a task off also means choosing paused,
    // needs_attention or completed.
    case kScheduledReady: return false;
    case kScheduledPaused:
    case kScheduledCompleted: return row.failureReason.present == 0 && row.nextRun.present == 0;
    // Only needs_attention reaches this branch, since the range check above has already refused
    // codes beyond completed.
    default: return row.failureReason.present != 0 && row.nextRun.present == 0;
  }
}

// Checks one history entry on its own; neither the order of entries nor the relation between
// planned and triggered time is examined.
bool occurrenceValid(const ScheduledOccurrence& o) noexcept {
  if (o.plannedAt == 0 || o.triggeredAt == 0 || o.source > 1) return false;
  if (o.reason.present != 0 && o.reason.value > kReasonPermissionRequired) return false;
  // The notification flag and the task outcome go together: both set or both clear. An entry with
  // an outcome but no notification is refused.
  if ((o.notificationSent != 0) != (o.taskOutcome.present != 0)) return false;
  switch (o.result) {
    case kOccurrenceClaimed: return o.taskId == 0 && o.reason.present == 0 && o.taskOutcome.present == 0;
    case kOccurrenceSubmitted:
      if (o.taskId == 0) return false;
      if (o.reason.present == 0) return true;
      // A submitted entry may carry a reason in one case: the task has an outcome and the reason
      // is permission_required. For example, task 12 with an outcome and capacity_reached is
      // refused.
      return o.taskOutcome.present != 0 && o.reason.value == kReasonPermissionRequired;
    case kOccurrenceSkipped: return o.taskId == 0 && o.reason.present != 0 && o.taskOutcome.present == 0;
    // The task id is left open here: a rejected entry passes with or without one.
    case kOccurrenceRejected: return o.reason.present != 0 && o.taskOutcome.present == 0;
    default: return false;
  }
}

// Resetting the text makes a second call harmless: the pointer is null and the size taken off
// bytesUsed is 0. The undo path in insertScheduledTask relies on this for texts it has not copied
// yet.
void freeText(ScheduledTaskList& list, ScheduledText& text) noexcept {
  if (text.data != nullptr && text.size != 0) list.allocator->free(text.data, text.size);
  list.bytesUsed -= text.size;
  text = ScheduledText{};
}

// A copy charged to the list's text budget. A zero-length text keeps a null pointer.
std::expected<ScheduledText, Error> copyText(ScheduledTaskList& list, std::string_view text) noexcept {
  // Comparing against the remaining room avoids the overflow that adding the two sizes could
  // cause. The difference cannot wrap as long as bytesUsed stays within textBudget, which this
  // check maintains. With 262,000 of 262,144 bytes used, a text of 144 bytes fits and one of 145
  // is refused.
  if (list.textBudget - list.bytesUsed < text.size()) return std::unexpected(Error::ProjectionCapacity);
  ScheduledText out;
  if (!text.empty()) {
    out.data = static_cast<char*>(list.allocator->allocate(text.size()));
    if (out.data == nullptr) return std::unexpected(Error::OutOfMemory);
    std::memcpy(out.data, text.data(), text.size());
  }
  out.size = text.size();
  // Charged after the allocation has succeeded, so a failed copy leaves the count unchanged.
  list.bytesUsed += text.size();
  return out;
}

// In these tables the position is the stored code, so reordering or inserting words changes what
// existing codes are written as. The health, reason and result tables must stay in step with the
// enums in the header.
constexpr std::string_view kProtocolWords[] = {"openai_responses", "anthropic_messages", "openai_chat_completions",
                                               "gemini_native"};
constexpr std::string_view kProfileWords[] = {"approval_required", "full_access"};
constexpr std::string_view kHealthWords[] = {"ready", "paused", "needs_attention", "completed"};
constexpr std::string_view kReasonWords[] = {"previous_task_running", "execution_changed", "workspace_unavailable",
                                             "capacity_reached",      "shutting_down",     "task_start_failed",
                                             "timer_unavailable",     "persistence_failed", "host_interrupted",
                                             "permission_required"};
constexpr std::string_view kSourceWords[] = {"timer", "manual"};
constexpr std::string_view kResultWords[] = {"claimed", "submitted", "skipped", "rejected"};
constexpr std::string_view kOutcomeWords[] = {"completed", "stopped",  "cancelled",  "interrupted",
                                              "failed",    "dependency_contract_failure", "unavailable"};

template <std::size_t N>
std::string_view wordOf(const std::string_view (&words)[N], std::uint8_t value) noexcept {
  // A code past the end yields the last word instead of reading outside the table: for the seven
  // outcome words, 9 gives "unavailable".
  return words[value < N ? value : N - 1];
}

// The caller looks up the word before the present byte is tested here, so the lookup has to cope
// with the value of an absent code as well.
void writeOptionalWord(JsonBufferWriter& w, const OptionalCode& code, std::string_view word) noexcept {
  if (code.present == 0) {
    w.null();
  } else {
    w.string(word);
  }
}

}  // namespace

// The lambdas capture nothing, so they convert to plain function pointers; the workbench travels
// as the context pointer and must outlive the returned struct.
ScheduledTaskCommitCallbacks scheduledCommitCallbacks(Workbench& workbench) noexcept {
  ScheduledTaskCommitCallbacks c;
  c.context = &workbench;
  c.mentionsSecret = [](void* state, ScheduledTaskRecord& record, std::string_view extra) noexcept {
    return scheduledTaskMentionsSecret(*static_cast<Workbench*>(state), record, extra);
  };
  c.containsKnownSecret = [](void* state, std::string_view text) noexcept {
    return containsKnownSecret(*static_cast<const Workbench*>(state), text);
  };
  return c;
}

bool scheduledTaskMentionsSecret(Workbench& workbench, ScheduledTaskRecord& record,
                                 std::string_view extraSecret) noexcept {
  bool any = false;
  // The known secrets (the installed credential, then the tasks' credentials), then the extra one.
  auto maskText = [&](ScheduledText& text, std::uint8_t* flag) {
    bool changed = maskKnownSecrets(workbench, text.data, text.size);
    // The call stands left of the || so that it runs even when the known secrets already changed
    // the text. Swapping the operands would skip the extra secret in that case.
    changed = maskSecretSameLength(text.data, text.size, extraSecret) || changed;
    if (changed && flag != nullptr) *flag = 1;
    any = any || changed;
  };
  maskText(record.title, &record.titleRedacted);
  // The model id has no redacted flag, so a change to it shows in the return value alone.
  maskText(record.modelId, nullptr);
  maskText(record.input, &record.inputRedacted);
  return any;
}

std::expected<ScheduledTaskList, Error> createScheduledTaskList(const StateAllocator& allocator) noexcept {
  void* block = allocator.allocate(sizeof(ScheduledTaskRecord) * kScheduledTaskCapacity, alignof(ScheduledTaskRecord));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* records = static_cast<ScheduledTaskRecord*>(block);
  // The block is raw memory, so each slot is constructed before anything reads its present byte.
  // The defaults leave every slot free.
  for (std::uint64_t i = 0; i < kScheduledTaskCapacity; ++i) new (records + i) ScheduledTaskRecord{};
  ScheduledTaskList list;
  // Kept as a pointer, so the allocator must outlive the list and everything later freed through
  // it.
  list.allocator = &allocator;
  list.records = records;
  list.capacity = kScheduledTaskCapacity;
  list.textBudget = kScheduledTaskTextBudget;
  list.bytesUsed = 0;
  list.nextId = 1;
  return list;
}

// The texts go first: clearing the record before that would lose the pointers and leave their
// bytes charged to the budget. Views and rows taken from this record are dangling afterwards.
void releaseScheduledTaskFields(ScheduledTaskList& list, ScheduledTaskRecord& record) noexcept {
  freeText(list, record.title);
  freeText(list, record.sourceId);
  freeText(list, record.modelId);
  freeText(list, record.input);
  record = ScheduledTaskRecord{};
}

void destroyScheduledTaskList(ScheduledTaskList& list) noexcept {
  if (list.records != nullptr) {
    for (std::uint64_t i = 0; i < list.capacity; ++i) {
      if (list.records[i].present != 0) releaseScheduledTaskFields(list, list.records[i]);
    }
    // Size and alignment repeat those of the allocation in createScheduledTaskList, so capacity
    // must not change while the array is held.
    list.allocator->free(list.records, sizeof(ScheduledTaskRecord) * list.capacity, alignof(ScheduledTaskRecord));
  }
  // The allocator survives the reset, while records becomes null, so destroying the same list
  // again does nothing.
  const StateAllocator* allocator = list.allocator;
  list = ScheduledTaskList{};
  list.allocator = allocator;
}

// Checks that need no memory come first. The record is then assembled in a local variable and
// stored in the slot as the last step, so a failure leaves the slot free and needs just the texts
// undone.
std::expected<ScheduledTaskRecord*, Error> insertScheduledTask(ScheduledTaskList& list,
                                                               const ScheduledTaskRow& row) noexcept {
  // The occurrence limit also guards the fixed array in the record, which the copy loop below
  // fills without a further bound.
  if (row.id == 0 || row.id == kMaxId || row.epoch == 0 || row.occurrenceCount > kScheduledOccurrenceLimit) {
    return std::unexpected(Error::InvalidScheduledTaskRestore);
  }
  // Goes through the whole array before a free slot is chosen, because a duplicate id may sit
  // behind a gap.
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    if (list.records[i].present != 0 && list.records[i].id == row.id) {
      return std::unexpected(Error::InvalidScheduledTaskRestore);
    }
  }
  // The title and the input have no bound of their own: the text budget refuses them below.
  constexpr std::uint64_t kAnyLength = std::numeric_limits<std::uint64_t>::max();
  if (!validText(row.title, 1, kAnyLength) || !validText(row.sourceId, 1, kScheduledSourceIdBytes) ||
      !validText(row.modelId, 1, kScheduledModelIdBytes) || row.sourceGeneration == 0 || row.selectionRevision == 0 ||
      !validText(row.input, 1, kAnyLength)) {
    return std::unexpected(Error::InvalidScheduledTaskRestore);
  }
  const ScheduledRecurrence& r = row.recurrence;
  // An interval needs a start time and a period of at least 60 seconds: start 1000 with period 60
  // passes, with 59 it is refused. A one-time run needs its time, and its second value is not
  // looked at. Any other kind is refused.
  if (r.kind == kRecurrenceInterval ? (r.first == 0 || r.second < 60)
                                    : (r.kind != kRecurrenceOnce || r.first == 0)) {
    return std::unexpected(Error::InvalidSchedule);
  }
  if (!stateConsistent(row)) return std::unexpected(Error::InvalidScheduledTaskRestore);
  ScheduledTaskRecord* slot = nullptr;
  for (std::uint64_t i = 0; i < list.capacity && slot == nullptr; ++i) {
    if (list.records[i].present == 0) slot = &list.records[i];
  }
  if (slot == nullptr) return std::unexpected(Error::ScheduledTaskCapacity);

  ScheduledTaskRecord record;
  // Can run at any stage: texts not copied yet are still null with size 0, and freeText passes
  // over them.
  auto undo = [&](Error e) {
    freeText(list, record.title);
    freeText(list, record.sourceId);
    freeText(list, record.modelId);
    freeText(list, record.input);
    return std::unexpected(e);
  };
  const std::string_view texts[4] = {row.title, row.sourceId, row.modelId, row.input};
  // Must list the fields in the same order as texts, since the loop pairs them by index.
  ScheduledText* targets[4] = {&record.title, &record.sourceId, &record.modelId, &record.input};
  for (int i = 0; i < 4; ++i) {
    auto copy = copyText(list, texts[i]);
    if (!copy) return undo(copy.error());
    *targets[i] = *copy;
  }
  for (std::uint64_t i = 0; i < row.occurrenceCount; ++i) {
    // Tested after the texts were copied, so a bad entry has to go through undo to return their
    // bytes.
    if (!occurrenceValid(row.occurrences[i])) return undo(Error::InvalidScheduledTaskRestore);
    record.occurrences[i] = row.occurrences[i];
  }
  record.id = row.id;
  record.epoch = row.epoch;
  record.sourceGeneration = row.sourceGeneration;
  record.selectionRevision = row.selectionRevision;
  record.protocol = row.protocol;
  record.inputRedacted = row.inputRedacted;
  record.recurrence = row.recurrence;
  record.nextRun = row.nextRun;
  record.occurrenceCount = row.occurrenceCount;
  if (row.occurrenceCount != 0) {
    // Derived from the array, not taken from the row: with three occurrences it is the entry at
    // index 2. The list is therefore expected to run from oldest to newest.
    record.lastOccurrence = record.occurrences[row.occurrenceCount - 1];
    record.hasLastOccurrence = 1;
  }
  record.titleRedacted = row.titleRedacted;
  record.permissionProfile = row.permissionProfile;
  record.enabled = row.enabled;
  record.health = row.health;
  record.failureReason = row.failureReason;
  record.present = 1;
  *slot = record;
  // Keeps nextId above every inserted id: with nextId 5, inserting id 7 moves it to 8, while
  // inserting id 3 leaves it at 5.
  if (row.id >= list.nextId) list.nextId = row.id + 1;
  return slot;
}

// For an update under the same id, the old record must be released first, or the duplicate check
// refuses the new one. The texts in fields must stay alive through the call, so they must not be
// views into the record just released.
std::expected<ScheduledTaskRecord*, Error> buildScheduledTaskRecord(ScheduledTaskList& list, std::uint64_t id,
                                                                    std::uint64_t epoch, const ScheduledTaskRow& fields,
                                                                    std::uint64_t nextRun) noexcept {
  ScheduledTaskRow row;
  row.id = id;
  row.epoch = epoch;
  row.title = fields.title;
  row.sourceId = fields.sourceId;
  row.modelId = fields.modelId;
  row.sourceGeneration = fields.sourceGeneration;
  row.selectionRevision = fields.selectionRevision;
  row.protocol = fields.protocol;
  row.input = fields.input;
  row.recurrence = fields.recurrence;
  // Marked present whatever its value, because an enabled row without a next run fails
  // stateConsistent.
  row.nextRun = OptionalU64{nextRun, 1};
  row.permissionProfile = fields.permissionProfile;
  row.enabled = 1;
  row.health = kScheduledReady;
  return insertScheduledTask(list, row);
}

// Copies no text: the views and the occurrences pointer refer to the record's own storage, so the
// row is usable until that record is released or overwritten.
ScheduledTaskRow scheduledTaskRowOf(const ScheduledTaskRecord& record) noexcept {
  ScheduledTaskRow row;
  row.id = record.id;
  row.epoch = record.epoch;
  row.title = record.title.view();
  row.sourceId = record.sourceId.view();
  row.modelId = record.modelId.view();
  row.sourceGeneration = record.sourceGeneration;
  row.selectionRevision = record.selectionRevision;
  row.protocol = record.protocol;
  row.input = record.input.view();
  row.inputRedacted = record.inputRedacted;
  row.recurrence = record.recurrence;
  row.nextRun = record.nextRun;
  row.occurrences = record.occurrences;
  row.occurrenceCount = record.occurrenceCount;
  row.titleRedacted = record.titleRedacted;
  row.permissionProfile = record.permissionProfile;
  row.enabled = record.enabled;
  row.health = record.health;
  row.failureReason = record.failureReason;
  return row;
}

// Each record passes through insertScheduledTask again and lands in the first free slot, so gaps
// close up: records in slots 0 and 2 end up in 0 and 1. Slot positions and record pointers of the
// source must not be used with the copy; look records up by id.
std::expected<ScheduledTaskList, Error> cloneScheduledTaskList(const ScheduledTaskList& list,
                                                               const StateAllocator& allocator) noexcept {
  if (list.capacity == 0 || list.textBudget == 0 || list.records == nullptr) {
    return std::unexpected(Error::ProjectionCapacity);
  }
  auto copy = createScheduledTaskList(allocator);
  if (!copy) return copy;
  // Set before the first insert, since copyText measures each text against it.
  copy->textBudget = list.textBudget;
  copy->nextId = list.nextId;
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    if (list.records[i].present == 0) continue;
    auto inserted = insertScheduledTask(*copy, scheduledTaskRowOf(list.records[i]));
    if (!inserted) {
      destroyScheduledTaskList(*copy);
      return std::unexpected(inserted.error());
    }
  }
  // An insert raises nextId when a record's id reaches it; setting it again leaves the copy with
  // exactly the source's number.
  copy->nextId = list.nextId;
  return copy;
}

// Ownership moves by plain struct copy, so the source is cleared to keep one owner of the array
// and texts. Pointers into the previous list are invalid afterwards, and list must not be the
// store's own.
void installScheduledTaskList(ScheduledTaskStore& store, ScheduledTaskList& list) noexcept {
  destroyScheduledTaskList(store.list);
  store.list = list;
  const StateAllocator* allocator = list.allocator;
  list = ScheduledTaskList{};
  list.allocator = allocator;
  store.changed = 1;
}

std::expected<std::uint64_t, Error> writeScheduledTasksDocument(char* buffer, std::uint64_t capacity,
                                                                 const ScheduledTaskList& list) noexcept {
  // Writes below go unchecked one by one; overflow is tested once at the end, so the buffer holds
  // a complete document only when a size is returned.
  JsonBufferWriter w(buffer, capacity);
  w.raw("{\"schema_version\":1,\"next_id\":");
  w.number(list.nextId);
  w.raw(",\"items\":[");
  // Tracks the first item written, not the first slot: if slot 0 is free, testing the index would
  // put a comma before the first item.
  bool first = true;
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    const ScheduledTaskRecord& r = list.records[i];
    if (r.present == 0) continue;
    if (!first) w.raw(",");
    first = false;
    w.raw("{\"id\":");
    w.number(r.id);
    w.raw(",\"epoch\":");
    w.number(r.epoch);
    w.raw(",\"title\":");
    w.string(r.title.view());
    w.raw(",\"binding\":{\"model_ref\":{\"source_id\":");
    w.string(r.sourceId.view());
    w.raw(",\"model_id\":");
    w.string(r.modelId.view());
    w.raw("},\"source_generation\":");
    w.number(r.sourceGeneration);
    w.raw(",\"selection_revision\":");
    w.number(r.selectionRevision);
    w.raw(",\"protocol\":");
    w.string(wordOf(kProtocolWords, r.protocol));
    w.raw("},\"permission_profile\":");
    w.string(wordOf(kProfileWords, r.permissionProfile));
    w.raw(",\"input\":{\"kind\":\"text\",\"text\":");
    w.string(r.input.view());
    // The leading brace in either branch closes the input object opened above, so both branches
    // must begin with it.
    if (r.recurrence.kind == kRecurrenceInterval) {
      w.raw("},\"recurrence\":{\"kind\":\"interval\",\"start_at_unix_seconds\":");
      w.number(r.recurrence.first);
      w.raw(",\"every_seconds\":");
      w.number(r.recurrence.second);
    } else {
      w.raw("},\"recurrence\":{\"kind\":\"once\",\"at_unix_seconds\":");
      w.number(r.recurrence.first);
    }
    w.raw("},\"enabled\":");
    w.raw(r.enabled != 0 ? "true" : "false");
    w.raw(",\"health\":");
    w.string(wordOf(kHealthWords, r.health));
    w.raw(",\"failure_reason\":");
    writeOptionalWord(w, r.failureReason, wordOf(kReasonWords, r.failureReason.value));
    w.raw(",\"next_run_at_unix_seconds\":");
    if (r.nextRun.present != 0) {
      w.number(r.nextRun.value);
    } else {
      w.null();
    }
    w.raw(",\"occurrences\":[");
    for (std::uint64_t k = 0; k < r.occurrenceCount; ++k) {
      const ScheduledOccurrence& o = r.occurrences[k];
      if (k != 0) w.raw(",");
      w.raw("{\"planned_at_unix_seconds\":");
      w.number(o.plannedAt);
      w.raw(",\"triggered_at_unix_seconds\":");
      w.number(o.triggeredAt);
      w.raw(",\"source\":");
      w.string(wordOf(kSourceWords, o.source));
      w.raw(",\"result\":");
      w.string(wordOf(kResultWords, o.result));
      w.raw(",\"task_id\":");
      w.number(o.taskId);
      w.raw(",\"reason\":");
      writeOptionalWord(w, o.reason, wordOf(kReasonWords, o.reason.value));
      w.raw(",\"task_outcome\":");
      writeOptionalWord(w, o.taskOutcome, wordOf(kOutcomeWords, o.taskOutcome.value));
      w.raw(",\"notification_sent\":");
      // The brace that ends the occurrence object is part of both literals.
      w.raw(o.notificationSent != 0 ? "true}" : "false}");
    }
    w.raw("]}");
  }
  w.raw("]}");
  if (w.overflowed()) return std::unexpected(Error::NoSpaceLeft);
  return w.size();
}

// Masking changes the candidate itself and is not rolled back when a later step fails. Nothing
// here sets health back to 1, so after a failed or uncertain write further commits are refused
// until other code restores it.
std::expected<void, Error> commitScheduledTaskStore(ScheduledTaskStore& store, ScheduledTaskList& candidate,
                                                    const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  if (store.health == 5) return std::unexpected(Error::ScheduledTaskPersistenceOutcomeUnknown);
  if (store.health != 1) return std::unexpected(Error::ScheduledTaskPersistenceUnavailable);
  if (callbacks.mentionsSecret != nullptr) {
    for (std::uint64_t i = 0; i < candidate.capacity; ++i) {
      // Runs before the document is built so that the masked texts are the ones written. The
      // result is dropped because a masked record is still committed.
      if (candidate.records[i].present != 0) (void)callbacks.mentionsSecret(callbacks.context, candidate.records[i], {});
    }
  }
  const StateAllocator& a = *store.allocator;
  auto* buffer = static_cast<char*>(a.allocate(kScheduledDocumentBuffer));
  if (buffer == nullptr) return std::unexpected(Error::OutOfMemory);
  // Used for failures that change the store's health. It also returns the buffer, so callers must
  // not free it again.
  auto fail = [&](std::uint8_t health, Error e) {
    store.health = health;
    store.changed = 1;
    a.free(buffer, kScheduledDocumentBuffer);
    return std::unexpected(e);
  };
  auto written = writeScheduledTasksDocument(buffer, kScheduledDocumentBuffer, candidate);
  // Health stays at 1 here, as the file was not touched, and a smaller list can still be
  // committed. A list within its text budget may end up here: budget and buffer are both 262,144
  // bytes, and the JSON around the texts takes room too.
  if (!written) {
    a.free(buffer, kScheduledDocumentBuffer);
    return std::unexpected(written.error());
  }
  const std::string_view document(buffer, *written);
  // Looks at the finished document, so it also covers fields that the masking step leaves alone,
  // such as the source id.
  if (callbacks.containsKnownSecret != nullptr && callbacks.containsKnownSecret(callbacks.context, document)) {
    return fail(4, Error::ScheduledTaskPersistenceFailed);
  }
  if (store.file.available == 0 || store.file.write == nullptr) return fail(4, Error::ScheduledTaskPersistenceFailed);
  const StoreWriteOutcome outcome = store.file.write(store.file.store, buffer, document.size());
  // The low two bits alone decide. Whatever is neither written nor failed counts as unknown, since
  // the file may then hold the old or the new document.
  switch (outcome & 3) {
    case kStoreWritten: break;
    case kStoreWriteFailed: return fail(4, Error::ScheduledTaskPersistenceFailed);
    default: return fail(5, Error::ScheduledTaskPersistenceOutcomeUnknown);
  }
  // Success leaves health and changed as they were; changed is set when the caller installs the
  // candidate.
  a.free(buffer, kScheduledDocumentBuffer);
  return {};
}

}  // namespace app
