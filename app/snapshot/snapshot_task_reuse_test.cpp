// Whole tasks' JSON kept between snapshot builds, over the stores' sample Workbench: after each
// kind of change to what a task is written from (its own fields, texts changed in place, its
// Runs, tool calls and compactions, the task list itself, the application's state, the clock of
// a running Run), the build through the kept tasks gives the document of a build without them,
// byte for byte, and the change shows.
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/snapshot_document.h"
#include "app/snapshot/snapshot_reuse.h"
#include "app/skills/skill_catalog.h"
#include "app/snapshot/task_member.h"
#include "app/stores/history_sample_test.h"

namespace app::snapshot {
namespace {

// A text's bytes, to change in place (the sample keeps its texts in strings of its own).
char* bytesOf(const ByteText& text) { return const_cast<char*>(text.data); }

class SnapshotTaskReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ci build writes each copied task again and stops the program when the two differ; here
    // the difference is to fail the test with the bytes shown.
    if (!saved_) {
      checking_ = snapshotTaskReuseCheck();
      saved_ = true;
    }
    setSnapshotTaskReuseCheck(false);
    state_.textReuse = SnapshotTextReuse{};
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    wb_ = sample_->wb.get();
    state_.workbench = wb_;
    // A skill catalog bound to task 7's session, its listing shown with the task.
    description_ = "reads the notes";
    skill_ = {};
    skill_.skillId = "skill.notes";
    skill_.invocationName = "notes";
    skill_.displayName = "Notes";
    skill_.description = description_;
    selection_ = {};
    selection_.revision = "rev-1";
    selection_.skills = &skill_;
    selection_.skillCount = 1;
    sample_->task7().skillSelection = &selection_;
    sample_->task7().skillSelectionRevision = 3;
    provisional_ = "still writing";
    state_.clockContext = &clockMs_;
    state_.clock = [](void* context) noexcept { return ClockReading{*static_cast<std::uint64_t*>(context), true}; };
  }
  void TearDown() override { setSnapshotTaskReuseCheck(checking_); }

  static std::string buildOf(SnapshotState& state) {
    std::vector<char> buffer(4u << 20);
    auto text = buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    return text ? std::string(*text) : std::string();
  }
  // The document through the kept tasks, which must be the document of a build without them.
  std::string build() {
    const std::string kept = buildOf(state_);
    SnapshotState fresh = state_;  // a copy keeps nothing
    EXPECT_EQ(fresh.textReuse.taskCount(), 0u);
    const std::string whole = buildOf(fresh);
    const auto differ = std::mismatch(kept.begin(), kept.end(), whole.begin(), whole.end());
    EXPECT_TRUE(kept == whole) << "the documents differ from byte " << (differ.first - kept.begin()) << ": "
                               << kept.substr(differ.first - kept.begin(), 120) << " against "
                               << whole.substr(differ.second - whole.begin(), 120);
    return kept;
  }
  std::size_t presentTasks() const {
    return static_cast<std::size_t>(
        std::count_if(std::begin(wb_->tasks), std::end(wb_->tasks), [](const TaskSlot& t) { return t.present != 0; }));
  }

  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  Workbench* wb_ = nullptr;
  SnapshotState state_;
  std::uint64_t clockMs_ = 5000;
  std::string description_;
  skills::SkillEntry skill_;
  skills::SkillCatalogCopy selection_;
  std::string provisional_;
  bool checking_ = false;
  bool saved_ = false;
};

TEST_F(SnapshotTaskReuseTest, AnUnchangedStateCopiesEveryTask) {
  const std::string first = build();
  ASSERT_GE(presentTasks(), 2u);
  EXPECT_EQ(state_.textReuse.tasksReused, 0u);
  EXPECT_EQ(state_.textReuse.tasksKept, presentTasks());
  EXPECT_EQ(build(), first);
  EXPECT_EQ(state_.textReuse.tasksReused, presentTasks());
  EXPECT_EQ(state_.textReuse.tasksKept, presentTasks());
  EXPECT_EQ(state_.textReuse.taskCount(), presentTasks());
  // A task deleted leaves the store with the build that no longer writes it.
  sample_->task8().present = 0;
  (void)build();
  EXPECT_EQ(state_.textReuse.taskCount(), presentTasks());
}

// Each change between two builds, one at a time on a fresh sample: the document after it is the
// uncached build's, differs from the one before it (the change shows), and the tasks it did not
// touch are still copied.
TEST_F(SnapshotTaskReuseTest, EachKindOfChangeGivesTheDocumentOfABuildWithoutTheKeptTasks) {
  struct Case {
    const char* name;
    std::function<void(testing_sample::SampleWorkbench&, Workbench&, std::uint64_t& clockMs)> change;
    bool othersCopied = true;  // false: the change is of every task (the application's state)
  };
  const std::vector<Case> cases = {
      {"a title changed in place", [](auto& s, auto&, auto&) { bytesOf(s.task7().title)[0] = 'T'; }},
      {"a title made longer", [](auto& s, auto&, auto&) { s.task7().title = s.keep("a longer title"); }},
      {"the workspace", [](auto& s, auto&, auto&) { s.task7().workspaceId = 5; }},
      {"the model changed in place", [](auto& s, auto&, auto&) { bytesOf(s.task7().model)[6] = 'L'; }},
      {"archived", [](auto& s, auto&, auto&) { s.task7().archived = 1; }},
      {"the permission profile", [](auto& s, auto&, auto&) { s.task7().permissionProfile = 1; }},
      {"the review delegated", [](auto& s, auto&, auto&) { s.task7().permissionReviewDelegated = 1; }},
      {"the MCP mode", [](auto& s, auto&, auto&) { s.task7().mcpMode = 0; }},
      {"the binding's epoch", [](auto& s, auto&, auto&) { s.task7().bindingEpoch = 5; }},
      {"an unseen completion",
       [](auto& s, auto&, auto&) {
         s.run(1).completionAbsorbed = 0;  // the newest finished Run the task took in is the completed 11
         s.task7().completionSeenRunId = {};
       }},
      {"an approval change pending",
       [](auto& s, auto&, auto&) {
         s.task7().approvalChange.present = 1;
         s.task7().approvalChange.identity = 4;
         s.task7().approvalChange.targetMode = 2;
       }},
      {"an answered request's detail changed in place",
       [](auto& s, auto&, auto&) { bytesOf(s.task7().uiHistory.entries[3].detail)[0] = 'r'; }},
      {"a Run's usage", [](auto& s, auto&, auto&) { s.run(0).usage.outputTokens = 201; }},
      {"a Run's answer changed in place", [](auto& s, auto&, auto&) { const_cast<char*>(s.run(0).assistant.data)[0] = 'l'; }},
      {"a Run's commentary cut moved",
       [](auto& s, auto&, auto&) {
         s.run(0).commentaryEnds.data[0] = 10;
         s.run(0).assistantOutputStart.value = 10;
       }},
      {"a tool call's content changed in place", [](auto& s, auto&, auto&) { bytesOf(s.run(0).tools[0].content)[0] = 'I'; }},
      {"a tool call's state", [](auto& s, auto&, auto&) { s.run(0).tools[0].state = 2; }},
      {"a Run's checkpoint failed",
       [](auto& s, auto&, auto&) {
         s.run(0).coverage = 0;
         s.run(0).followUp.resultTag = 1;
         s.run(0).followUp.failure = 2;
         s.run(0).followUp.state.store(4);
       }},
      {"a Run removed", [](auto& s, auto&, auto&) { s.run(1).present = 0; }},
      {"a compaction's phase", [](auto& s, auto&, auto&) { s.compacts[0].result.phase = 5; }},
      {"a context warning",
       [](auto& s, auto&, auto&) {
         s.task7().contextWarning.present = 1;
         s.task7().contextWarning.currentTokens = 9000;
       }},
      {"a running Run's clock",
       [](auto& s, auto&, auto& clockMs) {
         s.run(2).worker.startedMonotonicMs = {1000, 1};
         clockMs += 250;
       }},
      {"a bound skill's description changed in place", [this](auto&, auto&, auto&) { description_[0] = 'R'; }},
      {"a bound skill disabled", [this](auto&, auto&, auto&) { skill_.enabled = false; }},
      {"a running Run's provisional text",
       [this](auto& s, auto&, auto&) {
         s.run(2).projection.carryText.buffer = {provisional_.data(), provisional_.size(), provisional_.size()};
       }},
      {"a task deleted", [](auto& s, auto&, auto&) { s.task8().present = 0; }},
      {"a new task",
       [](auto& s, Workbench& w, auto&) {
         TaskSlot& added = w.tasks[7];
         added.present = 1;
         added.id = 20;
         added.recentOrder = 30;
         added.title = s.keep("a new task");
       }},
      {"the application shutting down", [](auto&, Workbench& w, auto&) { w.shuttingDown = 1; }, false},
  };
  // Without a secret the Runs' answers are written piece by piece; with the account's secret
  // set, as one masked write of each answer and its cuts.
  static char secret[] = "sk-task-reuse-0123456789";
  std::vector<std::pair<bool, const Case*>> runs;
  for (const bool masked : {false, true})
    for (const Case& c : cases) runs.emplace_back(masked, &c);
  for (const auto& [masked, kind] : runs) {
    const Case& c = *kind;
    SCOPED_TRACE(masked ? "masked" : "plain");
    SCOPED_TRACE(c.name);
    SetUp();
    if (masked) {
      wb_->knownSecrets.primary = secret;
      wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = sizeof secret - 1;
    }
    // Run 13 is the task's running Run: it reads the clock from here on in every case.
    sample_->run(2).worker.startedMonotonicMs = {1000, 1};
    const std::string before = build();
    ASSERT_EQ(build(), before);
    const std::uint64_t copied = state_.textReuse.tasksReused;
    ASSERT_EQ(copied, presentTasks());
    c.change(*sample_, *wb_, clockMs_);
    const std::string after = build();
    EXPECT_NE(after, before);
    if (c.othersCopied) {
      EXPECT_GE(state_.textReuse.tasksReused, copied + presentTasks() - 2) << "the untouched tasks are copied";
    }
    // And once more unchanged: copied again, the same bytes.
    EXPECT_EQ(build(), after);
  }
}

// A failed call's error detail comes from its content only in state 2; state 3 writes the same
// word ("failed") and no detail, so the state itself has to be in what the task is keyed by.
TEST_F(SnapshotTaskReuseTest, AFailedCallWhoseStateChangesButNotItsWordShowsItsDetailAsTheStateHasIt) {
  ToolRow& bash = sample_->run(0).tools[1];
  bash.content = sample_->keep(R"({"error":{"detail":"the build stopped"}})");
  bash.contentTruncated = 0;
  ASSERT_EQ(bash.state, 2u);
  const std::string before = build();
  ASSERT_NE(before.find("the build stopped\",\"input\""), std::string::npos);
  ASSERT_EQ(build(), before);
  bash.state = 3;
  const std::string after = build();
  EXPECT_NE(after, before);
}

// The skill listing writer the state hands on, replaced by another over the same context: each
// task's listing is the new writer's.
TEST_F(SnapshotTaskReuseTest, ATaskWrittenThroughAnotherListingWriterShowsThatWritersListing) {
  constexpr auto first = +[](void*, OutputSink& sink, const SkillListingView&) noexcept -> std::uint16_t {
    return sink.write("{\"first\":1}") ? 0 : errorNumber(Error::SnapshotTooLarge);
  };
  constexpr auto second = +[](void*, OutputSink& sink, const SkillListingView&) noexcept -> std::uint16_t {
    return sink.write("{\"second\":1}") ? 0 : errorNumber(Error::SnapshotTooLarge);
  };
  int context = 0;
  state_.skillListing = {&context, first};
  const std::string before = build();
  ASSERT_NE(before.find("\"skillCatalog\":{\"first\":1},\"lifecycle\""), std::string::npos);
  state_.skillListing = {&context, second};
  const std::string after = build();
  EXPECT_EQ(after.find("\"skillCatalog\":{\"first\":1}"), std::string::npos);
}

// The check the ci build makes of each copied task (written again, the two compared) against a
// worker that publishes between the rendering the copy was found by and that second write: here
// task 7's compaction starts as its listing is written, which only the check's write does. The
// copy was found by the state before, so the program goes on, and the next build shows the
// compaction running. A listing whose bytes change while what it is rendered from does not is a
// copy that differs from its task, and stops the program.
TEST_F(SnapshotTaskReuseTest, TheCopyCheckStopsOnlyForADifferenceTheStateDidNotMoveFor) {
  struct Moving {
    CompactionRow* row = nullptr;
    bool armed = false;
    int written = 0;
  };
  constexpr auto listing = +[](void* context, OutputSink& sink, const SkillListingView& view) noexcept -> std::uint16_t {
    auto& m = *static_cast<Moving*>(context);
    if (m.armed && view.revision == "rev-1") {
      m.armed = false;
      m.row->workerState.store(2);
    }
    ++m.written;
    return sink.write("{}") ? 0 : errorNumber(Error::SnapshotTooLarge);
  };
  CompactionRow& compaction = sample_->compacts[0];
  compaction.resultLatch.store(0);
  compaction.stopRequested = 0;
  compaction.workerState.store(1);
  Moving moving{&compaction};
  state_.skillListing = {&moving, listing};
  setSnapshotTaskReuseCheck(true);
  const std::string queued = buildOf(state_);
  ASSERT_NE(queued.find("\"phase\":\"queued\",\"cause\""), std::string::npos);
  moving.armed = true;
  const std::uint64_t copied = state_.textReuse.tasksReused;
  EXPECT_EQ(buildOf(state_), queued);
  EXPECT_FALSE(moving.armed) << "the copied task 7 was written again";
  EXPECT_EQ(state_.textReuse.tasksReused, copied + presentTasks());
  const std::string running = build();
  EXPECT_NE(running.find("\"phase\":\"compacting\",\"cause\""), std::string::npos);

  // A listing that answers otherwise each time over the same view.
  constexpr auto counting = +[](void* context, OutputSink& sink, const SkillListingView&) noexcept -> std::uint16_t {
    auto& m = *static_cast<Moving*>(context);
    const std::string text = "{\"written\":" + std::to_string(++m.written) + "}";
    return sink.write(text) ? 0 : errorNumber(Error::SnapshotTooLarge);
  };
  state_.skillListing = {&moving, counting};
  setSnapshotTaskReuseCheck(false);
  (void)buildOf(state_);
  setSnapshotTaskReuseCheck(true);
  EXPECT_DEATH((void)buildOf(state_), "a task copied from the store differs from the task written");
}

// The masking set the kept tasks were written under: a secret set between two builds masks the
// copied tasks' texts too, and forgotten shows them again.
TEST_F(SnapshotTaskReuseTest, ASecretSetBetweenBuildsMasksTheTasksWrittenBefore) {
  static char primary[] = "model-large";
  const std::string before = build();
  ASSERT_NE(before.find("model-large"), std::string::npos);
  wb_->knownSecrets.primary = primary;
  wb_->knownSecrets.primaryLength = wb_->knownSecrets.primaryCapacity = sizeof primary - 1;
  EXPECT_EQ(build().find("model-large"), std::string::npos);
  wb_->knownSecrets = {};
  EXPECT_EQ(build(), before);
}

// A store of tasks written with too little room keeps none of them; with room, every task is
// written whole.
TEST_F(SnapshotTaskReuseTest, ABuildThatRanOutOfRoomLeavesNoPartTaskToCopy) {
  const std::string whole = build();
  const std::size_t tasks = whole.find("\"tasks\":[");
  ASSERT_NE(tasks, std::string::npos);
  // Every place from the tasks' start to the end, some bytes apart: the rendering of the task
  // being written fits in some and not in others, and its JSON never does. Both tasks changed,
  // so that the build stops in a task it writes; the next build, with room, of the same state.
  const std::size_t step = std::max<std::size_t>(1, (whole.size() - tasks) / 150);
  for (std::size_t room = tasks; room < whole.size(); room += step) {
    SCOPED_TRACE(room);
    ++sample_->task7().recentOrder;
    ++sample_->task8().recentOrder;
    std::vector<char> small(room);
    EXPECT_FALSE(buildWorkbenchSnapshot(state_, small.data(), small.size()).has_value());
    EXPECT_NE(build(), whole);
  }
}

}  // namespace
}  // namespace app::snapshot
