/*
 * Pins how declared permission rules and hooks are joined, refused or skipped, and which engine
 * records come out of the result. The first test runs real files through readAgentSettings and
 * hands what it read to AgentSettingsRecords; the middle two feed text straight to
 * addAgentSettingsText, one for files refused whole, the other for single rules left out. The last
 * fills the rule limit from strings, then reads a folder and an oversized file from disk. Problem
 * lines are compared by their wording, so a reworded message fails here too.
 */
#include "app/tasks/runtime/agent_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace app {
namespace {

using Strings = std::vector<std::string>;

TEST(AgentSettings, JoinsTheFilesMostParticularFirstAndSkipsTheOnesThatCannotBeUsed) {
  testing_support::TempDir temp;
  const std::string home = temp.file("home"), workspace = temp.file("workspace");
  ::mkdir(home.c_str(), 0700);
  ::mkdir(workspace.c_str(), 0700);
  ::mkdir((home + "/.zoziri").c_str(), 0700);
  ::mkdir((workspace + "/.zoziri").c_str(), 0700);
  // The raw strings need the delimiter j because a rule such as Read(./diary.txt) puts a closing
  // parenthesis right before a quote, which would end a plain raw string early.
  temp.write("home/.zoziri/settings.json", R"j({"permissions":{"deny":["Read(./diary.txt)"],"allow":["Bash(git status:*)"]}})j");
  temp.write("workspace/.zoziri/settings.json",
             R"j({"model":"kept for other tools","permissions":{"deny":["Read(./secret.txt)"],"ask":["mcp__docs"]},)j"
             R"j("hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"sh .zoziri/block.sh","timeout":30},)j"
             R"j({"type":"prompt","prompt":"not a command"}]}],"Notification":[{"hooks":[{"command":"x"}]}],)j"
             R"j("Stop":[{"hooks":[{"command":"./stop.sh"}]}]}})j");
  // The local file is broken: none of it is applied, and it is named.
  temp.write("workspace/.zoziri/settings.local.json", R"j({"permissions":{"deny":"Read(./all)"}})j");

  // The workspace's deny rule comes before the home's although the home file was written first:
  // the order follows the list of files, not their age. The broken local file adds no Read(./all).
  const AgentSettings s = readAgentSettings(workspace, home);
  EXPECT_EQ(s.deny, (Strings{"Read(./secret.txt)", "Read(./diary.txt)"}));
  EXPECT_EQ(s.allow, (Strings{"Bash(git status:*)"}));
  EXPECT_EQ(s.ask, (Strings{"mcp__docs"}));
  // Two groups are left of three declared events. "Notification" gives neither a group nor a
  // problem line, and the "prompt" entry is dropped from the Bash group without refusing the file.
  ASSERT_EQ(s.hooks.size(), 2u);
  EXPECT_EQ(s.hooks[0].event, static_cast<std::uint32_t>(SESSION_HOOK_PRE_TOOL_USE));
  EXPECT_EQ(s.hooks[0].matcher, "Bash");
  EXPECT_EQ(s.hooks[0].commands, (Strings{"sh .zoziri/block.sh"}));
  // The file gives 30 in seconds and the group holds milliseconds: 30 becomes 30'000.
  EXPECT_EQ(s.hooks[0].timeoutsMs, (std::vector<std::uint32_t>{30'000}));
  EXPECT_EQ(s.hooks[1].event, static_cast<std::uint32_t>(SESSION_HOOK_STOP));
  // The Stop hook names neither a type nor a timeout: it still counts as a command, and its
  // timeout stays 0.
  EXPECT_EQ(s.hooks[1].timeoutsMs, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0], workspace + "/.zoziri/settings.local.json \"permissions\".\"deny\" is not an array");

  // The engine records point at the texts read.
  const AgentSettingsRecords records(s);
  ASSERT_NE(records.rules(), nullptr);
  EXPECT_EQ(records.rules()->deny_count, 2u);
  // An engine text is a pointer with a length, so the string is built from both and nothing relies
  // on a closing zero. `s` has to stay alive as long as `records` is read.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(records.rules()->deny[1].bytes), records.rules()->deny[1].length),
            "Read(./diary.txt)");
  ASSERT_NE(records.hooks(), nullptr);
  EXPECT_EQ(records.hooks()->group_count, 2u);
  EXPECT_EQ(records.hooks()->groups[0].command_count, 1u);
  EXPECT_EQ(records.hooks()->groups[0].timeouts_ms[0], 30'000u);

  // Without files, and without a home: nothing, and no record for the engine.
  const AgentSettings none = readAgentSettings(temp.file("missing"), "");
  EXPECT_TRUE(none.deny.empty() && none.hooks.empty() && none.problems.empty());
  const AgentSettingsRecords empty(none);
  // Settings without entries give null pointers, not records with a count of 0.
  EXPECT_EQ(empty.rules(), nullptr);
  EXPECT_EQ(empty.hooks(), nullptr);
}

TEST(AgentSettings, RefusesAFileWholeWithItsReason) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // Several cases put something valid beside the fault: "Read" stands before the 3 and must not be
  // kept, and the timeout "5" is refused for being a string although it reads as a number.
  const Case cases[] = {
      {"not JSON", "{\"permissions\":", "is not valid JSON"},
      {"not an object", "[]", "is not a JSON object"},
      {"permissions of the wrong type", R"j({"permissions":[]})j", "\"permissions\" is not an object"},
      {"a rule that is no text", R"j({"permissions":{"allow":["Read",3]}})j", "\"permissions\".\"allow\" holds an entry"},
      {"hooks of the wrong type", R"j({"hooks":[]})j", "\"hooks\" is not an object"},
      {"an event that is no list", R"j({"hooks":{"PreToolUse":{}}})j", "\"hooks\".\"PreToolUse\" is not an array"},
      {"a group without hooks", R"j({"hooks":{"PreToolUse":[{"matcher":"Bash"}]}})j", "needs a \"hooks\" array"},
      {"a command missing", R"j({"hooks":{"PostToolUse":[{"hooks":[{"type":"command"}]}]}})j", "command is missing"},
      {"a timeout in words", R"j({"hooks":{"Stop":[{"hooks":[{"command":"x","timeout":"5"}]}]}})j", "timeout is not a whole number"},
      {"a duplicate key", R"j({"permissions":{"deny":[]},"permissions":{"deny":[]}})j", "is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSettings into;
    // Stands for a rule taken from an earlier file: refusing this one must neither drop it nor add
    // to it.
    into.deny.push_back("Read(./kept)");
    EXPECT_FALSE(addAgentSettingsText(into, "/w/.zoziri/settings.json", c.text));
    EXPECT_EQ(into.deny, (Strings{"Read(./kept)"}));
    EXPECT_TRUE(into.allow.empty() && into.hooks.empty());
    ASSERT_EQ(into.problems.size(), 1u);
    // rfind with position 0 can match only at the start, so this asks that the line begins with
    // the path and a space; the reason may stand anywhere after it.
    EXPECT_EQ(into.problems[0].rfind("/w/.zoziri/settings.json ", 0), 0u);
    EXPECT_NE(into.problems[0].find(c.reason), std::string::npos) << into.problems[0];
  }
}

TEST(AgentSettings, SkipsARuleTheEngineWouldRefuseAloneAndNamesTheFileAndTheRule) {
  struct Case {
    const char* rule;
    bool kept;
    std::string why;  // the end of the problem line when skipped
  };
  // The refused names show where the check draws its line: "bash" fails on case alone, "__x" has
  // nothing before its underscores, and "(rm:*)" is reported with an empty name. The kept Glob
  // rule has blanks around its name and its argument.
  const Case cases[] = {
      {"Bash(rm:*)", true, ""},
      {"Read", true, ""},
      {"WebFetch(domain:example.org)", true, ""},
      {"Skill(deploy *)", true, ""},
      {"Agent(planner)", true, ""},
      {"Task", true, ""},
      {"mcp__docs", true, ""},
      {"mcp__docs__search", true, ""},
      {"docs__search", true, ""},
      {"  Glob ( * ) ", true, ""},
      {"bash(rm:*)", false, "names no tool a task has (\"bash\")"},
      {"NoSuchTool", false, "names no tool a task has (\"NoSuchTool\")"},
      {"__x", false, "names no tool a task has (\"__x\")"},
      {"(rm:*)", false, "names no tool a task has (\"\")"},
      {"Bash(rm:*", false, "has no closing parenthesis at its end"},
      {"WebFetch(example.org)", false, "needs \"domain:\" before its host"},
      {"", false, "is empty or longer than 65536 bytes"},
      {" \t ", false, "is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    AgentSettings into;
    std::string text = R"j({"permissions":{"allow":["Read(./a)"],"deny":["Bash(git push:*)",")j";
    // JSON allows no raw tab inside a string, so it is written as an escape; otherwise the whole
    // file would be refused and the rule never be looked at.
    for (const char* p = c.rule; *p != 0; ++p) text += *p == '\t' ? std::string("\\t") : std::string(1, *p);
    text += R"j(","Edit(./b)"]},"hooks":{"Stop":[{"hooks":[{"command":"./stop.sh"}]}]}})j";
    // The file is taken whatever the rule: the other rules and the hooks still apply.
    EXPECT_TRUE(addAgentSettingsText(into, "/w/.zoziri/settings.json", text));
    EXPECT_EQ(into.allow, (Strings{"Read(./a)"}));
    EXPECT_EQ(into.hooks.size(), 1u);
    if (c.kept) {
      // A kept rule is stored exactly as written, blanks included, and holds its place between its
      // two neighbours.
      EXPECT_EQ(into.deny, (Strings{"Bash(git push:*)", c.rule, "Edit(./b)"}));
      EXPECT_TRUE(into.problems.empty());
    } else {
      EXPECT_EQ(into.deny, (Strings{"Bash(git push:*)", "Edit(./b)"}));
      ASSERT_EQ(into.problems.size(), 1u);
      // The rule is quoted in the problem line after JSON decoding, so the tab case shows a real
      // tab there.
      EXPECT_EQ(into.problems[0],
                std::string("/w/.zoziri/settings.json deny rule \"") + c.rule + "\", which " + c.why);
    }
  }
  // Two bad rules of one file give two lines; a file skipped whole gives only its own line.
  AgentSettings into;
  EXPECT_TRUE(addAgentSettingsText(into, "f", R"j({"permissions":{"ask":["bash(rm:*)"],"deny":["NoSuchTool"]}})j"));
  EXPECT_EQ(into.problems, (Strings{"f ask rule \"bash(rm:*)\", which names no tool a task has (\"bash\")",
                                    "f deny rule \"NoSuchTool\", which names no tool a task has (\"NoSuchTool\")"}));
  EXPECT_TRUE(into.ask.empty() && into.deny.empty());
  // The bad ask rule of this file leaves no line of its own, since the file is refused for its
  // "deny": two lines from "f" and one from "g" make the 3 below.
  EXPECT_FALSE(addAgentSettingsText(into, "g", R"j({"permissions":{"ask":["bash(rm:*)"],"deny":"Read"}})j"));
  EXPECT_EQ(into.problems.back(), "g \"permissions\".\"deny\" is not an array");
  EXPECT_EQ(into.problems.size(), 3u);
}

TEST(AgentSettings, HoldsTheEnginesLimitsAndReadsOnlyRegularFiles) {
  // 1024 rules in all fit; the file that would pass them is skipped whole.
  AgentSettings into;
  std::string rules = "{\"permissions\":{\"deny\":[";
  for (int i = 0; i < 1024; ++i) rules += (i ? ",\"Read(./f" : "\"Read(./f") + std::to_string(i) + ")\"";
  rules += "]}}";
  EXPECT_TRUE(addAgentSettingsText(into, "a", rules));
  // The limit counts the three lists of all files together: 1024 deny rules from "a" leave no room
  // for a single ask rule from "b".
  EXPECT_FALSE(addAgentSettingsText(into, "b", R"j({"permissions":{"ask":["Bash"]}})j"));
  EXPECT_EQ(into.deny.size(), 1024u);
  EXPECT_TRUE(into.ask.empty());

  testing_support::TempDir temp;
  ::mkdir(temp.file(".zoziri").c_str(), 0700);
  ::mkdir(temp.file(".zoziri/settings.json").c_str(), 0700);
  // One byte over the limit. Blanks alone are no valid JSON either, so the message expected below
  // also shows that the size is judged before the content.
  temp.write(".zoziri/settings.local.json", std::string(kAgentSettingsMaxBytes + 1, ' '));
  const AgentSettings s = readAgentSettings(temp.path(), "");
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(s.problems[0], temp.path() + "/.zoziri/settings.local.json is larger than 1 MiB");
  EXPECT_EQ(s.problems[1], temp.path() + "/.zoziri/settings.json is not a regular file");
}

}  // namespace
}  // namespace app
