#include "engine/context/kg_enumeration_ledger.h"

#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/context/end_of_run_nudges.h"

namespace engine::context {
namespace {

std::vector<providers::ToolDefinition> offered(std::vector<std::string_view> names) {
  std::vector<providers::ToolDefinition> tools;
  for (std::string_view n : names) {
    providers::ToolDefinition d;
    d.name = n;
    tools.push_back(d);
  }
  return tools;
}

TEST(KgEnumerationLedgerTest, TheGateFollowsTheLedgerOfTheRun) {
  const auto tools = offered({"KgRecall", "KgContext"});
  auto ledger = std::make_unique<run::HostSeenLedger>();
  support::KgEnumerationState state;
  const auto gate = [&](bool intent) {
    loadKgEnumerationState(*ledger, state);
    return kgEnumerationGate(state, tools, intent);
  };

  // A fresh ledger: nothing governed, nothing pending, even when the judge says enumeration.
  EXPECT_EQ(gate(true), kEnumerationNothingPending);

  // A committed enumeration seed: coverage pending.
  ledger->governedCalls = 1;
  ledger->enumerationCalls = 1;
  EXPECT_EQ(gate(false), kEnumerationCoveragePending);

  // A governed call that was not an enumeration needs the judge's word.
  ledger->enumerationCalls = 0;
  EXPECT_EQ(gate(false), kEnumerationNothingPending);
  EXPECT_EQ(gate(true), kEnumerationCoveragePending);

  // The batch committed with hits and no node inspected: evidence pending; inspected: done.
  ledger->enumerationCalls = 2;
  ledger->enumerationBatchCommitted = 1;
  ledger->runSeenCount = 3;
  EXPECT_EQ(gate(false), kEnumerationEvidencePending);
  ledger->autoContextUsed = 1;
  EXPECT_EQ(gate(false), kEnumerationNothingPending);

  // A batch that saw nothing leaves nothing to verify.
  ledger->autoContextUsed = 0;
  ledger->runSeenCount = 0;
  EXPECT_EQ(gate(false), kEnumerationNothingPending);
}

}  // namespace
}  // namespace engine::context
