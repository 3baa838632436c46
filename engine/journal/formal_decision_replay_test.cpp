/*
 * Drives the decision replay with whole records: helpers build observation texts, a LiveReplay
 * takes them in order, and the tests expect acceptance or InvalidRecord for each. One test varies
 * the fields of a single decision, one walks short histories of a dispatch, and two follow
 * recovery, within one dispatch and across dispatches. State carries over between the records of a
 * Run, so the place of a step matters, and records accepted after a refused one show that the
 * refusal did no harm.
 */
#include "engine/journal/formal_decision_replay.h"

#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

std::string formal(const Fields& f) { return observation("formal_decision", f); }
std::string started(const std::string& id) { return observation("dispatch_started", startedFields(id)); }
std::string finished(const std::string& id) { return observation("dispatch_finished", finishedFields(id)); }

// One stand-alone pre decision for dispatch "d" with a changed field, read in a fresh Run.
TEST(FormalDecisionReplay, FormChecksOfOneDecision) {
  // Both bases are accepted as they stand, so a refused case is due to its changed field.
  const Fields admit = formalFields("d", "pre", "admit");
  const Fields fault = formalFields("d", "pre", "fault");
  struct Case {
    const char* name;
    Fields fields;
    bool accepted;
  };
  // An empty value given to with drops the field, while q of an empty text keeps it as an empty
  // string. Batch sizes 1024 and 1025 sit on either side of the limit. Zero checker bytes are
  // refused for an admit and accepted for a fault. The version 1 shadow refusal does not come from
  // the form check, which sees no schema version.
  const Case cases[] = {
      {"admit", admit, true},
      {"fault with a failure name and no verdict", fault, true},
      {"fault with failure none", with(fault, "checker_failure", q("none")), false},
      {"fault with a verdict", with(fault, "verdict_sha256", q(digest('7'))), false},
      {"admit with a failure", with(admit, "checker_failure", q("timeout")), false},
      {"admit with zero checker bytes", with(admit, "checker_bytes", "0"), false},
      {"fault with zero checker bytes", with(fault, "checker_bytes", "0"), true},
      {"batch size 1024", with(admit, "checker_batch_size", "1024"), true},
      {"batch size 1025", with(admit, "checker_batch_size", "1025"), false},
      {"batch size 0", with(admit, "checker_batch_size", "0"), false},
      {"bundle revision 0", with(admit, "bundle_revision", "0"), false},
      {"upper-case candidate", with(admit, "candidate_id", q(std::string(64, 'A'))), false},
      {"empty dispatch id", with(admit, "dispatch_id", q("")), false},
      {"version 1 enforced", with(admit, "schema_version", q("quarniks-project-formal-decision-v1")), true},
      {"version 1 shadow",
       with(with(admit, "schema_version", q("quarniks-project-formal-decision-v1")), "actuation", q("shadow")),
       false},
      {"version 2 shadow", with(admit, "actuation", q("shadow")), true},
      {"defaults for call, batch size, root and actuation",
       with(with(with(with(admit, "checker_call_sha256", ""), "checker_batch_size", ""), "within_root", ""),
            "actuation", ""),
       true},
      {"verdict omitted", with(admit, "verdict_sha256", ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh Run: the cases vary one decision, and a repeat of an accepted
    // decision would be refused as a duplicate.
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    auto got = r.push(formal(c.fields));
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

// Scenarios: each is a list of events and whether each is accepted.
struct Step {
  std::string event;
  // Accepted unless stated, so the tables mark just the refused steps with false.
  bool accepted = true;
};
// A refused step does not end the scenario; the later steps run against the same state. The
// function must return void because ASSERT_THAT leaves it with a plain return.
void runScenario(const std::vector<Step>& steps) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = r.push(steps[i].event);
    if (steps[i].accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
}

TEST(FormalDecisionReplay, Scenarios) {
  const Fields preAdmit = formalFields("d", "pre", "admit");
  const Fields postAdmit = formalFields("d", "post", "admit");
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // The second post decision has a new request digest, so its event key is new and the consumed
  // pair is what stops it. The two post blocks follow two pre decisions, so the count would allow
  // the second one; it is refused because the first block refused the dispatch. In the bundle
  // revision case candidate e gives a new event key, which leaves the changed binding as the
  // reason.
  const Scenario scenarios[] = {
      {"the same decision twice", {{formal(preAdmit)}, {formal(preAdmit), false}}},
      {"pre decision after the dispatch started", {{started("d")}, {formal(preAdmit), false}}},
      {"post decision before the dispatch started", {{formal(preAdmit)}, {formal(postAdmit), false}}},
      {"admitted pre, start, post, finish",
       {{formal(preAdmit)}, {started("d")}, {formal(postAdmit)}, {finished("d")}, {kRunFinished}}},
      {"a second post decision for the candidate",
       {{formal(preAdmit)}, {started("d")}, {formal(postAdmit)},
        {formal(with(postAdmit, "request_sha256", q(digest('8')))), false}}},
      {"a post decision for a candidate without a pre decision",
       {{formal(preAdmit)}, {started("d")}, {formal(formalFields("d", "post", "admit", 'e')), false}}},
      {"a dispatch without its post decision cannot finish",
       {{formal(preAdmit)}, {started("d")}, {finished("d"), false}}},
      {"an enforced block closes the dispatch",
       {{formal(formalFields("d", "pre", "block"))}, {started("d"), false}, {formal(postAdmit), false},
        {kRunFinished}}},
      {"a shadow block is only recorded",
       {{formal(formalFields("d", "pre", "block", 'c', "shadow"))},
        {started("d")},
        {formal(formalFields("d", "post", "admit", 'c', "shadow"))},
        {finished("d")},
        {kRunFinished}}},
      {"two enforced post blocks",
       {{formal(preAdmit)},
        {formal(formalFields("d", "pre", "admit", 'e'))},
        {started("d")},
        {formal(formalFields("d", "post", "block"))},
        {formal(formalFields("d", "post", "block", 'e')), false},
        {finished("d")}}},
      {"another bundle revision than the first pre decision",
       {{formal(preAdmit)}, {formal(with(formalFields("d", "pre", "admit", 'e'), "bundle_revision", "8")), false}}},
      {"shadow against enforced", {{formal(preAdmit)}, {formal(formalFields("d", "pre", "admit", 'e', "shadow")), false}}},
      {"a Run cannot finish with an undispatched admitted dispatch", {{formal(preAdmit)}, {kRunFinished, false}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    runScenario(s.steps);
  }
}

// Recovery: a refused dispatch whose blocked candidate may be recovered is decided again in a
// new cycle, opened by a batch that holds the recovery decision.
TEST(FormalDecisionReplay, RecoveryCycles) {
  // The operation has to follow the cycle: ordinary by default, exact_edit_recovery for the
  // filters of a reopened dispatch.
  auto filter = [](const std::string& phase, int checker, const std::string& op = "ordinary") {
    return observation("rule_filter", ruleFilterFields("d", phase, checker, 5, op));
  };
  auto batch = [](const std::string& phase, std::vector<Fields> decisions) {
    return observation("formal_decision_batch", batchFields("d", phase, decisions));
  };
  // The last argument is the recovery action. Without it the block would leave no pending
  // candidate, and no new cycle could open.
  const Fields blockRecoverable = decisionFields("pre_decision", "block", 'c', "edit_existing_file_exact");
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  ASSERT_THAT(r.push(filter("pre", 1)), IsOk());
  ASSERT_THAT(r.push(batch("pre", {blockRecoverable})), IsOk());
  EXPECT_THAT(r.push(started("d")), ErrorIs(Error::InvalidRecord));
  // The new cycle's batch needs its own pre filter, for a recovery.
  ASSERT_THAT(r.push(filter("pre", 1, "exact_edit_recovery")), IsOk());
  // A batch without the recovery decision for the pending candidate is refused, and changes nothing.
  EXPECT_THAT(r.push(batch("pre", {decisionFields("recovery_pre_decision", "admit", 'e')})),
              ErrorIs(Error::InvalidRecord));
  // The refused batch left c pending. This one raises the cycle number and clears closed, and its
  // last decision ends the recovery cycle with nothing pending, so the dispatch may start.
  ASSERT_THAT(r.push(batch("pre", {decisionFields("recovery_pre_decision", "admit", 'c')})), IsOk());
  ASSERT_THAT(r.push(started("d")), IsOk());
  ASSERT_THAT(r.push(filter("post", 1, "exact_edit_recovery")), IsOk());
  // The post decision must carry the recovery operation of its pre decision.
  EXPECT_THAT(r.push(batch("post", {decisionFields("post_decision", "admit", 'c')})), ErrorIs(Error::InvalidRecord));
  // Operation 3 finds the pair stored under operation 2, while operation 1 above did not: the pair
  // key sets recovery decisions apart from ordinary ones.
  ASSERT_THAT(r.push(batch("post", {decisionFields("recovery_post_decision", "admit", 'c')})), IsOk());
  ASSERT_THAT(r.push(finished("d")), IsOk());
  EXPECT_THAT(r.finishRun(), IsOk());
}

TEST(FormalDecisionReplay, ARecoveryTakesOverTheCandidateOfAnotherRefusedDispatch) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  auto standalone = [](const std::string& id, Fields d) {
    return observation("formal_decision_batch", batchFields(id, "pre", {std::move(d)}));
  };
  // Version 4 batches carry operations and need no rule filter.
  auto v4 = [](std::string event) {
    // If the text lacked the version 6 name, find would give npos and replace would throw
    // out_of_range, so the test cannot go on with an unchanged record.
    const std::string v6 = "quarniks-project-formal-decision-batch-v6";
    event.replace(event.find(v6), v6.size(), "quarniks-project-formal-decision-batch-v4");
    return event;
  };
  // Leaves dispatch a closed with c pending, the state that a takeover looks for.
  ASSERT_THAT(r.push(v4(standalone("a", decisionFields("pre_decision", "block", 'c', "edit_existing_file_exact")))),
              IsOk());
  // "b" has no cycle of its own: its recovery decision takes candidate c over from "a".
  ASSERT_THAT(r.push(v4(standalone("b", decisionFields("recovery_pre_decision", "admit", 'c')))), IsOk());
  // c is no longer pending anywhere: a third dispatch cannot take it over again.
  EXPECT_THAT(r.push(v4(standalone("x", decisionFields("recovery_pre_decision", "admit", 'c')))),
              ErrorIs(Error::InvalidRecord));
  // The refused x must leave no entry behind, or the Run could not finish below with x admitted
  // and undispatched.
  ASSERT_THAT(r.push(started("b")), IsOk());
  EXPECT_THAT(r.push(v4(observation("formal_decision_batch",
                                    batchFields("b", "post", {decisionFields("recovery_post_decision", "admit", 'c')})))),
              IsOk());
  ASSERT_THAT(r.push(finished("b")), IsOk());
  EXPECT_THAT(r.finishRun(), IsOk());  // "a" was refused (closed), "b" dispatched
}

}  // namespace
}  // namespace engine::journal
