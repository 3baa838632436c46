/*
 * Checks the repair with tables of input and expected text, first through the whole ladder and
 * then for each public step alone. The warning is checked across two processes: a disabled test
 * does the repair in a child run, and its parent reads what the child wrote to standard error.
 */
#include "engine/loop/tool_input_repair.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;

// One table row; name only labels a failure through SCOPED_TRACE.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view want;
};

// The rows run roughly in ladder order. In {"a":[1,2, the last comma has no closer behind it until
// the brackets are closed, so that row needs both final steps to work together.
TEST(RepairToolInput, SettlesEveryInputAsTheLadderSays) {
  const Case cases[] = {
      {"valid stays", "{\"a\":1}", "{\"a\":1}"},
      {"null is valid JSON", "null", "null"},
      {"valid with blanks stays as received", " {\"a\":1}\n", " {\"a\":1}\n"},
      {"empty", "", "{}"},
      {"blanks", "  \t\r\n ", "{}"},
      {"None", " None ", "{}"},
      {"fence", "```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"fence without its close", "```json\n{\"a\":1}", "{\"a\":1}"},
      {"extra brace inside an array", "{\"a\":[{\"b\":1}}]}", "{\"a\":[{\"b\":1}]}"},
      {"one stray closer at the end", "{\"a\":1}}", "{\"a\":1}"},
      {"one stray closer inside", "{\"a\":]1}", "{\"a\":1}"},
      {"first complete value in prose", "use {\"path\":\"x\"} please", "{\"path\":\"x\"}"},
      {"open array and object", "{\"a\":[1,2,", "{\"a\":[1,2]}"},
      {"trailing comma before a brace only",
       "{\"s\":\"x,]\",\"b\":2,}", "{\"s\":\"x,]\",\"b\":2}"},
      {"unclosed string gives up", "{\"a\":\"b", "{}"},
      {"braces inside strings do not count", "{\"a\":\"}\",", "{\"a\":\"}\"}"},
      {"escaped quote inside a string", "{\"a\":\"q\\\"\"", "{\"a\":\"q\\\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairToolInput(c.input), c.want);
  }
}

TEST(DropTrailingCommas, OnlyCommasBeforeACloserOutsideStrings) {
  const Case cases[] = {
      {"before a bracket", "[1, 2 ,]", "[1, 2 ]"},
      {"before a brace after blanks", "{\"a\":1,\n }", "{\"a\":1\n }"},
      {"inside a string", "[\",]\"]", "[\",]\"]"},
      {"at the end stays", "[1,", "[1,"},
      {"between values stays", "[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(dropTrailingCommas(c.input), IsOkAndHolds(std::string(c.want)));
  }
}

// In "[}" the brace pops the open bracket although the kinds differ, so nothing is appended. The
// open string row yields text that is still invalid JSON, which is why the ladder gives up on such
// input.
TEST(CloseOpenBrackets, AppendsTheClosersInnermostFirst) {
  const Case cases[] = {
      {"nested", "{\"a\":[{\"b\":[1", "{\"a\":[{\"b\":[1]}]}"},
      {"closer pops whatever is open", "[}", "[}"},
      {"nothing open", "{}", "{}"},
      {"bracket inside a string", "{\"a\":\"[\"", "{\"a\":\"[\"}"},
      {"open string stays open", "{\"a\":\"x", "{\"a\":\"x}"},
      {"closer on an empty stack", "]", "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(closeOpenBrackets(c.input), IsOkAndHolds(std::string(c.want)));
  }
}

// The DISABLED_ prefix keeps this out of ordinary runs; the test below starts it by its full name,
// and the assertion stops it when no scenario is set.
TEST(RepairToolInputChild, DISABLED_Run) {
  ASSERT_NE(loggerScenario(), nullptr);
  // Step 7 hands the ladder 17 bytes of the 23 received before it gives up.
  EXPECT_EQ(repairToolInput("words {\"a\":\"b} trailing"), "{}");
}

TEST(RepairToolInput, UnsalvageableInputIsLoggedWithItsLengthAsReceived) {
  const auto child = runLoggerScenario("RepairToolInputChild.DISABLED_Run", "salvage",
                                       {"QUARNIKS_LOG=warn"});
  // The message is matched as UTF-8 bytes. The number must be 23, the whole input, and not the 17
  // bytes left once "words " is cut off.
  EXPECT_THAT(child.err, HasSubstr("tool args \xE6\x97\xA0\xE6\xB3\x95 salvage,"));
  EXPECT_THAT(child.err, HasSubstr("(\xE5\x8E\x9F\xE6\x96\x87 23 \xE5\xAD\x97\xE8\x8A\x82)"));
}

}  // namespace
}  // namespace engine::loop
