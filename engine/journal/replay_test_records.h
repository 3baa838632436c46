// Builders of journal lines for the replay tests: records as ordered key/value lists that a test
// can change one key at a time, and a live replay that feeds lines through the read-back's check.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/journal/journal_readback.h"
#include "engine/journal/replay_state.h"

namespace engine::journal::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Puts quotes around the text without escaping it, so a quote, backslash or control character in
// the text would break the JSON.
inline std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }
// The result has 64 characters, the length the record decoders ask of a digest; different letters
// give digests that can be told apart.
inline std::string digest(char c) { return std::string(64, c); }

// Replaces the value of key (appends it when absent); an empty value removes the key.
inline Fields with(Fields f, const std::string& key, const std::string& value) {
  // Works on the copy passed in, so the caller's list stays as it was. The search stops at the
  // first match, and a replaced value keeps its position in the record.
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it->first != key) continue;
    if (value.empty()) {
      f.erase(it);
    } else {
      // The value is raw JSON text: a string has to come through q, while null, 4 or a nested
      // object goes in as it stands.
      it->second = value;
    }
    return f;
  }
  // Removing a key that is absent changes nothing, as an empty value is not appended.
  if (!value.empty()) f.emplace_back(key, value);
  return f;
}

// Keys get quotes here and values are copied raw, in list order. A key listed twice is written
// twice, and an empty list gives {}.
inline std::string object(const Fields& f) {
  std::string out = "{";
  for (const auto& [k, v] : f) {
    if (out.size() > 1) out += ",";
    out += q(k) + ":" + v;
  }
  return out + "}";
}

// The parts in order, as one record.
inline Fields joined(std::initializer_list<Fields> parts) {
  // Concatenates without merging: a key found in two parts stays in the record twice, and a later
  // call of with would change the first of them.
  Fields out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wraps the record in two one-member objects, the outer naming the event and the inner its kind.
// The result can go straight to journalLine or LiveReplay::push.
inline std::string observation(std::string_view kind, const Fields& f) {
  return "{\"tool_observation\":{" + q(kind) + ":" + object(f) + "}}";
}

// The head both dispatch phases open with.
inline Fields dispatchHeadFields(const std::string& id, int depth) {
  return {{"schema_version", q("quarniks-tool-observation-v2")},
          {"id", q(id)},
          {"requested_name", q("Read")},
          {"dispatched_name", q("Read")},
          {"origin", q("authoritative")},
          {"agent_depth", std::to_string(depth)}};
}

inline Fields startedFields(const std::string& id, int depth = 0) {
  return joined({dispatchHeadFields(id, depth),
                 {{"input_bytes", "2"},
                  {"input_sha256", q(digest('a'))},
                  {"replay", "{\"never\":{}}"},
                  {"file_target_state", q("unobserved")},
                  {"within_root", "true"}}});
}

// Takes its head from the same builder as startedFields, so equal id and depth arguments give a
// start and a finish whose shared fields agree.
inline Fields finishedFields(const std::string& id, int depth = 0) {
  return joined({dispatchHeadFields(id, depth),
                 {{"outcome", q("succeeded")},
                  {"error_code", "null"},
                  {"elapsed_ms", "4"},
                  {"result_present", "true"},
                  {"result_bytes", "9"},
                  {"result_sha256", q(digest('b'))},
                  {"effect", "null"},
                  {"effect_valid", "false"}}});
}

// These three digests reach the rule filter, formal decision and batch records through
// bundleFields, so such records name the same bundle until a test changes one of them.
inline const std::string kProject = digest('1');
inline const std::string kBundle = digest('2');
inline const std::string kKernel = digest('3');

// The project, bundle and kernel the project-rule records name.
inline Fields bundleFields() {
  return {{"project_sha256", q(kProject)},
          {"bundle_sha256", q(kBundle)},
          {"bundle_revision", "7"},
          {"kernel_sha256", q(kKernel)}};
}

// The head a stand-alone formal decision and a batch open with.
inline Fields formalHeadFields(const std::string& schema, const std::string& id, const std::string& phase,
                               const std::string& actuation) {
  return {{"schema_version", q(schema)},
          {"dispatch_id", q(id)},
          {"phase", q(phase)},
          {"actuation", q(actuation)},
          {"file_target_state", q("regular_existing")},
          {"within_root", "true"}};
}

// The pruned count is derived so that the three counts add up: 5 active rules with 2 for the
// checker give 3 pruned. A checker count above the active one would be written as a negative
// number.
inline Fields ruleFilterFields(const std::string& id, const std::string& phase, int checker, int active = 5,
                               const std::string& operation = "ordinary") {
  return joined({{{"schema_version", q("quarniks-project-rule-filter-v1")},
                  {"dispatch_id", q(id)},
                  {"phase", q(phase)},
                  {"operation", q(operation)}},
                 bundleFields(),
                 {{"active_rule_count", std::to_string(active)},
                  {"checker_rule_count", std::to_string(checker)},
                  {"statically_pruned_rule_count", std::to_string(active - checker)},
                  {"proof", q("QuarniksControl.ProjectRule.target_mismatch_admits_both")}}});
}

// A stand-alone formal decision; result "fault" carries a checker failure and no verdict.
inline Fields formalFields(const std::string& id, const std::string& phase, const std::string& result,
                           char candidate = 'c', const std::string& actuation = "enforced") {
  // A fault turns three values at once: both verdict digests become null and checker_failure
  // becomes "timeout". For other results the digests are present and the failure is null.
  const bool fault = result == "fault";
  return joined({formalHeadFields("quarniks-project-formal-decision-v2", id, phase, actuation),
                 {{"result", q(result)}, {"candidate_id", q(digest(candidate))}},
                 bundleFields(),
                 {{"request_sha256", q(digest('4'))},
                  {"checker_call_sha256", q(digest('5'))},
                  {"checker_verdict_sha256", fault ? "null" : q(digest('6'))},
                  {"checker_batch_size", "1"},
                  {"verdict_sha256", fault ? "null" : q(digest('7'))},
                  {"checker_failure", fault ? q("timeout") : "null"},
                  {"checker_elapsed_ns", "1000"},
                  {"checker_bytes", "64"}}});
}

// Uses the same request and verdict digests as formalFields, so a decision inside a batch and a
// stand-alone one for the same candidate agree on them.
inline Fields decisionFields(const std::string& operation, const std::string& result, char candidate = 'c',
                             const std::string& recovery = "none") {
  const bool fault = result == "fault";
  return {{"operation", q(operation)},
          {"result", q(result)},
          {"recovery_action", q(recovery)},
          {"candidate_id", q(digest(candidate))},
          {"request_sha256", q(digest('4'))},
          {"verdict_sha256", fault ? "null" : q(digest('7'))},
          {"checker_failure", fault ? q("timeout") : "null"}};
}

// A negative batchSize stands for the real number of decisions: two decisions give 2. Passing 3
// with two decisions writes 3, which lets a test state a size that disagrees with the list.
inline Fields batchFields(const std::string& id, const std::string& phase, const std::vector<Fields>& decisions,
                          int batchSize = -1, const std::string& actuation = "enforced") {
  // The list is built as raw JSON text, so it can be placed as the value of an ordinary field.
  std::string list = "[";
  for (const auto& d : decisions) list += (list.size() > 1 ? "," : "") + object(d);
  list += "]";
  return joined(
      {formalHeadFields("quarniks-project-formal-decision-batch-v6", id, phase, actuation),
       bundleFields(),
       {{"checker_call_sha256", q(digest('5'))},
        {"checker_verdict_sha256", q(digest('6'))},
        {"checker_batch_size", std::to_string(batchSize < 0 ? static_cast<int>(decisions.size()) : batchSize)},
        {"checker_elapsed_ns", "1000"},
        {"checker_bytes", "64"},
        {"decisions", list}}});
}

inline const std::string kSessionId = "0123456789abcdef01234567";
inline const std::string kRunId = "00000190000000000000abcd";
inline const std::string kRunStarted = "{\"run_started\":{\"started_wall_ns\":5,\"prompt\":null}}";
inline const std::string kRunFinished = "{\"run_finished\":{\"stop_reason\":\"end_turn\",\"finished_wall_ns\":9}}";

// The elapsed time is ten times the sequence, so it rises along with it: sequence 3 gives 30. The
// event is inserted raw and must already be a complete JSON value.
inline std::string journalLine(std::uint64_t sequence, const std::string& event) {
  return "{\"schema_version\":\"quarniks-tool-observation-journal-v2\",\"sequence\":" + std::to_string(sequence) +
         ",\"monotonic_elapsed_ns\":" + std::to_string(sequence * 10) + ",\"session_id\":\"" + kSessionId +
         "\",\"run_id\":\"" + kRunId + "\",\"event\":" + event + "}";
}

// A live read-back: each event is checked as the next line; accepted lines are kept in text.
class LiveReplay {
 public:
  // The session id has to be the one journalLine writes, and the rules object must exist before
  // idle reads through it.
  LiveReplay() {
    state_.sessionId = kSessionId;
    state_.rules = makeReplayRules();
  }
  std::expected<void, Error> push(const std::string& event) {
    // The line takes its number from the same state that checks it, so a test need not count
    // lines.
    const std::string l = journalLine(state_.expectedSequence, event);
    auto r = checkJournalLine(state_, l);
    // A refused line is not kept, so text holds the accepted lines, each ended by a newline, while
    // the caller gets the error.
    if (r) text += l + "\n";
    return r;
  }
  std::expected<void, Error> startRun() { return push(kRunStarted); }
  std::expected<void, Error> finishRun() { return push(kRunFinished); }
  [[nodiscard]] bool idle() const { return state_.rules->idle(); }

  std::string text;

 private:
  // One state serves all pushes, so whether a line is accepted can depend on the lines before it.
  JournalReadState state_;
};

}  // namespace engine::journal::testing
