// Scenarios "long-...": long use: tasks going on after a restart, many tasks, child processes, failed Runs.
//
//   long-continue-two         a task with two Runs (text answers of long_continue.json)
//   long-continue-third       after a restart: the task takes a third prompt, whose request to the
//                             provider carries the two earlier turns
//   long-continue-kill        a fourth prompt whose answer never ends; the driver SIGKILLs itself
//                             while the Run streams (registered as "!long-continue-kill")
//   long-continue-after-kill  the cut Run is settled as interrupted, the task takes a fifth prompt
//                             (the earlier turns in its request); then a sixth that never ends,
//                             and the window is closed while it runs
//   long-continue-after-close the Run cut by the close is settled, the task takes a seventh prompt
//   long-fifty-make           fifty tasks made through the page, each with one Run (a Bash call
//                             run with full access and an answer), all completed
//   long-fifty-restart        after a restart: the fifty tasks are back; each can go on, and a
//                             51st is refused with the words of what frees room and leaves no task
//   long-fifty-after          after one more restart: still exactly the fifty tasks
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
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
namespace {

namespace json = platform::json;

std::optional<std::string> longAttribute(PageDriver& page, std::string_view selector, std::string_view name) {
  return stringValue(page.eval("(() => { const e = document.querySelector(" + jsString(selector) +
                               "); return e ? (e.getAttribute(" + jsString(name) + ") ?? '') : null; })()"));
}

int countOf(PageDriver& page, std::string_view selector) {
  auto n = page.eval("document.querySelectorAll(" + jsString(selector) + ").length");
  return n ? std::atoi(n->c_str()) : -1;
}

// The tasks of a snapshot.
const json::Value::Array* tasksOf(const json::Value& snapshot) {
  const json::Value* tasks = snapshot.find("tasks");
  return tasks != nullptr ? tasks->asArray() : nullptr;
}

// Why Send is disabled, as the page and the snapshot say it (for failure messages).
std::string sendState(PageDriver& page) {
  std::string state = "Send says \"" + page.text("[data-unavailable-for='composer.send']").value_or("") +
                      "\"; reason \"" + page.text("[data-reason-for='composer.send']").value_or("") + "\"";
  const std::string failure = page.failure();
  if (auto s = pullSnapshot(page); s && tasksOf(*s) != nullptr) {
    for (const json::Value& t : *tasksOf(*s)) {
      const json::Value* binding = t.find("binding");
      const json::Value* op = t.find("activeOperation");
      state += "; task " + str(t.find("id")) + ": binding " + str(binding != nullptr ? binding->find("availability") : nullptr) +
               ", continuation " + str(t.find("continuationUnavailableReason")) + ", operation " +
               (op != nullptr && op->find("kind") != nullptr ? str(op->find("kind")) : "none");
    }
  }
  page.fail(failure);
  return state;
}

// Opens the first task of the list (the only one of the continue scenarios).
bool openOnlyTask(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task in the list")) return false;
  if (!page.click("[data-task-id] .task-open")) return false;
  return page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer");
}

// One turn of the open task: the prompt typed and sent once Send is enabled, then its Run's
// outcome. `outcome` empty: do not wait for one (the Run goes on).
bool sendTurn(PageDriver& page, const std::string& prompt, const std::string& outcome) {
  const int before = countOf(page, ".run[data-run-id]");
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled")) {
    page.fail(page.failure() + " (" + sendState(page) + ")");
    return false;
  }
  const std::string runs = "document.querySelectorAll('.run[data-run-id]')";
  if (!pressSendUntilTaken(page, runs + ".length > " + std::to_string(before), "the new Run in the conversation")) {
    page.fail(page.failure() + " (" + sendState(page) + ")");
    return false;
  }
  if (outcome.empty()) return true;
  const std::string last = runs + "[" + runs + ".length - 1]";
  if (!page.waitFor("!!" + last + ".querySelector('.outcome')", 60'000, "the Run's outcome")) return false;
  auto got = stringValue(page.eval(last + ".querySelector('.outcome').dataset.outcome"));
  if (got.value_or("") != outcome) {
    page.fail("the Run of \"" + prompt + "\" ended " + got.value_or("?") + ", not " + outcome + " (" +
              stringValue(page.eval(last + ".textContent")).value_or("") + ")");
    return false;
  }
  return true;
}

// The provider saw a request for `prompt` that carries every one of `earlier` (the earlier
// prompts and answers of the task).
bool requestCarries(PageDriver& page, const ScenarioOptions& o, const std::string& prompt,
                    const std::vector<std::string>& earlier) {
  std::istringstream in(requestLog(o));
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    auto doc = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 64});
    if (!doc) continue;
    const std::string body = str(doc->find("body"));
    if (body.find(prompt) == std::string::npos) continue;
    seen = true;
    bool all = true;
    for (const std::string& e : earlier) all = all && body.find(e) != std::string::npos;
    if (all) return true;
  }
  page.fail(seen ? "the request of \"" + prompt + "\" does not carry the task's earlier turns"
                 : "the provider saw no request of \"" + prompt + "\"");
  return false;
}

constexpr const char* kFirst = "First turn: tell me alpha";
constexpr const char* kSecond = "Second turn: then bravo";
constexpr const char* kThird = "Third turn: and now charlie";
constexpr const char* kFourth = "Fourth turn: this one is cut by a kill";
constexpr const char* kFifth = "Fifth turn: after the kill";
constexpr const char* kSixth = "Sixth turn: cut by closing the window";
constexpr const char* kSeventh = "Seventh turn: after the close";

int longContinueScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "long-continue-two") {
    if (!seedModels(page, o)) return failed(page, "seeding the model");
    if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
    if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
    if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer")) return failed(page, "the composer");
    if (!sendTurn(page, kFirst, "completed")) return failed(page, "the first turn");
    if (!sendTurn(page, kSecond, "completed")) return failed(page, "the second turn");
    if (!requestCarries(page, o, kSecond, {kFirst, "First answer: alpha."})) return failed(page, "the second request");
  } else if (o.scenario == "long-continue-third") {
    if (!openOnlyTask(page, o)) return failed(page, "the task after a restart");
    if (!page.waitFor("document.querySelectorAll('.run .outcome').length === 2", 30'000, "the two earlier Runs"))
      return failed(page, "the conversation after a restart");
    if (!sendTurn(page, kThird, "completed")) return failed(page, "the third turn after a restart");
    if (!requestCarries(page, o, kThird, {kFirst, "First answer: alpha.", kSecond, "Second answer: bravo."}))
      return failed(page, "the third request");
  } else if (o.scenario == "long-continue-kill") {
    if (!openOnlyTask(page, o)) return failed(page, "the task after a restart");
    if (!sendTurn(page, kFourth, "")) return failed(page, "the fourth turn");
    if (!page.waitFor("document.querySelector('.conversation').textContent.includes('Fourth answer, partly written')", 60'000,
                      "the fourth answer to stream"))
      return failed(page, "the streaming Run");
    // The Run is streaming and its task saved: cut everything off here.
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
    return 1;
  } else if (o.scenario == "long-continue-after-kill" || o.scenario == "long-continue-after-close") {
    const bool afterKill = o.scenario == "long-continue-after-kill";
    if (!openOnlyTask(page, o)) return failed(page, "the task after a restart");
    const int runs = afterKill ? 4 : 6;
    if (!page.waitFor("document.querySelectorAll('.run .outcome').length === " + std::to_string(runs), 30'000,
                      "every Run settled"))
      return failed(page, "the cut Run");
    auto cut = stringValue(page.eval("[...document.querySelectorAll('.run .outcome')].pop().dataset.outcome"));
    if (cut.value_or("") != "interrupted") {
      page.fail("the cut Run reads " + cut.value_or("?"));
      return failed(page, "the cut Run");
    }
    const std::string next = afterKill ? kFifth : kSeventh;
    if (!sendTurn(page, next, "completed")) return failed(page, "the turn after the cut Run");
    std::vector<std::string> earlier = {kFirst, "First answer: alpha.", kSecond, kThird, "Third answer: continued after the restart."};
    if (!afterKill) earlier.push_back("Fifth answer: going on after the kill.");
    if (!requestCarries(page, o, next, earlier)) return failed(page, "the request after the cut Run");
    if (afterKill) {
      // A Run that is still streaming when the window closes.
      if (!sendTurn(page, kSixth, "")) return failed(page, "the sixth turn");
      if (!page.waitFor("document.querySelector('.conversation').textContent.includes('Sixth answer, still going')", 60'000,
                        "the sixth answer to stream"))
        return failed(page, "the streaming Run");
    }
  } else {
    std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
    return 2;
  }
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("workbench-driver: %s held\n", o.scenario.c_str());
  return 0;
}

// ---- fifty tasks ----

constexpr int kFifty = 50;

std::string fiftyPrompt(int n) { return "Task " + std::to_string(n) + ": what do the notes in notes.txt say about building and testing?"; }

// A new task through the page with full access: its prompt sent, the command that reads notes.txt
// run without asking, until the Run's outcome.
bool playNumberedTask(PageDriver& page, int n) {
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-picker=new-task-approval-mode]')", 10'000, "the new task's composer"))
    return false;
  if (!page.eval("(() => { const s = document.querySelector('[data-picker=new-task-approval-mode]');"
                 " s.value = 'full_access'; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"))
    return false;
  if (!page.waitFor("document.querySelector('[data-picker=new-task-approval-mode]').value === 'full_access'", 10'000,
                    "the new task's approval mode"))
    return false;
  if (!page.type("textarea[data-input=prompt]", fiftyPrompt(n))) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) {
    page.fail(page.failure() + " (" + sendState(page) + ")");
    return false;
  }
  if (!page.click("[data-action=send]")) return false;
  if (!page.waitFor("document.querySelector('.run[data-run-phase] .outcome') || "
                    "document.querySelector('[data-reason-for=\"composer.send\"]')",
                    60'000, "the Run's outcome")) {
    page.fail(page.failure() + " (" + sendState(page) + "; the page shows " + page.text(".main").value_or("") + ")");
    return false;
  }
  auto outcome = longAttribute(page, ".run .outcome", "data-outcome");
  if (outcome.value_or("") != "completed") {
    page.fail("the Run ended " + outcome.value_or("without an outcome") + " (" + sendState(page) + ")");
    return false;
  }
  if (!page.waitFor("document.querySelector('.conversation [data-tool-name=Bash]')", 10'000, "the command in the conversation"))
    return false;
  return true;
}

// Exactly the fifty tasks, each with its one Run completed and a title; the history store ready.
bool fiftyTasksHeld(PageDriver& page) {
  auto s = waitForSnapshot(page, [](const json::Value& v) {
    const json::Value::Array* tasks = tasksOf(v);
    return tasks != nullptr && tasks->size() >= static_cast<std::size_t>(kFifty);
  }, "fifty tasks in the snapshot");
  if (!s) return false;
  const json::Value::Array& tasks = *tasksOf(*s);
  if (tasks.size() != static_cast<std::size_t>(kFifty)) {
    page.fail("the snapshot holds " + std::to_string(tasks.size()) + " tasks");
    return false;
  }
  for (const json::Value& t : tasks) {
    const json::Value* runs = t.find("runs");
    const std::size_t count = runs != nullptr && runs->asArray() != nullptr ? runs->asArray()->size() : 0;
    if (count == 0 || str(t.find("title")).empty()) {
      page.fail("task " + str(t.find("id")) + " has " + std::to_string(count) + " Runs and the title \"" +
                str(t.find("title")) + "\"");
      return false;
    }
  }
  const std::string health = str(s->find("capabilities") != nullptr ? s->find("capabilities")->find("taskHistoryPersistenceHealth") : nullptr);
  if (!health.empty() && health != "ready") {
    page.fail("the task history reads " + health);
    return false;
  }
  return true;
}

int longFiftyScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "long-fifty-make") {
    if (!seedModels(page, o)) return failed(page, "seeding the model");
    if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
    for (int n = 1; n <= kFifty; ++n) {
      if (!playNumberedTask(page, n)) return failed(page, "task " + std::to_string(n) + " of " + std::to_string(kFifty));
    }
    if (!fiftyTasksHeld(page)) return failed(page, "the fifty tasks");
  } else if (o.scenario == "long-fifty-restart") {
    if (!fiftyTasksHeld(page)) return failed(page, "the fifty tasks after a restart");
    if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
    // A restored task goes on: a second turn in the newest one.
    if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task list")) return failed(page, "the task list");
    if (!page.click("[data-task-id] .task-open")) return failed(page, "opening a task");
    if (!page.waitFor("document.querySelectorAll('.run .outcome').length === 1", 30'000, "the task's Run"))
      return failed(page, "the task's Run");
    if (!page.type("textarea[data-input=prompt]", "And once more, what do the notes say?")) return failed(page, "typing");
    if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled")) {
      page.fail(page.failure() + " (" + sendState(page) + ")");
      return failed(page, "a restored task's next turn");
    }
    if (!page.click("[data-action=send]")) return failed(page, "sending");
    // The provider answers at once (the request carries the earlier command's result).
    if (!page.waitFor("document.querySelectorAll('.run .outcome').length === 2",
                      60'000, "the second Run's outcome")) {
      page.fail(page.failure() + " (" + sendState(page) + ")");
      return failed(page, "a restored task's next turn");
    }
    auto second = stringValue(page.eval("[...document.querySelectorAll('.run .outcome')].pop().dataset.outcome"));
    if (second.value_or("") != "completed") {
      page.fail("the second Run ended " + second.value_or("?"));
      return failed(page, "a restored task's next turn");
    }
    // The 51st: refused with the words of what frees room, and no task is left behind.
    if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
    if (!page.waitFor("document.querySelector('textarea[data-input=prompt]')", 10'000, "the composer")) return failed(page, "the composer");
    if (!page.type("textarea[data-input=prompt]", fiftyPrompt(kFifty + 1))) return failed(page, "typing");
    page.pump(500);
    if (page.eval("!document.querySelector('[data-action=send]').disabled").value_or("") == "true") {
      if (!page.click("[data-action=send]")) return failed(page, "sending the 51st");
    }
    const std::string words =
        "[...document.querySelectorAll('[data-reason-for=\"composer.send\"], [data-unavailable-for=\"composer.send\"]')]"
        ".map(e => e.textContent).join(' ')";
    if (!page.waitFor("/archive/i.test(" + words + ") && /delete/i.test(" + words + ")", 30'000,
                      "the words of what frees room")) {
      page.fail(page.failure() + " (the page says: " + stringValue(page.eval(words)).value_or("nothing") + ")");
      return failed(page, "the 51st task");
    }
    page.pump(1'000);
    if (!fiftyTasksHeld(page)) return failed(page, "the tasks after the refused 51st");
    if (page.eval("document.querySelectorAll('[data-task-id]').length").value_or("") != "50") {
      page.fail("the task list shows " + page.eval("document.querySelectorAll('[data-task-id]').length").value_or("?") + " tasks");
      return failed(page, "the task list after the refused 51st");
    }
  } else if (o.scenario == "long-fifty-after") {
    if (!fiftyTasksHeld(page)) return failed(page, "the fifty tasks after another restart");
  } else {
    std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
    return 2;
  }
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("workbench-driver: %s held\n", o.scenario.c_str());
  return 0;
}

}  // namespace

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
  if (o.scenario.starts_with("long-continue-")) return longContinueScenario(page, o);
  if (o.scenario.starts_with("long-fifty-")) return longFiftyScenario(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
