/*
 * Checks the readers of single outcome fields on literal texts, and findBestAttemptNames against
 * records stored through the fixture's commands. The fixture sets up the project scope, record
 * adds one node beneath it, and the order of the record calls makes later ones the newer attempts.
 * The tests then compare the names found or the search commands that were logged.
 */
#include "engine/kg/kg_outcome.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_scope.h"
#include "tests/support/scoped_env.h"

namespace engine::tools {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(TaskOutcomeFieldsTest, TestsProvenanceAndReward) {
  struct Tests {
    std::string_view text;
    bool passed;
  };
  const Tests tests[] = {
      {" task=a tests=3/3 reward=1", true},
      {" task=a tests=3/3", false},  // no space after the total
      {" task=a tests=0/0 x", false},
      {" task=a tests=2/3 x", false},
      {" task=a tests=x/3 x", false},
      {" task=a", false},
  };
  for (const Tests& c : tests) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcomeTestsAllPassed(c.text), c.passed);
  }
  struct Rank {
    std::string_view text;
    int rank;
  };
  // host_run is a prefix of host_run_tainted, so the value must be compared whole, or a tainted
  // run would rank 2 instead of 1. Unlike the test total, a value may end with the text.
  const Rank ranks[] = {
      {" prov=self_claim x", 0}, {" prov=host_run_tainted", 1}, {" prov=host_run x", 2},
      {" prov=external_oracle", 3}, {" prov=user", 4}, {" prov=somebody", 3}, {" no field", 3},
  };
  for (const Rank& c : ranks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcomeProvenanceRank(c.text), c.rank);
  }
  // The number ends at the first byte that is neither digit nor dot, so 0.75x reads as 0.75. 1.2.3
  // is taken as one run and refused, not shortened to 1.2.
  EXPECT_DOUBLE_EQ(outcomeReward(" reward=0.75x"), 0.75);
  EXPECT_DOUBLE_EQ(outcomeReward(" reward=2 "), 2.0);
  EXPECT_DOUBLE_EQ(outcomeReward(" reward=x0.75"), -1);
  EXPECT_DOUBLE_EQ(outcomeReward(" reward=1.2.3"), -1);
  EXPECT_DOUBLE_EQ(outcomeReward(" no reward"), -1);
  EXPECT_EQ(taskOutcomeMarker("T-1"), " task=T-1 ");
}

// Row and go are left out because a name needs at least 4 characters.
TEST(TaskOutcomeFieldsTest, NamesDefinedInTheArtifact) {
  EXPECT_THAT(artifactDefinedNames("best-attempt artifact def parse_row(x): class Row: fn go()"),
              ElementsAre("parse_row"));
  // The first "def " continues a word, and no other keyword counts: nothing, though a later
  // "def " would.
  EXPECT_THAT(artifactDefinedNames("best-attempt artifact undef x; def later_name():"), IsEmpty());
  // The repeated load_rows counts once, so main_loop is the fourth distinct name and fifth_name
  // falls past the limit of 4.
  EXPECT_THAT(artifactDefinedNames("best-attempt artifact def load_rows(); def load_rows(); "
                                   "function render_all() {} class TableView: fn main_loop() "
                                   "def fifth_name()"),
              ElementsAre("load_rows", "render_all", "TableView", "main_loop"));
}

// The first override ends with the inner block, so the empty value read in between would fail if
// the hint were cached.
TEST(TaskOutcomeFieldsTest, TheHintIsReadAnewOnEveryCall) {
  {
    testing_support::ScopedEnv hint("QUARNIKS_TASK_HINT", "task-a");
    EXPECT_EQ(readTaskHint(), "task-a");
  }
  EXPECT_EQ(readTaskHint(), "");
  testing_support::ScopedEnv hint("QUARNIKS_TASK_HINT", "task-b");
  EXPECT_EQ(readTaskHint(), "task-b");
}

class TaskOutcomeTest : public FakeVexlinCliTest {
 protected:
  TaskOutcomeTest() {
    scope_ = ensureProjectScope();
  }
  // A task_outcome record under the project scope.
  std::uint64_t record(const std::string& text) {
    // The output of add-node carries the id that govern-node needs, so the order is fixed. If
    // adding fails, the id is 0 and the expectations report it without stopping the test.
    auto added = run({"add-node", *transport_.storePath, "observation", text, "--schema-type", "task_outcome"});
    EXPECT_TRUE(added.has_value());
    const std::uint64_t id = added ? parseNodeIdLine(added->standardOutput).value_or(0) : 0;
    EXPECT_TRUE(run({"govern-node", *transport_.storePath, std::to_string(id), "--parent",
                     std::to_string(scope_), "--schema-type", "task_outcome"})
                    .has_value());
    return id;
  }
  static std::string outcome(std::string_view task, std::string_view tests, std::string_view reward,
                             std::string_view prov, std::string_view artifact) {
    return "task-outcome-v1 task=" + std::string(task) + " tests=" + std::string(tests) + " reward=" +
           std::string(reward) + " prov=" + std::string(prov) + " best-attempt artifact " + std::string(artifact);
  }
  std::vector<std::string> searchLines() {
    std::vector<std::string> out;
    for (const std::string& line : argvLines())
      if (line.starts_with("[\"search\"")) out.push_back(line);
    return out;
  }
  std::uint64_t scope_ = 0;
};

// A matching record exists, so the empty search log shows that the length check comes before any
// search. 201 bytes is one past the limit.
TEST_F(TaskOutcomeTest, HintsOutsideOneTo200BytesLookNothingUp) {
  record(outcome("T1", "1/1", "1", "user", "def parse_row():"));
  EXPECT_THAT(findBestAttemptNames(transport_, std::string(201, 'a')), IsEmpty());
  EXPECT_THAT(findBestAttemptNames(transport_, ""), IsEmpty());
  EXPECT_THAT(searchLines(), IsEmpty());
}

// T10 has the better reward and provenance but must not match: a 0 stands where the marker "
// task=T1 " needs its closing space.
TEST_F(TaskOutcomeTest, TheLatestPassingRecordGivesItsNamesThroughTwoSearches) {
  record(outcome("T1", "1/3", "0.2", "host_run", "def older_attempt():"));
  record(outcome("T10", "3/3", "0.99", "user", "def other_task():"));
  record(outcome("T1", "3/3", "0.5", "host_run", "def parse_row(): class Row: fn go()"));
  EXPECT_THAT(findBestAttemptNames(transport_, "T1"), ElementsAre("parse_row"));
  const std::vector<std::string> searches = searchLines();
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_THAT(searches[0], testing::HasSubstr(R"(,"--","task-outcome-v1 T1"])"));
  EXPECT_THAT(searches[0], testing::HasSubstr(R"("--limit","200")"));
  EXPECT_THAT(searches[0], testing::HasSubstr(R"("--schema-type","task_outcome")"));
}

TEST_F(TaskOutcomeTest, NoPassingRecordGivesNoNames) {
  record(outcome("T1", "2/3", "0.9", "user", "def parse_row():"));
  record(outcome("T1", "0/0", "0.1", "user", "def load_rows():"));
  EXPECT_THAT(findBestAttemptNames(transport_, "T1"), IsEmpty());
}

// The winner is the older record, so insertion order alone does not decide.
TEST_F(TaskOutcomeTest, AHigherRewardInTheWindowWinsOverTheLatest) {
  record(outcome("T1", "3/3", "0.9", "host_run", "def best_attempt():"));
  record(outcome("T1", "1/3", "0.4", "host_run", "def latest_attempt():"));
  EXPECT_THAT(findBestAttemptNames(transport_, "T1"), ElementsAre("best_attempt"));
}

// Eleven newer records push the best one out of the eight newest, so it is found only if the
// choice by score reaches past them.
TEST_F(TaskOutcomeTest, TheBestOfTwelveIsKeptBesideTheEightNewest) {
  record(outcome("T1", "3/3", "0.95", "user", "def oldest_best():"));
  for (int i = 0; i < 11; ++i) {
    record(outcome("T1", "1/3", "0.1", "host_run", "def attempt_" + std::to_string(i) + "():"));
  }
  EXPECT_THAT(findBestAttemptNames(transport_, "T1"), ElementsAre("oldest_best"));
}

TEST_F(TaskOutcomeTest, ACutSnippetIsReadWholeFromTheNode) {
  // The artifact sits in the middle of a long record, where the snippet's head and tail miss it.
  const std::string padding(1500, 'p');
  // The fields come before the first 1500 bytes of padding and the definition after them, so the
  // name has to come from the node's full text.
  record("task-outcome-v1 task=T1 tests=2/2 reward=1 prov=user " + padding +
         " best-attempt artifact def hidden_name(): " + padding);
  EXPECT_THAT(findBestAttemptNames(transport_, "T1"), ElementsAre("hidden_name"));
}

}  // namespace
}  // namespace engine::tools
