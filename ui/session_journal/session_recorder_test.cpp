/*
 * Checks what the session recorder writes into a journal and prints on standard error, from
 * start-up to the end record. Some tests start real recordings in temporary directories and read
 * the files back; others run a recorder over MemoryJournal, which collects the frames in memory.
 * The fixture RecordedDispatchTest connects such a recorder to a runtime, so that platform events
 * pass through dispatch, staging and commit before their frames are parsed again. Several tests
 * take a limit and one past it. A stopped recorder writes nothing more, so a case that stops it
 * comes last in its test or gets a recorder of its own.
 */
#include "ui/session_journal/session_recorder.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/runtime/build_constants.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/session_journal/journal_test_support.h"

namespace ui {
namespace {

using namespace journal_testing;

// The recorder's writer for tests: keeps every byte, or fails from the nth write on.
struct MemoryJournal {
  std::string bytes;
  std::uint64_t written = 0;  // counted even when not kept
  bool keep = true;
  static PlatformError write(void* context, const std::uint8_t* data, std::size_t length) {
    auto* self = static_cast<MemoryJournal*>(context);
    if (self->keep) self->bytes.append(reinterpret_cast<const char*>(data), length);
    self->written += length;
    return PlatformError::Success;
  }
  // The frames after the preamble (when there is one): kind and payload.
  std::vector<std::pair<int, std::string>> frames(std::size_t from = 0) const {
    std::vector<std::pair<int, std::string>> out;
    // A frame is one kind byte, four length bytes (little-endian) and the payload. Fewer than five
    // bytes at the end cannot hold a head and are left out; a payload cut short comes back shorter
    // than its length says, since substr stops at the end of the string.
    for (std::size_t at = from; at + 5 <= bytes.size();) {
      // The bytes pass through uint8_t because a plain char may be signed: 0x80 would widen to
      // 0xFFFFFF80 and spoil the higher bytes. The top byte becomes uint32_t before its shift,
      // since 0x80 << 24 does not fit an int.
      const std::uint32_t n = static_cast<std::uint8_t>(bytes[at + 1]) | (static_cast<std::uint8_t>(bytes[at + 2]) << 8) |
                              (static_cast<std::uint8_t>(bytes[at + 3]) << 16) |
                              (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 4])) << 24);
      out.emplace_back(static_cast<std::uint8_t>(bytes[at]), bytes.substr(at + 5, n));
      at += 5 + n;
    }
    return out;
  }
};

// The value initialisation leaves descriptor and secretMask null, so these recordings use the
// built-in layouts and write their payloads unmasked. The platform name "null" adds 4 bytes to the
// header, which the sizes and offsets in the tests below count on.
SessionRecordingStart recordingTo(const std::string& path, std::string_view app, IoInterface io = posixIo()) {
  SessionRecordingStart s{};
  s.io = io;
  s.journalPath = Text(path);
  s.platformName = Text("null");
  s.appName = Text(app);
  s.windowWidth = 1180;
  s.windowHeight = 760;
  return s;
}

TEST(SessionRecorder, StartWritesThePreambleAndTheHeaderWithinItsBudget) {
  testing_support::TempDir dir;
  // The header takes 33 bytes plus both names: 33 + 4 + 987 = 1,024 fills kRecorderRecordBytes
  // exactly, and 988 makes 1,025, one too many.
  for (std::size_t length : {987u, 988u}) {
    SCOPED_TRACE(length);
    const std::string path = dir.file("s" + std::to_string(length) + ".journal");
    const std::string app(length, 'a');
    testing::internal::CaptureStderr();
    SessionRecorderPtr r = startSessionRecording(recordingTo(path, app));
    const std::string err = testing::internal::GetCapturedStderr();
    // A header that does not fit still yields a recorder, in the stopped state; null is for a
    // recording that could not be set up at all.
    ASSERT_NE(r, nullptr);
    const bool fits = length == 987;
    EXPECT_EQ(r->stopped, !fits);
    // The failure line comes first because the header is written before the path is announced, and
    // the announcement is printed even when recording has already stopped.
    EXPECT_EQ(err, std::string(fits ? "" :
                                      "session recording failed and stopped: session header does not fit its record "
                                      "budget (the partial journal has no end record; replay will refuse it)\n") +
                       "session recording to " + path + "\n");
    // Destroying the recorder closes the journal file before it is read back.
    r.reset();
    const std::string file = testing_support::TempDir::read(path);
    EXPECT_EQ(file.substr(0, 16), preamble());
    // 16 bytes of preamble, 5 of frame head and 1,024 of payload make 1,045. The header that does
    // not fit leaves the preamble alone, without a frame head or part of a payload.
    EXPECT_EQ(file.size(), fits ? 16 + 5 + 1024 : 16u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The SHA-256 of the name, then the two numbers as eight little-endian bytes each, cut to 16.
std::string expectedIdentity(std::string_view name, std::uint64_t fingerprint, std::uint64_t wallMs) {
  std::string input(name);
  // Shifting by 0, 8 and so on up to 56 puts the lowest byte first whatever the machine's own byte
  // order: the number 1 becomes 01 followed by seven zero bytes.
  for (std::uint64_t v : {fingerprint, wallMs})
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  const platform::crypto::Sha256Digest digest = platform::crypto::sha256(input);
  return std::string(reinterpret_cast<const char*>(digest.data()), 16);
}

std::string bytesOf(const std::array<std::uint8_t, kSessionIdentityBytes>& identity) {
  return std::string(reinterpret_cast<const char*>(identity.data()), identity.size());
}

TEST(SessionRecorder, TheSessionIdentityHashesTheNameTheFingerprintAndTheStartClock) {
  struct Case {
    std::string_view name;
    std::uint64_t fingerprint, wallMs;
  };
  // The second case differs from the first by one millisecond, and the third has the fingerprint's
  // bytes in reverse, so a dropped number or a wrong byte order shows. With the empty name and two
  // zeros, the hash input is just sixteen zero bytes.
  for (const Case& c : {Case{"Orvane", 0x0102'0304'0506'0708ull, 0x1122'3344'5566'7788ull},
                        Case{"Orvane", 0x0102'0304'0506'0708ull, 0x1122'3344'5566'7789ull},
                        Case{"Orvane", 0x0807'0605'0403'0201ull, 0x1122'3344'5566'7788ull},
                        Case{"", 0, 0}, Case{"a", 1, 1'767'225'600'000ull}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(computeSessionIdentity(Text(c.name), c.fingerprint, c.wallMs)),
              expectedIdentity(c.name, c.fingerprint, c.wallMs));
  }

  // A started recording takes the display name, the build's fingerprint and the wall clock its
  // header records.
  testing_support::TempDir dir;
  const std::string path = dir.file("identity.journal");
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(recordingTo(path, "Orvane"));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  // Copied out now, because the next line destroys the recorder that holds it.
  const std::array<std::uint8_t, kSessionIdentityBytes> identity = r->sessionIdentity;
  r.reset();
  const std::string file = testing_support::TempDir::read(path);
  // preamble 16, frame head 5, fingerprint 8, "null" 4 + 4, "Orvane" 4 + 6, then the wall clock.
  const std::size_t at = 16 + 5 + 8 + 4 + 4 + 4 + 6;
  ASSERT_GE(file.size(), at + 8);
  std::uint64_t wallMs = 0;
  // Goes from file[at + 7] down to file[at], because the clock is stored lowest byte first and
  // each step moves the bytes read so far up by eight bits. Here `at` is 47.
  for (int i = 7; i >= 0; --i) wallMs = (wallMs << 8) | static_cast<std::uint8_t>(file[at + i]);
  // Confirms the offsets: the name starts at byte 41 and its 6 bytes end at 47, where the clock
  // begins. If the layout moved, this would point to it, where the hash comparison alone would
  // only differ.
  EXPECT_EQ(file.substr(16 + 5 + 8 + 4 + 4 + 4, 6), "Orvane");
  // The start clock cannot be known in advance, so the expected hash takes the value found in the
  // header.
  EXPECT_EQ(bytesOf(identity), expectedIdentity("Orvane", kAutomationProtocolFingerprint, wallMs));
}

TEST(SessionRecorder, AFileThatCannotBeMadeDisablesRecording) {
  testing_support::TempDir dir;
  // Nobody creates the directory "missing", so opening the file fails even though the temporary
  // directory itself is there.
  const std::string path = dir.file("missing/s.journal");
  testing::internal::CaptureStderr();
  EXPECT_EQ(startSessionRecording(recordingTo(path, "orvane")), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session recording disabled: cannot create " + path + ": FileNotFound\n");
}

TEST(SessionRecorder, AWriteFailureStopsRecordingOnceAndTheRunGoesOn) {
  testing_support::TempDir dir;
  FailingIo failing(posixIo());
  const std::string path = dir.file("s.journal");
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(recordingTo(path, "orvane", failing.io()));
  ASSERT_NE(r, nullptr);
  // Set up after the start, so the preamble and the header have already gone out and the path line
  // is printed before the failure line.
  failing.failCall(IoCall::pwrite, PlatformError::WriteFailed, 1, true);
  // Three events, a checkpoint and the finish all follow the failing write, yet the expected text
  // has a single failure line and no "sealed" line: once stopped, the later calls stay silent.
  for (int i = 0; i < 3; ++i) {
    stageJournalEvent(*r, makePlatformEvent(PlatformEventKind::wake));
    commitJournalEvent(*r);
  }
  writeJournalCheckpoint(*r, 1, 2);
  finishSessionRecording(r.get(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session recording to " + path +
                "\nsession recording failed and stopped: WriteFailed (the partial journal has no end record; replay "
                "will refuse it)\n");
  // An event counts when its write has succeeded, so the one that hit the failure is not in the
  // total either.
  EXPECT_EQ(r->counts[kCountEvents], 0u);
}

TEST(SessionRecorder, TheJournalBudgetAdmitsFramesUpToExactly128MiB) {
  // 120 frames of the largest payload, then one that brings the total to 134,217,728 or one past.
  for (std::uint64_t last : {523'683u, 523'684u}) {
    SCOPED_TRACE(last);
    MemoryJournal journal;
    // Only the number of bytes matters here, so the 128 MiB that pass through are not held in
    // memory.
    journal.keep = false;
    SessionRecorderPtr r = makeSessionRecorderForTesting(&journal, MemoryJournal::write);
    std::vector<std::uint8_t> payload(kMaxSessionRecordBytes, 0x5a);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 120; ++i) writeJournalRecord(*r, SessionRecordKind::event, payload.data(), payload.size());
    writeJournalRecord(*r, SessionRecordKind::event, payload.data(), last);
    const std::string err = testing::internal::GetCapturedStderr();
    if (last == 523'683u) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(journal.written, kMaxSessionJournalBytes);
      EXPECT_EQ(r->journalBytes, kMaxSessionJournalBytes);
    } else {
      EXPECT_EQ(err,
                "session recording failed and stopped: the journal exceeded max_session_journal_bytes - recording "
                "stopped (the partial journal has no end record; replay will refuse it)\n");
      // The frame that would cross the limit is refused as a whole: the total stays at the 120
      // full frames, without even the 5 bytes of its head.
      EXPECT_EQ(journal.written, 120u * (kMaxSessionRecordBytes + 5));
    }
  }
}

// A runtime on the null platform whose dispatch records into a memory journal.
class RecordedDispatchTest : public bridge::BridgeTest {
 public:
  // Handlers call this again from inside onEvent, which is how the tests nest one dispatch in
  // another.
  PlatformError dispatch(const PlatformEvent& e) { return dispatchPlatformEvent(*runtime_, descriptor_, e); }

 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.context = this;
    // The handler is a plain function pointer and cannot capture, so the fixture reaches it
    // through context. A test that leaves onEvent unset gets a handler that accepts the event.
    descriptor_.eventHandler = [](void* context, RuntimeState*, const RuntimeEvent* event) {
      auto* self = static_cast<RecordedDispatchTest*>(context);
      return self->onEvent ? self->onEvent(*event) : PlatformError::Success;
    };
    start();
    // The recorder is attached after start(), so the journal of each test begins with the first
    // event that the test itself dispatches.
    recorder_ = makeSessionRecorderForTesting(&journal_, MemoryJournal::write);
    fillJournalLayerServices(runtime_->layerServices);
    runtime_->journalRecorder = recorder_.get();
  }
  void TearDown() override {
    // The runtime holds a plain pointer that owns nothing. It is cleared before the base class
    // tears down, so nothing that happens there can reach the recorder or add to the journal.
    runtime_->journalRecorder = nullptr;
    BridgeTest::TearDown();
  }
  static PlatformEvent timer(std::uint64_t id) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::timer);
    e.payload.timer = {id, 0};
    return e;
  }
  // The timer ids of the event records, in file order.
  std::vector<std::uint64_t> recordedTimers() const {
    std::vector<std::uint64_t> ids;
    // The testing recorder writes no preamble, so parsing starts at byte 0. An event record has
    // kind 2; its payload opens with the event's tag, 15 for a timer, and the timer id fills the
    // next 8 bytes.
    for (const auto& [kind, payload] : journal_.frames())
      if (kind == 2 && static_cast<std::uint8_t>(payload[0]) == 15)
        ids.push_back(loadLittle64ForTest(reinterpret_cast<const std::uint8_t*>(payload.data()) + 1));
    return ids;
  }

  std::function<PlatformError(const RuntimeEvent&)> onEvent;
  // Declared before recorder_, whose writer context points to it: members are destroyed in reverse
  // order, so the journal outlives the recorder.
  MemoryJournal journal_;
  SessionRecorderPtr recorder_;
};

TEST_F(RecordedDispatchTest, NestedEventsAreRecordedInTheOrderTheirDispatchesFinish) {
  onEvent = [this](const RuntimeEvent& e) {
    // Timer 1 dispatches 2 from inside its handler, and 2 dispatches 3. Timer 3 goes no deeper and
    // finishes first, so the file order is 3, 2, 1. Returning the inner result passes a nested
    // failure outward.
    if (e.kind == static_cast<std::uint8_t>(RuntimeEventKind::timer) && e.payload.timer.id < 3) return dispatch(timer(e.payload.timer.id + 1));
    return PlatformError::Success;
  };
  ASSERT_EQ(dispatch(timer(1)), PlatformError::Success);
  EXPECT_EQ(recordedTimers(), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(recorder_->depth, 0u);
}

TEST_F(RecordedDispatchTest, EightLevelsAreRecordedAndANinthStopsRecording) {
  // Captured by reference: raising it to 9 further down makes the same handler go one level
  // deeper, past kMaxSessionEventDepth.
  std::uint64_t deepest = 8;
  onEvent = [&](const RuntimeEvent& e) {
    if (e.kind == static_cast<std::uint8_t>(RuntimeEventKind::timer) && e.payload.timer.id < deepest) return dispatch(timer(e.payload.timer.id + 1));
    return PlatformError::Success;
  };
  ASSERT_EQ(dispatch(timer(1)), PlatformError::Success);
  EXPECT_EQ(recordedTimers(), (std::vector<std::uint64_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  deepest = 9;
  // Drops the first run's eight records, so the empty list at the end speaks for the second run
  // alone.
  journal_.bytes.clear();
  testing::internal::CaptureStderr();
  ASSERT_EQ(dispatch(timer(1)), PlatformError::Success);  // the run goes on
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session recording failed and stopped: dispatch nesting exceeded max_session_event_depth - this is a "
            "runtime bug, not a session shape (the partial journal has no end record; replay will refuse it)\n");
  EXPECT_TRUE(recordedTimers().empty());  // the outer commits write nothing
}

TEST_F(RecordedDispatchTest, AWidgetActionLeavesOneRecordForEverythingItDispatches) {
  // The replacement below has to convert to a plain function pointer, so it cannot capture the
  // fixture; a static local can be used without a capture.
  static RecordedDispatchTest* self;
  self = this;
  // Stands in for the input layer, which stages an action the widget supports itself, around
  // everything it dispatches for it; inside the dispatched action event that stage is suppressed.
  runtime_->layerServices.performWidgetAccessibilityAction = [](void*, RuntimeState* state, const HostDescriptor*,
                                                                std::uint64_t, Text, const AccessibilityActionRequest*) {
    // The outer action makes this 1 and dispatches the three events. The nested widget action
    // comes back into this function and makes it 2, which ends the recursion.
    static int calls = 0;
    const LayerServices& ls = state->layerServices;
    const PlatformEvent action = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
    ls.stageJournalEvent(ls.context, state->journalRecorder, &action);
    if (++calls == 1) {  // the nested action does nothing more
      (void)self->dispatch(makePlatformEvent(PlatformEventKind::gpu_surface_input));
      // A widget action inside another is not recorded either.
      (void)self->dispatch(makePlatformEvent(PlatformEventKind::widget_accessibility_action));
      (void)self->dispatch(makePlatformEvent(PlatformEventKind::frame_requested));
    }
    // Pairs with the stage above, in the nested call too. A stage without its commit would leave
    // the recorder's depth above 0, which the end of the test checks.
    ls.commitJournalEvent(ls.context, state->journalRecorder);
    return PlatformError::Success;
  };
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::widget_accessibility_action)), PlatformError::Success);
  ASSERT_EQ(dispatch(timer(5)), PlatformError::Success);
  const auto frames = journal_.frames();
  std::vector<int> tags;
  for (const auto& [kind, payload] : frames)
    if (kind == 2) tags.push_back(static_cast<std::uint8_t>(payload[0]));
  EXPECT_EQ(tags, (std::vector<int>{23, 15}));  // the action, then the timer: suppression ended
  EXPECT_FALSE(recorder_->suppress);
  EXPECT_EQ(recorder_->depth, 0u);
}

TEST_F(RecordedDispatchTest, AFailingHandlersEventIsRecordedWithItsCheckpoint) {
  runtime_->stopOnDispatchError = true;
  onEvent = [](const RuntimeEvent&) { return PlatformError::CallbackFailed; };
  // A frame index that has no checkpoint yet, so one becomes due when the event finishes.
  runtime_->frameCounter = 4;
  EXPECT_EQ(dispatch(timer(9)), PlatformError::CallbackFailed);
  const auto frames = journal_.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 2);
  EXPECT_EQ(frames[1].first, 4);
  // A checkpoint payload is the event ordinal, the frame index and the fingerprint, 8 bytes each:
  // here event 1 in frame 4. The fingerprint depends on the runtime's state and is left out. The
  // length 16 is passed because the literal contains zero bytes and would otherwise end at the
  // first.
  EXPECT_EQ(frames[1].second.substr(0, 16), std::string("\x01\0\0\0\0\0\0\0\x04\0\0\0\0\0\0\0", 16));
  // One checkpoint per frame index: a second event in frame 4 adds none.
  runtime_->stopOnDispatchError = false;
  // onEvent still fails here; with stopOnDispatchError off, dispatch reports Success, and the
  // event is recorded as before.
  EXPECT_EQ(dispatch(timer(10)), PlatformError::Success);
  EXPECT_EQ(journal_.frames().size(), 3u);
}

TEST_F(RecordedDispatchTest, NoCheckpointInsideANestedDispatch) {
  onEvent = [this](const RuntimeEvent& e) {
    if (e.kind != static_cast<std::uint8_t>(RuntimeEventKind::timer) || e.payload.timer.id != 1)
      return PlatformError::Success;
    runtime_->frameCounter = 7;  // a new frame index before the nested event ends
    return dispatch(timer(2));
  };
  ASSERT_EQ(dispatch(timer(1)), PlatformError::Success);
  const auto frames = journal_.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, 2);
  EXPECT_EQ(frames[1].first, 2);
  EXPECT_EQ(frames[2].first, 4);
  // Ordinal 2 shows that the checkpoint waited for both events. Had it been taken when the inner
  // dispatch ended, it would carry ordinal 1 and stand between the two event records.
  EXPECT_EQ(frames[2].second.substr(0, 16), std::string("\x02\0\0\0\0\0\0\0\x07\0\0\0\0\0\0\0", 16));
}

TEST_F(RecordedDispatchTest, EventsOfExactlyTheStagingSizeAreRecorded) {
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // The record holds 21 bytes besides the message text, so 262,123 characters fill the
    // 262,144-byte staging area exactly, and one more overflows it.
    const std::string bytes(kMaxSessionEventBytes - 21 + extra, 'm');
    PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
    e.payload.bridgeMessage = {Text(bytes), Text(""), 1, Text("")};
    testing::internal::CaptureStderr();
    (void)dispatch(e);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.empty(), extra == 0) << err;
    if (extra == 1) {
      EXPECT_NE(err.find("a platform event exceeded max_session_event_bytes"), std::string::npos);
    } else {
      EXPECT_EQ(journal_.frames().back().second.size(), kMaxSessionEventBytes);
    }
  }
}

// A bridge message holding a secret the application knows reaches the file with the secret's
// bytes masked, the record's length unchanged; a message without one is written as it came.
TEST_F(RecordedDispatchTest, KnownSecretsAreMaskedBeforeTheEventIsWritten) {
  static constexpr std::string_view kSecret = "sk-journal-secret-8d2f";
  // Overwrites each occurrence with as many stars, then searches on behind it. Keeping the length
  // matters, because the payload already contains the text's length and the frame has its own.
  recorder_->secretMask = {nullptr, [](void*, std::uint8_t* bytes, std::size_t length) noexcept {
                             std::string_view text(reinterpret_cast<const char*>(bytes), length);
                             for (std::size_t at = text.find(kSecret); at != std::string_view::npos;
                                  at = text.find(kSecret, at + kSecret.size()))
                               std::memset(bytes + at, '*', kSecret.size());
                           }};
  const std::string message = std::string(R"({"apiKey":")") + std::string(kSecret) + R"(","prompt":"Read the notes"})";
  for (const std::string& sent : {message, std::string(R"({"prompt":"Read the notes"})")}) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
    e.payload.bridgeMessage = {Text(sent), Text(""), 1, Text("")};
    (void)dispatch(e);  // the bridge refuses the message; its event is recorded all the same
    std::string record;
    // The loop keeps the last event record, the one just dispatched; on the second pass the first
    // message's record is still in the journal.
    for (const auto& [kind, payload] : journal_.frames())
      if (kind == 2) record = payload;
    EXPECT_EQ(journal_.bytes.find(kSecret), std::string::npos);
    EXPECT_NE(record.find("Read the notes"), std::string::npos);
    const std::string masked = std::string("\"apiKey\":\"") + std::string(kSecret.size(), '*') + "\"";
    if (sent == message) {
      EXPECT_NE(record.find(masked), std::string::npos);
    }
  }
}

TEST_F(RecordedDispatchTest, AFailedRunLeavesTheJournalUnsealed) {
  ASSERT_EQ(dispatch(timer(1)), PlatformError::Success);
  testing::internal::CaptureStderr();
  // A failed run does not mark the recorder as sealed, so the successful finish below can still
  // write the end record.
  finishSessionRecording(recorder_.get(), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(recorder_->sealed);
  EXPECT_EQ(journal_.frames().back().first, 2);  // no end record
  testing::internal::CaptureStderr();
  finishSessionRecording(recorder_.get(), true);
  // The byte count includes the end record. It equals the whole memory journal because this
  // recorder wrote no preamble, which the count leaves out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session journal sealed: 1 events, 0 effect results, 0 checkpoints, 0 screenshots, " +
                std::to_string(journal_.bytes.size()) + " bytes\n");
  EXPECT_EQ(journal_.frames().back().first, 6);
}

TEST_F(RecordedDispatchTest, TheEndRecordSealsAfterAppShutdown) {
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::Success);
  EXPECT_TRUE(recorder_->sealed);
  testing::internal::CaptureStderr();
  finishSessionRecording(recorder_.get(), true);  // nothing more is written
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session journal sealed: 1 events, 0 effect results, 0 checkpoints, 0 screenshots, " +
                std::to_string(journal_.bytes.size()) + " bytes\n");
  const auto frames = journal_.frames();
  ASSERT_EQ(frames.size(), 2u);
  // Two frames show that finishing did not add a second end record. Its payload announces the one
  // event and zero for the other counts.
  EXPECT_EQ(frames[1], std::make_pair(6, endPayload(1, 0, 0, 0, 0)));
}

TEST(SessionRecorderScreenshots, LabelsFitUpTo992Bytes) {
  // A screenshot record has 32 fixed bytes: ordinal 8, label length 4, scale 4, hash 8 and PNG
  // length 8. A label of 992 makes 1,024, the whole record buffer; 993 is one byte too many.
  for (std::size_t length : {992u, 993u}) {
    MemoryJournal journal;
    SessionRecorderPtr r = makeSessionRecorderForTesting(&journal, MemoryJournal::write);
    const std::string label(length, 'l');
    testing::internal::CaptureStderr();
    writeJournalScreenshot(*r, Text(label), 0xabc, 73, 1.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r->stopped, length == 993);
    EXPECT_EQ(r->counts[kCountScreenshots], length == 992 ? 1u : 0u);
    if (length == 992) {
      EXPECT_EQ(journal.frames()[0].second, screenshotPayload(0, label, 1.0f, 0xabc, 73));
    } else {
      EXPECT_NE(err.find("screenshot record over budget"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ui
