// Recording may never end the application, not even when memory has run out: the recorder's
// messages are written without allocating. A replay allocates only its blob, pixel and PNG
// buffers: its messages take no memory, and a screenshot that cannot be encoded for want of
// memory counts a mismatch and goes on. This binary's operator new refuses every
// allocation, or those of a range of sizes, while a test asks it to.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/png_writer.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/runtime/build_constants.h"
#include "ui/session_journal/session_replay.h"

namespace {
thread_local bool gRefuseAllocations = false;
// Allocations of sizes in [gRefuseFrom, gRefuseTo] are refused too.
thread_local std::size_t gRefuseFrom = 1, gRefuseTo = 0;
}  // namespace

namespace {
void* allocate(std::size_t size) noexcept {
  if (gRefuseAllocations || (size >= gRefuseFrom && size <= gRefuseTo)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every plain form, so that no allocation of this program is the sanitizer's while its release is
// ours; the aligned forms stay the sanitizer's, both ways.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ui {
namespace {

using namespace journal_testing;

SessionRecordingStart recordingTo(const std::string& path, IoInterface io) {
  SessionRecordingStart start{};
  start.io = io;
  start.journalPath = Text(path);
  start.platformName = Text("null");
  start.appName = Text("orvane");
  start.windowWidth = 1180;
  start.windowHeight = 760;
  return start;
}

TEST(RecorderOutOfMemory, ItsMessagesAreWrittenWithoutAllocating) {
  testing_support::TempDir dir;
  FailingIo failing(posixIo());
  const std::string path = dir.file("s.journal");
  const SessionRecordingStart start = recordingTo(path, failing.io());
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(start);
  ASSERT_NE(r, nullptr);
  failing.failCall(IoCall::pwrite, PlatformError::NoSpaceLeft, 1, true);

  // A write fails while nothing can be allocated: recording stops with its line, once.
  gRefuseAllocations = true;
  stageJournalEvent(*r, makePlatformEvent(PlatformEventKind::wake));
  commitJournalEvent(*r);
  writeJournalCheckpoint(*r, 1, 2);
  gRefuseAllocations = false;

  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session recording to " + path +
                "\nsession recording failed and stopped: NoSpaceLeft (the partial journal has no end record; replay "
                "will refuse it)\n");
  EXPECT_TRUE(r->stopped);
}

TEST(RecorderOutOfMemory, TheSealLineIsWrittenWithoutAllocating) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.journal");
  const SessionRecordingStart start = recordingTo(path, posixIo());
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(start);
  ASSERT_NE(r, nullptr);
  stageJournalEvent(*r, makePlatformEvent(PlatformEventKind::wake));
  commitJournalEvent(*r);
  gRefuseAllocations = true;
  finishSessionRecording(r.get(), true);
  gRefuseAllocations = false;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("session journal sealed: 1 events, 0 effect results, "), std::string::npos) << err;
  EXPECT_TRUE(r->sealed);
}

// A canvas view drawn with one filled rectangle, and a journal that marks a screenshot of it.
class ReplayOutOfMemory : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.context = this;
    start();
    frame::installFrameLayerServices(runtime_->layerServices);
    runtime_->windowCount = 1;
    runtime_->windows[0].windowId = 9;
    runtime_->windows[0].open = true;
    ViewRecord& view = runtime_->views[0];
    view.id = 5;
    view.windowId = 9;
    std::memcpy(view.label, "canvas", 6);
    view.labelLength = 6;
    view.kind = 17;
    view.frame = {0, 0, 64, 48};
    runtime_->viewCount = 1;
    commands_.resize(1);
    commands_[0].kind = 5;
    Paint white{};
    white.color = {1, 1, 1, 1};
    commands_[0].fillRect = {0, {0, 0, 64, 48}, white};
    ASSERT_EQ(frame::installRenderCommandsForTesting(*runtime_, 0, commands_.data(), commands_.size()),
              PlatformError::Success);
  }

  std::vector<RenderCommand> commands_;
};

TEST_F(ReplayOutOfMemory, AScreenshotThatCannotBeEncodedIsAMismatchAndTheReplayGoesOn) {
  const frame::FramePixelSize size = frame::measureFramePixels(*runtime_, 9, "canvas", {1, true});
  ASSERT_EQ(size.error, PlatformError::Success);
  std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
  const frame::RenderedFrame shot = frame::renderFrameToPixels(*runtime_, 9, "canvas", {1, true}, pixels.data(),
                                                               pixels.size(), scratch.data(), scratch.size());
  ASSERT_EQ(shot.error, PlatformError::Success);
  const std::uint64_t pngBytes =
      pngFileLength(static_cast<std::uint32_t>(shot.width), static_cast<std::uint32_t>(shot.height));
  ASSERT_NE(pngBytes, size.bytes);  // only the PNG's buffer is refused, not the pixels'
  const std::string journal =
      preamble() + journal_testing::frame(SessionRecordKind::sessionHeader, headerPayload({})) +
      journal_testing::frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas", 1, 0x1234, pngBytes)) +
      journal_testing::frame(SessionRecordKind::end, endPayload(0, 0, 0, 1, 0));

  // The PNG's buffer (and a string of its length, which holds one byte more) cannot be had.
  ReplayOutcome outcome{};
  gRefuseFrom = pngBytes;
  gRefuseTo = pngBytes + 1;
  replaySession(outcome, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size(),
                ReplayOptions{});
  gRefuseFrom = 1;
  gRefuseTo = 0;

  EXPECT_EQ(outcome.error, PlatformError::Success);
  EXPECT_EQ(outcome.screenshots, 1u);
  ASSERT_EQ(outcome.mismatchTotal, 1u);
  EXPECT_EQ(outcome.mismatches[0].recorded, 0x1234u);
  EXPECT_EQ(outcome.mismatches[0].replayed, 0u);
  EXPECT_EQ(outcome.mismatches[0].isScreenshot, 1);
}

TEST_F(ReplayOutOfMemory, ARefusalAndTheVerdictAreWrittenWithoutAllocating) {
  Header other;
  other.protocol = 0x12;
  const std::string journal = preamble() + journal_testing::frame(SessionRecordKind::sessionHeader, headerPayload(other)) +
                              journal_testing::frame(SessionRecordKind::end, endPayload(0, 0, 0, 0, 0));
  ReplayOutcome refused{};
  ReplayOutcome mismatched{};
  mismatched.checkpoints = 2;
  mismatched.screenshots = 1;
  mismatched.mismatchTotal = 2;
  mismatched.mismatches[0] = {3, 7, 0xabc, 0, 0};
  mismatched.mismatches[1] = {4, 0, 0x1f, 0xff00, 1};
  testing::internal::CaptureStderr();
  gRefuseAllocations = true;
  replaySession(refused, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size(),
                ReplayOptions{});
  const PlatformError verdict = reportReplayOutcome(mismatched, Text("j.journal"));
  gRefuseAllocations = false;
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(refused.error, PlatformError::ReplayProtocolMismatch);
  EXPECT_EQ(verdict, PlatformError::SessionReplayMismatch);
  std::string protocol = "0000000000000000";
  for (int k = 0; k < 16; ++k) protocol[k] = "0123456789abcdef"[(kAutomationProtocolFingerprint >> (60 - 4 * k)) & 0xF];
  EXPECT_EQ(err, "replay refused: the journal was recorded by a build whose automation protocol differs from this "
                 "build's (journal 0x0000000000000012, this build 0x" + protocol + ") - re-record with this build\n"
                 "session replay: 0 events, 0 effect results fed (0 regenerated), 2 fingerprint checkpoints, 1 "
                 "screenshot marks\n"
                 "session replay mismatch: fingerprint after event 3 (frame 7): recorded abc vs replayed 0\n"
                 "session replay mismatch: screenshot after event 4 (frame 0): recorded 1f vs replayed ff00\n"
                 "session replay FAILED verification: 2 mismatching checkpoint(s)\n");
}

}  // namespace
}  // namespace ui
