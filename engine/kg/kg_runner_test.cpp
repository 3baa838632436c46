/*
 * Tests the command runner mostly against a fake side tool that is started as a real child
 * process. The fixture points the fake at a script file and an argv log through environment
 * variables, so a test can dictate exit codes and count the runs afterwards. Table tests cover the
 * argument order and the error-kind parsing without a process. The warning lines are checked by
 * starting a disabled test in a separate process and reading what it wrote to standard error.
 */
#include "engine/kg/kg_runner.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Must match the suite and test name of the disabled test further down; renaming one without the
// other leaves the parent with nothing to run.
constexpr std::string_view kChild = "KgRunnerLogChild.DISABLED_Run";

// A file that does not exist gives an empty list, which is how a test sees that the fake was never
// started.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A command-line transport on the fake side tool, ready, with a store in a fresh folder; the
// fake's scripted answers and argv log are files in that folder.
class KgRunnerTest : public testing::Test {
 protected:
  // The environment values are built from dir_, so dir_ has to be declared before both of them:
  // members are initialised in declaration order.
  KgRunnerTest()
      : scriptEnv_("FAKE_VEXLIN_SCRIPT", dir_.file("script.json").c_str()),
        logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()) {
    transport_.kind = KgTransportKind::exclusive_cli;
    transport_.storePath = dir_.file("store.kg");
    transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    transport_.storeReady = true;
  }

  // Scripts an answer per verb. Tests that skip this call get the fake's working store instead,
  // where add-node and get act on the store file.
  void script(std::string_view json) { dir_.write("script.json", json); }
  std::vector<std::string> calls() { return readLines(dir_.file("argv.log")); }
  // Inserts the store path as the second word, so {"get", "7"} becomes get, store, 7. The list
  // needs at least the verb, or the insert position would lie past the end.
  std::vector<std::string> command(std::initializer_list<std::string> args) {
    std::vector<std::string> line(args);
    line.insert(line.begin() + 1, *transport_.storePath);
    return line;
  }

  TempDir dir_;
  ScopedEnv scriptEnv_;
  ScopedEnv logEnv_;
  KgTransport transport_;
};

TEST(KgChildArguments, OptionsComeBeforeAnEndOfOptionsMarkAndThePositionalsAfterIt) {
  struct Case {
    std::string_view name;
    std::vector<std::string> line, want;
  };
  // In the task-close row the table grants two positionals, so "4" and "failed" move to the end.
  // The option values "-me" and "--" stay with their options, and the first "--" in the wanted
  // line is therefore a value, not the mark.
  const Case cases[] = {
      {"no arguments", {"init", "/s"}, {"init", "/s", "--"}},
      {"a text that looks like an option", {"add-node", "/s", "decision", "--schema-type", "--schema-type", "x"},
       {"add-node", "/s", "--schema-type", "x", "--", "decision", "--schema-type"}},
      {"a query", {"search", "/s", "-rf", "--project", "3", "--include-text"},
       {"search", "/s", "--project", "3", "--include-text", "--", "-rf"}},
      {"three positionals", {"set-property", "/s", "7", "session_id", "-x"},
       {"set-property", "/s", "--", "7", "session_id", "-x"}},
      {"task-close with option values", {"task-close", "/s", "4", "failed", "--by", "-me", "--evidence-text", "--"},
       {"task-close", "/s", "--by", "-me", "--evidence-text", "--", "--", "4", "failed"}},
      {"neighbors with a relation", {"neighbors", "/s", "4", "verified_by", "--limit", "200"},
       {"neighbors", "/s", "--limit", "200", "--", "4", "verified_by"}},
      {"neighbors without one", {"neighbors", "/s", "4", "--limit", "12"}, {"neighbors", "/s", "--limit", "12", "--", "4"}},
      {"a verb without a row takes every argument as positional", {"no-such-verb", "/s", "--a", "b"},
       {"no-such-verb", "/s", "--", "--a", "b"}},
      {"fewer arguments than the verb has positionals", {"add-edge", "/s", "1"}, {"add-edge", "/s", "--", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kgChildArguments(c.line), c.want);
  }
}

TEST_F(KgRunnerTest, ATextThatLooksLikeAnOptionReachesTheSideToolAsText) {
  // A memory whose text is an option name: read as the option, it would set the node's schema
  // type to the next word.
  ASSERT_THAT(runKgCommand(transport_, command({"init"}), false), IsOk());
  // add-node has two positionals, so "decision" and the first "--schema-type" go behind the mark,
  // while the second one and its value go in front as a real option.
  auto added =
      runKgCommand(transport_, command({"add-node", "decision", "--schema-type", "--schema-type", "decision"}), false);
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(added->standardOutput, "node 1\n");
  auto got = runKgCommand(transport_, command({"get", "1"}), true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardOutput, "1\tdecision\t--schema-type\n");
  const std::string store = dir_.read(*transport_.storePath);
  // The two checks together show that the option took effect and that the memory's text was not
  // taken for its value.
  EXPECT_THAT(store, HasSubstr(R"("schema_type":"decision")"));
  EXPECT_THAT(store, testing::Not(HasSubstr(R"("schema_type":"--schema-type")")));
}

TEST_F(KgRunnerTest, SuccessReturnsTheOutputOfTheRealStore) {
  ASSERT_THAT(runKgCommand(transport_, command({"init"}), false), IsOk());
  auto added = runKgCommand(transport_, command({"add-node", "task", "first"}), false);
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(added->standardOutput, "node 1\n");
  auto got = runKgCommand(transport_, command({"get", "1"}), true);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardOutput, "1\ttask\tfirst\n");
  EXPECT_EQ(got->exitCode, 0);
  EXPECT_TRUE(got->completed);
  const std::string store = *transport_.storePath;
  // The log holds one JSON array per run, without the program path. The mark is there although get
  // was given no option.
  EXPECT_EQ(calls().back(), "[\"get\",\"" + store + "\",\"--\",\"1\"]");
}

TEST_F(KgRunnerTest, LowerCaseDataKindRunsOnceAndKeepsTheTrimmedLine) {
  // The answer has leading blanks and a lower-case name, so it covers the trimming and the case
  // folding in one run.
  script(R"({"get":{"exit":1,"stderr":"  vexlin: error: notfound\n"}})");
  EXPECT_THAT(runKgCommand(transport_, command({"get", "7"}), true), ErrorIs(Error::Data));
  // One run despite retry being true, because a data kind ends the loop.
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(transport_.lastError(), "vexlin: error: notfound");
}

TEST_F(KgRunnerTest, TransientKindRunsThreeTimesWithRetryAndOnceWithout) {
  // The detail after the name makes the kind "NotFound: 7", which is not a whole data name, so the
  // failure counts as transient.
  script(R"({"get":{"exit":1,"stderr":"vexlin: error: NotFound: 7\n"}})");
  support::setKgLastError(transport_.errorState, "earlier");
  EXPECT_THAT(runKgCommand(transport_, command({"get", "7"}), true), ErrorIs(Error::Transient));
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_THAT(runKgCommand(transport_, command({"get", "7"}), false), ErrorIs(Error::Transient));
  // The log keeps growing over the test: three runs from the first command plus one from the
  // second.
  EXPECT_EQ(calls().size(), 4u);
  // Transient failures must not overwrite the text left by an earlier command.
  EXPECT_EQ(transport_.lastError(), "earlier");
}

TEST_F(KgRunnerTest, NotReadyRefusesEveryCommandUnrun) {
  transport_.storeReady = false;
  EXPECT_THAT(runKgCommand(transport_, command({"get", "1"}), true), ErrorIs(Error::Degraded));
  EXPECT_THAT(runKgCommand(transport_, command({"init"}), false), ErrorIs(Error::Degraded));
  // Also covers init: the readiness flag is checked before the verb is looked at.
  EXPECT_TRUE(calls().empty());
}

TEST_F(KgRunnerTest, MissingExecutableIsNoBinOnceAndTransientThroughTheRunner) {
  transport_.executablePath.reset();
  EXPECT_THAT(runKgCommandOnce(transport_, command({"get", "1"})), ErrorIs(Error::NoBin));
  // The same missing executable is reported differently on purpose of the interface: the single
  // attempt keeps NoBin, while the runner folds it into Transient after its last attempt.
  EXPECT_THAT(runKgCommand(transport_, command({"get", "1"}), true), ErrorIs(Error::Transient));
  transport_.executablePath = dir_.file("no-such-vexlin");
  // Here a path is set but names no file, so the failure comes from starting the child. Passing
  // false for retry avoids the pauses.
  EXPECT_THAT(runKgCommand(transport_, command({"get", "1"}), false), ErrorIs(Error::Transient));
}

TEST_F(KgRunnerTest, SingleAttemptReturnsAFailedExitAsAResult) {
  script(R"({"init":{"exit":3,"stdout":"half","stderr":"vexlin: error: Busy\n"}})");
  auto once = runKgCommandOnce(transport_, command({"init"}));
  ASSERT_THAT(once, IsOk());
  // Through runKgCommand this exit would be an error and the partial output "half" would be lost;
  // the single attempt hands both to the caller.
  EXPECT_EQ(once->exitCode, 3);
  EXPECT_EQ(once->standardOutput, "half");
  EXPECT_EQ(once->standardError, "vexlin: error: Busy\n");
}

TEST_F(KgRunnerTest, DaemonOwnedStoreRefusesAStorePathBeforeAnyRequest) {
  KgTransport daemon;
  daemon.kind = KgTransportKind::daemon;
  daemon.storeDaemonOwned = true;
  daemon.storeReady = true;
  // The line carries the fixture's store path as its second word, which is not the designation of
  // a daemon-owned store.
  const std::vector<std::string> line = command({"get", "1"});
  // No client is set on this transport, so the shape check has to refuse the line before the
  // client is used. The runner reports Data, the single attempt the specific error.
  EXPECT_THAT(runKgCommand(daemon, line, true), ErrorIs(Error::Data));
  EXPECT_EQ(daemon.lastError(), "invalid remote command shape");
  EXPECT_THAT(runKgCommandOnce(daemon, line), ErrorIs(Error::InvalidRemoteCommandShape));
}

TEST(KgErrorKind, TakesTheRestOfTheLineOrTheTrimmedText) {
  struct Case {
    std::string_view stderrText, kind;
  };
  // Kept in a named variable because the table below holds views into it.
  const std::string longText(300, 'x');
  // The rows separate the two routes. Text after a marker ends at the line feed and keeps its
  // blanks, as in " Spaced ", whereas text without a marker is trimmed and cut to 200 bytes.
  const Case cases[] = {
      {"vexlin: error: NotFound\n", "NotFound"},
      {"noise\nvexlin: error: NotFound: 7\nmore", "NotFound: 7"},
      {"vexlind: error: InvalidId", "InvalidId"},
      {"vexlind: error: A\nvexlin: error: B\n", "B"},
      {"vexlin: error:  Spaced \n", " Spaced "},
      {"  plain failure \r\n", "plain failure"},
      {"", ""},
      {longText, std::string_view(longText).substr(0, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrText);
    EXPECT_EQ(kgErrorKind(c.stderrText), c.kind);
  }
}

TEST(KgErrorKind, DataNamesFoldAsciiLettersAndNeedTheWholeName) {
  struct Case {
    std::string_view kind;
    bool data;
  };
  // The false rows mark the limits of the match: a trailing detail, a missing letter, a leading
  // blank and empty text are each refused.
  const Case cases[] = {
      {"NotFound", true},          {"notfound", true},         {"INVALIDID", true},
      {"InvalidNodeKind", true},   {"InvalidRelKind", true},   {"CycleDetected", true},
      {"WouldCreateCycle", true},  {"InvalidRecord", true},    {"InvalidTaskTransition", true},
      {"TaskHasOpenChildren", true}, {"TaskNotReady", true},   {"ClaimHeld", true},
      {"SchemaProjectScopeViolation", true}, {"ProjectTreeViolation", true},
      {"UnknownCommand", true},    {"Unsupported", true},      {"NotFound: 7", false},
      {"NotFoun", false},          {" NotFound", false},       {"Busy", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(isKgDataErrorName(c.kind), c.data);
  }
}

TEST(KgLastError, TrimsThenCutsTo200Bytes) {
  KgTransport transport;
  // The order of the steps shows in the length: trimming first leaves 250 letters, cut to 200.
  // Cutting first would keep the two leading blanks within the 200 bytes and end with 198 letters.
  setKgLastErrorTrimmed(transport, "\t " + std::string(250, 'e') + "\n");
  EXPECT_EQ(transport.lastError(), std::string(200, 'e'));
}

// ---- The WARN lines, in a child process ----

TEST(KgRunnerLogChild, DISABLED_Run) {
  // GoogleTest skips tests with the DISABLED_ prefix in a normal run. This assertion makes the
  // test fail if it is started without the scenario set up by the parent.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  // The parent passes this variable in its environment list; the string is built straight from the
  // pointer, so it must be set.
  transport.storePath = std::getenv("KG_TEST_STORE");
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  transport.storeReady = true;
  const std::vector<std::string> line = {"get", *transport.storePath, "7"};
  // Produces attempts 0, 1 and 2; the call after it, without retry, adds a single attempt 0.
  EXPECT_THAT(runKgCommand(transport, line, true), ErrorIs(Error::Transient));
  EXPECT_THAT(runKgCommand(transport, line, false), ErrorIs(Error::Transient));
}

TEST(KgRunnerLog, EachFailedAttemptIsLoggedWithItsClassAndNumber) {
  using support::LogLevel;
  TempDir dir;
  const std::string script =
      dir.write("script.json", R"({"get":{"exit":1,"stderr":"vexlin: error: NotFound: 7\n"}})");
  const auto run = support::testing_logs::runLoggerScenario(
      kChild, "runner",
      {"QUARNIKS_LOG=kg:warn", "FAKE_VEXLIN_SCRIPT=" + script,
       "KG_TEST_STORE=" + dir.file("store.kg")});
  const std::string prefix = support::testing_logs::linePrefix(LogLevel::Warn, "kg");
  const std::string line = prefix + "vexlin get exit=1 err=NotFound: 7 class=transient attempt=";
  // One joined string checks the order as well as the content: the four lines must follow each
  // other directly, and the number starts again at 0 for the second command.
  EXPECT_THAT(run.err, HasSubstr(line + "0\n" + line + "1\n" + line + "2\n" + line + "0\n"));
  EXPECT_THAT(run.err, testing::Not(HasSubstr("attempt=3")));
}

}  // namespace
}  // namespace engine::tools
