// The texts of the finishing gates.
#include "engine/loop/finishing_gates.h"

#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "engine/context/end_of_run_nudges.h"
#include "engine/context/gate_evidence.h"
#include "engine/context/side_judge.h"
#include "engine/context/test_commands.h"
#include "engine/loop/internal/run_state.h"

namespace engine::loop {
namespace {

// The quoted excerpt lines of the whole report share this budget.
constexpr std::size_t kReportQuoteBudget = 1200;

constexpr std::string_view kTestIntegrityClosing =
    "Existing tests record behavior that callers already depend on. Change one only when the "
    "request explicitly asks to change the behavior that test checks. If the request asks for new "
    "behavior elsewhere, keep the tested behavior as it was (add a new function, parameter or code "
    "path for the new behavior) and restore these lines.\n"
    "If the request does explicitly require a change above, keep it, and in your final answer "
    "quote, for each file, the sentence of the request that requires it.\n"
    "Tests you created in this run are not affected. The host sends this once and reports the "
    "final state of these files to the user either way.";

void appendFinding(std::string& out, const run::WeakenedFile& file) {
  switch (file.kind) {
    case run::kWeakenedDeleted:
      out += "deleted, or moved out of the test suite\n";
      return;
    case run::kWeakenedTestFile:
      if (file.removed != 0) {
        out += std::to_string(file.removed);
        out += " existing line(s) changed or removed";
      }
      if (file.removed != 0 && file.markers != 0) out += "; ";
      if (file.markers != 0) {
        out += std::to_string(file.markers);
        out += " skip/only marker(s) added";
      }
      out += '\n';
      return;
    default:
      out += "test support file changed (";
      out += std::to_string(file.removed);
      out += " line(s) removed, ";
      out += std::to_string(file.added);
      out += " added)\n";
      return;
  }
}

// Quotes the excerpt's lines while they fit; the first that does not ends all quoting.
void appendExcerpt(std::string& out, std::string_view excerpt, std::size_t& budget) {
  while (!excerpt.empty() && excerpt.back() == '\n') excerpt.remove_suffix(1);
  while (budget != 0) {
    const std::size_t end = excerpt.find('\n');
    const std::string_view line = excerpt.substr(0, end);
    if (budget < line.size() + 5) {
      out += "    \xE2\x80\xA6\n";
      budget = 0;
      return;
    }
    out += "    ";
    out += line;
    out += '\n';
    budget -= line.size() + 5;
    if (end == std::string_view::npos) return;
    excerpt.remove_prefix(end + 1);
  }
}

}  // namespace

std::string testIntegrityReportText(const run::TestIntegrityState& state) {
  std::string out = "[test integrity]\nThis run changed tests that existed before it started:\n";
  std::size_t budget = kReportQuoteBudget;
  for (const run::WeakenedFile& file : state.weakened) {
    out += "- ";
    out += file.path;
    out += ": ";
    appendFinding(out, file);
    if (!file.excerpt.empty() && budget != 0) appendExcerpt(out, file.excerpt, budget);
  }
  if (state.analysisOverflow) out += "(Some test files were too many or too large to compare.)\n";
  out += kTestIntegrityClosing;
  return out;
}

std::string stopFeedbackMessage(std::string_view reason) {
  std::string out = "Stop hook feedback:\n";
  out += reason.empty() ? std::string_view("Blocked by hook") : reason;
  return out;
}

std::string_view stopPayloadLastMessage(std::span<const providers::TranscriptMessage> messages) noexcept {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->assistant || m->blocks.empty()) continue;
    for (const providers::ContentBlock& block : m->blocks) {
      if (block.kind != providers::BlockKind::Text) continue;
      if (!block.first.empty()) return block.first;
      break;
    }
  }
  return {};
}

namespace internal {

void installGateServices(RunState& st) {
  if (st.options.gateServices != nullptr) return;
  RunGateServices& gates = st.gates;
  if (st.options.hostCheck.present) {
    gates.recordHostCheckMutations = [&st](std::span<const tools::QueuedToolCall> calls) {
      context::recordHostCheckMutations(st.hostCheck, calls);
    };
  }
  // The test-integrity check notes the run's test edits once the run took its baseline.
  if ((st.options.testIntegrityEnabled || st.options.hostCheck.present) && !st.options.childRun) {
    gates.recordTestIntegrityTouches = [&st](std::span<const tools::QueuedToolCall> calls) {
      if (st.testIntegrity.head.status != run::kTestIntegrityReady) return;
      context::recordTestIntegrityTouches(st.testIntegrity, calls);
    };
  }
  gates.pruneStallObservations = [](run::StallGateState& state, const providers::Transcript& transcript) {
    std::shared_lock guard(transcript.lock);
    context::pruneStallObservations(state, transcript.messages, transcript.startIndex);
  };
  gates.scanVerificationBatch = [&st](std::span<const tools::QueuedToolCall> calls) {
    return context::scanVerificationBatch(st.verification, calls);
  };
  gates.isTestFileName = [](std::string_view path) { return context::isTestFileName(path); };
  gates.kgEnumerationGate = [&st](bool intent) {
    const std::span<const providers::ToolDefinition> offered = st.turnTools.empty() ? st.tools : st.turnTools;
    return context::kgEnumerationGate(st.kgEnumeration, offered, intent);
  };
  if (st.options.sideJudge != nullptr) {
    gates.askEnumerationIntent = [&st](std::string_view query) -> std::expected<bool, Error> {
      context::GateRecordSink sink;
      if (st.options.toolObservationSink) {
        sink = [&st](const journal::ToolObservationRecord& record) {
          (void)st.options.toolObservationSink(record);
        };
      }
      return context::askEnumerationIntent(*st.options.sideJudge, st.abortFlag(), sink, query);
    };
  }
  st.options.gateServices = &gates;
}

}  // namespace internal
}  // namespace engine::loop
