/*
 * Drives the payload account through its public functions with limits small enough to add up by
 * hand. Each test builds an account with a chosen base, reserves, ends the reservation by commit
 * or release, and reads the outcome from view(). Limits are tried at the last value that fits and
 * the first that does not, and refusals are checked for what they leave unchanged as well as for
 * the error. Everything runs on one thread, so the locking itself is not exercised.
 */
#include "engine/core/payload_account.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Small values so that every limit is a few bytes away: caps 100 (tools) and 200 (turns),
// allowances 30/20/10, overhead 5, final reserve 93, total 1,000.
PayloadBudget smallBudget() {
  // budgetThreshold takes no part in reserving or committing, so its 800 affects none of the
  // expected numbers.
  return PayloadBudget{.budgetTotal = 1000,
                       .budgetThreshold = 800,
                       .maxMessageBytes = 100,
                       .maxTurnBytes = 200,
                       .turnReserve = 30,
                       .toolReserve = 20,
                       .engineToolReserve = 10,
                       .reservationOverhead = 5,
                       .finalReserve = 93};
}

// The reserved sums are 200 + 30 + 5 = 235, 100 + 20 + 5 = 125 and 0 + 10 + 5 = 15. The first two
// ask for exactly their class cap, which is still allowed, and the last shows that an empty
// request also costs its allowance and overhead.
TEST(PayloadAccountTest, AReservationHoldsItsBytesAllowanceAndOverheadUntilItEnds) {
  struct Case {
    std::uint8_t payloadClass;
    std::uint64_t bytes;
    std::uint64_t reserved;
    std::uint64_t allowance;
  };
  const Case cases[] = {{kPayloadModelExchange, 200, 235, 30},
                        {kPayloadToolCall, 100, 125, 20},
                        {kPayloadEngineToolCall, 0, 15, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.payloadClass));
    // A base of 100 leaves room for the largest case: 100 + 93 + 235 = 428 of 1,000.
    PayloadAccount account(smallBudget(), 100);
    auto held = reservePayload(account, c.payloadClass, c.bytes);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->held);
    EXPECT_EQ(held->reservedBytes, c.reserved);
    EXPECT_EQ(held->classReserve, c.allowance);
    PayloadAccountView v = account.view();
    EXPECT_EQ(v.inFlightBytes, c.reserved);
    EXPECT_EQ(v.reservations[c.payloadClass], 1u);
    releasePayload(*held);
    EXPECT_FALSE(held->held);
    v = account.view();
    EXPECT_EQ(v.inFlightBytes, 0u);
    EXPECT_EQ(v.baseBytes, 100u);
    EXPECT_EQ(v.state, kAccountWithinBudget);
  }
}

// Every case needs a fresh account, since the first refusal is permanent.
TEST(PayloadAccountTest, RefusalsSetTheStateOnceAndEveryLaterReservationIsRefused) {
  struct Case {
    std::string name;
    std::uint64_t base;
    std::uint8_t payloadClass;
    std::uint64_t bytes;
    std::uint8_t state;
    std::uint64_t required;
  };
  // The cap cases record the bytes asked for, while the total case records the whole sum. In the
  // overflow case the grant of 26 is fine; the sum breaks when the final reserve of 93 is added to
  // a base only 50 below the maximum.
  const Case cases[] = {
      {"above the turn cap", 0, kPayloadModelExchange, 201, kAccountBudgetExhausted, 201},
      {"above the message cap", 0, kPayloadToolCall, 101, kAccountBudgetExhausted, 101},
      // 672 + 93 + 200 + 30 + 5 = 1,000 passes (below); one more base byte does not.
      {"one byte past the total", 673, kPayloadModelExchange, 200, kAccountBudgetExhausted, 1001},
      {"an overflowing sum", UINT64_MAX - 50, kPayloadToolCall, 1, kAccountPayloadLimit,
       kPayloadSizeOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadAccount account(smallBudget(), c.base);
    EXPECT_THAT(reservePayload(account, c.payloadClass, c.bytes), ErrorIs(Error::BudgetExhausted));
    PayloadAccountView v = account.view();
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.requiredBytes, c.required);
    EXPECT_EQ(v.inFlightBytes, 0u);
    // The smallest possible request, which would cost 15 on an open account, shows that the state
    // alone refuses it. The required size must stay that of the first refusal.
    EXPECT_THAT(reservePayload(account, kPayloadEngineToolCall, 0), ErrorIs(Error::BudgetExhausted));
    EXPECT_EQ(account.view().requiredBytes, c.required);
  }
  PayloadAccount exact(smallBudget(), 672);
  EXPECT_TRUE(reservePayload(exact, kPayloadModelExchange, 200).has_value());
  // The granted 235 bytes are still held here, so nothing is left even for a grant of 15.
  EXPECT_THAT(reservePayload(exact, kPayloadEngineToolCall, 0), ErrorIs(Error::BudgetExhausted));
  EXPECT_EQ(exact.view().requiredBytes, 1015u);  // 672 + 235 held + 93 + 15
}

TEST(PayloadAccountTest, DurableCommitsAddToTheBaseAndTransientOnesOnlyCheckTheAllowance) {
  PayloadAccount account(smallBudget(), 100);
  auto durable = reservePayload(account, kPayloadModelExchange, 50);
  ASSERT_TRUE(durable.has_value());
  // Content of 30 is exactly the turn allowance. The durable size is a separate figure and may be
  // larger than the content.
  EXPECT_THAT(commitPayload(*durable, kCommitDurable, 30, 44), IsOk());
  EXPECT_EQ(account.view().baseBytes, 149u);  // 100 + 44 + 5
  EXPECT_EQ(account.view().inFlightBytes, 0u);
  // A second commit of the same reservation changes nothing.
  EXPECT_THAT(commitPayload(*durable, kCommitDurable, 30, 44), IsOk());
  EXPECT_EQ(account.view().baseBytes, 149u);

  auto transient = reservePayload(account, kPayloadToolCall, 10);
  ASSERT_TRUE(transient.has_value());
  // Content of 20 just meets the tool allowance, and the 500 durable bytes are ignored in
  // transient mode.
  EXPECT_THAT(commitPayload(*transient, kCommitTransient, 20, 500), IsOk());
  PayloadAccountView v = account.view();
  EXPECT_EQ(v.baseBytes, 149u);
  EXPECT_EQ(v.inFlightBytes, 0u);
  EXPECT_EQ(v.state, kAccountWithinBudget);
}

TEST(PayloadAccountTest, CommitsPastTheAllowanceOrTheTotalAreRefusedWithStateThree) {
  struct Case {
    std::string name;
    std::uint8_t mode;
    std::uint64_t content;
    std::uint64_t durable;
    std::uint64_t required;
  };
  // The last case overflows on the first addition, 100 + (UINT64_MAX - 10), so the recorded size
  // is the overflow marker and not a sum.
  const Case cases[] = {
      {"content past the allowance", kCommitTransient, 31, 0, 31},
      // 100 + 803 + 5 + 93 = 1,001.
      {"a base past the total", kCommitDurable, 30, 803, 1001},
      {"an overflowing base", kCommitDurable, 0, UINT64_MAX - 10, kPayloadSizeOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadAccount account(smallBudget(), 100);
    auto held = reservePayload(account, kPayloadModelExchange, 50);
    ASSERT_TRUE(held.has_value());
    EXPECT_THAT(commitPayload(*held, c.mode, c.content, c.durable), ErrorIs(Error::ResourceLimit));
    PayloadAccountView v = account.view();
    EXPECT_EQ(v.state, kAccountPayloadLimit);
    EXPECT_EQ(v.requiredBytes, c.required);
    EXPECT_EQ(v.baseBytes, 100u);
    // The reservation is given back even though the commit was refused.
    EXPECT_EQ(v.inFlightBytes, 0u);
  }
  // 100 + 802 + 5 + 93 = 1,000 still fits.
  PayloadAccount exact(smallBudget(), 100);
  // The 235 reserved bytes do not count against the commit, because they leave the in-flight sum
  // before the total is taken.
  auto held = reservePayload(exact, kPayloadModelExchange, 50);
  ASSERT_TRUE(held.has_value());
  EXPECT_THAT(commitPayload(*held, kCommitDurable, 30, 802), IsOk());
  EXPECT_EQ(exact.view().baseBytes, 907u);
}

TEST(PayloadAccountTest, AViolationRecordsItsSizeOnlyWhenNoStateIsSet) {
  PayloadAccount account(smallBudget(), 0);
  auto first = reservePayload(account, kPayloadToolCall, 1);
  // Both reservations must be made before the first violation, since none is granted after it.
  auto second = reservePayload(account, kPayloadToolCall, 1);
  ASSERT_TRUE(first.has_value() && second.has_value());
  releasePayloadWithViolation(*first, 77);
  releasePayloadWithViolation(*second, 88);
  PayloadAccountView v = account.view();
  EXPECT_EQ(v.state, kAccountPayloadLimit);
  EXPECT_EQ(v.requiredBytes, 77u);
  EXPECT_EQ(v.inFlightBytes, 0u);
  // A commit after the state is set is refused and adds nothing.
  PayloadAccount later(smallBudget(), 0);
  auto a = reservePayload(later, kPayloadToolCall, 1);
  auto b = reservePayload(later, kPayloadToolCall, 1);
  ASSERT_TRUE(a.has_value() && b.has_value());
  releasePayloadWithViolation(*a, 5);
  // This commit would fit on its own, with content 1 of 20 and a total of 1 + 5 + 93 = 99, so only
  // the state set by the other reservation refuses it.
  EXPECT_THAT(commitPayload(*b, kCommitDurable, 1, 1), ErrorIs(Error::ResourceLimit));
  EXPECT_EQ(later.view().baseBytes, 0u);
  EXPECT_EQ(later.view().requiredBytes, 5u);
}

}  // namespace
}  // namespace engine::core
