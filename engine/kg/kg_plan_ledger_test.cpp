/*
 * Drives the ledger through plans built as JSON and parsed by the real parser, so digests, stages
 * and anchors are those a call would carry. Most tests send whole calls through the fixture's open
 * and commit helper and then read the ledger's fields directly; others keep a handle open to look
 * at the state between the two steps. The cases cover the probe budget, both kinds of seen list,
 * the capacities, the auto-context rules and the locking between threads. Each test starts with
 * its own empty ledger.
 */
#include "engine/kg/kg_plan_ledger.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::IsOk;

// A parsed plan of the version, intent and stage with the given (kind, text) variants; the
// query is the first text.
LexicalPlan makePlan(std::string_view version, std::string_view intent, std::string_view stage,
                     std::vector<std::pair<std::string, std::string>> variants,
                     std::string_view extra = {}) {
  // The texts go into the JSON without escaping, so they must hold no quotes or backslashes. At
  // least one variant is needed, since the first text also serves as the query.
  std::string text = R"({"lexical_plan":{"schema_version":"lexical-query-plan-)" + std::string(version) +
                     R"(","intent":")" + std::string(intent) + R"(","stage":")" + std::string(stage) +
                     R"(","variants":[)";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) text += ',';
    text += R"({"kind":")" + variants[i].first + R"(","text":")" + variants[i].second + R"("})";
  }
  text += "]";
  // Extra members must bring their own leading comma.
  text += extra;
  text += "}}";
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto plan = parseLexicalPlan(*parsed, variants[0].second, std::nullopt);
  EXPECT_THAT(plan, IsOk()) << text;
  // A plan that fails to parse is already recorded as a test failure; the empty plan only lets the
  // helper return.
  return plan ? std::move(*plan) : LexicalPlan{};
}

// Costs one probe when committed. The text is part of the digest, so each new text takes a new
// slot.
LexicalPlan v2Probe(std::string text) {
  return makePlan("v2", "fact_lookup", "semantic_expansion", {{"synonym", std::move(text)}},
                  R"(,"variant_index":0)");
}

// Takes the seen ids as JSON array text. They are not part of the digest, so all calls of this
// helper reach the same slot whatever list they carry.
LexicalPlan v1Seed(std::string_view seen) {
  return makePlan("v1", "fact_lookup", "seed", {{"exact", "pnpm"}},
                  std::string(R"(,"variant_index":0,"seen_node_ids":)") + std::string(seen));
}

// Charges n probes under either intent. Only enumeration with n above one makes it an enumeration
// batch, so passing another intent gives the same cost without the batch rights.
LexicalPlan v3Batch(std::size_t n, std::string_view intent = "enumeration") {
  std::vector<std::pair<std::string, std::string>> variants;
  for (std::size_t i = 0; i < n; ++i) variants.emplace_back("paraphrase", "variant " + std::to_string(i));
  return makePlan("v3", intent, "semantic_expansion", variants);
}

class PlanLedgerTest : public testing::Test {
 protected:
  // Runs one whole call without auto context and passes on the first error. After a failed commit
  // the handle is still held, so the rollback removes a new slot and frees the lock.
  std::expected<void, Error> runCall(const LexicalPlan& plan, std::vector<std::uint64_t> hits) {
    auto handle = openPlanLedgerEntry(*ledger_, plan);
    if (!handle) return std::unexpected(handle.error());
    auto done = commitPlanLedgerEntry(*handle, hits, 0, false);
    if (!done) rollbackPlanLedgerEntry(*handle);
    return done;
  }
  // The ledger is a large zero-filled block, as the turn loop makes it.
  std::unique_ptr<run::HostSeenLedger> ledger_ = std::make_unique<run::HostSeenLedger>();
};

TEST_F(PlanLedgerTest, TheFifthCommittedSemanticProbeIsRefused) {
  // Four distinct probes of one each use up the whole budget.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(runCall(v2Probe("probe " + std::to_string(i)), {std::uint64_t(10 + i)}), IsOk());
  }
  EXPECT_EQ(ledger_->semanticProbesUsed, 4u);
  auto fifth = openPlanLedgerEntry(*ledger_, v2Probe("probe 4"));
  ASSERT_THAT(fifth, ErrorIs(Error::SemanticExpansionBudgetExceeded));

  std::string detail;
  ToolContext context;
  context.errorDetail = &detail;
  formatLedgerRejected(context, ledgerErrorText(fifth.error()));
  EXPECT_EQ(detail,
            "KgRecall lexical_plan host ledger rejected the call: the agent run would exceed the "
            "four host-executed semantic-expansion probes; stop retrieval");
  // The refusal released the lock and changed nothing.
  EXPECT_TRUE(ledger_->lock.try_lock());
  // The successful try_lock has taken the mutex; the seed call below would block on it otherwise.
  ledger_->lock.unlock();
  // The fifth plan was refused before it could take a slot, so only the four committed ones
  // remain.
  EXPECT_EQ(ledger_->planCount, 4u);
  // Seeds never charge.
  EXPECT_THAT(runCall(makePlan("v2", "other", "seed", {{"exact", "pnpm"}}, R"(,"variant_index":0)"), {}),
              IsOk());
}

TEST_F(PlanLedgerTest, ABatchChargesItsVariantCountAndARollbackChargesNothing) {
  ASSERT_THAT(runCall(v2Probe("one"), {}), IsOk());
  {
    // One probe is used and three are left, so a charge of four is refused whole rather than cut
    // down to three.
    auto four = openPlanLedgerEntry(*ledger_, v3Batch(4));
    EXPECT_THAT(four, ErrorIs(Error::SemanticExpansionBudgetExceeded));
  }
  {
    auto three = openPlanLedgerEntry(*ledger_, v3Batch(3));
    ASSERT_THAT(three, IsOk());
    EXPECT_EQ(three->probesToCharge, 3u);
    EXPECT_TRUE(three->enumerationBatch);
    rollbackPlanLedgerEntry(*three);
  }
  // The charge of three was only noted in the handle, and the rollback dropped it.
  EXPECT_EQ(ledger_->semanticProbesUsed, 1u);
  EXPECT_THAT(runCall(v3Batch(3), {5, 6}), IsOk());
  // The earlier probe plus the batch's three, which exactly reaches the limit.
  EXPECT_EQ(ledger_->semanticProbesUsed, 4u);
  EXPECT_EQ(ledger_->enumerationBatchCommitted, 1u);
  EXPECT_EQ(ledger_->enumerationCalls, 1u);
  EXPECT_EQ(ledger_->governedCalls, 2u);
}

TEST_F(PlanLedgerTest, V2SeenStateIsTheRunsAndSurvivesOnlyCommits) {
  // Zero is skipped and the second 7 is a repeat, which leaves 7 and 8.
  ASSERT_THAT(runCall(v2Probe("a"), {7, 0, 8, 7}), IsOk());
  EXPECT_EQ(ledger_->runSeenCount, 2u);
  {
    // A different plan with a slot of its own still sees 7 and 8, because v2 plans share the run's
    // list.
    auto again = openPlanLedgerEntry(*ledger_, makePlan("v2", "other", "focused_refinement",
                                                        {{"exact", "other plan"}}, R"(,"variant_index":0)"));
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(ledgerSeenCount(*again), 2u);
    EXPECT_TRUE(ledgerWasSeen(*again, 7));
    EXPECT_FALSE(ledgerWasSeen(*again, 9));
    // A call that fails after opening (a reply too large, say) rolls back: nothing it saw stays.
    rollbackPlanLedgerEntry(*again);
  }
  // Only the slot of the first probe is left; the second plan's slot went with its rollback.
  EXPECT_EQ(ledger_->planCount, 1u);
  EXPECT_EQ(ledger_->runSeenCount, 2u);
  EXPECT_EQ(ledger_->governedCalls, 1u);
  EXPECT_EQ(ledger_->semanticProbesUsed, 1u);
  // The repeated call sees the same seen state as the one rolled back.
  auto repeat = openPlanLedgerEntry(*ledger_, v2Probe("a"));
  ASSERT_THAT(repeat, IsOk());
  // The digest matches the committed slot, so this handle's rollback at the end of the test would
  // not remove it.
  EXPECT_FALSE(repeat->newEntry);
  EXPECT_EQ(ledgerSeenCount(*repeat), 2u);
  EXPECT_TRUE(ledgerWasSeen(*repeat, 8));
}

TEST_F(PlanLedgerTest, AHandleDroppedWhileHeldRollsBack) {
  {
    auto handle = openPlanLedgerEntry(*ledger_, v2Probe("dropped"));
    ASSERT_THAT(handle, IsOk());
    EXPECT_EQ(ledger_->planCount, 1u);
  }
  // Leaving the block ran the destructor, which gave back both the slot and the lock.
  EXPECT_EQ(ledger_->planCount, 0u);
  EXPECT_TRUE(ledger_->lock.try_lock());
  ledger_->lock.unlock();
}

TEST_F(PlanLedgerTest, V1PlansCarryTheirSeenStateExactly) {
  // No slot exists yet, so even one claimed id is a mismatch.
  EXPECT_THAT(runCall(v1Seed("[3]"), {}), ErrorIs(Error::SeenStateMismatch));
  ASSERT_THAT(runCall(v1Seed("[]"), {4, 5}), IsOk());
  // The slot now holds 4 and 5. Both a partial list and an empty one are refused.
  EXPECT_THAT(runCall(v1Seed("[4]"), {}), ErrorIs(Error::SeenStateMismatch));
  EXPECT_THAT(runCall(v1Seed("[]"), {}), ErrorIs(Error::SeenStateMismatch));
  // The order does not matter, and committing 6 brings the slot to three ids.
  ASSERT_THAT(runCall(v1Seed("[5,4]"), {6}), IsOk());
  EXPECT_EQ(ledger_->planEntries[0].seenCount, 3u);
  // v1 seeds charge nothing and leave the run's list alone.
  EXPECT_EQ(ledger_->semanticProbesUsed, 0u);
  EXPECT_EQ(ledger_->runSeenCount, 0u);
}

TEST_F(PlanLedgerTest, AV1EntryHoldsAtMost32Ids) {
  std::vector<std::uint64_t> hits;
  for (std::uint64_t id = 1; id <= 30; ++id) hits.push_back(id);
  // Leaves room for two more ids in the slot.
  ASSERT_THAT(runCall(v1Seed("[]"), hits), IsOk());
  std::string seen = "[";
  for (std::uint64_t id = 1; id <= 30; ++id) seen += (id > 1 ? "," : "") + std::to_string(id);
  seen += "]";
  // Repeats and zeros do not count; three new ids would make 33.
  EXPECT_THAT(runCall(v1Seed(seen), {1, 0, 31, 32, 33}), ErrorIs(Error::HitCapacityExceeded));
  // The refused call stored none of its three new ids, not even the two that would have fitted.
  EXPECT_EQ(ledger_->planEntries[0].seenCount, 30u);
  EXPECT_EQ(ledger_->governedCalls, 1u);
  // Only 31 and 32 are new, so the slot ends exactly full.
  EXPECT_THAT(runCall(v1Seed(seen), {1, 0, 31, 32, 31}), IsOk());
  EXPECT_EQ(ledger_->planEntries[0].seenCount, 32u);
}

TEST_F(PlanLedgerTest, ThirtyTwoDistinctPlansFillTheLedger) {
  // Seeds cost no probes, so the slot table fills up without meeting the probe budget first.
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(runCall(makePlan("v2", "other", "seed", {{"exact", "plan " + std::to_string(i)}},
                                 R"(,"variant_index":0)"),
                        {}),
                IsOk());
  }
  EXPECT_THAT(runCall(makePlan("v2", "other", "seed", {{"exact", "plan 32"}}, R"(,"variant_index":0)"), {}),
              ErrorIs(Error::PlanCapacityExceeded));
  // A stored plan needs no new slot and is admitted although the table is full.
  EXPECT_THAT(runCall(makePlan("v2", "other", "seed", {{"exact", "plan 7"}}, R"(,"variant_index":0)"), {}),
              IsOk());
  EXPECT_EQ(ledger_->planCount, 32u);
}

TEST_F(PlanLedgerTest, AutoContextMustTargetANodeOfTheEnumerationBatch) {
  {
    auto notBatch = openPlanLedgerEntry(*ledger_, v3Batch(2, "other"));
    ASSERT_THAT(notBatch, IsOk());
    // Node 5 is among the hits, so the refusal comes from the intent alone: this plan is not an
    // enumeration batch.
    EXPECT_THAT(commitPlanLedgerEntry(*notBatch, std::vector<std::uint64_t>{5}, 5, true),
                ErrorIs(Error::ContextNodeNotRecalled));
    EXPECT_TRUE(notBatch->held);
    rollbackPlanLedgerEntry(*notBatch);
  }
  EXPECT_EQ(ledger_->planCount, 0u);
  auto batch = openPlanLedgerEntry(*ledger_, v3Batch(2));
  ASSERT_THAT(batch, IsOk());
  // Node 9 is neither in the run's list nor among the hits. The handle stays held, which lets the
  // next line commit on it again.
  EXPECT_THAT(commitPlanLedgerEntry(*batch, std::vector<std::uint64_t>{5}, 9, true),
              ErrorIs(Error::ContextNodeNotRecalled));
  ASSERT_THAT(commitPlanLedgerEntry(*batch, std::vector<std::uint64_t>{5, 6}, 6, true), IsOk());
  EXPECT_EQ(ledger_->autoContextUsed, 1u);
  // Two variants, charged once: the refused commits added nothing.
  EXPECT_EQ(ledger_->semanticProbesUsed, 2u);
}

TEST_F(PlanLedgerTest, KgContextMarksOnlyANodeSeenAfterAnEnumerationBatch) {
  ASSERT_THAT(runCall(v2Probe("a"), {11}), IsOk());
  // Node 11 is in the run's list, but no enumeration batch has committed yet.
  EXPECT_FALSE(markLedgerContextNode(*ledger_, 11));
  ASSERT_THAT(runCall(v3Batch(2), {12}), IsOk());
  EXPECT_EQ(ledger_->autoContextUsed, 0u);
  EXPECT_FALSE(markLedgerContextNode(*ledger_, 13));
  EXPECT_FALSE(markLedgerContextNode(*ledger_, 0));
  EXPECT_EQ(ledger_->autoContextUsed, 0u);
  // The node came from the probe before the batch. Any id in the run's list will do once a batch
  // has committed.
  EXPECT_TRUE(markLedgerContextNode(*ledger_, 11));
  EXPECT_EQ(ledger_->autoContextUsed, 1u);
  const run::HostSeenLedgerCounters counters = run::readHostSeenLedgerCounters(*ledger_);
  EXPECT_EQ(counters.governedCalls, 2u);
  EXPECT_EQ(counters.enumerationCalls, 1u);
  EXPECT_EQ(counters.enumerationBatchCommitted, 1u);
  // Nodes 11 and 12; marking a node adds nothing to the list.
  EXPECT_EQ(counters.runSeenCount, 2u);
  EXPECT_EQ(counters.autoContextUsed, 1u);
}

TEST_F(PlanLedgerTest, CallsOfOneRunAreSerialisedFromOpenToCommit) {
  // Each thread opens, bumps a plain counter that only the ledger lock protects, and commits.
  // Without the lock held across the call the counter would lose increments.
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::uint64_t unguarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own plan text and so its own slot, and seeds keep the 200 calls clear
      // of the probe budget.
      const LexicalPlan plan = makePlan("v2", "other", "seed", {{"exact", "thread " + std::to_string(t)}},
                                        R"(,"variant_index":0)");
      for (int i = 0; i < kCalls; ++i) {
        auto handle = openPlanLedgerEntry(*ledger_, plan);
        // A refused opening skips the increment, so it would show up as a total below 200.
        if (!handle) continue;
        // Reading, yielding and then writing gives other threads a chance to run in between, which
        // makes a lost increment likely if the lock were not held.
        const std::uint64_t seen = unguarded;
        std::this_thread::yield();
        unguarded = seen + 1;
        (void)commitPlanLedgerEntry(*handle, std::vector<std::uint64_t>{}, 0, false);
      }
    });
  }
  // All threads must have ended before the plain counter is read without the lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unguarded, std::uint64_t(kThreads * kCalls));
  EXPECT_EQ(ledger_->governedCalls, std::uint64_t(kThreads * kCalls));
}

}  // namespace
}  // namespace engine::tools
