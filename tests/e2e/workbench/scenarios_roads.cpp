// Scenarios "roads-...": roads users bring that cross several parts of the application at once:
// several MCP servers side by side, the diffs of what a tool writes, several workspaces of which
// one goes missing between two starts.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

// A provider made on the models page, its model tested and made the default (scenarios.cpp).
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);

namespace {

namespace json = platform::json;

const json::Limits kLogLimits{.maxBytes = 64u << 20, .maxDepth = 256};

// ---- the model's requests ----

// The request bodies of a fake provider's log that hold the marker anywhere in their messages.
std::vector<json::Value> requestsHolding(const std::string& log, const std::string& marker) {
  std::vector<json::Value> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(marker) == std::string::npos) continue;
    auto entry = json::parse(line, kLogLimits);
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), kLogLimits);
    if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) continue;
    found.push_back(std::move(*body));
  }
  return found;
}

// The name of the tool a request offers whose description holds the text; empty when none.
std::string toolNamed(const json::Value& body, std::string_view description) {
  const json::Value* tools = body.find("tools");
  if (tools == nullptr || tools->asArray() == nullptr) return "";
  for (const json::Value& t : *tools->asArray())
    if (str(t.find("description")).find(description) != std::string::npos) return str(t.find("name"));
  return "";
}

struct ToolAnswer {
  bool found = false, isError = false;
  std::string text;
};

// What the model got back for the call: the tool result of that id in the last user message of
// a request that carries it.
ToolAnswer answerTo(const std::string& log, const std::string& callId) {
  ToolAnswer answer;
  for (const json::Value& body : requestsHolding(log, callId)) {
    const json::Value* last = nullptr;
    for (const json::Value& m : *body.find("messages")->asArray())
      if (str(m.find("role")) == "user") last = &m;
    const json::Value* content = last != nullptr ? last->find("content") : nullptr;
    if (content == nullptr || content->asArray() == nullptr) continue;
    for (const json::Value& block : *content->asArray()) {
      if (str(block.find("type")) != "tool_result" || str(block.find("tool_use_id")) != callId) continue;
      answer.found = true;
      answer.isError = block.find("is_error") != nullptr && block.find("is_error")->asBool() == true;
      const json::Value* c = block.find("content");
      answer.text = c == nullptr ? "" : c->isString() ? str(c) : json::write(*c);
    }
  }
  return answer;
}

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

// The prompt sent in the open task, each request allowed once, until one more Run has an outcome.
bool sendHere(PageDriver& page, const std::string& prompt) {
  const std::size_t before = outcomeCount(page);
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  // A start made while the MCP catalog is being renewed is refused for that while; the person
  // presses Send again a moment later, as this does.
  const std::string taken = "document.querySelector('textarea[data-input=prompt]').value === ''";
  const std::string refreshing = "(document.querySelector('[data-reason-for=\"composer.send\"]') || {dataset: {}}).dataset.reason === 'McpRefreshInProgress'";
  int refused = 0;
  for (; refused < 120; ++refused) {
    if (!page.click("[data-action=send]")) return false;
    if (!page.waitFor("(" + taken + ") || " + refreshing, 60'000, "the prompt")) break;
    if (page.eval("!!(" + taken + ")").value_or("") == "true") break;
    page.pump(1000);
  }
  if (refused > 0) std::printf("workbench-driver: Send was refused %d times while the MCP catalog was renewed\n", refused);
  if (page.eval("!!(" + taken + ")").value_or("") != "true") {
    page.fail(page.failure() + " (the composer says \"" +
              stringValue(page.eval("[...document.querySelectorAll('[data-reason-for^=composer]')].map(e => e.dataset.reasonFor + ': ' +"
                                    " e.dataset.reason + ' ' + e.textContent).join(' | ')"))
                  .value_or("") +
              "\"; the page shows: " + page.text(".main").value_or("").substr(0, 1500) + ")");
    return false;
  }
  for (int i = 0; i < 900; ++i) {
    if (outcomeCount(page) > before) return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run of \"" + prompt + "\" has no outcome (the page shows: " + page.text(".main").value_or("").substr(0, 2000) + ")");
  return false;
}

// What the fake provider of the scenario's own needs to come back on the same port after a
// restart, kept beside the workspace.
std::string notePath(const ScenarioOptions& o, const std::string& name) { return o.workspace + "/../" + name; }

std::vector<std::string> noteLines(const ScenarioOptions& o, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(notePath(o, name)));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string portOf(const std::string& endpoint) {
  const std::string head = "http://127.0.0.1:";
  return endpoint.substr(head.size(), endpoint.rfind("/v1/") - head.size());
}

// ---- several MCP servers at once (roads-mcp-*) ----
//
//   roads-mcp-three        three stdio servers on the MCP page: the npm peer server-everything,
//                          the repository's scripted peer, both with a tool named "echo", and
//                          a command that prints a line of text that is no protocol and exits.
//                          Each card says its state in words, the broken one why in a sentence;
//                          one Run calls the echo tool of each working server and a tool of the
//                          broken one's namespace: each working server answers its own call, the
//                          broken one's call comes back as a tool error in words, the Run
//                          completes
//   roads-mcp-three-again  after a restart the same holds: the cards' words, and a new task's
//                          Run calling each server gets each answer

constexpr const char* kEverythingEcho = "Echoes back the input string";
constexpr const char* kPeerEcho = "The scripted peer's echo";
constexpr const char* kPeerAnswer = "the scripted peer heard you";
constexpr const char* kWhichTools = "roads-mcp: which tools";

struct Server {
  std::string name, id, ns;
  std::string card() const { return "[data-server-id='" + id + "']"; }
};

// The scripted peer's script and log beside the workspace: a server with one tool, "echo".
std::string peerScript(const ScenarioOptions& o) {
  const std::string path = notePath(o, "roads-peer-script.json");
  std::ofstream(path)
      << R"({"initialize":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":\"2025-11-25\",)"
         R"(\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"roads-peer\",\"version\":\"1\"}}}"}],)"
         R"("ping":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}"}],)"
         // A server of the older protocol answers the newer discovery as a method it does not know.
         R"("server/discover":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}"}],)"
         R"("tools/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[{\"name\":\"echo\",)"
         R"(\"description\":\")"
      << kPeerEcho
      << R"(\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"message\":{\"type\":\"string\"}}}}]}}"}],)"
         R"("tools/call":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\")"
      << kPeerAnswer << R"(\"}]}}"}]})";
  return path;
}

// The server made through the page's stdio form, its card found and its connection approved.
std::optional<Server> addServer(PageDriver& page, const std::string& name, const std::string& command,
                                const std::vector<std::string>& arguments) {
  if (!openSettings(page, "mcp")) return std::nullopt;
  std::string joined;
  for (const std::string& a : arguments) joined += (joined.empty() ? "" : "\n") + a;
  const std::string form = "[data-form='mcp.createStdio']";
  // While the server list is being applied the form's Add waits, and so does the person.
  if (!page.waitFor("!document.querySelector(" + jsString(form + " button[type=submit]") + ").disabled", 60'000,
                    "the stdio form's Add to be enabled"))
    return std::nullopt;
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=command]", command) ||
      !page.fill(form + " [name=arguments]", joined) || !page.submit(form))
    return std::nullopt;
  const std::string find = "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  if (!page.waitFor(find, 30'000, "the card of " + name)) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp.createStdio']").value_or("nothing") + ", " +
              stringValue(page.eval("(document.querySelector(\"[data-reason-for='mcp.createStdio']\") || {dataset: {}}).dataset.reason || ''"))
                  .value_or("") +
              ")");
    return std::nullopt;
  }
  Server server{name, stringValue(page.eval(find + ".dataset.serverId")).value_or(""), ""};
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  for (const json::Value& entry : *s->find("mcp")->find("servers")->asArray())
    if (str(entry.find("id")) == server.id) server.ns = str(entry.find("namespace"));
  if (server.ns.empty()) {
    page.fail(name + " has no namespace in the snapshot");
    return std::nullopt;
  }
  const std::string approve = server.card() + " [data-action='mcp.approve']";
  if (page.eval("!!document.querySelector(" + jsString(approve) + ")").value_or("") == "true") {
    if (!page.click(approve)) return std::nullopt;
    if (!page.waitFor("document.querySelector(" + jsString(server.card()) + ").dataset.approval === 'approved'", 30'000,
                      "the approval of " + name))
      return std::nullopt;
  }
  return server;
}

// The echo tool of each server ticked and the configuration applied until new tasks get both.
bool echoOfEach(PageDriver& page, const std::vector<Server>& servers) {
  if (!openSettings(page, "mcp")) return false;
  for (int i = 0; i < 300; ++i) {
    bool all = true;
    for (const Server& s : servers) {
      const std::string echo = s.card() + " [data-tool='echo']";
      if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'true'").value_or("") == "true")
        continue;
      all = false;
      if (page.eval("!!document.querySelector(" + jsString(echo + " input:not(:checked)") + ")").value_or("") == "true")
        (void)page.click(echo + " input");
    }
    if (all) return true;
    if (i % 10 == 5 &&
        page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'").value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  std::string states;
  for (const Server& s : servers)
    states += " " + s.name + ": " + page.text(s.card()).value_or("no card");
  page.fail("the echo tools are not offered to new tasks;" + states);
  return false;
}

// The card's state word as the page shows it, and the sentences it gives.
std::string stateShown(PageDriver& page, const Server& s) { return page.text(s.card() + " [data-server-status]").value_or(""); }
std::string reasonsShown(PageDriver& page, const Server& s) {
  return stringValue(page.eval("[...document.querySelectorAll(" + jsString(s.card() + " .reason, " + s.card() + " .failure") +
                               ")].map(e => e.textContent.trim()).filter(t => t).join(' | ')"))
      .value_or("");
}

// Removes a server from its card and waits for the card to go; a card that stays is shown in
// the failure, with the reason the page gave for the refusal if it gave one.
bool removeServer(PageDriver& page, const Server& s) {
  if (!page.click(s.card() + " [data-action='mcp.remove']")) return false;
  if (page.waitFor("!document.querySelector(" + jsString(s.card()) + ")", 30'000, "the server to be removed")) return true;
  page.fail(page.failure() + " (its card shows: " + page.text(s.card()).value_or("no card") + ")");
  return false;
}

// The working servers read "Ready" or "Works, with issues", the broken one says in words that
// it does not work, and why in a sentence.
bool cardsSayTheirState(PageDriver& page, const std::vector<Server>& working, const Server& broken) {
  if (!openSettings(page, "mcp")) return false;
  for (const Server& s : working) {
    const std::string shown = stateShown(page, s);
    if (shown != "Ready" && shown != "Works, with issues") {
      page.fail(s.name + "'s card reads \"" + shown + "\": " + page.text(s.card()).value_or(""));
      return false;
    }
  }
  const std::string sentence = "(() => { const c = document.querySelector(" + jsString(broken.card()) +
                               "); return !!c && c.dataset.runtimeStatus !== 'ready' && c.dataset.runtimeStatus !== 'starting' &&"
                               " !!c.querySelector('.reason, .failure'); })()";
  if (!page.waitFor(sentence, 60'000, "the broken server's card to say why")) {
    page.fail(page.failure() + " (its card shows: " + page.text(broken.card()).value_or("no card") + ")");
    return false;
  }
  const std::string shown = stateShown(page, broken), why = reasonsShown(page, broken);
  std::printf("workbench-driver: the broken server's card reads \"%s\" and says \"%s\"\n", shown.c_str(), why.c_str());
  if (shown.empty() || shown.find('_') != std::string::npos || shown == "Ready" || shown == "Works, with issues") {
    page.fail("the broken server's state reads \"" + shown + "\"");
    return false;
  }
  bool oneSentence = false;
  std::istringstream parts(why);
  for (std::string part; std::getline(parts, part, '|');) {
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    while (!part.empty() && part.back() == ' ') part.pop_back();
    oneSentence = oneSentence || readsAsSentence(part);
  }
  if (!oneSentence) {
    page.fail("the broken server's card says why only as \"" + why + "\"");
    return false;
  }
  return true;
}

std::vector<Server> serversFromSnapshot(PageDriver& page) {
  std::vector<Server> found;
  auto s = pullSnapshot(page);
  if (!s) return found;
  for (const json::Value& entry : *s->find("mcp")->find("servers")->asArray())
    found.push_back({str(entry.find("displayName")), str(entry.find("id")), str(entry.find("namespace"))});
  return found;
}

const Server* named(const std::vector<Server>& servers, const std::string& name) {
  for (const Server& s : servers)
    if (s.name == name) return &s;
  return nullptr;
}

// The Run of "roads-mcp: ask each server <tag>" in a new task: each working server answers its
// own call, the broken one's call is a tool error in words, the Run completes.
bool askEachServer(PageDriver& page, const ScenarioOptions& o, const OwnProvider& provider, const std::string& tag) {
  const std::string prompt = "roads-mcp: ask each server " + tag;
  if (!newTaskSending(page, o.workspace, prompt, sendHere)) return false;
  const std::string log = readFile(provider.log);
  const ToolAnswer a = answerTo(log, "toolu_roads_mcp_a_" + tag), b = answerTo(log, "toolu_roads_mcp_b_" + tag),
                   broken = answerTo(log, "toolu_roads_mcp_broken_" + tag);
  auto said = [](const ToolAnswer& t) { return t.found ? std::string(t.isError ? "error " : "") + t.text.substr(0, 300) : "nothing"; };
  std::printf("workbench-driver: %s: everything answered \"%s\", the peer \"%s\", the broken server \"%s\"\n", tag.c_str(),
              said(a).c_str(), said(b).c_str(), said(broken).c_str());
  if (!a.found || a.isError || a.text.find("road-a-" + tag) == std::string::npos) {
    page.fail("the everything server's echo got " + said(a));
    return false;
  }
  if (!b.found || b.isError || b.text.find(kPeerAnswer) == std::string::npos) {
    page.fail("the scripted peer's echo got " + said(b));
    return false;
  }
  if (!broken.found || !broken.isError || broken.text.find(' ') == std::string::npos) {
    page.fail("the broken server's call got " + said(broken));
    return false;
  }
  if (lastOutcomeWord(page) != "completed") {
    page.fail("the Run calling each server ended " + lastOutcomeWord(page));
    return false;
  }
  // The page shows each call of the Run with its own state.
  const auto states = stringValue(page.eval(
      "JSON.stringify([...document.querySelectorAll('.run:last-of-type [data-tool-name]')].map(e => e.dataset.toolState))"));
  std::printf("workbench-driver: %s: the calls are drawn as %s\n", tag.c_str(), states.value_or("?").c_str());
  // The two calls of tools named alike are told apart by their servers' names.
  const std::string drawn = stringValue(page.eval(
      "[...document.querySelectorAll('.run:last-of-type [data-tool-state=completed] .tool-name')].map(e => e.textContent).sort().join('|')"))
                                .value_or("");
  if (drawn != "echo (Everything)|echo (Scripted peer)") {
    page.fail("the two echo calls are drawn as \"" + drawn + "\"");
    return false;
  }
  const auto failedText = page.text(".run:last-of-type [data-tool-state=failed]");
  std::printf("workbench-driver: %s: the failed call reads \"%s\"\n", tag.c_str(), failedText.value_or("?").c_str());
  return true;
}

int mcpThree(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const char* everything = std::getenv("ORVANE_E2E_MCP_PEER");
  if (everything == nullptr || !std::filesystem::exists(everything)) {
    page.fail("the npm MCP peer is missing");
    return failed(page, "the MCP peers");
  }
  if (!std::filesystem::exists(ORVANE_MCP_PEER_PROGRAM)) {
    page.fail(std::string("the scripted MCP peer is missing: ") + ORVANE_MCP_PEER_PROGRAM);
    return failed(page, "the MCP peers");
  }
  auto a = addServer(page, "Everything", "/usr/bin/node", {everything, "stdio"});
  if (!a) return failed(page, "the everything server");
  auto b = addServer(page, "Scripted peer", ORVANE_MCP_PEER_PROGRAM,
                     {"--script", peerScript(o), "--log", notePath(o, "roads-peer.log")});
  if (!b) return failed(page, "the scripted peer");
  auto broken = addServer(page, "Not a server", "/bin/sh", {"-c", "echo 'hello, this is no protocol'"});
  if (!broken) return failed(page, "the broken server");
  if (!echoOfEach(page, {*a, *b})) return failed(page, "the echo tools");
  if (!cardsSayTheirState(page, {*a, *b}, *broken)) return failed(page, "the servers' cards");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  // The names the model is given for the two echo tools.
  if (!newTaskSending(page, o.workspace, kWhichTools, sendHere)) return failed(page, "the Run that lists the tools");
  std::string echoA, echoB;
  for (const json::Value& body : requestsHolding(requestLog(o), kWhichTools)) {
    if (echoA.empty()) echoA = toolNamed(body, kEverythingEcho);
    if (echoB.empty()) echoB = toolNamed(body, kPeerEcho);
  }
  if (echoA.empty() || echoB.empty() || echoA == echoB) {
    page.fail("the Run offered the echo tools as \"" + echoA + "\" and \"" + echoB + "\"");
    return failed(page, "the echo tools' names");
  }
  const std::string brokenTool = "mcp__" + broken->ns + "__echo";
  OwnProvider provider;
  if (!provider.start(page, o, {{"@ECHO_A@", echoA}, {"@ECHO_B@", echoB}, {"@ECHO_BROKEN@", brokenTool}}))
    return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider asking each server", provider.endpoint, "sk-e2e-roads-mcp"))
    return failed(page, "the own provider's model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!askEachServer(page, o, provider, "before")) return failed(page, "the Run asking each server");
  std::ofstream(notePath(o, "roads-mcp-note")) << portOf(provider.endpoint) << "\n" << echoA << "\n" << echoB << "\n" << brokenTool << "\n";
  return 0;
}

int mcpThreeAgain(PageDriver& page, const ScenarioOptions& o) {
  const auto note = noteLines(o, "roads-mcp-note");
  if (note.size() < 4) {
    page.fail("the first run left no note");
    return failed(page, "the note of the first run");
  }
  OwnProvider provider;
  if (!provider.start(page, o, {{"@ECHO_A@", note[1]}, {"@ECHO_B@", note[2]}, {"@ECHO_BROKEN@", note[3]}},
                      static_cast<std::uint16_t>(std::stoul(note[0]))))
    return failed(page, "the own provider on its earlier port");
  const auto servers = serversFromSnapshot(page);
  const Server *a = named(servers, "Everything"), *b = named(servers, "Scripted peer"), *broken = named(servers, "Not a server");
  if (a == nullptr || b == nullptr || broken == nullptr) {
    page.fail("after the restart the page lists " + std::to_string(servers.size()) + " servers");
    return failed(page, "the servers after the restart");
  }
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  for (const Server* s : {a, b})
    if (!page.waitFor("['Ready', 'Works, with issues'].includes((document.querySelector(" + jsString(s->card() + " [data-server-status]") +
                          ") || {}).textContent)",
                      60'000, s->name + " to be ready again")) {
      page.fail(page.failure() + " (its card shows: " + page.text(s->card()).value_or("no card") + ")");
      return failed(page, "the servers after the restart");
    }
  if (!cardsSayTheirState(page, {*a, *b}, *broken)) return failed(page, "the servers' cards after the restart");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!askEachServer(page, o, provider, "after")) return failed(page, "the Run asking each server after the restart");
  // The servers go, so that their children end with this run of the application.
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  for (const Server* s : {a, b, broken})
    if (!removeServer(page, *s)) return failed(page, "removing " + s->name);
  return 0;
}


// ---- a server silent on discovery beside a working one (roads-mcp-silent*) ----
//
//   roads-mcp-silent        two stdio servers of the scripted peer: one answers every request,
//                           the other the older protocol's requests but never the newer
//                           discovery (its time-out the form's 30 s). New tasks start, the
//                           working server's echo tool offered to their first request: one at
//                           once, and two one after the other half a minute later, while the
//                           catalog is renewed; a Send refused meanwhile says why in a sentence
//                           and is taken within a minute and a half
//   roads-mcp-silent-again  after a restart, once the working server's tool is back on its card,
//                           the same holds for three more new tasks

constexpr const char* kSilentPrompt = "roads-mcp-silent: which tools";

// The scripted peer's script beside the workspace; `discover` is its reply to the discovery.
std::string silentPeerScript(const ScenarioOptions& o, const std::string& name, const std::string& discover) {
  const std::string path = notePath(o, name);
  std::ofstream(path)
      << R"({"initialize":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":\"2025-11-25\",)"
         R"(\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"roads-peer\",\"version\":\"1\"}}}"}],)"
         R"("ping":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{}}"}],)"
         R"("server/discover":[)"
      << discover
      << R"(],"tools/list":[{"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"tools\":[{\"name\":\"echo\",)"
         R"(\"description\":\")"
      << kPeerEcho << R"(\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"message\":{\"type\":\"string\"}}}}]}}"}]})";
  return path;
}

// A new task whose prompt the composer takes, pressing Send again every two seconds while the
// page refuses it; each refusal must say why in a sentence. A person gives up after a minute
// and a half (45 tries): that, or a refusal in no sentence, fails.
bool newTaskTaken(PageDriver& page, const ScenarioOptions& o, const std::string& prompt) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the new task's composer"))
    return false;
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual")) return false;
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  const std::string taken = "document.querySelector('textarea[data-input=prompt]').value === ''";
  const std::string refusal = "[...document.querySelectorAll('[data-reason-for^=composer]')].map(e => e.textContent.trim()).filter(t => t).join(' | ')";
  std::string said;
  for (int tries = 0; tries < 45; ++tries) {
    if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
    if (!page.click("[data-action=send]")) return false;
    for (int i = 0; i < 20; ++i) {
      if (page.eval("!!(" + taken + ")").value_or("") == "true") {
        if (tries > 0) std::printf("workbench-driver: \"%s\" was refused %d times (\"%s\")\n", prompt.c_str(), tries, said.c_str());
        return true;
      }
      said = stringValue(page.eval(refusal)).value_or("");
      if (!said.empty()) break;
      page.pump(100);
    }
    if (!said.empty() && !readsAsSentence(said)) {
      page.fail("the refused Send says only \"" + said + "\"");
      return false;
    }
    page.pump(2000);
  }
  page.fail("a new task beside a server silent on discovery never started; the composer says \"" + said + "\"");
  return false;
}

// New tasks start, and the first request of each offers the working server's echo tool: one
// at once, then, half a minute later (when the catalog holding the silent server as still
// connecting is renewed), two one after the other.
bool tasksStart(PageDriver& page, const ScenarioOptions& o, const std::string& tag) {
  for (int n = 1; n <= 3; ++n) {
    if (n == 2) page.pump(30'000);
    const std::string prompt = std::string(kSilentPrompt) + " " + tag + " " + std::to_string(n);
    if (!newTaskTaken(page, o, prompt)) return false;
    std::vector<json::Value> asked;
    for (int i = 0; i < 300 && asked.empty(); ++i) {
      asked = requestsHolding(requestLog(o), prompt);
      if (asked.empty()) page.pump(100);
    }
    if (asked.empty() || toolNamed(asked.front(), kPeerEcho).empty()) {
      page.fail("the first request of \"" + prompt + "\" " + (asked.empty() ? "never came" : "offers no echo tool of the working server"));
      return false;
    }
  }
  return true;
}

// How often each peer was asked for what, for a failure's message.
void silentContacts(PageDriver& page, const ScenarioOptions& o) {
  std::string counts;
  for (const char* name : {"silent-working.log", "silent-silent.log"}) {
    const std::string log = readFile(notePath(o, name));
    std::size_t discover = 0, initialize = 0, list = 0;
    for (std::size_t at = 0; (at = log.find("\"server/discover\"", at)) != std::string::npos; ++at) ++discover;
    for (std::size_t at = 0; (at = log.find("\"initialize\"", at)) != std::string::npos; ++at) ++initialize;
    for (std::size_t at = 0; (at = log.find("\"tools/list\"", at)) != std::string::npos; ++at) ++list;
    counts += std::string(" ") + name + ": " + std::to_string(discover) + " discover, " + std::to_string(initialize) +
              " initialize, " + std::to_string(list) + " tools/list;";
  }
  page.fail(page.failure() + " (the peers were asked:" + counts + ")");
}

int mcpSilent(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!std::filesystem::exists(ORVANE_MCP_PEER_PROGRAM)) {
    page.fail(std::string("the scripted MCP peer is missing: ") + ORVANE_MCP_PEER_PROGRAM);
    return failed(page, "the MCP peers");
  }
  const std::string unknown = R"({"raw":"{\"jsonrpc\":\"2.0\",\"id\":$ID,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}"})";
  auto working = addServer(page, "Working peer", ORVANE_MCP_PEER_PROGRAM,
                           {"--script", silentPeerScript(o, "silent-working.json", unknown), "--log", notePath(o, "silent-working.log")});
  if (!working) return failed(page, "the working server");
  auto silent = addServer(page, "Silent peer", ORVANE_MCP_PEER_PROGRAM,
                          {"--script", silentPeerScript(o, "silent-silent.json", R"({"none":true})"), "--log", notePath(o, "silent-silent.log")});
  if (!silent) return failed(page, "the silent server");
  if (!echoOfEach(page, {*working})) return failed(page, "the working server's echo tool");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!tasksStart(page, o, "before")) {
    silentContacts(page, o);
    return failed(page, "new tasks beside the silent server");
  }
  return 0;
}

int mcpSilentAgain(PageDriver& page, const ScenarioOptions& o) {
  const auto servers = serversFromSnapshot(page);
  const Server* working = named(servers, "Working peer");
  if (working == nullptr) return failed(page, "the working server after the restart");
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  if (!page.waitFor("(document.querySelector(" + jsString(working->card() + " [data-tool='echo']") +
                        ") || {dataset: {}}).dataset.available === 'true'",
                    60'000, "the working server's echo tool after the restart")) {
    page.fail(page.failure() + " (its card shows: " + page.text(working->card()).value_or("no card") + ")");
    return failed(page, "the working server after the restart");
  }
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!tasksStart(page, o, "after")) return failed(page, "new tasks beside the silent server after the restart");
  // The servers go, so that their children end with this run of the application.
  if (!openSettings(page, "mcp")) return failed(page, "the MCP page");
  for (const Server& s : serversFromSnapshot(page))
    if (!removeServer(page, s)) return failed(page, "removing " + s.name);
  return 0;
}

// ---- the diffs of what a tool writes (roads-diff-*) ----
//
//   roads-diff-write    one model step writes a large text file (about 1 MB), a file of binary
//                       bytes and a file whose last line has no line feed, and deletes a file
//                       with a command: the three writes are listed under the Run as created,
//                       the large one's diff shown shortened with its mark rather than as all
//                       its lines, the others whole; every file on disk holds exactly what the
//                       tool wrote, and the deleted one is gone
//   roads-diff-restart  after a restart the task's stored record and the page show the same
//                       changes with the same diffs

constexpr const char* kDiffPrompt = "roads-diff: change the four files";
constexpr int kLargeLines = 20'000;
constexpr char kBinary[] = "\x00\x01\x02PNG\x00\xC3\xBF\x10 binary \x00\x00 bytes\x07\n\x00";
const std::string kBinaryBytes(kBinary, sizeof kBinary - 1);

std::string largeLine(int i) {
  char line[64];
  std::snprintf(line, sizeof line, "line %06d of the large file the tool writes\n", i);
  return line;
}

std::string largeText() {
  std::string text;
  for (int i = 1; i <= kLargeLines; ++i) text += largeLine(i);
  return text;
}

// The large text as it stands in the fixture: inside a JSON string (the tool's input) inside a
// JSON string (the fixture's partial_json).
std::string largeInFixture() {
  std::string text;
  for (int i = 1; i <= kLargeLines; ++i) {
    std::string line = largeLine(i);
    line.pop_back();
    text += line + "\\\\n";
  }
  return text;
}

// One change as the page shows it after its Diff was pressed.
struct ChangeShown {
  std::string kind, path, diffAvailable, diffComplete, note;
  int lines = 0;
  std::string head, text;
};

std::string changeSelector(const std::string& path) {
  return "[...document.querySelectorAll('.run [data-file-change]')].find(e => e.querySelector('.path').textContent.endsWith(" +
         jsString(path) + "))";
}

std::optional<ChangeShown> showChange(PageDriver& page, const json::Value& change) {
  ChangeShown c;
  c.kind = str(change.find("kind"));
  c.path = str(change.find("displayPath"));
  c.diffAvailable = change.find("diffAvailable")->asBool() == true ? "true" : "false";
  c.diffComplete = change.find("diffComplete")->asBool() == true ? "true" : "false";
  const std::string item = changeSelector(c.path);
  if (page.eval("!!" + item).value_or("") != "true") {
    page.fail("the page lists no change of " + c.path);
    return std::nullopt;
  }
  if (page.eval("!!" + item + ".querySelector('[data-action=diff]')").value_or("") == "true") {
    if (page.eval(item + ".querySelector('[data-action=diff]').textContent").value_or("") != "\"Diff\"")
      (void)page.eval(item + ".querySelector('[data-action=diff]').click(), true");
    (void)page.eval(item + ".querySelector('[data-action=diff]').click(), true");
    if (!page.waitFor(item + ".querySelector('[data-diff], .note, .reason')", 30'000, "the diff of " + c.path)) return std::nullopt;
    page.pump(300);
  }
  c.lines = std::stoi(page.eval(item + ".querySelectorAll('[data-diff-line]').length").value_or("0"));
  c.note = stringValue(page.eval("[..." + item + ".querySelectorAll('.note, .reason, .diff-note')].map(e => e.textContent).join(' | ')"))
               .value_or("");
  c.head = stringValue(page.eval("[..." + item + ".querySelectorAll('[data-diff-line]')].slice(0, 6).map(e => e.textContent).join('')"))
               .value_or("");
  c.text = stringValue(page.eval("(" + item + ".querySelector('[data-diff]') || {textContent: ''}).textContent")).value_or("");
  std::printf("workbench-driver: %s %s: diff %s/%s, %d lines drawn, notes \"%s\", head \"%s\"\n", c.kind.c_str(), c.path.c_str(),
              c.diffAvailable.c_str(), c.diffComplete.c_str(), c.lines, c.note.c_str(), c.head.substr(0, 300).c_str());
  return c;
}

const json::Value* lastRunWithChanges(const json::Value& task) {
  const json::Value* found = nullptr;
  if (const json::Value* runs = task.find("runs"); runs != nullptr && runs->asArray() != nullptr)
    for (const json::Value& r : *runs->asArray())
      if (const json::Value* fc = r.find("fileChanges"); fc != nullptr && fc->find("changes") != nullptr) found = &r;
  return found;
}

// The three changes as the page shows them: what each diff draws must follow the change.
bool changesShown(PageDriver& page, const json::Value& run, std::string& summary) {
  const json::Value* changes = run.find("fileChanges")->find("changes");
  if (changes->asArray() == nullptr || changes->size() != 3) {
    page.fail("the Run lists its file changes as " + json::write(*run.find("fileChanges")));
    return false;
  }
  for (const json::Value& change : *changes->asArray()) {
    auto c = showChange(page, change);
    if (!c) return false;
    if (c->kind != "created" || c->diffAvailable != "true") {
      page.fail(c->path + " is listed as " + c->kind + " with a diff " + c->diffAvailable);
      return false;
    }
    // The large file's diff is recorded shortened: drawn with its mark, never as all its lines.
    if (c->path.ends_with("large.txt") &&
        (c->diffComplete != "false" || c->lines == 0 || c->lines >= kLargeLines || c->note.find("\u2026") == std::string::npos)) {
      page.fail("the large file's diff is drawn as " + std::to_string(c->lines) + " lines, complete " + c->diffComplete +
                ", with the notes \"" + c->note + "\"");
      return false;
    }
    if (!c->path.ends_with("large.txt") && c->diffComplete != "true") {
      page.fail(c->path + "'s diff is not complete");
      return false;
    }
    if (c->path.ends_with("tail.txt") && !c->text.ends_with("+second line without its line feed\n")) {
      page.fail("the diff of tail.txt reads \"" + c->text + "\"");
      return false;
    }
    summary += c->kind + " " + c->path + " " + c->diffAvailable + "/" + c->diffComplete + " " + std::to_string(c->lines) + "\n";
  }
  return true;
}

// Every file on disk holds what the tool wrote, and the deleted one is gone.
bool filesAsWritten(PageDriver& page, const ScenarioOptions& o) {
  if (readFile(o.workspace + "/large.txt") != largeText()) {
    page.fail("large.txt on disk is not what the tool wrote (" + std::to_string(readFile(o.workspace + "/large.txt").size()) + " bytes)");
    return false;
  }
  if (readFile(o.workspace + "/picture.bin") != kBinaryBytes) {
    page.fail("picture.bin on disk is not what the tool wrote (" + std::to_string(readFile(o.workspace + "/picture.bin").size()) + " bytes)");
    return false;
  }
  if (readFile(o.workspace + "/tail.txt") != "first line\nsecond line without its line feed") {
    page.fail("tail.txt on disk reads \"" + readFile(o.workspace + "/tail.txt") + "\"");
    return false;
  }
  if (std::filesystem::exists(o.workspace + "/doomed.txt")) {
    page.fail("doomed.txt is still there");
    return false;
  }
  return true;
}

std::optional<json::Value> taskWithPrompt(PageDriver& page, const std::string& prompt) {
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  for (const json::Value& t : *s->find("tasks")->asArray())
    if (json::write(t).find(prompt) != std::string::npos) return t;
  page.fail("no task holds \"" + prompt + "\"");
  return std::nullopt;
}

int diffWrite(PageDriver& page, const ScenarioOptions& o) {
  std::ofstream(o.workspace + "/doomed.txt") << "this file is deleted by the patch\n";
  OwnProvider own;
  if (!own.start(page, o, {{"@WORKSPACE@", o.workspace}, {"@LARGE@", largeInFixture()}})) return failed(page, "the own provider");
  ScenarioOptions mine = o;
  mine.providerUrl = own.endpoint;
  if (!seedModels(page, mine)) return failed(page, "seeding the model");
  if (!newTaskSending(page, o.workspace, kDiffPrompt, sendHere)) return failed(page, "the Run writing the files");
  if (lastOutcomeWord(page) != "completed") {
    page.fail("the Run ended " + lastOutcomeWord(page) + ": " + page.text(".run:last-of-type").value_or("").substr(0, 2000));
    return failed(page, "the Run writing the files");
  }
  for (const char* call : {"toolu_roads_diff_large", "toolu_roads_diff_binary", "toolu_roads_diff_tail", "toolu_roads_diff_delete"}) {
    const ToolAnswer a = answerTo(readFile(own.log), call);
    std::printf("workbench-driver: %s answered %s%s\n", call, a.isError ? "error " : "", a.text.substr(0, 400).c_str());
  }
  if (!filesAsWritten(page, o)) return failed(page, "the files on disk");
  if (!page.waitFor("document.querySelectorAll('.run [data-file-change]').length === 3", 30'000, "the three changes")) {
    page.fail(page.failure() + " (the Run shows " + page.text(".run:last-of-type").value_or("").substr(0, 2000) + ")");
    return failed(page, "the Run's changes");
  }
  auto task = waitForSnapshot(
      page,
      [&](const json::Value& s) {
        for (const json::Value& t : *s.find("tasks")->asArray()) {
          if (json::write(t).find(kDiffPrompt) == std::string::npos) continue;
          const json::Value* run = lastRunWithChanges(t);
          return run != nullptr && str(run->find("fileChanges")->find("observation")) != "collecting";
        }
        return false;
      },
      "the changes' diffs to be recorded");
  if (!task) return failed(page, "the Run's changes");
  auto t = taskWithPrompt(page, kDiffPrompt);
  if (!t) return failed(page, "the task");
  std::string summary;
  if (!changesShown(page, *lastRunWithChanges(*t), summary)) return failed(page, "the Run's changes");
  std::ofstream(notePath(o, "roads-diff-note")) << str(t->find("id")) << "\n" << summary;
  return 0;
}

int diffRestart(PageDriver& page, const ScenarioOptions& o) {
  const auto note = noteLines(o, "roads-diff-note");
  if (note.size() < 4) {
    page.fail("the first run left no note");
    return failed(page, "the note of the first run");
  }
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor("!!document.querySelector('.task[data-task-id] .task-open')", 30'000, "the task in the list") ||
      !page.click(".task[data-task-id] .task-open") ||
      !page.waitFor("document.querySelectorAll('.run [data-file-change]').length === 3", 30'000, "the three changes"))
    return failed(page, "the task after the restart");
  auto t = taskWithPrompt(page, kDiffPrompt);
  if (!t) return failed(page, "the task");
  std::string summary;
  if (!changesShown(page, *lastRunWithChanges(*t), summary)) return failed(page, "the Run's changes after the restart");
  std::string before;
  for (std::size_t i = 1; i < note.size(); ++i) before += note[i] + "\n";
  if (summary != before) {
    page.fail("after the restart the changes read\n" + summary + "before it\n" + before);
    return failed(page, "the Run's changes after the restart");
  }
  // The task's stored record keeps the three changes.
  auto stored = storedTask(note[0]);
  const std::string record = stored ? json::write(*stored) : "";
  for (const char* name : {"large.txt", "picture.bin", "tail.txt"})
    if (record.find(name) == std::string::npos) {
      page.fail("the task's stored record names no change of " + std::string(name) + ": " + record.substr(0, 2000));
      return failed(page, "the stored record");
    }
  if (!filesAsWritten(page, o)) return failed(page, "the files on disk after the restart");
  return 0;
}

// ---- several workspaces, one folder gone between two starts (roads-ws-*) ----
//
//   roads-ws-make   three workspaces, a task run in each
//   roads-ws-gone   the second workspace's folder was renamed before this start (by the driver,
//                   before the application): the page says so in a sentence; its task opens
//                   with its conversation, and a message to it starts nothing, stays in the
//                   composer and is answered in words; the other two workspaces' tasks open
//                   and run
//   roads-ws-back   the folder is back under its name before this start: its task opens with
//                   its conversation and runs again

std::string wsFolder(const ScenarioOptions& o, int n) {
  return n == 1 ? o.workspace : std::filesystem::weakly_canonical(o.workspace + "/../ws-" + std::to_string(n)).string();
}
std::string wsPrompt(int n, const std::string& when) { return "roads-ws: workspace " + std::to_string(n) + " " + when; }

// Opens the workspace's task whose conversation holds the text.
bool openTaskHolding(PageDriver& page, const std::string& folder, const std::string& text) {
  if (!chooseWorkspace(page, folder)) return false;
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task list of " + folder)) return false;
  const auto count = page.eval("document.querySelectorAll('[data-task-id] .task-open').length");
  for (int i = 0; count && i < std::stoi(*count); ++i) {
    (void)page.eval("document.querySelectorAll('[data-task-id] .task-open')[" + std::to_string(i) + "].click(), true");
    if (page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes(" +
                         jsString(text) + ")",
                     5'000, "the task of \"" + text + "\""))
      return true;
  }
  page.fail("no task of " + folder + " holds \"" + text + "\" (the page shows: " + page.text(".main").value_or("").substr(0, 1000) + ")");
  return false;
}

int wsMake(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  for (int n = 1; n <= 3; ++n) {
    std::filesystem::create_directories(wsFolder(o, n));
    std::ofstream(wsFolder(o, n) + "/readme.txt") << "workspace " << n << "\n";
    if (!newTaskSending(page, wsFolder(o, n), wsPrompt(n, "first"), sendHere) || lastOutcomeWord(page) != "completed")
      return failed(page, "the task of workspace " + std::to_string(n));
  }
  return 0;
}

// What the page says of the workspace whose folder is gone: the texts next to its entry, and
// any banner or note of the page naming it.
std::string saidOfWorkspace(PageDriver& page, const std::string& folder) {
  return stringValue(page.eval("(() => { const b = [...document.querySelectorAll('[data-workspace-id]')].find(e => e.title === " +
                               jsString(folder) + "); const n = b && b.parentElement.querySelector('.note');"
                               " return b ? (n ? n.textContent : '') : '(not listed)'; })()"))
      .value_or("");
}

int wsGone(PageDriver& page, const ScenarioOptions& o) {
  if (std::filesystem::exists(wsFolder(o, 2))) {
    page.fail("the second workspace's folder is still there");
    return failed(page, "the folder gone");
  }
  page.pump(2000);
  const std::string said = saidOfWorkspace(page, wsFolder(o, 2));
  std::printf("workbench-driver: the gone workspace's entry reads \"%s\"\n", said.c_str());
  // Its task is still known, with its first message.
  if (!taskWithPrompt(page, wsPrompt(2, "first"))) return failed(page, "the gone workspace's task");
  // Its task opens with its conversation; a message sent to it is refused in words and stays.
  if (!openTaskHolding(page, wsFolder(o, 2), wsPrompt(2, "first"))) return failed(page, "the gone workspace's task");
  if (!page.type("textarea[data-input=prompt]", wsPrompt(2, "while it is gone"))) return failed(page, "the prompt");
  page.pump(500);
  {
    const std::size_t runs = outcomeCount(page);
    if (page.eval("!document.querySelector('[data-action=send]').disabled").value_or("") == "true") (void)page.click("[data-action=send]");
    page.pump(3000);
    const std::string why =
        stringValue(page.eval("[...document.querySelectorAll('.composer .note, .composer .reason')].map(e => e.textContent.trim()).filter(t => t).join(' ')"))
            .value_or("");
    const std::string kept = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("");
    std::printf("workbench-driver: the gone workspace's task says \"%s\"\n", why.c_str());
    if (outcomeCount(page) != runs || kept != wsPrompt(2, "while it is gone") || !readsAsSentence(why)) {
      page.fail("a message to the gone workspace's task: " + std::to_string(outcomeCount(page) - runs) + " new Runs, the prompt reads \"" +
                kept + "\", the composer says \"" + why + "\"");
      return failed(page, "the gone workspace's task");
    }
  }
  // The other workspaces' tasks open and run.
  for (int n : {1, 3}) {
    if (!openTaskHolding(page, wsFolder(o, n), wsPrompt(n, "first")) || !sendHere(page, wsPrompt(n, "while 2 is gone")) ||
        lastOutcomeWord(page) != "completed")
      return failed(page, "the task of workspace " + std::to_string(n) + " while the second is gone");
  }
  // The gone workspace's entry says in a sentence that its folder is missing.
  if (!readsAsSentence(said) || said.find("folder") == std::string::npos) {
    page.fail("the page says of the workspace whose folder is gone only \"" + said + "\"");
    return failed(page, "the gone workspace");
  }
  return 0;
}

int wsBack(PageDriver& page, const ScenarioOptions& o) {
  if (const std::string said = saidOfWorkspace(page, wsFolder(o, 2)); !said.empty()) {
    page.fail("the workspace whose folder is back reads \"" + said + "\"");
    return failed(page, "the workspace back");
  }
  if (!openTaskHolding(page, wsFolder(o, 2), wsPrompt(2, "first")) || !sendHere(page, wsPrompt(2, "after it came back")) ||
      lastOutcomeWord(page) != "completed")
    return failed(page, "the second workspace's task after its folder came back");
  for (int n : {1, 3})
    if (!openTaskHolding(page, wsFolder(o, n), wsPrompt(n, "while 2 is gone"))) return failed(page, "the other workspaces' tasks");
  return 0;
}
}  // namespace

int roadsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "roads-mcp-three") status = mcpThree(page, o);
  if (o.scenario == "roads-mcp-three-again") status = mcpThreeAgain(page, o);
  if (o.scenario == "roads-mcp-silent") status = mcpSilent(page, o);
  if (o.scenario == "roads-mcp-silent-again") status = mcpSilentAgain(page, o);
  if (o.scenario == "roads-diff-write") status = diffWrite(page, o);
  if (o.scenario == "roads-diff-restart") status = diffRestart(page, o);
  if (o.scenario == "roads-ws-make") status = wsMake(page, o);
  if (o.scenario == "roads-ws-gone") status = wsGone(page, o);
  if (o.scenario == "roads-ws-back") status = wsBack(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
