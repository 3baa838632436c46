/*
 * Runs SKILL.md texts through parseSkillDefinition in two tables, one of texts that must parse and
 * one of texts that must fail. Small builders produce the repetitive YAML: the fences, long
 * argument lists and deep nesting. Each good row carries its own check of the parsed definition,
 * while the bad rows share a single expected error. The fallback name is "lint" in both loops, so
 * a result named "lint" shows that the front matter gave no usable name.
 */
#include "engine/skills/skill_definition.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// `yaml` has to end with a line feed, or the closing fence would run into its last line and no
// longer be found. An empty `yaml` gives two fences in a row.
std::string frontMatter(std::string_view yaml, std::string_view body = "Body.\n") {
  return "---\n" + std::string(yaml) + "---\n" + std::string(body);
}

// arguments: [a0, a1, ...] with `count` names.
std::string argumentNames(std::size_t count) {
  std::string yaml = "arguments: [";
  // Only the first name goes without a comma: a count of 3 gives "arguments: [a0, a1, a2]". The
  // index makes the names distinct, so the count is the one rule a long list can break.
  for (std::size_t i = 0; i < count; ++i) yaml += (i ? ", a" : "a") + std::to_string(i);
  return yaml + "]\n";
}

// `levels` mappings in all: the top one and levels - 1 nested under "meta".
std::string nestedLevels(std::size_t levels) {
  std::string yaml = "name: deep\n";
  // Each key is indented two spaces deeper than the one before, and the last holds the text "x" in
  // place of a mapping. With 2 levels this gives "meta1:" at the margin, beside `name`, and "
  // meta2: x" below it.
  for (std::size_t i = 1; i <= levels; ++i) {
    yaml += std::string(2 * (i - 1), ' ') + "meta" + std::to_string(i) + ":";
    yaml += i == levels ? " x\n" : "\n";
  }
  return yaml;
}

// `text` owns its bytes because many rows build it from a temporary string; `name` can be a view
// since it refers to a literal.
struct Good {
  std::string_view name;
  std::string text;
  std::function<void(const SkillDefinition&)> check;
};

// The SKILL.md texts and their front matter YAML, through the definition parser, in one table.
TEST(SkillDefinition, ReadsFrontMatterAndBody) {
  const Good cases[] = {
      {"no front matter: defaults and the whole text as body", "# Lint\nRun it.\n",
       [](const SkillDefinition& d) {
         // Comes from the fallback given in the loop below, as this text has no front matter.
         EXPECT_EQ(d.name, "lint");
         EXPECT_EQ(d.body, "# Lint\nRun it.\n");
         EXPECT_EQ(d.shell, "bash");
         EXPECT_TRUE(d.userInvocable);
         EXPECT_FALSE(d.disableModelInvocation);
         EXPECT_FALSE(d.requiredFirst);
         EXPECT_FALSE(d.fork);
         EXPECT_THAT(d.allowedTools, IsEmpty());
         EXPECT_THAT(d.argumentNames, IsEmpty());
       }},
      {"byte order mark then ---", "\xEF\xBB\xBF---\nname: bom\n---\nbody",
       [](const SkillDefinition& d) {
         EXPECT_EQ(d.name, "bom");
         // Had the byte order mark stayed in place, the first line would not be a fence, and the
         // whole text would have become the body.
         EXPECT_EQ(d.body, "body");
       }},
      {"... closes the front matter", "---\nname: dots\n...\nrest\n",
       [](const SkillDefinition& d) {
         EXPECT_EQ(d.name, "dots");
         EXPECT_EQ(d.body, "rest\n");
       }},
      {"fences with trailing blanks and carriage returns", "---  \r\nname: crlf\r\n--- \t\r\nbody\r\n",
       [](const SkillDefinition& d) {
         EXPECT_EQ(d.name, "crlf");
         // The carriage return is trimmed only for comparing fence lines, so the body keeps its
         // own "\r\n".
         EXPECT_EQ(d.body, "body\r\n");
       }},
      {"closing fence as the last line", "---\nname: last\n---", [](const SkillDefinition& d) {
         EXPECT_EQ(d.name, "last");
         // Nothing follows the closing fence, not even a line feed; the body is empty and the
         // parse still succeeds.
         EXPECT_EQ(d.body, "");
       }},
      {"an empty name falls back", frontMatter("name: ''\n"),
       [](const SkillDefinition& d) { EXPECT_EQ(d.name, "lint"); }},
      {"tool text split at commas and blanks", frontMatter("allowed-tools: Read, Grep Glob\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.allowedTools, ElementsAre("Read", "Grep", "Glob")); }},
      {"flow sequence with a quoted tool pattern", frontMatter("allowed-tools: [Read, \"Bash(a, b)\"]\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.allowedTools, ElementsAre("Read", "Bash(a, b)")); }},
      {"bracketed text keeps the pattern whole", frontMatter("allowed_tools: \"[Read, Bash(git log *)]\"\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.allowedTools, ElementsAre("Read", "Bash(git log *)")); }},
      {"a plain flow item ends at its comma", frontMatter("allowed-tools: [Read, Bash(a, b)]\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.allowedTools, ElementsAre("Read", "Bash(a", "b)")); }},
      {"sequence items trimmed, empty ones skipped",
       frontMatter("disallowed-tools:\n  - ' Write '\n  - ''\n  - Edit\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.disallowedTools, ElementsAre("Write", "Edit")); }},
      {"64 argument names", frontMatter(argumentNames(64)),
       [](const SkillDefinition& d) {
         // An assertion that stops the lambda, since back() on an empty vector is undefined. It
         // leaves only the lambda, and the loop goes on to the next row.
         ASSERT_EQ(d.argumentNames.size(), 64u);
         EXPECT_EQ(d.argumentNames.back(), "a63");
       }},
      {"argument names as text", frontMatter("arguments: _x1 target, Mode\n"),
       [](const SkillDefinition& d) { EXPECT_THAT(d.argumentNames, ElementsAre("_x1", "target", "Mode")); }},
      {"the first key name wins", frontMatter("when-to-use: second\nwhen_to_use: first\n"),
       [](const SkillDefinition& d) { EXPECT_EQ(d.whenToUse, "first"); }},
      {"the second key name when the first is absent", frontMatter("when-to-use: second\n"),
       [](const SkillDefinition& d) { EXPECT_EQ(d.whenToUse, "second"); }},
      {"booleans by the boolean rule", frontMatter("user-invocable: false\ndisable_model_invocation: Yes\n"),
       [](const SkillDefinition& d) {
         // The row mixes both spellings, a hyphen key and an underscore key, and "Yes" shows that
         // the boolean rule takes more than "true" and "false".
         EXPECT_FALSE(d.userInvocable);
         EXPECT_TRUE(d.disableModelInvocation);
       }},
      {"modes", frontMatter("context: fork\nmodel-activation: required-first\nshell: powershell\n"),
       [](const SkillDefinition& d) {
         EXPECT_TRUE(d.fork);
         EXPECT_TRUE(d.requiredFirst);
         EXPECT_EQ(d.shell, "powershell");
       }},
      {"underscore activation word, empty context and shell",
       frontMatter("model_activation: required_first\ncontext: ''\nshell:\n"),
       [](const SkillDefinition& d) {
         EXPECT_TRUE(d.requiredFirst);
         EXPECT_FALSE(d.fork);
         // "shell:" without a value arrives as an empty text, which readShell treats as unset.
         EXPECT_EQ(d.shell, "bash");
       }},
      {"argument hint as a sequence", frontMatter("argument-hint: [file, mode]\n"),
       [](const SkillDefinition& d) { EXPECT_EQ(d.argumentHint, "[file, mode]"); }},
      {"argument hint as an empty sequence", frontMatter("argument_hint: []\n"),
       [](const SkillDefinition& d) { EXPECT_EQ(d.argumentHint, "[]"); }},
      {"folded description over two lines", frontMatter("description: >\n  one\n  two\nagent: a\nmodel: m\n"),
       [](const SkillDefinition& d) {
         // A folded block scalar joins its lines with a space and keeps one final line feed.
         EXPECT_EQ(d.description, "one two\n");
         EXPECT_EQ(d.agent, "a");
         EXPECT_EQ(d.model, "m");
       }},
      {"32 levels of front matter", frontMatter(nestedLevels(32)),
       [](const SkillDefinition& d) { EXPECT_EQ(d.name, "deep"); }},
  };
  // The trace names the failing row. A failed parse ends the test at once, because `*def` may be
  // read only when a value is there.
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = parseSkillDefinition(c.text, "lint");
    ASSERT_THAT(def, IsOk());
    c.check(*def);
  }
}

// Needs no check of its own: a refused text yields no definition to look at.
struct Bad {
  std::string_view name;
  std::string text;
};

TEST(SkillDefinition, RefusesEveryFlawAsInvalidDefinition) {
  // Some rows sit one step past a limit that the good table reaches: 65 argument names against 64,
  // 33 levels against 32. The row with bytes that are not UTF-8 has no front matter, so it shows
  // that the body is checked as well. In the surrogate row the doubled backslash leaves the escape
  // for the YAML reader to decode.
  const Bad cases[] = {
      {"--- alone", "---"},
      {"--- alone with blanks", "--- \r"},
      {"front matter without a closing line", "---\nname: x\nbody\n"},
      {"65 argument names", frontMatter(argumentNames(65))},
      {"argument name starting with a digit", frontMatter("arguments: [1a]\n")},
      {"argument name with a hyphen", frontMatter("arguments: [a-b]\n")},
      {"argument name of 65 bytes", frontMatter("arguments: [" + std::string(65, 'a') + "]\n")},
      {"argument named twice", frontMatter("arguments: [a, b, a]\n")},
      {"empty boolean value", frontMatter("user-invocable:\n")},
      {"boolean of another word", frontMatter("disable-model-invocation: maybe\n")},
      {"tab indentation", frontMatter("meta:\n\tkey: v\n")},
      {"top-level sequence", frontMatter("- a\n")},
      {"duplicate key", frontMatter("name: a\nname: b\n")},
      {"lone surrogate escape", frontMatter("description: \"\\ud800\"\n")},
      {"33 levels of front matter", frontMatter(nestedLevels(33))},
      {"name as a sequence", frontMatter("name: [a]\n")},
      {"description as a mapping", frontMatter("description:\n  a: b\n")},
      {"unknown shell", frontMatter("shell: zsh\n")},
      {"unknown context", frontMatter("context: detached\n")},
      {"context as a sequence", frontMatter("context: [fork]\n")},
      {"empty activation word", frontMatter("model-activation: ''\n")},
      {"tool list as a mapping", frontMatter("allowed-tools: {Read: yes}\n")},
      {"tool list item that is a mapping", frontMatter("allowed-tools:\n  - a: b\n")},
      {"argument hint as a mapping", frontMatter("argument-hint: {a: b}\n")},
      {"argument hint item that is a sequence", frontMatter("argument-hint: [[a]]\n")},
      {"bytes that are not UTF-8", "plain body \xC0\xAF\n"},
  };
  // An expectation that does not stop the test, so one run reports all rows that fail.
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseSkillDefinition(c.text, "lint"), ErrorIs(Error::InvalidDefinition));
  }
  // Without a name of its own a skill needs the fallback.
  EXPECT_THAT(parseSkillDefinition("body", ""), ErrorIs(Error::InvalidDefinition));
}

}  // namespace
}  // namespace engine::skills
