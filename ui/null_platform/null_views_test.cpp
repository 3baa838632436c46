/*
 * Drives the view, web view, drawing, font, image, menu and scroll slots through the platform's
 * slot table and checks both the returned error and what the shared state recorded. Each test
 * builds valid options, then spoils one field at a time, so an error can only come from that
 * field. The calls within a test build on each other: labels, counters and config flags left by
 * one step decide the answer of the next, so steps can't be reordered freely. Refused calls matter
 * as much as accepted ones, since several checks prove that a refusal leaves the earlier record
 * alone.
 */
#include <cstring>

#include "ui/null_platform/null_test_support.h"

namespace ui::null_platform {
namespace {

class NullViewsTest : public NullPlatformTest {
 protected:
  // Builds options that createView accepts as they stand: window 1, a 10 by 10 frame, visible and
  // enabled. The Text fields refer to the caller's characters, so the label must outlive the
  // returned options. A gpu_surface also gets six option bytes of 1, which a test can then spoil
  // singly.
  ViewOptions view(std::string_view label, ViewKind kind = ViewKind::button, std::string_view parent = "") {
    ViewOptions v{};
    v.windowId = 1;
    v.label = Text(label);
    v.parent = Text(parent);
    v.frame = Rect{0, 0, 10, 10};
    v.kind = static_cast<std::uint8_t>(kind);
    v.visible = v.enabled = true;
    if (kind == ViewKind::gpu_surface) {
      const std::uint8_t gpu[6] = {1, 1, 1, 1, 1, 1};
      std::memcpy(v.gpuOptions, gpu, 6);
    }
    return v;
  }
};

TEST_F(NullViewsTest, CreateViewRules) {
  PlatformSlots& s = slots();
  // The label is taken before the test has created any view, so a view can't reuse the name the
  // main web view answers to.
  ViewOptions main = view("main");
  EXPECT_EQ(s.createView(ctx(), &main), PlatformError::DuplicateViewLabel);
  ViewOptions bad = view("g", ViewKind::gpu_surface);
  bad.gpuOptions[3] = 3;
  EXPECT_EQ(s.createView(ctx(), &bad), PlatformError::UnsupportedViewKind);
  ViewOptions neg = view("n");
  neg.frame.x = -1;
  EXPECT_EQ(s.createView(ctx(), &neg), PlatformError::InvalidViewOptions);
  ViewOptions orphan = view("o", ViewKind::button, "nobody");
  EXPECT_EQ(s.createView(ctx(), &orphan), PlatformError::ViewNotFound);
  ViewOptions elsewhere = view("e");
  elsewhere.windowId = 5;
  EXPECT_EQ(s.createView(ctx(), &elsewhere), PlatformError::WindowNotFound);
  std::vector<std::string> labels;
  // The strings are made up front and kept in a vector because each ViewOptions only refers to its
  // label. There are 33 of them: v0 to v31 fill the table and v32 is the one too many.
  for (int i = 0; i < 33; ++i) labels.push_back("v" + std::to_string(i));
  for (int i = 0; i < 32; ++i) {
    ViewOptions v = view(labels[static_cast<std::size_t>(i)]);
    // All 32 creations must succeed, which also proves that the five refused calls above used up
    // no slot.
    ASSERT_EQ(s.createView(ctx(), &v), PlatformError::Success) << i;
  }
  ViewOptions last = view(labels[32]);
  EXPECT_EQ(s.createView(ctx(), &last), PlatformError::ViewLimitReached);
  // The table is still full here, yet the answer is the duplicate error: the label check comes
  // before the limit check.
  ViewOptions dup = view("v3");
  EXPECT_EQ(s.createView(ctx(), &dup), PlatformError::DuplicateViewLabel);
}

TEST_F(NullViewsTest, CloseViewRemovesTheSubtreeAndFocusRules) {
  PlatformSlots& s = slots();
  // Each view comes after its parent, since createView refuses a parent label it can't find. The
  // result is a chain of three under root, with sibling outside it.
  for (ViewOptions v : {view("root", ViewKind::toolbar), view("child", ViewKind::button, "root"),
                        view("grandchild", ViewKind::button, "child"), view("sibling")}) {
    ASSERT_EQ(s.createView(ctx(), &v), PlatformError::Success);
  }
  ViewOptions hidden = view("hidden");
  hidden.visible = false;
  ASSERT_EQ(s.createView(ctx(), &hidden), PlatformError::Success);
  // A view that exists but isn't visible can't take focus, and it gets a different error from an
  // unknown label.
  EXPECT_EQ(s.focusView(ctx(), 1, Text("hidden")), PlatformError::UnsupportedViewFocus);
  EXPECT_EQ(s.focusView(ctx(), 1, Text("sibling")), PlatformError::Success);
  EXPECT_EQ(s.focusView(ctx(), 1, Text("main")), PlatformError::Success);
  // focusView takes web view labels as well as view labels, so a second web view is added to show
  // that this isn't special to main.
  WebViewOptions web{1, Text("side"), Text("orbel://app/side"), Rect{0, 0, 10, 10}, 0, {}};
  ASSERT_EQ(s.createWebView(ctx(), &web), PlatformError::Success);
  EXPECT_EQ(s.focusView(ctx(), 1, Text("side")), PlatformError::Success);
  ASSERT_EQ(s.closeView(ctx(), 1, Text("root")), PlatformError::Success);
  // Five views were created and closing root takes three with it, grandchild included, which
  // leaves 5 - 3 = 2. The web view isn't part of viewCount. The survivors close up and keep their
  // creation order.
  ASSERT_EQ(state_->viewCount, 2u);
  EXPECT_EQ(state_->views[0].label.view(), "sibling");
  EXPECT_EQ(state_->views[1].label.view(), "hidden");
  EXPECT_EQ(s.closeView(ctx(), 1, Text("root")), PlatformError::ViewNotFound);
}

TEST_F(NullViewsTest, WebViewZoomAndPackets) {
  PlatformSlots& s = slots();
  // Both ends of the zoom range are included: 0.25 and 5.0 pass, while 0.2 and 5.5 just outside it
  // are refused.
  for (double zoom : {0.25, 5.0}) EXPECT_EQ(s.setWebViewZoom(ctx(), 1, Text("main"), zoom), PlatformError::Success);
  for (double zoom : {0.2, 5.5}) EXPECT_EQ(s.setWebViewZoom(ctx(), 1, Text("main"), zoom), PlatformError::InvalidWebViewOptions);
  EXPECT_EQ(s.setWebViewZoom(ctx(), 1, Text("nope"), 1.0), PlatformError::WebViewNotFound);
  ViewOptions surface = view("canvas", ViewKind::gpu_surface);
  ASSERT_EQ(s.createView(ctx(), &surface), PlatformError::Success);
  // One byte more than the largest accepted packet, as 512 * 1024 = 524,288. The same buffer
  // serves every later call, so only packet.length has to change to reach the limit exactly.
  std::vector<std::uint8_t> bytes(524'289, 0);
  DrawPacketRecord packet{1, Text("canvas"), bytes.data(), bytes.size(), 10, 10, 1, {0, 0, 0}, true, 0};
  EXPECT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::InvalidGpuSurfacePacket);
  packet.length = 524'288;
  EXPECT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::Success);
  // The packet points at this buffer, so the write changes its content without touching the
  // record. The same length that passed a moment ago now depends on the retainedPackets setting.
  bytes[5] = 3;
  EXPECT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::UnsupportedService);
  state_->config.retainedPackets = true;
  EXPECT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::Success);
  // Only the packet sent after the switch counts as retained; the accepted one before it doesn't.
  EXPECT_EQ(state_->retainedPacketCount, 1u);
  packet.label = Text("sibling");
  EXPECT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::ViewNotFound);
}

TEST_F(NullViewsTest, OverlaysAndPixelFramesKeepTheLatestRequest) {
  PlatformSlots& s = slots();
  ViewOptions surface = view("canvas", ViewKind::gpu_surface);
  ASSERT_EQ(s.createView(ctx(), &surface), PlatformError::Success);
  // Width 2, height 3 and four bytes per pixel need 2 * 3 * 4 = 24 bytes. Only the first pixel has
  // values, because the state keeps just that one for checking.
  const std::uint8_t pixels[2 * 3 * 4] = {9, 8, 7, 6};
  OverlayRecord overlay{1, Text("canvas"), 2, 3, 2.0f, true, Rect{1, 2, 3, 4}, pixels, sizeof pixels};
  ASSERT_EQ(s.updateOverlayView(ctx(), &overlay), PlatformError::Success);
  overlay.byteLength = 4;  // a refused overlay keeps the one before
  EXPECT_EQ(s.updateOverlayView(ctx(), &overlay), PlatformError::InvalidGpuSurfacePixels);
  EXPECT_EQ(state_->overlayCount, 1u);
  EXPECT_EQ(state_->overlayWindow, 1u);
  EXPECT_EQ(state_->overlayLabel.view(), "canvas");
  EXPECT_EQ(state_->overlayWidth, 2u);
  EXPECT_EQ(state_->overlayHeight, 3u);
  EXPECT_EQ(state_->overlayScale, 2.0f);
  EXPECT_TRUE(state_->overlayRectPresent);
  EXPECT_EQ(state_->overlayRect.y, 2.0f);
  EXPECT_EQ(state_->overlayRect.height, 4.0f);
  EXPECT_EQ(state_->overlayByteLength, sizeof pixels);
  EXPECT_EQ(std::vector<std::uint8_t>(state_->overlayFirstPixel, state_->overlayFirstPixel + 4),
            (std::vector<std::uint8_t>{9, 8, 7, 6}));

  PixelFrameRecord frame{1, Text("canvas"), 320, 200, 1.5f, {10, 20, 30}, 5, 42};
  ASSERT_EQ(s.presentGpuSurfacePixels(ctx(), &frame), PlatformError::Success);
  // As with the overlay, a refused frame must change neither the count nor any recorded field, so
  // every value below still comes from the first call.
  frame.count = 0;
  EXPECT_EQ(s.presentGpuSurfacePixels(ctx(), &frame), PlatformError::InvalidGpuSurfacePacket);
  EXPECT_EQ(state_->frameCount, 1u);
  EXPECT_EQ(state_->pixelFrameWindow, 1u);
  EXPECT_EQ(state_->pixelFrameLabel.view(), "canvas");
  EXPECT_EQ(state_->pixelFrameWidth, 320.0f);
  EXPECT_EQ(state_->pixelFrameHeight, 200.0f);
  EXPECT_EQ(state_->pixelFrameScale, 1.5f);
  EXPECT_EQ(std::vector<std::uint8_t>(state_->pixelFrameClearColor, state_->pixelFrameClearColor + 3),
            (std::vector<std::uint8_t>{10, 20, 30}));
  EXPECT_EQ(state_->pixelFrameFlags, 5u);
  EXPECT_EQ(state_->pixelFrameUnits, 42u);
}

TEST_F(NullViewsTest, FontsImagesAndContextMenus) {
  PlatformSlots& s = slots();
  const std::uint8_t bytes[4] = {};
  const FontRecord font{7, bytes, 4};
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(s.registerGpuSurfaceFont(ctx(), &font, &first), PlatformError::Success);
  // Registering id 7 again replaces the handle of the existing entry and adds no second one, so
  // the count stays at 1 and the first handle no longer matches anything.
  ASSERT_EQ(s.registerGpuSurfaceFont(ctx(), &font, &second), PlatformError::Success);
  EXPECT_EQ(state_->fontCount, 1u);
  EXPECT_EQ(state_->fonts[0].handle, second);
  // Releasing an outdated handle still succeeds. It removes nothing, and the record shows font id
  // 0 next to the handle that was passed.
  ASSERT_EQ(s.releaseGpuSurfaceFont(ctx(), first), PlatformError::Success);
  EXPECT_EQ(state_->fontCount, 1u);
  EXPECT_EQ(state_->lastReleasedFontId, 0u) << "no entry had the first handle any more";
  EXPECT_EQ(state_->lastReleasedFontHandle, first);
  ASSERT_EQ(s.releaseGpuSurfaceFont(ctx(), second), PlatformError::Success);
  EXPECT_EQ(state_->fontCount, 0u);
  EXPECT_EQ(state_->lastReleasedFontId, 7u);
  EXPECT_EQ(state_->lastReleasedFontHandle, second);
  // An unknown handle released after a known one reads as no font, not the previous font's id.
  ASSERT_EQ(s.releaseGpuSurfaceFont(ctx(), first), PlatformError::Success);
  EXPECT_EQ(state_->lastReleasedFontId, 0u);
  EXPECT_EQ(state_->lastReleasedFontHandle, first);
  const std::uint8_t pixel[4] = {1, 2, 3, 4};
  ImageUpload image{9, 1, 1, pixel, 4};
  ASSERT_EQ(s.uploadGpuSurfaceImage(ctx(), &image), PlatformError::Success);
  image.byteLength = 3;
  EXPECT_EQ(s.uploadGpuSurfaceImage(ctx(), &image), PlatformError::InvalidGpuSurfaceImage);
  // Forty items go in and 32 are kept. With ids counted from 100, the last one kept is 100 + 31 =
  // 131.
  std::vector<ContextMenuItem> items(40, ContextMenuItem{Text("item"), 1, true, false});
  for (std::size_t i = 0; i < items.size(); ++i) items[i].itemId = 100 + i;
  const ContextMenuRecord menu{1, Text("canvas"), 77, 12.5f, 40.0f, items.data(), items.size()};
  ASSERT_EQ(s.showContextMenu(ctx(), &menu), PlatformError::Success);
  EXPECT_EQ(state_->contextMenuItemCount, 32u);
  EXPECT_EQ(state_->contextMenuLabel.view(), "canvas");
  EXPECT_EQ(state_->contextMenuToken, 77u);
  EXPECT_EQ(state_->contextMenuX, 12.5f);
  EXPECT_EQ(state_->contextMenuY, 40.0f);
  ASSERT_EQ(state_->contextMenuItemIds.size(), 32u);
  EXPECT_EQ(state_->contextMenuItemIds.front(), 100u);
  EXPECT_EQ(state_->contextMenuItemIds.back(), 131u);
  EXPECT_EQ(state_->contextMenuCount, 1u);
  // A second, shorter menu keeps only its own item ids.
  std::vector<ContextMenuItem> fewer(2, ContextMenuItem{Text("other"), 1, true, false});
  fewer[0].itemId = 500;
  fewer[1].itemId = 501;
  const ContextMenuRecord next{1, Text("tab"), 78, 1.0f, 2.0f, fewer.data(), fewer.size()};
  ASSERT_EQ(s.showContextMenu(ctx(), &next), PlatformError::Success);
  EXPECT_EQ(state_->contextMenuItemIds, (std::vector<std::uint64_t>{500, 501}));
  EXPECT_EQ(state_->contextMenuItemCount, 2u);
  EXPECT_EQ(state_->contextMenuCount, 2u);
  // The flag makes just one call fail: the same call succeeds directly afterwards without the test
  // resetting anything.
  state_->failNextEmitViewEvent = true;
  EXPECT_EQ(s.emitViewEvent(ctx(), 1, Text("e"), Text("{}")), PlatformError::UnsupportedService);
  EXPECT_EQ(s.emitViewEvent(ctx(), 1, Text("e"), Text("{}")), PlatformError::Success);
  EXPECT_EQ(state_->viewEventName.view(), "e");
}

TEST_F(NullViewsTest, ScrollDriversKeepTheFirstSixteenAndCountEveryFlaggedOne) {
  PlatformSlots& s = slots();
  // Twenty drivers exceed the 16 that are stored. The flagged ones sit at index 0 and index 18, so
  // a count of 2 proves that flags are counted over the whole input, beyond the stored part.
  std::vector<ScrollDriverRecord> drivers(20, ScrollDriverRecord{});
  drivers[0].bytes[0] = 1;
  drivers[18].bytes[1] = 1;
  const ScrollRegionRecord regions[9] = {};
  EXPECT_EQ(s.setGpuSurfaceScrollDrivers(ctx(), 1, Text("canvas"), drivers.data(), 20, regions, 9),
            PlatformError::UnsupportedService);
  // The slot reads the setting when called, so changing it here affects the table already fetched
  // above.
  state_->config.scrollDrivers = true;
  ASSERT_EQ(s.setGpuSurfaceScrollDrivers(ctx(), 1, Text("canvas"), drivers.data(), 20, regions, 9), PlatformError::Success);
  EXPECT_EQ(state_->scrollDriverCount, 16u);
  EXPECT_EQ(state_->scrollRegionCount, 8u);
  EXPECT_EQ(state_->flaggedScrollDrivers, 2u);
  // A label of 65 bytes doesn't fit the recorded label and is refused, not cut short.
  EXPECT_EQ(s.setGpuSurfaceScrollDrivers(ctx(), 1, std::string(65, 'l'), drivers.data(), 1, regions, 0),
            PlatformError::NoSpaceLeft);
  // The surface is created only now: the scroll driver calls above work without a view of that
  // label, whereas configuring and invalidating look the view up and check its kind.
  ViewOptions surface = view("canvas", ViewKind::gpu_surface);
  ASSERT_EQ(s.createView(ctx(), &surface), PlatformError::Success);
  ASSERT_EQ(s.configureGpuSurface(ctx(), 1, Text("canvas"), Text(""), 2), PlatformError::Success);
  EXPECT_EQ(state_->gpuConfigMode, 2);
  ASSERT_EQ(s.invalidateView(ctx(), 1, Text("canvas")), PlatformError::Success);
  EXPECT_EQ(state_->invalidateCount, 1u);
  ViewOptions button = view("button");
  ASSERT_EQ(s.createView(ctx(), &button), PlatformError::Success);
  EXPECT_EQ(s.invalidateView(ctx(), 1, Text("button")), PlatformError::InvalidViewOptions);
  EXPECT_EQ(s.configureGpuSurface(ctx(), 1, Text("button"), Text(""), 1), PlatformError::UnsupportedViewKind);
}

}  // namespace
}  // namespace ui::null_platform
