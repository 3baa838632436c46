// Scenarios "hostile-...": hostile workspace files, shell indirection and page floods.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {
namespace {

// A name no UTF-8 decoder accepts (Latin-1 "café"), as archives from other systems carry them,
// and the form the tools show it in: each invalid byte as U+FFFD.
constexpr const char* kLatinName = "caf\xe9-hostile.txt";
constexpr const char* kLatinNameShown = "caf\xef\xbf\xbd-hostile.txt";

bool writeWorkspaceFile(PageDriver& page, const ScenarioOptions& o, const std::string& name, const std::string& text) {
  const std::string path = o.workspace + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    page.fail("cannot write the workspace file " + o.workspace + "/" + name);
    return false;
  }
  ::close(fd);
  return true;
}

bool runCompleted(PageDriver& page) {
  const std::string outcome =
      stringValue(page.eval("(document.querySelector('.run:last-of-type .outcome') || {dataset: {}}).dataset.outcome || ''"))
          .value_or("");
  if (outcome == "completed") return true;
  page.fail("the Run ended " + (outcome.empty() ? std::string("without an outcome") : outcome) + " (the page shows: " +
            page.text(".main").value_or("").substr(0, 600) + ")");
  return false;
}

// The tool call's view opened, so its result shows.
bool toolOpened(PageDriver& page, const std::string& tool) {
  const std::string head = "[data-tool-name=" + tool + "] .tool-head";
  if (!page.waitFor("document.querySelector(" + jsString(head) + ")", 30'000, "the " + tool + " call's view")) return false;
  return page.click(head);
}

bool pageShows(PageDriver& page, const std::string& text, const std::string& what) {
  if (page.waitFor("document.querySelector('.main') && document.querySelector('.main').textContent.includes(" +
                       jsString(text) + ")",
                   30'000, what))
    return true;
  page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("").substr(0, 600) + ")");
  return false;
}

// Grep over a workspace holding a file whose name is not UTF-8: the Run completes, and the page
// shows the name escaped.
int grepOverALatinName(PageDriver& page, const ScenarioOptions& o) {
  if (!writeWorkspaceFile(page, o, kLatinName, "hostile-needle\n")) return failed(page, "the workspace");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!runAllowingOnce(page, o, "hostile-grep: find the needle.")) return failed(page, "the Run");
  if (!runCompleted(page)) return failed(page, "the Run");
  if (!pageShows(page, "hostile-grep: the search is done.", "the answer after the search")) return failed(page, "the answer");
  if (!toolOpened(page, "Grep") || !pageShows(page, kLatinNameShown, "the matched name, escaped")) return failed(page, "the Grep result");
  return 0;
}

// Glob over the same name and one holding a line feed: one entry per file, each escaped.
int globOverHostileNames(PageDriver& page, const ScenarioOptions& o) {
  if (!writeWorkspaceFile(page, o, kLatinName, "x\n") || !writeWorkspaceFile(page, o, "two\nlines.txt", "x\n"))
    return failed(page, "the workspace");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!runAllowingOnce(page, o, "hostile-glob: list the text files.")) return failed(page, "the Run");
  if (!runCompleted(page)) return failed(page, "the Run");
  if (!pageShows(page, "hostile-glob: the listing is done.", "the answer after the listing")) return failed(page, "the answer");
  if (!toolOpened(page, "Glob") || !pageShows(page, kLatinNameShown, "the listed name, escaped")) return failed(page, "the Glob result");
  // notes.txt, the Latin-1 name and the name with a line feed: three files, three entries.
  if (!pageShows(page, "\"./two\\nlines.txt\"", "the name with a line feed as one entry") ||
      !pageShows(page, "\"numFiles\":3,", "three files counted"))
    return failed(page, "the Glob result");
  return 0;
}


// ---- page floods ----

// A page script's flood: 5,000 snapshot requests at once, and behind them requests whose text
// holds a raw NUL, a lone surrogate (raw and escaped), -0 and 1e999, posted as the script wrote
// them (JSON.stringify swapped for the script's own text). Every request is answered, the
// hostile ones refused with a reason, and the page still pulls a whole snapshot after it.
constexpr const char* kFloodScript = R"JS((function () {
  const f = { answered: 0, refused: 0, hostile: [] };
  Object.defineProperty(window, "__flood", { value: f, configurable: true });
  for (let i = 0; i < 5000; ++i)
    window.orbel.invoke("orvane.workbench.snapshot", {}).then(() => { ++f.answered; }, () => { ++f.answered; ++f.refused; });
  const chunk = (payload) => (o) => '{"id":"' + o.id + '","command":"orvane.workbench.snapshot.chunk","payload":' + payload + '}';
  const texts = [
    chunk('{"snapshotId":"1' + String.fromCharCode(0) + '","offset":"0"}'),
    chunk('{"snapshotId":"1\\u0000","offset":"0"}'),
    chunk('{"snapshotId":"\ud800","offset":"0"}'),
    chunk('{"snapshotId":"\\ud800","offset":"0"}'),
    chunk('{"snapshotId":"1","offset":-0}'),
    chunk('{"snapshotId":"1","offset":"-0"}'),
    chunk('{"snapshotId":"1","offset":1e999}'),
    chunk('-0'),
    chunk('1e999'),
  ];
  const own = JSON.stringify;
  texts.forEach((text, i) => {
    const slot = { settled: false, ok: false, message: "" };
    f.hostile.push(slot);
    JSON.stringify = text;
    let sent;
    try { sent = window.orbel.invoke("orvane.workbench.snapshot.chunk", {}); } finally { JSON.stringify = own; }
    sent.then(() => { slot.settled = true; slot.ok = true; },
              (e) => { slot.settled = true; slot.message = String(e && e.message); });
  });
  return true;
})())JS";

int floodOfSnapshotRequests(PageDriver& page) {
  if (!page.eval(kFloodScript)) {
    page.fail("the flood script did not run");
    return failed(page, "the flood");
  }
  if (!page.waitFor("window.__flood.answered === 5000 && window.__flood.hostile.every((h) => h.settled)", 120'000,
                    "every request of the flood answered")) {
    const auto state = page.eval("JSON.stringify({answered: window.__flood.answered, hostile: window.__flood.hostile})");
    page.fail(page.failure() + " (" + stringValue(state).value_or("?") + ")");
    return failed(page, "the flood");
  }
  // The snapshot requests all have their snapshot; each hostile request is refused with a reason.
  const auto refused = page.eval("window.__flood.refused");
  if (!refused || *refused != "0") {
    page.fail("snapshot requests of the flood were refused: " + refused.value_or("?"));
    return failed(page, "the flood");
  }
  const auto reasons = stringValue(page.eval(
      "JSON.stringify(window.__flood.hostile.map((h) => h.ok ? 'answered' : h.message))"));
  if (!reasons || reasons->find("answered") != std::string::npos || reasons->find("\"\"") != std::string::npos) {
    page.fail("a hostile request was not refused with a reason: " + reasons.value_or("?"));
    return failed(page, "the hostile requests");
  }
  if (!pullSnapshot(page)) return failed(page, "a snapshot after the flood");
  return 0;
}

// ---- hostile-rules-... ----

// The application's own log lines (its standard error) while `run` runs: they go to a file as
// well and are echoed afterwards, so nothing is lost from the test's output.
template <class Run>
std::string appLogWhile(const ScenarioOptions& o, Run run) {
  const std::string path = o.workspace + "/../hostile-rules-stderr.log";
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

// A line of `log` that holds every one of `words`.
bool logHasLine(const std::string& log, std::initializer_list<std::string> words) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (const std::string& w : words) all = all && line.find(w) != std::string_view::npos;
    if (all) return true;
    start = end + 1;
  }
  return false;
}

// A workspace settings file whose deny list holds "bash(rm:*)" (a lower-case tool), "NoSuchTool"
// and the good "Bash(rm:*)": the task opens and runs, rm is still denied, and the application's
// log names both skipped rules with the file.
int rulesNamingNoTool(PageDriver& page, const ScenarioOptions& o) {
  ::mkdir((o.workspace + "/.zoziri").c_str(), 0700);
  if (!writeWorkspaceFile(page, o, ".zoziri/settings.json",
                          R"j({"permissions":{"deny":["bash(rm:*)","NoSuchTool","Bash(rm:*)"]}})j" "\n") ||
      !writeWorkspaceFile(page, o, "victim.txt", "keep me\n"))
    return failed(page, "the workspace");
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  bool ran = false;
  const std::string log = appLogWhile(o, [&] { ran = runAllowingOnce(page, o, "hostile-rules: remove the victim."); });
  if (!ran || !runCompleted(page)) return failed(page, "the Run");
  if (!pageShows(page, "hostile-rules: the removal is over.", "the answer after the removal")) return failed(page, "the answer");
  if (::access((o.workspace + "/victim.txt").c_str(), F_OK) != 0) {
    page.fail("rm removed victim.txt: the good deny rule did not hold");
    return failed(page, "the deny rule");
  }
  const std::string file = o.workspace + "/.zoziri/settings.json";
  for (const std::string rule : {"\"bash(rm:*)\"", "\"NoSuchTool\""}) {
    if (!logHasLine(log, {"skipped", file, rule})) {
      page.fail("the application's log does not name the skipped rule " + rule + " with " + file);
      return failed(page, "the log");
    }
  }
  return 0;
}

}  // namespace

int hostileScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "hostile-grep-latin-name") return scenarioEnd(page, o, grepOverALatinName(page, o));
  if (o.scenario == "hostile-glob-names") return scenarioEnd(page, o, globOverHostileNames(page, o));
  if (o.scenario == "hostile-flood-snapshots") return scenarioEnd(page, o, floodOfSnapshotRequests(page));
  if (o.scenario == "hostile-rules-no-tool") return scenarioEnd(page, o, rulesNamingNoTool(page, o));
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
