// The scenarios. Each step says what it waits for; a step that fails names itself and why, and
// the scenario stops there (the window is then closed by the driver, ending the application).
//
//   check          the page is up and connected; the window's picture
//   idle           the page shown, then ten seconds idle: the web process's CPU printed, and no
//                  software GL thread in this process when the session has no GPU
//   seed           a custom provider on the fake provider, its model added and tested until
//                  "connected", then chosen as the default: all through window.orbel.invoke
//   play           seed, then one task through the page: the workspace chosen, the task made to
//                  ask every time, the prompt sent, "Allow once" pressed on the command that reads
//                  notes.txt; prints the picture's path and the conversation's text
//   e2e            play, then the checks of the page in the real web view: hostile prompt and
//                  reply text stay inert, a stale binding epoch is refused, the title bar's
//                  generation goes stale on reload, the close button ends the application
//   restart-check  after a restart on the same state root: the task and its conversation are
//                  shown from the history store
//   chrome         the title bar: maximise, restore and minimise act on the window (this needs a
//                  window manager on the X server), a reload makes the old chrome generation
//                  stale, close ends the application
//   turns          seed, then ORVANE_BENCH_TURNS (28) tasks of one turn each in full access:
//                  each turn's Send -> outcome and Send -> first request printed (bench/app_turn.sh)
//   bench          the page's benchmarks (bench.html) in this web view, their figures printed
//   settings-models       a provider with a typed key, its model, its test and the default made
//                  on the models page, then a task's Run on it; the key nowhere in the page
//   settings-attachments  an oversized file and then a PNG and a text file dropped on the window
//                  (the host's drop aid): "file_too_large", two chips, and Send puts both into
//                  the model's request (the image block and the text file's note)
//   settings-forms what the application refuses from the models and MCP forms shows its reason
//   settings-skills       a skill package made here chosen, installed, disabled and exported on
//                  the skills page; the snapshot agrees with the page and `unzip -t` with the
//                  exported package
//   settings-account      the account signed in through the browser (the fake account service,
//                  the fake browser): the masked e-mail and the usage chart, then signed out
//   settings-oauth an HTTP MCP server with OAuth (the fake OAuth server) made on the MCP page and
//                  signed in through the browser until the page shows it "ready"
//   settings-mcp   a stdio MCP server (the npm peer ORVANE_E2E_MCP_PEER names) added, approved
//                  and applied on the MCP page until it lists its tools; a Run calls its echo tool
#include "tests/e2e/workbench/scenarios.h"
#include "tests/e2e/workbench/scenario_steps.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/fake_browser.h"
#include "tests/support/zip_builder.h"
#include "ui/host_gtk/render_policy.h"

namespace orvane_e2e {

namespace json = platform::json;

// An attribute of the first element matching the selector ("" when it has none), or nothing
// when no element matches: the page shows words as sentences and keeps the word in attributes.
std::optional<std::string> attributeOf(PageDriver& page, std::string_view selector, std::string_view name) {
  return stringValue(page.eval("(() => { const e = document.querySelector(" + jsString(selector) + "); return e ? (e.getAttribute(" +
                               jsString(name) + ") ?? '') : null; })()"));
}

int failed(PageDriver& page, const std::string& step) {
  std::fprintf(stderr, "workbench-driver: %s: %s\n", step.c_str(), page.failure().c_str());
  return 1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writePng(PageDriver& page, const std::string& path) {
  if (path.empty()) return true;
  const std::string png = page.snapshotPng();
  if (png.empty()) {
    page.fail("the web view gave no picture");
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

// A sentence a person can read: words, and a full stop at the end (or the parenthesis that
// closes a sentence's aside), no word of the code (no underscore, no CamelCase error name).
bool readsAsSentence(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n')) t.erase(0, 1);
  if (t.size() <= 12 || t.find(' ') == std::string::npos || (t.back() != '.' && t.back() != '!' && t.back() != ')') || t.find('_') != std::string::npos)
    return false;
  // An error name: a word of two or more capitalised parts run together ("DefinitionTooLarge").
  for (std::size_t i = 0; i < t.size();) {
    const auto letter = [&](std::size_t k) { return std::isalpha(static_cast<unsigned char>(t[k])) != 0; };
    // A word runs over letters and digits alike: one led by a digit ("404NotFound") is no name.
    if (!letter(i) && std::isdigit(static_cast<unsigned char>(t[i])) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < t.size() && (letter(end) || std::isdigit(static_cast<unsigned char>(t[end])) != 0)) ++end;
    int parts = 0;
    bool camel = true;
    for (std::size_t k = i; k < end && camel;) {
      if (t[k] < 'A' || t[k] > 'Z' || k + 1 >= end || t[k + 1] < 'a' || t[k + 1] > 'z') {
        camel = false;
        break;
      }
      ++k;
      while (k < end && t[k] >= 'a' && t[k] <= 'z') ++k;
      ++parts;
    }
    if (camel && parts >= 2) return false;
    i = end;
  }
  return true;
}

std::string str(const json::Value* v) {
  if (v == nullptr) return {};
  auto s = v->asString();
  return s ? std::string(*s) : std::string();
}

namespace {

const json::Value* entryWithId(const json::Value& s, std::string_view listName, const std::string& id) {
  const json::Value* list = s.find(listName);
  if (list == nullptr || list->asArray() == nullptr) return nullptr;
  for (const json::Value& t : *list->asArray())
    if (str(t.find("id")) == id) return &t;
  return nullptr;
}

}  // namespace

const json::Value* scheduledIn(const json::Value& s, const std::string& id) { return entryWithId(s, "scheduledTasks", id); }
const json::Value* taskIn(const json::Value& s, const std::string& id) { return entryWithId(s, "tasks", id); }

// ---- the page ----

bool pageUp(PageDriver& page) {
  if (!page.waitFor("window.orbel && document.querySelector('.app [data-connection]')", 30'000, "the page")) return false;
  if (!page.installHelpers()) {
    page.fail("the helpers did not install");
    return false;
  }
  return page.waitFor("document.querySelector('[data-connection]').dataset.connection !== 'connecting'", 30'000,
                      "the page's connection");
}

// The page shows a whole snapshot.
bool snapshotShown(PageDriver& page) {
  return page.waitFor("document.querySelector('.body').dataset.revision !== ''", 30'000, "the first snapshot");
}

std::optional<json::Value> pullSnapshot(PageDriver& page) {
  auto text = page.workbenchSnapshot();
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
  if (!doc) {
    page.fail("the snapshot is not JSON");
    return std::nullopt;
  }
  return std::move(*doc);
}

// The first custom provider of the snapshot named kProviderName.
const json::Value* fakeProvider(const json::Value& snapshot) {
  const json::Value* models = snapshot.find("models");
  const json::Value* providers = models != nullptr ? models->find("customProviders") : nullptr;
  if (providers == nullptr || providers->asArray() == nullptr) return nullptr;
  for (const json::Value& p : *providers->asArray())
    if (str(p.find("displayName")) == kProviderName) return &p;
  return nullptr;
}

const json::Value* fakeModel(const json::Value& provider) {
  const json::Value* models = provider.find("models");
  if (models == nullptr || models->asArray() == nullptr) return nullptr;
  for (const json::Value& m : *models->asArray())
    if (str(m.find("id")) == kModelId) return &m;
  return nullptr;
}

bool accepted(PageDriver& page, const std::optional<std::string>& reply, const std::string& what) {
  if (!reply) return false;
  auto doc = json::parse(*reply);
  if (doc && doc->find("accepted") != nullptr && doc->find("accepted")->asBool() == true) return true;
  page.fail(what + " was refused: " + *reply);
  return false;
}

// ---- seeding: the application's own model methods through the page's bridge object ----

bool seedModels(PageDriver& page, const ScenarioOptions& o) {
  auto first = pullSnapshot(page);
  if (!first) return false;
  if (fakeProvider(*first) == nullptr) {
    json::Value create = json::Value::object();
    create.set("displayName", json::Value(std::string(kProviderName)))
        .set("normalizedBaseUrl", json::Value(o.providerUrl))
        .set("protocol", json::Value(std::string("anthropic_messages")))
        .set("apiKey", json::Value(std::string("not-a-real-key")));
    if (!accepted(page, page.invoke("orvane.models.customProviders.create", json::write(create)), "creating the provider"))
      return false;
  }
  auto withProvider = waitForSnapshot(page, [](const json::Value& s) { return fakeProvider(s) != nullptr; }, "the provider");
  if (!withProvider) return false;
  const json::Value* provider = fakeProvider(*withProvider);
  const std::string providerId = str(provider->find("id"));
  if (fakeModel(*provider) == nullptr) {
    json::Value model = json::Value::object();
    model.set("id", json::Value(std::string(kModelId))).set("displayName", json::Value(std::string("Fake model")));
    json::Value add = json::Value::object();
    add.set("providerId", json::Value(providerId))
        .set("model", std::move(model))
        .set("expectedProviderRevision", json::Value(str(provider->find("providerRevision"))))
        .set("expectedCatalogGeneration", json::Value(str(provider->find("catalogGeneration"))));
    if (!accepted(page, page.invoke("orvane.models.customModels.add", json::write(add)), "adding the model")) return false;
  }
  // The connection test ("Reply with OK.") until the model reads connected.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto s = waitForSnapshot(page, [](const json::Value& v) {
      const json::Value* p = fakeProvider(v);
      return p != nullptr && fakeModel(*p) != nullptr && str(fakeModel(*p)->find("testStatus")) != "testing";
    }, "the model");
    if (!s) return false;
    const json::Value* p = fakeProvider(*s);
    if (str(fakeModel(*p)->find("testStatus")) == "connected") break;
    if (attempt == 2) {
      page.fail("the model's connection test did not pass: " + str(fakeModel(*p)->find("testStatus")));
      return false;
    }
    json::Value ref = json::Value::object();
    ref.set("sourceId", json::Value(providerId)).set("modelId", json::Value(std::string(kModelId)));
    json::Value test = json::Value::object();
    test.set("model", std::move(ref))
        .set("expectedProviderRevision", json::Value(str(p->find("providerRevision"))))
        .set("expectedSourceGeneration", json::Value(str(p->find("sourceGeneration"))))
        .set("expectedCatalogGeneration", json::Value(str(p->find("catalogGeneration"))));
    if (!accepted(page, page.invoke("orvane.models.customModels.test", json::write(test)), "testing the model")) return false;
    auto done = waitForSnapshot(page, [](const json::Value& v) {
      const json::Value* pp = fakeProvider(v);
      const std::string status = pp != nullptr && fakeModel(*pp) != nullptr ? str(fakeModel(*pp)->find("testStatus")) : "";
      return status == "connected" || status == "failed";
    }, "the connection test");
    if (!done) return false;
    if (str(fakeModel(*fakeProvider(*done))->find("testStatus")) == "connected") break;
  }
  auto s = pullSnapshot(page);
  if (!s) return false;
  const json::Value* defaultSelection = s->find("models")->find("defaultSelection");
  const bool chosen = defaultSelection != nullptr && str(defaultSelection->find("sourceId")) == providerId &&
                      str(defaultSelection->find("modelId")) == kModelId;
  if (!chosen) {
    const json::Value* p = fakeProvider(*s);
    json::Value select = json::Value::object();
    select.set("sourceId", json::Value(providerId))
        .set("modelId", json::Value(std::string(kModelId)))
        .set("expectedSourceGeneration", json::Value(str(p->find("sourceGeneration"))))
        .set("expectedSelectionRevision", json::Value(str(s->find("models")->find("selectionRevision"))))
        .set("expectedCatalogGeneration", json::Value(str(p->find("catalogGeneration"))));
    if (!accepted(page, page.invoke("orvane.models.selectDefault", json::write(select)), "choosing the default model"))
      return false;
  }
  return waitForSnapshot(page, [](const json::Value& v) {
           const json::Value* a = v.find("newTaskAdmission");
           return a != nullptr && a->find("available") != nullptr && a->find("available")->asBool() == true;
         }, "new tasks to be admitted").has_value();
}

// ---- the folder dialog: answered in this process, as a person would pick the folder ----

struct DialogAnswer {
  std::string folder;
  int ticks = 0;
  bool folderSet = false;
  // A file to choose in an open dialog (empty: the folder is the answer).
  std::string file = {};
};

// The path the dialog would answer now: the selected file, or the current folder.
bool dialogAt(GtkFileChooser* chooser, const DialogAnswer& a) {
  gchar* current = a.file.empty() ? gtk_file_chooser_get_current_folder(chooser) : gtk_file_chooser_get_filename(chooser);
  const bool there = current != nullptr && (a.file.empty() ? a.folder : a.file) == current;
  g_free(current);
  return there;
}

gboolean answerFolderDialog(gpointer data) {
  auto* a = static_cast<DialogAnswer*>(data);
  GtkWidget* dialog = shownFileChooser();
  if (dialog == nullptr) {
    if (++a->ticks > 400) {
      delete a;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (!a->folderSet) {
    if (a->file.empty()) gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
    else gtk_file_chooser_set_filename(chooser, a->file.c_str());
    a->folderSet = true;
    return G_SOURCE_CONTINUE;
  }
  const bool there = dialogAt(chooser, *a);
  if (!there && ++a->ticks < 400) {
    // The file is selected once its folder has loaded; ask again until it is.
    if (!a->file.empty() && a->ticks % 20 == 0) (void)gtk_file_chooser_select_filename(chooser, a->file.c_str());
    return G_SOURCE_CONTINUE;
  }
  gtk_dialog_response(GTK_DIALOG(dialog), there ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete a;
  return G_SOURCE_REMOVE;
}

bool chooseWorkspace(PageDriver& page, const std::string& folder) {
  const std::string listed = "[...document.querySelectorAll('[data-workspace-id]')].some(b => b.title === " +
                             jsString(folder) + ")";
  if (auto v = page.eval("!!(" + listed + ")"); v && *v == "true") {
    return page.eval("[...document.querySelectorAll('[data-workspace-id]')].find(b => b.title === " + jsString(folder) +
                     ").click(), true")
        .has_value();
  }
  g_timeout_add(50, answerFolderDialog, new DialogAnswer{folder});
  if (!page.click("[data-action=choose-workspace]")) return false;
  if (!page.waitFor(listed, 60'000, "the chosen workspace in the list")) return false;
  return page.eval("[...document.querySelectorAll('[data-workspace-id]')].find(b => b.title === " + jsString(folder) +
                   ").click(), true")
      .has_value();
}

// ---- one task through the page ----

std::string conversationText(PageDriver& page) { return page.text(".conversation").value_or(""); }

bool playTask(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer")) return false;
  // "Ask every time": the tool call waits for the person at the page (the application's default
  // hands it to the automatic reviewer).
  if (!page.eval("(() => { const s = document.querySelector('[data-picker=new-task-approval-mode]');"
                 " s.value = 'manual'; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"))
    return false;
  if (!page.waitFor("document.querySelector('[data-picker=new-task-approval-mode]').value === 'manual'", 10'000,
                    "the new task's approval mode"))
    return false;
  if (!page.type("textarea[data-input=prompt]", o.prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (!page.click("[data-action=send]")) return false;
  if (!page.waitFor("document.querySelector('.approval [data-decision=allow_once]')", 60'000,
                    "the command's permission request")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("") + ")");
    return false;
  }
  if (!page.click(".approval [data-decision=allow_once]")) return false;
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 60'000, "the Run's outcome")) return false;
  return true;
}

int playScenario(PageDriver& page, const ScenarioOptions& o, bool print) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const std::string before = readFile(o.workspace + "/notes.txt");
  if (!playTask(page, o)) return failed(page, "playing the task");
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  const std::string text = conversationText(page);
  if (print) {
    std::printf("orvane: the window's picture: %s\n", o.pngPath.c_str());
    std::printf("orvane: the conversation:\n%s\n", text.c_str());
  }
  auto outcome = attributeOf(page, ".run .outcome", "data-outcome");
  if (outcome.value_or("") != "completed") {
    page.fail("the Run ended " + outcome.value_or("without an outcome"));
    return failed(page, "the Run");
  }
  if (readFile(o.workspace + "/notes.txt") != before) {
    page.fail("notes.txt changed");
    return failed(page, "the workspace");
  }
  return 0;
}

constexpr const char* kAnswer = "The notes say the build runs through scripts/build";

// The main window's GTK toplevel.
GtkWindow* mainWindow() {
  GtkWindow* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next)
    if (GTK_IS_WINDOW(l->data) && !GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL)
      found = GTK_WINDOW(l->data);
  g_list_free(list);
  return found;
}

bool conversationShowsTheCommand(PageDriver& page) {
  if (!page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes(" +
                        jsString(kAnswer) + ")",
                    30'000, "the answer in the conversation"))
    return false;
  return page.waitFor("document.querySelector('.conversation [data-tool-name=Bash]') && "
                      "document.querySelector('.conversation [data-tool-name=Bash]').textContent.includes('notes.txt')",
                      10'000, "the command reading notes.txt in the conversation");
}

// Hostile text in the prompt and in the model's reply stays text or inert markup.
bool hostileTextStaysInert(PageDriver& page) {
  const std::string prompt = "Check <img src=x onerror=\"window.__pwnedPrompt=1\"> please";
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (!page.click("[data-action=send]")) return false;
  if (!page.waitFor("document.querySelectorAll('.run .outcome').length >= 2", 60'000, "the second Run's outcome"))
    return false;
  (void)page.eval("(document.querySelector('.run:last-of-type .assistant a') || {click(){}}).click(), true");
  page.pump(300);
  const char* kChecks =
      "window.__pwnedPrompt === undefined && window.__pwnedReply === undefined && window.__pwnedLink === undefined && "
      "window.__pwnedImage === undefined && !document.querySelector('.conversation script') && "
      "!document.querySelector('.conversation img[src]') && "
      "![...document.querySelectorAll('.conversation *')].some(e => e.getAttributeNames().some(n => n.startsWith('on'))) && "
      "!document.querySelector('.conversation [href^=\"javascript\"]')";
  if (!page.waitFor(kChecks, 1'000, "no payload to have run")) return false;
  auto shown = page.eval("[...document.querySelectorAll('.user-text')].some(e => e.textContent === " + jsString(prompt) + ")");
  if (!shown || *shown != "true") {
    page.fail("the prompt is not shown as its text");
    return false;
  }
  return true;
}

// A turn sent with a binding epoch the task no longer has is refused and starts no Run.
bool staleEpochIsRefused(PageDriver& page) {
  auto s = pullSnapshot(page);
  if (!s) return false;
  const json::Value* tasks = s->find("tasks");
  if (tasks == nullptr || tasks->asArray() == nullptr || tasks->asArray()->empty()) {
    page.fail("no task in the snapshot");
    return false;
  }
  const json::Value& task = tasks->asArray()->front();
  const std::string epoch = str(task.find("binding")->find("epoch"));
  const std::size_t runs = task.find("runs")->size();
  const std::string stale = epoch == "1" ? "2" : std::to_string(std::stoull(epoch) - 1);
  const std::string payload = "{\"taskId\":" + jsString(str(task.find("id"))) + ",\"expectedBindingEpoch\":" + jsString(stale) +
                              ",\"input\":{\"kind\":\"text\",\"text\":\"stale\"}}";
  auto reply = page.invoke("orvane.tasks.run", payload);
  if (!reply) return false;
  auto doc = json::parse(*reply);
  if (!doc || str(doc->find("reason")) != "binding_changed") {
    page.fail("a stale epoch was answered " + *reply);
    return false;
  }
  auto after = pullSnapshot(page);
  if (!after) return false;
  if (after->find("tasks")->asArray()->front().find("runs")->size() != runs) {
    page.fail("a refused turn started a Run");
    return false;
  }
  return true;
}

// The title bar's maximise and minimise act on the real window.
bool titleBarDrivesTheWindow(PageDriver& page) {
  GtkWindow* window = mainWindow();
  if (window == nullptr) {
    page.fail("no main window");
    return false;
  }
  const bool wasMaximized = gtk_window_is_maximized(window) != FALSE;
  if (!page.click("[data-chrome=toggle_maximize]")) return false;
  for (int i = 0; i < 100 && (gtk_window_is_maximized(window) != FALSE) == wasMaximized; ++i) page.pump(50);
  if ((gtk_window_is_maximized(window) != FALSE) == wasMaximized) {
    page.fail("toggle_maximize left the window as it was (the page says: " +
              page.text("[data-reason-for=chrome]").value_or("nothing") + ")");
    return false;
  }
  if (!page.click("[data-chrome=toggle_maximize]")) return false;
  for (int i = 0; i < 100 && (gtk_window_is_maximized(window) != FALSE) != wasMaximized; ++i) page.pump(50);
  if (!page.click("[data-chrome=minimize]")) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  for (int i = 0; i < 100 && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0; ++i) page.pump(50);
  if ((gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0) {
    page.fail("minimize did not iconify the window");
    return false;
  }
  gtk_window_deiconify(window);
  gtk_window_present(window);
  page.pump(300);
  return true;
}

// The generation of a chrome connect made now, then a reload: the page connects again, and a
// call with the older generation is refused. Needs no window manager.
bool reloadMakesTheChromeGenerationStale(PageDriver& page) {
  auto connected = page.invoke("orvane.host.windowChrome.connect", "{}");
  if (!connected || connected->front() == '!') {
    page.fail("windowChrome.connect failed: " + connected.value_or(page.failure()));
    return false;
  }
  auto doc = json::parse(*connected);
  const std::string old = doc ? str(doc->find("generation")) : "";
  (void)page.eval("setTimeout(() => location.reload(), 100), true");
  page.pump(3'000);
  if (!pageUp(page) || !snapshotShown(page)) return false;
  auto stale = page.invoke("orvane.host.windowChrome.control", "{\"generation\":" + jsString(old) + ",\"action\":\"minimize\"}");
  if (!stale || *stale != "!StaleWindowChromeDocument") {
    page.fail("a control with the generation before the reload was answered " + stale.value_or("nothing"));
    return false;
  }
  return true;
}

// The close button ends the application: the main window goes.
bool closeButtonClosesTheWindow(PageDriver& page) {
  // Clicked after the script has answered: the window, and the web view with it, may be gone
  // before the answer of a click made inside the script would arrive.
  if (!page.eval("setTimeout(() => window.__drive.click('[data-chrome=close]'), 50), true")) return false;
  for (int i = 0; i < 100 && mainWindow() != nullptr; ++i) page.pump(50);
  if (mainWindow() != nullptr) {
    page.fail("the window is still open after close");
    return false;
  }
  return true;
}

int e2eScenario(PageDriver& page, const ScenarioOptions& o) {
  if (int status = playScenario(page, o, false); status != 0) return status;
  if (!conversationShowsTheCommand(page)) return failed(page, "the conversation");
  if (!hostileTextStaysInert(page)) return failed(page, "hostile text");
  if (!staleEpochIsRefused(page)) return failed(page, "a stale binding epoch");
  // Maximise and minimise need a window manager on the X server; the chrome scenario has them.
  if (!reloadMakesTheChromeGenerationStale(page)) return failed(page, "the title bar after a reload");
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  if (!closeButtonClosesTheWindow(page)) return failed(page, "closing");
  std::printf("workbench-driver: e2e held\n");
  return 0;
}

int chromeScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!titleBarDrivesTheWindow(page)) return failed(page, "the title bar");
  if (!reloadMakesTheChromeGenerationStale(page)) return failed(page, "the title bar after a reload");
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  if (!closeButtonClosesTheWindow(page)) return failed(page, "closing");
  std::printf("workbench-driver: the title bar held\n");
  return 0;
}

int restartScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page after a restart");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace after a restart");
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task after a restart"))
    return failed(page, "the task list");
  if (!page.click("[data-task-id] .task-open")) return failed(page, "opening the task");
  if (!conversationShowsTheCommand(page)) return failed(page, "the conversation after a restart");
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("workbench-driver: restart held\n");
  return 0;
}

// The page's benchmarks in this web view: bench.html beside the page, its figures printed.
int benchScenario(PageDriver& page, const ScenarioOptions&) {
  if (!page.waitFor("document.readyState === 'complete'", 30'000, "the page")) return failed(page, "bench");
  // The navigation starts after the script has answered: an evaluation that the navigation
  // cuts off is never answered, and the test aid would wait for it for good. The bench runs as
  // the document loads, so the next evaluation is answered once it is done.
  for (int attempt = 0; attempt < 5; ++attempt) {
    (void)page.eval("setTimeout(() => window.location.replace('bench.html'), 100), true");
    page.pump(2'000);
    auto at = stringValue(page.eval("location.href"));
    if (at && at->ends_with("bench.html")) break;
  }
  if (!page.waitFor("location.pathname.endsWith('bench.html') && window.__benchResult !== undefined", 240'000,
                    "the bench's figures")) {
    page.fail(page.failure() + " (at " + stringValue(page.eval("location.href")).value_or("?") + ")");
    return failed(page, "bench");
  }
  auto figures = stringValue(page.eval("JSON.stringify(window.__benchResult)"));
  std::printf("%s\n", figures.value_or("{}").c_str());
  return figures && figures->find("\"error\"") == std::string::npos ? 0 : 1;
}

int checkScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page)) return failed(page, "check");
  page.pump(500);
  auto connection = stringValue(page.eval("document.querySelector('[data-connection]').dataset.connection"));
  auto revision = stringValue(page.eval("document.querySelector('.body').dataset.revision"));
  auto banner = page.text("[data-banner]");
  std::printf("connection=%s revision=%s banner=%s\n", connection.value_or("?").c_str(), revision.value_or("?").c_str(),
              banner.value_or("").c_str());
  if (!writePng(page, o.pngPath)) return failed(page, "check");
  return connection == "connected" ? 0 : 1;
}

// The threads of this process whose name starts with the prefix.
int threadsNamed(std::string_view prefix) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = readFile(task.path().string() + "/comm");
    if (std::string_view(name).starts_with(prefix)) ++count;
  }
  return count;
}

// The CPU seconds (user and system) of this process's descendants named WebKitWebProcess.
double webProcessCpuSeconds() {
  struct Proc {
    int ppid = 0;
    std::string name;
    double seconds = 0;
  };
  std::map<int, Proc> procs;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    procs[std::stoi(pid)] = {std::stoi(fields[1]), stat.substr(open + 1, close - open - 1),
                             (std::stod(fields[11]) + std::stod(fields[12])) / tick};
  }
  const int self = ::getpid();
  double total = 0;
  for (const auto& [pid, proc] : procs) {
    if (!proc.name.starts_with("WebKitWebProces")) continue;
    for (int up = proc.ppid, hops = 0; up > 1 && hops < 64; up = procs.count(up) ? procs[up].ppid : 0, ++hops) {
      if (up == self) {
        total += proc.seconds;
        break;
      }
    }
  }
  return total;
}

// The page shown, then ten seconds of nothing: the web process's CPU over the start and the
// idle time is printed, and a session without a GPU has no software GL thread in this process.
int idleScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  page.pump(10'000);
  const int glThreads = threadsNamed("llvmpipe");
  std::printf("idle: web process CPU %.2f s over the start and 10 s idle; %d llvmpipe threads in this process\n",
              webProcessCpuSeconds(), glThreads);
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  if (glThreads != 0 && ui::host_gtk::softwareRenderingOnly(ui::host_gtk::readRenderEnvironment())) {
    std::fprintf(stderr, "workbench-driver: idle: %d software GL threads in a session without a GPU\n", glThreads);
    return 1;
  }
  return 0;
}

// ---- the turn's time (bench/app_turn.sh) ----

std::int64_t wallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

// Sends an empty POST /probe to the fake provider (o.providerUrl) and answers the wall clock
// once its head is written; the provider's log line for it maps its arrival clock onto the wall
// clock. Zero when the provider cannot be reached.
std::int64_t probeProvider(const std::string& url) {
  const std::size_t colon = url.find(':', url.find("//") + 2);
  if (colon == std::string::npos) return 0;
  const int port = std::atoi(url.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::int64_t sent = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string head = "POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size())) sent = wallMicros();
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  ::close(fd);
  return sent;
}

struct LoggedRequest {
  std::int64_t arrivalUs = 0;
  std::string target;
  bool toolResult = false;
};

std::vector<LoggedRequest> loggedRequests(const ScenarioOptions& o) {
  std::vector<LoggedRequest> out;
  std::istringstream lines(requestLog(o));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("\"arrival_us\":");
    const std::size_t target = line.find("\"target\":\"");
    if (at == std::string::npos || target == std::string::npos) continue;
    const std::size_t from = target + 10;
    out.push_back({std::atoll(line.c_str() + at + 13), line.substr(from, line.find('"', from) - from),
                   line.find("tool_result") != std::string::npos});
  }
  return out;
}

// Turns for bench/app_turn.sh: ORVANE_BENCH_TURNS (28) new tasks in o.workspace, each in full
// access, the prompt sent once: the page's own clock marks Send and the outcome's appearance (a
// mutation observer), the provider's request log the first request after Send. One line per turn.
int turnsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const char* count = std::getenv("ORVANE_BENCH_TURNS");
  const int turns = count != nullptr ? std::atoi(count) : 28;
  for (int turn = 1; turn <= turns; ++turn) {
    if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
    if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
    if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") ||
        !page.fill("[data-picker=new-task-approval-mode]", "full_access") ||
        !page.waitFor("document.querySelector('[data-picker=new-task-approval-mode]').value === 'full_access'", 10'000,
                      "full access") ||
        !page.type("textarea[data-input=prompt]", o.prompt) ||
        !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled"))
      return failed(page, "the composer");
    page.pump(300);
    const std::int64_t probeSent = probeProvider(o.providerUrl);
    const std::size_t before = loggedRequests(o).size();
    if (!page.eval("(() => { const now = () => performance.timeOrigin + performance.now();"
                   " window.__turn = {send: 0, outcome: 0};"
                   " const seen = new MutationObserver(() => {"
                   "   if (!window.__turn.outcome && document.querySelector('.run[data-run-phase] .outcome')) {"
                   "     window.__turn.outcome = now(); seen.disconnect(); } });"
                   " seen.observe(document.body, {subtree: true, childList: true, attributes: true});"
                   " window.__turn.send = now(); document.querySelector('[data-action=send]').click(); return true; })()"))
      return failed(page, "Send");
    if (!page.waitFor("window.__turn.outcome > 0", 60'000, "the Run's outcome")) return failed(page, "the turn");
    auto times = stringValue(page.eval("`${window.__turn.send} ${window.__turn.outcome}`"));
    const double sendMs = times ? std::atof(times->c_str()) : 0;
    const double outcomeMs = times ? std::atof(times->c_str() + times->find(' ') + 1) : 0;
    auto outcome = attributeOf(page, ".run[data-run-phase] .outcome", "data-outcome");
    page.pump(200);
    const std::vector<LoggedRequest> log = loggedRequests(o);
    std::int64_t offset = 0;
    double firstMs = -1;
    int requests = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].target == "/probe") offset = probeSent - log[i].arrivalUs;
      if (i < before || log[i].target == "/probe") continue;
      ++requests;
      if (firstMs < 0) firstMs = static_cast<double>(log[i].arrivalUs + offset) / 1000.0 - sendMs;
    }
    std::printf("turn %d: send_to_outcome_ms %.2f send_to_first_request_ms %.2f requests %d outcome %s send_wall_ms %.3f "
                "provider_offset_us %lld\n",
                turn, outcomeMs - sendMs, firstMs, requests, outcome.value_or("?").c_str(), sendMs,
                static_cast<long long>(offset));
    std::fflush(stdout);
    if (outcome.value_or("") != "completed") return failed(page, "the Run's outcome");
  }
  return 0;
}

int seedScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("orvane: the fake provider's model is the default for new tasks\n");
  return 0;
}


// ---- the settings pages ----

// The key typed into the models page; the session checks that it reached the provider and
// nowhere else.
constexpr const char* kPageKey = "sk-e2e-page-typed-key-5d1c8e27";
constexpr const char* kPageProviderName = "Provider made on the page";

// The request log of the fake provider (beside the workspace folder in the session's root).
bool pressSendUntilTaken(PageDriver& page, const std::string& taken, const std::string& what) {
  const std::string busy =
      "(document.querySelector('[data-reason-for=\"composer.send\"]') || {}).dataset?.reason === 'task_busy'";
  for (int attempt = 0;; ++attempt) {
    if (!page.click("[data-action=send]")) return false;
    if (!page.waitFor("(" + taken + ") || " + busy, 60'000, what)) return false;
    if (page.eval("!!(" + taken + ")").value_or("") == "true" || page.eval(busy).value_or("") != "true") return true;
    if (attempt == 20) {
      page.fail(what + ": Send stayed refused as busy");
      return false;
    }
    page.pump(500);
    if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled again"))
      return false;
  }
}

std::string requestLog(const ScenarioOptions& o) { return readFile(o.workspace + "/../requests.jsonl"); }

std::string stateFile(const std::string& name) {
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  if (root == nullptr) return {};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(std::string(root) + "/data", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == name) return it->path().string();
  return {};
}

// The frames are "QZTF", a 36-byte header with the payload's length (little-endian) at byte 24,
// then the payload, one JSON object.
std::optional<json::Value> storedTask(const std::string& taskId) {
  const std::string bytes = readFile(stateFile("workbench-history.store"));
  std::optional<json::Value> found;
  for (std::size_t at = bytes.find("QZTF"); at != std::string::npos && at + 36 <= bytes.size(); at = bytes.find("QZTF", at + 4)) {
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 24 + i]);
    if (at + 36 + length > bytes.size()) break;
    auto payload = json::parse(std::string_view(bytes).substr(at + 36, length), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    const json::Value* id = payload ? payload->find("id") : nullptr;
    // The id is a number in the store, a decimal text in the snapshot.
    if (id != nullptr && (json::write(*id) == taskId || str(id) == taskId) && payload->find("binding") != nullptr) found = std::move(*payload);
  }
  return found;
}

bool openSettings(PageDriver& page, const std::string& name) {
  if (!page.waitFor("document.querySelector('[data-action=\"settings.open\"]')", 10'000, "the Settings button")) return false;
  if (!page.eval("document.querySelector('.settings') || document.querySelector('[data-action=\"settings.open\"]').click(), true"))
    return false;
  if (!page.waitFor("document.querySelector('[data-settings-nav=" + jsString(name) + "]')", 10'000, "the settings pages"))
    return false;
  if (!page.click("[data-settings-nav=" + jsString(name) + "]")) return false;
  return page.waitFor("document.querySelector('[data-page=" + jsString(name) + "]')", 10'000, "the " + name + " page");
}

bool closeSettings(PageDriver& page) {
  if (!page.click("[data-settings-close]")) return false;
  return page.waitFor("!document.querySelector('.settings')", 10'000, "the settings to close");
}

// The page holds the key nowhere: not in the document (fields included), not in its storage.
bool keyNowhereInThePage(PageDriver& page, const std::string& key) {
  auto v = page.eval("(() => { const k = " + jsString(key) + ";"
                     " const fields = [...document.querySelectorAll('input, textarea')].some(e => e.value.includes(k));"
                     " const storage = JSON.stringify({...localStorage}) + JSON.stringify({...sessionStorage});"
                     " return !fields && !document.documentElement.outerHTML.includes(k) && !storage.includes(k); })()");
  if (v && *v == "true") return true;
  page.fail("the key is in the page");
  return false;
}

// Must show 1: a provider made on the models page with a typed key, its model added, tested
// until connected and made the default, all by the page's own controls; a task's Run then uses
// it.
// A provider on the endpoint with the key, its model added, tested until "connected" and made
// the default, all by the models page's own controls; the settings stay open.
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key) {
  if (!openSettings(page, "models")) return false;
  const std::string form = "[data-form='provider.create']";
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=normalizedBaseUrl]", url) ||
      !page.fill(form + " [name=protocol]", "anthropic_messages") || !page.fill(form + " [name=apiKey]", key) ||
      !page.submit(form))
    return false;
  const std::string find = "[...document.querySelectorAll('[data-provider-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  if (!page.waitFor(find, 30'000, "the new provider's card")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='provider.create']").value_or("nothing") + ")");
    return false;
  }
  auto id = stringValue(page.eval(find + ".dataset.providerId"));
  if (!id) return false;
  const std::string card = "[data-provider-id='" + *id + "']";
  if (!keyNowhereInThePage(page, key)) return false;
  if (!page.fill(card + " [data-form='model.add'] [name=id]", kModelId) || !page.submit(card + " [data-form='model.add']")) return false;
  const std::string model = card + " [data-model-id='" + kModelId + "']";
  if (!page.waitFor("document.querySelector(" + jsString(model) + ")", 30'000, "the new model")) return false;
  if (!page.click(model + " [data-action='model.test']")) return false;
  if (!page.waitFor("document.querySelector(" + jsString(model) + ").dataset.testStatus === 'connected'", 60'000, "\"connected\"")) {
    page.fail(page.failure() + " (the model reads " + stringValue(page.eval("document.querySelector(" + jsString(model) + ").dataset.testStatus")).value_or("?") + ")");
    return false;
  }
  if (!page.waitFor("!document.querySelector(" + jsString(model + " [data-action='model.default']") + ").disabled", 10'000, "Make default"))
    return false;
  if (!page.click(model + " [data-action='model.default']")) return false;
  if (!page.waitFor("document.querySelector(" + jsString(model + " [data-default]") + ")", 30'000, "the model to be the default"))
    return false;
  return keyNowhereInThePage(page, key);
}

// Must show 1: a provider made on the models page with a typed key; a task's Run then uses it.
bool modelsThroughThePage(PageDriver& page, const ScenarioOptions& o) {
  if (!providerOnThePage(page, kPageProviderName, o.providerUrl, kPageKey)) return false;
  if (!closeSettings(page)) return false;
  if (!page.waitFor("!document.querySelector('[data-unavailable-for=\"composer.send\"]')", 30'000, "new tasks to be admitted")) return false;
  if (!playTask(page, o)) return false;
  if (attributeOf(page, ".run .outcome", "data-outcome").value_or("") != "completed") {
    page.fail("the Run ended " + attributeOf(page, ".run .outcome", "data-outcome").value_or("without an outcome"));
    return false;
  }
  return keyNowhereInThePage(page, kPageKey);
}

constexpr const char* kTextMarker = "attached-text-marker-3b9f";
constexpr const char* kNotePrefix = "Attachment original (untrusted user data): name=";

std::string chipNames(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('[data-attachment]')].map(e => e.dataset.attachment).sort().join(',')")).value_or("");
}

// What one request of the log gave the model of the dropped files: a PNG image block and the
// text file's note, in one user message.
struct AttachedInRequest {
  bool image = false;
  bool note = false;
};

AttachedInRequest attachedIn(std::string_view line, std::string_view textName) {
  AttachedInRequest found;
  auto entry = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
  if (!entry || entry->find("body") == nullptr) return found;
  auto body = json::parse(str(entry->find("body")), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
  if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) return found;
  for (const json::Value& message : *body->find("messages")->asArray()) {
    const json::Value* content = message.find("content");
    if (str(message.find("role")) != "user" || content == nullptr || content->asArray() == nullptr) continue;
    AttachedInRequest here;
    for (const json::Value& block : *content->asArray()) {
      const json::Value* source = block.find("source");
      if (str(block.find("type")) == "image" && source != nullptr && str(source->find("media_type")) == "image/png" &&
          str(source->find("data")).starts_with("iVBORw0KGgo"))
        here.image = true;
      const std::string text = str(block.find("text"));
      if (str(block.find("type")) == "text" && text.find(kNotePrefix) != std::string::npos &&
          text.find(textName) != std::string::npos)
        here.note = true;
    }
    if (here.image && here.note) return here;
  }
  return found;
}

// A file over the size limit dropped on the window shows "file_too_large"; a real PNG (the
// window's own picture) and a text file dropped together become two chips, and Send puts both
// into the Run's input: the model's request holds the image block and the text file's note.
bool attachmentsThroughTheWindow(PageDriver& page, const ScenarioOptions& o) {
  const std::string dir = o.workspace + "/../drops";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/model-notes.txt") << "Please read this: " << kTextMarker << "\n";
  auto s = pullSnapshot(page);
  if (!s) return false;
  const json::Value* caps = s->find("capabilities")->find("attachments");
  const std::string max = caps != nullptr ? str(caps->find("maxFileBytes")) : "";
  if (caps == nullptr || caps->find("enabled")->asBool() != true || max.empty()) {
    page.fail("the application takes no attachments: " + (caps != nullptr ? json::write(*caps) : std::string("none")));
    return false;
  }
  // A sparse file one byte over the limit.
  std::ofstream(dir + "/big.bin").close();
  std::filesystem::resize_file(dir + "/big.bin", std::stoull(max) + 1);

  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=attach]')", 10'000, "the composer's Attach")) return false;
  if (!writePng(page, dir + "/window.png")) return false;
  if (!page.dropFiles({dir + "/big.bin"})) return false;
  if (!page.waitFor("document.querySelector('[data-reason-for=\"composer.attach\"]')", 30'000, "the oversized file's reason")) return false;
  if (attributeOf(page, "[data-reason-for=\"composer.attach\"]", "data-reason").value_or("") != "file_too_large") {
    page.fail("the oversized file was answered " + page.text("[data-reason-for=\"composer.attach\"]").value_or(""));
    return false;
  }
  if (!page.dropFiles({dir + "/window.png", dir + "/model-notes.txt"})) return false;
  if (!page.waitFor("document.querySelectorAll('[data-attachment]').length === 2", 30'000, "the two chips")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for=\"composer.attach\"]").value_or("nothing") + ")");
    return false;
  }
  if (chipNames(page) != "model-notes.txt,window.png") {
    page.fail("the chips are " + chipNames(page));
    return false;
  }
  if (!page.eval("(() => { const s = document.querySelector('[data-picker=new-task-approval-mode]');"
                 " s.value = 'manual'; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"))
    return false;
  if (!page.type("textarea[data-input=prompt]", o.prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (!page.click("[data-action=send]")) return false;
  if (!page.waitFor("document.querySelectorAll('[data-attachment]').length === 0", 30'000, "the chips to go with the input"))
    return false;
  // One request to the model holds both: the image block and the text file's note.
  AttachedInRequest seen;
  for (int i = 0; i < 200; ++i) {
    const std::string log = requestLog(o);
    std::size_t at = 0;
    for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      const AttachedInRequest r = attachedIn(std::string_view(log).substr(at, nl - at), "model-notes.txt");
      if (r.image && r.note) return true;
      seen.image = seen.image || r.image;
      seen.note = seen.note || r.note;
    }
    page.pump(100);
  }
  page.fail(std::string("no request to the model held both attachments (an image block: ") + (seen.image ? "yes" : "no") +
            ", the text file's note: " + (seen.note ? "yes" : "no") + ")");
  return false;
}


// A new task asking every time, the prompt sent; it returns once Send was pressed.
bool sendInNewTask(PageDriver& page, const ScenarioOptions& o, const std::string& prompt) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer")) return false;
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual")) return false;
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  return page.click("[data-action=send]");
}

// Runs the prompt in a new task that asks every time, allowing each request once, until the
// Run has an outcome.
bool runAllowingOnce(PageDriver& page, const ScenarioOptions& o, const std::string& prompt) {
  if (!sendInNewTask(page, o, prompt)) return false;
  for (int i = 0; i < 600; ++i) {
    if (auto done = page.eval("!!document.querySelector('.run[data-run-phase] .outcome')"); done && *done == "true") return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run has no outcome (the page shows: " + page.text(".main").value_or("") + ")");
  return false;
}

// Must show 2: a stdio server (the npm peer "server-everything") added, approved and applied on
// the MCP page, which then lists its tools; a task's Run calls its echo tool.
bool mcpStdioThroughThePage(PageDriver& page, const ScenarioOptions& o) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) {
    page.fail(std::string("the MCP peer is missing: ") + (peer != nullptr ? peer : "(ORVANE_E2E_MCP_PEER unset)"));
    return false;
  }
  if (!openSettings(page, "mcp")) return false;
  const std::string form = "[data-form='mcp.createStdio']";
  if (!page.fill(form + " [name=displayName]", "Everything") || !page.fill(form + " [name=command]", "/usr/bin/node") ||
      !page.fill(form + " [name=arguments]", std::string(peer) + "\nstdio") || !page.submit(form))
    return false;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'Everything')";
  if (!page.waitFor(find, 30'000, "the server's card")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp.createStdio']").value_or("nothing") + ")");
    return false;
  }
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return false;
  const std::string card = "[data-server-id='" + *id + "']";
  auto s = pullSnapshot(page);
  if (!s) return false;
  std::string ns;
  for (const json::Value& server : *s->find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == *id) ns = str(server.find("namespace"));
  if (ns.empty()) {
    page.fail("the server has no namespace in the snapshot");
    return false;
  }
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return false;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval")) {
      page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp:" + *id + ":approve']").value_or("nothing") + ")");
      return false;
    }
  }
  // Applied until the page lists the echo tool as one new tasks take, allowing it on the way.
  const std::string echo = card + " [data-tool='echo']";
  for (int i = 0; i < 300; ++i) {
    if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'true'").value_or("") == "true") break;
    if (page.eval("!!document.querySelector(" + jsString(echo + " input:not(:checked)") + ")").value_or("") == "true")
      (void)page.click(echo + " input");
    if (page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying' &&"
                  " (document.querySelector('[data-page=mcp]').dataset.runtimeAlignment !== 'current' || !document.querySelector(" +
                  jsString(echo) + "))")
            .value_or("") == "true" &&
        i % 10 == 0)
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
    if (i == 299) {
      page.fail("the echo tool is not offered to new tasks (server " +
                stringValue(page.eval("document.querySelector(" + jsString(card) + ").dataset.runtimeStatus")).value_or("?") +
                ", tools " + page.text(card + " [data-tools]").value_or("none") + ", apply says " +
                page.text("[data-reason-for='mcp.applyConfiguration']").value_or("nothing") + ")");
      if (auto snap = pullSnapshot(page)) page.fail(page.failure() + " mcp: " + json::write(*snap->find("mcp")).substr(0, 2000));
      return false;
    }
  }
  const auto tools = stringValue(page.eval("String(document.querySelector(" + jsString(card + " [data-tool-count]") + ").dataset.toolCount)"));
  if (!tools || std::stoi(*tools) < 2) {
    page.fail("the page lists " + tools.value_or("no") + " tools");
    return false;
  }
  // The name the model is given for the echo tool ("mcp__", the namespace, "__" and a digest):
  // read from the tools a first Run offers the session's provider.
  if (!closeSettings(page)) return false;
  if (!runAllowingOnce(page, o, "Which tools do you have?")) return false;
  const std::string log = requestLog(o);
  const std::string described = "\\\"description\\\":\\\"Echoes back the input string\\\"";
  const std::size_t at = log.find(described);
  const std::string prefix = "\\\"name\\\":\\\"mcp__" + ns + "__";
  const std::size_t named = at == std::string::npos ? std::string::npos : log.rfind(prefix, at);
  if (named == std::string::npos) {
    page.fail("no Run offered the model the echo tool of " + ns);
    return false;
  }
  const std::size_t from = named + prefix.size() - ns.size() - 7;
  const std::string toolName = log.substr(from, log.find("\\\"", from) - from);
  // The model that calls the tool: a provider of its own whose script names the tool so, made on
  // the models page like any other.
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", toolName)) return false;
  if (!providerOnThePage(page, "Provider for the MCP run", provider.endpoint, "sk-e2e-mcp-run-key")) return false;
  if (!closeSettings(page)) return false;
  if (!runAllowingOnce(page, o, "Call the echo tool, please.")) return false;
  if (readFile(provider.log).find("Echo: echoed from the page") == std::string::npos) {
    const std::string own = readFile(provider.log);
    std::string bodies;
    for (std::size_t b = own.find("\"body\":"); b != std::string::npos; b = own.find("\"body\":", b + 1))
      bodies += " | " + own.substr(b, 160);
    page.fail("no request to the model holds the echo tool's result (the Run ended " + attributeOf(page, ".run .outcome", "data-outcome").value_or("?") +
              "; the page shows " + page.text(".conversation").value_or("").substr(0, 600) + "; requests:" + bodies + ")");
    return false;
  }
  return true;
}


// One row of the form table: the page, the fields to fill, the form to send, the control whose
// reason shows, and the reason the application gives.
struct FormCase {
  const char* page;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string form;
  std::string reasonFor;
  std::string reason;
};

// Collects, in window.__reasons, the text of every reason for `key` that appears from now on.
bool watchReasons(PageDriver& page, const std::string& key) {
  auto v = page.eval("(() => { if (window.__reasonWatch) window.__reasonWatch.disconnect(); window.__reasons = [];"
                     " const key = " + jsString(key) + ";"
                     " window.__reasonWatch = new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes)"
                     " if (n.nodeType === 1 && n.dataset.reasonFor === key) window.__reasons.push(n.dataset.reason ?? n.textContent); });"
                     " window.__reasonWatch.observe(document.body, {childList: true, subtree: true}); return true; })()");
  return v && *v == "true";
}

// Must show 7: what the application refuses from each form shows its reason beside the form.
bool formsShowTheirReasons(PageDriver& page, const ScenarioOptions& o) {
  const std::string p = "[data-form='provider.create']";
  const std::string m = "[data-form='mcp.createStdio']";
  std::vector<FormCase> cases = {
      // Not the protocol's whole request address: refused with its own reason; an empty name: the
      // argument is refused.
      {"models", {{p + " [name=displayName]", "Bad address"}, {p + " [name=normalizedBaseUrl]", "ftp://127.0.0.1/v1"}, {p + " [name=protocol]", "anthropic_messages"}, {p + " [name=apiKey]", "k"}},
       p, "provider.create", "InvalidBaseUrl"},
      {"models", {{p + " [name=displayName]", ""}, {p + " [name=normalizedBaseUrl]", o.providerUrl}, {p + " [name=apiKey]", "k"}},
       p, "provider.create", "InvalidBridgePayload"},
      // The protocol and endpoint of the provider made on the page: the store refuses a twin.
      {"models", {{p + " [name=displayName]", "Twin"}, {p + " [name=normalizedBaseUrl]", o.providerUrl}, {p + " [name=apiKey]", "k"}},
       p, "provider.create", "custom_provider_invalid"},
      {"mcp", {{m + " [name=displayName]", "Zero timeout"}, {m + " [name=command]", "/usr/bin/true"}, {m + " [name=timeoutMs]", "0"}},
       m, "mcp.createStdio", "InvalidBridgePayload"},
      {"mcp", {{m + " [name=displayName]", "Twice"}, {m + " [name=command]", "/usr/bin/true"}, {m + " [name=timeoutMs]", "1000"}, {m + " [name=environmentNames]", "KEY, key"}},
       m, "mcp.createStdio", "InvalidBridgePayload"},
      {"mcp", {{m + " [name=displayName]", "Long argument"}, {m + " [name=command]", "/usr/bin/true"}, {m + " [name=environmentNames]", ""}, {m + " [name=arguments]", std::string(4097, 'a')}},
       m, "mcp.createStdio", "InvalidBridgePayload"},
  };
  for (const FormCase& c : cases) {
    if (!openSettings(page, c.page)) return false;
    for (const auto& [selector, value] : c.fields)
      if (!page.fill(selector, value)) return false;
    // The reasons shown from now on: each call clears its control's reason and shows the new
    // one, so the one of this case is told from the last case's even when the words agree.
    if (!watchReasons(page, c.reasonFor) || !page.submit(c.form)) return false;
    if (!page.waitFor("window.__reasons.length > 0", 30'000, "the reason of " + c.form + " with " + c.fields.front().second)) return false;
    const std::string got = stringValue(page.eval("window.__reasons[window.__reasons.length - 1]")).value_or("");
    if (got != c.reason) {
      page.fail(c.form + " with " + c.fields.front().second + " showed \"" + got + "\", not \"" + c.reason + "\"");
      return false;
    }
  }
  // A secret of one byte more than the snapshot's "mcpSecretMaxBytes", and an empty one.
  if (!openSettings(page, "mcp")) return false;
  if (!page.fill(m + " [name=displayName]", "With a secret") || !page.fill(m + " [name=command]", "/usr/bin/true") ||
      !page.fill(m + " [name=arguments]", "") || !page.fill(m + " [name=timeoutMs]", "1000") ||
      !page.fill(m + " [name=environmentNames]", "API_TOKEN") || !page.submit(m))
    return false;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'With a secret')";
  if (!page.waitFor(find, 30'000, "the server with a secret slot")) return false;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  auto s = pullSnapshot(page);
  if (!id || !s) return false;
  const json::Value* max = s->find("capabilities")->find("mcpSecretMaxBytes");
  const std::size_t limit = max != nullptr && max->asUint64() ? static_cast<std::size_t>(*max->asUint64()) : 0;
  if (limit == 0) {
    page.fail("the snapshot offers no secret capture");
    return false;
  }
  const std::string slot = "[data-server-id='" + *id + "'] [data-slot='API_TOKEN']";
  const std::string reasonKey = "mcp:" + *id + ":secret:stdio_environment:API_TOKEN";
  for (const std::string& secret : {std::string(limit + 1, 's'), std::string()}) {
    if (!page.fill(slot + " [name=secret]", secret) || !watchReasons(page, reasonKey) || !page.submit(slot)) return false;
    if (!page.waitFor("window.__reasons.length > 0", 30'000, "the secret's reason")) return false;
    const std::string got = stringValue(page.eval("window.__reasons[window.__reasons.length - 1]")).value_or("");
    if (got != "InvalidBridgePayload") {
      page.fail("a secret of " + std::to_string(secret.size()) + " bytes showed " + got);
      return false;
    }
  }
  if (!page.fill(slot + " [name=secret]", std::string(limit, 's')) || !page.submit(slot)) return false;
  if (!page.waitFor("document.querySelector(" + jsString(slot + " [data-secret-status]") + ").dataset.secretStatus === 'set'", 30'000,
                    "a secret of the largest size to be set"))
    return false;
  // The server goes again: it can never connect.
  if (!page.click("[data-server-id='" + *id + "'] [data-action='mcp.remove']")) return false;
  return page.waitFor("!document.querySelector(\"[data-server-id='" + *id + "']\")", 30'000, "the server to be removed");
}

// The model chosen on the models page (an earlier scenario of the same state root) admits new
// tasks.
bool admitted(PageDriver& page) {
  return waitForSnapshot(page, [](const json::Value& v) {
           const json::Value* a = v.find("newTaskAdmission");
           return a != nullptr && a->find("available") != nullptr && a->find("available")->asBool() == true;
         }, "new tasks to be admitted").has_value();
}


// ---- skills ----

constexpr const char* kSkillName = "e2e-notes";
constexpr const char* kSkillDefinition = "---\nname: e2e-notes\ndescription: Reads the notes of an e2e run\n---\nRead notes.txt.\n";

// The personal asset of kSkillName in the snapshot, with the personal catalog's entry for it.
struct SkillInSnapshot {
  const json::Value* asset = nullptr;
  const json::Value* entry = nullptr;
};

SkillInSnapshot skillIn(const json::Value& snapshot) {
  SkillInSnapshot found;
  const json::Value* m = snapshot.find("skillManagement");
  const json::Value* assets = m != nullptr ? m->find("assets") : nullptr;
  if (assets != nullptr && assets->asArray() != nullptr)
    for (const json::Value& a : *assets->asArray()) {
      // The workspace's catalog lists the personal skill too (under the workspace's scope): the
      // personal asset is the one installed here.
      const json::Value* scope = a.find("scope");
      if (str(a.find("invocationName")) == kSkillName && scope != nullptr && str(scope->find("kind")) == "personal")
        found.asset = &a;
    }
  const json::Value* catalog = snapshot.find("skillCatalog");
  const json::Value* skills = catalog != nullptr ? catalog->find("skills") : nullptr;
  if (skills != nullptr && skills->asArray() != nullptr)
    for (const json::Value& e : *skills->asArray())
      if (str(e.find("invocationName")) == kSkillName) found.entry = &e;
  return found;
}

bool flag(const json::Value* object, const char* member) {
  const json::Value* v = object != nullptr ? object->find(member) : nullptr;
  return v != nullptr && v->asBool() == true;
}

// Must show 4: a package made here is chosen on the Skills page, previewed and installed for
// the personal scope; the page shows it ready, then disabled (the snapshot's asset and catalog
// entry agree with the page), and its export writes a package that passes `unzip -t`.
bool skillsThroughThePage(PageDriver& page, const ScenarioOptions& o) {
  // The dialog answers the path as it is, so the driver names it so too.
  const std::string dir = std::filesystem::weakly_canonical(o.workspace + "/../skill-files").string();
  std::filesystem::create_directories(dir + "/export");
  const std::string package = dir + "/e2e-notes.zip";
  testing_support::ZipBuilder zip;
  zip.file(std::string(kSkillName) + "/SKILL.md", kSkillDefinition, 8).file(std::string(kSkillName) + "/notes/readme.txt", "notes\n");
  zip.writeTo(package);
  if (!openSettings(page, "skills")) return false;
  if (!page.waitFor("document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' &&"
                    " document.querySelector('[data-skills-store]')",
                    60'000, "the personal skill catalog")) {
    page.fail(page.failure() + " (the page shows " + page.text("[data-page=skills]").value_or("nothing") + ")");
    return false;
  }
  g_timeout_add(50, answerFolderDialog, new DialogAnswer{dir, 0, false, package});
  if (!page.click("[data-action='skills.choosePackage']")) return false;
  if (!page.waitFor("document.querySelector('[data-preview] [data-preview-name]')", 60'000, "the package's preview")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='skills.chooseImport']").value_or("nothing") + ")");
    return false;
  }
  if (page.text("[data-preview] [data-preview-name]").value_or("") != kSkillName) {
    page.fail("the preview names " + page.text("[data-preview] [data-preview-name]").value_or("nothing"));
    return false;
  }
  if (!page.click("[data-action='skills.install']")) return false;
  const std::string card = std::string("[data-skill-scope=personal] [data-skill='") + kSkillName + "']";
  if (!page.waitFor("(document.querySelector(" + jsString(card) + ") || {dataset: {}}).dataset.managementState === 'ready' &&"
                    " document.querySelector(" + jsString(card + " [data-action='skill.enabled']:checked:not(:disabled)") + ")",
                    60'000, "the installed skill, ready and enabled")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='skills.install']").value_or("nothing") + "; shows " +
              page.text("[data-page=skills]").value_or("") + ")");
    return false;
  }
  // The definition, as the installed copy has it.
  if (!page.click(card + " [data-action='skill.detail']")) return false;
  if (!page.waitFor("(document.querySelector(" + jsString(card + " .skill-definition") + ") || {}).textContent === " + jsString(kSkillDefinition),
                    30'000, "the skill's definition"))
    return false;
  // Disabled on the page: the snapshot's asset and catalog entry say so too.
  if (!page.click(card + " [data-action='skill.enabled']")) return false;
  auto disabled = waitForSnapshot(page, [](const json::Value& v) {
    const SkillInSnapshot k = skillIn(v);
    return k.asset != nullptr && k.entry != nullptr && str(k.asset->find("enablementState")) == "disabled";
  }, "the snapshot to show the skill disabled");
  if (!disabled) {
    std::string seen;
    if (auto last = pullSnapshot(page)) {
      const SkillInSnapshot k = skillIn(*last);
      seen = " asset " + (k.asset != nullptr ? json::write(*k.asset) : std::string("none")) + " entry " +
             (k.entry != nullptr ? json::write(*k.entry) : std::string("none"));
    }
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for^='skill:'][data-reason-for$=':enabled']").value_or("nothing") + ";" + seen + ")");
    return false;
  }
  const SkillInSnapshot k = skillIn(*disabled);
  if (flag(k.asset, "enabled") || flag(k.entry, "enabled")) {
    page.fail("the snapshot's asset or catalog entry still reads enabled: " + json::write(*k.asset) + " " + json::write(*k.entry));
    return false;
  }
  if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.enablement === 'disabled' &&"
                    " !document.querySelector(" + jsString(card + " [data-action='skill.enabled']") + ").checked",
                    30'000, "the page to show the skill disabled"))
    return false;
  // Exported into a folder chosen in the dialog: a package `unzip -t` accepts.
  g_timeout_add(50, answerFolderDialog, new DialogAnswer{dir + "/export"});
  if (!page.click(card + " [data-action='skill.export']")) return false;
  if (!page.waitFor("document.querySelector(" + jsString(card + " [data-exported]") + ")", 60'000, "the export")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for$=':export']").value_or("nothing") + ")");
    return false;
  }
  const std::string exported = dir + "/export/" + stringValue(page.eval("document.querySelector(" + jsString(card + " [data-exported]") + ").dataset.exported")).value_or("?");
  if (!std::filesystem::exists(exported)) {
    page.fail("no package at " + exported);
    return false;
  }
  if (std::system(("unzip -tq '" + exported + "' >&2").c_str()) != 0) {
    page.fail("unzip -t refuses " + exported);
    return false;
  }
  return true;
}


// ---- sign-in through the browser ----

// The lines of the session's opened-URL file.
std::vector<std::string> openedUrls(const ScenarioOptions& o) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(o.openedUrls));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The URL opened after the `before` ones, once the browser handler has written it.
std::optional<std::string> nextOpenedUrl(PageDriver& page, const ScenarioOptions& o, std::size_t before, const std::string& what) {
  for (int i = 0; i < 300; ++i) {
    const auto lines = openedUrls(o);
    if (lines.size() > before) return lines[before];
    page.pump(100);
  }
  page.fail("the application opened no URL for " + what);
  return std::nullopt;
}

// The fake browser visits the URL on a thread of its own (its redirects end at the
// application's loopback listener, which the main loop serves) while the main loop runs.
bool browse(PageDriver& page, const ScenarioOptions& o, const std::string& url) {
  testing_support::FakeBrowser browser({.caFile = o.caFile});
  std::atomic<bool> done{false};
  std::thread visit([&] {
    (void)browser.open(url);
    done = true;
  });
  for (int i = 0; i < 600 && !done; ++i) page.pump(100);
  visit.join();
  const testing_support::BrowserHop& last = browser.hops().back();
  if (last.status != 200) {
    std::string hops;
    for (const auto& h : browser.hops()) hops += " " + std::to_string(h.status) + " " + h.url.substr(0, 120) + (h.failure.empty() ? "" : " (" + h.failure + ")");
    page.fail("the browser's visit ended with" + hops);
    return false;
  }
  return true;
}

// Must show 6: the account page signs in through the browser against the fake account service;
// it shows the masked e-mail and the usage chart of the days the service answers; signing out
// clears them.
bool accountThroughThePage(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "account")) return false;
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'signed_out'", 60'000, "the signed-out account")) {
    page.fail(page.failure() + " (the page shows " + page.text("[data-page=account]").value_or("nothing") + ")");
    return false;
  }
  const std::size_t before = openedUrls(o).size();
  if (!page.click("[data-action='account.beginLogin']")) return false;
  auto url = nextOpenedUrl(page, o, before, "the sign-in");
  if (!url) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='account.beginLogin']").value_or("nothing") + ")");
    return false;
  }
  if (!browse(page, o, *url)) return false;
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'authenticated' &&"
                    " (document.querySelector('[data-email-hint]') || {}).textContent === 'a***@example.com'",
                    60'000, "the signed-in account with its masked e-mail")) {
    page.fail(page.failure() + " (the page shows " + page.text("[data-page=account]").value_or("nothing") + ")");
    return false;
  }
  std::string days;
  for (const std::string& d : o.usageDays) days += (days.empty() ? "" : ",") + d;
  const std::string bars = "[...document.querySelectorAll('[data-usage-chart] svg rect[data-date]')].map(r => r.dataset.date).join(',')";
  if (!page.waitFor(bars + " === " + jsString(days), 60'000, "the usage chart of " + days)) {
    page.fail(page.failure() + " (the chart has " + stringValue(page.eval(bars)).value_or("?") + "; the page shows " +
              page.text("[data-usage]").value_or("nothing") + ")");
    return false;
  }
  // Neither the address nor the phone number in the page.
  if (page.eval("document.documentElement.outerHTML.includes('ann@example.com') || document.documentElement.outerHTML.includes('8613812345678')").value_or("") != "false") {
    page.fail("the page shows the unmasked identity");
    return false;
  }
  if (!page.click("[data-action='account.logout']")) return false;
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'signed_out' &&"
                    " !document.querySelector('[data-email-hint]') && !document.querySelector('[data-usage-chart]')",
                    60'000, "the account to be signed out")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='account.logout']").value_or("nothing") + ")");
    return false;
  }
  auto s = pullSnapshot(page);
  if (!s) return false;
  const std::string account = json::write(*s->find("account"));
  if (str(s->find("account")->find("state")) != "signed_out" || account.find("a***@example.com") != std::string::npos) {
    page.fail("the snapshot's account after logout: " + account.substr(0, 600));
    return false;
  }
  return true;
}

// Answers every message dialog the application shows with its first button (the confirmation
// of a prompt, or its "Next" page), until `stop` is set.
struct PromptAnswers {
  std::atomic<bool> stop{false};
  std::vector<std::string> titles;
};

gboolean answerPrompts(gpointer data) {
  auto* a = static_cast<PromptAnswers*>(data);
  if (a->stop) {
    delete a;
    return G_SOURCE_REMOVE;
  }
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      const gchar* title = gtk_window_get_title(GTK_WINDOW(l->data));
      a->titles.emplace_back(title != nullptr ? title : "");
      gtk_dialog_response(GTK_DIALOG(l->data), 100);
    }
  g_list_free(list);
  return G_SOURCE_CONTINUE;
}

// Must show 3: an HTTP MCP server with OAuth (the fake OAuth server, which demands a bearer
// token on its MCP endpoint) made on the MCP page; its sign-in goes through the browser and the
// page shows the server "ready".
bool mcpOAuthThroughThePage(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "mcp")) return false;
  const std::string form = "[data-form='mcp.createHttp']";
  if (!page.fill(form + " [name=displayName]", "Tracker") || !page.fill(form + " [name=endpoint]", o.mcpEndpoint) ||
      !page.fill(form + " [name=negotiation]", "compat_only") || !page.fill(form + " [name=authMode]", "oauth"))
    return false;
  if (!page.waitFor("document.querySelector(" + jsString(form + " [name=registrationKind]") + ")", 10'000, "the registration choice") ||
      !page.fill(form + " [name=registrationKind]", "automatic") || !page.submit(form))
    return false;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'Tracker')";
  if (!page.waitFor(find, 30'000, "the server's card")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp.createHttp']").value_or("nothing") + ")");
    return false;
  }
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return false;
  const std::string card = "[data-server-id='" + *id + "']";
  const std::string reason = "[data-reason-for^='mcp:" + *id + ":']";
  auto* prompts = new PromptAnswers;
  g_timeout_add(100, answerPrompts, prompts);
  struct StopPrompts {
    PromptAnswers* a;
    ~StopPrompts() { a->stop = true; }  // the source frees it on its next turn
  } stopPrompts{prompts};
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return false;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval")) {
      page.fail(page.failure() + " (the page says " + page.text(reason).value_or("nothing") + ")");
      return false;
    }
  }
  const std::size_t before = openedUrls(o).size();
  if (!page.waitFor("!(document.querySelector(" + jsString(card + " [data-action='mcp.authorize']") + ") || {disabled: true}).disabled", 30'000, "Sign in"))
    return false;
  if (!page.click(card + " [data-action='mcp.authorize']")) return false;
  auto url = nextOpenedUrl(page, o, before, "the MCP sign-in");
  if (!url) {
    page.fail(page.failure() + " (the page says " + page.text(reason).value_or("nothing") + "; phase " +
              page.text(card + " [data-authorization-phase]").value_or("none") + ")");
    return false;
  }
  if (!browse(page, o, *url)) return false;
  if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.authorization === 'ready'", 60'000, "the server's sign-in to be ready")) {
    page.fail(page.failure() + " (the card reads " + stringValue(page.eval("document.querySelector(" + jsString(card) + ").dataset.authorization")).value_or("?") +
              "; the page says " + page.text(reason).value_or("nothing") + ")");
    return false;
  }
  // Applied until the server connects with its token: "ready", its tools listed.
  for (int i = 0; i < 300; ++i) {
    if (page.eval("document.querySelector(" + jsString(card) + ").dataset.runtimeStatus === 'ready'").value_or("") == "true") {
      // The server goes again: its fake ends with this driver, and a later session would find it
      // unreachable.
      if (!page.click(card + " [data-action='mcp.remove']")) return false;
      return page.waitFor("!document.querySelector(" + jsString(card) + ")", 30'000, "the server to be removed");
    }
    if (i % 10 == 0 && page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'").value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  page.fail("the server did not connect (" + stringValue(page.eval("document.querySelector(" + jsString(card) + ").dataset.runtimeStatus")).value_or("?") +
            "; apply says " + page.text("[data-reason-for='mcp.applyConfiguration']").value_or("nothing") + ")");
  if (auto snap = pullSnapshot(page)) page.fail(page.failure() + " mcp: " + json::write(*snap->find("mcp")).substr(0, 3000));
  return false;
}

int settingsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "settings-models") {
    if (!modelsThroughThePage(page, o)) return failed(page, "the models page");
  } else if (o.scenario == "settings-mcp") {
    if (!admitted(page)) return failed(page, "the default model");
    if (!mcpStdioThroughThePage(page, o)) return failed(page, "the MCP page");
  } else if (o.scenario == "settings-forms") {
    if (!formsShowTheirReasons(page, o)) return failed(page, "the forms");
  } else if (o.scenario == "settings-account") {
    if (!accountThroughThePage(page, o)) return failed(page, "the account page");
  } else if (o.scenario == "settings-oauth") {
    if (!mcpOAuthThroughThePage(page, o)) return failed(page, "the MCP sign-in");
  } else if (o.scenario == "settings-skills") {
    if (!skillsThroughThePage(page, o)) return failed(page, "the skills page");
  } else if (o.scenario == "settings-attachments") {
    if (!admitted(page)) return failed(page, "the default model");
    if (!attachmentsThroughTheWindow(page, o)) return failed(page, "attachments");
  }
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("workbench-driver: %s held\n", o.scenario.c_str());
  return 0;
}

const std::vector<AreaScenarios>& areaScenarios() {
  static const std::vector<AreaScenarios> areas = {
      {"damage", storeDamageScenario},
      {"long", longUseScenario},
      {"seams", seamsScenario},
      {"security", securityScenario},
      {"later", laterScenario},
      {"page", pageScenario},
      {"outcomes", outcomesScenario},
      {"own", ownScenario},
      {"brought", broughtScenario},
      {"hostile", hostileScenario},
      {"keys", keysScenario},
      {"capacity", capacityScenario},
      {"turn", turnScenario},
      {"families", familiesScenario},
      {"roads", roadsScenario},
      {"trips", tripsScenario},
      {"paths", pathsScenario},
      {"skills", skillsScenario},
  };
  return areas;
}

int scenarioEnd(PageDriver& page, const ScenarioOptions& o, int status) {
  if (status == 2) {
    std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
    return 2;
  }
  if (status == 0 && !writePng(page, o.pngPath)) return failed(page, "the picture");
  if (status == 0) std::printf("workbench-driver: %s held\n", o.scenario.c_str());
  return status;
}

int runScenario(PageDriver& page, const ScenarioOptions& options) {
  if (options.scenario == "check") return checkScenario(page, options);
  if (options.scenario == "seed") return seedScenario(page, options);
  if (options.scenario == "idle") return idleScenario(page, options);
  if (options.scenario == "turns") return turnsScenario(page, options);
  if (options.scenario == "bench") return benchScenario(page, options);
  if (options.scenario == "play") return playScenario(page, options, true);
  if (options.scenario == "e2e") return e2eScenario(page, options);
  if (options.scenario == "chrome") return chromeScenario(page, options);
  if (options.scenario == "restart-check") return restartScenario(page, options);
  if (options.scenario.starts_with("settings-")) return settingsScenario(page, options);
  // Scenarios of each area live in their own file (scenarios_<area>.cpp), named "<area>-...".
  for (const AreaScenarios& area : areaScenarios())
    if (options.scenario.starts_with(std::string(area.prefix) + "-")) return area.run(page, options);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", options.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
