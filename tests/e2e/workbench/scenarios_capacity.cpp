// Scenarios "capacity-...": the walls a user meets, through the page.
//
//   capacity-turns        one task driven through the composer to its sixteen Runs: the composer
//                         counts the turns from the thirteenth on ("15 of 16 turns"), and at the
//                         sixteenth takes no further turn and says so in words; a seventeenth
//                         asked for through the page's bridge object, as any page script could,
//                         is refused with "capacity_reached", reaches no provider and leaves the
//                         sixteen Runs as they were; a new task started from the page goes on
//   capacity-turns-after  after a restart: the task is back with its sixteen Runs, the first
//                         one included, and its composer still says it holds sixteen turns
#include <cstdlib>
#include <string>

#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

namespace {

namespace json = platform::json;

constexpr int kTurns = 16;
constexpr const char* kTurnWords = "This task holds 16 turns; start a new task to go on.";

std::string turnPrompt(int n) { return "Turn " + std::to_string(n) + " of the capacity task"; }

const json::Value::Array* tasksOf(const json::Value& snapshot) {
  const json::Value* tasks = snapshot.find("tasks");
  return tasks != nullptr ? tasks->asArray() : nullptr;
}

const json::Value::Array* runsOf(const json::Value& task) {
  const json::Value* runs = task.find("runs");
  return runs != nullptr ? runs->asArray() : nullptr;
}

int countOf(PageDriver& page, const std::string& selector) {
  return std::atoi(page.eval("document.querySelectorAll(" + jsString(selector) + ").length").value_or("0").c_str());
}

// What the composer says about Send and the turns (for failure messages and the checks).
std::string sendWords(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('[data-unavailable-for=\"composer.send\"], "
                               "[data-reason-for=\"composer.send\"]')].map(e => e.textContent).join(' ')"))
      .value_or("");
}
std::string turnsShown(PageDriver& page) {
  return stringValue(page.eval("(document.querySelector('[data-task-turns]') || {}).textContent || ''")).value_or("");
}

// The open task's next turn through the composer: typed, sent once Send is enabled, until the
// conversation shows `n` Runs, the last one completed.
bool sendTurn(PageDriver& page, int n) {
  if (!page.type("textarea[data-input=prompt]", turnPrompt(n))) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled")) {
    page.fail(page.failure() + " (the composer says \"" + sendWords(page) + "\")");
    return false;
  }
  const std::string runs = "document.querySelectorAll('.run[data-run-id]')";
  const std::string last = runs + "[" + runs + ".length - 1]";
  if (!pressSendUntilTaken(page, runs + ".length === " + std::to_string(n), "Run " + std::to_string(n) + " in the conversation")) {
    page.fail(page.failure() + " (the composer says \"" + sendWords(page) + "\")");
    return false;
  }
  if (!page.waitFor(runs + ".length === " + std::to_string(n) + " && !!" + last + ".querySelector('.outcome')", 60'000,
                    "Run " + std::to_string(n) + "'s outcome")) {
    page.fail(page.failure() + " (the composer says \"" + sendWords(page) + "\")");
    return false;
  }
  auto outcome = stringValue(page.eval(last + ".querySelector('.outcome').dataset.outcome"));
  if (outcome.value_or("") != "completed") {
    page.fail("Run " + std::to_string(n) + " ended " + outcome.value_or("?"));
    return false;
  }
  return true;
}

// The composer of a task at its limit: the count, Send closed, the sentence.
bool atTheWall(PageDriver& page) {
  if (!page.type("textarea[data-input=prompt]", turnPrompt(kTurns + 1))) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]').disabled && "
                    "(document.querySelector('[data-task-turns]') || {}).textContent === '16 of 16 turns'",
                    10'000, "Send closed at sixteen turns")) {
    page.fail(page.failure() + " (the composer shows \"" + turnsShown(page) + "\" and says \"" + sendWords(page) + "\")");
    return false;
  }
  if (sendWords(page) != kTurnWords) {
    page.fail("the composer says \"" + sendWords(page) + "\"");
    return false;
  }
  return true;
}

// The task of sixteen Runs in the snapshot, each completed, Run 1 holding the first prompt.
const json::Value* sixteenRunTask(PageDriver& page, const json::Value& snapshot) {
  const json::Value::Array* tasks = tasksOf(snapshot);
  const json::Value* found = nullptr;
  for (std::size_t i = 0; tasks != nullptr && i < tasks->size(); ++i) {
    const json::Value::Array* runs = runsOf((*tasks)[i]);
    if (runs != nullptr && runs->size() >= static_cast<std::size_t>(kTurns)) found = &(*tasks)[i];
  }
  if (found == nullptr) {
    page.fail("no task of the snapshot holds sixteen Runs");
    return nullptr;
  }
  const json::Value::Array& runs = *runsOf(*found);
  if (runs.size() != static_cast<std::size_t>(kTurns)) {
    page.fail("the task holds " + std::to_string(runs.size()) + " Runs");
    return nullptr;
  }
  bool first = false;
  for (const json::Value& r : runs) {
    if (str(r.find("phase")) != "completed") {
      page.fail("Run " + str(r.find("id")) + " reads " + str(r.find("phase")));
      return nullptr;
    }
    const json::Value* input = r.find("input");
    const std::string text = input != nullptr ? str(input->find("text")) : "";
    if (text == turnPrompt(kTurns + 1)) {
      page.fail("the task holds the refused turn");
      return nullptr;
    }
    first = first || (str(r.find("id")) == "1" && text == turnPrompt(1));
  }
  if (!first) {
    page.fail("the task's first Run is gone");
    return nullptr;
  }
  return found;
}

int turns(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
  if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer")) return failed(page, "the composer");
  if (!sendTurn(page, 1)) return failed(page, "the first turn");
  if (!page.waitFor("!!document.querySelector('.task.selected')", 30'000, "the new task selected")) return failed(page, "the task");
  for (int n = 2; n <= kTurns; ++n) {
    if (!sendTurn(page, n)) return failed(page, "turn " + std::to_string(n));
    // The count shows from the thirteenth turn on, before the wall.
    const std::string want = n >= 13 ? std::to_string(n) + " of 16 turns" : "";
    if (!page.waitFor("((document.querySelector('[data-task-turns]') || {}).textContent || '') === " + jsString(want), 10'000,
                      "the composer's count after turn " + std::to_string(n))) {
      page.fail(page.failure() + " (it shows \"" + turnsShown(page) + "\")");
      return failed(page, "the turns count");
    }
  }
  if (!atTheWall(page)) return failed(page, "the sixteenth turn");

  // The seventeenth through the page's bridge object: refused, and nothing reaches the provider.
  auto before = pullSnapshot(page);
  if (!before) return failed(page, "the snapshot");
  const json::Value* task = sixteenRunTask(page, *before);
  if (task == nullptr) return failed(page, "the sixteen Runs");
  const std::string taskId = str(task->find("id"));
  const std::string epoch = str(task->find("binding") != nullptr ? task->find("binding")->find("epoch") : nullptr);
  json::Value input = json::Value::object();
  input.set("kind", json::Value(std::string("text"))).set("text", json::Value(turnPrompt(kTurns + 1)));
  json::Value payload = json::Value::object();
  payload.set("taskId", json::Value(taskId)).set("expectedBindingEpoch", json::Value(epoch)).set("input", std::move(input));
  auto reply = page.invoke("orvane.tasks.run", json::write(payload));
  auto answer = json::parse(reply.value_or(""));
  if (!answer || answer->find("accepted") == nullptr || answer->find("accepted")->asBool() != false ||
      str(answer->find("reason")) != "capacity_reached") {
    page.fail("the seventeenth turn was answered " + reply.value_or("nothing"));
    return failed(page, "the seventeenth turn");
  }
  page.pump(1'000);
  auto after = pullSnapshot(page);
  if (!after || sixteenRunTask(page, *after) == nullptr) return failed(page, "the sixteen Runs after the refusal");
  const std::string log = requestLog(o);
  if (log.find(turnPrompt(kTurns)) == std::string::npos || log.find(turnPrompt(kTurns + 1)) != std::string::npos) {
    page.fail("the provider's log does not hold turn 16 alone");
    return failed(page, "the provider's requests");
  }
  if (!atTheWall(page)) return failed(page, "the composer after the refusal");

  // A new task goes on.
  if (!page.click("[data-action=new-task]")) return failed(page, "the second task");
  if (!page.waitFor("!document.querySelector('.task.selected') && !!document.querySelector('[data-action=send]')", 10'000,
                    "the new task's composer"))
    return failed(page, "the second task");
  if (!sendTurn(page, 1)) return failed(page, "the second task's first turn");
  if (!page.waitFor("(document.querySelector('[data-task-places]') || {}).textContent === '2 of 50 task places used'", 10'000,
                    "two task places used"))
    return failed(page, "the task places");
  if (countOf(page, "[data-task-turns]") != 0) {
    page.fail("the new task's composer counts \"" + turnsShown(page) + "\"");
    return failed(page, "the second task");
  }
  return 0;
}

int turnsAfter(PageDriver& page, const ScenarioOptions& o) {
  auto s = waitForSnapshot(page, [](const json::Value& v) {
    const json::Value::Array* tasks = tasksOf(v);
    return tasks != nullptr && tasks->size() == 2;
  }, "the two tasks after the restart");
  if (!s) return failed(page, "the tasks after the restart");
  const json::Value* task = sixteenRunTask(page, *s);
  if (task == nullptr) return failed(page, "the sixteen Runs after the restart");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  const std::string row = "[data-task-id=" + jsString(str(task->find("id"))) + "] .task-open";
  if (!page.waitFor("!!document.querySelector(" + jsString(row) + ")", 30'000, "the task in the list") || !page.click(row))
    return failed(page, "opening the task");
  if (!page.waitFor("document.querySelectorAll('.run[data-run-id]').length === 16", 30'000, "the sixteen Runs shown"))
    return failed(page, "the conversation");
  if (!atTheWall(page)) return failed(page, "the task's composer after the restart");
  return 0;
}

}  // namespace

int capacityScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "capacity-turns") status = turns(page, o);
  else if (o.scenario == "capacity-turns-after") status = turnsAfter(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
