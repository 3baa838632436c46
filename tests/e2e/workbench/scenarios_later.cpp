// Scenarios "later-...": scheduled tasks, MCP sign-in after it lapses, the session journal.
//
//   later-missed-create   a once task due two seconds from now, made through the page's bridge
//                         object; the run then blocks past the due time and quits, so nothing
//                         of it could fire
//   later-missed-late     the restart after the due time: the missed occurrence runs once, late
//                         (a timer occurrence planned at the due time, triggered after this
//                         run's start), and its task exists
//   later-full-access     a scheduled task made "full_access" and run now: its task reads
//                         full_access, and its command runs without a permission request
//   later-scheduled-mcp   a stdio MCP server (the npm peer) added and applied on the MCP page
//                         with its echo tool allowed; a scheduled task's Run offers the model
//                         that tool, as an interactive task's Run does
//   later-missed-mcp-create  the MCP page's stdio server with its echo tool offered, and a once
//                         task due two seconds from now; the run then quits past the due time
//   later-missed-mcp-late the restart: the missed occurrence runs late once the MCP servers are
//                         up, and its Run offers the model the echo tool
//   later-oauth-http      an HTTP MCP server with OAuth at a plain http:// address on 127.0.0.1
//                         is refused on the MCP page with "OAuth needs an https address", and
//                         no server is saved
//   later-oauth-consent-quit  an OAuth server (the driver's fake OAuth server) made on the MCP
//                         page and Sign in pressed: with the consent dialog up, a snapshot pull
//                         from the page is answered; the run then ends with the dialog up
//   later-oauth-consent   the restart: nothing of that attempt is left; a consent closed from its
//                         title bar declines; with the next consent up the page is answered, and
//                         once confirmed the sign-in completes through the browser
//   later-oauth-revoked   signed in, then the server refuses the token (401 invalid_token): the
//                         connection test fails, the card asks for sign-in, and Sign in on the
//                         page starts and completes
//   later-account-untrusted  the account sign-in against a service whose certificate the
//                         application does not trust: refused, with the reason in the snapshot
//                         and on the page
//   later-journal-record  recorded into the state root's session.journal (the driver sets
//                         DUREZI_ZAD_SESSION_RECORD): a provider made on the models page with a
//                         typed key, and a task's Run
//   later-journal-check   the journal holds the messages sent but no eight bytes of the key, whose
//                         place is masked; its replay, without XDG_RUNTIME_DIR, verifies
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <filesystem>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/e2e/workbench/scenario_steps.h"
#include "tests/support/fake_oauth_server.h"

namespace orvane_e2e {

// The models page's provider form (scenarios.cpp).
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);
// The session's browser handler and the fake browser's visit (scenarios.cpp).
std::vector<std::string> openedUrls(const ScenarioOptions& o);
std::optional<std::string> nextOpenedUrl(PageDriver& page, const ScenarioOptions& o, std::size_t before, const std::string& what);
bool browse(PageDriver& page, const ScenarioOptions& o, const std::string& url);

namespace {

namespace json = platform::json;

std::uint64_t nowSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The default model's binding as a scheduled task names it.
std::optional<json::Value> defaultBinding(PageDriver& page) {
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  const json::Value* models = s->find("models");
  const json::Value* d = models != nullptr ? models->find("defaultSelection") : nullptr;
  const json::Value* p = fakeProvider(*s);
  if (d == nullptr || p == nullptr) {
    page.fail("no default model to bind the scheduled task to");
    return std::nullopt;
  }
  json::Value ref = json::Value::object();
  ref.set("sourceId", json::Value(str(d->find("sourceId")))).set("modelId", json::Value(str(d->find("modelId"))));
  json::Value b = json::Value::object();
  b.set("modelRef", std::move(ref))
      .set("selectionRevision", json::Value(str(models->find("selectionRevision"))))
      .set("sourceGeneration", json::Value(str(p->find("sourceGeneration"))))
      .set("protocol", json::Value(str(p->find("protocol")).empty() ? std::string("anthropic_messages") : str(p->find("protocol"))));
  return b;
}

// Creates a scheduled task through the page's bridge object; its id, or nothing.
std::optional<std::string> createScheduled(PageDriver& page, const std::string& title, const std::string& prompt,
                                           const std::string& profile, json::Value recurrence) {
  auto binding = defaultBinding(page);
  if (!binding) return std::nullopt;
  json::Value input = json::Value::object();
  input.set("kind", json::Value(std::string("text"))).set("text", json::Value(prompt));
  json::Value create = json::Value::object();
  create.set("title", json::Value(title))
      .set("binding", std::move(*binding))
      .set("input", std::move(input))
      .set("permissionProfile", json::Value(profile))
      .set("recurrence", std::move(recurrence));
  auto reply = page.invoke("orvane.scheduledTasks.create", json::write(create));
  if (!accepted(page, reply, "creating the scheduled task")) return std::nullopt;
  auto doc = json::parse(*reply);
  return str(doc->find("scheduledTaskId"));
}

json::Value once(std::uint64_t at) {
  json::Value r = json::Value::object();
  r.set("kind", json::Value(std::string("once"))).set("atUnixSeconds", json::Value(std::to_string(at)));
  return r;
}

// The newest occurrence of the scheduled task, or null.
const json::Value* newestOccurrence(const json::Value& s, const std::string& id) {
  const json::Value* t = scheduledIn(s, id);
  const json::Value* o = t != nullptr ? t->find("occurrences") : nullptr;
  if (o == nullptr || o->asArray() == nullptr || o->asArray()->empty()) return nullptr;
  return &o->asArray()->back();
}

// Runs the scheduled task now through its card's "Run now" on the scheduled page; the id of the
// task the occurrence made.
std::optional<std::string> runNowOnThePage(PageDriver& page, const std::string& id) {
  if (!openSettings(page, "scheduled")) return std::nullopt;
  const std::string card = "[data-scheduled-id='" + id + "']";
  if (!page.waitFor("document.querySelector(" + jsString(card) + ")", 30'000, "the scheduled task's card")) return std::nullopt;
  if (!page.click(card + " [data-action='scheduled.runNow']")) return std::nullopt;
  auto s = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* o = newestOccurrence(v, id);
    return o != nullptr && str(o->find("result")) != "claimed";
  }, "the scheduled run's occurrence");
  if (!s) return std::nullopt;
  const json::Value* o = newestOccurrence(*s, id);
  if (str(o->find("result")) != "submitted" || str(o->find("taskId")).empty()) {
    page.fail("the scheduled run was not submitted: " + json::write(*scheduledIn(*s, id)));
    return std::nullopt;
  }
  if (!closeSettings(page)) return std::nullopt;
  return str(o->find("taskId"));
}

// The task's latest Run has an outcome.
bool runSettled(const json::Value& s, const std::string& taskId) {
  const json::Value* t = taskIn(s, taskId);
  const json::Value* runs = t != nullptr ? t->find("runs") : nullptr;
  if (runs == nullptr || runs->asArray() == nullptr || runs->asArray()->empty()) return false;
  const json::Value* terminal = runs->asArray()->back().find("terminal");
  return terminal != nullptr && terminal->find("outcome") != nullptr;
}

// The outcome word of the task's latest Run.
std::string lastOutcome(const json::Value& s, const std::string& taskId) {
  const json::Value* t = taskIn(s, taskId);
  const json::Value* runs = t != nullptr ? t->find("runs") : nullptr;
  if (runs == nullptr || runs->asArray() == nullptr || runs->asArray()->empty()) return {};
  const json::Value* terminal = runs->asArray()->back().find("terminal");
  return terminal != nullptr ? str(terminal->find("outcome")) : std::string();
}

// ---- scheduled tasks ----

int missedCreate(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const std::uint64_t at = nowSeconds() + 2;
  auto id = createScheduled(page, "Due while closed", "Reply with OK.", "approval_required", once(at));
  if (!id) return failed(page, "the once task");
  std::ofstream(o.workspace + "/../missed-task") << *id << " " << at << "\n";
  // The main loop is held until the due time has passed, and the application quits after: no
  // tick of this run can have fired.
  while (nowSeconds() <= at + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("workbench-driver: once task %s due at %llu, the application quits\n", id->c_str(),
              static_cast<unsigned long long>(at));
  return 0;
}

int missedLate(PageDriver& page, const ScenarioOptions& o) {
  const std::uint64_t started = nowSeconds();
  std::string id;
  std::uint64_t at = 0;
  {
    std::ifstream in(o.workspace + "/../missed-task");
    in >> id >> at;
  }
  if (id.empty() || at == 0 || started <= at) {
    page.fail("no once task due before this run (" + id + " at " + std::to_string(at) + ")");
    return failed(page, "the missed task");
  }
  auto s = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* n = newestOccurrence(v, id);
    return n != nullptr && str(n->find("result")) != "claimed";
  }, "the missed occurrence to run late", 150);
  if (!s) {
    if (auto now = pullSnapshot(page); now && scheduledIn(*now, id) != nullptr)
      page.fail(page.failure() + ": " + json::write(*scheduledIn(*now, id)));
    return failed(page, "the missed once task");
  }
  const json::Value* n = newestOccurrence(*s, id);
  const std::string record = json::write(*scheduledIn(*s, id));
  // Triggered in this run: the earlier one held its loop until past at + 1 and quit. (This run's
  // scheduler may trigger it before the page has loaded and this function started.)
  if (str(n->find("source")) != "timer" || str(n->find("result")) != "submitted" ||
      str(n->find("plannedAtUnixSeconds")) != std::to_string(at) ||
      std::stoull(str(n->find("triggeredAtUnixSeconds"))) <= at + 1 || str(n->find("taskId")).empty()) {
    page.fail("the missed occurrence reads " + record);
    return failed(page, "the missed once task");
  }
  const json::Value* t = scheduledIn(*s, id);
  if (str(t->find("health")) != "completed" || t->find("occurrences")->size() != 1) {
    page.fail("the once task after its late run reads " + record);
    return failed(page, "the missed once task");
  }
  const std::string taskId = str(n->find("taskId"));
  auto done = waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, taskId); }, "the late run's outcome");
  if (!done) return failed(page, "the late run");
  std::printf("workbench-driver: the missed once task ran late as task %s\n", taskId.c_str());
  return 0;
}

int fullAccess(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  // Interval, starting in an hour: only "Run now" starts it.
  json::Value every = json::Value::object();
  every.set("kind", json::Value(std::string("interval")))
      .set("startAtUnixSeconds", json::Value(std::to_string(nowSeconds() + 3600)))
      .set("everySeconds", json::Value(std::string("3600")));
  auto id = createScheduled(page, "Read the notes", "Read the notes, scheduled.", "full_access", std::move(every));
  if (!id) return failed(page, "the full-access scheduled task");
  auto taskId = runNowOnThePage(page, *id);
  if (!taskId) return failed(page, "running the scheduled task");
  auto s = waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, *taskId); }, "the scheduled run's outcome");
  if (!s) return failed(page, "the scheduled run");
  const json::Value* t = taskIn(*s, *taskId);
  const std::string task = json::write(*t);
  if (str(t->find("permissionProfile")) != "full_access" || str(t->find("approvalMode")) != "full_access") {
    page.fail("the scheduled task's task is not full access: " + task.substr(0, 1500));
    return failed(page, "the full-access task");
  }
  // The command ran without asking: the model got its result and answered.
  const std::string log = requestLog(o);
  if (log.find("toolu_wb_read_01") == std::string::npos || log.find("tool_result") == std::string::npos ||
      lastOutcome(*s, *taskId) != "completed") {
    page.fail("the full-access run did not run its command: " + task.substr(0, 1500));
    return failed(page, "the full-access run");
  }
  std::printf("workbench-driver: the full-access scheduled task ran as task %s\n", taskId->c_str());
  return 0;
}

// A stdio server of the npm peer added, approved and applied on the MCP page until its echo
// tool is offered to new tasks; answers the server's namespace.
std::optional<std::string> everythingServer(PageDriver& page) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) {
    page.fail(std::string("the MCP peer is missing: ") + (peer != nullptr ? peer : "(ORVANE_E2E_MCP_PEER unset)"));
    return std::nullopt;
  }
  if (!openSettings(page, "mcp")) return std::nullopt;
  const std::string form = "[data-form='mcp.createStdio']";
  if (!page.fill(form + " [name=displayName]", "Everything") || !page.fill(form + " [name=command]", "/usr/bin/node") ||
      !page.fill(form + " [name=arguments]", std::string(peer) + "\nstdio") || !page.submit(form))
    return std::nullopt;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'Everything')";
  if (!page.waitFor(find, 30'000, "the server's card")) return std::nullopt;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return std::nullopt;
  const std::string card = "[data-server-id='" + *id + "']";
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  std::string ns;
  for (const json::Value& server : *s->find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == *id) ns = str(server.find("namespace"));
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return std::nullopt;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval"))
      return std::nullopt;
  }
  const std::string echo = card + " [data-tool='echo']";
  for (int i = 0; i < 300; ++i) {
    if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'true'").value_or("") == "true")
      break;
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
      page.fail("the echo tool is not offered to new tasks");
      return std::nullopt;
    }
  }
  if (!closeSettings(page)) return std::nullopt;
  return ns;
}

int scheduledMcp(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  auto ns = everythingServer(page);
  if (!ns) return failed(page, "the MCP server");
  const std::string prompt = "Which tools does a scheduled run have?";
  json::Value every = json::Value::object();
  every.set("kind", json::Value(std::string("interval")))
      .set("startAtUnixSeconds", json::Value(std::to_string(nowSeconds() + 3600)))
      .set("everySeconds", json::Value(std::string("3600")));
  auto id = createScheduled(page, "Tools of a scheduled run", prompt, "approval_required", std::move(every));
  if (!id) return failed(page, "the scheduled task");
  auto taskId = runNowOnThePage(page, *id);
  if (!taskId) return failed(page, "running the scheduled task");
  auto s = waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, *taskId); }, "the scheduled run's outcome");
  if (!s) return failed(page, "the scheduled run");
  const json::Value* t = taskIn(*s, *taskId);
  const std::string authority = json::write(*t->find("mcpAuthority"));
  if (str(t->find("mcpAuthority")->find("kind")) != "ready") {
    page.fail("the scheduled task's task has the MCP authority " + authority);
    return failed(page, "the scheduled task's MCP authority");
  }
  // The request of the scheduled Run offers the echo tool under the server's namespace.
  std::string line;
  std::istringstream log(requestLog(o));
  bool offered = false;
  for (std::string l; std::getline(log, l);)
    if (l.find(prompt) != std::string::npos) {
      line = l;
      offered = offered || (l.find("\\\"name\\\":\\\"mcp__" + *ns + "__") != std::string::npos &&
                            l.find("Echoes back the input string") != std::string::npos);
    }
  if (!offered) {
    page.fail("the scheduled Run's request offers no echo tool of " + *ns + ": " + line.substr(0, 1200));
    return failed(page, "the scheduled Run's tools");
  }
  std::printf("workbench-driver: the scheduled Run offered the echo tool of %s\n", ns->c_str());
  return 0;
}


// The prompt of the once task due while the application is closed, with an MCP server configured.
constexpr const char* kMissedMcpPrompt = "Which tools does a missed scheduled run have?";

int missedMcpCreate(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  auto ns = everythingServer(page);
  if (!ns) return failed(page, "the MCP server");
  const std::uint64_t at = nowSeconds() + 2;
  auto id = createScheduled(page, "Missed with tools", kMissedMcpPrompt, "approval_required", once(at));
  if (!id) return failed(page, "the once task");
  std::ofstream(o.workspace + "/../missed-mcp-task") << *id << " " << at << " " << *ns << "\n";
  while (nowSeconds() <= at + 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("workbench-driver: once task %s due at %llu with MCP server %s, the application quits\n", id->c_str(),
              static_cast<unsigned long long>(at), ns->c_str());
  return 0;
}

int missedMcpLate(PageDriver& page, const ScenarioOptions& o) {
  std::string id, ns;
  std::uint64_t at = 0;
  {
    std::ifstream in(o.workspace + "/../missed-mcp-task");
    in >> id >> at >> ns;
  }
  if (id.empty() || at == 0 || ns.empty()) return failed(page, "no once task left by the earlier run");
  auto s = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* n = newestOccurrence(v, id);
    return n != nullptr && str(n->find("result")) != "claimed";
  }, "the missed occurrence to run late", 150);
  if (!s) return failed(page, "the missed once task");
  const json::Value* n = newestOccurrence(*s, id);
  if (str(n->find("result")) != "submitted" || str(n->find("taskId")).empty()) {
    page.fail("the missed occurrence reads " + json::write(*scheduledIn(*s, id)));
    return failed(page, "the missed once task");
  }
  const std::string taskId = str(n->find("taskId"));
  if (!waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, taskId); }, "the late run's outcome"))
    return failed(page, "the late run");
  std::string line;
  bool offered = false;
  std::istringstream log(requestLog(o));
  for (std::string l; std::getline(log, l);)
    if (l.find(kMissedMcpPrompt) != std::string::npos) {
      line = l;
      offered = offered || (l.find("\\\"name\\\":\\\"mcp__" + ns + "__") != std::string::npos &&
                            l.find("Echoes back the input string") != std::string::npos);
    }
  if (!offered) {
    page.fail("the missed Run's request offers no echo tool of " + ns + ": " + line.substr(0, 1200));
    return failed(page, "the missed Run's tools");
  }
  std::printf("workbench-driver: the missed Run ran late as task %s with the echo tool of %s\n", taskId.c_str(),
              ns.c_str());
  return 0;
}

// ---- MCP OAuth ----

int oauthHttp(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  // The session's fake provider's origin, over plain http.
  const std::string origin = o.providerUrl.substr(0, o.providerUrl.find('/', std::string("http://").size()));
  const std::string form = "[data-form='mcp.createHttp']";
  if (!page.fill(form + " [name=displayName]", "Plain") || !page.fill(form + " [name=endpoint]", origin + "/mcp") ||
      !page.fill(form + " [name=negotiation]", "compat_only") || !page.fill(form + " [name=authMode]", "oauth"))
    return failed(page, "the form");
  if (!page.waitFor("document.querySelector(" + jsString(form + " [name=registrationKind]") + ")", 10'000, "the registration choice") ||
      !page.fill(form + " [name=registrationKind]", "automatic") || !page.submit(form))
    return failed(page, "the form");
  const std::string reason = "(document.querySelector(\"[data-reason-for='mcp.createHttp']\") || {textContent: ''}).textContent";
  if (!page.waitFor(reason + ".includes('OAuth needs an https address')", 30'000, "the reason of the http OAuth server")) {
    page.fail(page.failure() + " (the page says " + stringValue(page.eval(reason)).value_or("nothing") + ")");
    return failed(page, "the http OAuth server");
  }
  auto s = pullSnapshot(page);
  if (!s) return failed(page, "the snapshot");
  const std::string mcp = json::write(*s->find("mcp"));
  if (mcp.find("\"Plain\"") != std::string::npos) {
    page.fail("the http OAuth server was saved: " + mcp.substr(0, 1500));
    return failed(page, "the http OAuth server");
  }
  std::printf("workbench-driver: the http OAuth server was refused at save\n");
  return 0;
}

// ---- MCP OAuth sign-in: the consent dialog, a revoked token ----

constexpr const char* kConsentTitle = "Authorize MCP server";

// The visible message dialog with this title, or null.
GtkWidget* messageDialogTitled(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr && found == nullptr; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(list);
  return found;
}

std::string dialogMessage(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// A source of its own beside the scenario. It approves the connection (whose prompt waits for
// its answer) and watches the consent dialog: a consent that stays up while the scenario gets no
// turn holds the UI thread; after 30 s the watch pulls a snapshot from the page for the record,
// then declines the dialog, so the run ends and says what happened.
struct ConsentWatch {
  PageDriver* page = nullptr;
  bool claimed = false;  // the scenario had a turn with the consent up
  int ticksUp = 0;
  bool held = false;
  bool heldPullAnswered = false;
  bool stop = false;
};

gboolean watchConsent(gpointer data) {
  auto* w = static_cast<ConsentWatch*>(data);
  if (w->stop) {
    delete w;
    return G_SOURCE_REMOVE;
  }
  if (GtkWidget* approve = messageDialogTitled("Approve MCP connection")) gtk_dialog_response(GTK_DIALOG(approve), 100);
  GtkWidget* consent = messageDialogTitled(kConsentTitle);
  if (consent == nullptr || w->claimed) {
    w->ticksUp = 0;
    return G_SOURCE_CONTINUE;
  }
  if (++w->ticksUp < 300 || w->held) return G_SOURCE_CONTINUE;
  w->held = true;
  w->heldPullAnswered = w->page->workbenchSnapshot(10'000).has_value();
  if ((consent = messageDialogTitled(kConsentTitle)) != nullptr) gtk_dialog_response(GTK_DIALOG(consent), 101);
  return G_SOURCE_CONTINUE;
}

// The watch for the scenario's length: the source frees it on its next turn.
struct WatchedConsent {
  ConsentWatch* w;
  explicit WatchedConsent(PageDriver& page) : w(new ConsentWatch) {
    w->page = &page;
    g_timeout_add(100, watchConsent, w);
  }
  ~WatchedConsent() { w->stop = true; }
  WatchedConsent(const WatchedConsent&) = delete;
  WatchedConsent& operator=(const WatchedConsent&) = delete;
};

std::string cardOf(const std::string& id) { return "[data-server-id='" + id + "']"; }

std::string cardData(PageDriver& page, const std::string& id, const std::string& key) {
  return stringValue(page.eval("(document.querySelector(" + jsString(cardOf(id)) + ") || {dataset: {}}).dataset." + key))
      .value_or("?");
}

// An HTTP MCP server with OAuth at the fake's endpoint, made on the MCP page with automatic
// registration; its id once its card shows.
std::optional<std::string> oauthServerOnThePage(PageDriver& page, const ScenarioOptions& o, const std::string& name) {
  const std::string form = "[data-form='mcp.createHttp']";
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=endpoint]", o.mcpEndpoint) ||
      !page.fill(form + " [name=negotiation]", "compat_only") || !page.fill(form + " [name=authMode]", "oauth"))
    return std::nullopt;
  if (!page.waitFor("document.querySelector(" + jsString(form + " [name=registrationKind]") + ")", 10'000, "the registration choice") ||
      !page.fill(form + " [name=registrationKind]", "automatic") || !page.submit(form))
    return std::nullopt;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  if (!page.waitFor(find, 30'000, "the card of " + name)) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp.createHttp']").value_or("nothing") + ")");
    return std::nullopt;
  }
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return std::nullopt;
  const std::string card = cardOf(*id);
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return std::nullopt;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval"))
      return std::nullopt;
  }
  return id;
}

// "Sign in" pressed on the card, and the consent dialog up while the scenario has its turn.
GtkWidget* consentAfterSignIn(PageDriver& page, ConsentWatch& w, const std::string& id) {
  const std::string button = cardOf(id) + " [data-action='mcp.authorize']";
  if (!page.waitFor("!(document.querySelector(" + jsString(button) + ") || {disabled: true}).disabled", 60'000, "Sign in"))
    return nullptr;
  if (!page.click(button)) return nullptr;
  for (int i = 0; i < 600 && !w.held; ++i) {
    if (GtkWidget* d = messageDialogTitled(kConsentTitle)) {
      w.claimed = true;
      return d;
    }
    page.pump(100);
  }
  if (w.held) {
    page.fail(std::string("the consent dialog held the UI thread: the scenario had no turn for 30 s while it was up, and a ") +
              "snapshot pull from the page then got " + (w.heldPullAnswered ? "an answer" : "no answer in 10 s"));
  } else {
    page.fail("no consent dialog came after Sign in (the card reads " + cardData(page, id, "authorization") + "; the page says " +
              page.text("[data-reason-for^='mcp:" + id + ":']").value_or("nothing") + ")");
  }
  return nullptr;
}

// With the consent up: a snapshot pulled through the page's bridge is answered, the dialog still
// up after it, and the snapshot shows the attempt waiting for the consent.
bool pageAnswersWhileTheConsentIsUp(PageDriver& page, GtkWidget* dialog, const std::string& id) {
  auto s = pullSnapshot(page);
  if (!s) {
    page.fail("with the consent dialog up, a snapshot pull from the page got no answer (" + page.failure() + ")");
    return false;
  }
  if (messageDialogTitled(kConsentTitle) != dialog) {
    page.fail("the consent dialog went down before the snapshot pull was answered");
    return false;
  }
  const json::Value* op = s->find("mcp") != nullptr ? s->find("mcp")->find("authorizationOperation") : nullptr;
  if (op == nullptr || str(op->find("kind")) != "awaiting_consent" || str(op->find("serverId")) != id) {
    page.fail("with the consent dialog up, the snapshot's authorization operation reads " + (op ? json::write(*op) : std::string("nothing")));
    return false;
  }
  return true;
}

// The consent confirmed on each of its pages; the browser visits the authorization URL; the card
// then reads "ready".
bool consentConfirmedAndSignedIn(PageDriver& page, const ScenarioOptions& o, const std::string& id, std::size_t urlsBefore) {
  for (int pages = 0; GtkWidget* d = messageDialogTitled(kConsentTitle); ++pages) {
    if (pages == 20) {
      page.fail("the consent dialog did not go on Continue");
      return false;
    }
    gtk_dialog_response(GTK_DIALOG(d), 100);
    page.pump(100);
  }
  auto url = nextOpenedUrl(page, o, urlsBefore, "the MCP sign-in");
  if (!url) {
    page.fail(page.failure() + " (the card reads " + cardData(page, id, "authorization") + ")");
    return false;
  }
  if (!browse(page, o, *url)) return false;
  if (!page.waitFor("document.querySelector(" + jsString(cardOf(id)) + ").dataset.authorization === 'ready'", 60'000,
                    "the server's sign-in to be ready")) {
    page.fail(page.failure() + " (the card reads " + cardData(page, id, "authorization") + "; the page says " +
              page.text("[data-reason-for^='mcp:" + id + ":']").value_or("nothing") + ")");
    return false;
  }
  return true;
}

const json::Value* mcpServerIn(const json::Value& s, const std::string& name) {
  const json::Value* mcp = s.find("mcp");
  const json::Value* servers = mcp != nullptr ? mcp->find("servers") : nullptr;
  if (servers == nullptr || servers->asArray() == nullptr) return nullptr;
  for (const json::Value& v : *servers->asArray())
    if (str(v.find("displayName")) == name) return &v;
  return nullptr;
}

// The run ends with the consent dialog up: the shutdown takes it down and ends the attempt.
int oauthConsentQuit(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  WatchedConsent watch(page);
  auto id = oauthServerOnThePage(page, o, "Tracker left open");
  if (!id) return failed(page, "the OAuth server");
  GtkWidget* dialog = consentAfterSignIn(page, *watch.w, *id);
  if (dialog == nullptr) return failed(page, "the consent");
  if (!pageAnswersWhileTheConsentIsUp(page, dialog, *id)) return failed(page, "the page with the consent up");
  std::printf("workbench-driver: the page was answered with the consent up; the run ends with it up\n");
  return 0;
}

// After a run that ended with the consent up, nothing of its attempt is left. Then a consent
// closed from its title bar declines; a sign-in whose consent is up still lets the page's calls
// through, and once confirmed it completes.
int oauthConsent(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  auto before = pullSnapshot(page);
  if (!before) return failed(page, "the snapshot");
  const json::Value* left = mcpServerIn(*before, "Tracker left open");
  const json::Value* op = before->find("mcp")->find("authorizationOperation");
  if (left == nullptr || str(op->find("kind")) != "idle" || str(left->find("authorizationStatus")) == "authorizing") {
    page.fail("after the run that ended with the consent up: " + json::write(*before->find("mcp")).substr(0, 2000));
    return failed(page, "the attempt left by the shutdown");
  }
  // Its fake went with that run.
  const std::string leftCard = cardOf(str(left->find("id")));
  if (!page.click(leftCard + " [data-action='mcp.remove']") ||
      !page.waitFor("!document.querySelector(" + jsString(leftCard) + ")", 30'000, "the earlier server to be removed"))
    return failed(page, "the earlier server");

  WatchedConsent watch(page);
  auto id = oauthServerOnThePage(page, o, "Tracker");
  if (!id) return failed(page, "the OAuth server");
  const std::size_t urls = openedUrls(o).size();
  GtkWidget* dialog = consentAfterSignIn(page, *watch.w, *id);
  if (dialog == nullptr) return failed(page, "the first consent");
  gtk_window_close(GTK_WINDOW(dialog));
  if (!page.waitFor("!!document.querySelector(" + jsString(cardOf(*id) + " [data-action='mcp.authorize']") + ") && " +
                        "document.querySelector(" + jsString(cardOf(*id)) + ").dataset.authorization !== 'authorizing'",
                    30'000, "the closed consent to end the sign-in")) {
    page.fail(page.failure() + " (the card reads " + cardData(page, *id, "authorization") + ")");
    return failed(page, "the closed consent");
  }
  if (openedUrls(o).size() != urls) {
    page.fail("a consent closed from its title bar opened the browser");
    return failed(page, "the closed consent");
  }

  watch.w->claimed = false;
  dialog = consentAfterSignIn(page, *watch.w, *id);
  if (dialog == nullptr) return failed(page, "the second consent");
  if (dialogMessage(dialog).find("Requested scopes:") == std::string::npos) {
    page.fail("the consent dialog reads: " + dialogMessage(dialog).substr(0, 600));
    return failed(page, "the consent");
  }
  if (!pageAnswersWhileTheConsentIsUp(page, dialog, *id)) return failed(page, "the page with the consent up");
  if (!consentConfirmedAndSignedIn(page, o, *id, urls)) return failed(page, "the sign-in");
  std::printf("workbench-driver: the page was answered with the consent up, and the sign-in completed\n");
  return 0;
}

// A signed-in server whose token the server then refuses (401 invalid_token): the connection
// test fails, the card asks for sign-in, and signing in from the page starts and completes.
int oauthRevoked(PageDriver& page, const ScenarioOptions& o) {
  if (o.oauthServer == nullptr) {
    page.fail("the driver started no fake OAuth server");
    return failed(page, "the fake");
  }
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  WatchedConsent watch(page);
  auto id = oauthServerOnThePage(page, o, "Tracker");
  if (!id) return failed(page, "the OAuth server");
  GtkWidget* dialog = consentAfterSignIn(page, *watch.w, *id);
  if (dialog == nullptr || !consentConfirmedAndSignedIn(page, o, *id, openedUrls(o).size()))
    return failed(page, "the first sign-in");
  watch.w->claimed = false;
  const std::string card = cardOf(*id);
  if (!page.waitFor("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'", 60'000,
                    "the configuration to be applied"))
    return failed(page, "the configuration");

  o.oauthServer->setInvalidTokenScope("mcp:read");  // the token is revoked
  if (!page.click(card + " [data-action='mcp.test']")) return failed(page, "the connection test");
  if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.authorization === 'reauth_required'", 60'000,
                    "the server to ask for sign-in")) {
    page.fail(page.failure() + " (the card reads " + cardData(page, *id, "authorization") + ", its test " +
              page.text(card + " [data-connection-test]").value_or("?") + "; the page says " +
              page.text("[data-reason-for^='mcp:" + *id + ":']").value_or("nothing") + ")");
    return failed(page, "the refused token");
  }
  const std::string test = "document.querySelector(" + jsString(card + " [data-connection-test]") + ").dataset.connectionTest";
  if (!page.waitFor(test + " === 'failed'", 30'000, "the connection test to fail")) {
    page.fail(page.failure() + " (it reads " + stringValue(page.eval(test)).value_or("?") + ")");
    return failed(page, "the refused token");
  }
  o.oauthServer->setInvalidTokenScope(std::nullopt);
  const std::size_t urls = openedUrls(o).size();
  dialog = consentAfterSignIn(page, *watch.w, *id);
  if (dialog == nullptr) return failed(page, "the sign-in after the refused token");
  if (!consentConfirmedAndSignedIn(page, o, *id, urls)) return failed(page, "the sign-in after the refused token");
  std::printf("workbench-driver: the refused token asked for sign-in, which started and completed\n");
  return 0;
}

// ---- the account ----


// The account service's certificate is one the application does not trust (only the browser
// does): the sign-in is refused, and the page says why.
int accountUntrusted(PageDriver& page, const ScenarioOptions& o) {
  if (!openSettings(page, "account")) return failed(page, "the account page");
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'signed_out'", 60'000, "the signed-out account"))
    return failed(page, "the account page");
  const std::size_t before = openedUrls(o).size();
  if (!page.click("[data-action='account.beginLogin']")) return failed(page, "the sign-in");
  auto url = nextOpenedUrl(page, o, before, "the sign-in");
  if (!url) return failed(page, "the sign-in");
  (void)browse(page, o, *url);
  auto s = waitForSnapshot(page, [](const json::Value& v) {
    const json::Value* a = v.find("account");
    return a != nullptr && json::write(*a).find("certificate") != std::string::npos;
  }, "the account's failure to name the certificate");
  auto now = pullSnapshot(page);
  const std::string account = now ? json::write(*now->find("account")) : std::string("?");
  if (!s || str(s->find("account")->find("state")) == "authenticated" ||
      account.find("the account service's certificate is not trusted") == std::string::npos) {
    page.fail("the account reads " + account.substr(0, 1500));
    return failed(page, "the untrusted sign-in");
  }
  if (!page.waitFor("document.querySelector('[data-page=account]').textContent.includes(\"the account service's certificate is not trusted\")",
                    30'000, "the page to say the certificate is not trusted")) {
    page.fail(page.failure() + " (the page shows " + page.text("[data-page=account]").value_or("nothing") + ")");
    return failed(page, "the untrusted sign-in");
  }
  std::printf("workbench-driver: the untrusted account service was refused, and the page says why\n");
  return 0;
}

// ---- the session journal ----

constexpr const char* kJournalKey = "sk-later-journal-key-7f3e9a1c5b";
constexpr const char* kJournalPrompt = "What do the notes in notes.txt say, for the journal?";

std::string journalPath() {
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  return root != nullptr ? std::string(root) + "/session.journal" : std::string();
}

int journalRecord(PageDriver& page, const ScenarioOptions& o) {
  if (!providerOnThePage(page, "Journal provider", o.providerUrl, kJournalKey)) return failed(page, "the models page");
  if (!closeSettings(page)) return failed(page, "the settings");
  // The prompt sent in a new task: its message is recorded whatever becomes of the Run.
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") ||
      !page.type("textarea[data-input=prompt]", kJournalPrompt) ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]") ||
      !page.waitFor("(document.querySelector('.main') || {textContent: ''}).textContent.includes(" + jsString(kJournalPrompt) + ")",
                    30'000, "the sent prompt in the conversation"))
    return failed(page, "the recorded task");
  // The page shows the prompt before it asks for the Run: the session goes on until the task
  // holds the Run, so that the journal has the messages that follow the task's creation.
  if (!waitForSnapshot(
          page,
          [](const json::Value& s) {
            for (const json::Value& t : *s.find("tasks")->asArray())
              if (t.find("runs") != nullptr && t.find("runs")->size() > 0) return true;
            return false;
          },
          "the task's Run"))
    return failed(page, "the recorded task's Run");
  std::printf("workbench-driver: recorded into %s\n", journalPath().c_str());
  return 0;
}

int journalCheck(PageDriver& page, const ScenarioOptions&) {
  const std::string path = journalPath();
  const std::string journal = readFile(path);
  if (journal.empty()) {
    page.fail("no journal at " + path);
    return failed(page, "the journal");
  }
  const std::string key = kJournalKey;
  for (std::size_t at = 0; at + 8 <= key.size(); ++at)
    if (journal.find(key.substr(at, 8)) != std::string::npos) {
      page.fail("the journal holds \"" + key.substr(at, 8) + "\" of the provider key");
      return failed(page, "the journal");
    }
  if (journal.find("\"apiKey\":\"" + std::string(key.size(), '*') + "\"") == std::string::npos &&
      journal.find("\\\"apiKey\\\":\\\"" + std::string(key.size(), '*')) == std::string::npos) {
    page.fail("the journal does not hold the masked key where the page sent it");
    return failed(page, "the journal");
  }
  // The message that carried the key is in the journal (masked, checked above), as is the task's.
  if (journal.find("orvane.models.customProviders.create") == std::string::npos ||
      journal.find("orvane.tasks.create") == std::string::npos) {
    page.fail("the journal does not hold the provider's and the task's messages");
    return failed(page, "the journal");
  }
  // What the page sent after the task was made is recorded too: the Run of the prompt, and the
  // snapshots pulled after it.
  const std::size_t create = journal.find("\"command\":\"orvane.tasks.create\"");
  const std::size_t run = journal.find("\"command\":\"orvane.tasks.run\"", create);
  if (create == std::string::npos || run == std::string::npos ||
      journal.find(kJournalPrompt, run) == std::string::npos ||
      journal.find("\"command\":\"orvane.workbench.snapshot\"", run) == std::string::npos) {
    page.fail("the journal holds no message the page sent after the task's creation (" +
              std::to_string(journal.size()) + " bytes)");
    return failed(page, "the journal");
  }
  // The replay of the masked journal, in a throw-away root of its own, without XDG_RUNTIME_DIR.
  const char* program = std::getenv("ORVANE_E2E_PROGRAM");
  if (program == nullptr) {
    page.fail("ORVANE_E2E_PROGRAM is unset");
    return failed(page, "the replay");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("XDG_RUNTIME_DIR=") && !v.starts_with("DUREZI_ZAD_SESSION_")) env.emplace_back(v);
  }
  env.push_back("DUREZI_ZAD_SESSION_REPLAY=" + path);
  std::vector<char*> envp, argv{const_cast<char*>(program), nullptr};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
  const std::string said = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
  g_free(out);
  g_free(err);
  if (!ran) {
    page.fail(std::string("the replay did not start: ") + (error != nullptr ? error->message : "?"));
    if (error != nullptr) g_error_free(error);
    return failed(page, "the replay");
  }
  if (said.find("ActivationFailed") != std::string::npos || !g_spawn_check_wait_status(status, nullptr) ||
      said.find("session replay verified") == std::string::npos) {
    page.fail("the replay of the masked journal said: " + said.substr(said.size() > 3000 ? said.size() - 3000 : 0));
    return failed(page, "the replay");
  }
  std::printf("workbench-driver: the journal holds no byte of the key and its replay verified\n");
  return 0;
}

}  // namespace

std::optional<std::string> mcpOAuthServerOnThePage(PageDriver& page, const ScenarioOptions& o, const std::string& name) {
  WatchedConsent watch(page);
  return oauthServerOnThePage(page, o, name);
}

bool mcpSignedInOnThePage(PageDriver& page, const ScenarioOptions& o, const std::string& id) {
  WatchedConsent watch(page);
  return consentAfterSignIn(page, *watch.w, id) != nullptr && consentConfirmedAndSignedIn(page, o, id, openedUrls(o).size());
}

int laterScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "later-missed-create") return missedCreate(page, o);
  if (o.scenario == "later-missed-late") return missedLate(page, o);
  if (o.scenario == "later-full-access") return fullAccess(page, o);
  if (o.scenario == "later-scheduled-mcp") return scheduledMcp(page, o);
  if (o.scenario == "later-missed-mcp-create") return missedMcpCreate(page, o);
  if (o.scenario == "later-missed-mcp-late") return missedMcpLate(page, o);
  if (o.scenario == "later-journal-record") return journalRecord(page, o);
  if (o.scenario == "later-oauth-http") return oauthHttp(page, o);
  if (o.scenario == "later-oauth-consent-quit") return oauthConsentQuit(page, o);
  if (o.scenario == "later-oauth-consent") return oauthConsent(page, o);
  if (o.scenario == "later-oauth-revoked") return oauthRevoked(page, o);
  if (o.scenario == "later-account-untrusted") return accountUntrusted(page, o);
  if (o.scenario == "later-journal-check") return journalCheck(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
