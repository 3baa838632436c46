/*
 * Checks the judging, matching and budget rules through direct calls, then runs real shell scripts
 * to check the process side. The judged helper feeds made-up output to judgeHookOutput without
 * starting a child, while the HookCommandTest cases write scripts into a temporary folder and pass
 * them to runHookCommand. The log tests start a disabled scenario test by name and search the
 * standard error of that run for the warning. The deadline test replaces the process-wide clock
 * and has to restore it before it ends.
 */
#include "engine/tools/hooks/hook_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "engine/support/process_gone_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::TempDir;
using ::testing::HasSubstr;

// An executable /bin/sh script in the folder; its path is the hook command.
std::string script(const TempDir& dir, std::string_view name, std::string_view body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  // The path itself is run as the command, so the file needs its execute bits.
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// Builds the output by hand, so the rules can be tested without a process. wantReason is true by
// default here because most of the reason cases need it.
HookResult judged(std::string_view out, std::uint32_t exitCode = 0, bool killed = false,
                  std::string_view err = {}, bool wantReason = true) {
  HookOutput output;
  output.standardOutput = out;
  output.standardError = err;
  output.exitCode = exitCode;
  output.killedAtTimeout = killed;
  return judgeHookOutput(output, wantReason);
}

TEST(JudgeHookOutput, BlockingRules) {
  struct Case {
    const char* name;
    std::string_view out;
    std::uint32_t exitCode;
    bool killed;
    bool blocked;
  };
  // The second and third rows belong together: after a kill at the time-out exit code 2 no longer
  // blocks, but a decision printed earlier does. "Block" fails because bytes are compared, and a
  // space before the colon breaks the searched key pattern while one after it is skipped.
  const Case cases[] = {
      {"exit 2", "", 2, false, true},
      {"exit 2 killed at the time-out", "", 2, true, false},
      {"block printed before the kill", "{\"decision\":\"block\"}", 1, true, true},
      {"decision block", "{\"decision\":\"block\"}", 0, false, true},
      {"decision deny", "{\"decision\":\"deny\"}", 0, false, true},
      {"capital B", "{\"decision\":\"Block\"}", 0, false, false},
      {"space before the colon", "{\"decision\" :\"block\"}", 0, false, false},
      {"space after the colon", "{\"decision\": \"block\"}", 0, false, true},
      {"permissionDecision deny", "{\"permissionDecision\":\"deny\"}", 0, false, true},
      {"other decision, permissionDecision deny",
       "{\"decision\":\"approve\",\"permissionDecision\":\"deny\"}", 0, false, true},
      {"permissionDecision allow", "{\"permissionDecision\":\"allow\"}", 0, false, false},
      {"not JSON", "all good", 0, false, false},
      {"exit 1", "", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judged(c.out, c.exitCode, c.killed).blocked, c.blocked);
  }
}

TEST(JudgeHookOutput, UpdatedInputIsTheWholeRawObject) {
  struct Case {
    const char* name;
    std::string_view out;
    std::optional<std::string_view> want;
  };
  // In the first row the escaped quote keeps the scan inside the string, so the brace after it is
  // not counted. The object under n takes the depth to 2 and back to 1, the next brace closes the
  // whole, and "z" stays outside. In the row that is not closed the depth is still 1 when the text
  // ends.
  const Case cases[] = {
      {"escaped quote and brace inside a string",
       R"({"updatedInput": {"command":"echo \"}\" done","n":{"x":1}},"z":2})",
       R"({"command":"echo \"}\" done","n":{"x":1}})"},
      {"blanks and line ends before it", "{\"updatedInput\":\n\t {\"a\":\"b\"}}", R"({"a":"b"})"},
      {"null", R"({"updatedInput":null})", std::nullopt},
      {"a string", R"({"updatedInput":"{\"a\":1}"})", std::nullopt},
      {"not closed", R"({"updatedInput":{"a":{"b":1})", std::nullopt},
      {"missing", R"({"decision":"approve"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookResult r = judged(c.out);
    if (c.want) {
      // The expected text keeps its backslashes, because the object is handed on raw and not
      // decoded.
      EXPECT_EQ(r.updatedInput, std::string(*c.want));
    } else {
      EXPECT_EQ(r.updatedInput, std::nullopt);
    }
  }
}

TEST(JudgeHookOutput, AdditionalContextAndReasonAreDecoded) {
  // In the raw literal \n is a backslash and a letter; decoding turns it into a real line break.
  EXPECT_EQ(judged(R"({"additionalContext":"line one\nline two"})").additionalContext,
            "line one\nline two");
  // \q is not a JSON escape, so the strict decoder refuses the string and the field is absent.
  EXPECT_EQ(judged(R"({"additionalContext":"bad \q escape"})").additionalContext, std::nullopt);
  EXPECT_EQ(judged(R"({"additionalContext":3})").additionalContext, std::nullopt);

  // The reason: only with wantReason and a block; "reason" first, then the trimmed stderr.
  EXPECT_EQ(judged(R"({"decision":"block","reason":"a \"b\""})").reason, "a \"b\"");
  EXPECT_EQ(judged("", 2, false, "  denied by policy\n").reason, "denied by policy");
  // Standard error made up only of blanks trims to nothing, which leaves the reason absent rather
  // than an empty string.
  EXPECT_EQ(judged("", 2, false, " \r\n\t").reason, std::nullopt);
  EXPECT_EQ(judged("", 2, false, "x", /*wantReason=*/false).reason, std::nullopt);
  EXPECT_EQ(judged(R"({"reason":"r"})").reason, std::nullopt);  // not blocked
  // Blocked by the output, not the exit code: standard error is not the reason.
  EXPECT_EQ(judged(R"({"decision":"block"})", 0, false, "err").reason, std::nullopt);
}

TEST(HookMatcher, MatchesLiteralAlternatives) {
  struct Case {
    std::string_view matcher;
    std::string_view tool;
    bool want;
  };
  // "*" matches every tool only when it is the whole matcher; in "Bash|*" it is a literal name.
  // "Bash.*" shows that patterns are not interpreted. In "Bash||" the second alternative is empty
  // and so equals the empty tool name.
  const Case cases[] = {
      {"", "Bash", true},          {"  *\t", "Anything", true},   {" Bash | Edit ", "Bash", true},
      {" Bash | Edit ", "Edit", true}, {" Bash | Edit ", "bash", false}, {"Bash|*", "Bash", true},
      {"Bash|*", "*", true},       {"Bash|*", "Read", false},     {"Bash.*", "Bash", false},
      {"Edit|Write", "Bash", false}, {"Bash||", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.matcher) + " / " + std::string(c.tool));
    EXPECT_EQ(hookMatcherMatches(c.matcher, c.tool), c.want);
  }
}

// A constant time lets the deadlines be compared as exact numbers.
std::uint64_t fixedClock() { return 1000000; }

TEST(HookDeadline, TheBudgetIsTheSumOfTimeoutsButAtLeastFifteenSeconds) {
  setHookClockForTesting(&fixedClock);
  // The two zeros count as 5000 each, so the sum is 5000 + 5000 + 1000 = 11000, which the minimum
  // raises to 15000.
  const HookGroup three{"", {"a", "b", "c"}, {0, 0, 1000}};
  EXPECT_EQ(hookDeadline(std::span(&three, 1), std::nullopt), 1000000u + 15000u);

  // No time-outs are listed, so each of the twelve commands counts 5000, together 60000.
  const HookGroup twelve{"", std::vector<std::string>(12, "x"), {}};
  EXPECT_EQ(hookDeadline(std::span(&twelve, 1), std::nullopt), 1000000u + 60000u);
  EXPECT_EQ(twelve.timeoutFor(11), 5000u);

  // Groups whose matcher does not match the tool do not count.
  const std::array<HookGroup, 2> groups{HookGroup{"Edit|Write", std::vector<std::string>(12, "x"), {}},
                                        HookGroup{"Bash", {"y"}, {20000}}};
  // Bash selects only the second group (20000) and Edit only the first (60000). Without a tool
  // name the matchers are not consulted, and both add up to 80000.
  EXPECT_EQ(hookDeadline(groups, "Bash"), 1000000u + 20000u);
  EXPECT_EQ(hookDeadline(groups, "Edit"), 1000000u + 60000u);
  EXPECT_EQ(hookDeadline(groups, std::nullopt), 1000000u + 80000u);
  // The clock is shared by the whole process; left in place, the constant would reach later tests.
  setHookClockForTesting(nullptr);
}

TEST(QuotedKeyPattern, FitsOrFailsWithNoSpaceLeft) {
  std::array<char, kHookKeyPatternBytes> buffer{};
  EXPECT_THAT(quotedKeyPattern(buffer, "decision"), IsOkAndHolds(std::string_view("\"decision\":")));
  // 61 characters plus two quotes and the colon fill the 64 bytes exactly; one more does not fit.
  EXPECT_THAT(quotedKeyPattern(buffer, std::string(61, 'k')), IsOk());
  EXPECT_THAT(quotedKeyPattern(buffer, std::string(62, 'k')), ErrorIs(Error::NoSpaceLeft));
}

class HookCommandTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the scripts of one test do not meet those of
  // another.
  TempDir dir_;
};

TEST_F(HookCommandTest, ExitTwoBlocksWithTheTrimmedStandardError) {
  // The leading spaces and the line end are there to be trimmed. The doubled backslash leaves \n
  // for the shell's printf to turn into a line break.
  const std::string hook = script(dir_, "deny.sh", "printf '  denied by policy\\n' >&2\nexit 2");
  const HookResult withReason = runHookCommand(hook, "{}", 5000, nullptr, true, dir_.path());
  EXPECT_TRUE(withReason.blocked);
  EXPECT_EQ(withReason.reason, "denied by policy");
  const HookResult without = runHookCommand(hook, "{}", 5000, nullptr, false, dir_.path());
  EXPECT_TRUE(without.blocked);
  EXPECT_EQ(without.reason, std::nullopt);

  // Blocks without writing anything, so even a caller that wants a reason gets none.
  const std::string silent = script(dir_, "silent.sh", "exit 2");
  EXPECT_EQ(runHookCommand(silent, "{}", 5000, nullptr, true, dir_.path()),
            (HookResult{{}, {}, {}, true}));
}

TEST_F(HookCommandTest, ReadsThePayloadAndOffersAWholeUpdatedInput) {
  const std::string seen = dir_.file("payload");
  // cat copies standard input to a file, which lets the test compare the payload byte for byte.
  // printf with %s prints its argument unchanged, so the backslashes of the JSON reach the output.
  const std::string hook = script(dir_, "rewrite.sh",
                                  "cat > " + seen + "\n"
                                  R"(printf '%s\n' '{"updatedInput":{"command":"echo \"}\" x","n":{}},"additionalContext":"a\nb"}')");
  const HookResult r =
      runHookCommand(hook, R"({"tool_name":"Bash"})", 5000, nullptr, false, dir_.path());
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(r.updatedInput, R"({"command":"echo \"}\" x","n":{}})");
  EXPECT_EQ(r.additionalContext, "a\nb");
  EXPECT_EQ(TempDir::read(seen), R"({"tool_name":"Bash"})");
}

TEST_F(HookCommandTest, TheHookDoesNotSeeTheCredential) {
  ASSERT_EQ(::setenv("QUARNIKS_KG_API_KEY", "secret-key", 1), 0);
  // The second variable proves that the environment is inherited at all; without it, an empty
  // environment would pass too.
  ASSERT_EQ(::setenv("ORVANE_HOOK_PROBE", "inherited", 1), 0);
  // The ${NAME-unset} form gives "unset" only when the variable is absent, so a variable passed on
  // with an empty value would fail the test.
  const std::string hook = script(
      dir_, "env.sh",
      R"(printf '{"additionalContext":"%s/%s"}' "${QUARNIKS_KG_API_KEY-unset}" "$ORVANE_HOOK_PROBE")");
  const HookResult r = runHookCommand(hook, "{}", 5000, nullptr, false, dir_.path());
  ::unsetenv("QUARNIKS_KG_API_KEY");
  ::unsetenv("ORVANE_HOOK_PROBE");
  EXPECT_EQ(r.additionalContext, "unset/inherited");
}

using support::process_testing::processGone;

TEST_F(HookCommandTest, AtItsTimeoutTheWholeGroupIsKilledAndThePartialOutputJudged) {
  const std::string pidFile = dir_.file("bg.pid");
  // The script leaves one sleep in the background and notes its process id, prints its decision,
  // then waits in a second sleep. The last two commands lie behind that wait and are not reached
  // before the kill.
  const std::string hook = script(dir_, "slow.sh",
                                  "sleep 30 &\necho $! > " + pidFile +
                                      "\necho '{\"decision\":\"block\"}'\nsleep 30\n"
                                      "echo '{\"additionalContext\":\"finished\"}'\nexit 2");
  // 300 ms has to be long enough for the script to write the process id and the decision, yet far
  // below the 30 seconds of the sleeps.
  const HookResult r = runHookCommand(hook, "{}", 300, nullptr, true, dir_.path());
  EXPECT_TRUE(r.blocked);                          // by the printed decision
  EXPECT_EQ(r.additionalContext, std::nullopt);    // the cut came before the hook's end
  EXPECT_EQ(r.reason, std::nullopt);               // the exit code did not block
  const pid_t background = static_cast<pid_t>(std::atoi(TempDir::read(pidFile).c_str()));
  // atoi gives 0 for an empty text, so this stops the test before a meaningless process id is
  // checked.
  ASSERT_GT(background, 0);
  EXPECT_TRUE(processGone(background));

  // Prints no decision and is killed before its exit 2, so nothing is left that could block.
  const std::string quiet = script(dir_, "quiet.sh", "sleep 30\nexit 2");
  EXPECT_FALSE(runHookCommand(quiet, "{}", 200, nullptr, true, dir_.path()).blocked);
}

TEST_F(HookCommandTest, OutputPastTheCaptureIsNotRead) {
  // The 20000 bytes written first exceed the 4096-byte capture, so the decision behind them never
  // reaches the judging.
  const std::string hook = script(dir_, "loud.sh",
                                  "head -c 20000 /dev/zero | tr '\\0' a\necho '{\"decision\":\"block\"}'");
  EXPECT_FALSE(runHookCommand(hook, "{}", 5000, nullptr, false, dir_.path()).blocked);
}

TEST_F(HookCommandTest, ARaisedAbortFlagGivesAnEmptyResult) {
  const std::string hook = script(dir_, "abort.sh", "echo '{\"decision\":\"block\"}'\nsleep 30");
  // The flag is raised before the run starts, and the 20-second limit keeps the time-out out of
  // play. A time-out would keep the printed decision and block, so the empty result has to come
  // from the abort.
  support::AbortFlag flag{support::kAbortBit};
  // Had the hook run to its end, its printed decision would block.
  EXPECT_EQ(runHookCommand(hook, "{}", 20000, &flag, false, dir_.path()), HookResult{});
}

TEST_F(HookCommandTest, ARelativeCommandResolvesInTheSessionDirectory) {
  TempDir session;
  const std::string seen = dir_.file("cwd");
  script(session, "where.sh", "pwd > " + seen + "\necho '{\"additionalContext\":\"session\"}'");
  // If the test process already stood in that folder, the relative command would resolve there
  // anyway and the test would prove nothing.
  ASSERT_NE(std::filesystem::current_path(), std::filesystem::path(session.path()));
  const HookResult r = runHookCommand("./where.sh", "{}", 5000, nullptr, false, session.path());
  EXPECT_EQ(r.additionalContext, "session");
  // pwd ends its output with a line break, hence the added one.
  EXPECT_EQ(TempDir::read(seen), session.path() + "\n");
  // The same command is not found from another directory.
  EXPECT_EQ(runHookCommand("./where.sh", "{}", 5000, nullptr, false, dir_.path()), HookResult{});
}

TEST_F(HookCommandTest, WhatAFinishedHookLeftRunningEndsWithIt) {
  const std::string pidFile = dir_.file("bg.pid");
  // The background sleep gives up all three standard streams, so it does not hold the hook's
  // output pipe open. The script itself ends right after printing.
  const std::string hook = script(
      dir_, "leaves.sh",
      "sleep 30 </dev/null >/dev/null 2>&1 &\necho $! > " + pidFile +
          "\necho '{\"additionalContext\":\"done\"}'");
  // The printed context shows that the hook ran to its end, well within its 5 seconds, so the kill
  // checked below is not the one made at a time-out.
  EXPECT_EQ(runHookCommand(hook, "{}", 5000, nullptr, false, dir_.path()).additionalContext, "done");
  const pid_t background = static_cast<pid_t>(std::atoi(TempDir::read(pidFile).c_str()));
  ASSERT_GT(background, 0);
  EXPECT_TRUE(processGone(background));
}

// ---- Log lines, in a child whose logger writes the hook module's warnings ----

TEST(HookLogChild, DISABLED_Scenario) {
  // GoogleTest skips tests whose name starts with DISABLED_ in an ordinary run. The pointer may be
  // null and a string_view must not be built from null, so that case becomes an empty name, which
  // matches no branch.
  const char* scenario = support::testing_logs::loggerScenario();
  const std::string_view name = scenario != nullptr ? scenario : "";
  TempDir dir;
  // The folder "missing" is never created, so the start fails on the working directory although
  // the command is valid.
  if (name == "spawn") {
    (void)runHookCommand("true", "{}", 5000, nullptr, false, dir.file("missing"));
  } else if (name == "timeout") {
    (void)runHookCommand("sleep 30", "{}", 200, nullptr, false, dir.path());
  }
}

TEST(HookLog, AHookThatCannotStartIsSkippedWithAWarning) {
  // The warning is looked for in the error output of the scenario run, whose logger is set up by
  // the variable passed here.
  const auto run = support::testing_logs::runLoggerScenario("HookLogChild.DISABLED_Scenario",
                                                            "spawn", {"QUARNIKS_LOG=error,hook:warn"});
  EXPECT_THAT(run.err,
              HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Warn, "hook") +
                        "spawn failed, skipping hook: true\n"));
}

TEST(HookLog, AHookKilledAtItsTimeoutIsNamed) {
  // The expected line repeats the 200 ms that the scenario passes as its time-out, so the two
  // numbers must be changed together.
  const auto run = support::testing_logs::runLoggerScenario("HookLogChild.DISABLED_Scenario",
                                                            "timeout", {"QUARNIKS_LOG=error,hook:warn"});
  EXPECT_THAT(run.err,
              HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Warn, "hook") +
                        "hook 超时 200ms 被杀(保留部分输出判决): sleep 30\n"));
}

}  // namespace
}  // namespace engine::tools
