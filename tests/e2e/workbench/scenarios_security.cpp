// Scenarios "security-...": secrets, staged files, hostile page input.
//
//   security-secrets          a stdio MCP server's secret set on the MCP page, then a Run whose
//                             answer echoes it and the provider key: neither is in the page, the
//                             snapshot, or any file of the state root (history, checkpoints)
//   security-secrets-restart  after a restart: still nowhere, and the task goes on from its
//                             checkpoint (the masked image still restores); the next request to
//                             the model holds neither secret
//   security-oversized-send   a request over the bridge's 1 MiB: the promise is rejected, and
//                             the composer says why when a prompt that large is sent
//   security-deep-markdown    an answer of 10,000 nested quotes and list items: the window still
//                             shows the task and its answer
//   security-large-answer     a 5 MB answer in 5,000 deltas: the Run completes, the text that
//                             fits is kept and the page shows where and why it was cut
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

// From scenarios.cpp.
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);

namespace {

namespace json = platform::json;

constexpr const char* kMcpToken = "mcp-e2e-token-5d2c7a19";
constexpr const char* kProviderKey = "not-a-real-key";  // the key seedModels gives the fake provider
constexpr const char* kOwnKey = "sk-e2e-security-own-key";

std::string sessionRoot(const ScenarioOptions& o) { return o.workspace + "/.."; }

// The files under the state folders that hold the text.
std::vector<std::string> filesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (readFile(it->path().string()).find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

std::vector<std::string> checkpointFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".ckpt") found.push_back(it->path().string());
  }
  return found;
}

// Neither secret in the document, the fields or the page's storage, nor in a pulled snapshot.
bool secretsNowhereInThePage(PageDriver& page) {
  for (const char* secret : {kMcpToken, kProviderKey}) {
    auto v = page.eval("(() => { const k = " + jsString(secret) + ";"
                       " const fields = [...document.querySelectorAll('input, textarea')].some(e => e.value.includes(k));"
                       " const storage = JSON.stringify({...localStorage}) + JSON.stringify({...sessionStorage});"
                       " return !fields && !document.documentElement.outerHTML.includes(k) && !storage.includes(k); })()");
    if (!v || *v != "true") {
      page.fail(std::string("the page shows ") + secret);
      return false;
    }
    auto snapshot = page.workbenchSnapshot();
    if (!snapshot) return false;
    if (snapshot->find(secret) != std::string::npos) {
      page.fail(std::string("the snapshot holds ") + secret);
      return false;
    }
  }
  return true;
}

bool secretsNowhereInTheStateRoot(PageDriver& page, const ScenarioOptions& o) {
  const std::string data = sessionRoot(o) + "/data";
  for (const char* secret : {kMcpToken, kProviderKey}) {
    const std::vector<std::string> files = filesHolding(data, secret);
    if (!files.empty()) {
      std::string list;
      for (const std::string& f : files) list += " " + f.substr(data.size());
      page.fail(std::string(secret) + " is in the state root:" + list);
      return false;
    }
  }
  return true;
}

// The stdio server with an API_TOKEN secret slot, its secret set through the page.
bool mcpSecretThroughThePage(PageDriver& page) {
  if (!openSettings(page, "mcp")) return false;
  const std::string m = "[data-form='mcp.createStdio']";
  if (!page.fill(m + " [name=displayName]", "Secret holder") || !page.fill(m + " [name=command]", "/usr/bin/true") ||
      !page.fill(m + " [name=arguments]", "") || !page.fill(m + " [name=timeoutMs]", "1000") ||
      !page.fill(m + " [name=environmentNames]", "API_TOKEN") || !page.submit(m))
    return false;
  const std::string find =
      "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'Secret holder')";
  if (!page.waitFor(find, 30'000, "the server with a secret slot")) return false;
  auto id = stringValue(page.eval(find + ".dataset.serverId"));
  if (!id) return false;
  const std::string slot = "[data-server-id='" + *id + "'] [data-slot='API_TOKEN']";
  if (!page.fill(slot + " [name=secret]", kMcpToken) || !page.submit(slot)) return false;
  if (!page.waitFor("document.querySelector(" + jsString(slot + " [data-secret-status]") + ").dataset.secretStatus === 'set'", 30'000,
                    "the server's secret to be set"))
    return false;
  return closeSettings(page);
}

bool completed(PageDriver& page) {
  const std::string outcome =
      stringValue(page.eval("(document.querySelector('.run:last-of-type .outcome') || {dataset: {}}).dataset.outcome || ''")).value_or("");
  if (outcome == "completed") return true;
  page.fail("the Run ended " + (outcome.empty() ? std::string("without an outcome") : outcome) + " (the page shows: " +
            page.text(".main").value_or("").substr(0, 600) + ")");
  return false;
}

int secrets(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!mcpSecretThroughThePage(page)) return failed(page, "the MCP secret");
  if (!runAllowingOnce(page, o, "Echo the secrets, please.")) return failed(page, "the Run");
  if (!completed(page)) return failed(page, "the Run");
  const std::string shown = conversationText(page);
  if (shown.find("The server token is ***") == std::string::npos) {
    page.fail("the answer is not shown masked: " + shown.substr(0, 400));
    return failed(page, "the answer");
  }
  if (!secretsNowhereInThePage(page)) return failed(page, "the page");
  // The checkpoint of the Run and the history are written after it ends.
  const std::string data = sessionRoot(o) + "/data";
  for (int i = 0; i < 300 && checkpointFiles(data).empty(); ++i) page.pump(100);
  if (checkpointFiles(data).empty()) {
    page.fail("no checkpoint was written");
    return failed(page, "the checkpoint");
  }
  if (filesHolding(data, "The server token is ***").empty()) {
    page.fail("no file of the state root holds the masked answer");
    return failed(page, "the history");
  }
  if (!secretsNowhereInTheStateRoot(page, o)) return failed(page, "the state root");
  return 0;
}

int secretsAfterRestart(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!page.waitFor("document.querySelector('[data-task-id]')", 30'000, "the task from the history")) return failed(page, "the history");
  if (!page.click(".task[data-task-id] .task-open")) return failed(page, "the task");
  if (!page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes('The server token is ***')",
                    30'000, "the masked answer"))
    return failed(page, "the conversation");
  if (!secretsNowhereInThePage(page)) return failed(page, "the page");
  // The task's session comes back from its checkpoint, the masked image: on its own, or as the
  // page offers it.
  if (!page.waitFor("document.querySelector('[data-action=restore-checkpoint]') ||"
                    " !document.querySelector('.conversation').textContent.includes('session is not loaded')",
                    30'000, "the checkpoint's restore")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("").substr(0, 600) + ")");
    return failed(page, "the checkpoint");
  }
  if (page.eval("!!document.querySelector('[data-action=restore-checkpoint]')").value_or("") == "true" &&
      (!page.click("[data-action=restore-checkpoint]") ||
       !page.waitFor("document.querySelector('[data-action=confirm-restore]')", 10'000, "the restore's confirmation") ||
       !page.click("[data-action=confirm-restore]")))
    return failed(page, "the restore");
  if (!page.waitFor("!document.querySelector('[data-action=restore-checkpoint]') && !document.querySelector('[data-confirm=restore-checkpoint]')"
                    " && !document.querySelector('.conversation').textContent.includes('Restoring from the checkpoint')",
                    60'000, "the session restored from the checkpoint")) {
    page.fail(page.failure() + " (the reasons shown: " +
              stringValue(page.eval("[...document.querySelectorAll('[data-reason-for]')].map(e => e.dataset.reasonFor + '=' + e.textContent).join('; ')"))
                  .value_or("") +
              ")");
    return failed(page, "the restore");
  }
  const std::size_t before = requestLog(o).size();
  if (!page.waitFor("document.querySelector('textarea[data-input=prompt]')", 10'000, "the composer")) return failed(page, "the composer");
  if (!page.type("textarea[data-input=prompt]", "Hello again, please.") ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 60'000, "Send to be enabled") ||
      !page.click("[data-action=send]")) {
    page.fail(page.failure() + " (the composer says: " +
              stringValue(page.eval("(document.querySelector('[data-unavailable-for]') || {dataset: {}}).dataset.reason || ''")).value_or("") +
              "; the page shows: " + page.text(".main").value_or("").substr(0, 600) + ")");
    return failed(page, "the next message");
  }
  if (!page.waitFor("document.querySelector('.conversation').textContent.includes('Hello again from the restored session.')", 60'000,
                    "the answer of the restored session")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("").substr(0, 600) + ")");
    return failed(page, "the restored session");
  }
  const std::string next = requestLog(o).substr(before);
  if (next.find("Hello again, please.") == std::string::npos) {
    page.fail("the next request is not in the provider's log");
    return failed(page, "the next request");
  }
  if (next.find(kMcpToken) != std::string::npos || next.find("The server token is ***") == std::string::npos) {
    page.fail("the next request does not carry the masked answer");
    return failed(page, "the next request");
  }
  if (!secretsNowhereInThePage(page) || !secretsNowhereInTheStateRoot(page, o)) return failed(page, "the secrets");
  return 0;
}

int oversizedSend(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  // A request of more than 1 MiB straight through the page's bridge object: rejected, not lost.
  json::Value payload = json::Value::object();
  payload.set("text", json::Value(std::string(1'100'000, 'p')));
  auto reply = page.invoke("orvane.tasks.queueInput", json::write(payload), 30'000);
  if (!reply) return failed(page, "the oversized request (no answer)");
  if (reply->empty() || reply->front() != '!' || reply->find("too large") == std::string::npos) {
    page.fail("the oversized request was answered " + reply->substr(0, 200));
    return failed(page, "the oversized request");
  }
  // A prompt that large sent from the composer: the composer says why it was not sent.
  if (!seedModels(page, o) || !chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('textarea[data-input=prompt]')", 10'000, "the composer"))
    return failed(page, "the composer");
  if (!page.fill("textarea[data-input=prompt]", std::string(1'100'000, 'q')) ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]"))
    return failed(page, "sending");
  if (!page.waitFor("(document.querySelector(\"[data-reason-for='composer.send']\") || {textContent: ''}).textContent.includes('too large')",
                    30'000, "the composer's reason")) {
    page.fail(page.failure() + " (the composer says: " + page.text("[data-reason-for='composer.send']").value_or("nothing") + ")");
    return failed(page, "the composer's reason");
  }
  return 0;
}

// A Run against a fake provider of the scenario's own, whose answer is `answer`.
bool runOwnAnswer(PageDriver& page, const ScenarioOptions& o, OwnProvider& provider, const std::string& placeholder,
                  const std::string& answer, const std::string& name, const std::string& prompt) {
  if (!provider.start(page, o, placeholder, answer)) return false;
  if (!providerOnThePage(page, name, provider.endpoint, kOwnKey)) return false;
  if (!closeSettings(page)) return false;
  return runAllowingOnce(page, o, prompt);
}

int deepMarkdown(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "> ";
  deep += "quote bottom\\n\\n";
  for (int i = 0; i < 10'000; ++i) deep += "- ";
  deep += "list bottom";
  OwnProvider provider;
  if (!runOwnAnswer(page, o, provider, "DEEP_NESTING_PLACEHOLDER", deep, "Deep provider", "Quote deeply, please."))
    return failed(page, "the Run");
  if (!completed(page)) return failed(page, "the Run");
  // The window still shows the task, its conversation and the answer's text.
  if (!page.waitFor("document.querySelector('.app .conversation .run .assistant') &&"
                    " document.querySelector('.conversation').textContent.includes('quote bottom') &&"
                    " document.querySelector('.conversation').textContent.includes('list bottom') &&"
                    " document.querySelector('.task.selected')",
                    30'000, "the task and its answer")) {
    page.fail(page.failure() + " (the body holds " + page.eval("document.body.innerHTML.length").value_or("?") + " characters)");
    return failed(page, "the window");
  }
  // Opened again, the task shows again.
  auto id = stringValue(page.eval("document.querySelector('.task.selected').dataset.taskId"));
  if (!id || !page.click("[data-action=new-task]") ||
      !page.waitFor("!document.querySelector('.conversation .run .assistant')", 10'000, "the new task's empty composer") ||
      !page.click(".task[data-task-id='" + *id + "'] .task-open") ||
      !page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes('list bottom')",
                    30'000, "the task opened again"))
    return failed(page, "the task opened again");
  return 0;
}

int largeAnswer(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  // 5 MB of text in 5,000 deltas of 1,000 bytes, as a provider streams a long answer.
  std::string piece;
  while (piece.size() < 1'000) piece += "large answer text ";
  piece.resize(1'000);
  std::string deltas;
  for (int i = 0; i < 5'000; ++i) {
    if (i != 0) deltas += ",";
    deltas += R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
              piece + R"("}}})";
  }
  OwnProvider provider;
  if (!runOwnAnswer(page, o, provider, "\"LARGE_ANSWER_EVENTS\"", deltas, "Large provider", "Answer at length, please."))
    return failed(page, "the Run");
  // The Run keeps within the engine's limits too: it completes, or stops with its reason shown.
  const std::string outcome = stringValue(page.eval("(document.querySelector('.run .outcome') || {dataset: {}}).dataset.outcome || ''")).value_or("");
  if (outcome != "completed" && !(outcome == "stopped" && !page.text(".run .outcome").value_or("").empty())) {
    page.fail("the Run ended " + outcome + ": " + page.text(".run .outcome").value_or(""));
    return failed(page, "the Run");
  }
  std::printf("workbench-driver: the 5 MB answer's Run: %s (%s)\n", outcome.c_str(), page.text(".run .outcome").value_or("").c_str());
  if (!page.waitFor("document.querySelector('.conversation .run .assistant') &&"
                    " document.querySelector('.conversation .run .assistant').textContent.includes('large answer text') &&"
                    " document.querySelector('.conversation .run .assistant').textContent.includes('The answer was cut here')",
                    30'000, "the answer that fits, with its cut mark"))
    return failed(page, "the cut answer");
  return 0;
}

}  // namespace

int securityScenario(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "security-secrets") return secrets(page, o);
  if (o.scenario == "security-secrets-restart") return secretsAfterRestart(page, o);
  if (o.scenario == "security-oversized-send") return oversizedSend(page, o);
  if (o.scenario == "security-deep-markdown") return deepMarkdown(page, o);
  if (o.scenario == "security-large-answer") return largeAnswer(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
