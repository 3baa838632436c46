// The queued input behind a slowed Run through the router: queued, refused while occupied,
// started as the next Run by the pump, withdrawn, and held by a cancel.
#include "app/commands/queue_commands.h"

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/cancel_command.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/run_start.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::commands::road_test {
namespace {

class QueueRoad : public CommandRoad {
 protected:
  // A task whose Run 1 waits on a slowed provider reply.
  TaskSlot* taskWithSlowRun(std::chrono::milliseconds delay = std::chrono::milliseconds(1500)) {
    auto slow = testing_support::sseResponse(reply({"first"}));
    slow.headDelay = delay;
    provider_.enqueue("/v1/messages", slow);
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"second"})));
    TaskSlot* task = createTask();
    if (task == nullptr) return nullptr;
    EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
              router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
    return task;
  }
  static std::string queuePayload(std::string_view runId, std::string_view operationId, std::string_view text,
                                  std::string_view epoch = "1") {
    return "{\"taskId\":\"1\",\"runId\":\"" + std::string(runId) + "\",\"operationId\":\"" +
           std::string(operationId) + "\",\"expectedBindingEpoch\":\"" + std::string(epoch) +
           "\",\"input\":{\"kind\":\"text\",\"text\":\"" + std::string(text) + "\"}}";
  }
  static std::string queueReply(std::string_view operationId, bool accepted, std::string_view revision,
                                std::string_view reason) {
    return "{\"operationId\":\"" + std::string(operationId) + "\",\"taskId\":\"1\",\"accepted\":" +
           (accepted ? "true" : "false") + ",\"revision\":" + std::string(revision) + ",\"reason\":" +
           std::string(reason) + "}";
  }
};

TEST_F(QueueRoad, AQueuedInputStartsAsTheNextRunWhenTheFirstEnds) {
  TaskSlot* task = taskWithSlowRun();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-1", "next")),
            router_.ok(queueReply("op-1", true, "\"1\"", "null")));
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.text.view(), "next");
  // A second one is refused and the first stays.
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-2", "other")),
            router_.ok(queueReply("op-2", false, "null", "\"queue_occupied\"")));
  EXPECT_EQ(task->queuedInput.text.view(), "next");
  EXPECT_EQ(task->queuedInputResult.operationIdLength, 4);
  // An explicit run is refused while the input waits.
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "now")),
            router_.ok(R"({"accepted":false,"taskId":"1","runId":null,"reason":"queued_input_present"})"));

  ASSERT_TRUE(runFolded(*task, 1));
  ASSERT_TRUE(stepUntil([&] { return findRun(*task, 2) != nullptr; }, "the pump starting Run 2"));
  EXPECT_EQ(task->queuedInput.present, 0);
  ASSERT_TRUE(runFolded(*task, 2));
  EXPECT_EQ(findRun(*task, 2)->completion.phase, 4);
  ASSERT_EQ(provider_.requests().size(), 2u);
  EXPECT_NE(provider_.requests()[1].body.find("next"), std::string::npos);
}

// A Run that ends otherwise than completed keeps the input queued behind it: the pump holds it
// with "run_not_completed" and starts nothing.
TEST_F(QueueRoad, AQueuedInputBehindAFailedRunIsHeldAndNotStarted) {
  testing_support::ScriptedResponse refused;
  refused.status = 400;
  refused.body = R"({"type":"error","error":{"type":"invalid_request_error","message":"refused"}})";
  refused.headDelay = std::chrono::milliseconds(1500);
  provider_.enqueue("/v1/messages", refused);
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"second"})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kRunMethod, runPayload(1, 1, "one")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-1", "next")),
            router_.ok(queueReply("op-1", true, "\"1\"", "null")));
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_NE(findRun(*task, 1)->completion.outcome & 7, 0);
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(findRun(*task, 2), nullptr);
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonRunNotCompleted);
  // Held once: later passes change nothing.
  const std::uint64_t held = wb_->revision;
  step();
  EXPECT_EQ(wb_->revision, held);
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(QueueRoad, RefusalsCarryTheirReasonAndStoreTheResult) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-idle", "x")),
            router_.ok(queueReply("op-idle", false, "null", "\"task_idle\"")));
  EXPECT_EQ(task->queuedInputResult.present, 1);
  EXPECT_EQ(task->queuedInputResult.reason, kReasonTaskIdle);
  // A withdraw for an unknown task stores nothing.
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, R"({"taskId":"5","operationId":"w","runId":"1","revision":"1"})"),
            router_.ok(R"({"operationId":"w","taskId":"5","withdrawn":false,"revision":null,"reason":"task_unavailable","input":null})"));
  EXPECT_EQ(router_.call(kQueueInputMethod, "{\"taskId\":\"5\",\"runId\":\"1\",\"operationId\":\"q\",\"expectedBindingEpoch\":\"1\",\"input\":{\"kind\":\"text\",\"text\":\"x\"}}"),
            router_.ok("{\"operationId\":\"q\",\"taskId\":\"5\",\"accepted\":false,\"revision\":null,\"reason\":\"task_unavailable\"}"));
}

TEST_F(QueueRoad, BehindARunTheChecksRefuseAndAWithdrawTakesTheInputBack) {
  TaskSlot* task = taskWithSlowRun();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("2", "op-a", "x")),
            router_.ok(queueReply("op-a", false, "null", "\"run_changed\"")));
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-b", "x", "2")),
            router_.ok(queueReply("op-b", false, "null", "\"binding_changed\"")));
  const std::string multimodal = "{\"taskId\":\"1\",\"runId\":\"1\",\"operationId\":\"op-c\",\"expectedBindingEpoch\":"
                                 "\"1\",\"input\":{\"kind\":\"multimodal\",\"text\":\"t\",\"attachmentTokens\":[\"" +
                                 std::string(48, 'b') + "\"]}}";
  EXPECT_EQ(router_.call(kQueueInputMethod, multimodal), router_.ok(queueReply("op-c", false, "null", "\"unsupported_input\"")));
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-d", " \\t\\n")),
            router_.ok(queueReply("op-d", false, "null", "\"missing_instruction\"")));
  // A binding made for another execution generation carries no queued work.
  ++task->boundBinding.executionGeneration;
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-e", "x")),
            router_.ok(queueReply("op-e", false, "null", "\"binding_unavailable\"")));
  --task->boundBinding.executionGeneration;
  EXPECT_EQ(task->queuedInput.present, 0);

  const std::string id64(64, '~');
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", id64, "later")),
            router_.ok(queueReply(id64, true, "\"1\"", "null")));
  // A stale revision withdraws nothing, and neither does the right revision named with another Run.
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, "{\"taskId\":\"1\",\"operationId\":\"w1\",\"runId\":\"1\",\"revision\":\"2\"}"),
            router_.ok(R"({"operationId":"w1","taskId":"1","withdrawn":false,"revision":null,"reason":"queued_input_changed","input":null})"));
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, "{\"taskId\":\"1\",\"operationId\":\"w1\",\"runId\":\"2\",\"revision\":\"1\"}"),
            router_.ok(R"({"operationId":"w1","taskId":"1","withdrawn":false,"revision":null,"reason":"queued_input_changed","input":null})"));
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, "{\"taskId\":\"1\",\"operationId\":\"w2\",\"runId\":\"1\",\"revision\":\"1\"}"),
            router_.ok(R"({"operationId":"w2","taskId":"1","withdrawn":true,"revision":"1","reason":null,"input":{"kind":"text","text":"later","redacted":false}})"));
  EXPECT_EQ(task->queuedInput.present, 0);
  // The next operation's record takes the place of this one: the withdrawn input it held goes,
  // with its bytes back in the state budget.
  const std::uint64_t used = wb_->budgetUsed;
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, "{\"taskId\":\"1\",\"operationId\":\"w3\",\"runId\":\"1\",\"revision\":\"1\"}"),
            router_.ok(R"({"operationId":"w3","taskId":"1","withdrawn":false,"revision":null,"reason":"queued_input_changed","input":null})"));
  EXPECT_EQ(task->queuedInputResult.withdrawnInput.texts, nullptr);
  EXPECT_EQ(wb_->budgetUsed, used - 5);
  ASSERT_TRUE(runFolded(*task, 1));
  for (int i = 0; i < 20; ++i) step();
  EXPECT_EQ(findRun(*task, 2), nullptr);
}

// A Run whose worker has published its completion is over for the queue, even before the UI
// thread has taken the completion in: nothing is queued behind it.
TEST_F(QueueRoad, BehindARunThatHasJustPublishedItsCompletionTheQueueGivesTaskIdle) {
  TaskSlot* task = taskWithSlowRun(std::chrono::milliseconds(0));
  ASSERT_NE(task, nullptr);
  RunSlot* run = findRun(*task, 1);
  ASSERT_NE(run, nullptr);
  // No step runs meanwhile, so the published completion is not taken in.
  for (int i = 0; i < 15000 && run->completionLatch.load() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(run->completionLatch.load(), 2);
  ASSERT_EQ(run->completionAbsorbed, 0);
  ASSERT_EQ(task->activeOperationKind, 1);
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-late", "next")),
            router_.ok(queueReply("op-late", false, "null", "\"task_idle\"")));
  EXPECT_EQ(task->queuedInput.present, 0);
  EXPECT_EQ(task->queuedInputResult.reason, kReasonTaskIdle);
  ASSERT_TRUE(runFolded(*task, 1));
  EXPECT_EQ(findRun(*task, 2), nullptr);
}

// Behind a working Run, the checks after the Run's own: a stop already asked for, a close under
// way, the last queued-input revision and a budget without room for the input each refuse with
// their reason, queue nothing and leave the budget as it was; a shutdown refuses the queue and the
// withdraw, whose input stays queued.
TEST_F(QueueRoad, LaterRefusalsQueueNothingAndAShutdownWithdrawsNothing) {
  TaskSlot* task = taskWithSlowRun(std::chrono::milliseconds(3000));
  ASSERT_NE(task, nullptr);
  const std::uint64_t revision = task->nextQueuedInputRevision;
  const std::uint64_t budgetLimit = wb_->limits.budgetLimit;
  // MCP management whose authority still loads its first catalog; the task recorded no selection.
  mcp::McpManagementState loading;
  loading.present = true;
  loading.authority.managementAvailable = true;
  loading.authority.selection.tag = 1;
  loading.authority.selection.authorityClass = mcp::McpAuthorityClass::refreshing;
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> reset;
    const char* reason;
  };
  const Case kCases[] = {
      {"stop requested", [&] { task->stopRequested = 1; }, [&] { task->stopRequested = 0; }, "\"run_stopping\""},
      {"close requested", [&] { task->closeRequested = 1; }, [&] { task->closeRequested = 0; }, "\"task_unavailable\""},
      {"being removed", [&] { task->removal = 1; }, [&] { task->removal = 0; }, "\"task_unavailable\""},
      {"workspace changed", [&] { ++task->workspaceEpoch; }, [&] { --task->workspaceEpoch; }, "\"workspace_changed\""},
      {"MCP loading", [&] { runtime_.mcp = &loading; }, [&] { runtime_.mcp = nullptr; }, "\"catalog_loading\""},
      {"last revision", [&] { task->nextQueuedInputRevision = UINT64_MAX; },
       [&] { task->nextQueuedInputRevision = revision; }, "\"capacity_reached\""},
      // "later" is 5 bytes; 4 are left.
      {"budget", [&] { wb_->limits.budgetLimit = wb_->budgetUsed + 4; },
       [&] { wb_->limits.budgetLimit = budgetLimit; }, "\"capacity_reached\""},
      {"shutting down", [&] { wb_->shuttingDown = 1; }, [&] { wb_->shuttingDown = 0; }, "\"shutting_down\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set();
    const std::uint64_t used = wb_->budgetUsed;
    const auto wakes = uiWakes_;
    EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-r", "later")),
              router_.ok(queueReply("op-r", false, "null", c.reason)));
    EXPECT_EQ(wb_->budgetUsed, used);
    // The stored refusal is a change the page is woken for.
    EXPECT_EQ(uiWakes_, wakes + 1);
    c.reset();
    EXPECT_EQ(task->queuedInput.present, 0);
    EXPECT_EQ(task->nextQueuedInputRevision, revision);
    EXPECT_EQ(task->queuedInputResult.outcome, 2);
    EXPECT_EQ(task->queuedInputResult.reasonPresent, 1);
  }
  // With exactly the text's bytes left the same input is queued.
  wb_->limits.budgetLimit = wb_->budgetUsed + 5;
  EXPECT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-q", "later")),
            router_.ok(queueReply("op-q", true, "\"1\"", "null")));
  wb_->limits.budgetLimit = budgetLimit;
  // The input took the counter's revision and the counter moved on; the clock's time is kept.
  EXPECT_EQ(task->queuedInput.revision, revision);
  EXPECT_EQ(task->nextQueuedInputRevision, revision + 1);
  EXPECT_EQ(task->queuedInput.queuedAtUnixMs.present, 1);
  EXPECT_GE(task->queuedInput.queuedAtUnixMs.value, 1u);
  wb_->shuttingDown = 1;
  const auto wakes = uiWakes_;
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, R"({"taskId":"1","operationId":"w","runId":"1","revision":"1"})"),
            router_.ok(R"({"operationId":"w","taskId":"1","withdrawn":false,"revision":null,"reason":"shutting_down","input":null})"));
  wb_->shuttingDown = 0;
  EXPECT_EQ(uiWakes_, wakes + 1);
  EXPECT_EQ(task->queuedInput.present, 1);
  EXPECT_EQ(task->queuedInput.text.view(), "later");
  EXPECT_EQ(task->queuedInputResult.kind, 1);
  // An unknown task stores nothing and wakes nothing.
  const std::string unknown = R"({"taskId":"5","operationId":"w","runId":"1","revision":"1"})";
  EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, unknown),
            router_.ok(R"({"operationId":"w","taskId":"5","withdrawn":false,"revision":null,"reason":"task_unavailable","input":null})"));
  EXPECT_EQ(uiWakes_, wakes + 1);
}

// The reply is written only from a record whose parts agree: its flag with a revision and no
// reason, and an input only on a withdrawn outcome of a withdraw.
TEST_F(QueueRoad, AReplyIsWrittenOnlyFromAConsistentRecord) {
  struct Case {
    const char* name;
    std::uint8_t kind, outcome, reasonPresent, revisionPresent, hasInput;
    const char* reply;  // null: refused as an invalid record
  };
  const Case kCases[] = {
      {"accepted", 0, 0, 0, 1, 0, R"({"operationId":"op","taskId":"3","accepted":true,"revision":"9","reason":null})"},
      {"rejected", 0, 2, 1, 0, 0, R"({"operationId":"op","taskId":"3","accepted":false,"revision":null,"reason":"task_idle"})"},
      {"withdrawn", 1, 1, 0, 1, 1,
       R"({"operationId":"op","taskId":"3","withdrawn":true,"revision":"9","reason":null,"input":{"kind":"text","text":"t","redacted":false}})"},
      {"rejected withdraw", 1, 2, 1, 0, 0,
       R"({"operationId":"op","taskId":"3","withdrawn":false,"revision":null,"reason":"task_idle","input":null})"},
      {"accepted without revision", 0, 0, 0, 0, 0, nullptr},
      {"accepted with a reason", 0, 0, 1, 1, 0, nullptr},
      {"rejected with a revision", 0, 2, 1, 1, 0, nullptr},
      {"rejected without a reason", 0, 2, 0, 0, 0, nullptr},
      {"rejected with an input", 1, 2, 1, 0, 1, nullptr},
      {"withdrawn without an input", 1, 1, 0, 1, 0, nullptr},
      {"withdrawn by a queue", 0, 1, 0, 1, 1, nullptr},
      {"accepted by a withdraw", 1, 0, 0, 1, 0, nullptr},
      {"accepted with an input", 0, 0, 0, 1, 1, nullptr},
  };
  char text[] = "t";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueuedInputResult r;
    r.present = 1;
    std::memcpy(r.operationId, "op", 2);
    r.operationIdLength = 2;
    r.kind = c.kind;
    r.outcome = c.outcome;
    r.reasonPresent = c.reasonPresent;
    r.reason = kReasonTaskIdle;
    r.revision = OptionalU64{9, c.revisionPresent};
    r.hasWithdrawnInput = c.hasInput;
    r.withdrawnInput.kind = 0;
    r.withdrawnInput.text = ByteText{text, 1};
    char buffer[256];
    OutputSink sink{buffer, sizeof buffer, 0};
    auto written = writeQueuedInputReply(*wb_, sink, 3, r);
    if (c.reply == nullptr) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), Error::InvalidQueuedInputResult);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << errorName(written.error());
    EXPECT_EQ(std::string_view(buffer, sink.length), c.reply);
    // One byte short: the writer's own error.
    OutputSink short_{buffer, std::strlen(c.reply) - 1, 0};
    auto cut = writeQueuedInputReply(*wb_, short_, 3, r);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), Error::NoSpaceLeft);
  }
}

TEST_F(QueueRoad, OperationIdsAndIdsAreCheckedBeforeTheTask) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    std::string name, payload, error;
  };
  const Case kCases[] = {
      {"65 bytes", queuePayload("1", std::string(65, 'a'), "x"), "InvalidBridgePayload"},
      {"a space", queuePayload("1", "op 1", "x"), "InvalidBridgePayload"},
      {"empty", queuePayload("1", "", "x"), "InvalidBridgePayload"},
      {"the stored secret", queuePayload("1", "x" + std::string(kKey), "x"), "InvalidBridgePayload"},
      {"run zero", queuePayload("0", "op", "x"), "InvalidBridgePayload"},
      {"run not canonical", queuePayload("01", "op", "x"), "InvalidBridgeId"},
      {"empty text", queuePayload("1", "op", ""), "EmptyPrompt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.call(kQueueInputMethod, c.payload), router_.failed(c.error));
  }
  // A withdraw reads its operation id and ids the same way.
  const auto withdraw = [](std::string_view operationId, std::string_view runId, std::string_view revision) {
    return "{\"taskId\":\"1\",\"operationId\":\"" + std::string(operationId) + "\",\"runId\":\"" +
           std::string(runId) + "\",\"revision\":\"" + std::string(revision) + "\"}";
  };
  const Case kWithdrawCases[] = {
      {"65 bytes", withdraw(std::string(65, 'a'), "1", "1"), "InvalidBridgePayload"},
      {"a space", withdraw("w 1", "1", "1"), "InvalidBridgePayload"},
      {"the stored secret", withdraw("w" + std::string(kKey), "1", "1"), "InvalidBridgePayload"},
      {"revision zero", withdraw("w", "1", "0"), "InvalidBridgePayload"},
      {"revision not canonical", withdraw("w", "1", "01"), "InvalidBridgeId"},
  };
  for (const Case& c : kWithdrawCases) {
    SCOPED_TRACE("withdraw " + c.name);
    EXPECT_EQ(router_.call(kWithdrawQueuedInputMethod, c.payload), router_.failed(c.error));
  }
  EXPECT_EQ(task->queuedInputResult.present, 0);
}

// A queued text that holds the task's credential is marked redacted when it is queued, and a
// withdraw shows it masked.
TEST_F(QueueRoad, AQueuedTextWithTheCredentialIsMarkedAndShownMasked) {
  TaskSlot* task = taskWithSlowRun();
  ASSERT_NE(task, nullptr);
  const std::string text = "use " + std::string(kKey);
  ASSERT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-s", text)),
            router_.ok(queueReply("op-s", true, "\"1\"", "null")));
  EXPECT_EQ(task->queuedInput.redacted, 1);
  const std::string reply =
      router_.call(kWithdrawQueuedInputMethod, R"({"taskId":"1","operationId":"w","runId":"1","revision":"1"})");
  EXPECT_NE(reply.find(R"("withdrawn":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("redacted":true})"), std::string::npos) << reply;
  EXPECT_EQ(reply.find(kKey), std::string::npos) << reply;
  ASSERT_TRUE(runFolded(*task, 1));
}

TEST_F(QueueRoad, CancelStopsTheRunAndHoldsItsQueuedInput) {
  TaskSlot* task = taskWithSlowRun(std::chrono::milliseconds(3000));
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(router_.call(kQueueInputMethod, queuePayload("1", "op-1", "next")),
            router_.ok(queueReply("op-1", true, "\"1\"", "null")));
  // Mid-Run: the engine is waiting on the provider's answer.
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
  const std::string cancelled = R"({"taskId":"1","runId":"1","cancelRequested":true})";
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.ok(cancelled));
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, kReasonStoppedByUser);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.ok(cancelled));
  ASSERT_TRUE(runFolded(*task, 1));
  RunSlot* run = findRun(*task, 1);
  EXPECT_EQ(run->completion.phase, 6);  // cancelled
  EXPECT_EQ(run->completion.causePresent, 1);
  EXPECT_EQ(run->completion.cause, 0);  // user_cancel
  for (int i = 0; i < 20; ++i) step();
  EXPECT_EQ(findRun(*task, 2), nullptr);
  EXPECT_EQ(task->queuedInput.present, 1);
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.ok(cancelled));
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"0"})"), router_.failed("NoSuchRun"));
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"4","runId":"1"})"), router_.failed("UnknownTask"));
}

}  // namespace
}  // namespace app::commands::road_test
