/*
 * Checks that the recorder obeys the plan its hook returns. One test records the same session with
 * the built-in rules and with the hook and compares journals, event counts and messages; further
 * tests change bytes of an answer on its way back and look at the recorder's state, the journal or
 * the text that ends the process. The changes go through gPlanTamper and gStageTamper, globals
 * that would outlive a test if the fixture did not clear them. The runtime points at the recorder
 * and the recorder at the sink, so the fixture detaches the runtime before it replaces a recorder.
 */
#include "ui/session_journal/recording_plan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/session_journal/event_spans.h"
#include "ui/session_journal/journal_test_hooks.h"
#include "ui/session_journal/record_spans.h"
#include "ui/session_journal/session_recorder.h"

namespace ui {
namespace {

using namespace journal_testing;

// The sink reports Success for every write, so a stop seen in these tests comes from a plan or a
// recorder rule, not from I/O.
struct MemoryWriter {
  std::string bytes;
  static PlatformError write(void* context, const std::uint8_t* data, std::size_t length) {
    static_cast<MemoryWriter*>(context)->bytes.append(reinterpret_cast<const char*>(data), length);
    return PlatformError::Success;
  }
};

// The last recording-plan request the hook saw, then the test hook's answer.
std::string gLastPlanRequest;
std::size_t watchingHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  // The same hook also answers other questions, such as codec calls; size and operation together
  // keep those from replacing the saved plan request, and testing the size first keeps the read
  // inside the request.
  if (length == kRecordingPlanRequestBytes && loadLittle16(static_cast<const std::uint8_t*>(request)) == 24)
    gLastPlanRequest.assign(static_cast<const char*>(request), length);
  return journalTestHook(request, length, answer, capacity);
}

// Sets one answer field of the named step: the action, or any byte.
void tamperStep(RecordingStep step, std::size_t at, std::uint8_t value) {
  // Captures by value, because the function runs after this call has returned. It stays installed
  // until it is replaced or set to nullptr, and leaves the answer's other bytes as they were.
  gPlanTamper = [=](std::uint8_t s, std::uint8_t* answer, std::size_t*) {
    if (s == static_cast<std::uint8_t>(step)) answer[at] = value;
  };
}

// A runtime on the null platform recording into memory, with or without the journal hook.
class RecordingPlanTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    // With this style a death test starts the binary again and runs the test anew in the child,
    // fixture set-up included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlanTamper = nullptr;
    gStageTamper = nullptr;
    BridgeTest::SetUp();
    descriptor_.context = this;
    descriptor_.eventHandler = [](void* context, RuntimeState*, const RuntimeEvent* event) {
      auto* self = static_cast<RecordingPlanTest*>(context);
      return self->onEvent ? self->onEvent(*event) : PlatformError::Success;
    };
    start();
  }
  void TearDown() override {
    gPlanTamper = nullptr;
    gStageTamper = nullptr;
    if (runtime_ != nullptr) runtime_->journalRecorder = nullptr;
    BridgeTest::TearDown();
  }
  void record(ExtensionHook hook) {
    // The assignment to recorder_ below destroys the previous recorder, so the runtime must let go
    // of it first. The sink is emptied in place and keeps its address.
    runtime_->journalRecorder = nullptr;
    journal_ = MemoryWriter{};
    recorder_ = makeSessionRecorderForTesting(&journal_, MemoryWriter::write, hook);
    ASSERT_NE(recorder_, nullptr);
    fillJournalLayerServices(runtime_->layerServices);
    runtime_->journalRecorder = recorder_.get();
  }
  // A fresh runtime (so frame indexes and fingerprints start over) recording with the hook.
  void restartWith(ExtensionHook hook) {
    runtime_->journalRecorder = nullptr;
    BridgeTest::TearDown();
    runtime_ = nullptr;
    BridgeTest::SetUp();
    start();
    record(hook);
  }
  PlatformError dispatch(const PlatformEvent& e) { return dispatchPlatformEvent(*runtime_, descriptor_, e); }
  static PlatformEvent timer(std::uint64_t id) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::timer);
    e.payload.timer = {id, 0};
    return e;
  }
  // A session: a timer that nests four more, frames, a shortcut, and nine nested timers at last
  // (the ninth stops recording).
  std::string session() {
    testing::internal::CaptureStderr();
    // Timer 1 dispatches 2 and so on until 5, which is not below nestTo: five levels, within the
    // limit of eight.
    nestTo = 5;
    EXPECT_EQ(dispatch(timer(1)), PlatformError::Success);
    EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
    PlatformEvent shortcut = makePlatformEvent(PlatformEventKind::shortcut);
    shortcut.payload.shortcut = {Text("save"), Text("s"), 1, {true, false, false, false, true}};
    EXPECT_EQ(dispatch(shortcut), PlatformError::Success);
    writeJournalScreenshot(*recorder_, Text("main"), 9, 10, 1.0f);
    EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
    // Timers 100 to 107 take levels 0 to 7; 108 is staged at depth 8, where no level is left, and
    // recording stops.
    nestTo = 109;
    EXPECT_EQ(dispatch(timer(100)), PlatformError::Success);
    writeJournalEndRecord(*recorder_);
    return testing::internal::GetCapturedStderr();
  }
  // Frame kinds and, per frame, what it says: event records as their compact form, the others
  // as their decoded fields, so journals of both forms compare.
  std::vector<std::string> frames(ExtensionHook codec) const {
    std::vector<std::string> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(journal_.bytes.data());
    for (std::size_t at = 0; at + 5 <= journal_.bytes.size();) {
      const std::uint32_t n = loadLittle32(p + at + 1);
      const auto kind = static_cast<SessionRecordKind>(p[at]);
      // A kind without a branch below adds nothing more, so a screenshot is just "5:" and its
      // fields are not compared.
      std::string said = std::to_string(static_cast<int>(kind)) + ":";
      if (kind == SessionRecordKind::event) {
        Text paths[kMaxDroppedPaths];
        PlatformEvent e;
        std::string_view refusal;
        // With a hook the payload holds named spans, without one the compact form; decoding either
        // and encoding the event again gives one form to compare.
        const PlatformError error = codec != nullptr
                                        ? decodeNamedJournalEvent(e, codec, p + at + 5, n, paths, &refusal)
                                        : decodeJournalEventInto(e, p + at + 5, n, paths);
        EXPECT_EQ(error, PlatformError::Success);
        std::uint8_t slot[256];
        const EncodedJournalEvent compact = encodeJournalEvent(e, slot, sizeof slot);
        said.append(reinterpret_cast<const char*>(compact.payload), compact.length);
      } else if (kind == SessionRecordKind::checkpoint || kind == SessionRecordKind::end) {
        // A checkpoint fills three of the five and the rest stay 0: ordinal 1, frame 3 and
        // fingerprint 99 read "4:1,3,99,0,0,".
        std::uint64_t fields[5] = {};
        if (codec != nullptr) {
          JournalCodecView view;
          EXPECT_EQ(decodeNamedRecord(codec, kind, p + at + 5, n, &view), PlatformError::Success);
          const JournalSpanProgram program = view.program();
          JournalSpanReader reader{program, {}};
          if (kind == SessionRecordKind::end) readEndSpans(reader, fields);
          else readCheckpointSpans(reader, reinterpret_cast<std::uint64_t(&)[3]>(fields));
        } else {
          // Without a codec these payloads are little-endian u64 values: the 24 bytes of a
          // checkpoint give three, the 40 of an end record five, which is all the array holds.
          for (std::size_t i = 0; i < n / 8; ++i) fields[i] = loadLittle64(p + at + 5 + 8 * i);
        }
        for (std::uint64_t f : fields) said += std::to_string(f) + ",";
      }
      out.push_back(said);
      at += 5 + n;
    }
    return out;
  }

  // The next timer is dispatched while the current one is still being handled, so its event is
  // staged one level deeper and committed first.
  std::function<PlatformError(const RuntimeEvent&)> onEvent = [this](const RuntimeEvent& e) {
    if (e.kind == static_cast<std::uint8_t>(RuntimeEventKind::timer) && e.payload.timer.id < nestTo)
      return dispatch(timer(e.payload.timer.id + 1));
    return PlatformError::Success;
  };
  // At 0 no timer nests, since no unsigned id is below it.
  std::uint64_t nestTo = 0;
  MemoryWriter journal_;
  // Declared after journal_, so it is destroyed before the sink it writes to.
  SessionRecorderPtr recorder_;
};

TEST_F(RecordingPlanTest, TheRequestLayoutIsPinned) {
  EXPECT_EQ(kPlanAtOperation, 0u);
  EXPECT_EQ(kPlanAtStep, 2u);
  EXPECT_EQ(kPlanAtActive, 3u);
  EXPECT_EQ(kPlanAtSealed, 4u);
  EXPECT_EQ(kPlanAtStopped, 5u);
  EXPECT_EQ(kPlanAtSkip, 6u);
  EXPECT_EQ(kPlanAtStepFlag, 7u);
  EXPECT_EQ(kPlanAtDepth, 8u);
  EXPECT_EQ(kPlanAtSuppressing, 9u);
  EXPECT_EQ(kPlanAtLevels, 10u);
  EXPECT_EQ(kPlanAtChrome, 12u);
  EXPECT_EQ(kPlanAtChromeCapacity, 14u);
  EXPECT_EQ(kPlanAtArguments, 32u);
  EXPECT_EQ(kPlanAnswerAtAction, 0u);
  EXPECT_EQ(kPlanAnswerAtDepth, 1u);
  EXPECT_EQ(kPlanAnswerAtSuppressing, 2u);
  EXPECT_EQ(kPlanAnswerAtCode, 3u);
  EXPECT_EQ(kPlanAnswerAtChrome, 4u);
  EXPECT_EQ(kPlanAnswerAtValue, 8u);
  // A record write as the recorder asks it, byte by byte.
  record(watchingHook);
  // Depth 3 set by hand makes level 2 the innermost staged one, so the flag and the count must be
  // read from index 2.
  recorder_->depth = 3;
  recorder_->levels[2].skip = true;
  // 258 is 0x0102: its two bytes differ, so a swapped or one-byte store would show. It lies above
  // the limit of 256, which the request does not enforce.
  recorder_->levels[2].chromeCount = 258;
  writeJournalRecord(*recorder_, SessionRecordKind::checkpoint, reinterpret_cast<const std::uint8_t*>("abc"), 3);
  recorder_->depth = 0;
  // The last planned step was the byte count update (10, part 2); the record step came before it.
  const auto* q = reinterpret_cast<const std::uint8_t*>(gLastPlanRequest.data());
  ASSERT_EQ(gLastPlanRequest.size(), 64u);
  EXPECT_EQ(loadLittle16(q), 24);
  EXPECT_EQ(q[2], 10);
  EXPECT_EQ(q[3], 1);  // active
  EXPECT_EQ(q[4], 0);
  EXPECT_EQ(q[5], 0);
  EXPECT_EQ(q[6], 1);  // the innermost staged level's skip flag
  EXPECT_EQ(q[7], 0);
  EXPECT_EQ(q[8], 3);
  EXPECT_EQ(q[9], 255);
  EXPECT_EQ(q[10], 8);
  EXPECT_EQ(q[11], 0);
  EXPECT_EQ(loadLittle16(q + 12), 258);
  EXPECT_EQ(loadLittle16(q + 14), 256);
  EXPECT_EQ(std::string(gLastPlanRequest.data() + 16, 16), std::string(16, '\0'));
  EXPECT_EQ(loadLittle64(q + 32), 2u);  // part: the byte count
  EXPECT_EQ(loadLittle64(q + 40), 3u);  // the payload length
  EXPECT_EQ(loadLittle64(q + 48), 0u);  // the journal bytes before
  // Five bytes of head and three of payload; the request above still says 0 because the count
  // changes only after this step is answered.
  EXPECT_EQ(recorder_->journalBytes, 8u);
}

TEST_F(RecordingPlanTest, AHookAnsweringTheBuiltInRulesRecordsTheSameSession) {
  record(nullptr);
  const std::string builtinErr = session();
  // The first session's results are copied out before restartWith, which empties the sink and
  // replaces the recorder.
  const std::vector<std::string> builtin = frames(nullptr);
  const std::uint64_t builtinEvents = recorder_->counts[kCountEvents];
  restartWith(journalTestHook);
  const std::string hookErr = session();
  EXPECT_EQ(frames(journalTestHook), builtin);
  EXPECT_EQ(recorder_->counts[kCountEvents], builtinEvents);
  EXPECT_EQ(hookErr, builtinErr);
  // Two empty journals would be equal as well, so the remaining checks make sure the session
  // reached the depth stop, a checkpoint and the screenshot.
  EXPECT_NE(hookErr.find("dispatch nesting exceeded max_session_event_depth"), std::string::npos);
  ASSERT_GE(builtin.size(), 10u);
  EXPECT_NE(std::find_if(builtin.begin(), builtin.end(), [](const std::string& f) { return f[0] == '4'; }),
            builtin.end());  // a checkpoint
  EXPECT_NE(std::find_if(builtin.begin(), builtin.end(), [](const std::string& f) { return f[0] == '5'; }),
            builtin.end());  // the screenshot
  // Commits run from the innermost level outwards: timers 5, 4, 3, 2, 1.
  EXPECT_EQ(builtin.front().substr(0, 3), "2:\x0f");  // the innermost nested timer first
}

TEST_F(RecordingPlanTest, RecordWriteActionsSkipWriteOrStop) {
  struct Case {
    std::uint8_t action;
    std::size_t bytes;  // journal bytes after the write
    std::string_view said;
  };
  // Action 1 leaves five bytes of head and three of payload; 0, 6 and 7 leave the sink empty, and
  // 6 and 7 also stop the recorder.
  const Case cases[] = {
      {0, 0, ""},
      {1, 8, ""},
      {6, 0,
       "session recording failed and stopped: a record exceeded max_session_record_bytes (the partial journal has no "
       "end record; replay will refuse it)\n"},
      {7, 0,
       "session recording failed and stopped: the journal exceeded max_session_journal_bytes - recording stopped (the "
       "partial journal has no end record; replay will refuse it)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    record(journalTestHook);
    tamperStep(RecordingStep::recordWrite, kPlanAnswerAtAction, c.action);
    testing::internal::CaptureStderr();
    writeJournalRecord(*recorder_, SessionRecordKind::checkpoint, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(journal_.bytes.size(), c.bytes);
    EXPECT_EQ(recorder_->stopped, !c.said.empty());
    gPlanTamper = nullptr;
  }
  // A stop the plan ignores leaves recording on; one it takes says so even when stopped already.
  record(journalTestHook);
  tamperStep(RecordingStep::stop, kPlanAnswerAtAction, 0);
  testing::internal::CaptureStderr();
  // failRecording asks the plan before it prints or sets stopped, so action 0 leaves no trace.
  failRecording(*recorder_, "why");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(recorder_->stopped);
  tamperStep(RecordingStep::stop, kPlanAnswerAtAction, 1);
  testing::internal::CaptureStderr();
  failRecording(*recorder_, "why");
  failRecording(*recorder_, "why");
  const std::string twice = testing::internal::GetCapturedStderr();
  // Both lines are alike, so with the first newline at index n each is n + 1 long: for n = 10, two
  // lines are 22 characters.
  EXPECT_EQ(twice.size(), 2 * twice.find('\n') + 2);
  // A count the plan takes is the hook's value.
  record(journalTestHook);
  gPlanTamper = [](std::uint8_t step, std::uint8_t* answer, std::size_t*) {
    // Only the value is changed; the hook's own action takes it, so one checkpoint sets the count
    // to 41 instead of 1.
    if (step == static_cast<std::uint8_t>(RecordingStep::count)) storeLittle64(answer + kPlanAnswerAtValue, 41);
  };
  writeJournalCheckpoint(*recorder_, 5, 6);
  EXPECT_EQ(recorder_->counts[kCountCheckpoints], 41u);
}

TEST_F(RecordingPlanTest, StagingAndCommitFollowThePlansNesting) {
  record(journalTestHook);
  // Staging skipped by the plan: nothing encoded, the depth the plan's.
  tamperStep(RecordingStep::stage, kPlanAnswerAtAction, 8);
  stageJournalEvent(*recorder_, timer(1));
  EXPECT_TRUE(recorder_->levels[0].skip);
  EXPECT_EQ(recorder_->depth, 1u);
  gPlanTamper = nullptr;
  commitJournalEvent(*recorder_);
  EXPECT_EQ(recorder_->depth, 0u);
  EXPECT_EQ(journal_.bytes, "");
  // A suppression the plan opens at level 0 is closed by the commit of that level.
  gPlanTamper = [](std::uint8_t step, std::uint8_t* answer, std::size_t*) {
    // The action stays the hook's own, so the event is encoded and suppression opens with it; the
    // event that opens it is still counted at commit.
    if (step == static_cast<std::uint8_t>(RecordingStep::stage)) answer[kPlanAnswerAtSuppressing] = 0;
  };
  stageJournalEvent(*recorder_, timer(2));
  EXPECT_TRUE(recorder_->suppress);
  gPlanTamper = nullptr;
  commitJournalEvent(*recorder_);
  EXPECT_FALSE(recorder_->suppress);
  EXPECT_EQ(recorder_->counts[kCountEvents], 1u);
  // Staging action 2 stops with the depth text.
  tamperStep(RecordingStep::stage, kPlanAnswerAtAction, 2);
  testing::internal::CaptureStderr();
  stageJournalEvent(*recorder_, timer(3));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dispatch nesting exceeded max_session_event_depth"),
            std::string::npos);
}

using RecordingPlanDeathTest = RecordingPlanTest;

// Two layers refuse an answer: checkPlan, for sizes and ranges that hold for every step, and then
// the step itself, for actions it does not know. A record write with action 9 fails the first; 8
// and 2 pass it and fail the second.
TEST_F(RecordingPlanDeathTest, AnswersOutsideTheContractEndTheProcess) {
  struct Case {
    std::string_view name;
    RecordingStep step;
    std::function<void(std::uint8_t*, std::size_t*)> tamper;
    std::string_view text;
  };
  const Case cases[] = {
      {"31 bytes", RecordingStep::recordWrite, [](std::uint8_t*, std::size_t* n) { *n = 31; },
       "invalid compiled recording plan"},
      {"action 9", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[0] = 9; },
       "invalid compiled recording plan"},
      {"write action 8", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[0] = 8; },
       "invalid compiled record write action"},
      {"write action 2", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[0] = 2; },
       "invalid compiled record write action"},
      {"depth 9", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[1] = 9; },
       "invalid compiled recording plan"},
      {"suppressing 8", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[2] = 8; },
       "invalid compiled recording plan"},
      {"code 8", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[3] = 8; },
       "invalid compiled recording plan"},
      {"reserved byte", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { a[31] = 1; },
       "invalid compiled recording plan"},
      {"chrome 257", RecordingStep::recordWrite, [](std::uint8_t* a, std::size_t*) { storeLittle16(a + 4, 257); },
       "invalid compiled recording chrome count"},
      {"count action 2", RecordingStep::count, [](std::uint8_t* a, std::size_t*) { a[0] = 2; },
       "invalid compiled recording count action"},
      {"stop action 2", RecordingStep::stop, [](std::uint8_t* a, std::size_t*) { a[0] = 2; },
       "invalid compiled recording failure action"},
      {"stage action 3", RecordingStep::stage, [](std::uint8_t* a, std::size_t*) { a[0] = 3; },
       "invalid compiled event staging action"},
      {"commit action 2", RecordingStep::commit, [](std::uint8_t* a, std::size_t*) { a[0] = 2; },
       "invalid compiled event commit action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The block runs in the child process, which must write the expected text first and end its
    // line there, so an earlier message would fail the match.
    EXPECT_DEATH(
        {
          record(journalTestHook);
          gPlanTamper = [&](std::uint8_t step, std::uint8_t* answer, std::size_t* size) {
            if (step == static_cast<std::uint8_t>(c.step)) c.tamper(answer, size);
          };
          // A dispatch stages, commits, writes, counts; a stop closes it.
          (void)dispatch(timer(1));
          failRecording(*recorder_, "end");
        },
        "^" + std::string(c.text) + "\n");
  }
}

// Admitting a frame is a question of its own, asked during a record write, with an 80-byte answer;
// its refusals differ from those of a plan in their texts.
TEST_F(RecordingPlanDeathTest, StageAnswersOutsideTheContractEndTheProcess) {
  struct Case {
    std::string_view name;
    std::function<void(std::uint8_t*, std::size_t*)> tamper;
    std::string_view text;
  };
  // The payload is 3 bytes, so the frame takes 8: a head that says 4 contradicts it, and a
  // position of 7 falls short of the frame's end in an empty journal.
  const Case cases[] = {
      {"status 9", [](std::uint8_t* a, std::size_t*) { a[0] = 9; }, "invalid compiled journal plan"},
      {"79 bytes", [](std::uint8_t*, std::size_t* n) { *n = 79; }, "invalid compiled journal plan"},
      {"head of another length", [](std::uint8_t* a, std::size_t*) { storeLittle32(a + 57, 4); },
       "invalid compiled journal frame bounds"},
      {"position not past the frame", [](std::uint8_t* a, std::size_t*) { storeLittle64(a + 8, 7); },
       "invalid compiled journal frame bounds"},
      {"status 5", [](std::uint8_t* a, std::size_t*) { std::memset(a, 0, 80), a[0] = 5; },
       "admitted journal frame exceeded its budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_DEATH(
        {
          record(journalTestHook);
          gStageTamper = [&](std::uint8_t mode, std::uint8_t* answer, std::size_t* size) {
            if (mode == static_cast<std::uint8_t>(JournalStageMode::admitFrame)) c.tamper(answer, size);
          };
          writeJournalRecord(*recorder_, SessionRecordKind::checkpoint, reinterpret_cast<const std::uint8_t*>("abc"),
                             3);
        },
        "^" + std::string(c.text) + "\n");
  }
}

}  // namespace
}  // namespace ui
