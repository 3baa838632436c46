// The tray indicator (a StatusNotifierItem through libayatana-appindicator, shown only when a
// StatusNotifierWatcher owns its bus name) and desktop notifications (Notify of
// org.freedesktop.Notifications over GDBus; ActionInvoked raises the notification's command).
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "ui/host_gtk/internal/host_audio.h"
#include "ui/host_gtk/internal/host_internal.h"

namespace ui::host_gtk {

// Lives from the first successful updateTrayIcon call on and is reused after removal:
// removeTrayIcon drops the GObjects inside and sets their pointers to null, so a null indicator
// means there is no icon at present. The indicator and root each hold a reference that this file
// must release.
struct TrayState {
  AppIndicator* indicator = nullptr;
  // Borrowed: the indicator takes the reference to the menu, so this pointer is cleared along with
  // the indicator and never unreferenced here.
  GtkWidget* menu = nullptr;
  DbusmenuMenuitem* root = nullptr;  // the exported menu's root, watched for about-to-show
};

// Created by the first notification and dropped by destroyTray. A subscription of 0 means none,
// and lastId names the one notification whose action is still answered.
struct NotificationState {
  guint actionSubscription = 0;
  std::uint32_t lastId = 0;
  // Whether the notification server draws actions as buttons ("actions" among its
  // capabilities), asked once.
  bool actionsAsked = false;
  bool serverShowsActions = false;
  // Whether it reads the body as markup ("body-markup"): then the body's own text is escaped,
  // so a task title with "&" or "<" shows as typed instead of breaking or styling the body.
  bool serverReadsMarkup = false;
};

namespace {

// Both default to false, which is also the answer when the server can't be asked: the action's
// label is then written into the body and the body is sent unescaped.
struct ServerCapabilities {
  bool actions = false;
  bool bodyMarkup = false;
};

// Blocks for up to five seconds. With auto-start off, the question doesn't launch a notification
// server that isn't running; it just fails and gives the defaults.
ServerCapabilities askServerCapabilities(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return {};
  }
  ServerCapabilities capabilities;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(as)", &it);
  const gchar* capability = nullptr;
  // "&s" borrows each string from the reply without copying it, so the reply is released only
  // after the loop.
  while (g_variant_iter_next(it, "&s", &capability)) {
    if (std::string_view(capability) == "actions") capabilities.actions = true;
    if (std::string_view(capability) == "body-markup") capabilities.bodyMarkup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return capabilities;
}

}  // namespace

// Defined here, where the tray and notification records are complete.
Host::Host() = default;
// The tray record frees only its own memory, not the GObjects it points to, and the signal
// handlers hold a raw pointer to the host. destroyTray therefore has to run before the host goes
// away.
Host::~Host() = default;

namespace {

constexpr std::size_t kTitleLimit = 63;
constexpr std::size_t kBodyLimit = 255;

// Asks the bus itself and waits at most one second. No bus, a timeout or an error all count as "no
// owner".
bool nameHasOwner(Host& host, const char* name) {
  if (host.sessionBus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(host.sessionBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The first characters of text, at most limit code points, never cutting a UTF-8 sequence.
std::string cutCharacters(std::string_view text, std::size_t limit) {
  // Invalid bytes are replaced first, since the character count and the pointer step below rely on
  // well-formed UTF-8. The limit counts characters, not bytes: "né€" cut to 2 gives "né", which is
  // 3 bytes long.
  std::string valid(text);
  if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  if (static_cast<std::size_t>(g_utf8_strlen(valid.c_str(), -1)) <= limit) return valid;
  const gchar* end = g_utf8_offset_to_pointer(valid.c_str(), static_cast<glong>(limit));
  return std::string(valid.c_str(), static_cast<std::size_t>(end - valid.c_str()));
}

WindowEntry* ownerWindow(Host& host) { return firstWindowWithHandle(host); }

// Does nothing for an empty command, so an unset click or menu command needs no check in the
// callers. The event carries window id 1 when no window has a handle.
void raiseTrayCommand(Host& host, const std::string& command) {
  if (host.eventCallback == nullptr || command.empty()) return;
  WindowEntry* owner = ownerWindow(host);
  HostEvent e{};
  e.type = HostEventType::trayCommand;
  e.windowId = owner != nullptr ? owner->id : 1;
  e.command = textOf(command);
  raise(host, e);
}

// The panel asks the exported menu's root "about to show" just before it opens the menu.
gboolean onTrayMenuAboutToShow(DbusmenuMenuitem*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  // A copy, so the event's text stays intact if the callback sets new tray commands on the host.
  const std::string command = host->trayMenuCommand;
  raiseTrayCommand(*host, command);
  return FALSE;
}

// The handler is disconnected before the reference is dropped, because others may keep the root
// alive and it would go on calling with this host. Calling it again is harmless, as the pointer is
// null by then.
void releaseRoot(Host& host) {
  if (host.tray == nullptr || host.tray->root == nullptr) return;
  g_signal_handlers_disconnect_by_data(host.tray->root, &host);
  g_object_unref(host.tray->root);
  host.tray->root = nullptr;
}

// Has to run after the indicator got its menu, as the root is read from the server that exports
// that menu. Both g_object_get calls hand over a reference: the server's is dropped at once, the
// root's is kept until releaseRoot. If either is missing, the tray still works but the menu
// command isn't raised.
void watchMenuRoot(Host& host) {
  releaseRoot(host);
  DbusmenuServer* server = nullptr;
  g_object_get(host.tray->indicator, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return;
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  g_object_unref(server);
  if (root == nullptr) return;
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onTrayMenuAboutToShow), &host);
  host.tray->root = root;
}

// The widget carries only a command id, which is looked up in the current items. An id that is no
// longer in the list raises nothing, and the event reports the item's own id rather than the
// command id.
void onTrayItemActivate(GtkMenuItem* item, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (host->eventCallback == nullptr) return;
  const auto commandId = static_cast<std::uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "orbel-command-id")));
  for (const TrayItemEntry& entry : host->trayMenuItems) {
    if (entry.item.separator || entry.commandId != commandId) continue;
    HostEvent e{};
    e.type = HostEventType::trayAction;
    e.trayItemId = entry.item.id;
    raise(*host, e);
    // Leaves at once instead of going on with the loop: the callback may replace the tray items,
    // which would invalidate the iteration.
    return;
  }
}

void onSecondaryActivate(GtkMenuItem*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const std::string command = host->trayClickCommand;
  raiseTrayCommand(*host, command);
}

// The indicator's menu from the tray items. An indicator always carries a menu; the click
// command rides on a last item that the indicator activates on a secondary (middle) click.
void rebuildTrayMenu(Host& host) {
  if (host.tray == nullptr || host.tray->indicator == nullptr) return;
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItemEntry& entry : host.trayMenuItems) {
    GtkWidget* widget = nullptr;
    if (entry.item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      // A label "Build" with detail "running" reads "Build — running". A shortcut follows after
      // two spaces, without the first character of its accelerator label.
      std::string label = entry.item.label;
      if (!entry.item.detail.empty()) label += " \u2014 " + entry.item.detail;
      std::string accelerator = acceleratorLabel(entry.item.key, entry.item.modifiers);
      if (!accelerator.empty()) label += "  " + accelerator.substr(1);
      widget = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(widget, entry.item.enabled ? TRUE : FALSE);
      g_object_set_data(G_OBJECT(widget), "orbel-command-id", GUINT_TO_POINTER(entry.commandId));
      g_signal_connect(widget, "activate", G_CALLBACK(onTrayItemActivate), &host);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  GtkWidget* click = nullptr;
  if (!host.trayClickCommand.empty()) {
    click = gtk_menu_item_new_with_label(host.applicationName.empty() ? "Open" : host.applicationName.c_str());
    // The same handler serves both ways in: a middle click on the icon and a plain choice of this
    // item in the menu.
    g_signal_connect(click, "activate", G_CALLBACK(onSecondaryActivate), &host);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), click);
  }
  // Menu items start out hidden in GTK, so they are shown before the indicator exports the menu;
  // the secondary target also has to be visible to work.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(host.tray->indicator, GTK_MENU(menu));
  if (click != nullptr) app_indicator_set_secondary_activate_target(host.tray->indicator, click);
  host.tray->menu = menu;
  watchMenuRoot(host);
}

void onNotificationAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto* host = static_cast<Host*>(data);
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  // Only the latest notification counts: after 7 and then 8 were shown, an action on 7 is ignored.
  // One sent without an action leaves the command empty and raises nothing either.
  if (host->notifications == nullptr || id != host->notifications->lastId || host->eventCallback == nullptr ||
      host->notificationCommand.empty()) {
    return;
  }
  const std::string command = host->notificationCommand;
  // Cleared before the event is raised, so a notification's command runs at most once and a
  // command set by the callback isn't wiped afterwards.
  host->notificationCommand.clear();
  WindowEntry* owner = ownerWindow(*host);
  HostEvent e{};
  e.type = HostEventType::notificationCommand;
  e.windowId = owner != nullptr ? owner->id : 1;
  e.command = textOf(command);
  raise(*host, e);
}

}  // namespace

// Creates the indicator or updates the existing one, so it can be called repeatedly; items set
// earlier stay and go into the rebuilt menu. It returns false before touching any tray state if
// there is no window or no watcher.
bool updateTrayIcon(Host* host, std::string_view iconPath, std::string_view tooltip, std::string_view clickCommand,
                    std::string_view altClickCommand, std::string_view menuCommand) {
  if (host == nullptr || ownerWindow(*host) == nullptr) return false;
  // Without a watcher the indicator would fall back to an embedded icon that most desktops no
  // longer show: no tray then, and the close policy keeps windows closable.
  if (!nameHasOwner(*host, "org.kde.StatusNotifierWatcher")) return false;
  if (host->tray == nullptr) host->tray = std::make_unique<TrayState>();
  // Without a path, an icon name from the theme is used instead of a file.
  const std::string icon = iconPath.empty() ? std::string("application-x-executable") : std::string(iconPath);
  if (host->tray->indicator == nullptr) {
    host->tray->indicator = app_indicator_new("orvane", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(host->tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    app_indicator_set_icon_full(host->tray->indicator, icon.c_str(), nullptr);
  }
  // The title falls back from the tooltip to the default window title, then to a fixed name, so it
  // is never empty.
  const std::string title = !tooltip.empty() ? std::string(tooltip)
                            : !host->defaultWindowTitle.empty() ? host->defaultWindowTitle
                                                                 : std::string("durezi-zad");
  app_indicator_set_title(host->tray->indicator, cutCharacters(title, 127).c_str());
  host->trayClickCommand = clickCommand;
  host->trayAltClickCommand = altClickCommand;
  host->trayMenuCommand = menuCommand;
  host->trayLive = true;
  rebuildTrayMenu(*host);
  return true;
}

// Replaces the whole list, and needs an earlier successful updateTrayIcon call. An empty list is
// valid and clears the items.
bool setTrayMenuItems(Host* host, const std::vector<HostTrayItem>& items) {
  if (host == nullptr || !host->trayLive) return false;
  host->trayMenuItems.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    TrayItemEntry entry{items[i], 0};
    // Lowers ASCII letters only, so "F5" is stored as "f5"; other bytes stay as they are.
    for (char& c : entry.item.key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The id follows the position, with separators counted but left at 0: item, separator, item
    // gives 0x5000, 0, 0x5002.
    if (!entry.item.separator) entry.commandId = 0x5000u + static_cast<std::uint32_t>(i);
    host->trayMenuItems.push_back(std::move(entry));
  }
  rebuildTrayMenu(*host);
  return true;
}

// Can be called at any time, also without a tray. The root is released while the indicator still
// exists, and the indicator is set passive, which hides it, before its reference is dropped.
void removeTrayIcon(Host* host) {
  if (host == nullptr) return;
  host->trayLive = false;
  host->trayMenuItems.clear();
  host->trayClickCommand.clear();
  host->trayAltClickCommand.clear();
  host->trayMenuCommand.clear();
  if (host->tray != nullptr) releaseRoot(*host);
  if (host->tray != nullptr && host->tray->indicator != nullptr) {
    app_indicator_set_status(host->tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(host->tray->indicator);
    host->tray->indicator = nullptr;
    host->tray->menu = nullptr;
  }
}

bool trayLive(const Host* host) noexcept { return host != nullptr && host->trayLive; }

// Needs the session bus to be still open: the subscription holds a raw host pointer and must end
// before the host does.
void destroyTray(Host& host) {
  removeTrayIcon(&host);
  if (host.notifications != nullptr && host.notifications->actionSubscription != 0 && host.sessionBus != nullptr) {
    g_dbus_connection_signal_unsubscribe(host.sessionBus, host.notifications->actionSubscription);
  }
  host.notifications.reset();
}

// Subtitle "A", body "B" and label "Open" give "A", "B" on the next line, then a blank line and
// "[Open]". The bracketed label is added only where the server draws no buttons, so the user still
// sees what the action does.
std::string composeNotificationBody(std::string_view subtitle, std::string_view body, std::string_view actionLabel,
                                    bool serverShowsActions) {
  std::string text(subtitle);
  if (!subtitle.empty() && !body.empty()) text += "\n";
  text += body;
  if (!actionLabel.empty() && !serverShowsActions) {
    if (!text.empty()) text += "\n\n";
    text += "[";
    text += actionLabel;
    text += "]";
  }
  return text;
}

bool showTrayNotification(Host* host, std::string_view id, std::string_view title, std::string_view subtitle,
                          std::string_view body, std::string_view actionLabel, std::string_view actionCommand) {
  (void)id;
  // Label and command come together or not at all: a label alone would do nothing, and a command
  // alone would have no text.
  if (host == nullptr || title.empty() || actionLabel.empty() != actionCommand.empty()) return false;
  if (host->sessionBus == nullptr) return false;
  if (host->notifications == nullptr) {
    host->notifications = std::make_unique<NotificationState>();
    // Subscribed once, before the first notification is sent, and kept for all later ones;
    // onNotificationAction sorts them out by id.
    host->notifications->actionSubscription = g_dbus_connection_signal_subscribe(
        host->sessionBus, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNotificationAction, host, nullptr);
  }
  if (!host->notifications->actionsAsked) {
    const ServerCapabilities capabilities = askServerCapabilities(host->sessionBus);
    host->notifications->serverShowsActions = capabilities.actions;
    host->notifications->serverReadsMarkup = capabilities.bodyMarkup;
    host->notifications->actionsAsked = true;
  }
  const std::string summary = cutCharacters(title, kTitleLimit);
  std::string text = cutCharacters(
      composeNotificationBody(subtitle, body, actionLabel, host->notifications->serverShowsActions), kBodyLimit);
  // Escaped after the cut, so the limit counts characters as the user reads them and can't split
  // an entity: "&" grows to the five characters "&amp;" only here.
  if (host->notifications->serverReadsMarkup) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  const std::string label = cutCharacters(actionLabel, kBodyLimit);
  if (!actionLabel.empty()) {
    // Actions are sent as pairs of key and label. "default" is the key servers invoke when the
    // notification itself is clicked.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The server finds the application's name and icon in its desktop entry.
  if (!hostApplicationId().empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(hostApplicationId().c_str()));
  const std::string appName = host->applicationName.empty() ? std::string("durezi-zad") : host->applicationName;
  GError* error = nullptr;
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the server. g_variant_new uses up both builders, so neither is cleared here.
  GVariant* reply = g_dbus_connection_call_sync(
      host->sessionBus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;  // no notification server
  }
  guint32 notificationId = 0;
  g_variant_get(reply, "(u)", &notificationId);
  g_variant_unref(reply);
  // Stored only after success, id and command together: if sending fails, the previous
  // notification keeps its working action.
  host->notifications->lastId = notificationId;
  host->notificationCommand = actionCommand;
  return true;
}

}  // namespace ui::host_gtk
