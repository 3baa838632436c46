// Scenarios "outcomes-...": the Run's outcome against what happened: cut streams, large tool calls and answers, signals.
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/json/parse.h"
#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

// ---- "outcomes-cut-...": a stream that ends without its end event ----
namespace cut {

constexpr const char* kCutWords = "The provider's answer was cut off";
constexpr const char* kCutPrompt = "Answer and get cut off, please.";
constexpr const char* kCutText = "The first half of an answer that was cut";
constexpr const char* kFollowPrompt = "Now answer the follow-up, please.";
constexpr const char* kFollowText = "The follow-up answer, whole.";

// The last Run of the open task, as a page expression.
const std::string kLastRun =
    "[...document.querySelectorAll('.run[data-run-id]')].at(-1)";

// Waits for the last Run's outcome and answers its word ("failed", "completed", ...).
std::optional<std::string> lastOutcome(PageDriver& page) {
  if (!page.waitFor("!!(" + kLastRun + " || {querySelector(){return null;}}).querySelector('.outcome')", 60'000,
                    "the Run's outcome")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("") + ")");
    return std::nullopt;
  }
  return stringValue(page.eval(kLastRun + ".querySelector('.outcome').dataset.outcome"));
}

// The stream stops after a text delta, with no content_block_stop, message_delta or
// message_stop, and the body ends cleanly. The Run ends failed with the words, the partial text
// stays on the page marked as cut, and the next prompt's request does not carry it as an answer.
int cutAnswer(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!sendInNewTask(page, o, kCutPrompt)) return failed(page, "the cut task");
  const std::optional<std::string> outcome = lastOutcome(page);
  if (!outcome) return failed(page, "the cut Run");
  const std::string shown = stringValue(page.eval(kLastRun + ".textContent")).value_or("");
  if (*outcome != "failed") {
    page.fail("the cut Run ended " + *outcome + ", not failed (it shows: " + shown + ")");
    return failed(page, "the cut Run's outcome");
  }
  const std::string reason = page.text(".run .failure-reason").value_or("");
  if (reason.find(kCutWords) == std::string::npos) {
    page.fail("the failure reads \"" + reason + "\", not \"" + kCutWords + "\"");
    return failed(page, "the cut Run's words");
  }
  const std::string partial =
      stringValue(page.eval("(" + kLastRun + ".querySelector('.assistant') || {textContent: ''}).textContent")).value_or("");
  const std::string kind =
      stringValue(page.eval("(" + kLastRun + ".querySelector('.assistant') || {dataset: {}}).dataset.responseKind ?? ''"))
          .value_or("");
  const std::string mark =
      stringValue(page.eval("(" + kLastRun + ".querySelector('.assistant .cut-mark') || {textContent: ''}).textContent"))
          .value_or("");
  if (partial.find(kCutText) == std::string::npos || kind != "partial" || mark.empty()) {
    page.fail("the cut answer is not shown as cut (answer \"" + partial + "\", kind \"" + kind + "\", mark \"" + mark +
              "\"; the Run shows: " + shown + ")");
    return failed(page, "the partial answer");
  }
  // The same task goes on: its next request carries the prompt, not the cut text as an answer.
  if (!page.type("textarea[data-input=prompt]", kFollowPrompt)) return failed(page, "typing the follow-up");
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled"))
    return failed(page, "the follow-up");
  if (!page.click("[data-action=send]")) return failed(page, "sending the follow-up");
  if (!page.waitFor(kLastRun + ".textContent.includes(" + jsString(kFollowPrompt) + ")", 30'000, "the follow-up's Run"))
    return failed(page, "the follow-up's Run");
  const std::optional<std::string> next = lastOutcome(page);
  if (!next || *next != "completed") {
    page.fail("the follow-up ended " + next.value_or("without an outcome"));
    return failed(page, "the follow-up");
  }
  if (page.text(".main").value_or("").find(kFollowText) == std::string::npos) return failed(page, "the follow-up's answer");
  bool seen = false;
  std::istringstream in(requestLog(o));
  for (std::string line; std::getline(in, line);) {
    auto doc = platform::json::parse(line, platform::json::Limits{.maxBytes = 64u << 20, .maxDepth = 64});
    if (!doc) continue;
    const std::string body = str(doc->find("body"));
    if (body.find(kFollowPrompt) == std::string::npos) continue;
    seen = true;
    if (body.find(kCutText) != std::string::npos) {
      page.fail("the follow-up's request sends the cut text back to the model: " + body.substr(0, 2000));
      return failed(page, "the cut text kept out of the next request");
    }
  }
  if (!seen) {
    page.fail("the provider saw no request of the follow-up");
    return failed(page, "the follow-up's request");
  }
  std::printf("workbench-driver: the cut answer failed the Run, stayed shown as cut and was not sent back\n");
  return 0;
}

int run(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "outcomes-cut-answer") return cutAnswer(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace cut
// ---- end of "outcomes-cut-..." ----

// ---- "outcomes-tool-..." and "outcomes-answer-...": large tool calls and answers ----
namespace large {

// The last Run of the open task, as a page expression.
const std::string kRun = "[...document.querySelectorAll('.run[data-run-id]')].at(-1)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A text as the inside of a JSON string.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// A file's text of `size` bytes in numbered lines.
std::string fileText(std::size_t size) {
  std::string text;
  for (int n = 1; text.size() < size; ++n) text += "line " + std::to_string(n) + " of the large file\n";
  text.resize(size);
  text.back() = '\n';
  return text;
}

// The Write call's input streamed in pieces of 16,000 bytes, as providers stream a large input.
std::string writeEvents(const std::string& path, std::size_t size) {
  const std::string input = "{\"file_path\": \"" + escaped(path) + "\", \"content\": \"" + escaped(fileText(size)) + "\"}";
  std::string events;
  for (std::size_t at = 0; at < input.size(); at += 16'000) {
    if (!events.empty()) events += ",";
    events += R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
              escaped(input.substr(at, 16'000)) + R"("}}})";
  }
  return events;
}

// An answer of `size` bytes in deltas of `piece` bytes.
std::string answerEvents(const std::string& word, std::size_t size, std::size_t piece) {
  std::string text;
  while (text.size() < size) text += word + " answer text ";
  text.resize(size);
  std::string events;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!events.empty()) events += ",";
    events += R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
              text.substr(at, piece) + R"("}}})";
  }
  return events;
}

// The fake provider of this area: outcomes_large.json with its placeholders filled (the files the
// Writes make, the large answers, the absolute path of the broken-bytes stream), made the default
// model through the models page.
struct LargeProvider {
  OwnProvider own;
  bool start(PageDriver& page, const ScenarioOptions& o) {
    const char* script = std::getenv("ORVANE_E2E_SCENARIO");
    if (script == nullptr) {
      page.fail("ORVANE_E2E_SCENARIO is unset");
      return false;
    }
    const std::string folder = std::filesystem::path(script).parent_path().string();
    std::string text = readFile(script);
    text = replaced(text, "\"@WRITE_60@\"", writeEvents(o.workspace + "/big-60.txt", 60'000));
    text = replaced(text, "\"@WRITE_300@\"", writeEvents(o.workspace + "/big-300.txt", 300'000));
    text = replaced(text, "\"@WRITE_1000@\"", writeEvents(o.workspace + "/big-1000.txt", 1'000'000));
    text = replaced(text, "\"@ANSWER_600@\"", answerEvents("single", 600'000, 600'000));
    text = replaced(text, "\"@ANSWER_1000@\"", answerEvents("megabyte", 1'000'000, 65'536));
    text = replaced(text, "\"@ANSWER_300@\"", answerEvents("filling", 300'000, 16'384));
    text = replaced(text, "\"@ANSWER_40@\"", answerEvents("closing", 40'000, 4'096));
    text = replaced(text, "\"outcomes_bad_utf8.sse\"", "\"" + folder + "/outcomes_bad_utf8.sse\"");
    const std::string expanded = o.workspace + "/../outcomes-large.json";
    std::ofstream(expanded) << text;
    // OwnProvider plays the scenario file the environment names.
    const std::string before = script;
    setenv("ORVANE_E2E_SCENARIO", expanded.c_str(), 1);
    const bool up = own.start(page, o, "@NOTHING@", "@NOTHING@");
    setenv("ORVANE_E2E_SCENARIO", before.c_str(), 1);
    if (!up) return false;
    ScenarioOptions mine = o;
    mine.providerUrl = own.endpoint;
    return seedModels(page, mine);
  }
};

// The last Run's outcome word, once it has one.
std::string outcomeOf(PageDriver& page) {
  if (!page.waitFor("!!(" + kRun + " || {querySelector(){return null;}}).querySelector('.outcome')", 120'000, "the Run's outcome"))
    return "";
  return stringValue(page.eval(kRun + ".querySelector('.outcome').dataset.outcome")).value_or("");
}

std::string runText(PageDriver& page) { return stringValue(page.eval(kRun + ".textContent")).value_or(""); }

// The application's own log lines (its standard error, this process's) while `run` runs: they
// go to a file as well and are echoed afterwards, so nothing is lost from the test's output.
template <class Run>
std::string loggedWhile(const ScenarioOptions& o, Run run) {
  const std::string path = o.workspace + "/../app-stderr.log";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (saved >= 0 && file >= 0) ::dup2(file, 2);
  run();
  std::fflush(stderr);
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
  if (file >= 0) ::close(file);
  const std::string text = readFile(path);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return text;
}

// The lines of `text` that hold `word`.
std::string linesWith(const std::string& text, const std::string& word) {
  std::string found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos) found += line.substr(0, 300) + "\n";
  return found;
}

// One Write of `size` bytes in a new task: the file is on disk whole, the Run completed, and its
// tool row and file change are on the page.
bool oneWrite(PageDriver& page, const ScenarioOptions& o, const std::string& prompt, const std::string& name, std::size_t size) {
  if (!runAllowingOnce(page, o, prompt)) return false;
  const std::string outcome = outcomeOf(page);
  const std::string path = o.workspace + "/" + name;
  std::error_code ec;
  const auto onDisk = std::filesystem::file_size(path, ec);
  if (ec || onDisk != size) {
    page.fail(name + " holds " + (ec ? std::string("nothing") : std::to_string(onDisk)) + " bytes, not " + std::to_string(size));
    return false;
  }
  if (outcome != "completed") {
    page.fail("the Write of " + name + " ended the Run " + outcome + " (" + page.text(".run .failure-reason").value_or("") + ")");
    return false;
  }
  if (!page.waitFor("!!" + kRun + ".querySelector('[data-tool-name=Write]') && !!" + kRun +
                        ".querySelector('[data-file-change]')",
                    10'000, "the Write and its file change of " + name)) {
    page.fail(page.failure() + " (the Run shows: " + runText(page).substr(0, 400) + ")");
    return false;
  }
  return true;
}

constexpr std::size_t kWrites[] = {60'000, 300'000, 1'000'000};
const char* const kWriteNames[] = {"big-60.txt", "big-300.txt", "big-1000.txt"};
const char* const kWritePrompts[] = {"Write a file of 60 KB, please.", "Write a file of 300 KB, please.",
                                     "Write a file of 1 MB, please."};

// Writes of 60 KB, 300 KB and 1 MB: each file is written, each Run completes with its Write and
// file change recorded, and no history record is refused on the way.
int largeWrites(PageDriver& page, const ScenarioOptions& o) {
  LargeProvider provider;
  if (!provider.start(page, o)) return failed(page, "the provider");
  int written = 0;
  const std::string logged = loggedWhile(o, [&] {
    while (written < 3 && oneWrite(page, o, kWritePrompts[written], kWriteNames[written], kWrites[written])) ++written;
  });
  if (written < 3) return failed(page, std::string("the Write of ") + kWriteNames[written]);
  if (const std::string refused = linesWith(logged, "invalid_task_record"); !refused.empty()) {
    page.fail("the history refused a task record:\n" + refused);
    return failed(page, "the history");
  }
  std::printf("workbench-driver: three Writes of 60 KB to 1 MB recorded, their Runs completed\n");
  return 0;
}

// After a restart: the three tasks are back, each with its Write and its file change.
int largeWritesAfter(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor("document.querySelectorAll('[data-task-id] .task-open').length >= 3", 30'000, "the three tasks"))
    return failed(page, "the tasks after a restart");
  const int tasks = std::atoi(page.eval("document.querySelectorAll('[data-task-id] .task-open').length").value_or("0").c_str());
  for (int i = 0; i < tasks; ++i) {
    if (!page.eval("document.querySelectorAll('[data-task-id] .task-open')[" + std::to_string(i) + "].click(), true"))
      return failed(page, "opening a task");
    if (!page.waitFor("!!" + kRun + " && !!" + kRun + ".querySelector('.outcome')", 30'000, "the task's Run"))
      return failed(page, "a task after a restart");
    const std::string outcome = stringValue(page.eval(kRun + ".querySelector('.outcome').dataset.outcome")).value_or("");
    if (outcome != "completed" ||
        !page.waitFor("!!" + kRun + ".querySelector('[data-tool-name=Write]') && !!" + kRun + ".querySelector('[data-file-change]')",
                      10'000, "the Write and its file change after a restart")) {
      page.fail("after a restart a task's Run reads " + outcome + ": " + runText(page).substr(0, 400));
      return failed(page, "a Write after a restart");
    }
  }
  std::printf("workbench-driver: the Writes are recorded after a restart\n");
  return 0;
}

// Answers of 600 KB in one delta and of 1 MB in 64 KiB deltas are both kept up to the Run's
// text limit with the cut mark, and the Runs complete.
int largeAnswers(PageDriver& page, const ScenarioOptions& o) {
  LargeProvider provider;
  if (!provider.start(page, o)) return failed(page, "the provider");
  for (const char* prompt : {"Answer with 600 KB in one piece, please.", "Answer with 1 MB, please."}) {
    if (!runAllowingOnce(page, o, prompt)) return failed(page, prompt);
    const std::string outcome = outcomeOf(page);
    const std::string answer = stringValue(page.eval("(" + kRun + ".querySelector('.assistant') || {textContent: ''}).textContent")).value_or("");
    if (outcome != "completed" || answer.find("The answer was cut here: a Run keeps at most 262144 bytes") == std::string::npos ||
        answer.find("answer text") == std::string::npos) {
      page.fail(std::string(prompt) + " ended " + outcome + " with " + std::to_string(answer.size()) + " bytes of answer (" +
                page.text(".run .failure-reason").value_or("") + ")");
      return failed(page, prompt);
    }
  }
  std::printf("workbench-driver: the large answers were cut with the mark\n");
  return 0;
}

// A delta with invalid UTF-8: the bad bytes become U+FFFD, the text around them stays, the Run
// completes.
int brokenBytes(PageDriver& page, const ScenarioOptions& o) {
  LargeProvider provider;
  if (!provider.start(page, o)) return failed(page, "the provider");
  if (!runAllowingOnce(page, o, "Answer with broken bytes, please.")) return failed(page, "the Run");
  const std::string outcome = outcomeOf(page);
  const std::string answer = stringValue(page.eval("(" + kRun + ".querySelector('.assistant') || {textContent: ''}).textContent")).value_or("");
  // "\xff" is one bad byte; "\xe2\x82" is a sequence cut short, which the engine replaces byte by
  // byte, so the second place may hold one U+FFFD or two.
  const std::string want = "BROKEN\xEF\xBF\xBD" "BYTES\xEF\xBF\xBD";
  const std::size_t at = answer.find(want);
  const bool repaired = at != std::string::npos &&
                        (answer.compare(at + want.size(), 3, "END") == 0 ||
                         answer.compare(at + want.size(), 6, "\xEF\xBF\xBD" "END") == 0);
  if (outcome != "completed" || answer.find("Before the broken bytes.") == std::string::npos || !repaired ||
      answer.find("After the broken bytes.") == std::string::npos) {
    page.fail("the answer with broken bytes ended " + outcome + " showing \"" + answer + "\" (" +
              page.text(".run .failure-reason").value_or("") + ")");
    return failed(page, "the answer with broken bytes");
  }
  return 0;
}

// Long use: answers of 300 KB until the state's byte budget is nearly full. Every Run
// completes; once an answer no longer fits it is cut to what fits with the mark, and the page
// says the task history is full and that deleting tasks frees room. After deleting tasks, an
// answer is kept whole again.
int fullHistory(PageDriver& page, const ScenarioOptions& o) {
  LargeProvider provider;
  if (!provider.start(page, o)) return failed(page, "the provider");
  bool said = false;
  for (int i = 0; i < 8 && !said; ++i) {
    if (!runAllowingOnce(page, o, "Answer with 300 KB, please.")) return failed(page, "a long answer");
    const std::string outcome = outcomeOf(page);
    if (outcome != "completed") {
      page.fail("long answer " + std::to_string(i + 1) + " ended " + outcome + " (" + page.text(".run .failure-reason").value_or("") + ")");
      return failed(page, "a long answer");
    }
    const std::string answer = stringValue(page.eval("(" + kRun + ".querySelector('.assistant') || {textContent: ''}).textContent")).value_or("");
    if (answer.find("filling answer text") == std::string::npos || answer.find("The answer was cut here") == std::string::npos) {
      page.fail("long answer " + std::to_string(i + 1) + " shows " + std::to_string(answer.size()) + " bytes without its mark");
      return failed(page, "a long answer");
    }
    said = page.eval("document.body.textContent.includes('The task history is full')").value_or("") == "true";
  }
  if (!said) {
    page.fail("the page never said the task history is full");
    return failed(page, "the full history");
  }
  const std::string words = stringValue(page.eval(
      "[...document.querySelectorAll('*')].filter(e => e.children.length === 0 && e.textContent.includes('The task history is full')).map(e => e.textContent).join(' | ')")).value_or("");
  if (words.find("Delete") == std::string::npos && words.find("delete") == std::string::npos) {
    page.fail("the page says \"" + words + "\" without how to free room");
    return failed(page, "the full history's words");
  }
  // The next long answer is cut to what the budget holds, and says why; its Run completes.
  if (!runAllowingOnce(page, o, "Answer with 300 KB, please.")) return failed(page, "the answer in a full history");
  const std::string last = outcomeOf(page);
  const std::string cut = stringValue(page.eval("(" + kRun + ".querySelector('.assistant') || {textContent: ''}).textContent")).value_or("");
  if (last != "completed" || cut.find("the task history is full. Delete tasks you no longer need to free room.") == std::string::npos) {
    page.fail("the answer in a full history ended " + last + " with " + std::to_string(cut.size()) + " bytes (" +
              page.text(".run .failure-reason").value_or("") + ")");
    return failed(page, "the answer in a full history");
  }
  // Deleting tasks through the page (archived, then deleted) frees room: the page no longer says
  // the history is full.
  const std::string archived = "document.querySelector('.archived-toggle input').checked";
  auto showArchived = [&](bool on) {
    if (page.eval(archived).value_or("") != (on ? "true" : "false") && !page.click(".archived-toggle input")) return false;
    return page.waitFor(std::string(on ? "" : "!") + archived, 10'000, "the archived toggle");
  };
  // Each press is tried until it lands: the list is drawn again as each snapshot arrives.
  auto press = [&](const std::string& selector, const std::string& what) {
    return page.waitFor("window.__drive.click(" + jsString(selector) + ")", 30'000, what);
  };
  for (int i = 0; i < 3; ++i) {
    if (!showArchived(false) || !press("[data-task-id] .task-open", "a task to open") ||
        !press("[data-action=archive]", "Archive on the open task") || !showArchived(true) ||
        !press("[data-task-id] .task-open", "the archived task") ||
        !press("[data-action=delete]", "Delete on the archived task") ||
        !press("[data-action=confirm-delete]", "the delete confirmation"))
      return failed(page, "deleting a task");
    page.pump(500);
  }
  if (!page.waitFor("!document.querySelector('[data-banner=history-full]')", 60'000, "the full-history words to go"))
    return failed(page, "the history after deleting tasks");
  std::printf("workbench-driver: the full history said: %s\n", words.c_str());
  return 0;
}

int run(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "outcomes-tool-large-write") return largeWrites(page, o);
  if (o.scenario == "outcomes-tool-large-write-after") return largeWritesAfter(page, o);
  if (o.scenario == "outcomes-answer-large") return largeAnswers(page, o);
  if (o.scenario == "outcomes-answer-broken-bytes") return brokenBytes(page, o);
  if (o.scenario == "outcomes-answer-full-history") return fullHistory(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace large
// ---- end of "outcomes-tool-..." and "outcomes-answer-..." ----

// ---- "outcomes-signal-...": a signal ends the application as the window's close does ----
namespace signal_end {

constexpr const char* kCutPrompt = "Signal turn one: stream until the signal";
constexpr const char* kStreamed = "First answer, streamed before the signal";
constexpr const char* kNextPrompt = "Signal turn two: go on after the restart";
constexpr const char* kNextAnswer = "Second answer: the task went on after the signal.";

const std::string kLastRun = "[...document.querySelectorAll('.run[data-run-id]')].at(-1)";

std::optional<std::string> lastOutcome(PageDriver& page) {
  if (!page.waitFor("!!(" + kLastRun + " || {querySelector(){return null;}}).querySelector('.outcome')", 60'000,
                    "the Run's outcome"))
    return std::nullopt;
  return stringValue(page.eval(kLastRun + ".querySelector('.outcome').dataset.outcome"));
}

// A Run streams its answer slowly; once part of it is on the page the process gets SIGTERM, as a
// desktop logout sends it. The application must close as its window's close does: the window
// goes, and the run of the program ends normally (a SIGTERM left to its default would end this
// process with 143, failing the session).
int term(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!sendInNewTask(page, o, kCutPrompt)) return failed(page, "the streaming task");
  if (!page.waitFor("document.querySelector('.conversation').textContent.includes(" + jsString(kStreamed) + ")", 60'000,
                    "the answer to stream"))
    return failed(page, "the streaming Run");
  std::fflush(nullptr);
  if (::kill(::getpid(), SIGTERM) != 0) return failed(page, "sending SIGTERM");
  // The window closes by itself: nothing here closes it.
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = !page.eval("1").has_value();
    if (!gone) page.pump(50);
  }
  if (!gone) {
    page.fail("the window is still open a minute after SIGTERM");
    return failed(page, "the signal's close");
  }
  std::printf("workbench-driver: %s held (SIGTERM closed the window)\n", o.scenario.c_str());
  return 0;
}

// After the restart: the Run the signal cut reads interrupted and still shows the text that had
// streamed; the task takes the next prompt, whose request carries the first one.
int after(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task in the list"))
    return failed(page, "the task after the restart");
  if (!page.click("[data-task-id] .task-open")) return failed(page, "opening the task");
  const std::optional<std::string> cut = lastOutcome(page);
  if (cut.value_or("") != "interrupted") {
    page.fail("the Run the signal cut reads " + cut.value_or("no outcome") + ", not interrupted (it shows: " +
              stringValue(page.eval(kLastRun + "?.textContent")).value_or("") + ")");
    return failed(page, "the cut Run");
  }
  const std::string shown = stringValue(page.eval(kLastRun + ".textContent")).value_or("");
  if (shown.find(kStreamed) == std::string::npos) {
    page.fail("the text streamed before the signal is lost; the Run shows: " + shown);
    return failed(page, "the streamed text");
  }
  if (!page.type("textarea[data-input=prompt]", kNextPrompt)) return failed(page, "typing the next prompt");
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 30'000, "Send to be enabled"))
    return failed(page, "the next prompt");
  if (!page.click("[data-action=send]")) return failed(page, "sending the next prompt");
  if (!page.waitFor(kLastRun + ".textContent.includes(" + jsString(kNextPrompt) + ")", 30'000, "the next Run"))
    return failed(page, "the next Run");
  const std::optional<std::string> next = lastOutcome(page);
  if (next.value_or("") != "completed") {
    page.fail("the next Run ended " + next.value_or("without an outcome"));
    return failed(page, "the task going on");
  }
  if (conversationText(page).find(kNextAnswer) == std::string::npos) return failed(page, "the next answer");
  bool carried = false;
  std::istringstream in(requestLog(o));
  for (std::string line; std::getline(in, line) && !carried;) {
    const std::string body = line.find(kNextPrompt) != std::string::npos ? line : std::string();
    carried = !body.empty() && body.find(kCutPrompt) != std::string::npos;
  }
  if (!carried) {
    page.fail("no request of the next prompt carries the task's first prompt");
    return failed(page, "the next request");
  }
  return scenarioEnd(page, o, 0);
}

int run(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario == "outcomes-signal-term") return term(page, o);
  if (o.scenario == "outcomes-signal-after") return after(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace signal_end
// ---- end of "outcomes-signal-..." ----

int outcomesScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario.starts_with("outcomes-cut-")) return cut::run(page, o);
  if (o.scenario.starts_with("outcomes-tool-") || o.scenario.starts_with("outcomes-answer-")) return large::run(page, o);
  if (o.scenario.starts_with("outcomes-signal-")) return signal_end::run(page, o);
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
