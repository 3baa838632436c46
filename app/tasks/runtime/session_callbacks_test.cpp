// The engine callbacks against a slot set up by hand as the Run worker leaves it inside startRun:
// the identity checks and the latch, the document checks of both callbacks, the wake's answers,
// the first-failure record, and a host request answered by another thread.
#include "app/tasks/runtime/session_callbacks.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

const std::string kSessionId(24, 'b');
constexpr std::uint64_t kRunId = 7;

// A permission request of the slot's Run (run id 7, session id "bbb..."), padded with an extra
// member to `size` bytes when asked.
std::string permissionDocument(std::uint64_t runId = kRunId, const std::string& sessionId = kSessionId,
                               std::size_t size = 0) {
  std::string doc = "{\"type\":\"permission\",\"request_id\":\"" + std::string(64, 'a') + "\",\"session_id\":\"" +
                    sessionId + "\",\"run_id\":" + std::to_string(runId) +
                    ",\"tool_call_id\":\"toolu_01\",\"tool\":{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" +
                    std::string(64, '0') + "\"},\"canonical_arguments_digest\":\"" + std::string(64, 'c') +
                    "\",\"policy_generation\":\"3\",\"arguments_json\":\"{\\\"command\\\":\\\"touch x\\\"}\"" +
                    ",\"responses\":[\"deny_once\",\"allow_once\"],\"candidate\":null";
  if (size != 0) {
    const std::string pad = ",\"note\":\"\"";
    doc += ",\"note\":\"" + std::string(size - doc.size() - pad.size() - 1, 'n') + "\"";
  }
  return doc + "}";
}

std::atomic<int> gWakes{0};
std::atomic<std::uint8_t> gWakeAnswer{0};
std::uint8_t countedWake(void*) noexcept {
  ++gWakes;
  return gWakeAnswer.load();
}

const std::string kFileChanges =
    R"({"file_changes":{"id":"toolu_9","name":"Edit","changes":[)"
    R"({"locator":{"workspace_path":"x"},"from_locator":null,"kind":"created","status":"no_change","tool":"Write","tool_use_id":"t","agent_depth":0,"before_bytes":0,"after_bytes":0,"unified_diff":null,"diff_complete":false}],"overflow":false,"lost":false}})";

// While it lives, a request that gets parked is ended at once by closing the slot, so a request
// that should have been refused before parking returns (as 1) instead of waiting for ever.
class ParkedRequestCloser {
 public:
  explicit ParkedRequestCloser(TaskSessionSlot& slot) : slot_(slot), thread_([this] { watch(); }) {}
  ~ParkedRequestCloser() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] bool closedOne() const { return closed_; }

 private:
  void watch() {
    while (!stop_) {
      lockTaskSessionSlot(slot_);
      if (slot_.requestPending && slot_.state == 3) {
        slot_.state = 8;
        closed_ = true;
        notifyTaskSessionWaiters(slot_);
      }
      unlockTaskSessionSlot(slot_);
      std::this_thread::yield();
    }
  }
  TaskSessionSlot& slot_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

class SessionCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWakes = 0;
    gWakeAnswer = 0;
    host_.io = posixStoreIo();
    host_.allocator = memory_.allocator();
    host_.durations.wakeRetryStepNs = 1'000'000;
    host_.durations.wakeRetryBudgetNs = 2'000'000;
    host_.wakeFn = &countedWake;
    auto intake = createRunEventIntake(host_.limits, host_.io, host_.allocator, 50);
    ASSERT_TRUE(intake.has_value());
    host_.intake = *intake;
    gate_.slot = &slot_;
    slot_.host = &host_;
    slot_.gate = &gate_;
    slot_.sessionHandle = reinterpret_cast<Session*>(&sessionObject_);
    slot_.serial = 11;
    slot_.currentRunId = kRunId;
    slot_.engineCallActive = true;
    slot_.callbacksOpen = true;
    slot_.runDone = false;
    slot_.state = 2;
    slot_.references = 1;
  }
  void TearDown() override {
    releaseRunEventIntake(host_.intake);
    EXPECT_EQ(memory_.liveBlocks(), 0u);  // every copy, parsed record and answer given back
  }

  RunEventHeaderV1 identity(const std::string& sessionId = kSessionId) {
    RunEventHeaderV1 id{};
    id.struct_size = 56;
    id.session = slot_.sessionHandle;
    id.run_id = kRunId;
    id.session_id = reinterpret_cast<const std::uint8_t*>(sessionId.data());
    id.session_id_length = sessionId.size();
    return id;
  }
  std::uint32_t event(const RunEventHeaderV1& id, const std::string& doc) {
    return onRunEvent(&slot_, &id, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
  }
  std::uint32_t request(const RunEventHeaderV1& header, const std::string& doc, HostReplyV1* answer) {
    HostRequestV1 id{};
    std::memcpy(&id, &header, sizeof(id));
    return onHostRequest(&slot_, &id, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size(), answer);
  }
  // Waits, on the answering thread, until the request is parked; returns with the slot locked.
  void lockOnceParked() {
    for (;;) {
      lockTaskSessionSlot(slot_);
      if (slot_.requestPending && slot_.state == 3) return;
      unlockTaskSessionSlot(slot_);
      std::this_thread::yield();
    }
  }
  // Hands the parked request the answer "allow", as the UI thread does (the slot locked).
  void answerAllowLocked() {
    slot_.answer = static_cast<char*>(host_.allocator.allocate(5));
    std::memcpy(slot_.answer, "allow", 5);
    slot_.answerLength = 5;
    slot_.requestAnswered = true;
    slot_.requestPending = false;
  }
  // The failure recorded in the slot, {0, 0} for none.
  std::pair<int, int> failure() {
    lockTaskSessionSlot(slot_);
    const std::pair<int, int> f = slot_.endCauseSet ? std::pair<int, int>{slot_.endCause.kind, slot_.endCause.reason}
                                                     : std::pair<int, int>{0, 0};
    unlockTaskSessionSlot(slot_);
    return f;
  }
  void expectLeftEveryCallback() {
    EXPECT_EQ(slot_.callbacksInFlight, 0u);
    EXPECT_EQ(slot_.references, 1u);
    EXPECT_EQ(gate_.count.load(), 1u);
    EXPECT_EQ(slot_.lock.load(), 0u);
  }
  void drain() {
    RunEventQueueItem item;
    while (takeRunEvent(*host_.intake, item)) {
      releaseRunEventStorage(item);
      item = RunEventQueueItem{};
    }
  }

  TestStateAllocator memory_;
  SessionHost host_;
  SessionCallbackGate gate_;
  TaskSessionSlot slot_;
  int sessionObject_ = 0;
};

TEST_F(SessionCallbacksTest, AMalformedIdentityEntersNothingAndBreaksTheRunUnlessTheSlotIsClosed) {
  const std::string longId(65, 'b'), badUtf8 = std::string(23, 'b') + "\xFF";
  struct Case {
    const char* name;
    void (*change)(RunEventHeaderV1&);
    const std::string* sessionId;
  };
  const Case cases[] = {
      {"size 48", [](RunEventHeaderV1& id) { id.struct_size = 48; }, &kSessionId},
      {"a reserved word", [](RunEventHeaderV1& id) { id.reserved0 = 1; }, &kSessionId},
      {"the last reserved word", [](RunEventHeaderV1& id) { id.reserved1[1] = 1; }, &kSessionId},
      {"no engine session", [](RunEventHeaderV1& id) { id.session = nullptr; }, &kSessionId},
      {"run id 0", [](RunEventHeaderV1& id) { id.run_id = 0; }, &kSessionId},
      {"no session id", [](RunEventHeaderV1& id) { id.session_id = nullptr; }, &kSessionId},
      {"an empty session id", [](RunEventHeaderV1& id) { id.session_id_length = 0; }, &kSessionId},
      {"a session id of 65 bytes", [](RunEventHeaderV1&) {}, &longId},
      {"a session id that is not UTF-8", [](RunEventHeaderV1&) {}, &badUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool runEvent : {true, false}) {
      slot_.broken = false;
      slot_.identityLatch = 0;
      slot_.state = 2;
      RunEventHeaderV1 id = identity(*c.sessionId);
      c.change(id);
      HostReplyV1 answer{};
      EXPECT_EQ(runEvent ? event(id, "{\"text_chunk\":\"hi\"}") : request(id, permissionDocument(), &answer),
                runEvent ? 1u : 2u);
      EXPECT_TRUE(slot_.broken);
      EXPECT_EQ(slot_.identityLatch, 2);
      EXPECT_EQ(slot_.state, 7);
      expectLeftEveryCallback();
    }
  }
  // A closed slot is left as it is.
  slot_.broken = false;
  slot_.identityLatch = 0;
  slot_.state = 8;
  RunEventHeaderV1 id = identity();
  id.struct_size = 48;
  EXPECT_EQ(event(id, "{\"text_chunk\":\"hi\"}"), 1u);
  EXPECT_FALSE(slot_.broken);
  EXPECT_EQ(slot_.identityLatch, 0);
  // A 64-byte session id is well-formed.
  slot_.state = 2;
  const std::string longest(64, 'b');
  EXPECT_EQ(event(identity(longest), "{\"text_chunk\":\"hi\"}"), 0u);
  EXPECT_EQ(std::string_view(slot_.latchedSessionId, slot_.latchedSessionIdLength), longest);
  drain();
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
}

TEST_F(SessionCallbacksTest, TheFirstCallbackLatchesTheSessionIdAndEveryOtherIdentityBreaksTheRun) {
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"hi\"}"), 0u);
  EXPECT_EQ(slot_.identityLatch, 1);
  EXPECT_EQ(std::string_view(slot_.latchedSessionId, slot_.latchedSessionIdLength), kSessionId);
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"again\"}"), 0u);
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 2u);
  expectLeftEveryCallback();
  drain();

  struct Case {
    const char* name;
    void (*change)(TaskSessionSlot&, RunEventHeaderV1&);
  };
  const Case cases[] = {
      {"another session id", [](TaskSessionSlot&, RunEventHeaderV1& id) { id.session_id_length = 23; }},
      {"another run", [](TaskSessionSlot&, RunEventHeaderV1& id) { id.run_id = kRunId + 1; }},
      {"another engine session", [](TaskSessionSlot&, RunEventHeaderV1& id) { id.session = reinterpret_cast<Session*>(&id); }},
      {"the engine call over", [](TaskSessionSlot& s, RunEventHeaderV1&) { s.engineCallActive = false; }},
      {"the callbacks shut", [](TaskSessionSlot& s, RunEventHeaderV1&) { s.callbacksOpen = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.broken = false;
    slot_.state = 2;
    slot_.identityLatch = 1;
    std::memcpy(slot_.latchedSessionId, kSessionId.data(), kSessionId.size());
    slot_.latchedSessionIdLength = kSessionId.size();
    slot_.engineCallActive = slot_.callbacksOpen = true;
    RunEventHeaderV1 id = identity();
    c.change(slot_, id);
    EXPECT_EQ(event(id, "{\"text_chunk\":\"hi\"}"), 1u);
    EXPECT_TRUE(slot_.broken);
    EXPECT_EQ(slot_.identityLatch, 2);
    EXPECT_EQ(slot_.latchedSessionIdLength, 0u);
    expectLeftEveryCallback();
  }
  // A refused latch refuses the right identity too, without anything more being marked.
  slot_.engineCallActive = slot_.callbacksOpen = true;
  slot_.broken = false;
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"hi\"}"), 1u);
  EXPECT_FALSE(slot_.broken);
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
}

TEST_F(SessionCallbacksTest, RunEventDocumentsThatCannotBeQueuedRecordTheirFailure) {
  const RunEventHeaderV1 id = identity();
  const std::uint8_t byte = '{';
  struct Case {
    const char* name;
    const std::uint8_t* bytes;
    std::uint64_t length;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"no pointer with a length", nullptr, 5, {3, 0}},
      {"empty", &byte, 0, {3, 0}},
      {"unreadable", &byte, 1, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    EXPECT_EQ(onRunEvent(&slot_, &id, c.bytes, c.length), 1u);
    EXPECT_EQ(failure(), c.want);
    expectLeftEveryCallback();
  }
  // Only the first failure is kept; a sealed record takes none.
  EXPECT_EQ(onRunEvent(&slot_, &id, nullptr, 5), 1u);
  slot_.endCause = {};
  slot_.endCauseSet = false;
  slot_.failureSealed = true;
  EXPECT_EQ(onRunEvent(&slot_, &id, nullptr, 5), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  slot_.failureSealed = false;

  // A copy that cannot be had: class 3 detail 3 for a text, a dropped file_changes event.
  memory_.refuseAllFrom(memory_.requests() + 2);  // the parse's arena is had, the copy is not
  EXPECT_EQ(event(id, "{\"text_chunk\":\"hi\"}"), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 3}));
  memory_.refuseRequest(0);
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
  EXPECT_EQ(slot_.fileChangesLost.load(), 0);
  expectLeftEveryCallback();
  slot_.endCauseSet = false;
  memory_.refuseAllFrom(memory_.requests() + 2);
  EXPECT_EQ(event(id, kFileChanges), 0u);
  memory_.refuseRequest(0);
  EXPECT_EQ(slot_.fileChangesLost.load(), 1);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
  expectLeftEveryCallback();
}

// Memory refused to the read of a document: a text is unreadable (class 3 detail 0), while a
// well-formed file_changes event is dropped and marked lost, and the Run goes on.
TEST_F(SessionCallbacksTest, AReadWithoutMemoryFailsATextAndDropsAFileChangesEvent) {
  struct Case {
    const char* name;
    std::string document;
    std::uint32_t answer;
    std::pair<int, int> failure;
    std::uint8_t lost;
  };
  const Case cases[] = {
      {"a text", "{\"text_chunk\":\"hi\"}", 1, {3, 0}, 0},
      {"a file_changes event", kFileChanges, 0, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    slot_.fileChangesLost = 0;
    memory_.refuseAllFrom(memory_.requests() + 1);  // the parse's arena is not had
    EXPECT_EQ(event(identity(), c.document), c.answer);
    memory_.refuseRequest(0);
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(slot_.fileChangesLost.load(), c.lost);
    EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
    expectLeftEveryCallback();
  }
}

// The largest event is taken whole: a file_changes document of exactly 512 KiB is queued with
// its copy, one a byte longer is dropped unread and marked lost.
TEST_F(SessionCallbacksTest, AFileChangesDocumentOfTheLargestSizeIsQueuedAndOneByteMoreIsDropped) {
  auto padded = [](std::size_t size) {
    std::string doc = kFileChanges;
    doc.insert(doc.size() - 1, size - doc.size(), ' ');  // whitespace before the last brace
    return doc;
  };
  const std::string largest = padded(524'288);
  ASSERT_EQ(largest.size(), 524'288u);
  EXPECT_EQ(event(identity(), largest), 0u);
  EXPECT_EQ(slot_.fileChangesLost.load(), 0);
  RunEventIntakeCounts counts = runEventIntakeCounts(*host_.intake);
  EXPECT_EQ(counts.events, 1u);
  EXPECT_EQ(counts.bytes, 524'288u);
  drain();
  EXPECT_EQ(event(identity(), padded(524'289)), 0u);
  EXPECT_EQ(slot_.fileChangesLost.load(), 1);
  counts = runEventIntakeCounts(*host_.intake);
  EXPECT_EQ(counts.events, 0u);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  expectLeftEveryCallback();
}

TEST_F(SessionCallbacksTest, AQueuedEventWhoseWakeCannotBePostedStaysQueuedAndFailsTheCallback) {
  gWakeAnswer = 1;  // a wake already pending: coalesced
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"one\"}"), 0u);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  gWakeAnswer = 2;
  gWakes = 0;
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"two\"}"), 1u);
  EXPECT_GT(gWakes.load(), 1);  // tried again within the budget
  EXPECT_EQ(failure(), (std::pair<int, int>{4, 0}));
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 2u);
  expectLeftEveryCallback();
  drain();
}

TEST_F(SessionCallbacksTest, TheQueuesRefusalsFailTheCallbackOrDropAFileChangesEvent) {
  // A full session share: a text fails with class 3 detail 2 after the wait, a file_changes
  // event is dropped and marked lost.
  host_.durations.enqueueWaitNs = 1'000'000;
  for (int i = 0; i < 112; ++i) ASSERT_EQ(event(identity(), "{\"text_chunk\":\"x\"}"), 0u) << i;
  EXPECT_EQ(event(identity(), kFileChanges), 0u);
  EXPECT_EQ(slot_.fileChangesLost.load(), 1);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"x\"}"), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 2}));
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 112u);
  drain();
  // No sequence number left: every event fails with class 3 detail 2, a file_changes one too.
  slot_.endCauseSet = false;
  slot_.fileChangesLost = 0;
  host_.intake->lastSequence = UINT64_MAX;
  EXPECT_EQ(event(identity(), kFileChanges), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 2}));
  EXPECT_EQ(slot_.fileChangesLost.load(), 0);
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
  expectLeftEveryCallback();
}

TEST_F(SessionCallbacksTest, HostRequestDocumentsThatCannotBeAskedFailTheRequest) {
  HostReplyV1 answer{reinterpret_cast<const std::uint8_t*>("x"), 1};
  const RunEventHeaderV1 id = identity();
  {
    // One byte past the largest request: refused before it is parked (a parked one is closed).
    ParkedRequestCloser closer(slot_);
    EXPECT_EQ(request(id, permissionDocument(kRunId, kSessionId, 262'145), &answer), 2u);
    EXPECT_FALSE(closer.closedOne());
  }
  EXPECT_EQ(answer.bytes, nullptr);  // cleared first
  EXPECT_EQ(answer.length, 0u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 1}));
  struct Case {
    const char* name;
    std::string document;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not a host request", "{\"x\":1}"},
      {"not UTF-8", "{\"type\":\"\xFF\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    EXPECT_EQ(request(id, c.document, &answer), 2u);
    EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));
    EXPECT_FALSE(slot_.broken);
    expectLeftEveryCallback();
  }
  slot_.endCauseSet = false;
  HostRequestV1 header{};
  std::memcpy(&header, &id, sizeof(header));
  EXPECT_EQ(onHostRequest(&slot_, &header, nullptr, 3, &answer), 2u);
  EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));
  slot_.endCauseSet = false;
  EXPECT_EQ(onHostRequest(&slot_, &header, nullptr, 3, nullptr), 2u);
  EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));

  // Not running: refused without a pending request.
  slot_.endCauseSet = false;
  slot_.state = 4;
  {
    ParkedRequestCloser closer(slot_);
    EXPECT_EQ(request(id, permissionDocument(), &answer), 2u);
    EXPECT_FALSE(closer.closedOne());
  }
  EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));
  EXPECT_FALSE(slot_.requestPending);
  expectLeftEveryCallback();
}

// Memory refused to a host request: its read ends as a request that cannot be handled (class 2
// detail 1), its copy as memory that cannot be had (class 3 detail 3); either way nothing is
// parked and the request fails.
TEST_F(SessionCallbacksTest, AHostRequestWithoutMemoryFailsBeforeItIsParked) {
  struct Case {
    const char* name;
    std::uint64_t refusedFrom;  // past the requests made so far
    std::pair<int, int> failure;
  };
  const Case cases[] = {
      {"the read", 1, {2, 1}},
      {"the copy", 2, {3, 3}},  // the read's arena is had, the copy is not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    HostReplyV1 answer{};
    {
      ParkedRequestCloser closer(slot_);
      memory_.refuseAllFrom(memory_.requests() + c.refusedFrom);
      EXPECT_EQ(request(identity(), permissionDocument(), &answer), 2u);
      memory_.refuseRequest(0);
      EXPECT_FALSE(closer.closedOne());
    }
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(answer.bytes, nullptr);
    EXPECT_FALSE(slot_.requestPending);
    EXPECT_EQ(slot_.requestDocument, nullptr);
    EXPECT_EQ(slot_.requestSequence, 0u);
    EXPECT_FALSE(slot_.broken);
    expectLeftEveryCallback();
  }
}

TEST_F(SessionCallbacksTest, ARequestOfAnotherRunOrSessionBreaksTheRun) {
  HostReplyV1 answer{};
  struct Case {
    const char* name;
    std::string document;
  };
  const Case cases[] = {
      {"another run id", permissionDocument(kRunId + 1)},
      {"another session id", permissionDocument(kRunId, std::string(24, 'e'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.broken = false;
    slot_.identityLatch = 0;
    slot_.state = 2;
    {
      // The watcher takes the slot's lock again and again: it ends before the lock is looked at.
      ParkedRequestCloser closer(slot_);
      EXPECT_EQ(request(identity(), c.document, &answer), 2u);
      EXPECT_FALSE(closer.closedOne());
    }
    EXPECT_TRUE(slot_.broken);
    EXPECT_EQ(slot_.identityLatch, 2);
    EXPECT_FALSE(slot_.requestPending);
    EXPECT_EQ(slot_.requestDocument, nullptr);
    EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
    expectLeftEveryCallback();
  }
}

TEST_F(SessionCallbacksTest, ANoAskSessionMarksThePermissionRequiredAndParksNothing) {
  slot_.noAsk = true;
  HostReplyV1 answer{};
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{1, 0}));
  EXPECT_TRUE(slot_.permissionRequired);
  EXPECT_FALSE(slot_.requestPending);
  EXPECT_EQ(slot_.requestSequence, 0u);
  EXPECT_EQ(slot_.state, 2);
  EXPECT_EQ(gWakes.load(), 1);
  // With a wake that cannot be posted the answer is 2; the first failure stays.
  gWakeAnswer = 2;
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 2u);
  EXPECT_EQ(failure(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(answer.bytes, nullptr);
  expectLeftEveryCallback();
}

TEST_F(SessionCallbacksTest, AParkedRequestIsAnsweredByAnotherThreadAndTheAnswerGoesToTheEngine) {
  // The largest document that is asked at all.
  const std::string document = permissionDocument(kRunId, kSessionId, 262'144);
  ASSERT_EQ(document.size(), 262'144u);
  std::thread answerer([&] {
    lockOnceParked();
    EXPECT_EQ(slot_.requestSequence, 1u);
    EXPECT_EQ(std::string_view(slot_.requestDocument, slot_.requestDocumentLength), document);
    answerAllowLocked();
    notifyTaskSessionWaiters(slot_);
    unlockTaskSessionSlot(slot_);
  });
  HostReplyV1 answer{};
  EXPECT_EQ(request(identity(), document, &answer), 0u);
  answerer.join();
  ASSERT_NE(answer.bytes, nullptr);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(answer.bytes), answer.length), "allow");
  EXPECT_EQ(slot_.state, 2);
  EXPECT_EQ(slot_.requestDocument, nullptr);
  EXPECT_EQ(slot_.answer, nullptr);
  EXPECT_EQ(slot_.request, nullptr);
  EXPECT_EQ(gWakes.load(), 2);  // when parked, and when taken back
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  expectLeftEveryCallback();
  releaseEngineBuffer(&slot_, &answer);
  EXPECT_EQ(answer.bytes, nullptr);
}

TEST_F(SessionCallbacksTest, AFailureRecordedWhileTheRequestWaitsKeepsTheAnswerFromTheEngine) {
  std::thread answerer([&] {
    lockOnceParked();
    recordSessionFailureLocked(slot_, EndCause{3, 2});  // the Run's events could not be queued
    answerAllowLocked();
    notifyTaskSessionWaiters(slot_);
    unlockTaskSessionSlot(slot_);
  });
  HostReplyV1 answer{};
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 1u);
  answerer.join();
  EXPECT_EQ(answer.bytes, nullptr);  // and the answer was freed (the fixture counts the blocks)
  EXPECT_EQ(answer.length, 0u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 2}));
  expectLeftEveryCallback();
}

TEST_F(SessionCallbacksTest, AnAnswerAfterTheCloseOrAWakeThatFailsEndsTheRequestUnanswered) {
  // The slot closes while the request waits: the answer is freed, never handed on.
  std::thread closer([&] {
    lockOnceParked();
    answerAllowLocked();
    slot_.state = 8;
    notifyTaskSessionWaiters(slot_);
    unlockTaskSessionSlot(slot_);
  });
  HostReplyV1 answer{};
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 1u);  // the first wake was posted
  closer.join();
  EXPECT_EQ(answer.bytes, nullptr);
  EXPECT_EQ(slot_.answer, nullptr);
  expectLeftEveryCallback();

  // A first wake that cannot be posted ends the wait at once: class 4, answer 2.
  slot_.state = 2;
  gWakeAnswer = 2;
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 2u);
  EXPECT_EQ(failure(), (std::pair<int, int>{4, 0}));
  EXPECT_FALSE(slot_.requestPending);
  EXPECT_EQ(slot_.state, 2);
  EXPECT_EQ(slot_.requestSequence, 2u);
  expectLeftEveryCallback();
}

// A waiting request ends failed (2) when the Run breaks meanwhile, here by an event of another
// engine session id, even when it was answered; a request that finds no request id left breaks
// the Run and parks nothing.
TEST_F(SessionCallbacksTest, ARequestEndsFailedWhenTheRunBreaksWhileItWaitsOrNoRequestIdIsLeft) {
  std::thread other([&] {
    lockOnceParked();
    answerAllowLocked();
    unlockTaskSessionSlot(slot_);
    EXPECT_EQ(event(identity(std::string(24, 'e')), "{\"text_chunk\":\"hi\"}"), 1u);
  });
  HostReplyV1 answer{};
  EXPECT_EQ(request(identity(), permissionDocument(), &answer), 2u);
  other.join();
  EXPECT_EQ(answer.bytes, nullptr);
  EXPECT_EQ(slot_.answer, nullptr);
  EXPECT_TRUE(slot_.broken);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  expectLeftEveryCallback();

  slot_.broken = false;
  slot_.identityLatch = 0;
  slot_.state = 2;
  slot_.requestSequence = UINT64_MAX;
  {
    ParkedRequestCloser closer(slot_);
    EXPECT_EQ(request(identity(), permissionDocument(), &answer), 2u);
    EXPECT_FALSE(closer.closedOne());
  }
  EXPECT_TRUE(slot_.broken);
  EXPECT_FALSE(slot_.requestPending);
  EXPECT_EQ(slot_.requestDocument, nullptr);
  EXPECT_EQ(slot_.requestSequence, UINT64_MAX);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  expectLeftEveryCallback();
}

// The queue's own refusals of an event the callback let through: an item without a slot serial
// is an unreadable event (class 3 detail 0) and one larger than the queue takes is too large
// (class 3 detail 1); neither is queued.
TEST_F(SessionCallbacksTest, AnEventTheQueueRefusesForItsIdentityOrSizeRecordsWhy) {
  struct Case {
    const char* name;
    std::uint64_t serial;
    std::uint64_t largestEvent;  // what the callback lets through; the queue keeps 512 KiB
    std::size_t text;
    std::pair<int, int> failure;
  };
  const Case cases[] = {
      {"no slot serial", 0, 524'288, 1, {3, 0}},
      {"larger than the queue takes", 11, 1'048'576, 600'000, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    slot_.serial = c.serial;
    host_.limits.runEventDocumentBytes = c.largestEvent;
    EXPECT_EQ(event(identity(), "{\"text_chunk\":\"" + std::string(c.text, 'x') + "\"}"), 1u);
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
    expectLeftEveryCallback();
  }
}

// Only an answer or a tool's texts are read past the largest queued event, to be cut: a larger
// document that does not end up cut and queued is refused for its size (class 3 detail 1),
// whether it cannot be read, is of a kind nobody cuts, or is of no kind this side knows. The
// same documents within the limit are unreadable (class 3 detail 0) or, unknown, let go.
TEST_F(SessionCallbacksTest, ADocumentOverTheLargestEventThatIsNotCutIsRefusedForItsSize) {
  const std::string pad(600 * 1024, 'x');
  struct Case {
    const char* name;
    std::string document;
    std::uint32_t answer;
    std::pair<int, int> failure;
  };
  const Case cases[] = {
      {"an unreadable text", "{\"text_chunk\":\"" + pad, 1, {3, 1}},
      {"a usage event", "{\"usage\":{\"pad\":\"" + pad + "\"}}", 1, {3, 1}},
      {"an unknown kind", "{\"some_new_event\":{\"pad\":\"" + pad + "\"}}", 1, {3, 1}},
      {"a small unreadable text", "{\"text_chunk\":\"xx", 1, {3, 0}},
      {"a small unknown kind", "{\"some_new_event\":{\"pad\":\"xx\"}}", 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot_.endCauseSet = false;
    EXPECT_EQ(event(identity(), c.document), c.answer);
    EXPECT_EQ(failure(), c.failure);
    EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 0u);
    EXPECT_EQ(slot_.fileChangesLost.load(), 0);
    expectLeftEveryCallback();
  }
}

// A Task Session that finds every session row held by others waits for a row like any producer
// without room: a file_changes event is dropped, a text fails with class 3 detail 2 after the
// wait, and a text for which a drain makes room during the wait is queued.
TEST_F(SessionCallbacksTest, ASessionWithoutARowWaitsForOneLikeAnyFullQueue) {
  for (std::uint64_t serial = 100; serial < 150; ++serial) {
    RunEventQueueItem other;
    other.slotSerial = serial;
    other.runId = 1;
    other.event = parseRunEvent(host_.allocator, "{\"text_chunk\":\"x\"}");
    other.size = 16;  // counted as an event cut before it was queued
    other.allocator = &host_.allocator;
    FutexGuard guard(host_.io, host_.intake->lock);
    ASSERT_EQ(appendRunEvent(*host_.intake, other), 0);
  }
  host_.durations.enqueueWaitNs = 1'000'000;
  EXPECT_EQ(event(identity(), kFileChanges), 0u);
  EXPECT_EQ(slot_.fileChangesLost.load(), 1);
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"x\"}"), 1u);
  EXPECT_EQ(failure(), (std::pair<int, int>{3, 2}));
  expectLeftEveryCallback();

  // The UI thread takes one event once the callback waits for room.
  slot_.endCauseSet = false;
  host_.durations.enqueueWaitNs = 500'000'000;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    while (!done.load() && (host_.intake->producers.counts.load() & 0xFFFFu) == 0) std::this_thread::yield();
    RunEventQueueItem taken;
    if (!done.load() && takeRunEvent(*host_.intake, taken)) releaseRunEventStorage(taken);
  });
  EXPECT_EQ(event(identity(), "{\"text_chunk\":\"x\"}"), 0u);
  done = true;
  consumer.join();
  EXPECT_EQ(failure(), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(runEventIntakeCounts(*host_.intake).events, 50u);
  expectLeftEveryCallback();
}

// One host request of a session is pending at a time: a second one, from another engine
// thread of the Run, is refused (class 2 detail 1) without parking anything over the one that
// waits, and so is one that finds a request still parked in a slot that reads running. The
// failure it records stops the Run, so the waiting request ends unanswered even when answered.
TEST_F(SessionCallbacksTest, ASecondHostRequestWhileOneIsPendingIsRefused) {
  HostReplyV1 first{};
  std::thread engine([&] { EXPECT_EQ(request(identity(), permissionDocument(), &first), 1u); });
  lockOnceParked();
  unlockTaskSessionSlot(slot_);
  HostReplyV1 second{};
  EXPECT_EQ(request(identity(), permissionDocument(), &second), 2u);
  EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));
  lockTaskSessionSlot(slot_);
  EXPECT_EQ(slot_.requestSequence, 1u);
  EXPECT_TRUE(slot_.requestPending);
  EXPECT_NE(slot_.requestDocument, nullptr);
  answerAllowLocked();
  notifyTaskSessionWaiters(slot_);
  unlockTaskSessionSlot(slot_);
  engine.join();
  EXPECT_EQ(second.bytes, nullptr);
  EXPECT_EQ(first.bytes, nullptr);  // and the answer was freed (the fixture counts the blocks)

  // A request parked in a slot that reads running, as a hand-made slot can hold it.
  slot_.endCauseSet = false;
  char parked[] = "{}";
  lockTaskSessionSlot(slot_);
  slot_.state = 2;
  slot_.requestPending = true;
  slot_.requestDocument = parked;
  slot_.requestDocumentLength = 2;
  unlockTaskSessionSlot(slot_);
  {
    ParkedRequestCloser closer(slot_);
    EXPECT_EQ(request(identity(), permissionDocument(), &second), 2u);
    EXPECT_FALSE(closer.closedOne());
  }
  EXPECT_EQ(failure(), (std::pair<int, int>{2, 1}));
  lockTaskSessionSlot(slot_);
  EXPECT_EQ(slot_.requestDocument, parked);
  EXPECT_EQ(slot_.requestSequence, 1u);
  slot_.requestPending = false;
  slot_.requestDocument = nullptr;
  slot_.requestDocumentLength = 0;
  unlockTaskSessionSlot(slot_);
  expectLeftEveryCallback();
}

}  // namespace
}  // namespace app
