/*
 * Checks the child prompt as exact text, using real files, real git repositories and a temporary
 * HOME. The fixture sets up a definition and context that fill every section but the skills, and
 * each test then changes the few values it is about before building. Warnings are checked in
 * another way: a scenario test marked DISABLED_ is run by name through runLoggerScenario, and the
 * calling test searches the error output it gets back. HOME and PATH belong to the whole process,
 * so the tests that change them put them back.
 */
#include "engine/tools/agents/subagent_prompt.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_root_scan_test.h"
#include "engine/skills/skill_scan.h"
#include "engine/support/git_run_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::agents {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_support::TempDir;

// A temp HOME with its VUZOVI.du, a state root, and a project that is a real repository with
// one untracked file, plus the instruction files of both kinds.
class SubagentPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional tells an unset HOME from an empty one, so TearDown can restore either state.
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(home_.path() + "/.zoziri");
    home_.write(".zoziri/VUZOVI.du", "home rules\n");
    state_.write("VUZOVI.du", "state rules\n");
    support::git_testing::initRepository(project_.path());
    project_.write("VUZOVI.du", "project rules\n");
    // No line feed at the end, unlike the other files, which shows that the bytes are appended as
    // they are and none is added before the next heading.
    project_.write("ZOZIRI.local.md", "local rules");
    definition_.name = "general-purpose";
    definition_.prompt = "You help.";
    definition_.tools = {"Read", "Grep"};
    definition_.disallowedTools = {"Bash"};
    definition_.model = "opus-4";
    definition_.memoryScope = MemoryScope::Project;
    context_.workingDirectory = "/work/child";
    context_.projectRoot = project_.path();
    // Differs from the definition's model, so a prompt that took the wrong one would fail the
    // comparison.
    context_.parentModel = "parent-model";
    context_.stateRoot = state_.path();
    context_.memoryDirectory = "/mem/dir";
  }
  // Without this, later tests in the same process would look for their home in this test's
  // temporary directory.
  void TearDown() override {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // Builds the expected start of the prompt. The caller gives complete model and tool lines but
  // leaves off the last line feed, because kMemory begins with it.
  std::string environment(std::string_view model, std::string_view tools) const {
    return "You help.\n\n# Environment\n- You are running as a subagent (agent type: " +
           definition_.name + ").\n- Working directory: /work/child\n- Project root: " +
           project_.path() + "\n" + std::string(model) + std::string(tools);
  }

  // A definition and context that add no memory, model, tool or project section to the prompt.
  void withoutMemoryModelToolsOrProject() {
    // Clearing the project root removes more than its own line: both project instruction files and
    // the git snapshot go too. The home and state files stay.
    definition_.memoryScope = MemoryScope::None;
    // "inherit" alone would print the parent's model, so the line disappears only together with
    // the empty parentModel.
    definition_.model = "inherit";
    context_.parentModel = "";
    definition_.tools.clear();
    definition_.disallowedTools.clear();
    context_.projectRoot = "";
  }

  // The first of the three line feeds ends the tool line before it; the other two belong to the
  // heading.
  static constexpr std::string_view kMemory =
      "\n\n\n# Persistent Agent Memory\n\nYou have a persistent memory directory at `/mem/dir`. "
      "This memory is project-scoped and may be shared; keep it specific to this project.\nRead "
      "`MEMORY.md` there before relying on prior learnings. Store durable notes as Markdown "
      "files and maintain `MEMORY.md` as a concise index. Use only Read, Write, and Edit for "
      "this directory; do not write outside it merely for memory.\n";

  TempDir home_;
  TempDir state_;
  TempDir project_;
  std::optional<std::string> oldHome_;
  AgentDefinition definition_;
  // Holds views and pointers, not copies, so whatever a test assigns here must live until the
  // prompt is built.
  SubagentPromptContext context_;
};

TEST_F(SubagentPromptTest, WholePromptByteForByte) {
  // Together with the two instruction files this gives three untracked entries, which git lists in
  // path order, so the expected text is stable.
  project_.write("new.txt", "x");
  const std::string want =
      environment("- Model: opus-4\n", "- Allowed tools: Read, Grep\n- Disallowed tools: Bash") +
      std::string(kMemory) +
      "\n\n# User VUZOVI.du\n\nhome rules\n"
      "\n\n# User tessel VUZOVI.du\n\nstate rules\n"
      "\n\n# Project VUZOVI.du\n\nproject rules\n"
      "\n\n# Project ZOZIRI.local.md\n\nlocal rules"
      "\n\n# Git status (parent session snapshot)\n\n```\n?? VUZOVI.du\n?? ZOZIRI.local.md\n?? "
      "new.txt\n```\n";
  EXPECT_THAT(buildSubagentSystemPrompt(definition_, context_), IsOkAndHolds(want));
}

TEST_F(SubagentPromptTest, OneStatusLineGainsItsLineFeedAndCleanOutsideARepository) {
  // Ignore the instruction files so the status holds one line only.
  project_.write(".git/info/exclude", "VUZOVI.du\nZOZIRI.local.md\n");
  // The exclude file lies inside .git and is not listed itself, as a new .gitignore would be; this
  // file is the only entry left.
  project_.write("only.txt", "x");
  auto prompt = buildSubagentSystemPrompt(definition_, context_);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(prompt->ends_with("\n\n# Git status (parent session snapshot)\n\n```\n?? only.txt\n```\n"));

  // A git that ends its one status line without a line feed gets the line feed added.
  const TempDir bin;
  // Ignores its arguments and prints one status line with printf, which adds no line feed of its
  // own.
  bin.write("git", "#!/bin/sh\nprintf '?? x.txt'\n");
  // The script needs its execute bit, or the search through PATH would not run it.
  fs::permissions(bin.file("git"), fs::perms::owner_all);
  // getenv may return null, from which a std::string must not be built. The script's folder is put
  // in front of the old value, so its git is found first while other programs stay reachable.
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  prompt = buildSubagentSystemPrompt(definition_, context_);
  ::setenv("PATH", oldPath.c_str(), 1);
  // PATH is already restored here, because a failing ASSERT leaves the test at once and would skip
  // the restore.
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(prompt->ends_with("\n\n# Git status (parent session snapshot)\n\n```\n?? x.txt\n```\n"));

  // Outside a repository git reports its error on the error stream and prints no status, so the
  // captured text is empty and the section reads "(clean)".
  const TempDir plain;
  context_.projectRoot = plain.path();
  prompt = buildSubagentSystemPrompt(definition_, context_);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(prompt->ends_with("\n\n# Git status (parent session snapshot)\n\n(clean)\n"));
}

// The first read already returns 0, the string still ends where the heading did, and the heading
// is cut off again.
TEST_F(SubagentPromptTest, EmptyInstructionFileAddsNothing) {
  state_.write("VUZOVI.du", "");
  withoutMemoryModelToolsOrProject();
  // Spelled out in full because environment() would put in a project root line, which this context
  // does not have.
  const std::string want =
      "You help.\n\n# Environment\n- You are running as a subagent (agent type: "
      "general-purpose).\n- Working directory: /work/child\n"
      "\n\n# User VUZOVI.du\n\nhome rules\n";
  EXPECT_THAT(buildSubagentSystemPrompt(definition_, context_), IsOkAndHolds(want));
}

TEST_F(SubagentPromptTest, AnInstructionFileComesWholeAndOneThatCannotBeReadAddsNothing) {
  // A file of several read chunks, and a folder where a file is looked for (it opens, and its
  // read fails).
  std::string big;
  // The numbered lines make each part of the file different, so a lost, repeated or swapped piece
  // would show. At 200000 bytes or more the text is longer than three chunks of 65536.
  for (int i = 0; big.size() < 200'000; ++i) big += "rule " + std::to_string(i) + "\n";
  home_.write(".zoziri/VUZOVI.du", big);
  // SetUp wrote a regular file here, which has to go before a folder can take its name.
  fs::remove(state_.file("VUZOVI.du"));
  fs::create_directories(state_.file("VUZOVI.du"));
  withoutMemoryModelToolsOrProject();
  const std::string want =
      "You help.\n\n# Environment\n- You are running as a subagent (agent type: "
      "general-purpose).\n- Working directory: /work/child\n"
      "\n\n# User VUZOVI.du\n\n" + big;
  EXPECT_THAT(buildSubagentSystemPrompt(definition_, context_), IsOkAndHolds(want));
}

// The fixture's project root and state root stay set, so the missing instruction files and git
// section come from the read-only flag and not from absent directories.
TEST_F(SubagentPromptTest, ReadOnlyAgentGetsMemoryAndPreloadOnly) {
  const std::vector<PreloadSkill> skills{{"lint", "Run the linter.", "bash", "/skills/lint", false}};
  definition_.name = "Explore";
  definition_.skills = {"lint"};
  // Capitalised on purpose: it does not match the special word and is expected in the prompt as
  // written.
  definition_.model = "Inherit";
  context_.readOnlyAgent = true;
  context_.skillCatalog = &skills;
  // The brackets prove that the rendered text is used and not the stored body.
  context_.renderSkill = [](const PreloadSkill& skill) -> std::expected<std::string, Error> {
    return "[" + skill.body + "]";
  };
  // Shorter than the fixture's Read and Grep, so the expected line shows that the override wins.
  const std::vector<std::string> granted{"Read"};
  context_.allowedToolsOverride = &granted;
  const std::string want =
      environment("- Model: Inherit\n", "- Allowed tools: Read\n- Disallowed tools: Bash") +
      std::string(kMemory) + "\n\n# Skill preload: lint\n\n[Run the linter.]";
  EXPECT_THAT(buildSubagentSystemPrompt(definition_, context_), IsOkAndHolds(want));
}

// The fixture's scope is Project, so clearing the directory is enough to get the error in place of
// a prompt.
TEST_F(SubagentPromptTest, MemoryWithoutADirectoryFails) {
  context_.memoryDirectory = "";
  EXPECT_THAT(buildSubagentSystemPrompt(definition_, context_),
              ErrorIs(Error::AgentMemoryBaseUnavailable));
}

// The DISABLED_ prefix keeps this out of a normal run; the test below starts it by name to read
// what it logs.
TEST(SubagentPromptPreloadChild, DISABLED_Scenario) {
  const std::vector<PreloadSkill> skills{{"hidden", "b", "bash", "/s", true},
                                         {"broken", "b", "bash", "/s", false}};
  AgentDefinition definition;
  definition.name = "Explore";
  // One name for each way to fail: the first is not in the catalog, the second has its flag set,
  // and only the third reaches the renderer, which returns an error.
  definition.skills = {"missing", "hidden", "broken"};
  SubagentPromptContext context;
  context.readOnlyAgent = true;
  context.skillCatalog = &skills;
  context.renderSkill = [](const PreloadSkill&) -> std::expected<std::string, Error> {
    return std::unexpected(Error::Timeout);
  };
  auto prompt = buildSubagentSystemPrompt(definition, context);
  if (!prompt || !prompt->ends_with("\n\n# Skill preload: broken\n\n")) std::exit(3);
}

TEST(SubagentPromptPreload, UnknownHiddenAndBrokenSkillsAreLogged) {
  // QUARNIKS_LOG is handed over with the scenario's name, and the log lines are then looked for in
  // run.err.
  const auto run = support::testing_logs::runLoggerScenario(
      "SubagentPromptPreloadChild.DISABLED_Scenario", "preload", {"QUARNIKS_LOG=warn"});
  const std::string prefix =
      support::testing_logs::linePrefix(support::LogLevel::Warn, "agent.preload");
  EXPECT_THAT(run.err, HasSubstr(prefix + "skill not found: missing\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix + "skipping disable-model-invocation skill: hidden\n"));
  // The last word is the name that errorName gives for the renderer's error.
  EXPECT_THAT(run.err, HasSubstr(prefix + "render failed for broken: Timeout\n"));
}

// A real skill root with "lint" (a powershell skill) and "off", scanned as one catalog.
skills::SkillCatalog scanTwoSkills(const TempDir& dir) {
  fs::create_directories(dir.file("skills/lint"));
  fs::create_directories(dir.file("skills/off"));
  // The display name differs from the folder name, so the tests can tell which of the two a
  // preload goes by.
  dir.write("skills/lint/SKILL.md", "---\nname: Linter\ndescription: Lints.\nshell: powershell\n---\nRun the linter.\n");
  // The body is a marker text that the scenario below searches the prompt for.
  dir.write("skills/off/SKILL.md", "---\nname: off\ndescription: Off.\n---\nNever preloaded.\n");
  return skills::testing_folders::scanUserRoot(dir.file("skills"));
}

// Preloads "off" and "lint" with "off" disabled by the policy flags; exits 3 unless the prompt
// ends with lint's body and holds nothing of off's.
TEST(SubagentPromptCatalogChild, DISABLED_Scenario) {
  TempDir dir;
  const skills::SkillCatalog catalog = scanTwoSkills(dir);
  // Flags go by catalog position: lint comes first and is kept, off comes second and is dropped.
  const std::vector<std::uint8_t> enabled{1, 0};
  const std::vector<PreloadSkill> preload = enabledPreloadSkills(catalog, enabled);
  AgentDefinition definition;
  definition.name = "Explore";
  // The disabled name stands first, so lint is reached only if the loop carries on after a miss.
  definition.skills = {"off", "lint"};
  SubagentPromptContext context;
  context.readOnlyAgent = true;
  // No renderer is set, so the body is expected unchanged, with its final line feed.
  context.skillCatalog = &preload;
  auto prompt = buildSubagentSystemPrompt(definition, context);
  if (!prompt || !prompt->ends_with("\n\n# Skill preload: lint\n\nRun the linter.\n") ||
      prompt->find("Never preloaded.") != std::string::npos) {
    std::exit(3);
  }
}

TEST(EnabledPreloadSkills, ASkillOfARealFolderIsPreloadedAndADisabledOneIsNotFound) {
  TempDir dir;
  const skills::SkillCatalog catalog = scanTwoSkills(dir);
  // Checked with ASSERT because the flags below only mean something for exactly two skills.
  ASSERT_EQ(catalog.skills.size(), 2u);
  const std::vector<std::uint8_t> enabled{1, 0};
  const std::vector<PreloadSkill> preload = enabledPreloadSkills(catalog, enabled);
  ASSERT_EQ(preload.size(), 1u);
  EXPECT_EQ(preload[0].name, "lint");  // the invocation name, not the display name
  EXPECT_EQ(preload[0].body, "Run the linter.\n");
  EXPECT_EQ(preload[0].shell, "powershell");
  // Made from the scanned root and the folder name; the display name would give a path that does
  // not exist.
  EXPECT_EQ(preload[0].directory, dir.file("skills") + "/lint");
  EXPECT_FALSE(preload[0].disableModelInvocation);
  // Fewer flags than skills: the rest are disabled.
  EXPECT_EQ(enabledPreloadSkills(catalog, std::vector<std::uint8_t>{0}).size(), 0u);
  // With both flags set the two skills come through, so the earlier count of one was due to the
  // flag and not to the scan.
  EXPECT_EQ(enabledPreloadSkills(catalog, std::vector<std::uint8_t>{1, 1}).size(), 2u);

  const auto run = support::testing_logs::runLoggerScenario("SubagentPromptCatalogChild.DISABLED_Scenario", "catalog",
                                                            {"QUARNIKS_LOG=warn"});
  const std::string prefix = support::testing_logs::linePrefix(support::LogLevel::Warn, "agent.preload");
  // A disabled skill was filtered out before the build, so the log reports it just like a name
  // that never existed.
  EXPECT_THAT(run.err, HasSubstr(prefix + "skill not found: off\n"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("skill not found: lint")));
}

}  // namespace
}  // namespace engine::tools::agents
