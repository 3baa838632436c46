/*
 * Works out which tools a turn offers, whether a required first tool call is still open, and which
 * system prompt goes with that. The tool list passes through successive filters, the transcript is
 * then searched for the required call, and the prompt is derived last from the final list. Results
 * are views: into the run's own data where nothing changed, otherwise into the storage the caller
 * passes. The run-state functions at the end tie this to one turn, dropping the previous turn's
 * copies before deriving again.
 */
#include "engine/loop/turn_tools.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "engine/loop/internal/run_state.h"
#include "engine/loop/turn_prompt.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/model_limits.h"
#include "engine/support/json_scan.h"

namespace engine::loop {
namespace {

using providers::ToolDefinition;

// The list of the entries `keep` answers true for: `current` itself when it keeps them all,
// else a new list of whole entries in their order, moved into `storage`.
template <class Keep>
std::span<const ToolDefinition> narrow(std::span<const ToolDefinition> current,
                                       std::vector<ToolDefinition>& storage, const Keep& keep) {
  // `keep` can run up to three times per entry (here, in the count and in the loop), so it has to
  // give the same answer each time.
  if (std::all_of(current.begin(), current.end(), keep)) return current;
  std::vector<ToolDefinition> kept;
  kept.reserve(static_cast<std::size_t>(std::count_if(current.begin(), current.end(), keep)));
  for (const ToolDefinition& t : current) {
    if (keep(t)) kept.push_back(t);
  }
  // `current` may view `storage` itself, so the new list is complete before this move frees the
  // old one. Callers must go on with the returned span, as the one they passed may now dangle.
  storage = std::move(kept);
  return storage;
}

bool hasNamed(std::span<const ToolDefinition> tools, std::string_view name) noexcept {
  return std::any_of(tools.begin(), tools.end(),
                     [name](const ToolDefinition& t) { return t.name == name; });
}

bool anyDeferred(std::span<const ToolDefinition> tools) noexcept {
  return std::any_of(tools.begin(), tools.end(), [](const ToolDefinition& t) { return t.deferred; });
}

// A route with neither key nor value accepts any input, and one with just one of them accepts
// none. With key "k" and value "v", {"k":"v"} matches, while a missing field or another value does
// not.
bool argumentsMatch(std::string_view input, const providers::ToolRoute& route) noexcept {
  if (route.argKey.empty() && route.argValue.empty()) return true;
  if (route.argKey.empty() || route.argValue.empty()) return false;
  const std::optional<std::string_view> value = support::jsonStringField(input, route.argKey);
  return value && *value == route.argValue;
}

// A failed result does not end the search: a later result for the same id without an error still
// counts.
bool answeredWithoutError(std::span<const providers::TranscriptMessage> later,
                          std::string_view toolUseId) noexcept {
  for (const providers::TranscriptMessage& m : later) {
    for (const providers::ContentBlock& b : m.blocks) {
      if (b.kind == providers::BlockKind::ToolResult && !b.isError && b.first == toolUseId) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

TurnToolSet deriveTurnTools(const TurnToolInputs& inputs, TurnToolStorage& storage) {
  std::span<const ToolDefinition> current = inputs.runTools;
  // A null policy filters nothing.
  if (inputs.executionPolicy != nullptr) {
    current = narrow(current, storage.narrowed, [&](const ToolDefinition& t) {
      return inputs.executionPolicy->allowsToolName(t.name);
    });
  }
  if (inputs.toolPolicy != nullptr) {
    const run::ToolRuleLayer& layer = *inputs.toolPolicy;
    // The lambda is copied and run repeatedly, but these flags are captured by reference, so the
    // Skill question is put at most once, and not at all when the list has no Skill.
    bool skillOffered = false;
    bool skillAsked = false;
    current = narrow(current, storage.narrowed, [&](const ToolDefinition& t) {
      if (t.name != "Skill") {
        return std::find(layer.allowedToolNames.begin(), layer.allowedToolNames.end(), t.name) !=
               layer.allowedToolNames.end();
      }
      if (!skillAsked) {
        skillOffered = run::isSkillToolOffered(layer);
        skillAsked = true;
      }
      return skillOffered;
    });
  }
  // Looks at the deferred flag, not at what has been loaded: ToolSearch stays while a deferred
  // tool survives the policies, even if every such tool is already fetched.
  if (!anyDeferred(current) && hasNamed(current, "ToolSearch")) {
    current = narrow(current, storage.narrowed,
                     [](const ToolDefinition& t) { return t.name != "ToolSearch"; });
  }
  // From here on the filters write to storage.offered. The reference list may view
  // storage.narrowed, and another narrowing into that would leave it dangling.
  TurnToolSet set{.tools = current, .deferredReferenceTools = current};

  // A null list offers the deferred tools unfiltered, whereas an empty one holds back each of
  // them.
  if (inputs.loadedDeferredTools != nullptr && anyDeferred(current)) {
    const std::vector<std::string>& loaded = *inputs.loadedDeferredTools;
    current = narrow(current, storage.offered, [&](const ToolDefinition& t) {
      return !t.deferred || std::find(loaded.begin(), loaded.end(), t.name) != loaded.end();
    });
  }
  if (hasNamed(current, "WebSearch")) {
    const providers::ProviderRecord* p = inputs.provider;
    // A missing provider or a missing capability function counts as no web search, and the tool is
    // dropped.
    const bool searches = p != nullptr && p->supportsCapability != nullptr &&
                          p->supportsCapability(p->client, providers::kCapabilityWebSearch);
    if (!searches) {
      current = narrow(current, storage.offered,
                       [](const ToolDefinition& t) { return t.name != "WebSearch"; });
    }
  }
  set.tools = current;
  return set;
}

std::optional<RequiredFirstSpec> findRequiredFirstSpec(std::span<const ToolDefinition> tools) {
  const providers::ToolRoute route = providers::summarizeToolRoute(tools);
  if (!route.present) return std::nullopt;
  // Owned strings, so the spec does not depend on the lifetime of the tool list.
  return RequiredFirstSpec{.name = std::string(route.toolName),
                           .key = std::string(route.argKey),
                           .value = std::string(route.argValue)};
}

// For a tool use, `first` is the id, `second` the tool name and `third` the input. If the use in
// message 3 fails in message 4 and a retry in message 5 succeeds in message 6, the retry satisfies
// the requirement. A result in the same message as its use is not considered.
bool requiredFirstSatisfied(std::span<const providers::TranscriptMessage> messages,
                            const providers::ToolRoute& route) noexcept {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    for (const providers::ContentBlock& b : messages[i].blocks) {
      if (b.kind != providers::BlockKind::ToolUse || b.second != route.toolName) continue;
      if (!argumentsMatch(b.third, route)) continue;
      if (answeredWithoutError(messages.subspan(i + 1), b.first)) return true;
    }
  }
  return false;
}

std::span<const ToolDefinition> markActivationSatisfied(std::span<const ToolDefinition> tools,
                                                        const providers::ToolRoute& route,
                                                        std::vector<ToolDefinition>& storage) {
  const auto unmarked = [&](const ToolDefinition& t) {
    return t.routeRequired && !t.routeFlag && t.name == route.toolName;
  };
  // Entries already marked do not count, so a second call with the same list returns it without a
  // copy.
  if (std::none_of(tools.begin(), tools.end(), unmarked)) return tools;
  // The list may already live in `storage`: build the marked copy before replacing it.
  std::vector<ToolDefinition> marked(tools.begin(), tools.end());
  for (ToolDefinition& t : marked) {
    if (unmarked(t)) t.routeFlag = true;
  }
  storage = std::move(marked);
  return storage;
}

TurnDerivation deriveTurn(const TurnDerivationInputs& inputs, TurnToolStorage& storage,
                          std::string& promptStorage) {
  const TurnToolSet set = deriveTurnTools(inputs.tools, storage);
  // The route is summarized before any marking, since it decides whether marking is due.
  TurnDerivation turn{.tools = set.tools, .route = providers::summarizeToolRoute(set.tools)};
  if (turn.route.present) {
    if (requiredFirstSatisfied(inputs.messages, turn.route)) {
      // Writing to storage.offered replaces the list `set.tools` may view, so `turn.tools` takes
      // the result; the reference list is unaffected.
      turn.tools = markActivationSatisfied(turn.tools, turn.route, storage.offered);
    } else {
      turn.requiredFirstPending = true;
    }
  }
  turn.systemPrompt = deriveTurnSystemPrompt(
      TurnPromptInputs{.basePrompt = inputs.basePrompt,
                       .teamName = inputs.teamName,
                       .tools = turn.tools,
                       .deferredReferenceTools = set.deferredReferenceTools},
      promptStorage);
  return turn;
}

namespace internal {

namespace {

// Keeps the run's activation record when the route names the same activation, so that a turn
// that changes nothing copies nothing.
void rememberRoute(RunState& st, const providers::ToolRoute& route) {
  // A route that is gone clears the record, so a spec from an earlier turn does not linger.
  if (!route.present) {
    st.requiredFirst.reset();
    return;
  }
  if (st.requiredFirst && st.requiredFirst->name == route.toolName &&
      st.requiredFirst->key == route.argKey && st.requiredFirst->value == route.argValue) {
    return;
  }
  st.requiredFirst = RequiredFirstSpec{.name = std::string(route.toolName),
                                       .key = std::string(route.argKey),
                                       .value = std::string(route.argValue)};
}

}  // namespace

void releaseTurnToolsAndPrompt(RunState& st) noexcept {
  // Swapping with an empty temporary gives the memory back, which clear() would not do.
  std::vector<providers::ToolDefinition>().swap(st.turnToolStorage.narrowed);
  std::vector<providers::ToolDefinition>().swap(st.turnToolStorage.offered);
  std::string().swap(st.turnSystemPromptOwned);
  // The turn's views may have pointed into the buffers just freed, so they go back to the run's
  // own tools and prompt.
  st.turnTools = st.tools;
  st.turnSystemPrompt = st.options.systemPrompt.empty()
                            ? std::nullopt
                            : std::optional<std::string_view>(st.options.systemPrompt);
}

void prepareTurnToolsAndPrompt(RunState& st) {
  // Every turn starts again from the run's own inputs (the turn before released its copies when
  // it ended; a turn entered another way finds them released here).
  releaseTurnToolsAndPrompt(st);
  TurnToolStorage& storage = st.turnToolStorage;

  TurnDerivation turn;
  {
    // A shared lock keeps writers out while the messages are searched and still admits other
    // readers.
    std::shared_lock guard(st.transcript.lock);
    turn = deriveTurn(
        TurnDerivationInputs{.tools = {.runTools = st.tools,
                                       .executionPolicy = st.options.toolContext.executionPolicy,
                                       .toolPolicy = st.options.toolPolicy,
                                       .loadedDeferredTools = st.options.loadedDeferredTools,
                                       .provider = &st.provider},
                             .messages = st.transcript.messages,
                             .basePrompt = st.options.systemPrompt,
                             .teamName = st.options.teamName},
        storage, st.turnSystemPromptOwned);
  }
  // Stored once the derivation has succeeded: if it throws, the turn still views the run's own
  // tools and prompt, as set by the release above.
  st.turnTools = turn.tools;
  rememberRoute(st, turn.route);
  st.requiredFirstPending = turn.requiredFirstPending;
  st.turnSystemPrompt = turn.systemPrompt;
}

}  // namespace internal

}  // namespace engine::loop
