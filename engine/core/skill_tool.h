// The Skill tool: the one extra tool a facade Run offers when the Session has a bound Skill
// catalog with at least one Skill the model may call. Its layer (SkillToolLayer) is a ToolSource
// stacked over the Run's other layers: it lists "Skill" after its parent's names, describes it as
// an engine tool (origin 2, effect read), runs it, and hands every other name to the parent.
//
// A call of "Skill" ({"name": invocation name, "values": [strings]}):
//   1. the input: at most 1,048,576 bytes (ResourceLimit), UTF-8 and JSON (InvalidArguments), an
//      object of "name" (a non-empty string) and optionally "values" (at most 64 strings) and
//      nothing else (InvalidArguments);
//   2. resolution against the Session's catalog (skill_resolution.h), model-initiated: a name of
//      no entry is SkillNotFound, a Skill the model may not call PolicyViolation;
//   3. activation (skill_activation.h) with the layer's current restriction as the parent of its
//      permission overlay;
//   4. inline Skill: the output "# Skill: " + display name + "\n\n" + the rendered body; the
//      activation lives until the Run ends and its overlay becomes the current restriction, so
//      the layer's gates (run_tool_gates.h) decide every later call and offer of the Run by it; a
//      second inline Skill narrows further;
//   5. forked Skill: AgentDepthExceeded at depth 3 (the fourth level); otherwise a child agent
//      (runForkedSkillChild) whose one first message is the rendered body, with a Skill layer one
//      level deeper, gated by the activation's overlay; the output "# Skill: " + display name +
//      " (forked)\n\n" + what the child answered after its last tool call. The child's notices
//      reach the host filtered: only text chunks, usage, line ends and tool decisions.
// Errors of a call are tool errors for the model. A forked child that failed while the Run's
// abort flag was raised answers as a fatal host outcome with no output.
//
// The description lists, in catalog order, each Skill the model may call as "- " + invocation
// name + ": " + its description and when-to-use words joined by single spaces (cut at 1,533
// bytes with "…" when 1,537 bytes or longer). When exactly one listed Skill is required-first,
// the definition carries the loop's required-first route {"name", that invocation name}.
//
// One layer per Run (or per child level); calls come one at a time (an engine tool is never run
// in parallel), so the layer keeps no lock. The child output collector is locked: its child's
// notices arrive from the child's loop while the caller waits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/policy_snapshot.h"
#include "engine/core/run_tool_gates.h"
#include "engine/core/session.h"
#include "engine/core/skill_activation.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/tool_schema.h"
#include "engine/run/run_outcome.h"
#include "engine/run/run_status.h"
#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::core {

inline constexpr std::string_view kSkillToolName = "Skill";
// The deepest layer that may still run a forked Skill is depth 2.
inline constexpr std::uint8_t kSkillForkDepthLimit = 3;
// A summary this long or longer is cut.
inline constexpr std::size_t kSkillSummaryCutAt = 1537;
inline constexpr std::size_t kSkillSummaryKeep = 1533;

// "# Skill: " + name + (" (forked)" when forked) + "\n\n" + body.
[[nodiscard]] std::string formatSkillHeader(std::string_view name, std::string_view body, bool forked);

// The Skill tool's description for this catalog and policy (see the top of this file).
[[nodiscard]] std::string buildSkillToolDescription(const skills::SkillCatalog& catalog,
                                                    const skills::ResolvedSkillPolicy* policy, bool decisionsApply);

// The invocation name of the one listed Skill that is required-first; none when none or several
// are (or when decisions apply and the policy does not fit the catalog).
[[nodiscard]] std::optional<std::string_view> requiredFirstSkill(const skills::SkillCatalog& catalog,
                                                                 const skills::ResolvedSkillPolicy* policy,
                                                                 bool decisionsApply);

// ---- The child output collector ----

// The notice sink of a forked Skill's child (its UserMessageQueue): it collects the text of the
// child's model responses after its last tool call, and passes each notice on to the host
// through the Session's event route: all of them, or with `filtered` only the kinds 0, 10, 20
// and 36. A lack of memory is kept as a sticky OutOfMemory; nothing is collected after it.
class ChildOutputCollector {
 public:
  ChildOutputCollector(::Session& session, bool filtered) noexcept : session_(session), filtered_(filtered) {}
  ChildOutputCollector(const ChildOutputCollector&) = delete;
  ChildOutputCollector& operator=(const ChildOutputCollector&) = delete;

  // A queue whose reportStatus is this collector and whose poll never yields a message.
  [[nodiscard]] run::UserMessageQueue queue() noexcept;
  void collect(const run::RunStatusNotice& notice);
  // The collected output, or the sticky error.
  [[nodiscard]] std::expected<std::string, Error> takeOutput();

 private:
  struct OpenCall {
    std::string id;
    std::string name;
    std::string input;
  };

  ::Session& session_;
  const bool filtered_;
  std::mutex lock_;
  std::string current_;
  std::string collected_;
  std::vector<OpenCall> open_;
  std::optional<Error> sticky_;
};

// ---- Forked children ----

// What a forked Skill's child runs with.
struct ForkedChildRequest {
  ::Session* session = nullptr;
  // The rendered body: the child's one first message.
  std::string_view body;
  // The activation's overlay: the child's tool scope.
  PolicySnapshot* overlay = nullptr;
  std::uint32_t maxTurns = 1;
  // The depth of the child's own Skill layer (the caller's + 1).
  std::uint8_t depth = 1;
  // Filter the child's notices (a model-called Skill) or pass them all (a Skill Run).
  bool filterNotices = false;
  std::uint64_t runId = 0;
  // A Skill Run's child: the Session's tool-observation journal (when it keeps one) records the
  // child with its prompt's manifest, which is also published to the host, and is closed with the
  // child's stop reason or error name.
  bool journal = false;
  // The knowledge-graph transport the child derives its own from: the calling run's, or for a
  // Skill Run's child the Session's. Null: the child has no knowledge graph.
  const tools::KgTransport* parentKgTransport = nullptr;
};

struct ForkedChildResult {
  run::StopReason stopReason = run::StopReason::EndTurn;
  std::uint32_t turns = 0;
  std::string output;  // what the collector took
};

// Runs the child agent (RunJournalFailed when its journal cannot be opened, or closed after a
// clean end):
// its system prompt (the subagent and environment kernel sections with the
// Session's prompt profile merged in), the Session's provider, the Session's tools with a Skill
// layer of the request's depth when the catalog offers one, the Session's permission callbacks,
// the overlay's gate, the core's abort flag and the request's turn limit. The child's error, or
// the collector's sticky error.
[[nodiscard]] std::expected<ForkedChildResult, Error> runForkedSkillChild(const ForkedChildRequest& request);

// ---- The layer ----

class SkillToolLayer final : public tools::ToolSource {
 public:
  SkillToolLayer(::Session& session, tools::ToolSource& parent, std::uint8_t depth, std::uint32_t maxTurns,
                 std::uint64_t runId);
  ~SkillToolLayer() override;
  SkillToolLayer(const SkillToolLayer&) = delete;
  SkillToolLayer& operator=(const SkillToolLayer&) = delete;

  [[nodiscard]] std::expected<tools::ToolOutcome, Error> invokeTool(tools::ToolContext& context,
                                                                    std::string_view name,
                                                                    std::string_view input) override;
  // "Skill": origin 2, effect 0, class 0, no table flag, found; other names the parent's answer
  // with the table flag cleared.
  [[nodiscard]] tools::ToolDescription describeTool(std::string_view name) override;
  // The parent's names, then "Skill".
  [[nodiscard]] std::optional<std::string> toolNameAt(std::size_t index) override;

  // The tool definition the Run offers (valid while the layer lives).
  [[nodiscard]] const providers::ToolDefinition& definition() const noexcept { return definition_; }
  // The same as a run entry, for a child's tool list.
  [[nodiscard]] tools::RunToolEntry runEntry() const;
  // The layer's gate, over `next` (which may be absent): skillToolGateB / skillToolGateA.
  [[nodiscard]] ToolGate gate(ToolGate next = {}) noexcept;
  // The restriction in force: the Session's policy snapshot, or the overlay of the Run's last
  // inline Skill.
  [[nodiscard]] PolicySnapshot* currentRestriction() const noexcept { return restriction_; }
  // Narrows the layer to `overlay` from the start (a forked child's layer). The overlay must
  // outlive the layer.
  [[nodiscard]] std::expected<void, Error> restrictTo(PolicySnapshot& overlay);

  // Releases every activation, last first; CoreError when one failed (the rest are released all
  // the same). Called once, at the Run's end.
  [[nodiscard]] std::expected<void, Error> release() noexcept;

  [[nodiscard]] std::uint8_t depth() const noexcept { return depth_; }
  // Whether the layer lists and runs "Skill" (else it only gates).
  [[nodiscard]] bool offered() const noexcept { return offered_; }

 private:
  friend std::expected<std::unique_ptr<SkillToolLayer>, Error> buildSkillToolLayer(
      ::Session&, tools::ToolSource&, std::uint8_t, std::uint32_t, std::uint64_t, std::span<const std::string_view>);

  [[nodiscard]] std::expected<tools::ToolOutcome, Error> runSkill(tools::ToolContext& context, std::string_view input);
  [[nodiscard]] std::expected<void, Error> narrowTo(PolicySnapshot& overlay);

  ::Session& session_;
  tools::ToolSource& parent_;
  std::size_t parentCount_ = 0;
  const std::uint8_t depth_;
  const std::uint32_t maxTurns_;
  const std::uint64_t runId_;
  std::string description_;
  std::optional<std::string> requiredFirst_;
  providers::SchemaObject schema_;
  std::vector<std::string_view> required_;
  providers::ToolDefinition definition_{};
  std::vector<std::unique_ptr<Activation>> activations_;
  PolicySnapshot* restriction_ = nullptr;
  // The gate's view of the restriction chain, innermost last.
  std::vector<std::unique_ptr<tools::SkillToolPolicy>> scopes_;
  std::vector<McpRestriction> mcpRestrictions_;
  SkillGateContext gateContext_{};
  // False for a child's layer over a catalog without a Skill the model may call: the layer then
  // only gates, and lists no "Skill".
  bool offered_ = true;
  bool released_ = false;
};

// The Run's Skill layer over `parent`, at `depth`, its description built from the Session's
// catalog and policy: DuplicateToolName when `runToolNames` already hold a tool named "Skill";
// OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<SkillToolLayer>, Error> buildSkillToolLayer(
    ::Session& session, tools::ToolSource& parent, std::uint8_t depth, std::uint32_t maxTurns, std::uint64_t runId,
    std::span<const std::string_view> runToolNames);

// Whether the Session's Runs offer the Skill tool: a bound catalog with a Skill the model may call.
[[nodiscard]] bool sessionOffersSkillTool(const ::Session& session) noexcept;

}  // namespace engine::core
