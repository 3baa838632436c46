/*
 * Checks, with no engine or session running, the pure functions that turn a finished Run's raw
 * numbers into a verdict. The tests follow the order of the decision: whether a result struct is
 * well formed, what a status and result leave of the session, and which phase, outcome and cause
 * the Run reports. The last test covers decoding of raw ABI statuses into application errors.
 * Expected values are written as plain numbers, so renumbering a phase, outcome or cause breaks
 * these tables.
 */
#include <optional>

#include <gtest/gtest.h>

#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

// Zero-initialising first leaves the reserved fields at zero, and the size is filled in because
// validation looks at both. A test can then spoil one field at a time.
RunResultV1 result(std::uint32_t stop, std::uint32_t limit, std::uint32_t flag = 0) {
  RunResultV1 r{};
  r.struct_size = RUN_RESULT_V1_SIZE;
  r.stop_reason = stop;
  r.checkpoint_state = limit;
  r.checkpoint_threshold_reached = flag;
  return r;
}

TEST(RunOutcome, ResultChecks) {
  EXPECT_TRUE(runResultValid(result(1, 0)));
  EXPECT_TRUE(runResultValid(result(7, 2)));
  EXPECT_TRUE(runResultValid(result(8, 3, 1)));
  // The stop reason and the checkpoint state must agree: 7 needs state 2 and 8 needs state 3,
  // while an ordinary stop such as 1 is rejected with state 2.
  EXPECT_FALSE(runResultValid(result(7, 0)));
  EXPECT_FALSE(runResultValid(result(1, 2)));
  EXPECT_FALSE(runResultValid(result(0, 0)));
  // Stop reasons outside 1 to 8 are refused at both ends, and the threshold flag may only be 0 or
  // 1.
  EXPECT_FALSE(runResultValid(result(9, 0)));
  EXPECT_FALSE(runResultValid(result(1, 0, 2)));
  RunResultV1 r = result(1, 0);
  r.reserved[3] = 1;
  EXPECT_FALSE(runResultValid(r));
  r = result(1, 0);
  r.struct_size = 64;
  EXPECT_FALSE(runResultValid(r));
}

TEST(RunOutcome, StatusesAndTheSession) {
  const RunResultV1 ok = result(1, 0);
  // An all-zero result fails validation, yet status 1 with it still leaves the session usable: the
  // result is not required for such error statuses.
  const RunResultV1 none{};
  struct Case {
    std::uint32_t status;
    RunResultV1 result;
    bool image;
    std::uint8_t want;  // 0 usable, 1 usable with an error, 2 retired, 3 poison
  };
  // Three statuses depend on more than their number. Status 0 with an inconsistent result poisons,
  // 18 is usable only with checkpoint state 1 here, and 28 is usable only when the Run carried an
  // image.
  const Case kCases[] = {
      {0, ok, false, 0},          {0, result(7, 0), false, 3}, {1, none, false, 1},  {3, none, false, 1},
      {10, none, false, 1},       {16, none, false, 1},        {2, none, false, 2},  {7, none, false, 2},
      {8, none, false, 2},        {9, none, false, 2},         {18, result(1, 1), false, 1},
      {18, result(1, 0), false, 3}, {28, none, true, 1},       {28, none, false, 3}, {5, none, false, 3},
      {11, none, false, 3},       {17, none, false, 3},        {26, none, false, 3}, {27, none, false, 3},
      {29, none, false, 3},
  };
  for (const Case& c : kCases) {
    // Statuses 0, 18 and 28 have two rows each, so the expected value in a failure tells which row
    // it was.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classifyRunStatus(c.status, c.result, c.image), c.want);
  }
}

TEST(RunOutcome, TheOutcomeRules) {
  struct Case {
    const char* name;
    RunOutcomeFacts facts;
    std::uint8_t phase, outcome, cause;
    bool causePresent;
  };
  auto facts = [](bool poisoned, bool k, std::optional<EndCause> cause, std::optional<std::uint32_t> stop,
                  std::uint32_t status = 0) {
    RunOutcomeFacts f;
    f.poisoned = poisoned;
    f.usableError = k;
    // An absent cause must stay distinct from EndCause{0, 0}, which is a real cause reported as 0.
    f.causeSet = cause.has_value();
    if (cause) f.cause = *cause;
    f.stopReason = stop;
    f.status = status;
    f.engineCalled = true;
    return f;
  };
  // A recorded cause beats the one implied by the stop reason or status: stop 4 alone gives 10,
  // but with EndCause{3, 1} it gives 5. When the first number is 0 the second is reported, so {0,
  // 2} gives 2. Poisoning beats both and gives 18.
  const Case kCases[] = {
      {"completed", facts(false, false, std::nullopt, 1), 4, 0, 0, false},
      {"poisoned", facts(true, false, EndCause{0, 0}, 1), 8, 5, 18, true},
      {"permission first", facts(false, true, EndCause{1, 0}, std::nullopt, 8), 5, 1, 7, true},
      {"engine error", facts(false, true, std::nullopt, std::nullopt, 7), 8, 4, 0, false},
      {"resource limit", facts(false, true, std::nullopt, std::nullopt, 10), 8, 4, 17, true},
      {"image refused", facts(false, true, std::nullopt, std::nullopt, 28), 8, 4, 11, true},
      {"callback failed on the ui side", facts(false, true, EndCause{2, 1}, std::nullopt, 8), 8, 4, 6, true},
      {"queue full", facts(false, true, EndCause{3, 2}, std::nullopt, 8), 8, 4, 5, true},
      {"max turns", facts(false, false, std::nullopt, 2), 5, 1, 0, false},
      {"budget exhausted", facts(false, false, std::nullopt, 7), 5, 1, 17, true},
      {"aborted by the user", facts(false, false, EndCause{0, 0}, 3), 6, 2, 0, true},
      {"aborted by a close", facts(false, false, EndCause{0, 2}, 3), 7, 3, 2, true},
      {"aborted without a cause", facts(false, false, std::nullopt, 3), 8, 4, 0, false},
      {"tool error", facts(false, false, std::nullopt, 4), 8, 4, 10, true},
      {"api error", facts(false, false, std::nullopt, 5), 8, 4, 9, true},
      {"api error with a lost wake", facts(false, false, EndCause{4, 0}, 5), 8, 4, 4, true},
      {"no stop reason, no cause", facts(false, false, std::nullopt, std::nullopt), 8, 5, 18, true},
      {"no stop reason, shutdown", facts(false, false, EndCause{0, 3}, std::nullopt), 7, 3, 3, true},
      {"stale catalog", facts(false, true, std::nullopt, std::nullopt, 12), 8, 4, 12, true},
      {"skill not found", facts(false, true, std::nullopt, std::nullopt, 13), 8, 4, 13, true},
      {"invalid skill arguments", facts(false, true, std::nullopt, std::nullopt, 14), 8, 4, 14, true},
      {"skill policy violation", facts(false, true, std::nullopt, std::nullopt, 15), 8, 4, 15, true},
      {"skill unavailable", facts(false, true, std::nullopt, std::nullopt, 16), 8, 4, 16, true},
      {"checkpoint budget", facts(false, true, std::nullopt, std::nullopt, 18), 8, 4, 17, true},
      {"stop reason six", facts(false, false, std::nullopt, 6), 5, 1, 0, false},
      {"payload limit", facts(false, false, std::nullopt, 8), 5, 1, 17, true},
      {"aborted by a timeout", facts(false, false, EndCause{0, 1}, 3), 6, 2, 1, true},
      {"aborted by a shutdown", facts(false, false, EndCause{0, 3}, 3), 7, 3, 3, true},
      {"aborted by a failed callback", facts(false, false, EndCause{2, 1}, 3), 8, 4, 6, true},
      {"tool error with a full queue", facts(false, false, EndCause{3, 1}, 4), 8, 4, 5, true},
      {"no stop reason, a lost wake", facts(false, false, EndCause{4, 0}, std::nullopt), 8, 4, 4, true},
      {"no stop reason, a permission request", facts(false, false, EndCause{1, 0}, std::nullopt), 5, 1, 7, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunOutcome o = classifyRunOutcome(c.facts);
    EXPECT_EQ(o.phase, c.phase);
    EXPECT_EQ(o.outcome, c.outcome);
    EXPECT_EQ(o.causePresent, c.causePresent);
    // Where no cause is present, the 0 in the row is only a filler and is not compared.
    if (c.causePresent) {
      EXPECT_EQ(o.cause, c.cause);
    }
  }
}

TEST(RunOutcome, AbiStatusesDecode) {
  EXPECT_EQ(abiStatusToError(0).error, 0);
  EXPECT_EQ(abiStatusToError(25).error, 0);
  EXPECT_EQ(abiStatusToError(27).error, 0);
  EXPECT_EQ(abiStatusToError(27).status, 27u);
  EXPECT_EQ(abiStatusToError(28).error, 0);
  // Known statuses are not contiguous: 26 is unknown although 25, 27 and 28 decode.
  EXPECT_EQ(abiStatusToError(26).error, errorNumber(Error::UnknownStatus));
  EXPECT_EQ(abiStatusToError(29).error, errorNumber(Error::UnknownStatus));
  EXPECT_EQ(errorNumber(Error::UnknownStatus), 650);
  EXPECT_EQ(errorNumber(Error::NoSuchRun), 120);
}

}  // namespace
}  // namespace app
