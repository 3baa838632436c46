/*
 * Judges small rule sets against JSON tool inputs, mostly through evaluateLegacyRules, and calls
 * the path and glob functions directly where no rule is needed. Commands are encoded by bashInput,
 * while paths and broken escapes are written as raw JSON so that the decoder sees them unchanged.
 * An expected nullopt means that the rules gave no result, which is not the same as ask.
 */
#include "engine/tools/permissions/legacy_rules.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/support/json_escape.h"

namespace engine::tools {
namespace {

constexpr auto kAllow = PermissionBehavior::Allow;
constexpr auto kDeny = PermissionBehavior::Deny;
constexpr auto kAsk = PermissionBehavior::Ask;

// appendJsonString supplies the quotes around the command, so the literal before it ends at the
// colon. A command that must fail to decode cannot be made this way.
std::string bashInput(std::string_view command) {
  std::string out = R"({"command":)";
  support::appendJsonString(out, command);
  out += "}";
  return out;
}

// The braces fill LegacyRule by position: tool, commandPrefix, pathGlob, behavior. Reordering its
// fields would break this and the entries written out below.
LegacyRule prefix(std::string p, PermissionBehavior b) { return {"Bash", std::move(p), std::nullopt, b}; }

TEST(LegacyRules, CommandPrefixes) {
  struct Case {
    std::string_view name;
    std::vector<LegacyRule> entries;
    std::string_view command;
    std::optional<PermissionBehavior> want;
  };
  // Strictness combines the parts of a command, not the entries: "git push" alone takes the first
  // matching entry, allow, although an ask entry follows. In "git add . && ls" the whole and the
  // first part are allowed, but "ls" has no result, which is stricter than allow, so the outcome
  // is none. "timeout 5 rm x" matches nothing as written; stripped to "rm x" it is denied.
  const std::vector<Case> cases = {
      {"plain prefix", {prefix("git", kAllow)}, "git status", kAllow},
      {"no word boundary", {prefix("git", kAllow)}, "github-cli x", kAllow},
      {"a denied part", {prefix("git", kAllow), prefix("rm", kDeny)}, "git add . && rm x", kDeny},
      {"a part without a result", {prefix("git", kAllow), prefix("rm", kDeny)}, "git add . && ls",
       std::nullopt},
      {"wrapper-stripped deny", {prefix("rm", kDeny)}, "timeout 5 rm x", kDeny},
      {"ask beats allow", {prefix("git push", kAsk), prefix("git", kAllow)}, "git log; git push", kAsk},
      {"the first entry decides", {prefix("git", kAllow), prefix("git push", kAsk)}, "git push", kAllow},
      // A prefix never vouches for a substitution or a write into a file.
      {"substitution", {prefix("git", kAllow)}, "git status $(rm -rf ~)", std::nullopt},
      {"redirection", {prefix("git", kAllow)}, "git status > ~/.bashrc", std::nullopt},
      {"the search goes on", {prefix("git", kAllow), {"Bash", std::nullopt, std::nullopt, kAsk}},
       "git log > out", kAsk},
      {"null device stays allowed", {prefix("git", kAllow)}, "git log > /dev/null 2>&1", kAllow},
      {"a duplication into a file", {prefix("git", kAllow)}, "git status >&2x", std::nullopt},
      {"a duplication through a path", {prefix("git", kAllow)}, "git status >&1/../x", std::nullopt},
      {"a name past the null device", {prefix("echo", kAllow)}, "echo hi > /dev/nullx", std::nullopt},
      {"duplications stay allowed", {prefix("git", kAllow)}, "git status >&2 && git log >&-", kAllow},
      {"a deny prefix still matches", {prefix("rm", kDeny)}, "rm $(ls)", kDeny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const LegacyRuleSet rules{c.entries};
    EXPECT_EQ(evaluateLegacyRules(rules, "Bash", bashInput(c.command)), c.want);
  }
}

TEST(LegacyRules, UnreadableCommandCountsEveryEntry) {
  const LegacyRuleSet rules{{prefix("ls", kAllow), prefix("rm", kDeny)}};
  // \q is no JSON escape, so the command cannot be read and the "rm" entry counts although the
  // text begins with "ls".
  EXPECT_EQ(evaluateLegacyRules(rules, "Bash", R"({"command":"ls \q"})"), kDeny);
  const LegacyRuleSet allowOnly{{prefix("ls", kAllow)}};
  // An unread command is never allowed: a result still at allow after the last entry becomes none.
  EXPECT_EQ(evaluateLegacyRules(allowOnly, "Bash", R"({"command":"ls \q"})"), std::nullopt);
  // An entry without a prefix ends the walk. Ask is kept over the allow that follows, and the deny
  // after it is not reached.
  const LegacyRuleSet stops{{prefix("ls", kAsk), {"Bash", std::nullopt, std::nullopt, kAllow}, prefix("rm", kDeny)}};
  EXPECT_EQ(evaluateLegacyUnparsed(stops, "Bash", "{}"), kAsk);
}

TEST(LegacyRules, PathGlobs) {
  const LegacyRuleSet rules{{{"Write", std::nullopt, "src/**/*.ts", kAsk}}};
  // Cleaned to "src/b/c.ts", where "**" takes "b" and "*" takes "c". Both slashes of the glob must
  // be present, so "src/c.ts" would not match.
  EXPECT_EQ(evaluateLegacyRules(rules, "Write", R"({"file_path":"src/a/../b/c.ts"})"), kAsk);
  EXPECT_EQ(evaluateLegacyRules(rules, "Write", R"({"file_path":"lib/c.ts"})"), std::nullopt);
  // Without a path member a glob cannot match, so the entry is skipped.
  EXPECT_EQ(evaluateLegacyRules(rules, "Write", R"({"content":"x"})"), std::nullopt);
  EXPECT_EQ(evaluateLegacyRules(rules, "Edit", R"({"file_path":"src/b/c.ts"})"), std::nullopt);
  // An undecodable path is matched raw.
  EXPECT_TRUE(legacyPathGlobMatches("src/*\\q", R"({"file_path":"src/a\q"})"));
  // Also covers the "path" member, which is read when there is no "file_path".
  EXPECT_TRUE(legacyPathGlobMatches("/b", R"({"path":"/../a/../b/."})"));
  EXPECT_TRUE(legacyPathGlobMatches("../b", R"({"path":"../a/../b"})"));

  EXPECT_TRUE(legacyGlobMatch("a?c", "abc"));
  EXPECT_FALSE(legacyGlobMatch("a?c", "a/c"));
  EXPECT_TRUE(legacyGlobMatch("**", "a/b"));
  EXPECT_FALSE(legacyGlobMatch("*", "a/b"));
}

// The target path is decoded and cleaned before the glob sees it: the glob of each case is the
// cleaned path itself, so it matches exactly that text.
TEST(LegacyRules, PathsAreCleanedAsText) {
  struct Case {
    std::string_view path, cleaned;
  };
  // In "a/b/../../../c" two of the ".." remove b and a; the third has nothing left to remove and
  // stays, giving "../c". The same surplus in an absolute path is dropped.
  const Case cases[] = {
      {"src/a/../b/c.ts", "src/b/c.ts"},
      {"/../a/../b/.", "/b"},
      {"../a/../b", "../b"},
      {"../../a/./b//c/", "../../a/b/c"},
      {"a/../..", ".."},
      {"a/..", "."},
      {"", "."},
      {"/", "/"},
      {"//x//y", "/x/y"},
      {"a/b/../../../c", "../c"},
      {"/a/b/c/../../d", "/a/d"},
      {"x\\\\/y", "x\\/y"},  // a decoded backslash is part of a name
      {"x\\/y", "x/y"},
      {"\\u00e9/./f", "\xC3\xA9/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    // The path goes in without escaping, so the escapes in the table reach the decoder as JSON
    // escapes.
    const std::string input = std::string(R"({"file_path":")") + std::string(c.path) + "\"}";
    EXPECT_TRUE(legacyPathGlobMatches(c.cleaned, input));
  }
  // A path longer than the stack buffers is matched all the same.
  const std::string longPath = "/" + std::string(kLegacyStackPathBytes + 10, 'a') + "/../b.ts";
  // The raw path has 4096 + 19 bytes, so it is decoded on the heap; cleaned to the five bytes of
  // "/b.ts", it is matched in the fixed buffers.
  EXPECT_TRUE(legacyPathGlobMatches("/b.ts", R"({"path":")" + longPath + "\"}"));
  // Here the path being matched has 4100 bytes itself, so the match cells move to the heap.
  EXPECT_TRUE(legacyGlobMatch("/*/b", "/" + std::string(kLegacyStackPathBytes + 1, 'a') + "/b"));
}

// With no prefix entry for the tool the command is not looked up at all, so even an empty object
// gets the entry's behaviour.
TEST(LegacyRules, EntriesWithoutPrefixWithoutCommand) {
  const LegacyRuleSet rules{{{"Read", std::nullopt, std::nullopt, kAllow}}};
  EXPECT_EQ(evaluateLegacyRules(rules, "Read", "{}"), kAllow);
  EXPECT_EQ(findLegacyRule(rules, "Read", "{}", std::nullopt), kAllow);
}

}  // namespace
}  // namespace engine::tools
