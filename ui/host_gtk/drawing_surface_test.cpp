// Drawing-surface views on the real platform: frames on the 60 Hz grid, pixel and packet
// presents as the draw handler paints them, the packet slot's answers, and composition through
// an input method.
#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstring>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/text/embedded_fonts.h"
#include "ui/host_gtk/gpu_packet_encoder.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/host_gtk/x_input_support.h"

// An input method of the test's own: it shows whatever preedit the test sets and commits the
// character of every key press it filters.
struct TestIm {
  // The parent instance has to come first: GObject treats a GtkIMContext pointer and a TestIm
  // pointer as the same address, and the casts in the methods below depend on it.
  GtkIMContext parent;
  // Owned by the object, allocated by GLib, or null until the first setPreedit. Replaced there and
  // freed in test_im_finalize.
  char* preedit;
  // Counted in characters, not bytes, as GTK asks of get_preedit_string. After the first of two
  // three-byte characters it is 1, which the composition test expects the surface to report as
  // byte offset 3.
  int cursor;
};
// Adds no methods of its own, but G_DEFINE_TYPE registers the class by this struct's size, so the
// type needs one that begins with the parent's class.
struct TestImClass {
  GtkIMContextClass parent_class;
};
// The macro declares test_im_init and test_im_class_init and defines test_im_get_type and
// test_im_parent_class, so the functions below must keep the test_im prefix.
G_DEFINE_TYPE(TestIm, test_im, GTK_TYPE_IM_CONTEXT)

static void test_im_get_preedit_string(GtkIMContext* context, gchar** text, PangoAttrList** attrs, gint* cursor) {
  // A caller may pass null for any result it does not want. The text and the attribute list are
  // new allocations that the caller releases, so a later setPreedit cannot pull the string from
  // under it. With no preedit set the text is an empty string, not null.
  auto* im = reinterpret_cast<TestIm*>(context);
  if (text != nullptr) *text = g_strdup(im->preedit != nullptr ? im->preedit : "");
  if (attrs != nullptr) *attrs = pango_attr_list_new();
  if (cursor != nullptr) *cursor = im->cursor;
}
static gboolean test_im_filter_keypress(GtkIMContext* context, GdkEventKey* event) {
  // FALSE tells the caller that the key was not consumed. Releases take that path, and so do keys
  // with no character, such as Control_L, so a modifier commits nothing. The event's modifier
  // state is not looked at: Control+Q commits "q" like a plain Q.
  if (event->type != GDK_KEY_PRESS) return FALSE;
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c == 0) return FALSE;
  // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies the
  // terminator that the "commit" handlers need.
  char bytes[8] = {};
  g_unichar_to_utf8(c, bytes);
  // Signal handlers run before the emit returns, so the stack buffer lives long enough.
  g_signal_emit_by_name(context, "commit", bytes);
  return TRUE;
}
// Frees what this type added, then chains up so that GtkIMContext and GObject can release theirs;
// the object must not be touched after that call.
static void test_im_finalize(GObject* object) {
  g_free(reinterpret_cast<TestIm*>(object)->preedit);
  G_OBJECT_CLASS(test_im_parent_class)->finalize(object);
}
static void test_im_class_init(TestImClass* k) {
  // Other virtual methods, focus and reset among them, keep GtkIMContext's defaults, so the
  // preedit changes only when the test calls setPreedit.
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

// Both fields are stored before the signal goes out, because a handler of "preedit-changed"
// normally asks for the new string and cursor while the signal is still running. The old string is
// freed before the copy is made, so text must not point into im->preedit.
void setPreedit(TestIm* im, const char* text, int cursor) {
  g_free(im->preedit);
  im->preedit = g_strdup(text);
  im->cursor = cursor;
  g_signal_emit_by_name(im, "preedit-changed");
}

// One sixtieth of a second rounded up to whole nanoseconds. Tests check a distance between frame
// times by its remainder: 33'333'334 is two steps and leaves 0.
constexpr std::uint64_t kFrameNs = 16'666'667;

// Reads the monotonic clock, which does not jump when the wall time is set. The frame test uses it
// as an upper bound for event stamps, so the two must come from the same clock.
std::uint64_t clockNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A full frame is 64 * 48 * 4 = 12288 bytes. The products in stripes also lean on these sizes: x *
// 4 reaches 252 and y * 5 reaches 235, so both fit a byte before the seed is added.
constexpr int kWidth = 64, kHeight = 48;

// Helpers for a surface labelled "canvas" in window 1, which they take as already there. Tests
// that make a window 2 fill in their own records, since the present and snapshot helpers name
// window 1.
class DrawingSurfaceTest : public LivePlatform {
 protected:
  // Meant to be called from the app_start handler. The view lies at (10, 20) in the window, and
  // its first frame event comes without anything having been presented. The result is the slot's
  // own answer, so a test can assert on it.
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
  // The frame time (on the 60 Hz grid) of the surface's last delivered frame.
  std::uint64_t lastFrameNs(std::string_view label = "canvas") {
    // Native views are keyed by window id and label joined with a colon, as in "1:canvas". An
    // unknown view, or one that has no surface, gives 0.
    const auto it = host_->nativeViews.find("1:" + std::string(label));
    return it == host_->nativeViews.end() || it->second->surface == nullptr ? 0 : it->second->surface->lastFrameNs;
  }
  // Null for an unknown label. Like lastFrameNs it looks the view up afresh on each call, so it
  // holds no pointer between events.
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
        // With seed 1 the pixel at (8, 4) is 33, 20, 1, 255. Red wraps past a byte for larger
        // seeds: x = 50 with seed 90 is 290, stored as 34. Alpha stays 255, so premultiplying
        // changes nothing and a painted frame can be compared byte for byte.
        p[0] = static_cast<std::uint8_t>(x * 4 + seed), p[1] = static_cast<std::uint8_t>(y * 5), p[2] = seed, p[3] = 255;
      }
    return rgba;
  }
  // The buffer is a full frame even for a partial present; rect then says which part of it counts.
  // The record points into rgba and owns nothing, so the vector has to live through the call.
  PlatformError presentPixels(const std::vector<std::uint8_t>& rgba, bool partial = false, Rect rect = {}) {
    OverlayRecord o{};
    o.windowId = 1;
    o.label = Text("canvas");
    o.width = kWidth, o.height = kHeight, o.scale = 1;
    o.rectPresent = partial, o.rect = rect;
    o.pixels = rgba.data(), o.byteLength = rgba.size();
    return platform_.slots.updateOverlayView(platform_.context, &o);
  }
  // Sends the bytes as they are, without checking them, so that tests can pass malformed packets
  // and unknown labels and read the slot's answer.
  PlatformError presentPacket(const std::vector<std::uint8_t>& bytes, std::string_view label = "canvas") {
    DrawPacketRecord p{1, Text(label), bytes.data(), bytes.size(), kWidth, kHeight, 1, {0, 0, 0}, true, 0};
    return platform_.slots.presentGpuSurfacePacket(platform_.context, &p);
  }
  // The painted picture as R, G, B, A.
  std::vector<std::uint8_t> painted() {
    std::uint32_t w = 0, h = 0;
    // The snapshot comes as B, G, R, A, so bytes 0 and 2 of each pixel trade places. The loop
    // bound is written as i + 3 < size so that an empty snapshot passes through as an empty
    // vector.
    std::vector<std::uint8_t> bgra = snapshotDrawingSurfaceForTesting(host_, 1, "canvas", &w, &h);
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    return bgra;
  }
  // Compares the label but not the window. A test whose "canvas" is in window 2 checks windowId
  // itself.
  static bool isFrame(const PlatformEvent& e) {
    return e.eventKind() == PlatformEventKind::gpu_surface_frame && e.payload.gpuSurfaceFrame.label.view() == "canvas";
  }
  static bool isInput(const PlatformEvent& e) { return e.eventKind() == PlatformEventKind::gpu_surface_input; }
};

// Frames 1 to 3 are each answered by a present, which brings the next frame. Frame 4 presents
// nothing, so the surface goes idle until the delayed invalidation brings frame 5, and that one
// quits. A stray frame during the wait would take the place of frame 5 and find invalidated still
// false.
TEST_F(DrawingSurfaceTest, FramesFollowTheGridWhilePresentingAndStopWhenIdle) {
  std::vector<std::uint64_t> numbers, times;
  bool invalidated = false, requestedIdle = false;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      // A failed ASSERT inside the handler returns from this call of the lambda and not from the
      // test body, so the checks after run still execute.
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    EXPECT_EQ(f.frameIntervalNs, kFrameNs);
    numbers.push_back(f.frameIndex);
    // The frame's own time keeps the grid; its stamp is the clock read when it was raised.
    const std::uint64_t frameTime = lastFrameNs();
    times.push_back(frameTime);
    // The frame time is a point on the grid that has already passed when the event is raised, so
    // the stamp must lie after it and no later than the clock read here.
    EXPECT_GT(f.timestampNs, frameTime);
    EXPECT_LE(f.timestampNs, clockNs());
    if (numbers.size() <= 3) {
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      return;
    }
    if (!requestedIdle) {
      // Nothing presented after the fourth frame: the view is idle. A frame request alone
      // delivers nothing; the invalidation after it delivers exactly one frame.
      requestedIdle = true;
      // The call succeeds even though it brings no frame: the surface exists, and that is all the
      // answer reports.
      EXPECT_EQ(platform_.slots.requestViewFrame(platform_.context, 1, Text("canvas")), PlatformError::Success);
      after(200, [&] {
        // Set before the invalidation, so that the frame it causes finds the flag true however
        // soon it arrives.
        invalidated = true;
        EXPECT_EQ(platform_.slots.invalidateView(platform_.context, 1, Text("canvas")), PlatformError::Success);
      });
      return;
    }
    EXPECT_TRUE(invalidated) << "a frame came without a request";
    quit();
  });
  // Asserted rather than expected, because the loop below indexes times, which grows together with
  // numbers.
  ASSERT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Checks the steps from frame 2 to 3 and from 3 to 4. The step after the first frame is left
  // out, and so is the one to frame 5, which follows the idle wait.
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(times[i], times[i - 1]);
    EXPECT_EQ((times[i] - times[i - 1]) % kFrameNs, 0u);  // later frames keep the grid
  }
  // Also shows that the slots still answer after run has returned.
  EXPECT_EQ(platform_.slots.invalidateView(platform_.context, 1, Text("nothing")), PlatformError::ViewNotFound);
}

// Each present is checked on the frame after it: frame 1 presents everything, frame 2 compares and
// presents a part, frame 3 compares the mixture. The seeds 1 and 90 make red and blue differ at
// each position, so a pixel taken from the wrong source cannot go unnoticed.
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
          // The rectangle {8, 4, 10, 6} is half open: columns 8 to 17 and rows 4 to 9. Inside it
          // the pixel comes from the same position in the second frame, not from that frame's top
          // left corner.
          const bool inside = x >= 8 && x < 18 && y >= 4 && y < 10;
          const std::vector<std::uint8_t>& want = inside ? second : first;
          ASSERT_EQ(std::memcmp(&p[(y * kWidth + x) * 4], &want[(y * kWidth + x) * 4], 4), 0) << x << "," << y;
        }
      quit();
    }
  });
  EXPECT_EQ(frames, 3);
  // One byte short of a full frame, 12287 instead of 12288, which the slot must refuse rather than
  // read past the end.
  const std::vector<std::uint8_t> shortFrame(kWidth * kHeight * 4 - 1);
  OverlayRecord o{1, Text("canvas"), kWidth, kHeight, 1, false, {}, shortFrame.data(), shortFrame.size()};
  EXPECT_EQ(platform_.slots.updateOverlayView(platform_.context, &o), PlatformError::InvalidGpuSurfacePixels);
}

// The first frame presents a good packet and then three that are refused. The second frame finds
// the good packet's picture intact, so a refusal leaves the area as it was, and then ends the
// renderer to see pixels take over.
TEST_F(DrawingSurfaceTest, PacketsShowInTheArea) {
  GpuPacket packet;
  packet.mode = 2;
  // Two rectangles side by side fill the 64 by 48 area: red for x below 32, blue from 32 on. The
  // probes at (10, 10) and (50, 30) fall well inside one half each, away from the seam.
  packet.commands = {solidRectCommand(1, {0, 0, 32, 48}, {1, 0, 0, 1}), solidRectCommand(2, {32, 0, 32, 48}, {0, 0, 1, 1})};
  const std::vector<std::uint8_t> bytes = encodeGpuPacket(packet);
  int frames = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      // Flag value 3 gives a surface that answers packets with UnsupportedService, as checked
      // below. Its label keeps its frames out of isFrame, so they do not disturb the count.
      ASSERT_EQ(createSurface("pixels", 3), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    if (++frames == 1) {
      ASSERT_EQ(presentPacket(bytes), PlatformError::Success);
      EXPECT_EQ(presentPacket({1, 2, 3}), PlatformError::UnsupportedService);  // refused: present pixels
      EXPECT_EQ(presentPacket(bytes, "nothing"), PlatformError::ViewNotFound);
      EXPECT_EQ(presentPacket(bytes, "pixels"), PlatformError::UnsupportedService);
      return;
    }
    const std::vector<std::uint8_t> p = painted();
    // Copies the four bytes of one pixel, so a failed comparison prints the whole colour.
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
    // The very bytes that were accepted on the first frame, so the refusal comes from the lost
    // renderer and not from the packet.
    EXPECT_EQ(presentPacket(bytes), PlatformError::UnsupportedService);
    const std::vector<std::uint8_t> frame = stripes(3);
    EXPECT_EQ(presentPixels(frame), PlatformError::Success);
    // The snapshot is taken in the same handler call as the present, without waiting for another
    // frame.
    EXPECT_EQ(painted(), frame);
    quit();
  });
  // One more than the slot takes: 64 regions are accepted in the cursor test below. The count
  // alone decides, since these regions are all zero.
  InputRegion regions[65]{};
  EXPECT_EQ(platform_.slots.setWindowInputRegions(platform_.context, 1, Text("canvas"), regions, 65),
            PlatformError::WindowLimitReached);
}

// Runs wholly inside app_start and creates no surface: fonts and images are registered with the
// platform and not with a view.
TEST_F(DrawingSurfaceTest, FontsAndImagesPassToTheRenderer) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    const auto sans = frame::embeddedFontBytes(1);
    FontRecord font{7, sans.data(), sans.size()};
    std::uint64_t first = 0, second = 0;
    ASSERT_EQ(platform_.slots.registerGpuSurfaceFont(platform_.context, &font, &first), PlatformError::Success);
    ASSERT_EQ(platform_.slots.registerGpuSurfaceFont(platform_.context, &font, &second), PlatformError::Success);
    // Registering the same record twice gives two handles, so a handle stands for one registration
    // and not for the font id. A handle dies with its first release, and releasing it again is an
    // error.
    EXPECT_NE(first, second);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceFont(platform_.context, first), PlatformError::Success);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceFont(platform_.context, first), PlatformError::InvalidGpuSurfaceFont);
    const std::uint8_t px[4] = {1, 2, 3, 4};
    ImageUpload image{5, 1, 1, px, 4};
    EXPECT_EQ(platform_.slots.uploadGpuSurfaceImage(platform_.context, &image), PlatformError::Success);
    // A 1 by 1 image needs four bytes, so three are refused. The release after it still succeeds
    // for the image uploaded before.
    image.byteLength = 3;
    EXPECT_EQ(platform_.slots.uploadGpuSurfaceImage(platform_.context, &image), PlatformError::InvalidGpuSurfaceImage);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceImage(platform_.context, 5), PlatformError::Success);
    EXPECT_EQ(platform_.slots.releaseGpuSurfaceImage(platform_.context, 0), PlatformError::InvalidGpuSurfaceImage);
    quit();
  });
}

// The whole script runs inside the first frame's handler, by emitting the input method's signals
// directly. The surface turns them into input events, which are collected here and compared in
// order after the run.
TEST_F(DrawingSurfaceTest, CompositionThroughAnInputMethod) {
  struct Input {
    std::uint8_t kind;
    std::string text;
    bool hasCursor;
    std::uint32_t cursor;
  };
  std::vector<Input> inputs;
  // The test holds a reference of its own until after run, so im stays valid for the script
  // whatever the surface does with its reference.
  TestIm* im = static_cast<TestIm*>(g_object_new(test_im_get_type(), nullptr));
  bool started = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (isInput(e)) {
      const GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
      // Keeps the text and composition kinds; pointer, key and wheel events have no part in the
      // expected list. The text is copied into a string because the list is read after the events
      // are gone.
      if (p.kind >= 8 && p.kind <= 11)
        inputs.push_back({p.kind, std::string(p.text.view()), p.compositionCursorPresent, p.compositionCursor});
      return;
    }
    if (!isFrame(e) || started) return;
    // Set before the steps that raise more events, so that a later frame cannot start the script
    // again.
    started = true;
    ASSERT_EQ(presentPixels(stripes(1)), PlatformError::Success);
    ASSERT_TRUE(setSurfaceInputMethodForTesting(*host_, 1, "canvas", GTK_IM_CONTEXT(im)));
    setPreedit(im, "\xE4\xBD\xA0\xE5\xA5\xBD", 1);  // two characters, the cursor after the first
    // The commit equals the preedit, so the surface reports kind 10 with no text: the composition
    // stands as it was.
    g_signal_emit_by_name(im, "commit", "\xE4\xBD\xA0\xE5\xA5\xBD");
    setPreedit(im, "ab", 2);
    // The commit differs from the preedit "ab", so two events come: the composition is cleared
    // with kind 11, then "xy" goes out as plain text with kind 8.
    g_signal_emit_by_name(im, "commit", "xy");
    setPreedit(im, "c", 1);
    // An emptied preedit with no commit is a cancelled composition: kind 11 and no text.
    setPreedit(im, "", 0);
    // Left open on purpose: the focus loss that follows has to clear it, which gives the last kind
    // 11 in the list.
    setPreedit(im, "d", 1);
    GdkEvent* out = gdk_event_new(GDK_FOCUS_CHANGE);
    // gdk_event_free drops a reference on the event's window, so the event must be given one of
    // its own; without the g_object_ref the widget's window would lose a reference it still needs.
    out->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget())));
    out->focus_change.in = FALSE;
    gtk_widget_send_focus_change(widget(), out);
    gdk_event_free(out);
    // With the composition already cleared, the commit is plain text and no further kind 11 comes
    // before it. The character takes four bytes in UTF-8 and must arrive whole.
    g_signal_emit_by_name(im, "commit", "\xF0\x9F\x98\x80");  // outside the basic plane
    quit();
  });
  g_object_unref(im);
  // The runtime's kinds: 8 text, 9 composition update, 10 committed unchanged, 11 cleared.
  const std::vector<std::pair<int, std::string>> want = {
      {9, "\xE4\xBD\xA0\xE5\xA5\xBD"}, {10, ""}, {9, "ab"}, {11, ""}, {8, "xy"}, {9, "c"}, {11, ""},
      {9, "d"}, {11, ""}, {8, "\xF0\x9F\x98\x80"}};
  // The cursors are left out of the ordered comparison; the one that matters, from the first
  // update, is checked on its own below.
  std::vector<std::pair<int, std::string>> got;
  for (const Input& i : inputs) got.emplace_back(i.kind, i.text);
  EXPECT_EQ(got, want);
  ASSERT_FALSE(inputs.empty());
  EXPECT_TRUE(inputs[0].hasCursor);
  EXPECT_EQ(inputs[0].cursor, 3u);  // after one three-byte character
}

}  // namespace
}  // namespace ui::host_gtk::testing_live

namespace ui::host_gtk::testing_live {
namespace {

// What a test sees of one gpu_surface_input event.
struct Seen {
  int kind;
  float x, y;
  // The surface's numbering, not the X server's: 0 for the primary button and also for events
  // without one, 1 for the right button, which X calls 3.
  std::uint32_t button;
  // Zero except for the wheel. One notch up gives -40 with detented set.
  float deltaY;
  bool detented;
  // Key events fill key and leave text empty; text events do the reverse.
  std::string key, text;
  // Compares the coordinates exactly. That works because the scripts send the pointer to whole
  // positions.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds the operator by argument-dependent lookup, so it must stay in the namespace of
// Seen; without it a mismatch would print as raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{" << s.kind << " (" << s.x << "," << s.y << ") b" << s.button << " dy" << s.deltaY
             << (s.detented ? " notch" : "") << " '" << s.key << "' '" << s.text << "'}";
}

// The payload's key and text are views, so they are copied into strings that can outlive the
// event.
Seen seen(const GpuSurfaceInputPayload& p) {
  return {p.kind, p.x, p.y, p.button, p.deltaY, p.scrollIsDetented, std::string(p.key.view()), std::string(p.text.view())};
}

// The runtime's input kinds.
constexpr int kDown = 0, kUp = 1, kLeft = 2, kMove = 3, kDragMove = 4, kWheel = 5, kKeyDown = 6, kKeyUp = 7,
              kText = 8;

class SurfaceXInputTest : public DrawingSurfaceTest {
 protected:
  // The base sets the platform up before the server is asked for XTest. A fatal failure here makes
  // GoogleTest skip the test body, so no script runs without a way to send input.
  void SetUp() override {
    DrawingSurfaceTest::SetUp();
    ASSERT_TRUE(xTestAvailable()) << "the X server has no XTest";
  }
};

// Waits until a pointer move arrives, then sends the whole script to the X server at once and
// collects what comes back. The text "b" is the last thing waited for, so its key-up does not
// belong in the expected list.
TEST_F(SurfaceXInputTest, PointerWheelAndKeysFromTheXServer) {
  const ShortcutRecord save{Text("file.save"), Text("s"), ModifierFlags{true, false, false, false, false}};
  std::vector<Seen> inputs;
  std::vector<std::string> shortcuts;
  bool scripted = false;
  int frames = 0;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      ASSERT_EQ(platform_.slots.setShortcuts(platform_.context, &save, 1), PlatformError::Success);
      return;
    }
    if (e.eventKind() == PlatformEventKind::shortcut) shortcuts.emplace_back(e.payload.shortcut.id.view());
    if (isFrame(e)) {
      // The present brings the next frame, and with it the next try at moving the pointer. The
      // target's x switches between 6 and 5, because moving the pointer to where it already is
      // would raise no event.
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      // Until the window is on the screen the server sends the pointer's moves elsewhere.
      if (!scripted) xPointerTo(widget(), 5 + ++frames % 2, 6);
      return;
    }
    if (!isInput(e)) return;
    const Seen s = seen(e.payload.gpuSurfaceInput);
    // The first move to arrive proves that the window is on the screen and receiving input.
    // Anything before it, and that move itself, stays out of the list.
    if (!scripted) {
      if (s.kind != kMove) return;
      scripted = true;
      // Press inside, release outside the view (it keeps the pointer), a notch up, a right
      // click, "a", Control+S with a shortcut for it, and "b" to end with.
      xPointerTo(widget(), 20, 30);
      xButton(1, true);
      // Well outside the 64 by 48 view. The held button keeps the pointer with the view, so a drag
      // move and the release arrive with coordinates past its edge, and the leave is reported
      // after the release.
      xPointerTo(widget(), 190, 180);
      xButton(1, false);
      xPointerTo(widget(), 30, 10);
      // X reports the wheel as buttons: a press and release of button 4 is one notch up, and the
      // list expects a single wheel event for the pair.
      xButton(4, true);
      xButton(4, false);
      xButton(3, true);
      xButton(3, false);
      xTap(GDK_KEY_a);
      // The shortcut takes the key-down, so neither a key-down nor text for "s" reaches the view;
      // its key-up still does. Control itself shows up nowhere in the list.
      xTap(GDK_KEY_s, {GDK_KEY_Control_L});
      xTap(GDK_KEY_b);
      return;
    }
    // Row 6 is used by the waiting moves alone. The script's own moves are on rows 30, 180 and 10,
    // so the filter cannot hide one of them.
    if (s.kind == kMove && s.y == 6) return;  // a late one of the moves that waited for the window
    inputs.push_back(s);
    if (s.kind == kText && s.text == "b") quit();
  });
  const std::vector<Seen> want = {
      {kMove, 20, 30, 0, 0, false, "", ""},   {kDown, 20, 30, 0, 0, false, "", ""},
      {kDragMove, 190, 180, 0, 0, false, "", ""}, {kUp, 190, 180, 0, 0, false, "", ""},
      {kLeft, 190, 180, 0, 0, false, "", ""}, {kMove, 30, 10, 0, 0, false, "", ""},
      {kWheel, 30, 10, 0, -40, true, "", ""}, {kDown, 30, 10, 1, 0, false, "", ""},
      {kUp, 30, 10, 1, 0, false, "", ""},     {kKeyDown, 30, 10, 0, 0, false, "a", ""},
      {kText, 30, 10, 0, 0, false, "", "a"},  {kKeyUp, 30, 10, 0, 0, false, "a", ""},
      {kKeyUp, 30, 10, 0, 0, false, "s", ""}, {kKeyDown, 30, 10, 0, 0, false, "b", ""},
      {kText, 30, 10, 0, 0, false, "", "b"}};
  EXPECT_EQ(inputs, want);
  // Exactly one entry, so the shortcut fires on the press and not again on the release.
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"file.save"}));
}


// A window whose page draws its title bar: the drag regions, less their interactive parts, are
// holes in the view's input shape, so the pointer passes into them without leaving and a press
// there moves the window.
TEST_F(SurfaceXInputTest, DragRegionsPassThroughAndMoveTheWindow) {
  // The first region covers x from 100 to 199 and y from 40 to 69; the second, with flag 1, cuts x
  // from 150 to 169 back out of it. So (120, 50) is in a hole and (160, 50) belongs to the view.
  const InputRegion regions[] = {{Rect{100, 40, 100, 30}, 0}, {Rect{150, 40, 20, 30}, 1}};
  std::vector<Seen> inputs;
  // The stages run strictly forward. Waiting ends with the first move seen, crossing ends when the
  // pointer comes out of the hole at x = 160, pressing lasts while the window is dragged, and
  // after waits for one last move in the view.
  enum { kWaiting, kCrossing, kPressing, kAfter } stage = kWaiting;
  int frames = 0, startX = 0, startY = 0, pressFrames = 0;
  GtkWidget* area = nullptr;
  GtkWidget* top = nullptr;
  // Gives the toplevel's position on the screen, read before and after the drag. It takes top by
  // reference because top is filled in only at app_start.
  const auto origin = [&](int* x, int* y) { gdk_window_get_origin(gtk_widget_get_window(top), x, y); };
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      const WindowOptions w{2, Text("drag"), Text("Drag window"), Rect{0, 0, 500, 300}, 0, 0, 1, false, 0, 0, true};
      WindowRecord record{};
      ASSERT_EQ(platform_.slots.createWindow(platform_.context, &w, &record), PlatformError::Success);
      ViewOptions o{};
      o.windowId = 2;
      o.label = Text("canvas");
      o.frame = Rect{0, 0, kWidth, kHeight};
      o.enabled = o.visible = true;
      o.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface);
      ASSERT_EQ(platform_.slots.createView(platform_.context, &o), PlatformError::Success);
      // The view is made at 64 by 48 and then enlarged. The regions begin at x = 100, so they
      // would lie outside the view at its first size.
      ASSERT_EQ(platform_.slots.setViewFrame(platform_.context, 2, Text("canvas"), Rect{0, 0, 400, 300}),
                PlatformError::Success);
      ASSERT_EQ(platform_.slots.setWindowInputRegions(platform_.context, 2, Text("canvas"), regions, 2),
                PlatformError::Success);
      area = host_->nativeViews.at("2:canvas")->widget;
      top = gtk_widget_get_toplevel(area);
      return;
    }
    if (e.eventKind() == PlatformEventKind::gpu_surface_frame && e.payload.gpuSurfaceFrame.windowId == 2) {
      const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
      // The size comes from the event because this view was resized, so the constants no longer
      // fit. At 400 by 300 the buffer is 480000 bytes.
      const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
      std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 200);
      OverlayRecord r{2, Text("canvas"), w, h, 1, false, {}, rgba.data(), rgba.size()};
      ASSERT_EQ(platform_.slots.updateOverlayView(platform_.context, &r), PlatformError::Success);
      // One step a frame where GTK would fold moves sent together: out of the hole, then the
      // move that the press started, then the release.
      if (stage == kWaiting) xPointerTo(area, 50 + ++frames % 2, 100);
      if (stage == kCrossing) xPointerTo(area, 160, 50);  // the region's interactive part: the view again
      // pressFrames goes up here, once a frame while pressing, and the two tests after it read the
      // new value: move on the second frame, release on the fourth, look on the sixth. The frames
      // between give the window time to follow.
      if (stage == kPressing && ++pressFrames == 2) xPointerTo(area, 160, 80);
      if (stage == kPressing && pressFrames == 4) xButton(1, false);
      if (stage == kPressing && pressFrames == 6) {
        // The window went with the pointer; the view takes the pointer again afterwards.
        int x = 0, y = 0;
        origin(&x, &y);
        // The pointer went from (120, 50) to (160, 80) in the view's coordinates while the button
        // was down, so the window must have moved by the difference, 40 and 30.
        EXPECT_EQ(x, startX + 40);
        EXPECT_EQ(y, startY + 30);
        // Changed before the pointer moves, so that the move's event meets the stage that ends the
        // run.
        stage = kAfter;
        xPointerTo(area, 60, 110);
      }
      return;
    }
    if (!isInput(e)) return;
    const Seen s = seen(e.payload.gpuSurfaceInput);
    if (stage == kWaiting) {
      if (s.kind != kMove) return;
      stage = kCrossing;
      xPointerTo(area, 120, 50);  // a drag region: a hole
      return;
    }
    // Row 100 belongs to the waiting moves alone; the script uses rows 50, 80 and 110.
    if (s.kind == kMove && s.y == 100) return;  // a late one of the moves that waited for the window
    // A busy X server may report the pointer again where it already was; that is no new input.
    if (s.kind == kMove && !inputs.empty() && inputs.back() == s) return;
    inputs.push_back(s);
    if (stage == kAfter && s.kind == kMove) quit();
    // Arriving at x = 160 shows that the pointer is back from the hole. The origin is read before
    // the press, because from then on the window may move.
    if (stage == kCrossing && s.kind == kMove && s.x == 160) {
      stage = kPressing;
      origin(&startX, &startY);
      xPointerTo(area, 120, 50);
      xButton(1, true);
    }
  });
  // Into the hole and out again raised no pointer-left; the press in the hole and the move it
  // started reached no one.
  EXPECT_EQ(inputs, (std::vector<Seen>{{kMove, 160, 50, 0, 0, false, "", ""}, {kMove, 60, 110, 0, 0, false, "", ""}}));
}

// A hidden window's surface, once it has presented, gets a frame a second, marked occluded.
TEST_F(DrawingSurfaceTest, AHiddenWindowGetsAFrameASecond) {
  // Times on the grid, taken from lastFrameNs. The event stamps are clock reads and would not
  // divide evenly by the frame interval.
  std::vector<std::uint64_t> hiddenTimes;
  bool hidden = false;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    if (!hidden) {
      EXPECT_FALSE(f.occluded);
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      // By the second frame the surface has presented twice, counting the present just above, so a
      // frame is pending when the window is hidden.
      if (f.frameIndex == 2) {
        ASSERT_EQ(platform_.slots.hideWindow(platform_.context, 1), PlatformError::Success);
        hidden = true;
      }
      return;
    }
    EXPECT_TRUE(f.occluded);
    hiddenTimes.push_back(lastFrameNs());
    // Without a present the surface would go idle and the next hidden frame would not come.
    ASSERT_EQ(presentPixels(frame), PlatformError::Success);
    if (hiddenTimes.size() == 3) quit();
  }, 20'000);
  ASSERT_EQ(hiddenTimes.size(), 3u);
  // The first hidden frame was asked for at full rate; the next come on the second, on the grid.
  const std::uint64_t gap = hiddenTimes[2] - hiddenTimes[1];
  EXPECT_EQ(gap % kFrameNs, 0u);
  // The grid has no step at exactly one second. Sixty steps are 1'000'000'020 ns and 59 are
  // 983'333'353, so the bound is a second less one step, 983'333'333, and either count passes.
  EXPECT_GE(gap, 1'000'000'000u - kFrameNs);
}

// A hidden window shown again has its pending frame on the full-rate grid at once, not at the
// hidden rate's next second: the frame after the show comes before a timer set at the show
// for a fraction of that second.
TEST_F(DrawingSurfaceTest, ShowingAHiddenWindowBringsItsPendingFrameAtFullRate) {
  // The show timer goes off 150 ms after the hidden present, and the late timer 400 ms after the
  // show, at about 550 ms. At the hidden rate the frame would come near 1000 ms, so whichever of
  // the frame and the late timer comes first tells which rate was used.
  constexpr std::uint64_t kShowTimer = 7001, kLateTimer = 7002;
  enum class Phase { visible, hidden, waitingShow, shown, done } phase = Phase::visible;
  bool frameBeforeLateTimer = false;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (e.eventKind() == PlatformEventKind::timer) {
      if (e.payload.timer.id == kShowTimer) {
        // Set before the window is shown, so that a frame raised as a result already counts as one
        // after the show.
        phase = Phase::shown;
        ASSERT_EQ(platform_.slots.showWindow(platform_.context, 1), PlatformError::Success);
        platform_.slots.setTimer(platform_.context, kLateTimer, 400'000'000, false);
      } else if (e.payload.timer.id == kLateTimer && phase == Phase::shown) {
        // Reached only if no frame came first; the run then ends with frameBeforeLateTimer still
        // false.
        phase = Phase::done;
        quit();
      }
      return;
    }
    if (!isFrame(e)) return;
    const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    if (phase == Phase::visible) {
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      if (f.frameIndex == 2) {
        ASSERT_EQ(platform_.slots.hideWindow(platform_.context, 1), PlatformError::Success);
        phase = Phase::hidden;
      }
      return;
    }
    // A frame not marked occluded in this phase is passed over, so that the present and the timer
    // start from a frame of the hidden window.
    if (phase == Phase::hidden && f.occluded) {
      // Presented while hidden, the next frame is paced a second away; the show comes before.
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      platform_.slots.setTimer(platform_.context, kShowTimer, 150'000'000, false);
      phase = Phase::waitingShow;
      return;
    }
    if (phase == Phase::shown) {
      EXPECT_FALSE(f.occluded);
      frameBeforeLateTimer = true;
      phase = Phase::done;
      quit();
    }
  }, 20'000);
  EXPECT_TRUE(frameBeforeLateTimer) << "the pending frame waited for the hidden rate";
}

// Changes the mapped state of window 1's X window, with the flag turned round: iconify true asks
// for mapped false. Window 1 must exist, since the result of findWindow is dereferenced unchecked.
void setIconifiedForTesting(Host& host, bool iconify) { xSetMapped(findWindow(host, 1)->window, !iconify); }

// The same race as in the hidden-window test: restore after 150 ms, late timer 400 ms later,
// against a paced frame about a second off. Here the change comes through the window's mapped
// state and not through hideWindow and showWindow.
TEST_F(DrawingSurfaceTest, RestoringAnIconifiedWindowBringsItsPendingFrameAtFullRate) {
  constexpr std::uint64_t kRestoreTimer = 7011, kLateTimer = 7012;
  enum class Phase { visible, iconified, waitingRestore, restored, done } phase = Phase::visible;
  bool frameBeforeLateTimer = false;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (e.eventKind() == PlatformEventKind::timer) {
      if (e.payload.timer.id == kRestoreTimer) {
        // Moved on before the window is mapped again, for the same reason as in the hidden-window
        // test.
        phase = Phase::restored;
        setIconifiedForTesting(*host_, false);
        platform_.slots.setTimer(platform_.context, kLateTimer, 400'000'000, false);
      } else if (e.payload.timer.id == kLateTimer && phase == Phase::restored) {
        phase = Phase::done;
        quit();
      }
      return;
    }
    if (!isFrame(e)) return;
    const GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    if (phase == Phase::visible) {
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      if (f.frameIndex == 2) {
        setIconifiedForTesting(*host_, true);
        phase = Phase::iconified;
      }
      return;
    }
    // The surface has to notice by itself that the window is out of sight, so the test waits for a
    // frame that says so before it presents and starts the timer.
    if (phase == Phase::iconified && f.occluded) {
      // Presented while iconified, the next frame is paced a second away; the restore comes first.
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      platform_.slots.setTimer(platform_.context, kRestoreTimer, 150'000'000, false);
      phase = Phase::waitingRestore;
      return;
    }
    if (phase == Phase::restored) {
      EXPECT_FALSE(f.occluded);
      frameBeforeLateTimer = true;
      phase = Phase::done;
      quit();
    }
  }, 20'000);
  EXPECT_TRUE(frameBeforeLateTimer) << "the pending frame waited for the iconified rate";
}

// A window shown at its first frame stays hidden until a surface of it presents.
TEST_F(DrawingSurfaceTest, AWindowShownAtItsFirstFrameShowsAtTheFirstPresent) {
  GtkWidget* window = nullptr;
  bool presented = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      // The 1 in the ninth place, 0 in the options of the other windows made here, asks for the
      // window to appear at its first frame.
      const WindowOptions w{2, Text("later"), Text("Later window"), Rect{0, 0, 200, 150}, 0, 0, 0, false, 1, 0, true};
      WindowRecord record{};
      ASSERT_EQ(platform_.slots.createWindow(platform_.context, &w, &record), PlatformError::Success);
      ViewOptions o{};
      o.windowId = 2;
      o.label = Text("canvas");
      o.frame = Rect{0, 0, kWidth, kHeight};
      o.enabled = o.visible = true;
      o.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface);
      ASSERT_EQ(platform_.slots.createView(platform_.context, &o), PlatformError::Success);
      // The toplevel is fetched once, so its visibility can be read around the first present.
      window = gtk_widget_get_toplevel(host_->nativeViews.at("2:canvas")->widget);
      return;
    }
    if (e.eventKind() != PlatformEventKind::gpu_surface_frame || e.payload.gpuSurfaceFrame.windowId != 2) return;
    // The second frame confirms that the window stays visible after the call that showed it.
    if (presented) {
      EXPECT_TRUE(gtk_widget_get_visible(window));
      quit();
      return;
    }
    // The surface gets a frame while its window is still hidden. It has to: the present that shows
    // the window is made in answer to that frame.
    EXPECT_FALSE(gtk_widget_get_visible(window)) << "shown before its first present";
    const std::vector<std::uint8_t> frame = stripes(2);
    OverlayRecord r{2, Text("canvas"), kWidth, kHeight, 1, false, {}, frame.data(), frame.size()};
    ASSERT_EQ(platform_.slots.updateOverlayView(platform_.context, &r), PlatformError::Success);
    presented = true;
    // Checked straight after the slot returns, so the window is shown within the present itself
    // and not at some later frame.
    EXPECT_TRUE(gtk_widget_get_visible(window));
  });
  EXPECT_TRUE(presented);
}

// A transparent window shows pixels only, premultiplied.
TEST_F(DrawingSurfaceTest, ATransparentWindowKeepsPremultipliedPixels) {
  bool done = false;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      const WindowOptions w{2, Text("glass"), Text("Glass window"), Rect{0, 0, 200, 150}, 0, 0, 3, true, 0, 0, true};
      WindowRecord record{};
      ASSERT_EQ(platform_.slots.createWindow(platform_.context, &w, &record), PlatformError::Success);
      ViewOptions o{};
      o.windowId = 2;
      o.label = Text("canvas");
      o.frame = Rect{0, 0, kWidth, kHeight};
      o.enabled = o.visible = true;
      o.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface);
      ASSERT_EQ(platform_.slots.createView(platform_.context, &o), PlatformError::Success);
      return;
    }
    // The done flag keeps a frame that arrives after quit from repeating the checks.
    if (e.eventKind() != PlatformEventKind::gpu_surface_frame || e.payload.gpuSurfaceFrame.windowId != 2 || done) return;
    done = true;
    std::vector<std::uint8_t> rgba(kWidth * kHeight * 4);
    // Red 255 at alpha 128, not premultiplied. Premultiplied, red becomes 255 * 128 / 255 = 128,
    // so the snapshot's B, G, R, A must read 0, 0, 128, 128.
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 255, rgba[i + 3] = 128;
    OverlayRecord r{2, Text("canvas"), kWidth, kHeight, 1, false, {}, rgba.data(), rgba.size()};
    ASSERT_EQ(platform_.slots.updateOverlayView(platform_.context, &r), PlatformError::Success);
    std::uint32_t width = 0, height = 0;
    // Read directly and not through painted, which looks at window 1 and would swap the bytes.
    const std::vector<std::uint8_t> bgra = snapshotDrawingSurfaceForTesting(host_, 2, "canvas", &width, &height);
    ASSERT_EQ(bgra.size(), rgba.size());
    for (std::size_t i = 0; i < bgra.size(); i += 4)
      ASSERT_EQ(std::vector<std::uint8_t>(&bgra[i], &bgra[i] + 4), (std::vector<std::uint8_t>{0, 0, 128, 128})) << i;
    GpuPacket packet;
    packet.mode = 2;
    packet.commands = {solidRectCommand(1, {0, 0, 32, 48}, {1, 0, 0, 1})};
    const std::vector<std::uint8_t> bytes = encodeGpuPacket(packet);
    DrawPacketRecord p{2, Text("canvas"), bytes.data(), bytes.size(), kWidth, kHeight, 1, {0, 0, 0}, true, 0};
    // A well-formed packet is refused because of the window it is for; the pixels above were
    // accepted for the same surface.
    EXPECT_EQ(platform_.slots.presentGpuSurfacePacket(platform_.context, &p), PlatformError::UnsupportedService);
    quit();
  });
  EXPECT_TRUE(done);
}

// The packet a caller encodes from the payloads of a compiled frame (payload kinds are packet
// kinds): here the solid rectangles and rounded rectangles of two panels.
std::vector<std::uint8_t> packetOfCompiledFrame(testing_support::UiCanvas& canvas) {
  // Storage lent to the compiler for its plan, so it has to stay alive until the loop over
  // out.plan is done.
  std::vector<RenderPlanEntry> entries(frame::kRenderPlanCapacity);
  frame::CanvasFrameInput input;
  input.viewportWidth = kWidth;
  input.viewportHeight = kHeight;
  input.deviceScale = 1;
  input.forceFullCompile = 1;
  frame::CanvasFrameOutput out{};
  frame::compileCanvasFrame(out, canvas.state(), 0, input, {entries.data(), entries.size()});
  EXPECT_EQ(out.status, PlatformError::Success);
  GpuPacket packet;
  packet.mode = 2;
  for (std::uint64_t i = 0; i < out.plan.planCount; ++i) {
    frame::GpuPayload p{};
    frame::buildGpuPayload(p, out.plan.plan[i], i);
    const bool rounded = p.kind == frame::GpuPayloadKind::SolidRoundedRect;
    // The geometry below knows just these two kinds. Any other fails the test here, where the
    // message gives its number, and not later as a puzzling colour difference.
    EXPECT_TRUE(p.kind == frame::GpuPayloadKind::SolidRect || rounded) << "payload kind " << int(p.kind);
    GpuCommand c;
    // Command ids start at 1: plan entry 0 becomes command 1.
    c.id = i + 1;
    c.kind = static_cast<std::uint8_t>(p.kind);
    // Names the parts of the command that are filled in below, geometry and brush, so they must
    // change together.
    c.sections = kSectionGeometry | kSectionBrush;
    c.bounds = {p.rect.x, p.rect.y, p.rect.width, p.rect.height};
    c.opacity = p.opacity;
    c.geometry.shape = rounded ? 2 : 1;
    c.geometry.rect = c.bounds;
    if (rounded) {
      // Clockwise from the top left. A plain rectangle leaves the command's radii at their
      // defaults.
      const float r[4] = {p.radii.topLeft, p.radii.topRight, p.radii.bottomRight, p.radii.bottomLeft};
      std::copy(r, r + 4, c.geometry.radii);
    }
    c.brush.kind = 1;
    c.brush.color = {p.paint.color.r, p.paint.color.g, p.paint.color.b, p.paint.color.a};
    packet.commands.push_back(c);
  }
  EXPECT_FALSE(packet.commands.empty());
  return encodeGpuPacket(packet);
}

TEST_F(DrawingSurfaceTest, APacketOfACompiledFramesPayloadsShowsItsRectangles) {
  // The canvas supplies both sides of the comparison: its own rendering is the wanted picture, and
  // its compiled frame becomes the packet. The tree is set and painted first, because both are
  // taken from the painted state.
  testing_support::UiCanvas canvas(kWidth, kHeight);
  WidgetNode panels[2]{};
  const WidgetRect boxes[2] = {{4, 4, 24, 20}, {34, 10, 26, 30}};
  const RenderColor fills[2] = {{0.9f, 0.2f, 0.1f, 1}, {0.1f, 0.5f, 0.8f, 1}};
  for (int i = 0; i < 2; ++i) {
    panels[i].id = static_cast<std::uint64_t>(i + 1);
    panels[i].kind = 12;
    panels[i].frame = boxes[i];
    panels[i].overrideColors[kFillOverride] = {fills[i].r, fills[i].g, fills[i].b, fills[i].a, 1};
  }
  WidgetNode root{};
  root.frame = {0, 0, kWidth, kHeight};
  // The root points at the array and does not own it, so panels and root stay in scope while the
  // canvas is in use.
  root.children = panels;
  root.childCount = 2;
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  std::uint32_t w = 0, h = 0;
  const std::vector<std::uint8_t> want = canvas.renderPixels(1, w, h);
  ASSERT_EQ(w, static_cast<std::uint32_t>(kWidth));
  const std::vector<std::uint8_t> bytes = packetOfCompiledFrame(canvas);
  std::vector<WidgetRect> laidOut;
  for (std::uint64_t id : {1u, 2u}) {
    ASSERT_NE(canvas.node(id), nullptr);
    // The comparison uses the frames after layout and not the boxes asked for, so it follows
    // wherever layout put the panels. The size checks leave something to compare once two pixels
    // are trimmed from each side.
    laidOut.push_back(canvas.node(id)->frame);
    ASSERT_GT(laidOut.back().width, 4);
    ASSERT_GT(laidOut.back().height, 4);
  }
  int frames = 0;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (!isFrame(e)) return;
    if (++frames == 1) {
      ASSERT_EQ(presentPacket(bytes), PlatformError::Success);
      return;
    }
    // Asks the loop to end; the rest of the handler still runs, so the checks below are made in
    // this same call.
    quit();
    const std::vector<std::uint8_t> p = painted();
    // Inside each panel as laid out, away from its edges, the area matches the rendered frame
    // within 1.
    int worst = 0, compared = 0;
    for (const WidgetRect& r : laidOut)
      for (int y = static_cast<int>(r.y) + 2; y < static_cast<int>(r.y + r.height) - 2; ++y)
        for (int x = static_cast<int>(r.x) + 2; x < static_cast<int>(r.x + r.width) - 2; ++x)
          for (int c = 0; c < 4; ++c) {
            const std::size_t i = static_cast<std::size_t>(y * kWidth + x) * 4;
            if (want[i + 3] != 255) continue;  // a rounded corner: the clear colours differ there
            worst = std::max(worst, std::abs(int(p[i + static_cast<std::size_t>(c)]) - int(want[i + static_cast<std::size_t>(c)])));
            ++compared;
          }
    EXPECT_LE(worst, 1);
    // Guards against a comparison that skipped everything. With the panels at their requested
    // boxes the trimmed insides are 20 * 16 and 22 * 26, together 892 pixels or 3568 channel
    // values.
    EXPECT_GT(compared, 1000);
  });
  EXPECT_EQ(frames, 2);
}

TEST_F(DrawingSurfaceTest, CursorsFollowTheKindAndTheSlotsCheckTheirViews) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    ASSERT_EQ(createSurface(), PlatformError::Success);
    ViewOptions button{};
    button.windowId = 1;
    button.label = Text("ok");
    button.text = Text("OK");
    button.frame = Rect{100, 100, 80, 30};
    button.enabled = button.visible = true;
    button.kind = static_cast<std::uint8_t>(ViewKind::button);
    ASSERT_EQ(platform_.slots.createView(platform_.context, &button), PlatformError::Success);
    // A widget has no GdkWindow until it is realized, and both the display and the cursor are read
    // from that window.
    gtk_widget_realize(widget());
    GdkWindow* window = gtk_widget_get_window(widget());
    GdkDisplay* display = gdk_window_get_display(window);
    const char* names[] = {"default", "pointer", "text", "col-resize"};
    // Begins away from the default and ends on it, so each step has to change the cursor and the
    // last one shows that it can go back.
    for (const std::uint8_t kind : std::initializer_list<std::uint8_t>{2, 1, 3, 0}) {
      SCOPED_TRACE(names[kind]);
      ASSERT_EQ(platform_.slots.configureGpuSurface(platform_.context, 1, Text("canvas"), Text(""), kind),
                PlatformError::Success);
      GdkCursor* want = gdk_cursor_new_from_name(display, names[kind]);
      GdkCursor* got = gdk_window_get_cursor(window);
      ASSERT_NE(got, nullptr);
      // The display's cursors are kept by name: the same name gives the same cursor.
      EXPECT_EQ(got, want);
      // gdk_cursor_new_from_name returns a new reference, or null for a name the theme lacks.
      // gdk_window_get_cursor lends its result, so got is not released.
      if (want != nullptr) g_object_unref(want);
    }
    EXPECT_EQ(platform_.slots.configureGpuSurface(platform_.context, 1, Text("nothing"), Text(""), 1),
              PlatformError::ViewNotFound);
    // The button exists but is no surface. This slot tells that apart from an unknown label,
    // whereas setWindowInputRegions below answers ViewNotFound for the same button.
    EXPECT_EQ(platform_.slots.configureGpuSurface(platform_.context, 1, Text("ok"), Text(""), 1),
              PlatformError::UnsupportedViewKind);
    const std::string settings(65, 'x');
    EXPECT_EQ(platform_.slots.configureGpuSurface(platform_.context, 1, Text("canvas"), Text(settings), 1),
              PlatformError::NoSpaceLeft);
    // The largest count accepted; 65 is refused in the packet test above.
    const InputRegion regions[64]{};
    EXPECT_EQ(platform_.slots.setWindowInputRegions(platform_.context, 1, Text("canvas"), regions, 64),
              PlatformError::Success);
    EXPECT_EQ(platform_.slots.setWindowInputRegions(platform_.context, 1, Text("ok"), regions, 1),
              PlatformError::ViewNotFound);
    quit();
  });
}

// Real keys into the test's input method: text goes out only when Control and Alt are both down
// or both up.
TEST_F(SurfaceXInputTest, ControlAloneTypesNothingControlAndAltTypes) {
  TestIm* im = static_cast<TestIm*>(g_object_new(test_im_get_type(), nullptr));
  std::vector<std::string> texts;
  bool scripted = false;
  int frames = 0;
  const std::vector<std::uint8_t> frame = stripes(1);
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(createSurface(), PlatformError::Success);
      return;
    }
    if (isFrame(e)) {
      ASSERT_EQ(presentPixels(frame), PlatformError::Success);
      if (!scripted) xPointerTo(widget(), 5 + ++frames % 2, 6);
      return;
    }
    if (!isInput(e)) return;
    const GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    if (!scripted && p.kind == kMove) {
      scripted = true;
      // Installed once input is known to arrive and before the keys are sent, so the three taps go
      // through the test's own input method.
      ASSERT_TRUE(setSurfaceInputMethodForTesting(*host_, 1, "canvas", GTK_IM_CONTEXT(im)));
      xButton(1, true);  // focuses the view
      xButton(1, false);
      // The input method ignores modifiers and commits "q" all the same, so it is the surface that
      // has to drop it.
      xTap(GDK_KEY_q, {GDK_KEY_Control_L});
      xTap(GDK_KEY_w, {GDK_KEY_Control_L, GDK_KEY_Alt_L});
      xTap(GDK_KEY_e);
      return;
    }
    if (p.kind != kText) return;
    texts.emplace_back(p.text.view());
    // The plain "e" comes last and marks the end. Keys arrive in order, so a "q" that slipped
    // through would already be in the list.
    if (texts.back() == "e") quit();
  });
  g_object_unref(im);
  EXPECT_EQ(texts, (std::vector<std::string>{"w", "e"}));
}
}  // namespace
}  // namespace ui::host_gtk::testing_live
