/*
 * Checks the JSON of the scheduled task list against hand-built records, without a store or a
 * file. The fixture owns the slots, the texts and the secret, and the list and workbench hold only
 * pointers to them. A test fills slots through the record helper, changes the fields it cares
 * about, and compares the output as a whole string or by fragments. Covered are order, the words
 * for codes, number limits, masking, the cap on history and an output that is too small.
 */
#include "app/snapshot/scheduled_member.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::snapshot {
namespace {

// The largest 64-bit value, 18446744073709551615, has 20 digits and exceeds what a JSON reader
// using doubles can hold exactly, which is why the expected texts carry it as a string.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Records built by hand over texts the test owns: the member only reads the installed list.
class ScheduledMemberTest : public ::testing::Test {
 protected:
  // The four slots start value-initialised, so none is present. The list keeps the vector's data
  // pointer, so records_ must not be resized after this.
  void SetUp() override {
    workbench_ = std::make_unique<Workbench>();
    records_.resize(4);
    list_.records = records_.data();
    list_.capacity = records_.size();
  }
  // Each string sits in its own allocation. A short std::string may hold its characters inside the
  // object, so storing strings directly in the vector would leave the returned pointers dangling
  // when it grows.
  ScheduledText text(const std::string& s) {
    texts_.push_back(std::make_unique<std::string>(s));
    return {texts_.back()->data(), texts_.back()->size()};
  }
  // Sets the fields that plain() expects and leaves the others alone. Calling it again for the
  // same slot therefore keeps earlier changes, such as health or the occurrences, unless the test
  // overwrites them.
  ScheduledTaskRecord& record(std::size_t at, std::uint64_t id) {
    ScheduledTaskRecord& r = records_[at];
    r.present = 1;
    r.id = id;
    r.epoch = 1;
    r.title = text("T");
    r.sourceId = text("src");
    r.modelId = text("m");
    r.sourceGeneration = 1;
    r.selectionRevision = 1;
    r.input = text("go");
    r.recurrence = {kRecurrenceOnce, 10, 0};
    return r;
  }
  // The workbench gets a pointer into primary_, so the secret is copied into the fixture first and
  // must stay unchanged while the member is written.
  void secret(const std::string& s) {
    primary_ = s;
    workbench_->knownSecrets.primary = primary_.data();
    workbench_->knownSecrets.primaryCapacity = primary_.size();
    workbench_->knownSecrets.primaryLength = primary_.size();
  }
  // A failed write is returned as "error N" instead of stopping the test, so a comparison with the
  // expected JSON fails and shows the number. Only the sink's length is returned, not the whole
  // buffer.
  std::string member(std::size_t capacity = 1u << 16) {
    std::vector<char> buffer(capacity);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{workbench_.get(), sink};
    const auto r = writeScheduledTasksSnapshot(t, &list_);
    if (!r) return "error " + std::to_string(static_cast<int>(r.error()));
    return std::string(buffer.data(), sink.length);
  }
  // The exact object for a record left as record() makes it. The fields not set there are zero and
  // appear as disabled, "ready", "openai_responses" and "approval_required", with no next run and
  // no history.
  static std::string plain(std::uint64_t id) {
    return R"({"id":")" + std::to_string(id) +
           R"(","epoch":"1","title":"T","titleRedacted":false,"enabled":false,"health":"ready",)"
           R"("failureReason":null,"binding":{"status":"bound","modelRef":{"sourceId":"src","modelId":"m"},)"
           R"("sourceGeneration":"1","selectionRevision":"1","protocol":"openai_responses"},)"
           R"("permissionProfile":"approval_required","input":{"kind":"text","text":"go","redacted":false},)"
           R"("recurrence":{"kind":"once","atUnixSeconds":"10"},"nextRunAtUnixSeconds":null,"occurrences":[]})";
  }

  std::unique_ptr<Workbench> workbench_;
  std::vector<ScheduledTaskRecord> records_;
  std::vector<std::unique_ptr<std::string>> texts_;
  std::string primary_;
  ScheduledTaskList list_;
};

TEST_F(ScheduledMemberTest, AnEmptyListIsAnEmptyArray) {
  EXPECT_EQ(member(), "[]");
  // A null list and a list whose slots are all empty must read the same. This half passes null,
  // which member() cannot do.
  std::vector<char> buffer(16);
  OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
  SnapshotText t{workbench_.get(), sink};
  ASSERT_TRUE(writeScheduledTasksSnapshot(t, nullptr).has_value());
  EXPECT_EQ(std::string(buffer.data(), sink.length), "[]");
}

TEST_F(ScheduledMemberTest, PresentRecordsInSlotOrderSeparatedByCommas) {
  // The later slot is filled first and has the larger id, so the expected 4 before 9 comes from
  // the slot order and not from the order of filling.
  record(3, 9);
  record(1, 4);
  EXPECT_EQ(member(), "[" + plain(4) + "," + plain(9) + "]");
}

TEST_F(ScheduledMemberTest, EveryMemberInItsOrderWithTheLargestNumbers) {
  ScheduledTaskRecord& r = record(0, kMax - 1);
  r.epoch = kMax;
  r.enabled = 1;
  r.health = kScheduledNeedsAttention;
  r.failureReason = {kReasonPermissionRequired, 1};
  r.sourceGeneration = kMax;
  r.selectionRevision = 7;
  r.protocol = 3;
  r.permissionProfile = 1;
  r.inputRedacted = 1;
  // The start time 0 is refused when a task is created, but the member writes what is stored, so
  // zero appears as "0" and not as null.
  r.recurrence = {kRecurrenceInterval, 0, kMax};
  r.nextRun = {kMax, 1};
  r.occurrenceCount = 3;
  // A claimed occurrence before its task exists, a submitted one with an outcome past the known
  // values, and a rejected one with the last outcome word and a reason.
  r.occurrences[0] = {0, 0, 0, 0, kOccurrenceClaimed, {}, {}, 1};
  // Outcome 7 lies past the last word and must show as "unavailable", while source 1 shows as
  // "manual".
  r.occurrences[1] = {5, 6, kMax, 1, kOccurrenceSubmitted, {}, {7, 1}, 0};
  // Outcome 5 is the last value with a word of its own, just below the clamp at 6.
  r.occurrences[2] = {8, 9, 2, 0, kOccurrenceRejected, {kReasonPreviousTaskRunning, 1}, {5, 1}, 0};
  EXPECT_EQ(member(),
            R"([{"id":"18446744073709551614","epoch":"18446744073709551615","title":"T","titleRedacted":false,)"
            R"("enabled":true,"health":"needs_attention","failureReason":"permission_required",)"
            R"("binding":{"status":"bound","modelRef":{"sourceId":"src","modelId":"m"},)"
            R"("sourceGeneration":"18446744073709551615","selectionRevision":"7","protocol":"gemini_native"},)"
            R"("permissionProfile":"full_access","input":{"kind":"text","text":"go","redacted":true},)"
            R"("recurrence":{"kind":"interval","startAtUnixSeconds":"0","everySeconds":"18446744073709551615"},)"
            R"("nextRunAtUnixSeconds":"18446744073709551615","occurrences":[)"
            R"({"plannedAtUnixSeconds":"0","triggeredAtUnixSeconds":"0","source":"timer","result":"claimed",)"
            R"("taskId":null,"reason":null,"taskOutcome":null},)"
            R"({"plannedAtUnixSeconds":"5","triggeredAtUnixSeconds":"6","source":"manual","result":"submitted",)"
            R"("taskId":"18446744073709551615","reason":null,"taskOutcome":"unavailable"},)"
            R"({"plannedAtUnixSeconds":"8","triggeredAtUnixSeconds":"9","source":"timer","result":"rejected",)"
            R"("taskId":"2","reason":"previous_task_running","taskOutcome":"dependency_contract_failure"}]}])");
}

TEST_F(ScheduledMemberTest, EachWordOfTheEnumerations) {
  struct Case {
    std::uint8_t value;
    const char* health;
    const char* protocol;
    const char* result;
    const char* outcome;
  };
  const Case cases[] = {
      {0, "ready", "openai_responses", "claimed", "completed"},
      {1, "paused", "anthropic_messages", "submitted", "stopped"},
      {2, "needs_attention", "openai_chat_completions", "skipped", "cancelled"},
      {3, "completed", "gemini_native", "rejected", "interrupted"},
  };
  // One value drives four tables at once. A swapped pair in any of them breaks the row: value 2
  // must give "needs_attention", "openai_chat_completions", "skipped" and "cancelled".
  for (const Case& c : cases) {
    ScheduledTaskRecord& r = record(0, 1);
    r.health = c.value;
    r.protocol = c.value;
    r.occurrenceCount = 1;
    r.occurrences[0] = {1, 1, 1, 0, c.value, {}, {c.value, 1}, 0};
    const std::string shown = member();
    EXPECT_NE(shown.find(std::string("\"health\":\"") + c.health + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\"protocol\":\"") + c.protocol + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\"result\":\"") + c.result + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\"taskOutcome\":\"") + c.outcome + "\""), std::string::npos) << shown;
  }
  const char* const reasons[] = {"previous_task_running", "execution_changed", "workspace_unavailable",
                                 "capacity_reached",      "shutting_down",     "task_start_failed",
                                 "timer_unavailable",     "persistence_failed", "host_interrupted",
                                 "permission_required"};
  // The reason table is used in two places, the task's failure and an occurrence's reason, so both
  // are checked for each code.
  for (std::uint8_t v = 0; v < 10; ++v) {
    ScheduledTaskRecord& r = record(0, 1);
    r.failureReason = {v, 1};
    r.occurrenceCount = 1;
    r.occurrences[0] = {1, 1, 0, 0, kOccurrenceRejected, {v, 1}, {}, 0};
    const std::string shown = member();
    EXPECT_NE(shown.find(std::string("\"failureReason\":\"") + reasons[v] + "\""), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\"reason\":\"") + reasons[v] + "\""), std::string::npos) << shown;
  }
}

// The record holds a fixed history: a count past it never reads beyond the kept occurrences.
TEST_F(ScheduledMemberTest, NoMoreOccurrencesThanTheRecordKeeps) {
  ScheduledTaskRecord& r = record(0, 1);
  // Times are numbered from 1, so the slot an occurrence came from can be read in the output: slot
  // 15 shows "16".
  for (std::uint64_t k = 0; k < kScheduledOccurrenceLimit; ++k)
    r.occurrences[k] = {k + 1, k + 1, 0, 0, kOccurrenceSubmitted, {}, {}, 0};
  // One more than the array holds, so a loop bounded by the count alone would read past the last
  // element.
  r.occurrenceCount = kScheduledOccurrenceLimit + 1;
  const std::string shown = member();
  std::size_t objects = 0;
  // Each occurrence writes this key once, so counting the key counts the occurrences.
  for (std::size_t at = shown.find("\"plannedAtUnixSeconds\""); at != std::string::npos;
       at = shown.find("\"plannedAtUnixSeconds\"", at + 1))
    ++objects;
  EXPECT_EQ(objects, kScheduledOccurrenceLimit) << shown;
  EXPECT_NE(shown.find(R"("plannedAtUnixSeconds":"16","triggeredAtUnixSeconds":"16")"), std::string::npos) << shown;
  // The brackets close the last occurrence, the history, the task and the list, which shows that
  // the output ended properly after the cap.
  EXPECT_NE(shown.find("}]}]"), std::string::npos) << shown;
}

TEST_F(ScheduledMemberTest, UserTextsAreMaskedAndTheFlagsShownAsStored) {
  secret("sk-live-0123456789");
  ScheduledTaskRecord& r = record(0, 1);
  r.title = text("key sk-live-0123456789 here");
  r.titleRedacted = 1;
  // A text that is the secret and nothing else becomes "***", and one that holds it in the middle
  // keeps the words around it.
  r.sourceId = text("sk-live-0123456789");
  r.modelId = text("m sk-live-0123456789");
  r.input = text("use sk-live-0123456789");
  const std::string shown = member();
  EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("title":"key *** here","titleRedacted":true,)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("modelRef":{"sourceId":"***","modelId":"m ***"})"), std::string::npos) << shown;
  // The input's flag is the stored one, whatever the masking did now.
  EXPECT_NE(shown.find(R"("input":{"kind":"text","text":"use ***","redacted":false})"), std::string::npos)
      << shown;
}

TEST_F(ScheduledMemberTest, AFullOutputIsSnapshotTooLarge) {
  record(0, 1);
  const std::string whole = member();
  // The sizes fail at different points: before the first byte, after the opening bracket, inside
  // the record, and at the closing bracket that ends the array.
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
    // The extra byte keeps data() usable when the capacity is 0. The sink is told the smaller
    // size, so that byte is not part of the room.
    std::vector<char> buffer(capacity + 1);
    OutputSink sink{buffer.data(), capacity, 0, nullptr, nullptr};
    SnapshotText t{workbench_.get(), sink};
    const auto r = writeScheduledTasksSnapshot(t, &list_);
    ASSERT_FALSE(r.has_value()) << capacity;
    EXPECT_EQ(r.error(), Error::SnapshotTooLarge) << capacity;
  }
  // An output of exactly the needed size succeeds, which fixes the limit at "does not fit" and not
  // "is full".
  EXPECT_EQ(member(whole.size()), whole);
}

}  // namespace
}  // namespace app::snapshot
