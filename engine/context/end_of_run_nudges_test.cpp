/*
 * Checks the end-of-run nudge operations in four areas: the order and budget of task obligations,
 * the exact message texts, the knowledge-graph enumeration gate and the log lines. The obligation
 * tests alternate choosing and marking, because marking is what moves the choice on. The gate is
 * checked against a table of states. Log output is checked by running a disabled test in a child
 * process and reading what that process wrote to stderr. The wording and byte lengths are pinned
 * here, so an edit to a text in the header needs a matching edit in these tests.
 */
#include "engine/context/end_of_run_nudges.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"

namespace engine::context {
namespace {

using testing::HasSubstr;

// Builds `count` obligations whose rules and commands differ by index, so table(2) holds "rule 0"
// with "make check0" and "rule 1" with "make check1". The remaining fields keep their defaults,
// which leaves each obligation unsatisfied and not yet nudged.
run::TaskObligationTable table(std::size_t count) {
  run::TaskObligationTable t;
  for (std::size_t i = 0; i < count; ++i) {
    t.obligations.push_back(run::TaskObligation{"rule " + std::to_string(i), "make check" + std::to_string(i)});
  }
  return t;
}

TEST(TaskObligations, TwoUnmetObligationsAreNudgedInTurn) {
  run::TaskObligationTable t = table(2);
  ASSERT_EQ(nextUnmetObligation(t), std::optional<std::size_t>(0));
  markObligationNudged(t, 0);
  ASSERT_EQ(nextUnmetObligation(t), std::optional<std::size_t>(1));
  markObligationNudged(t, 1);
  // Both flags are set while the count is 2, below the budget of 3, so the empty answer here comes
  // from the flags and not from the budget.
  EXPECT_EQ(nextUnmetObligation(t), std::nullopt);
  EXPECT_EQ(t.nudges, 2);
  EXPECT_TRUE(t.obligations[0].nudged && t.obligations[1].nudged);
}

// Five obligations with index 0 satisfied leave four candidates. Indexes 1, 2 and 3 use up the
// budget, and index 4 is never offered although it is still unmet.
TEST(TaskObligations, SatisfiedAreSkippedAndThreeNudgesAreTheBudget) {
  run::TaskObligationTable t = table(5);
  t.obligations[0].satisfied = true;
  std::vector<std::size_t> nudged;
  // The loop ends only because each pass marks what it was given; without the mark, the same index
  // would come back forever.
  while (auto next = nextUnmetObligation(t)) {
    nudged.push_back(*next);
    markObligationNudged(t, *next);
  }
  EXPECT_EQ(nudged, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(t.nudges, 3);
  markObligationNudged(t, 99);  // past the table: nothing
  EXPECT_EQ(t.nudges, 3);
  EXPECT_EQ(nextUnmetObligation(table(0)), std::nullopt);
}

TEST(NudgeTexts, TaskObligationAndLedger) {
  EXPECT_EQ(taskObligationNudgeText("Run the CLI test.", "pytest tests/test_cli.py"),
            "[task obligation]\nA rule you authored for this task in a previous attempt is not yet satisfied: "
            "Run the CLI test.\nIt requires that, before finishing, you execute a command containing "
            "`pytest tests/test_cli.py` and it must SUCCEED. Run it now and show the outcome. If the reference "
            "names a file, module, class or function that does not exist, that absence is the unfinished work "
            "itself \xE2\x80\x94 create the named artifact at exactly the location the reference implies, then "
            "run the command again until it succeeds. Absence is never inapplicability, and a substitute check of "
            "your own does not satisfy this rule.");
  // The number is written in decimal into the fixed sentence, and "item(s)" serves for one or
  // many.
  EXPECT_EQ(requirementLedgerNudge(5),
            "[requirement ledger]\nYou are about to finish, but 5 item(s) on your task ledger are still open. "
            "Before your final answer: complete each remaining item and mark it completed, or close it with an "
            "explicit reason why it does not apply. Do not silently drop declared requirements.");
}

// size() counts bytes, not characters, so a single changed or lost character in a long split
// literal shows up here.
TEST(NudgeTexts, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kLexicalCoverageRejectedText.size(), 357u);
  EXPECT_EQ(kLexicalEvidenceRejectedText.size(), 430u);
  EXPECT_EQ(kVerificationFailedNudgeText.size(), 395u);
  EXPECT_EQ(kVerificationMissingNudgeText.size(), 519u);
  EXPECT_THAT(kLedgerShallowNudgeText, testing::StartsWith("[requirement ledger]\nYou are about to finish and "));
  EXPECT_THAT(kLedgerCoverageNudgeText, testing::EndsWith("state that explicitly."));
}

TEST(KgEnumerationGate, Table) {
  // The rows fill these fields by position, so reordering the members would silently change what a
  // row means.
  struct Case {
    const char* name;
    std::vector<std::string_view> offered;
    std::uint32_t seed, intent;
    std::uint8_t stage;
    std::uint32_t candidates;
    std::uint8_t verified;
    bool override_;
    std::uint8_t want;
  };
  const std::vector<std::string_view> both{"Read", "KgRecall", "KgContext"};
  // The rows vary the inputs around the two pending answers. With seed 1, intent 1 and stage 0 the
  // gate answers 1; at stage 1 with 3 candidates and 0 verified it answers 2, and one verified
  // candidate brings it back to 0.
  const Case kCases[] = {
      {"KgRecall not offered", {"KgContext"}, 1, 1, 0, 0, 0, false, 0},
      {"no seed", both, 0, 1, 0, 0, 0, false, 0},
      {"no intent", both, 1, 0, 0, 0, 0, false, 0},
      {"intent from the judge", both, 1, 0, 0, 0, 0, true, 1},
      {"coverage pending", both, 1, 1, 0, 0, 0, false, 1},
      {"evidence pending", both, 1, 1, 1, 3, 0, false, 2},
      {"evidence verified", both, 1, 1, 1, 3, 1, false, 0},
      {"no candidates", both, 1, 1, 1, 0, 0, false, 0},
      {"KgContext not offered", {"KgRecall"}, 1, 1, 1, 3, 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<providers::ToolDefinition> tools;
    for (std::string_view n : c.offered) {
      providers::ToolDefinition d;
      d.name = n;
      tools.push_back(d);
    }
    // A new state for each row keeps one row's values from reaching the next.
    support::KgEnumerationState state;
    state.seed = c.seed;
    state.intent = c.intent;
    state.stage = c.stage;
    state.candidates = c.candidates;
    state.verified = c.verified;
    EXPECT_EQ(kgEnumerationGate(state, tools, c.override_), c.want);
  }
}

// The denominators are the budgets: 2 for the verification and ledger nudges, 3 for task
// obligations.
TEST(NudgeLogLines, Texts) {
  EXPECT_EQ(verificationGateNudgeLine(1), "verification final gate nudge 1/2");
  EXPECT_EQ(ledgerOpenNudgeLine(1, 5), "requirement ledger nudge 1/2 open=5");
  EXPECT_EQ(ledgerShallowNudgeLine(2, 3), "requirement ledger shallow nudge 2/2 total=3");
  EXPECT_EQ(ledgerCoverageNudgeLine(1), "requirement ledger coverage nudge 1/2");
  EXPECT_EQ(taskObligationNudgeLine(3, "make e2e"), "task obligation nudge 3/3 needle=make e2e");
}

// Runs inside a child process whose logger writes info lines.
TEST(NudgeLogChild, DISABLED_Scenario) {
  // The null check comes first because building a string_view from a null pointer is undefined.
  // Any other scenario returns at once, so running disabled tests by hand logs nothing from here.
  const char* scenario = support::testing_logs::loggerScenario();
  if (scenario == nullptr || std::string_view(scenario) != "nudges") return;
  logVerificationGateNudge(2);
  logLedgerOpenNudge(1, 5);
  logLedgerShallowNudge(1, 2);
  logLedgerCoverageNudge(2);
  logTaskObligationNudge(1, "pytest -q");
}

TEST(NudgeLogLines, WrittenAtInfoInModuleAgent) {
  // The filter must spell the child's suite and test name exactly, including the DISABLED_ prefix.
  const auto run = support::testing_logs::runLoggerScenario("NudgeLogChild.DISABLED_Scenario", "nudges",
                                                            {"QUARNIKS_LOG=info"});
  const std::string info = support::testing_logs::linePrefix(support::LogLevel::Info, "agent");
  // One joined substring requires the five lines to follow each other directly and in call order,
  // each with its own prefix.
  EXPECT_THAT(run.err, HasSubstr(info + "verification final gate nudge 2/2\n" + info +
                                 "requirement ledger nudge 1/2 open=5\n" + info +
                                 "requirement ledger shallow nudge 1/2 total=2\n" + info +
                                 "requirement ledger coverage nudge 2/2\n" + info +
                                 "task obligation nudge 1/3 needle=pytest -q\n"));
  const auto quiet = support::testing_logs::runLoggerScenario("NudgeLogChild.DISABLED_Scenario", "nudges",
                                                              {"QUARNIKS_LOG=warn"});
  EXPECT_THAT(quiet.err, testing::Not(HasSubstr("nudge")));
}

}  // namespace
}  // namespace engine::context
