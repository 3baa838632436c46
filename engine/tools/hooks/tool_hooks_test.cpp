/*
 * Checks the payload texts directly and the event runners by running real shell scripts. The
 * fixture writes each script into a temporary directory, and every script logs its name before its
 * body runs, so a test can compare both the merged outcome and which hooks ran in what order.
 * Scripts answer as real hooks do, with JSON on standard output or with exit code 2 and a reason
 * on standard error. The time-out test at the end swaps the hook clock for a stepping one and puts
 * it back.
 */
#include "engine/tools/hooks/tool_hooks.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::TempDir;

class ToolHooksTest : public ::testing::Test {
 protected:
  // An executable /bin/sh script that first appends its name to the run log.
  std::string hook(std::string_view name, std::string_view body) const {
    // The name is logged before the body, so a hook that exits early or is cut off by its time-out
    // still shows up as started.
    const std::string path = dir_.write(
        name, "#!/bin/sh\necho " + std::string(name) + " >> " + log() + "\n" + std::string(body) + "\n");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  std::string log() const { return dir_.file("ran.log"); }
  std::string ran() const {
    // The log file appears with the first hook that runs. Before that the answer is an empty
    // string, so a test can state that nothing ran.
    return std::filesystem::exists(log()) ? TempDir::read(log()) : std::string();
  }
  // GoogleTest builds a new fixture object for each test, so every test has its own TempDir member
  // and log path.
  TempDir dir_;
};

TEST(HookPayloads, AreCompactDocumentsWithKeysInOrder) {
  EXPECT_EQ(preToolUsePayload("Bash", R"({"command":"ls"})"),
            R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})");
  // Covers two cases at once: a quote in the tool name has to be escaped, and an empty input has
  // to become {}.
  EXPECT_EQ(preToolUsePayload("A\"b", ""),
            R"({"hook_event_name":"PreToolUse","tool_name":"A\"b","tool_input":{}})");
  EXPECT_EQ(postToolUsePayload("Bash", "{}", R"({"exit_code":0})"),
            R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{},"tool_response":{"exit_code":0}})");
  // A plain-text result becomes a string; so does text that only looks like the start of JSON.
  EXPECT_EQ(postToolUsePayload("Read", "{}", "line 1\n\"x\""),
            R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{},"tool_response":"line 1\n\"x\""})");
  EXPECT_EQ(postToolUsePayload("Read", "{}", "{not json"),
            R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{},"tool_response":"{not json"})");
  EXPECT_EQ(stopPayload("end_turn", "done\n", 7, false),
            R"({"hook_event_name":"Stop","stop_reason":"end_turn","last_message":"done\n","num_messages":7,"stop_hook_active":false})");
  EXPECT_EQ(preCompactPayload("auto", 12, 34567),
            R"({"hook_event_name":"PreCompact","trigger":"auto","active_messages":12,"tokens":34567})");
  EXPECT_EQ(postCompactPayload("manual", "sum \"up\""),
            R"({"hook_event_name":"PostCompact","trigger":"manual","summary":"sum \"up\""})");

  // last_message is cut to 4000 bytes on a character boundary.
  std::string message = "a";
  // The single "a" puts each two-byte character at an odd offset, so the 4000-byte limit falls
  // inside one. The longest whole prefix is 1 + 2 * 1999 = 3999 bytes.
  for (int i = 0; i < 2100; ++i) message += "\xC3\xA9";
  auto stop = platform::json::parse(stopPayload("end_turn", message, 1, true));
  ASSERT_TRUE(stop.has_value());
  const auto last = stop->find("last_message")->asString();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 3999u);
}

TEST_F(ToolHooksTest, PreToolUseTakesTheLastUpdatedInput) {
  // Both groups match Bash, the first by name and the second by its empty matcher, so the second
  // replacement overwrites the first.
  const std::vector<HookGroup> groups{
      {"Bash", {hook("first", R"(echo '{"updatedInput":{"command":"one"}}')")}, {}},
      {"", {hook("second", R"(echo '{"updatedInput":{"command":"two"}}')")}, {}},
  };
  const PreToolUseOutcome outcome = runPreToolUseHooks(groups, "Bash", R"({"command":"ls"})", nullptr, dir_.path());
  EXPECT_FALSE(outcome.blocked);
  EXPECT_EQ(outcome.updatedInput, R"({"command":"two"})");
  EXPECT_EQ(ran(), "first\nsecond\n");
}

TEST_F(ToolHooksTest, PreToolUseStopsAtTheFirstBlock) {
  // The second script has no body but would still log its name, so the log shows whether the walk
  // went on after the block.
  const std::vector<HookGroup> groups{
      {"", {hook("blocker", "exit 2"), hook("never", "")}, {}},
  };
  const PreToolUseOutcome outcome = runPreToolUseHooks(groups, "Bash", "{}", nullptr, dir_.path());
  EXPECT_TRUE(outcome.blocked);
  EXPECT_EQ(ran(), "blocker\n");
}

TEST_F(ToolHooksTest, PreToolUseRunsOnlyMatchingGroups) {
  // The hook would block if it ran, so a wrong match would show both in the outcome and in the
  // log.
  const std::vector<HookGroup> groups{{"Edit|Write", {hook("edits", "exit 2")}, {}}};
  const PreToolUseOutcome outcome = runPreToolUseHooks(groups, "Bash", "{}", nullptr, dir_.path());
  EXPECT_FALSE(outcome.blocked);
  EXPECT_EQ(ran(), "");
  EXPECT_FALSE(runPreToolUseHooks({}, "Bash", "{}", nullptr, dir_.path()).blocked);
}

TEST_F(ToolHooksTest, PostToolUseContextsOfABatchJoinInOneBlock) {
  const std::vector<HookGroup> groups{
      {"Bash", {hook("a", R"(echo '{"additionalContext":"a"}')")}, {}},
      {"Read", {hook("b", R"(echo '{"additionalContext":"b"}')")}, {}},
  };
  std::vector<std::optional<std::string>> perCall;
  perCall.push_back(runPostToolUseHooks(groups, "Bash", "{}", R"({"exit_code":0})", nullptr, dir_.path()));
  // Glob matches neither group, so this call has no context. The batch must skip it without
  // leaving an empty line between "a" and "b".
  perCall.push_back(runPostToolUseHooks(groups, "Glob", "{}", "[]", nullptr, dir_.path()));
  perCall.push_back(runPostToolUseHooks(groups, "Read", "{}", "text", nullptr, dir_.path()));
  EXPECT_EQ(perCall[0], "a");
  EXPECT_EQ(perCall[1], std::nullopt);
  EXPECT_EQ(batchPostToolUseContext(perCall), "[PostToolUse hook]\na\nb");
  // Two calls without a context give no block at all, not a heading with nothing under it.
  EXPECT_EQ(batchPostToolUseContext(std::vector<std::optional<std::string>>(2)), std::nullopt);
  EXPECT_EQ(postToolUseContextText("x"), "[PostToolUse hook]\nx");
}

TEST_F(ToolHooksTest, APostToolUseBlockIsAdvisoryAndLaterHooksRun) {
  // The first hook blocks and adds context in one answer; its context must be kept and the second
  // hook must still run.
  const std::vector<HookGroup> groups{
      {"", {hook("blocks", R"(echo '{"decision":"block","additionalContext":"one"}')"),
            hook("adds", R"(echo '{"additionalContext":"two"}')")},
       {}},
  };
  EXPECT_EQ(runPostToolUseHooks(groups, "Bash", "{}", "ok", nullptr, dir_.path()), "one\ntwo");
  EXPECT_EQ(ran(), "blocks\nadds\n");
}

TEST_F(ToolHooksTest, StopHooksJoinTheReasonsOfEveryBlock) {
  // The reasons arrive by both routes: x through a JSON decision, y through exit code 2 and
  // standard error, whose surrounding spaces are gone in the joined text. The passing hook between
  // them adds neither text nor a separator.
  const std::vector<HookGroup> groups{
      {"ignored matcher", {hook("x", R"(echo '{"decision":"block","reason":"x"}')")}, {}},
      {"", {hook("passes", "exit 0"), hook("y", "echo '  y ' >&2\nexit 2")}, {}},
  };
  const StopHookOutcome outcome = runStopHooks(groups, stopPayload("end_turn", "", 1, false), nullptr, dir_.path());
  EXPECT_TRUE(outcome.blocked);
  EXPECT_EQ(outcome.feedback, "x\ny");
  EXPECT_EQ(ran(), "x\npasses\ny\n");

  const std::vector<HookGroup> none{{"", {hook("fine", "exit 0")}, {}}};
  const StopHookOutcome quiet = runStopHooks(none, "{}", nullptr, dir_.path());
  EXPECT_FALSE(quiet.blocked);
  EXPECT_EQ(quiet.feedback, std::nullopt);
}

TEST_F(ToolHooksTest, StopFeedbackStaysWithinItsLimitOnACharacterBoundary) {
  const std::string first(3000, 'a');
  std::string second;
  for (int i = 0; i < 700; ++i) second += "\xC3\xA9";
  (void)dir_.write("first.txt", first);
  (void)dir_.write("second.txt", second);
  // The first reason and its separator take 3001 of the 4096 bytes, which leaves 1095 for the
  // second. After the third separator the text holds 4096 bytes, so "z" is not added.
  const std::vector<HookGroup> groups{
      {"", {hook("one", "cat " + dir_.file("first.txt") + " >&2\nexit 2"),
            hook("two", "cat " + dir_.file("second.txt") + " >&2\nexit 2"),
            hook("three", "echo z >&2\nexit 2")},
       {}},
  };
  const StopHookOutcome outcome = runStopHooks(groups, "{}", nullptr, dir_.path());
  ASSERT_TRUE(outcome.feedback.has_value());
  // 3000 + "\n" + 1094 bytes of "é" (1095 would split a character); then only a "\n".
  EXPECT_EQ(*outcome.feedback, first + "\n" + second.substr(0, 1094) + "\n");
}

TEST_F(ToolHooksTest, LifecycleHooksAreAdvisoryAndJoinTheirContexts) {
  // Lifecycle events carry no tool name, so the "Bash" matcher must not keep the second group from
  // running.
  const std::vector<HookGroup> groups{
      {"", {hook("pre", R"(echo '{"decision":"block","additionalContext":"keep this"}')")}, {}},
      {"Bash", {hook("more", R"(echo '{"additionalContext":"and this"}')")}, {}},
  };
  EXPECT_EQ(runLifecycleHooks(groups, "PreCompact", preCompactPayload("auto", 1, 2), dir_.path()),
            "keep this\nand this");
  EXPECT_EQ(ran(), "pre\nmore\n");
  EXPECT_EQ(runLifecycleHooks({}, "PostCompact", "{}", dir_.path()), std::nullopt);
}

TEST_F(ToolHooksTest, EveryEventRunsItsHooksInTheSessionDirectory) {
  const std::string where = dir_.file("where.log");
  // Called only to create the executable script; the returned path is ignored because the group
  // below names the script relative to the directory.
  hook("where.sh", "pwd >> " + where);
  // A relative command: found only in the Session's directory, not in the process's.
  const std::vector<HookGroup> groups{{"", {"./where.sh"}, {}}};
  const std::string session = dir_.path();
  (void)runPreToolUseHooks(groups, "Bash", "{}", nullptr, session);
  (void)runPostToolUseHooks(groups, "Bash", "{}", "ok", nullptr, session);
  (void)runStopHooks(groups, "{}", nullptr, session);
  (void)runLifecycleHooks(groups, "PreCompact", "{}", session);
  (void)runLifecycleHooks(groups, "PostCompact", "{}", session);
  std::string want;
  // One line for each of the five runs above; an event that started its hook elsewhere would not
  // find the script and its line would be missing.
  for (int i = 0; i < 5; ++i) want += session + "\n";
  EXPECT_EQ(TempDir::read(where), want);
}

// A clock that moves 7 s further on every read.
std::atomic<std::uint64_t> gReads{0};
// fetch_add returns the count before the addition, so successive reads give 0, 7000, 14000 and so
// on. The times in the test below rely on one read for the deadline and one before each hook; a
// further read would shift them all.
std::uint64_t steppingClock() { return 7000 * gReads.fetch_add(1); }

TEST_F(ToolHooksTest, EachHookGetsAtMostTheTimeLeftAndTheRestAreSkipped) {
  // Time-outs 0, 0 and 1000: budget max(5000 + 5000 + 1000, 15000) = 15000 ms. The deadline is
  // read at 0; the first hook starts at 7000 with its 5000 ms, the second at 14000 with the 1000 ms
  // left (too short for its sleep, so its block is lost), the third would start at 21000: skipped.
  const std::vector<HookGroup> groups{
      {"", {hook("h1", ""), hook("h2", R"(sleep 3; echo '{"decision":"block","reason":"late"}')"),
            hook("h3", "exit 2")},
       {0, 0, 1000}},
  };
  // The count has to start at 0 for the deadline to be taken at time 0, also when the test is
  // repeated in one process.
  gReads = 0;
  setHookClockForTesting(&steppingClock);
  const StopHookOutcome outcome = runStopHooks(groups, "{}", nullptr, dir_.path());
  // The replaced clock outlives the test body, so it is handed back before the checks; otherwise
  // later tests would run on stepping time.
  setHookClockForTesting(nullptr);
  // Either lost answer would set this flag: the block h2 prints after its sleep, or the exit code
  // 2 of h3. The log tells them apart, since h2 was started and h3 was not.
  EXPECT_FALSE(outcome.blocked);
  EXPECT_EQ(ran(), "h1\nh2\n");
}

}  // namespace
}  // namespace engine::tools
