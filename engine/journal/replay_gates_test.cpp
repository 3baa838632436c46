/*
 * Tests gate records by pushing them as JSON events through a LiveReplay, so that the reading and
 * the replay rules are exercised together. The helpers at the top build one field list per record
 * kind, and the tables derive their cases by changing a field of such a list. Cases in a table get
 * a fresh replay with a started Run, while the last test carries one replay through a whole
 * dispatch to show how its filters depend on each other.
 */
#include "engine/journal/replay_gates.h"

#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// Values are raw JSON text: numbers and booleans are written bare, and q() makes a JSON string.
// The schema of this kind is not held to a fixed value, so the table accepts it when it is missing
// and even when it is "x".
Fields stallGate() {
  return {{"schema_version", q("quarniks-stall-gate-v1")},
          {"enforced", "true"},
          {"rounds", "4"},
          {"progress_rounds", "2"},
          {"max_stale_rounds", "3"},
          {"max_repeats", "3"},
          {"forgotten", "0"},
          {"decisions", "0"},
          {"max_decisions", "2"},
          {"cause", q("none")},
          {"decided_round", "0"},
          {"repeat_calls_threshold", "3"},
          {"stale_rounds_threshold", "3"},
          {"repeat_rounds_threshold", "3"}};
}
// The verdict may be given by its exact lower-case name, by number, or by a number in a string. 7
// is outside the accepted numbers.
Fields checkGate() {
  return {{"enforced", "true"},         {"checks", "1"},        {"continuations", "0"},
          {"max_continuations", "2"},   {"final_passed", "3"},  {"final_total", "3"},
          {"final_verdict", q("passed")}, {"command_sha256", q(digest('9'))}, {"unchecked_changes", "false"},
          {"stop_hook_blocks", "0"}};
}
// The table varies nudges to show how a small counter is read: 12 may come as a string or as 12.0,
// but 256, 1.5 and true are refused.
Fields progressUpdates() {
  return {{"enforced", "false"},      {"nudges", "1"},        {"max_nudges", "2"},
          {"decisions", "1"},         {"min_silent_ms", "10"}, {"max_silent_rounds", "3"},
          {"silent_rounds_threshold", "2"}};
}
// 9 matching rules out of 5 active ones is deliberate: the upper-case digest case keeps both
// counts and is accepted, so the two are not compared.
Fields coverageGap() {
  return {{"dispatch_id", q("d")},        {"tool", q("Edit")},         {"effect_class", q("write")},
          {"project_sha256", q(kProject)}, {"bundle_sha256", q(kBundle)}, {"bundle_revision", "7"},
          {"active_rule_count", "5"},      {"matching_rule_count", "9"}};
}
// The counts contradict each other on purpose, with 9 positive answers out of 3 judged. The record
// is still accepted, because this kind is not checked for agreement between its fields.
Fields systemOne() {
  return {{"decision", q("recall_relevance")}, {"question_set", q("q")}, {"mode", q("shadow")},
          {"outcome", q("answered")},          {"actuated", "false"},    {"request_sha256", q(digest('a'))},
          {"model", q("")},                    {"elapsed_ms", "5"},      {"question_count", "2"},
          {"state_bytes", "10"},               {"judged", "3"},          {"positive", "9"},
          {"changed", "9"}};
}
// 4 open items out of 1 and 5 nudges against a maximum of 2 are accepted as they stand. Only a
// value that does not fit its field, such as 300 nudges, is refused.
Fields requirementLedger() {
  return {{"enforced", "true"},          {"prompt_emitted", "true"}, {"items_total", "1"},
          {"items_open_at_final", "4"},  {"mutations_occurred", "true"}, {"nudges", "5"},
          {"max_nudges", "2"}};
}
// The first threshold is above the second, 9 against 3, and the record still passes: their order
// is not a rule of the replay.
Fields deliveryCadence() {
  return {{"enforced", "true"}, {"exploration_calls", "9"}, {"mutations_occurred", "false"},
          {"levels_reached", "1"}, {"nudges", "0"}, {"max_nudges", "1"},
          {"first_threshold", "9"}, {"second_threshold", "3"}};
}

// Records that are checked for form only: accepted or refused on their own, in a Run.
TEST(ReplayGateRecords, FormOnlyRecords) {
  struct Case {
    const char* name;
    std::string kind;
    Fields fields;
    bool accepted;
  };
  // An empty value passed to with() leaves the key out, which separates optional fields from
  // required ones: matching_rule_count may be missing, active_rule_count may not. The value
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold, so state_bytes refuses it
  // while elapsed_ms takes it. Digests of these kinds are held to their length of 64 but not to
  // lower case, unlike those of a rule filter.
  const Case cases[] = {
      {"stall gate", "stall_gate", stallGate(), true},
      {"stall gate without schema", "stall_gate", with(stallGate(), "schema_version", ""), true},
      {"stall gate with schema x", "stall_gate", with(stallGate(), "schema_version", q("x")), true},
      {"stall cause unknown", "stall_gate", with(stallGate(), "cause", q("stuck")), false},
      {"check verdict in capitals", "check_gate", with(checkGate(), "final_verdict", q("PASSED")), false},
      {"check verdict by number", "check_gate", with(checkGate(), "final_verdict", "1"), true},
      {"check verdict by numeric string", "check_gate", with(checkGate(), "final_verdict", q("1")), true},
      {"check verdict 7", "check_gate", with(checkGate(), "final_verdict", "7"), false},
      {"nudges 256", "progress_updates", with(progressUpdates(), "nudges", "256"), false},
      {"nudges as string", "progress_updates", with(progressUpdates(), "nudges", q("12")), true},
      {"nudges 12.0", "progress_updates", with(progressUpdates(), "nudges", "12.0"), true},
      {"nudges 1.5", "progress_updates", with(progressUpdates(), "nudges", "1.5"), false},
      {"nudges true", "progress_updates", with(progressUpdates(), "nudges", "true"), false},
      {"coverage gap without matching count", "rule_coverage_gap", with(coverageGap(), "matching_rule_count", ""),
       true},
      {"coverage gap without active count", "rule_coverage_gap", with(coverageGap(), "active_rule_count", ""), false},
      {"63-character digest", "rule_coverage_gap", with(coverageGap(), "project_sha256", q(std::string(63, '1'))),
       false},
      {"upper-case digest", "rule_coverage_gap", with(coverageGap(), "project_sha256", q(std::string(64, 'A'))),
       true},
      {"extra key", "check_gate", with(checkGate(), "extra", "0"), false},
      {"judge record", "system_one_decision", systemOne(), true},
      {"judge record with any schema", "system_one_decision", with(systemOne(), "schema_version", q("v9")), true},
      {"judge mode in capitals", "system_one_decision", with(systemOne(), "mode", q("ADVISORY")), false},
      {"judge mode 1", "system_one_decision", with(systemOne(), "mode", "1"), true},
      {"judge mode 2", "system_one_decision", with(systemOne(), "mode", "2"), false},
      {"judge outcome 4", "system_one_decision", with(systemOne(), "outcome", "4"), true},
      {"state bytes past 32 bits", "system_one_decision", with(systemOne(), "state_bytes", "4294967296"), false},
      {"elapsed past 32 bits", "system_one_decision", with(systemOne(), "elapsed_ms", "4294967296"), true},
      {"judge model null", "system_one_decision", with(systemOne(), "model", "null"), false},
      {"ledger nudges over the budget", "requirement_ledger", requirementLedger(), true},
      {"ledger nudges 300", "requirement_ledger", with(requirementLedger(), "nudges", "300"), false},
      {"ledger extra key", "requirement_ledger", with(requirementLedger(), "open", "1"), false},
      {"cadence", "delivery_cadence", deliveryCadence(), true},
      {"cadence without second threshold", "delivery_cadence", with(deliveryCadence(), "second_threshold", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Run has to be started first, since a record outside a Run is refused whatever it
    // contains and the refused cases would then prove nothing.
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    auto got = r.push(observation(c.kind, c.fields));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

TEST(ReplayRuleFilter, ChecksOfOneFilter) {
  // The third argument is the number of rules left to the checker, and 5 rules are active unless a
  // fourth argument says otherwise, so this base has 3 pruned rules.
  const Fields base = ruleFilterFields("d", "pre", 2);
  struct Case {
    const char* name;
    Fields fields;
    bool accepted;
  };
  // Each refused case breaks one rule of replayRuleFilter or of the reading. Ids of 256 and 257
  // bytes sit on both sides of the length limit. Zero active rules give counts that agree, 0 - 0 =
  // 0, so that case depends on the separate test for zero. With 6 checker rules of 5 active, the
  // comparison refuses before any subtraction. A missing proof is read as the expected rule,
  // whereas a different one is refused. Zero checker rules are fine for an ordinary operation but
  // not for a recovery.
  const Case cases[] = {
      {"5 active, 2 to the checker, 3 pruned", base, true},
      {"4 pruned", with(base, "statically_pruned_rule_count", "4"), false},
      {"recovery without checker rules", ruleFilterFields("d", "pre", 0, 5, "exact_edit_recovery"), false},
      {"ordinary without checker rules", ruleFilterFields("d", "pre", 0, 5, "ordinary"), true},
      {"empty dispatch id", ruleFilterFields("", "pre", 2), false},
      {"257-byte dispatch id", ruleFilterFields(std::string(257, 'x'), "pre", 2), false},
      {"256-byte dispatch id", ruleFilterFields(std::string(256, 'x'), "pre", 2), true},
      {"no proof takes the rule", with(base, "proof", ""), true},
      {"other proof", with(base, "proof", q("Other.proof")), false},
      {"revision 0", with(base, "bundle_revision", "0"), false},
      {"no active rules", ruleFilterFields("d", "pre", 0, 0), false},
      {"more checker rules than active", with(ruleFilterFields("d", "pre", 6), "statically_pruned_rule_count", "0"),
       false},
      {"upper-case kernel digest", with(base, "kernel_sha256", q(std::string(64, 'A'))), false},
      {"other schema", with(base, "schema_version", q("quarniks-project-rule-filter-v2")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    auto got = r.push(observation("rule_filter", c.fields));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

TEST(ReplayRuleFilter, FiltersOfOneDispatchShareTheirBinding) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  // Zero checker rules keep the test short: with none left to check, the finish below needs no
  // decision batch before it.
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("d", "pre", 0))), IsOk());
  // The binding is the same here, so it is the second filter for the same dispatch and phase that
  // is refused.
  EXPECT_THAT(r.push(observation("rule_filter", ruleFilterFields("d", "pre", 0))), ErrorIs(Error::InvalidRecord));
  // No post filter is waiting yet, so only the changed revision can cause this refusal. That the
  // unchanged post filter is accepted next shows that the refused one left nothing behind.
  EXPECT_THAT(r.push(observation("rule_filter", with(ruleFilterFields("d", "post", 0), "bundle_revision", "8"))),
              ErrorIs(Error::InvalidRecord));
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("d", "post", 0))), IsOk());
  // Unconsumed filters keep the Run from finishing.
  EXPECT_THAT(r.finishRun(), ErrorIs(Error::InvalidRecord));
  // The start must precede the finish, which looks up the open dispatch. The finish then takes the
  // waiting post filter, and the Run that could not end before can now end in the same replay.
  ASSERT_THAT(r.push(observation("dispatch_started", startedFields("d"))), IsOk());
  ASSERT_THAT(r.push(observation("dispatch_finished", finishedFields("d"))), IsOk());
  EXPECT_THAT(r.finishRun(), IsOk());
}

}  // namespace
}  // namespace engine::journal
