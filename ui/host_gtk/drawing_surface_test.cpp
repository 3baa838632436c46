// Drawing-surface views on the real platform: frames on the 60 Hz grid, pixel and packet
// presents as the draw handler paints them, the packet slot's answers, and composition through
// an input method.
#include <gdk/gdk.h>

#include <algorithm>
#include <cstring>

#include "ui/frame/text/embedded_fonts.h"
#include "ui/host_gtk/gpu_packet_encoder.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"
#include "ui/host_gtk/live_test_support.h"

// An input method of the test's own: it shows whatever preedit the test sets and commits the
// character of every key press it filters.
struct TestIm {
  GtkIMContext parent;
  char* preedit;
  int cursor;
};
struct TestImClass {
  GtkIMContextClass parent_class;
};
G_DEFINE_TYPE(TestIm, test_im, GTK_TYPE_IM_CONTEXT)

static void test_im_get_preedit_string(GtkIMContext* context, gchar** text, PangoAttrList** attrs, gint* cursor) {
  auto* im = reinterpret_cast<TestIm*>(context);
  if (text != nullptr) *text = g_strdup(im->preedit != nullptr ? im->preedit : "");
  if (attrs != nullptr) *attrs = pango_attr_list_new();
  if (cursor != nullptr) *cursor = im->cursor;
}
static gboolean test_im_filter_keypress(GtkIMContext* context, GdkEventKey* event) {
  if (event->type != GDK_KEY_PRESS) return FALSE;
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c == 0) return FALSE;
  char bytes[8] = {};
  g_unichar_to_utf8(c, bytes);
  g_signal_emit_by_name(context, "commit", bytes);
  return TRUE;
}
static void test_im_finalize(GObject* object) {
  g_free(reinterpret_cast<TestIm*>(object)->preedit);
  G_OBJECT_CLASS(test_im_parent_class)->finalize(object);
}
static void test_im_class_init(TestImClass* k) {
  GTK_IM_CONTEXT_CLASS(k)->get_preedit_string = test_im_get_preedit_string;
  GTK_IM_CONTEXT_CLASS(k)->filter_keypress = test_im_filter_keypress;
  G_OBJECT_CLASS(k)->finalize = test_im_finalize;
}
static void test_im_init(TestIm* im) {
  im->preedit = nullptr;
  im->cursor = 0;
}

namespace ui::host_gtk::testing_live {
namespace {

void setPreedit(TestIm* im, const char* text, int cursor) {
  g_free(im->preedit);
  im->preedit = g_strdup(text);
  im->cursor = cursor;
  g_signal_emit_by_name(im, "preedit-changed");
}

constexpr std::uint64_t kFrameNs = 16'666'667;
constexpr int kWidth = 64, kHeight = 48;

class DrawingSurfaceTest : public LivePlatform {
 protected:
  PlatformError createSurface(std::string_view label = "canvas", std::uint8_t flags = 0) {
    ViewOptions o{};
    o.windowId = 1;
    o.label = Text(label);
    o.frame = Rect{10, 20, kWidth, kHeight};
    o.enabled = o.visible = true;
    o.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface);
    o.flags[0] = flags;
    return platform_.slots.createView(platform_.context, &o);
  }
  GtkWidget* widget(std::string_view label = "canvas") {
    const auto it = host_->nativeViews.find("1:" + std::string(label));
    return it == host_->nativeViews.end() ? nullptr : it->second->widget;
  }
  // A frame of stripes: a different colour in every column band and row.
  static std::vector<std::uint8_t> stripes(std::uint8_t seed) {
    std::vector<std::uint8_t> rgba(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &rgba[(y * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 4 + seed), p[1] = static_cast<std::uint8_t>(y * 5), p[2] = seed, p[3] = 255;
      }
    return rgba;
  }
  PlatformError presentPixels(const std::vector<std::uint8_t>& rgba, bool partial = false, Rect rect = {}) {
    OverlayRecord o{};
    o.windowId = 1;
    o.label = Text("canvas");
    o.width = kWidth, o.height = kHeight, o.scale = 1;
    o.rectPresent = partial, o.rect = rect;
    o.pixels = rgba.data(), o.byteLength = rgba.size();
    return platform_.slots.updateOverlayView(platform_.context, &o);
  }
  PlatformError presentPacket(const std::vector<std::uint8_t>& bytes, std::string_view label = "canvas") {
    DrawPacketRecord p{1, Text(label), bytes.data(), bytes.size(), kWidth, kHeight, 1, {0, 0, 0}, true, 0};
    return platform_.slots.presentGpuSurfacePacket(platform_.context, &p);
  }
  // The painted picture as R, G, B, A.
  std::vector<std::uint8_t> painted() {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> bgra = snapshotDrawingSurfaceForTesting(host_, 1, "canvas", &w, &h);
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    return bgra;
  }
  static bool isFrame(const PlatformEvent& e) {
    return e.eventKind() == PlatformEventKind::gpu_surface_frame && e.payload.gpuSurfaceFrame.label.view() == "canvas";
  }
  static bool isInput(const PlatformEvent& e) { return e.eventKind() == PlatformEventKind::gpu_surface_input; }
};

TEST_F(DrawingSurfaceTest, FramesFollowTheGridWhilePresentingAndStopWhenIdle) {
  std::vector<std::uint64_t> numbers, times;
  bool invalidated = false, requestedIdle = false;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    EXPECT_EQ(f.frameIntervalNs, kFrameNs);
    numbers.push_back(f.frameIndex);
    times.push_back(f.timestampNs);
    if (numbers.size() <= 3) {
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      return;
    }
    if (!requestedIdle) {
      // Nothing presented after the fourth frame: the view is idle. A frame request alone
      // delivers nothing; the invalidation after it delivers exactly one frame.
      requestedIdle = true;
      EXPECT_EQ(platform_.slots.requestViewFrame(platform_.context, 1, Text("canvas")), PlatformError::Success);
      after(200, [&] {
        invalidated = true;
        EXPECT_EQ(platform_.slots.invalidateView(platform_.context, 1, Text("canvas")), PlatformError::Success);
      });
      return;
    }
    EXPECT_TRUE(invalidated) << "a frame came without a request";
    quit();
  });
  ASSERT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(times[i], times[i - 1]);
    EXPECT_EQ((times[i] - times[i - 1]) % kFrameNs, 0u);  // later frames keep the grid
  }
  EXPECT_EQ(platform_.slots.invalidateView(platform_.context, 1, Text("nothing")), PlatformError::ViewNotFound);
}

TEST_F(DrawingSurfaceTest, ThePaintedPictureIsWhatWasPresented) {
  const std::vector<std::uint8_t> first = stripes(1), second = stripes(90);
  int frames = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    ++frames;
    if (frames == 1) {
      ASSERT_EQ(presentPixels(first), PlatformError::Success);
    } else if (frames == 2) {
      EXPECT_EQ(painted(), first);
      // A partial present changes only its rectangle.
      ASSERT_EQ(presentPixels(second, true, Rect{8, 4, 10, 6}), PlatformError::Success);
    } else {
      const std::vector<std::uint8_t> p = painted();
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const bool inside = x >= 8 && x < 18 && y >= 4 && y < 10;
          const std::vector<std::uint8_t>& want = inside ? second : first;
          ASSERT_EQ(std::memcmp(&p[(y * kWidth + x) * 4], &want[(y * kWidth + x) * 4], 4), 0) << x << "," << y;
        }
      quit();
    }
  });
  EXPECT_EQ(frames, 3);
  const std::vector<std::uint8_t> shortFrame(kWidth * kHeight * 4 - 1);
  OverlayRecord o{1, Text("canvas"), kWidth, kHeight, 1, false, {}, shortFrame.data(), shortFrame.size()};
  EXPECT_EQ(platform_.slots.updateOverlayView(platform_.context, &o), PlatformError::InvalidGpuSurfacePixels);
}

TEST_F(DrawingSurfaceTest, PacketsShowInTheArea) {
  GpuPacket packet;
  packet.mode = 2;
  packet.commands = {solidRectCommand(1, {0, 0, 32, 48}, {1, 0, 0, 1}), solidRectCommand(2, {32, 0, 32, 48}, {0, 0, 1, 1})};
  const std::vector<std::uint8_t> bytes = encodeGpuPacket(packet);
  int frames = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      ASSERT_EQ(createSurface("pixels", 3), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    if (++frames == 1) {
      ASSERT_EQ(presentPacket(bytes), PlatformError::Success);
      EXPECT_EQ(presentPacket({1, 2, 3}), PlatformError::InvalidGpuSurfacePacket);
      EXPECT_EQ(presentPacket(bytes, "nothing"), PlatformError::ViewNotFound);
      EXPECT_EQ(presentPacket(bytes, "pixels"), PlatformError::UnsupportedService);
      return;
    }
    const std::vector<std::uint8_t> p = painted();
    const auto at = [&](int x, int y) { return std::vector<std::uint8_t>(&p[(y * kWidth + x) * 4], &p[(y * kWidth + x) * 4] + 4); };
    EXPECT_EQ(at(10, 10), (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(at(50, 30), (std::vector<std::uint8_t>{0, 0, 255, 255}));
    // Bad bytes as the monospace face end the renderer: packets are refused as unsupported, and
    // pixels still draw.
    const std::string text = "not a font";
    FontRecord font{2, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    std::uint64_t handle = 0;
    EXPECT_EQ(platform_.slots.registerGpuSurfaceFont(platform_.context, &font, &handle),
              PlatformError::InvalidGpuSurfaceFont);
    EXPECT_EQ(presentPacket(bytes), PlatformError::UnsupportedService);
    const std::vector<std::uint8_t> frame = stripes(3);
    EXPECT_EQ(presentPixels(frame), PlatformError::Success);
    EXPECT_EQ(painted(), frame);
    quit();
  });
  InputRegion regions[65]{};
  EXPECT_EQ(platform_.slots.setWindowInputRegions(platform_.context, 1, Text("canvas"), regions, 65),
            PlatformError::WindowLimitReached);
}

TEST_F(DrawingSurfaceTest, FontsAndImagesPassToTheRenderer) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    const auto sans = frame::embeddedFontBytes(1);
    FontRecord font{7, sans.data(), sans.size()};
    std::uint64_t first = 0, second = 0;
    ASSERT_EQ(platform_.slots.registerGpuSurfaceFont(platform_.context, &font, &first), PlatformError::Success);
    ASSERT_EQ(platform_.slots.registerGpuSurfaceFont(platform_.context, &font, &second), PlatformError::Success);
    EXPECT_NE(first, second);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceFont(platform_.context, first), PlatformError::Success);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceFont(platform_.context, first), PlatformError::InvalidGpuSurfaceFont);
    const std::uint8_t px[4] = {1, 2, 3, 4};
    ImageUpload image{5, 1, 1, px, 4};
    EXPECT_EQ(platform_.slots.uploadGpuSurfaceImage(platform_.context, &image), PlatformError::Success);
    image.byteLength = 3;
    EXPECT_EQ(platform_.slots.uploadGpuSurfaceImage(platform_.context, &image), PlatformError::InvalidGpuSurfaceImage);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceImage(platform_.context, 5), PlatformError::Success);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceImage(platform_.context, 0), PlatformError::InvalidGpuSurfaceImage);
    quit();
  });
}

TEST_F(DrawingSurfaceTest, CompositionThroughAnInputMethod) {
  struct Input {
    std::uint8_t kind;
    std::string text;
    bool hasCursor;
    std::uint32_t cursor;
  };
  std::vector<Input> inputs;
  TestIm* im = static_cast<TestIm*>(g_object_new(test_im_get_type(), nullptr));
  bool started = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (isInput(e)) {
      const GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
      if (p.kind >= 8 && p.kind <= 11)
        inputs.push_back({p.kind, std::string(p.text.view()), p.compositionCursorPresent, p.compositionCursor});
      return;
    }
    if (!isFrame(e) || started) return;
    started = true;
    ASSERT_EQ(presentPixels(stripes(1)), PlatformError::Success);
    ASSERT_TRUE(setSurfaceInputMethodForTesting(*host_, 1, "canvas", GTK_IM_CONTEXT(im)));
    setPreedit(im, "\xE4\xBD\xA0\xE5\xA5\xBD", 1);  // two characters, the cursor after the first
    g_signal_emit_by_name(im, "commit", "\xE4\xBD\xA0\xE5\xA5\xBD");
    setPreedit(im, "ab", 2);
    g_signal_emit_by_name(im, "commit", "xy");
    setPreedit(im, "c", 1);
    setPreedit(im, "", 0);
    setPreedit(im, "d", 1);
    GdkEvent* out = gdk_event_new(GDK_FOCUS_CHANGE);
    out->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget())));
    out->focus_change.in = FALSE;
    gtk_widget_send_focus_change(widget(), out);
    gdk_event_free(out);
    g_signal_emit_by_name(im, "commit", "\xF0\x9F\x98\x80");  // outside the basic plane
    quit();
  });
  g_object_unref(im);
  // The runtime's kinds: 8 text, 9 composition update, 10 committed unchanged, 11 cleared.
  const std::vector<std::pair<int, std::string>> want = {
      {9, "\xE4\xBD\xA0\xE5\xA5\xBD"}, {10, ""}, {9, "ab"}, {11, ""}, {8, "xy"}, {9, "c"}, {11, ""},
      {9, "d"}, {11, ""}, {8, "\xF0\x9F\x98\x80"}};
  std::vector<std::pair<int, std::string>> got;
  for (const Input& i : inputs) got.emplace_back(i.kind, i.text);
  EXPECT_EQ(got, want);
  ASSERT_FALSE(inputs.empty());
  EXPECT_TRUE(inputs[0].hasCursor);
  EXPECT_EQ(inputs[0].cursor, 3u);  // after one three-byte character
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
