// Web views: one WebKitWebView per record, each with its own user content manager (the bridge
// script and its message handler), all in the Host's one WebKitWebContext, which serves the
// "orbel" scheme from the front-end folder and whose navigation decisions follow the policy.
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/host_gtk/asset_serving.h"
#include "ui/host_gtk/bridge_script.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/render_policy.h"

namespace ui::host_gtk {
namespace {

// Window 7 with label "main" gives "7:main". The id part is digits only, so the first colon ends
// it and two different pairs cannot share a key, even when a label holds a colon itself.
std::string keyOf(std::uint64_t windowId, std::string_view label) { return fmt::format("{}:{}", windowId, label); }

WebViewRecord* findRecord(Host& host, std::uint64_t windowId, std::string_view label) {
  const auto it = host.webViews.find(keyOf(windowId, label));
  return it == host.webViews.end() ? nullptr : it->second.get();
}

// Finds the record by widget identity, for callbacks that are registered with the Host as their
// data and get just the view from WebKit. The walk is linear, and null means that the view has no
// record in the map.
WebViewRecord* recordOfView(Host& host, WebKitWebView* view) {
  for (auto& [key, record] : host.webViews) {
    if (record->webView == view) return record.get();
  }
  return nullptr;
}

// An empty appOrigin stands for the default kAppOrigin. The returned view may point into the
// record, so it must not outlive the record or a change of appOrigin.
std::string_view appOriginOf(const WebViewRecord& record) {
  return record.appOrigin.empty() ? kAppOrigin : std::string_view(record.appOrigin);
}

// The one test for whether a URL belongs to the front end this view serves; message origins,
// navigation and asset requests all rest on it. A record whose sourceKind is not 2 has no assets,
// so its answer is false even for kAppOrigin. A view with an appOrigin of its own passes under
// both origins.
bool isOwnAssetOrigin(const WebViewRecord& record, std::string_view url) {
  if (record.sourceKind != 2) return false;
  const std::string origin = normalizeOrigin(url);
  return origin == kAppOrigin || origin == appOriginOf(record);
}

// Folds the two origins isOwnAssetOrigin accepts into one, so the bridge callback sees a front end
// under a single origin whichever of the two its page was loaded from.
std::string messageOrigin(const WebViewRecord& record, std::string_view url) {
  if (isOwnAssetOrigin(record, url)) return std::string(appOriginOf(record));
  return normalizeOrigin(url);
}

// Zero is a legal position but not a legal size. The finite tests matter because applyFrame casts
// these numbers to int, and neither infinity nor NaN has an int value.
bool validFrame(double x, double y, double width, double height) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && std::isfinite(width) && std::isfinite(height) &&
         width > 0 && height > 0;
}

// Places the widget inside the window's overlay according to the record. An unpinned view fills
// the overlay; a pinned one is held at the start corner and moved by its margins. It may be called
// again after any change to the frame.
void applyFrame(WebViewRecord& record) {
  if (record.webView == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(record.webView);
  if (!record.pinned) {
    // Resets every property the pinned branch sets, so no old margin or size remains. A size
    // request of -1 gives the widget its natural size back.
    gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_margin_start(widget, 0);
    gtk_widget_set_margin_top(widget, 0);
    gtk_widget_set_size_request(widget, -1, -1);
    return;
  }
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  // Adding 0.5 before the cast rounds to the nearest pixel, as the frame values are not negative:
  // 10.4 becomes 10 and 10.5 becomes 11.
  gtk_widget_set_margin_start(widget, static_cast<int>(record.x + 0.5));
  gtk_widget_set_margin_top(widget, static_cast<int>(record.y + 0.5));
  // A valid width may still round to nothing, 0.3 for instance becoming 0, so one pixel is the
  // floor.
  gtk_widget_set_size_request(widget, std::max(1, static_cast<int>(record.width + 0.5)),
                              std::max(1, static_cast<int>(record.height + 0.5)));
}

// Loads what the record describes: kind 0 is HTML text held in source, kind 2 an asset address
// worked out from the record, any other kind a plain URL. The record must be complete before the
// call, because the policy and scheme handlers read it while the load runs.
void navigateRecord(WebViewRecord& record) {
  if (record.webView == nullptr) return;
  if (record.sourceKind == 0) {
    // With no base address the document counts as about:blank, which navigationAllowed lets
    // through by its "about:" rule.
    webkit_web_view_load_html(record.webView, record.source.c_str(), nullptr);
  } else if (record.sourceKind == 2) {
    const std::string url = resolveAssetUrl(record.url, record.appOrigin, record.entryDocument);
    webkit_web_view_load_uri(record.webView, url.c_str());
  } else {
    webkit_web_view_load_uri(record.webView, record.url.empty() ? "about:blank" : record.url.c_str());
  }
}

// Lets a child view use the main view's assets when its URL lies in the main view's application
// origin. Otherwise the record stays as it was, so callers set sourceKind to 1 beforehand. The
// values are copied: a later load into the main view does not reach children that already exist.
void inheritAssets(Host& host, WebViewRecord& record) {
  WebViewRecord* main = findRecord(host, record.windowId, "main");
  if (main == nullptr || main->sourceKind != 2 || normalizeOrigin(record.url) != appOriginOf(*main)) return;
  record.sourceKind = 2;
  record.assetRoot = main->assetRoot;
  record.entryDocument = main->entryDocument;
  record.appOrigin = main->appOrigin;
  record.spaFallback = main->spaFallback;
}

// ---- signal handlers ----

void onBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<WebViewRecord*>(data);
  Host& host = *record->host;
  if (host.bridgeCallback == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;  // strings only
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  // Only the view's own bridge script knows the token; anything else is some frame's post.
  if (!message.starts_with(record->senderToken)) return;
  // Strips the token so the application never sees it: with 32 digits in front, a message of 40
  // characters leaves a payload of 8.
  message.erase(0, record->senderToken.size());
  // The origin comes from the address the view shows now, not from anything the message says. The
  // address may be null before a first load, hence the empty string.
  const gchar* uri = webkit_web_view_get_uri(record->webView);
  const std::string origin = messageOrigin(*record, uri != nullptr ? uri : "");
  // A copy, so that the label handed over does not depend on the record, which the callback may
  // destroy by closing this very view.
  const std::string label = record->label;
  host.bridgeCallback(host.bridgeContext, record->windowId, textOf(label), textOf(message), textOf(origin));
}

// The drag message carries no payload, so the whole text must equal the token, where the bridge
// asks just for a prefix.
void onWindowDragMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* record = static_cast<WebViewRecord*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Compared before g_free, as text is gone afterwards; the result is kept in a bool so that the
  // string is released on both outcomes.
  const bool own = text != nullptr && record->senderToken == text;
  g_free(text);
  if (own) beginWindowDrag(record->host, record->windowId);
}

// An opener set on the Host replaces the desktop's default application. A failed launch is dropped
// silently: the navigation is refused either way and the page is not told.
void openExternal(Host& host, const std::string& url) {
  if (host.externalOpener) {
    host.externalOpener(url);
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

// The order is own assets, then blank and "about:" addresses, then the application's patterns. The
// view's own front end therefore needs no pattern. A null record merely skips the first test.
bool navigationAllowed(Host& host, WebViewRecord* record, const std::string& uri) {
  if (record != nullptr && isOwnAssetOrigin(*record, uri)) return true;
  if (uri.empty() || uri.starts_with("about:")) return true;
  return matchesPatternList(host.allowedNavigation, uri);
}

// Decides on navigations and new windows. Returning TRUE tells WebKit that the decision was taken
// here, so each path after the response check must call use or ignore exactly once.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // Responses are left to WebKit's default handling. This must come before the cast below, since a
  // response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* host = static_cast<Host*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  const bool allowed = navigationAllowed(*host, recordOfView(*host, view), uri);
  // A page never opens a window of its own; an allowed new-window action is dropped too.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Reached by refused addresses and by allowed new-window actions; just the refused ones can go
  // to the external opener, and then only in mode 1 with a matching pattern. An allowed link that
  // asks for a new window is neither opened nor handed outside.
  if (!allowed && host->navigationMode == 1 && matchesPatternList(host->externalNavigation, uri)) {
    openExternal(*host, uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reports the focus and returns FALSE, so the event goes on to WebKit's own handler; stopping it
// here would keep the page from learning that it has the focus.
gboolean onViewFocus(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<WebViewRecord*>(data);
  HostEvent e{};
  e.type = HostEventType::viewFocused;
  e.windowId = record->windowId;
  e.viewLabel = textOf(record->label);
  raise(*record->host, e);
  return FALSE;
}

// WebKit asks for a drag's data as the drag enters; a URI list with local files marks the drag
// as a files drop. The data still goes on to WebKit.
void onDragData(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                gpointer user) {
  auto* record = static_cast<WebViewRecord*>(user);
  if (data == nullptr || gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  if (bytes == nullptr || length <= 0) return;
  // The context identifies the drag, so that takeDroppedPaths can tell whether a later drop
  // belongs to these paths. A new drag with a URI list overwrites both fields.
  record->dragContext = context;
  record->dragPaths = localPathsFromUriList(
      std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

// The local paths a drag's data carried, once its drop comes; empty when the drop is not that
// drag's or carried no local file.
std::string takeDroppedPaths(WebViewRecord& record, GdkDragContext* context) {
  if (record.dragContext != context || record.dragPaths.empty()) return {};
  std::string paths = std::move(record.dragPaths);
  // A moved-from string has an unspecified value. Clearing it makes sure that a second call finds
  // nothing and the same files are not reported twice.
  record.dragPaths.clear();
  record.dragContext = nullptr;
  return paths;
}

void raiseFilesDropped(WebViewRecord& record, const std::string& paths) {
  HostEvent e{};
  e.type = HostEventType::filesDropped;
  e.windowId = record.windowId;
  e.droppedPaths = textOf(paths);
  raise(*record.host, e);
}

// A drop of local files is the application's, not the page's.
gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer user) {
  auto* record = static_cast<WebViewRecord*>(user);
  const std::string paths = takeDroppedPaths(*record, context);
  if (paths.empty()) return FALSE;
  // Stopping the emission keeps WebKit's handler from also treating the files as dropped on the
  // page, which could navigate to them.
  g_signal_stop_emission_by_name(widget, "drag-drop");
  // TRUE reports success to the drag's source and FALSE asks it not to delete the originals. The
  // drag is finished before the event is raised, so it does not stay open while the application
  // handles the files.
  gtk_drag_finish(context, TRUE, FALSE, time);
  raiseFilesDropped(*record, paths);
  return TRUE;
}

void finishWithError(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Asset not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a request for the asset scheme. The scheme is registered on the context that all views
// share, so the handler itself must find out which view asks and serve it from that view's own
// asset folder.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<Host*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WebViewRecord* record = view != nullptr ? recordOfView(*host, view) : nullptr;
  const gchar* raw = webkit_uri_scheme_request_get_uri(request);
  const std::string uri = raw != nullptr ? raw : "";
  // Turns away a request with no known view and one from a view without assets, such as a child
  // showing an outside URL. The request must still be finished, or the page would wait for it
  // without end.
  if (record == nullptr || !isOwnAssetOrigin(*record, uri)) {
    finishWithError(request);
    return;
  }
  AssetResponse answer = readAsset(record->assetRoot, uri, record->entryDocument, record->spaFallback);
  const gsize length = answer.body.size();
  // g_bytes_new copies the body. WebKit reads the stream after this function has returned, when
  // answer no longer exists. Each object holds a reference to the one inside it, so the local
  // references can be dropped along the way.
  GBytes* bytes = g_bytes_new(answer.body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, answer.contentType.c_str());
  // The content type must also be a header, or fetch() in the page sees none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// 32 hex digits from the kernel's random source.
std::string makeSenderToken() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or deliver fewer bytes than asked for. The loop retries the
    // first and continues after the bytes it already has for the second.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // getrandom cannot fail this way on a running system; GLib's generator is the fallback.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the length does not vary
  // with the value.
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

// Takes a view apart and frees its record; an unknown key is ignored. It also cleans up after a
// failed createView, hence the null checks. The key may be the record's own string, because it is
// not read again after the lookup.
void destroyRecord(Host& host, const std::string& key) {
  const auto it = host.webViews.find(key);
  if (it == host.webViews.end()) return;
  WebViewRecord& record = *it->second;
  if (record.contentManager != nullptr) {
    // Handlers go first, since their data is the raw record pointer, which is dangling once the
    // record is erased.
    g_signal_handlers_disconnect_by_data(record.contentManager, &record);
    g_object_unref(record.contentManager);
  }
  if (record.webView != nullptr) {
    g_signal_handlers_disconnect_by_data(record.webView, &record);
    // The policy handler was connected with the Host as data, so it needs a disconnect of its own.
    // This precedes gtk_widget_destroy, during which the widget may still emit signals. The
    // context-menu handler carries no data and can stay.
    g_signal_handlers_disconnect_by_data(record.webView, &host);
    gtk_widget_destroy(GTK_WIDGET(record.webView));
    // Gives back the reference createView took with g_object_ref_sink; destroying the widget does
    // not release it.
    g_object_unref(record.webView);
  }
  host.webViews.erase(it);
}

// Makes the WebKit objects of a record and puts the view into its window. False (and nothing
// left behind) when the window-drag support cannot be installed.
// The web view's own context menu offers a browser's items (Back, Forward, Stop, Reload, Open
// link, Inspect); a reload throws away the page's state. What stays are the items for the text
// under the pointer: cut, copy, paste, delete, select all, and the spelling and input-method
// items of an editable field. With none of them left, no menu shows.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return keepTextContextMenu(menu) ? FALSE : TRUE;
}

}  // namespace

// Reduces the menu to text items and returns whether any are left. For Back, separator, Copy,
// separator, Reload, separator, Inspect, the first separator goes because nothing precedes it, the
// second stays, the third goes because Reload was dropped between them, and the tail check removes
// the second. Copy remains and the result is true.
bool keepTextContextMenu(WebKitContextMenu* menu) {
  auto kept = [](WebKitContextMenuAction action) {
    switch (action) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        return true;
      default:
        return false;
    }
  };
  // Items are collected first and removed after the walk, because removing one changes the list
  // that the loop is following.
  std::vector<WebKitContextMenuItem*> dropped;
  bool lastWasSeparator = true;  // no separator leads the menu
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // A separator is dropped when the last kept item was one too, or when nothing has been kept
    // yet. Other items are judged by their stock action, so an item without a listed one falls
    // under the default and goes.
    if (separator ? lastWasSeparator : !kept(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
      continue;
    }
    lastWasSeparator = separator;
  }
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  // A separator left last goes too.
  const guint count = webkit_context_menu_get_n_items(menu);
  // One check is enough: the loop never keeps two separators in a row, so at most one can stand at
  // the end. The count must be tested first, as count - 1 on an unsigned zero would wrap around.
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

namespace {

// The record must already be in the host's map, because its address becomes the data of the signal
// handlers and has to stay put. On false the content manager is still in the record, and the
// caller has to run destroyRecord.
bool createView(Host& host, WindowEntry& window, WebViewRecord& record) {
  // Made before the scripts, which carry the token in their text. It belongs to the view, not to
  // the page, so it stays the same across navigations.
  record.senderToken = makeSenderToken();
  record.contentManager = webkit_user_content_manager_new();
  if (record.windowDrag) {
    if (!webkit_user_content_manager_register_script_message_handler(record.contentManager, "orbelWindowDrag")) {
      writeDiagnostic(fmt::format("durezi-zad: window-drag script registration failed for {}", record.key));
      host.runFailed = true;
      return false;
    }
    WebKitUserScript* script =
        webkit_user_script_new(dragAdapterScriptSource(record.senderToken).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.contentManager, script);
    webkit_user_script_unref(script);
    g_signal_connect(record.contentManager, "script-message-received::orbelWindowDrag",
                     G_CALLBACK(onWindowDragMessage), &record);
  }
  if (record.bridge) {
    // Injected at document start, so the bridge is there before the page's own scripts run, and
    // into the top frame only, so subframes are not given it.
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScriptSource(record.senderToken).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record.contentManager, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(record.contentManager, "orbel");
    g_signal_connect(record.contentManager, "script-message-received::orbel", G_CALLBACK(onBridgeMessage), &record);
  }
  // Context and content manager can be set only while the view is being constructed, so both are
  // passed as properties here, after the scripts have been added.
  record.webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.webContext,
                                                "user-content-manager", record.contentManager, nullptr));
  // A new widget has a floating reference. Sinking it gives the record a reference of its own, so
  // webView stays a valid pointer even after the container has let the widget go.
  g_object_ref_sink(record.webView);
  // Without a GPU, WebKit's own software drawing: compositing through a software GL costs the
  // web process seconds of CPU at every start and starts GL threads in this process too.
  static const bool softwareOnly = softwareRenderingOnly(readRenderEnvironment());
  if (softwareOnly) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(record.webView),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_web_view_set_zoom_level(record.webView, record.zoom);
  g_signal_connect(record.webView, "decide-policy", G_CALLBACK(onDecidePolicy), &host);
  g_signal_connect(record.webView, "focus-in-event", G_CALLBACK(onViewFocus), &record);
  g_signal_connect(record.webView, "drag-data-received", G_CALLBACK(onDragData), &record);
  g_signal_connect(record.webView, "drag-drop", G_CALLBACK(onDragDrop), &record);
  g_signal_connect(record.webView, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  GtkWidget* widget = GTK_WIDGET(record.webView);
  // The main view becomes the overlay's base child, beneath everything else; other views are
  // overlay children, which can be stacked and placed freely.
  if (record.label == "main") {
    gtk_container_add(GTK_CONTAINER(window.overlay), widget);
  } else {
    gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), widget);
  }
  applyFrame(record);
  gtk_widget_show(widget);
  return true;
}

}  // namespace

// Must run before the first view is created, as createView hands this context to each one.
void initWebContext(Host& host, std::string_view dataFolder) {
  // The web views' own storage (the page's local storage, caches) lives in the data folder the
  // application names, beside its other state; without one WebKit picks its default.
  if (!dataFolder.empty()) {
    const std::string data(dataFolder);
    const std::string cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    host.webContext = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    host.webContext = webkit_web_context_new();
  }
  // The Host is registered as raw data without a destroy notification, so it must live as long as
  // the context may still deliver requests.
  webkit_web_context_register_uri_scheme(host.webContext, std::string(kAssetScheme).c_str(), onSchemeRequest, &host,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(host.webContext);
  // Marked as secure so that pages from the scheme get the features browsers reserve for secure
  // origins, and below as CORS-enabled so that cross-origin requests to it are possible.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
}

// Keys are collected first, because destroyRecord erases from the map and would invalidate the
// iterator of a loop running over it.
void closeWindowWebViews(Host& host, std::uint64_t windowId) {
  std::vector<std::string> keys;
  for (auto& [key, record] : host.webViews) {
    if (record->windowId == windowId) keys.push_back(key);
  }
  for (const std::string& key : keys) destroyRecord(host, key);
}

// Starts again at the first entry each time, since the previous one has been erased; the loop ends
// because each pass removes one record.
void destroyAllWebViews(Host& host) {
  while (!host.webViews.empty()) destroyRecord(host, host.webViews.begin()->first);
}

// The child web views and the top-level native views share the overlay; the later in
// (layer, sequence) order draws in front. Views inside containers are ordered by their
// container (host_views.cpp).
void restackWindow(Host& host, std::uint64_t windowId) {
  WindowEntry* window = findWindow(host, windowId);
  if (window == nullptr || window->overlay == nullptr) return;
  std::vector<StackEntry> children;
  for (auto& [key, record] : host.webViews) {
    // The main view is the overlay's base child and has no place in this order; a record still
    // without a widget is left out as well.
    if (record->windowId == windowId && record->label != "main" && record->webView != nullptr) {
      children.push_back({GTK_WIDGET(record->webView), record->layer, record->creationSequence});
    }
  }
  nativeViewStackEntries(host, windowId, children);
  std::sort(children.begin(), children.end(), [](const StackEntry& a, const StackEntry& b) {
    return a.layer != b.layer ? a.layer < b.layer : a.sequence < b.sequence;
  });
  int index = 0;
  for (const StackEntry& entry : children) {
    gtk_overlay_reorder_overlay(GTK_OVERLAY(window->overlay), entry.widget, index++);
  }
}

WebViewRecord* findWebViewRecord(Host& host, std::uint64_t windowId, std::string_view label) {
  return findRecord(host, windowId, label);
}

// Returns 1 when the load has begun, 0 when there is no such window or the view could not be made,
// and -1 for a transparent window. A second call reuses the existing view and merely points it at
// the new source.
int loadWebViewIntoWindow(Host* host, std::uint64_t windowId, const WebViewSource& source) {
  WindowEntry* window = host != nullptr ? findWindow(*host, windowId) : nullptr;
  if (window == nullptr || window->window == nullptr) return 0;
  if (window->transparent) return -1;
  WebViewRecord* record = findRecord(*host, windowId, "main");
  const bool created = record == nullptr;
  if (created) {
    auto fresh = std::make_unique<WebViewRecord>();
    fresh->host = host;
    fresh->viewId = host->nextWebViewId++;
    fresh->windowId = windowId;
    fresh->key = keyOf(windowId, "main");
    fresh->label = "main";
    fresh->bridge = true;
    // Read at creation only, because createView installs the drag script once; a later load into
    // the same view keeps this choice.
    fresh->windowDrag = window->webViewWindowDrag;
    record = fresh.get();
    // Only the owning pointer moves into the map. The record itself stays where it is on the heap,
    // so the raw pointer taken just before remains valid.
    host->webViews.emplace(fresh->key, std::move(fresh));
  }
  // Kind 3 is treated as kind 0, so source is loaded as HTML text.
  record->sourceKind = source.sourceKind == 3 ? 0 : source.sourceKind;
  record->source = source.source;
  // Empty unless the kind is 1. For kind 2, navigateRecord then has just the origin and the entry
  // document to build the address from.
  record->url = record->sourceKind == 1 ? std::string(source.source) : std::string();
  record->assetRoot = source.assetRoot;
  record->entryDocument = source.entryDocument;
  record->appOrigin = source.appOrigin;
  record->spaFallback = source.spaFallback;
  if (created && !createView(*host, *window, *record)) {
    destroyRecord(*host, record->key);
    return 0;
  }
  navigateRecord(*record);
  raiseWindowEvent(*window, HostEventType::windowFrame);
  return 1;
}

// Adds a child view with a fixed frame. The arguments and the window are checked before anything
// is created, so a refusal changes nothing; a label already in use in the window is refused too,
// and the existing view is left alone.
bool createWebViewHost(Host* host, const ChildWebViewOptions& options) {
  if (host == nullptr || options.label.empty() || options.url.empty()) return false;
  if (!validFrame(options.x, options.y, options.width, options.height)) return false;
  WindowEntry* window = findWindow(*host, options.windowId);
  if (window == nullptr || window->window == nullptr || window->transparent) return false;
  if (findRecord(*host, options.windowId, options.label) != nullptr) return false;
  auto record = std::make_unique<WebViewRecord>();
  record->host = host;
  record->viewId = host->nextWebViewId++;
  record->windowId = options.windowId;
  record->key = keyOf(options.windowId, options.label);
  record->label = options.label;
  record->url = options.url;
  record->sourceKind = 1;
  record->x = options.x;
  record->y = options.y;
  record->width = options.width;
  record->height = options.height;
  record->layer = options.layer;
  record->creationSequence = host->creationSequence++;
  record->transparent = options.transparent;
  record->bridge = options.bridge;
  record->windowDrag = options.windowDrag;
  record->pinned = true;
  inheritAssets(*host, *record);
  // Taken before the move: the unique_ptr is null afterwards, but the object it owned keeps its
  // address.
  WebViewRecord& ref = *record;
  host->webViews.emplace(ref.key, std::move(record));
  if (!createView(*host, *window, ref)) {
    destroyRecord(*host, ref.key);
    return false;
  }
  // Comes after createView, because restackWindow skips records without a widget, and before the
  // load, so the view is in its place in the stack when the page starts.
  restackWindow(*host, options.windowId);
  navigateRecord(ref);
  return true;
}

// Sets pinned as well, so a main view moved this way leaves its filling layout and takes the given
// frame. An invalid frame is refused before the record is touched.
bool moveChildWebView(Host* host, std::uint64_t windowId, std::string_view label, double x, double y, double width,
                      double height) {
  if (host == nullptr || !validFrame(x, y, width, height)) return false;
  WebViewRecord* record = findRecord(*host, windowId, label);
  if (record == nullptr) return false;
  record->x = x;
  record->y = y;
  record->width = width;
  record->height = height;
  record->pinned = true;
  applyFrame(*record);
  return true;
}

bool navigateChildWebView(Host* host, std::uint64_t windowId, std::string_view label, std::string_view url) {
  if (host == nullptr || label.empty() || url.empty()) return false;
  WebViewRecord* record = findRecord(*host, windowId, label);
  if (record == nullptr) return false;
  record->url = url;
  // Back to a plain URL first; inheritAssets then raises it to 2 only if the new address is in the
  // application's origin. A child that leaves that origin thus loses its access to the assets.
  record->sourceKind = 1;
  inheritAssets(*host, *record);
  navigateRecord(*record);
  return true;
}

bool zoomChildWebView(Host* host, std::uint64_t windowId, std::string_view label, double zoom) {
  // Written as a negated range so that NaN is refused too: its comparisons are false, which makes
  // the whole condition true. 0.25 and 5.0 themselves are accepted.
  if (host == nullptr || label == "main" || !(zoom >= 0.25 && zoom <= 5.0)) return false;
  WebViewRecord* record = findRecord(*host, windowId, label);
  if (record == nullptr) return false;
  record->zoom = zoom;
  if (record->webView != nullptr) webkit_web_view_set_zoom_level(record->webView, zoom);
  return true;
}

bool layerChildWebView(Host* host, std::uint64_t windowId, std::string_view label, std::int32_t layer) {
  if (host == nullptr || label.empty()) return false;
  WebViewRecord* record = findRecord(*host, windowId, label);
  if (record == nullptr) return false;
  record->layer = layer;
  restackWindow(*host, windowId);
  return true;
}

// The main view cannot be closed on its own; it goes when closeWindowWebViews or
// destroyAllWebViews removes its record.
bool closeChildWebView(Host* host, std::uint64_t windowId, std::string_view label) {
  if (host == nullptr || label == "main") return false;
  WebViewRecord* record = findRecord(*host, windowId, label);
  if (record == nullptr) return false;
  destroyRecord(*host, record->key);
  return true;
}

// A null callback switches delivery off: onBridgeMessage then drops messages instead of storing
// them, so those sent before a callback is set do not arrive later.
void setBridgeCallback(Host* host, BridgeCallback callback, void* userData) {
  if (host == nullptr) return;
  host->bridgeCallback = callback;
  host->bridgeContext = userData;
}

void executeCompletionScript(Host* host, std::uint64_t windowId, std::string_view label, std::string_view reply) {
  WebViewRecord* record = host != nullptr ? findRecord(*host, windowId, label) : nullptr;
  if (record == nullptr || record->webView == nullptr) return;
  // A long reply (a snapshot chunk is about 350 KB) goes to the page as a string argument that
  // the page reads with JSON.parse: the engine reads JSON several times faster than it parses the
  // same text as a script, and the function's body stays one text its code cache keeps. A short
  // reply that may name a "__proto__" member goes so too, so that the member arrives as one.
  // Only UTF-8 can travel as a string argument, and only a reply JSON.parse reads as the script
  // does may; any other is evaluated as a script, as a short one is. The web view keeps the order
  // of the calls, so replies and events still arrive as sent.
  //
  // The web view drops a script that is not UTF-8 without running it, so a reply that is not
  // (a handler's result may carry any byte past ASCII) is first made UTF-8, each byte of it that
  // is not read as U+FFFD, rather than left never to arrive.
  gchar* mended = nullptr;
  if (!isWebText(reply)) {
    mended = g_utf8_make_valid(reply.data(), static_cast<gssize>(reply.size()));
    // From here reply points into mended, which therefore must not be freed before the last use of
    // reply on either path. The length can grow: a stray byte becomes the three bytes of U+FFFD,
    // so "a", 0xFF, "b" goes from 3 bytes to 5.
    reply = mended;
  }
  const bool utf8 = mended == nullptr || g_utf8_validate(reply.data(), static_cast<gssize>(reply.size()), nullptr);
  if (deliversAsParsedArgument(reply) && utf8) {
    // The serialised form of a GVariant string: its bytes and a NUL.
    auto* bytes = static_cast<char*>(g_malloc(reply.size() + 1));
    std::memcpy(bytes, reply.data(), reply.size());
    bytes[reply.size()] = '\0';
    // The size counts the terminator, so a reply of 5 bytes passes 6. TRUE tells GLib that the
    // bytes are already in proper form and need no check, which is why UTF-8 is required above.
    // The variant now owns the buffer and frees it through g_free.
    GVariant* text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, bytes, reply.size() + 1, TRUE, g_free, bytes);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "reply", text);
    // The builder took over the floating text value. Sinking the dictionary makes it this
    // function's own reference, which is released after the call.
    GVariant* dictionary = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(record->webView, kParsedReplyBody.data(),
                                                   static_cast<gssize>(kParsedReplyBody.size()), dictionary, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(dictionary);
    g_free(mended);
    return;
  }
  const std::string script = completionScript(reply);
  g_free(mended);
  webkit_web_view_evaluate_javascript(record->webView, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Sends one event to the views of a window that have a bridge, the main view included. The script
// is built once and reused, since it does not depend on the view.
void executeEmitScript(Host* host, std::uint64_t windowId, std::string_view name, std::string_view detail) {
  if (host == nullptr || name.empty()) return;
  const std::string script = emitScript(name, detail);
  for (auto& [key, record] : host->webViews) {
    if (record->windowId != windowId || !record->bridge || record->webView == nullptr) continue;
    webkit_web_view_evaluate_javascript(record->webView, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// Replaces both lists and the mode as a whole. onDecidePolicy reads them at each decision, so the
// change counts from the next navigation and leaves pages already shown alone.
void storeNavigationPolicy(Host* host, std::string_view allowed, std::string_view external, std::int32_t mode) {
  if (host == nullptr) return;
  host->allowedNavigation = splitPatternList(allowed);
  host->externalNavigation = splitPatternList(external);
  host->navigationMode = mode;
}

// An empty opener restores the launch through the desktop, as openExternal tests it before use.
void setExternalOpenerForTesting(Host* host, ExternalOpener opener) {
  if (host != nullptr) host->externalOpener = std::move(opener);
}

namespace {

// Lives on the stack of the waiting function while an asynchronous WebKit call fills it. The wait
// loop watches done alone, so a callback has to set it on failure too, and last.
struct PendingAnswer {
  bool done = false;
  bool ok = false;
  std::string value;
};

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<PendingAnswer*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A null value means that the script failed or threw; ok then stays false and the caller gets no
  // value. A result without a JSON form is reported as "null" instead.
  if (value != nullptr) {
    gchar* json = jsc_value_to_json(value, 0);
    answer->ok = true;
    answer->value = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  g_clear_error(&error);
  answer->done = true;
}

// Cairo delivers the PNG in pieces, so they are appended; the closure is the value string of the
// PendingAnswer.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<PendingAnswer*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface != nullptr) {
    answer->ok = cairo_surface_write_to_png_stream(surface, appendPng, &answer->value) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
  }
  g_clear_error(&error);
  answer->done = true;
}

}  // namespace

std::optional<std::string> evaluateScriptForTesting(Host* host, std::uint64_t windowId, std::string_view label,
                                                    std::string_view script) {
  WebViewRecord* record = host != nullptr ? findRecord(*host, windowId, label) : nullptr;
  if (record == nullptr || record->webView == nullptr) return std::nullopt;
  PendingAnswer answer;
  WebKitWebView* view = record->webView;
  // The loop below dispatches arbitrary events, and one of them may close this view and free its
  // record. The extra reference keeps the view alive until the answer is in, and record is not
  // used after this point.
  g_object_ref(view);
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, onEvaluated, &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(view);
  if (!answer.ok) return std::nullopt;
  return answer.value;
}

// Goes through the same parsing, taking and raising steps as a real drop, without any GTK drag. A
// path that cannot become a URI, a relative one for instance, makes it return false before the
// record is changed.
bool dropFilesForTesting(Host* host, std::uint64_t windowId, std::span<const std::string> paths) {
  WebViewRecord* record = host != nullptr ? findRecord(*host, windowId, "main") : nullptr;
  if (record == nullptr || record->webView == nullptr || paths.empty()) return false;
  // The URI list a file manager's drag carries, read as the drag's data is read.
  std::string uriList;
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return false;
    uriList += uri;
    uriList += "\r\n";
    g_free(uri);
  }
  // Set to null to match the null context passed to takeDroppedPaths, which returns paths only
  // when the two are equal.
  record->dragContext = nullptr;
  record->dragPaths = localPathsFromUriList(uriList);
  const std::string dropped = takeDroppedPaths(*record, nullptr);
  if (dropped.empty()) return false;
  raiseFilesDropped(*record, dropped);
  return true;
}

// Returns the visible part of the view as PNG bytes, or an empty string when there is no view or
// the snapshot fails. It waits and holds the view in the same way as evaluateScriptForTesting.
std::string snapshotWebViewForTesting(Host* host, std::uint64_t windowId, std::string_view label) {
  WebViewRecord* record = host != nullptr ? findRecord(*host, windowId, label) : nullptr;
  if (record == nullptr || record->webView == nullptr) return {};
  PendingAnswer answer;
  WebKitWebView* view = record->webView;
  g_object_ref(view);
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               onSnapshot, &answer);
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(view);
  return answer.ok ? answer.value : std::string();
}

}  // namespace ui::host_gtk
