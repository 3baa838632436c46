/*
 * Decides which tools a Run offers and lets run, and wraps each tool call in a payload
 * reservation. Gate answers come from function pointers paired with an opaque context; the Skill
 * layer's two gate functions fit that same shape and end by asking the gate stored in their own
 * context, so they can sit in the chain or in front of another gate. The budgeted source reserves
 * before the inner call, then measures the outcome, moving a large plain text into a spool first,
 * and settles the reservation last. The helpers between the two halves do that measuring, sealing
 * and freeing, and turn allocation failures into error values because they are noexcept.
 */
#include "engine/core/run_tool_gates.h"

#include <limits>
#include <new>
#include <utility>

#include "engine/core/internal/sealed_capture.h"
#include "engine/providers/image_result.h"
#include "engine/support/text.h"
#include "engine/tools/core/executor.h"
#include "platform/json/document.h"

namespace engine::core {

// ---- Gates ----

bool andGateChain(std::span<const ToolGate> gates, std::string_view name, std::string_view input) noexcept {
  for (const ToolGate& gate : gates) {
    if (gate.call != nullptr && !gate.call(gate.context, name, input)) return false;
  }
  return true;
}

bool andGateChainVisible(std::span<const ToolGate> gates, std::string_view name) noexcept {
  for (const ToolGate& gate : gates) {
    if (gate.visible != nullptr && !gate.visible(gate.context, name)) return false;
  }
  return true;
}

bool RunToolGate::allowsToolName(std::string_view name) {
  if (!andGateChainVisible(registered_, name)) return false;
  return runGate_.visible == nullptr || runGate_.visible(runGate_.context, name);
}

// Asked separately from the name check: a gate that sets only its visible function hides a tool
// but does not stop a call to it here.
bool RunToolGate::allowsToolCall(std::string_view name, std::string_view input) {
  if (!andGateChain(registered_, name, input)) return false;
  return runGate_.call == nullptr || runGate_.call(runGate_.context, name, input);
}

// The returned pointer aims into storage, so storage must stay in place and filled for as long as
// the policy is in use. On the null path storage is left as it was, not cleared.
tools::ExecutionPolicy* composeRunToolGate(std::optional<RunToolGate>& storage, std::span<const ToolGate> registered,
                                           ToolGate runGate) noexcept {
  if (registered.empty() && !runGate.present()) return nullptr;
  storage.emplace(registered, runGate);
  return &*storage;
}

bool matchMcpToolPatterns(std::span<const std::string_view> patterns, const McpToolNames& tool) noexcept {
  constexpr std::string_view kPrefix = "mcp__";
  for (std::string_view pattern : patterns) {
    // The prefix alone is 5 bytes, so the minimum of 6 guarantees that rest holds at least one
    // byte.
    if (pattern.size() < 6 || !pattern.starts_with(kPrefix)) continue;
    const std::string_view rest = pattern.substr(kPrefix.size());
    // The first "__" splits, so later ones stay in the tool name: "mcp__git__a__b" gives server
    // "git" and tool "a__b".
    const std::size_t split = rest.find("__");
    if (split == std::string_view::npos) {
      if (rest == tool.server) return true;
      continue;
    }
    const std::string_view server = rest.substr(0, split);
    const std::string_view toolName = rest.substr(split + 2);
    // "mcp__git__" has a separator but no tool name; it matches nothing rather than widening to
    // the whole server.
    if (toolName.empty() || server != tool.server) continue;
    // The star counts only as the entire tool name. In "mcp__git__get*" it is an ordinary
    // character.
    if (toolName == "*" || toolName == tool.tool) return true;
  }
  return false;
}

// ---- The Skill layer's gates ----

namespace {

// A linear search in which the first binding wins if two share an exposed name. Null means the
// tool is not a bound MCP tool, and the gates then apply the restriction's own rules to it.
const McpGateBinding* findMcpBinding(const SkillGateContext& gate, std::string_view name) noexcept {
  for (const McpGateBinding& binding : gate.mcpBindings) {
    if (binding.exposedName == name) return &binding;
  }
  return nullptr;
}

// Entries narrow one another, since each must pass by itself. With one entry allowing "mcp__git"
// and another allowing "mcp__git__log", only the tool "log" of server "git" gets through. Within
// an entry a deny match refuses even a tool its allow list names.
bool mcpRestrictionsAllow(const SkillGateContext& gate, const McpGateBinding& binding) noexcept {
  for (const McpRestriction& entry : gate.mcpRestrictions) {
    if (!entry.allow.empty() && !matchMcpToolPatterns(entry.allow, binding.names)) return false;
    if (matchMcpToolPatterns(entry.deny, binding.names)) return false;
  }
  return true;
}

}  // namespace

bool skillToolVisible(const tools::SkillToolPolicy& restriction) noexcept {
  constexpr std::string_view kSkill = "Skill";
  // Walks from the given level up through its parents, so a deny rule in an outer level still
  // hides the tool in an inner one.
  for (const tools::SkillToolPolicy* level = &restriction; level != nullptr; level = level->parent) {
    for (const tools::PermissionRule& rule : level->denyRules) {
      if (rule.tool == "Agent") continue;
      // A "Skill" deny rule of another kind does not hide the tool; such a rule is left to the
      // call check, which has the real input.
      if (rule.tool == kSkill &&
          (rule.kind == tools::PermissionRuleKind::All || rule.kind == tools::PermissionRuleKind::McpMatch)) {
        return false;
      }
      if (rule.tool == "mcp") {
        try {
          if (tools::ruleMatchesCall(rule, level->matchContext, kSkill, "{}", tools::PermissionBehavior::Deny)) {
            return false;
          }
        } catch (const std::bad_alloc&) {
          return false;  // a check that cannot run hides rather than offers
        }
      }
    }
  }
  return true;
}

bool skillToolGateA(void* context, std::string_view name, std::string_view input) noexcept {
  const auto& gate = *static_cast<const SkillGateContext*>(context);
  try {
    // Returns before the binding lookup and the next gate, so neither has a say on "Skill".
    if (name == "Skill") return gate.restriction == nullptr || tools::skillAllowsSkillCall(*gate.restriction, input);
    // A bound MCP tool skips the restriction's allowed names altogether; only the MCP restrictions
    // judge it. The else branch therefore covers just unbound tools.
    if (const McpGateBinding* binding = findMcpBinding(gate, name)) {
      if (!mcpRestrictionsAllow(gate, *binding)) return false;
    } else if (gate.restriction != nullptr && !tools::skillAllowsTool(*gate.restriction, name, input)) {
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;  // a check that cannot run refuses
  }
  return gate.next.call == nullptr || gate.next.call(gate.next.context, name, input);
}

bool skillToolGateB(void* context, std::string_view name) noexcept {
  const auto& gate = *static_cast<const SkillGateContext*>(context);
  if (name == "Skill") return gate.restriction == nullptr || skillToolVisible(*gate.restriction);
  if (const McpGateBinding* binding = findMcpBinding(gate, name)) {
    if (!mcpRestrictionsAllow(gate, *binding)) return false;
  } else if (gate.restriction != nullptr) {
    bool listed = false;
    // Reads the allowed names of the active level only, not those of its parents, and applies no
    // rules. A tool shown here can still be refused by the call check; an empty list hides every
    // unbound tool except "Skill".
    for (const std::string& allowed : gate.restriction->allowedTools) listed = listed || allowed == name;
    if (!listed) return false;
  }
  return gate.next.visible == nullptr || gate.next.visible(gate.next.context, name);
}

// ---- Outcome helpers ----

std::expected<tools::ToolOutcome, Error> makeMarkerResult(std::string_view marker) noexcept {
  try {
    tools::ToolOutcome outcome;
    outcome.outputText.assign(marker);
    // The marker travels as an ordinary outcome, not as an Error, so the caller receives a failed
    // tool call rather than a failed invocation.
    outcome.hostOutcome = tools::HostOutcome::HostFailed;
    return outcome;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Measures the stored content itself, unlike transcriptTextBytes, which measures what stands for
// it in the transcript. Only the first capture slot counts, and a missing capture or artifact
// gives 0.
std::uint64_t toolOutcomeBytes(const tools::ToolOutcome& outcome) noexcept {
  switch (outcome.kind) {
    case tools::OutcomeKind::SealedCapture:
      if (outcome.captures.count > 0 && outcome.captures.slots[0].present) return outcome.captures.slots[0].spool.size;
      return 0;
    case tools::OutcomeKind::ArtifactRecord:
      return outcome.artifact ? outcome.artifact->size : 0;
    default:
      return outcome.outputText.size();
  }
}

std::expected<std::uint64_t, Error> transcriptTextBytes(const tools::ToolOutcome& outcome) noexcept {
  try {
    switch (outcome.kind) {
      case tools::OutcomeKind::SealedCapture:
        if (outcome.captures.count > 0 && outcome.captures.slots[0].present) {
          return tools::captureProjection(outcome.captures.slots[0]).size();
        }
        return outcome.outputText.size();
      case tools::OutcomeKind::ArtifactRecord: {
        if (!outcome.artifact) return outcome.outputText.size();
        // The record's projection, as the executor renders it.
        tools::CaptureSlot slot;
        slot.spool.digest = outcome.artifact->digest;
        slot.spool.size = outcome.artifact->size;
        slot.spool.summary = outcome.artifact->summary;
        slot.captureComplete = outcome.artifact->captureComplete;
        slot.present = true;
        return tools::captureProjection(slot).size();
      }
      default:
        return outcome.outputText.size();
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

tools::CaptureMediaKind classifyOutput(std::string_view text) {
  // Only validity matters here, and outputs can be megabytes: the arena document builds no tree.
  platform::json::Document document;
  // JSON is tried first because a JSON document would also pass the text checks below. The limit
  // is set one byte above the text's own size, so length is no reason for the parse to fail.
  if (document.parse(text, platform::json::Limits{.maxBytes = text.size() + 1})) {
    return tools::CaptureMediaKind::Json;
  }
  if (!support::isValidUtf8(text)) return tools::CaptureMediaKind::OctetStream;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and valid
    // multi-byte UTF-8 would be taken for control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return tools::CaptureMediaKind::OctetStream;
  }
  return tools::CaptureMediaKind::Text;
}

}  // namespace

std::expected<void, Error> sealOutputAsArtifact(tools::ToolOutcome& outcome, std::string_view spoolRoot) noexcept {
  try {
    auto spool = tools::spoolCreate(spoolRoot);
    if (!spool) return std::unexpected(spool.error());
    if (auto w = tools::spoolWrite(*spool, outcome.outputText); !w) {
      // A partly written spool is dropped here, before anything in the outcome has been touched.
      tools::spoolDiscard(*spool);
      return std::unexpected(w.error());
    }
    // Classification reads the output text, so it has to come before the text is released below.
    auto slot = internal::sealCompleteCapture(*spool, classifyOutput(outcome.outputText));
    if (!slot) return std::unexpected(slot.error());
    // Spools already held must be released before the captures are overwritten, or nothing would
    // refer to them any more.
    tools::releaseCaptureSpools(outcome.captures);
    outcome.captures = {};
    if (!tools::attachCapture(outcome.captures, std::move(*slot))) return std::unexpected(Error::OutOfMemory);
    outcome.kind = tools::OutcomeKind::SealedCapture;
    // Swapping with an empty string gives the buffer back at once; clear() may keep the capacity
    // of a very large output.
    std::string().swap(outcome.outputText);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void freeToolOutcome(tools::ToolOutcome& outcome) noexcept {
  tools::releaseCaptureSpools(outcome.captures);
  outcome.artifact.reset();
  std::string().swap(outcome.outputText);
}

// ---- The budgeted source ----

tools::ToolDescription BudgetedToolSource::describeTool(std::string_view name) { return inner_.describeTool(name); }

std::optional<std::string> BudgetedToolSource::toolNameAt(std::size_t index) { return inner_.toolNameAt(index); }

std::expected<tools::ToolOutcome, Error> BudgetedToolSource::invokeTool(tools::ToolContext& context,
                                                                        std::string_view name,
                                                                        std::string_view input) {
  const tools::ToolDescription traits = inner_.describeTool(name);
  const bool engineTool = traits.found && traits.provenance == 2;
  const std::uint8_t payloadClass = engineTool ? kPayloadEngineToolCall : kPayloadToolCall;
  const PayloadBudget& budget = account_.budget();
  const std::uint64_t allowance = engineTool ? budget.engineToolReserve : budget.toolReserve;

  const std::uint64_t callBytes = std::uint64_t{name.size()} + std::uint64_t{input.size()};
  // Compares against the maximum less the extra bytes, so the sum passed to the reservation below
  // cannot wrap to a small number.
  if (callBytes > std::numeric_limits<std::uint64_t>::max() - kToolReservationExtraBytes) {
    return makeMarkerResult(kToolBudgetExhaustedMarker);
  }
  auto reservation = reservePayload(account_, payloadClass, callBytes + kToolReservationExtraBytes);
  if (!reservation) return makeMarkerResult(kToolBudgetExhaustedMarker);

  // From here the tool may have had effects, so later failures to keep its result use the payload
  // limit marker, not the budget exhausted one.
  auto result = inner_.invokeTool(context, name, input);
  if (!result) {
    releasePayload(*reservation);
    return std::unexpected(result.error());
  }
  tools::ToolOutcome& outcome = *result;

  std::uint64_t checked = 0;
  std::uint64_t committed = 0;
  switch (outcome.hostOutcome) {
    case tools::HostOutcome::HostFatal:
      releasePayload(*reservation);
      return result;
    case tools::HostOutcome::HostFailed:
    case tools::HostOutcome::HostRejected:
      // Error texts are charged at full length and never spooled, whatever the allowance: 100
      // bytes are checked as 100 and committed as 132.
      checked = outcome.outputText.size();
      committed = checked + kToolResultCommitExtraBytes;
      break;
    case tools::HostOutcome::Ok: {
      const bool plain = outcome.kind == tools::OutcomeKind::PlainText;
      const bool image = plain && providers::recogniseImageResult(outcome.outputText).has_value();
      if (image) {
        // The two figures differ for images: a block of 1,000,000 bytes is checked as 6,400 but
        // committed as 1,000,032. The break also keeps images away from the spooling below.
        checked = kImageResultCheckedBytes;
        committed = outcome.outputText.size() + kToolResultCommitExtraBytes;
        break;
      }
      // An output exactly as long as the allowance stays inline. Outcomes that are already
      // captures or artifacts are not sealed again.
      if (plain && toolOutcomeBytes(outcome) > allowance) {
        // Taken now because the failure path frees the outcome before reporting this size to the
        // account.
        const std::uint64_t size = toolOutcomeBytes(outcome);
        if (auto sealed = sealOutputAsArtifact(outcome, context.artifactStoreRoot); !sealed) {
          freeToolOutcome(outcome);
          // Running out of memory is returned as an error with a plain release; other sealing
          // failures are recorded as a violation and answered with a marker.
          if (sealed.error() == Error::OutOfMemory) {
            releasePayload(*reservation);
            return std::unexpected(Error::OutOfMemory);
          }
          releasePayloadWithViolation(*reservation, size);
          return makeMarkerResult(kToolPayloadLimitMarker);
        }
      }
      // If the output was just sealed, its kind has changed, so this yields the short projection's
      // length and not the original size.
      auto bytes = transcriptTextBytes(outcome);
      if (!bytes) {
        releasePayload(*reservation);
        freeToolOutcome(outcome);
        return std::unexpected(bytes.error());
      }
      checked = *bytes;
      committed = checked + kToolResultCommitExtraBytes;
      break;
    }
  }

  if (auto done = commitPayload(*reservation, commitMode_, checked, committed); !done) {
    freeToolOutcome(outcome);
    return makeMarkerResult(kToolPayloadLimitMarker);
  }
  return result;
}

}  // namespace engine::core
