// The harness of the tests that run the Linux platform for real: a host on the X server that
// the test runs under, its platform interface, and a loop driver that hands every platform
// event to the test's handler and stops with a failure when the handler never quits.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "ui/host_gtk/host.h"
#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk::testing_live {

struct BridgeRequest {
  std::string id, command, payload, origin, label;
  std::uint64_t windowId = 0;
};

class LivePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    HostWindowOptions w;
    w.id = 1;
    w.label = "main";
    w.width = 640;
    w.height = 480;
    w.flags = kWindowWebViewDrag;
    host_ = HostCreate("Orvane", "Orvane", w);
    ASSERT_NE(host_, nullptr) << "no display";
    LinuxPlatformSettings settings;
    settings.defaultTitle = "Orvane";
    settings.applicationName = "Orvane";
    settings.mainWindow = WindowDeclaration{1, "main", "Orvane", Rect{0, 0, 640, 480}, 0, 0, 0, false, 0, 0};
    context_ = createLinuxPlatformContext(host_, settings);
    platform_ = linuxPlatformInterface(*context_);
  }
  void TearDown() override { teardownLinuxPlatform(context_); }

  using Handler = std::function<void(const PlatformEvent&)>;

  // Runs the platform's loop until the handler quits; a run that lasts past the limit fails the
  // test and is stopped.
  PlatformError run(Handler handler, guint limitMs = 60'000) {
    handler_ = std::move(handler);
    const guint watchdog = g_timeout_add(limitMs, onWatchdog, this);
    const PlatformError answer = platform_.slots.run(platform_.context, onEvent, this);
    if (!timedOut_) g_source_remove(watchdog);
    EXPECT_FALSE(timedOut_) << "the run did not end by itself";
    return answer;
  }
  void quit() { platform_.slots.quit(platform_.context); }

  // Loads the fixture folder into window 1's main web view as the front end.
  void loadFrontEnd(const std::string& root) {
    WindowSource source{};
    source.text = Text("orbel://app");
    source.rootPath = Text(root);
    source.entryDocument = Text("index.html");
    source.origin = Text("orbel://app");
    source.flags = 1;  // single-page fallback
    source.pathsPresent = 1;
    source.sourceKind = 2;
    ASSERT_EQ(platform_.slots.loadMainWebView(platform_.context, &source), PlatformError::Success);
  }

  static bool parseBridge(const PlatformEvent& e, BridgeRequest* out) {
    if (e.eventKind() != PlatformEventKind::bridge_message) return false;
    const BridgeMessagePayload& p = e.payload.bridgeMessage;
    auto doc = platform::json::parse(p.bytes.view());
    if (!doc) return false;
    const auto* id = doc->find("id");
    const auto* command = doc->find("command");
    const auto* payload = doc->find("payload");
    out->id = id != nullptr && id->asString() ? std::string(*id->asString()) : "";
    out->command = command != nullptr && command->asString() ? std::string(*command->asString()) : "";
    out->payload = payload != nullptr ? platform::json::write(*payload) : "null";
    out->origin = std::string(p.origin.view());
    out->label = std::string(p.webviewLabel.view());
    out->windowId = p.windowId;
    return true;
  }

  void reply(const BridgeRequest& request, std::string_view resultJson) {
    const std::string text = "{\"id\":\"" + request.id + "\",\"ok\":true,\"result\":" + std::string(resultJson) + "}";
    platform_.slots.completeBridgeRequest(platform_.context, request.windowId, Text(request.label), Text(text));
  }
  void replyError(const BridgeRequest& request, std::string_view message, std::string_view code) {
    const std::string text = "{\"id\":\"" + request.id + "\",\"ok\":false,\"error\":{\"message\":\"" +
                             std::string(message) + "\",\"code\":\"" + std::string(code) + "\"}}";
    platform_.slots.completeBridgeRequest(platform_.context, request.windowId, Text(request.label), Text(text));
  }

  // Runs fn after ms on the loop.
  static void after(guint ms, std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_timeout_add(ms, [](gpointer data) -> gboolean {
      auto* f = static_cast<std::function<void()>*>(data);
      (*f)();
      delete f;
      return G_SOURCE_REMOVE;
    }, boxed);
  }

  Host* host_ = nullptr;
  LinuxPlatformContext* context_ = nullptr;
  PlatformInterface platform_{};

 private:
  static PlatformError onEvent(void* userData, const PlatformEvent* e) {
    auto* self = static_cast<LivePlatform*>(userData);
    if (self->handler_) self->handler_(*e);
    return PlatformError::Success;
  }
  static gboolean onWatchdog(gpointer data) {
    auto* self = static_cast<LivePlatform*>(data);
    self->timedOut_ = true;
    self->quit();
    return G_SOURCE_REMOVE;
  }
  Handler handler_;
  bool timedOut_ = false;
};

// The GtkWindow whose title is title, or null.
inline GtkWindow* findToplevel(std::string_view title) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const gchar* t = gtk_window_get_title(w);
    if (t != nullptr && title == t && gtk_widget_get_realized(GTK_WIDGET(w))) found = w;
  }
  g_list_free(list);
  return found;
}

// A key press as the X server would deliver it, handed to GTK's own event dispatch.
inline void sendKey(GtkWindow* window, guint keyval, GdkModifierType state) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

}  // namespace ui::host_gtk::testing_live
