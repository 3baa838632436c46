// Fakes of the desktop services the host talks to over the session bus, speaking the real
// interfaces: org.freedesktop.Notifications (Notify recorded, ActionInvoked sent on demand) and
// org.kde.StatusNotifierWatcher (items register; a menu pick is sent to an item through its
// com.canonical.dbusmenu object, as a panel does). Each runs on a thread of its own with its
// own bus connection, so the host's synchronous calls from the UI thread are answered while the
// UI thread waits. org.freedesktop.FileManager1 records the items ShowItems was asked to show.
// Tests only; the bus is the one dbus-run-session started for the test.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ui::host_gtk::testing_live {

class FakeBusService {
 public:
  FakeBusService(const char* name, const char* path, const char* introspection)
      : name_(name), path_(path), xml_(introspection) {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != 0; });
  }
  virtual ~FakeBusService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return state_ == 1; }

 protected:
  virtual void onCall(const gchar* method, GVariant* parameters, const gchar* sender, GDBusMethodInvocation* call) = 0;
  virtual GVariant* onProperty(const gchar*) { return nullptr; }
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  void loop() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = address == nullptr ? nullptr
                                     : g_dbus_connection_new_for_address_sync(
                                           address,
                                           GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, nullptr, nullptr);
    g_free(address);
    if (connection_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* call, gpointer self) {
            static_cast<FakeBusService*>(self)->onCall(method, parameters, sender, call);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer self) -> GVariant* { return static_cast<FakeBusService*>(self)->onProperty(property); },
          nullptr, {}};
      g_dbus_connection_register_object(connection_, path_, node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name_, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      loop_ = g_main_loop_new(context, FALSE);
      {
        std::lock_guard lock(mutex_);
        state_ = result == 1 ? 1 : 2;
      }
      ready_.notify_all();
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_object_unref(connection_);
    } else {
      {
        std::lock_guard lock(mutex_);
        state_ = 2;
      }
      ready_.notify_all();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const char* name_;
  const char* path_;
  const char* xml_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::condition_variable ready_;
  int state_ = 0;  // 1 owned, 2 failed
};

class FakeNotificationServer : public FakeBusService {
 public:
  struct Notice {
    std::string summary, body;
    std::vector<std::string> actions;
    std::uint32_t id;
  };
  FakeNotificationServer()
      : FakeBusService("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml) {}

  // Announces "body-markup" among the capabilities, as servers that read the body as markup do.
  explicit FakeNotificationServer(bool bodyMarkup) : FakeNotificationServer() { bodyMarkup_ = bodyMarkup; }

  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // Sends ActionInvoked as a server does when the user clicks the action.
  void invokeAction(std::uint32_t id, const char* key) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, key),
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

  void onCall(const gchar* method, GVariant* parameters, const gchar*, GDBusMethodInvocation* call) override {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"actions", "body", bodyMarkup_ ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Notice notice{summary, body, {}, 0};
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) notice.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(mutex_);
      notice.id = static_cast<std::uint32_t>(notices_.size() + 7);
      notices_.push_back(notice);
    }
    changed_.notify_all();
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", notice.id));
  }

  std::vector<Notice> notices_;
  bool bodyMarkup_ = false;
};

class FakeStatusNotifierWatcher : public FakeBusService {
 public:
  FakeStatusNotifierWatcher() : FakeBusService("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml) {}
  ~FakeStatusNotifierWatcher() override {
    for (std::thread& t : clicks_) t.join();
  }

  // The registered items as "bus name" + object path.
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Picks the menu row with that label of the first registered item, as a panel does: reads
  // the item's Menu property, finds the row in the dbusmenu layout, announces that the menu is
  // about to show and sends the row "clicked".
  void clickMenuItemLater(std::string label) {
    clicks_.emplace_back([this, label] { click(label); });
  }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

  void onCall(const gchar* method, GVariant* parameters, const gchar* sender, GDBusMethodInvocation* call) override {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string path = service != nullptr && service[0] == '/' ? service : "/StatusNotifierItem";
      std::string bus = service != nullptr && service[0] != '/' ? service : sender;
      {
        std::lock_guard lock(mutex_);
        items_.emplace_back(bus, path);
      }
      changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }
  GVariant* onProperty(const gchar* property) override {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(mutex_);
    for (const auto& [bus, path] : items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
    return g_variant_builder_end(&b);
  }

  static int findRow(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* text = nullptr;
    int found = -1;
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      found = findRow(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return found;
  }

  void click(const std::string& label) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !items_.empty(); })) return;
      item = items_.front();
    }
    GVariant* menu = g_dbus_connection_call_sync(connection_, item.first.c_str(), item.second.c_str(),
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (menu == nullptr) return;
    GVariant* value = nullptr;
    g_variant_get(menu, "(v)", &value);
    const std::string menuPath = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(menu);
    int row = -1;
    for (int attempt = 0; attempt < 50 && row < 0; ++attempt) {
      const gchar* none[] = {nullptr};
      GVariant* layout = g_dbus_connection_call_sync(
          connection_, item.first.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
          g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (layout != nullptr) {
        GVariant* root = g_variant_get_child_value(layout, 1);
        row = findRow(root, label);
        g_variant_unref(root);
        g_variant_unref(layout);
      }
      if (row < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (row < 0) return;
    GVariant* shown = g_dbus_connection_call_sync(connection_, item.first.c_str(), menuPath.c_str(),
                                                  "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (shown != nullptr) g_variant_unref(shown);
    GVariant* done = g_dbus_connection_call_sync(
        connection_, item.first.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", row, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (done != nullptr) g_variant_unref(done);
  }

  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<std::thread> clicks_;
};

class FakeFileManager : public FakeBusService {
 public:
  FakeFileManager() : FakeBusService("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kXml) {}
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
      "</method></interface></node>";
  void onCall(const gchar* method, GVariant* parameters, const gchar*, GDBusMethodInvocation* call) override {
    if (std::string_view(method) != "ShowItems") {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) shown_.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(call, nullptr);
  }
  std::vector<std::string> shown_;
};

}  // namespace ui::host_gtk::testing_live
