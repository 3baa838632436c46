// Scenarios "turn-...": what one turn shows on the page while the state moves under it.
//
//   turn-latest-state  three tasks, each with a Run whose answer streams in 500 pieces (250 KB,
//                      within the 256 KiB a Run keeps, so that the later turns' snapshots are
//                      several chunks long and the revision moves while the page reads one): the
//                      page never shows an older revision after a newer one, shows each whole
//                      answer and its outcome, and reaches the revision the native side holds once
//                      the last Run is done, as any snapshot it passed over on the way is
//                      replaced by a newer one
#include <cstdio>
#include <string>

#include "platform/json/value.h"
#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

// From scenarios.cpp.
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);

namespace {

constexpr const char* kKey = "sk-e2e-turn-own-key";
constexpr const char* kEndMark = "TURN-ANSWER-END";
constexpr int kPieces = 500;
constexpr int kTasks = 3;

// The answer's stream: kPieces text deltas of 500 bytes each, the last one ending in kEndMark.
std::string answerEvents() {
  std::string events;
  for (int i = 0; i < kPieces; ++i) {
    std::string piece = "piece " + std::to_string(i) + " of the streamed answer ";
    while (piece.size() < 500) piece += "turn text ";
    piece.resize(500);
    if (i == kPieces - 1) piece.replace(piece.size() - 16, 16, std::string(" ") + kEndMark);
    if (i != 0) events += ",";
    events += R"({"event":"content_block_delta","data":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
              piece + R"("}}})";
  }
  return events;
}

// Keeps every revision the page shows, in the order shown, in window.__turnShown.
bool watchShownRevisions(PageDriver& page) {
  return page.eval("(() => { const body = document.querySelector('.body'); if (!body) return false;"
                   " window.__turnShown = [body.dataset.revision];"
                   " new MutationObserver(() => { const r = document.querySelector('.body').dataset.revision;"
                   "   if (r !== window.__turnShown[window.__turnShown.length - 1]) window.__turnShown.push(r); })"
                   "   .observe(document.querySelector('.app') || document.body, {subtree: true, attributes: true, attributeFilter: ['data-revision']});"
                   " return true; })()")
             .value_or("") == "true";
}

int latestState(PageDriver& page, const ScenarioOptions& o) {
  OwnProvider provider;
  if (!provider.start(page, o, "\"TURN_ANSWER_EVENTS\"", answerEvents())) return failed(page, "the provider");
  if (!providerOnThePage(page, "Streaming provider", provider.endpoint, kKey) || !closeSettings(page))
    return failed(page, "the provider on the page");
  if (!watchShownRevisions(page)) return failed(page, "watching the revisions shown");
  for (int task = 1; task <= kTasks; ++task) {
    if (!runAllowingOnce(page, o, "Answer in many pieces, please (task " + std::to_string(task) + ").")) return failed(page, "the Run");

    const std::string outcome =
        stringValue(page.eval("(document.querySelector('.run .outcome') || {dataset: {}}).dataset.outcome || ''")).value_or("");
    if (outcome != "completed") {
      page.fail("the Run ended " + outcome + ": " + page.text(".run .outcome").value_or(""));
      return failed(page, "the Run's outcome");
    }
    if (!page.waitFor(std::string("document.querySelector('.conversation .run .assistant') &&"
                                  " document.querySelector('.conversation .run .assistant').textContent.includes('piece 0 of the streamed answer') &&"
                                  " document.querySelector('.conversation .run .assistant').textContent.includes('") +
                          kEndMark + "')",
                      30'000, "the whole answer")) {
      page.fail(page.failure() + " (the answer shown holds " +
                page.eval("(document.querySelector('.conversation .run .assistant') || {textContent: ''}).textContent.length").value_or("?") +
                " characters, ending in " + page.eval("(document.querySelector('.conversation .run .assistant') || {textContent: ''}).textContent.slice(-120)").value_or("?") + ")");
      return failed(page, "the answer");
    }
  }

  // The revision the native side holds now: the page reaches it by itself.
  auto native = pullSnapshot(page);
  const std::string revision = native ? str(native->find("revision")) : "";
  if (revision.empty()) return failed(page, "the native snapshot");
  if (!page.waitFor("BigInt(document.querySelector('.body').dataset.revision || '0') >= BigInt(" + jsString(revision) + ")", 30'000,
                    "the page at revision " + revision)) {
    page.fail(page.failure() + " (the page shows revision " +
              stringValue(page.eval("document.querySelector('.body').dataset.revision")).value_or("?") + ")");
    return failed(page, "the latest state");
  }

  // Never an older revision after a newer one.
  auto order = page.eval("(() => { const s = window.__turnShown.filter(r => r !== '').map(BigInt);"
                         " for (let i = 1; i < s.length; ++i) if (s[i] < s[i - 1]) return 'older ' + s[i] + ' after ' + s[i - 1];"
                         " return 'ok ' + s.length; })()");
  const std::string said = stringValue(order).value_or(order.value_or(""));
  if (said.rfind("ok ", 0) != 0) {
    page.fail("the page showed " + said);
    return failed(page, "the order of the revisions shown");
  }
  std::printf("workbench-driver: the streamed answer's turn showed %s revisions, the last at or past %s\n", said.substr(3).c_str(),
              revision.c_str());
  return 0;
}

}  // namespace

int turnScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "turn-latest-state") status = latestState(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
