// Scenarios "trips-...": roads a user takes across several turns and starts: two tasks in two
// workspaces each stopped on a permission request, answered one yes and one no, and left waiting
// over a restart; an allowance for the session that stays in its task; a long conversation the provider refuses as too long, compacted from the page
// and continued; files attached beyond the usual (a long text, no extension, an image format the
// model does not take, two files of one name).
#include <algorithm>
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

namespace {

namespace json = platform::json;

const json::Limits kLogLimits{.maxBytes = 64u << 20, .maxDepth = 256};

// ---- the model's requests ----

// The request bodies of the session's provider log that hold the marker anywhere.
std::vector<json::Value> requestsHolding(const ScenarioOptions& o, const std::string& marker) {
  std::vector<json::Value> found;
  std::istringstream in(requestLog(o));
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

struct ToolAnswer {
  bool found = false, isError = false;
  std::string text;
};

// What the model got back for the tool call of that id, in the first request that carries it.
ToolAnswer answerTo(const ScenarioOptions& o, const std::string& callId) {
  for (const json::Value& body : requestsHolding(o, callId)) {
    for (const json::Value& m : *body.find("messages")->asArray()) {
      const json::Value* content = m.find("content");
      if (str(m.find("role")) != "user" || content == nullptr || content->asArray() == nullptr) continue;
      for (const json::Value& block : *content->asArray()) {
        if (str(block.find("type")) != "tool_result" || str(block.find("tool_use_id")) != callId) continue;
        ToolAnswer a;
        a.found = true;
        a.isError = block.find("is_error") != nullptr && block.find("is_error")->asBool() == true;
        const json::Value* c = block.find("content");
        a.text = c == nullptr ? "" : c->isString() ? str(c) : json::write(*c);
        return a;
      }
    }
  }
  return {};
}

// ---- the page ----

std::size_t outcomeCount(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('.run .outcome').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

std::string lastOutcome(PageDriver& page) {
  return stringValue(page.eval("(() => { const all = document.querySelectorAll('.run .outcome');"
                               " return all.length ? all[all.length - 1].dataset.outcome + ' \"' + all[all.length - 1].textContent + '\"' : ''; })()"))
      .value_or("");
}

std::string mainText(PageDriver& page, std::size_t n = 1500) { return page.text(".main").value_or("").substr(0, n); }

// What the composer says: each reason shown beside it, with its code.
std::string composerSays(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('[data-reason-for^=composer]')].map(e => e.dataset.reasonFor + ': ' +"
                               " (e.dataset.reason || '') + ' ' + e.textContent).join(' | ')"))
      .value_or("");
}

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
  page.fail("no task of " + folder + " holds \"" + text + "\" (the page shows: " + mainText(page, 1000) + ")");
  return false;
}

// The prompt typed into the open task and sent; true once the composer has taken it.
bool sendTyped(PageDriver& page, const std::string& prompt) {
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return false;
  if (pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "the prompt \"" + prompt + "\""))
    return true;
  page.fail(page.failure() + " (the composer says \"" + composerSays(page) + "\")");
  return false;
}

// Waits until the open task shows one more Run outcome than `before`, answering each request
// with `answer` (none: a request is a failure).
bool runEnds(PageDriver& page, std::size_t before, const std::string& answer, const std::string& what) {
  for (int i = 0; i < 900; ++i) {
    if (outcomeCount(page) > before) return true;
    if (page.eval("!!document.querySelector('.approval [data-decision]')").value_or("") == "true") {
      if (answer.empty()) {
        page.fail(what + " asked for permission: " + page.text(".approval").value_or(""));
        return false;
      }
      (void)page.eval("(document.querySelector('.approval [data-decision=" + answer + "]') || {click(){}}).click(), true");
    }
    page.pump(100);
  }
  page.fail(what + " has no outcome (the page shows: " + mainText(page, 2000) + ")");
  return false;
}

// ---- two tasks, each stopped on a permission request (trips-pair-*) ----
//
//   trips-pair-answer   a task in each of two workspaces runs a command that waits for
//                       permission, both at once; the first is allowed and the second denied from
//                       the page: the first's file is written, the second's is not, the model
//                       hears the denial as the tool's error, and each Run ends with its answer;
//                       then each task's second command waits for permission as the window closes
//   trips-pair-restart  after the restart neither task waits on a request: each says in words
//                       that its Run was interrupted, neither second command ran, each
//                       conversation shows all it showed before, and each task takes a third
//                       message whose request carries the earlier turns; the record of each
//                       task's answered request reads as it did

std::string pairFolder(const ScenarioOptions& o, char t) {
  return t == 'A' ? o.workspace : std::filesystem::weakly_canonical(o.workspace + "/../trips-b").string();
}
std::string pairPrompt(char t, const std::string& which) { return std::string("trips-pair: ") + t + " " + which; }
std::string pairFile(const ScenarioOptions& o, char t, int n) {
  return pairFolder(o, t) + "/" + static_cast<char>(t - 'A' + 'a') + std::to_string(n) + ".txt";
}
// What each task's conversation showed before the restart, kept beside the workspace.
std::string pairKept(const ScenarioOptions& o, char t) { return o.workspace + "/../trips-pair-" + t + ".txt"; }

// The task of that first prompt in the snapshot, or null.
const json::Value* taskOfPrompt(const json::Value& snapshot, const std::string& prompt) {
  const json::Value* tasks = snapshot.find("tasks");
  if (tasks == nullptr || tasks->asArray() == nullptr) return nullptr;
  for (const json::Value& t : *tasks->asArray())
    if (json::write(t).find(prompt) != std::string::npos) return &t;
  return nullptr;
}

bool waitsOnRequest(const json::Value& snapshot, const std::string& prompt) {
  const json::Value* t = taskOfPrompt(snapshot, prompt);
  return t != nullptr && t->find("pendingUi") != nullptr && !t->find("pendingUi")->isNull();
}

// The task's answered permission requests, as the snapshot writes them.
std::string answeredRequests(const json::Value& snapshot, char t) {
  const json::Value* task = taskOfPrompt(snapshot, pairPrompt(t, "first"));
  const json::Value* h = task != nullptr ? task->find("uiHistory") : nullptr;
  return h != nullptr ? json::write(*h) : "";
}

// Opens the task of that first prompt, answers its waiting request with the decision from the
// card, and waits for its Run to end.
bool answerFromThePage(PageDriver& page, const ScenarioOptions& o, char t, const std::string& decision) {
  if (!openTaskHolding(page, pairFolder(o, t), pairPrompt(t, "first"))) return false;
  if (!page.waitFor("document.querySelector('.approval [data-decision=" + decision + "]')", 30'000,
                    std::string("the request of task ") + t + " with its " + decision)) {
    page.fail(page.failure() + " (the page shows: " + mainText(page) + ")");
    return false;
  }
  const std::size_t before = outcomeCount(page);
  if (!page.click(".approval [data-decision=" + decision + "]")) return false;
  if (!page.waitFor("!document.querySelector('.approval')", 30'000, std::string("task ") + t + "'s answered request to go")) return false;
  return runEnds(page, before, "", std::string("task ") + t + "'s first Run");
}

int pairAnswer(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  std::filesystem::create_directories(pairFolder(o, 'B'));
  // Both tasks wait at once: the second is sent while the first still waits.
  for (char t : {'A', 'B'}) {
    if (!newTaskSending(page, pairFolder(o, t), pairPrompt(t, "first"), sendTyped)) return failed(page, std::string("task ") + t);
    if (!page.waitFor("document.querySelector('.approval [data-decision]')", 60'000, std::string("task ") + t + "'s request")) {
      page.fail(page.failure() + " (the page shows: " + mainText(page) + ")");
      return failed(page, std::string("task ") + t + "'s request");
    }
  }
  if (!waitForSnapshot(page, [](const json::Value& s) {
        return waitsOnRequest(s, pairPrompt('A', "first")) && waitsOnRequest(s, pairPrompt('B', "first"));
      }, "both tasks waiting on their requests"))
    return failed(page, "both requests");
  if (!answerFromThePage(page, o, 'A', "allow_once")) return failed(page, "allowing task A");
  if (!answerFromThePage(page, o, 'B', "deny_once")) return failed(page, "denying task B");
  // The allowed command ran, the denied one did not.
  if (readFile(pairFile(o, 'A', 1)) != "A1" || std::filesystem::exists(pairFile(o, 'B', 1))) {
    page.fail("a1.txt holds \"" + readFile(pairFile(o, 'A', 1)) + "\"; b1.txt " +
              (std::filesystem::exists(pairFile(o, 'B', 1)) ? "exists" : "does not exist"));
    return failed(page, "the files");
  }
  const ToolAnswer allowed = answerTo(o, "toolu_trips_a1"), denied = answerTo(o, "toolu_trips_b1");
  std::printf("workbench-driver: the model heard of the denial: \"%s\"\n", denied.text.substr(0, 300).c_str());
  if (!allowed.found || allowed.isError || !denied.found || !denied.isError) {
    page.fail("the model got for the allowed call " + (allowed.found ? (allowed.isError ? "an error" : "its output") : std::string("nothing")) +
              " and for the denied call " + (denied.found ? (denied.isError ? "an error" : "an output") : std::string("nothing")) +
              ": \"" + denied.text + "\"");
    return failed(page, "what the model heard");
  }
  // Each task's page shows its answer and the Run's end; the denied one shows its command was
  // not run, in words.
  for (char t : {'A', 'B'}) {
    if (!openTaskHolding(page, pairFolder(o, t), pairPrompt(t, "first"))) return failed(page, std::string("task ") + t);
    const std::string text = conversationText(page);
    const std::string answered = std::string("Task ") + t + "'s first command is answered.";
    std::printf("workbench-driver: task %c's first Run ends %s; its tool row reads \"%s\"\n", t, lastOutcome(page).c_str(),
                page.text(".tool").value_or("").c_str());
    if (text.find(answered) == std::string::npos || !lastOutcome(page).starts_with("completed")) {
      page.fail(std::string("task ") + t + " shows: " + text.substr(0, 1500));
      return failed(page, std::string("task ") + t + "'s first Run");
    }
  }
  // Each task's second command waits for permission as the window closes.
  for (char t : {'A', 'B'}) {
    if (!openTaskHolding(page, pairFolder(o, t), pairPrompt(t, "first")) || !sendTyped(page, pairPrompt(t, "second")))
      return failed(page, std::string("task ") + t + "'s second message");
    if (!page.waitFor("document.querySelector('.approval [data-decision]')", 60'000, std::string("task ") + t + "'s second request"))
      return failed(page, std::string("task ") + t + "'s second request");
    std::ofstream(pairKept(o, t)) << conversationText(page);
  }
  auto waiting = waitForSnapshot(page, [](const json::Value& s) {
    return waitsOnRequest(s, pairPrompt('A', "second")) && waitsOnRequest(s, pairPrompt('B', "second"));
  }, "both tasks waiting on their second requests");
  if (!waiting) return failed(page, "both second requests");
  // Each task's record of its answered request: the user's answer, kept for the next start.
  for (char t : {'A', 'B'}) {
    const std::string history = answeredRequests(*waiting, t);
    const std::string state = t == 'A' ? "\"state\":\"allowed_once\"" : "\"state\":\"denied\"";
    if (history.find(state) == std::string::npos || history.find("\"answeredBy\":\"user\"") == std::string::npos) {
      page.fail(std::string("task ") + t + "'s answered requests read " + history);
      return failed(page, "the answered requests");
    }
    std::ofstream(pairKept(o, t) + ".answered") << history;
  }
  return 0;
}

// The texts a conversation showed that it must show again: the prompts and answers of the task.
std::vector<std::string> pairTexts(char t) {
  const std::string T(1, t);
  return {pairPrompt(t, "first"), "Task " + T + "'s first command is answered.", pairPrompt(t, "second"),
          "Task " + T + " writes " + std::string(1, static_cast<char>(t - 'A' + 'a')) + "2.txt."};
}

int pairRestart(PageDriver& page, const ScenarioOptions& o) {
  auto s = waitForSnapshot(page, [](const json::Value& v) {
    return taskOfPrompt(v, pairPrompt('A', "second")) != nullptr && taskOfPrompt(v, pairPrompt('B', "second")) != nullptr;
  }, "both tasks after the restart");
  if (!s) return failed(page, "the tasks");
  for (char t : {'A', 'B'})
    if (answeredRequests(*s, t) != readFile(pairKept(o, t) + ".answered")) {
      page.fail(std::string("task ") + t + "'s answered requests read " + answeredRequests(*s, t) + " after the restart, and " +
                readFile(pairKept(o, t) + ".answered") + " before");
      return failed(page, "the answered requests after the restart");
    }
  for (char t : {'A', 'B'}) {
    const std::string who = std::string("task ") + t;
    if (waitsOnRequest(*s, pairPrompt(t, "second"))) {
      page.fail(who + " still waits on a request after the restart");
      return failed(page, who);
    }
    if (!openTaskHolding(page, pairFolder(o, t), pairPrompt(t, "second"))) return failed(page, who);
    page.pump(1000);
    const std::string state =
        stringValue(page.eval("(document.querySelector('.task.selected .state') || {}).textContent || ''")).value_or("");
    const std::string ended = lastOutcome(page);
    std::printf("workbench-driver: after the restart %s reads \"%s\" in the list and its last Run %s\n", who.c_str(), state.c_str(),
                ended.c_str());
    if (page.eval("!!document.querySelector('.approval')").value_or("") == "true" || !ended.starts_with("interrupted") ||
        state != "Interrupted") {
      page.fail(who + " after the restart: the list says \"" + state + "\", its last Run " + ended + ", the page shows: " + mainText(page));
      return failed(page, who + "'s state");
    }
    if (std::filesystem::exists(pairFile(o, t, 2))) {
      page.fail(who + "'s second command ran though it was never allowed");
      return failed(page, who + "'s second command");
    }
    const std::string text = conversationText(page);
    for (const std::string& kept : pairTexts(t))
      if (text.find(kept) == std::string::npos || readFile(pairKept(o, t)).find(kept) == std::string::npos) {
        page.fail(who + " lost \"" + kept + "\": before it showed " + readFile(pairKept(o, t)).substr(0, 800) + "\n now it shows " +
                  text.substr(0, 800));
        return failed(page, who + "'s conversation");
      }
  }
  // Each task goes on with a third message that carries its earlier turns.
  for (char t : {'A', 'B'}) {
    const std::string who = std::string("task ") + t;
    if (!openTaskHolding(page, pairFolder(o, t), pairPrompt(t, "second"))) return failed(page, who);
    const std::size_t before = outcomeCount(page);
    if (!sendTyped(page, pairPrompt(t, "third")) || !runEnds(page, before, "allow_once", who + "'s third Run"))
      return failed(page, who + "'s third message");
    const std::string answered = std::string("Task ") + t + " goes on after the restart.";
    if (conversationText(page).find(answered) == std::string::npos || !lastOutcome(page).starts_with("completed")) {
      page.fail(who + "'s third Run: " + mainText(page));
      return failed(page, who + "'s third Run");
    }
    const auto asked = requestsHolding(o, pairPrompt(t, "third"));
    const std::string body = asked.empty() ? "" : json::write(asked.front());
    const char other = t == 'A' ? 'B' : 'A';
    // The call the restart cut short is either gone from the request or answered in it: a
    // provider refuses a call without its result.
    const std::string cut = std::string("toolu_trips_") + static_cast<char>(t - 'A' + 'a') + "2";
    const ToolAnswer cutAnswer = answerTo(o, cut);
    std::printf("workbench-driver: %s's third request %s the cut call%s%s\n", who.c_str(),
                body.find(cut) == std::string::npos ? "leaves out" : "holds", cutAnswer.found ? ", answered: " : "",
                cutAnswer.text.substr(0, 300).c_str());
    if (body.find(cut) != std::string::npos && !cutAnswer.found) {
      page.fail(who + "'s third request holds the cut call " + cut + " without its result: " + body.substr(0, 3000));
      return failed(page, who + "'s third request");
    }
    if (body.find(pairPrompt(t, "first")) == std::string::npos ||
        body.find(std::string("Task ") + t + "'s first command is answered.") == std::string::npos ||
        body.find(pairPrompt(other, "first")) != std::string::npos) {
      page.fail(who + "'s third request: " + body.substr(0, 1500));
      return failed(page, who + "'s third request");
    }
  }
  return 0;
}


// ---- an allowance for the session stays in its task (trips-session-*) ----
//
//   trips-session-two  task A's command allowed "for the session": the same command in task A
//                      runs again without asking, while task B in the other workspace, running
//                      the same command, asks; denied there, it does not run in B's folder

bool runsWithoutAsking(PageDriver& page, const std::string& prompt, std::size_t before) {
  return runEnds(page, before, "", prompt) && lastOutcome(page).starts_with("completed");
}

int sessionTwo(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  std::filesystem::create_directories(pairFolder(o, 'B'));
  const std::string first = "trips-session: A first";
  if (!newTaskSending(page, pairFolder(o, 'A'), first, sendTyped)) return failed(page, "task A");
  if (!page.waitFor("document.querySelector('.approval [data-decision=allow_session]')", 60'000, "task A's request with Allow for the session")) {
    page.fail(page.failure() + " (the page shows: " + mainText(page) + ")");
    return failed(page, "task A's request");
  }
  std::printf("workbench-driver: task A's request reads \"%s\"\n", page.text(".approval").value_or("").c_str());
  std::size_t before = outcomeCount(page);
  if (!page.click(".approval [data-decision=allow_session]") ||
      !page.waitFor("!document.querySelector('.approval')", 30'000, "task A's answered request to go") ||
      !runsWithoutAsking(page, first, before))
    return failed(page, "task A's first Run");
  std::filesystem::remove(pairFolder(o, 'A') + "/s.txt");
  before = outcomeCount(page);
  if (!sendTyped(page, "trips-session: A again") || !runsWithoutAsking(page, "task A's second Run", before) ||
      readFile(pairFolder(o, 'A') + "/s.txt") != "S")
    return failed(page, "task A's second Run, allowed for the session");
  // Task B, another task in another workspace, is asked for the same command.
  if (!newTaskSending(page, pairFolder(o, 'B'), "trips-session: B first", sendTyped)) return failed(page, "task B");
  before = outcomeCount(page);
  for (int i = 0; i < 600 && outcomeCount(page) == before &&
                  page.eval("!!document.querySelector('.approval [data-decision=deny_once]')").value_or("") != "true";
       ++i)
    page.pump(100);
  if (page.eval("!!document.querySelector('.approval [data-decision=deny_once]')").value_or("") != "true") {
    page.fail(std::string("task B ran task A's allowed command without asking: s.txt in B's folder ") +
              (std::filesystem::exists(pairFolder(o, 'B') + "/s.txt") ? "exists" : "does not exist") + "; the page shows: " + mainText(page));
    return failed(page, "task B's request");
  }
  if (!page.click(".approval [data-decision=deny_once]") ||
      !page.waitFor("!document.querySelector('.approval')", 30'000, "task B's answered request to go") ||
      !runEnds(page, before, "", "task B's Run"))
    return failed(page, "task B's Run");
  if (std::filesystem::exists(pairFolder(o, 'B') + "/s.txt")) {
    page.fail("the command task B was denied ran in B's folder");
    return failed(page, "task B's folder");
  }
  return 0;
}

// ---- a long conversation compacted from the page (trips-compact-*) ----
//
//   trips-compact-long     six turns of one task, the first a long answer, then a seventh that
//                          the provider refuses as too long for the model: the page says why in
//                          words and offers Compact; the compaction runs (its summary asked of the
//                          model), and the next message goes out with the summary in place of
//                          the oldest turns
//   trips-compact-restart  after a restart the task shows what it showed before, its compaction
//                          among it, and its next message still goes out with the summary
//   trips-compact-short    Compact on a task of one short Run ends with nothing changed, in words,
//                          and asks the model for nothing
//   trips-compact-fail, trips-compact-stop, trips-compact-waited: below

constexpr const char* kSummaryMarker = "trips-summary-5b8e";
constexpr const char* kFirstAnswerMarker = "trips-turn-1-answer";
std::string compactPrompt(int n) { return "trips-compact: turn " + std::to_string(n); }
std::string compactKept(const ScenarioOptions& o) { return o.workspace + "/../trips-compact-shown.txt"; }

std::string compactionRows(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('.compaction')].map(e => e.dataset.phase + ': ' + e.textContent).join(' | ')"))
      .value_or("");
}

// The request of the prompt holds the summary and none of the first turn's answer.
bool sentWithSummary(PageDriver& page, const ScenarioOptions& o, const std::string& prompt) {
  const auto asked = requestsHolding(o, prompt);
  const std::string body = asked.empty() ? "" : json::write(asked.back());
  if (!asked.empty() && body.find(kSummaryMarker) != std::string::npos && body.find(kFirstAnswerMarker) == std::string::npos) return true;
  page.fail("the request of \"" + prompt + "\" " + (asked.empty() ? std::string("was not sent") : "reads: " + body.substr(0, 2000)));
  return false;
}

// Six turns, then a seventh the provider refuses as too long: the page says why and offers
// Compact. False with the failure said.
bool untilTooLong(PageDriver& page, const ScenarioOptions& o) {
  const auto no = [&](const std::string& step) {
    (void)failed(page, step);
    return false;
  };
  if (!seedModels(page, o)) return no("seeding the model");
  for (int n = 1; n <= 6; ++n) {
    const std::size_t before = outcomeCount(page);
    const bool sent = n == 1 ? newTaskSending(page, o.workspace, compactPrompt(n), sendTyped) : sendTyped(page, compactPrompt(n));
    if (!sent || !runEnds(page, before, "", compactPrompt(n)) || !lastOutcome(page).starts_with("completed"))
      return no(compactPrompt(n));
  }
  // The seventh turn is refused by the provider as too long for the model.
  const std::size_t before = outcomeCount(page);
  if (!sendTyped(page, compactPrompt(7)) || !runEnds(page, before, "", compactPrompt(7))) return no(compactPrompt(7));
  page.pump(1000);
  const std::string why = page.text(".run:last-of-type .failure-reason").value_or("");
  std::printf("workbench-driver: the refused turn ends %s, saying \"%s\"; the composer says \"%s\"\n", lastOutcome(page).c_str(), why.c_str(),
              composerSays(page).c_str());
  // The provider's own words say why; Compact is offered beside them.
  if (!lastOutcome(page).starts_with("failed") || why.find("prompt is too long") == std::string::npos ||
      page.eval("!!document.querySelector('[data-action=compact]')").value_or("") != "true") {
    page.fail("the turn the provider refused as too long: it ends " + lastOutcome(page) + ", says \"" + why + "\", and the page " +
              (page.eval("!!document.querySelector('[data-action=compact]')").value_or("") == "true" ? "offers" : "does not offer") +
              " Compact; it shows: " + mainText(page, 3000));
    return no("the refused turn");
  }
  return true;
}

int compactLong(PageDriver& page, const ScenarioOptions& o) {
  if (!untilTooLong(page, o)) return 1;
  if (!page.click("[data-action=compact]")) return failed(page, "Compact");
  if (!page.waitFor("document.querySelector('.compaction[data-phase=compacted], .compaction[data-phase=failed], "
                    ".compaction[data-phase=no_change], .compaction[data-phase=degraded], .compaction[data-phase=aborted]')",
                    60'000, "the compaction's end")) {
    page.fail(page.failure() + " (the page shows: " + mainText(page, 2000) + "; the composer says \"" + composerSays(page) + "\")");
    return failed(page, "the compaction");
  }
  std::printf("workbench-driver: the compaction reads \"%s\"\n", compactionRows(page).c_str());
  if (page.eval("!!document.querySelector('.compaction[data-phase=compacted]')").value_or("") != "true" ||
      requestsHolding(o, "Summarize this conversation for compaction").empty()) {
    page.fail("the compaction reads \"" + compactionRows(page) + "\"");
    return failed(page, "the compaction");
  }
  // The conversation goes on with the next message, which carries the summary.
  const std::string after = "trips-compact: after the compaction";
  const std::size_t runs = outcomeCount(page);
  if (!sendTyped(page, after) || !runEnds(page, runs, "", after) || !lastOutcome(page).starts_with("completed") ||
      conversationText(page).find("trips-after-2c4a") == std::string::npos)
    return failed(page, "the message after the compaction");
  if (!sentWithSummary(page, o, after)) return failed(page, "the request after the compaction");
  std::ofstream(compactKept(o)) << compactionRows(page) << "\n" << conversationText(page);
  return 0;
}

// The summary request fails on the provider's side: the compaction ends in words, the
// conversation shows all it showed, and the next message still runs.
int compactFail(PageDriver& page, const ScenarioOptions& o) {
  if (!untilTooLong(page, o)) return 1;
  const std::string before = conversationText(page);
  if (!page.click("[data-action=compact]")) return failed(page, "Compact");
  if (!page.waitFor("document.querySelector('.compaction[data-phase=compacted], .compaction[data-phase=failed], "
                    ".compaction[data-phase=no_change], .compaction[data-phase=degraded], .compaction[data-phase=aborted]')",
                    120'000, "the compaction's end")) {
    page.fail(page.failure() + " (the page shows: " + mainText(page, 2000) + "; the composer says \"" + composerSays(page) + "\")");
    return failed(page, "the compaction");
  }
  page.pump(1000);
  std::printf("workbench-driver: the compaction whose summary failed reads \"%s\"; the composer says \"%s\"\n", compactionRows(page).c_str(),
              composerSays(page).c_str());
  // It says that it had no summary, and the conversation shows all it showed.
  const std::string row = compactionRows(page);
  if (row.find("degraded: ") != 0 || row.find("without a summary") == std::string::npos) {
    page.fail("the compaction whose summary failed reads \"" + row + "\"");
    return failed(page, "the compaction's words");
  }
  for (int n = 1; n <= 7; ++n)
    if (conversationText(page).find(compactPrompt(n)) == std::string::npos || before.find(compactPrompt(n)) == std::string::npos) {
      page.fail("after the compaction the conversation lost \"" + compactPrompt(n) + "\": " + mainText(page, 2000));
      return failed(page, "the conversation");
    }
  const std::string after = "trips-compact: after the compaction";
  const std::size_t runs = outcomeCount(page);
  const bool sent = sendTyped(page, after) && runEnds(page, runs, "", after);
  const auto asked = requestsHolding(o, after);
  const std::string body = asked.empty() ? "" : json::write(asked.back());
  std::printf("workbench-driver: the next message %s, ends %s; its request holds the first answer: %s, the fallback: %s\n",
              sent ? "went" : "did not go", lastOutcome(page).c_str(), body.find(kFirstAnswerMarker) != std::string::npos ? "yes" : "no",
              body.find("compacted without a model summary") != std::string::npos ? "yes" : "no");
  if (!sent) return failed(page, "the message after the failed summary");
  return 0;
}

// A compaction stopped from the page (the summary is slow to come): it says in words how it
// ended, the conversation shows all it showed, and the next message runs with the whole
// conversation. A second compaction under way as the window closes is waited for: after the
// restart it reads compacted and the next message carries its summary.
constexpr const char* kCompactEnded =
    "document.querySelector('.compaction[data-phase=compacted], .compaction[data-phase=failed], .compaction[data-phase=no_change],"
    " .compaction[data-phase=degraded], .compaction[data-phase=aborted], .compaction[data-phase=interrupted]')";

bool wholeConversation(PageDriver& page, const std::string& what) {
  for (int n = 1; n <= 7; ++n)
    if (conversationText(page).find(compactPrompt(n)) == std::string::npos) {
      page.fail(what + ": the conversation lost \"" + compactPrompt(n) + "\": " + mainText(page, 2000));
      return false;
    }
  return true;
}

// The next message runs, and its request carries the first turn's answer (nothing was compacted).
bool goesOnWhole(PageDriver& page, const ScenarioOptions& o, const std::string& prompt) {
  const std::size_t runs = outcomeCount(page);
  if (!sendTyped(page, prompt) || !runEnds(page, runs, "", prompt) || !lastOutcome(page).starts_with("completed")) return false;
  const auto asked = requestsHolding(o, prompt);
  if (!asked.empty() && json::write(asked.back()).find(kFirstAnswerMarker) != std::string::npos) return true;
  page.fail("the request of \"" + prompt + "\" lacks the first turn's answer");
  return false;
}

int compactStop(PageDriver& page, const ScenarioOptions& o) {
  if (!untilTooLong(page, o)) return 1;
  if (!page.click("[data-action=compact]") ||
      !page.waitFor("document.querySelector('[data-action=cancel-compact]')", 30'000, "Stop compacting"))
    return failed(page, "Compact");
  page.pump(1000);
  if (!page.click("[data-action=cancel-compact]") || !page.waitFor(kCompactEnded, 60'000, "the stopped compaction's end")) {
    page.fail(page.failure() + " (the page shows: " + mainText(page, 2000) + "; the composer says \"" + composerSays(page) + "\")");
    return failed(page, "stopping the compaction");
  }
  page.pump(1000);
  const std::string row = compactionRows(page);
  std::printf("workbench-driver: the stopped compaction reads \"%s\"; the composer says \"%s\"\n", row.c_str(), composerSays(page).c_str());
  if (row.find("aborted: ") != 0 || row.find("You stopped it.") == std::string::npos) {
    page.fail("the stopped compaction reads \"" + row + "\"");
    return failed(page, "the stopped compaction's words");
  }
  if (!wholeConversation(page, "after the stop") || !goesOnWhole(page, o, "trips-compact: after the compaction, once stopped"))
    return failed(page, "the conversation after the stop");
  // Compacted again, and the window closes while the summary comes.
  if (!page.waitFor("document.querySelector('[data-action=compact]')", 30'000, "Compact again") || !page.click("[data-action=compact]") ||
      !page.waitFor("document.querySelector('[data-action=cancel-compact]')", 30'000, "the second compaction under way"))
    return failed(page, "Compact again");
  std::ofstream(compactKept(o)) << conversationText(page);
  page.pump(1000);
  return 0;
}

int compactWaited(PageDriver& page, const ScenarioOptions& o) {
  const std::string after = "trips-compact: after the compaction, once waited for";
  if (!openTaskHolding(page, o.workspace, "trips-compact: after the compaction, once stopped")) return failed(page, "the task");
  page.pump(1500);
  const std::string row = compactionRows(page);
  const std::string state = stringValue(page.eval("(document.querySelector('.task.selected .state') || {}).textContent || ''")).value_or("");
  std::printf("workbench-driver: after the restart the compactions read \"%s\"; the task reads \"%s\"; the composer says \"%s\"\n",
              row.c_str(), state.c_str(), composerSays(page).c_str());
  // The close waited for the compaction under way, which ended as it would have.
  if (row.find("aborted: ") != 0 || row.find(" | compacted: ") == std::string::npos ||
      page.eval("!!document.querySelector('[data-action=cancel-compact]')").value_or("") == "true") {
    page.fail("after the restart the compactions read \"" + row + "\"");
    return failed(page, "the compaction the close waited for");
  }
  if (!wholeConversation(page, "after the restart")) return failed(page, "the conversation after the restart");
  const std::size_t runs = outcomeCount(page);
  if (!sendTyped(page, after) || !runEnds(page, runs, "", after) || !lastOutcome(page).starts_with("completed") ||
      !sentWithSummary(page, o, after))
    return failed(page, "the message after the restart");
  return 0;
}

// Compact on a task of one short Run: it ends in words with nothing changed, asks the model
// for no summary, and the task goes on.
int compactShort(PageDriver& page, const ScenarioOptions& o) {
  if (!openTaskHolding(page, pairFolder(o, 'B'), "trips-session: B first")) return failed(page, "the short task");
  if (!page.waitFor("document.querySelector('[data-action=compact]')", 30'000, "Compact on the short task")) {
    page.fail(page.failure() + " (the composer says \"" + composerSays(page) + "\")");
    return failed(page, "Compact");
  }
  const std::size_t asked = requestsHolding(o, "Summarize this conversation for compaction").size();
  if (!page.click("[data-action=compact]")) return failed(page, "Compact");
  if (!page.waitFor(std::string(kCompactEnded) + " || document.querySelector('[data-reason-for=\"composer.compact\"]')", 60'000,
                    "the short compaction's end")) {
    page.fail(page.failure() + " (the page shows: " + mainText(page, 2000) + ")");
    return failed(page, "the short compaction");
  }
  page.pump(1000);
  const std::string row = compactionRows(page);
  std::printf("workbench-driver: Compact on a short task reads \"%s\"; the composer says \"%s\"\n", row.c_str(), composerSays(page).c_str());
  if ((row.find("no_change: ") != 0 && composerSays(page).empty()) ||
      requestsHolding(o, "Summarize this conversation for compaction").size() != asked) {
    page.fail("Compact on a short task: the row reads \"" + row + "\", the composer says \"" + composerSays(page) + "\"");
    return failed(page, "the short compaction");
  }
  return 0;
}

int compactRestart(PageDriver& page, const ScenarioOptions& o) {
  const std::string after = "trips-compact: after the compaction";
  if (!openTaskHolding(page, o.workspace, after)) return failed(page, "the compacted task");
  page.pump(1000);
  const std::string shown = compactionRows(page) + "\n" + conversationText(page);
  if (shown != readFile(compactKept(o))) {
    page.fail("before the restart the task showed\n" + readFile(compactKept(o)).substr(0, 3000) + "\nand now it shows\n" + shown.substr(0, 3000));
    return failed(page, "the compacted task after the restart");
  }
  const std::string again = "trips-compact: after the compaction, and after the restart";
  const std::size_t runs = outcomeCount(page);
  if (!sendTyped(page, again) || !runEnds(page, runs, "", again) || !lastOutcome(page).starts_with("completed"))
    return failed(page, "the message after the restart");
  if (!sentWithSummary(page, o, again)) return failed(page, "the request after the restart");
  return 0;
}


// ---- attachments beyond the usual (trips-attach-*) ----
//
//   trips-attach-odd  dropped on a new task's composer with a draft typed: a text file past the
//                     bound of what goes inline, a text file with no extension, a GIF picture
//                     (a format the model does not take as an image) and two files of one name
//                     from two folders; each comes as a chip or is refused with a sentence, the
//                     draft and the other chips stay; four more, past the eight files that can
//                     wait to be sent, are refused in a sentence that does not blame their bytes;
//                     Send gives the model each chip's file, and of the two of one name each
//                     one's own content; a draft with a chip is left as the window closes
//   trips-attach-later  after the restart the task's draft reads as it was left
//   trips-attach-big-picture  a PNG of several MB comes as a chip, and the model gets it within
//                     the bound of an image it is given

constexpr const char* kAttachDraft = "trips-attach: what do these files hold?";
constexpr const char* kLaterDraft = "trips-attach: the draft left for later";

std::string attachChips(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('[data-attachment]')].map(e => e.dataset.attachment + ' ' +"
                               " e.dataset.attachmentKind).join('|')"))
      .value_or("");
}
std::string attachSays(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('.composer .reason, .composer .note, [data-reason-for^=\"composer\"],"
                               " .attachment-rejections, [data-attachment-rejected]')].map(e => e.textContent.trim()).filter(t => t).join(' / ')"))
      .value_or("");
}
std::size_t chipCount(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('[data-attachment]').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

// The texts of the user blocks of the request that carries the prompt.
std::vector<std::string> userTextsOf(const ScenarioOptions& o, const std::string& prompt) {
  std::vector<std::string> texts;
  const auto asked = requestsHolding(o, prompt);
  if (asked.empty()) return texts;
  for (const json::Value& m : *asked.front().find("messages")->asArray()) {
    const json::Value* content = m.find("content");
    if (str(m.find("role")) != "user" || content == nullptr) continue;
    if (content->isString()) texts.push_back(str(content));
    if (content->asArray() != nullptr)
      for (const json::Value& b : *content->asArray()) texts.push_back(b.find("text") != nullptr ? str(b.find("text")) : json::write(b));
  }
  return texts;
}

// One drop: the files come as chips, or the page refuses them with a sentence; the draft stays.
struct Dropped {
  std::size_t chips = 0;
  std::string said;
};
std::optional<Dropped> dropOne(PageDriver& page, const std::vector<std::string>& files, const std::string& what) {
  const std::size_t before = chipCount(page);
  const std::string saidBefore = attachSays(page);
  if (!page.dropFiles(files)) return std::nullopt;
  // Settled: more chips, or a new word beside the composer.
  for (int i = 0; i < 150 && chipCount(page) == before && attachSays(page) == saidBefore; ++i) page.pump(100);
  page.pump(1500);
  Dropped d{chipCount(page) - std::min(chipCount(page), before), attachSays(page)};
  const std::string draft = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("");
  std::printf("workbench-driver: %s dropped: %zu new chips (%s), the composer says \"%s\"\n", what.c_str(), d.chips,
              attachChips(page).c_str(), d.said.c_str());
  if (draft != kAttachDraft) {
    page.fail("after " + what + " the draft reads \"" + draft + "\"");
    return std::nullopt;
  }
  if (chipCount(page) < before) {
    page.fail(what + " took chips away: " + attachChips(page));
    return std::nullopt;
  }
  if (d.chips == 0 && !readsAsSentence(d.said)) {
    page.fail(what + " came as no chip and the page says \"" + d.said + "\"");
    return std::nullopt;
  }
  return d;
}

int attachOdd(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  std::filesystem::create_directories(o.workspace + "/../trips-attach/one");
  std::filesystem::create_directories(o.workspace + "/../trips-attach/two");
  const std::string dir = std::filesystem::canonical(o.workspace + "/../trips-attach").string();
  {
    std::ofstream big(dir + "/long-notes.txt");
    big << "long-text-head-marker\n";
    for (int i = 0; big.tellp() < 1'200'000; ++i) big << "line " << i << " of the long notes, all of it plain text\n";
    big << "long-text-tail-marker\n";
  }
  std::ofstream(dir + "/README") << "no-extension-marker-41\n";
  {
    // A 1x1 GIF picture.
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                                        0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    std::ofstream(dir + "/dot.gif", std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
  }
  std::ofstream(dir + "/one/same.txt") << "same-name-one-marker\n";
  std::ofstream(dir + "/two/same.txt") << "same-name-two-marker\n";
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
  if (!page.waitFor("document.querySelector('[data-action=attach]')", 10'000, "the composer's Attach")) return failed(page, "the composer");
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual") || !page.type("textarea[data-input=prompt]", kAttachDraft))
    return failed(page, "the draft");
  auto longText = dropOne(page, {dir + "/long-notes.txt"}, "the long text file");
  if (!longText) return failed(page, "the long text file");
  auto noExtension = dropOne(page, {dir + "/README"}, "the file with no extension");
  if (!noExtension) return failed(page, "the file with no extension");
  auto gif = dropOne(page, {dir + "/dot.gif"}, "the GIF picture");
  if (!gif) return failed(page, "the GIF picture");
  auto same = dropOne(page, {dir + "/one/same.txt", dir + "/two/same.txt"}, "the two files of one name");
  if (!same) return failed(page, "the two files of one name");
  // Four more make nine, past the eight files that can wait to be sent.
  std::vector<std::string> more;
  for (int i = 1; i <= 4; ++i) {
    more.push_back(dir + "/more-" + std::to_string(i) + ".txt");
    std::ofstream(more.back()) << "more-file-marker-" << i << "\n";
  }
  // Eight files wait at the most: the four are refused together, in a sentence that says why
  // (it is not their bytes, twenty-odd each), and the five chips and the draft stay.
  auto extra = dropOne(page, more, "four more files");
  if (!extra) return failed(page, "four more files");
  const std::string reason =
      stringValue(page.eval("(document.querySelector('[data-reason-for=\"composer.attach\"]') || {dataset: {}}).dataset.reason || ''"))
          .value_or("");
  if (extra->chips != 0 || chipCount(page) != 5 || reason != "staging_capacity" || extra->said.find("bytes") != std::string::npos) {
    page.fail("four more files on five chips: " + std::to_string(extra->chips) + " new chips, " + std::to_string(chipCount(page)) +
              " in all, the reason " + reason + ", the page says \"" + extra->said + "\"");
    return failed(page, "four more files");
  }
  const std::string chips = attachChips(page);
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) return failed(page, "Send");
  const std::size_t before = outcomeCount(page);
  if (!pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "the message")) {
    page.fail(page.failure() + " (the composer says \"" + composerSays(page) + "\"; the chips are " + attachChips(page) + ")");
    return failed(page, "Send");
  }
  if (!runEnds(page, before, "", "the Run with the attachments")) return failed(page, "the Run");
  std::printf("workbench-driver: the Run ends %s; the sent message shows %s\n", lastOutcome(page).c_str(),
              stringValue(page.eval("[...document.querySelectorAll('.run [data-sent-attachment]')].map(e => e.dataset.sentAttachment).join('|')"))
                  .value_or("")
                  .c_str());
  const std::vector<std::string> texts = userTextsOf(o, kAttachDraft);
  std::string all;
  for (const std::string& t : texts) all += "[" + t.substr(0, 300) + "] ";
  auto got = [&](const std::string& marker) {
    for (const std::string& t : texts)
      if (t.find(marker) != std::string::npos) return true;
    return false;
  };
  for (const char* marker : {"long-text-head-marker", "long-text-tail-marker", "long-notes.txt", "no-extension-marker-41", "dot.gif",
                             "image/gif", "same-name-one-marker", "same-name-two-marker"})
    std::printf("workbench-driver: the model got %s: %s\n", marker, got(marker) ? "yes" : "no");
  // Each file that came as a chip reached the model: by its content when it is text, else by name.
  std::string lost;
  if (noExtension->chips > 0 && !got("no-extension-marker-41")) lost += " README's text;";
  if (same->chips > 0 && (!got("same-name-one-marker") || !got("same-name-two-marker"))) lost += " each same.txt's own text;";
  if (gif->chips > 0 && !got("dot.gif")) lost += " dot.gif;";
  if (longText->chips > 0 && !got("long-notes.txt")) lost += " long-notes.txt;";
  if (!lost.empty() || !lastOutcome(page).starts_with("completed")) {
    page.fail("the chips were " + chips + ", the Run ends " + lastOutcome(page) + ", and the model did not get:" + lost + " it got " + all.substr(0, 3000));
    return failed(page, "what the model got");
  }
  // A draft with a chip is left in the task as the window closes.
  if (!page.type("textarea[data-input=prompt]", kLaterDraft) || !page.dropFiles({dir + "/README"}) ||
      !page.waitFor("document.querySelectorAll('[data-attachment]').length === 1", 30'000, "the later draft's chip"))
    return failed(page, "the draft left for later");
  page.pump(1000);
  return 0;
}

// After the restart the task's draft is still there.
int attachLater(PageDriver& page, const ScenarioOptions& o) {
  if (!openTaskHolding(page, o.workspace, kAttachDraft)) return failed(page, "the task");
  page.pump(1500);
  const std::string draft = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("");
  std::printf("workbench-driver: after the restart the draft reads \"%s\" with %zu chips; the composer says \"%s\"\n", draft.c_str(),
              chipCount(page), attachSays(page).c_str());
  if (draft != kLaterDraft) {
    page.fail("after the restart the task's draft reads \"" + draft + "\"");
    return failed(page, "the draft after the restart");
  }
  return 0;
}

// A picture far past what goes to the model as it is (a 1600 x 1600 PNG of noise, several MB):
// it comes as a chip or is refused in a sentence; sent, the model gets an image no larger than
// the bound, and the task goes on.
int attachBigPicture(PageDriver& page, const ScenarioOptions& o) {
  const std::string dir = std::filesystem::canonical(o.workspace + "/../trips-attach").string();
  const std::string path = dir + "/noise.png";
  {
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1600, 1600);
    guchar* p = gdk_pixbuf_get_pixels(pixels);
    const std::size_t n = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixels)) * 1600;
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      p[i] = static_cast<guchar>(x);
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixels);
    if (!saved) {
      page.fail(std::string("the picture could not be written: ") + (error != nullptr ? error->message : "?"));
      if (error != nullptr) g_error_free(error);
      return failed(page, "the big picture");
    }
  }
  std::printf("workbench-driver: the big picture has %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=attach]')", 10'000, "the composer's Attach"))
    return failed(page, "the composer");
  const std::string prompt = "trips-attach: what does the big picture show?";
  if (!page.fill("[data-picker=new-task-approval-mode]", "manual") || !page.type("textarea[data-input=prompt]", prompt))
    return failed(page, "the draft");
  const std::size_t chipsBefore = chipCount(page);
  if (!page.dropFiles({path})) return failed(page, "the drop");
  for (int i = 0; i < 300 && chipCount(page) == chipsBefore && attachSays(page).empty(); ++i) page.pump(100);
  page.pump(1000);
  std::printf("workbench-driver: the big picture dropped: chips %s, the composer says \"%s\"\n", attachChips(page).c_str(),
              attachSays(page).c_str());
  if (chipCount(page) == chipsBefore) {
    if (!readsAsSentence(attachSays(page))) return failed(page, "the big picture's refusal");
    return 0;
  }
  const std::size_t before = outcomeCount(page);
  if (!pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "the message") ||
      !runEnds(page, before, "", "the Run with the big picture"))
    return failed(page, "the Run with the big picture");
  std::printf("workbench-driver: the Run with the big picture ends %s, saying \"%s\"\n", lastOutcome(page).c_str(),
              page.text(".run:last-of-type .failure-reason").value_or("").c_str());
  const auto asked = requestsHolding(o, prompt);
  std::string images;
  if (!asked.empty())
    for (const json::Value& m : *asked.front().find("messages")->asArray())
      if (m.find("content") != nullptr && m.find("content")->asArray() != nullptr)
        for (const json::Value& b : *m.find("content")->asArray())
          if (str(b.find("type")) == "image" && b.find("source") != nullptr)
            images += str(b.find("source")->find("media_type")) + " of " + std::to_string(str(b.find("source")->find("data")).size()) +
                      " base64 bytes; ";
  std::printf("workbench-driver: the model got %s\n", images.empty() ? "no image" : images.c_str());
  std::size_t count = 0, largest = 0;
  if (!asked.empty())
    for (const json::Value& m : *asked.front().find("messages")->asArray())
      if (m.find("content") != nullptr && m.find("content")->asArray() != nullptr)
        for (const json::Value& b : *m.find("content")->asArray())
          if (str(b.find("type")) == "image" && b.find("source") != nullptr) {
            ++count;
            largest = std::max(largest, str(b.find("source")->find("data")).size() / 4 * 3);
          }
  if (!lastOutcome(page).starts_with("completed") || count != 1 || largest > 1'400'000) {
    page.fail("the Run with the big picture ends " + lastOutcome(page) + " and the model got " + (images.empty() ? "no image" : images));
    return failed(page, "the big picture sent");
  }
  return 0;
}

}  // namespace

int tripsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "trips-pair-answer") status = pairAnswer(page, o);
  if (o.scenario == "trips-pair-restart") status = pairRestart(page, o);
  if (o.scenario == "trips-session-two") status = sessionTwo(page, o);
  if (o.scenario == "trips-compact-long") status = compactLong(page, o);
  if (o.scenario == "trips-compact-restart") status = compactRestart(page, o);
  if (o.scenario == "trips-compact-fail") status = compactFail(page, o);
  if (o.scenario == "trips-compact-short") status = compactShort(page, o);
  if (o.scenario == "trips-compact-stop") status = compactStop(page, o);
  if (o.scenario == "trips-compact-waited") status = compactWaited(page, o);
  if (o.scenario == "trips-attach-odd") status = attachOdd(page, o);
  if (o.scenario == "trips-attach-later") status = attachLater(page, o);
  if (o.scenario == "trips-attach-big-picture") status = attachBigPicture(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
