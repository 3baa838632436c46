/*
 * Tests the JSON check, the tool-name test, the repair ladder and the log lines. The first three
 * are called directly and their results compared. Log output is tested in two halves: a parent
 * test starts the disabled scenario test through runLoggerScenario, and then compares the error
 * text that came back. The scenario names and turn numbers in the child must therefore stay in
 * step with the parents' expectations.
 */
#include "engine/run/stream_diagnostics.h"

#include <atomic>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"

namespace engine::run {
namespace {

using support::LogLevel;
using support::testing_logs::linePrefix;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(IsCompleteJson, AcceptsOneWholeValue) {
  const std::string_view kComplete[] = {
      "{}", "[]", " {\"a\":1} ", "\n[1, 2.5e-3, -0, true, false, null]\t", "\"x\\u00e9\\n\"",
      "{\"a\":{\"b\":[{\"c\":\"d\"}]}}", "0", "\"caf\xc3\xa9\"", "{\"a\":1,\"a\":2}"};
  for (const std::string_view text : kComplete) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(isCompleteJson(text));
  }
}

TEST(IsCompleteJson, RefusesPartialOrMalformedText) {
  const std::string_view kBroken[] = {
      "",         "   ",        "{",          "{\"a\":",      "{\"a\":1",    "[1,]",
      "{\"a\" 1}", "{} {}",      "01",         "1.",           "-",           "tru",
      "\"\\x\"",  "\"\\u12\"",  "\"a\nb\"",   "\"\xff\"",     "{a:1}",       "[1 2]",
      "{\"a\":1,}", "\"open",   "[[[[",       "nul"};
  for (const std::string_view text : kBroken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isCompleteJson(text));
  }
}

TEST(IsCompleteJson, HandlesDeepNestingWithoutRecursion) {
  // 200,000 bytes with 100,000 levels open at the peak, a depth at which one call per level could
  // exhaust the call stack. Dropping the last bracket leaves one level open, so the text must be
  // refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(isCompleteJson(deep));
  EXPECT_FALSE(isCompleteJson(deep.substr(0, deep.size() - 1)));
}

TEST(IsReadOnlyToolName, ExactNamesOnly) {
  for (const std::string_view name :
       {"Read", "ReadArtifact", "Glob", "Grep", "WebFetch", "BashOutput"}) {
    EXPECT_TRUE(isReadOnlyToolName(name)) << name;
  }
  // "read" and "Read " pin that neither case nor trailing blanks are forgiven.
  for (const std::string_view name : {"Bash", "read", "Write", "Edit", "", "Read "}) {
    EXPECT_FALSE(isReadOnlyToolName(name)) << name;
  }
}

// Steps that close an unterminated object and then a missing quote, the way a real repair
// would; the test only needs their effect on the text.
ArgumentRepairSteps closingSteps() {
  ArgumentRepairSteps steps;
  steps.first = [](std::string_view text) -> std::expected<std::string, Error> {
    return std::string(text) + "}";
  };
  steps.second = [](std::string_view text) -> std::expected<std::string, Error> {
    std::string t(text);
    // Puts the quote before the final brace, so {"a":"b} becomes {"a":"b"}. Text without that
    // brace is returned unchanged, which is why this step helps only after the first one.
    if (!t.empty() && t.back() == '}') t.insert(t.size() - 1, "\"");
    return t;
  };
  return steps;
}

TEST(SalvageToolArguments, UsesTrimmedCompleteJsonAsIs) {
  // The first step would append a brace, so the unchanged object also shows that no step ran.
  EXPECT_EQ(salvageToolArguments(" \r\n{\"a\":1}\t", closingSteps()), "{\"a\":1}");
}

TEST(SalvageToolArguments, WalksTheLadderFirstSecondFirst) {
  // Step 1 alone repairs it.
  EXPECT_EQ(salvageToolArguments("{\"a\":1", closingSteps()), "{\"a\":1}");
  // Needs first then second: {"a":"b  ->  {"a":"b}  ->  {"a":"b"}
  EXPECT_EQ(salvageToolArguments("{\"a\":\"b", closingSteps()), "{\"a\":\"b\"}");
  // Needs all three: [{"a":"b  -> ... -> [{"a":"b"}  -> [{"a":"b"}}  (still broken) -> "{}"
  int firstCalls = 0;
  ArgumentRepairSteps steps = closingSteps();
  // Appends a brace on its first call and a bracket afterwards, so the two turns of this step can
  // be told apart. The counter is captured by reference, so copies of the function share it.
  steps.first = [&firstCalls](std::string_view text) -> std::expected<std::string, Error> {
    ++firstCalls;
    std::string t(text);
    t += firstCalls == 1 ? "}" : "]";
    return t;
  };
  // The text grows to [{"a":"b} by the first step, [{"a":"b"} by the second, and [{"a":"b"}] by
  // the first again.
  EXPECT_EQ(salvageToolArguments("[{\"a\":\"b", steps), "[{\"a\":\"b\"}]");
  EXPECT_EQ(firstCalls, 2);
}

TEST(SalvageToolArguments, FailingOrMissingStepsKeepTheText) {
  ArgumentRepairSteps failing;
  failing.first = [](std::string_view) -> std::expected<std::string, Error> {
    return std::unexpected(Error::OutOfMemory);
  };
  // The second step is empty here, so one call covers both a step that returns an error and one
  // that is not set.
  EXPECT_EQ(salvageToolArguments("{\"a\":", failing), "{}");
  EXPECT_EQ(salvageToolArguments("{\"a\":", ArgumentRepairSteps{}), "{}");
  // Blank input trims to an empty text, which is not a JSON value, so it too ends as "{}".
  EXPECT_EQ(salvageToolArguments("  \n", ArgumentRepairSteps{}), "{}");
}

// Runs inside a child process whose logger writes every level.
TEST(StreamDiagnosticsChild, DISABLED_Scenario) {
  // The null test comes first because a string_view must not be built from a null pointer. With no
  // scenario no branch matches and the test does nothing.
  const std::string_view scenario = loggerScenario() ? loggerScenario() : "";
  support::AbortFlag abort{0};
  if (scenario == "stream") {
    EXPECT_EQ(classifyStreamFailure(Error::Aborted, &abort, 3), StreamFailureAction::Cancel);
    EXPECT_EQ(classifyStreamFailure(Error::ContextWindowExceeded, &abort, 4),
              StreamFailureAction::ContextWindowRecovery);
    EXPECT_EQ(classifyStreamFailure(Error::Timeout, &abort, 5), StreamFailureAction::ProviderError);
    // From here on the same Timeout that was a provider error at turn 5 counts as a cancel.
    abort.store(support::kAbortBit);
    EXPECT_EQ(classifyStreamFailure(Error::Timeout, &abort, 6), StreamFailureAction::Cancel);
    // Pins the order of the tests: the flag is still set, yet the context-window error wins.
    EXPECT_EQ(classifyStreamFailure(Error::ContextWindowExceeded, &abort, 7),
              StreamFailureAction::ContextWindowRecovery);
    EXPECT_EQ(classifyStreamFailure(Error::Timeout, nullptr, 8),
              StreamFailureAction::ProviderError);
  } else if (scenario == "salvage") {
    // 37 bytes that no step can repair.
    const std::string broken = "{\"command\": \"ls -la\", \"flag\": [1, 2,@";
    // The parent expects the number 37 in the log line, so a changed text must fail here first.
    ASSERT_EQ(broken.size(), 37u);
    EXPECT_EQ(salvageToolArguments(broken, ArgumentRepairSteps{}), "{}");
    // Must log nothing: the parent compares the whole error output, and a second warning would
    // break the match.
    EXPECT_EQ(salvageToolArguments("{\"ok\":true}", ArgumentRepairSteps{}), "{\"ok\":true}");
  } else if (scenario == "ledger") {
    logRequestLedgerFailure(Error::SyncFailed);
  }
}

// Must match the suite and test name of the scenario above, or the filter selects no test.
constexpr std::string_view kChild = "StreamDiagnosticsChild.DISABLED_Scenario";

TEST(StreamDiagnostics, LogsEachStreamFailureByItsClass) {
  const auto run = runLoggerScenario(kChild, "stream", {"QUARNIKS_LOG=log:error,debug"});
  const std::string warn = linePrefix(LogLevel::Warn, "agent");
  const std::string error = linePrefix(LogLevel::Error, "agent");
  // One line per call in the child's order. Turns 3 and 6 do not appear, because the two cancel
  // messages carry no turn number.
  EXPECT_EQ(run.err, warn + "stream aborted mid-turn\n" + warn +
                         "stream returned context-window-exceeded at turn 4\n" + error +
                         "stream returned error Timeout at turn 5\n" + warn +
                         "stream error Timeout after abort → treated as cancel\n" + warn +
                         "stream returned context-window-exceeded at turn 7\n" + error +
                         "stream returned error Timeout at turn 8\n");
}

TEST(StreamDiagnostics, SalvageLineNamesTheReceivedLength) {
  const auto run = runLoggerScenario(kChild, "salvage", {"QUARNIKS_LOG=log:error,debug"});
  EXPECT_EQ(run.err, linePrefix(LogLevel::Warn, "repair") +
                         "tool args 无法 salvage,兜底 {}(原文 37 字节)\n");
}

TEST(StreamDiagnostics, LedgerFailureIsADebugLine) {
  auto run = runLoggerScenario(kChild, "ledger", {"QUARNIKS_LOG=log:error,debug"});
  EXPECT_EQ(run.err, linePrefix(LogLevel::Debug, "ledger") +
                         "Sorvik ledger append failed: SyncFailed\n");
  // The same failure at the info level must leave no ledger line, which shows that the message is
  // written at debug level.
  run = runLoggerScenario(kChild, "ledger", {"QUARNIKS_LOG=log:error,info"});
  EXPECT_THAT(run.err, Not(HasSubstr("ledger")));
}

}  // namespace
}  // namespace engine::run
