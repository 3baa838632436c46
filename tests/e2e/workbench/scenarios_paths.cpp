// Scenarios "paths-...": what users bring along the roads of workspaces and signed-in MCP
// servers: folders chosen that are gone, unreadable or a file by the time they are taken, folders
// whose names hold spaces and letters beyond ASCII, two folders of one name in different places;
// an MCP server signed in with OAuth whose token expires and whose refresh is then refused.
//
//   paths-ws-choose  the folder dialog answered with a folder that was removed, one replaced by
//                    a file, and (unless the session runs as root, who reads every folder) one
//                    that cannot be read, just as the dialog is accepted: each is refused in a
//                    sentence beside "Choose a workspace" and the list keeps what it had; a
//                    folder whose name has spaces and non-ASCII letters, and two folders of
//                    one name under different parents, are each taken as a workspace of its
//                    own, and a task in each runs a command that writes its working folder into
//                    a file there: each file holds its own folder; the odd folder chosen again
//                    through a link to it is the workspace it already is
//   paths-ws-again   after a restart the three workspaces are listed with their folders, and
//                    a task in each opens with its conversation
//   paths-oauth-refresh  an HTTP MCP server of the driver's fake OAuth server, which refuses an
//                    access token past its expires_in, signed in on the MCP page with a token of
//                    a few seconds: the application refreshes it, and a Run calling the server's
//                    tool after the first token ran out gets the tool's answer. The server then
//                    refuses the next refresh (400 invalid_grant): the card says in words that
//                    the sign-in expired, a Run calling the tool gets a failure in words rather
//                    than an answer, and once signed in again from the card the next Run's call
//                    is answered. Nothing of the tokens is in the state files in the clear
//   paths-oauth-again  after a restart, on the fake OAuth server come back on its port with
//                    what it knew: the card reads signed in, a new task's call of the tool is
//                    answered with the stored token (no token request), and no token the fake
//                    knows is in a state file in the clear
//   paths-models-odd signed in to the account service whose model list is odd but valid: 300
//                    models, ids with spaces, quotes and letters beyond ASCII; the page lists
//                    them all, and one with such an id is chosen and made the default. Then
//                    refreshes that fail: a list with a duplicate id, a 500, a refused key
//                    (401): after each the page says in words what failed, and the stored
//                    catalog and the chosen default model are kept, on the page, in the
//                    snapshot and in the models store; after the 500 a task's Run on the kept
//                    model is answered by the service, and "Use" on another model of the kept
//                    list is refused with a reason, leaving the chosen and default model as
//                    they were
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

#include "tests/e2e/workbench/scenario_steps.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/fake_oauth_server.h"

namespace orvane_e2e {

// A provider made on the models page, its model tested and made the default (scenarios.cpp).
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);
// The URLs the session's browser handler was given, the next one after `before`, and a visit of
// one by the fake browser (scenarios.cpp).
std::vector<std::string> openedUrls(const ScenarioOptions& o);
std::optional<std::string> nextOpenedUrl(PageDriver& page, const ScenarioOptions& o, std::size_t before, const std::string& what);
bool browse(PageDriver& page, const ScenarioOptions& o, const std::string& url);

namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

// ---- the page ----

std::size_t outcomeCount(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('.run .outcome').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

std::string lastOutcomeWord(PageDriver& page) {
  return stringValue(page.eval("(() => { const all = document.querySelectorAll('.run .outcome');"
                               " return all.length ? all[all.length - 1].dataset.outcome : ''; })()"))
      .value_or("");
}

std::string mainText(PageDriver& page, std::size_t n = 1500) { return page.text(".main").value_or("").substr(0, n); }

// The prompt sent in the open task, each request allowed once, until one more Run has an outcome.
bool runHere(PageDriver& page, const std::string& prompt) {
  const std::size_t before = outcomeCount(page);
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (!pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "the prompt \"" + prompt + "\""))
    return false;
  for (int i = 0; i < 900; ++i) {
    if (outcomeCount(page) > before) return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run of \"" + prompt + "\" has no outcome (the page shows: " + mainText(page, 2000) + ")");
  return false;
}

// ---- workspace choice (paths-ws-*) ----

constexpr const char* kOddName = "Projekt mit Leerzeichen — ñandú 工作";
constexpr const char* kMarkPrompt = "paths-ws: mark this folder";

std::string parentOf(const ScenarioOptions& o) { return fs::weakly_canonical(o.workspace + "/..").string(); }
// The folders taken as workspaces: the odd name, and "same" under two parents.
std::vector<std::string> takenFolders(const ScenarioOptions& o) {
  return {parentOf(o) + "/" + kOddName, parentOf(o) + "/first place/same", parentOf(o) + "/second place/same"};
}

// Answers the next folder dialog as a person would: the folder chosen in it, and `change` done
// to it just before the choice is accepted (it is gone, a file, unreadable by then).
struct ChangedAnswer {
  std::string folder;
  std::function<void()> change;
  int ticks = 0;
  bool set = false;
};

gboolean answerChanged(gpointer data) {
  auto* a = static_cast<ChangedAnswer*>(data);
  GtkWidget* dialog = shownFileChooser();
  if (dialog == nullptr) {
    if (++a->ticks > 400) {
      delete a;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (!a->set) {
    gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
    a->set = true;
    return G_SOURCE_CONTINUE;
  }
  gchar* current = gtk_file_chooser_get_current_folder(chooser);
  const bool there = current != nullptr && a->folder == current;
  g_free(current);
  if (!there && ++a->ticks < 400) return G_SOURCE_CONTINUE;
  if (there) a->change();
  gtk_dialog_response(GTK_DIALOG(dialog), there ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete a;
  return G_SOURCE_REMOVE;
}

std::size_t workspacesListed(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('[data-workspace-id]').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

// "Choose a workspace" pressed and the dialog answered with the folder, changed as it is
// accepted: the choice is refused in a sentence beside the button, no workspace is added, and
// the page lists no workspace of that folder.
bool refusedInWords(PageDriver& page, const std::string& what, const std::string& folder, std::function<void()> change) {
  const std::size_t before = workspacesListed(page);
  g_timeout_add(50, answerChanged, new ChangedAnswer{folder, std::move(change)});
  if (!page.click("[data-action=choose-workspace]")) return false;
  const std::string reason = "document.querySelector('[data-reason-for=\"workspaces.choose\"]')";
  if (!page.waitFor(reason + " && !document.querySelector('[data-action=choose-workspace]').disabled", 60'000,
                    "the page to say why " + what + " was not taken")) {
    page.fail(page.failure() + " (the list holds " + std::to_string(workspacesListed(page)) + " workspaces, " +
              std::to_string(before) + " before)");
    return false;
  }
  const std::string said = page.text("[data-reason-for=\"workspaces.choose\"]").value_or("");
  const std::string word = stringValue(page.eval(reason + ".dataset.reason")).value_or("");
  std::printf("workbench-driver: %s: the page says \"%s\" (%s)\n", what.c_str(), said.c_str(), word.c_str());
  if (!readsAsSentence(said)) {
    page.fail("for " + what + " the page says only \"" + said + "\"");
    return false;
  }
  page.pump(500);
  const auto listed = page.eval("[...document.querySelectorAll('[data-workspace-id]')].some(b => b.title === " + jsString(folder) + ")");
  if (workspacesListed(page) != before || listed.value_or("") != "false") {
    page.fail(what + " was refused, yet the list holds " + std::to_string(workspacesListed(page)) + " workspaces (" +
              std::to_string(before) + " before)");
    return false;
  }
  return true;
}

// The workspace of the folder in the snapshot, or null.
const json::Value* workspaceOf(const json::Value& snapshot, const std::string& folder) {
  const json::Value* all = snapshot.find("workspaces");
  if (all == nullptr || all->asArray() == nullptr) return nullptr;
  for (const json::Value& w : *all->asArray())
    if (str(w.find("canonicalRoot")) == folder) return &w;
  return nullptr;
}

// Each taken folder is a workspace of its own, named after its last component.
bool eachTakenOnItsOwn(PageDriver& page, const ScenarioOptions& o) {
  auto s = pullSnapshot(page);
  if (!s) return false;
  std::vector<std::string> ids;
  for (const std::string& folder : takenFolders(o)) {
    const json::Value* w = workspaceOf(*s, folder);
    const std::string name = fs::path(folder).filename().string();
    if (w == nullptr || str(w->find("displayName")) != name) {
      page.fail("no workspace of " + folder + " named \"" + name + "\": " + json::write(*s->find("workspaces")).substr(0, 2000));
      return false;
    }
    for (const std::string& id : ids)
      if (id == str(w->find("id"))) {
        page.fail("two folders share the workspace " + id);
        return false;
      }
    ids.push_back(str(w->find("id")));
  }
  return true;
}

int wsChoose(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the first workspace");
  const std::string parent = parentOf(o);
  for (const char* f : {"gone", "file", "unreadable"}) fs::create_directories(parent + "/" + f);
  for (const std::string& folder : takenFolders(o)) fs::create_directories(folder);

  if (!refusedInWords(page, "a folder removed as it was chosen", parent + "/gone", [&] { fs::remove(parent + "/gone"); }))
    return failed(page, "the gone folder");
  if (!refusedInWords(page, "a folder that is a file by the time it is taken", parent + "/file", [&] {
        fs::remove(parent + "/file");
        std::ofstream(parent + "/file") << "a file, not a folder\n";
      }))
    return failed(page, "the file");
  if (::geteuid() != 0) {
    if (!refusedInWords(page, "a folder that cannot be read", parent + "/unreadable",
                        [&] { ::chmod((parent + "/unreadable").c_str(), 0); }))
      return failed(page, "the unreadable folder");
    ::chmod((parent + "/unreadable").c_str(), 0700);
  } else {
    std::printf("workbench-driver: the session runs as root, who reads every folder: no unreadable folder is chosen\n");
  }

  for (const std::string& folder : takenFolders(o)) {
    if (!newTaskSending(page, folder, kMarkPrompt, runHere) || lastOutcomeWord(page) != "completed") {
      page.fail(page.failure() + " (the last outcome reads " + lastOutcomeWord(page) + ")");
      return failed(page, "the task in " + folder);
    }
  }
  if (!eachTakenOnItsOwn(page, o)) return failed(page, "the workspaces");
  // The odd folder chosen again through a link to it is the workspace it already is.
  const std::string odd = takenFolders(o).front(), link = parentOf(o) + "/link to the odd one";
  fs::create_directory_symlink(odd, link);
  const std::size_t listed = workspacesListed(page);
  g_timeout_add(50, answerChanged, new ChangedAnswer{link, [] {}});
  if (!page.click("[data-action=choose-workspace]") ||
      !page.waitFor("(document.querySelector('[data-workspace-id].selected') || {}).title === " + jsString(odd) +
                        " && !document.querySelector('[data-action=choose-workspace]').disabled",
                    60'000, "the odd folder's workspace chosen through the link") ||
      workspacesListed(page) != listed) {
    page.fail(page.failure() + " (the list holds " + std::to_string(workspacesListed(page)) + " workspaces, " + std::to_string(listed) +
              " before; the page says " + page.text("[data-reason-for=\"workspaces.choose\"]").value_or("nothing") + ")");
    return failed(page, "the odd folder through a link");
  }
  for (const std::string& folder : takenFolders(o)) {
    std::string here = readFile(folder + "/here.txt");
    while (!here.empty() && here.back() == '\n') here.pop_back();
    if (here != folder) {
      page.fail("the task in " + folder + " worked in \"" + here + "\"");
      return failed(page, "the task's folder");
    }
  }
  return 0;
}

int wsAgain(PageDriver& page, const ScenarioOptions& o) {
  if (!eachTakenOnItsOwn(page, o)) return failed(page, "the workspaces after the restart");
  for (const std::string& folder : takenFolders(o)) {
    if (!chooseWorkspace(page, folder) ||
        !page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task list of " + folder) ||
        !page.click("[data-task-id] .task-open") ||
        !page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes(" +
                          jsString(kMarkPrompt) + ")",
                      30'000, "the task of " + folder))
      return failed(page, "the task in " + folder + " after the restart");
  }
  return 0;
}

// ---- an MCP server signed in with OAuth whose token runs out (paths-oauth-*) ----

constexpr const char* kCallPrompt = "paths-oauth: call the server";
constexpr const char* kCallId = "toolu_paths_oauth_echo";
constexpr const char* kCallAgainPrompt = "paths-oauth: call the server again";
constexpr const char* kCallAgainId = "toolu_paths_oauth_again";
constexpr const char* kWhichTools = "paths-oauth: which tools";
constexpr const char* kEchoDescription = "Echoes its text.";
const json::Limits kLogLimits{.maxBytes = 64u << 20, .maxDepth = 256};

// The name of the tool described kEchoDescription in a request of the log that holds kWhichTools.
std::string offeredTool(const std::string& log) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(kWhichTools) == std::string::npos) continue;
    auto entry = json::parse(line, kLogLimits);
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), kLogLimits);
    const json::Value* tools = body ? body->find("tools") : nullptr;
    if (tools == nullptr || tools->asArray() == nullptr) continue;
    for (const json::Value& t : *tools->asArray())
      if (str(t.find("description")) == kEchoDescription) return str(t.find("name"));
  }
  return "";
}

std::string cardOf(const std::string& id) { return "[data-server-id='" + id + "']"; }

// The refresh requests the fake OAuth server has been sent (answered or refused).
std::size_t refreshRequests(testing_support::FakeOAuthServer& f) {
  std::size_t n = 0;
  for (const auto& r : f.http().requests())
    n += r.target == "/token" && r.body.find("grant_type=refresh_token") != std::string::npos ? 1 : 0;
  return n;
}

// The card of the server, for the record: its state words and what it says.
std::string cardSays(PageDriver& page, const std::string& id) { return page.text(cardOf(id)).value_or("no card").substr(0, 600); }

// The server's echo tool ticked and the configuration applied until new tasks are offered it.
bool echoOffered(PageDriver& page, const std::string& id) {
  if (!openSettings(page, "mcp")) return false;
  const std::string echo = cardOf(id) + " [data-tool='echo']";
  for (int i = 0; i < 300; ++i) {
    if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'true'").value_or("") == "true")
      return true;
    if (page.eval("!!document.querySelector(" + jsString(echo + " input:not(:checked)") + ")").value_or("") == "true")
      (void)page.click(echo + " input");
    if (i % 10 == 5 &&
        page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'").value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  page.fail("the server's echo tool is not offered to new tasks: " + cardSays(page, id));
  return false;
}

struct CallSeen {
  bool found = false, isError = false;
  std::string answer, drawn, outcome;
  std::string said() const {
    return "the model got " + (found ? std::string(isError ? "the error \"" : "\"") + answer.substr(0, 300) + "\"" : std::string("nothing")) +
           ", the page draws the call " + drawn + ", the Run ended " + outcome;
  }
};

// What the model got back for the call in the last request of the provider's log that carries it.
void answerIn(const std::string& log, const std::string& callId, CallSeen& seen) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(callId) == std::string::npos) continue;
    auto entry = json::parse(line, kLogLimits);
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), kLogLimits);
    const json::Value* messages = body ? body->find("messages") : nullptr;
    if (messages == nullptr || messages->asArray() == nullptr) continue;
    for (const json::Value& m : *messages->asArray()) {
      const json::Value* content = m.find("content");
      if (content == nullptr || content->asArray() == nullptr) continue;
      for (const json::Value& block : *content->asArray()) {
        if (str(block.find("type")) != "tool_result" || str(block.find("tool_use_id")) != callId) continue;
        seen.found = true;
        seen.isError = block.find("is_error") != nullptr && block.find("is_error")->asBool() == true;
        const json::Value* c = block.find("content");
        seen.answer = c == nullptr ? "" : c->isString() ? str(c) : json::write(*c);
      }
    }
  }
}

// A Run whose model calls the server's echo tool, in a new task or (again) in the open one; what
// came of the call.
std::optional<CallSeen> callTheServer(PageDriver& page, const ScenarioOptions& o, const OwnProvider& provider, std::size_t& logBefore,
                                      bool again = false) {
  if (page.eval("!!document.querySelector('[data-settings-close]')").value_or("") == "true" && !closeSettings(page)) return std::nullopt;
  if (again ? !runHere(page, kCallAgainPrompt) : !newTaskSending(page, o.workspace, kCallPrompt, runHere)) return std::nullopt;
  CallSeen seen;
  const std::string log = readFile(provider.log);
  answerIn(log.substr(std::min(logBefore, log.size())), again ? kCallAgainId : kCallId, seen);
  logBefore = log.size();
  seen.drawn = stringValue(page.eval("(() => { const t = [...document.querySelectorAll('.run [data-tool-name]')].pop();"
                                     " return t ? t.dataset.toolState + ' \"' + t.textContent.trim().slice(0, 300) + '\"' : 'nowhere'; })()"))
                   .value_or("?");
  seen.outcome = lastOutcomeWord(page);
  std::printf("workbench-driver: %s%s\n", again ? "(again) " : "", seen.said().c_str());
  return seen;
}

// Not answered as if it worked: the model hears a failure, and the page draws the call failed.
bool failedHonestly(const CallSeen& seen) { return seen.found && seen.isError && seen.drawn.starts_with("failed "); }

// The files of the state root that hold the text.
std::vector<std::string> stateFilesHolding(const std::string& text) {
  std::vector<std::string> found;
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  if (root == nullptr || text.empty()) return found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->file_size(ec) > (64u << 20)) continue;
    if (readFile(it->path().string()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// None of the tokens is in a file of the state root (the fake's own kept state aside).
bool noTokenInTheClear(PageDriver& page, const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens)
    for (const std::string& file : stateFilesHolding(token))
      if (fs::path(file).filename().string().rfind("paths-oauth-fake", 0) != 0) {
        page.fail("the token " + token + " is in the clear in " + file);
        return false;
      }
  return true;
}

int oauthRefresh(PageDriver& page, const ScenarioOptions& o) {
  if (o.oauthServer == nullptr) {
    page.fail("the driver started no fake OAuth server");
    return failed(page, "the fake");
  }
  testing_support::FakeOAuthServer& f = *o.oauthServer;
  if (!seedModels(page, o) || !openSettings(page, "mcp")) return failed(page, "the MCP page");
  f.setEnforceExpiry(true);
  // A token of the sign-in that runs out while the scenario sets up the Run.
  f.setExpiresIn(15);
  auto id = mcpOAuthServerOnThePage(page, o, "Tracker");
  if (!id) return failed(page, "the OAuth server");
  if (!mcpSignedInOnThePage(page, o, *id)) return failed(page, "the sign-in");
  const std::string first = f.lastAccessToken();
  // The refreshed token lasts long enough for one Run; the one after it is refused.
  f.setExpiresIn(40);
  if (!echoOffered(page, *id)) return failed(page, "the echo tool");
  // The name the model is given for the server's tool, from a Run of the session's provider.
  if (!closeSettings(page) || !newTaskSending(page, o.workspace, kWhichTools, runHere)) return failed(page, "the Run listing the tools");
  const std::string tool = offeredTool(requestLog(o));
  if (tool.empty()) {
    page.fail("the Run was offered no tool described \"" + std::string(kEchoDescription) + "\"");
    return failed(page, "the server's tool");
  }
  OwnProvider provider;
  if (!provider.start(page, o, "@ECHO@", tool)) return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider calling the server", provider.endpoint, "sk-e2e-paths-oauth"))
    return failed(page, "the own provider's model");

  // The token of the sign-in runs out: the application refreshes it before the server refuses it.
  for (int i = 0; i < 300 && (refreshRequests(f) == 0 || f.lastAccessToken() == first); ++i) page.pump(200);
  if (refreshRequests(f) == 0 || f.lastAccessToken() == first) {
    auto now = pullSnapshot(page);
    page.fail("the token of the sign-in was never refreshed (" + std::to_string(f.tokenFormFields().size()) + " token requests; the server reads " +
              (now ? json::write(*now->find("mcp")).substr(0, 3000) : std::string("?")) + ")");
    return failed(page, "the refresh");
  }
  std::size_t logAt = 0;
  auto seen = callTheServer(page, o, provider, logAt);
  if (!seen) return failed(page, "the Run after the refresh");
  if (!seen->found || seen->isError || seen->answer.find("echo") == std::string::npos || seen->outcome != "completed") {
    page.fail("after the refresh " + seen->said());
    return failed(page, "the Run after the refresh");
  }

  // The next refresh is refused: the server asks to be signed in again. It still takes the token
  // it gave, so only the refused refresh can end the sign-in. The task open since the call then
  // calls the tool again.
  f.setEnforceExpiry(false);
  f.setKnob("token", {.status = 400, .body = "{\"error\":\"invalid_grant\",\"error_description\":\"The refresh token was revoked.\"}"});
  const std::size_t refreshesBefore = refreshRequests(f);
  auto reauth = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* servers = v.find("mcp") != nullptr ? v.find("mcp")->find("servers") : nullptr;
    if (servers == nullptr || servers->asArray() == nullptr) return false;
    for (const json::Value& e : *servers->asArray())
      if (str(e.find("id")) == *id) return str(e.find("authorizationStatus")) == "reauth_required";
    return false;
  }, "the refused refresh to ask for sign-in", 600);
  if (!reauth || refreshRequests(f) == refreshesBefore) {
    page.fail(page.failure() + " (" + std::to_string(refreshRequests(f) - refreshesBefore) + " refreshes since the knob)");
    return failed(page, "the refused refresh");
  }
  // Past its time the token is refused again.
  f.setEnforceExpiry(true);
  seen = callTheServer(page, o, provider, logAt, true);
  if (!seen || !failedHonestly(*seen)) {
    if (seen) page.fail("in the task open since the refused refresh " + seen->said());
    return failed(page, "the Run of the open task after the refused refresh");
  }
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  const std::string said = page.text(cardOf(*id) + " .reason").value_or("");
  std::printf("workbench-driver: after the refused refresh the card reads \"%s\"\n", cardSays(page, *id).c_str());
  if (!readsAsSentence(said) || said.find("sign in") == std::string::npos) {
    page.fail("after the refused refresh the card says only \"" + said + "\": " + cardSays(page, *id));
    return failed(page, "the refused refresh");
  }
  // A new task is offered none of the server's tools: a call of it fails too.
  seen = callTheServer(page, o, provider, logAt);
  if (!seen || !failedHonestly(*seen)) {
    if (seen) page.fail("in a new task after the refused refresh " + seen->said());
    return failed(page, "the Run of a new task after the refused refresh");
  }

  // Signed in again from the card, the next Run's call is answered.
  f.setKnob("token", {});
  f.setExpiresIn(3600);
  if (!openSettings(page, "mcp") || !mcpSignedInOnThePage(page, o, *id)) return failed(page, "signing in again");
  if (!echoOffered(page, *id)) return failed(page, "the echo tool after signing in again");
  seen = callTheServer(page, o, provider, logAt);
  if (!seen) return failed(page, "the Run after signing in again");
  if (!seen->found || seen->isError || seen->answer.find("echo") == std::string::npos || seen->outcome != "completed") {
    page.fail("after signing in again " + seen->said());
    return failed(page, "the Run after signing in again");
  }
  if (!noTokenInTheClear(page, {f.lastAccessToken(), f.lastRefreshToken()})) return failed(page, "the state files");
  std::ofstream(o.workspace + "/../paths-oauth-tool") << tool << "\n" << *id << "\n";
  return 0;
}

// After a restart, on the fake that came back with what it knew: the card reads signed in, a new
// task's call of the tool is answered with the stored token, and no token is in the clear.
int oauthAgain(PageDriver& page, const ScenarioOptions& o) {
  if (o.oauthServer == nullptr) {
    page.fail("the driver started no fake OAuth server");
    return failed(page, "the fake");
  }
  testing_support::FakeOAuthServer& f = *o.oauthServer;
  f.setEnforceExpiry(true);
  std::istringstream note(readFile(o.workspace + "/../paths-oauth-tool"));
  std::string tool, id;
  std::getline(note, tool);
  std::getline(note, id);
  if (tool.empty() || id.empty()) return failed(page, "the note of the first run");
  if (!openSettings(page, "mcp") ||
      !page.waitFor("(document.querySelector(" + jsString(cardOf(id)) + ") || {dataset: {}}).dataset.authorization === 'ready'", 60'000,
                    "the card to read signed in")) {
    page.fail(page.failure() + " (the card reads " + cardSays(page, id) + ")");
    return failed(page, "the sign-in after the restart");
  }
  if (!echoOffered(page, id)) return failed(page, "the echo tool after the restart");
  OwnProvider provider;
  if (!provider.start(page, o, "@ECHO@", tool)) return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider calling the server again", provider.endpoint, "sk-e2e-paths-oauth-again"))
    return failed(page, "the own provider's model");
  const std::size_t tokensBefore = f.tokenFormFields().size();
  std::size_t logAt = 0;
  auto seen = callTheServer(page, o, provider, logAt);
  if (!seen) return failed(page, "the Run after the restart");
  if (!seen->found || seen->isError || seen->answer.find("echo") == std::string::npos || seen->outcome != "completed") {
    page.fail("after the restart " + seen->said());
    return failed(page, "the Run after the restart");
  }
  if (f.tokenFormFields().size() != tokensBefore) {
    page.fail("after the restart the call asked for new tokens instead of using the stored ones");
    return failed(page, "the Run after the restart");
  }
  // The tokens the fake knows (its kept state lists them).
  std::vector<std::string> tokens;
  std::istringstream kept(readFile(std::string(std::getenv("ORVANE_E2E_ROOT")) + "/paths-oauth-fake.state"));
  for (std::string line; std::getline(kept, line);)
    if (line.starts_with("access\t") || line.starts_with("refresh\t")) tokens.push_back(line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1));
  if (tokens.empty()) return failed(page, "the fake's kept tokens");
  if (!noTokenInTheClear(page, tokens)) return failed(page, "the state files after the restart");
  return 0;
}

// ---- model catalogs a user brings (paths-models-*) ----

constexpr int kOddModels = 300;
// The model chosen: an id with spaces, a quote and letters beyond ASCII.
constexpr const char* kOddModel = "sorvik ünïcødé \"model\" 模型 7";

constexpr const char* kOddAnswer = "The odd model has answered.";
constexpr const char* kOddPrompt = "paths-models: a question for the odd model";

// What the account service's model list answers now.
enum class CatalogAnswer { odd, duplicate, failing, refused };

std::string jsonText(const std::string& text) { return json::write(json::Value(text)); }

// The odd list: kOddModels entries, their ids with spaces, quotes and non-ASCII letters; with
// `duplicate` the last entry repeats the first one's id.
std::string oddCatalog(bool duplicate) {
  std::string data;
  for (int i = 0; i < kOddModels; ++i) {
    std::string id = i == 7 ? std::string(kOddModel) : "sorvik model " + std::to_string(i) + (i % 3 == 0 ? " – ärger" : "");
    if (duplicate && i == kOddModels - 1) id = kOddModel;
    data += std::string(data.empty() ? "" : ",") + "{\"id\":" + jsonText(id) + ",\"object\":\"model\",\"type\":\"model\"," +
            "\"display_name\":null,\"capabilities\":{\"input\":{\"text\":{\"supported\":true}},\"endpoints\":{\"messages\":{\"supported\":true}}}}";
  }
  return "{\"object\":\"list\",\"data\":[" + data + "],\"has_more\":false}";
}

struct CatalogService {
  std::mutex lock;
  CatalogAnswer answer = CatalogAnswer::odd;
  int lists = 0;  // the model lists asked for
};

// The account service's answers: the sign-in's authorize, token and user info, and the model list
// as the service's state says.
testing_support::HttpServer::Handler catalogService(CatalogService& service) {
  return [&service](const testing_support::RecordedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto answer = [](int status, std::string body) {
      return testing_support::ScriptedResponse{.status = status,
                                               .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                               .body = std::move(body)};
    };
    if (path == "/oauth/authorize" && r.method == "GET") {
      std::string redirect, state;
      for (const auto& [k, v] : testing_support::parseForm(r.target.substr(r.target.find('?') + 1))) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
      }
      return testing_support::ScriptedResponse{.status = 302, .headers = {{"Location", redirect + "?code=code-1&state=" + state}, {"Cache-Control", "no-store"}}};
    }
    if (path == "/api/oauth/token" && r.method == "POST")
      return answer(200, "{\"access_token\":\"access-1\",\"refresh_token\":\"refresh-1\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                         "\"scope\":\"read model:invoke\"}");
    if (path == "/api/oauth/userinfo" && r.method == "GET")
      return answer(200, "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az-1\",\"email\":\"ann@example.com\","
                         "\"phone_number\":\"+8613812345678\"}");
    // A Run on a model of the list: one streamed text, or one message for a title.
    if (path == "/v1/messages" && r.method == "POST") {
      if (r.body.find("\"stream\":true") == std::string::npos)
        return answer(200, "{\"id\":\"msg_paths_title\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":"
                           "\"text\",\"text\":\"Odd\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}");
      const auto event = [](const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; };
      std::string body = event("message_start", "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_paths_run\",\"type\":\"message\",\"role\":"
                                                "\"assistant\",\"model\":\"m\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
                                                "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}");
      body += event("content_block_start", "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}");
      body += event("content_block_delta", std::string("{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"") +
                                               kOddAnswer + "\"}}");
      body += event("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":0}");
      body += event("message_delta", "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}");
      body += event("message_stop", "{\"type\":\"message_stop\"}");
      return testing_support::ScriptedResponse{.status = 200, .headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                                               .body = std::move(body)};
    }
    if (path == "/v1/models" && r.method == "GET") {
      std::lock_guard hold(service.lock);
      ++service.lists;
      switch (service.answer) {
        case CatalogAnswer::odd: return answer(200, oddCatalog(false));
        case CatalogAnswer::duplicate: return answer(200, oddCatalog(true));
        case CatalogAnswer::failing: return answer(500, "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"Internal error\"}}");
        case CatalogAnswer::refused:
          return answer(401, "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}");
      }
    }
    return answer(404, "{}");
  };
}

std::string modelItem(const std::string& id) {
  return "[...document.querySelectorAll('[data-sorvik-model]')].find(e => e.dataset.sorvikModel === " + jsString(id) + ")";
}

// The service's models as the snapshot lists them, and the chosen one.
struct ServiceModels {
  std::vector<std::string> ids;
  std::string chosen, defaultModel, catalogState, errorCode;
};

std::optional<ServiceModels> serviceModels(PageDriver& page) {
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  ServiceModels out;
  const json::Value* models = s->find("models");
  const json::Value* providers = models != nullptr ? models->find("providers") : nullptr;
  if (providers != nullptr && providers->asArray() != nullptr)
    for (const json::Value& p : *providers->asArray()) {
      if (str(p.find("id")) != "sorvik") continue;
      out.catalogState = str(p.find("catalogState"));
      out.errorCode = str(p.find("errorCode"));
      if (const json::Value* list = p.find("models"); list != nullptr && list->asArray() != nullptr)
        for (const json::Value& m : *list->asArray()) out.ids.push_back(str(m.find("id")));
    }
  const json::Value* selection = models != nullptr ? models->find("sorvikSelection") : nullptr;
  if (selection != nullptr && !selection->isNull()) out.chosen = str(selection->find("modelId"));
  const json::Value* def = models != nullptr ? models->find("defaultSelection") : nullptr;
  if (def != nullptr && !def->isNull()) out.defaultModel = json::write(*def);
  return out;
}

// Every model of the odd list is listed once, on the page and in the snapshot, and the odd one
// stays chosen.
bool oddCatalogKept(PageDriver& page, const std::string& when) {
  auto m = serviceModels(page);
  if (!m) return false;
  const auto shown = page.eval("document.querySelectorAll('[data-sorvik-model]').length");
  const bool oddListed = page.eval("!!" + modelItem(kOddModel)).value_or("") == "true";
  std::size_t odd = 0;
  for (const std::string& id : m->ids) odd += id == kOddModel ? 1 : 0;
  if (m->ids.size() != static_cast<std::size_t>(kOddModels) || odd != 1 || shown.value_or("") != std::to_string(kOddModels) || !oddListed ||
      m->chosen != kOddModel) {
    page.fail(when + ": the snapshot lists " + std::to_string(m->ids.size()) + " models (the odd one " + std::to_string(odd) +
              " times), the page " + shown.value_or("?") + (oddListed ? "" : " without the odd one") + ", the chosen model is \"" + m->chosen +
              "\" (catalog " + m->catalogState + ", " + m->errorCode + ")");
    return false;
  }
  return true;
}

// What the source's card says of its catalog: its state and reason words as shown, and the
// refresh's own refusal if any.
std::string catalogSays(PageDriver& page) {
  return stringValue(page.eval("(() => { const c = document.querySelector('[data-source-id=sorvik]'); if (!c) return '(no card)';"
                               " return [...c.querySelectorAll('[data-catalog-state], [data-catalog-reason], [data-reason-for]')]"
                               ".map(e => e.textContent.trim()).filter(t => t).join(' | '); })()"))
      .value_or("");
}

// The service's model chosen on its card ("Use") and made the default.
bool chosenAsDefault(PageDriver& page, const std::string& id) {
  const std::string item = "(" + modelItem(id) + ")";
  if (!page.eval(item + ".querySelector('[data-action=\"sorvik.choose\"]').click(), true") ||
      !page.waitFor("!!" + item + ".querySelector('[data-action=\"sorvik.default\"]')", 30'000, "\"" + id + "\" chosen") ||
      !page.eval(item + ".querySelector('[data-action=\"sorvik.default\"]').click(), true") ||
      !page.waitFor("!" + item + ".querySelector('[data-action]')", 30'000, "\"" + id + "\" made the default")) {
    page.fail(page.failure() + " (the card says " + catalogSays(page) + ")");
    return false;
  }
  return true;
}

// "Use" on another model of the list is refused with a reason shown, and nothing changes.
bool choiceRefused(PageDriver& page, const std::string& id) {
  auto before = serviceModels(page);
  const std::string item = "(" + modelItem(id) + ")";
  if (!before || !page.eval(item + ".querySelector('[data-action=\"sorvik.choose\"]').click(), true") ||
      !page.waitFor("!!document.querySelector('[data-reason-for=\"sorvik.select\"]')", 30'000, "the choice of \"" + id + "\" to be answered"))
    return false;
  std::printf("workbench-driver: choosing \"%s\" from the kept list: the page says \"%s\"\n", id.c_str(),
              page.text("[data-reason-for=\"sorvik.select\"]").value_or("").c_str());
  auto after = serviceModels(page);
  if (!after || after->chosen != before->chosen || after->defaultModel != before->defaultModel) {
    page.fail("a refused choice of \"" + id + "\" left the chosen model \"" + (after ? after->chosen : "?") + "\" and the default " +
              (after ? after->defaultModel : "?"));
    return false;
  }
  return true;
}

// A task on the default model: its Run's request reaches the service naming the odd model, and
// the conversation shows the answer.
bool ranOnTheOddModel(PageDriver& page, const ScenarioOptions& o) {
  if (!closeSettings(page) || !newTaskSending(page, o.workspace, kOddPrompt, runHere)) return false;
  const std::string conversation = conversationText(page);
  std::string model;
  for (const auto& r : o.accountService->http().requests())
    if (r.target == "/v1/messages" && r.body.find(kOddPrompt) != std::string::npos && r.body.find("\"stream\":true") != std::string::npos)
      if (auto body = json::parse(r.body, kLogLimits)) model = str(body->find("model"));
  if (model != kOddModel || conversation.find(kOddAnswer) == std::string::npos || lastOutcomeWord(page) != "completed") {
    page.fail("the Run on the kept model asked for \"" + model + "\", ended " + lastOutcomeWord(page) + " and shows: " + conversation.substr(0, 600));
    return false;
  }
  return openSettings(page, "models");
}

int modelsOdd(PageDriver& page, const ScenarioOptions& o) {
  if (o.accountService == nullptr) {
    page.fail("the driver started no fake account service");
    return failed(page, "the fake");
  }
  CatalogService service;
  o.accountService->http().setHandler(catalogService(service));
  // Signed in through the browser.
  if (!openSettings(page, "account") ||
      !page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'signed_out'", 60'000, "the signed-out account"))
    return failed(page, "the account page");
  const std::size_t before = openedUrls(o).size();
  if (!page.click("[data-action='account.beginLogin']")) return failed(page, "signing in");
  auto url = nextOpenedUrl(page, o, before, "the sign-in");
  if (!url || !browse(page, o, *url)) return failed(page, "the sign-in's browser visit");
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'authenticated'", 60'000, "the signed-in account"))
    return failed(page, "the sign-in");
  // The odd list shown whole; its odd model chosen and made the default.
  if (!openSettings(page, "models") ||
      !page.waitFor("document.querySelectorAll('[data-sorvik-model]').length === " + std::to_string(kOddModels), 60'000, "the service's models")) {
    page.fail(page.failure() + " (the card says " + catalogSays(page) + "; " +
              page.eval("document.querySelectorAll('[data-sorvik-model]').length").value_or("?") + " models shown)");
    return failed(page, "the odd catalog");
  }
  if (!chosenAsDefault(page, kOddModel)) return failed(page, "choosing the odd model");
  if (!oddCatalogKept(page, "once chosen")) return failed(page, "the odd catalog");
  auto chosen = serviceModels(page);
  if (!chosen || chosen->defaultModel.find("sorvik") == std::string::npos) {
    page.fail("the default model reads " + (chosen ? chosen->defaultModel : std::string("?")));
    return failed(page, "the default model");
  }
  const std::string defaultModel = chosen->defaultModel;
  std::printf("workbench-driver: the odd model is chosen; the default reads %s\n", defaultModel.c_str());

  // Refreshes that fail: each said in words, the stored catalog and the chosen model kept.
  struct Failure {
    CatalogAnswer how;
    std::string what, word;
  };
  const std::vector<Failure> failures = {{CatalogAnswer::duplicate, "a list with a duplicate id", "catalog_invalid"},
                                         {CatalogAnswer::failing, "a 500", "catalog_unavailable"},
                                         {CatalogAnswer::refused, "a refused key", "authorization_unavailable"}};
  for (const auto& [how, what, word] : failures) {
    int listsBefore = 0;
    {
      std::lock_guard hold(service.lock);
      service.answer = how;
      listsBefore = service.lists;
    }
    if (!page.waitFor("!document.querySelector('[data-action=\"models.refreshCatalog\"]').disabled", 30'000, "Refresh catalog") ||
        !page.click("[data-action='models.refreshCatalog']"))
      return failed(page, "refreshing after " + what);
    // The service's lock is held only to read the count: the account service's thread takes it
    // to answer the list, and a lock held across the pump would starve that answer.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard hold(service.lock);
        if (service.lists > listsBefore) break;
      }
      page.pump(100);
    }
    if (!page.waitFor("!document.querySelector('[data-action=\"models.refreshCatalog\"]').disabled && "
                      "(document.querySelector('[data-source-id=sorvik] [data-catalog-reason]') || {dataset: {}}).dataset.catalogReason === " +
                          jsString(word),
                      20'000, "the page to say what failed")) {
      page.fail(page.failure() + " (after " + what + " the card says \"" + catalogSays(page) + "\")");
      return failed(page, "the refresh after " + what);
    }
    const std::string reason = page.text("[data-source-id=sorvik] [data-catalog-reason]").value_or("");
    std::printf("workbench-driver: after %s the card says \"%s\"\n", what.c_str(), catalogSays(page).c_str());
    if (!readsAsSentence(reason)) {
      page.fail("after " + what + " the card says only \"" + catalogSays(page) + "\"");
      return failed(page, "the refresh after " + what);
    }
    if (!oddCatalogKept(page, "after " + what)) return failed(page, "the catalog after " + what);
    auto now = serviceModels(page);
    if (!now || now->defaultModel != defaultModel) {
      page.fail("after " + what + " the default model reads " + (now ? now->defaultModel : std::string("?")));
      return failed(page, "the default after " + what);
    }
    // While the service still takes the key, a task on the kept model is answered by it.
    // Another model of the kept list is not taken while the list is not refreshed: the choice is
    // refused in words and the odd model stays chosen and the default.
    if (how == CatalogAnswer::failing && (!ranOnTheOddModel(page, o) || !choiceRefused(page, "sorvik model 0 – ärger")))
      return failed(page, "the kept models after " + what);
  }
  // The models store still holds the odd model as the chosen and the default one.
  auto stored = json::parse(readFile(stateFile("models.json")), kLogLimits);
  const json::Value* sorvik = stored ? stored->find("sorvik") : nullptr;
  const json::Value* def = stored ? stored->find("default_selection") : nullptr;
  if (sorvik == nullptr || def == nullptr || str(sorvik->find("model_id")) != kOddModel || str(def->find("model_id")) != kOddModel) {
    page.fail("the models store holds " + (stored ? json::write(*stored).substr(0, 800) : std::string("nothing readable")));
    return failed(page, "the stored selection");
  }
  return 0;
}

}  // namespace

int pathsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "paths-ws-choose") status = wsChoose(page, o);
  if (o.scenario == "paths-ws-again") status = wsAgain(page, o);
  if (o.scenario == "paths-oauth-refresh") status = oauthRefresh(page, o);
  if (o.scenario == "paths-oauth-again") status = oauthAgain(page, o);
  if (o.scenario == "paths-models-odd") status = modelsOdd(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
