#include "app/tasks/runtime/scheduler_callbacks.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(RecoverArguments, OnlyASingleStringMemberIsAccepted) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"expectedRevision":"7"})", true},
      {R"({"expectedRevision":"7","x":1})", false},
      {R"({"expectedRevision":7})", false},
      {R"({"expectedRevision":"7","expectedRevision":"8"})", false},
      {R"({"other":"7"})", false},
      {R"({})", false},
      {R"({"expectedRevision":"7"} x)", false},
      {R"(["7"])", false},
      {R"({"expectedRevision":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRecoverArguments(c.text, systemStateAllocator());
    EXPECT_EQ(r.has_value(), c.accepted);
    if (r) {
      EXPECT_EQ(r->view(), "7");
      freeRecoverArgument(*r);
    } else {
      EXPECT_EQ(r.error(), Error::InvalidBridgePayload);
    }
  }
  // 4,096 bytes are read, 4,097 refused.
  const std::string prefix = R"({"expectedRevision":")";
  std::string fits = prefix + std::string(4096 - prefix.size() - 2, '1') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  auto ok = parseRecoverArguments(fits, systemStateAllocator());
  ASSERT_TRUE(ok.has_value());
  freeRecoverArgument(*ok);
  std::string over = prefix + std::string(4096 - prefix.size() - 1, '1') + "\"}";
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_FALSE(parseRecoverArguments(over, systemStateAllocator()).has_value());
}

class LatestRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskSlot& t = wb_->tasks[3];
    t.present = 1;
    t.id = 9;
    t.runs = List<RunSlot>{runs_.get(), 4};
  }
  RunSlot& settled(std::size_t row, std::uint64_t id, std::uint8_t phase, std::uint8_t outcome, std::uint8_t cause,
                   bool causePresent) {
    RunSlot& r = runs_[row];
    r.present = 1;
    r.id = id;
    r.worker.finished = 1;
    RunCompletion c;
    c.present = 1;
    c.phase = phase;
    c.outcome = outcome;
    c.cause = cause;
    c.causePresent = causePresent ? 1 : 0;
    c.sessionClass = 1;
    EXPECT_TRUE(publishRunCompletion(r, 0, c));
    return r;
  }
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> runs_ = std::make_unique<RunSlot[]>(4);
};

TEST_F(LatestRunTest, TheHighestRunIdDecidesAndAFailedProjectionOverridesIt) {
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 0).kind, 1);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 10).kind, 1);
  settled(2, 1, 4, 0, 0, false);
  RunSlot& latest = settled(0, 2, 5, 1, 7, true);  // stopped on a required permission
  ScheduledRunState s = scheduledTaskRunState(*wb_, 9);
  EXPECT_EQ(s.kind, 2);
  EXPECT_EQ(s.waitingPermission, 1);
  EXPECT_EQ(s.outcome.terminalState, 5);
  EXPECT_EQ(s.outcome.sessionClass, 1);
  EXPECT_EQ(s.outcome.reportFlag, 0);
  latest.diagnosticTruncated = 1;
  latest.forcedCompletion = ForcedCompletion{1, 1};
  LatestRunOutcome o = latestRunOutcome(wb_->tasks[3].runs);
  EXPECT_EQ(o.terminalState, 8);
  EXPECT_EQ(o.outcome, 5);
  EXPECT_EQ(o.cause, 18);
  EXPECT_EQ(o.reportFlag, 1);
  EXPECT_EQ(o.sessionClass, 1);
  latest.forcedCompletion = ForcedCompletion{0, 1};
  o = latestRunOutcome(wb_->tasks[3].runs);
  EXPECT_EQ(o.outcome, 4);
  EXPECT_EQ(o.cause, 4);
  // A newer Run whose worker has not finished hides the older outcome.
  RunSlot& running = runs_[1];
  running.present = 1;
  running.id = 3;
  EXPECT_EQ(latestRunOutcome(wb_->tasks[3].runs).present, 0);
  EXPECT_EQ(scheduledTaskRunState(*wb_, 9).kind, 0);
}

}  // namespace
}  // namespace app
