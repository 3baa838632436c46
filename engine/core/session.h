// Sessions: one conversation with one model provider over one workspace, opened on a Runtime by
// createSession and closed by destroySession.
//
// createSession checks the host's three records (SessionConfig, SessionHostConfig,
// SessionCallbacks) in a fixed order, each refusal with its own status and text, copies what it
// keeps, and builds the Session: the Session core (below) with its tool host, a fresh 24-hex
// identity registered in the Runtime's tool registry, and the Session's own directory
// "<state root>/duvadavaz/sessions/<id>" (0700, parents made), where its artifact store and its
// Run journal live. The Session core holds a registry hold from then on, so destroyRuntime is
// refused with 3 "busy: RuntimeBusy" while a Session lives.
//
// The Session core has a state of its own (CoreState) that every operation touching the
// conversation claims under the core lock; abortRun moves a running Run to "abort requested"
// from any thread, and teardown is the claim that never comes back.
//
// A Skill catalog given with its policy is bound with the Session's own reference (the catalog
// must come from this Runtime and have been queried for this workspace).
//
// The host's checkpoint budget (or the defaults) is checked and kept, and the new Session's
// image must fit it (session_checkpoint.h).
//
// The Session owns a knowledge-graph transport (engine/kg/kg_session.h: the daemon settings
// under the state root read once, else the command line with the default store); each Run
// resolves its own from it and readies its store before its first model request.
//
// Not yet: MCP selections given at creation answer 7 "DuvadAvaz error: NotImplemented" (an MCP
// selection without the Runtime's MCP manager is refused with InvalidMcpBinding first).
//
// Linux: the credential lives in a SecretText (zeroed before it is freed), the one copy of the
// key in the engine: every provider of the Session borrows it (sessionProviderOptions), and
// the core outlives them all; the layout mode is the shell policy code, so shell policy 1 (code
// 0) refuses "Bash", "BashOutput" and "KillShell" with ShellToolDisabled.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/admission.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/grants.h"
#include "engine/core/payload_account.h"
#include "engine/core/host_round_trips.h"
#include "engine/core/policy_records.h"
#include "engine/core/policy_snapshot.h"
#include "engine/core/permission_rules.h"
#include "engine/tools/hooks/hook_runner.h"
#include "engine/core/prompt_profiles.h"
#include "engine/core/run_events.h"
#include "engine/core/tool_permission.h"
#include "engine/core/tool_registry.h"
#include "engine/kg/kg_transport.h"
#include "engine/providers/dialect.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transcript.h"
#include "engine/skills/skill_binding.h"
#include "engine/skills/skill_catalog_query.h"
#include "engine/tools/shell/shell_launcher.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"
#include "engine/tools/teams/team_services.h"
#include "engine/tools/interaction/cron_tools.h"
#include "engine/tools/interaction/cron_tools.h"

namespace engine::core {

// How every provider of a Session is made: it uses the core's credential where it stands and
// sends it in the header its family's protocol asks for, the header the application's
// connection test sends ("x-api-key" for the messages API).
inline providers::ProviderOptions sessionProviderOptions(std::uint8_t family) {
  return providers::ProviderOptions{.auth = providers::familyAuthSettings(providers::wireFamilyOf(family)),
                                    .borrowCredential = true};
}

struct RunPrompt;

// The Session core's state: a nibble, claimed under the core lock.
enum class CoreState : std::uint8_t {
  Idle = 0,
  Run = 1,
  AbortRequested = 2,
  Compacting = 3,
  CompactionCommitted = 4,
  SettingsUpdate = 5,
  SnapshotHold = 6,
  Failed = 7,
  Closed = 8,
};

inline constexpr std::uint64_t kSessionTextMaxBytes = 1048576;
inline constexpr std::uint64_t kSessionTextTotalMaxBytes = 4194304;
inline constexpr int kSessionIdAttempts = 8;
inline constexpr std::string_view kSessionDirectoryInfix = "/duvadavaz/sessions/";

// The conversation side of a Session: what the tools and the provider work with, and the Run
// state. It begins with the tool context the Session's tool calls run in.
struct SessionCore {
  tools::ToolContext toolContext{};
  // The Session's scheduled prompts (the cron tools); toolContext.cronStore points here.
  tools::CronJobStore cronJobs{};
  // What the Session's Runs last read of each file; toolContext.readState points here, so that
  // Write and Edit refuse a file the model never read or that changed since it read it.
  tools::ReadStateMap readState{};
  skills::WorkspaceLayout layout{};
  // The Session's tools in order, "ReadArtifact" among them; entries of the registry below.
  std::vector<const ToolRegistryEntry*> tools{};
  ToolRegistry* registry = nullptr;  // held (one registry hold) until teardown
  // The host's permission rules as compiled at creation; null for the empty rule set.
  std::unique_ptr<CompiledRuleSet> rules{};
  // The host's hook commands; every Run of the Session runs them at their events.
  tools::HookConfig hooks{};
  // The prompt profile entries (deep copies) the next Run's prompt applies.
  StoredPromptProfile promptProfile{};
  providers::SecretText credential{};
  std::string model{};
  std::optional<std::string> endpoint{};
  providers::ProviderHandle provider{};
  std::string identity{};             // 24 lower-case hex characters, registered in the registry
  std::string artifactDirectory{};    // the Session directory
  std::string runJournalDirectory{};  // the Session directory with journal mode 1, else empty
  std::uint8_t providerFamily = 0;    // 0 messages API, 1 OpenAI-style, 2 Gemini
  std::uint8_t wireMode = 0;          // 1: the OpenAI-style responses protocol
  std::uint8_t shellPolicy = 0;       // the shell policy code, also the layout mode
  std::uint8_t journalMode = 0;
  std::uint8_t imageInput = 0;        // the host's word: 0 the engine's own rule, 1 takes images, 2 takes none
  std::atomic<std::uint8_t> permissionMode{0};  // a mode index: 0, 1, 3, 4 or 5
  // The background shell jobs and their capture directory; made only when the Session offers
  // "Bash", "BashOutput" or "KillShell", and ended with the core.
  std::unique_ptr<tools::JobTable> shellJobs{};
  // The Session's background agent jobs (clients from the Session's provider settings) and
  // what the agent tools of its Runs reach; toolContext.subagentServices points at the latter.
  // The registry is closed first when the core is torn down, so no job thread outlives it.
  std::unique_ptr<tools::agents::AgentJobRegistry> agentJobs{};
  std::unique_ptr<tools::SubagentServices> subagents{};
  // What the agent tools take their background jobs' policy references from (the Session's
  // current snapshot); installed once the Session record exists.
  std::unique_ptr<tools::agents::PolicySnapshotHolder> policyHolder{};
  // The Session's knowledge-graph transport (kg_session.h); each Run resolves its own from it.
  std::unique_ptr<tools::KgTransport> kgTransport{};
  // The Session's lead context in teams (the state root as teams root, the Session's id, the
  // lead, no process teammates; teammates' clients from the Session's provider settings, the
  // request's model else the Session's) and what its Runs' tools reach of it;
  // toolContext.teamServices points at the latter. A team's registry is closed first when the
  // core is torn down, so no teammate thread outlives it; the team's files stay.
  std::unique_ptr<tools::teams::SwarmContext> swarm{};
  std::unique_ptr<tools::teams::SwarmTeamServices> teamServices{};

  // Run state, under `lock` unless said otherwise.
  std::mutex lock;
  std::condition_variable cancelsDone;  // woken when cancelCalls comes back to 0
  std::uint8_t state = 0;               // a CoreState
  std::uint64_t activeRunId = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t cancelCalls = 0;  // abort calls inside a provider's cancel operation
  std::atomic<std::uint8_t> abortFlag{0};
  std::atomic<std::uint8_t> abortCode{0};  // set once from 0: 2 reason 2, 5 reason 1, 6 a failed callback

  // Compaction state, under `lock`: the running compaction's id (0 when none), the largest id
  // ever admitted (a new one must be larger), the id of the last finished compaction, the
  // compaction's own abort flag and code (5: the host aborted), and the provider record the
  // running compaction sends through, which abortCompact cancels.
  std::uint64_t currentCompactId = 0;
  std::uint64_t highestCompactId = 0;
  std::uint64_t lastCompactId = 0;
  std::atomic<std::uint8_t> compactAbortFlag{0};
  std::atomic<std::uint8_t> compactAbortCode{0};
  std::optional<providers::ProviderRecord> compactProvider{};

  // The conversation the Session's Runs continue, under its own lock.
  providers::Transcript transcript{};
  // The active Run's bookkeeping, under `lock`: its first message is in the transcript; a host
  // tool failed fatally during it.
  bool firstMessageAppended = false;
  bool hostToolFatal = false;
  // Set when a host callback failed during the active Run; the Run then ends the core failed.
  std::atomic<bool> hostCallbackFailed{false};
  // The fingerprint of the prompt manifest published last; an equal manifest is not sent again.
  std::optional<Digest32> publishedManifest{};
  // The prompt of the last Run, reused by the next while its sections are unchanged.
  std::shared_ptr<const RunPrompt> lastPrompt{};
  // Why the provider failed when the last Run stopped with api_error, in words; empty when the
  // last Run ended otherwise. Written by the Run, read by the description, under `lock`.
  std::string lastProviderError{};
};

// A Session's checkpoint accounting, under the Session lock (its admission lock).
struct SessionCheckpoint {
  PayloadBudget budget{};          // copied at construction, checked then
  std::uint64_t generation = 0;    // of the last exported image
  std::uint64_t estimate = 0;      // the image size as last measured
  std::uint8_t state = 0;          // 0 within budget, 1 budget required, 2 exhausted, 3 payload limit
  std::uint64_t requiredBudget = 0;
  std::uint32_t settleKind = 0;    // what last settled the transcript: 1 Run, 2 compaction, 3 and 4 stopped Runs
  std::uint64_t settleId = 0;
};

// The claim rule, under the core lock: a cancel call in flight or a state from 1 to 6 gives
// SessionBusy, 7 or 8 InvalidSessionState; an idle core moves to `to`.
[[nodiscard]] std::expected<void, Error> claimSessionCore(SessionCore& core, CoreState to) noexcept;
// Gives a claim back: the core goes from `from` to idle (any other state stops the process).
void releaseSessionCore(SessionCore& core, CoreState from) noexcept;

// What a snapshot holder (checkpoint export, description, compaction) reads while it holds the
// core in state 6; it gives the hold back with releaseSessionCore(core, CoreState::SnapshotHold).
struct SessionSnapshotHold {
  SessionCore* core = nullptr;
  std::uint64_t lastRunId = 0;
  std::string_view model{};
  std::string_view identity{};
};

// The claim rule with state 6 as the goal; the core's texts stay put while it is held. A
// background shell job still running also gives SessionBusy (the claim is given back).
[[nodiscard]] std::expected<SessionSnapshotHold, Error> acquireSnapshotHold(SessionCore& core) noexcept;
// The jobs of `jobs` still running, counted under the table's lock.
[[nodiscard]] std::size_t countActiveWorkEntries(tools::JobTable& jobs) noexcept;

// Tears the core down: the claim rule (a failed core may be torn down too; closed gives
// InvalidSessionState), then the provider and the shell jobs (every one ended) go, then the
// identity and the registry hold, the credential is zeroed, and the core is freed.
// On a refusal the core is left as it was.
[[nodiscard]] std::expected<void, Error> teardownSessionState(std::unique_ptr<SessionCore>& core) noexcept;

inline constexpr std::size_t kSessionMaxAuthorityIssues = 4096;

// What a restore dropped, as the Session keeps it for its description: the issue with its own
// copy of the canonical name, and the issue's identity.
struct SessionAuthorityIssue {
  std::uint8_t subsystem = 0;  // 0 Skill, 1 permission, 2 MCP
  std::uint8_t reason = 0;
  std::array<std::uint8_t, 64> skillId{};
  Digest32 permissionRuleId{};
  Digest32 serverBindingId{};
  Digest32 authorityBinding{};
  std::string canonicalName;
  Digest32 issueId{};
};

// The Session's copy of a restore's issues: at most 4096 (else ResourceLimit), each checked and
// given its identity (one that fails its check is InvalidState); OutOfMemory.
[[nodiscard]] std::expected<std::vector<SessionAuthorityIssue>, Error> copyAuthorityIssues(
    std::span<const AuthorityIssue> issues) noexcept;

// The Session's Skill binding until the Session takes it over; released on every refusal.
struct PendingSkillBinding {
  skills::SkillBinding binding;
  skills::SkillCatalogRegistry* registry = nullptr;  // set while the binding holds a reference

  PendingSkillBinding() = default;
  PendingSkillBinding(const PendingSkillBinding&) = delete;
  PendingSkillBinding& operator=(const PendingSkillBinding&) = delete;
  ~PendingSkillBinding() { release(); }
  void release() noexcept {
    if (registry != nullptr) skills::releaseSkillBinding(binding, *registry);
    registry = nullptr;
  }
  void moveInto(skills::SkillBinding& target) noexcept {
    target = std::move(binding);
    binding.bound = false;
    binding.handle = nullptr;
    registry = nullptr;
  }
};

// What createSession and restoreSession hand to buildSession: the checked and copied host
// values. The texts are borrowed from the host's records (a restore's model from its decoded
// image) for the length of the call.
struct SessionBuildInput {
  std::uint8_t providerFamily = 0;
  std::uint8_t protocol = 0;
  std::uint8_t permissionMode = 0;  // a mode index
  std::uint8_t shellPolicy = 0;     // the shell policy code
  std::uint8_t journalMode = 0;
  std::uint8_t imageInput = 0;      // 0 the engine's own rule for the model, 1 takes images, 2 takes none
  std::string_view apiKey;
  std::string_view model;
  std::optional<std::string_view> endpoint;
  std::string workspaceRoot;  // absolute
  std::string workspaceHome;  // absolute; the root when none was given
  std::vector<std::string_view> toolNames;  // "ReadArtifact" among them
  std::unique_ptr<CompiledRuleSet> rules;
  tools::HookConfig hooks;
  StoredPromptProfile promptProfile;
  std::vector<std::uint8_t> promptProfileRecord;  // "R18PRMT"; empty for the empty profile
  PayloadBudget budget{};
  PendingSkillBinding skills;
  bool mcpSelection = false;                    // the host gave a selection record
  std::vector<mcp::McpSelectionItem> mcpItems;  // unpinned, as the host named them
  std::optional<mcp::SessionMcpSelection> selection;  // resolved before the build
};

// What a restore reconciled, which the build takes over in place of a new Session's state.
struct RestoredSessionState {
  std::string identity;  // the image's Session id
  std::string summary;
  std::vector<providers::TranscriptMessage> messages;  // from the start index on
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t checkpointGeneration = 0;
  std::uint32_t settleKind = 0;
  std::uint64_t settleId = 0;
  std::uint64_t imageBytes = 0;
  std::uint64_t grantGeneration = 0;  // also the policy generation
  std::vector<SessionGrant> grants;   // the kept ones, stamped with grantGeneration
  std::uint32_t invalidatedGrants = 0;
  bool policyChanged = false;
  std::uint8_t skillDisposition = 0;  // 0 not_bound, 1 restored, 2 narrowed, 3 unavailable, 4 changed
  std::uint32_t invalidatedSkills = 0;
  std::uint32_t invalidatedMcpBindings = 0;  // image tools left out before the resolution
  std::vector<AuthorityIssue> issues;        // names borrowed from the caller
};

// The dialect lookup of a Session's providers: the engine's own rule for the model, with the
// host's word on images (0 none, 1 takes images, 2 takes none) over it.
[[nodiscard]] providers::DialectLookup sessionDialectLookup(std::uint8_t imageInput) noexcept;

// createSession's host steps 6 to 19 (restoreSession's too, with `model` null: no model text,
// no prompt profile, "api_key and workspace_root are required"): each refusal writes its status
// and text and is returned; `input` holds the copies on success.
[[nodiscard]] std::expected<void, AbiStatus> prepareSessionBuildInput(Runtime& runtime, const SessionHostConfig& host,
                                                                      const AbiText* model,
                                                                      const PromptProfileV1* promptProfile,
                                                                      SessionBuildInput& input,
                                                                      AbiBuffer* out_error) noexcept;

// Builds the Session from `input` (and `restored` for a restore: its identity, which no open
// Session may hold, else SessionAlreadyOpen; its conversation, ids, grants and issues), or
// leaves nothing behind. Takes over the input's Skill binding, selection, rules and profile.
// ResourceLimit for a restored image or a new Session's image past the budget total;
// InvalidRestoredState for an identity of 24 "0"; the tool host's errors.
[[nodiscard]] std::expected<::Session*, Error> buildSession(Runtime& runtime, SessionBuildInput& input,
                                                            const SessionCallbacks& callbacks,
                                                            RestoredSessionState* restored);

// A provider dialect a plugin composition offers for the model ids that begin with `prefix`.
struct ModelProfile {
  std::string prefix;
  providers::DialectTable table{};
  std::uint8_t family = 0;  // the provider family, low 2 bits
};

// The dialect a Session's provider uses for (kind, model id): of the profiles of the provider
// family (the low 2 bits of `kind`) whose prefix begins the model id (ASCII letters compared
// without case, an empty prefix matching every id), the longest, the first of equally long ones;
// with none, the provider client's own choice. `profiles` are in the composition's order.
[[nodiscard]] providers::DialectTable lookupModelProfile(std::span<const ModelProfile> profiles, std::uint8_t kind,
                                                         std::string_view modelId) noexcept;

// Frees what the Session record owns once its core is torn down (the policy snapshot reference,
// the Skill binding's catalog reference, the MCP selection, the authority issues, the grants),
// then the record itself.
void releaseSessionBindings(::Session* session, Runtime& runtime) noexcept;

// Under the Session lock: an idle call state becomes closing (true); any other is left (false).
// What takes back a Session it has just built but cannot hand out begins with it.
[[nodiscard]] bool tryBeginClose(::Session& session) noexcept;

// Test seam: replaces the Session identity generator (null restores it).
using SessionIdGenerator = std::string (*)();
void setSessionIdGeneratorForTesting(SessionIdGenerator generator) noexcept;

// The entries.
AbiStatus createSession(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                        Session** out_session, AbiBuffer* out_error) noexcept;
AbiStatus destroySession(Session* session, AbiBuffer* out_error) noexcept;
AbiStatus abortRun(Session* session, std::uint64_t run_id, std::uint32_t abort_reason, AbiBuffer* out_error) noexcept;

}  // namespace engine::core

// The object behind the header's opaque Session handle: one allocation, made by createSession and
// freed by destroySession.
struct Session {
  Runtime* runtime = nullptr;
  engine::core::SessionAdmission admission{};
  SessionCallbacks callbacks{};
  std::unique_ptr<engine::core::SessionCore> core{};
  // Bound when the host gave a catalog; its reference keeps the catalog alive until teardown.
  engine::skills::SkillBinding skills{};
  std::vector<std::uint8_t> promptProfileRecord{};  // "R18PRMT"; empty for the empty profile
  // The tools the model sees, in order (the Session's tools; MCP tools will follow them).
  std::vector<std::string> visibleToolNames{};
  // Over the mode, the three rule lists, {workspace root, home, layout mode} and the visible tools.
  engine::core::Digest32 policyFingerprint{};
  engine::core::PolicySnapshot* policySnapshot = nullptr;  // one reference, dropped at teardown
  // Guards the pointer above wherever another thread may read it (session_policy.h).
  std::mutex policyLock;
  std::uint64_t policyGeneration = 1;
  engine::core::SessionGrantSet grants{1};
  // The MCP tools the Session may call (none until a selection is set), and how many MCP
  // bindings selection changes have invalidated (saturating), with the mark set once it is not 0.
  std::optional<engine::mcp::SessionMcpSelection> mcpSelection{};
  std::uint32_t invalidatedMcpBindings = 0;
  bool mcpBindingsInvalidated = false;
  engine::core::SessionCheckpoint checkpoint{};
  std::vector<engine::core::SessionAuthorityIssue> authorityIssues{};  // none for a new Session
  // Built by restoreSession; what its reconciliation dropped, and the mark that makes the
  // Session's health "degraded" (all clear for a new Session).
  bool restored = false;
  std::uint32_t invalidatedSkills = 0;
  std::uint32_t invalidatedGrants = 0;
  bool restoreInvalidated = false;
  // The permission hook's pending ask and provenance, the callback status and request sequence
  // (tool_permission.h), and the route of the Run's notices to the host (host_round_trips.h).
  engine::core::SessionPermissionState permission{};
  engine::core::HostEventRoute events{};
  // The run-state record, the callback status and the lock that keeps events in order.
  engine::core::RunEventState runEvents{};
};
