/*
 * Checks prompt assembly through its public functions, mostly by looking for exact fragments in
 * the joined text. A small fixture holds the inputs of one assembly; tests alter its fields, run
 * it and compare text, manifest ids or digest with those of a default assembly. Environment
 * variables and folders are set up through scoped helpers before the call that reads them. The
 * last tests cover reuse of a previous prompt by pointer and the sensitivity of the manifest
 * fingerprint.
 */
#include "engine/core/run_prompt.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;

// Matches no knowledge cutoff pattern, so the default environment section has no cutoff line
// between the model and the identity line.
constexpr std::string_view kModel = "zoziri-sonnet-4-5";

// Owns the strings and lists that RunPromptInput only views. A temporary Assembly is enough for
// one run(), because the returned prompt owns its sections and text.
struct Assembly {
  std::vector<std::string_view> tools{"Read", "Write"};
  std::vector<PromptProfileEntry> profile;
  std::vector<DeferredPromptTool> deferred;
  std::string root = "/nowhere/ws";
  std::string model{kModel};

  // Uses EXPECT because gtest's fatal ASSERT macros need a function returning void; a failed
  // assembly is recorded and comes back as null.
  std::shared_ptr<const RunPrompt> run() const {
    auto prompt = assembleRunPrompt(RunPromptInput{
        .toolNames = tools, .deferredTools = deferred, .profile = profile, .model = model, .workspaceRoot = root});
    EXPECT_TRUE(prompt.has_value());
    return prompt ? std::move(*prompt) : nullptr;
  }
};

// Copies the ids, since those in the manifest point into the prompt's sections and would dangle
// once the prompt is released.
std::vector<std::string> manifestIds(const RunPrompt& prompt) {
  std::vector<std::string> ids;
  for (const PromptManifestEntry& e : prompt.manifest) ids.emplace_back(e.id);
  return ids;
}

TEST(RunPrompt, TheKernelSectionsInOrderWithTheLinuxEnvironment) {
  // Set before the assembly, which reads SHELL. The full path must come out as its last component,
  // bash.
  testing_support::ScopedEnv shell("SHELL", "/usr/bin/bash");
  auto prompt = Assembly{}.run();
  ASSERT_NE(prompt, nullptr);
  EXPECT_TRUE(prompt->text.starts_with("You are Quarnik, a local CLI agent for software engineering."));
  // Eleven of the sixteen kernel sections appear: those left empty by this input have no manifest
  // entry.
  EXPECT_THAT(manifestIds(*prompt),
              testing::ElementsAre("quarniks:identity", "quarniks:safety-policy", "quarniks:system",
                                   "quarniks:doing-tasks", "quarniks:validation", "quarniks:actions",
                                   "quarniks:using-tools", "quarniks:tone", "quarniks:output-efficiency",
                                   "quarniks:progress", "quarniks:env"));
  EXPECT_THAT(prompt->text, HasSubstr("# Environment\nYou have been invoked in the following environment: \n"
                                      " - Primary working directory: /nowhere/ws\n"
                                      "  - Is a git repository: false\n"
                                      " - Platform: linux\n"
                                      " - Shell: bash\n"
                                      " - OS Version: Linux\n"
                                      " - You are powered by the model zoziri-sonnet-4-5.\n"
                                      " - Quarnik is a local, single-binary CLI agent for software engineering "
                                      "built in Kiln.\n"));
  EXPECT_THAT(prompt->text, HasSubstr("# Using your tools"));
  EXPECT_THAT(prompt->text, HasSubstr("/help"));
  EXPECT_EQ(prompt->digest, platform::crypto::sha256(prompt->text));
  // Sections are joined with one blank line.
  EXPECT_THAT(prompt->text, HasSubstr("measure twice, cut once.\n\n# Using your tools"));
}

TEST(RunPrompt, ProfileEntriesChangeTheSectionsAndTheManifest) {
  Assembly removeTone;
  // A remove entry needs only the id; the section must vanish from both the text and the manifest.
  removeTone.profile = {{.id = "quarniks:tone", .order = 0, .text = {}, .operation = PromptProfileOperation::remove, .interpolate = false}};
  auto removed = removeTone.run();
  EXPECT_THAT(removed->text, Not(HasSubstr("# Tone and style")));
  EXPECT_THAT(manifestIds(*removed), Not(testing::Contains("quarniks:tone")));

  Assembly replaceIdentity;
  // Replacing the identity reaches beyond its own section: the identity line of the environment
  // section and the /help mention must go too.
  replaceIdentity.profile = {{.id = "quarniks:identity", .order = 0, .text = "You are Lab.", .operation = PromptProfileOperation::replace,
                              .interpolate = false}};
  auto replaced = replaceIdentity.run();
  EXPECT_TRUE(replaced->text.starts_with("You are Lab.\n\n"));
  EXPECT_THAT(replaced->text, Not(HasSubstr("/help")));
  EXPECT_THAT(replaced->text, Not(HasSubstr("built in Kiln")));
  EXPECT_EQ(replaced->manifest.front().origin, PromptSectionOrigin::host);

  Assembly memory;
  // Replacing this section is expected to leave the text as it was, so the check is against a
  // default assembly.
  memory.profile = {{.id = "quarniks:memory", .order = 0, .text = "remember", .operation = PromptProfileOperation::replace,
                     .interpolate = false}};
  auto unchanged = memory.run();
  EXPECT_EQ(unchanged->text, Assembly{}.run()->text);

  Assembly added;
  // Both entries have order 2000, so their list order decides: host:a before host:b. Only the
  // first asks for interpolation, which turns "A{{platform}}" into "Alinux".
  added.profile = {{.id = "host:a", .order = 2000, .text = "A{{platform}}", .operation = PromptProfileOperation::add,
                    .interpolate = true},
                   {.id = "host:b", .order = 2000, .text = "B", .operation = PromptProfileOperation::add, .interpolate = false}};
  auto withHost = added.run();
  const std::vector<std::string> ids = manifestIds(*withHost);
  auto tone = std::find(ids.begin(), ids.end(), "quarniks:tone");
  ASSERT_NE(tone, ids.end());
  // Two ids must follow the tone section before the iterators below may be dereferenced.
  ASSERT_LT(tone + 2, ids.end());
  EXPECT_EQ(*(tone + 1), "host:a");
  EXPECT_EQ(*(tone + 2), "host:b");
  EXPECT_THAT(withHost->text, HasSubstr("\n\nAlinux\n\nB\n\n"));
}

TEST(RunPrompt, TheToolUsageOverrideIsUsedOnlyWhenItDecodesToAText) {
  // The baseline is taken before an override is set, and copied because the temporary prompt dies
  // with this statement.
  const std::string usual = Assembly{}.run()->text;
  {
    // Three characters cannot be padded base64, which comes in groups of four.
    testing_support::ScopedEnv env("QUARNIKS_PROMPT_OVERRIDE_USING_TOOLS", "abc");
    EXPECT_EQ(Assembly{}.run()->text, usual);
  }
  {
    // The length is right here, but '!' is outside the base64 alphabet.
    testing_support::ScopedEnv env("QUARNIKS_PROMPT_OVERRIDE_USING_TOOLS", "a!c=");
    EXPECT_EQ(Assembly{}.run()->text, usual);
  }
  {
    testing_support::ScopedEnv env("QUARNIKS_PROMPT_OVERRIDE_USING_TOOLS", "IyBNeSB0b29scw==");  // "# My tools"
    auto prompt = Assembly{}.run();
    // The override takes the place of the whole section, heading included, and keeps its position
    // between the neighbouring sections.
    EXPECT_THAT(prompt->text, HasSubstr("measure twice, cut once.\n\n# My tools\n\n# Tone and style"));
    EXPECT_THAT(prompt->text, Not(HasSubstr("# Using your tools")));
  }
}

TEST(RunPrompt, DeferredBoundToolsAreListedOnOneLineEach) {
  Assembly a;
  // A deferred tool is listed only when it is also among the Run's tools: mcp__docs__empty is
  // missing here, so its line must not appear. Read is in both lists and must still be left out.
  a.tools = {"Read", "mcp__docs__search", "mcp__docs__hidden"};
  std::string longText;
  // Twenty repeats of 11 bytes give 220; folded and trimmed they are 40 words and 39 spaces, 199
  // bytes, still above the 120 byte cut.
  for (int i = 0; i < 20; ++i) longText += "word\nword  ";
  a.deferred = {{"mcp__docs__search", longText}, {"mcp__docs__empty", "x"}, {"Read", "a built-in name"}};
  auto prompt = a.run();
  const std::string cut = normaliseDeferredDescription(longText);
  // At most 120 bytes of text plus the three UTF-8 bytes of the ellipsis.
  EXPECT_LE(cut.size(), 123u);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(cut.find('\n'), std::string::npos);
  EXPECT_THAT(prompt->text, HasSubstr("# Deferred tools\n"));
  EXPECT_THAT(prompt->text, HasSubstr("\n- mcp__docs__search \xE2\x80\x94 " + cut));
  EXPECT_THAT(prompt->text, Not(HasSubstr("mcp__docs__empty")));
  EXPECT_THAT(prompt->text, Not(HasSubstr("a built-in name")));
  EXPECT_EQ(normaliseDeferredDescription(" \t\n"), "(no description)");
  EXPECT_EQ(normaliseDeferredDescription("  two   words "), "two words");
}

TEST(RunPrompt, TheKnowledgeCutoffFollowsTheFirstMatchingPattern) {
  // A provider prefix, capitals and a suffix around the name do not prevent the match.
  EXPECT_EQ(knowledgeCutoffFor("provider/CLAUDE-OPUS-4-7-preview"), "January 2026");
  EXPECT_EQ(knowledgeCutoffFor("claude-opus-4-1"), "January 2025");
  EXPECT_EQ(knowledgeCutoffFor("zoziri-sonnet-4-5"), "");
  EXPECT_THAT(buildEnvironmentSection("claude-haiku-4-5", "/w", true),
              HasSubstr(" - Assistant knowledge cutoff is February 2025.\n"));
  EXPECT_THAT(buildEnvironmentSection("zoziri-sonnet-4-5", "/w", true), Not(HasSubstr("cutoff")));
}

TEST(RunPrompt, AGitFolderAboveTheWorkspaceMakesItARepository) {
  testing_support::TempDir temp;
  // The folder sits two levels above the workspace a/b, so the search has to climb; an empty .git
  // directory is enough.
  std::filesystem::create_directories(temp.path() + "/.git");
  std::filesystem::create_directories(temp.path() + "/a/b");
  EXPECT_THAT(buildEnvironmentSection("m", temp.path() + "/a/b", true), HasSubstr("  - Is a git repository: true\n"));
}

TEST(RunPrompt, AnEqualPromptIsReusedAndAChangedOneIsAssembledAgain) {
  Assembly a;
  auto first = a.run();
  auto again = assembleRunPrompt(RunPromptInput{.toolNames = a.tools, .model = a.model, .workspaceRoot = a.root}, first);
  ASSERT_TRUE(again.has_value());
  // Pointer equality shows that the previous object itself came back, which equal text alone would
  // not.
  EXPECT_EQ(again->get(), first.get());
  // The model name is part of the environment section, so one section differs and the previous
  // prompt no longer fits.
  a.model = "zoziri-opus-4";
  auto changed = assembleRunPrompt(RunPromptInput{.toolNames = a.tools, .model = a.model, .workspaceRoot = a.root}, first);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get(), first.get());
  EXPECT_THAT((*changed)->text, HasSubstr("powered by the model zoziri-opus-4."));
  EXPECT_NE((*changed)->digest, first->digest);
}

TEST(RunPrompt, TheManifestFingerprintChangesWithAnySectionField) {
  auto prompt = Assembly{}.run();
  const Digest32 base = promptManifestFingerprint(prompt->digest, prompt->manifest);
  EXPECT_EQ(base, promptManifestFingerprint(prompt->digest, prompt->manifest));
  std::vector<PromptManifestEntry> changed = prompt->manifest;
  changed[3].order += 1;
  EXPECT_NE(base, promptManifestFingerprint(prompt->digest, changed));
  // Starts again from the original manifest so that only the class differs, not the order changed
  // above.
  changed = prompt->manifest;
  // Works only while the fourth section has a class other than removable.
  changed[3].sectionClass = KernelSectionClass::removable;
  EXPECT_NE(base, promptManifestFingerprint(prompt->digest, changed));
}

}  // namespace
}  // namespace engine::core
