/*
 * Pins the exact text of a turn's prompt and of the sections it is built from. The constants hold
 * expected wording that the tests join by hand, so a changed line feed fails just as a changed
 * word does. The first tests call the section writers and the replacer directly; the
 * TurnSystemPrompt tests run the whole derivation over small base prompts. There the result may
 * view the base or the storage string, so both have to outlive it.
 */
#include "engine/loop/turn_prompt.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

// Has no line feed at its end: the tool lines and kParallel bring their own in front, so a piece
// can be left out without leaving an empty line.
constexpr std::string_view kIntro =
    "# Using your tools\n - Use only tools present in the current API tool list. Tool "
    "availability is scoped to this Run and may differ between Sessions.";
constexpr std::string_view kParallel =
    "\n - You can call multiple tools in one response. Run independent calls in parallel; keep "
    "dependent calls sequential.";
// Ends with one line feed, unlike kIntro. A piece joined with "\n" in front therefore follows one
// blank line, and a piece joined with "\n\n" follows two.
constexpr std::string_view kKg5 =
    "# Knowledge Graph\nA persistent Vexlin store exposes only the durable-memory and task "
    "operations present in the current API tool list.\n";
constexpr std::string_view kKg8 =
    "Use KgContext only with a node_id already supplied by an authoritative Vexlin result or task "
    "packet. Inspect the node text, bounded graph, evidence, freshness, supersession, "
    "contradiction, and truncation signals. A graph edge or remembered statement alone is not "
    "proof of current reality; verify time-sensitive claims against code, tests, or external "
    "state.";
constexpr std::string_view kKg9 =
    "Persistent task control-plane rules for the currently available task tools:\n- Vexlin is the "
    "workflow source of truth; task summaries and transcript text are projections, not "
    "authoritative live state.";
constexpr std::string_view kKg13 =
    "- Use TaskUpdate status=in_progress to claim before work, and close every claimed task with "
    "completed/failed plus verified evidence and a concise conclusion.\n";
constexpr std::string_view kKg15 =
    "\n\nUse KgRemember only for short atomic confirmed decisions, user corrections, preferences, "
    "or non-obvious project facts. Never store transient task chatter or duplicate a long-form "
    "memory markdown file.";

// Fields other than the name keep their defaults; the tests rely on a tool being not deferred
// until they set the flag.
std::vector<providers::ToolDefinition> toolsNamed(std::initializer_list<std::string_view> names) {
  std::vector<providers::ToolDefinition> out;
  for (std::string_view n : names) out.push_back(providers::ToolDefinition{.name = n});
  return out;
}

TEST(ToolUsageSection, WritesTheTableLinesOfThePresentTools) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> names;
    std::string want;
  };
  const std::string read = "\n  - To read files use Read instead of cat, head, tail, or sed";
  const std::string bash =
      "\n  - Reserve Bash for system commands and terminal operations that do not have a relevant "
      "dedicated tool.";
  // Has no full stop, because the FindSymbol clause continues this sentence when both tools are
  // there.
  const std::string codeMap =
      "\n  - To locate where functions/types/classes are DEFINED, use CodeMap (a structural "
      "outline) instead of reading whole files";
  const std::string taskCreate =
      "\n - Break down and manage your work with the TaskCreate tool. These tools are helpful for "
      "planning your work and helping the user track your progress. Mark each task as completed "
      "as soon as you are done with the task. Do not batch up multiple tasks before marking them "
      "as completed.";
  const std::string todo =
      "\n - Break down and manage your work with TodoWrite. Mark each item completed as soon as "
      "it is done; do not batch status updates.";
  const std::vector<Case> cases = {
      {"no names", {}, ""},
      {"one tool has no parallel line", {"Read"}, std::string(kIntro) + read},
      {"table order, not name order", {"Bash", "Read"}, std::string(kIntro) + read + bash + std::string(kParallel)},
      {"an unknown tool adds only the parallel line", {"Frobnicate", "Zap"},
       std::string(kIntro) + std::string(kParallel)},
      {"FindSymbol alone adds nothing", {"FindSymbol"}, std::string(kIntro)},
      {"FindSymbol without CodeMap adds nothing", {"Read", "FindSymbol"},
       std::string(kIntro) + read + std::string(kParallel)},
      {"FindSymbol ends the CodeMap line", {"FindSymbol", "CodeMap"},
       std::string(kIntro) + codeMap + "; reach for FindSymbol to jump to a single named definition" +
           std::string(kParallel)},
      {"TaskCreate wins over TodoWrite", {"TodoWrite", "TaskCreate"},
       std::string(kIntro) + taskCreate + std::string(kParallel)},
      {"TodoWrite without TaskCreate", {"TodoWrite"}, std::string(kIntro) + todo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeToolUsagePromptSection(c.names), c.want);
  }
}

// std::nullopt and an empty string are different answers: the first tells the caller to keep its
// prompt, the second would be a new, empty prompt.
TEST(ReplacePromptSection, ReplacesRemovesOrLeavesTheSection) {
  // The line feed is part of the heading, so a longer title that starts with the same word does
  // not match.
  constexpr std::string_view kHeading = "# Skills\n";
  constexpr std::string_view kMarker = "Use these:";
  struct Case {
    std::string_view name;
    std::string_view prompt;
    std::string_view newSection;
    std::optional<std::string> want;
  };
  // A blank line inside a section does not end it: in "x\n\ny\n\n# B" the section runs through y,
  // because the end is "\n\n# ". Removal takes one blank line along: the one before it turns
  // "A\n\n# Skills..." into "A\n\n# B\nb", and for a section at the very start the one after it
  // goes, leaving "# B\nb". A single line feed is not a blank line, so the last case keeps it and
  // yields "A\n".
  const std::vector<Case> cases = {
      {"missing heading", "# Other\nUse these: x", "", std::nullopt},
      {"other words after the heading", "A\n\n# Skills\nSomething else\n\n# B\nb", "", std::nullopt},
      {"equal section", "A\n\n# Skills\nUse these: x\n\n# B\nb", "# Skills\nUse these: x",
       std::nullopt},
      {"replaced up to the next section", "A\n\n# Skills\nUse these: x\n\ny\n\n# B\nb",
       "# Skills\nUse these: z", "A\n\n# Skills\nUse these: z\n\n# B\nb"},
      {"removed with the blank line before", "A\n\n# Skills\nUse these: x\n\n# B\nb", "",
       "A\n\n# B\nb"},
      {"removed with the blank line after", "# Skills\nUse these: x\n\n# B\nb", "", "# B\nb"},
      {"removed at the end of the prompt", "A\n\n# Skills\nUse these: x", "", "A"},
      {"removed without blank lines", "A\n# Skills\nUse these: x", "", "A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replacePromptSection(c.prompt, kHeading, kMarker, c.newSection), c.want);
  }
}

TEST(KnowledgeGraphSection, PicksThePiecesOfThePresentTools) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> names;
    std::string want;
  };
  // Tools outside the seven count for nothing, so Read and Bash give the same empty text as no
  // names at all.
  const std::vector<Case> cases = {
      {"none of the seven", {"Read", "Bash"}, ""},
      {"no names", {}, ""},
      {"KgRemember alone", {"KgRemember"}, std::string(kKg5) + std::string(kKg15)},
      {"TaskUpdate alone", {"TaskUpdate"},
       std::string(kKg5) + "\n\n" + std::string(kKg9) + std::string(kKg13)},
      {"KgContext without KgRecall", {"KgContext"}, std::string(kKg5) + "\n" + std::string(kKg8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildKnowledgeGraphSection(c.names), c.want);
  }

  // The full set has its own opening sentence instead of kKg5, so it is more than the partial
  // pieces joined. The temporary vector lives until the call ends, which is enough because the
  // result is an owned string.
  const std::string all = buildKnowledgeGraphSection(std::vector<std::string_view>{
      "KgRecall", "KgContext", "KgRemember", "TaskCreate", "TaskList", "TaskGet", "TaskUpdate"});
  EXPECT_THAT(all, StartsWith("# Knowledge Graph\nA persistent knowledge graph stores durable"));
  EXPECT_THAT(all, HasSubstr("Lexical retrieval algorithm (mandatory whenever KgRecall"));
  EXPECT_THAT(all, HasSubstr("\nWhen to KgRemember: a decision was made"));

  // All four task tools together bring the algorithm text, and the shorter kKg9 rules that
  // TaskUpdate gets alone must then be absent.
  const std::string tasks = buildKnowledgeGraphSection(
      std::vector<std::string_view>{"TaskCreate", "TaskList", "TaskGet", "TaskUpdate"});
  EXPECT_THAT(tasks, StartsWith(std::string(kKg5) + "\n\nPersistent task control-plane algorithm:\n"));
  EXPECT_THAT(tasks, Not(HasSubstr(kKg9)));

  const std::string recallAndUpdate =
      buildKnowledgeGraphSection(std::vector<std::string_view>{"KgRecall", "TaskUpdate"});
  EXPECT_THAT(recallAndUpdate,
              StartsWith(std::string(kKg5) + "\nUse KgRecall when prior decisions, cross-session "
                                             "work, or ambiguous project choices matter.\n\n"
                                             "Lexical retrieval algorithm for the currently"));
  // The LEXICAL EXPANSION item belongs to KgRecall, yet it stands after the TaskUpdate item. The
  // next check confirms that TaskUpdate by itself does not bring it in.
  EXPECT_THAT(recallAndUpdate, HasSubstr(std::string(kKg13) + "- LEXICAL EXPANSION: if the exact"));
  EXPECT_THAT(buildKnowledgeGraphSection(std::vector<std::string_view>{"TaskUpdate"}),
              Not(HasSubstr("LEXICAL EXPANSION")));
}

TEST(TeamAndHeaderTexts, HaveTheirLengths) {
  // Sizes are in bytes, so an edit to either text has to update the number here as well. The team
  // text opens with its own blank line, which lets it follow a base prompt directly.
  EXPECT_EQ(kTeamCollaborationText.size(), 1061u);
  EXPECT_THAT(std::string(kTeamCollaborationText), StartsWith("\n\n# Team collaboration (active team)\n"));
  EXPECT_EQ(kDeferredToolsHeader.size(), 267u);
}

// A prompt with all five tool-dependent sections between two fixed ones.
std::string fullPrompt() {
  // Sections are separated by "\n\n", and the closing one gives the knowledge-graph section an end
  // to be found. The blank lines after the skills and subagents headings are not followed by "# ",
  // so they do not cut those sections short.
  return "Intro text.\n\n"
         "# Using your tools\n - Use only tools present in the current API tool list. Old words."
         "\n  - old line\n\n" +
         std::string(kDeferredToolsHeader) +
         "- Alpha — does alpha\n- Beta — does beta\n\n"
         "# Available skills\n\nYou have access to the following skills.\n- deploy\n\n"
         "# Available subagents\n\nYou can delegate side tasks to subagents using the `Task` tool."
         "\n- helper\n\n"
         "# Knowledge Graph\nA persistent store.\n\n"
         "# Closing\nThe end.";
}

// Each removal takes the "\n\n" in front of its section, so after five of them "Intro text." meets
// the untouched "\n\n# Closing" with exactly one blank line between.
TEST(TurnSystemPrompt, AnEmptyToolSetRemovesTheFiveSectionsWithOneBlankLineEach) {
  const std::string base = fullPrompt();
  std::string storage;
  const auto prompt = deriveTurnSystemPrompt({.basePrompt = base}, storage);
  EXPECT_THAT(prompt, Optional(std::string_view("Intro text.\n\n# Closing\nThe end.")));
}

TEST(TurnSystemPrompt, KeepsTheSectionsOfTheOfferedTools) {
  const std::string base = fullPrompt();
  auto tools = toolsNamed({"Read", "ToolSearch", "Skill", "Task", "KgRemember", "Alpha"});
  // Index 5 is Alpha. Its deferred flag keeps its line in the deferred block, while Beta, which is
  // not in the list at all, loses its line.
  tools[5].deferred = true;
  std::string storage;
  const auto prompt = deriveTurnSystemPrompt(
      {.basePrompt = base, .tools = tools, .deferredReferenceTools = tools}, storage);
  ASSERT_TRUE(prompt.has_value());
  const std::string want =
      "Intro text.\n\n" + std::string(kIntro) +
      "\n  - To read files use Read instead of cat, head, tail, or sed" + std::string(kParallel) +
      "\n\n" + std::string(kDeferredToolsHeader) +
      "- Alpha — does alpha\n\n"
      "# Available skills\n\nYou have access to the following skills.\n- deploy\n\n"
      "# Available subagents\n\nYou can delegate side tasks to subagents using the `Task` tool."
      "\n- helper\n\n" +
      std::string(kKg5) + std::string(kKg15) + "\n\n# Closing\nThe end.";
  EXPECT_EQ(*prompt, want);
}

TEST(TurnSystemPrompt, DeferredBlockFollowsToolSearchAndTheReferenceList) {
  // This base has no tool-usage or knowledge-graph section, and none may appear in the results:
  // the derivation adjusts sections that exist and does not add new ones.
  const std::string base = "A\n\n" + std::string(kDeferredToolsHeader) +
                           "- Alpha — a\n- Beta — b\n\n# Tail\nt";
  auto reference = toolsNamed({"ToolSearch", "Alpha", "Beta"});
  reference[1].deferred = true;
  reference[2].deferred = true;
  struct Case {
    std::string_view name;
    std::vector<providers::ToolDefinition> reference;
    std::vector<providers::ToolDefinition> tools;
    std::optional<std::string> want;  // none: the base prompt itself
  };
  // Copies from `reference`, so the deferred flags have to be set before the first call.
  const auto without = [&](std::string_view name) {
    std::vector<providers::ToolDefinition> out;
    for (const auto& t : reference) {
      if (t.name != name) out.push_back(t);
    }
    return out;
  };
  // Without Beta one line goes and the header stays. Without ToolSearch the whole block goes
  // although both tools are still deferred. In the last case the names match but no flag is set,
  // so both lines drop out, and the header goes with them instead of standing over an empty list.
  const std::vector<Case> cases = {
      {"every listed tool offered", reference, reference, std::nullopt},
      {"a tool the policy removed", without("Beta"), without("Beta"),
       "A\n\n" + std::string(kDeferredToolsHeader) + "- Alpha — a\n\n# Tail\nt"},
      {"no ToolSearch", without("ToolSearch"), without("ToolSearch"), "A\n\n# Tail\nt"},
      {"a listed tool that is not deferred", toolsNamed({"ToolSearch", "Alpha", "Beta"}),
       toolsNamed({"ToolSearch", "Alpha", "Beta"}), "A\n\n# Tail\nt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    const auto prompt = deriveTurnSystemPrompt(
        {.basePrompt = base, .tools = c.tools, .deferredReferenceTools = c.reference}, storage);
    ASSERT_TRUE(prompt.has_value());
    // Compares the text alone; that an unchanged prompt is the very same memory is checked by the
    // next test.
    EXPECT_EQ(std::string(*prompt), c.want.value_or(base));
  }
}

TEST(TurnSystemPrompt, AnUnchangedPromptIsTheBaseItself) {
  const auto tools = toolsNamed({"Read"});
  // The first section is already what Read alone produces, with no parallel line for a single
  // tool. The second one repeats the heading with other words and must be left as it is, since the
  // search stops at the first heading.
  const std::string base = "Intro\n\n" + std::string(kIntro) +
                           "\n  - To read files use Read instead of cat, head, tail, or sed"
                           "\n\n# Using your tools\n - Use only other words\n\n# Tail\nt";
  std::string storage;
  const auto prompt = deriveTurnSystemPrompt({.basePrompt = base, .tools = tools}, storage);
  ASSERT_TRUE(prompt.has_value());
  // Equal pointers prove that nothing was copied; equal text would not show it.
  EXPECT_EQ(prompt->data(), base.data());
  EXPECT_EQ(prompt->size(), base.size());
  EXPECT_TRUE(storage.empty());
}

// An empty tool set would remove a generated section, so the text survives here just because the
// words after the heading are not the expected ones.
TEST(TurnSystemPrompt, OtherWordsAfterTheToolHeadingKeepTheSection) {
  const std::string base = "A\n\n# Using your tools\nWhatever we like.\n\n# Tail\nt";
  std::string storage;
  EXPECT_THAT(deriveTurnSystemPrompt({.basePrompt = base}, storage), Optional(std::string_view(base)));
}

// One storage string serves all the calls, so each view is checked before the next call can
// overwrite it.
TEST(TurnSystemPrompt, TeamTextAndAbsentPrompt) {
  std::string storage;
  EXPECT_EQ(deriveTurnSystemPrompt({}, storage), std::nullopt);
  EXPECT_EQ(deriveTurnSystemPrompt({.teamName = ""}, storage), std::nullopt);
  EXPECT_THAT(deriveTurnSystemPrompt({.basePrompt = "Base", .teamName = ""}, storage),
              Optional(std::string_view("Base")));
  const std::string withTeam = "Base" + std::string(kTeamCollaborationText);
  EXPECT_THAT(deriveTurnSystemPrompt({.basePrompt = "Base", .teamName = "crew"}, storage),
              Optional(std::string_view(withTeam)));
  // With no base prompt the team text stands alone and keeps its two leading line feeds.
  EXPECT_THAT(deriveTurnSystemPrompt({.teamName = "crew"}, storage),
              Optional(std::string_view(kTeamCollaborationText)));
}

}  // namespace
}  // namespace engine::loop
