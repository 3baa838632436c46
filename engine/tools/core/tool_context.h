// The ToolContext: everything a tool handler and the tool executor can reach during a run.
//
// One context lives for a run; it is built by the turn loop or the run driver. The executor
// gives every call its own copy (fresh error-detail and pending-request slots, the call id, the
// call's working directory, its change set and target-observation record) and handlers see
// only that copy. A handler must not keep the copy, or anything it points at that belongs to
// the call, after it returns.
//
// The session core begins with this record: the facade and the file tools read the members of
// the "session core" block. Pointers are borrowed; a null pointer means the service is absent.
// Callback slots are std::function values, empty when not installed.
//
// Threads: parallel batches run several calls at once, each on its own copy. Every shared
// service reached from here (job table, artifact store, task list, knowledge-graph client,
// mutation cache, policy, gate, observers, tool source) carries its own lock and its callbacks
// must be safe to call from several threads.
//
// Types owned by other parts of the engine are only declared here; their headers define them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/abort_flag.h"
#include "engine/support/child_process.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::providers {
struct ProviderRecord;
struct ProviderHandle;
}  // namespace engine::providers

namespace engine::lsp {
class LspManager;
}  // namespace engine::lsp

namespace engine::mcp {
struct McpSession;
}  // namespace engine::mcp

namespace engine::run {
struct HostSeenLedger;
}  // namespace engine::run

namespace engine::context {
class SystemOneClient;
}  // namespace engine::context

namespace engine::journal {
struct ToolObservationRecord;
}  // namespace engine::journal

namespace engine::tools {

// Owned by the file-change code: one reported change and the per-call set that collects them.
struct FileChangeReport;
struct ChangeSet;
// Owned by the executor: the dispatch observation record handed to the observers.
struct ObservationRecord;
// Owned by the artifact store.
class ArtifactStore;
// Owned by the shell tools: the session's jobs with their capture files; the sandbox settings.
class JobTable;
struct SandboxSettings;
// Owned by the interaction tools: the Session's scheduled prompts (CronCreate and its kin).
class CronJobStore;
// Owned by ReadArtifact: the run's artifact-read counters.
struct ArtifactReadCounters;
// Owned by the file mutation records: the shared before/after cache and a call's record.
class RecentMutationCache;
struct FileMutationRecord;
// Owned by the task list code and the task evidence code: the in-session task list and the
// evidence store.
class SessionTaskList;
struct TaskEvidenceStore;
// Services of subsystems that are not built yet.
class KgTransport;
class SubagentServices;
class TeamServices;
class TaskServices;
class McpManager;
struct WorktreeState;
class ReadStateMap;
class FileChangeStore;
struct PermissionContext;
struct PermissionRuleSource;
struct MatchContext;
struct InFlightToolCalls;
// Owned by the executor: a call's input and its one decode (tool_input.h).
class ToolInput;

// A request a handler leaves when it fails with UiPending (for example a question for the
// user); the executor hands it back as a pending result.
struct PendingRequest {
  std::string kind;
  std::string payload;
  bool present = false;
};

// Where a file tool reports each change it made. The executor points it at the call's
// ChangeSet (the report operation is the change set's addFileChange).
struct FileChangeSink {
  void* context = nullptr;
  void (*report)(void* context, const FileChangeReport& change) = nullptr;

  [[nodiscard]] bool present() const noexcept { return report != nullptr; }
};

// The session host's working-directory interface.
class WorkingDirectoryProvider {
 public:
  virtual ~WorkingDirectoryProvider() = default;
  // A tool name that ToolSearch returned.
  virtual void noteSearchedToolName(std::string_view name) = 0;
  // Records that the Session now works in the worktree. HostCapabilityUnavailable: the host
  // cannot keep worktree state; any other error is the host's own.
  [[nodiscard]] virtual std::expected<void, Error> enterWorktreeState(
      std::string_view worktreePath) = 0;
  virtual void leaveWorktreeState() = 0;
  // The working directory for the next call; empty keeps the context's own.
  [[nodiscard]] virtual std::string workingDirectoryForNextCall() = 0;
};

// The project formal gate: project rules that may admit, rewrite or block a call before it is
// dispatched. Its decision logic belongs to whoever installs it.
enum class GateVerdict : std::uint8_t {
  Admit = 0,
  ExactEditSynthesis = 1,
  ExactEditAdmission = 2,
  Blocked = 3,
  FailedClosed = 4,
};

struct GateRequest {
  std::string_view callId;
  std::string_view canonicalName;
  std::string_view input;
  // The canonical name is Write, Edit or NotebookEdit.
  bool fileMutationTool = false;
  // The target's TargetState (0 not a file target, 1 missing, 2 regular file, 3 exists but
  // not a regular file, 4 could not be observed) and whether it lies inside the working
  // directory.
  std::uint8_t targetState = 0;
  bool targetInside = false;
  std::uint8_t agentDepth = 0;
  // The context's speculativePrefetch flag, inverted.
  bool authoritative = true;
};

struct GateDecision {
  GateVerdict verdict = GateVerdict::Admit;
  bool hint = false;
};

class ProjectFormalGate {
 public:
  virtual ~ProjectFormalGate() = default;
  [[nodiscard]] virtual GateDecision decide(const GateRequest& request) = 0;
  // The dispatch's finish record; false refuses it.
  [[nodiscard]] virtual bool finish(const ObservationRecord& record) = 0;
  // Withdraws the pre-state of an exact-edit admission; false when that failed.
  [[nodiscard]] virtual bool cancelPreState(const GateRequest& request) = 0;
};

// A receiver of dispatch observation records (the tool observation journal). Returns whether
// it accepted the record; a refusal withdraws the call.
class DispatchObserver {
 public:
  virtual ~DispatchObserver() = default;
  [[nodiscard]] virtual bool accept(const ObservationRecord& record) = 0;
};

// The identity of the host run a facade Session serves (five words).
struct HostRunIdentity {
  std::array<std::uint64_t, 5> words{};
  bool present = false;
};

// ---- The UI request gate: questions and permission requests a tool puts to the user ----

struct UiOption {
  std::string label;
  std::string description;
  std::string preview;
};

struct UiQuestion {
  std::string question;
  std::string header;
  std::vector<UiOption> options;
  // Bit 0: several options may be chosen.
  std::uint8_t multi = 0;
};

enum class UiRequestKind : std::uint8_t { AskQuestion = 0, Permission = 1, Unsupported = 2 };

// What a tool hands to the gate: the questions of an ask_question, or the call a permission
// request is about (its name as the model called it and its arguments text).
struct UiRequest {
  UiRequestKind kind = UiRequestKind::AskQuestion;
  std::vector<UiQuestion> questions;
  std::string_view toolName;
  std::string_view arguments;
};

inline constexpr std::uint8_t kUiAnswers = 0;
inline constexpr std::uint8_t kUiPermission = 1;
inline constexpr std::uint8_t kUiAllowed = 0;
inline constexpr std::uint8_t kUiDenied = 2;

// Filled when the gate answers: one text per question in question order (a multi-select
// question's choices joined with ", "), or the permission answer (allowed or denied).
struct UiResponse {
  std::uint8_t tag = kUiAnswers;
  std::vector<std::string> answers;
  std::uint8_t permission = kUiDenied;
};

inline constexpr std::uint8_t kUiAnswered = 0;
inline constexpr std::uint8_t kUiNoHost = 2;

// The gate's result: an engine error number (0 success) and, on success, whether the user
// answered or there is no host that could ask (the tool decides what that means).
struct UiResult {
  std::uint16_t error = 0;
  std::uint8_t outcome = kUiAnswered;

  friend bool operator==(const UiResult&, const UiResult&) = default;
};

// The gate: called with the session id the tool context carries; blocks until the host answers.
using UiRequestGate = std::function<UiResult(std::string_view sessionId, const UiRequest& request,
                                             UiResponse& response)>;

inline constexpr std::uint8_t kInFlightRunning = 1;

// The tool calls a Run has in flight, as a stack of frames (the innermost last), each a list of
// calls. A permission request finds its call's tool_use id here. Every access takes `lock`.
struct InFlightToolCall {
  std::string toolCallId;
  std::string toolName;
  std::string arguments;
  std::uint8_t state = kInFlightRunning;
};

struct InFlightToolCalls {
  std::mutex lock;
  std::vector<std::vector<InFlightToolCall>> frames;
};

// One of the Session's own MCP sessions, which the resource tools talk to.
struct McpSessionEntry {
  std::string serverName;
  mcp::McpSession* session = nullptr;
};

// The run's handle to the System-One side model, as the memory tools read it.
struct SystemOneHandle {
  context::SystemOneClient* client = nullptr;
  // Replaced by "~" in every text sent (when at least 2 bytes long).
  std::string maskingText;
  // Bit 0: advisory (the verdicts are shown to the model); clear: shadow (only recorded).
  std::uint8_t modeFlags = 0;
  // Bit 1: KgRemember asks the memory-relation judge.
  std::uint8_t decisionFlags = 0;
};

inline constexpr std::uint8_t kSystemOneAdvisory = 1u << 0;
inline constexpr std::uint8_t kSystemOneMemoryRelation = 1u << 1;

struct ToolContext {
  // ---- Call slots and services the executor sets or reads, in this order ----

  // Emptied before each call; a failing handler may leave its explanation here, which becomes
  // the error envelope's detail. May be null outside the executor.
  std::string* errorDetail = nullptr;
  // Cleared before each call; filled by a handler that fails with UiPending.
  PendingRequest* pendingRequest = nullptr;
  // The run's provider (WebSearch falls back to it; Task and Agent read it).
  const providers::ProviderRecord* runProvider = nullptr;
  // Makes a provider for a child request or child run; empty when absent. Parallel
  // eligibility asks whether it is installed.
  std::function<std::expected<providers::ProviderHandle, Error>()> childRunProviderFactory;
  // Tools registered for this run beside the built-in table.
  const std::vector<DynamicToolEntry>* dynamicTools = nullptr;
  // The run host's registry; when present it replaces the built-in table and the dynamic
  // tools for this run.
  ToolSource* toolSource = nullptr;
  // Absent means every tool and call is allowed.
  ExecutionPolicy* executionPolicy = nullptr;
  WorkingDirectoryProvider* workingDirectoryProvider = nullptr;
  KgTransport* kgTransport = nullptr;
  // The run's host seen ledger of governed lexical plans, made by the turn loop for each run;
  // null: plan-carrying KgRecall calls are refused.
  run::HostSeenLedger* hostSeenLedger = nullptr;
  // File, shell and worktree handlers resolve relative paths against it.
  std::string workingDirectory;
  FileChangeSink fileChangeSink;
  TargetObservation* targetObservation = nullptr;
  // Null: no project rules in force. The asynchronous tools (Agent, Task, TeamCreate, Bash in
  // the background, Monitor) refuse their work while a gate is installed.
  ProjectFormalGate* projectFormalGate = nullptr;
  // The tool-use id of the call.
  std::string callId;
  // The call's input as the executor decoded it, the value the permission decision read too;
  // set for each call. A handler reads its members here rather than scanning the text again.
  const ToolInput* toolInput = nullptr;
  // Null: disabled.
  DispatchObserver* dispatchObserver = nullptr;
  DispatchObserver* boundaryObserver = nullptr;
  // The call is a speculative prefetch rather than an authoritative dispatch. Copied inverted
  // into gate requests and unchanged into observation records.
  bool speculativePrefetch = false;
  // The path-policy flag of tool path resolution: relative paths are resolved (joined to the
  // working directory). When clear, a relative result is still joined to the Session's
  // working directory, never to the process's.
  bool resolveRelativePaths = true;
  // Set by the executor when the gate admits a Write whose target is missing: Write then
  // creates the file exclusively.
  bool admittedNewFileWrite = false;
  // Set by the executor when the gate grants an exact-edit admission to an Edit.
  bool exactEditAdmitted = false;
  // 0 for the main agent, higher for subagents; copied into change records.
  std::uint8_t agentDepth = 0;

  // ---- Shell tools, budgets, artifacts ----

  JobTable* jobTable = nullptr;
  // The caller's owner key for its jobs.
  std::array<std::uint8_t, 24> ownerKey{};
  // The run's abort flag (bit 0), read with acquire ordering; may be null. Its address is also
  // the owner tag of the run's model requests.
  const support::AbortFlag* abortFlag = nullptr;
  // Why the run was aborted (an AbortReason number, 0 while it is not), stored before the
  // flag is raised, so a reader that sees the flag (acquire) sees the cause; may be null.
  const std::atomic<std::uint8_t>* abortCause = nullptr;
  const SandboxSettings* sandboxSettings = nullptr;
  // Per-result budget R in bytes and the turn budget T in bytes for this batch.
  std::size_t resultBudgetBytes = 0;
  std::size_t turnBudgetBytes = 0;
  ArtifactReadCounters* artifactReadCounters = nullptr;
  RecentMutationCache* mutationCache = nullptr;
  std::string mutationKey;
  FileMutationRecord* mutationRecord = nullptr;
  ArtifactStore* artifactStore = nullptr;
  // The root of the tool-result artifact store; empty means the run has none.
  std::string artifactStoreRoot;

  // ---- Subagents, teams, tasks, cron, MCP, worktrees ----

  SubagentServices* subagentServices = nullptr;
  TeamServices* teamServices = nullptr;
  TaskServices* taskServices = nullptr;
  // The in-session task list and the evidence recorded against it; reachable without the
  // knowledge-graph client.
  SessionTaskList* taskList = nullptr;
  TaskEvidenceStore* taskEvidence = nullptr;
  // The task tools: the directory of the node-id files ("kg_inbox", "kg_task_anchor",
  // "kg_root"; empty: none), the claimant name (empty: the claim identity stands for it), the
  // 24-character claim identity, and the notification called after a tool changed a task.
  std::string taskDirectory;
  std::string claimantName;
  std::array<char, 24> claimIdentity{};
  std::function<void()> taskChanged;
  // The run's System-One handle; null: no side-model judge (no run starter fills one yet).
  const SystemOneHandle* systemOne = nullptr;
  // Where a judge hands its system_one_decision record (the run's journal); empty: nowhere.
  std::function<void(const journal::ToolObservationRecord& record)> decisionRecordSink;
  // The Session's store of scheduled prompts; null: the cron tools are unavailable.
  CronJobStore* cronStore = nullptr;
  McpManager* mcpManager = nullptr;
  // The Session's MCP sessions in binding order; null when the Session has no MCP binding.
  const std::vector<McpSessionEntry>* mcpSessions = nullptr;
  WorktreeState* worktreeState = nullptr;
  // Changes the Session's working directory (EnterWorktree, ExitWorktree).
  std::function<void(std::string_view directory)> setWorkingDirectory;
  // Parallel eligibility of Task/Agent and of WebSearch.
  bool allowParallelAgents = false;
  bool allowParallelSearches = false;

  // ---- Session core: members the facade and the file tools read ----

  ReadStateMap* readState = nullptr;
  FileChangeStore* fileChangeStore = nullptr;
  std::string changeKey;
  // The Session's language-server manager; null: no outline, symbols or diagnostics.
  lsp::LspManager* lspManager = nullptr;
  PermissionContext* permissionContext = nullptr;
  // Notified of each file change a tool made.
  std::function<void(const FileChangeReport& change)> fileChangeObserver;
  // The home directory that "~" in a tool path stands for, and the workspace root.
  std::string homeDirectory;
  std::string workspaceRoot;
  std::string activeModelName;
  bool imageCapabilityDeclared = false;
  bool modelAcceptsImages = false;
  // Lists the image-capable models.
  std::function<std::vector<std::string>()> visionModelLister;
  // The provider's answer to the tool-result-images capability.
  bool providerToolResultImages = false;
  std::string memoryFolder;
  // Asked with a permission reason code; a non-zero high byte is its decision.
  std::function<std::uint16_t(std::uint8_t reason, std::string_view toolName,
                              std::string_view input)>
      hostPermissionHook;
  // The UI request gate of a facade Session (empty: nobody can be asked), and the session id
  // the tools hand to it.
  UiRequestGate uiRequest;
  std::string sessionId;
  const std::vector<PermissionRuleSource>* permissionRuleSources = nullptr;
  // 0 default, 1 accept_edits, 3 auto, 4 dont_ask, 5 bypass_permissions, 6 prompt, 7 bypass.
  const std::atomic<std::uint8_t>* permissionMode = nullptr;
  const MatchContext* ruleMatchContext = nullptr;
  const MatchContext* defaultMatchContext = nullptr;
  InFlightToolCalls* inFlightCalls = nullptr;
  HostRunIdentity hostRunIdentity;

  // ---- Progress reporters installed by the turn loop ----

  // Two identity words of the reporting call, found flag, query, result count.
  std::function<void(std::uint64_t, std::uint64_t, bool found, std::string_view query,
                     std::uint64_t count)>
      reportSearchProgress;
  // Called while a tool's child program runs, at most every 2000 ms, with the elapsed
  // milliseconds and the program's name; empty when none.
  support::ProgressFunction progress;
  // Forward an agent event record (status notices 13 and 14).
  std::function<void(std::string_view event)> forwardAgentEventA;
  std::function<void(std::string_view event)> forwardAgentEventB;

  [[nodiscard]] bool projectRulesInForce() const noexcept { return projectFormalGate != nullptr; }
};

}  // namespace engine::tools
