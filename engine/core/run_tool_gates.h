// The tool wiring of a facade Run: its tool gate (which tools the model is offered, which calls
// may run) and the checkpoint-budgeted tool source, the outermost tool layer, which keeps every
// tool call within the Run's checkpoint payload account.
//
// Gates: the Session core's registered gates run as an AND-chain in list order, the first refusal
// ending it; a Run gate of its own is asked only once the chain allowed. An absent gate allows
// everything. Refusals are answers, not errors: the executor hides the tool or refuses the call.
//
// The budgeted source, per call (budgetedToolInvoke):
//   1. class 2 for a tool its inner layer describes as an engine tool (origin 2), else 1; the
//      class's reserve (tool_reserve, engine_tool_reserve) is also the largest output kept inline;
//   2. name length + input length + 64 bytes reserved; a refusal (or an overflow) never runs the
//      tool: the call fails with the marker {"duvadavaz":"checkpoint_budget_exhausted"} as its
//      detail, and the account's state tells the Run driver to stop;
//   3. the inner call; its error gives the reservation back;
//   4. a fatal host outcome gives it back too; a plain text output (not an image block) above the
//      allowance is moved into a sealed spool under the call's artifact store root; an image block
//      is checked as 6,400 bytes; everything else by the text it will occupy in the transcript;
//   5. the commit (durable or transient) into the Run's account; a refused commit, or an output
//      that could not be spooled, gives {"duvadavaz":"checkpoint_payload_resource_limit",
//      "side_effect":"indeterminate"}: the tool ran, its result could not be kept.
// Whatever the path, the reservation is committed or given back before the call returns.
//
// Threads: the executor may call the source from parallel tool threads; the account locks itself
// and the gates read only what does not change during the Run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/payload_account.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::core {

// ---- Gates ----

using ToolGateVisibleFn = bool (*)(void* context, std::string_view name);
using ToolGateCallFn = bool (*)(void* context, std::string_view name, std::string_view input);

// One registered gate, or a Run's own gate (absent when neither check is set).
struct ToolGate {
  void* context = nullptr;
  ToolGateVisibleFn visible = nullptr;
  ToolGateCallFn call = nullptr;

  [[nodiscard]] bool present() const noexcept { return visible != nullptr || call != nullptr; }
};

// The registered chain: an empty list allows; each gate's check in list order, the first refusal
// refuses. A gate without the asked check allows.
[[nodiscard]] bool andGateChain(std::span<const ToolGate> gates, std::string_view name,
                                std::string_view input) noexcept;
[[nodiscard]] bool andGateChainVisible(std::span<const ToolGate> gates, std::string_view name) noexcept;

// The gate of a Run as the executor asks it (ToolContext::executionPolicy): the registered chain,
// then, only when it allowed, the Run gate. Both must outlive it.
class RunToolGate final : public tools::ExecutionPolicy {
 public:
  RunToolGate(std::span<const ToolGate> registered, ToolGate runGate) noexcept
      : registered_(registered), runGate_(runGate) {}

  [[nodiscard]] bool allowsToolName(std::string_view name) override;
  [[nodiscard]] bool allowsToolCall(std::string_view name, std::string_view input) override;

 private:
  std::span<const ToolGate> registered_;
  ToolGate runGate_;
};

// The gate a Run installs: null when there are no registered gates and no Run gate (the executor
// then allows everything); otherwise `storage` is filled and returned.
[[nodiscard]] tools::ExecutionPolicy* composeRunToolGate(std::optional<RunToolGate>& storage,
                                                         std::span<const ToolGate> registered,
                                                         ToolGate runGate) noexcept;

// An MCP tool's names as a restriction pattern sees them.
struct McpToolNames {
  std::string_view server;
  std::string_view tool;  // the tool's own name on the server
};

// True when any pattern matches, in order. A pattern is "mcp__" then R: R without "__" names a
// server (every tool of it); S "__" "*" every tool of server S; S "__" T tool T of server S (T may
// hold "__" itself). Shorter than 6 bytes, another prefix or an empty T: no match. Byte for byte.
[[nodiscard]] bool matchMcpToolPatterns(std::span<const std::string_view> patterns,
                                        const McpToolNames& tool) noexcept;

// ---- The Skill layer's gates ----

// One MCP tool the Run binds, as the Skill layer's gates find it: the name the model uses and the
// names a restriction pattern reads.
struct McpGateBinding {
  std::string_view exposedName;
  McpToolNames names;
};

// What one inline Skill call adds for the Run's MCP tools: its allowed-tools rules as allow
// patterns, its disallowed-tools rules as deny patterns.
struct McpRestriction {
  std::vector<std::string_view> allow;
  std::vector<std::string_view> deny;
};

// The context of skillToolGateA / skillToolGateB, owned by the Skill tool layer. The restriction
// is the active Skill's tool scope (its allowed names and rules, then its parents'); null leaves
// every non-MCP tool to the next gate. The layer changes it only between tool calls (a Skill
// call never runs beside another call), so the gates read it without a lock.
struct SkillGateContext {
  const tools::SkillToolPolicy* restriction = nullptr;
  std::span<const McpGateBinding> mcpBindings{};
  std::span<const McpRestriction> mcpRestrictions{};
  ToolGate next{};
};

// The call check: "Skill" is decided by the restriction alone (its Skill rules at every level);
// a bound MCP tool must pass every MCP restriction (a non-empty allow list must match, no deny
// pattern may); any other tool must be in the restriction's allowed names and pass its rules at
// every level. Then the next gate, if any.
[[nodiscard]] bool skillToolGateA(void* context, std::string_view name, std::string_view input) noexcept;
// The visibility check: "Skill" is hidden by a whole-tool or MCP deny rule naming it at some
// level; a bound MCP tool as in the call check; any other tool is visible only when listed in
// the restriction's allowed names. Then the next gate, if any.
[[nodiscard]] bool skillToolGateB(void* context, std::string_view name) noexcept;

// Whether no level of the restriction hides the Skill tool: "Agent" deny rules are skipped, a
// "Skill" deny rule of kind whole-tool or MCP hides it, and so does an "mcp" deny rule that
// covers "Skill" with the input "{}".
[[nodiscard]] bool skillToolVisible(const tools::SkillToolPolicy& restriction) noexcept;

// ---- The checkpoint-budgeted tool source ----

// The texts of the two markers; a Run stopped by either leaves the same text as its last message.
inline constexpr std::string_view kToolBudgetExhaustedMarker = R"({"duvadavaz":"checkpoint_budget_exhausted"})";
inline constexpr std::string_view kToolPayloadLimitMarker =
    R"({"duvadavaz":"checkpoint_payload_resource_limit","side_effect":"indeterminate"})";
// What an image block is checked as, whatever its size.
inline constexpr std::uint64_t kImageResultCheckedBytes = 6400;
// Added to a call's name and input when it reserves; to a result when it commits.
inline constexpr std::uint64_t kToolReservationExtraBytes = 64;
inline constexpr std::uint64_t kToolResultCommitExtraBytes = 32;

class BudgetedToolSource final : public tools::ToolSource {
 public:
  // commitMode: kCommitDurable or kCommitTransient. The account and the inner source must outlive
  // the wrapper.
  BudgetedToolSource(PayloadAccount& account, tools::ToolSource& inner, std::uint8_t commitMode) noexcept
      : account_(account), inner_(inner), commitMode_(commitMode) {}

  // budgetedToolInvoke.
  [[nodiscard]] std::expected<tools::ToolOutcome, Error> invokeTool(tools::ToolContext& context,
                                                                    std::string_view name,
                                                                    std::string_view input) override;
  // Forwarded unchanged, so the executor sees the same tools as without the wrapper.
  [[nodiscard]] tools::ToolDescription describeTool(std::string_view name) override;
  [[nodiscard]] std::optional<std::string> toolNameAt(std::size_t index) override;

 private:
  PayloadAccount& account_;
  tools::ToolSource& inner_;
  std::uint8_t commitMode_;
};

// A failed call whose detail is `marker` (host outcome HostFailed). OutOfMemory.
[[nodiscard]] std::expected<tools::ToolOutcome, Error> makeMarkerResult(std::string_view marker) noexcept;

// The output text's length, or the sealed capture's size for an artifact outcome.
[[nodiscard]] std::uint64_t toolOutcomeBytes(const tools::ToolOutcome& outcome) noexcept;

// The length of the text the result will occupy in the transcript: a plain or error text as it
// stands, a sealed capture or stored artifact as its projection record.
[[nodiscard]] std::expected<std::uint64_t, Error> transcriptTextBytes(const tools::ToolOutcome& outcome) noexcept;

// Moves a plain output into a sealed spool under `spoolRoot`: written whole, sealed, classified (1
// a whole JSON document, 0 UTF-8 text without control bytes but tab, line feed and carriage
// return, else 2); the outcome becomes a sealed capture carrying it and loses its text. The
// spool's errors (OutOfMemory among them); on failure the outcome is unchanged.
[[nodiscard]] std::expected<void, Error> sealOutputAsArtifact(tools::ToolOutcome& outcome,
                                                              std::string_view spoolRoot) noexcept;

// Frees what an outcome owns: its text and any spool files not yet published.
void freeToolOutcome(tools::ToolOutcome& outcome) noexcept;

}  // namespace engine::core
