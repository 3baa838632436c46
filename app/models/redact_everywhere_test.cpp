// The masking pass over texts the other tests leave clean: each field of a tool row, a file
// change and a UI-history entry on its own, the pending permission's four texts (not its
// digest), the provisional pieces, a waiting title, a task's root and model, a skill input's
// arguments and the scheduled tasks, masked with the given secret.
#include "app/models/redact_everywhere.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/secret_masking.h"

namespace app {
namespace {

constexpr std::string_view kSecret = "tok-5ecret-77";

class RedactFields : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    texts_.reserve(128);
  }
  void TearDown() override {
    for (TaskSlot& slot : wb_->tasks) slot = TaskSlot{};
    releaseKnownSecretRecord(*wb_);
  }
  // A text the test owns: "<prefix><secret>" or the clean prefix alone.
  ByteText text(std::string_view prefix, bool withSecret = true) {
    texts_.push_back(std::string(prefix) + (withSecret ? std::string(kSecret) : std::string()));
    return byteText(texts_.back());
  }
  static std::string masked(std::string_view prefix) { return std::string(prefix) + std::string(kSecret.size(), '*'); }

  std::unique_ptr<Workbench> wb_;
  std::vector<std::string> texts_;
};

// One tool row, file change and history entry per field, so that a field left out of the walk
// leaves its row clean and unflagged.
TEST_F(RedactFields, EachFieldOfARowIsMaskedAndFlagsItsRow) {
  constexpr int kToolFields = 5;
  std::vector<ToolRow> tools(kToolFields + 2);
  ByteText ToolRow::*toolFields[kToolFields] = {&ToolRow::id, &ToolRow::name, &ToolRow::input, &ToolRow::progress,
                                                &ToolRow::content};
  for (int f = 0; f < kToolFields; ++f) {
    tools[f].present = 1;
    for (int g = 0; g < kToolFields; ++g) tools[f].*toolFields[g] = text("t", f == g);
  }
  // A row whose only secret is one file reference's locator; a row that is not present.
  std::vector<FileRef> refs(2);
  for (FileRef& r : refs) {
    r.id = text("id", false);
    r.title = text("ti", false);
    r.displayPath = text("p", false);
    r.kind = text("k", false);
    r.locator = text("l", false);
  }
  refs[1].locator = text("loc ");
  tools[kToolFields].present = 1;
  tools[kToolFields].fileRefs = List<FileRef>{refs.data(), 2};
  tools[kToolFields + 1].name = text("absent ");

  std::vector<FileChange> changes(4);
  for (FileChange& c : changes) {
    c.present = 1;
    c.id = text("c", false);
    c.displayPath = text("d", false);
  }
  changes[0].id = text("id ");
  changes[1].displayPath = text("path ");
  changes[2].fromDisplayPath = text("from ");
  // changes[3]: clean, no earlier path.

  std::vector<RunSlot> runs(2);
  RunSlot& run = runs[0];
  run.present = 1;
  run.tools = List<ToolRow>{tools.data(), tools.size()};
  run.fileChanges = List<FileChange>{changes.data(), changes.size()};
  // The pending permission: its four texts, not the digest kept after them.
  run.projection.hasProvenance = 1;
  PermissionProvenanceRecord& p = run.projection.provenance;
  const std::string permissionText = "perm " + std::string(kSecret);
  for (int i = 0; i < 5; ++i) {
    std::memcpy(p.texts[i], permissionText.data(), permissionText.size());
    p.lengths[i] = permissionText.size();
  }
  // The provisional text's two pieces: only the first holds the secret.
  std::string segment = "seg " + std::string(kSecret);
  std::string carry = "carry";
  run.projection.segmentText.buffer = StateBuffer{segment.data(), segment.size(), segment.size()};
  run.projection.carryText.buffer = StateBuffer{carry.data(), carry.size(), carry.size()};
  // A generated title that is ready.
  std::string readyTitle = "title " + std::string(kSecret);
  run.worker.title = readyTitle.data();
  run.worker.titleLength = readyTitle.size();
  run.worker.titlePresent.store(1);
  run.worker.titleState.store(3);
  // A second run whose title is still being generated: the worker may be writing it.
  std::string pendingTitle = "title " + std::string(kSecret);
  runs[1].present = 1;
  runs[1].worker.title = pendingTitle.data();
  runs[1].worker.titleLength = pendingTitle.size();
  runs[1].worker.titlePresent.store(1);
  runs[1].worker.titleState.store(2);

  TaskSlot& task = wb_->tasks[1];
  task.present = 1;
  task.title = text("clean title", false);
  task.workspaceRoot = text("/w/");
  task.model = text("m-");
  task.runs = List<RunSlot>{runs.data(), runs.size()};
  // History: one entry per field; one past the count is not looked at.
  UiHistoryRing& ring = task.uiHistory;
  ring.count = 5;
  for (std::uint8_t i = 0; i < 6; ++i) {
    UiHistoryEntry& e = ring.entries[i];
    e.detail = text("det", false);
    e.agentRequestId = text("ar", false);
    e.reviewReason = text("rr", false);
  }
  ring.entries[0].agentRequestId = text("agent ");
  ring.entries[1].reviewReason = text("review ");
  ring.entries[2].hasPermission = 1;
  ring.entries[2].permission.toolBinding = text("binding ");
  ring.entries[3].hasPermission = 1;
  ring.entries[3].permission.requestId = text("req ");
  ring.entries[3].permission.matchedRuleId = text("rule ");
  ring.entries[3].permission.toolName = text("tool ");
  // entries[4]: clean. entries[5]: past the count.
  ring.entries[5].detail = text("outside ");

  redactSecretEverywhere(*wb_, kSecret);

  for (int f = 0; f < kToolFields; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ((tools[f].*toolFields[f]).view(), masked("t"));
    EXPECT_EQ(tools[f].redacted, 1);
  }
  EXPECT_EQ(refs[1].locator.view(), masked("loc "));
  EXPECT_EQ(tools[kToolFields].redacted, 1);
  EXPECT_EQ(tools[kToolFields + 1].name.view(), "absent " + std::string(kSecret)) << "an absent row is skipped";
  EXPECT_EQ(tools[kToolFields + 1].redacted, 0);

  EXPECT_EQ(changes[0].id.view(), masked("id "));
  EXPECT_EQ(changes[1].displayPath.view(), masked("path "));
  EXPECT_EQ(changes[2].fromDisplayPath.view(), masked("from "));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(changes[c].redacted, 1) << c;
  EXPECT_EQ(changes[3].redacted, 0);

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string_view(p.texts[i], p.lengths[i]), masked("perm ")) << i;
  }
  EXPECT_EQ(std::string_view(p.texts[4], p.lengths[4]), permissionText) << "the digest is no shown text";
  EXPECT_EQ(segment, masked("seg "));
  EXPECT_EQ(run.projection.segmentRedacted, 1);
  EXPECT_EQ(run.projection.carryRedacted, 0);
  EXPECT_EQ(readyTitle, masked("title "));
  EXPECT_EQ(run.worker.titleRedacted, 1);
  EXPECT_EQ(pendingTitle, "title " + std::string(kSecret));
  EXPECT_EQ(runs[1].worker.titleRedacted, 0);

  EXPECT_EQ(task.workspaceRoot.view(), masked("/w/"));
  EXPECT_EQ(task.model.view(), masked("m-"));
  EXPECT_EQ(task.titleRedacted, 0) << "the root and the model flag nothing";

  EXPECT_EQ(ring.entries[0].agentRequestId.view(), masked("agent "));
  EXPECT_EQ(ring.entries[1].reviewReason.view(), masked("review "));
  EXPECT_EQ(ring.entries[2].permission.toolBinding.view(), masked("binding "));
  EXPECT_EQ(ring.entries[3].permission.requestId.view(), masked("req "));
  EXPECT_EQ(ring.entries[3].permission.matchedRuleId.view(), masked("rule "));
  EXPECT_EQ(ring.entries[3].permission.toolName.view(), masked("tool "));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.entries[i].redacted, 1) << i;
  EXPECT_EQ(ring.entries[4].redacted, 0);
  EXPECT_EQ(ring.entries[5].detail.view(), "outside " + std::string(kSecret));
  EXPECT_EQ(ring.entries[5].redacted, 0);
}

// A queued skill input: its id, catalog revision, names and each argument value; the flag once.
TEST_F(RedactFields, AQueuedSkillInputsTextsAndArgumentsAreMasked) {
  TaskSlot& task = wb_->tasks[0];
  task.present = 1;
  QueuedInput& q = task.queuedInput;
  q.present = 1;
  q.kind = 1;
  q.text = text("skill", false);
  q.catalogRevision = text("rev", false);
  q.invocationName = text("inv", false);
  q.displayName = text("name", false);
  std::vector<ByteText> arguments = {text("a0", false), text("a1 ")};
  q.arguments = arguments.data();
  q.argumentCount = arguments.size();
  redactSecretEverywhere(*wb_, kSecret);
  EXPECT_EQ(arguments[1].view(), masked("a1 "));
  EXPECT_EQ(q.redacted, 1);

  // Each of the other texts on its own.
  ByteText QueuedInput::*fields[] = {&QueuedInput::text, &QueuedInput::catalogRevision, &QueuedInput::invocationName,
                                     &QueuedInput::displayName};
  for (auto field : fields) {
    q.redacted = 0;
    q.*field = text("f ");
    redactSecretEverywhere(*wb_, kSecret);
    EXPECT_EQ((q.*field).view(), masked("f "));
    EXPECT_EQ(q.redacted, 1);
  }
}

// A Run's skill input: its id, catalog revision, names and each argument value, each on its own
// flags the input; and the provisional text's second piece flags itself, not the first.
TEST_F(RedactFields, ARunsSkillInputAndItsSecondProvisionalPieceAreMaskedAndFlagged) {
  ByteText RunInput::*fields[] = {&RunInput::skillId, &RunInput::catalogRevision, &RunInput::invocationName,
                                  &RunInput::displayName, nullptr};
  for (auto field : fields) {
    SCOPED_TRACE(field == nullptr ? "an argument value" : "a skill field");
    std::vector<ByteText> values = {text("v0", false), text("v1 ", field == nullptr)};
    std::string segment = "seg";
    std::string carry = "carry " + std::string(kSecret);
    std::vector<RunSlot> runs(1);
    RunSlot& run = runs[0];
    run.present = 1;
    run.input.kind = 1;
    for (auto f : fields) {
      if (f != nullptr) run.input.*f = text("f ", f == field);
    }
    run.input.argumentValues = List<ByteText>{values.data(), values.size()};
    run.projection.segmentText.buffer = StateBuffer{segment.data(), segment.size(), segment.size()};
    run.projection.carryText.buffer = StateBuffer{carry.data(), carry.size(), carry.size()};
    TaskSlot& task = wb_->tasks[0];
    task = TaskSlot{};
    task.present = 1;
    task.runs = List<RunSlot>{runs.data(), runs.size()};

    redactSecretEverywhere(*wb_, kSecret);

    if (field != nullptr) {
      EXPECT_EQ((run.input.*field).view(), masked("f "));
    } else {
      EXPECT_EQ(values[1].view(), masked("v1 "));
    }
    EXPECT_EQ(run.input.redacted, 1);
    EXPECT_EQ(carry, masked("carry "));
    EXPECT_EQ(run.projection.carryRedacted, 1);
    EXPECT_EQ(run.projection.segmentRedacted, 0);
    task = TaskSlot{};
  }
}

// A multimodal input by what its parts say: an attachment whose name holds the secret is masked
// and flags itself and the input; one flagged before the pass flags the input although nothing
// of it changes now; a clean input with clean attachments stays unflagged.
TEST_F(RedactFields, AMultimodalInputIsFlaggedByItsTextAndItsAttachments) {
  struct Case {
    const char* what;
    bool textHolds, nameHolds, flaggedBefore;
    std::uint8_t attachmentAfter, inputAfter;
  } cases[] = {
      {"a clean input", false, false, false, 0, 0},
      {"the text holds it", true, false, false, 0, 1},
      {"an attachment's name holds it", false, true, false, 1, 1},
      {"an attachment flagged before the pass", false, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RunAttachment> attachments(2);
    attachments[0].displayName = text("clean.png", false);
    attachments[1].displayName = text("shot ", c.nameHolds);
    attachments[1].redacted = c.flaggedBefore ? 1 : 0;
    std::vector<RunSlot> runs(1);
    runs[0].present = 1;
    runs[0].input.kind = 2;
    runs[0].input.text = text("look ", c.textHolds);
    runs[0].input.attachments = List<RunAttachment>{attachments.data(), attachments.size()};
    TaskSlot& task = wb_->tasks[0];
    task = TaskSlot{};
    task.present = 1;
    task.runs = List<RunSlot>{runs.data(), runs.size()};

    redactSecretEverywhere(*wb_, kSecret);

    EXPECT_EQ(runs[0].input.text.view(), c.textHolds ? masked("look ") : std::string("look "));
    EXPECT_EQ(attachments[1].displayName.view(), c.nameHolds ? masked("shot ") : std::string("shot "));
    EXPECT_EQ(attachments[0].redacted, 0);
    EXPECT_EQ(attachments[1].redacted, c.attachmentAfter);
    EXPECT_EQ(runs[0].input.redacted, c.inputAfter);
    task = TaskSlot{};
  }
}

// The scheduled tasks are masked with the given secret: title and input with their flags, the
// model id without one; the source id is not a masked text.
TEST_F(RedactFields, ScheduledTasksAreMaskedWithTheGivenSecret) {
  auto stores = std::make_unique<ComposedStores>();
  wb_->stores = stores.get();
  auto list = createScheduledTaskList(systemStateAllocator());
  ASSERT_TRUE(list.has_value());
  stores->scheduledTasks.list = *list;
  const std::string title = "report " + std::string(kSecret);
  const std::string model = "model-" + std::string(kSecret);
  const std::string input = "clean input";
  const std::string source = "custom_provider:" + std::string(kSecret);
  ScheduledTaskRow row;
  row.id = 1;
  row.epoch = 1;
  row.title = title;
  row.sourceId = source;
  row.modelId = model;
  row.sourceGeneration = 1;
  row.selectionRevision = 1;
  row.input = input;
  row.recurrence = ScheduledRecurrence{kRecurrenceInterval, 1'700'000'000, 60};
  row.nextRun = OptionalU64{1'700'000'060, 1};
  row.enabled = 1;
  row.health = kScheduledReady;
  ASSERT_TRUE(insertScheduledTask(stores->scheduledTasks.list, row).has_value());
  row.id = 2;
  row.title = input;
  row.input = title;
  ASSERT_TRUE(insertScheduledTask(stores->scheduledTasks.list, row).has_value());

  // An empty secret changes nothing, even where a text holds a secret the application knows.
  std::memcpy(wb_->knownSecrets.primary, kSecret.data(), kSecret.size());
  wb_->knownSecrets.primaryLength = kSecret.size();
  redactSecretEverywhere(*wb_, "");
  const ScheduledTaskRecord* r = stores->scheduledTasks.list.records;
  EXPECT_EQ(r[0].title.view(), title);
  EXPECT_EQ(r[0].titleRedacted, 0);
  EXPECT_EQ(r[1].input.view(), title);
  EXPECT_EQ(r[1].inputRedacted, 0);
  wb_->knownSecrets.primaryLength = 0;

  redactSecretEverywhere(*wb_, kSecret);
  EXPECT_EQ(r[0].title.view(), masked("report "));
  EXPECT_EQ(r[0].titleRedacted, 1);
  EXPECT_EQ(r[0].input.view(), input);
  EXPECT_EQ(r[0].inputRedacted, 0);
  EXPECT_EQ(r[0].modelId.view(), masked("model-"));
  EXPECT_EQ(r[0].sourceId.view(), source);
  EXPECT_EQ(r[1].title.view(), input);
  EXPECT_EQ(r[1].titleRedacted, 0);
  EXPECT_EQ(r[1].input.view(), masked("report "));
  EXPECT_EQ(r[1].inputRedacted, 1);
  destroyScheduledTaskList(stores->scheduledTasks.list);
  wb_->stores = nullptr;
}

}  // namespace
}  // namespace app
