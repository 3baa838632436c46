// The tools one turn offers, and whether the run's required-first activation is still pending.
//
// Every turn derives its tool set afresh from the run's tool list, in five steps: the execution
// policy's tool filter, the tool policy's first layer (its allowed names, and for "Skill" the
// rule walk of isSkillToolOffered), ToolSearch only while some tool is deferred, the deferred
// tools not yet fetched, and WebSearch only for a provider that can search. A step that removes
// nothing keeps the list it was given; a step that removes entries builds a new list of whole
// entries in their order. A turn that narrows nothing therefore copies and allocates nothing
// and offers the run's own list.
//
// The required-first activation is the one definition marked routeRequired (the rule of
// providers::summarizeToolRoute). It is satisfied once the transcript holds a call of that tool
// with the required argument that a later message answered with a tool_result without the
// error flag; the turn's list then marks the tool's routeFlag.
//
// Lack of memory throws std::bad_alloc (the turn loop ends the run with OutOfMemory).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/reply_commit.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/run/run_filters.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::loop {

// What a turn's tool set is derived from. Everything is borrowed and only read.
struct TurnToolInputs {
  // The run's tool list.
  std::span<const providers::ToolDefinition> runTools{};
  // Null: no execution policy; otherwise its allowsToolName is the tool filter.
  tools::ExecutionPolicy* executionPolicy = nullptr;
  // The tool policy's first layer; null: the run has no tool policy.
  const run::ToolRuleLayer* toolPolicy = nullptr;
  // The deferred tools whose schemas were fetched; null: no such set is kept.
  const std::vector<std::string>* loadedDeferredTools = nullptr;
  // Asked whether the provider can search the web; null: it cannot.
  const providers::ProviderRecord* provider = nullptr;
};

// The lists a turn's steps made; reused only by the turn that filled them.
struct TurnToolStorage {
  // The list after the filter, the tool policy and the ToolSearch step.
  std::vector<providers::ToolDefinition> narrowed;
  // The list after the deferred-tools and WebSearch steps and the activation mark.
  std::vector<providers::ToolDefinition> offered;
};

struct TurnToolSet {
  // The turn's tools: the run's list, or a list in the storage.
  std::span<const providers::ToolDefinition> tools{};
  // The list as it stood before the deferred tools not yet fetched were taken out (the
  // prompt's deferred-tools block is kept in step with it).
  std::span<const providers::ToolDefinition> deferredReferenceTools{};
};

// Steps 1 to 5 of the derivation. The result views inputs.runTools or `storage`.
[[nodiscard]] TurnToolSet deriveTurnTools(const TurnToolInputs& inputs, TurnToolStorage& storage);

// The required-first activation of a tool list: present only when exactly one definition is
// marked routeRequired (the rule summarizeToolRoute applies), with its argument key and value.
[[nodiscard]] std::optional<RequiredFirstSpec> findRequiredFirstSpec(
    std::span<const providers::ToolDefinition> tools);

// Whether the messages hold a call of the route's tool whose arguments match (key and value
// both empty; or both set and the input's string value of the key equal to the value; a route
// with only one of them set never matches), answered in a later message by a tool_result with
// the call's id whose error flag is clear.
[[nodiscard]] bool requiredFirstSatisfied(std::span<const providers::TranscriptMessage> messages,
                                          const providers::ToolRoute& route) noexcept;

// Marks routeFlag on the route's tool (named like it and marked routeRequired) unless it is
// marked already; the result views `tools` when nothing had to change, else `storage`.
[[nodiscard]] std::span<const providers::ToolDefinition> markActivationSatisfied(
    std::span<const providers::ToolDefinition> tools, const providers::ToolRoute& route,
    std::vector<providers::ToolDefinition>& storage);

// ---- The whole derivation of a turn ----

struct TurnDerivationInputs {
  TurnToolInputs tools{};
  // The conversation so far, read for the required-first activation.
  std::span<const providers::TranscriptMessage> messages{};
  // The run's base prompt (empty: none) and its team (empty: none).
  std::string_view basePrompt{};
  std::string_view teamName{};
};

struct TurnDerivation {
  std::span<const providers::ToolDefinition> tools{};
  // The required-first activation of the turn's tools (present: exactly one is marked).
  providers::ToolRoute route{};
  bool requiredFirstPending = false;
  // None: the request carries no system prompt.
  std::optional<std::string_view> systemPrompt{};
};

// The tool set, then the required-first state, then the system prompt. The lists and text the
// steps made go to the storage; a turn that changes nothing leaves it untouched and views the
// run's own list and prompt.
[[nodiscard]] TurnDerivation deriveTurn(const TurnDerivationInputs& inputs,
                                        TurnToolStorage& storage, std::string& promptStorage);

}  // namespace engine::loop
