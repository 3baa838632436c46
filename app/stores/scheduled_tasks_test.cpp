/*
 * Checks the scheduled task list and its store from the outside: rows go in through insert or
 * build, the list is cloned or written as JSON, and a commit masks secrets in a candidate list
 * before handing the document to a fake file. The list tests share one counting allocator, which
 * can also refuse a chosen request, so a test can prove that a refusal leaves no block and no text
 * bytes behind. A commit works on a clone of the installed list; installing that clone is a
 * separate step that must follow a successful commit. The last two tests exercise the in-place
 * masking functions directly.
 */
#include "app/stores/scheduled_tasks.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/mask_in_place.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_support::ErrorIs;

// An enabled interval task every minute, with one submitted occurrence.
struct RowFixture {
  std::string title = "Nightly report";
  std::string sourceId = "custom_provider:p";
  std::string modelId = "model-a";
  std::string input = "summarise the day";
  // In order: planned at 100, triggered at 101, task id 7, source 0 (written as "timer"), the
  // result, no reason, no task outcome, no notification sent. The JSON test below shows this
  // mapping.
  std::vector<ScheduledOccurrence> occurrences{ScheduledOccurrence{100, 101, 7, 0, kOccurrenceSubmitted, {}, {}, 0}};
  ScheduledTaskRow row;

  // Rebuilds the row from scratch out of the fixture's current texts and occurrences. Changing a
  // text or growing the vector therefore calls for another make() before the row is used.
  ScheduledTaskRow make(std::uint64_t id = 1) {
    row = ScheduledTaskRow{};
    row.id = id;
    row.epoch = 1;
    row.title = title;
    row.sourceId = sourceId;
    row.modelId = modelId;
    row.sourceGeneration = 5;
    row.selectionRevision = 6;
    row.protocol = 1;
    row.input = input;
    row.recurrence = ScheduledRecurrence{kRecurrenceInterval, 1'700'000'000, 60};
    // One period after the start: 1,700,000,000 + 60. An enabled row must carry a next run, or
    // insert refuses it.
    row.nextRun = OptionalU64{1'700'000'060, 1};
    // The row only points into the fixture's vector, so the fixture must outlive the row, and
    // anything that may reallocate the vector makes this pointer stale.
    row.occurrences = occurrences.data();
    row.occurrenceCount = occurrences.size();
    row.enabled = 1;
    row.health = kScheduledReady;
    return row;
  }
};

class ScheduledListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = createScheduledTaskList(alloc_.allocator());
    ASSERT_TRUE(l.has_value());
    list_ = *l;
  }
  // Destroys whatever list_ holds at the end, so a test that replaces list_ must destroy the old
  // one first and leave a valid one in its place. The block count then catches any text or record
  // array that was not released.
  void TearDown() override {
    destroyScheduledTaskList(list_);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }
  TestStateAllocator alloc_;
  ScheduledTaskList list_;
};

// Each case starts from a row that is known to be accepted and changes as little as possible, so a
// refusal can be traced to one rule. Limits are tested in pairs on both sides, such as 16 and 17
// occurrences or 144 and 145 bytes of source id.
TEST_F(ScheduledListTest, InsertRefusesEachBrokenRow) {
  struct Case {
    const char* what;
    std::function<void(RowFixture&, ScheduledTaskRow&)> edit;
    // An accepted row has no error to name, so a code that insert is not expected to return for
    // any case doubles as the marker for success.
    Error expected;  // Unexpected: accepted
  };
  // Declared before the table because the lambdas capture them by reference and run later, in the
  // loop.
  const std::string s144(144, 's'), s145(145, 's'), m256(256, 'm'), m257(257, 'm');
  const Case cases[] = {
      {"valid", [](RowFixture&, ScheduledTaskRow&) {}, Error::Unexpected},
      {"id 0", [](RowFixture&, ScheduledTaskRow& r) { r.id = 0; }, Error::InvalidScheduledTaskRestore},
      {"id 2^64-1", [](RowFixture&, ScheduledTaskRow& r) { r.id = ~std::uint64_t{0}; },
       Error::InvalidScheduledTaskRestore},
      {"epoch 0", [](RowFixture&, ScheduledTaskRow& r) { r.epoch = 0; }, Error::InvalidScheduledTaskRestore},
      {"17 occurrences",
       [](RowFixture& f, ScheduledTaskRow& r) {
         // assign() may move the vector's storage, so the pointer in the row has to be taken again
         // along with the new count. Edits that only change occurrences[0] need no such step,
         // because the row already points at it.
         f.occurrences.assign(17, f.occurrences[0]);
         r.occurrences = f.occurrences.data();
         r.occurrenceCount = 17;
       },
       Error::InvalidScheduledTaskRestore},
      {"16 occurrences",
       [](RowFixture& f, ScheduledTaskRow& r) {
         f.occurrences.assign(16, f.occurrences[0]);
         r.occurrences = f.occurrences.data();
         r.occurrenceCount = 16;
       },
       Error::Unexpected},
      {"period 59", [](RowFixture&, ScheduledTaskRow& r) { r.recurrence.second = 59; }, Error::InvalidSchedule},
      {"start 0", [](RowFixture&, ScheduledTaskRow& r) { r.recurrence.first = 0; }, Error::InvalidSchedule},
      {"once at 0",
       [](RowFixture&, ScheduledTaskRow& r) { r.recurrence = ScheduledRecurrence{kRecurrenceOnce, 0, 0}; },
       Error::InvalidSchedule},
      {"once", [](RowFixture&, ScheduledTaskRow& r) { r.recurrence = ScheduledRecurrence{kRecurrenceOnce, 9, 0}; },
       Error::Unexpected},
      {"source id 144", [&](RowFixture&, ScheduledTaskRow& r) { r.sourceId = s144; }, Error::Unexpected},
      {"source id 145", [&](RowFixture&, ScheduledTaskRow& r) { r.sourceId = s145; },
       Error::InvalidScheduledTaskRestore},
      {"model id 256", [&](RowFixture&, ScheduledTaskRow& r) { r.modelId = m256; }, Error::Unexpected},
      {"model id 257", [&](RowFixture&, ScheduledTaskRow& r) { r.modelId = m257; },
       Error::InvalidScheduledTaskRestore},
      {"empty title", [](RowFixture&, ScheduledTaskRow& r) { r.title = ""; }, Error::InvalidScheduledTaskRestore},
      {"title not UTF-8", [](RowFixture&, ScheduledTaskRow& r) { r.title = "a\xff"; },
       Error::InvalidScheduledTaskRestore},
      {"empty input", [](RowFixture&, ScheduledTaskRow& r) { r.input = ""; }, Error::InvalidScheduledTaskRestore},
      {"selection revision 0", [](RowFixture&, ScheduledTaskRow& r) { r.selectionRevision = 0; },
       Error::InvalidScheduledTaskRestore},
      {"enabled paused", [](RowFixture&, ScheduledTaskRow& r) { r.health = kScheduledPaused; },
       Error::InvalidScheduledTaskRestore},
      {"enabled without next run", [](RowFixture&, ScheduledTaskRow& r) { r.nextRun = {}; },
       Error::InvalidScheduledTaskRestore},
      {"disabled ready",
       [](RowFixture&, ScheduledTaskRow& r) {
         r.enabled = 0;
         // The next run is cleared as well, so what remains wrong is the pairing of a disabled
         // task with ready health.
         r.nextRun = {};
       },
       Error::InvalidScheduledTaskRestore},
      {"needs attention without reason",
       [](RowFixture&, ScheduledTaskRow& r) {
         r.enabled = 0;
         r.health = kScheduledNeedsAttention;
         r.nextRun = {};
       },
       Error::InvalidScheduledTaskRestore},
      {"needs attention with reason",
       [](RowFixture&, ScheduledTaskRow& r) {
         r.enabled = 0;
         r.health = kScheduledNeedsAttention;
         r.nextRun = {};
         // The only difference from the case before: a disabled task that needs attention is
         // accepted once a failure reason is present.
         r.failureReason = OptionalCode{kReasonHostInterrupted, 1};
       },
       Error::Unexpected},
      {"paused with next run",
       [](RowFixture&, ScheduledTaskRow& r) {
         // The next run set by make() is left in place on purpose: a paused task may not have one.
         r.enabled = 0;
         r.health = kScheduledPaused;
       },
       Error::InvalidScheduledTaskRestore},
      {"submitted, permission_required with outcome",
       [](RowFixture& f, ScheduledTaskRow&) {
         // permission_required is a reason that a submitted occurrence may carry, provided it also
         // has an outcome and a sent notification. The last case of the table drops the outcome
         // and is refused.
         f.occurrences[0].reason = OptionalCode{kReasonPermissionRequired, 1};
         f.occurrences[0].taskOutcome = OptionalCode{4, 1};
         f.occurrences[0].notificationSent = 1;
       },
       Error::Unexpected},
      {"submitted, previous_task_running with outcome",
       [](RowFixture& f, ScheduledTaskRow&) {
         // Same outcome and notification as the case before, so the refusal comes from the reason
         // alone: previous_task_running does not go with a submitted occurrence.
         f.occurrences[0].reason = OptionalCode{kReasonPreviousTaskRunning, 1};
         f.occurrences[0].taskOutcome = OptionalCode{4, 1};
         f.occurrences[0].notificationSent = 1;
       },
       Error::InvalidScheduledTaskRestore},
      {"outcome without notification",
       [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].taskOutcome = OptionalCode{0, 1}; },
       Error::InvalidScheduledTaskRestore},
      {"claimed with a task",
       [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].result = kOccurrenceClaimed; },
       Error::InvalidScheduledTaskRestore},
      {"skipped without reason",
       [](RowFixture& f, ScheduledTaskRow&) {
         f.occurrences[0].result = kOccurrenceSkipped;
         // A skipped occurrence must have no task, so the id is cleared here to leave the missing
         // reason as the single fault.
         f.occurrences[0].taskId = 0;
       },
       Error::InvalidScheduledTaskRestore},
      {"planned at 0", [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].plannedAt = 0; },
       Error::InvalidScheduledTaskRestore},
      {"triggered at 0", [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].triggeredAt = 0; },
       Error::InvalidScheduledTaskRestore},
      {"rejected with a reason",
       [](RowFixture& f, ScheduledTaskRow&) {
         // Task id 7 stays set and the row is still accepted. The JSON test inserts a rejected
         // occurrence with task id 0, so both forms are valid for this result.
         f.occurrences[0].result = kOccurrenceRejected;
         f.occurrences[0].reason = OptionalCode{kReasonTaskStartFailed, 1};
       },
       Error::Unexpected},
      {"rejected without reason",
       [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].result = kOccurrenceRejected; },
       Error::InvalidScheduledTaskRestore},
      {"rejected with an outcome",
       [](RowFixture& f, ScheduledTaskRow&) {
         f.occurrences[0].result = kOccurrenceRejected;
         f.occurrences[0].reason = OptionalCode{kReasonTaskStartFailed, 1};
         f.occurrences[0].taskOutcome = OptionalCode{0, 1};
         // Set together with the outcome, since an outcome without a notification is refused by
         // itself and would hide the rule under test.
         f.occurrences[0].notificationSent = 1;
       },
       Error::InvalidScheduledTaskRestore},
      {"skipped with a reason",
       [](RowFixture& f, ScheduledTaskRow&) {
         f.occurrences[0].result = kOccurrenceSkipped;
         f.occurrences[0].taskId = 0;
         f.occurrences[0].reason = OptionalCode{kReasonPreviousTaskRunning, 1};
       },
       Error::Unexpected},
      {"skipped with a task",
       [](RowFixture& f, ScheduledTaskRow&) {
         // Task id 7 is left from the fixture; with the reason present, it is the task id that
         // makes this skipped occurrence invalid.
         f.occurrences[0].result = kOccurrenceSkipped;
         f.occurrences[0].reason = OptionalCode{kReasonPreviousTaskRunning, 1};
       },
       Error::InvalidScheduledTaskRestore},
      {"submitted without a task", [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].taskId = 0; },
       Error::InvalidScheduledTaskRestore},
      {"submitted, permission_required without outcome",
       [](RowFixture& f, ScheduledTaskRow&) { f.occurrences[0].reason = OptionalCode{kReasonPermissionRequired, 1}; },
       Error::InvalidScheduledTaskRestore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, because the edits change its occurrences as well as the row.
    RowFixture f;
    ScheduledTaskRow row = f.make(3);
    // Runs after make(): row is a copy, but its occurrence pointer still leads into f, so edits to
    // either one reach the insert.
    c.edit(f, row);
    auto inserted = insertScheduledTask(list_, row);
    if (c.expected == Error::Unexpected) {
      ASSERT_TRUE(inserted.has_value()) << errorName(inserted.error());
      // Insert moves the next id past the row's own: id 3 gives 4. The largest 64-bit id has no
      // successor, as adding one would wrap to 0, and the table expects it to be refused.
      EXPECT_EQ(list_.nextId, 4u);
      // Empties the slot again, so the next case can reuse id 3 without being taken for a
      // duplicate.
      releaseScheduledTaskFields(list_, **inserted);
    } else {
      EXPECT_THAT(inserted, ErrorIs(c.expected));
    }
    // Holds on both paths: a released row gives its bytes back, and a refused one must not have
    // kept any.
    EXPECT_EQ(list_.bytesUsed, 0u);
  }
}

TEST_F(ScheduledListTest, CapacityBudgetAndDuplicateIds) {
  RowFixture f;
  for (std::uint64_t id = 1; id <= 16; ++id) ASSERT_TRUE(insertScheduledTask(list_, f.make(id)).has_value());
  // A valid row with a new id, so a full list is the only ground for refusal.
  EXPECT_THAT(insertScheduledTask(list_, f.make(17)), ErrorIs(Error::ScheduledTaskCapacity));
  // The list is still full here, yet the error names a broken row: the duplicate id is found
  // before the lack of a slot is reported.
  EXPECT_THAT(insertScheduledTask(list_, f.make(16)), ErrorIs(Error::InvalidScheduledTaskRestore));
  // One past the highest accepted id, 16. The refused row with id 17 must not have moved it to 18.
  EXPECT_EQ(list_.nextId, 17u);
  // The member is about to be overwritten, and TearDown will see only the new list, so the blocks
  // of this one have to go now.
  destroyScheduledTaskList(list_);

  // The texts of all records may take 262,144 bytes together, not one more.
  auto l = createScheduledTaskList(alloc_.allocator());
  ASSERT_TRUE(l.has_value());
  list_ = *l;
  RowFixture big;
  const std::uint64_t fixed = big.sourceId.size() + big.modelId.size() + big.input.size();
  // Sizes the first record to half the budget. The other three texts take 17 + 7 + 17 = 41 bytes,
  // so the title gets 131,072 - 41 = 131,031 and the record comes to 131,072.
  big.title.assign(kScheduledTaskTextBudget / 2 - fixed, 't');
  ASSERT_TRUE(insertScheduledTask(list_, big.make(1)).has_value());
  big.title.push_back('t');
  const std::uint64_t before = list_.bytesUsed;
  const std::uint64_t liveBefore = alloc_.liveBlocks();
  // The title fits, the input does not: the copies made are released again.
  big.input.assign(kScheduledTaskTextBudget - before - big.title.size() - big.sourceId.size() - big.modelId.size() + 1,
                   'i');
  EXPECT_THAT(insertScheduledTask(list_, big.make(2)), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(list_.bytesUsed, before);
  EXPECT_EQ(alloc_.liveBlocks(), liveBefore);
  // One byte less fills the budget exactly. The title now has 131,032 bytes and the two ids 24,
  // which leaves 16 for the input; the refused attempt had 17.
  big.input.pop_back();
  ASSERT_TRUE(insertScheduledTask(list_, big.make(2)).has_value());
  EXPECT_EQ(list_.bytesUsed, kScheduledTaskTextBudget);
}

// A text longer than the whole budget is a budget refusal, not a broken row.
TEST_F(ScheduledListTest, ATextPastTheWholeBudgetIsAProjectionCapacityRefusal) {
  RowFixture f;
  f.title.assign(kScheduledTaskTextBudget + 1, 't');
  EXPECT_THAT(insertScheduledTask(list_, f.make(1)), ErrorIs(Error::ProjectionCapacity));
  RowFixture g;
  g.input.assign(kScheduledTaskTextBudget + 1, 'i');
  EXPECT_THAT(insertScheduledTask(list_, g.make(1)), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(list_.bytesUsed, 0u);
  // The count is taken with the list still alive, so 1 is the floor here and not 0.
  EXPECT_EQ(alloc_.liveBlocks(), 1u);  // the record array only
}

// Refuses a later allocation on each pass, first the next one, then the one after it, until an
// insert needs fewer requests than n and succeeds. This covers a failure at every allocation the
// insert makes without fixing their number in the test.
TEST_F(ScheduledListTest, AnInsertRefusedAnAllocationLeavesNothing) {
  RowFixture f;
  for (std::uint64_t n = 1;; ++n) {
    alloc_.refuseRequest(alloc_.requests() + n);
    auto inserted = insertScheduledTask(list_, f.make(1));
    // Lifts the refusal before the result is examined, so a refusal that was not reached cannot
    // strike a later request.
    alloc_.refuseRequest(0);
    // The row that went in stays in the list and is released by TearDown. Earlier passes could use
    // the same id because a failed insert does not occupy a slot.
    if (inserted) break;
    EXPECT_THAT(inserted, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(list_.bytesUsed, 0u);
    EXPECT_EQ(alloc_.liveBlocks(), 1u) << n;  // the record array only
  }
}

// A built record is fresh whatever its fields carry: enabled, ready, no failure reason, no
// occurrences, clear redacted flags, the next run given; a text past the budget keeps nothing.
TEST_F(ScheduledListTest, ABuiltRecordIsFreshAndARefusedOneKeepsNothing) {
  RowFixture f;
  // Carries id 9 and epoch 1, while the call below passes 4 and 2. The record must take the
  // arguments, and the next id must become 5, not 10.
  ScheduledTaskRow fields = f.make(9);
  fields.enabled = 0;
  fields.health = kScheduledNeedsAttention;
  fields.failureReason = OptionalCode{kReasonTaskStartFailed, 1};
  fields.titleRedacted = 1;
  fields.inputRedacted = 1;
  // Unlike the state fields set above, this one is part of the task's settings and has to survive
  // into the record.
  fields.permissionProfile = 1;
  auto built = buildScheduledTaskRecord(list_, 4, 2, fields, 1'700'000'120);
  ASSERT_TRUE(built.has_value()) << errorName(built.error());
  const ScheduledTaskRecord& r = **built;
  // The result points into the list's own record array, at the first free slot, so it is valid
  // only as long as the list's records are.
  EXPECT_EQ(&r, &list_.records[0]);
  EXPECT_EQ(r.id, 4u);
  EXPECT_EQ(r.epoch, 2u);
  EXPECT_EQ(r.title.view(), f.title);
  // Different address, same text: the record owns a copy and does not depend on the caller's
  // string.
  EXPECT_NE(r.title.data, f.title.data());
  EXPECT_EQ(r.sourceId.view(), f.sourceId);
  EXPECT_EQ(r.modelId.view(), f.modelId);
  EXPECT_EQ(r.input.view(), f.input);
  EXPECT_EQ(r.sourceGeneration, 5u);
  EXPECT_EQ(r.selectionRevision, 6u);
  EXPECT_EQ(r.protocol, 1);
  EXPECT_EQ(r.permissionProfile, 1);
  EXPECT_EQ(r.recurrence.second, 60u);
  EXPECT_EQ(r.enabled, 1);
  EXPECT_EQ(r.health, kScheduledReady);
  EXPECT_EQ(r.failureReason.present, 0);
  EXPECT_EQ(r.nextRun.present, 1);
  EXPECT_EQ(r.nextRun.value, 1'700'000'120u);
  EXPECT_EQ(r.occurrenceCount, 0u);
  EXPECT_EQ(r.hasLastOccurrence, 0);
  EXPECT_EQ(r.titleRedacted, 0);
  EXPECT_EQ(r.inputRedacted, 0);
  EXPECT_EQ(list_.nextId, 5u);

  const std::uint64_t used = list_.bytesUsed;
  const std::uint64_t live = alloc_.liveBlocks();
  RowFixture big;
  // One byte more than is left. The first record used 14 + 17 + 7 + 17 = 55 bytes and the new
  // title and ids take 38, so 262,051 bytes would fit and the input has 262,052.
  big.input.assign(kScheduledTaskTextBudget - used - big.title.size() - big.sourceId.size() - big.modelId.size() + 1,
                   'i');
  EXPECT_THAT(buildScheduledTaskRecord(list_, 5, 1, big.make(5), 1'700'000'120), ErrorIs(Error::ProjectionCapacity));
  EXPECT_EQ(list_.bytesUsed, used);
  EXPECT_EQ(alloc_.liveBlocks(), live);
  EXPECT_EQ(list_.records[1].present, 0);
}

// A copy keeps the list's text budget and next id; a list without slots or budget cannot be
// copied, and a copy whose re-insert fails is given back whole.
TEST_F(ScheduledListTest, CloneKeepsBudgetAndNextIdAndLeavesNothingWhenRefused) {
  RowFixture f;
  ASSERT_TRUE(insertScheduledTask(list_, f.make(3)).has_value());
  // Set by hand well above 4, the value that id 3 alone would give, so a copy that worked it out
  // from its records would be noticed.
  list_.nextId = 40;
  // A budget unlike the default, so that a clone made with the default one would fail the
  // comparison below.
  list_.textBudget = list_.bytesUsed + 5;
  auto copy = cloneScheduledTaskList(list_, alloc_.allocator());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->textBudget, list_.textBudget);
  EXPECT_EQ(copy->bytesUsed, list_.bytesUsed);
  EXPECT_EQ(copy->nextId, 40u);
  EXPECT_EQ(copy->capacity, kScheduledTaskCapacity);
  destroyScheduledTaskList(*copy);

  const std::uint64_t live = alloc_.liveBlocks();
  const std::uint64_t requests = alloc_.requests();
  // A plain struct copy that shares the record array with list_. It must not be destroyed, or the
  // array would be released twice.
  ScheduledTaskList noBudget = list_;
  noBudget.textBudget = 0;
  EXPECT_THAT(cloneScheduledTaskList(noBudget, alloc_.allocator()), ErrorIs(Error::ProjectionCapacity));
  ScheduledTaskList noSlots = list_;
  noSlots.capacity = 0;
  EXPECT_THAT(cloneScheduledTaskList(noSlots, alloc_.allocator()), ErrorIs(Error::ProjectionCapacity));
  // Both refusals come before any allocation is requested, so there is nothing to undo.
  EXPECT_EQ(alloc_.requests(), requests);

  // A second record the checks refuse (its epoch 0): the first one's copy is released too.
  list_.textBudget = kScheduledTaskTextBudget;
  ASSERT_TRUE(insertScheduledTask(list_, f.make(5)).has_value());
  // Broken directly in the stored record, because insert would not let such a row in. The clone
  // inserts each record anew and so meets the same check, after the first record has already been
  // copied.
  list_.records[1].epoch = 0;
  EXPECT_THAT(cloneScheduledTaskList(list_, alloc_.allocator()), ErrorIs(Error::InvalidScheduledTaskRestore));
  EXPECT_EQ(alloc_.liveBlocks(), live + 4);  // only the second record's four texts were added
  list_.records[1].epoch = 1;
}

TEST(ScheduledDocument, TheEmptyListIsFortyThreeBytesAndAFullRowWritesEveryMember) {
  TestStateAllocator alloc;
  auto list = createScheduledTaskList(alloc.allocator());
  ASSERT_TRUE(list.has_value());
  char buffer[2048];
  auto n = writeScheduledTasksDocument(buffer, sizeof buffer, *list);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string_view(buffer, *n), R"({"schema_version":1,"next_id":1,"items":[]})");
  EXPECT_EQ(*n, 43u);
  // One byte short of the whole document is refused with an error, not answered with a truncated
  // text.
  EXPECT_THAT(writeScheduledTasksDocument(buffer, 42, *list), ErrorIs(Error::NoSpaceLeft));

  RowFixture f;
  // Holds real quotes and a real newline. The expected text is a raw string, so the backslashes in
  // it are characters the writer has to produce.
  f.title = "say \"hi\"\n";
  f.occurrences.push_back(ScheduledOccurrence{200, 201, 0, 1, kOccurrenceRejected, {kReasonTaskStartFailed, 1}, {}, 0});
  // Outcome 6 is written as "unavailable". With the two entries before it, the list covers both
  // sources and shows absent reasons and outcomes as null.
  f.occurrences.push_back(
      ScheduledOccurrence{300, 301, 9, 0, kOccurrenceSubmitted, {kReasonPermissionRequired, 1}, {6, 1}, 1});
  // Taken only after the push_back calls, which may move the vector that the row points into.
  ScheduledTaskRow row = f.make(4);
  ASSERT_TRUE(insertScheduledTask(*list, row).has_value());
  RowFixture g;
  ScheduledTaskRow once = g.make(9);
  // The pointer to the fixture's occurrence stays, but a count of 0 makes the record empty, and it
  // is written as an empty array.
  once.occurrenceCount = 0;
  once.enabled = 0;
  once.health = kScheduledCompleted;
  once.nextRun = {};
  once.permissionProfile = 1;
  once.protocol = 3;
  // A one-time recurrence is written with a single time, 77, where the interval form writes a
  // start and a period.
  once.recurrence = ScheduledRecurrence{kRecurrenceOnce, 77, 0};
  ASSERT_TRUE(insertScheduledTask(*list, once).has_value());
  n = writeScheduledTasksDocument(buffer, sizeof buffer, *list);
  ASSERT_TRUE(n.has_value());
  // Pins the member order and each code's spelling. Protocol 1 is "anthropic_messages" and 3 is
  // "gemini_native"; profile 0 is "approval_required" and 1 is "full_access". The next id is 10,
  // after the highest id, 9.
  EXPECT_EQ(std::string_view(buffer, *n),
            R"({"schema_version":1,"next_id":10,"items":[{"id":4,"epoch":1,"title":"say \"hi\"\n",)"
            R"("binding":{"model_ref":{"source_id":"custom_provider:p","model_id":"model-a"},"source_generation":5,)"
            R"("selection_revision":6,"protocol":"anthropic_messages"},"permission_profile":"approval_required",)"
            R"("input":{"kind":"text","text":"summarise the day"},"recurrence":{"kind":"interval",)"
            R"("start_at_unix_seconds":1700000000,"every_seconds":60},"enabled":true,"health":"ready",)"
            R"("failure_reason":null,"next_run_at_unix_seconds":1700000060,"occurrences":[)"
            R"({"planned_at_unix_seconds":100,"triggered_at_unix_seconds":101,"source":"timer","result":"submitted",)"
            R"("task_id":7,"reason":null,"task_outcome":null,"notification_sent":false},)"
            R"({"planned_at_unix_seconds":200,"triggered_at_unix_seconds":201,"source":"manual","result":"rejected",)"
            R"("task_id":0,"reason":"task_start_failed","task_outcome":null,"notification_sent":false},)"
            R"({"planned_at_unix_seconds":300,"triggered_at_unix_seconds":301,"source":"timer","result":"submitted",)"
            R"("task_id":9,"reason":"permission_required","task_outcome":"unavailable","notification_sent":true}]},)"
            R"({"id":9,"epoch":1,"title":"Nightly report","binding":{"model_ref":{"source_id":"custom_provider:p",)"
            R"("model_id":"model-a"},"source_generation":5,"selection_revision":6,"protocol":"gemini_native"},)"
            R"("permission_profile":"full_access","input":{"kind":"text","text":"summarise the day"},)"
            R"("recurrence":{"kind":"once","at_unix_seconds":77},"enabled":false,"health":"completed",)"
            R"("failure_reason":null,"next_run_at_unix_seconds":null,"occurrences":[]}]})");
  const ScheduledTaskRecord& r = list->records[0];
  EXPECT_EQ(r.hasLastOccurrence, 1);
  // Insert fills the last occurrence from the final entry of the row, the one planned at 300.
  EXPECT_EQ(r.lastOccurrence.plannedAt, 300u);

  auto copy = cloneScheduledTaskList(*list, alloc.allocator());
  ASSERT_TRUE(copy.has_value());
  char again[2048];
  auto m = writeScheduledTasksDocument(again, sizeof again, *copy);
  ASSERT_TRUE(m.has_value());
  // Comparing the written bytes covers all that the document holds in one step, including the next
  // id and the order of the records.
  EXPECT_EQ(std::string_view(again, *m), std::string_view(buffer, *n));
  destroyScheduledTaskList(*copy);
  destroyScheduledTaskList(*list);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
}

// A write operation that records what it was handed and answers a set outcome.
struct RecordingFile {
  std::vector<std::string> writes;
  StoreWriteOutcome answer = kStoreWritten;
  static StoreWriteOutcome write(ScheduledTasksFileStore* store, const char* bytes, std::size_t length) {
    // SetUp passed the address of a RecordingFile under the store's pointer type, and this cast
    // undoes it. That works only while the commit code hands the pointer on without looking
    // inside.
    auto* self = reinterpret_cast<RecordingFile*>(store);
    // Copies the bytes, so a test can examine the document after the commit has returned.
    self->writes.emplace_back(bytes, length);
    return self->answer;
  }
};

// Sets up a store in health 1, the state in which a commit may write, with an empty list and the
// recording file behind it. Candidates are not tracked here: a test must install or destroy each
// one, or the block count in TearDown fails.
class ScheduledCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    wb_->allocator = &alloc_.allocator();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    store_.allocator = &alloc_.allocator();
    store_.health = 1;
    store_.file.store = reinterpret_cast<ScheduledTasksFileStore*>(&file_);
    store_.file.write = &RecordingFile::write;
    store_.file.available = 1;
    auto l = createScheduledTaskList(alloc_.allocator());
    ASSERT_TRUE(l.has_value());
    store_.list = *l;
  }
  void TearDown() override {
    destroyScheduledTaskList(store_.list);
    releaseKnownSecretRecord(*wb_);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }
  void setPrimary(std::string_view secret) {
    // Copies the bytes without a terminator; the length set next marks the end. The secret has to
    // fit the primary buffer.
    std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
    wb_->knownSecrets.primaryLength = secret.size();
  }
  // Returns a clone of the installed list with one more row, owned by the caller. The row takes
  // the clone's next id, so it cannot clash with an installed one. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  ScheduledTaskList candidate(RowFixture& f) {
    auto l = cloneScheduledTaskList(store_.list, alloc_.allocator());
    EXPECT_TRUE(l.has_value());
    EXPECT_TRUE(insertScheduledTask(*l, f.make(l->nextId)).has_value());
    return *l;
  }

  TestStateAllocator alloc_;
  std::unique_ptr<Workbench> wb_;
  RecordingFile file_;
  ScheduledTaskStore store_;
};

TEST_F(ScheduledCommitTest, HealthDecidesWhetherAnythingIsWritten) {
  RowFixture f;
  ScheduledTaskList c = candidate(f);
  ASSERT_TRUE(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)).has_value());
  ASSERT_EQ(file_.writes.size(), 1u);
  // A successful commit writes the document but leaves the changed flag alone; it is the install
  // that sets it.
  EXPECT_EQ(store_.changed, 0);
  // The store takes over c and its blocks, so c is not destroyed here. The list it replaces has to
  // be released as well for the final block count to reach 0.
  installScheduledTaskList(store_, c);
  EXPECT_EQ(store_.changed, 1);
  EXPECT_EQ(store_.list.records[0].present, 1);

  for (const std::uint8_t health : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
    store_.health = health;
    // Cloned from the installed list, so this candidate holds the committed record in slot 0 and
    // its own new one in slot 1.
    ScheduledTaskList d = candidate(f);
    EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
                ErrorIs(Error::ScheduledTaskPersistenceUnavailable));
    destroyScheduledTaskList(d);
  }
  EXPECT_EQ(file_.writes.size(), 1u);

  // An unknown outcome moves the store to 5; the next commit writes nothing.
  store_.health = 1;
  store_.changed = 0;
  file_.answer = kStoreWriteUnknown;
  ScheduledTaskList d = candidate(f);
  EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceOutcomeUnknown));
  EXPECT_EQ(store_.health, 5);
  EXPECT_EQ(store_.changed, 1);
  EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceOutcomeUnknown));
  // One more than before: the first commit reached the file and got the unknown answer, the second
  // was stopped by health 5.
  EXPECT_EQ(file_.writes.size(), 2u);

  // Put back by hand, since no commit leaves state 5 by itself in this test and the failed answer
  // could not be reached otherwise.
  store_.health = 1;
  file_.answer = kStoreWriteFailed;
  EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceFailed));
  EXPECT_EQ(store_.health, 4);
  destroyScheduledTaskList(d);
  // The installed list is the one committed first.
  EXPECT_EQ(store_.list.records[1].present, 0);
}

TEST_F(ScheduledCommitTest, CommitMasksThePrimarySecretKeepingLengths) {
  const std::string secret = "sk-live-0123456789";
  setPrimary(secret);
  RowFixture f;
  f.title = "a" + secret + "b";
  f.input = "use \xC3\xA9" + secret.substr(0, 4);  // no whole secret: untouched
  ScheduledTaskList c = candidate(f);
  ASSERT_TRUE(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)).has_value());
  const ScheduledTaskRecord& r = c.records[0];
  // The mask is applied to the candidate itself, so memory and file agree. The 18-byte secret
  // becomes 18 stars and the title keeps its 20 bytes.
  EXPECT_EQ(r.title.view(), "a" + std::string(secret.size(), '*') + "b");
  EXPECT_EQ(r.titleRedacted, 1);
  EXPECT_EQ(r.inputRedacted, 0);
  ASSERT_EQ(file_.writes.size(), 1u);
  EXPECT_EQ(file_.writes[0].find(secret), std::string::npos);
  destroyScheduledTaskList(c);

  // A secret the masking cannot reach (here: in the source id) keeps the document off disk.
  RowFixture g;
  // The source id is not masked, so the secret is still there when the finished document is
  // searched, and the commit fails before calling the file.
  g.sourceId = "custom_provider:" + secret;
  ScheduledTaskList d = candidate(g);
  EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceFailed));
  EXPECT_EQ(store_.health, 4);
  EXPECT_EQ(file_.writes.size(), 1u);
  destroyScheduledTaskList(d);
}

// Every present record is masked, not only the first: a secret in a later slot's title is
// overwritten there, its flag set, and the document is written.
TEST_F(ScheduledCommitTest, CommitMasksEveryPresentRecord) {
  const std::string secret = "sk-live-0123456789";
  setPrimary(secret);
  RowFixture first;
  ScheduledTaskList c = candidate(first);
  RowFixture third;
  third.title = "t " + secret;
  ASSERT_TRUE(insertScheduledTask(c, first.make(c.nextId)).has_value());
  ASSERT_TRUE(insertScheduledTask(c, third.make(c.nextId)).has_value());
  // Leaves slots 0 and 2 in use, so masking has to pass over the gap and not end at the first free
  // slot.
  releaseScheduledTaskFields(c, c.records[1]);  // a free slot between the two
  ASSERT_TRUE(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)).has_value());
  EXPECT_EQ(c.records[2].title.view(), "t " + std::string(secret.size(), '*'));
  EXPECT_EQ(c.records[2].titleRedacted, 1);
  EXPECT_EQ(c.records[0].titleRedacted, 0);
  ASSERT_EQ(file_.writes.size(), 1u);
  EXPECT_EQ(file_.writes[0].find(secret), std::string::npos);
  destroyScheduledTaskList(c);
}

// The model id and the input are masked too; the input sets its own flag, the model id none,
// and a secret cut inside a character takes the whole character.
TEST_F(ScheduledCommitTest, CommitMasksTheModelIdAndTheInputWithTheirFlags) {
  // Begins with the second byte of "é" (C3 A9). The texts below supply C3 just before it, so they
  // are valid UTF-8 while the match starts in the middle of a character.
  const std::string secret = "\xA9key-0123456789";
  setPrimary(secret);
  RowFixture f;
  f.modelId = "m-\xC3" + secret;
  f.input = "x\xC3" + secret + "y";
  ScheduledTaskList c = candidate(f);
  ASSERT_TRUE(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)).has_value());
  const ScheduledTaskRecord& r = c.records[0];
  // The match has 15 bytes and is widened by the leading C3, which gives 16 stars. Starring only
  // the match would leave a lone C3 and break the UTF-8.
  EXPECT_EQ(r.modelId.view(), "m-" + std::string(secret.size() + 1, '*'));
  EXPECT_EQ(r.input.view(), "x" + std::string(secret.size() + 1, '*') + "y");
  EXPECT_EQ(r.inputRedacted, 1);
  EXPECT_EQ(r.titleRedacted, 0);
  EXPECT_EQ(r.title.view(), "Nightly report");
  destroyScheduledTaskList(c);
}

// Each refusal after the health check: the state it leaves, the changed flag, nothing written.
TEST_F(ScheduledCommitTest, RefusedCommitsSetTheStateAndChangedOrLeaveThem) {
  RowFixture f;
  // The document buffer refused: OutOfMemory, the state as it was.
  ScheduledTaskList c = candidate(f);
  // Refuses the very next request, which is the commit's first allocation.
  alloc_.refuseRequest(alloc_.requests() + 1);
  EXPECT_THAT(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)), ErrorIs(Error::OutOfMemory));
  alloc_.refuseRequest(0);
  // Nothing was sent to the file, so what is on disk is not in doubt, and the same candidate can
  // be committed again below.
  EXPECT_EQ(store_.health, 1);
  EXPECT_EQ(store_.changed, 0);

  // No write operation: write failed.
  store_.file.available = 0;
  EXPECT_THAT(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceFailed));
  EXPECT_EQ(store_.health, 4);
  EXPECT_EQ(store_.changed, 1);
  store_.file.available = 1;
  // Marked available again but without a function: either lack alone must count as a failed write.
  store_.file.write = nullptr;
  // Without this reset the commit would stop at the health check with the unavailable error and
  // not reach the missing write operation.
  store_.health = 1;
  store_.changed = 0;
  EXPECT_THAT(commitScheduledTaskStore(store_, c, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceFailed));
  EXPECT_EQ(store_.health, 4);
  EXPECT_EQ(store_.changed, 1);
  store_.file.write = &RecordingFile::write;
  destroyScheduledTaskList(c);

  // A known secret left in the document: write failed, changed.
  setPrimary("sk-live-0123456789");
  RowFixture g;
  g.sourceId = "custom_provider:sk-live-0123456789";
  ScheduledTaskList d = candidate(g);
  store_.health = 1;
  store_.changed = 0;
  EXPECT_THAT(commitScheduledTaskStore(store_, d, scheduledCommitCallbacks(*wb_)),
              ErrorIs(Error::ScheduledTaskPersistenceFailed));
  EXPECT_EQ(store_.health, 4);
  EXPECT_EQ(store_.changed, 1);
  destroyScheduledTaskList(d);
  // Covers the whole test: none of the refusals above got as far as the file.
  EXPECT_TRUE(file_.writes.empty());
}

TEST(SameLengthMask, WidensToWholeCharactersAndKeepsTheLength) {
  struct Case {
    std::string text, secret, expected;
    bool changed;
  };
  // In the last case the secret A9 'b' E2 matches bytes 2 to 4 of 8 and is widened to bytes 1 to
  // 6, giving six stars. Its literals are split because a 'b' or 'c' right after a hex escape
  // would be read as another hex digit.
  const Case cases[] = {
      {"aSECRETb", "SECRET", "a******b", true},
      {"SECRET", "SECRET", "******", true},
      {"xSECRETySECRET", "SECRET", "x******y******", true},
      {"SECRETSECRET", "SECRET", "************", true},
      {"SEC", "SECRET", "SEC", false},
      {"abc", "", "abc", false},
      {"none here", "SECRET", "none here", false},
      // The secret starts inside "é" (C3 A9) and ends inside "€" (E2 82 AC): both become '*'.
      {"a\xC3\xA9" "b\xE2\x82\xAC" "c", "\xA9" "b\xE2", "a******c", true},
  };
  for (const Case& c : cases) {
    // Works on a copy because the mask overwrites the bytes in place, and the original is still
    // wanted for the failure message.
    std::string text = c.text;
    EXPECT_EQ(maskSecretSameLength(text.data(), text.size(), c.secret), c.changed) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(ShrinkingMask, EachOccurrenceBecomesAtMostThreeStars) {
  struct Case {
    std::string text, secret, expected;
    bool changed;
  };
  // The number of stars is the smaller of 3 and the bytes covered, after widening to whole
  // characters: 6 bytes give 3, 2 give 2, 1 gives 1. The text therefore never grows. Adjacent
  // matches are not merged, so "SECRETSECRET" becomes two groups of three.
  const Case cases[] = {
      {"aSECRETb", "SECRET", "a***b", true},
      {"xSyS", "S", "x*y*", true},
      {"xSTy", "ST", "x**y", true},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "***", true},
      {"a\xC3\xA9z", "\xA9", "a**z", true},  // inside a two-byte character: the character's two bytes
      {"SECRETSECRET", "SECRET", "******", true},
      {"plain", "SECRET", "plain", false},
      {"plain", "", "plain", false},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    std::uint64_t length = text.size();
    // The length is passed by reference and shrinks with the text, from 8 to 5 for "aSECRETb". The
    // string object keeps its old size, so only the first length bytes are compared.
    EXPECT_EQ(maskSecretShrinking(text.data(), length, c.secret), c.changed) << c.text;
    EXPECT_EQ(text.substr(0, length), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace app
