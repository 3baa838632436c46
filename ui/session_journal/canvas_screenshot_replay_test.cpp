// A recorded screenshot mark of a real canvas view, replayed with the frame layer's software
// renderer: the picture drawn again must hash like the one recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/hash/wyhash.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/session_replay.h"

namespace ui {
namespace {

using namespace journal_testing;

class CanvasScreenshotReplay : public bridge::BridgeTest {
 protected:
  // The context is in the descriptor before start() runs. The frame services go into
  // runtime_->layerServices last, so they are in place before the test calls replay().
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.context = this;
    start();
    frame::installFrameLayerServices(runtime_->layerServices);
  }
  // Runs one journal through the replay and its report, keeping what both print to stderr in err_
  // for the text checks. googletest allows one stderr capture at a time, so the capture must be
  // closed here before the test calls replay() again.
  PlatformError replay(const std::string& journal) {
    testing::internal::CaptureStderr();
    replaySession(outcome_, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                  journal.size(), ReplayOptions{});
    const PlatformError reported = reportReplayOutcome(outcome_, Text("j.journal"));
    err_ = testing::internal::GetCapturedStderr();
    return reported;
  }

  ReplayOutcome outcome_{};
  std::string err_;
};

Paint solid(float r, float g, float b) {
  Paint p{};
  p.tag = 0;
  p.color = {r, g, b, 1};
  return p;
}

TEST_F(CanvasScreenshotReplay, AMarkOfADrawnCanvasReplaysDeterministically) {
  // An open window and a canvas view in it, with an outline drawing.
  runtime_->windowCount = 1;
  runtime_->windows[0].windowId = 9;
  runtime_->windows[0].open = true;
  ViewRecord& view = runtime_->views[0];
  view.id = 5;
  view.windowId = 9;
  // The label is counted, not terminated: labelLength must match the six bytes copied. Window id 9
  // and this label are what the test later passes to pick the view.
  std::memcpy(view.label, "canvas", 6);
  view.labelLength = 6;
  view.kind = 17;
  view.frame = {0, 0, 64, 48};
  runtime_->viewCount = 1;
  std::vector<RenderCommand> list(3);
  list[0].kind = 5;
  list[0].fillRect = {0, {0, 0, 64, 48}, solid(1, 1, 1)};
  list[1].kind = 6;
  list[1].strokeRect = {0, {4.5f, 4.5f, 40, 30}, {}, 1, solid(0.1f, 0.3f, 0.8f)};
  // The command keeps a pointer to this text, hence the static storage; textLength 2 leaves out
  // the terminating zero.
  static const char kKind[] = "17";
  list[2].kind = 12;
  list[2].text.source.face = 1;
  list[2].text.source.text = kKind;
  list[2].text.source.textLength = 2;
  list[2].text.source.size = 11;
  list[2].text.source.originX = 8;
  list[2].text.source.originY = 18;
  list[2].text.color = {0.1f, 0.3f, 0.8f, 1};
  ASSERT_EQ(frame::installRenderCommandsForTesting(*runtime_, 0, list.data(), list.size()), PlatformError::Success);

  // What the recording saw: the picture's PNG and its hash.
  const frame::FramePixelSize size = frame::measureFramePixels(*runtime_, 9, "canvas", {1, true});
  ASSERT_EQ(size.error, PlatformError::Success);
  // The measured byte count sizes both the picture and the renderer's scratch space, so measuring
  // has to come first.
  std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
  const frame::RenderedFrame shot = frame::renderFrameToPixels(*runtime_, 9, "canvas", {1, true}, pixels.data(),
                                                               pixels.size(), scratch.data(), scratch.size());
  ASSERT_EQ(shot.error, PlatformError::Success);
  const auto w = static_cast<std::uint32_t>(shot.width), h = static_cast<std::uint32_t>(shot.height);
  std::string png(pngFileLength(w, h), '\0');
  ByteWriter out{png.data(), png.size()};
  ASSERT_EQ(writePng(out, w, h, pixels.data(), pixels.size()), PlatformError::Success);
  // The hash covers the bytes of the PNG file, not the raw pixels, so the replayed picture must
  // also encode to the same bytes to match.
  const std::uint64_t hash = platform::hash::wyhash(png);

  // The helper is qualified because ui::frame is also a namespace visible here. The mark carries
  // the label, the hash and the PNG length, but no pixels.
  const std::string journal = preamble() + journal_testing::frame(SessionRecordKind::sessionHeader, headerPayload({})) +
                              journal_testing::frame(SessionRecordKind::screenshot, screenshotPayload(0, "canvas", 1, hash, png.size())) +
                              journal_testing::frame(SessionRecordKind::end, endPayload(0, 0, 0, 1, 0));
  EXPECT_EQ(replay(journal), PlatformError::Success) << err_;
  EXPECT_EQ(outcome_.screenshots, 1u);
  EXPECT_NE(err_.find("1 screenshot marks"), std::string::npos) << err_;
  EXPECT_NE(err_.find("session replay verified: deterministic\n"), std::string::npos) << err_;

  // A drawing that changed since the recording does not verify.
  list[1].strokeRect.strokeWidth = 3;
  ASSERT_EQ(frame::installRenderCommandsForTesting(*runtime_, 0, list.data(), list.size()), PlatformError::Success);
  EXPECT_EQ(replay(journal), PlatformError::SessionReplayMismatch);
}

}  // namespace
}  // namespace ui
