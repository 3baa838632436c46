/*
 * Checks that stored run and task records turn back into live slots, and that a refused record
 * leaves no allocation and no budget charge behind. A sample workbench is turned into an image
 * once per test, and the cases take shallow copies of its records, change one thing and restore
 * them into a second, separate workbench. That second workbench allocates through a counting
 * allocator, so its budget and its live blocks can be compared with zero after each step. Every
 * successful restore has to be paired with a release before the test ends, because the teardown
 * checks both counters. The task tests build on the run fixture and reuse its workbench, its
 * counters and its text storage.
 */
#include "app/stores/history_restore.h"

#include <cctype>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

// The sample's runs in their stored form, with copies a case may change.
class RunRestoreTest : public ::testing::Test {
 protected:
  // Order matters here: the image is built from the sample first, then the runs of task 7 are
  // copied out, and only then is the receiving workbench set up. A fatal failure in this method
  // makes GoogleTest skip the test body.
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    auto image = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(image.has_value());
    image_ = *image;
    // Task 7 is the task all cases work on. The copy is shallow: each RunRecord in runs_ is the
    // test's own, but its texts and lists still point at storage it does not own, so a case
    // replaces them and does not write through them.
    for (const TaskImage& t : image_.tasks)
      if (t.id == 7) runs_.assign(t.runs.begin(), t.runs.end());
    // The cases pick their base run by index: 0 is run 11 (completed), 1 is run 12 (failed), 2 is
    // run 13 (running, multimodal). A change to the sample that moves them breaks those indexes.
    ASSERT_EQ(runs_.size(), 3u);
    // High enough that no copy made here is refused for budget, so a ProjectionCapacity in a case
    // comes from a text limit unless the case lowers this value. Two amounts within half the range
    // also add up without wrapping.
    wb_->limits.budgetLimit = UINT64_MAX / 2;
    // Set before any restore, so that every block a restore takes through this workbench is seen
    // by counting_.
    wb_->allocator = &counting_.allocator();
  }
  // Acts as a leak check for every test: a slot that was restored and not released leaves a charge
  // or a live block and fails here, even when the test body passed. The image goes last, as the
  // records in runs_ refer to it.
  void TearDown() override {
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
    freeWorkbenchImage(image_);
  }

  // The limits are built anew from wb_ on each call, so a test that changes wb_->limits sees the
  // effect in its next restore.
  std::expected<void, Error> restore(const RunRecord& run, RunSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    return restoreRunFromImage(context, run, slot);
  }
  // Needed once after each successful restore. After a refused one there is nothing to release,
  // since the restore has already given everything back.
  void release(RunSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    releaseRunSlotContents(context, slot);
  }

 public:
  // Keeps the string for the fixture's life and returns a view of it. It is public because the
  // cases' lambdas reach it through a RunRestoreTest reference, and C++ does not let a derived
  // test class use a protected member through its base type.
  ByteText text(std::string s) {
    texts_.push_back(std::move(s));
    return byteText(texts_.back());
  }
  // Copies of a record's lists that a case may change, kept for the fixture's life.
  std::vector<ToolRowRecord>& ownTools(RunRecord& r) {
    // The record is pointed at the copy, so changes to its rows are seen through r.tools. Adding
    // or removing rows would not be: the count is taken here, and growth may move the data.
    tools_.emplace_back(r.tools.begin(), r.tools.end());
    r.tools = {tools_.back().data(), tools_.back().size()};
    return tools_.back();
  }
  // Pass a row that came from ownTools: its list is replaced in place, so a row of the shared
  // image would be changed for every later case.
  std::vector<FileRefRecord>& ownRefs(ToolRowRecord& row) {
    refs_.emplace_back(row.fileRefs.begin(), row.fileRefs.end());
    row.fileRefs = {refs_.back().data(), refs_.back().size()};
    return refs_.back();
  }

 protected:

  // Declared before wb_ and so destroyed after it, since wb_ holds a pointer to its allocator.
  TestStateAllocator counting_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  // The workbench that receives the restores. It is not the sample, so its budgetUsed starts at 0
  // and holds only what the restores charge.
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  // Owned by the fixture and freed in TearDown, while the records copied from it are only views.
  WorkbenchImage image_;
  std::vector<RunRecord> runs_;
  // A deque, because push_back leaves existing elements where they are. In a vector, growth would
  // move the strings, and the bytes of a short string that live inside the object would move with
  // them, leaving earlier views dangling.
  std::deque<std::string> texts_;
  // The outer deque keeps earlier vectors in place, so the references handed out by ownTools stay
  // valid when another case takes its own copy.
  std::deque<std::vector<ToolRowRecord>> tools_;
  std::deque<std::vector<FileRefRecord>> refs_;
};

TEST_F(RunRestoreTest, FinishedRunsKeepWhatTheyStored) {
  const RunRecord& stored = runs_[0];  // 11, completed
  RunSlot slot;
  ASSERT_TRUE(restore(stored, slot).has_value());
  EXPECT_EQ(slot.id, 11u);
  EXPECT_EQ(slot.completion.phase, *parseRunPhase("completed"));
  EXPECT_EQ(slot.completion.outcome, *parseRunOutcome("completed"));
  // Latch 2 together with absorbed and folded is the fully handled state. With any of them
  // missing, a wake step could take the completion up a second time.
  EXPECT_EQ(slot.completionLatch.load(), 2);
  EXPECT_EQ(slot.completionAbsorbed, 1);
  EXPECT_EQ(slot.completionFolded, 1);
  // Restoring a run does not mark it as seen. At task level this is recorded apart, in
  // completionSeenRunId.
  EXPECT_EQ(slot.completionSeen, 0);
  EXPECT_EQ(std::string_view(slot.assistant.data, slot.assistant.length), stored.assistant.view());
  EXPECT_EQ(slot.executionModel.view(), stored.executionModel.view());
  ASSERT_EQ(slot.tools.count, stored.tools.count);
  for (std::uint64_t i = 0; i < slot.tools.count; ++i) {
    EXPECT_EQ(slot.tools[i].order, stored.tools[i].order);
    EXPECT_EQ(slot.tools[i].content.view(), stored.tools[i].content.view());
  }
  ASSERT_EQ(slot.fileChanges.count, stored.fileChanges.count);
  for (std::uint64_t i = 0; i < slot.fileChanges.count; ++i) {
    // The artifact fields mean something only when the flag is set, so changes without one are not
    // compared.
    if (stored.fileChanges[i].hasArtifact == 0) continue;
    // The record stores the digest as 64 hex characters and the slot as raw bytes, two characters
    // to a byte, so the slot's value is encoded again for the comparison. The buffer has no
    // terminator, hence the explicit length of 64.
    char hex[64];
    hexEncodeDigest(hex, slot.fileChanges[i].artifact.digest);
    EXPECT_EQ(std::string_view(hex, 64), stored.fileChanges[i].artifact.digest.view());
  }
  ASSERT_EQ(slot.commentaryOrders.count, 1u);
  EXPECT_EQ(slot.commentaryOrders[0], 1u);
  // Shows that the copies really are charged. Without this, the zero checked in TearDown could
  // also come from a restore that never touched the budget.
  EXPECT_GT(wb_->budgetUsed, 0u);
  release(slot);
}

// The places of the commentary among the activities come back only when they fit the record:
// one per piece, in order, none past the next activity order. Otherwise (an older record among
// them) the Run comes back whole without them.
TEST_F(RunRestoreTest, CommentaryPlacesComeBackOnlyWhenTheyFit) {
  // The sample run has one commentary piece, so one place fits it and two do not. The place 9 lies
  // past the run's next activity order.
  std::vector<std::uint64_t> two = {1, 2}, past = {9}, one = {1};
  // Two ends make two pieces, which lets the two-place cases pass the count check and reach the
  // order check: places 1, 2 are kept and 2, 1 are dropped.
  std::vector<std::uint64_t> ends = {6, 13}, down = {2, 1};
  struct Case {
    const char* name;
    bool has;
    std::vector<std::uint64_t>* orders;
    std::vector<std::uint64_t>* ends;  // null: the record's own
    // The number of places expected back. 0 does not mean a refusal: the restore still succeeds
    // and only the places are left out.
    std::uint64_t kept;
  };
  const Case kCases[] = {
      {"kept", true, &one, nullptr, 1},
      {"absent (an older record)", false, nullptr, nullptr, 0},
      {"more places than pieces", true, &two, nullptr, 0},
      {"past the next activity order", true, &past, nullptr, 0},
      {"two pieces in order", true, &two, &ends, 2},
      {"two pieces going back", true, &down, &ends, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRecord r = runs_[0];
    // The flag and the list are set separately, since a record can say that it has no places at
    // all, which is different from holding a list that does not fit.
    r.hasCommentaryOrders = c.has ? 1 : 0;
    r.commentaryOrders = c.orders != nullptr ? List<std::uint64_t>{c.orders->data(), c.orders->size()} : List<std::uint64_t>{};
    if (c.ends != nullptr) r.commentaryEnds = {c.ends->data(), c.ends->size()};
    RunSlot slot;
    ASSERT_TRUE(restore(r, slot).has_value());
    // The pieces themselves survive in every case, also when their places are dropped.
    EXPECT_EQ(slot.commentaryEnds.count, r.commentaryEnds.count);
    ASSERT_EQ(slot.commentaryOrders.count, c.kept);
    for (std::uint64_t i = 0; i < c.kept; ++i) EXPECT_EQ(slot.commentaryOrders[i], (*c.orders)[i]);
    release(slot);
  }
}

TEST_F(RunRestoreTest, UnfinishedWorkIsSettled) {
  // The coverage is set to pending as well, so one restore shows both settlements: the phase
  // becomes interrupted and the coverage excluded.
  RunRecord running = runs_[2];  // 13, running, multimodal
  running.coverage = text("pending");
  RunSlot slot;
  ASSERT_TRUE(restore(running, slot).has_value());
  EXPECT_EQ(slot.completion.phase, 7);    // interrupted
  EXPECT_EQ(slot.completion.outcome, 3);  // interrupted
  // An interruption made by the restore carries no cause, which keeps it apart from a failure that
  // recorded one.
  EXPECT_EQ(slot.completion.causePresent, 0);
  EXPECT_EQ(slot.coverage, 2);  // excluded
  EXPECT_EQ(slot.completionLatch.load(), 2);
  release(slot);

  // Waiting for the user with an observation still collecting: incomplete.
  RunRecord waiting = runs_[0];
  waiting.phase = text("waiting_ui");
  // An empty ByteText stands for an absent word. An unfinished run may lack an outcome, as the
  // settlement supplies one, while a terminal run without it is refused.
  waiting.outcome = ByteText{};
  waiting.fileChangeObservation = text("collecting");
  RunSlot w;
  ASSERT_TRUE(restore(waiting, w).has_value());
  // The run is interrupted, so an observation that was still collecting can no longer finish and
  // comes back as 2, incomplete. The same word on a completed run stays collecting.
  EXPECT_EQ(w.fileChangeObservation, 2);
  EXPECT_EQ(w.hasFileChangeObservation, 1);
  EXPECT_EQ(w.completion.phase, 7);
  release(w);

  // A running tool row is dropped; the others keep their orders.
  RunRecord withTool = runs_[0];
  // A local copy is enough here, because it outlives the restore and the slot keeps its own
  // copies.
  std::vector<ToolRowRecord> tools(withTool.tools.begin(), withTool.tools.end());
  ASSERT_GE(tools.size(), 2u);
  tools[0].state = text("running");
  withTool.tools = {tools.data(), tools.size()};
  RunSlot t;
  ASSERT_TRUE(restore(withTool, t).has_value());
  ASSERT_EQ(t.tools.count, tools.size() - 1);
  // The list closes up over the dropped row: stored row 1 is now at index 0 but keeps its stored
  // order. Code that looks up a tool must therefore go by order and not by index.
  EXPECT_EQ(t.tools[0].order, tools[1].order);
  release(t);
}

TEST_F(RunRestoreTest, RecordsThatCannotBeRestored) {
  std::vector<FileChangeRecord> changes(runs_[0].fileChanges.begin(), runs_[0].fileChanges.end());
  std::string upper;
  for (FileChangeRecord& c : changes)
    if (c.hasArtifact != 0) {
      upper.assign(c.artifact.digest.view());
      // The cast to unsigned char is required, as toupper is undefined for negative char values.
      // The case also depends on the sample digest holding at least one letter, since digits have
      // no upper case.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.artifact.digest = byteText(upper);
    }
  // Only the image attachments lose their format, so the refusal is about an image without one and
  // not about attachments in general.
  std::vector<RunAttachmentRecord> noFormat(runs_[2].input.attachments.begin(), runs_[2].input.attachments.end());
  for (RunAttachmentRecord& a : noFormat)
    if (a.kind.view() == "image") a.format = ByteText{};

  struct Case {
    const char* name;
    std::size_t base;
    // A plain function pointer, so the lambdas capture nothing and get the fixture and the
    // prepared lists as arguments. The lists are built outside the cases because the record keeps
    // pointing at them until the restore is done.
    void (*change)(RunRecord&, RunRestoreTest&, std::vector<FileChangeRecord>&, std::vector<RunAttachmentRecord>&);
  };
  const Case kCases[] = {
      {"terminal without an outcome", 0, [](RunRecord& r, RunRestoreTest&, auto&, auto&) { r.outcome = ByteText{}; }},
      {"unknown cause", 1, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.cause = t.text("bad_cause"); }},
      {"unknown coverage", 0, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.coverage = t.text("all"); }},
      {"uppercase artifact digest", 0,
       [](RunRecord& r, RunRestoreTest&, std::vector<FileChangeRecord>& c, auto&) { r.fileChanges = {c.data(), c.size()}; }},
      {"multimodal without attachments", 2, [](RunRecord& r, RunRestoreTest&, auto&, auto&) { r.input.attachments = {}; }},
      {"image without a format", 2,
       [](RunRecord& r, RunRestoreTest&, auto&, std::vector<RunAttachmentRecord>& a) {
         r.input.attachments = {a.data(), a.size()};
       }},
      {"unknown protocol", 0, [](RunRecord& r, RunRestoreTest& t, auto&, auto&) { r.executionProtocol = t.text("x"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the base record, so a change made by one case does not
    // reach the next.
    RunRecord r = runs_[c.base];
    c.change(r, *this, changes, noFormat);
    RunSlot slot;
    auto got = restore(r, slot);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::TaskStoreCorrupt);
    // Checked inside the loop and not only in TearDown, so that a leak is reported under the name
    // of the case that caused it.
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
    // The owned fields must be null as well as uncharged. A pointer left in a refused slot would
    // be freed a second time by a later release.
    EXPECT_EQ(slot.tools.data, nullptr);
    EXPECT_EQ(slot.assistant.data, nullptr);
  }
}

// What a restored run keeps of its stored words, and the incomplete-observation flag: set for
// a stored incomplete observation and for every settled run, clear otherwise.
TEST_F(RunRestoreTest, StoredWordsAndTheIncompleteFlag) {
  struct Case {
    const char* name;
    std::size_t base;
    const char* phase;  // null: the record's own
    const char* observation;
    const char* coverage;
    // Codes as the slot holds them: 0 collecting, 1 complete, 2 incomplete. 3 is this table's own
    // mark for an absent observation and is not expected in a slot.
    std::uint8_t wantObservation;  // 3: absent
    std::uint8_t wantLost;
    // 1 is covered and 2 is excluded. A pending coverage has to come back as 2.
    std::uint8_t wantCoverage;
  };
  // A finished run keeps its stored words, so collecting stays 0 with the flag clear. A settled
  // run is marked: queued with a complete observation gives 2, the flag set and coverage 2.
  // Stopping without an observation still sets the flag, though there is no observation to change.
  // A phase word that is unknown is not refused but settled like unfinished work, and its covered
  // coverage is kept.
  const Case kCases[] = {
      {"completed, complete, covered", 0, nullptr, "complete", "covered", 1, 0, 1},
      {"completed, incomplete", 0, nullptr, "incomplete", "excluded", 2, 1, 2},
      {"completed, still collecting", 0, nullptr, "collecting", "covered", 0, 0, 1},
      {"completed, no observation", 0, nullptr, nullptr, "covered", 3, 0, 1},
      {"queued, complete", 0, "queued", "complete", "pending", 2, 1, 2},
      {"stopping, no observation", 0, "stopping", nullptr, "covered", 3, 1, 1},
      {"not a phase", 0, "paused", "complete", "covered", 2, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRecord r = runs_[c.base];
    if (c.phase != nullptr) r.phase = text(c.phase);
    // The fixture's text helper is called only for a real word, since a std::string cannot be
    // built from a null pointer.
    r.fileChangeObservation = c.observation != nullptr ? text(c.observation) : ByteText{};
    r.coverage = text(c.coverage);
    RunSlot slot;
    ASSERT_TRUE(restore(r, slot).has_value());
    EXPECT_EQ(slot.hasFileChangeObservation, c.wantObservation == 3 ? 0 : 1);
    // With no observation only the presence flag is checked, because the value beside it then has
    // no meaning.
    if (c.wantObservation != 3) {
      EXPECT_EQ(slot.fileChangeObservation, c.wantObservation);
    }
    EXPECT_EQ(slot.fileChangeLost, c.wantLost);
    EXPECT_EQ(slot.coverage, c.wantCoverage);
    release(slot);
  }

  // A stored cause and an event projection failure come back; a terminal run keeps its phase.
  RunRecord failed = runs_[0];
  failed.phase = text("failed");
  failed.outcome = text("failed");
  failed.cause = text("agent_failure");
  // The failure of the event projection is a field of its own beside the cause. It comes back as
  // forcedCompletion, while the cause goes into completion, and neither replaces the other.
  failed.eventProjectionFailure = text("dependency_contract_failure");
  RunSlot f;
  ASSERT_TRUE(restore(failed, f).has_value());
  EXPECT_EQ(f.completion.phase, *parseRunPhase("failed"));
  EXPECT_EQ(f.completion.outcome, *parseRunOutcome("failed"));
  EXPECT_EQ(f.completion.causePresent, 1);
  EXPECT_EQ(f.completion.cause, *parseRunCause("agent_failure"));
  EXPECT_EQ(f.forcedCompletion.present, 1);
  EXPECT_EQ(f.forcedCompletion.value, *parseEventProjectionFailure("dependency_contract_failure"));
  release(f);
  RunSlot plain;
  ASSERT_TRUE(restore(runs_[0], plain).has_value());
  EXPECT_EQ(plain.forcedCompletion.present, 0);
  // File references keep their locator kinds and ranges.
  std::uint64_t refs = 0;
  for (std::uint64_t i = 0; i < plain.tools.count; ++i) {
    // Index i names the same row on both sides only because run 0 has no running tool row. A
    // dropped row would shift the restored list.
    const ToolRowRecord& stored = runs_[0].tools[i];
    ASSERT_EQ(plain.tools[i].fileRefs.count, stored.fileRefs.count);
    for (std::uint64_t j = 0; j < stored.fileRefs.count; ++j, ++refs) {
      // The slot holds a code where the record holds a word, so the word is parsed with the same
      // vocabulary before comparing.
      EXPECT_EQ(plain.tools[i].fileRefs[j].locatorKind, *parseWord(vocab::kLocatorKind, stored.fileRefs[j].locatorKind.view()));
      EXPECT_EQ(plain.tools[i].fileRefs[j].hasRange, stored.fileRefs[j].hasRange);
      EXPECT_EQ(plain.tools[i].fileRefs[j].locator.view(), stored.fileRefs[j].locator.view());
    }
  }
  // Guards against an empty comparison: if the sample lost its file references, the loops above
  // would pass without checking one.
  EXPECT_GE(refs, 2u);
  release(plain);
}

// Shapes and words the settlement and the file changes refuse, beyond those above.
TEST_F(RunRestoreTest, MoreRecordsThatCannotBeRestored) {
  std::vector<FileChangeRecord> changes(runs_[0].fileChanges.begin(), runs_[0].fileChanges.end());
  // The size serves as "not found". The loop keeps the last change that has an artifact, and the
  // assertion stops the test before an index past the end is used.
  std::size_t withArtifact = changes.size();
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (changes[i].hasArtifact != 0) withArtifact = i;
  ASSERT_LT(withArtifact, changes.size());
  struct Case {
    const char* name;
    std::size_t base;
    // The third argument is the change that has the artifact, taken from the case's own copy of
    // the list, so a lambda may write to it freely.
    void (*change)(RunRecord&, RunRestoreTest&, FileChangeRecord&);
  };
  // In the artifact cases a single field is off by one. An artifact names the generation of its
  // run and the order of its change, and it is refused when either disagrees with the record that
  // holds it.
  const Case kCases[] = {
      {"terminal with an unknown observation", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.fileChangeObservation = t.text("partly"); }},
      {"unknown event projection failure", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.eventProjectionFailure = t.text("other"); }},
      {"unknown outcome", 0, [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.outcome = t.text("done"); }},
      {"unknown input kind", 0, [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.input.kind = t.text("audio"); }},
      {"text input without its text", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) {
         r.input.kind = t.text("text");
         r.input.text = ByteText{};
       }},
      {"skill input without its argument list", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) {
         // A missing argument list is not the same as an empty one: clearing the flag says that
         // the list was never stored, which a skill input does not allow.
         r.input.kind = t.text("skill");
         r.input.hasArgumentValues = 0;
       }},
      {"artifact of another generation", 0,
       [](RunRecord&, RunRestoreTest&, FileChangeRecord& c) { c.artifact.runGeneration += 1; }},
      {"artifact of another change", 0, [](RunRecord&, RunRestoreTest&, FileChangeRecord& c) { c.artifact.changeOrder += 1; }},
      {"artifact of no bytes", 0, [](RunRecord&, RunRestoreTest&, FileChangeRecord& c) { c.artifact.byteSize = 0; }},
      {"artifact digest one short", 0,
       [](RunRecord&, RunRestoreTest&, FileChangeRecord& c) { c.artifact.digest.size -= 1; }},
      {"unknown change kind", 0, [](RunRecord&, RunRestoreTest& t, FileChangeRecord& c) { c.kind = t.text("copied"); }},
      {"unknown permission profile", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.permissionProfile = t.text("open"); }},
      {"unknown tool state", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { t.ownTools(r)[0].state = t.text("paused"); }},
      {"unknown locator kind", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) {
         // Only rows with references can take the change, as index 0 of an empty list does not
         // exist.
         for (ToolRowRecord& row : t.ownTools(r))
           if (row.fileRefs.count != 0) t.ownRefs(row)[0].locatorKind = t.text("drive_letter");
       }},
      {"unknown change status", 0, [](RunRecord&, RunRestoreTest& t, FileChangeRecord& c) { c.status = t.text("staged"); }},
      {"unknown permission interaction", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.permissionInteraction = t.text("batch"); }},
      {"unknown output kind", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) { r.assistantOutputKind = t.text("whole"); }},
      {"output start past the text", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) {
         r.assistantOutputKind = t.text("final");
         // One byte past the end of the assistant text: for a text of 20 bytes the start would be
         // 21.
         r.assistantOutputStart = OptionalU64{r.assistant.size + 1, 1};
       }},
      {"output start inside a character", 0,
       [](RunRecord& r, RunRestoreTest& t, FileChangeRecord&) {
         r.assistant = t.text("Looking...\xE2\x82\xAC Done.");
         r.assistantOutputKind = t.text("final");
         // The ten bytes of "Looking..." take offsets 0 to 9 and the three-byte character takes 10
         // to 12. A start of 11 lies within the text but would cut that character, so the refusal
         // is about the boundary and not the length.
         r.assistantOutputStart = OptionalU64{11, 1};
         // The text was replaced, so the stored commentary data no longer belongs to it. It is
         // cleared to leave the output start as the only thing wrong.
         r.commentaryEnds = {};
         r.hasCommentaryOrders = 0;
         r.commentaryOrders = {};
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<FileChangeRecord> mine = changes;
    RunRecord r = runs_[c.base];
    // The change runs before the list is attached, so a case edits file changes through its third
    // argument. Anything it assigned to r.fileChanges would be overwritten by the next line.
    c.change(r, *this, mine[withArtifact]);
    r.fileChanges = {mine.data(), mine.size()};
    RunSlot slot;
    auto got = restore(r, slot);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::TaskStoreCorrupt);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
  }
}

// Each text is copied under the limit of its own field: at the limit it comes back, one byte
// past it the run is refused with ProjectionCapacity and nothing stays charged.
TEST_F(RunRestoreTest, TextsAreCopiedUnderTheLimitOfTheirField) {
  // The limits are read from the same workbench the restores use, so the cases follow the limits
  // in force and do not repeat their numbers.
  const HistoryLimits l = buildHistoryLimits(*wb_);
  ASSERT_EQ(l.modelIdBytes, 256u);
  struct Case {
    const char* name;
    std::uint64_t limit;
    void (*set)(RunRecord&, RunRestoreTest&, std::string);
  };
  const Case kCases[] = {
      {"execution model", l.modelIdBytes,
       [](RunRecord& r, RunRestoreTest& t, std::string s) { r.executionModel = t.text(std::move(s)); }},
      {"diagnostic", l.diagnosticBytes,
       [](RunRecord& r, RunRestoreTest& t, std::string s) { r.diagnostic = t.text(std::move(s)); }},
      {"file reference title", l.fileRefTextBytes,
       [](RunRecord& r, RunRestoreTest& t, std::string s) {
         // The same text goes into each row that has references, so it is copied and not moved:
         // after a move, the second row would get an emptied string.
         for (ToolRowRecord& row : t.ownTools(r))
           if (row.fileRefs.count != 0) t.ownRefs(row)[0].title = t.text(s);
       }},
  };
  for (const Case& c : kCases) {
    // Both sides of the bound are tried. For the execution model, with its limit of 256, a text of
    // 256 bytes comes back and one of 257 is refused.
    for (std::uint64_t extra : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (extra == 0 ? " at its limit" : " one byte past it"));
      RunRecord r = runs_[0];
      c.set(r, *this, std::string(c.limit + extra, 'x'));
      RunSlot slot;
      auto got = restore(r, slot);
      if (extra == 0) {
        ASSERT_TRUE(got.has_value()) << errorName(got.error());
        release(slot);
      } else {
        ASSERT_FALSE(got.has_value());
        // The record is well formed and merely does not fit, so the error is ProjectionCapacity
        // and not TaskStoreCorrupt. Callers can tell a damaged record from one that is too large.
        EXPECT_EQ(got.error(), Error::ProjectionCapacity);
      }
      EXPECT_EQ(wb_->budgetUsed, 0u);
      EXPECT_EQ(counting_.liveBlocks(), 0u);
    }
  }
}

TEST_F(RunRestoreTest, BudgetAndMemoryRefusalsLeaveNothing) {
  // Less than the texts of run 11 need, so a copy is refused by the budget while each text is
  // still within its own limit.
  wb_->limits.budgetLimit = 100;
  RunSlot slot;
  auto got = restore(runs_[0], slot);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::ProjectionCapacity);
  EXPECT_EQ(wb_->budgetUsed, 0u);
  // The budget is raised again before the memory cases. Otherwise they would end in
  // ProjectionCapacity before reaching the refused allocation.
  wb_->limits.budgetLimit = UINT64_MAX / 2;

  for (const RunRecord& run : runs_) {
    counting_.resetCounts();
    RunSlot full;
    ASSERT_TRUE(restore(run, full).has_value());
    // Read before the release, so the number covers the restore alone. It is the number of
    // allocations that can fail and sets the length of the loop below.
    const std::uint64_t requests = counting_.requests();
    release(full);
    // Fails every allocation in turn: if a restore makes five requests, it runs five times with
    // the 1st to the 5th refused. Each early exit must undo exactly what came before it, so a new
    // allocation in the restore is covered without a change here.
    for (std::uint64_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE(n);
      // The count has to start again at zero, so that n means the nth request of this restore.
      counting_.resetCounts();
      counting_.refuseRequest(n);
      RunSlot s;
      auto r = restore(run, s);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(counting_.liveBlocks(), 0u);
      EXPECT_EQ(wb_->budgetUsed, 0u);
    }
    // Requests are counted from 1, so 0 refuses none. It is needed before the next run, whose
    // first restore must succeed in order to count its requests.
    counting_.refuseRequest(0);
  }
}

class TaskRestoreTest : public RunRestoreTest {
 protected:
  // Returns a shallow copy, so a case may assign to its fields but must take its own copy of a
  // list before changing the list's elements. Without a task 7 it returns an empty image.
  TaskImage task7() {
    for (const TaskImage& t : image_.tasks)
      if (t.id == 7) return t;
    return {};
  }
  std::expected<void, Error> restoreTask(const TaskImage& t, TaskSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    return restoreTaskFromImage(context, t, slot);
  }
  // Also leaves the slot empty, so a test may restore into the same slot again afterwards.
  void releaseTask(TaskSlot& slot) {
    RestoreContext context{*wb_, buildHistoryLimits(*wb_)};
    releaseTaskSlotContents(context, slot);
  }

 public:
  // A copy of the task's UI history, oldest first, that a case may change.
  std::vector<UiHistoryRecord>& ownUi(TaskImage& t) {
    // Works like ownTools: the image is pointed at the copy, with its count taken here. A case
    // that shortens the history does so through t.uiHistory.count.
    ui_.emplace_back(t.uiHistory.begin(), t.uiHistory.end());
    t.uiHistory = {ui_.back().data(), ui_.back().size()};
    return ui_.back();
  }

 private:
  std::deque<std::vector<UiHistoryRecord>> ui_;
};

TEST_F(TaskRestoreTest, ATaskComesBackWithItsTablesAndNoOperation) {
  const TaskImage stored = task7();
  // The sample must have an operation in progress, or the check below that the restored kind is 0
  // would prove nothing.
  ASSERT_EQ(stored.hasActiveOperation, 1);
  auto slot = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(stored, *slot).has_value());
  EXPECT_EQ(slot->present, 1);
  EXPECT_EQ(slot->id, 7u);
  EXPECT_EQ(slot->activeOperationKind, 0);
  // The table always has its full 16 rows, however many runs were stored. The three stored runs
  // fill rows 0 to 2 in their stored order and the rest stay absent.
  ASSERT_EQ(slot->runs.count, 16u);
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(slot->runs[i].present, i < 3 ? 1 : 0) << i;
  EXPECT_EQ(slot->runs[2].completion.phase, 7);  // the running run, interrupted
  ASSERT_EQ(slot->compacts.count, 16u);
  EXPECT_EQ(slot->compacts[0].present, 1);
  // Compactions follow the same rule as runs: latch 2 marks the result as already taken up.
  EXPECT_EQ(slot->compacts[0].resultLatch.load(), 2);
  EXPECT_EQ(slot->uiHistory.count, stored.uiHistory.count);
  EXPECT_EQ(slot->hasCheckpoint, stored.hasCheckpoint);
  EXPECT_EQ(slot->checkpoint.model.view(), stored.checkpoint.model.view());
  EXPECT_EQ(slot->title.view(), stored.title.view());
  releaseTask(*slot);
  EXPECT_EQ(slot->present, 0);
}

// A history that fills every task row comes back whole within the default budget: the rows'
// Run and compaction tables are not charged to it, only the tasks' texts.
TEST_F(TaskRestoreTest, EveryTaskRowComesBackWithinTheDefaultBudget) {
  // The fixture's very high limit would hide the point of this test, so the limit a new workbench
  // starts with is put back.
  wb_->limits.budgetLimit = WorkbenchLimits{}.budgetLimit;
  const TaskImage stored = task7();
  // All slots are kept alive together, so the charges add up as they would in a full workbench.
  std::vector<std::unique_ptr<TaskSlot>> slots;
  std::uint64_t one = 0;
  for (std::size_t i = 0; i < kTaskRows; ++i) {
    SCOPED_TRACE(i);
    slots.push_back(std::make_unique<TaskSlot>());
    auto restored = restoreTask(stored, *slots.back());
    ASSERT_TRUE(restored.has_value()) << errorName(restored.error()) << ", " << wb_->budgetUsed << " bytes charged";
    if (i == 0) one = wb_->budgetUsed;
  }
  // A task's charge is its texts alone: less than even its compaction table would be.
  EXPECT_LT(one, slots[0]->compacts.count * sizeof(CompactionRow));
  // Equal tasks must cost equal amounts. A total above this would mean that something besides the
  // task's own contents is charged as the rows fill up.
  EXPECT_EQ(wb_->budgetUsed, one * kTaskRows);
  for (auto& slot : slots) releaseTask(*slot);
  wb_->limits.budgetLimit = UINT64_MAX / 2;
}

// A ring that is not full comes back oldest first from its head, and the next answer goes
// right after the last restored entry.
TEST_F(TaskRestoreTest, UiHistoryComesBackInRingOrder) {
  TaskImage t = task7();
  // The sample fills the ring completely, so cutting it to five entries below gives a ring that is
  // really part full.
  ASSERT_EQ(t.uiHistory.count, kUiHistoryRing);
  std::vector<UiHistoryRecord>& ui = ownUi(t);
  // Only the count changes. Since the list is oldest first, the five oldest entries remain, and ui
  // still holds them for the comparison.
  t.uiHistory.count = 5;
  auto slot = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(t, *slot).has_value());
  const UiHistoryRing& ring = slot->uiHistory;
  ASSERT_EQ(ring.count, 5);
  for (std::uint64_t i = 0; i < ring.count; ++i) {
    SCOPED_TRACE(i);
    // Entries are read from the head with wrap-around, so the check holds wherever the restore
    // puts the head.
    const UiHistoryEntry& e = ring.entries[(ring.head + i) % kUiHistoryRing];
    EXPECT_EQ(e.requestId, ui[i].requestId);
    EXPECT_EQ(e.detail.view(), ui[i].detail.view());
  }
  // The slot the next entry will take. With a head of 0 and five entries it is index 5; a wrong
  // head or count would make the next answer overwrite a restored one or leave a gap.
  EXPECT_EQ((ring.head + ring.count) % kUiHistoryRing, 5u);
  releaseTask(*slot);
}

// The task's own texts are copied under their limits: the binding model under 256 bytes, the
// workspace root under the path limit, the title under the title limit. One byte past a limit
// refuses the task with ProjectionCapacity.
TEST_F(TaskRestoreTest, TaskTextsAreCopiedUnderTheirLimits) {
  const HistoryLimits l = buildHistoryLimits(*wb_);
  struct Case {
    const char* name;
    std::uint64_t limit;
    void (*set)(TaskImage&, TaskRestoreTest&, std::string);
  };
  const Case kCases[] = {
      {"binding model", l.modelIdBytes,
       [](TaskImage& t, TaskRestoreTest& f, std::string s) { t.binding.model = f.text(std::move(s)); }},
      {"workspace root", l.pathBytes,
       [](TaskImage& t, TaskRestoreTest& f, std::string s) { t.workspaceRoot = f.text(std::move(s)); }},
      {"title", l.titleBytes, [](TaskImage& t, TaskRestoreTest& f, std::string s) { t.title = f.text(std::move(s)); }},
  };
  for (const Case& c : kCases) {
    for (std::uint64_t extra : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (extra == 0 ? " at its limit" : " one byte past it"));
      TaskImage t = task7();
      c.set(t, *this, std::string(c.limit + extra, 'x'));
      auto slot = std::make_unique<TaskSlot>();
      auto got = restoreTask(t, *slot);
      if (extra == 0) {
        ASSERT_TRUE(got.has_value()) << errorName(got.error());
        releaseTask(*slot);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), Error::ProjectionCapacity);
        // A text that fails late must not leave a slot that looks filled: the present mark may be
        // set only for a task restored in full.
        EXPECT_EQ(slot->present, 0);
      }
      EXPECT_EQ(wb_->budgetUsed, 0u);
      EXPECT_EQ(counting_.liveBlocks(), 0u);
    }
  }
}

TEST_F(TaskRestoreTest, CompletionSeenDefaultsToTheNewestFinishedRunWhenItCompleted) {
  TaskImage t = task7();
  // With the stored value absent, the restore has to work out a default from the runs.
  t.completionSeenRunId = {};
  // Runs 11 completed, 12 failed, 13 running (interrupted): the newest finished is 13.
  auto slot = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(t, *slot).has_value());
  // Run 13 is the newest with a published completion, but it comes back interrupted. The search
  // does not go back to run 11, so no run is marked as seen.
  EXPECT_EQ(slot->completionSeenRunId.present, 0);
  releaseTask(*slot);
  // Only the completed run: it counts as seen.
  std::vector<RunRecord> one = {runs_[0]};
  // A list of one element over the local vector, which lives until the end of the test.
  t.runs = {one.data(), 1};
  // The checkpoint is checked against the task's runs, and two of them are gone. The checkpoint is
  // dropped with them, and its state becomes "none", which is refused while a checkpoint is
  // present.
  t.hasCheckpoint = 0;
  t.checkpointAnchor = text("none");
  ASSERT_TRUE(restoreTask(t, *slot).has_value());
  EXPECT_EQ(slot->completionSeenRunId.present, 1);
  EXPECT_EQ(slot->completionSeenRunId.value, 11u);
  releaseTask(*slot);
}

TEST_F(TaskRestoreTest, CompactionsAndUiHistoryAreSettled) {
  TaskImage t = task7();
  std::vector<CompactRecord> compacts(t.compacts.begin(), t.compacts.end());
  compacts[0].phase = text("compacting");
  compacts[0].coverage = text("pending");
  // A compaction still under way has no result yet, so it has no cause either.
  compacts[0].cause = ByteText{};
  t.compacts = {compacts.data(), compacts.size()};
  // The checkpoint may be anchored on that compaction; anchor it elsewhere for this case.
  t.hasCheckpoint = 0;
  // "blob_missing" is accepted without a checkpoint, while "available" is not.
  t.checkpointAnchor = text("blob_missing");
  std::vector<UiHistoryRecord> ui(t.uiHistory.begin(), t.uiHistory.end());
  // An allowed entry must have been answered by someone. With no name stored, the restore fills in
  // the user, code 0.
  ui[0].state = text("allowed_once");
  ui[0].answeredBy = ByteText{};
  ui[0].reviewReason = ByteText{};
  // A cancelled entry may have had no answer at all, so nothing is filled in and the field stays
  // absent.
  ui[1].state = text("cancelled");
  ui[1].answeredBy = ByteText{};
  ui[1].reviewReason = ByteText{};
  // Who answered, by its word: the reviewer, or the user for any other word.
  ASSERT_GE(ui.size(), 4u);
  ui[2].state = text("cancelled");
  ui[2].answeredBy = text("reviewer");
  ui[3].answeredBy = text("someone_else");
  t.uiHistory = {ui.data(), ui.size()};
  auto slot = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(t, *slot).has_value());
  EXPECT_EQ(slot->compacts[0].result.phase, *parseWord(vocab::kCompactPhase, "interrupted"));
  EXPECT_EQ(slot->compacts[0].result.causePresent, 0);
  EXPECT_EQ(slot->compacts[0].coverage, 2);
  // Read by plain index, which takes the restored ring to start at entry 0, so entry i is stored
  // record i.
  EXPECT_EQ(slot->uiHistory.entries[0].hasAnsweredBy, 1);
  EXPECT_EQ(slot->uiHistory.entries[0].answeredBy, 0);
  EXPECT_EQ(slot->uiHistory.entries[1].hasAnsweredBy, 0);
  EXPECT_EQ(slot->uiHistory.entries[2].hasAnsweredBy, 1);
  EXPECT_EQ(slot->uiHistory.entries[2].answeredBy, 1);
  EXPECT_EQ(slot->uiHistory.entries[3].hasAnsweredBy, 1);
  EXPECT_EQ(slot->uiHistory.entries[3].answeredBy, 0);
  releaseTask(*slot);

  // A finished compaction keeps its coverage.
  TaskImage stored = task7();
  ASSERT_EQ(stored.compacts.count, 1u);
  // The sample's compaction must not be pending, as that coverage would be changed to excluded and
  // the check below would compare with the wrong value.
  ASSERT_NE(stored.compacts[0].coverage.view(), "pending");
  auto kept = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(stored, *kept).has_value());
  EXPECT_EQ(kept->compacts[0].coverage, *parseWord(vocab::kCoverage, stored.compacts[0].coverage.view()));
  releaseTask(*kept);
}

TEST_F(TaskRestoreTest, RefusedTasksLeaveNothing) {
  struct Case {
    const char* name;
    // The vectors and the string are scratch storage passed in from the test body. The image
    // points into them after the lambda has returned, so they cannot be locals of the lambda.
    void (*change)(TaskImage&, TaskRestoreTest&, std::vector<RunRecord>&, std::vector<CompactRecord>&, std::string&);
  };
  std::vector<RunRecord> runs;
  std::vector<CompactRecord> compacts;
  std::string upper;
  // The sample's checkpoint is anchored on its compaction. Each case starts from that valid task
  // and breaks a rule; cases that switch to a run or approval anchor also set the fields belonging
  // to that kind, so that the intended rule is the one that refuses.
  const Case kCases[] = {
      {"uppercase checkpoint digest",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string& u) {
         u.assign(t.checkpoint.blobDigest.view());
         for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         t.checkpoint.blobDigest = byteText(u);
       }},
      {"available without a checkpoint",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.hasCheckpoint = 0;
         t.checkpointAnchor = f.text("available");
       }},
      {"approval anchor past the approval revision",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("approval");
         // One past the highest valid id: at revision 5, an anchor on 5 is accepted and one on 6
         // is refused. The model is set to the binding's, so only the id is wrong.
         t.checkpoint.terminalId = t.approvalRevision + 1;
         t.checkpoint.model = t.binding.model;
       }},
      {"run anchor on a running run",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("run");
         t.checkpoint.terminalId = 13;
         t.checkpoint.lastRunId = 13;
       }},
      {"failed compaction of an unknown cause",
       [](TaskImage& t, TaskRestoreTest& f, auto&, std::vector<CompactRecord>& c, std::string&) {
         c.assign(t.compacts.begin(), t.compacts.end());
         c[0].phase = f.text("failed");
         c[0].cause = f.text("gremlins");
         t.compacts = {c.data(), c.size()};
       }},
      {"a run that cannot be restored",
       [](TaskImage& t, TaskRestoreTest&, std::vector<RunRecord>& r, auto&, std::string&) {
         r.assign(t.runs.begin(), t.runs.end());
         // Taking the outcome from a finished run makes that run unrestorable. The runs beside it
         // are intact, so this also checks that those already restored are released again.
         r[1].outcome = ByteText{};
         t.runs = {r.data(), r.size()};
       }},
      {"anchor of another binding epoch",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string&) { t.checkpoint.bindingEpoch = t.binding.epoch + 1; }},
      {"approval anchor of another model",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("approval");
         t.checkpoint.terminalId = t.approvalRevision;
         t.checkpoint.model = f.text("other-model");
       }},
      {"run anchor on a finished run of another model",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("run");
         t.checkpoint.terminalId = t.runs[0].id;
         t.checkpoint.lastRunId = t.runs[0].id;
         // The id names a finished run and the last run, so only the model is wrong: a run anchor
         // must carry the model that run was executed with.
         t.checkpoint.model = f.text("other-model");
       }},
      {"compact anchor on an unfinished compaction",
       [](TaskImage& t, TaskRestoreTest& f, auto&, std::vector<CompactRecord>& c, std::string&) {
         c.assign(t.compacts.begin(), t.compacts.end());
         // The stored phase decides. This compaction would come back as interrupted, and a stored
         // "interrupted" one can carry an anchor, but work that was still under way when the file
         // was written cannot.
         c[0].phase = f.text("compacting");
         c[0].cause = ByteText{};
         t.compacts = {c.data(), c.size()};
       }},
      {"checkpoint digest of 63 characters",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.blobDigest = f.text(std::string(t.checkpoint.blobDigest.view().substr(0, 63)));
       }},
      {"checkpoint blob of no bytes",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string&) { t.checkpoint.blobByteSize = 0; }},
      {"empty logical session id",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpoint.logicalSessionId = f.text(""); }},
      {"logical session id of 4,097 bytes",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.logicalSessionId = f.text(std::string(4097, 's'));
       }},
      {"empty checkpoint model",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpoint.model = f.text(""); }},
      {"checkpoint model of 257 bytes",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpoint.model = f.text(std::string(257, 'm')); }},
      {"anchor of binding epoch 0 on a binding of epoch 0",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string&) {
         // Both epochs are 0 and so agree with each other. The refusal is about the zero itself
         // and not about a mismatch.
         t.binding.epoch = 0;
         t.checkpoint.bindingEpoch = 0;
       }},
      {"anchor on terminal id 0",
       [](TaskImage& t, TaskRestoreTest&, auto&, std::vector<CompactRecord>& c, std::string&) {
         c.assign(t.compacts.begin(), t.compacts.end());
         // The compaction gets id 0 too, so the anchor, the last compaction and the record all
         // agree, and a plain lookup by id would find it.
         c[0].id = 0;
         t.compacts = {c.data(), c.size()};
         t.checkpoint.terminalId = 0;
         t.checkpoint.lastCompactId = 0;
       }},
      {"anchor of an unknown terminal kind",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpoint.terminalKind = f.text("session"); }},
      {"checkpoint with a blob state of none",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpointAnchor = f.text("none"); }},
      {"compact anchor other than the last compaction",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string&) { t.checkpoint.lastCompactId = t.checkpoint.terminalId + 1; }},
      {"compact anchor on a compaction the task does not hold",
       [](TaskImage& t, TaskRestoreTest&, auto&, auto&, std::string&) {
         // Both ids move together, so they still agree. What is missing is a compaction with that
         // id in the task.
         t.checkpoint.terminalId += 1;
         t.checkpoint.lastCompactId = t.checkpoint.terminalId;
       }},
      {"unknown checkpoint attempt",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpointAttempt = f.text("lost"); }},
      {"unknown binding protocol",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.binding.protocol = f.text("smoke_signals"); }},
      {"UI entry of an unknown state",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { f.ownUi(t)[1].state = f.text("ignored"); }},
      {"UI permission of an unknown tool namespace",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         std::vector<UiHistoryRecord>& ui = f.ownUi(t);
         // An ASSERT in a lambda returns only from the lambda. The failure is recorded, but the
         // case goes on with the image as it is at that point.
         ASSERT_NE(ui[0].hasPermission, 0);
         ui[0].permission.toolNamespace = f.text("plugin");
       }},
      {"UI permission of an unknown callback outcome",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         std::vector<UiHistoryRecord>& ui = f.ownUi(t);
         ASSERT_TRUE(ui[4].permission.callbackOutcome.present());
         ui[4].permission.callbackOutcome = f.text("shrugged");
       }},
      {"run anchor other than the last run",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("run");
         t.checkpoint.terminalId = t.runs[0].id;
         // The anchor is on run 11 and the last run is given as 12. The model matches run 11, so
         // the disagreement between the two ids is the only fault.
         t.checkpoint.lastRunId = t.runs[0].id + 1;
         t.checkpoint.model = t.runs[0].executionModel;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskImage t = task7();
    c.change(t, *this, runs, compacts, upper);
    auto slot = std::make_unique<TaskSlot>();
    auto got = restoreTask(t, *slot);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Error::TaskStoreCorrupt);
    EXPECT_EQ(slot->present, 0);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(counting_.liveBlocks(), 0u);
  }
  // What the rules accept at their bounds.
  const Case kAccepted[] = {
      {"blob missing without a checkpoint",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.hasCheckpoint = 0;
         t.checkpointAnchor = f.text("blob_missing");
       }},
      {"approval anchor at the approval revision",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("approval");
         // Equal to the approval revision, the highest id allowed. The refused case uses the same
         // fields with one added.
         t.checkpoint.terminalId = t.approvalRevision;
         t.checkpoint.model = t.binding.model;
       }},
      {"run anchor on a finished run of its model",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.terminalKind = f.text("run");
         t.checkpoint.terminalId = t.runs[0].id;
         t.checkpoint.lastRunId = t.runs[0].id;
         t.checkpoint.model = t.runs[0].executionModel;
       }},
      {"compact anchor on an interrupted compaction",
       [](TaskImage& t, TaskRestoreTest& f, auto&, std::vector<CompactRecord>& c, std::string&) {
         c.assign(t.compacts.begin(), t.compacts.end());
         c[0].phase = f.text("interrupted");
         c[0].cause = ByteText{};
         t.compacts = {c.data(), c.size()};
       }},
      {"logical session id of 4,096 bytes and a model of 256",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) {
         t.checkpoint.logicalSessionId = f.text(std::string(4096, 's'));
         t.checkpoint.model = f.text(std::string(256, 'm'));
       }},
      {"checkpoint whose blob is missing",
       [](TaskImage& t, TaskRestoreTest& f, auto&, auto&, std::string&) { t.checkpointAnchor = f.text("blob_missing"); }},
  };
  for (const Case& c : kAccepted) {
    SCOPED_TRACE(c.name);
    TaskImage t = task7();
    // An anchor on id 0 is refused, so an approval revision of 0 would make the case at the
    // revision fail for another reason than the one it tests.
    ASSERT_NE(t.approvalRevision, 0u);
    c.change(t, *this, runs, compacts, upper);
    auto slot = std::make_unique<TaskSlot>();
    auto got = restoreTask(t, *slot);
    ASSERT_TRUE(got.has_value()) << errorName(got.error());
    EXPECT_EQ(slot->present, 1);
    releaseTask(*slot);
    // The cases share one workbench, so each must be back at zero before the next begins.
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
}

TEST_F(TaskRestoreTest, MemoryRefusalsLeaveNothing) {
  const TaskImage t = task7();
  counting_.resetCounts();
  auto slot = std::make_unique<TaskSlot>();
  ASSERT_TRUE(restoreTask(t, *slot).has_value());
  // Counted on one full restore, before the release, and used as the bound of the loop. It covers
  // the requests of the whole task, its runs included.
  const std::uint64_t requests = counting_.requests();
  releaseTask(*slot);
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE(n);
    counting_.resetCounts();
    counting_.refuseRequest(n);
    // A new slot for each round, so every attempt meets the precondition that the slot is empty,
    // whatever the round before it did.
    auto s = std::make_unique<TaskSlot>();
    auto r = restoreTask(t, *s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    // A task has more to undo than a single run: a request refused late must free the runs, tables
    // and texts that earlier steps had already built.
    EXPECT_EQ(counting_.liveBlocks(), 0u);
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
  counting_.refuseRequest(0);
}

}  // namespace
}  // namespace app
