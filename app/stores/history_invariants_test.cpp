/*
 * Checks the history validator by starting from a valid sample image, breaking it in a small,
 * known way and comparing the verdict. The fixture builds the image and limits before a test; run
 * then gives each case its own MutableImage, lets the case edit it, points the lists at the edited
 * vectors and validates. A refusal is expected either with a task's id or as a state rejection
 * with id 0, so the cases also pin which group of rules speaks first. Many cases change several
 * fields together, so that the rule under test is the one left broken. The last tests cover the
 * change id text and, through a child process, the logged rejection lines.
 */
#include "app/stores/history_invariants.h"

#include <cctype>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/child_stderr_test.h"
#include "app/stores/history_image.h"
#include "app/stores/history_sample_test.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

// Fits literals, whose bytes last as long as the program; text built at run time goes through
// MutableImage::keep instead. The cases write {} for an absent text and t("") for a present text
// of no bytes, and the two are separate cases: a moved change is refused for either one as its
// fromDisplayPath.
ByteText t(std::string_view s) { return byteText(s); }

// An image of the sample Workbench whose lists are vectors of this record, so a case may change
// any field or list without touching the image the builder owns.
struct MutableImage {
  // A shallow copy, since a List is a pointer and a size. Lists that have no vector below, such as
  // commentaryEnds, fileRefs and argumentValues, still point where the fixture's image points, so
  // a case must replace such a list with an array of its own and not write through it.
  WorkbenchImage image;
  std::vector<HistoryWorkspaceRecord> workspaces;
  std::vector<TaskImage> tasks;
  std::vector<RunRecord> runs;   // task 7's
  // Starts empty and is not filled from the built image: wire gives task 8 an empty run list until
  // finishedRunsForTask8 adds runs.
  std::vector<RunRecord> runs8;  // task 8's
  std::vector<ToolRowRecord> tools;        // run 11's
  std::vector<FileChangeRecord> changes;   // run 11's
  std::vector<RunAttachmentRecord> attachments;  // run 13's
  std::vector<UiHistoryRecord> ui;
  std::vector<CompactRecord> compacts;
  // A deque because push_back leaves its existing strings where they are. In a vector, growth
  // would move them, and a short string that stores its characters inside itself would leave an
  // earlier ByteText pointing at freed memory.
  std::deque<std::string> texts;

  // Copies from the outside in: the runs are read through tasks[0], and the tools, changes and
  // attachments through the copied runs. wire has to come last, because it overwrites the very
  // list pointers these copies read from.
  explicit MutableImage(const WorkbenchImage& built) : image(built) {
    workspaces.assign(built.workspaces.begin(), built.workspaces.end());
    tasks.assign(built.tasks.begin(), built.tasks.end());
    runs.assign(tasks[0].runs.begin(), tasks[0].runs.end());
    tools.assign(runs[0].tools.begin(), runs[0].tools.end());
    changes.assign(runs[0].fileChanges.begin(), runs[0].fileChanges.end());
    attachments.assign(runs[2].input.attachments.begin(), runs[2].input.attachments.end());
    ui.assign(tasks[0].uiHistory.begin(), tasks[0].uiHistory.end());
    compacts.assign(tasks[0].compacts.begin(), tasks[0].compacts.end());
    tasks[0].title = t("first task");
    wire();
  }
  template <typename T>
  static List<T> of(std::vector<T>& v) {
    // The list does not own its elements and holds the size of this moment, so it goes stale when
    // the vector grows, shrinks or is reassigned. An empty vector becomes a null pointer with size
    // 0, whatever its data() would return.
    return List<T>{v.empty() ? nullptr : v.data(), v.size()};
  }
  // Points every list at its vector again, after a case changed a vector.
  void wire() {
    // The pointers lead into this very object, so a copied MutableImage would still refer to the
    // vectors of the one it was copied from. run calls wire after each change, which is why a case
    // may resize a vector without wiring it itself.
    image.workspaces = of(workspaces);
    image.tasks = of(tasks);
    tasks[0].runs = of(runs);
    tasks[1].runs = of(runs8);
    runs[0].tools = of(tools);
    runs[0].fileChanges = of(changes);
    runs[2].input.attachments = of(attachments);
    tasks[0].uiHistory = of(ui);
    tasks[0].compacts = of(compacts);
  }
  ByteText keep(std::string s) {
    texts.push_back(std::move(s));
    // The view is taken from the stored string and not from the parameter, which ends with this
    // call. It stays valid as long as this MutableImage, which in run outlives the validation.
    return ByteText{texts.back().data(), texts.back().size()};
  }
  TaskImage& task7() { return tasks[0]; }
  TaskImage& task8() { return tasks[1]; }
  // These accessors go by position, not by id: they hold while runs keeps the sample's order 11,
  // 12, 13. A case that replaces runs has to index the vector itself, as onlyRunning does with
  // m.runs[0].
  RunRecord& run11() { return runs[0]; }
  RunRecord& run12() { return runs[1]; }
  RunRecord& run13() { return runs[2]; }
  // n finished runs for task 8, each a copy of run 12 made to fit task 8's binding.
  void finishedRunsForTask8(std::size_t n) {
    runs8.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // Run 12 has failed, so its copies are terminal and need no active operation. A copy still
      // shares the nested lists of run 12, which is harmless as long as nobody writes through
      // them.
      RunRecord r = run12();
      r.id = 100 + i;
      r.generation = 1 + i;
      // A run must carry the protocol of its task's binding and the interaction of its task. Run
      // 12 has task 7's words, so without these two lines the copies would be refused for the
      // mismatch before any count is looked at.
      r.executionProtocol = t("gemini_native");
      r.permissionInteraction = t("noninteractive");
      runs8.push_back(r);
    }
    // Generations run from 1 to n, and the next run generation may equal the highest one but not
    // lie below it: for n = 16 the last copy has generation 16 and the counter is 16.
    task8().nextRunGeneration = n;
    task8().archived = 1;
  }
};

// Task7 and Task8 expect a refusal by the task's own check, with that task's id; State expects the
// refusal of any other rule, with id 0. A rule about a task's own fields, such as its title
// length, is therefore State even when task 8 breaks it.
enum class Verdict { Pass, Task7, Task8, State };

// change receives a private image that is already wired and passes as it stands; it may edit
// fields, resize vectors or swap whole lists. name labels the failure output.
struct Case {
  std::string_view name;
  std::function<void(MutableImage&)> change;
  Verdict want;
};

// Gives each test its own sample, image and limits. The image is the baseline that run copies
// from, so nothing in a test may change it; a test may replace limits before it calls run.
class InvariantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample = testing_sample::makeSampleWorkbench(alloc.allocator());
    auto built = buildTaskHistoryImage(*sample->wb);
    ASSERT_TRUE(built.has_value());
    image = *built;
    limits = buildHistoryLimits(*sample->wb);
  }
  // The built image has to be released by hand. TearDown runs before the members are destroyed, so
  // the sample Workbench and its allocator still exist at this point.
  void TearDown() override { freeWorkbenchImage(image); }

  // The checks are EXPECT and not ASSERT, so one failing case does not hide those after it, and
  // the trace names the case that failed. The limits are read from the fixture at the time of the
  // call.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MutableImage m(image);
      c.change(m);
      // Without this the validator would read the lists as they were before the change: a
      // push_back would go unseen, or the list would point at storage the vector has given up.
      m.wire();
      const InvariantResult got = validateWorkbenchImage(m.image, limits);
      switch (c.want) {
        // On an unexpected refusal the message tells which task or scope refused. The cast to int
        // matters, because a std::uint8_t is streamed as a character and 0 or 1 would print as an
        // unreadable byte.
        case Verdict::Pass: EXPECT_EQ(got.rejected, 0) << "entity " << got.entityId << " task " << int(got.scopeIsTask); break;
        case Verdict::Task7:
        case Verdict::Task8:
          EXPECT_EQ(got.rejected, 1);
          EXPECT_EQ(got.scopeIsTask, 1);
          EXPECT_EQ(got.codeIsTask, 1);
          EXPECT_EQ(got.entityId, c.want == Verdict::Task7 ? 7u : 8u);
          break;
        // The id must be 0 even when a task's field is at fault. Checking scope, code and id
        // together tells a state rule from a task rule that happens to refuse the same image.
        case Verdict::State:
          EXPECT_EQ(got.rejected, 1);
          EXPECT_EQ(got.scopeIsTask, 0);
          EXPECT_EQ(got.codeIsTask, 0);
          EXPECT_EQ(got.entityId, 0u);
          break;
      }
    }
  }

  // Declared before sample, so it is destroyed after it: the Workbench is built with this
  // allocator and must not outlive it.
  TestStateAllocator alloc;
  std::unique_ptr<testing_sample::SampleWorkbench> sample;
  WorkbenchImage image;
  HistoryLimits limits;
};

TEST_F(InvariantsTest, RunsPhasesAndOperationsInFlight) {
  // Leaves run 13 as the task's single run. UI history entries, compacts and the seen completion
  // refer to runs by id, so they are removed along with the runs they could name, and the next run
  // generation comes down to the generation of the run that remains.
  const auto onlyRunning = [](MutableImage& m) {
    m.runs = {m.run13()};
    m.ui.clear();
    m.compacts.clear();
    m.task7().completionSeenRunId = {};
    m.task7().nextRunGeneration = m.runs[0].generation;
  };
  // Run 13 ended, so the one operation in flight is the compaction, named by the active operation.
  const auto onlyCompacting = [](MutableImage& m) {
    // Phase and outcome change together because a terminal run needs an outcome that agrees with
    // its phase. With run 13 ended, the active operation must name the compaction by both kind and
    // id.
    m.run13().phase = t("interrupted");
    m.run13().outcome = t("interrupted");
    m.compacts[0].phase = t("compacting");
    m.compacts[0].coverage = t("pending");
    m.task7().activeOperation.kind = t("compact");
    m.task7().activeOperation.id = m.compacts[0].id;
  };
  run({
      {"the sample", [](MutableImage&) {}, Verdict::Pass},
      {"only a running run with its active operation", onlyRunning, Verdict::Pass},
      {"only a compaction in flight with its active operation", onlyCompacting, Verdict::Pass},
      {"a compaction in flight that is covered",
       [&](MutableImage& m) {
         onlyCompacting(m);
         // The one difference from the accepted compaction is this word: while a compaction is in
         // flight its coverage has to stay pending.
         m.compacts[0].coverage = t("covered");
       },
       Verdict::Task7},
      {"a running run with an elapsed time", [](MutableImage& m) { m.run13().elapsedMs = {5, 1}; }, Verdict::Task7},
      {"a seen completion whose events failed to project",
       [](MutableImage& m) { m.run11().eventProjectionFailure = t("consumer_rejected"); }, Verdict::Task7},
      {"only a running run without an active operation",
       [&](MutableImage& m) {
         onlyRunning(m);
         // The run itself is unchanged; dropping the flag alone is enough for a refusal, so a run
         // in flight must be claimed by the task's active operation.
         m.task7().hasActiveOperation = 0;
       },
       Verdict::Task7},
      {"an active operation naming another run", [](MutableImage& m) { m.task7().activeOperation.id = 11; }, Verdict::Task7},
      {"two running runs", [](MutableImage& m) { m.run12() = m.run13(), m.run12().id = 14, m.run12().generation = 5; }, Verdict::Task7},
      // Two in flight are too many even where no active operation is claimed for either.
      {"two running runs without an active operation",
       [&](MutableImage& m) {
         onlyRunning(m);
         // The second run gets its own id and the next generation, and the counter follows it, so
         // neither a duplicate generation nor a low counter can be the reason for the refusal.
         RunRecord second = m.runs[0];
         second.id = 14;
         second.generation = m.runs[0].generation + 1;
         m.runs.push_back(second);
         m.task7().nextRunGeneration = second.generation;
         m.task7().hasActiveOperation = 0;
       },
       Verdict::Task7},
      {"an archived task with a run in flight", [](MutableImage& m) { m.task7().archived = 1; }, Verdict::Task7},
      {"stopped with outcome completed", [](MutableImage& m) { m.run11().phase = t("stopped"); }, Verdict::Task7},
      {"failed with dependency_contract_failure",
       [](MutableImage& m) { m.run12().outcome = t("dependency_contract_failure"); }, Verdict::Pass},
      {"failed with completed", [](MutableImage& m) { m.run12().outcome = t("completed"); }, Verdict::Task7},
      {"a terminal run without outcome", [](MutableImage& m) { m.run12().outcome = {}; }, Verdict::Task7},
      {"an unknown cause word", [](MutableImage& m) { m.run12().cause = t("tool_failures"); }, Verdict::Task7},
      {"a running run with an outcome", [](MutableImage& m) { m.run13().outcome = t("completed"); }, Verdict::Task7},
      {"a running run that is covered", [](MutableImage& m) { m.run13().coverage = t("covered"); }, Verdict::Task7},
      {"a running run with a finish time", [](MutableImage& m) { m.run13().finishedAtUnixMs = {5, 1}; }, Verdict::Task7},
      {"a phase word in capitals", [](MutableImage& m) { m.run13().phase = t("Running"); }, Verdict::Task7},
      {"a terminal run still collecting", [](MutableImage& m) { m.run11().fileChangeObservation = t("collecting"); }, Verdict::Task7},
      {"a running run whose changes are complete",
       [](MutableImage& m) { m.run13().fileChangeObservation = t("complete"), m.run13().hasFileChanges = 1; }, Verdict::Task7},
      {"observation without a change list", [](MutableImage& m) { m.run11().hasFileChanges = 0; }, Verdict::Task7},
      {"a protocol other than the binding's", [](MutableImage& m) { m.run11().executionProtocol = t("gemini_native"); }, Verdict::Task7},
      {"an interaction other than the task's",
       [](MutableImage& m) { m.run12().permissionInteraction = t("noninteractive"); }, Verdict::Task7},
      {"a duplicate run generation", [](MutableImage& m) { m.run12().generation = m.run11().generation; }, Verdict::Task7},
      {"next run generation at the highest",
       [](MutableImage& m) { m.task7().nextRunGeneration = m.run13().generation; }, Verdict::Pass},
      {"next run generation below it",
       [](MutableImage& m) { m.task7().nextRunGeneration = m.run13().generation - 1; }, Verdict::Task7},
      {"a seen completion of a failed run", [](MutableImage& m) { m.task7().completionSeenRunId = {12, 1}; }, Verdict::Task7},
      {"an output start inside a character", [](MutableImage& m) { m.run11().assistantOutputStart.value = 11; }, Verdict::Task7},
      // "Looking..." then a three-byte character: an end after its first byte splits it.
      {"a commentary segment ending inside a character",
       [](MutableImage& m) {
         // The array is static because the list keeps only a pointer to it, and validation happens
         // after this function has returned; a plain local array would be gone by then.
         static std::uint64_t ends[] = {11, 13};
         m.run11().commentaryEnds = {ends, 2};
       },
       Verdict::Task7},
      {"commentary that does not reach the output",
       [](MutableImage& m) {
         // The output segment starts at byte 13, after the 10 bytes of "Looking..." and one
         // three-byte character. A last commentary end of 10 leaves bytes 10 to 12 belonging to
         // neither part.
         static std::uint64_t ends[] = {10};
         m.run11().commentaryEnds = {ends, 1};
       },
       Verdict::Task7},
      {"an output kind without a start", [](MutableImage& m) { m.run11().assistantOutputStart = {}; }, Verdict::Task7},
      {"review delegated under full access",
       [](MutableImage& m) { m.task8().permissionReviewDelegated = 1; }, Verdict::Task8},
      {"review delegated, approval required and interactive",
       [](MutableImage& m) {
         // Delegated review needs both the approval_required profile and the interactive mode.
         // Task 8 has neither in the sample, so the accepted case sets both, and the next case
         // leaves out the interaction.
         m.task8().permissionProfile = t("approval_required");
         m.task8().permissionInteraction = t("interactive");
         m.task8().permissionReviewDelegated = 1;
       },
       Verdict::Pass},
      {"review delegated, approval required but noninteractive",
       [](MutableImage& m) {
         m.task8().permissionProfile = t("approval_required");
         m.task8().permissionReviewDelegated = 1;
       },
       Verdict::Task8},
      {"approval revision 0", [](MutableImage& m) { m.task8().approvalRevision = 0; }, Verdict::Task8},
  });
}

TEST_F(InvariantsTest, FileChangesToolRowsInputsAndUiHistory) {
  // Task 7 and its runs made noninteractive; its reviewer's answers stay unless `toUser`.
  const auto noninteractive = [](MutableImage& m, bool toUser) {
    // The runs follow the task, since a run whose interaction differs from its task's is refused
    // on that ground alone.
    m.task7().permissionInteraction = t("noninteractive");
    for (RunRecord& r : m.runs) r.permissionInteraction = t("noninteractive");
    for (UiHistoryRecord& e : m.ui) {
      // With toUser false no entry is touched, so a reviewer's answer remains on a noninteractive
      // run, which is the combination to be refused. With toUser true the reviewer's answers
      // become the user's, and the reason goes with them because it belongs to a reviewer.
      if (!toUser || e.answeredBy.view() != "reviewer") continue;
      e.answeredBy = t("user");
      e.reviewReason = {};
    }
  };
  run({
      {"moved without from_display_path", [](MutableImage& m) { m.changes[1].fromDisplayPath = {}; }, Verdict::Task7},
      {"moved from an empty path", [](MutableImage& m) { m.changes[1].fromDisplayPath = t(""); }, Verdict::Task7},
      {"created with from_display_path",
       [](MutableImage& m) { m.changes[1].kind = t("created"); }, Verdict::Task7},
      {"an uppercase artifact digest",
       [](MutableImage& m) {
         std::string upper(m.changes[0].artifact.digest.view());
         // The digest must contain at least one letter for this to change anything. The cast to
         // unsigned char is needed because std::toupper is undefined for negative values other
         // than EOF.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m.changes[0].artifact.digest = m.keep(upper);
       },
       Verdict::Task7},
      {"a short digest", [](MutableImage& m) { m.changes[0].artifact.digest.size = 63; }, Verdict::Task7},
      {"an artifact of 262,144 bytes", [](MutableImage& m) { m.changes[0].artifact.byteSize = 262'144; }, Verdict::Pass},
      {"an artifact of 262,145 bytes", [](MutableImage& m) { m.changes[0].artifact.byteSize = 262'145; }, Verdict::Task7},
      {"an artifact of another generation", [](MutableImage& m) { m.changes[0].artifact.runGeneration = 1; }, Verdict::Task7},
      {"a change id of another order", [](MutableImage& m) { m.changes[0].id = t("change-7-9007199254740993-9"); }, Verdict::Task7},
      {"a change order taken by a tool row",
       [](MutableImage& m) {
         // The order appears three times: in the change, in its artifact and at the end of its id.
         // All three move to 2 together, so the mismatch rules hold and the clash with the tool
         // row of order 2 is what remains.
         m.changes[0].order = 2;
         m.changes[0].artifact.changeOrder = 2;
         m.changes[0].id = t("change-7-9007199254740993-2");
       },
       Verdict::Task7},
      {"a change order at the next activity order",
       [](MutableImage& m) { m.run11().nextActivityOrder = 4; }, Verdict::Task7},
      // Without the UI history of run 11 only its last change (order 4) bounds its next order.
      {"the last change just below the next activity order",
       [](MutableImage& m) {
         // Entries of the UI history use the same activity orders as tool rows and changes. With
         // run 11's entries gone, its last change of order 4 is the highest, and a next order of 5
         // is just above it.
         std::erase_if(m.ui, [](const UiHistoryRecord& e) { return e.runId == 11; });
         m.run11().nextActivityOrder = 5;
       },
       Verdict::Pass},
      {"the last change at the next activity order, nothing else past it",
       [](MutableImage& m) {
         // The counterpart of the case before: the same entries are gone, and a next order of 4
         // equals the last change's order. The next order has to be strictly greater.
         std::erase_if(m.ui, [](const UiHistoryRecord& e) { return e.runId == 11; });
         m.run11().nextActivityOrder = 4;
       },
       Verdict::Task7},
      {"a failed row that is no error", [](MutableImage& m) { m.tools[1].isError = 0; }, Verdict::Task7},
      {"two rows of one order", [](MutableImage& m) { m.tools[1].order = 1; }, Verdict::Task7},
      {"two rows of one id", [](MutableImage& m) { m.tools[1].id = m.tools[0].id; }, Verdict::Task7},
      {"a range ending before it starts",
       [](MutableImage& m) {
         // Both references are copied into a static array before the edit, because the originals
         // belong to the fixture's image, which later cases copy from.
         static FileRefRecord refs[2];
         refs[0] = m.tools[0].fileRefs[0];
         refs[1] = m.tools[0].fileRefs[1];
         refs[0].range.end = {11, 9};
         m.tools[0].fileRefs = {refs, 2};
       },
       Verdict::Task7},
      {"8 attachments",
       [](MutableImage& m) { m.attachments.resize(8, m.attachments[1]); }, Verdict::Pass},
      {"9 attachments",
       [](MutableImage& m) { m.attachments.resize(9, m.attachments[1]); }, Verdict::Task7},
      {"an image without a format", [](MutableImage& m) { m.attachments[0].format = {}; }, Verdict::Task7},
      {"a file with a format", [](MutableImage& m) { m.attachments[1].format = t("png"); }, Verdict::Task7},
      {"a text input with a skill id", [](MutableImage& m) { m.run11().input.skillId = t("s"); }, Verdict::Task7},
      {"a skill input with a text", [](MutableImage& m) { m.run12().input.text = t("x"); }, Verdict::Task7},
      {"a skill input without argument values",
       [](MutableImage& m) { m.run12().input.hasArgumentValues = 0; }, Verdict::Task7},
      {"a reviewer reason of spaces", [](MutableImage& m) { m.ui[0].reviewReason = t("   "); }, Verdict::Task7},
      {"a reviewer reason with a tab", [](MutableImage& m) { m.ui[0].reviewReason = t("looks\tfine"); }, Verdict::Task7},
      {"a reviewer reason with DEL", [](MutableImage& m) { m.ui[0].reviewReason = t("ok\x7f"); }, Verdict::Task7},
      {"a reviewer without a reason", [](MutableImage& m) { m.ui[0].reviewReason = {}; }, Verdict::Task7},
      {"a reviewer reason of 512 bytes", [](MutableImage& m) { m.ui[0].reviewReason = m.keep(std::string(512, 'r')); }, Verdict::Pass},
      {"a reviewer reason of 513 bytes", [](MutableImage& m) { m.ui[0].reviewReason = m.keep(std::string(513, 'r')); }, Verdict::Task7},
      {"a reviewer answering a cancelled request", [](MutableImage& m) { m.ui[0].state = t("cancelled"); }, Verdict::Task7},
      {"a reviewer answering for a run under full access",
       [](MutableImage& m) { m.run11().permissionProfile = t("full_access"); }, Verdict::Task7},
      {"noninteractive runs whose answers are the user's",
       [&](MutableImage& m) { noninteractive(m, true); }, Verdict::Pass},
      {"a reviewer answering for a noninteractive run",
       [&](MutableImage& m) { noninteractive(m, false); }, Verdict::Task7},
      {"a user answering a cancelled request", [](MutableImage& m) { m.ui[1].state = t("cancelled"); }, Verdict::Task7},
      {"a permission block of another request", [](MutableImage& m) { m.ui[0].permission.requestId = t("other"); }, Verdict::Task7},
      {"an entry of an unknown run", [](MutableImage& m) { m.ui[2].runId = 99; }, Verdict::Task7},
      {"an entry sharing a tool row's order", [](MutableImage& m) { m.ui[2].order = 2; }, Verdict::Task7},
      {"an entry at the next activity order", [](MutableImage& m) { m.ui[2].order = 8; }, Verdict::Task7},
      {"two entries of one request id", [](MutableImage& m) { m.ui[2].requestId = 100; }, Verdict::Task7},
      {"two entries of one run and order", [](MutableImage& m) { m.ui[1].order = m.ui[0].order; }, Verdict::Task7},
      {"8 UI history entries", [](MutableImage&) {}, Verdict::Pass},
      {"9 UI history entries",
       [](MutableImage& m) {
         // The ninth entry is made valid in itself: a request id of its own, order 9, and a next
         // activity order of 10 above it. Every task check then passes and the count is what
         // fails, which is reported as State.
         UiHistoryRecord extra = m.ui[7];
         extra.requestId = 200;
         extra.order = 9;
         m.run13().nextActivityOrder = 10;
         m.ui.push_back(extra);
       },
       Verdict::State},
      {"a compact failed without a cause", [](MutableImage& m) { m.compacts[0].phase = t("failed"); }, Verdict::Task7},
      {"an aborted compact without a cause", [](MutableImage& m) { m.compacts[0].phase = t("aborted"); }, Verdict::Task7},
      {"a compacted compact with a cause", [](MutableImage& m) { m.compacts[0].cause = t("user_cancel"); }, Verdict::Task7},
      {"a failed compact with a cause",
       [](MutableImage& m) { m.compacts[0].phase = t("failed"), m.compacts[0].cause = t("agent_failure"); }, Verdict::Pass},
      {"a compact after a running run", [](MutableImage& m) { m.compacts[0].afterRunId = 13; }, Verdict::Task7},
  });
}

TEST_F(InvariantsTest, LimitsAtAndOnePastEachBound) {
  // The latest time accepted for a run's timestamps, in milliseconds. The cases accept this value
  // and refuse one more, and 0 is refused at the other end.
  constexpr std::uint64_t kLatest = 8'640'000'000'000'000;
  const auto fileRefs = [](MutableImage& m, std::size_t n) {
    // One static vector serves both cases. It must outlive this call since the list points into
    // it, and assign refills it from the fresh image each time, so nothing carries over from the
    // case before.
    static std::vector<FileRefRecord> refs;
    refs.assign(n, m.tools[0].fileRefs[1]);
    m.tools[0].fileRefs = {refs.data(), refs.size()};
  };
  run({
      {"32 file references", [&](MutableImage& m) { fileRefs(m, 32); }, Verdict::Pass},
      {"33 file references", [&](MutableImage& m) { fileRefs(m, 33); }, Verdict::Task7},
      {"16 runs", [](MutableImage& m) { m.finishedRunsForTask8(16); }, Verdict::Pass},
      // The counts of a task's lists are rules of its record, checked with the state's scope.
      {"17 runs", [](MutableImage& m) { m.finishedRunsForTask8(17); }, Verdict::State},
      {"16 compacts",
       [](MutableImage& m) {
         m.compacts.resize(16, m.compacts[0]);
         // Gives the 16 copies the ids 300 to 315, so they do not all share the id of the compact
         // they were copied from.
         for (std::size_t i = 0; i < m.compacts.size(); ++i) m.compacts[i].id = 300 + i;
       },
       Verdict::Pass},
      {"17 compacts",
       [](MutableImage& m) {
         // Built like the accepted case, with one compact more and ids up to 316. The refusal is
         // State because the counts are checked after every task has passed its own check.
         m.compacts.resize(17, m.compacts[0]);
         for (std::size_t i = 0; i < m.compacts.size(); ++i) m.compacts[i].id = 300 + i;
       },
       Verdict::State},
      {"a title of 512 bytes", [](MutableImage& m) { m.task8().title = m.keep(std::string(512, 't')); }, Verdict::Pass},
      {"a title of 513 bytes", [](MutableImage& m) { m.task8().title = m.keep(std::string(513, 't')); }, Verdict::State},
      {"a title that is not UTF-8", [](MutableImage& m) { m.task8().title = t("\xFF"); }, Verdict::State},
      {"a model id of 256 bytes", [](MutableImage& m) { m.task8().binding.model = m.keep(std::string(256, 'm')); }, Verdict::Pass},
      {"a model id of 257 bytes", [](MutableImage& m) { m.task8().binding.model = m.keep(std::string(257, 'm')); }, Verdict::State},
      {"submitted at the latest time", [=](MutableImage& m) { m.run13().submittedAtUnixMs = {kLatest, 1}; }, Verdict::Pass},
      {"submitted one past it", [=](MutableImage& m) { m.run13().submittedAtUnixMs = {kLatest + 1, 1}; }, Verdict::Task7},
      {"submitted at 0", [](MutableImage& m) { m.run13().submittedAtUnixMs = {0, 1}; }, Verdict::Task7},
      {"finished at the latest time", [=](MutableImage& m) { m.run11().finishedAtUnixMs = {kLatest, 1}; }, Verdict::Pass},
      {"finished one past it", [=](MutableImage& m) { m.run11().finishedAtUnixMs = {kLatest + 1, 1}; }, Verdict::Task7},
      {"an assistant text of 262,145 bytes",
       [](MutableImage& m) {
         m.run13().assistant = m.keep(std::string(262'145, 'a'));
         // The commentary end moves with the text. For a text without an output segment the ends
         // must reach its last byte, so an old end would be a second broken rule beside the
         // length.
         static std::uint64_t end[] = {262'145};
         m.run13().commentaryEnds = {end, 1};
       },
       Verdict::Task7},
  });
}

// The words and text bounds of the smaller records: the failure mark of a Run, a file
// reference's range on one line, the commentary ends' order, a skill's argument values, and the
// texts of a UI history entry and of its permission block, each at its bound and one past it.
TEST_F(InvariantsTest, WordsAndBoundsOfTheSmallerRecords) {
  // Puts r on the first file reference and keeps the second as it is. A range is a start and an
  // end, each a line and a column: {12, 5} to {12, 5} is accepted as one position, while {12, 5}
  // to {12, 4} runs backwards.
  const auto range = [](MutableImage& m, TextRange r) {
    static FileRefRecord refs[2];
    refs[0] = m.tools[0].fileRefs[0];
    refs[1] = m.tools[0].fileRefs[1];
    refs[0].range = r;
    // Set explicitly so that the range counts as present whatever the copied reference said.
    refs[0].hasRange = 1;
    m.tools[0].fileRefs = {refs, 2};
  };
  // Replaces the values of run 12, the run with a skill input. With n = 0 the list is empty but
  // still marked present, which is accepted; clearing hasArgumentValues is a different case and is
  // refused.
  const auto arguments = [](MutableImage& m, std::size_t n) {
    static std::vector<ByteText> values;
    values.assign(n, t("v"));
    m.run12().input.argumentValues = {values.data(), values.size()};
  };
  // The entry at image position 2 carries a permission block (rule "rule-2"), the one at 1 none.
  const auto block = [](MutableImage& m) -> PermissionRequestRecord& { return m.ui[2].permission; };
  run({
      {"a consumer_rejected run", [](MutableImage& m) { m.run12().eventProjectionFailure = t("consumer_rejected"); }, Verdict::Pass},
      {"a dependency_contract_failure run",
       [](MutableImage& m) { m.run12().eventProjectionFailure = t("dependency_contract_failure"); }, Verdict::Pass},
      {"a projection failure word in capitals",
       [](MutableImage& m) { m.run12().eventProjectionFailure = t("Consumer_rejected"); }, Verdict::Task7},
      {"a range of one position", [&](MutableImage& m) { range(m, {{12, 5}, {12, 5}}); }, Verdict::Pass},
      {"a range ending one column before it starts", [&](MutableImage& m) { range(m, {{12, 5}, {12, 4}}); }, Verdict::Task7},
      {"a range starting at column 0", [&](MutableImage& m) { range(m, {{12, 0}, {13, 4}}); }, Verdict::Task7},
      {"an empty locator",
       [](MutableImage& m) {
         static FileRefRecord refs[2];
         refs[0] = m.tools[0].fileRefs[0];
         refs[1] = m.tools[0].fileRefs[1];
         // Empty but present: a file reference needs a locator of at least one byte.
         refs[1].locator = t("");
         m.tools[0].fileRefs = {refs, 2};
       },
       Verdict::Task7},
      {"commentary ends that go back",
       [](MutableImage& m) {
         // The last end is the correct 13, so only the step back from 13 to 10 breaks the tiling.
         static std::uint64_t ends[] = {13, 10, 13};
         m.run11().commentaryEnds = {ends, 3};
       },
       Verdict::Task7},
      {"commentary ends that stay", [](MutableImage& m) {
         // Equal neighbours are accepted: the ends 10, 10, 13 give the segments 0 to 10, an empty
         // one at 10, and 10 to 13. The ends may stand still but not go back.
         static std::uint64_t ends[] = {10, 10, 13};
         m.run11().commentaryEnds = {ends, 3};
       },
       Verdict::Pass},
      {"64 argument values", [&](MutableImage& m) { arguments(m, 64); }, Verdict::Pass},
      {"65 argument values", [&](MutableImage& m) { arguments(m, 65); }, Verdict::Task7},
      {"no argument values", [&](MutableImage& m) { arguments(m, 0); }, Verdict::Pass},
      {"a detail of 512 bytes", [](MutableImage& m) { m.ui[1].detail = m.keep(std::string(512, 'd')); }, Verdict::Pass},
      {"a detail of 513 bytes", [](MutableImage& m) { m.ui[1].detail = m.keep(std::string(513, 'd')); }, Verdict::Task7},
      {"an agent request id of 128 bytes",
       [](MutableImage& m) { m.ui[1].agentRequestId = m.keep(std::string(128, 'a')); }, Verdict::Pass},
      {"an agent request id of 129 bytes",
       [](MutableImage& m) { m.ui[1].agentRequestId = m.keep(std::string(129, 'a')); }, Verdict::Task7},
      {"a matched rule id of 128 bytes",
       [&](MutableImage& m) { block(m).matchedRuleId = m.keep(std::string(128, 'r')); }, Verdict::Pass},
      {"a matched rule id of 129 bytes",
       [&](MutableImage& m) { block(m).matchedRuleId = m.keep(std::string(129, 'r')); }, Verdict::Task7},
      {"a tool name of 128 bytes", [&](MutableImage& m) { block(m).toolName = m.keep(std::string(128, 'n')); }, Verdict::Pass},
      {"a tool name of 129 bytes", [&](MutableImage& m) { block(m).toolName = m.keep(std::string(129, 'n')); }, Verdict::Task7},
      {"an empty tool binding", [&](MutableImage& m) { block(m).toolBinding = t(""); }, Verdict::Task7},
      {"an arguments digest of 129 bytes",
       [&](MutableImage& m) { block(m).canonicalArgumentsDigest = m.keep(std::string(129, 'g')); }, Verdict::Task7},
      {"a namespace in capitals", [&](MutableImage& m) { block(m).toolNamespace = t("MCP"); }, Verdict::Task7},
      {"a decision in capitals", [&](MutableImage& m) { block(m).decision = t("Allow"); }, Verdict::Task7},
      {"an unknown decision source", [&](MutableImage& m) { block(m).source = t("guess"); }, Verdict::Task7},
      {"an unknown callback outcome", [&](MutableImage& m) { block(m).callbackOutcome = t("later"); }, Verdict::Task7},
  });
}

// Shows that the limits come from the Workbench at hand and not from constants: with titleBytes at
// 100, a title of 101 bytes is refused although the default limit admits 512.
TEST_F(InvariantsTest, TheLimitsAreTheWorkbenchsOwnRecord) {
  sample->wb->limits.titleBytes = 100;
  // SetUp has already taken the limits, and they are a copy, so the change above reaches run only
  // once they are built again.
  limits = buildHistoryLimits(*sample->wb);
  EXPECT_EQ(limits.titleBytes, 100u);
  EXPECT_EQ(limits.modelIdBytes, 256u);
  EXPECT_EQ(limits.workspaceRows, kWorkspaceRows);
  run({
      {"a title of 100 bytes", [](MutableImage& m) { m.task8().title = m.keep(std::string(100, 't')); }, Verdict::Pass},
      {"a title of 101 bytes", [](MutableImage& m) { m.task8().title = m.keep(std::string(101, 't')); }, Verdict::State},
  });
}

TEST_F(InvariantsTest, TheHeaderAndTheWorkspaces) {
  // Changes the root in the workspace and in task 7, which belongs to it. A task's root must equal
  // its workspace's byte for byte, so changing one side alone would be refused for the difference
  // and not for the form of the root.
  const auto root = [](MutableImage& m, std::string_view r) {
    m.workspaces[0].canonicalRoot = t(r);
    m.task7().workspaceRoot = t(r);
  };
  run({
      {"a root of /w", [&](MutableImage& m) { root(m, "/w"); }, Verdict::Pass},
      {"a relative root w/x", [&](MutableImage& m) { root(m, "w/x"); }, Verdict::State},
      {"a drive root", [&](MutableImage& m) { root(m, "C:\\w"); }, Verdict::State},
      {"an empty root", [&](MutableImage& m) { root(m, ""); }, Verdict::State},
      {"a task root of other case",
       [](MutableImage& m) { m.task7().workspaceRoot = t("/home/user/Project"); }, Verdict::State},
      {"a task epoch past its workspace's", [](MutableImage& m) { m.task7().workspaceEpoch = 3; }, Verdict::State},
      {"a task of an unknown workspace", [](MutableImage& m) { m.task7().workspaceId = 4; }, Verdict::State},
      {"two workspaces of one root",
       [](MutableImage& m) {
         m.workspaces[1].canonicalRoot = m.workspaces[0].canonicalRoot;
         // Task 8 follows its workspace to the new root, so the task still agrees with it and the
         // shared root is the broken rule.
         m.task8().workspaceRoot = m.workspaces[0].canonicalRoot;
       },
       Verdict::State},
      {"a manual workspace without recent order", [](MutableImage& m) { m.workspaces[0].recentOrder = 0; }, Verdict::State},
      {"a visible automatic workspace", [](MutableImage& m) { m.workspaces[1].visible = 1; }, Verdict::State},
      {"an automatic workspace in the recent order", [](MutableImage& m) { m.workspaces[1].recentOrder = 1; }, Verdict::State},
      {"an automatic workspace named by two tasks",
       [](MutableImage& m) {
         // Id, epoch and root move together, so task 7 fits workspace 5 in every respect. What
         // fails is that task 8 already names this automatic workspace.
         m.task7().workspaceId = 5;
         m.task7().workspaceEpoch = 1;
         m.task7().workspaceRoot = m.workspaces[1].canonicalRoot;
       },
       Verdict::State},
      {"an automatic workspace named by none",
       [](MutableImage& m) {
         // Task 8 moves to workspace 3 with a matching epoch and root, which leaves the automatic
         // workspace 5 without a task. With the case before, this fixes the number of tasks naming
         // an automatic workspace at exactly one.
         m.task8().workspaceId = 3;
         m.task8().workspaceEpoch = 2;
         m.task8().workspaceRoot = m.workspaces[0].canonicalRoot;
       },
       Verdict::State},
      {"a task failing next to a broken workspace rule",
       [](MutableImage& m) {
         // Two rules are broken at once, and a recent order of 0 alone would be a State refusal.
         // Task 7 is expected because all tasks are checked before the workspaces.
         m.workspaces[0].recentOrder = 0;
         m.run12().outcome = t("completed");
       },
       Verdict::Task7},
      {"a next workspace id not above every id", [](MutableImage& m) { m.image.nextWorkspaceId = 5; }, Verdict::State},
      {"a next workspace recent order not above every order",
       [](MutableImage& m) { m.image.nextWorkspaceRecentOrder = m.workspaces[0].recentOrder; }, Verdict::State},
      {"a next task recent order not above every order", [](MutableImage& m) { m.image.nextTaskRecentOrder = 11; }, Verdict::State},
      {"a next task id of 0", [](MutableImage& m) { m.image.nextTaskId = 0; }, Verdict::State},
      {"a duplicate task id", [](MutableImage& m) { m.task8().id = 7; }, Verdict::State},
      {"full access mode with the approval profile",
       [](MutableImage& m) { m.image.defaultApprovalMode = t("full_access"); }, Verdict::State},
      {"full access mode and profile",
       [](MutableImage& m) {
         // Full access as the mode requires full access as the profile too; the case before
         // changes the mode alone and is refused.
         m.image.defaultApprovalMode = t("full_access");
         m.image.defaultPermissionProfile = t("full_access");
       },
       Verdict::Pass},
      {"no mode", [](MutableImage& m) { m.image.defaultApprovalMode = {}; }, Verdict::Pass},
      {"an unknown mode", [](MutableImage& m) { m.image.defaultApprovalMode = t("auto"); }, Verdict::State},
      {"an unknown profile without a mode",
       [](MutableImage& m) {
         // With no mode there is nothing for the profile to agree with, yet it must still be a
         // known word.
         m.image.defaultApprovalMode = {};
         m.image.defaultPermissionProfile = t("open");
       },
       Verdict::State},
  });
}

// Where a zero is reported depends on who checks it. Runs, tool rows, UI entries, compacts and the
// active operation belong to the task's own check and give Task7; the task's own record fields,
// the workspaces and the header give State.
TEST_F(InvariantsTest, IdsCountersAndOrdersAreNeverZero) {
  run({
      {"run id", [](MutableImage& m) { m.run12().id = 0; }, Verdict::Task7},
      {"run generation", [](MutableImage& m) { m.run12().generation = 0; }, Verdict::Task7},
      {"run execution generation", [](MutableImage& m) { m.run12().executionGeneration = 0; }, Verdict::Task7},
      {"next activity order", [](MutableImage& m) { m.run12().nextActivityOrder = 0; }, Verdict::Task7},
      {"tool row order", [](MutableImage& m) { m.tools[0].order = 0; }, Verdict::Task7},
      {"ui request id", [](MutableImage& m) { m.ui[3].requestId = 0; }, Verdict::Task7},
      {"ui order", [](MutableImage& m) { m.ui[3].order = 0; }, Verdict::Task7},
      {"compact id", [](MutableImage& m) { m.compacts[0].id = 0; }, Verdict::Task7},
      {"active operation id", [](MutableImage& m) { m.task7().activeOperation.id = 0; }, Verdict::Task7},
      {"task id", [](MutableImage& m) { m.task8().id = 0; }, Verdict::State},
      {"task recent order", [](MutableImage& m) { m.task8().recentOrder = 0; }, Verdict::State},
      {"binding epoch", [](MutableImage& m) { m.task8().binding.epoch = 0; }, Verdict::State},
      {"binding execution generation", [](MutableImage& m) { m.task8().binding.executionGeneration = 0; }, Verdict::State},
      {"workspace id", [](MutableImage& m) { m.workspaces[0].id = 0; }, Verdict::State},
      {"workspace epoch", [](MutableImage& m) { m.workspaces[0].epoch = 0; }, Verdict::State},
      {"next workspace recent order", [](MutableImage& m) { m.image.nextWorkspaceRecentOrder = 0; }, Verdict::State},
  });
}

TEST(ChangeIds, AreChangeTaskGenerationOrderWithoutLeadingZeros) {
  // Exactly the longest id: 7 bytes of "change-", three numbers of up to 20 digits and 2 dashes
  // make 69. There is no room for a terminating zero, so the text must be read with the returned
  // length.
  char buf[69];
  const std::size_t n = formatChangeId(buf, 7, 12, 3);
  EXPECT_EQ(std::string_view(buf, n), "change-7-12-3");
  const std::size_t longest = formatChangeId(buf, UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(longest, 7u + 3 * 20 + 2);
  EXPECT_TRUE(matchesChangeId(t("change-7-12-3"), 7, 12, 3));
  // The id is compared with the one canonical spelling, so 03 does not match order 3 although the
  // number is the same.
  EXPECT_FALSE(matchesChangeId(t("change-7-12-03"), 7, 12, 3));
  EXPECT_FALSE(matchesChangeId({}, 7, 12, 3));
}

// The rejection lines as the application writes them to standard error, read from a child.
TEST(InvariantLog, RejectionsAreLoggedAsOneErrorLineEach) {
  // Runs the disabled test below in a child process and reads its standard error. A find result of
  // 0 means the output begins with these two lines in this order; anything after them is
  // tolerated.
  auto child = testing_child::runChildTest("InvariantLogChild.DISABLED_RejectTaskThenState");
  EXPECT_EQ(child.err.find("error: Task history invariant rejected scope=task entity_id=7 code=invalid_task_record\n"
                           "error: Task history invariant rejected scope=state entity_id=0 code=invalid_workbench_state\n"),
            0u)
      << child.err;
}

// The DISABLED_ prefix keeps GoogleTest from running this in a normal pass. It exists to produce
// the two error lines that the test above compares, so a change here must be matched there.
TEST(InvariantLogChild, DISABLED_RejectTaskThenState) {
  auto sample = testing_sample::makeSampleWorkbench(systemStateAllocator());
  sample->task7().title = sample->keep("first task");
  const HistoryLimits limits = buildHistoryLimits(*sample->wb);
  // A failing task: its running Run without an active operation.
  sample->task7().activeOperationKind = 0;
  auto image = buildTaskHistoryImage(*sample->wb);
  ASSERT_TRUE(image.has_value());
  logInvariantRejection(validateWorkbenchImage(*image, limits));
  // Released before image is assigned again below, since the second build would otherwise replace
  // the only handle to the first one.
  freeWorkbenchImage(*image);
  // An automatic workspace named by two tasks.
  sample->task7().activeOperationKind = 1;
  // With the active operation back in place task 7 passes its own check, so validation goes on to
  // the workspace rules. Id, epoch and root change together, leaving the sharing of an automatic
  // workspace as the broken rule.
  sample->task7().workspaceId = 5;
  sample->task7().workspaceEpoch = 1;
  sample->task7().workspaceRoot = sample->wb->workspaces[4].canonicalRoot;
  image = buildTaskHistoryImage(*sample->wb);
  ASSERT_TRUE(image.has_value());
  const InvariantResult verdict = validateWorkbenchImage(*image, limits);
  ASSERT_EQ(verdict.rejected, 1);
  // The result holds plain numbers and no pointer into the image, so it could also be logged after
  // the image is freed.
  logInvariantRejection(verdict);
  freeWorkbenchImage(*image);
}

}  // namespace
}  // namespace app
