// Task creation with its Task Session: a new task is created together with its engine session.
//
// createTaskSession checks the installed execution configuration and the workspace against what
// the caller saw, reserves the workspace's recent order, opens a Task Session slot in the host
// (openSessionSlot: createSession with the application's session records) and fills a free
// TaskSlot bound to it. Every step taken is given back when a later one fails. The credential
// reaches the engine through a private copy that is zero-filled right after createSession.
//
// The session gets the MCP authority's held selection when MCP management is composed and the
// authority holds a non-empty one; the task records which of the three cases it met (mcpMode).
// When the engine has no refreshed catalog for the selection the authority is asked to refresh
// (renewMcpAuthority) and the session is made once more without one. A selection the host's MCP
// Runtime refuses before the engine call (refreshing, another runtime's, a catalog no longer
// published) fails the creation with that error.
//
// A request naming skills needs the workspace's loaded catalog, still the revision and selection
// the caller saw (CatalogLoading, CatalogUnavailable, StaleCatalog); a workspace whose catalog is
// loaded binds it to the new session at once, and a bind that is refused fails the creation with
// its error.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/models_document.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/setup_checks.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// Whether the user's model settings say the model takes images: any record of that id saying
// yes wins; unknown when none says either, or no settings are composed.
[[nodiscard]] models::TriState modelTakesImages(const TaskRuntime& runtime, std::string_view model) noexcept;
// The session's image input word for the engine: 0 the engine's own rule, 1 takes, 2 does not.
[[nodiscard]] std::uint8_t imageInputWord(models::TriState takes) noexcept;

// The prompt profile of every Task Session: the identity and subagent sections replaced.
[[nodiscard]] const PromptProfileV1& taskSessionPromptProfile() noexcept;

struct SessionRequest {
  std::string_view providerId;
  std::string_view baseUrl;
  std::string_view credential;
  ExecutionProtocol protocol = ExecutionProtocol::messages;
  std::string_view modelId;
  std::string_view workspaceRoot;
  std::string_view stateDirectory;  // empty: none
  std::uint8_t approvalMode = 0;    // 0 manual, 1 auto_review, 2 full_access
  bool noAsk = false;               // the session may not ask the user (scheduled runs)
  const McpSelectionV1* mcpSelection = nullptr;  // none: the session has no MCP tools
  // With a selection: the MCP Runtime it was made by and the catalog generation it was made
  // from, checked against the host's MCP Runtime before the engine is called.
  std::uint64_t mcpRuntimeIdentity = 0;
  std::uint64_t mcpCatalogGeneration = 0;
  std::uint8_t imageInput = 0;  // the model takes images: 0 as the engine knows it, 1 yes, 2 no
};

struct OpenedSession {
  TaskSessionSlot* slot = nullptr;
  std::uint64_t sessionId = 0;
};

// A Task Session slot record with its gate, from the host's allocator (null when out of memory).
[[nodiscard]] TaskSessionSlot* allocateTaskSessionSlot(SessionHost& host) noexcept;
// The engine's Host config of a Task Session for the request, with the credential's private copy
// and the built-in tool list given.
void fillTaskSessionHostConfig(SessionHostConfig& config, const SessionRequest& request, AbiText apiKey,
                               const AbiText* tools, std::size_t toolCount) noexcept;

// Whether the request's MCP selection may go to the engine, asked with the host locked: refused
// while the host's MCP Runtime is refreshing (McpRefreshInProgress), when the selection was made by
// another MCP Runtime or the host has none (McpCatalogBindingMismatch), and when the host has
// published no catalog or another one since (StaleMcpSelection). A request without one fits.
[[nodiscard]] std::expected<void, Error> checkMcpSelectionFits(SessionHost& host, const SessionRequest& request) noexcept;

// CoreCallFailed for a bad request or an engine refusal, InvalidCatalogQuery for a state
// directory that is no directory, RuntimeShuttingDown, SessionCapacity, SessionIdExhausted,
// McpNotRefreshed, OutOfMemory, and before the engine is called each refusal of
// checkMcpSelectionFits.
[[nodiscard]] std::expected<OpenedSession, Error> openSessionSlot(SessionHost& host, const SessionRequest& request) noexcept;

// The authority's refresh step after the engine refused its selection, then the workbench
// revision advances; nothing while the application stops.
void renewMcpAuthority(TaskRuntime& runtime) noexcept;

struct CreateTaskRequest {
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::uint64_t executionId = 0;
  std::uint64_t executionRevision = 0;
  // The workspace's skill catalog revision text and selection revision the caller saw; given
  // together (namesSkills) they must still be the loaded catalog's.
  bool namesSkills = false;
  std::string_view expectedCatalogRevision;
  std::uint64_t expectedSelectionRevision = 0;
  std::uint8_t approvalMode = 0;
  bool noAsk = false;
  // A model named for this task; it must still be the current selection (ModelSelectionChanged
  // otherwise). None: the task takes the current selection.
  ExplicitModelBinding model;
  // The model catalog generation of that model's source the caller saw; when given and the models
  // coordinator is composed, the source's catalog must still be at it (ModelSelectionChanged).
  std::optional<std::uint64_t> expectedModelCatalogGeneration;
};

struct CreatedTask {
  TaskSlot* task = nullptr;
  WorkspaceOrderReservation savedOrder;
};

// The rollback of a creation that failed after its session was opened: closes and releases the
// fresh session. A close failure ends the process with "fresh Task Session close failed during
// create rollback", a release failure other than RuntimeShuttingDown with "fresh Task Session
// release failed during create rollback"; a host shutting down keeps the slot for its drain and
// the attachment is left released. A closed attachment is only released.
void discardFreshTaskSession(TaskSessionAttachment& attachment) noexcept;

// ExecutorShuttingDown, ExecutionInUse, ExecutionUnavailable, ExecutionGenerationMismatch,
// ModelSelectionChanged, UnknownWorkspace, WorkspaceEpochMismatch, WorkspaceUnavailable,
// CatalogUnavailable or CatalogLoading (skills named while the catalog is not loaded),
// StaleCatalog (named against another catalog or selection revision), the order reservation's and the session's errors, TaskCapacity,
// TaskIdentityExhausted, a budget error; nothing is left taken.
[[nodiscard]] std::expected<CreatedTask, Error> createTaskSession(TaskRuntime& runtime,
                                                                  const CreateTaskRequest& request) noexcept;

// Frees everything a TaskSlot owns, its session first (closed and released), and empties it.
void destroyTaskSlot(TaskRuntime& runtime, TaskSlot& task) noexcept;

// Undoes a created task whose persisting failed: the task and its session go, the task id
// and task order counters and the workspace's recent order are restored.
void discardCreatedTask(TaskRuntime& runtime, CreatedTask& created) noexcept;

}  // namespace app
