// Scenarios "page-...": the page a user lives in, in the real window: the page's own title bar
// maximises and restores the GTK window (the page's state following the window's), and the
// window's size comes back after a restart.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/json/parse.h"
#include "tests/e2e/workbench/scenario_steps.h"
#include "ui/host_gtk/fake_desktop_services.h"

// Last: the X11 headers' macros would otherwise reach the headers above.
#include <gdk/gdkx.h>

namespace orvane_e2e {

namespace {

// The test's own window manager, as far as maximising goes: the X server of the test has none,
// so a request to change a window's _NET_WM_STATE (the client message GDK sends to the root
// window for the target window) is answered here the way a manager answers it, by writing the
// window's _NET_WM_STATE property, which GDK reads back as the window's state.
struct StateManager {
  bool started = false;
  int answered = 0;

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<StateManager*>(data);
    const XEvent* x = static_cast<const XEvent*>(raw);
    if (x->type != ClientMessage) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    if (x->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE"))
      return GDK_FILTER_CONTINUE;
    const Atom vert = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_MAXIMIZED_VERT");
    const Atom horz = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_MAXIMIZED_HORZ");
    const long action = x->xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
    const auto first = static_cast<Atom>(x->xclient.data.l[1]);
    if (first != vert && first != horz) return GDK_FILTER_CONTINUE;
    GdkWindow* target = gdk_x11_window_lookup_for_display(display, x->xclient.window);
    if (target == nullptr) return GDK_FILTER_CONTINUE;
    const bool now = (gdk_window_get_state(target) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool want = action == 2 ? !now : action == 1;
    GdkAtom atoms[2] = {gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"),
                        gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ")};
    gdk_property_change(target, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"), 32,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(atoms), want ? 2 : 0);
    ++self->answered;
    return GDK_FILTER_REMOVE;
  }

  void start() {
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    // Every window's events: the message names the target window, not the root.
    gdk_window_add_filter(nullptr, &StateManager::filter, this);
    started = true;
  }

  ~StateManager() {
    if (started) gdk_window_remove_filter(nullptr, &StateManager::filter, this);
  }
};

bool maximised(GtkWindow* w) { return gtk_window_is_maximized(w) != FALSE; }

// The page's maximise button maximises the GTK window and restores it; the page's button says
// which it will do next, as the window's real state is.
bool maximiseFollowsTheWindow(PageDriver& page) {
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  StateManager manager;
  manager.start();
  if (gtk_window_get_decorated(window) && gtk_window_get_titlebar(window) == nullptr) {
    page.fail("the window has the manager's title bar as well as the page's");
    return false;
  }
  for (bool want : {true, false}) {
    if (!page.click("[data-chrome=toggle_maximize]")) return false;
    for (int i = 0; i < 100 && maximised(window) != want; ++i) page.pump(50);
    if (maximised(window) != want) {
      page.fail(std::string("the title bar's button did not ") + (want ? "maximise" : "restore") + " the window (" +
                std::to_string(manager.answered) + " state requests seen; the page says " +
                page.text("[data-reason-for=chrome]").value_or("nothing") + ")");
      return false;
    }
    const std::string label = want ? "Restore" : "Maximise";
    if (!page.waitFor("document.querySelector('[data-chrome=toggle_maximize]').getAttribute('aria-label') === '" + label + "'",
                      10'000, "the page's maximise button to follow the window"))
      return false;
  }
  // A state the window manager sets by itself (not through the page) is what the page reads.
  gtk_window_maximize(window);
  for (int i = 0; i < 100 && !maximised(window); ++i) page.pump(50);
  auto reply = page.invoke("orvane.host.windowChrome.connect", "{}");
  if (!reply || reply->find("\"maximized\":true") == std::string::npos) {
    page.fail("the chrome document does not say the window is maximised: " + reply.value_or(page.failure()));
    return false;
  }
  gtk_window_unmaximize(window);
  for (int i = 0; i < 100 && maximised(window); ++i) page.pump(50);
  return true;
}

constexpr int kKeptWidth = 1100, kKeptHeight = 720;

// The window is made 1100x720 as a user would drag it; the application saves its frame.
bool resizeTheWindow(PageDriver& page) {
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  gtk_window_resize(window, kKeptWidth, kKeptHeight);
  int w = 0, h = 0;
  for (int i = 0; i < 100; ++i) {
    gtk_window_get_size(window, &w, &h);
    if (w == kKeptWidth && h == kKeptHeight) break;
    page.pump(50);
  }
  if (w != kKeptWidth || h != kKeptHeight) {
    page.fail("the window did not take 1100x720 (it is " + std::to_string(w) + "x" + std::to_string(h) + ")");
    return false;
  }
  page.pump(500);
  return true;
}

// After a restart the window has the size it was left at.
bool sizeCameBack(PageDriver& page) {
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  if (w != kKeptWidth || h != kKeptHeight) {
    page.fail("the window came back at " + std::to_string(w) + "x" + std::to_string(h) + ", not 1100x720");
    return false;
  }
  return true;
}

// The window is made 1100x720 and then maximised through the page's title bar; the application
// is then closed with the window maximised.
bool leaveTheWindowMaximised(PageDriver& page) {
  if (!resizeTheWindow(page)) return false;
  GtkWindow* window = mainWindow();
  StateManager manager;
  manager.start();
  if (!page.click("[data-chrome=toggle_maximize]")) return false;
  for (int i = 0; i < 100 && !maximised(window); ++i) page.pump(50);
  if (!maximised(window)) {
    page.fail("the title bar's button did not maximise the window");
    return false;
  }
  page.pump(500);
  return true;
}

// After a restart the window is maximised again, the page's button offers to restore it, and
// restoring it gives back the size it had before it was maximised.
bool maximisedCameBack(PageDriver& page) {
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  if (!maximised(window)) {
    page.fail("the window closed maximised came back not maximised");
    return false;
  }
  // The page's button follows the chrome document the page holds.
  if (!page.waitFor("document.querySelector('[data-chrome=toggle_maximize]').getAttribute('aria-label') === 'Restore'",
                    10'000, "the page's maximise button to offer a restore"))
    return false;
  StateManager manager;
  manager.start();
  if (!page.click("[data-chrome=toggle_maximize]")) return false;
  for (int i = 0; i < 100 && maximised(window); ++i) page.pump(50);
  if (maximised(window)) {
    page.fail("the title bar's button did not restore the window (" + std::to_string(manager.answered) +
              " state requests seen; the page says " + page.text("[data-reason-for=chrome]").value_or("nothing") + ")");
    return false;
  }
  if (!sizeCameBack(page)) return false;
  // Last: a chrome document of the driver's own makes the page's older.
  auto reply = page.invoke("orvane.host.windowChrome.connect", "{}");
  if (!reply || reply->find("\"maximized\":false") == std::string::npos) {
    page.fail("the chrome document does not say the window is restored: " + reply.value_or(page.failure()));
    return false;
  }
  return true;
}

// Where the scenario's pictures go: ORVANE_E2E_SHOTS when set (the README's pictures are made
// so), else the session's root, which goes with the session.
std::string shotPath(const std::string& name) {
  const char* dir = std::getenv("ORVANE_E2E_SHOTS");
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : root != nullptr ? root : ".";
  return folder + "/" + name + ".png";
}

// An empty state root: the main screen says to add a model, and its button opens the models page.
bool firstStartSaysWhatToDo(PageDriver& page) {
  if (!page.waitFor("document.querySelector('[data-hint=first-start]')", 30'000, "the first-start hint")) return false;
  const std::string hint = page.text("[data-hint=first-start]").value_or("");
  if (hint.find("Add a model in Settings to start") == std::string::npos) {
    page.fail("the first-start hint says " + hint);
    return false;
  }
  page.pump(300);
  if (!writePng(page, shotPath("first-start"))) return false;
  if (!page.click("[data-action='first-start.models']")) return false;
  return page.waitFor("document.querySelector('[data-settings-page=models]')", 10'000, "the models page from the hint");
}

// One turn with two model texts and two tool calls, drawn in the order they came: the first
// text, the Write, the second text, the Bash; the new file's diff is headed /dev/null.
bool turnInOrder(PageDriver& page, const ScenarioOptions& o) {
  OwnProvider own;
  if (!own.start(page, o, "@WORKSPACE@", o.workspace)) return false;
  ScenarioOptions mine = o;
  mine.providerUrl = own.endpoint;
  if (!seedModels(page, mine)) return false;
  if (!runAllowingOnce(page, mine, "Create hello.py that prints a greeting, then run it.")) {
    // What each request to the provider carried, to say which turn stopped.
    std::string seen;
    std::istringstream lines(readFile(own.log));
    for (std::string line; std::getline(lines, line);)
      seen += std::string(" [") + (line.find("tool_result") != std::string::npos ? "tool_result" : "first") +
              (line.find("RAN-OK") != std::string::npos ? " ran" : "") + (line.find("\"path\"") != std::string::npos ? "" : "") + " " +
              std::to_string(line.size()) + "]";
    page.fail(page.failure() + " (the provider's requests:" + seen + "; the snapshot banner: " +
              page.text("[data-banner=snapshot]").value_or("none") + ")");
    return false;
  }
  auto order = stringValue(page.eval(
      "JSON.stringify([...document.querySelectorAll('.run [data-item=commentary], .run [data-tool-name]')].map(e => "
      "e.dataset.toolName ? 'tool:' + e.dataset.toolName : 'text:' + e.textContent.trim()))"));
  const std::string want = "[\"text:I'll write hello.py first.\",\"tool:Write\",\"text:The file is written. Now I'll run it.\",\"tool:Bash\"]";
  if (!order || *order != want) {
    page.fail("the turn is drawn as " + order.value_or("nothing") + ", not " + want + " (the Run ended " +
              page.text(".run .outcome").value_or("?") + " " + page.text(".run .failure-reason").value_or("") + "; tool: " +
              page.text(".run [data-tool-name]").value_or("") + ")");
    return false;
  }
  if (!page.click(".run [data-tool-name=Bash] .tool-head")) return false;
  page.pump(300);
  if (!writePng(page, shotPath("turn-with-tools"))) return false;
  if (!page.click(".run [data-file-change] [data-action=diff]")) return false;
  if (!page.waitFor("document.querySelector('[data-diff] [data-diff-line]')", 10'000, "the diff")) return false;
  const std::string first = page.text("[data-diff] [data-diff-line]").value_or("");
  if (first.rfind("--- /dev/null", 0) != 0) {
    page.fail("the new file's diff starts " + first);
    return false;
  }
  (void)page.eval("document.querySelector('[data-diff]').scrollIntoView(), true");
  page.pump(300);
  if (!writePng(page, shotPath("diff"))) return false;
  if (!openSettings(page, "models")) return false;
  page.pump(300);
  if (!writePng(page, shotPath("settings-models"))) return false;
  return closeSettings(page);
}

// How the open task's last Run is drawn: its commentary and tool calls in page order, as
// "text:..." and "tool:<name>".
std::optional<std::string> drawnTurn(PageDriver& page) {
  return stringValue(page.eval(
      "JSON.stringify([...document.querySelectorAll('.run [data-item=commentary], .run [data-tool-name]')].map(e => "
      "e.dataset.toolName ? 'tool:' + e.dataset.toolName : 'text:' + e.textContent.trim()))"));
}

// The turn of page_order.json: one model step writes two files after its text, the next one
// says so and runs the first; the answer follows.
const std::string kOrderedTurn =
    "[\"text:I'll write hello.py and notes.txt first.\",\"tool:Write\",\"tool:Write\","
    "\"text:Both are written. Now I'll run hello.py.\",\"tool:Bash\"]";

// The turn is played and drawn in the order it came while the page watched it.
bool orderWhileWatched(PageDriver& page, const ScenarioOptions& o) {
  OwnProvider own;
  if (!own.start(page, o, "@WORKSPACE@", o.workspace)) return false;
  ScenarioOptions mine = o;
  mine.providerUrl = own.endpoint;
  if (!seedModels(page, mine)) return false;
  if (!runAllowingOnce(page, mine, "Write hello.py and notes.txt, then run hello.py.")) return false;
  const auto order = drawnTurn(page);
  if (!order || *order != kOrderedTurn) {
    page.fail("while watched, the turn is drawn as " + order.value_or("nothing") + ", not " + kOrderedTurn);
    return false;
  }
  return true;
}

// After a restart the same task's turn, which the page did not watch this time, is drawn in the
// same order.
bool orderAfterRestart(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.waitFor("!!document.querySelector('.task[data-task-id] .task-open')", 30'000, "the task in the list")) return false;
  if (!page.click(".task[data-task-id] .task-open")) return false;
  if (!page.waitFor("!!document.querySelector('.run[data-run-phase] .outcome')", 30'000, "the restored Run")) return false;
  const auto order = drawnTurn(page);
  if (!order || *order != kOrderedTurn) {
    page.fail("after a restart, the turn is drawn as " + order.value_or("nothing") + ", not " + kOrderedTurn);
    return false;
  }
  return true;
}

// What another program leaves on the X clipboard, served from this process until the scenario
// ends: a picture's bytes alone (image/png, as a screenshot tool copies one), or a picture file
// as a file manager copies it (the file's address as text/uri-list and as GNOME's copied-files
// target, its path as text). The picture is a 24x16 PNG made here; the file lies in the
// session's folder. With copiedFolder set, the file manager's copy is of that folder instead.
struct ClipboardOffer {
  bool asFile = false;
  std::string copiedFolder;
  std::string path, uri, png;
  static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) {
    auto* me = static_cast<ClipboardOffer*>(self);
    if (info == 3) {
      gtk_selection_data_set_text(data, me->path.c_str(), -1);
      return;
    }
    const std::string value = info == 0 ? me->png : info == 1 ? me->uri + "\r\n" : "copy\n" + me->uri;
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(value.data()),
                           static_cast<gint>(value.size()));
  }
  static void clear(GtkClipboard*, gpointer) {}
  bool offer(const std::string& folder) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 24, 16);
    if (pixbuf == nullptr) return false;
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* bytes = nullptr;
    gsize length = 0;
    bool made = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &length, "png", nullptr, nullptr) != FALSE;
    if (made) png.assign(bytes, length);
    g_free(bytes);
    if (made && asFile && !copiedFolder.empty()) {
      made = std::filesystem::create_directories(copiedFolder);
    } else if (made && asFile) {
      path = folder + "/copied-picture.png";
      made = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != FALSE;
    }
    g_object_unref(pixbuf);
    if (!made) return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!asFile) {
      static const GtkTargetEntry picture[] = {{const_cast<gchar*>("image/png"), 0, 0}};
      return gtk_clipboard_set_with_data(clipboard, picture, 1, &ClipboardOffer::get, &ClipboardOffer::clear, this) != FALSE;
    }
    gchar* u = g_filename_to_uri(copiedFolder.empty() ? path.c_str() : copiedFolder.c_str(), nullptr, nullptr);
    if (u == nullptr) return false;
    uri = u;
    g_free(u);
    static const GtkTargetEntry file[] = {{const_cast<gchar*>("text/uri-list"), 0, 1},
                                          {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 2},
                                          {const_cast<gchar*>("UTF8_STRING"), 0, 3}};
    return gtk_clipboard_set_with_data(clipboard, file, 3, &ClipboardOffer::get, &ClipboardOffer::clear, this) != FALSE;
  }
  ~ClipboardOffer() {
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!path.empty()) std::remove(path.c_str());
    if (!copiedFolder.empty()) std::remove(copiedFolder.c_str());
  }
};

// The web view widget inside the window (the first widget of WebKit's view type).
GtkWidget* webViewIn(GtkWidget* widget) {
  if (std::string_view(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = webViewIn(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Ctrl+V pressed and released on the web view, as the keyboard gives it.
void pressControlV(GtkWidget* view) {
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_v, &keys, &count) && count > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = GDK_CONTROL_MASK;
    event->key.keyval = GDK_KEY_v;
    event->key.hardware_keycode = code;
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// True when a logged request to the model holds, in one user message, the prompt and a PNG
// image block.
bool requestCarriesPicture(const ScenarioOptions& o, const std::string& prompt) {
  namespace json = platform::json;
  std::istringstream in(requestLog(o));
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) continue;
    for (const json::Value& message : *body->find("messages")->asArray()) {
      const json::Value* content = message.find("content");
      if (str(message.find("role")) != "user" || content == nullptr || content->asArray() == nullptr) continue;
      bool asked = false, picture = false;
      for (const json::Value& block : *content->asArray()) {
        const json::Value* source = block.find("source");
        picture = picture || (str(block.find("type")) == "image" && source != nullptr &&
                              str(source->find("media_type")) == "image/png" &&
                              str(source->find("data")).starts_with("iVBORw0KGgo"));
        asked = asked || str(block.find("text")).find(prompt) != std::string::npos;
      }
      if (asked && picture) return true;
    }
  }
  return false;
}

// A folder a file manager copied, pasted into the composer, is refused once with its reason
// beside Attach (no chip, nothing typed in); the next thing the user does takes the reason away.
bool pastedFolderSaysWhyOnce(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o) || !chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("!!document.querySelector('[data-action=attach]')", 20'000, "the composer to take attachments")) return false;
  GtkWindow* window = mainWindow();
  GtkWidget* view = window != nullptr ? webViewIn(GTK_WIDGET(window)) : nullptr;
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  ClipboardOffer clip;
  clip.asFile = true;
  if (root != nullptr) clip.copiedFolder = std::string(root) + "/copied-folder";
  if (view == nullptr || root == nullptr || !clip.offer(root)) {
    page.fail("no web view, or the test could not put a folder on the clipboard");
    return false;
  }
  gtk_window_present(window);
  gtk_widget_grab_focus(view);
  if (!page.eval("document.querySelector('textarea[data-input=prompt]').focus(), true")) return false;
  page.pump(200);
  pressControlV(view);
  const std::string reason = "document.querySelector('[data-reason-for=\"composer.attach\"]')";
  if (!page.waitFor("!!" + reason, 30'000, "the refused paste's reason")) return false;
  const std::string word = stringValue(page.eval(reason + ".dataset.reason")).value_or("");
  const std::string sentence = page.text("[data-reason-for=\"composer.attach\"]").value_or("");
  const std::string typed = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("?");
  if (word != "unsupported_type" || sentence.find("not supported") == std::string::npos || !typed.empty() ||
      page.eval("document.querySelectorAll('[data-attachment]').length").value_or("") != "0") {
    page.fail("the copied folder's paste says \"" + word + "\" (\"" + sentence + "\"), typed \"" + typed + "\", chips: " +
              page.text(".attachment-chip").value_or("none"));
    return false;
  }
  if (!page.type("textarea[data-input=prompt]", "next")) return false;
  return page.waitFor("!" + reason, 10'000, "the reason to go at the next thing the user does");
}

// A picture copied in another program (its bytes, or the picture file a file manager copied),
// pasted into the composer with Ctrl+V in the real web view, becomes an image attachment chip
// and not text in the composer; Send puts the picture into the Run's request.
bool pastedPictureBecomesAChip(PageDriver& page, const ScenarioOptions& o, bool asFile) {
  if (!seedModels(page, o) || !chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("!!document.querySelector('[data-action=attach]')", 20'000, "the composer to take attachments")) return false;
  GtkWindow* window = mainWindow();
  GtkWidget* view = window != nullptr ? webViewIn(GTK_WIDGET(window)) : nullptr;
  if (view == nullptr) {
    page.fail("no web view in the main window");
    return false;
  }
  ClipboardOffer clip;
  clip.asFile = asFile;
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  if (root == nullptr || !clip.offer(root)) {
    page.fail("the test could not put a picture on the clipboard");
    return false;
  }
  gtk_window_present(window);
  gtk_widget_grab_focus(view);
  if (!page.eval("document.querySelector('textarea[data-input=prompt]').focus(), true")) return false;
  page.pump(200);
  pressControlV(view);
  const std::string prompt = asFile ? "What is in the copied picture file?" : "What is in the pasted picture?";
  if (!page.waitFor("!!document.querySelector('.attachment-chip[data-attachment-kind=image]') || "
                    "!!document.querySelector('[data-reason-for=\"composer.attach\"]')",
                    30'000, "the pasted picture's chip") ||
      page.eval("!!document.querySelector('.attachment-chip[data-attachment-kind=image]')").value_or("") != "true") {
    page.fail(page.failure() + " (the composer holds \"" +
              page.eval("document.querySelector('textarea[data-input=prompt]').value").value_or("?") + "\"; chips: " +
              page.text(".attachment-chip").value_or("none") + "; the page says " +
              page.text("[data-reason-for='composer.attach']").value_or("nothing") + ")");
    return false;
  }
  const std::string name = stringValue(page.eval("document.querySelector('.attachment-chip').dataset.attachment")).value_or("");
  if (asFile ? name != "copied-picture.png" : !name.ends_with(".png")) {
    page.fail("the pasted picture's chip is named \"" + name + "\"");
    return false;
  }
  const std::string typed = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("?");
  if (!typed.empty()) {
    page.fail("the paste also typed \"" + typed + "\" into the composer");
    return false;
  }
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]"))
    return false;
  if (!page.waitFor("document.querySelectorAll('[data-attachment]').length === 0", 30'000, "the chip to go with the input"))
    return false;
  for (int i = 0; i < 300; ++i) {
    if (requestCarriesPicture(o, prompt)) return true;
    page.pump(100);
  }
  page.fail("no request to the model carried the prompt with the pasted picture");
  return false;
}

// A task that waits for an approval while the window is not focused raises a desktop notice
// (through a notification server of the test's own on the session bus); clicking it brings the
// window forward with the task open.
bool noticeOpensTheTask(PageDriver& page, const ScenarioOptions& o) {
  ui::host_gtk::testing_live::FakeNotificationServer server;
  if (!server.owned()) {
    page.fail("the test's notification server did not get its bus name");
    return false;
  }
  OwnProvider own;
  if (!own.start(page, o, "@WORKSPACE@", o.workspace)) return false;
  ScenarioOptions mine = o;
  mine.providerUrl = own.endpoint;
  if (!seedModels(page, mine)) return false;
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  // Another window takes the focus: the user is elsewhere.
  GtkWidget* elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(elsewhere), "elsewhere");
  gtk_widget_show_all(elsewhere);
  gtk_window_present(GTK_WINDOW(elsewhere));
  for (int i = 0; i < 100 && gtk_window_is_active(window); ++i) page.pump(50);
  struct Gone {
    GtkWidget* w;
    ~Gone() { gtk_widget_destroy(w); }
  } gone{elsewhere};
  if (gtk_window_is_active(window)) {
    page.fail("the main window kept the focus");
    return false;
  }
  if (!chooseWorkspace(page, mine.workspace) || !page.click("[data-action=new-task]") ||
      !page.fill("[data-picker=new-task-approval-mode]", "manual") ||
      !page.type("textarea[data-input=prompt]", "Create hello.py that prints a greeting, then run it.") ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]"))
    return false;
  for (int i = 0; i < 300 && server.notices().empty(); ++i) page.pump(100);
  const auto notices = server.notices();
  if (notices.empty()) {
    page.fail("no desktop notice for the waiting task (an approval is " +
              std::string(page.eval("!!document.querySelector('.approval')").value_or("") == "true" ? "shown" : "not shown") +
              ", the main window is " + (gtk_window_is_active(window) ? "active" : "not active") + ", the page shows " +
              page.text(".run").value_or("").substr(0, 300) + ")");
    return false;
  }
  const auto& notice = notices.back();
  if (notice.summary != "Orvane" || notice.body.find("Waiting for your approval") == std::string::npos ||
      notice.actions.empty() || notice.actions.front() != "default") {
    page.fail("the notice reads \"" + notice.summary + "\" / \"" + notice.body + "\"");
    return false;
  }
  if (notices.size() != 1) {
    page.fail(std::to_string(notices.size()) + " notices for one waiting request");
    return false;
  }
  auto waiting = stringValue(page.eval("(document.querySelector('.task.selected') || {dataset: {}}).dataset.taskId || ''"));
  // The user looks elsewhere in the page meanwhile; the notice brings the task back.
  if (!page.click("[data-action=new-task]")) return false;
  server.invokeAction(notice.id, "default");
  if (!page.waitFor("(document.querySelector('.task.selected') || {dataset: {}}).dataset.taskId === " + jsString(waiting.value_or("")) +
                        " && !!document.querySelector('.approval')",
                    20'000, "the notice to open the waiting task"))
    return false;
  for (int i = 0; i < 100 && !gtk_window_is_active(window); ++i) page.pump(50);
  if (!gtk_window_is_active(window)) {
    page.fail("the notice did not bring the window forward");
    return false;
  }
  // The Run goes on once allowed.
  if (!page.click(".approval [data-decision=allow_once]")) return false;
  return page.waitFor("!!document.querySelector('.run[data-run-phase] .outcome')", 60'000, "the Run's outcome");
}

}  // namespace

int pageScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "page-first-start") {
    if (!firstStartSaysWhatToDo(page)) return failed(page, "the first start");
    std::printf("workbench-driver: the first start says what to do\n");
    return 0;
  }
  if (o.scenario == "page-notice") {
    if (!noticeOpensTheTask(page, o)) return failed(page, "the notice");
    std::printf("workbench-driver: the notice opened the waiting task\n");
    return 0;
  }
  if (o.scenario == "page-turn") {
    if (!turnInOrder(page, o)) return failed(page, "the turn");
    std::printf("workbench-driver: the turn is drawn in order\n");
    return 0;
  }
  if (o.scenario == "page-order-watched") {
    if (!orderWhileWatched(page, o)) return failed(page, "the turn while watched");
    std::printf("workbench-driver: the turn is drawn in order while watched\n");
    return 0;
  }
  if (o.scenario == "page-order-restarted") {
    if (!orderAfterRestart(page, o)) return failed(page, "the turn after a restart");
    std::printf("workbench-driver: the turn is drawn in the same order after a restart\n");
    return 0;
  }
  if (o.scenario == "page-paste-refused") {
    if (!pastedFolderSaysWhyOnce(page, o)) return failed(page, "the pasted folder");
    std::printf("workbench-driver: the pasted folder said why once\n");
    return 0;
  }
  if (o.scenario == "page-paste-picture" || o.scenario == "page-paste-file") {
    const bool asFile = o.scenario == "page-paste-file";
    if (!pastedPictureBecomesAChip(page, o, asFile)) return failed(page, asFile ? "the pasted picture file" : "the pasted picture");
    std::printf("workbench-driver: the pasted picture%s became an attachment that reached the model\n", asFile ? " file" : "");
    return 0;
  }
  if (o.scenario == "page-maximise") {
    if (!maximiseFollowsTheWindow(page)) return failed(page, "maximise");
    std::printf("workbench-driver: maximise follows the window\n");
    return 0;
  }
  if (o.scenario == "page-maximised-set") {
    if (!leaveTheWindowMaximised(page)) return failed(page, "maximising");
    std::printf("workbench-driver: the window is left maximised\n");
    return 0;
  }
  if (o.scenario == "page-maximised-kept") {
    if (!maximisedCameBack(page)) return failed(page, "the maximised state after a restart");
    std::printf("workbench-driver: the window came back maximised\n");
    return 0;
  }
  if (o.scenario == "page-size-set") {
    if (!resizeTheWindow(page)) return failed(page, "resizing");
    std::printf("workbench-driver: the window is 1100x720\n");
    return 0;
  }
  if (o.scenario == "page-size-kept") {
    if (!sizeCameBack(page)) return failed(page, "the size after a restart");
    std::printf("workbench-driver: the window came back at 1100x720\n");
    return 0;
  }
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
