// Scenarios "brought-...": what users bring: settings files, several MCP servers, skills they call, schedules.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/workbench/scenario_steps.h"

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
                                          const std::string& arguments, const std::string& secretName = {}) {
  const std::string form = "[data-form='mcp.createStdio']";
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=command]", command) ||
      !page.fill(form + " [name=arguments]", arguments) || !page.fill(form + " [name=environmentNames]", secretName) ||
      !page.submit(form))
    return std::nullopt;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  const std::string reason = "(document.querySelector(\"[data-reason-for='mcp.createStdio']\") || {textContent: ''}).textContent";
  for (int i = 0; i < 150; ++i) {
    if (page.eval("!!" + find).value_or("") == "true") break;
    if (auto r = stringValue(page.eval(reason)); r && !r->empty()) {
      page.fail("adding " + name + " was refused: " + *r);
      return std::nullopt;
    }
    page.pump(200);
  }
  if (!page.waitFor(find, 1'000, "the card of " + name)) return std::nullopt;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return std::nullopt;
  const std::string card = "[data-server-id='" + *id + "']";
  if (!secretName.empty()) {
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
    page.fail("the failure of the server with 20,000 tools names no limit: " + limit);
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
  if (line.find("\\\"name\\\":\\\"mcp__" + ns + "__echo") == std::string::npos) {
    page.fail("the new task's request offers no echo tool of " + ns + ": " + line.substr(0, 1500));
    return failed(page, "the new task's tools");
  }
  std::printf("workbench-driver: the good servers stayed usable beside the broken ones\n");
  return 0;
}

}  // namespace brought_mcp
// ---- end of brought-mcp-... ----

int broughtScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "brought-mcp-broken") return brought_mcp::mcpBroken(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
