// Native control views: GTK widgets placed by window id and label beside the web views.
//
// A view without parent is an overlay of its window's GtkOverlay, stacked with the child web
// views by (layer, sequence); a view with a parent sits in its container's GtkFixed, ordered
// there the same way. Frames are rounded as toPixel(v) = (int)(v + 0.5) for v > 0, else 0, on
// the summed offsets, so a child lands where the sum of the frames puts it in the window even
// when the parts are fractional. A click (or a selection change of a segmented control) of a
// view with a command raises native command.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/internal/host_surface.h"

namespace ui::host_gtk {
namespace {

// The period in milliseconds of the timer that moves a progress bar's pulse. Each progress view
// runs a timer of its own.
constexpr int kProgressPulseMs = 30;

// Builds the map key of a view, for example "1:save" for label "save" in window 1. The id is
// digits only, so the first colon always ends it and a label that has colons itself can't collide
// with another window's.
std::string keyOf(std::uint64_t windowId, std::string_view label) { return fmt::format("{}:{}", windowId, label); }

// Returns null for an unknown view. The pointer stays good until the record is erased, because the
// map holds records by unique_ptr. The GTK callbacks below rely on the same fact when they keep a
// raw record pointer.
NativeViewRecord* findView(Host& host, std::uint64_t windowId, std::string_view label) {
  const auto it = host.nativeViews.find(keyOf(windowId, label));
  return it == host.nativeViews.end() ? nullptr : it->second.get();
}

// The kinds that may hold children. They must match the default branch of makeWidget, which gives
// them a GtkFixed, because createView stores that widget as `fixed` and children are put into it.
bool isContainer(int kind) { return (kind >= 1 && kind <= 6) || kind == 11; }
// Kinds whose widget has no label to set. Whatever reaches the default branch of setShownText and
// isn't listed here is cast to GtkButton, so a new kind that is no button must be added here or
// get its own case there.
bool showsNoText(int kind) { return isContainer(kind) || kind == 15 || kind == 12; }
// Kinds whose widget is a GtkButton or derives from it, and so has the "clicked" signal that
// createView connects. Segmented controls are not among them: they report through
// onSegmentToggled.
bool reactsToClick(int kind) { return kind == 7 || kind == 13 || kind == 14 || kind == 17 || kind == 18; }

// Negative sums and not-a-number become 0. For example 45.5 gives 46 and 40.25 gives 40.
int toPixel(double v) { return v > 0 ? static_cast<int>(v + 0.5) : 0; }

bool validFrame(double x, double y, double width, double height) {
  // Not-a-number fails every comparison, so `>= 0` refuses it too.
  return x >= 0 && y >= 0 && width >= 0 && height >= 0 && std::isfinite(x) && std::isfinite(y) &&
         std::isfinite(width) && std::isfinite(height);
}

// The text a control shows: its display text, else its text, else its label, so a button created
// without any text still shows something.
std::string displayTextOf(const NativeViewRecord& view) {
  if (!view.displayText.empty()) return view.displayText;
  if (!view.text.empty()) return view.text;
  return view.label;
}

// The offset of a view's origin in the window: its frame plus every ancestor's.
void absoluteOrigin(Host& host, const NativeViewRecord& view, double* x, double* y) {
  *x = view.x;
  *y = view.y;
  // Climbs by parent label, ending at a top-level view or at a label that is not found. The limit
  // of 64 steps bounds the walk whatever the records say.
  const NativeViewRecord* at = &view;
  for (int depth = 0; depth < 64 && !at->parentLabel.empty(); ++depth) {
    at = findView(host, view.windowId, at->parentLabel);
    if (at == nullptr) break;
    *x += at->x;
    *y += at->y;
  }
}

// Window pixels of a view's edges. Right and bottom are rounded edges, not a rounded width and
// height, so two views that share a fractional edge get the same pixel for it.
struct PixelRect {
  int left, top, right, bottom;
};

PixelRect absoluteRect(Host& host, const NativeViewRecord& view) {
  double x = 0, y = 0;
  absoluteOrigin(host, view, &x, &y);
  return {toPixel(x), toPixel(y), toPixel(x + view.width), toPixel(y + view.height)};
}

// Sizes and places the widget from the rounded window rectangles, not from the view's own frame.
// With a container at x 40.25 and a child at 5.25, the child's left edge is toPixel(45.5) = 46 and
// the container's is 40, so the child goes to 6 inside it, where rounding 5.25 alone would give 5.
void moveViewToFrame(Host& host, NativeViewRecord& view) {
  if (view.widget == nullptr) return;
  const PixelRect r = absoluteRect(host, view);
  // A zero-sized frame still asks for one pixel, so the request is never 0, nor negative, which
  // GTK reads as unset.
  gtk_widget_set_size_request(view.widget, std::max(1, r.right - r.left), std::max(1, r.bottom - r.top));
  NativeViewRecord* parent = view.parentLabel.empty() ? nullptr : findView(host, view.windowId, view.parentLabel);
  if (parent == nullptr) {
    // An overlay child has no coordinates of its own. The start and top margins act as its
    // position, which works because insertWidget aligns it to the start on both axes.
    gtk_widget_set_margin_start(view.widget, r.left);
    gtk_widget_set_margin_top(view.widget, r.top);
    return;
  }
  const PixelRect p = absoluteRect(host, *parent);
  gtk_fixed_move(GTK_FIXED(parent->fixed), view.widget, r.left - p.left, r.top - p.top);
}

// Places each view below this one again after its frame changed. GTK would carry the children
// along, but their offsets inside the container depend on how the container's new position rounds,
// so they may differ by a pixel. The new frame must be stored in the record before this runs.
void moveDescendants(Host& host, const NativeViewRecord& view) {
  for (auto& [key, other] : host.nativeViews) {
    if (other->windowId == view.windowId && other->parentLabel == view.label) {
      moveViewToFrame(host, *other);
      moveDescendants(host, *other);
    }
  }
}

void raiseNativeCommand(NativeViewRecord& view) {
  HostEvent e{};
  e.type = HostEventType::nativeCommand;
  e.windowId = view.windowId;
  e.command = textOf(view.command);
  e.viewLabel = textOf(view.label);
  raise(*view.host, e);
}

// The command is read at the time of the click, so an update of the command needs no reconnecting,
// and a view whose command is empty stays silent.
void onClicked(GtkButton*, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  if (!view->command.empty() && reactsToClick(view->kind)) raiseNativeCommand(*view);
}

void onSegmentToggled(GtkToggleButton* button, gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  // A change in a radio group toggles two buttons, the one going off and the one coming on. Only
  // the one that is now active counts, and nothing counts while the segments are being replaced or
  // destroyed.
  if (view->rebuilding || !gtk_toggle_button_get_active(button)) return;
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "orvane-segment"));
  if (index == view->selected) return;
  // The selection is stored before the command is raised, so the record already holds the new
  // index by then. It is stored even when the view has no command, because focusView uses it.
  view->selected = index;
  if (!view->command.empty()) raiseNativeCommand(*view);
}

// Keeps running until its source is removed. The data is the raw record, so destroyView removes
// the timer before it erases the record.
gboolean onPulse(gpointer data) {
  auto* view = static_cast<NativeViewRecord*>(data);
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(view->widget));
  return G_SOURCE_CONTINUE;
}

// Replaces the segments with linked radio toggle buttons; the first is selected. No command
// is raised for the replacement.
void setSegments(NativeViewRecord& view, std::string_view text) {
  // Silences onSegmentToggled until the new row is complete, since the handlers of the old and new
  // buttons all point at this record.
  view.rebuilding = true;
  GList* old = gtk_container_get_children(GTK_CONTAINER(view.widget));
  for (GList* at = old; at != nullptr; at = at->next) gtk_widget_destroy(GTK_WIDGET(at->data));
  g_list_free(old);
  GSList* group = nullptr;
  int index = 0;
  for (const std::string& item : segmentItems(text)) {
    GtkWidget* button = gtk_radio_button_new_with_label(group, item.c_str());
    // The group list changes with each button added, so the new head is fetched for the next one.
    // The first button starts its own group and is the active one, which fits the selected index 0
    // set below.
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(button));
    // Draws the radio button as a plain button, without the separate round indicator.
    gtk_toggle_button_set_mode(GTK_TOGGLE_BUTTON(button), FALSE);
    g_object_set_data(G_OBJECT(button), "orvane-segment", GINT_TO_POINTER(index++));
    g_signal_connect(button, "toggled", G_CALLBACK(onSegmentToggled), &view);
    gtk_box_pack_start(GTK_BOX(view.widget), button, TRUE, TRUE, 0);
    gtk_widget_show(button);
  }
  view.selected = 0;
  view.rebuilding = false;
}

void setShownText(NativeViewRecord& view, const std::string& shown) {
  GtkWidget* w = view.widget;
  switch (view.kind) {
    case 8:
    case 9: gtk_entry_set_placeholder_text(GTK_ENTRY(w), shown.c_str()); break;
    case 10: gtk_label_set_text(GTK_LABEL(w), shown.c_str()); break;
    case 16: setSegments(view, shown); break;
    default:
      if (!showsNoText(view.kind)) gtk_button_set_label(GTK_BUTTON(w), shown.c_str());
      break;
  }
  // Setting a button's label can give it a new child label with the default centring, so the left
  // alignment is applied after the text, each time.
  if (view.kind == 18) {
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child != nullptr && GTK_IS_LABEL(child)) {
      gtk_label_set_xalign(GTK_LABEL(child), 0.0f);
    }
  }
}

// Here the text comes before the display text, the reverse of what is shown. A view with text
// "plain" and display text "shown" shows "shown" but is named "plain" unless it has an
// accessibility label.
std::string accessibleNameOf(const NativeViewRecord& view) {
  if (!view.accessibilityLabel.empty()) return view.accessibilityLabel;
  if (!view.text.empty()) return view.text;
  return displayTextOf(view);
}

// Brings the widget in line with the record. The text is set only on request, because for a
// segmented control that rebuilds the buttons and puts the selection back to the first. The
// accessible name is set on each call, as it depends on several fields.
void applyViewState(NativeViewRecord& view, bool applyText, const std::string& shown) {
  if (view.widget == nullptr) return;
  gtk_widget_set_visible(view.widget, view.visible);
  gtk_widget_set_sensitive(view.widget, view.enabled);
  if (applyText) setShownText(view, shown);
  if (AtkObject* accessible = gtk_widget_get_accessible(view.widget); accessible != nullptr) {
    atk_object_set_name(accessible, accessibleNameOf(view).c_str());
  }
}

// The text a segmented control takes its items from: the display text when it has one, else
// its text (an empty text means the default items, never the label).
std::string segmentSource(const NativeViewRecord& view) { return view.hasDisplayText ? view.displayText : view.text; }

// Makes the bare widget for a kind. Texts start empty, since applyViewState fills them in once the
// view has its place. The default branch serves the container kinds, which createView's range
// check leaves as the only others.
GtkWidget* makeWidget(const NativeViewRecord& view) {
  switch (view.kind) {
    case 12: return makeDrawingSurfaceWidget();
    case 7:
    case 17:
    case 18: return gtk_button_new_with_label("");
    case 8: return gtk_entry_new();
    case 9: return gtk_search_entry_new();
    case 10: {
      GtkWidget* label = gtk_label_new("");
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
      gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
      return label;
    }
    case 13: return gtk_check_button_new_with_label("");
    case 14: return gtk_toggle_button_new_with_label("");
    case 15: return gtk_progress_bar_new();
    case 16: {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_style_context_add_class(gtk_widget_get_style_context(box), "linked");
      return box;
    }
    default: return gtk_fixed_new();
  }
}

void insertWidget(Host& host, WindowEntry& window, NativeViewRecord& view) {
  gtk_widget_set_halign(view.widget, GTK_ALIGN_START);
  gtk_widget_set_valign(view.widget, GTK_ALIGN_START);
  NativeViewRecord* parent = view.parentLabel.empty() ? nullptr : findView(host, view.windowId, view.parentLabel);
  // The parent is null only for a top-level view here, as createView has already checked that a
  // named parent exists and is a container.
  if (parent == nullptr) {
    gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), view.widget);
  } else {
    // Position 0, 0 is only a start: moveViewToFrame works out the real offset once the widget has
    // its parent.
    gtk_fixed_put(GTK_FIXED(parent->fixed), view.widget, 0, 0);
  }
  moveViewToFrame(host, view);
}

// Orders the children of a container's GtkFixed by (layer, sequence): GtkFixed draws its
// children in the order they were put, so they are put again when the order differs.
void restackContainer(Host& host, NativeViewRecord& container) {
  std::vector<NativeViewRecord*> children;
  for (auto& [key, other] : host.nativeViews) {
    if (other->windowId == container.windowId && other->parentLabel == container.label && other->widget != nullptr) {
      children.push_back(other.get());
    }
  }
  std::sort(children.begin(), children.end(), [](const NativeViewRecord* a, const NativeViewRecord* b) {
    return a->layer != b->layer ? a->layer < b->layer : a->sequence < b->sequence;
  });
  GList* current = gtk_container_get_children(GTK_CONTAINER(container.fixed));
  // The counts are compared first, so the walk below can't index past the sorted children.
  bool same = g_list_length(current) == children.size();
  std::size_t i = 0;
  for (GList* at = current; same && at != nullptr; at = at->next, ++i) same = at->data == children[i]->widget;
  g_list_free(current);
  // An order that is already right leaves the widgets alone, so a restack of the whole window
  // doesn't take each one out of its container for nothing.
  if (same) return;
  for (NativeViewRecord* child : children) {
    int x = 0, y = 0;
    // The position belongs to the container's child entry and is lost on removal, so it is read
    // first and given back to gtk_fixed_put.
    gtk_container_child_get(GTK_CONTAINER(container.fixed), child->widget, "x", &x, "y", &y, nullptr);
    gtk_container_remove(GTK_CONTAINER(container.fixed), child->widget);  // the record keeps a reference
    gtk_fixed_put(GTK_FIXED(container.fixed), child->widget, x, y);
  }
}

// Sorts the window's own stack first, then the inside of each container. Views with a parent take
// no part in the window's stack, so a child's layer counts only among its siblings.
void restackViews(Host& host, std::uint64_t windowId) {
  restackWindow(host, windowId);
  for (auto& [key, view] : host.nativeViews) {
    if (view->windowId == windowId && isContainer(view->kind) && view->fixed != nullptr) restackContainer(host, *view);
  }
}

// Ends one view, without its children. The timer and the drawing surface stop while the widget and
// record still exist, and the record is erased last because the signal handlers hold a raw pointer
// to it.
void destroyView(Host& host, const std::string& key) {
  const auto it = host.nativeViews.find(key);
  if (it == host.nativeViews.end()) return;
  NativeViewRecord& view = *it->second;
  if (view.pulseTimer != 0) g_source_remove(view.pulseTimer);
  stopDrawingSurface(host, view);
  if (view.widget != nullptr) {
    g_signal_handlers_disconnect_by_data(view.widget, &view);
    view.rebuilding = true;  // the segments' own handlers must not react to their destruction
    gtk_widget_destroy(view.widget);
    // Destroying the widget drops the references GTK holds; this gives back the one taken with
    // g_object_ref_sink in createView.
    g_object_unref(view.widget);
  }
  host.nativeViews.erase(it);
}

// Closes the deepest views first, so no child outlives the container its widget sits in. A key
// that is already gone is ignored, which lets callers pass a list that names both a container and
// its children.
void closeViewTree(Host& host, const std::string& key) {
  const auto it = host.nativeViews.find(key);
  if (it == host.nativeViews.end()) return;
  const std::uint64_t windowId = it->second->windowId;
  const std::string label = it->second->label;
  // The keys are collected before closing, because each close erases from the map and would upset
  // a loop over it.
  std::vector<std::string> children;
  for (auto& [childKey, other] : host.nativeViews) {
    if (other->windowId == windowId && other->parentLabel == label) children.push_back(childKey);
  }
  for (const std::string& child : children) closeViewTree(host, child);
  destroyView(host, key);
}

// Cuts ASCII white space off both ends of the view in place, without touching the characters
// behind it, and tells whether anything is left.
bool trim(std::string_view& s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return !s.empty();
}

bool widgetHasFocus(GtkWidget* widget, bool grabbed) { return grabbed && gtk_widget_is_focus(widget); }

// Reads the focus back after asking for it, since GTK may refuse, for example for an insensitive
// widget. It means the focus within the widget's own window, whether or not that window is the
// active one.
bool grabFocus(GtkWidget* widget) {
  if (widget == nullptr || !gtk_widget_get_can_focus(widget)) return false;
  gtk_widget_grab_focus(widget);
  return widgetHasFocus(widget, true);
}

}  // namespace

// Splits at '|' and keeps the trimmed parts that aren't empty. "  A | |B " gives "A" and "B": the
// middle part is only a space and drops out. An empty text gives the two default items, while a
// text with nothing but bars and spaces gives the single item "Segment", so there is always at
// least one.
std::vector<std::string> segmentItems(std::string_view text) {
  if (text.empty()) return {"One", "Two"};
  std::vector<std::string> items;
  while (true) {
    const std::size_t bar = text.find('|');
    std::string_view part = text.substr(0, bar);
    if (trim(part)) items.emplace_back(part);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  if (items.empty()) items.emplace_back("Segment");
  return items;
}

// Checks everything before it makes anything, so a refusal leaves no widget and no record. A
// parent must exist before its child, and labels are unique within a window, so parent chains
// can't form a loop.
bool createView(Host* host, const NativeViewOptions& o) {
  if (host == nullptr || o.label.empty() || o.kind < 1 || o.kind > 18) return false;
  if (!validFrame(o.x, o.y, o.width, o.height)) return false;
  if (o.kind == 12 && (o.surfaceMode < 0 || o.surfaceMode > 1)) return false;
  WindowEntry* window = findWindow(*host, o.windowId);
  // Only drawing surfaces may sit in a transparent window.
  if (window == nullptr || window->window == nullptr || window->overlay == nullptr ||
      (window->transparent && o.kind != 12))
    return false;
  const std::string key = keyOf(o.windowId, o.label);
  if (host->nativeViews.contains(key)) return false;
  if (!o.parentLabel.empty()) {
    const NativeViewRecord* parent = findView(*host, o.windowId, o.parentLabel);
    if (parent == nullptr || parent->fixed == nullptr || !isContainer(parent->kind)) return false;
  }
  auto record = std::make_unique<NativeViewRecord>();
  NativeViewRecord& view = *record;
  view.host = host;
  view.windowId = o.windowId;
  view.key = key;
  view.label = o.label;
  view.parentLabel = o.parentLabel;
  view.text = o.text;
  view.accessibilityLabel = o.accessibilityLabel;
  view.displayText = o.displayText;
  view.command = o.command;
  view.x = o.x;
  view.y = o.y;
  view.width = o.width;
  view.height = o.height;
  view.kind = o.kind;
  view.layer = o.layer;
  // A count for the whole host that breaks ties between equal layers: of two views in the same
  // layer, the later one is in front.
  view.sequence = host->creationSequence++;
  view.visible = o.visible;
  view.enabled = o.enabled;
  view.hasDisplayText = !o.displayText.empty();
  view.widget = makeWidget(view);
  // Turns the new widget's floating reference into one the record owns. restackContainer depends
  // on it when it takes the widget out of its container.
  g_object_ref_sink(view.widget);
  if (isContainer(view.kind)) view.fixed = view.widget;
  if (reactsToClick(view.kind)) g_signal_connect(view.widget, "clicked", G_CALLBACK(onClicked), &view);
  // Moves the unique_ptr, not the record, so `view` and the pointer given to the signal handler
  // above stay valid. The record must be in the map before restackViews, which finds views there.
  host->nativeViews.emplace(key, std::move(record));
  insertWidget(*host, *window, view);
  applyViewState(view, true, view.kind == 16 ? segmentSource(view) : displayTextOf(view));
  if (view.kind == 15) view.pulseTimer = g_timeout_add(kProgressPulseMs, onPulse, &view);
  if (view.kind == 12) startDrawingSurface(*host, view, o.surfaceMode);
  restackViews(*host, o.windowId);
  return true;
}

// Changes only the fields that are present. The frame is checked before anything is stored, so a
// bad frame refuses the whole update, including its other fields.
bool updateNativeView(Host* host, std::uint64_t windowId, std::string_view label, const NativeViewUpdate& u) {
  if (host == nullptr || label.empty()) return false;
  NativeViewRecord* found = findView(*host, windowId, label);
  if (found == nullptr || found->widget == nullptr) return false;
  NativeViewRecord& view = *found;
  if (u.frame) {
    const auto& f = *u.frame;
    if (!validFrame(f[0], f[1], f[2], f[3])) return false;
    view.x = f[0];
    view.y = f[1];
    view.width = f[2];
    view.height = f[3];
    moveViewToFrame(*host, view);
    moveDescendants(*host, view);
  }
  if (u.layer) view.layer = *u.layer;
  if (u.visible) view.visible = *u.visible;
  if (u.enabled) view.enabled = *u.enabled;
  if (u.text) view.text = *u.text;
  if (u.accessibilityLabel) view.accessibilityLabel = *u.accessibilityLabel;
  if (u.command) view.command = *u.command;
  if (u.displayText) {
    view.displayText = *u.displayText;
    view.hasDisplayText = !view.displayText.empty();
  }
  // A new display text is shown as it is (an empty one empties the control); a new text only
  // when the view has no display text of its own.
  bool applyText = false;
  std::string shown;
  if (u.displayText) {
    applyText = true;
    shown = view.displayText;
  } else if (u.text && !view.hasDisplayText) {
    applyText = true;
    shown = view.kind == 16 ? segmentSource(view) : displayTextOf(view);
  }
  // A new text is applied even when a display text hides it, because the accessible name may come
  // from the text. A change of only the frame, layer or command needs nothing here.
  if (applyText || u.visible || u.enabled || u.text || u.accessibilityLabel) {
    applyViewState(view, applyText, applyText ? shown : displayTextOf(view));
  }
  if (u.layer) restackViews(*host, windowId);
  return true;
}

bool setViewFrame(Host* host, std::uint64_t windowId, std::string_view label, double x, double y, double width,
                  double height) {
  NativeViewUpdate u;
  u.frame = std::array<double, 4>{x, y, width, height};
  return updateNativeView(host, windowId, label, u);
}

bool setViewVisible(Host* host, std::uint64_t windowId, std::string_view label, bool visible) {
  NativeViewUpdate u;
  u.visible = visible;
  return updateNativeView(host, windowId, label, u);
}

// A web view with the label is tried first and settles the result. Only without one is "main"
// taken as the window itself, and after that the native views are searched. The result tells
// whether the focus really arrived.
bool focusView(Host* host, std::uint64_t windowId, std::string_view label) {
  if (host == nullptr || label.empty()) return false;
  if (WebViewRecord* web = findWebViewRecord(*host, windowId, label); web != nullptr) {
    return web->webView != nullptr && grabFocus(GTK_WIDGET(web->webView));
  }
  if (label == "main") {
    // No page of that name: the window itself takes the keys, off any view inside it.
    WindowEntry* entry = findWindow(*host, windowId);
    if (entry == nullptr || entry->window == nullptr) return false;
    gtk_window_present(GTK_WINDOW(entry->window));
    gtk_window_set_focus(GTK_WINDOW(entry->window), nullptr);
    return gtk_window_get_focus(GTK_WINDOW(entry->window)) == nullptr;
  }
  NativeViewRecord* view = findView(*host, windowId, label);
  if (view == nullptr || view->widget == nullptr || !view->visible || !view->enabled) return false;
  if (view->kind == 16) {
    // The selected segment takes the focus for the control.
    GList* items = gtk_container_get_children(GTK_CONTAINER(view->widget));
    // An index past the end gives null, which grabFocus answers with false.
    GtkWidget* selected = static_cast<GtkWidget*>(g_list_nth_data(items, static_cast<guint>(view->selected)));
    g_list_free(items);
    return grabFocus(selected);
  }
  return grabFocus(view->widget);
}

bool closeView(Host* host, std::uint64_t windowId, std::string_view label) {
  if (host == nullptr) return false;
  NativeViewRecord* view = findView(*host, windowId, label);
  if (view == nullptr) return false;
  closeViewTree(*host, view->key);
  restackViews(*host, windowId);
  return true;
}

// Collects the keys first, as closing erases from the map. Keys that went with their container are
// skipped by closeViewTree. No restack follows, unlike in closeView.
void closeWindowViews(Host& host, std::uint64_t windowId) {
  std::vector<std::string> keys;
  for (auto& [key, view] : host.nativeViews) {
    if (view->windowId == windowId) keys.push_back(key);
  }
  for (const std::string& key : keys) closeViewTree(host, key);
}

void destroyAllNativeViews(Host& host) {
  while (!host.nativeViews.empty()) closeViewTree(host, host.nativeViews.begin()->first);
}

// Adds to the list without clearing it, so the caller can mix these entries with others and sort
// them by the same layer and sequence. Views with a parent are left to restackContainer.
void nativeViewStackEntries(Host& host, std::uint64_t windowId, std::vector<StackEntry>& out) {
  for (auto& [key, view] : host.nativeViews) {
    if (view->windowId == windowId && view->parentLabel.empty() && view->widget != nullptr) {
      out.push_back({view->widget, view->layer, view->sequence});
    }
  }
}

}  // namespace ui::host_gtk
