// The system prompt of one turn: the run's base prompt with its tool-dependent sections brought
// in line with the turn's tool set.
//
// - writeToolUsagePromptSection: the "# Using your tools" section for a list of tool names.
// - replacePromptSection: replaces or removes one "# " section of a prompt.
// - buildKnowledgeGraphSection: the "# Knowledge Graph" section for the knowledge-graph and task
//   tools among the names (empty when none of them is there).
// - deriveTurnSystemPrompt: the whole derivation of a turn's prompt (the team text, then the
//   tool usage, deferred tools, skills, subagents and knowledge-graph sections in this order).
//
// The derivation compares before it copies: each section's new text is checked against the old
// one piece by piece, and a new prompt is made only when a section changes. A turn whose prompt
// changes nothing allocates nothing and returns a view of the base prompt. Lack of memory
// throws std::bad_alloc (the turn loop ends the run with OutOfMemory), except for the team
// text, which the turn then goes without.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/tool_schema.h"

namespace engine::loop {

// The team text that follows the base prompt of a run working in a team (1,061 bytes).
extern const std::string_view kTeamCollaborationText;
// The header of the deferred-tools block as the prompt carries it, up to where the first tool
// line begins (267 bytes).
extern const std::string_view kDeferredToolsHeader;

// Empty for no names. Otherwise the section's heading and first line, one line for each tool
// of the fixed table that is among the names, and the parallel-calls line unless there is
// exactly one name. No trailing line feed.
[[nodiscard]] std::string writeToolUsagePromptSection(std::span<const std::string_view> names);

// The section that begins at the first `heading` when the bytes after it begin with
// `bodyMarker`, up to the first "\n\n# " after the heading or the prompt's end, replaced by
// `newSection`. An empty `newSection` removes the section with one adjacent blank line (the
// "\n\n" before it, else the one after it). None: the prompt stays as it is (no heading, other
// words after it, or a section already equal to `newSection`).
[[nodiscard]] std::optional<std::string> replacePromptSection(std::string_view prompt,
                                                              std::string_view heading,
                                                              std::string_view bodyMarker,
                                                              std::string_view newSection);

// The "# Knowledge Graph" section for KgRecall, KgContext, KgRemember, TaskCreate, TaskList,
// TaskGet and TaskUpdate among the names: the full text when all seven are there, the empty
// text when none is, otherwise the pieces of the tools present.
[[nodiscard]] std::string buildKnowledgeGraphSection(std::span<const std::string_view> names);

// What a turn's prompt is derived from.
struct TurnPromptInputs {
  // The run's base prompt; empty: none.
  std::string_view basePrompt{};
  // The run's team; empty: the run works in no team.
  std::string_view teamName{};
  // The turn's tools.
  std::span<const providers::ToolDefinition> tools{};
  // The tools as they stood before the deferred tools not yet fetched were taken out; their
  // deferred flags decide which lines of the deferred-tools block stay.
  std::span<const providers::ToolDefinition> deferredReferenceTools{};
};

// The turn's system prompt; none when there is no base prompt and no team text. The result
// views either inputs.basePrompt or `storage`, which receives the text whenever a step changed
// it (and is left alone otherwise).
[[nodiscard]] std::optional<std::string_view> deriveTurnSystemPrompt(const TurnPromptInputs& inputs,
                                                                     std::string& storage);

}  // namespace engine::loop
