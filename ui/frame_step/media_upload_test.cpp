/*
 * Checks how frames published for media surfaces reach the runtime's texture channels, and what an
 * upload changes besides: wakes, dirty regions, frame requests and the canvas image table. A test
 * publishes pixels into a numbered slot under an owner token, runs the upload on its own thread,
 * then reads channels, staging bytes and slot flags. Slots are reached without the runtime and may
 * hold other owners' entries, so the token decides what an upload takes. Channels are chosen by
 * the built-in rule or by a registry program set as a hook, whose faults are switched by
 * file-level flags.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/commands/media_textures.h"
#include "ui/frame_step/frame_step.h"
#include "tests/support/ui_frame_step/media_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/media_surfaces.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

class MediaUploadTest : public MediaRuntimeFixture {
 protected:
  void SetUp() override {
    MediaRuntimeFixture::SetUp();
    // A 4 by 4 frame at 4 bytes a pixel fills the 64 bytes, and five buffers serve four channels
    // plus one surface too many.
    for (auto& p : pixels_) p.assign(64, 0);
  }
  const MediaChannel& channel(std::size_t c) const { return state_->canvasPools->mediaChannels[c]; }
  // Staging shares the channel's index. Its address is null until a texture has been allocated for
  // that channel, so an element is read only after a successful upload.
  const std::uint8_t* texture(std::size_t c) const { return static_cast<const std::uint8_t*>(state_->mediaStaging[c].address); }

  std::vector<std::uint8_t> pixels_[5];
};

TEST_F(MediaUploadTest, AnUploadTakesTheWakesOfThisRuntimeAndLeavesOtherRuntimesWakes) {
  constexpr std::uint64_t kOtherToken = 0x5150;
  struct Case {
    std::size_t slot;
    bool registered;
    std::uint64_t key;
    std::uint8_t pendingAfter;
  } cases[] = {
      {0, true, kMediaToken, 0},  // this runtime's wake: taken
      {1, true, kOtherToken, 1},  // another runtime's: kept for it
      {2, false, 0, 0},           // nobody registered: no wake
  };
  for (const Case& c : cases) {
    MediaSurfaceSlot& slot = mediaSurfaceSlot(c.slot);
    slot.registered = c.registered;
    slot.registration = {c.slot + 1, c.key};
    EXPECT_EQ(noteMediaSurfaceWake(c.slot), c.key) << c.slot;
    EXPECT_EQ(slot.wakePending, c.registered ? 1 : 0) << c.slot;
  }
  uploadMediaSurfaceTextures(*state_);
  for (const Case& c : cases) {
    MediaSurfaceSlot& slot = mediaSurfaceSlot(c.slot);
    EXPECT_EQ(slot.wakePending, c.pendingAfter) << c.slot;
    slot.registered = false, slot.registration = {0, 0}, slot.wakePending = 0;
  }
}

TEST_F(MediaUploadTest, FourProducersFillFourChannelsAndAFifthSurfaceTakesOverAnEndedOne) {
  std::vector<std::thread> producers;
  for (std::size_t k = 0; k < 4; ++k) {
    producers.emplace_back([this, k] {
      for (std::uint64_t serial = 1; serial <= 3; ++serial) {
        // The byte names producer and serial: k = 1 writes 21, 22 and 23. After the join the last
        // frame is the one left in each slot, so the channel of surface 2 must hold 10 * 2 + 3 =
        // 23, whichever channel that is.
        std::memset(pixels_[k].data(), static_cast<int>(10 * (k + 1) + serial), 64);
        publishMediaFrame(k, kMediaToken, k + 1, pixels_[k].data(), 4, 4, 64, serial, 7);
      }
    });
  }
  for (std::thread& t : producers) t.join();
  uploadMediaSurfaceTextures(*state_);
  ASSERT_EQ(state_->canvasPools->mediaChannelCount, 4u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(channel(c).frameSerial, 3u);
    EXPECT_EQ(texture(c)[0], 10 * (channel(c).surfaceId) + 3);
  }
  EXPECT_EQ(state_->pendingFrame.pending, 1) << "an upload asks every canvas view for a frame";
  EXPECT_EQ(state_->dirtyRegionCount, 1u);

  // The same serial again is not copied.
  const std::size_t c0 = channel(0).surfaceId == 1 ? 0 : 1;
  std::memset(pixels_[0].data(), 99, 64);
  publishMediaFrame(0, kMediaToken, 1, pixels_[0].data(), 4, 4, 64, 3, 7);
  uploadMediaSurfaceTextures(*state_);
  EXPECT_NE(texture(c0)[0], 99);

  // Surface 3 ends; surface 5 in its slot takes over its channel and the old texture goes.
  std::size_t c3 = 0;
  while (channel(c3).surfaceId != 3) ++c3;
  // Slot 2 held surface 3. Surface 5 starts at serial 1, lower than the 3 its channel last
  // recorded, and is still copied: a take-over is not held back by the serial of the surface it
  // replaces.
  endMediaSurface(2);
  std::memset(pixels_[4].data(), 55, 64);
  publishMediaFrame(2, kMediaToken, 5, pixels_[4].data(), 4, 4, 64, 1, 7);
  uploadMediaSurfaceTextures(*state_);
  EXPECT_EQ(channel(c3).surfaceId, 5u);
  EXPECT_EQ(texture(c3)[0], 55);
  // A media image id is the surface id with kMediaImageBit set, so surface 3's image is the one
  // released, not that of its successor.
  EXPECT_EQ(platform_->lastReleasedImage, 3u | kMediaImageBit);

  // A canvas frame lists the channel as an image with bit 63 set and the media byte.
  std::vector<RenderPlanEntry> plan(kRenderPlanCapacity);
  CanvasFrameOutput out{};
  compileCanvasFrame(out, *state_, 0, {}, {plan.data(), plan.size()});
  ASSERT_EQ(out.status, PlatformError::Success);
  bool listed = false;
  for (std::uint64_t i = 0; i < out.plan.imageTable.count; ++i) {
    const ImageTableEntry& e = out.plan.imageTable.items[i];
    if (e.id == (5u | kMediaImageBit)) listed = e.media == 1 && e.width == 4;
  }
  EXPECT_TRUE(listed);
}

TEST_F(MediaUploadTest, OtherOwnersOversizedFramesAndFullRegistries) {
  publishMediaFrame(0, kMediaToken + 1, 9, pixels_[0].data(), 4, 4, 64, 1, 7);
  uploadMediaSurfaceTextures(*state_);
  EXPECT_EQ(state_->canvasPools->mediaChannelCount, 0u);
  EXPECT_EQ(mediaFrameSlot(0).framePending, 1) << "another runtime's frame stays pending";
  EXPECT_EQ(state_->dirtyRegionCount, 0u) << "nothing uploaded, nothing invalidated";

  // The check goes by the byte length passed in: 8'388'608 + 4 = 8'388'612, the figure in the
  // warning, and not 2048 * 1025 * 4 = 8'396'800.
  std::vector<std::uint8_t> huge(kMediaTextureBytes + 4, 1);
  publishMediaFrame(1, kMediaToken, 6, huge.data(), 2048, 1025, huge.size(), 1, 7);
  ::testing::internal::CaptureStderr();
  uploadMediaSurfaceTextures(*state_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[durezi-zad] media-surface texture frame too large: dropping frames for surface 6 (8388612 bytes, at "
            "most 8388608)\n");
  EXPECT_EQ(mediaFrameSlot(1).framePending, 0);
  EXPECT_EQ(mediaFrameSlot(1).frameWord, 0u) << "a dropped frame clears the producer's word";

  // With four channels taken, the choice depends on whether a holder is still live. All live
  // leaves none for surface 5; surface 2 ended gives index 1 and reports a displacement; surface 3
  // already has index 2 and keeps it. With three taken, a new surface gets a fresh channel.
  const MediaChannel live[4] = {{1, 0, 0, 0, 1}, {2, 0, 0, 0, 1}, {3, 0, 0, 0, 1}, {4, 0, 0, 0, 1}};
  EXPECT_EQ(chooseMediaChannel(live, 4, 5, [](std::uint64_t) { return true; }).channel, kNoMediaChannel);
  const MediaChannelChoice c = chooseMediaChannel(live, 4, 5, [](std::uint64_t id) { return id != 2; });
  EXPECT_EQ(c.channel, 1u);
  EXPECT_TRUE(c.displaced);
  EXPECT_EQ(chooseMediaChannel(live, 4, 3, [](std::uint64_t) { return true; }).channel, 2u);
  EXPECT_TRUE(chooseMediaChannel(live, 3, 9, [](std::uint64_t) { return true; }).fresh);
}

void* refuseAllocation(void*, std::size_t, std::size_t, std::uintptr_t) { return nullptr; }
const AllocatorOperations kNoMemory{refuseAllocation, heapRelease};

// Without memory for its texture the frame is dropped with a warning and nothing is asked to
// redraw; the next frame, with memory, is copied.
TEST_F(MediaUploadTest, AFrameWithoutTextureMemoryIsDroppedAndTheNextOneCopied) {
  const Allocator heap = state_->allocator;
  state_->allocator = Allocator{nullptr, &kNoMemory};
  std::memset(pixels_[0].data(), 17, 64);
  publishMediaFrame(0, kMediaToken, 8, pixels_[0].data(), 4, 4, 64, 1, 7);
  ::testing::internal::CaptureStderr();
  uploadMediaSurfaceTextures(*state_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[durezi-zad] media-surface texture buffer allocation failed: dropping frames for surface 8 (8388608 bytes "
            "requested)\n");
  EXPECT_EQ(mediaFrameSlot(0).framePending, 0);
  EXPECT_EQ(mediaFrameSlot(0).frameWord, 0u);
  EXPECT_EQ(mediaFrameSlot(0).valid, 1) << "the surface stays";
  EXPECT_EQ(texture(0), nullptr);
  EXPECT_EQ(state_->dirtyRegionCount, 0u) << "nothing copied, nothing to redraw";

  state_->allocator = heap;
  publishMediaFrame(0, kMediaToken, 8, pixels_[0].data(), 4, 4, 64, 2, 7);
  uploadMediaSurfaceTextures(*state_);
  ASSERT_NE(texture(0), nullptr);
  EXPECT_EQ(texture(0)[0], 17);
  EXPECT_EQ(channel(0).frameSerial, 2u);
  EXPECT_EQ(state_->dirtyRegionCount, 1u);
}

int gInvalidations = 0;
PlatformError gInvalidateAnswer = PlatformError::Success;
PlatformError countInvalidation(void*, std::uint64_t, Text) {
  ++gInvalidations;
  return gInvalidateAnswer;
}

// Every canvas view of the runtime redraws after an upload; the platform is asked for a frame
// only for a view with a label of 1 to 64 bytes, and the view marks its frame as requested when
// the platform took the request (or has no such operation).
TEST_F(MediaUploadTest, AnUploadAsksEveryCanvasViewForAFrameAndThePlatformOnlyForLabelledOnes) {
  // Lengths 0 and 65 lie just outside the accepted range and 64 on its edge. A refused request
  // still counts as one invalidation but leaves the view unrequested, while a missing operation
  // marks it requested with no call.
  struct Case {
    std::uint8_t labelLength;
    bool platformOperation;
    PlatformError answer;
    int invalidations;
    bool requested;
  } cases[] = {
      {6, true, PlatformError::Success, 1, true},
      {64, true, PlatformError::Success, 1, true},
      {6, true, PlatformError::ViewNotFound, 1, false},
      {6, false, PlatformError::Success, 0, true},
      {0, true, PlatformError::Success, 0, false},
      {65, true, PlatformError::Success, 0, false},
  };
  ViewRecord& view = state_->views[0];
  std::memset(view.label, 'v', sizeof view.label);
  ViewRecord& toolbar = state_->views[1];
  // A copy with the same label that differs in kind and id: it must add no dirty region and no
  // platform request, so the expected counts stay those of one canvas view.
  toolbar = view;
  toolbar.kind = 1;
  toolbar.id = kCanvasViewId + 1;
  state_->viewCount = 2;
  std::uint64_t serial = 0;
  for (const Case& c : cases) {
    view.labelLength = c.labelLength;
    view.gpu.frameRequested = false;
    state_->options.platform.slots.invalidateView = c.platformOperation ? countInvalidation : nullptr;
    gInvalidations = 0;
    gInvalidateAnswer = c.answer;
    CanvasRenderState* render = canvasRenderState(*state_, 0, true);
    ASSERT_NE(render, nullptr);
    // Set so that the upload is seen to clear it. New pixels leave the command list as it was, and
    // with the retained scene still valid the next frame could pass as unchanged.
    render->retainedSceneValid = 1;
    state_->dirtyRegionCount = 0;
    publishMediaFrame(0, kMediaToken, 1, pixels_[0].data(), 4, 4, 64, ++serial, 7);
    uploadMediaSurfaceTextures(*state_);
    const unsigned length = c.labelLength;
    EXPECT_EQ(render->retainedSceneValid, 0) << length;
    ASSERT_EQ(state_->dirtyRegionCount, 1u) << "the canvas view only: " << length;
    EXPECT_EQ(state_->dirtyRegions[0].width, view.frame.width) << length;
    EXPECT_EQ(gInvalidations, c.invalidations) << length;
    EXPECT_EQ(view.gpu.frameRequested, c.requested) << length;
  }
  // The same frame again is current: nobody is asked.
  state_->dirtyRegionCount = 0;
  publishMediaFrame(0, kMediaToken, 1, pixels_[0].data(), 4, 4, 64, serial, 7);
  uploadMediaSurfaceTextures(*state_);
  EXPECT_EQ(state_->dirtyRegionCount, 0u);
}

namespace ir = image_registry;

// gFullFault offers channel 4 where only 0 to 3 exist, gNoChannel answers kUse without a
// selection, and gAskForever asks about channel 0 every time. They persist between tests, so the
// test that sets one clears it again.
bool gFullFault = false;
bool gNoChannel = false;
bool gAskForever = false;
int gRegistryQuestions = 0;

// A test stand-in for an application's image registry program answering the built-in rules.
std::size_t registryProgram(const void* request, std::size_t, void* answer, std::size_t) {
  // A channel question is a byte record: its kind at 2, the number of channels at 4, the channel
  // last asked about at 12 with its liveness answer at 16, the surface at 24, and one entry of
  // kEntrySize bytes per channel from kHeader on.
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  ++gRegistryQuestions;
  const std::uint8_t kind = q[2];
  const std::uint32_t n = get32(q + 4);
  std::uint32_t selection = ir::kNone, outcome = 0, continuation = ir::kNone;
  auto u64at = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, q + at, 8);
    return v;
  };
  if (kind == ir::kViewSelection) {
    if ((get32(q + ir::kHeader + 16) & 2u) != 0) outcome = ir::kRefresh, selection = 0;
  } else if (kind == ir::kUpload) {
    if (u64at(56) == u64at(64)) outcome = ir::kCurrent;
  } else {
    const std::uint64_t surface = u64at(24);
    for (std::uint32_t c = 0; c < n && selection == ir::kNone; ++c)
      if (u64at(ir::kHeader + ir::kEntrySize * c) == surface) selection = c, outcome = ir::kUse;
    if (selection == ir::kNone && n < 4) selection = n, outcome = ir::kNewChannel;
    if (gFullFault && n == 4) selection = 4, outcome = ir::kNewChannel;
    if (gAskForever && n == 4) selection = ir::kNone, outcome = ir::kAskLiveness, continuation = 0;
    if (gNoChannel) selection = ir::kNone, outcome = ir::kUse;
    if (outcome == 0) {
      // Ask channel after channel whether its surface is live; take over the first that is not.
      const std::uint32_t asked = get32(q + 12), live = get32(q + 16);
      // Each call answers one step, and the upload calls again with the result. If channel 2 of
      // four holds the ended surface, the answers are ask 0, ask 1, ask 2, then take over 2. With
      // all live, asked = 3 has no successor and the frame is dropped.
      if (live == 0) {
        outcome = ir::kAskLiveness, continuation = 0;
      } else if (live == ir::kNotLive) {
        outcome = ir::kTakeOver, selection = asked;
      } else if (asked + 1 < n) {
        outcome = ir::kAskLiveness, continuation = asked + 1;
      } else {
        outcome = ir::kUse;  // every surface is live: the frame is dropped
      }
    }
  }
  // The whole answer is cleared first because reserved and padding bytes must be zero; a stray one
  // ends the process. The word at 4 repeats the question's kind.
  std::memset(a, 0, ir::kAnswerSize);
  put32(a, 1), put32(a + 4, kind), put32(a + 12, selection), put32(a + 16, outcome), put32(a + 20, continuation);
  return ir::kAnswerSize;
}

TEST_F(MediaUploadTest, ARegistryProgramAnsweringTheBuiltInRulesFillsAndTakesOverTheSameChannels) {
  gRegistryQuestions = 0;
  state_->hooks.imageRegistry = registryProgram;
  for (std::size_t k = 0; k < 4; ++k) {
    std::memset(pixels_[k].data(), static_cast<int>(10 * (k + 1) + 1), 64);
    publishMediaFrame(k, kMediaToken, k + 1, pixels_[k].data(), 4, 4, 64, 1, 7);
  }
  uploadMediaSurfaceTextures(*state_);
  ASSERT_EQ(state_->canvasPools->mediaChannelCount, 4u);
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(texture(c)[0], 10 * channel(c).surfaceId + 1);
  EXPECT_EQ(state_->dirtyRegionCount, 1u) << "the program refreshes the canvas view";

  // The same serial again is current; a fifth surface waits while all four are live.
  std::memset(pixels_[0].data(), 99, 64);
  publishMediaFrame(0, kMediaToken, 1, pixels_[0].data(), 4, 4, 64, 1, 7);
  uploadMediaSurfaceTextures(*state_);
  EXPECT_NE(texture(0)[0], 99);
  // Ending surface 3 first gives the liveness questions a channel to find; with all four live the
  // frame would be dropped.
  endMediaSurface(2);
  std::memset(pixels_[4].data(), 55, 64);
  publishMediaFrame(2, kMediaToken, 5, pixels_[4].data(), 4, 4, 64, 1, 7);
  uploadMediaSurfaceTextures(*state_);
  std::size_t c5 = 0;
  while (c5 < 4 && channel(c5).surfaceId != 5) ++c5;
  ASSERT_LT(c5, 4u);
  EXPECT_EQ(texture(c5)[0], 55);
  EXPECT_EQ(platform_->lastReleasedImage, 3u | kMediaImageBit);
  EXPECT_GT(gRegistryQuestions, 8);
}

// A program that finds no channel for the surface drops the frame with the registry-full warning.
TEST_F(MediaUploadTest, AFrameWithoutAChannelIsDroppedWithTheRegistryFullWarning) {
  state_->hooks.imageRegistry = registryProgram;
  // The channels are all free here, so the drop follows from the program's answer alone and not
  // from a full registry.
  gNoChannel = true;
  publishMediaFrame(3, kMediaToken, 12345, pixels_[3].data(), 4, 4, 64, 1, 7);
  ::testing::internal::CaptureStderr();
  uploadMediaSurfaceTextures(*state_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  gNoChannel = false;
  EXPECT_EQ(err,
            "[durezi-zad] media-surface texture registry full: dropping frames for surface 12345 "
            "(max_media_surface_channels = 4)\n");
  EXPECT_EQ(mediaFrameSlot(3).framePending, 0);
  EXPECT_EQ(mediaFrameSlot(3).frameWord, 0u);
  EXPECT_EQ(state_->canvasPools->mediaChannelCount, 0u);
  EXPECT_EQ(state_->dirtyRegionCount, 0u);
}

TEST_F(MediaUploadTest, ANewChannelPastTheFourthOrEndlessQuestionsEndTheProcess) {
  // A threadsafe child runs the test again from its start, so a flag set before a check is set in
  // the child too, and the four channels are filled by valid answers first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  state_->hooks.imageRegistry = registryProgram;
  for (std::size_t k = 0; k < 4; ++k) publishMediaFrame(k, kMediaToken, k + 1, pixels_[k].data(), 4, 4, 64, 1, 7);
  uploadMediaSurfaceTextures(*state_);
  endMediaSurface(2);
  publishMediaFrame(2, kMediaToken, 5, pixels_[4].data(), 4, 4, 64, 1, 7);
  gFullFault = true;
  // The upload runs in the child, so in this process the frame for surface 5 stays pending and the
  // second check meets the same frame.
  EXPECT_DEATH(uploadMediaSurfaceTextures(*state_), "invalid compiled image registry selection");
  gFullFault = false;
  // A program that asks about the same channel again and again is broken too.
  gAskForever = true;
  EXPECT_DEATH(uploadMediaSurfaceTextures(*state_), "invalid compiled image registry continuation");
  gAskForever = false;
}

}  // namespace
}  // namespace ui::frame
