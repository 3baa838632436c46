// The main window's icon: an image file named at HostCreate becomes the icon of window 1 when the
// window is made; a file that is missing or is no image leaves the window without an icon and the
// host running.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/host.h"
#include "ui/host_gtk/internal/host_internal.h"

namespace ui::host_gtk {
namespace {

// What the main window carries once the host has started.
struct StartedIcon {
  Host* host = nullptr;
  bool started = false;
  int width = 0, height = 0;  // 0: no icon
};

void onHostEvent(void* userData, const HostEvent* event) {
  auto* seen = static_cast<StartedIcon*>(userData);
  if (event->type != HostEventType::start) return;
  seen->started = true;
  WindowEntry* main = findWindow(*seen->host, 1);
  if (main != nullptr && main->window != nullptr)
    if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(main->window))) {
      seen->width = gdk_pixbuf_get_width(icon);
      seen->height = gdk_pixbuf_get_height(icon);
    }
  postQuit(seen->host);
}

StartedIcon startWithIcon(const std::string& iconPath) {
  HostWindowOptions w;
  w.id = 1;
  w.label = "main";
  w.width = 320;
  w.height = 240;
  StartedIcon seen;
  seen.host = HostCreate("Orvane", "Orvane", w, {}, iconPath);
  if (seen.host == nullptr) return seen;
  HostRun(seen.host, onHostEvent, &seen);
  HostDestroy(seen.host);
  return seen;
}

TEST(HostWindowIcon, TheMainWindowTakesTheIconFileItIsGiven) {
  testing_support::TempDir dir;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 24, 16);
  ASSERT_NE(picture, nullptr);
  gdk_pixbuf_fill(picture, 0x2f6fbfff);
  const std::string png = dir.file("app-icon.png");
  ASSERT_TRUE(gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
  dir.write("not-an-image.png", "this is text, not a picture");

  struct Case {
    const char* name;
    std::string path;
    bool icon;
  };
  for (const Case& c : {Case{"a PNG", png, true}, Case{"a missing file", dir.file("missing.png"), false},
                        Case{"a file that is no image", dir.file("not-an-image.png"), false},
                        Case{"no path", std::string(), false}}) {
    SCOPED_TRACE(c.name);
    const StartedIcon seen = startWithIcon(c.path);
    ASSERT_NE(seen.host, nullptr) << "no display";
    EXPECT_TRUE(seen.started) << "the host did not start";
    if (c.icon) {
      EXPECT_EQ(seen.width, 24);
      EXPECT_EQ(seen.height, 16);
    } else {
      EXPECT_EQ(seen.width, 0) << "the window has an icon";
    }
  }
}

}  // namespace
}  // namespace ui::host_gtk
