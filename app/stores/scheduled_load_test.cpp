/*
 * Tests loading, start-up repair and switching against a real file in a temporary folder. Small
 * helpers build the document's JSON text; startWith writes it, reads it back and loads it, after
 * which the tests look at health, records, next id and the bytes on disk. Damage is introduced one
 * fault at a time into text that otherwise loads, so a failure points at one rule. Allocation
 * failures are driven through a counting allocator, and one last test runs the whole path through
 * composeDurableStores.
 */
#include "app/stores/scheduled_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/scheduled_file_store.h"
#include "app/stores/store_release.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

// Only the result and task id vary. The null reason, null outcome and false flag are there for
// with() to replace, so changing this spelling breaks the tests that search for it.
std::string occurrence(std::string_view result, std::uint64_t taskId) {
  return R"({"planned_at_unix_seconds":100,"triggered_at_unix_seconds":101,"source":"timer","result":")" +
         std::string(result) + R"(","task_id":)" + std::to_string(taskId) +
         R"(,"reason":null,"task_outcome":null,"notification_sent":false})";
}

// A task that loads as it stands if the recurrence does: enabled, ready, next run at 500.
// `occurrences` is spliced in as it is, so the caller supplies the commas between entries, and an
// empty string gives an empty array.
std::string item(std::uint64_t id, const std::string& recurrence, const std::string& occurrences) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"epoch":2,"title":"Report","binding":{"model_ref":{"source_id":"sorvik","model_id":"m"},)"
         R"("source_generation":3,"selection_revision":4,"protocol":"anthropic_messages"},)"
         R"("permission_profile":"approval_required","input":{"kind":"text","text":"go"},"recurrence":)" +
         recurrence +
         R"(,"enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":500,"occurrences":[)" +
         occurrences + "]}";
}

// Uses the shortest period the loader accepts, 60 seconds.
const std::string kInterval = R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":60})";

// Does not compare nextId with the ids in `items`, which lets a test build a document whose next
// id is too low.
std::string document(std::uint64_t nextId, const std::string& items) {
  return R"({"schema_version":1,"next_id":)" + std::to_string(nextId) + R"(,"items":[)" + items + "]}";
}

// The file store and the bytes read are members because store_.file is given their addresses and
// must not outlive them.
class ScheduledLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    file_.io = posixStoreIo();
    file_.folder = folder_;
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  }
  void TearDown() override {
    // The test frees the list itself, and does so before the folder's descriptor is closed.
    destroyScheduledTaskList(store_.list);
    releaseKnownSecretRecord(*wb_);
    ::close(folder_);
  }
  std::string path() const { return tmp_.file(std::string(kScheduledTasksFileName)); }
  // Writes the file, reads it back as start-up does and loads the store from it.
  void startWith(const std::string& bytes) {
    tmp_.write(kScheduledTasksFileName, bytes);
    auto read = loadScheduledTasksFile(file_);
    ASSERT_TRUE(read.has_value());
    // Moved into the member first, so that the address handed out below refers to the bytes that
    // were loaded.
    bytes_ = std::move(*read);
    store_.file = scheduledTasksFileAccessFor(&file_, &bytes_, false);
    // An earlier round may have left 3 or 4 here, and a load parses nothing unless health is 1.
    store_.health = 1;
    ASSERT_TRUE(loadScheduledTaskStore(store_, bytes_.data(), bytes_.size()).has_value());
  }
  // Each slot's present flag counts as 0 or 1, so the sum over the whole capacity is the number of
  // tasks.
  std::uint64_t presentCount() const {
    std::uint64_t n = 0;
    for (std::uint64_t i = 0; i < store_.list.capacity; ++i) n += store_.list.records[i].present;
    return n;
  }

  TempDir tmp_;
  int folder_ = -1;
  ScheduledTasksFileStore file_;
  HistoryBytes bytes_;
  ScheduledTaskStore store_;
  std::unique_ptr<Workbench> wb_;
};

TEST_F(ScheduledLoadTest, DamagedDocumentsAreCorruptAndLeftOnDisk) {
  // Seventeen is one more than the list and an item's history accept; the sixteen that still fit
  // are loaded at the end of this test.
  std::string seventeen;
  for (int i = 1; i <= 17; ++i) seventeen += (i > 1 ? "," : "") + item(static_cast<std::uint64_t>(i), kInterval, "");
  std::string manyOccurrences;
  for (int i = 0; i < 17; ++i) manyOccurrences += (i > 0 ? "," : "") + occurrence("submitted", 4);
  // Each entry breaks one rule and keeps the others. The seventeen items come with next_id 18, for
  // instance, so that the next id cannot be what fails.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"next_id 0", document(0, "")},
      {"17 items", document(18, seventeen)},
      {"17 occurrences", document(2, item(1, kInterval, manyOccurrences))},
      {"once with every_seconds", document(2, item(1, R"({"kind":"once","at_unix_seconds":9,"every_seconds":60})", ""))},
      {"every_seconds 59",
       document(2, item(1, R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":59})", ""))},
      {"Claimed", document(2, item(1, kInterval, occurrence("Claimed", 0)))},
      {"next_id below an id", document(1, item(1, kInterval, ""))},
      {"schema_version 2", R"({"schema_version":2,"next_id":1,"items":[]})"},
      {"unknown key", R"({"schema_version":1,"next_id":1,"items":[],"x":1})"},
      {"repeated key", R"({"schema_version":1,"next_id":1,"next_id":1,"items":[]})"},
      {"missing items", R"({"schema_version":1,"next_id":1})"},
      {"second value", R"({"schema_version":1,"next_id":1,"items":[]} {})"},
      {"protocol word", document(2, [] {
         // 18 is the length of "anthropic_messages", so the whole word is swapped for one the
         // protocol table lacks.
         std::string s = item(1, kInterval, "");
         s.replace(s.find("anthropic_messages"), 18, "messages");
         return s;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startWith(c.bytes);
    EXPECT_EQ(store_.health, 3);
    EXPECT_EQ(presentCount(), 0u);
    EXPECT_EQ(store_.list.nextId, 1u);
    // The repair refuses a store whose health is not 1, so it cannot write over the damaged file.
    EXPECT_FALSE(recoverInterruptedScheduledRuns(*wb_, store_));
    // Compares the bytes exactly: neither the load nor the refused repair may rewrite the file.
    EXPECT_EQ(TempDir::read(path()), c.bytes);
  }
  // The top level's integers are read as the items' are: quoted, or whole with a fraction.
  for (const char* top :
       {R"({"schema_version":1,"next_id":"2","items":[)", R"({"schema_version":"1","next_id":2.0,"items":[)"}) {
    SCOPED_TRACE(top);
    // Both tops leave the array open, and the item and closing brackets are added here. "2" and
    // 2.0 must each come out as the integer 2.
    startWith(std::string(top) + item(1, kInterval, "") + "]}");
    EXPECT_EQ(store_.health, 1);
    EXPECT_EQ(presentCount(), 1u);
    EXPECT_EQ(store_.list.nextId, 2u);
  }
  // The limits of that leniency: a string with anything after the digits, a boolean, and a number
  // with a real fraction are all refused.
  for (const char* top : {R"({"schema_version":1,"next_id":"2x","items":[]})",
                          R"({"schema_version":1,"next_id":true,"items":[]})",
                          R"({"schema_version":1,"next_id":1.5,"items":[]})"}) {
    SCOPED_TRACE(top);
    startWith(top);
    EXPECT_EQ(store_.health, 3);
  }
  // The limits themselves load: a period of 60 seconds, sixteen items, sixteen occurrences.
  startWith(document(2, item(1, R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":60})", "")));
  EXPECT_EQ(store_.health, 1);
  EXPECT_EQ(presentCount(), 1u);
  EXPECT_EQ(store_.list.nextId, 2u);
  // Ids 1 to 16 fill the list, and next_id 17 is the lowest value that passes over them.
  std::string sixteen;
  for (int i = 1; i <= 16; ++i) sixteen += (i > 1 ? "," : "") + item(static_cast<std::uint64_t>(i), kInterval, "");
  // Loading destroys the store's list again, so this relies on a destroyed list being fit to
  // destroy a second time.
  destroyScheduledTaskList(store_.list);
  startWith(document(17, sixteen));
  EXPECT_EQ(store_.health, 1);
  EXPECT_EQ(presentCount(), 16u);
  EXPECT_EQ(store_.list.nextId, 17u);
  std::string sixteenOccurrences;
  for (int i = 0; i < 16; ++i) sixteenOccurrences += (i > 0 ? "," : "") + occurrence("submitted", 4);
  destroyScheduledTaskList(store_.list);
  startWith(document(2, item(1, kInterval, sixteenOccurrences)));
  EXPECT_EQ(store_.health, 1);
  ASSERT_EQ(presentCount(), 1u);
  EXPECT_EQ(store_.list.records[0].occurrenceCount, 16u);
}

// One item's text with `from` replaced by `to` (which must occur once).
std::string with(std::string text, std::string_view from, std::string_view to) {
  // Replaces the first match only; the search text has to be specific enough to hit the intended
  // field.
  const std::size_t at = text.find(from);
  // A search text that no longer matches fails the test here; otherwise the unchanged document
  // would load and the case would mislead.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each check of one item's conversion: a value outside its rule makes the whole document
// corrupt, and the words of every table are stored as their codes.
TEST_F(ScheduledLoadTest, EveryItemCheckMakesTheDocumentCorrupt) {
  // The base that most cases below are patched from, with one submitted occurrence.
  const std::string good = item(1, kInterval, occurrence("submitted", 4));
  // Spells out the unused fields as null, which must count as absent; the loader refuses a "once"
  // that has a start or a period.
  const std::string once = R"({"kind":"once","at_unix_seconds":9,"start_at_unix_seconds":null,"every_seconds":null})";
  // A task stopped for attention, a skipped occurrence and one whose task asked for permission:
  // each holds a reason (and the last an outcome) that its state allows.
  const std::string attention = with(good, R"("enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":500)",
                               R"("enabled":false,"health":"needs_attention","failure_reason":"host_interrupted","next_run_at_unix_seconds":null)");
  // Built from two replacements on a skipped run with no task, giving source code 1, result code 2
  // and reason code 4.
  const std::string skipped = with(with(occurrence("skipped", 0), R"("reason":null)", R"("reason":"shutting_down")"),
                                   R"("source":"timer")", R"("source":"manual")");
  // The fullest occurrence: reason, outcome and notification flag are all set.
  const std::string answered = with(with(with(occurrence("submitted", 4), R"("reason":null)", R"("reason":"permission_required")"),
                                         R"("task_outcome":null)", R"("task_outcome":"failed")"),
                                    R"("notification_sent":false)", R"("notification_sent":true)");
  // Both encoding cases use raw bytes: C3 opens a two-byte sequence that the closing quote cuts
  // short, and FF cannot occur in UTF-8 at all. The cases patched from `attention` or `skipped`
  // start from a value that loads, so only the changed word can be at fault.
  const struct {
    const char* what;
    std::string item;
  } corrupt[] = {
      {"once at 0", item(1, with(once, "\"at_unix_seconds\":9", "\"at_unix_seconds\":0"), "")},
      {"once without a time", item(1, with(once, "\"at_unix_seconds\":9", "\"at_unix_seconds\":null"), "")},
      {"once with a start", item(1, with(once, "\"start_at_unix_seconds\":null", "\"start_at_unix_seconds\":5"), "")},
      {"interval with a time", item(1, R"({"kind":"interval","at_unix_seconds":9,"start_at_unix_seconds":5,"every_seconds":60})", "")},
      {"interval starting at 0", item(1, R"({"kind":"interval","start_at_unix_seconds":0,"every_seconds":60})", "")},
      {"interval without a period", item(1, R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":null})", "")},
      {"a kind of its own", item(1, R"({"kind":"daily","start_at_unix_seconds":5,"every_seconds":60})", "")},
      {"an input of another kind", with(good, R"("kind":"text","text":"go")", R"("kind":"image","text":"go")")},
      {"an empty input", with(good, R"("text":"go")", R"("text":"")")},
      {"an input that is not UTF-8", with(good, R"("text":"go")", "\"text\":\"g\xC3\"")},
      {"a title that is not UTF-8", with(good, R"("title":"Report")", "\"title\":\"Rep\xFFort\"")},
      {"a profile in capitals", with(good, "\"approval_required\"", "\"Approval_required\"")},
      {"an unknown health", with(good, R"("health":"ready")", R"("health":"waiting")")},
      {"an unknown failure reason", with(attention, R"("failure_reason":"host_interrupted")", R"("failure_reason":"host_gone")")},
      {"an unknown occurrence source", with(good, R"("source":"timer")", R"("source":"cron")")},
      {"an unknown occurrence reason", item(1, kInterval, with(skipped, R"("reason":"shutting_down")", R"("reason":"tired")"))},
      {"an unknown task outcome", item(1, kInterval, with(answered, R"("task_outcome":"failed")", R"("task_outcome":"done")"))},
  };
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.what);
    destroyScheduledTaskList(store_.list);
    startWith(document(2, c.item));
    EXPECT_EQ(store_.health, 3);
    EXPECT_EQ(presentCount(), 0u);
    EXPECT_EQ(store_.list.nextId, 1u);
  }
  // The same fields with other words of their tables load as those words' codes.
  std::string other = with(attention, kInterval, once);
  // Swaps the single occurrence for two, skipped first and answered second, so that their order
  // can be checked as well as their codes.
  other = with(other, R"("occurrences":[)" + occurrence("submitted", 4), R"("occurrences":[)" + skipped + "," +
               with(answered, R"("task_outcome":"failed")", R"("task_outcome":"dependency_contract_failure")"));
  // Picks the last word of the profile and protocol tables, codes 1 and 3, so a table that lost or
  // moved an entry shows up.
  other = with(other, "\"approval_required\"", "\"full_access\"");
  other = with(other, "\"anthropic_messages\"", "\"gemini_native\"");
  destroyScheduledTaskList(store_.list);
  startWith(document(2, other));
  ASSERT_EQ(store_.health, 1);
  ASSERT_EQ(presentCount(), 1u);
  const ScheduledTaskRecord& r = store_.list.records[0];
  EXPECT_EQ(r.recurrence.kind, kRecurrenceOnce);
  // The "once" time of 9 is stored in the slot an interval uses for its start.
  EXPECT_EQ(r.recurrence.first, 9u);
  EXPECT_EQ(r.permissionProfile, 1);
  EXPECT_EQ(r.enabled, 0);
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
  EXPECT_EQ(r.failureReason.present, 1);
  EXPECT_EQ(r.failureReason.value, kReasonHostInterrupted);
  // A null next run has to arrive as absent, not as a time of 0.
  EXPECT_EQ(r.nextRun.present, 0);
  EXPECT_EQ(r.protocol, 3);
  ASSERT_EQ(r.occurrenceCount, 2u);
  EXPECT_EQ(r.occurrences[0].source, 1);
  EXPECT_EQ(r.occurrences[0].result, 2);
  EXPECT_EQ(r.occurrences[0].reason.present, 1);
  // "shutting_down" is the fifth word of the reasons table, so its code is 4;
  // "permission_required" below is the tenth, code 9.
  EXPECT_EQ(r.occurrences[0].reason.value, 4);
  EXPECT_EQ(r.occurrences[0].taskOutcome.present, 0);
  EXPECT_EQ(r.occurrences[1].source, 0);
  EXPECT_EQ(r.occurrences[1].result, 1);
  EXPECT_EQ(r.occurrences[1].reason.value, 9);
  EXPECT_EQ(r.occurrences[1].taskOutcome.present, 1);
  // "dependency_contract_failure" is at index 5, just after "failed" at 4.
  EXPECT_EQ(r.occurrences[1].taskOutcome.value, 5);
  EXPECT_EQ(r.occurrences[1].notificationSent, 1);
}

// A repair whose commit is refused (no store to write to, or a write that fails) keeps the list
// as loaded and the file as it was; the commit marks the store write_failed.
TEST_F(ScheduledLoadTest, ARepairWhoseCommitFailsKeepsTheLoadedListAndTheFile) {
  const std::string bytes = document(2, item(1, kInterval, occurrence("claimed", 0)));
  for (const bool writeFails : {false, true}) {
    SCOPED_TRACE(writeFails ? "a write that fails" : "no store");
    destroyScheduledTaskList(store_.list);
    startWith(bytes);
    ASSERT_EQ(store_.health, 1);
    if (writeFails) {
      // Changed only after the load, so reading works and the repair's write is what fails.
      file_.folder = -1;
    } else {
      // startWith builds the file access anew, so this does not carry over into the next round.
      store_.file.available = 0;
    }
    EXPECT_FALSE(recoverInterruptedScheduledRuns(*wb_, store_));
    // Put back at once, because startWith reads through file_ again.
    file_.folder = folder_;
    // The fields checked here are ones the repair changes in its clone, so they would differ if
    // the clone had been installed or the loaded list edited in place.
    const ScheduledTaskRecord& r = store_.list.records[0];
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.enabled, 1);
    EXPECT_EQ(r.health, kScheduledReady);
    EXPECT_EQ(r.nextRun.present, 1);
    EXPECT_EQ(r.occurrences[0].result, kOccurrenceClaimed);
    // 4 comes from the failed commit and is distinct from 3, which would mean a corrupt document.
    EXPECT_EQ(store_.health, 4);
    EXPECT_EQ(TempDir::read(path()), bytes);
  }
}

// A repair whose copy of the list cannot be made changes nothing: the loaded list, its health
// and the file stay as they were.
TEST_F(ScheduledLoadTest, ARepairWhoseCopyFailsChangesNothing) {
  const std::string bytes = document(2, item(1, kInterval, occurrence("claimed", 0)));
  tmp_.write(kScheduledTasksFileName, bytes);
  auto read = loadScheduledTasksFile(file_);
  ASSERT_TRUE(read.has_value());
  // A separate store with its own allocator, so that requests can be refused and leftover blocks
  // counted without touching the fixture's store.
  TestStateAllocator alloc;
  ScheduledTaskStore store;
  store.allocator = &alloc.allocator();
  store.file = scheduledTasksFileAccessFor(&file_, &*read, false);
  store.health = 1;
  ASSERT_TRUE(loadScheduledTaskStore(store, read->data(), read->size()).has_value());
  ASSERT_EQ(store.health, 1);
  // Requests are counted from the allocator's start, so the current count plus one is the very
  // next request, the clone's first.
  alloc.refuseRequest(alloc.requests() + 1);
  EXPECT_FALSE(recoverInterruptedScheduledRuns(*wb_, store));
  // Zero refuses nothing, which ends the failure before the checks.
  alloc.refuseRequest(0);
  EXPECT_EQ(store.health, 1);
  EXPECT_EQ(store.changed, 0);
  EXPECT_EQ(store.list.records[0].present, 1);
  EXPECT_EQ(store.list.records[0].occurrences[0].result, kOccurrenceClaimed);
  EXPECT_EQ(store.list.records[0].enabled, 1);
  EXPECT_EQ(TempDir::read(path()), bytes);
  destroyScheduledTaskList(store.list);
  // No block may remain once the loaded list is freed, so a failed clone must have released
  // whatever it took.
  EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST_F(ScheduledLoadTest, RunningOutOfMemoryOnAGoodDocumentFailsStartUpAndNeverCallsItCorrupt) {
  // Calling the file corrupt would let the recovery command replace a good document.
  const std::string bytes = document(2, item(1, kInterval, occurrence("submitted", 4)));
  tmp_.write(kScheduledTasksFileName, bytes);
  auto read = loadScheduledTasksFile(file_);
  ASSERT_TRUE(read.has_value());
  TestStateAllocator alloc;
  // Refuses the nth request of each load, moving the failure one step later every round. The loop
  // ends when a load needs fewer than n requests and so succeeds; until then every round must
  // report OutOfMemory.
  for (std::uint64_t n = 2;; ++n) {
    ScheduledTaskStore store;
    // A fresh store each round, so nothing from a failed load reaches the next one.
    store.allocator = &alloc.allocator();
    store.health = 1;
    alloc.refuseRequest(alloc.requests() + n);
    auto loaded = loadScheduledTaskStore(store, read->data(), read->size());
    alloc.refuseRequest(0);
    const std::uint8_t health = store.health;
    // Runs after failed loads as well, so the list a failure leaves behind must still be fit to
    // destroy.
    destroyScheduledTaskList(store.list);
    EXPECT_EQ(alloc.liveBlocks(), 0u) << n;
    if (loaded) {
      EXPECT_EQ(health, 1);
      break;
    }
    EXPECT_EQ(loaded.error(), Error::OutOfMemory) << n;
    // Health 3 would open the way to replacing the file, so no refused allocation may lead there.
    EXPECT_NE(health, 3) << n;
  }
  EXPECT_EQ(TempDir::read(path()), bytes);
}

TEST_F(ScheduledLoadTest, OnlyTheClaimedNewestOccurrenceIsRepairedInOneCommit) {
  // Two tasks with the same two results in opposite order: task 3 ends with the claim, task 5 has
  // it first. Only task 3 qualifies.
  const std::string bytes =
      document(9, item(3, kInterval, occurrence("submitted", 8) + "," + occurrence("claimed", 0)) + "," +
                      item(5, kInterval, occurrence("claimed", 0) + "," + occurrence("submitted", 8)));
  startWith(bytes);
  ASSERT_EQ(store_.health, 1);
  ASSERT_EQ(presentCount(), 2u);
  // Ids 3 and 5 would allow 6, but the document's higher 9 must be kept.
  EXPECT_EQ(store_.list.nextId, 9u);
  ASSERT_TRUE(recoverInterruptedScheduledRuns(*wb_, store_));
  // The repair leaves its change noted and unannounced; raising the revision is up to a later
  // step.
  EXPECT_EQ(store_.changed, 1);
  const ScheduledTaskRecord& first = store_.list.records[0];
  EXPECT_EQ(first.id, 3u);
  EXPECT_EQ(first.enabled, 0);
  EXPECT_EQ(first.health, kScheduledNeedsAttention);
  EXPECT_EQ(first.failureReason.present, 1);
  EXPECT_EQ(first.failureReason.value, kReasonHostInterrupted);
  EXPECT_EQ(first.nextRun.present, 0);
  EXPECT_EQ(first.occurrences[1].result, kOccurrenceRejected);
  // The newest occurrence exists twice, in the array and as lastOccurrence, and both must show the
  // repair.
  EXPECT_EQ(first.lastOccurrence.result, kOccurrenceRejected);
  EXPECT_EQ(first.lastOccurrence.reason.value, kReasonHostInterrupted);
  EXPECT_EQ(first.occurrences[0].result, kOccurrenceSubmitted);
  const ScheduledTaskRecord& second = store_.list.records[1];
  EXPECT_EQ(second.enabled, 1);
  EXPECT_EQ(second.health, kScheduledReady);
  EXPECT_EQ(second.occurrences[0].result, kOccurrenceClaimed);  // not the newest: left alone

  const std::string onDisk = TempDir::read(path());
  // The searched text spans neighbouring keys, so it ties the reason to the rejected occurrence
  // and also depends on the order in which the keys are written.
  EXPECT_NE(onDisk.find(R"("result":"rejected","task_id":0,"reason":"host_interrupted")"), std::string::npos);
  EXPECT_NE(onDisk.find(R"("enabled":false,"health":"needs_attention","failure_reason":"host_interrupted",)"
                        R"("next_run_at_unix_seconds":null)"),
            std::string::npos);
  // Reloading the committed file finds nothing left to repair.
  destroyScheduledTaskList(store_.list);
  startWith(onDisk);
  EXPECT_EQ(store_.health, 1);
  // The newest result is now "rejected", so a second start neither commits nor rewrites the file.
  EXPECT_FALSE(recoverInterruptedScheduledRuns(*wb_, store_));
  EXPECT_EQ(TempDir::read(path()), onDisk);
}

TEST_F(ScheduledLoadTest, ActivationRaisesTheRevisionOncePerSwitch) {
  int armed = 0, disarmed = 0;
  // The timer takes plain function pointers, so the lambdas cannot capture; the counters reach
  // them through the context pointer.
  struct Counts {
    int* armed;
    int* disarmed;
  } counts{&armed, &disarmed};
  store_.timer.context = &counts;
  store_.timer.armNext = [](void* c, Workbench&) { ++*static_cast<Counts*>(c)->armed; };
  store_.timer.disarm = [](void* c) { ++*static_cast<Counts*>(c)->disarmed; };
  setScheduledTasksActive(*wb_, store_, true);
  // A repeated call finds no switch and no noted change, so the revision stays at 1 and nothing is
  // armed twice.
  setScheduledTasksActive(*wb_, store_, true);
  EXPECT_EQ(wb_->revision, 1u);
  EXPECT_EQ(armed, 1);
  store_.timer.armed = 1;
  setScheduledTasksActive(*wb_, store_, false);
  EXPECT_EQ(wb_->revision, 2u);
  EXPECT_EQ(disarmed, 1);
  // At the highest 64-bit value the raise has to stop; wrapping to 0 would make a newer state look
  // older.
  wb_->revision = ~std::uint64_t{0};
  setScheduledTasksActive(*wb_, store_, true);
  EXPECT_EQ(wb_->revision, ~std::uint64_t{0});
}

// Arming the first timer may itself commit a change (a task whose timer cannot be armed is
// stopped for attention): the switch announces it with its own raise and takes the store's
// change flag, so the next task-state step does not announce it a second time. A change noted
// before a call that switches nothing is announced by that call.
TEST_F(ScheduledLoadTest, ActivationAnnouncesTheArmingsCommitWithItsOwnRaise) {
  store_.timer.context = &store_;
  // Imitates an arming that commits a change by setting the flag in the middle of the switch.
  store_.timer.armNext = [](void* c, Workbench&) { static_cast<ScheduledTaskStore*>(c)->changed = 1; };
  setScheduledTasksActive(*wb_, store_, true);
  EXPECT_EQ(wb_->revision, 1u);
  EXPECT_EQ(store_.changed, 0);
  // Nothing is switched by the next call, so this flag alone must bring the revision to 2; the
  // call after it finds the flag cleared and adds nothing.
  store_.changed = 1;
  setScheduledTasksActive(*wb_, store_, true);
  EXPECT_EQ(wb_->revision, 2u);
  EXPECT_EQ(store_.changed, 0);
  setScheduledTasksActive(*wb_, store_, true);
  EXPECT_EQ(wb_->revision, 2u);
}

// Switching the tick off disarms only a timer that is armed; it still counts as a switch.
TEST_F(ScheduledLoadTest, SwitchingOffWithNoTimerArmedDisarmsNothing) {
  int disarmed = 0;
  store_.timer.context = &disarmed;
  // Does not set the armed flag, which is what leaves the switch off with nothing to disarm.
  store_.timer.armNext = [](void*, Workbench&) {};
  store_.timer.disarm = [](void* c) { ++*static_cast<int*>(c); };
  setScheduledTasksActive(*wb_, store_, true);
  setScheduledTasksActive(*wb_, store_, false);
  EXPECT_EQ(disarmed, 0);
  // One raise for switching on and one for switching off, though no timer was involved.
  EXPECT_EQ(wb_->revision, 2u);
}

// Only a ready store reads its document: a store whose start-up read failed, or that has no
// store, keeps its health and an empty list whatever bytes it is given.
TEST_F(ScheduledLoadTest, OnlyAReadyStoreLoadsItsDocument) {
  // A document that would load and need repair, so an empty list can only come from the health
  // check.
  const std::string bytes = document(2, item(1, kInterval, occurrence("claimed", 0)));
  for (const std::uint8_t health : {std::uint8_t{0}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(health));
    destroyScheduledTaskList(store_.list);
    store_.health = health;
    ASSERT_TRUE(loadScheduledTaskStore(store_, bytes.data(), bytes.size()).has_value());
    EXPECT_EQ(store_.health, health);
    EXPECT_EQ(presentCount(), 0u);
    // An empty list starts at next id 1; the document's 2 must not get through.
    EXPECT_EQ(store_.list.nextId, 1u);
    EXPECT_FALSE(recoverInterruptedScheduledRuns(*wb_, store_));
  }
}

// Calls neither the load nor the repair itself: composeDurableStores has to run both and announce
// the result.
TEST(ScheduledCompose, ARepairAtStartUpIsCommittedAndAnnouncedByRevisionOne) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("workbench").c_str(), 0700), 0);
  const int folder = ::open(tmp.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string file = tmp.file("workbench/scheduled-tasks.json");
  tmp.write("workbench/scheduled-tasks.json", document(2, item(1, kInterval, occurrence("claimed", 0))));
  ScheduledTasksFileStore scheduled;
  scheduled.io = posixStoreIo();
  scheduled.folder = folder;
  auto read = loadScheduledTasksFile(scheduled);
  ASSERT_TRUE(read.has_value());
  DurableStoreInputs in;
  in.stateDirectory = folder;
  const std::string workspaces = tmp.file("workspaces");
  in.systemDefaultRoot = workspaces;
  in.scheduledTasks = scheduledTasksFileAccessFor(&scheduled, &*read, false);
  auto wb = composeDurableStores(posixStoreIo(), nullptr, in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  const ScheduledTaskStore& store = (*wb)->stores->scheduledTasks;
  EXPECT_EQ(store.health, 1);
  EXPECT_EQ(store.list.records[0].health, kScheduledNeedsAttention);
  // The repair's commit and the start-up announcement together give one raise, not two.
  EXPECT_EQ((*wb)->revision, 1u);
  EXPECT_NE(TempDir::read(file).find("host_interrupted"), std::string::npos);
  // Comes before the close because the scheduled file store still holds this descriptor.
  tearDownStores(*wb);
  ::close(folder);
}

}  // namespace
}  // namespace app
