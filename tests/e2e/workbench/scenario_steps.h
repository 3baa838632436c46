// The steps the scenarios share: the page up, the snapshot pulled, the fake provider seeded as
// the default model, a workspace chosen, a task played, the settings pages opened. Each area's
// scenarios (scenarios_<area>.cpp) build on these; a step that fails says why through
// PageDriver::fail and answers false (or nothing).
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.h"
#include "tests/e2e/workbench/page_driver.h"
#include "tests/e2e/workbench/scenarios.h"

namespace orvane_e2e {

inline constexpr const char* kModelId = "zoziri-sonnet-4-5";
inline constexpr const char* kProviderName = "Local fake provider";

// Prints the failed step with the driver's reason; answers 1, the scenario's exit status.
int failed(PageDriver& page, const std::string& step);
std::string readFile(const std::string& path);
bool writePng(PageDriver& page, const std::string& path);
// A sentence a person can read, not a code: words, ending in a full stop.
bool readsAsSentence(const std::string& text);
// The text of a JSON string member, or empty.
std::string str(const platform::json::Value* v);
// The snapshot's scheduled task or task of that id, or null.
const platform::json::Value* scheduledIn(const platform::json::Value& snapshot, const std::string& id);
const platform::json::Value* taskIn(const platform::json::Value& snapshot, const std::string& id);

// The page is up, connected, with the driver's helpers installed.
bool pageUp(PageDriver& page);
// The page shows a whole snapshot.
bool snapshotShown(PageDriver& page);
std::optional<platform::json::Value> pullSnapshot(PageDriver& page);
// The custom provider named kProviderName, and its model kModelId.
const platform::json::Value* fakeProvider(const platform::json::Value& snapshot);
const platform::json::Value* fakeModel(const platform::json::Value& provider);
// The reply holds "accepted": true; otherwise fails with what.
bool accepted(PageDriver& page, const std::optional<std::string>& reply, const std::string& what);

// Waits until a pulled snapshot satisfies the test (200 ms between pulls).
template <class Test>
std::optional<platform::json::Value> waitForSnapshot(PageDriver& page, Test test, const std::string& what,
                                                     int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    auto s = pullSnapshot(page);
    if (!s) return std::nullopt;
    if (test(*s)) return s;
    page.pump(200);
  }
  page.fail("timed out waiting for " + what);
  return std::nullopt;
}

// The fake provider (o.providerUrl) as a custom provider with its model tested and made the
// default, through the page's bridge object.
bool seedModels(PageDriver& page, const ScenarioOptions& o);
// The folder chosen as the workspace (through the real folder dialog when it is not listed yet).
bool chooseWorkspace(PageDriver& page, const std::string& folder);
std::string conversationText(PageDriver& page);
// One task in o.workspace that asks every time: o.prompt sent, "Allow once" pressed, until the
// Run has an outcome.
bool playTask(PageDriver& page, const ScenarioOptions& o);
// A new task in o.workspace asking every time, the prompt sent; it returns once Send was pressed.
bool sendInNewTask(PageDriver& page, const ScenarioOptions& o, const std::string& prompt);
// A new task in the folder's workspace that asks every time, its prompt then sent by `send` (the
// area's own way of sending: until the composer takes it, or until its Run has an outcome).
template <class Send>
bool newTaskSending(PageDriver& page, const std::string& folder, const std::string& prompt, Send send) {
  if (!chooseWorkspace(page, folder)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the new task's composer"))
    return false;
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual")) return false;
  return send(page, prompt);
}
// Runs the prompt in a new task that asks every time, allowing each request once, until the
// Run has an outcome.
bool runAllowingOnce(PageDriver& page, const ScenarioOptions& o, const std::string& prompt);
// Presses Send until the composer's text is taken, which `taken` (a page expression) says. A Send
// made while the application still settles the last Run (its checkpoint, its title) is refused
// as busy; the text stays, and the person sends it again a moment later, as this does (20 times
// at the most).
bool pressSendUntilTaken(PageDriver& page, const std::string& taken, const std::string& what);
// The request log of the session's fake provider.
std::string requestLog(const ScenarioOptions& o);
// The first file of that name under the session's state root (ORVANE_E2E_ROOT), or empty.
std::string stateFile(const std::string& name);
// A task's payload in the history store ("workbench-history.store"): the JSON of the last frame
// whose "id" is the task's and which has a "binding", or nothing.
std::optional<platform::json::Value> storedTask(const std::string& taskId);
bool openSettings(PageDriver& page, const std::string& name);
// The main window's GTK toplevel (the visible top-level window that is not a dialog), or null.
GtkWindow* mainWindow();
bool closeSettings(PageDriver& page);

// A fake provider of the scenario's own, playing the session's script with one text replaced;
// ended by its PID when the scenario ends (and listed in the session's pids file, which the
// session checks afterwards).
struct OwnProvider {
  GPid pid = 0;
  std::string endpoint, log;
  // On the port given (one an earlier run of the scenario's provider had), else on one the
  // kernel picks.
  bool start(PageDriver& page, const ScenarioOptions& o, const std::string& from, const std::string& to,
             std::uint16_t fixedPort = 0) {
    return start(page, o, {{from, to}}, fixedPort);
  }
  // The same with each text of the list replaced by its own.
  bool start(PageDriver& page, const ScenarioOptions& o, const std::vector<std::pair<std::string, std::string>>& replaced,
             std::uint16_t fixedPort = 0) {
    const char* program = std::getenv("ORVANE_E2E_FAKE_PROVIDER");
    const char* script = std::getenv("ORVANE_E2E_SCENARIO");
    if (program == nullptr || script == nullptr) {
      page.fail("ORVANE_E2E_FAKE_PROVIDER or ORVANE_E2E_SCENARIO is unset");
      return false;
    }
    std::string text = readFile(script);
    for (const auto& [from, to] : replaced)
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    const std::string dir = o.workspace + "/..";
    const std::string scenario = dir + "/own-scenario.json", portFile = dir + "/own-port";
    log = dir + "/own-requests.jsonl";
    std::ofstream(scenario) << text;
    std::filesystem::remove(portFile);
    std::vector<std::string> args = {program, "--scenario", scenario, "--port-file", portFile, "--log", log};
    if (fixedPort != 0) args.insert(args.end(), {"--port", std::to_string(fixedPort)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
      page.fail(std::string("the own fake provider did not start: ") + (error != nullptr ? error->message : "?"));
      if (error != nullptr) g_error_free(error);
      return false;
    }
    std::ofstream(dir + "/pids", std::ios::app) << "own-fake-provider " << pid << "\n";
    for (int i = 0; i < 200 && readFile(portFile).empty(); ++i) page.pump(50);
    const std::string port = readFile(portFile);
    if (port.empty()) {
      page.fail("the own fake provider wrote no port");
      return false;
    }
    endpoint = "http://127.0.0.1:" + port.substr(0, port.find_first_of("\r\n")) + "/v1/messages";
    return true;
  }
  ~OwnProvider() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
  }
};


// An HTTP MCP server with OAuth at o.mcpEndpoint (the fake OAuth server), made on the MCP page
// with automatic registration and approved; its id (scenarios_later.cpp).
std::optional<std::string> mcpOAuthServerOnThePage(PageDriver& page, const ScenarioOptions& o, const std::string& name);
// "Sign in" pressed on the server's card, the consent confirmed and the browser sent to the
// authorization URL, until the card reads "ready" (scenarios_later.cpp).
bool mcpSignedInOnThePage(PageDriver& page, const ScenarioOptions& o, const std::string& id);

// The end of an area's scenario: 2 (no scenario of that name) is said as such; a scenario that
// held leaves the window's picture and says so.
int scenarioEnd(PageDriver& page, const ScenarioOptions& o, int status);

// The scenarios of one area: every scenario named "<prefix>-..." goes to run.
struct AreaScenarios {
  const char* prefix;
  int (*run)(PageDriver& page, const ScenarioOptions& options);
};
const std::vector<AreaScenarios>& areaScenarios();

// The file chooser dialog on screen now (the last one listed), or null when none is shown.
inline GtkWidget* shownFileChooser() {
  GtkWidget* dialog = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  g_list_free(list);
  return dialog;
}

// Answers the next file dialog with the file, as a person would pick it: selected once its folder
// has loaded, then accepted (cancelled after about 20 s without a dialog).
void answerNextFileDialog(const std::string& file);

// Each area's entry (scenarios_<area>.cpp).
int storeDamageScenario(PageDriver& page, const ScenarioOptions& o);   // "damage-..."
int longUseScenario(PageDriver& page, const ScenarioOptions& o);       // "long-..."
int seamsScenario(PageDriver& page, const ScenarioOptions& o);         // "seams-..."
int securityScenario(PageDriver& page, const ScenarioOptions& o);      // "security-..."
int laterScenario(PageDriver& page, const ScenarioOptions& o);         // "later-..."
int pageScenario(PageDriver& page, const ScenarioOptions& o);          // "page-..."
int outcomesScenario(PageDriver& page, const ScenarioOptions& o);      // "outcomes-..."
int ownScenario(PageDriver& page, const ScenarioOptions& o);           // "own-..."
int broughtScenario(PageDriver& page, const ScenarioOptions& o);       // "brought-..."
int hostileScenario(PageDriver& page, const ScenarioOptions& o);       // "hostile-..."
int keysScenario(PageDriver& page, const ScenarioOptions& o);          // "keys-..."
int capacityScenario(PageDriver& page, const ScenarioOptions& o);      // "capacity-..."
int turnScenario(PageDriver& page, const ScenarioOptions& o);          // "turn-..."
int familiesScenario(PageDriver& page, const ScenarioOptions& o);      // "families-..."
int roadsScenario(PageDriver& page, const ScenarioOptions& o);         // "roads-..."
int tripsScenario(PageDriver& page, const ScenarioOptions& o);         // "trips-..."
int pathsScenario(PageDriver& page, const ScenarioOptions& o);         // "paths-..."
int skillsScenario(PageDriver& page, const ScenarioOptions& o);        // "skills-..."

}  // namespace orvane_e2e
