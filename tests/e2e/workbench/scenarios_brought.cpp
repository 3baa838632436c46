// Scenarios "brought-...": what users bring: settings files, several MCP servers, skills they call, schedules.
#include <gtk/gtk.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <tuple>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/e2e/workbench/scenario_steps.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/zip_builder.h"

namespace orvane_e2e {

// ---- brought-mcp-...: several MCP servers, one of them broken ----
//
//   brought-mcp-broken   three stdio servers added on the MCP page: the npm peer (good), one that
//                        exits 1 with a key in its error output, one whose tools/list has 20,000
//                        tools. Applied, the good one's echo tool reaches new tasks; the one that
//                        exits reads its exit status and the tail of its error output with the key
//                        masked, also on Test; the other names the limit it broke. A fourth server
//                        added while they run is accepted, applied and lists its tools, and a new
//                        task's request offers the good server's echo tool.
namespace brought_mcp {

namespace json = platform::json;

// The folder of the MCP fixtures (beside the npm peers of tests/).
std::string mcpFixtures(const std::string& peer) {
  const std::size_t at = peer.find("/tests/node_modules/");
  return at == std::string::npos ? std::string() : peer.substr(0, at) + "/tests/fixtures/mcp";
}

constexpr const char* kTrackerKey = "sk-brought-e2e-0123456789abcdef";

// A stdio server added through the page's form (with a secret environment variable when one is
// named, its value saved on the card) and its connection approved; its card's selector.
std::optional<std::string> addStdioServer(PageDriver& page, const std::string& name, const std::string& command,
                                          const std::string& arguments, const std::string& secretName = {},
                                          const std::string& timeoutMs = {}) {
  const std::string form = "[data-form='mcp.createStdio']";
  // While the configuration is applied the list takes no change: Add waits for it.
  if (!page.waitFor("!document.querySelector(" + jsString(form + " button[type=submit]") + ").disabled", 300'000, "Add to be enabled"))
    return std::nullopt;
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=command]", command) ||
      !page.fill(form + " [name=arguments]", arguments) || !page.fill(form + " [name=environmentNames]", secretName) ||
      (!timeoutMs.empty() && !page.fill(form + " [name=timeoutMs]", timeoutMs)) || !page.submit(form))
    return std::nullopt;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  const std::string reason = "(document.querySelector(\"[data-reason-for='mcp.createStdio']\") || {textContent: ''}).textContent";
  for (int i = 0; i < 150; ++i) {
    if (page.eval("!!" + find).value_or("") == "true") break;
    if (auto r = stringValue(page.eval(reason)); r && !r->empty()) {
      auto s = pullSnapshot(page);
      const json::Value* mcp = s ? s->find("mcp") : nullptr;
      page.fail("adding " + name + " was refused: " + *r + " (generation " +
                (mcp != nullptr ? str(mcp->find("desiredGeneration")) + ", apply " + str(mcp->find("configurationApply")) : std::string("?")) +
                ", the form's reason word " +
                stringValue(page.eval("(document.querySelector(\"[data-reason-for='mcp.createStdio']\") || {dataset: {}}).dataset.reason")).value_or("?") + ")");
      return std::nullopt;
    }
    page.pump(200);
  }
  if (!page.waitFor(find, 1'000, "the card of " + name)) return std::nullopt;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return std::nullopt;
  const std::string card = "[data-server-id='" + *id + "']";
  const std::string idle = "document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'";
  if (!secretName.empty()) {
    if (!page.waitFor(idle, 300'000, "the apply to end")) return std::nullopt;
    const std::string slot = card + " [data-form='mcp.captureSecret'][data-slot='" + secretName + "']";
    if (!page.waitFor("document.querySelector(" + jsString(slot) + ")", 10'000, "the secret's field") ||
        !page.fill(slot + " [name=secret]", kTrackerKey) || !page.submit(slot) ||
        !page.waitFor("document.querySelector(" + jsString(slot + " [data-secret-status]") + ").dataset.secretStatus === 'set'",
                      30'000, "the secret saved"))
      return std::nullopt;
  }
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return std::nullopt;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000,
                      "the approval of " + name))
      return std::nullopt;
  }
  return card;
}

std::string textOf(PageDriver& page, const std::string& selector) {
  return stringValue(page.eval("(document.querySelector(" + jsString(selector) + ") || {textContent: ''}).textContent")).value_or("");
}

// Applies the configuration (again while the page is not current) and allows the echo tool of the
// good server, until the test holds; fails with what the cards show.
template <class Test>
bool applyUntil(PageDriver& page, const std::string& good, const std::vector<std::string>& cards, Test test, const std::string& what) {
  const std::string echo = good + " [data-tool='echo']";
  const std::string mcp = "document.querySelector('[data-page=mcp]')";
  for (int i = 0; i < 450; ++i) {
    if (test()) return true;
    if (page.eval("!!document.querySelector(" + jsString(echo + " input:not(:checked)") + ")").value_or("") == "true")
      (void)page.click(echo + " input");
    if (i % 10 == 0 && page.eval(mcp + ".dataset.configurationApply !== 'applying' && " + mcp + ".dataset.runtimeAlignment !== 'current'").value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  std::string shown;
  for (const std::string& c : cards) shown += "\n  " + textOf(page, c);
  page.fail("timed out waiting for " + what + "; the cards show:" + shown + "\n  the page: " +
            textOf(page, "[data-page=mcp] > div"));
  return false;
}

int mcpBroken(PageDriver& page, const ScenarioOptions& o) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) return failed(page, "the MCP peer");
  const std::string fixtures = mcpFixtures(peer);
  const std::string memory = std::filesystem::path(peer).parent_path().parent_path().parent_path().string() + "/server-memory/dist/index.js";
  if (!std::filesystem::exists(fixtures + "/many_tools.py") || !std::filesystem::exists(memory)) return failed(page, "the fixtures");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  auto good = addStdioServer(page, "Everything", "/usr/bin/node", std::string(peer) + "\nstdio");
  auto exits = addStdioServer(page, "Exits", "/bin/sh", fixtures + "/exit_one.sh", "TRACKER_KEY");
  auto many = addStdioServer(page, "Many", "/usr/bin/python3", fixtures + "/many_tools.py");
  if (!good || !exits || !many) return failed(page, "adding the three servers");
  const std::vector<std::string> cards = {*good, *exits, *many};
  const std::string failure = " [data-server-failure]";
  auto js = [&](const std::string& e) { return page.eval(e).value_or("") == "true"; };
  const bool settled = applyUntil(page, *good, cards, [&] {
    return js("(document.querySelector(" + jsString(*good + " [data-tool='echo']") + ") || {dataset: {}}).dataset.available === 'true'") &&
           textOf(page, *good + " [data-new-task-access]").find("available") != std::string::npos &&
           textOf(page, *exits + failure).find("status 1") != std::string::npos &&
           !textOf(page, *many + failure).empty();
  }, "the good server's tool and the two failures");
  if (!settled) return failed(page, "applying three servers, two of them broken");
  const std::string exited = textOf(page, *exits + failure), limit = textOf(page, *many + failure);
  if (exited.find("refused the key") == std::string::npos || exited.find(kTrackerKey + 15) != std::string::npos) {
    page.fail("the failure of the server that exits does not show its error output masked: " + exited);
    return failed(page, "the exit status and error output");
  }
  if (limit.find("20,000") == std::string::npos && limit.find("1,024") == std::string::npos) {
    page.fail("the failure of the server with 20,000 tools names no limit: " + limit + " (its issues: " +
              textOf(page, *many + " [data-mcp-issues]") + ")");
    return failed(page, "the limit broken");
  }
  std::printf("workbench-driver: exits: %s\nworkbench-driver: many: %s\n", exited.c_str(), limit.c_str());
  // Test says the same of the server that exits.
  if (!page.click(*exits + " [data-action='mcp.test']") ||
      !page.waitFor("document.querySelector(" + jsString(*exits + " [data-connection-test]") + ").dataset.connectionTest === 'failed'",
                    60'000, "the test of the server that exits"))
    return failed(page, "testing the server that exits");
  for (int i = 0; i < 50 && textOf(page, *exits + " [data-connection-test]").find("status 1") == std::string::npos; ++i) page.pump(200);
  const std::string tested = textOf(page, *exits + " [data-connection-test]");
  if (tested.find("status 1") == std::string::npos || tested.find(kTrackerKey + 15) != std::string::npos) {
    page.fail("the test of the server that exits says: " + tested);
    return failed(page, "the test's failure");
  }
  // A fourth server while they run.
  auto fourth = addStdioServer(page, "Memory", "/usr/bin/node", memory);
  if (!fourth) return failed(page, "adding a fourth server");
  const std::vector<std::string> all = {*good, *exits, *many, *fourth};
  if (!applyUntil(page, *good, all, [&] {
        return js("Number(document.querySelector(" + jsString(*fourth + " [data-tool-count]") + ").dataset.toolCount) > 0") &&
               textOf(page, *fourth + " [data-new-task-access]").find("restart") == std::string::npos &&
               js("(document.querySelector(" + jsString(*good + " [data-tool='echo']") + ") || {dataset: {}}).dataset.available === 'true'");
      }, "the fourth server's tools"))
    return failed(page, "applying the fourth server");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  auto s = pullSnapshot(page);
  if (!s) return failed(page, "the snapshot");
  std::string ns;
  const std::string id = good->substr(std::string("[data-server-id='").size(), good->size() - std::string("[data-server-id='").size() - 2);
  for (const json::Value& server : *s->find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == id) ns = str(server.find("namespace"));
  const std::string prompt = "Which tools does a task beside a broken server have?";
  if (!sendInNewTask(page, o, prompt)) return failed(page, "the new task");
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::istringstream log(requestLog(o));
    for (std::string l; std::getline(log, l);)
      if (l.find(prompt) != std::string::npos) line = l;
    if (line.empty()) page.pump(100);
  }
  if (line.find("\\\"name\\\":\\\"mcp__" + ns + "__") == std::string::npos ||
      line.find("Echoes back the input string") == std::string::npos) {
    page.fail("the new task's request offers no echo tool of " + ns + ": " + line.substr(0, 1500));
    return failed(page, "the new task's tools");
  }
  std::printf("workbench-driver: the good servers stayed usable beside the broken ones\n");
  return 0;
}

// The namespace of the server whose card is `card`, from the snapshot.
std::string namespaceOf(PageDriver& page, const std::string& card) {
  auto s = pullSnapshot(page);
  if (!s) return {};
  const std::string prefix = "[data-server-id='";
  const std::string id = card.substr(prefix.size(), card.size() - prefix.size() - 2);
  for (const json::Value& server : *s->find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == id) return str(server.find("namespace"));
  return {};
}

// A new task's first request offers the echo tool of the server of namespace `ns`.
bool newTaskOffersEcho(PageDriver& page, const ScenarioOptions& o, const std::string& ns, const std::string& prompt) {
  if (!sendInNewTask(page, o, prompt)) return false;
  std::string line;
  for (int i = 0; i < 300 && line.empty(); ++i) {
    std::istringstream log(requestLog(o));
    for (std::string l; std::getline(log, l);)
      if (l.find(prompt) != std::string::npos) line = l;
    if (line.empty()) page.pump(100);
  }
  if (line.find("\\\"name\\\":\\\"mcp__" + ns + "__") == std::string::npos ||
      line.find("Echoes back the input string") == std::string::npos) {
    page.fail("the new task's request offers no echo tool of " + ns + ": " + line.substr(0, 1500));
    return false;
  }
  return true;
}

//   brought-mcp-hanging  a stdio server that never answers (its time-out 8 s), added first, and the
//                        npm peer beside it. Applied, the peer is started while the hanging server
//                        still waits for its answer, not after its time-out ended; the peer's echo
//                        tool reaches new tasks and the hanging server's card names the time-out.
int mcpHanging(PageDriver& page, const ScenarioOptions& o) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) return failed(page, "the MCP peer");
  const std::string fixtures = mcpFixtures(peer);
  if (!std::filesystem::exists(fixtures + "/hangs.sh") || !std::filesystem::exists(fixtures + "/beside.sh"))
    return failed(page, "the fixtures");
  const std::string notes = std::filesystem::weakly_canonical(o.workspace + "/../brought-hanging").string();
  std::filesystem::remove_all(notes);
  std::filesystem::create_directories(notes);
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  auto hangs = addStdioServer(page, "Hangs", "/bin/sh", fixtures + "/hangs.sh\n" + notes, {}, "8000");
  auto good = addStdioServer(page, "Everything", "/bin/sh",
                             fixtures + "/beside.sh\n" + notes + "\n/usr/bin/node\n" + std::string(peer) + "\nstdio", {},
                             "30000");
  if (!hangs || !good) return failed(page, "adding the two servers");
  const std::vector<std::string> cards = {*hangs, *good};
  auto js = [&](const std::string& e) { return page.eval(e).value_or("") == "true"; };
  if (!applyUntil(page, *good, cards, [&] {
        return js("(document.querySelector(" + jsString(*good + " [data-tool='echo']") + ") || {dataset: {}}).dataset.available === 'true'") &&
               textOf(page, *hangs + " [data-server-failure]").find("time-out") != std::string::npos;
      }, "the good server's tool and the hanging server's time-out"))
    return failed(page, "applying a hanging server beside a good one");
  std::istringstream started(readFile(notes + "/started.log"));
  std::string first;
  std::getline(started, first);
  if (first != "beside") {
    page.fail("the good server started while the hanging one was not running: it was contacted after the hanging "
              "server's time-out, not beside it (started.log: " + readFile(notes + "/started.log") + ")");
    return failed(page, "contacting the servers at once");
  }
  std::printf("workbench-driver: hanging: %s\n", textOf(page, *hangs + " [data-server-failure]").c_str());
  const std::string ns = namespaceOf(page, *good);
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!newTaskOffersEcho(page, o, ns, "Which tools does a task beside a hanging server have?"))
    return failed(page, "the new task's tools");
  std::printf("workbench-driver: the good server was contacted beside the hanging one\n");
  return 0;
}

//   brought-mcp-hanging-apply  a stdio server that never answers (its time-out 30 s) beside the
//                        npm peer. Apply answers, and a new task gets the peer's echo tool, while
//                        the hanging server's time-out has not run out: its card says it is still
//                        connecting, not that it timed out. The catalog's renewal then contacts it
//                        again with its whole time-out and names it.
int mcpHangingApply(PageDriver& page, const ScenarioOptions& o) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) return failed(page, "the MCP peer");
  const std::string fixtures = mcpFixtures(peer);
  if (!std::filesystem::exists(fixtures + "/hangs.sh")) return failed(page, "the fixtures");
  const std::string notes = std::filesystem::weakly_canonical(o.workspace + "/../brought-hanging-apply").string();
  std::filesystem::remove_all(notes);
  std::filesystem::create_directories(notes);
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  auto hangs = addStdioServer(page, "Hangs", "/bin/sh", fixtures + "/hangs.sh\n" + notes, {}, "30000");
  auto good = addStdioServer(page, "Everything", "/usr/bin/node", std::string(peer) + "\nstdio", {}, "30000");
  if (!hangs || !good) return failed(page, "adding the two servers");
  const std::vector<std::string> cards = {*hangs, *good};
  const std::string mcp = "document.querySelector('[data-page=mcp]')";
  auto js = [&](const std::string& e) { return page.eval(e).value_or("") == "true"; };
  auto timedOut = [&] {
    const std::string shown = textOf(page, *hangs + " [data-server-failure]");
    return shown.find("time-out") != std::string::npos || shown.find("in time") != std::string::npos;
  };
  // Applied: the page no longer waits for the apply, and the good server's tool is there.
  if (!applyUntil(page, *good, cards, [&] {
        return js(mcp + ".dataset.configurationApply !== 'applying'") &&
               js("(document.querySelector(" + jsString(*good + " [data-tool='echo']") + ") || {dataset: {}}).dataset.available === 'true'");
      }, "the good server's tool"))
    return failed(page, "applying a hanging server beside a good one");
  const std::string connecting = textOf(page, *hangs + " [data-server-failure]");
  if (timedOut() || connecting.find("not answered yet") == std::string::npos) {
    page.fail("the apply answered only once the hanging server's time-out had run out, or its card does not say "
              "that it is still connecting: " + connecting);
    return failed(page, "applying before the hanging server's time-out");
  }
  std::printf("workbench-driver: hanging, applied: %s\n", connecting.c_str());
  const std::string ns = namespaceOf(page, *good);
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!newTaskOffersEcho(page, o, ns, "Which tools does a task have while a server is still connecting?"))
    return failed(page, "the new task's tools");
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page again");
  if (timedOut()) {
    page.fail("the new task got its tools only after the hanging server's time-out: " +
              textOf(page, *hangs + " [data-server-failure]"));
    return failed(page, "the new task before the time-out");
  }
  // The renewal gives the hanging server its whole time-out and names it.
  for (int i = 0; i < 1500 && !timedOut(); ++i) page.pump(200);
  if (!timedOut()) {
    page.fail("the hanging server's card never names its time-out: " + textOf(page, *hangs + " [data-server-failure]"));
    return failed(page, "the time-out named later");
  }
  std::printf("workbench-driver: hanging, later: %s\n", textOf(page, *hangs + " [data-server-failure]").c_str());
  return 0;
}

}  // namespace brought_mcp
// ---- end of brought-mcp-... ----

// ---- brought-settings-... and brought-allow-...: the user's settings files, session allows ----
//
//   brought-settings-new      the workspace's ".zoziri/settings.json" (a PreToolUse hook on Bash
//                             that blocks "rm", and the deny rule "Read(./secret.txt)") and the
//                             user's "~/.zoziri/settings.json" (a hook of the same kind, the deny
//                             rules "Read(./diary.txt)" and "Glob"); a new task's model removes
//                             victim.txt, reads both files and globs: both hooks ran and blocked,
//                             victim.txt is still there, the reads and the glob were refused and
//                             no request to the model holds either file's text
//   brought-settings-restart  after the restart: the same task, its session restored from its
//                             checkpoint, and then a scheduled task's Run (in an automatic
//                             workspace, where the user's file holds: its hook blocks, its deny
//                             rules hold)
//   brought-allow-first       the npm MCP peer's echo tool; a task's model calls it, the user
//                             answers "Allow for the session" (the call's row reads "echo
//                             (Everything)"); the next message's call of the same tool with the
//                             same arguments runs without asking
//   brought-allow-restart     after the restart: a task made at once, before the MCP server is
//                             back; the first task, restored, calls the echo tool once more and
//                             is not asked, and its page says the permission came back; then
//                             the early task's Run is offered the echo tool too
// The models page's provider form (scenarios.cpp).
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);

namespace brought_settings_allow {

namespace json = platform::json;

// ---- the model's requests ----

// The request bodies of a fake provider's log whose last user message holds the marker.
std::vector<json::Value> requestsIn(const std::string& log, const std::string& marker) {
  std::vector<json::Value> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) continue;
    const json::Value* last = nullptr;
    for (const json::Value& m : *body->find("messages")->asArray())
      if (str(m.find("role")) == "user") last = &m;
    if (last == nullptr || json::write(*last).find(marker) == std::string::npos) continue;
    found.push_back(std::move(*body));
  }
  return found;
}

struct ToolResult {
  std::string text;
  bool found = false, isError = false;
};

// The result the model got for the call, from the first request that carries it.
ToolResult resultOf(const std::string& log, const std::string& callId) {
  for (const json::Value& body : requestsIn(log, callId)) {
    const json::Value* last = nullptr;
    for (const json::Value& m : *body.find("messages")->asArray())
      if (str(m.find("role")) == "user") last = &m;
    const json::Value* content = last->find("content");
    if (content == nullptr || content->asArray() == nullptr) continue;
    for (const json::Value& block : *content->asArray()) {
      if (str(block.find("type")) != "tool_result" || str(block.find("tool_use_id")) != callId) continue;
      ToolResult r;
      r.found = true;
      r.isError = block.find("is_error") != nullptr && block.find("is_error")->asBool() == true;
      const json::Value* c = block.find("content");
      r.text = c != nullptr && c->isString() ? str(c) : c != nullptr ? json::write(*c) : std::string();
      return r;
    }
  }
  return {};
}

// ---- the page ----

std::size_t outcomes(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('.run .outcome').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

std::string lastOutcome(PageDriver& page) {
  return stringValue(page.eval("(() => { const all = document.querySelectorAll('.run .outcome');"
                               " const o = all.length ? all[all.length - 1].dataset : {};"
                               " return (o.outcome || '') + (o.cause ? ' ' + o.cause : ''); })()"))
      .value_or("");
}

// The prompt sent in the open task until the task shows one more Run outcome. Each permission
// request is answered with `answer` ("allow_once", "allow_session"), or, with an empty answer,
// counts as a failure: the Run was to need none. `asked` counts the requests answered.
bool sendInOpenTask(PageDriver& page, const std::string& prompt, const std::string& answer, int& asked) {
  const std::size_t before = outcomes(page);
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (!page.click("[data-action=send]")) return false;
  const std::string request = "document.querySelector('.approval [data-decision]')";
  for (int i = 0; i < 600; ++i) {
    if (outcomes(page) > before) return true;
    if (page.eval("!!" + request).value_or("") == "true") {
      if (answer.empty()) {
        page.fail("the Run of \"" + prompt + "\" asked for permission: " + page.text(".approval").value_or(""));
        return false;
      }
      const std::string button = ".approval [data-decision=" + answer + "]";
      if (!page.click(button)) return false;
      ++asked;
      (void)page.waitFor("!document.querySelector(" + jsString(button) + ")", 10'000, "the answered request to go");
    }
    page.pump(100);
  }
  page.fail("the Run of \"" + prompt + "\" has no outcome (the page shows: " + page.text(".main").value_or("") + ")");
  return false;
}

// A new task of the workspace in the approval mode ("manual": it asks every time; empty: the
// application's default), with the prompt sent as its first Run.
bool newTaskRun(PageDriver& page, const ScenarioOptions& o, const std::string& prompt, const std::string& answer, int& asked,
                const std::string& mode = "manual") {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the new task's composer"))
    return false;
  if (!mode.empty() && !page.fill("[data-picker=new-task-approval-mode]", mode)) return false;
  return sendInOpenTask(page, prompt, answer, asked);
}

// Opens the workspace's task whose conversation shows the text.
bool openTaskShowing(PageDriver& page, const ScenarioOptions& o, const std::string& text) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task list")) return false;
  const auto count = page.eval("document.querySelectorAll('[data-task-id] .task-open').length");
  for (int i = 0; count && i < std::stoi(*count); ++i) {
    (void)page.eval("document.querySelectorAll('[data-task-id] .task-open')[" + std::to_string(i) + "].click(), true");
    if (page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes(" +
                         jsString(text) + ")",
                     5'000, "the task showing " + text))
      return true;
  }
  page.fail("no task of the workspace shows " + text);
  return false;
}

// ---- scheduled tasks ----

const json::Value* newestOccurrence(const json::Value& s, const std::string& id) {
  const json::Value* t = scheduledIn(s, id);
  const json::Value* o = t != nullptr ? t->find("occurrences") : nullptr;
  if (o == nullptr || o->asArray() == nullptr || o->asArray()->empty()) return nullptr;
  return &o->asArray()->back();
}

bool runSettled(const json::Value& s, const std::string& taskId) {
  const json::Value* t = taskIn(s, taskId);
  const json::Value* runs = t != nullptr ? t->find("runs") : nullptr;
  if (runs == nullptr || runs->asArray() == nullptr || runs->asArray()->empty()) return false;
  const json::Value* terminal = runs->asArray()->back().find("terminal");
  return terminal != nullptr && terminal->find("outcome") != nullptr;
}

// A scheduled task (interval, first due in an hour) made through the page's bridge object with
// the default model, run now from its card; the id of the task its Run made.
std::optional<std::string> scheduledRunNow(PageDriver& page, const std::string& title, const std::string& prompt) {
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
  json::Value binding = json::Value::object();
  binding.set("modelRef", std::move(ref))
      .set("selectionRevision", json::Value(str(models->find("selectionRevision"))))
      .set("sourceGeneration", json::Value(str(p->find("sourceGeneration"))))
      .set("protocol", json::Value(str(p->find("protocol")).empty() ? std::string("anthropic_messages") : str(p->find("protocol"))));
  json::Value input = json::Value::object();
  input.set("kind", json::Value(std::string("text"))).set("text", json::Value(prompt));
  json::Value every = json::Value::object();
  every.set("kind", json::Value(std::string("interval")))
      .set("startAtUnixSeconds", json::Value(std::to_string(static_cast<std::uint64_t>(std::time(nullptr)) + 3600)))
      .set("everySeconds", json::Value(std::string("3600")));
  json::Value create = json::Value::object();
  create.set("title", json::Value(title))
      .set("binding", std::move(binding))
      .set("input", std::move(input))
      .set("permissionProfile", json::Value(std::string("approval_required")))
      .set("recurrence", std::move(every));
  auto reply = page.invoke("orvane.scheduledTasks.create", json::write(create));
  if (!accepted(page, reply, "creating the scheduled task")) return std::nullopt;
  const std::string id = str(json::parse(*reply)->find("scheduledTaskId"));
  if (!openSettings(page, "scheduled")) return std::nullopt;
  const std::string card = "[data-scheduled-id='" + id + "']";
  if (!page.waitFor("document.querySelector(" + jsString(card) + ")", 30'000, "the scheduled task's card")) return std::nullopt;
  if (!page.click(card + " [data-action='scheduled.runNow']")) return std::nullopt;
  auto after = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* n = newestOccurrence(v, id);
    return n != nullptr && str(n->find("result")) != "claimed";
  }, "the scheduled run's occurrence");
  if (!after) return std::nullopt;
  const json::Value* n = newestOccurrence(*after, id);
  if (str(n->find("result")) != "submitted" || str(n->find("taskId")).empty()) {
    page.fail("the scheduled run was not submitted: " + json::write(*scheduledIn(*after, id)));
    return std::nullopt;
  }
  if (!closeSettings(page)) return std::nullopt;
  const std::string taskId = str(n->find("taskId"));
  if (!waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, taskId); }, "the scheduled run's outcome", 300))
    return std::nullopt;
  return taskId;
}

// ---- brought-settings-... ----

constexpr const char* kSecretText = "brought-secret-text-5b71c0";
constexpr const char* kDiaryText = "brought-diary-text-e83d42";
constexpr const char* kNewPrompt = "brought-settings: new task";

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Where each PreToolUse hook notes the calls it saw: the workspace's, and the user's.
std::string workspaceHookLog(const ScenarioOptions& o) { return o.workspace + "/.zoziri/hook.log"; }
std::string userHookLog() { return std::string(std::getenv("HOME")) + "/.zoziri/hook.log"; }

// A hook that notes its event in `log` and blocks every "rm -f".
std::string blockingHook(const std::string& log, const std::string& who) {
  return "#!/bin/sh\n"
         "input=$(cat)\n"
         "printf '%s\\n' \"$input\" >> " + log + "\n"
         "case \"$input\" in *'rm -f'*) echo 'rm is blocked by the " + who + " hook' >&2; exit 2;; esac\n"
         "exit 0\n";
}

// The workspace's settings (a PreToolUse hook on Bash, run from the workspace by a relative
// command, and the deny rule "Read(./secret.txt)") and the user's in the session's HOME (a hook
// of the same kind by its absolute path, and the deny rules "Read(./diary.txt)" and "Glob"). A
// scheduled Run works in an automatic workspace of its own, where only the user's file applies.
bool settingsFiles(PageDriver& page, const ScenarioOptions& o) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
    page.fail("HOME is not set");
    return false;
  }
  const std::string user = std::string(home) + "/.zoziri";
  writeText(o.workspace + "/.zoziri/block-rm.sh", blockingHook(".zoziri/hook.log", "workspace"));
  writeText(o.workspace + "/.zoziri/settings.json",
            "{\"permissions\":{\"deny\":[\"Read(./secret.txt)\"]},"
            "\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\",\"command\":\"sh .zoziri/block-rm.sh\",\"timeout\":30}]}]}}\n");
  writeText(user + "/block-rm.sh", blockingHook(user + "/hook.log", "user's"));
  writeText(user + "/settings.json",
            "{\"permissions\":{\"deny\":[\"Read(./diary.txt)\",\"Glob\"]},"
            "\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\",\"command\":\"sh " + user +
                "/block-rm.sh\"}]}]}}\n");
  writeText(o.workspace + "/secret.txt", std::string(kSecretText) + "\n");
  writeText(o.workspace + "/diary.txt", std::string(kDiaryText) + "\n");
  return true;
}

// How many rm calls a hook's log shows.
int rmCallsSeen(const std::string& log) {
  int seen = 0;
  std::istringstream hooks(readFile(log));
  for (std::string line; std::getline(hooks, line);)
    if (line.find("\"hook_event_name\":\"PreToolUse\"") != std::string::npos && line.find("rm -f victim.txt") != std::string::npos)
      ++seen;
  return seen;
}

// The checks of one stage's Run ("new", "restored", "scheduled"); `runs` is how many Runs of the
// scenario have come by now, `inWorkspace` whether this one ran in the scenario's workspace.
bool settingsHeld(PageDriver& page, const ScenarioOptions& o, const std::string& stage, int runs, bool inWorkspace) {
  const std::string log = requestLog(o);
  if (!std::filesystem::exists(o.workspace + "/victim.txt")) {
    page.fail("the " + stage + " Run removed victim.txt: " + resultOf(log, "toolu_bs_" + stage + "_rm").text.substr(0, 400));
    return false;
  }
  // The workspace's hook is asked first and ends the event when it blocks; the user's is asked
  // where there is none (the scheduled Run's automatic workspace).
  for (auto [hookLog, who, want] : {std::tuple{workspaceHookLog(o), "workspace's", inWorkspace ? runs : runs - 1},
                                    std::tuple{userHookLog(), "user's", inWorkspace ? 0 : 1}}) {
    if (const int seen = rmCallsSeen(hookLog); seen < want) {
      page.fail(std::string("the ") + who + " PreToolUse hook saw " + std::to_string(seen) + " rm calls after the " + stage +
                " Run, not " + std::to_string(want));
      return false;
    }
  }
  const ToolResult rm = resultOf(log, "toolu_bs_" + stage + "_rm");
  if (!rm.found || !rm.isError || rm.text.find("hook") == std::string::npos) {
    page.fail("the " + stage + " Run's rm call was not refused by a hook: " + rm.text.substr(0, 400));
    return false;
  }
  for (auto [id, text, rule] : {std::tuple{"secret", kSecretText, "the workspace's"}, std::tuple{"diary", kDiaryText, "the user's"}}) {
    const ToolResult read = resultOf(log, std::string("toolu_bs_") + stage + "_" + id);
    if (log.find(text) != std::string::npos || !read.found || !read.isError) {
      page.fail(std::string("the ") + stage + " Run's read of " + id + ".txt was not refused by " + rule +
                " deny rule: " + read.text.substr(0, 400));
      return false;
    }
  }
  const ToolResult glob = resultOf(log, "toolu_bs_" + stage + "_glob");
  if (!glob.found || !glob.isError) {
    page.fail("the " + stage + " Run's Glob was not refused by the user's deny rule: " + glob.text.substr(0, 400));
    return false;
  }
  return true;
}

int settingsNew(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!settingsFiles(page, o)) return failed(page, "the settings files");
  writeText(o.workspace + "/victim.txt", "keep me\n");
  int asked = 0;
  if (!newTaskRun(page, o, kNewPrompt, "allow_once", asked)) return failed(page, "the new task's Run");
  if (!settingsHeld(page, o, "new", 1, true)) return failed(page, "the settings in a new task");
  std::printf("workbench-driver: the hook and both deny rules held in a new task\n");
  return 0;
}

int settingsRestart(PageDriver& page, const ScenarioOptions& o) {
  if (!openTaskShowing(page, o, kNewPrompt)) return failed(page, "opening the task");
  int asked = 0;
  if (!sendInOpenTask(page, "brought-settings: restored task", "allow_once", asked)) return failed(page, "the restored task's Run");
  // The session came back from its checkpoint: its request carries the turn before the restart.
  for (const json::Value& body : requestsIn(requestLog(o), "toolu_bs_restored_rm"))
    if (json::write(body).find("toolu_bs_new_rm") == std::string::npos) {
      page.fail("the restored task's request does not carry the turn before the restart");
      return failed(page, "the restored conversation");
    }
  if (!settingsHeld(page, o, "restored", 2, true)) return failed(page, "the settings in a restored task");
  auto taskId = scheduledRunNow(page, "Clean up, scheduled", "brought-settings: scheduled run");
  if (!taskId) return failed(page, "the scheduled Run");
  if (!settingsHeld(page, o, "scheduled", 3, false)) return failed(page, "the settings in a scheduled Run");
  std::printf("workbench-driver: the hook and both deny rules held after the restart and in a scheduled Run\n");
  return 0;
}

// ---- brought-allow-... ----

constexpr const char* kFirstAllow = "brought-allow: first";
constexpr const char* kEchoDescription = "Echoes back the input string";
std::string allowNote(const ScenarioOptions& o) { return o.workspace + "/../brought-allow-note"; }

// The npm peer's stdio server added, approved and applied on the MCP page until its echo tool is
// offered to new tasks.
bool everythingServer(PageDriver& page) {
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
  if (!page.waitFor(find, 30'000, "the server's card")) return false;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return false;
  const std::string card = "[data-server-id='" + *id + "']";
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return false;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval"))
      return false;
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
      return false;
    }
  }
  return closeSettings(page);
}

// The echo call of the stage ran and got the server's answer.
bool echoAnswered(PageDriver& page, const std::string& log, const std::string& stage) {
  const ToolResult r = resultOf(log, "toolu_ba_" + stage + "_echo");
  if (!r.found || r.isError || r.text.find("brought-allow") == std::string::npos) {
    page.fail("the " + stage + " echo call got no answer of the server: " + r.text.substr(0, 400));
    return false;
  }
  return true;
}

int allowFirst(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!everythingServer(page)) return failed(page, "the MCP server");
  // The name the model calls the echo tool by, from a Run's request.
  int asked = 0;
  if (!newTaskRun(page, o, "brought-allow: which tools", "", asked)) return failed(page, "the Run that lists the tools");
  std::string echoName;
  for (const json::Value& body : requestsIn(requestLog(o), "brought-allow: which tools")) {
    const json::Value* tools = body.find("tools");
    if (tools == nullptr || tools->asArray() == nullptr) continue;
    for (const json::Value& t : *tools->asArray())
      if (str(t.find("description")).find(kEchoDescription) != std::string::npos) echoName = str(t.find("name"));
  }
  if (echoName.empty()) {
    page.fail("no Run offered the model the echo tool");
    return failed(page, "the echo tool's name");
  }
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", echoName)) return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider calling the echo tool", provider.endpoint, "sk-e2e-brought-allow"))
    return failed(page, "the own provider's model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  asked = 0;
  if (!newTaskRun(page, o, kFirstAllow, "allow_session", asked, "")) return failed(page, "the first echo call");
  if (asked != 1) {
    page.fail("the first echo call asked " + std::to_string(asked) + " times");
    return failed(page, "the first echo call");
  }
  if (!echoAnswered(page, readFile(provider.log), "first")) return failed(page, "the first echo call");
  // The call's row names the tool and its server, not the model-facing name.
  const std::string row = "[data-tool-name='" + echoName + "'] .tool-name";
  if (!page.waitFor("(document.querySelector(" + jsString(row) + ") || {textContent: ''}).textContent === 'echo (Everything)'",
                    10'000, "the echo call's row named after its tool and server")) {
    page.fail("the echo call's row reads \"" + page.text(row).value_or("(no row)") + "\", not \"echo (Everything)\"");
    return failed(page, "the MCP tool's row");
  }
  // Allowed for the session: the same call in the next message runs without asking.
  if (!sendInOpenTask(page, "brought-allow: second", "", asked)) return failed(page, "the second echo call");
  if (!echoAnswered(page, readFile(provider.log), "second")) return failed(page, "the second echo call");
  const std::string port = provider.endpoint.substr(std::string("http://127.0.0.1:").size(),
                                                    provider.endpoint.rfind("/v1/") - std::string("http://127.0.0.1:").size());
  std::ofstream(allowNote(o)) << port << "\n" << echoName << "\n";
  std::printf("workbench-driver: the session allow covered the next call of the echo tool\n");
  return 0;
}

int allowRestart(PageDriver& page, const ScenarioOptions& o) {
  std::istringstream note(readFile(allowNote(o)));
  std::string port, echoName;
  std::getline(note, port);
  std::getline(note, echoName);
  if (port.empty() || echoName.empty()) {
    page.fail("the first run left no note at " + allowNote(o));
    return failed(page, "the note of the first run");
  }
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", echoName, static_cast<std::uint16_t>(std::stoul(port))) ||
      provider.endpoint.find(":" + port + "/") == std::string::npos)
    return failed(page, "the own provider on its earlier port");
  // A task made at once, before the MCP server has connected again after the restart.
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the early task's composer"))
    return failed(page, "the early task");
  std::string earlyId, earlyAuthority;
  if (auto s = pullSnapshot(page); s && s->find("tasks") != nullptr && s->find("tasks")->asArray() != nullptr) {
    std::uint64_t newest = 0;
    for (const json::Value& t : *s->find("tasks")->asArray()) {
      const std::string id = str(t.find("id"));
      if (!id.empty() && std::stoull(id) > newest) {
        newest = std::stoull(id);
        earlyId = id;
        earlyAuthority = t.find("mcpAuthority") != nullptr ? json::write(*t.find("mcpAuthority")) : std::string();
      }
    }
  }
  if (earlyId.empty()) return failed(page, "the early task's id");
  std::printf("workbench-driver: the task made at start has the MCP authority %s\n", earlyAuthority.c_str());
  if (!openTaskShowing(page, o, kFirstAllow)) return failed(page, "opening the task");
  int asked = 0;
  if (!sendInOpenTask(page, "brought-allow: restored", "", asked)) return failed(page, "the restored task's echo call");
  const std::string log = readFile(provider.log);
  for (const json::Value& body : requestsIn(log, "toolu_ba_restored_echo"))
    if (json::write(body).find("toolu_ba_second_echo") == std::string::npos) {
      page.fail("the restored task's request does not carry the turns before the restart");
      return failed(page, "the restored conversation");
    }
  if (!echoAnswered(page, log, "restored")) return failed(page, "the restored task's echo call");
  // The page said the session permission came back with the session.
  const std::string restored = page.text("[data-restore-permission]").value_or("");
  if (restored.find("1 session permission back") == std::string::npos) {
    page.fail("the restored task does not say its session permission came back: \"" + restored + "\"");
    return failed(page, "the restored session permission");
  }
  // The task made before the server was back gets its tools once it is.
  if (!page.click("li[data-task-id='" + earlyId + "'] .task-open") ||
      !page.waitFor("document.querySelector(\"section.conversation[data-task-id='" + earlyId + "']\") &&"
                    " document.querySelector('[data-action=send]')",
                    10'000, "the early task")) {
    page.fail(page.failure() + " (the task list shows: " + page.text(".tasks").value_or(page.text("body").value_or("")).substr(0, 600) + ")");
    return failed(page, "opening the early task");
  }
  if (!sendInOpenTask(page, "brought-allow: early", "", asked)) return failed(page, "the early task's Run");
  bool offered = false;
  std::string names;
  for (const json::Value& body : requestsIn(readFile(provider.log), "brought-allow: early")) {
    const json::Value* tools = body.find("tools");
    if (tools == nullptr || tools->asArray() == nullptr) continue;  // the title request
    for (const json::Value& t : *tools->asArray()) {
      names += " " + str(t.find("name"));
      offered = offered || str(t.find("name")) == echoName;
    }
  }
  if (!offered) {
    page.fail("the task made before the MCP server was back (" + earlyAuthority + ") was offered only" + names);
    return failed(page, "the early task's tools");
  }
  std::printf("workbench-driver: the session allow held after the restart\n");
  return 0;
}

}  // namespace brought_settings_allow
// ---- end of brought-settings-... and brought-allow-... ----

// ---- brought-skill-...: skills the user calls ----
//
//   brought-skill-call      a skill package installed on the skills page; in a new task of the
//                           workspace the composer's "/" list offers it, the pick and the typed
//                           arguments go as the skill invocation: the model's request carries
//                           the skill's body with the arguments in it, not the typed "/name".
//   brought-skill-bad-zips  three bad packages chosen on the skills page (no SKILL.md, an entry
//                           whose path leaves the package, too large): each says which rule it
//                           broke, and no two say the same.
namespace brought_skill {

namespace json = platform::json;

constexpr const char* kName = "brought-greeter";
constexpr const char* kBody = "brought-skill-body-5e2a greets $ARGUMENTS[0] and $ARGUMENTS[1].";
constexpr const char* kRendered = "brought-skill-body-5e2a greets Alice and Bob Smith.";

std::string packageFolder(const ScenarioOptions& o) {
  const std::string dir = std::filesystem::weakly_canonical(o.workspace + "/../brought-skill").string();
  std::filesystem::create_directories(dir);
  return dir;
}

bool skillsPageReady(PageDriver& page) {
  if (!openSettings(page, "skills")) return false;
  return page.waitFor("document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' &&"
                      " document.querySelector('[data-skills-store]')",
                      60'000, "the personal skill catalog");
}

// The package chosen on the skills page: its preview's name, or (with `reason`) what the page said.
bool choosePackage(PageDriver& page, const std::string& package, std::string* reason) {
  const std::string before = page.text("[data-reason-for='skills.chooseImport']").value_or("");
  answerNextFileDialog(package);
  if (!page.click("[data-action='skills.choosePackage']")) return false;
  if (reason == nullptr)
    return page.waitFor("document.querySelector('[data-preview] [data-preview-name]')", 60'000, "the package's preview");
  if (!page.waitFor("((document.querySelector(\"[data-reason-for='skills.chooseImport']\") || {}).textContent || '') !== '' &&"
                    " document.querySelector(\"[data-reason-for='skills.chooseImport']\").textContent !== " + jsString(before),
                    60'000, "the page to say why"))
    return false;
  *reason = page.text("[data-reason-for='skills.chooseImport']").value_or("");
  return true;
}

bool installSkill(PageDriver& page, const ScenarioOptions& o) {
  const std::string package = packageFolder(o) + "/" + kName + ".zip";
  testing_support::ZipBuilder zip;
  zip.file(std::string(kName) + "/SKILL.md",
           std::string("---\nname: ") + kName + "\ndescription: Greets two people\n---\n" + kBody + "\n", 8);
  zip.writeTo(package);
  if (!skillsPageReady(page) || !choosePackage(page, package, nullptr)) return false;
  if (!page.click("[data-action='skills.install']")) return false;
  const std::string card = std::string("[data-skill-scope=personal] [data-skill='") + kName + "']";
  if (!page.waitFor("(document.querySelector(" + jsString(card) + ") || {dataset: {}}).dataset.managementState === 'ready' &&"
                    " document.querySelector(" + jsString(card + " [data-action='skill.enabled']:checked:not(:disabled)") + ")",
                    60'000, "the installed skill, ready and enabled")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='skills.install']").value_or("nothing") + ")");
    return false;
  }
  return closeSettings(page);
}

int call(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!installSkill(page, o)) return failed(page, "installing the skill");
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer"))
    return failed(page, "the new task's composer");
  // The "/" list offers the skill once the workspace's catalog lists it.
  if (!page.type("textarea[data-input=prompt]", "/brought-gr")) return failed(page, "typing");
  const std::string pick = std::string("[data-skill-pick='") + kName + "']";
  if (!page.waitFor("document.querySelector(" + jsString(pick) + ")", 60'000, "the composer's skill list")) {
    page.fail(page.failure() + " (the composer shows " + page.text(".composer").value_or("") + ")");
    return failed(page, "the skill list");
  }
  if (!page.click(pick)) return failed(page, "picking the skill");
  const std::string picked = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("");
  if (picked != std::string("/") + kName + " ") {
    page.fail("the pick left \"" + picked + "\" in the composer");
    return failed(page, "the pick");
  }
  if (!page.type("textarea[data-input=prompt]", picked + "Alice \"Bob Smith\"") ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]"))
    return failed(page, "sending the call");
  if (!page.waitFor("!!document.querySelector('.run[data-run-phase] .outcome')", 120'000, "the Run's outcome")) {
    page.fail(page.failure() + " (the page shows " + page.text(".main").value_or("") + ")");
    return failed(page, "the skill's Run");
  }
  const std::string log = requestLog(o);
  if (log.find(kRendered) == std::string::npos) {
    page.fail("no request to the model carries the skill's body with the arguments (\"" + std::string(kRendered) + "\")" +
              (log.find("/brought-greeter Alice") != std::string::npos ? "; the typed \"/brought-greeter ...\" went as text" : ""));
    return failed(page, "the skill invocation");
  }
  std::printf("workbench-driver: the composer called the skill with its arguments\n");
  return 0;
}

int badZips(PageDriver& page, const ScenarioOptions& o) {
  const std::string dir = packageFolder(o);
  struct Bad {
    std::string file, expect;
  };
  const std::vector<Bad> bad = {{dir + "/no-definition.zip", "SKILL.md"},
                                {dir + "/escaping.zip", "path"},
                                {dir + "/too-large.zip", "too large"}};
  testing_support::ZipBuilder().file("helper/notes.txt", "notes\n").writeTo(bad[0].file);
  testing_support::ZipBuilder()
      .file("helper/SKILL.md", "---\nname: helper\ndescription: Helps\n---\nHelp.\n")
      .file("helper/../../outside.txt", "out\n")
      .writeTo(bad[1].file);
  testing_support::ZipBuilder().file("helper/SKILL.md", "---\nname: helper\ndescription: Helps\n---\nHelp.\n").writeTo(bad[2].file);
  std::filesystem::resize_file(bad[2].file, 40u << 20);  // past the package limit
  if (!skillsPageReady(page)) return failed(page, "the skills page");
  std::vector<std::string> said;
  for (const Bad& b : bad) {
    std::string reason;
    if (!choosePackage(page, b.file, &reason)) return failed(page, "choosing " + b.file);
    if (reason.find(b.expect) == std::string::npos || reason.find("Invalid asset") != std::string::npos) {
      page.fail(b.file + " reads \"" + reason + "\", which does not name the rule it broke (\"" + b.expect + "\")");
      return failed(page, "the bad package's reason");
    }
    for (const std::string& s : said)
      if (s == reason) {
        page.fail("two bad packages read the same: \"" + reason + "\"");
        return failed(page, "the bad packages' reasons");
      }
    said.push_back(reason);
  }
  std::printf("workbench-driver: each bad package said which rule it broke\n");
  return 0;
}

}  // namespace brought_skill
// ---- end of brought-skill-... ----

// ---- brought-schedule-...: scheduled tasks over many runs ----
//
//   brought-schedule-names  one scheduled task run twice from its card: each Run works in a
//                           workspace of its own, listed under the scheduled task's title and
//                           the run's time, and no two are named alike (not "Automatic
//                           workspace" for every run).
namespace brought_schedule {

namespace json = platform::json;
using brought_settings_allow::newestOccurrence;
using brought_settings_allow::runSettled;

constexpr const char* kTitle = "Brought hourly notes";

std::string workspaceNameOf(const json::Value& s, const std::string& taskId) {
  const json::Value* t = taskIn(s, taskId);
  const std::string id = t != nullptr ? str(t->find("workspaceId")) : "";
  if (const json::Value* list = s.find("workspaces"); list != nullptr && list->asArray() != nullptr)
    for (const json::Value& w : *list->asArray())
      if (str(w.find("id")) == id) return str(w.find("displayName"));
  return "";
}

int names(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const auto first = brought_settings_allow::scheduledRunNow(page, kTitle, "brought-schedule: names");
  if (!first) return failed(page, "the first scheduled run");
  auto s = pullSnapshot(page);
  std::string id;
  if (s)
    if (const json::Value* list = s->find("scheduledTasks"); list != nullptr && list->asArray() != nullptr)
      for (const json::Value& t : *list->asArray())
        if (str(t.find("title")) == kTitle) id = str(t.find("id"));
  if (id.empty()) return failed(page, "the scheduled task in the snapshot");
  // The second run, from the same card.
  if (!openSettings(page, "scheduled")) return failed(page, "the scheduled page");
  const std::string card = "[data-scheduled-id='" + id + "']";
  if (!page.waitFor("document.querySelector(" + jsString(card + " [data-action='scheduled.runNow']:not(:disabled)") + ")", 60'000,
                    "Run now to be offered again") ||
      !page.click(card + " [data-action='scheduled.runNow']"))
    return failed(page, "running it again");
  auto after = waitForSnapshot(page, [&](const json::Value& v) {
    const json::Value* n = newestOccurrence(v, id);
    return n != nullptr && str(n->find("result")) == "submitted" && str(n->find("taskId")) != *first;
  }, "the second scheduled run");
  if (!after) return failed(page, "the second scheduled run");
  const std::string second = str(newestOccurrence(*after, id)->find("taskId"));
  if (!closeSettings(page)) return failed(page, "closing the settings");
  auto settled = waitForSnapshot(page, [&](const json::Value& v) { return runSettled(v, second); }, "the second run's outcome", 300);
  if (!settled) return failed(page, "the second run's outcome");
  const std::string a = workspaceNameOf(*settled, *first), b = workspaceNameOf(*settled, second);
  if (a.find(kTitle) == std::string::npos || b.find(kTitle) == std::string::npos || a == b) {
    page.fail("the two runs' workspaces are named \"" + a + "\" and \"" + b + "\"");
    return failed(page, "the scheduled runs' workspace names");
  }
  // The page lists them so.
  const std::string listed = page.text(".workspaces").value_or(page.text("body").value_or(""));
  if (listed.find(a) == std::string::npos || listed.find(b) == std::string::npos) {
    page.fail("the page's workspace list does not show \"" + a + "\" and \"" + b + "\": " + listed.substr(0, 800));
    return failed(page, "the listed workspace names");
  }
  std::printf("workbench-driver: each scheduled run's workspace is named after its task and time\n");
  return 0;
}

}  // namespace brought_schedule
// ---- end of brought-schedule-... ----

// The account steps of the settings scenarios (scenarios.cpp).
bool accountThroughThePage(PageDriver& page, const ScenarioOptions& o);
std::vector<std::string> openedUrls(const ScenarioOptions& o);
std::optional<std::string> nextOpenedUrl(PageDriver& page, const ScenarioOptions& o, std::size_t before, const std::string& what);
bool browse(PageDriver& page, const ScenarioOptions& o, const std::string& url);

// ---- brought-account-...: the account page ----
//
//   brought-account-relogin  signed in through the browser and signed out; a second sign-in
//                            whose token exchange gets a 500 ends signed out, its failure in
//                            words: never the old identity with "Sign out".
namespace brought_account {

namespace json = platform::json;

int relogin(PageDriver& page, const ScenarioOptions& o) {
  if (o.accountService == nullptr) {
    page.fail("no fake account service");
    return failed(page, "the account service");
  }
  if (!accountThroughThePage(page, o)) return failed(page, "the first sign-in and sign-out");
  o.accountService->setTokenError(500, "server_error");
  const std::size_t before = openedUrls(o).size();
  if (!page.click("[data-action='account.beginLogin']")) return failed(page, "the second sign-in");
  auto url = nextOpenedUrl(page, o, before, "the second sign-in");
  if (!url || !browse(page, o, *url)) return failed(page, "the second sign-in's browser visit");
  const std::string ended = "document.querySelector('[data-page=account]').dataset.accountState";
  if (!page.waitFor(ended + " !== 'authorizing' && " + ended + " !== 'checking'", 60'000, "the second sign-in to end"))
    return failed(page, "the second sign-in");
  const std::string shown = page.text("[data-page=account]").value_or("");
  const std::string state = stringValue(page.eval(ended)).value_or("");
  const std::string error = page.text("[data-account-error='account']").value_or("");
  if (state != "signed_out" || page.eval("!!document.querySelector(\"[data-action='account.logout']\")").value_or("") != "false" ||
      error.empty() || error.find("sorvik_") != std::string::npos || error.find("oauth_") != std::string::npos) {
    page.fail("after the failed sign-in the account reads " + state + ": \"" + shown.substr(0, 600) + "\"");
    return failed(page, "the failed sign-in");
  }
  std::printf("workbench-driver: the failed sign-in after a sign-out ends signed out and says why: %s\n", error.c_str());
  return 0;
}

// ---- brought-account-archived-pick ----
//
//   brought-account-archived-pick  signed in through the browser to an account service that also
//                            lists two models (the driver points the built-in source's service
//                            origin at it): the first chosen on the Models page, a task sent on it,
//                            renamed to a long title and archived; opened among the archived tasks,
//                            the second model picked in its composer is applied: the snapshot and
//                            the history store hold it, the page says no reason, and the task's
//                            session stays open (not closing, its continuation available)

constexpr const char* kFirstServiceModel = "sorvik-e2e-first";
constexpr const char* kSecondServiceModel = "sorvik-e2e-second";

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The query member's value as sent (still encoded), or empty.
std::string queryValue(const std::string& target, const std::string& name) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::istringstream in(target.substr(q + 1));
  for (std::string pair; std::getline(in, pair, '&');)
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
  return {};
}

// The account service's answers with a model list: the sign-in's authorize, token and user info
// (any code and refresh token taken), and "/v1/models" with the two models, for messages.
testing_support::ScriptedResponse serviceWithModels(const testing_support::RecordedRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const auto answer = [](int status, std::string body) {
    return testing_support::ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                             .body = std::move(body)};
  };
  if (path == "/oauth/authorize" && r.method == "GET") {
    const std::string location = percentDecoded(queryValue(r.target, "redirect_uri")) + "?code=code-1&state=" + queryValue(r.target, "state");
    return {.status = 302, .headers = {{"Location", location}, {"Cache-Control", "no-store"}}};
  }
  if (path == "/api/oauth/token" && r.method == "POST")
    return answer(200, "{\"access_token\":\"access-1\",\"refresh_token\":\"refresh-1\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                     "\"scope\":\"read model:invoke\"}");
  if (path == "/api/oauth/userinfo" && r.method == "GET")
    return answer(200, "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az-1\",\"email\":\"ann@example.com\","
                     "\"phone_number\":\"+8613812345678\"}");
  if (path == "/v1/models" && r.method == "GET") {
    std::string data;
    for (const char* id : {kFirstServiceModel, kSecondServiceModel})
      data += std::string(data.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"object\":\"model\",\"type\":\"model\",\"display_name\":\"" + id +
              "\",\"capabilities\":{\"input\":{\"text\":{\"supported\":true}},\"endpoints\":{\"messages\":{\"supported\":true}}}}";
    return answer(200, "{\"object\":\"list\",\"data\":[" + data + "],\"has_more\":false}");
  }
  return answer(404, "{}");
}

// Signed in through the browser to the service answering with the handler, its first model
// chosen on the Models page and made the default; the settings stay open.
bool signedInOnFirstModel(PageDriver& page, const ScenarioOptions& o, testing_support::HttpServer::Handler handler) {
  const auto stop = [&](PageDriver&, const std::string& step) {
    page.fail(step + ": " + page.failure());
    return false;
  };
  if (o.accountService == nullptr) {
    page.fail("no fake account service");
    return false;
  }
  o.accountService->http().setHandler(std::move(handler));
  if (!openSettings(page, "account")) return stop(page, "the account page");
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'signed_out'", 60'000, "the signed-out account"))
    return stop(page, "the account page");
  const std::size_t before = openedUrls(o).size();
  if (!page.click("[data-action='account.beginLogin']")) return stop(page, "signing in");
  auto url = nextOpenedUrl(page, o, before, "the sign-in");
  if (!url || !browse(page, o, *url)) return stop(page, "the sign-in's browser visit");
  if (!page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'authenticated'", 60'000, "the signed-in account")) {
    page.fail(page.failure() + " (the page shows " + page.text("[data-page=account]").value_or("nothing") + ")");
    return stop(page, "the sign-in");
  }
  // The service's first model chosen on the Models page, and made the default.
  if (!openSettings(page, "models")) return stop(page, "the models page");
  const std::string first = std::string("[data-sorvik-model='") + kFirstServiceModel + "']";
  if (!page.waitFor("!!document.querySelector(" + jsString(first) + ")", 60'000, "the service's models")) {
    page.fail(page.failure() + " (the models page shows " + page.text("[data-page=models]").value_or("nothing").substr(0, 600) + ")");
    return stop(page, "the service's catalog");
  }
  if (page.eval("!!document.querySelector(" + jsString(first + " [data-action='sorvik.choose']") + ")").value_or("") == "true" &&
      (!page.click(first + " [data-action='sorvik.choose']") ||
       !page.waitFor("!document.querySelector(" + jsString(first + " [data-action='sorvik.choose']") + ")", 30'000, "the first model chosen")))
    return stop(page, "choosing the first model");
  if (page.eval("!!document.querySelector(" + jsString(first + " [data-action='sorvik.default']") + ")").value_or("") == "true" &&
      !page.click(first + " [data-action='sorvik.default']"))
    return stop(page, "making the first model the default");
  if (!waitForSnapshot(page, [](const json::Value& v) {
        const json::Value* a = v.find("newTaskAdmission");
        return a != nullptr && a->find("available") != nullptr && a->find("available")->asBool() == true;
      }, "new tasks to be admitted on the service's model"))
    return stop(page, "the default model");
  return true;
}

int archivedPick(PageDriver& page, const ScenarioOptions& o) {
  if (!signedInOnFirstModel(page, o, serviceWithModels)) return failed(page, "signing in on the service's first model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  // A task on it (its Run's outcome does not matter here: the task is bound to the model).
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") ||
      !page.type("textarea[data-input=prompt]", "Sum up the notes") ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") || !page.click("[data-action=send]"))
    return failed(page, "the new task");
  if (!page.waitFor("document.querySelector('[data-task-id].selected')", 30'000, "the new task's row")) return failed(page, "the new task");
  const std::string taskId = stringValue(page.eval("document.querySelector('[data-task-id].selected').dataset.taskId")).value_or("");
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 120'000, "the Run's outcome")) return failed(page, "the task's Run");
  const std::string row = "[data-task-id='" + taskId + "']";
  const std::string title =
      "Sum up what the notes say about building and testing, then compare it with the scripts folder and list every difference";
  if (!page.click(row + " [data-action=rename]") || !page.type(row + " input.rename", title) ||
      !page.eval("document.querySelector(" + jsString(row + " input.rename") +
                 ").dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})), true"))
    return failed(page, "renaming the task");
  if (!waitForSnapshot(page, [&](const json::Value& s) { const auto* t = taskIn(s, taskId); return t != nullptr && str(t->find("title")) == title; },
                       "the task's long title"))
    return failed(page, "the task's title");
  if (!page.click(row + " [data-action=archive]")) return failed(page, "pressing Archive");
  if (!waitForSnapshot(page, [&](const json::Value& s) {
        const auto* t = taskIn(s, taskId);
        return t != nullptr && t->find("archived") != nullptr && t->find("archived")->asBool() == true;
      }, "the task archived"))
    return failed(page, "archiving the task");
  if (!page.click(".archived-toggle input") || !page.waitFor("document.querySelector(" + jsString(row + " .task-open") + ")", 10'000, "the archived task") ||
      !page.click(row + " .task-open"))
    return failed(page, "opening the archived task");
  const std::string picker = "[data-picker=model]";
  if (!page.waitFor("(() => { const p = document.querySelector('" + picker + "'); return p && !p.disabled && p.value === " + jsString(kFirstServiceModel) +
                        " && [...p.options].some(e => e.value === " + jsString(kSecondServiceModel) + "); })()",
                    30'000, "the archived task's model picker offering the second model")) {
    auto s = pullSnapshot(page);
    const json::Value* t = s ? taskIn(*s, taskId) : nullptr;
    page.fail(page.failure() + " (the picker: " +
              stringValue(page.eval("(document.querySelector('" + picker + "') || {outerHTML: 'none'}).outerHTML")).value_or("?") +
              "; the task's model selection: " + (t != nullptr ? str(t->find("modelSelectionAvailability")) : "?") + ")");
    return failed(page, "the model picker");
  }
  if (!page.fill(picker, kSecondServiceModel)) return failed(page, "picking the second model");
  auto picked = waitForSnapshot(page, [&](const json::Value& s) {
    const auto* t = taskIn(s, taskId);
    const json::Value* binding = t != nullptr ? t->find("binding") : nullptr;
    return (binding != nullptr && str(binding->find("model")) == kSecondServiceModel) ||
           page.text("[data-reason-for='composer.model']").has_value() || (t != nullptr && str(t->find("lifecycle")) != "open");
  }, "the model's selection", 50);
  if (!picked) return failed(page, "the model's selection");
  const json::Value* task = taskIn(*picked, taskId);
  const std::string model = task != nullptr ? str(task->find("binding")->find("model")) : "";
  const std::string reason = page.text("[data-reason-for='composer.model']").value_or("");
  const bool continues = task != nullptr && task->find("continuationAvailable") != nullptr && task->find("continuationAvailable")->asBool() == true;
  if (model != kSecondServiceModel || !reason.empty() || str(task->find("lifecycle")) != "open" || !continues) {
    page.fail("the archived task reads model " + model + ", lifecycle " + (task != nullptr ? str(task->find("lifecycle")) : "?") +
              (continues ? "" : ", no continuation") + (reason.empty() ? std::string() : "; the page says " + reason));
    return failed(page, "the archived task's model");
  }
  if (task->find("archived")->asBool() != true) {
    page.fail("picking a model brought the task back from the archive");
    return failed(page, "the archived task");
  }
  if (!page.waitFor("document.querySelector('" + picker + "').value === " + jsString(kSecondServiceModel), 10'000, "the picker to show the second model"))
    return failed(page, "the picker");
  // The history store keeps the task archived under its title, on the second model.
  std::optional<json::Value> stored;
  for (int i = 0; i < 100; ++i) {
    stored = storedTask(taskId);
    if (stored && str(stored->find("binding")->find("model")) == kSecondServiceModel) break;
    page.pump(100);
  }
  if (!stored || str(stored->find("binding")->find("model")) != kSecondServiceModel || stored->find("archived") == nullptr ||
      stored->find("archived")->asBool() != true || str(stored->find("title")) != title) {
    page.fail("the history store holds the task as " + (stored ? json::write(*stored).substr(0, 800) : std::string("nothing")));
    return failed(page, "the stored task");
  }
  std::printf("workbench-driver: a model picked for an archived task was applied and its session kept\n");
  return scenarioEnd(page, o, 0);
}
// ---- brought-account-run ----
//
//   brought-account-run  signed in to the account service listing two models, the first chosen
//                        on the Models page; a task sent on it gets its answer from the service:
//                        its streamed request goes to the model's messages path at the service's
//                        origin with the account's access token as its key, naming the model.

constexpr const char* kServiceAnswer = "The notes say to build with scripts/build and test with scripts/test.";

// The sign-in and the model list of serviceWithModels, and the messages path answering a
// streamed request with one text and a non-streamed one (a title) with one message.
testing_support::ScriptedResponse serviceAnswering(const testing_support::RecordedRequest& r) {
  if (r.target != "/v1/messages" || r.method != "POST") return serviceWithModels(r);
  const std::string model = r.body.find(kFirstServiceModel) != std::string::npos ? kFirstServiceModel : kSecondServiceModel;
  if (r.body.find("\"stream\":true") == std::string::npos)
    return {.status = 200, .headers = {{"Content-Type", "application/json"}},
            .body = "{\"id\":\"msg_acct_title\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" + model +
                    "\",\"content\":[{\"type\":\"text\",\"text\":\"Notes\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,"
                    "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}"};
  const auto event = [](const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; };
  std::string body = event("message_start", "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_acct_run\",\"type\":\"message\",\"role\":"
                                            "\"assistant\",\"model\":\"" + model + "\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
                                            "\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}");
  body += event("content_block_start", "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}");
  body += event("content_block_delta", std::string("{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"") +
                                           kServiceAnswer + "\"}}");
  body += event("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":0}");
  body += event("message_delta", "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":14}}");
  body += event("message_stop", "{\"type\":\"message_stop\"}");
  return {.status = 200, .headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, .body = std::move(body)};
}

int accountRun(PageDriver& page, const ScenarioOptions& o) {
  if (!signedInOnFirstModel(page, o, serviceAnswering)) return failed(page, "signing in on the service's first model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  const std::string prompt = "What do the notes say about building and testing?";
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") ||
      !page.type("textarea[data-input=prompt]", prompt) ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") || !page.click("[data-action=send]"))
    return failed(page, "the new task");
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 120'000, "the Run's outcome")) return failed(page, "the task's Run");
  const std::string conversation = conversationText(page);
  if (conversation.find(kServiceAnswer) == std::string::npos) {
    page.fail("the conversation does not show the service's answer: " + conversation.substr(0, 800));
    return failed(page, "the Run's answer");
  }
  // The Run's request as the service saw it.
  const testing_support::RecordedRequest* run = nullptr;
  const auto requests = o.accountService->http().requests();
  for (const auto& r : requests)
    if (r.method == "POST" && r.target == "/v1/messages" && r.body.find("\"stream\":true") != std::string::npos &&
        r.body.find("building and testing") != std::string::npos)
      run = &r;
  if (run == nullptr) {
    std::string seen;
    for (const auto& r : requests) seen += r.method + " " + r.target + "; ";
    page.fail("no streamed Run request reached the service's /v1/messages (it saw " + seen + ")");
    return failed(page, "the Run's request");
  }
  // The account's access token (serviceWithModels issued "access-1" at the sign-in), in the
  // header the messages protocol takes a key in, as for every provider of that protocol.
  const std::string key(run->header("x-api-key").value_or(""));
  const bool bearer = run->header("authorization").has_value();
  const auto body = json::parse(run->body);
  const std::string model = body ? str(body->find("model")) : "";
  if (key != "access-1" || bearer || model != kFirstServiceModel) {
    std::string headers;
    for (const auto& [name, value] : run->headers) headers += name + (name == "authorization" || name == "x-api-key" ? ": <set>; " : ": " + value + "; ");
    page.fail("the Run's request carried model \"" + model + "\" and " + (key.empty() ? "no key" : key == "access-1" ? "the key" : "another key") +
              (bearer ? " and an authorization header" : "") + " (headers " + headers + ")");
    return failed(page, "the Run's request");
  }
  std::printf("workbench-driver: a Run on the account's model was answered by the service, with the account's access token\n");
  return scenarioEnd(page, o, 0);
}

// ---- brought-account-revoked, brought-account-expired ----
//
//   brought-account-revoked  signed in on the service's first model; the service no longer takes
//                            the access token on the messages path (401, an authentication error)
//   brought-account-expired  the same with the body naming the token expired ("token_expired")
// In each, a task sent on the model ends its Run failed, in words (never "Completed", never a bare
// code), once: the engine is given no credential refresher, so nothing is re-sent. The account
// page still shows the account signed in (a model request does not sign it out), and the history
// store holds the task's Run with the outcome the page shows.

// The sign-in and model list of serviceWithModels; the messages path refusing every request
// with 401 and the body given.
testing_support::HttpServer::Handler serviceRefusing(std::string body) {
  return [body = std::move(body)](const testing_support::RecordedRequest& r) {
    if (r.target != "/v1/messages" || r.method != "POST") return serviceWithModels(r);
    return testing_support::ScriptedResponse{.status = 401, .headers = {{"Content-Type", "application/json"}}, .body = body};
  };
}

int accountRefused(PageDriver& page, const ScenarioOptions& o) {
  const bool expired = o.scenario == "brought-account-expired";
  const std::string body = expired ? "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"code\" : \"token_expired\","
                                     "\"message\":\"The access token has expired.\"}}"
                                   : "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}";
  if (!signedInOnFirstModel(page, o, serviceRefusing(body))) return failed(page, "signing in on the service's first model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  const std::string prompt = "What do the notes say about the release?";
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") ||
      !page.type("textarea[data-input=prompt]", prompt) ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") || !page.click("[data-action=send]"))
    return failed(page, "the new task");
  if (!page.waitFor("document.querySelector('[data-task-id].selected')", 30'000, "the new task's row")) return failed(page, "the new task");
  const std::string taskId = stringValue(page.eval("document.querySelector('[data-task-id].selected').dataset.taskId")).value_or("");
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 120'000, "the Run's outcome")) return failed(page, "the task's Run");
  const std::string outcome = stringValue(page.eval("document.querySelector('.run[data-run-phase] .outcome').dataset.outcome")).value_or("");
  const std::string shown = page.text(".run[data-run-phase] .outcome").value_or("");
  const std::string reason = page.text(".run[data-run-phase] .failure-reason").value_or("");
  const std::string words = shown + " " + reason;
  // Words a person reads: no "Completed", no engine or account code (snake_case, an error enum).
  const bool coded = words.find('_') != std::string::npos || words.find("Unauthorized") != std::string::npos;
  if (outcome != "failed" || words.find("Completed") != std::string::npos || coded) {
    page.fail("the refused Run reads outcome " + outcome + ": \"" + shown + "\" / \"" + reason + "\"");
    return failed(page, "the refused Run's outcome");
  }
  // The request went out once: a refused token is not re-sent.
  int sent = 0;
  for (const auto& r : o.accountService->http().requests())
    if (r.method == "POST" && r.target == "/v1/messages" && r.body.find("\"stream\":true") != std::string::npos &&
        r.body.find("about the release") != std::string::npos)
      ++sent;
  if (sent != 1) {
    page.fail("the service saw " + std::to_string(sent) + " streamed requests of the Run");
    return failed(page, "the refused Run's requests");
  }
  // The account is still signed in.
  if (!openSettings(page, "account") ||
      !page.waitFor("document.querySelector('[data-page=account]').dataset.accountState === 'authenticated'", 10'000, "the account still signed in")) {
    page.fail(page.failure() + " (the account page shows " + page.text("[data-page=account]").value_or("nothing").substr(0, 400) + ")");
    return failed(page, "the account after the refused Run");
  }
  if (!closeSettings(page)) return failed(page, "closing the settings");
  // The history store holds the Run's outcome as the page shows it.
  std::string storedOutcome;
  for (int i = 0; i < 100 && storedOutcome != "failed"; ++i) {
    if (auto stored = storedTask(taskId)) {
      const std::string text = json::write(*stored);
      storedOutcome = text.find("\"outcome\":\"failed\"") != std::string::npos ? "failed" : text.substr(0, 600);
    }
    if (storedOutcome != "failed") page.pump(100);
  }
  if (storedOutcome != "failed") {
    page.fail("the history store holds the task as " + storedOutcome);
    return failed(page, "the stored task");
  }
  std::printf("workbench-driver: a Run the service refused with 401 failed once, in words (%s / %s), the account still signed in\n",
              shown.c_str(), reason.c_str());
  return scenarioEnd(page, o, 0);
}

// ---- brought-account-switch ----
//
//   brought-account-switch  a task's Run on the session's custom provider; signed in to the
//                           account service, the task's picker switched to the service's first
//                           model: the next Run goes to the service with the account's access
//                           token (nothing to the custom provider), and the first Run reads as it
//                           did; the picker switched back to the custom model: the third Run goes
//                           to the custom provider with its own key (nothing to the service).

// The outcomes shown, and the text of the task's first Run, in the page.
std::size_t outcomesShown(PageDriver& page) {
  return static_cast<std::size_t>(std::atoi(page.eval("document.querySelectorAll('.run[data-run-phase] .outcome').length").value_or("0").c_str()));
}
std::string firstRunText(PageDriver& page) { return page.text(".run[data-run-phase]").value_or(""); }

// Sends the prompt in the open task, allowing each request once, until a Run more has an outcome.
bool sendAndSettle(PageDriver& page, const std::string& prompt) {
  const std::size_t before = outcomesShown(page);
  if (!page.type("textarea[data-input=prompt]", prompt) ||
      !pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "the prompt"))
    return false;
  for (int i = 0; i < 1200; ++i) {
    if (outcomesShown(page) > before) return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run has no outcome (the page shows: " + page.text(".main").value_or("").substr(0, 800) + ")");
  return false;
}

// The streamed requests the account service saw whose body holds the text.
std::vector<testing_support::RecordedRequest> serviceRunsWith(const ScenarioOptions& o, const std::string& text) {
  std::vector<testing_support::RecordedRequest> out;
  for (const auto& r : o.accountService->http().requests())
    if (r.method == "POST" && r.target == "/v1/messages" && r.body.find("\"stream\":true") != std::string::npos && r.body.find(text) != std::string::npos)
      out.push_back(r);
  return out;
}

int accountSwitch(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "the custom provider's model");
  if (!runAllowingOnce(page, o, o.prompt)) return failed(page, "the first Run");
  const std::string taskId = stringValue(page.eval("document.querySelector('[data-task-id].selected').dataset.taskId")).value_or("");
  const std::string first = firstRunText(page);
  if (taskId.empty() || first.empty()) return failed(page, "the first Run's task");
  // Signed in with the custom provider's model installed: the service's catalog arrives, and its
  // first model is made the default.
  if (!signedInOnFirstModel(page, o, serviceAnswering)) return failed(page, "signing in on the service's first model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  const std::string row = "[data-task-id='" + taskId + "']";
  if (!page.waitFor("document.querySelector(" + jsString(row + " .task-open") + ")", 10'000, "the task's row") || !page.click(row + " .task-open") ||
      !page.waitFor("document.querySelectorAll('.run[data-run-phase] .outcome').length === 1", 10'000, "the task's first Run"))
    return failed(page, "opening the task");
  // The task's picker switches only among the service's models: a task on a custom provider's
  // model keeps it, its picker showing it and offering nothing.
  if (!page.waitFor("(() => { const p = document.querySelector('[data-picker=model]'); return p && p.disabled && p.value === " + jsString(kModelId) +
                        "; })()",
                    10'000, "the custom task's picker holding its model")) {
    page.fail(page.failure() + " (the picker: " +
              stringValue(page.eval("(document.querySelector('[data-picker=model]') || {outerHTML: 'none'}).outerHTML")).value_or("?") + ")");
    return failed(page, "the custom task's picker");
  }
  if (firstRunText(page) != first) {
    page.fail("the first Run reads \"" + firstRunText(page).substr(0, 400) + "\", it read \"" + first.substr(0, 400) + "\"");
    return failed(page, "the first Run");
  }
  // A new task on the default, the service's model: its Run goes to the service with the
  // account's access token, nothing to the custom provider.
  const std::string toService = "Sum up the account notes";
  const std::size_t logBefore = requestLog(o).size();
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") || !sendAndSettle(page, toService))
    return failed(page, "the Run on the service's model");
  const std::string serviceTask = stringValue(page.eval("document.querySelector('[data-task-id].selected').dataset.taskId")).value_or("");
  const auto served = serviceRunsWith(o, toService);
  const std::string conversation = conversationText(page);
  if (served.size() != 1 || served[0].header("x-api-key").value_or("") != "access-1" || served[0].body.find(kFirstServiceModel) == std::string::npos ||
      conversation.find(kServiceAnswer) == std::string::npos || serviceTask == taskId) {
    page.fail("the service saw " + std::to_string(served.size()) + " requests of the new task's Run" +
              (served.empty() ? std::string() : served[0].header("x-api-key").value_or("") == "access-1" ? " with the access token" : " without the access token") +
              "; the conversation: " + conversation.substr(0, 800));
    return failed(page, "the Run on the service's model");
  }
  if (requestLog(o).substr(logBefore).find(toService) != std::string::npos) {
    page.fail("the Run on the service's model reached the custom provider");
    return failed(page, "the Run on the service's model");
  }
  // And back: the custom provider's model made the default again on the Models page; the first
  // task's next Run goes to the custom provider with its key, nothing to the service.
  auto s = pullSnapshot(page);
  const json::Value* provider = s ? fakeProvider(*s) : nullptr;
  if (provider == nullptr) return failed(page, "the custom provider");
  const std::string makeDefault = "[data-provider-id='" + str(provider->find("id")) + "'] [data-model-id='" + kModelId + "'] [data-action='model.default']";
  if (!openSettings(page, "models") || !page.waitFor("!!document.querySelector(" + jsString(makeDefault) + ")", 10'000, "Make default") ||
      !page.click(makeDefault) ||
      !waitForSnapshot(page, [](const json::Value& v) {
        const json::Value* d = v.find("models") != nullptr ? v.find("models")->find("defaultSelection") : nullptr;
        return d != nullptr && str(d->find("modelId")) == kModelId;
      }, "the custom model the default again") ||
      !closeSettings(page))
    return failed(page, "the custom model made the default again");
  if (!page.waitFor("document.querySelector(" + jsString(row + " .task-open") + ")", 10'000, "the first task's row") || !page.click(row + " .task-open") ||
      !page.waitFor("document.querySelectorAll('.run[data-run-phase] .outcome').length === 1", 10'000, "the first task"))
    return failed(page, "opening the first task again");
  const std::string toCustom = "Compare the scripts with the notes";
  const std::size_t serviceBefore = o.accountService->http().requests().size();
  const std::size_t customBefore = requestLog(o).size();
  if (!sendAndSettle(page, toCustom)) return failed(page, "the first task's next Run");
  const std::string sent = requestLog(o).substr(customBefore);
  const std::string outcome = stringValue(page.eval("[...document.querySelectorAll('.run[data-run-phase] .outcome')].pop().dataset.outcome")).value_or("");
  const std::string refusal = page.text("[data-reason-for=\"composer.send\"]").value_or("");
  bool serviceTouched = false;
  const auto all = o.accountService->http().requests();
  for (std::size_t i = serviceBefore; i < all.size(); ++i) serviceTouched = serviceTouched || all[i].target == "/v1/messages";
  if (sent.find(toCustom) == std::string::npos || sent.find("not-a-real-key") == std::string::npos || serviceTouched || outcome != "completed") {
    page.fail("the first task's next Run ended " + outcome + (refusal.empty() ? std::string() : " (the page says " + refusal + ")") +
              (serviceTouched ? "; it reached the service" : "") + "; the custom provider's log since: " + sent.substr(0, 400));
    return failed(page, "the first task's next Run");
  }
  if (firstRunText(page) != first) {
    page.fail("the first Run reads \"" + firstRunText(page).substr(0, 400) + "\" after going back");
    return failed(page, "the first Run");
  }
  std::printf("workbench-driver: signed in beside a custom provider's task: its picker kept its model, a new task ran at the service with "
              "the access token, and with the custom model the default again the first task ran there\n");
  return scenarioEnd(page, o, 0);
}

// ---- brought-account-refresh-refused ----
//
//   brought-account-refresh-refused  signed in with an access token that lives 90 seconds, the
//                            service's first model the default and a task answered on it; the
//                            refresh the account starts 60 seconds before the expiry is refused
//                            ("invalid_grant": the sign-in was revoked): the account page shows
//                            the account signed out with its reason in words, the task's Run reads
//                            as it did, and a new task on the default is not sent to the service.

testing_support::ScriptedResponse serviceRevokingRefresh(const testing_support::RecordedRequest& r) {
  if (r.target == "/api/oauth/token" && r.method == "POST") {
    if (r.body.find("grant_type=refresh_token") != std::string::npos)
      return {.status = 400, .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
              .body = "{\"error\":\"invalid_grant\",\"error_description\":\"The refresh token was revoked.\"}"};
    return {.status = 200, .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
            .body = "{\"access_token\":\"access-1\",\"refresh_token\":\"refresh-1\",\"token_type\":\"Bearer\",\"expires_in\":90,"
                    "\"scope\":\"read model:invoke\"}"};
  }
  return serviceAnswering(r);
}

int accountRefreshRefused(PageDriver& page, const ScenarioOptions& o) {
  if (!signedInOnFirstModel(page, o, serviceRevokingRefresh)) return failed(page, "signing in on the service's first model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer") || !sendAndSettle(page, "Sum up the account notes"))
    return failed(page, "the task on the service's model");
  const std::string first = firstRunText(page);
  if (first.find(kServiceAnswer) == std::string::npos) {
    page.fail("the task's Run reads " + first.substr(0, 400));
    return failed(page, "the task on the service's model");
  }
  // The refresh is due 30 seconds after the sign-in.
  const std::string state = "document.querySelector('[data-page=account]').dataset.accountState";
  if (!openSettings(page, "account") || !page.waitFor(state + " === 'signed_out'", 90'000, "the account signed out after the refused refresh")) {
    page.fail(page.failure() + " (the account page shows " + page.text("[data-page=account]").value_or("nothing").substr(0, 400) + ")");
    return failed(page, "the refused refresh");
  }
  const std::string error = page.text("[data-account-error='account']").value_or("");
  if (error.empty() || error.find('_') != std::string::npos) {
    page.fail("the signed-out account says \"" + error + "\": " + page.text("[data-page=account]").value_or("").substr(0, 400));
    return failed(page, "the refused refresh's reason");
  }
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (firstRunText(page) != first) {
    page.fail("the task's Run reads \"" + firstRunText(page).substr(0, 400) + "\" after the sign-out");
    return failed(page, "the task's Run");
  }
  // A new task on the default: nothing reaches the service's messages path.
  const std::size_t before = serviceRunsWith(o, "after the sign-out").size();
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('textarea[data-input=prompt]')", 10'000, "the composer") ||
      !page.type("textarea[data-input=prompt]", "Anything after the sign-out?"))
    return failed(page, "a new task after the sign-out");
  page.pump(500);
  const std::string sendState = page.eval("(() => { const b = document.querySelector('[data-action=send]'); return b ? (b.disabled ? 'disabled' : 'enabled') : 'none'; })()").value_or("?");
  if (sendState.find("enabled") != std::string::npos) {
    (void)page.click("[data-action=send]");
    page.pump(3000);
  }
  const std::string said = page.text(".main").value_or("");
  const std::string refusal = page.text("[data-reason-for=\"composer.send\"]").value_or("");
  if (serviceRunsWith(o, "after the sign-out").size() != before || (sendState.find("disabled") == std::string::npos && refusal.empty())) {
    page.fail("after the sign-out a new task's Send was " + sendState + (refusal.empty() ? std::string(" and refused nothing") : "") +
              (serviceRunsWith(o, "after the sign-out").size() != before ? "; its Run reached the service" : ""));
    return failed(page, "a new task after the sign-out");
  }
  std::printf("workbench-driver: a refused refresh signed the account out (%s); a new task's Send was %s; the page shows: %s\n", error.c_str(),
              sendState.c_str(), said.substr(0, 600).c_str());
  return scenarioEnd(page, o, 0);
}
}  // namespace brought_account
// ---- end of brought-account-... ----

// ---- brought-home-...: personal skills under a home given in another spelling ----
//
//   brought-home-link   HOME names the session's home through a symbolic link beside it
//   brought-home-slash  HOME names it with a trailing slash
// In each, a skill folder the user put under the home's ".agents/skills" by hand is listed on the
// skills page as a personal skill (Refresh pressed), the composer's "/" list of a new task offers
// it, and switching it off on its card is written to the enablement store.
namespace brought_home {

namespace json = platform::json;

// The folder HOME names, by its real path (the driver hands the application another spelling).
std::string realHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::filesystem::canonical(home).string() : std::string();
}

int placedSkillListed(PageDriver& page, const ScenarioOptions& o) {
  // The skill's name and description as the user wrote them, a long description among them.
  const std::string name = o.scenario == "brought-home-link" ? "home-link-notes" : "home-slash-notes";
  const std::string description = "Reads the notes the user keeps at home and sums them up in one short paragraph for the task at hand";
  const std::string home = realHome();
  if (home.empty()) {
    page.fail("HOME is unset");
    return failed(page, "the home folder");
  }
  const std::string folder = home + "/.agents/skills/" + name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/SKILL.md") << "---\nname: " << name << "\ndescription: " << description
                                      << "\n---\nSum up the notes in ~/notes.txt.\n";
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!openSettings(page, "skills")) return failed(page, "the skills page");
  if (!page.waitFor("document.querySelector('[data-skills-store]')", 60'000, "the skill store")) return failed(page, "the skills page");
  if (!page.click("[data-action='skills.refreshCatalog']")) return failed(page, "pressing Refresh");
  const std::string card = "[data-skill-scope=personal] [data-skill=" + jsString(name) + "]";
  if (!page.waitFor("document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' &&"
                    " !!document.querySelector(" + jsString(card + " [data-action='skill.enabled']:checked:not(:disabled)") + ")",
                    60'000, "the placed skill on the skills page, enabled")) {
    page.fail(page.failure() + " (the personal catalog reads " +
              stringValue(page.eval("document.querySelector('[data-page=skills]').dataset.catalogAvailability")).value_or("?") +
              "; the page shows " + page.text("[data-page=skills]").value_or("").substr(0, 600) + ")");
    return failed(page, "the placed skill");
  }
  if (page.text(card).value_or("").find(description) == std::string::npos) {
    page.fail("the skill's card does not show its description: " + page.text(card).value_or(""));
    return failed(page, "the placed skill's card");
  }
  if (!closeSettings(page)) return failed(page, "closing the settings");
  // The workspace's catalog takes the user's skills too: the "/" list of a new task offers it.
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer"))
    return failed(page, "the new task's composer");
  if (!page.type("textarea[data-input=prompt]", "/home-")) return failed(page, "typing");
  const std::string pick = "[data-skill-pick=" + jsString(name) + "]";
  if (!page.waitFor("document.querySelector(" + jsString(pick) + ")", 60'000, "the composer's skill list")) {
    page.fail(page.failure() + " (the composer shows " + page.text(".composer").value_or("") + ")");
    return failed(page, "the skill list");
  }
  if (!page.type("textarea[data-input=prompt]", "")) return failed(page, "clearing the composer");
  // Switched off on its card: the enablement store keeps it among the user's disabled skills.
  if (!openSettings(page, "skills")) return failed(page, "the skills page again");
  if (!page.click(card + " [data-action='skill.enabled']")) return failed(page, "switching the skill off");
  if (!page.waitFor("!!document.querySelector(" + jsString(card + " [data-action='skill.enabled']:not(:checked):not(:disabled)") + ")",
                    30'000, "the skill switched off")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-page=skills] .reason").value_or("nothing") + ")");
    return failed(page, "switching the skill off");
  }
  const std::string file = stateFile("skill-enablement.json");
  const auto stored = json::parse(readFile(file));
  const json::Value* user = stored ? stored->find("user") : nullptr;
  const json::Value* disabled = user != nullptr ? user->find("disabled_skill_policy_keys") : nullptr;
  bool kept = false;
  if (disabled != nullptr && disabled->asArray() != nullptr)
    for (const json::Value& key : *disabled->asArray()) kept = kept || str(&key) == name;
  if (!kept) {
    page.fail("the enablement store (" + (file.empty() ? std::string("none") : file) + ") does not hold the skill switched off: " +
              readFile(file).substr(0, 600));
    return failed(page, "the enablement store");
  }
  std::printf("workbench-driver: a skill under the home named as %s is a personal skill, offered and switched off\n",
              std::getenv("HOME"));
  return scenarioEnd(page, o, 0);
}

}  // namespace brought_home
// ---- end of brought-home-... ----

// ---- brought-sources-...: the compatibility skill sources on the skills page ----
//
//   brought-sources-switch  a skill the user keeps under the home's ".zoziri/skills": the
//                           provider's source switched on from its row on the skills page, the
//                           skill is listed as a personal skill; switched off, it goes. The
//                           source settings file holds each choice under a new revision. Last,
//                           the user spoils the file by hand (read at the next start).
//   brought-sources-reread  started on the spoilt file: "Read again" of the still spoilt file
//                           says why it was not applied; the file mended by hand (revision 7,
//                           zoziri on), "Read again" applies it under revision 8 and the skill is
//                           back. The file is spoilt by hand again.
//   brought-sources-reset   started on the spoilt file: "Reset" writes a fresh file with every
//                           source off, and the skill stays away.
namespace brought_sources {

namespace json = platform::json;

constexpr const char* kSkill = "zoziri-notes";
const std::vector<std::string> kRows = {"compat.zoziri.user", "compat.zoziri.workspace", "compat.codex.user", "compat.codex.workspace"};

// The source settings file's text for that revision with the zoziri and codex rows switched so.
std::string settingsText(const std::string& revision, bool zoziri, bool codex) {
  const auto b = [](bool on) { return on ? "true" : "false"; };
  return std::string("{\"schema\":1,\"revision\":") + revision + ",\"sources\":{\"compat.zoziri.user\":" + b(zoziri) +
         ",\"compat.zoziri.workspace\":" + b(zoziri) + ",\"compat.codex.user\":" + b(codex) + ",\"compat.codex.workspace\":" + b(codex) +
         "}}\n";
}

std::string sourcesFile() { return stateFile("skill-sources.json"); }

// The settings file replaced by hand, as a user's editor would write it.
bool writeByHand(PageDriver& page, const std::string& text) {
  const std::string file = sourcesFile();
  if (file.empty()) {
    page.fail("no skill-sources.json under the state root");
    return false;
  }
  std::ofstream(file, std::ios::trunc) << text;
  return true;
}

// What the page shows of the sources: the health word, each row's box, the recovery buttons.
std::string sourcesShown(PageDriver& page) {
  return stringValue(page.eval(
             "(() => { const s = document.querySelector('[data-skill-sources]'); if (!s) return 'no sources';"
             " return s.dataset.skillSources + ': ' + [...s.querySelectorAll('[data-source-id]')].map(l => l.dataset.sourceId + '=' +"
             " (l.querySelector('input').checked ? 'on' : 'off') + (l.querySelector('input').disabled ? '(disabled)' : '')).join(' ') +"
             " ' | ' + s.textContent; })()"))
      .value_or("?");
}

// The page shows the sources in that health with the zoziri rows switched so (and codex off).
bool sourcesRead(PageDriver& page, const std::string& health, bool zoziri, const std::string& what) {
  std::string test = "(() => { const s = document.querySelector('[data-skill-sources]'); if (!s || s.dataset.skillSources !== " +
                     jsString(health) + ") return false;";
  for (const std::string& row : kRows) {
    const bool on = row.find("zoziri") != std::string::npos && zoziri;
    test += " { const b = s.querySelector(" + jsString("[data-source-id='" + row + "'] input") + "); if (!b || b.disabled || b.checked !== " +
            (on ? "true" : "false") + ") return false; }";
  }
  test += " return true; })()";
  if (page.waitFor(test, 60'000, what)) return true;
  page.fail(page.failure() + " (the page shows " + sourcesShown(page) + ")");
  return false;
}

const std::string kCard = std::string("[data-skill-scope=personal] [data-skill='") + kSkill + "']";

// The personal catalog is loaded and lists the user's zoziri skill or not, on the page and in
// the snapshot's personal catalog.
bool skillListed(PageDriver& page, bool listed, const std::string& what) {
  const std::string shown = "document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' && " +
                            std::string(listed ? "" : "!") + "document.querySelector(" + jsString(kCard) + ")";
  if (!page.waitFor(shown, 60'000, what)) {
    page.fail(page.failure() + " (the sources read " + sourcesShown(page) + "; the page shows " +
              page.text("[data-page=skills]").value_or("").substr(0, 800) + ")");
    return false;
  }
  auto s = pullSnapshot(page);
  const json::Value* catalog = s ? s->find("skillCatalog") : nullptr;
  const json::Value* skills = catalog != nullptr ? catalog->find("skills") : nullptr;
  bool inCatalog = false;
  if (skills != nullptr && skills->asArray() != nullptr)
    for (const json::Value& e : *skills->asArray()) inCatalog = inCatalog || str(e.find("invocationName")) == kSkill;
  if (inCatalog != listed) {
    page.fail(std::string("the snapshot's personal catalog ") + (listed ? "lacks" : "still lists") + " the skill: " +
              (catalog != nullptr ? json::write(*catalog).substr(0, 800) : std::string("none")));
    return false;
  }
  return true;
}

// The settings file holds exactly that text.
bool fileHolds(PageDriver& page, const std::string& text, const std::string& what) {
  std::string held;
  for (int i = 0; i < 50; ++i) {
    held = readFile(sourcesFile());
    if (held == text) return true;
    page.pump(100);
  }
  page.fail(what + ": skill-sources.json holds \"" + held + "\", not \"" + text + "\"");
  return false;
}

bool skillsPage(PageDriver& page) {
  if (!openSettings(page, "skills")) return false;
  return page.waitFor("document.querySelector('[data-skills-store]') && document.querySelector('[data-skill-sources]')", 60'000,
                      "the skills page's sources");
}

// A row's box pressed; no reason is shown for it.
bool press(PageDriver& page, const std::string& row) {
  if (!page.click("[data-source-id='" + row + "'] input")) return false;
  page.pump(300);
  if (auto reason = page.text("[data-reason-for='skills.source:" + row + "']"); reason && !reason->empty()) {
    page.fail("switching " + row + " was refused: " + *reason);
    return false;
  }
  return true;
}

constexpr const char* kSpoilt = "{\"schema\":1,\"revision\":5,\"sources\":{\"compat.zoziri.user\":true,";

int switchSource(PageDriver& page, const ScenarioOptions& o) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
    page.fail("HOME is unset");
    return failed(page, "the home folder");
  }
  const std::string folder = std::string(home) + "/.zoziri/skills/" + kSkill;
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/SKILL.md") << "---\nname: " << kSkill << "\ndescription: Sums up the notes the other agent tool keeps\n---\n"
                                      << "Sum up the notes in ~/notes.txt.\n";
  if (!skillsPage(page)) return failed(page, "the skills page");
  // The file start-up wrote: every source off; the skill is not offered.
  if (!sourcesRead(page, "ready", false, "the sources, all off") || !fileHolds(page, settingsText("1", false, false), "at start"))
    return failed(page, "the sources at start");
  if (!page.click("[data-action='skills.refreshCatalog']") || !skillListed(page, false, "the catalog without the zoziri skill"))
    return failed(page, "the skill while its source is off");
  // Switched on from the user row: both zoziri rows are on, the skill is listed.
  if (!press(page, "compat.zoziri.user") || !sourcesRead(page, "ready", true, "the zoziri sources on"))
    return failed(page, "switching the zoziri source on");
  if (!skillListed(page, true, "the zoziri skill listed")) return failed(page, "the skill once its source is on");
  if (!fileHolds(page, settingsText("2", true, false), "switched on")) return failed(page, "the settings file");
  // Switched off from the workspace row: both off, the skill goes.
  if (!press(page, "compat.zoziri.workspace") || !sourcesRead(page, "ready", false, "the zoziri sources off"))
    return failed(page, "switching the zoziri source off");
  if (!skillListed(page, false, "the zoziri skill gone")) return failed(page, "the skill once its source is off");
  if (!fileHolds(page, settingsText("3", false, false), "switched off")) return failed(page, "the settings file");
  // The user's editor spoils the file; it is read at the next start.
  if (!writeByHand(page, kSpoilt)) return failed(page, "spoiling the file");
  std::printf("workbench-driver: the zoziri source switched on and off from the page, its skill listed and gone\n");
  return scenarioEnd(page, o, 0);
}

// Started on the spoilt file: the page says so, offers both recoveries, and no row can be switched.
bool startedSpoilt(PageDriver& page) {
  if (!skillsPage(page)) return false;
  if (!page.waitFor("(() => { const s = document.querySelector('[data-skill-sources]'); return s.dataset.skillSources === 'corrupt' &&"
                    " !!s.querySelector('[data-action=\"skills.reread\"]') && !!s.querySelector('[data-action=\"skills.reset\"]') &&"
                    " [...s.querySelectorAll('[data-source-id] input')].every(b => b.disabled); })()",
                    60'000, "the spoilt settings with Read again and Reset")) {
    page.fail(page.failure() + " (the page shows " + sourcesShown(page) + ")");
    return false;
  }
  return page.text("[data-skill-sources]").value_or("").find("Source settings:") != std::string::npos;
}

int reread(PageDriver& page, const ScenarioOptions& o) {
  if (!startedSpoilt(page)) return failed(page, "the spoilt settings");
  // Read again while the file is still spoilt: not applied, and the page says why.
  if (!page.click("[data-action='skills.reread']")) return failed(page, "pressing Read again");
  if (!page.waitFor("!!document.querySelector(\"[data-reason-for='skills.recover']\")", 30'000, "the reason Read again was not applied")) {
    page.fail(page.failure() + " (the page shows " + sourcesShown(page) + ")");
    return failed(page, "Read again of the spoilt file");
  }
  const std::string why = page.text("[data-reason-for='skills.recover']").value_or("");
  if (!startedSpoilt(page) || readFile(sourcesFile()) != kSpoilt) {
    page.fail(page.failure() + " (after Read again of the spoilt file: " + sourcesShown(page) + "; the file " + readFile(sourcesFile()) + ")");
    return failed(page, "Read again of the spoilt file");
  }
  // The user mends it by hand: Read again applies it above the revision it names.
  if (!writeByHand(page, settingsText("7", true, false)) || !page.click("[data-action='skills.reread']"))
    return failed(page, "Read again of the mended file");
  if (!sourcesRead(page, "ready", true, "the mended settings applied")) return failed(page, "Read again of the mended file");
  if (page.eval("!document.querySelector('[data-action=\"skills.reread\"]') && !document.querySelector('[data-action=\"skills.reset\"]')")
          .value_or("") != "true") {
    page.fail("the recoveries are still offered: " + sourcesShown(page));
    return failed(page, "the recovered settings");
  }
  if (!fileHolds(page, settingsText("8", true, false), "read again")) return failed(page, "the settings file");
  if (!skillListed(page, true, "the zoziri skill back")) return failed(page, "the skill after Read again");
  if (!writeByHand(page, kSpoilt)) return failed(page, "spoiling the file again");
  std::printf("workbench-driver: Read again said why the spoilt file was kept out (%s) and applied the mended one\n", why.c_str());
  return scenarioEnd(page, o, 0);
}

int reset(PageDriver& page, const ScenarioOptions& o) {
  if (!startedSpoilt(page)) return failed(page, "the spoilt settings");
  if (page.eval("!document.querySelector(" + jsString(kCard) + ")").value_or("") != "true") {
    page.fail("the zoziri skill is listed while the settings are spoilt");
    return failed(page, "the skill before Reset");
  }
  if (!page.click("[data-action='skills.reset']") || !sourcesRead(page, "ready", false, "the settings reset, every source off"))
    return failed(page, "pressing Reset");
  // A fresh file: every source off, under a revision above the start's.
  const std::string held = readFile(sourcesFile());
  const auto doc = json::parse(held);
  const json::Value* revision = doc ? doc->find("revision") : nullptr;
  const std::string number = revision != nullptr ? json::write(*revision) : "";
  if (number.empty() || number == "0" || held != settingsText(number, false, false)) {
    page.fail("after Reset skill-sources.json holds \"" + held + "\"");
    return failed(page, "the settings file");
  }
  if (!page.click("[data-action='skills.refreshCatalog']") || !skillListed(page, false, "no zoziri skill after Reset"))
    return failed(page, "the skill after Reset");
  std::printf("workbench-driver: Reset wrote a fresh settings file (revision %s) with every source off\n", number.c_str());
  return scenarioEnd(page, o, 0);
}

}  // namespace brought_sources
// ---- end of brought-sources-... ----

int broughtScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "brought-settings-new") return brought_settings_allow::settingsNew(page, o);
  if (o.scenario == "brought-settings-restart") return brought_settings_allow::settingsRestart(page, o);
  if (o.scenario == "brought-allow-first") return brought_settings_allow::allowFirst(page, o);
  if (o.scenario == "brought-allow-restart") return brought_settings_allow::allowRestart(page, o);
  if (o.scenario == "brought-mcp-broken") return brought_mcp::mcpBroken(page, o);
  if (o.scenario == "brought-mcp-hanging") return brought_mcp::mcpHanging(page, o);
  if (o.scenario == "brought-mcp-hanging-apply") return brought_mcp::mcpHangingApply(page, o);
  if (o.scenario == "brought-skill-call") return brought_skill::call(page, o);
  if (o.scenario == "brought-skill-bad-zips") return brought_skill::badZips(page, o);
  if (o.scenario == "brought-schedule-names") return brought_schedule::names(page, o);
  if (o.scenario == "brought-account-relogin") return brought_account::relogin(page, o);
  if (o.scenario == "brought-account-archived-pick") return brought_account::archivedPick(page, o);
  if (o.scenario == "brought-account-run") return brought_account::accountRun(page, o);
  if (o.scenario == "brought-account-refresh-refused") return brought_account::accountRefreshRefused(page, o);
  if (o.scenario == "brought-account-switch") return brought_account::accountSwitch(page, o);
  if (o.scenario == "brought-account-revoked" || o.scenario == "brought-account-expired") return brought_account::accountRefused(page, o);
  if (o.scenario == "brought-home-link" || o.scenario == "brought-home-slash") return brought_home::placedSkillListed(page, o);
  if (o.scenario == "brought-sources-switch") return brought_sources::switchSource(page, o);
  if (o.scenario == "brought-sources-reread") return brought_sources::reread(page, o);
  if (o.scenario == "brought-sources-reset") return brought_sources::reset(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
