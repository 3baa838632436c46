// The menu bar (a GtkMenuBar above each window's content), the shortcut list, matching a key
// press against shortcuts, menu items and tray items in that order, the key names, and context
// menus, which show from an idle source after the request.
#include <gdk/gdkkeysyms.h>

#include "ui/host_gtk/internal/host_internal.h"

namespace ui::host_gtk {
namespace {

// Ids count up from here each time the menus are set. It must stay above zero, since a commandId
// of 0 marks an item without a command.
constexpr std::uint32_t kFirstMenuCommandId = 0x4000;

// Changes only A to Z, independent of the locale, and leaves the bytes of other characters alone.
// Declared keys go through it because they are compared for equality with the lower case names
// from keyTextForKeyval.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ModifierState {
  bool control, super, alt, shift;
};

// Super counts when either of its two masks is set. Bits not listed here, such as Caps Lock, are
// dropped, so they cannot keep a shortcut from matching.
ModifierState stateOf(unsigned state) {
  return {(state & GDK_CONTROL_MASK) != 0, (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
          (state & GDK_MOD1_MASK) != 0, (state & GDK_SHIFT_MASK) != 0};
}

// Control, super and alt must agree both ways: one held but not declared fails just like one
// declared but not held. Bits 1 and 4 both stand for Control. Shift is looser: if declared it must
// be held, and if undeclared but held it passes only when relaxed. For a mask of 1 with
// Control+Shift held, the strict call says no and the relaxed one yes.
bool modifiersMatch(const ModifierState& live, std::uint32_t m, bool relaxed) {
  if (live.control != ((m & 5u) != 0)) return false;
  if (live.super != ((m & 2u) != 0)) return false;
  if (live.alt != ((m & 8u) != 0)) return false;
  if ((m & 16u) != 0) return live.shift;
  return !live.shift || relaxed;
}

// The item carries only a number; the command text is looked up in the host when the item is
// activated. An item without a number reads as 0, which is never handed out, so the lookup ends it
// quietly.
void onMenuItemActivate(GtkMenuItem* item, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  Host& host = *entry->host;
  if (host.eventCallback == nullptr) return;
  const auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "orbel-command-id")));
  const auto it = host.menuCommands.find(id);
  if (it == host.menuCommands.end()) return;
  // A copy, since the application may set new menus from inside the callback, and setMenuBar
  // clears the map this text came from.
  const std::string command = it->second;
  HostEvent e{};
  e.type = HostEventType::menuCommand;
  e.windowId = entry->id;
  e.command = textOf(command);
  raise(host, e);
}

// A checked item shows the check the application gave it: GTK flips a check item when it is
// activated, so the item is set back (with this handler held off) before the command is raised.
void onCheckedItemActivate(GtkMenuItem* item, gpointer data) {
  // Setting the check activates the item again when the state changes. Without the block this
  // handler would run a second time inside itself, and the command would be raised twice.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&onCheckedItemActivate), data);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&onCheckedItemActivate), data);
  // A checked item without a command is connected too, just to hold its check in place.
  if (g_object_get_data(G_OBJECT(item), "orbel-command-id") != nullptr) onMenuItemActivate(item, data);
}

// A menu item holds a single child, so the label and the accelerator share a box, with the
// accelerator packed at the far end. The initial check is set before the caller connects a
// handler, so building the menu raises no command.
GtkWidget* labelledItem(const std::string& label, const std::string& accelerator, bool checked = false) {
  GtkWidget* item = checked ? gtk_check_menu_item_new() : gtk_menu_item_new();
  if (checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* text = gtk_label_new(label.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  if (!accelerator.empty()) {
    GtkWidget* keys = gtk_label_new(accelerator.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "accelerator");
    gtk_box_pack_end(GTK_BOX(box), keys, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// acceleratorLabel without its leading tab, for a label widget of its own.
std::string shownAccelerator(std::string_view key, std::uint32_t modifiers) {
  std::string text = acceleratorLabel(key, modifiers);
  if (!text.empty() && text.front() == '\t') text.erase(0, 1);
  return text;
}

// ---- context menus ----

struct ContextMenuRun {
  // Borrowed, so the host must outlive the menu. The run itself is owned by the menu it is
  // attached to, or freed by showPendingContextMenu when no menu is made.
  Host* host;
  std::uint64_t windowId;
  std::string viewLabel;
  std::uint64_t token;
  // Stays 0 when the menu closes without a choice, which is how the application learns of a
  // dismissal.
  std::uint32_t choice = 0;
  bool raised = false;
};

// Reports the outcome of one menu, at most once. Both the closing handler and the path for a menu
// that could not open come here, and the flag lets the first of them win.
void raiseContextMenuAction(ContextMenuRun& run) {
  if (run.raised) return;
  // Set before the callback runs, so a call that comes back here from inside it does nothing.
  run.raised = true;
  Host& host = *run.host;
  if (host.eventCallback == nullptr) return;
  HostEvent e{};
  e.type = HostEventType::contextMenuAction;
  e.windowId = run.windowId;
  e.viewLabel = textOf(run.viewLabel);
  e.timestampNs = monotonicNs();
  e.contextMenuToken = run.token;
  e.contextMenuChoice = run.choice;
  raise(host, e);
}

// Runs from an idle source with the reference taken in onContextSelectionDone, which keeps the
// pointer valid even if the window has destroyed the menu meanwhile. Once the last reference goes,
// the attached run is freed too.
gboolean destroyMenuLater(gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(data));
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// Only notes the choice. GTK activates the item before it emits selection-done, and the event is
// raised there, so a choice and a dismissal take the same path.
void onContextItemActivate(GtkMenuItem* item, gpointer data) {
  auto* run = static_cast<ContextMenuRun*>(data);
  run->choice = static_cast<std::uint32_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orbel-choice")));
}

void onContextSelectionDone(GtkMenuShell* menu, gpointer data) {
  auto* run = static_cast<ContextMenuRun*>(data);
  Host& host = *run->host;
  // Cleared before the event goes out, so the callback no longer finds a menu that has already
  // closed. The comparison leaves a different menu's pointer alone.
  if (host.openContextMenu == GTK_WIDGET(menu)) host.openContextMenu = nullptr;
  raiseContextMenuAction(*run);
  // The menu is still emitting this signal, so destroying it waits for the next idle turn.
  g_idle_add(destroyMenuLater, g_object_ref(menu));
}

gboolean showPendingContextMenu(gpointer data) {
  auto* host = static_cast<Host*>(data);
  // This source ends with this call whichever way it returns. Forgetting its id first lets the
  // next showContextMenu add a new one.
  host->contextMenuIdle = 0;
  if (!host->pendingContextMenu.pending) return G_SOURCE_REMOVE;
  // Taken out and reset before any event is raised, so a callback that asks for another menu fills
  // an empty slot that is not wiped afterwards.
  PendingContextMenu pending = std::move(host->pendingContextMenu);
  host->pendingContextMenu = {};
  WindowEntry* window = findWindow(*host, pending.windowId);
  auto* run = new ContextMenuRun{host, pending.windowId, pending.viewLabel, pending.token};
  // The window was there when the menu was requested but may have closed since. The request is
  // still answered, with choice 0, so whoever holds the token is not left waiting.
  if (window == nullptr || window->window == nullptr) {
    raiseContextMenuAction(*run);
    delete run;
    return G_SOURCE_REMOVE;
  }
  GtkWidget* menu = gtk_menu_new();
  // From here the menu owns the run and deletes it when the menu object is finalized; the handlers
  // below can use the bare pointer for as long as the menu exists.
  g_object_set_data_full(G_OBJECT(menu), "orbel-run", run, [](gpointer p) { delete static_cast<ContextMenuRun*>(p); });
  for (const HostContextMenuItem& item : pending.items) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      g_object_set_data(G_OBJECT(widget), "orbel-choice", GINT_TO_POINTER(item.id));
      g_signal_connect(widget, "activate", G_CALLBACK(onContextItemActivate), run);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "selection-done", G_CALLBACK(onContextSelectionDone), run);
  gtk_menu_attach_to_widget(GTK_MENU(menu), window->window, nullptr);
  // Adding 0.5 before the cast rounds to the nearest pixel: 10.4 gives 10 and 10.5 gives 11. The
  // menu hangs from the top left corner of this one pixel rectangle.
  GdkRectangle rect{static_cast<int>(pending.x + 0.5), static_cast<int>(pending.y + 0.5), 1, 1};
  GdkWindow* anchor = gtk_widget_get_window(window->overlay != nullptr ? window->overlay : window->window);
  // Set before the popup, so that a menu which closes during the call can clear it again in its
  // closing handler.
  host->openContextMenu = menu;
  // A widget that is not realized has no GdkWindow. The popup is then skipped, the menu stays
  // invisible, and the branch below reports it as dismissed.
  if (anchor != nullptr) {
    gtk_menu_popup_at_rect(GTK_MENU(menu), anchor, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }
  // The earlier gtk_widget_show_all shows a GtkMenu's items but not the menu itself, so being
  // visible here means the popup worked.
  if (!gtk_widget_get_visible(menu)) {
    // The menu could not open (no pointer grab): it counts as dismissed.
    host->openContextMenu = nullptr;
    raiseContextMenuAction(*run);
    gtk_widget_destroy(menu);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// The way back from a GDK state to the host's mask. Control sets both of its bits, so
// Control+Shift gives 5 + 16 = 21.
std::uint32_t modifiersOfState(unsigned state) noexcept {
  const ModifierState s = stateOf(state);
  return (s.control ? 5u : 0u) | (s.super ? 2u : 0u) | (s.alt ? 8u : 0u) | (s.shift ? 16u : 0u);
}

// Turns a GDK key value into the name that shortcuts and menu items are declared with. Letters
// come out in lower case whichever case was pressed, and a key without a name gives an empty
// string, on which dispatchShortcut gives up.
std::string keyTextForKeyval(unsigned keyval) {
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return std::string(1, static_cast<char>('a' + (keyval - GDK_KEY_a)));
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return std::string(1, static_cast<char>('a' + (keyval - GDK_KEY_A)));
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return std::string(1, static_cast<char>('0' + (keyval - GDK_KEY_0)));
  // The F key values are consecutive, so F1 gives "f1" and F12 gives "f12".
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return "f" + std::to_string(keyval - GDK_KEY_F1 + 1);
  switch (keyval) {
    case GDK_KEY_BackSpace: return "backspace";
    case GDK_KEY_Tab:
    // Shift+Tab commonly arrives as this separate key value; it shares the name so that Shift is
    // left to the modifier check.
    case GDK_KEY_ISO_Left_Tab: return "tab";
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return "enter";
    case GDK_KEY_Escape: return "escape";
    case GDK_KEY_space: return "space";
    case GDK_KEY_Page_Up: return "pageup";
    case GDK_KEY_Page_Down: return "pagedown";
    case GDK_KEY_End: return "end";
    case GDK_KEY_Home: return "home";
    case GDK_KEY_Left: return "arrowleft";
    case GDK_KEY_Up: return "arrowup";
    case GDK_KEY_Right: return "arrowright";
    case GDK_KEY_Down: return "arrowdown";
    case GDK_KEY_Insert: return "insert";
    case GDK_KEY_Delete: return "delete";
    case GDK_KEY_semicolon: return ";";
    case GDK_KEY_equal: return "=";
    case GDK_KEY_comma: return ",";
    case GDK_KEY_minus: return "-";
    case GDK_KEY_period: return ".";
    case GDK_KEY_slash: return "/";
    case GDK_KEY_grave: return "`";
    case GDK_KEY_bracketleft: return "[";
    case GDK_KEY_backslash: return "\\";
    case GDK_KEY_bracketright: return "]";
    case GDK_KEY_apostrophe: return "'";
    default: return {};
  }
}

// Builds the text shown beside a menu item, with a tab in front. The key "s" with modifiers 17 (1
// + 16) gives a tab and then "Ctrl+Shift+S". No key means no text, even when modifiers are set.
std::string acceleratorLabel(std::string_view key, std::uint32_t modifiers) {
  if (key.empty()) return {};
  std::string out = "\t";
  bool wrote = false;
  auto add = [&](std::string_view name) {
    if (wrote) out += "+";
    out += name;
    wrote = true;
  };
  // Either Control bit, or both, writes "Ctrl" once.
  if ((modifiers & 5u) != 0) add("Ctrl");
  if ((modifiers & 2u) != 0) add("Win");
  if ((modifiers & 8u) != 0) add("Alt");
  if ((modifiers & 16u) != 0) add("Shift");
  if (wrote) out += "+";
  struct Name {
    std::string_view key, shown;
  };
  // Compared exactly, so the key has to be in lower case already; setMenuBar sees to that for menu
  // items.
  static constexpr Name kNames[] = {
      {"tab", "Tab"},         {"enter", "Enter"},     {"space", "Space"}, {"escape", "Esc"},
      {"arrowup", "Up"},      {"arrowdown", "Down"},  {"arrowleft", "Left"}, {"arrowright", "Right"},
      {"backspace", "Backspace"}, {"delete", "Del"},  {"home", "Home"},   {"end", "End"},
      {"pageup", "PgUp"},     {"pagedown", "PgDn"},   {"insert", "Ins"},
  };
  for (const Name& n : kNames) {
    if (n.key == key) return out + std::string(n.shown);
  }
  if (key.size() == 1) {
    const char c = key[0];
    return out + std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // Two or three characters, to cover "f1" up to "f12". A single "f" was already taken by the
  // letter case above.
  if ((key.size() == 2 || key.size() == 3) && key[0] == 'f' && key[1] >= '0' && key[1] <= '9') {
    return out + "F" + std::string(key.substr(1));
  }
  return out + std::string(key);
}

// Rebuilds one window's bar from the host's menus, replacing the old one whole. An empty menu list
// just removes the bar. The item handlers keep the address of the entry, so the entry must stay in
// place for as long as its bar exists.
void applyMenuBar(Host& host, WindowEntry& entry) {
  if (entry.box == nullptr) return;
  if (entry.menuBar != nullptr) gtk_widget_destroy(entry.menuBar);
  entry.menuBar = nullptr;
  if (host.menus.empty()) return;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const MenuEntry& menu : host.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* popup = gtk_menu_new();
    for (const MenuItemEntry& item : menu.items) {
      GtkWidget* widget = nullptr;
      if (item.item.separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = labelledItem(item.item.label, shownAccelerator(item.item.key, item.item.modifiers), item.item.checked);
        gtk_widget_set_sensitive(widget, item.item.enabled ? TRUE : FALSE);
        // With no command the data stays unset, and onCheckedItemActivate tests for exactly that.
        if (item.commandId != 0) {
          g_object_set_data(G_OBJECT(widget), "orbel-command-id", GUINT_TO_POINTER(item.commandId));
        }
        // A checked item gets this handler instead of the plain one and not as well, since it
        // calls the plain one itself.
        if (item.item.checked) {
          g_signal_connect(widget, "activate", G_CALLBACK(onCheckedItemActivate), &entry);
        } else if (item.commandId != 0) {
          g_signal_connect(widget, "activate", G_CALLBACK(onMenuItemActivate), &entry);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), widget);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), popup);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  entry.menuBar = bar;
  gtk_box_pack_start(GTK_BOX(entry.box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
}

// Replaces the menus of the whole host and rebuilds the bar of each open window. The transparency
// check comes before anything is changed, so a refused call leaves the old menus working. An empty
// list passes even with transparent windows, as it only takes bars away.
bool setMenuBar(Host* host, const std::vector<HostMenu>& menus) {
  if (host == nullptr) return false;
  if (!menus.empty()) {
    for (const auto& [id, entry] : host->windows) {
      if (entry->transparent) return false;
    }
  }
  host->menus.clear();
  host->menuCommands.clear();
  // With an item that has a command, a separator and another item with a command, the ids are
  // 0x4000, 0 and 0x4001. Old numbers are used again, which is why the map is cleared above and
  // the bars are rebuilt below.
  std::uint32_t next = kFirstMenuCommandId;
  for (const HostMenu& menu : menus) {
    MenuEntry entry{menu.title, {}};
    for (const HostMenuItem& item : menu.items) {
      MenuItemEntry copy{item, 0};
      copy.item.key = lowerAscii(item.key);
      if (!item.separator && !item.command.empty()) {
        copy.commandId = next++;
        host->menuCommands[copy.commandId] = item.command;
      }
      entry.items.push_back(std::move(copy));
    }
    host->menus.push_back(std::move(entry));
  }
  for (auto& [id, entry] : host->windows) {
    if (entry->window != nullptr) applyMenuBar(*host, *entry);
  }
  return true;
}

// The new list replaces the old one. The limit applies to positions in the given list, so a
// skipped entry without an id or key still uses up a place.
void setShortcuts(Host* host, const std::vector<HostShortcut>& shortcuts) {
  if (host == nullptr) return;
  host->shortcuts.clear();
  for (std::size_t i = 0; i < shortcuts.size() && i < kShortcutLimit; ++i) {
    if (shortcuts[i].id.empty() || shortcuts[i].key.empty()) continue;
    host->shortcuts.push_back({shortcuts[i].id, lowerAscii(shortcuts[i].key), shortcuts[i].modifiers});
  }
}

// Returns true once an event has been raised for the key press, and false when nothing matched.
bool dispatchShortcut(Host& host, WindowEntry& entry, const GdkEventKey* event) {
  if (host.shortcuts.empty() && host.menus.empty() && host.trayMenuItems.empty()) return false;
  // The key's level-0 symbol names it, so Shift+= is "=" and Shift+a is "a".
  guint keyval = event->keyval;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  guint base = 0;
  // Translated with no modifiers but with the event's own group, so the active layout still
  // counts. If there is no translation, the key value of the event is used.
  if (keymap != nullptr && gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(0),
                                                               event->group, &base, nullptr, nullptr, nullptr)) {
    keyval = base;
  }
  const std::string key = keyTextForKeyval(keyval);
  if (key.empty()) return false;
  const ModifierState live = stateOf(event->state);
  // Only for a digit or one of the listed signs with Shift held. With Control, Shift and =
  // pressed, the first pass looks for a declaration that includes Shift, through all three lists;
  // the second then accepts plain Control and =. A letter gets no second pass, so Control+Shift+A
  // does not trigger Control+A.
  const bool secondPass = live.shift && key.size() == 1 &&
                          ((key[0] >= '0' && key[0] <= '9') || std::string_view("',-./;=[\\]`").find(key[0]) != std::string_view::npos);
  for (int pass = 0; pass < (secondPass ? 2 : 1); ++pass) {
    const bool relaxed = pass == 1;
    for (const HostShortcut& shortcut : host.shortcuts) {
      if (shortcut.key != key || !modifiersMatch(live, shortcut.modifiers, relaxed)) continue;
      HostEvent e{};
      e.type = HostEventType::shortcut;
      e.windowId = entry.id;
      e.shortcutId = textOf(shortcut.id);
      e.shortcutKey = textOf(shortcut.key);
      // The declared modifiers are reported, not the live ones; after a relaxed match the Shift
      // that was held does not appear here.
      e.modifiers = shortcut.modifiers;
      raise(host, e);
      return true;
    }
    for (const MenuEntry& menu : host.menus) {
      for (const MenuItemEntry& item : menu.items) {
        // A disabled item does not use up the key: the search goes on to later items and to the
        // tray.
        if (item.item.separator || !item.item.enabled || item.item.key.empty()) continue;
        if (item.item.key != key || !modifiersMatch(live, item.item.modifiers, relaxed)) continue;
        // Copied because the callback may replace the menus, and with them the string this item
        // holds.
        const std::string command = item.item.command;
        HostEvent e{};
        e.type = HostEventType::menuCommand;
        e.windowId = entry.id;
        e.command = textOf(command);
        raise(host, e);
        return true;
      }
    }
    for (const TrayItemEntry& item : host.trayMenuItems) {
      if (item.item.separator || !item.item.enabled || item.item.key.empty()) continue;
      if (item.item.key != key || !modifiersMatch(live, item.item.modifiers, relaxed)) continue;
      if (host.eventCallback == nullptr) return false;
      // Items that share a commandId are reported under the id of the first of them, so the key
      // press may name an earlier item than the one that matched. The matching item passes this
      // test itself, so the search ends there at the latest.
      for (const TrayItemEntry& target : host.trayMenuItems) {
        if (target.item.separator || target.commandId != item.commandId) continue;
        HostEvent e{};
        e.type = HostEventType::trayAction;
        e.trayItemId = target.item.id;
        raise(host, e);
        return true;
      }
      return false;
    }
  }
  return false;
}

// A true result means the menu is queued, not that it is on screen. The outcome comes later as a
// contextMenuAction event with the same token. False means nothing was queued and no event will
// follow.
bool showContextMenu(Host* host, std::uint64_t windowId, std::string_view viewLabel, std::uint64_t token,
                     const std::vector<HostContextMenuItem>& items, double x, double y) {
  if (host == nullptr || items.empty()) return false;
  WindowEntry* window = findWindow(*host, windowId);
  if (window == nullptr || window->window == nullptr) return false;
  // There is one slot, so a second request made before the idle source runs replaces the first,
  // and only the newer menu is shown.
  host->pendingContextMenu = {true, windowId, std::string(viewLabel), x, y, token, items};
  // A source that is already waiting will pick up the new request, so a second one is not added.
  if (host->contextMenuIdle == 0) host->contextMenuIdle = g_idle_add(showPendingContextMenu, host);
  return true;
}

// Cancelling makes GTK emit selection-done, so this goes through the same path as a user's
// dismissal and raises choice 0. A menu that is still queued is not open yet and is left alone.
void dismissContextMenuForTesting(Host* host) {
  if (host == nullptr || host->openContextMenu == nullptr) return;
  gtk_menu_shell_cancel(GTK_MENU_SHELL(host->openContextMenu));
}

}  // namespace ui::host_gtk
