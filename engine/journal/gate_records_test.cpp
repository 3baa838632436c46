/*
 * Tests the failure-name lookup at its edges, 22 inside and 23 outside, and against
 * isCheckerFailureName, then pins some default field values.
 */
#include "engine/journal/gate_records.h"

#include <gtest/gtest.h>

#include "engine/journal/journal_keys.h"

namespace engine::journal {
namespace {

TEST(GateRecords, CheckerFailureNamesByNumber) {
  EXPECT_EQ(checkerFailureName(0), "none");
  EXPECT_EQ(checkerFailureName(12), "timeout");
  EXPECT_EQ(checkerFailureName(22), "inconsistent_verdict");
  EXPECT_EQ(checkerFailureName(23), "");
  // Every name but "none" is one a present checker_failure may take.
  EXPECT_FALSE(isCheckerFailureName(checkerFailureName(0)));
  // The cast makes a failing number print as digits; a std::uint8_t would be streamed as a
  // character.
  for (std::uint8_t i = 1; i <= 22; ++i) EXPECT_TRUE(isCheckerFailureName(checkerFailureName(i))) << int(i);
}

TEST(GateRecords, DefaultsAreTheProducersStartingValues) {
  // This 1 must also equal the default that the record's visitor passes.
  EXPECT_EQ(FormalDecisionRecord{}.checkerBatchSize, 1u);
  EXPECT_FALSE(FormalDecisionRecord{}.checkerCallSha256.has_value());
  EXPECT_EQ(RuleFilterRecord{}.proof, kRuleFilterProof);
  EXPECT_EQ(StallGateRecord{}.cause, StallCause::None);
  EXPECT_EQ(CheckGateRecord{}.finalVerdict, CheckVerdict::NotRun);
}

}  // namespace
}  // namespace engine::journal
