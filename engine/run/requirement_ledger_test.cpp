/*
 * Checks the ledger's counts, with and without a ledger, and the replacement of its identity.
 */
#include "engine/run/requirement_ledger.h"

#include <gtest/gtest.h>

namespace engine::run {
namespace {

TEST(RequirementLedger, SummaryCountsOpenHeldItemsAndEveryItemEverHeld) {
  EXPECT_EQ(summarizeRequirementLedger(nullptr).open, 0u);
  EXPECT_EQ(summarizeRequirementLedger(nullptr).total, 0u);
  RequirementLedger ledger;
  // Flags 0 and 1 leave the closed bit clear, while 2 and 3 have it set, so two of the four items
  // are open.
  ledger.items = {{0}, {kRequirementItemClosed}, {0x01}, {kRequirementItemClosed | 0x01}};
  ledger.droppedItems = 3;
  const RequirementLedgerSummary summary = summarizeRequirementLedger(&ledger);
  EXPECT_EQ(summary.open, 2u);   // bit 0 alone does not close an item
  // Four held items plus three dropped ones.
  EXPECT_EQ(summary.total, 7u);
}

TEST(RequirementLedger, RegisteringReplacesADifferentIdentityOnly) {
  RequirementLedger ledger;
  registerRequirementLedgerRun(ledger, "0123456789abcdef01234567");
  EXPECT_EQ(ledger.identity, "0123456789abcdef01234567");
  registerRequirementLedgerRun(ledger, "fedcba9876543210fedcba98");
  EXPECT_EQ(ledger.identity, "fedcba9876543210fedcba98");
}

}  // namespace
}  // namespace engine::run
