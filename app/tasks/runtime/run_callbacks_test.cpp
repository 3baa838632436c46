// The engine callbacks over the real engine: the run-event intake filling up without a consumer,
// documents too large for it, identities that break a Run, and host requests parked in the slot.
#include <thread>

#include <gtest/gtest.h>

#include "app/tasks/documents/host_request.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_callbacks.h"

namespace app::road_test {
namespace {

// waitFor and identityOf read the slot under its lock, because the Run's worker changes it while
// the test thread calls the callbacks directly.
class CallbackRoad : public RoadFixture {
 protected:
  ::testing::AssertionResult waitFor(TaskSessionSlot& slot, bool (*done)(const TaskSessionSlot&)) {
    // At 1 ms a pass this waits at least 30 seconds before it gives up. The lock is dropped before
    // each sleep so that the worker can reach the awaited state. The predicate is a plain function
    // pointer, so a lambda passed here cannot capture.
    for (int i = 0; i < 30000; ++i) {
      lockTaskSessionSlot(slot);
      const bool ok = done(slot);
      unlockTaskSessionSlot(slot);
      if (ok) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionFailure() << "the slot never reached the state waited for";
  }

  // The identity the engine gives the slot's current Run.
  RunEventHeaderV1 identityOf(TaskSessionSlot& slot) {
    // The callbacks check struct_size: 56 is accepted, while a copy of this header with 48 breaks
    // the slot in a test below.
    RunEventHeaderV1 id{};
    id.struct_size = 56;
    lockTaskSessionSlot(slot);
    id.session = slot.sessionHandle;
    id.run_id = slot.currentRunId;
    // The text is copied into a member because the header carries only a pointer to it. A header
    // is therefore good until the next identityOf call, which overwrites the member.
    sessionId_.assign(slot.latchedSessionId, slot.latchedSessionIdLength);
    unlockTaskSessionSlot(slot);
    id.session_id = reinterpret_cast<const std::uint8_t*>(sessionId_.data());
    id.session_id_length = sessionId_.size();
    return id;
  }

  // Gives back the callback's own status. The tests below expect 0 even for a document that is
  // cut, lost or not recognised, and 1 for one that is refused.
  static std::uint32_t send(TaskSessionSlot& slot, const RunEventHeaderV1& id, const std::string& doc) {
    return onRunEvent(&slot, &id, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
  }

  std::string sessionId_;
};

TEST_F(CallbackRoad, WithoutAConsumerTextFillsTheSessionShareAndTheRunStops) {
  std::vector<std::string> texts(600, "delta");
  // 600 deltas are far more than the 112 optional events the session may leave queued, and nothing
  // drains the intake while the Run goes on, so the Run ends early.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply(texts)));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "talk a lot");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.cause, 5);
  EXPECT_EQ(run.completion.sessionClass, 1);
  // The counts must be read before drainEvents, which takes the events out of the intake.
  const RunEventIntakeCounts counts = runEventIntakeCounts(*host_->intake);
  EXPECT_EQ(counts.optionalEvents, 112u);
  const std::vector<RunEventKind> kinds = drainEvents();
  int texts_ = 0, states = 0;
  for (RunEventKind k : kinds) {
    texts_ += k == RunEventKind::TextChunk;
    states += k == RunEventKind::RunState;
  }
  // Usage and PromptManifest events share the 112 places with the texts, so they are subtracted:
  // with one of each, 110 texts are expected. RunState events are not part of that sum.
  EXPECT_EQ(texts_, 112 - static_cast<int>(std::count(kinds.begin(), kinds.end(), RunEventKind::Usage)) -
                        static_cast<int>(std::count(kinds.begin(), kinds.end(), RunEventKind::PromptManifest)));
  EXPECT_GE(states, 2);
}

TEST_F(CallbackRoad, OversizedDocumentsAndBadIdentitiesDuringAHeldRun) {
  testing_support::ScriptedResponse held = testing_support::sseResponse(reply({"partial"}));
  // The hanging body keeps the Run inside the engine call, the only time the slot takes events, so
  // the test can send its own documents meanwhile.
  testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 1);
  provider_.enqueue("/v1/messages", held);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "hold");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  TaskSessionSlot& slot = *task->session.slot;
  // Both conditions matter: identityOf copies the latched session id, which is there to copy only
  // once the latch is 1.
  ASSERT_TRUE(waitFor(slot, [](const TaskSessionSlot& s) { return s.engineCallActive && s.identityLatch == 1; }));
  const RunEventHeaderV1 id = identityOf(slot);

  const std::string pad(600 * 1024, 'x');
  // A file_changes document of over 614,400 bytes is dropped and counted in fileChangesLost. It
  // still answers 0, so the loss does not stop the Run.
  EXPECT_EQ(send(slot, id, "{\"file_changes\":{\"pad\":\"" + pad + "\"}}"), 0u);
  EXPECT_EQ(slot.fileChangesLost.load(), 1);
  // A text or a tool call larger than the queue's largest event is cut and queued: the Run
  // goes on, and the queue holds no more than what is kept.
  EXPECT_EQ(send(slot, id, "{\"text_chunk\":\"" + pad + "\"}"), 0u);
  EXPECT_EQ(send(slot, id, "{\"tool_start\":{\"id\":\"w1\",\"name\":\"Write\",\"input\":\"" + pad + "\"}}"), 0u);
  lockTaskSessionSlot(slot);
  EXPECT_FALSE(slot.endCauseSet);
  unlockTaskSessionSlot(slot);
  {
    const RunEventIntakeCounts counts = runEventIntakeCounts(*host_->intake);
    // Of the three large documents sent, only two are kept, each at most runEventDocumentBytes
    // long; the 4096 bytes leave room for the small events of the Run itself.
    EXPECT_LE(counts.bytes, 2 * host_->limits.runEventDocumentBytes + 4096);
    RunEventQueueItem item;
    bool sawText = false, sawTool = false;
    while (takeRunEvent(*host_->intake, item)) {
      // The held reply's own short text has no cut mark and is passed over, so it cannot overwrite
      // sawText.
      if (const auto* t = std::get_if<TextChunkEvent>(&item.event.payload); t != nullptr && t->cut != 0) {
        sawText = t->text.size == 262'144 && t->sourceBytes == pad.size();
      }
      if (const auto* t = std::get_if<ToolStartEvent>(&item.event.payload)) {
        // The notice at the end counts towards the 262,144 bytes, so the kept input is shorter
        // than that by the notice's length. The notice names the full size, 600 * 1024 = 614,400.
        sawTool = t->input.size == 262'144 && t->input.view().ends_with("[The rest was cut: 614400 bytes in all.]");
      }
      // The storage goes back before the item is reset, as the reset overwrites what refers to it.
      releaseRunEventStorage(item);
      item = RunEventQueueItem{};
    }
    EXPECT_TRUE(sawText);
    EXPECT_TRUE(sawTool);
  }
  // Past what is read to be cut, a document is refused unread.
  EXPECT_EQ(send(slot, id, "{\"text_chunk\":\"" + std::string((16u << 20) + 1, 'x') + "\"}"), 1u);
  // The refusal records an end cause but does not break the slot: the unrecognised document sent
  // next still gets 0.
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.endCauseSet);
  EXPECT_EQ(slot.endCause.kind, 3);
  EXPECT_EQ(slot.endCause.reason, 1);
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(send(slot, id, "{\"some_new_event\":{}}"), 0u);  // unrecognised: not queued

  // Only the size differs from the good header. That is enough to move the latch from 1 to 2 and
  // break the slot for good.
  RunEventHeaderV1 small = id;
  small.struct_size = 48;
  EXPECT_EQ(send(slot, small, "{\"text_chunk\":\"hi\"}"), 1u);
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.broken);
  EXPECT_EQ(slot.identityLatch, 2);
  unlockTaskSessionSlot(slot);
  // Broken: nothing enters any more, even with the right identity.
  EXPECT_EQ(send(slot, id, "{\"text_chunk\":\"hi\"}"), 1u);

  // The scripted body never finishes, so it is the close that lets the Run settle; waiting for the
  // Run first would run into the timeout.
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 8);
}

TEST_F(CallbackRoad, APermissionRequestIsParkedAndACloseEndsItUnanswered) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Declined."})));
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  // Before any Run there is nothing parked, and the copy reports that as an error of its own.
  EXPECT_EQ(copyPendingHostRequest(slot, systemStateAllocator()).error, errorNumber(Error::NoPendingUiRequest));
  RunRequest request = prepareText(*task, "make a file");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  // State 3 is the slot with a host request parked in it; the engine's call waits there for an
  // answer.
  ASSERT_TRUE(waitFor(slot, [](const TaskSessionSlot& s) { return s.state == 3; }));

  // The copy owns its document, which is sent again below as the second request, so it is freed
  // only after that call.
  PendingHostRequestCopy copy = copyPendingHostRequest(slot, systemStateAllocator());
  ASSERT_EQ(copy.error, 0);
  EXPECT_EQ(copy.sequence, 1u);
  EXPECT_EQ(copy.runId, request.runId);
  HostRequest parsed = parseHostRequest(systemStateAllocator(), std::string_view(copy.document, copy.length));
  ASSERT_EQ(parsed.error, 0);
  EXPECT_EQ(parsed.kind, 1);
  EXPECT_EQ(parsed.permission.tool.name.view(), "Bash");
  EXPECT_EQ(parsed.permission.runId, request.runId);

  // A second request while one is pending fails.
  RunEventHeaderV1 header = identityOf(slot);
  // The request header is filled from the leading bytes of the event header, so this relies on the
  // two structures agreeing in those fields.
  HostRequestV1 id{};
  std::memcpy(&id, &header, sizeof(id));
  HostReplyV1 answer{};
  // Host requests are refused with 2, where run events are refused with 1. The refusal also sets
  // the end cause, although the first request is still parked.
  EXPECT_EQ(onHostRequest(&slot, &id, reinterpret_cast<const std::uint8_t*>(copy.document), copy.length, &answer), 2u);
  lockTaskSessionSlot(slot);
  EXPECT_EQ(slot.endCause.kind, 2);
  EXPECT_EQ(slot.endCause.reason, 1);
  unlockTaskSessionSlot(slot);
  freeHostRequest(parsed);
  freePendingHostRequestCopy(copy);

  // No answer was ever given, so the close has to wake the parked request. The command never ran,
  // which the missing file "x" shows.
  EXPECT_EQ(closeSessionSlot(slot, 2), 0);
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  EXPECT_EQ(sessionState(slot), 9);
}

TEST_F(CallbackRoad, ASessionThatMayNotAskStopsForPermission) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", "{\"command\":\"touch x\"}"}})));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Could not run it."})));
  // The second argument is what differs from the test before: no request is parked, so the Run
  // settles without a close and without waiting for state 3.
  TaskSlot* task = createTask(0, true);
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "make a file");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  // The Run ends by itself rather than being stopped from outside; the refusal shows in the cause
  // and in the slot's permissionRequired flag, which outlasts the Run.
  EXPECT_EQ(run.completion.phase, 5);
  EXPECT_EQ(run.completion.outcome, 1);
  EXPECT_EQ(run.completion.cause, 7);
  EXPECT_TRUE(task->session.slot->permissionRequired);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

TEST_F(CallbackRoad, ReleaseEngineBufferFreesOnlyWhatItWasGiven) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  // A reply of length 0 may point at memory that was never allocated, here a string literal. It
  // must only be cleared, not freed.
  HostReplyV1 empty{reinterpret_cast<const std::uint8_t*>("x"), 0};
  releaseEngineBuffer(&slot, &empty);
  EXPECT_EQ(empty.bytes, nullptr);
  // The buffer comes from the host's allocator, the one the release gives it back to. Clearing
  // both fields leaves nothing for a second release to free.
  auto* bytes = static_cast<std::uint8_t*>(host_->allocator.allocate(4));
  HostReplyV1 owned{bytes, 4};
  releaseEngineBuffer(&slot, &owned);
  EXPECT_EQ(owned.bytes, nullptr);
  EXPECT_EQ(owned.length, 0u);
  // The reply is already empty here, so this call tries the null slot alone.
  releaseEngineBuffer(nullptr, &owned);
  // Outside a Run nothing enters.
  RunEventHeaderV1 id{};
  // The size is right, so the refusal does not come from struct_size.
  id.struct_size = 56;
  EXPECT_EQ(onRunEvent(&slot, &id, nullptr, 0), 1u);
  EXPECT_EQ(onRunEvent(nullptr, &id, nullptr, 0), 1u);
  EXPECT_EQ(onHostRequest(&slot, nullptr, nullptr, 0, nullptr), 2u);
}

}  // namespace
}  // namespace app::road_test
