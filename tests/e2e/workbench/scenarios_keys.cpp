// Scenarios "keys-...": the page by keyboard, in words, and the window as a desktop expects.
#include <cstdio>
#include <string>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

namespace {

// The main window's web view (a WebKitWebView among its descendants), or null.
GtkWidget* webViewOf(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (std::string(G_OBJECT_TYPE_NAME(widget)) == "WebKitWebView") return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = webViewOf(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// A key press and release as the X server would deliver them to the main window, handed to
// GTK's own event dispatch: the web view in focus gets them as a person's keys.
bool pressKey(PageDriver& page, guint keyval, GdkModifierType state = static_cast<GdkModifierType>(0)) {
  GtkWindow* window = mainWindow();
  GtkWidget* view = window != nullptr ? webViewOf(GTK_WIDGET(window)) : nullptr;
  if (view == nullptr) {
    page.fail("no web view to send keys to");
    return false;
  }
  if (!gtk_widget_has_focus(view)) gtk_widget_grab_focus(view);
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(view));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) || count == 0) {
    page.fail("no key for keyval " + std::to_string(keyval));
    return false;
  }
  if (keys[0].level == 1) state = static_cast<GdkModifierType>(state | GDK_SHIFT_MASK);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
  page.pump(30);
  return true;
}

bool ctrlKey(PageDriver& page, guint keyval) { return pressKey(page, keyval, GDK_CONTROL_MASK); }

// Types the text key by key.
bool typeKeys(PageDriver& page, const std::string& text) {
  for (char ch : text) {
    const guint keyval = ch == ' ' ? GDK_KEY_space : gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(ch)));
    if (!pressKey(page, keyval)) return false;
  }
  return true;
}

// The focused element's attribute, for the waits below.
std::string focused(const std::string& selector) {
  return "document.activeElement && document.activeElement.matches(" + jsString(selector) + ")";
}

// A whole task by keys: Ctrl+N, the prompt typed, Ctrl+Enter, the request answered from its card
// (Tab among its buttons, Enter), the message box in focus again, then another new task and back
// to the first one with Ctrl+Page Down; the task list moved with the keys and opened with Enter.
int wholeTaskByKeys(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  (void)page.eval("document.activeElement && document.activeElement.blur(), true");
  if (!ctrlKey(page, GDK_KEY_n)) return failed(page, "Ctrl+N");
  if (!page.waitFor(focused("textarea[data-input=prompt]") + " && !document.querySelector('.task.selected')", 10'000,
                    "a new task's message box in focus after Ctrl+N"))
    return failed(page, "the new task by key");
  // The approval mode is the one field set without keys (a select's popup is the toolkit's).
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual")) return failed(page, "the approval mode");
  (void)page.eval("document.querySelector('textarea[data-input=prompt]').focus(), true");
  if (!typeKeys(page, o.prompt)) return failed(page, "typing the prompt");
  if (!page.waitFor("document.querySelector('textarea[data-input=prompt]').value === " + jsString(o.prompt), 10'000,
                    "the typed prompt in the message box")) {
    page.fail(page.failure() + " (it holds " + stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("?") + ")");
    return failed(page, "the prompt");
  }
  if (!ctrlKey(page, GDK_KEY_Return)) return failed(page, "Ctrl+Enter");
  if (!page.waitFor(focused(".approval [data-decision=allow_once]"), 60'000, "the permission request in focus")) {
    page.fail(page.failure() + " (the focus is on " +
              stringValue(page.eval("document.activeElement ? document.activeElement.outerHTML.slice(0, 120) : 'nothing'")).value_or("?") + ")");
    return failed(page, "the request");
  }
  // The card says what the command is: the command as code, not the arguments' JSON.
  auto command = stringValue(page.eval("(document.querySelector('.approval .approval-command') || {}).textContent || ''"));
  auto card = stringValue(page.eval("document.querySelector('.approval').textContent"));
  if (command.value_or("").empty() || card.value_or("{").find("{\"") != std::string::npos) {
    page.fail("the card shows " + card.value_or("nothing"));
    return failed(page, "the request in words");
  }
  // Tab moves among the card's buttons; Shift+Tab back to "Allow once", Enter answers.
  if (!pressKey(page, GDK_KEY_Tab) || !page.waitFor(focused(".approval [data-decision]:not([data-decision=allow_once])"), 5'000, "Tab to the next answer"))
    return failed(page, "Tab in the card");
  if (!pressKey(page, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK) || !page.waitFor(focused(".approval [data-decision=allow_once]"), 5'000, "Shift+Tab back"))
    return failed(page, "Shift+Tab in the card");
  if (!pressKey(page, GDK_KEY_Return)) return failed(page, "Enter on Allow once");
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 60'000, "the Run's outcome"))
    return failed(page, "the Run");
  if (!page.waitFor(focused("textarea[data-input=prompt]"), 10'000, "the message box in focus after the answer"))
    return failed(page, "the focus after the answer");
  auto outcome = stringValue(page.eval("document.querySelector('.run .outcome').getAttribute('data-outcome')"));
  if (outcome.value_or("") != "completed") {
    page.fail("the Run ended " + outcome.value_or("without an outcome"));
    return failed(page, "the Run");
  }
  // The list counts the task places the one task uses.
  if (!page.waitFor("(document.querySelector('[data-task-places]') || {}).textContent === '1 of 50 task places used'", 10'000,
                    "the task places count"))
    return failed(page, "the task places");
  auto first = stringValue(page.eval("document.querySelector('.task.selected').getAttribute('data-task-id')"));
  if (!first) return failed(page, "the task");
  // Another new task, then back to the first with Ctrl+Page Down (from a new task: the first in the list).
  if (!ctrlKey(page, GDK_KEY_n) || !page.waitFor("!document.querySelector('.task.selected')", 10'000, "the new task"))
    return failed(page, "the second Ctrl+N");
  if (!ctrlKey(page, GDK_KEY_Page_Down) ||
      !page.waitFor("document.querySelector('.task.selected') && document.querySelector('.task.selected').getAttribute('data-task-id') === " + jsString(*first),
                    10'000, "the first task again after Ctrl+Page Down"))
    return failed(page, "switching back");
  // The task list: one Tab stop, and Enter opens the row in focus.
  auto stops = page.eval("[...document.querySelectorAll('[data-task-option]')].filter(b => b.tabIndex === 0).length");
  if (stops.value_or("") != "1") {
    page.fail("the task list has " + stops.value_or("?") + " Tab stops");
    return failed(page, "the task list");
  }
  if (!ctrlKey(page, GDK_KEY_n) || !page.waitFor("!document.querySelector('.task.selected')", 10'000, "a new task again"))
    return failed(page, "the third Ctrl+N");
  (void)page.eval("document.querySelector('[data-task-option][tabindex=\"0\"]').focus(), true");
  if (!pressKey(page, GDK_KEY_End) || !page.waitFor(focused("[data-task-option]"), 5'000, "a task row in focus"))
    return failed(page, "End in the list");
  if (!pressKey(page, GDK_KEY_Return) ||
      !page.waitFor("document.querySelector('.task.selected') && document.querySelector('.task.selected').getAttribute('data-task-id') === " + jsString(*first),
                    10'000, "the task opened with Enter"))
    return failed(page, "Enter in the list");
  std::printf("keys-whole-task: the task ran and was switched back to by keys only\n");
  return 0;
}

constexpr const char* kNewTaskDraft = "a new task typed but not sent";

// A draft typed by keys into the new-task composer, left unsent when the application ends.
int draftTyped(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!ctrlKey(page, GDK_KEY_n) || !page.waitFor(focused("textarea[data-input=prompt]"), 10'000, "the message box"))
    return failed(page, "Ctrl+N");
  if (!typeKeys(page, kNewTaskDraft) ||
      !page.waitFor("document.querySelector('textarea[data-input=prompt]').value === " + jsString(kNewTaskDraft), 10'000,
                    "the typed draft"))
    return failed(page, "typing the draft");
  // The page's storage reaches its folder a moment after the write.
  page.pump(2'000);
  return 0;
}

// After a restart the new-task composer holds the draft again, and the page's storage is in the
// application's state folder.
int draftKept(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "New task");
  if (!page.waitFor("document.querySelector('textarea[data-input=prompt]') && document.querySelector('textarea[data-input=prompt]').value === " +
                        jsString(kNewTaskDraft),
                    10'000, "the draft after the restart")) {
    page.fail(page.failure() + " (it holds " + stringValue(page.eval("(document.querySelector('textarea[data-input=prompt]') || {}).value")).value_or("?") + ")");
    return failed(page, "the kept draft");
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  bool inState = false;
  std::error_code ec;
  if (state != nullptr)
    for (auto it = std::filesystem::recursive_directory_iterator(state, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory() && it->path().filename() == "localstorage" && it->path().parent_path().filename() == "webview") inState = true;
  if (!inState) {
    page.fail("no webview/localstorage folder under the state folder");
    return failed(page, "the page's storage");
  }
  std::printf("keys-draft-kept: the draft came back from the state folder\n");
  return 0;
}

}  // namespace

int keysScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "keys-whole-task") return wholeTaskByKeys(page, o);
  if (o.scenario == "keys-draft-typed") return draftTyped(page, o);
  if (o.scenario == "keys-draft-kept") return draftKept(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
