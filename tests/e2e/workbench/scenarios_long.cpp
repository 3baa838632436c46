// Scenarios "long-...": long use: tasks going on after a restart, many tasks, child processes, failed Runs.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

// The child-process and failed-Run scenarios.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace orvane_e2e {

// ---- Child processes and failed Runs: long-zombies, long-failure-* ----
//
//   long-zombies        one task whose Run makes twenty Bash calls (python3 each; five per turn,
//                       as a Run has 16 turns), each allowed once; afterwards the application
//                       (this process) has no zombie child
//   long-failure        a Run the provider fails with 500 (retried once, the page shows why and
//                       the attempt while it waits), one whose stream is cut, and one the
//                       provider never answers (a 5 s head idle limit, tried twice): each says
//                       why under its outcome, in the page and in the snapshot's terminal
//   long-failure-again  after a restart: the three tasks still say why (the Run record kept it)
namespace children {

namespace cjson = platform::json;

// The children of this process (the application runs in it) that are zombies: "pid name" each.
std::vector<std::string> zombieChildren() {
  std::vector<std::string> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, parent;
    if (!(rest >> state >> parent) || parent != self || state != "Z") continue;
    out.push_back(name + " " + line.substr(open, close - open + 1));
  }
  return out;
}

// The Run whose input text holds the prompt, from a pulled snapshot.
const cjson::Value* runWithPrompt(const cjson::Value& snapshot, const std::string& prompt) {
  const cjson::Value* tasks = snapshot.find("tasks");
  if (tasks == nullptr || tasks->asArray() == nullptr) return nullptr;
  for (const cjson::Value& t : *tasks->asArray()) {
    const cjson::Value* runs = t.find("runs");
    if (runs == nullptr || runs->asArray() == nullptr) continue;
    for (const cjson::Value& r : *runs->asArray()) {
      const cjson::Value* input = r.find("input");
      if (input != nullptr && str(input->find("text")).find(prompt) != std::string::npos) return &r;
    }
  }
  return nullptr;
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

bool waitForOutcome(PageDriver& page) {
  if (page.waitFor("document.querySelector('.run[data-run-phase] .outcome')", 120'000, "the Run's outcome")) return true;
  page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("") + ")");
  return false;
}

int zombies(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const std::string prompt = "Run the twenty zombie steps, five commands a turn.";
  if (!runAllowingOnce(page, o, prompt)) return failed(page, "the Run");
  auto snapshot = pullSnapshot(page);
  if (!snapshot) return failed(page, "the snapshot");
  const cjson::Value* run = runWithPrompt(*snapshot, prompt);
  const cjson::Value* tools = run != nullptr ? run->find("tools") : nullptr;
  const std::size_t calls = tools != nullptr && tools->asArray() != nullptr ? tools->asArray()->size() : 0;
  const cjson::Value* terminal = run != nullptr ? run->find("terminal") : nullptr;
  if (calls != 20 || terminal == nullptr || str(terminal->find("outcome")) != "completed") {
    page.fail("the Run made " + std::to_string(calls) + " tool calls and ended " +
              (terminal != nullptr ? str(terminal->find("outcome")) : std::string("without an outcome")));
    return failed(page, "twenty Bash calls");
  }
  if (requestLog(o).find("zombie-step-20") == std::string::npos) {
    page.fail("the provider never saw the twentieth step's output");
    return failed(page, "twenty Bash calls");
  }
  // Every call has ended; what is left of them must be reaped. The wait is for the event (no
  // zombie), bounded only so that a fault ends the test.
  std::vector<std::string> left = zombieChildren();
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    page.pump(200);
    left = zombieChildren();
  }
  if (!left.empty()) {
    std::string names;
    for (const std::string& z : left) names += " [" + z + "]";
    page.fail(std::to_string(left.size()) + " zombie children after twenty Bash calls:" + names);
    return failed(page, "no zombie children");
  }
  std::printf("workbench-driver: twenty Bash calls left no zombie child\n");
  return 0;
}

constexpr const char* kServerError = "The provider answered 500: Internal server error";
constexpr const char* kCutStream = "The connection closed in the middle of the answer";
constexpr const char* kNoAnswer = "No answer for 5 s";

// The finished Run says why under its outcome, and the snapshot's terminal carries the words.
bool failureShown(PageDriver& page, const std::string& words, const std::string& prompt) {
  if (!page.waitFor("(document.querySelector('.run .failure-reason') || {textContent: ''}).textContent.includes(" +
                        jsString(words) + ")",
                    30'000, "the words \"" + words + "\" under the Run's outcome")) {
    page.fail(page.failure() + " (the Run shows: " + page.text(".run").value_or("") + ")");
    return false;
  }
  auto snapshot = pullSnapshot(page);
  if (!snapshot) return false;
  const cjson::Value* run = runWithPrompt(*snapshot, prompt);
  const cjson::Value* terminal = run != nullptr ? run->find("terminal") : nullptr;
  if (terminal == nullptr || str(terminal->find("outcome")) != "failed" ||
      str(terminal->find("cause")) != "provider_failure" || str(terminal->find("diagnosticDisposition")) != "shown" ||
      str(terminal->find("diagnostic")).find(words) != 0) {
    page.fail("the snapshot's terminal is not a provider failure that says \"" + words + "\"");
    return false;
  }
  return true;
}

int failures(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const std::string serverPrompt = "Fail with a server error, please.", cutPrompt = "Fail with a cut stream, please.";
  if (!sendInNewTask(page, o, serverPrompt)) return failed(page, "the first task");
  // The second attempt's answer is held back: meanwhile the page says which attempt runs.
  if (!page.waitFor("(document.querySelector('.run.live .activity') || {textContent: ''}).textContent.includes('attempt 1 of 2') && "
                    "document.querySelector('.run.live .activity').textContent.includes('The provider answered 500')",
                    60'000, "the retry's attempt count")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".run").value_or("") + ")");
    return failed(page, "retrying");
  }
  if (!waitForOutcome(page) || !failureShown(page, kServerError, serverPrompt)) return failed(page, "the server error");
  if (!sendInNewTask(page, o, cutPrompt)) return failed(page, "the second task");
  if (!page.waitFor("document.querySelectorAll('[data-task-id]').length >= 2 && "
                    "(document.querySelector('.run .failure-reason') || {textContent: ''}).textContent.includes(" +
                        jsString(kCutStream) + ")",
                    60'000, "the cut stream's words")) {
    page.fail(page.failure() + " (the Run shows: " + page.text(".run").value_or("") + ")");
    return failed(page, "the cut stream");
  }
  if (!failureShown(page, kCutStream, cutPrompt)) return failed(page, "the cut stream");
  // No head within the idle limit: the page says so and which attempt it was, while it retries
  // and at the end.
  const std::string silentPrompt = "Fail with no answer, please.";
  if (!sendInNewTask(page, o, silentPrompt)) return failed(page, "the third task");
  if (!page.waitFor("(document.querySelector('.run.live .activity') || {textContent: ''}).textContent.includes('attempt 1 of 2') && "
                    "document.querySelector('.run.live .activity').textContent.includes(" + jsString(kNoAnswer) + ")",
                    60'000, "the silent provider's retry")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".run").value_or("") + ")");
    return failed(page, "retrying a silent provider");
  }
  if (!page.waitFor("(document.querySelector('.run .failure-reason') || {textContent: ''}).textContent.includes(" +
                        jsString(kNoAnswer) + ") && document.querySelector('.run .failure-reason').textContent.includes('attempt 2 of 2')",
                    60'000, "the silent provider's words")) {
    page.fail(page.failure() + " (the Run shows: " + page.text(".run").value_or("") + ")");
    return failed(page, "the silent provider");
  }
  if (!failureShown(page, kNoAnswer, silentPrompt)) return failed(page, "the silent provider");
  std::printf("workbench-driver: the failed Runs said why\n");
  return 0;
}

// After a restart each task still says why its Run failed, from the history store.
int failuresAgain(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page after a restart");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace after a restart");
  if (!page.waitFor("document.querySelectorAll('[data-task-id] .task-open').length === 3", 30'000, "the three tasks"))
    return failed(page, "the task list");
  std::string seen, last;
  for (int i = 0; i < 3; ++i) {
    if (!page.eval("document.querySelectorAll('[data-task-id] .task-open')[" + std::to_string(i) + "].click(), true"))
      return failed(page, "opening a task");
    // The task's words, once the page shows them in place of the previous task's.
    const std::string shown = "(document.querySelector('.run .failure-reason') || {textContent: ''}).textContent";
    if (!page.waitFor(shown + " !== '' && " + shown + " !== " + jsString(last), 30'000, "a failed Run's words"))
      return failed(page, "the words after a restart");
    last = page.text(".run .failure-reason").value_or("");
    seen += last + "\n";
  }
  if (seen.find(kServerError) == std::string::npos || seen.find(kCutStream) == std::string::npos ||
      seen.find(kNoAnswer) == std::string::npos) {
    page.fail("after a restart the tasks say: " + seen);
    return failed(page, "the words after a restart");
  }
  std::printf("workbench-driver: the failed Runs still say why after a restart\n");
  return 0;
}

int run(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "long-zombies") return zombies(page, o);
  if (o.scenario == "long-failure") return failures(page, o);
  if (o.scenario == "long-failure-again") return failuresAgain(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace children

int longUseScenario(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "long-zombies" || o.scenario.starts_with("long-failure")) return children::run(page, o);
  (void)page;
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
