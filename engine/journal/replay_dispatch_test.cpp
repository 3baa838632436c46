/*
 * Replays short journals event by event and checks which dispatch_started and
 * formal_decision_batch records are accepted. The tables vary one record at a time, with a fresh
 * LiveReplay for each case because every accepted event changes what the next may be. Order
 * matters throughout: a version 6 batch needs its rule filter pushed first, and the longer tests
 * go on through the start, the post batch and the finish to show that the state was left usable.
 */
#include "engine/journal/replay_dispatch.h"

#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// A refusal must be InvalidRecord; another error fails the test as well. The replay is passed by
// reference and keeps what an accepted event did to it, so two calls in a row test the second
// event against the first.
void expectAccepted(LiveReplay& r, const std::string& event, bool accepted) {
  auto got = r.push(event);
  if (accepted) {
    EXPECT_THAT(got, IsOk());
  } else {
    EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
  }
}

TEST(ReplayDispatchStarted, ReadingRulesAndReplayClasses) {
  // The base record is valid by itself, so each case is judged on the one thing it changes.
  // Passing an empty text to with() takes the field out, which is how the first case reaches the
  // defaults.
  const Fields base = startedFields("s");
  struct Case {
    const char* name;
    Fields fields;
    bool accepted;
  };
  // A replay value must name exactly one class with exactly that class's content. An idempotent
  // key has to be given and in lower-case hex, although the codec itself reads upper-case digits
  // in digests. The kind of a reobservable may come by name or by number, and both schema versions
  // 1 and 2 pass.
  const Case cases[] = {
      {"defaults for replay, target state and root",
       with(with(with(base, "replay", ""), "file_target_state", ""), "within_root", ""), true},
      {"never with a key", with(base, "replay", "{\"never\":{\"x\":1}}"), false},
      {"empty replay", with(base, "replay", "{}"), false},
      {"idempotent without bytes", with(base, "replay", "{\"idempotent\":{}}"), false},
      {"idempotent upper-case", with(base, "replay", "{\"idempotent\":{\"bytes\":" + q(std::string(64, 'A')) + "}}"),
       false},
      {"idempotent zeros", with(base, "replay", "{\"idempotent\":{\"bytes\":" + q(digest('0')) + "}}"), false},
      {"idempotent 63 zeros and a 1",
       with(base, "replay", "{\"idempotent\":{\"bytes\":" + q(std::string(63, '0') + "1") + "}}"), true},
      {"reobservable", with(base, "replay", "{\"reobservable\":{\"kind\":\"host_resource\",\"receipt_sha256\":" +
                                                q(digest('9')) + "}}"), true},
      {"reobservable zeros", with(base, "replay", "{\"reobservable\":{\"kind\":0,\"receipt_sha256\":" +
                                                      q(digest('0')) + "}}"), false},
      {"read only", with(base, "replay", "{\"read_only\":{}}"), true},
      {"two replay classes", with(base, "replay", "{\"read_only\":{},\"never\":{}}"), false},
      {"version 1 schema", with(base, "schema_version", q("quarniks-tool-observation-v1")), true},
      {"other schema", with(base, "schema_version", q("x")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the dispatch id "s", and an id can be started only once in a run, so sharing
    // one replay would refuse the second good case.
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    expectAccepted(r, observation("dispatch_started", c.fields), c.accepted);
  }
}

TEST(ReplayDispatchStarted, APendingPreFilterMustNeedNoChecker) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  // The filter says that two rules need the checker, and no batch follows to take it. It is
  // therefore still pending with a count of 2 when the dispatch starts, which
  // replayDispatchStarted refuses.
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("s", "pre", 2))), IsOk());
  expectAccepted(r, observation("dispatch_started", startedFields("s")), false);
}

TEST(ReplayFormalDecisionBatch, BatchRules) {
  // Builds n decisions that admit, except that the last one has the given result. The letters run
  // on from a, so five decisions use a to e and each has its own candidate.
  auto pre = [](int n, const std::string& lastResult) {
    std::vector<Fields> d;
    for (int i = 0; i < n; ++i)
      d.push_back(decisionFields("pre_decision", i + 1 == n ? lastResult : "admit", static_cast<char>('a' + i)));
    return d;
  };
  struct Case {
    const char* name;
    Fields batch;
    int filterCheckerCount;  // 0: no filter
    bool accepted;
  };
  // The count beside each batch is that of the filter pushed before it, and a version 6 batch
  // needs it to equal the batch size. Size 4 with 3 decisions shows the early stop: ending on
  // block is accepted, on admit refused. Leaving out schema_version means version 6, so that case
  // brings a filter, while version 2 passes without one.
  const Case cases[] = {
      {"version 6", batchFields("b", "pre", pre(2, "admit")), 2, true},
      {"version 6 without its filter", batchFields("b", "pre", pre(2, "admit")), 0, false},
      {"filter of another size", batchFields("b", "pre", pre(2, "admit")), 3, false},
      {"no schema reads version 6", with(batchFields("b", "pre", pre(1, "admit")), "schema_version", ""), 1, true},
      {"version 5", with(batchFields("b", "pre", pre(1, "admit")), "schema_version",
                         q("quarniks-project-formal-decision-batch-v5")), 0, false},
      {"version 2 needs no filter", with(batchFields("b", "pre", pre(1, "admit")), "schema_version",
                                         q("quarniks-project-formal-decision-batch-v2")), 0, true},
      {"version 1 shadow",
       with(with(batchFields("b", "pre", pre(1, "admit")), "schema_version",
                 q("quarniks-project-formal-decision-batch-v1")), "actuation", q("shadow")), 0, false},
      {"size 1025", batchFields("b", "pre", pre(1, "block"), 1025), 0, false},
      {"size 4 with 5 decisions", batchFields("b", "pre", pre(5, "admit"), 4), 4, false},
      {"size 4, 3 decisions ending on admit", batchFields("b", "pre", pre(3, "admit"), 4), 4, false},
      {"size 4, 3 decisions ending on block", batchFields("b", "pre", pre(3, "block"), 4), 4, true},
      {"no decisions", batchFields("b", "pre", {}, 1), 1, false},
      {"post operation in a pre batch", batchFields("b", "pre", {decisionFields("post_decision", "admit")}), 1, false},
      {"recovery action in version 2",
       with(batchFields("b", "pre", {decisionFields("pre_decision", "block", 'c', "edit_existing_file_exact")}),
            "schema_version", q("quarniks-project-formal-decision-batch-v2")), 0, false},
      {"recovery action on a missing target",
       with(batchFields("b", "pre", {decisionFields("pre_decision", "block", 'c', "edit_existing_file_exact")}),
            "file_target_state", q("missing")), 1, false},
      {"fault with a whole verdict",
       batchFields("b", "pre", {decisionFields("pre_decision", "fault")}), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    // The filter must come before the batch, which looks for it as soon as its sizes are checked.
    // ASSERT is used so that a refused filter isn't mistaken for a refused batch.
    if (c.filterCheckerCount > 0) {
      ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("b", "pre", c.filterCheckerCount))), IsOk());
    }
    expectAccepted(r, observation("formal_decision_batch", c.batch), c.accepted);
  }
}

// A version 6 batch takes its pending filter only when both name the same bundle (project,
// bundle, revision, kernel) and agree on whether the call is an exact-edit recovery.
TEST(ReplayFormalDecisionBatch, Version6MatchesTheBindingOfItsFilter) {
  // The two batches differ only in the operation of their one decision, which is what replay
  // compares with the operation of the filter.
  const Fields ordinary = batchFields("b", "pre", {decisionFields("pre_decision", "admit")});
  const Fields recovery = batchFields("b", "pre", {decisionFields("recovery_pre_decision", "admit")});
  struct Case {
    const char* name;
    Fields batch;
    std::string filterOperation;
    bool afterABlockToRecover;  // a recovery decision needs a blocked candidate to take over
    bool accepted;
  };
  // Each binding case changes one field, so that each comparison is tested by itself. The
  // operation must agree in both directions: a recovery decision under an ordinary filter is
  // refused, and so is an ordinary decision under a recovery filter.
  const Case cases[] = {
      {"the same binding", ordinary, "ordinary", false, true},
      {"another project", with(ordinary, "project_sha256", q(digest('8'))), "ordinary", false, false},
      {"another bundle", with(ordinary, "bundle_sha256", q(digest('8'))), "ordinary", false, false},
      {"another revision", with(ordinary, "bundle_revision", "8"), "ordinary", false, false},
      {"another kernel", with(ordinary, "kernel_sha256", q(digest('8'))), "ordinary", false, false},
      {"recovery under a recovery filter", recovery, "exact_edit_recovery", true, true},
      {"recovery under an ordinary filter", recovery, "ordinary", true, false},
      {"no recovery under a recovery filter", ordinary, "exact_edit_recovery", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    if (c.afterABlockToRecover) {
      // This first filter is used up by the blocking batch that follows, which leaves room for the
      // filter of the case itself. The block carries a recovery action, which is allowed here
      // because the batch is in the pre phase.
      ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("b", "pre", 1))), IsOk());
      ASSERT_THAT(r.push(observation("formal_decision_batch",
                                     batchFields("b", "pre",
                                                 {decisionFields("pre_decision", "block", 'c', "edit_existing_file_exact")}))),
                  IsOk());
    }
    ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("b", "pre", 1, 5, c.filterOperation))), IsOk());
    expectAccepted(r, observation("formal_decision_batch", c.batch), c.accepted);
    // An accepted batch took the filter, so the same batch again finds none.
    if (c.accepted) expectAccepted(r, observation("formal_decision_batch", c.batch), false);
  }
}

// Both batches carry an operation of the wrong phase on purpose. Under version 4 or 6 they would
// be refused, since the post bit must match the phase; version 2 reads the first as 0 and the
// second as 1 from the phase alone.
TEST(ReplayFormalDecisionBatch, OldVersionsTakeTheOperationFromThePhase) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  auto v2 = [](Fields f) { return with(std::move(f), "schema_version", q("quarniks-project-formal-decision-batch-v2")); };
  // No filter is pushed in this test, because only version 6 looks for one.
  ASSERT_THAT(r.push(observation("formal_decision_batch",
                                 v2(batchFields("b", "pre", {decisionFields("recovery_post_decision", "admit")})))),
              IsOk());
  ASSERT_THAT(r.push(observation("dispatch_started", startedFields("b"))), IsOk());
  // Read as post_decision whatever the decision says.
  ASSERT_THAT(r.push(observation("formal_decision_batch",
                                 v2(batchFields("b", "post", {decisionFields("pre_decision", "admit")})))),
              IsOk());
  ASSERT_THAT(r.push(observation("dispatch_finished", finishedFields("b"))), IsOk());
  // The run can end only if the decisions before and after the call were matched up, so this shows
  // that both batches were read with the right phase.
  EXPECT_THAT(r.finishRun(), IsOk());
}

// A batch refused at its second decision leaves nothing of its first one behind.
TEST(ReplayFormalDecisionBatch, ARefusedBatchChangesNothing) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  // A count of 2 fits both the refused batch and the good one sent after it, so the same filter
  // has to serve for both.
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("b", "pre", 2))), IsOk());
  // The upper-case candidate is what gets the batch refused. It comes second so that the first
  // decision is already applied when the refusal comes.
  const Fields upper = with(decisionFields("pre_decision", "admit", 'e'), "candidate_id", q(std::string(64, 'E')));
  EXPECT_THAT(r.push(observation("formal_decision_batch",
                                 batchFields("b", "pre", {decisionFields("pre_decision", "admit"), upper}))),
              ErrorIs(Error::InvalidRecord));
  // The filter is still pending and candidate c was never decided.
  ASSERT_THAT(r.push(observation("formal_decision_batch",
                                 batchFields("b", "pre", {decisionFields("pre_decision", "admit"),
                                                          decisionFields("pre_decision", "admit", 'e')}))),
              IsOk());
  ASSERT_THAT(r.push(observation("dispatch_started", startedFields("b"))), IsOk());
  // The post phase keeps its pending filters apart from the pre phase, so a second filter for the
  // same dispatch is needed before its post batch.
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("b", "post", 2))), IsOk());
  // The same two candidates are decided again after the call, in the same order as before it.
  ASSERT_THAT(r.push(observation("formal_decision_batch",
                                 batchFields("b", "post", {decisionFields("post_decision", "admit"),
                                                           decisionFields("post_decision", "admit", 'e')}))),
              IsOk());
  ASSERT_THAT(r.push(observation("dispatch_finished", finishedFields("b"))), IsOk());
  // Ending the run without an error shows that the refused batch left nothing open behind it.
  EXPECT_THAT(r.finishRun(), IsOk());
}

}  // namespace
}  // namespace engine::journal
