/*
 * Checks the switch decision, the mode and refusal words, and the reply text. The decision test is
 * a table: each row starts from a task and facts with which a switch succeeds, may change some
 * values, and compares the resulting revision or error. Rows that break two rules at once pin
 * which check comes first, since the refusal word depends on it. The reply test compares whole
 * JSON strings and tries one buffer of exactly the needed size and one a byte smaller.
 */
#include "app/tasks/runtime/approval_mode.h"

#include <limits>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Facts with which a manual task that has no session can switch to any mode. The facts not set
// here have to stay 0 for that: shutdown, configuration mismatch and worker availability each
// refuse when they are set.
ApprovalModeFacts openFacts() {
  ApprovalModeFacts f;
  f.admission.facts[kFactTaskStoreWritable] = 1;
  f.admission.facts[kFactRunHostOpen] = 1;
  f.admission.facts[kFactWorkspaceMatches] = 1;
  f.admission.facts[kFactWorkspaceEpochCurrent] = 1;
  f.admission.facts[kFactWorkspaceKnown] = 1;
  return f;
}

// A session the decision takes as open: attached and not closing (the slot is never read).
void openSession(TaskSlot& task) {
  // Only the address matters, as a non-null slot; being static, it outlives the tasks that point
  // to it.
  static int slot;
  task.session.slot = reinterpret_cast<TaskSessionSlot*>(&slot);
  task.session.kind = 0;
}

TEST(ApprovalModeState, TheChecksInTheirOrder) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas below cannot capture; what they may change comes in
    // by reference. epoch and revision are the values the caller expects, apart from those the
    // task holds.
    void (*edit)(TaskSlot&, ApprovalModeFacts&, std::uint64_t& epoch, std::uint64_t& revision);
    ApprovalMode target;
    // A value means the switch is possible and gives that revision; an error is the refusal
    // expected.
    std::expected<std::uint64_t, Error> want;
  };
  using E = std::unexpected<Error>;
  auto none = [](TaskSlot&, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) {};
  // The base task has epoch 1, revision 1, mode manual and no session. A real switch therefore
  // gives 2, and asking for manual gives 1. Rows with target Manual that want an error show which
  // checks apply even when nothing would change.
  const Case cases[] = {
      {"a change", none, ApprovalMode::AutoReview, 2u},
      {"the current mode changes nothing", none, ApprovalMode::Manual, 1u},
      {"full access", none, ApprovalMode::FullAccess, 2u},
      {"a wrong revision, even for the current mode",
       [](TaskSlot&, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) { r = 2; }, ApprovalMode::Manual,
       E(Error::ApprovalRevisionMismatch)},
      {"revision 0", [](TaskSlot&, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) { r = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalRevisionMismatch)},
      // A task not bound yet, or never revised, offers no switch (the snapshot asks with the
      // task's own values).
      {"a task of binding epoch 0",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t& e, std::uint64_t&) { t.bindingEpoch = e = 0; },
       ApprovalMode::Manual, E(Error::BindingEpochMismatch)},
      {"a task of approval revision 0",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) { t.approvalRevision = r = 0; },
       ApprovalMode::Manual, E(Error::ApprovalRevisionMismatch)},
      {"a wrong epoch before a wrong revision",
       [](TaskSlot&, ApprovalModeFacts&, std::uint64_t& e, std::uint64_t& r) {
         // Both differ from the task's 1 and 1; the epoch decides, so the caller hears
         // stale_binding and not stale_revision.
         e = 2;
         r = 5;
       },
       ApprovalMode::AutoReview, E(Error::BindingEpochMismatch)},
      {"a pending change", [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.pendingChange = true; },
       ApprovalMode::Manual, E(Error::TaskBusy)},
      {"an unknown interaction",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.permissionInteraction = 2; },
       ApprovalMode::AutoReview, E(Error::UnsupportedPermissionProfile)},
      {"archived", [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.archived = 1; },
       ApprovalMode::Manual, E(Error::TaskClosing)},
      {"being deleted", [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.deletionState = 1; },
       ApprovalMode::AutoReview, E(Error::TaskClosing)},
      {"close requested", [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.closeRequested = 1; },
       ApprovalMode::AutoReview, E(Error::TaskClosing)},
      {"a stopped worker pool still answers the current mode",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.workerPoolStopped = true; },
       ApprovalMode::Manual, 1u},
      {"a stopped worker pool", [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.workerPoolStopped = true; },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"a compaction running",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.activeOperationKind = 2; },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"shutting down",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactShuttingDown] = 1; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"the store cannot take a write",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactTaskStoreWritable] = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"no session and a busy worker",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactWorkerAvailability] = 3; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"no session and a worker state in the third bit",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactWorkerAvailability] = 4; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"no run host for a change to full access",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactRunHostOpen] = 0; },
       ApprovalMode::FullAccess, E(Error::ApprovalUnavailable)},
      {"seven other changes pending",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.pendingChangesElsewhere = 7; },
       ApprovalMode::AutoReview, 2u},
      {"a ninth change",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.pendingChangesElsewhere = 8; },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"the review generation exhausted",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.review.generationExhausted = 1; },
       ApprovalMode::AutoReview, E(Error::ReviewGenerationExhausted)},
      {"the review generation exhausted, to full access",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.review.generation = kMax; },
       ApprovalMode::FullAccess, 2u},
      {"a closing session", [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.sessionClosing = 1; },
       ApprovalMode::AutoReview, E(Error::TaskClosing)},
      {"a pending change before an unsupported interaction",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // Alone this gives TaskBusy and the next line UnsupportedPermissionProfile; the pending
         // change is looked at first.
         f.pendingChange = true;
         t.permissionInteraction = 2;
       },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"an unsupported interaction before an archived task",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) {
         // 2 is the first value past noninteractive (1), the smallest that is refused.
         t.permissionInteraction = 2;
         t.archived = 1;
       },
       ApprovalMode::AutoReview, E(Error::UnsupportedPermissionProfile)},
      {"a noninteractive task", [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.permissionInteraction = 1; },
       ApprovalMode::AutoReview, 2u},
      {"a restore running",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.activeOperationKind = 3; },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"a Run running does not hold a change back",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.activeOperationKind = 1; },
       ApprovalMode::FullAccess, 2u},
      {"a compaction running before the admission facts",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // The operation check answers TaskBusy before the shutdown fact, which alone would give
         // ApprovalUnavailable, is read.
         t.activeOperationKind = 2;
         f.admission.facts[kFactShuttingDown] = 1;
       },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"the workspace differs",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactWorkspaceMatches] = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"the workspace epoch moved",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactWorkspaceEpochCurrent] = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"the workspace unknown",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactWorkspaceKnown] = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"no session and a configuration mismatch",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactConfigurationMismatch] = 1; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"no session and no run host",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) { f.admission.facts[kFactRunHostOpen] = 0; },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"an open session: a configuration mismatch and a busy worker do not count",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // With the session open the two facts below are skipped; without it each of them refuses,
         // as the rows above show.
         openSession(t);
         f.admission.facts[kFactConfigurationMismatch] = 1;
         // Sets all three bits the decision masks, where 3 or 4 already refuses a task without a
         // session.
         f.admission.facts[kFactWorkerAvailability] = 7;
       },
       ApprovalMode::AutoReview, 2u},
      {"an open session needs no run host between manual and auto_review",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // Without this line the missing run host would refuse, as in the row for no session and
         // no run host.
         openSession(t);
         f.admission.facts[kFactRunHostOpen] = 0;
       },
       ApprovalMode::AutoReview, 2u},
      {"an open session needs the run host to leave full access",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         openSession(t);
         // Makes the current mode FullAccess. The target is Manual, so it is the current side
         // alone that brings the run host in.
         t.permissionProfile = 1;
         f.admission.facts[kFactRunHostOpen] = 0;
       },
       ApprovalMode::Manual, E(Error::ApprovalUnavailable)},
      {"an open session needs the run host to enter full access",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // The counterpart from the target side: the current mode is manual and FullAccess is
         // asked for.
         openSession(t);
         f.admission.facts[kFactRunHostOpen] = 0;
       },
       ApprovalMode::FullAccess, E(Error::ApprovalUnavailable)},
      {"the admission facts before the ninth change",
       [](TaskSlot&, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // 8 others and this one make 9, over the limit of 8, which alone would be TaskBusy; the
         // store fact below is read earlier and decides.
         f.pendingChangesElsewhere = 8;
         f.admission.facts[kFactTaskStoreWritable] = 0;
       },
       ApprovalMode::AutoReview, E(Error::ApprovalUnavailable)},
      {"the ninth change before the exhausted review generation",
       [](TaskSlot& t, ApprovalModeFacts& f, std::uint64_t&, std::uint64_t&) {
         // The limit is checked before the review generation, so the answer is TaskBusy although
         // both refuse.
         f.pendingChangesElsewhere = 8;
         t.review.generationExhausted = 1;
       },
       ApprovalMode::AutoReview, E(Error::TaskBusy)},
      {"the review generation at its largest value",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t&) { t.review.generation = kMax; },
       ApprovalMode::AutoReview, E(Error::ReviewGenerationExhausted)},
      {"the exhausted review generation before the revision at its largest value",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) {
         // Both this and the largest revision refuse a switch to auto_review; the generation is
         // checked first.
         t.review.generationExhausted = 1;
         t.approvalRevision = kMax;
         // Has to follow the task's revision, or the row would stop at ApprovalRevisionMismatch
         // and not reach the checks it is about.
         r = kMax;
       },
       ApprovalMode::AutoReview, E(Error::ReviewGenerationExhausted)},
      {"the revision one below its largest value",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) {
         // The last revision that can still be raised: adding 1 gives kMax itself without
         // wrapping.
         t.approvalRevision = kMax - 1;
         r = kMax - 1;
       },
       ApprovalMode::FullAccess, kMax},
      {"the revision at its largest value, for the current mode",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) {
         // No new revision is needed for the current mode, so the largest value is returned as it
         // is.
         t.approvalRevision = kMax;
         r = kMax;
       },
       ApprovalMode::Manual, kMax},
      {"the revision at its largest value",
       [](TaskSlot& t, ApprovalModeFacts&, std::uint64_t&, std::uint64_t& r) {
         // Reaches the last check: everything before it passes, and only the addition would
         // overflow.
         t.approvalRevision = kMax;
         r = kMax;
       },
       ApprovalMode::AutoReview, E(Error::ApprovalRevisionExhausted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = std::make_unique<TaskSlot>();
    task->present = 1;
    task->id = 1;
    task->bindingEpoch = 1;
    task->approvalRevision = 1;
    ApprovalModeFacts facts = openFacts();
    std::uint64_t epoch = 1, revision = 1;
    // Runs after the defaults are set and before the call, so a row's values win over the
    // defaults.
    c.edit(*task, facts, epoch, revision);
    const auto got = approvalModeState(*task, epoch, revision, c.target, facts);
    // Cleared before the task is destroyed, since openSession leaves a pointer to an int there and
    // no real session.
    task->session.slot = nullptr;
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
    } else {
      EXPECT_THAT(got, ErrorIs(c.want.error()));
    }
  }
}

TEST(ApprovalModeState, ModesAndWords) {
  TaskSlot task;
  EXPECT_EQ(currentApprovalMode(task), ApprovalMode::Manual);
  task.permissionReviewDelegated = 1;
  EXPECT_EQ(currentApprovalMode(task), ApprovalMode::AutoReview);
  // The delegated byte is still 1 from the step before, so the next check also shows that full
  // access wins over it.
  task.permissionProfile = 1;
  EXPECT_EQ(currentApprovalMode(task), ApprovalMode::FullAccess);
  EXPECT_EQ(approvalModeFromWord("auto_review"), ApprovalMode::AutoReview);
  EXPECT_EQ(approvalModeFromWord("2"), ApprovalMode::FullAccess);
  // Words are matched exactly, capitals included, and 2 is the last number taken.
  EXPECT_EQ(approvalModeFromWord("Manual"), std::nullopt);
  EXPECT_EQ(approvalModeFromWord("3"), std::nullopt);
  EXPECT_EQ(approvalRefusalWord(Error::ApprovalRevisionMismatch), "stale_revision");
  EXPECT_EQ(approvalRefusalWord(Error::TaskClosing), "task_closed");
  EXPECT_EQ(approvalRefusalWord(Error::UnsupportedPermissionProfile), "unsupported_interaction");
  EXPECT_EQ(approvalRefusalWord(Error::OutOfMemory), "");
}

TEST(ApprovalModeReply, ShapesAndInconsistentResults) {
  // Room enough for the longest reply compared here, which is 100 bytes.
  char out[128];
  // Takes exactly the returned length, since the reply has no terminating zero. It reads out as it
  // is now, so it must run before the next reply overwrites the buffer.
  auto text = [&](auto r) { return std::string(out, *r); };
  auto accepted = writeApprovalModeReply(out, sizeof out, true, 1, 2, {});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(text(accepted), R"({"accepted":true,"taskId":"1","approvalRevision":"2","reason":null})");
  // The largest 64-bit number, 20 digits: it must come out whole, and in quotes, because a JSON
  // reader that keeps numbers as doubles would round it.
  auto refused = writeApprovalModeReply(out, sizeof out, false, 18446744073709551615u, std::nullopt, "stale_revision");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(text(refused),
            R"({"accepted":false,"taskId":"18446744073709551615","approvalRevision":null,"reason":"stale_revision"})");
  // These three are refused before anything is written, so the buffer size plays no part.
  EXPECT_THAT(writeApprovalModeReply(out, sizeof out, true, 1, std::nullopt, {}),
              ErrorIs(Error::InvalidTaskApprovalModeResult));
  EXPECT_THAT(writeApprovalModeReply(out, sizeof out, true, 1, 2, "busy"), ErrorIs(Error::InvalidTaskApprovalModeResult));
  EXPECT_THAT(writeApprovalModeReply(out, sizeof out, false, 1, std::nullopt, {}),
              ErrorIs(Error::InvalidTaskApprovalModeResult));
  // The first piece alone is 26 bytes, so 20 are too few and nothing is copied.
  EXPECT_THAT(writeApprovalModeReply(out, 20, true, 1, 2, {}), ErrorIs(Error::NoSpaceLeft));
  // A buffer of exactly the reply's length takes it; one byte less does not.
  const std::string whole = R"({"accepted":false,"taskId":"7","approvalRevision":null,"reason":"busy"})";
  EXPECT_THAT(writeApprovalModeReply(out, whole.size(), false, 7, std::nullopt, "busy"), IsOkAndHolds(whole.size()));
  EXPECT_EQ(std::string(out, whole.size()), whole);
  // The reply is 71 bytes long. With 70, everything but the closing brace fits, so only the last
  // piece fails, and the partial text left in out is not a reply.
  EXPECT_THAT(writeApprovalModeReply(out, whole.size() - 1, false, 7, std::nullopt, "busy"),
              ErrorIs(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app
