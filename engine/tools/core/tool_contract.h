// The tool contract: how the executor and every tool handler meet.
//
// - The built-in table: 42 constant ToolRecord rows (name, descriptions, input schema,
//   handler, calling form, class flags). findBuiltinTool looks a row up by exact name. Tool
//   libraries above this one install their rows' handlers and description builders
//   (installBuiltinHandler, installBuiltinDescriptionBuilder); ToolRecord::description gives the
//   text the model sees when a tool list is assembled.
// - Calling forms: form 0 handlers return an output text or an engine error; form 1 handlers
//   return a whole ToolOutcome. invokeToolHandler turns either into a ToolOutcome.
// - Tools registered for a run (DynamicToolEntry), the run host's own registry (ToolSource)
//   and the policy that hides tools and refuses calls (ExecutionPolicy).
// - The visible tool names in their fixed order (nextVisibleToolName), which name
//   normalisation, suggestions and the list of available tools use.
// - ToolCallResult: what the executor hands back for one call (completed, pending, withdrawn).
//
// The table is read-only and may be read from any thread. A row whose tool is not built yet
// has no handler; invoking it fails with NotImplemented, which the executor turns into the
// ordinary "<name> failed with NotImplemented" error envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"

namespace engine::tools {

struct ToolContext;
// Owned by the file-change code (change_set.h); include it where a result's changes are used.
struct FileChange;

// ---- Target observation ----

// One observed state of a file tool's target.
struct TargetFileState {
  bool observed = false;
  bool exists = false;
  std::uint64_t size = 0;
  // SHA-256 of the content, 64 lower-case hex characters; 64 "0" when it could not be read.
  std::string digest;
};

// The pre- and post-state of a file tool's target for one call: filled by the pre-dispatch
// observation and by the executor's finish observation. The marker flag starts set and is
// copied into the result and the observers without interpretation here.
struct TargetObservation {
  // Empty when the call has no file target.
  std::string path;
  TargetFileState pre;
  TargetFileState post;
  bool changed = false;
  bool marker = true;
};

// ---- Outcomes ----

enum class OutcomeKind : std::uint8_t {
  // The output text is what the model sees.
  PlainText = 0,
  // A stored artifact record; the model sees its projection.
  ArtifactRecord = 1,
  // A sealed capture (slot 0 of the captures); the model sees its projection.
  SealedCapture = 2,
  // The output text is already an error envelope written by the tool; the call failed.
  StructuredError = 3,
};

// Set only by a ToolSource.
enum class HostOutcome : std::uint8_t { Ok = 0, HostFailed = 1, HostRejected = 2, HostFatal = 3 };

// "ok", "host_failed", "host_rejected", "host_fatal".
[[nodiscard]] std::string_view hostOutcomeName(HostOutcome outcome) noexcept;

// What a form-1 handler returns, and what the executor builds for a form-0 handler.
// Move-only (the captures own their spool files).
struct ToolOutcome {
  std::string outputText;
  OutcomeKind kind = OutcomeKind::PlainText;
  HostOutcome hostOutcome = HostOutcome::Ok;
  // Kind 0: zero to two sealed spools that the batch commit publishes. Kind 2: the one sealed
  // capture, in slot 0. Empty for kinds 1 and 3.
  PendingCaptures captures;
  // Kind 1: the stored artifact record.
  std::optional<PublishedArtifact> artifact;
};

// ---- Handlers and rows ----

enum class CallingForm : std::uint8_t { Text = 0, Outcome = 1 };

using TextToolHandler = std::expected<std::string, Error> (*)(ToolContext& context,
                                                              std::string_view input);
using OutcomeToolHandler = std::expected<ToolOutcome, Error> (*)(ToolContext& context,
                                                                 std::string_view input);
// A handler of the form its row or entry names; absent when neither pointer is set.
struct ToolHandler {
  TextToolHandler text = nullptr;
  OutcomeToolHandler outcome = nullptr;

  [[nodiscard]] constexpr bool present() const noexcept {
    return text != nullptr || outcome != nullptr;
  }
};

// Options a description builder may read when a tool list is assembled.
struct ToolSetOptions {
  bool knowledgeGraphAvailable = false;
  bool deferredToolsListed = false;
  // The names of every tool offered in the list being assembled (Grep and Glob point the model
  // at the Agent tool only when one is offered).
  std::vector<std::string> offeredToolNames;
  // The agent type of a child run; empty for the Session's own run.
  std::string agentType;
  // The run's engine permission mode (0 when none is set).
  std::uint8_t permissionMode = 0;
  // Builders may add their git guidance (Bash leaves it out for read-only agent types anyway).
  bool includeGitSection = true;
  // The run can use the persistent task store.
  bool persistentTasks = true;
};

using DescriptionBuilder = std::expected<std::string, Error> (*)(const ToolSetOptions& options);

// Observation class: 1 for tools that only read.
enum class ObservationClass : std::uint8_t { Other = 0, ReadOnly = 1 };

struct ToolClassFlags {
  ObservationClass observation = ObservationClass::Other;
  // 1 for the file-writing tools, 2 for the searching and executing ones, 0 otherwise.
  std::uint8_t effect = 0;
  // Not sent with the initial tool list; found through ToolSearch.
  bool deferred = false;
  bool teamTool = false;
  // Listed or found only when the context carries a knowledge-graph client.
  bool needsKnowledgeGraph = false;
  // Registering it in a host registry first locates ripgrep.
  bool needsRipgrep = false;
};

// One row of the built-in table. Constant data.
struct ToolRecord {
  std::string_view name;
  std::string_view shortDescription;
  // When present the model sees the text it builds; otherwise the short description.
  DescriptionBuilder descriptionBuilder = nullptr;
  providers::ToolSchema schema{};
  std::span<const std::string_view> required;
  ToolHandler handler{};
  CallingForm form = CallingForm::Text;
  ToolClassFlags flags{};
  // A second title only WebSearch carries ("Web Search"); empty elsewhere.
  std::string_view title;

  [[nodiscard]] providers::ToolDefinition definition() const noexcept;
  // The same definition with `description` (kept alive by the caller) as the text the model
  // sees; a tool list pairs it with description(options).
  [[nodiscard]] providers::ToolDefinition definition(std::string_view description) const noexcept;
  // The text the model sees for this row when a tool list is assembled: the row's description
  // builder, else the one installed for it (installBuiltinDescriptionBuilder), runs with the
  // options; without either it is the short description. A builder's error is returned.
  [[nodiscard]] std::expected<std::string, Error> description(const ToolSetOptions& options) const;
};

inline constexpr std::size_t kBuiltinToolCount = 42;

// The whole table, in its fixed order.
[[nodiscard]] std::span<const ToolRecord, kBuiltinToolCount> builtinTools() noexcept;

// Exact, case-sensitive lookup in table order.
[[nodiscard]] const ToolRecord* findBuiltinTool(std::string_view name) noexcept;

// Handlers of built-in rows live in the libraries of their tools (shell, files, search, ...),
// which build on this one, so the constant table cannot name them. Each such library installs
// its handlers once, before the first run (for example installShellToolHandlers()). Installing
// replaces what was installed for that row before; it may race with nothing but other installs.
// Returns false for a name that is not a row of the table.
bool installBuiltinHandler(std::string_view name, ToolHandler handler) noexcept;

// The handler a call of this row runs: the row's own when it has one, else the installed one,
// else an absent handler (the call then fails with NotImplemented).
[[nodiscard]] ToolHandler builtinHandler(const ToolRecord& row) noexcept;

// Description builders of built-in rows live beside their handlers, in the tools' libraries, and
// are installed the same way (by the same install functions). Returns false for a name that is
// not a row of the table.
bool installBuiltinDescriptionBuilder(std::string_view name, DescriptionBuilder builder) noexcept;

// The builder of this row: its own when it has one, else the installed one, else none.
[[nodiscard]] DescriptionBuilder builtinDescriptionBuilder(const ToolRecord& row) noexcept;

// ---- Tools registered for a run ----

using DynamicTextHandler = std::expected<std::string, Error> (*)(ToolContext& context,
                                                                 std::string_view input,
                                                                 void* handlerContext);
using DynamicOutcomeHandler = std::expected<ToolOutcome, Error> (*)(ToolContext& context,
                                                                    std::string_view input,
                                                                    void* handlerContext);

struct DynamicToolEntry {
  std::string name;
  std::string description;
  // The input schema's properties and required names.
  providers::SchemaObject properties;
  std::vector<std::string> required;
  DynamicTextHandler text = nullptr;
  DynamicOutcomeHandler outcome = nullptr;
  CallingForm form = CallingForm::Text;
  void* handlerContext = nullptr;
  // Not sent with the initial tool list: the model finds it through ToolSearch.
  bool deferred = false;
};

// The first entry whose name equals `name` byte for byte, in registration order.
[[nodiscard]] const DynamicToolEntry* findDynamicTool(std::span<const DynamicToolEntry> entries,
                                                      std::string_view name) noexcept;

// ---- The run host's registry and the execution policy ----

// How a ToolSource describes one of its tools.
struct ToolDescription {
  // 0 native built-in, 1 read-only host tool that may run in parallel, 2 other host tool.
  std::uint8_t provenance = 0;
  // 0 read, 1 write, 2 execute.
  std::uint8_t effect = 0;
  ObservationClass observation = ObservationClass::Other;
  bool flag = false;
  bool found = false;
};

class ToolSource {
 public:
  virtual ~ToolSource() = default;
  // The outcome carries a host outcome; an error is a tool error of the call.
  [[nodiscard]] virtual std::expected<ToolOutcome, Error> invokeTool(ToolContext& context,
                                                                     std::string_view name,
                                                                     std::string_view input) = 0;
  [[nodiscard]] virtual ToolDescription describeTool(std::string_view name) = 0;
  // The name at `index`, or none past the last one.
  [[nodiscard]] virtual std::optional<std::string> toolNameAt(std::size_t index) = 0;
};

class ExecutionPolicy {
 public:
  virtual ~ExecutionPolicy() = default;
  // False hides the tool from the visible names (suggestions, normalisation, the list).
  [[nodiscard]] virtual bool allowsToolName(std::string_view name) = 0;
  // False refuses the call.
  [[nodiscard]] virtual bool allowsToolCall(std::string_view name, std::string_view input) = 0;
};

// ---- Visible names ----

// Walks the names the model may see: with a ToolSource its toolNameAt(0, 1, ...) until none;
// otherwise the 42 rows in table order, then the dynamic tools in registration order. Names
// the ExecutionPolicy's allowsToolName refuses are skipped. The context must outlive it.
class VisibleToolNames {
 public:
  explicit VisibleToolNames(const ToolContext& context) noexcept : context_(&context) {}

  // The next visible name, or none at the end.
  [[nodiscard]] std::optional<std::string> next();

 private:
  const ToolContext* context_;
  std::size_t index_ = 0;
  bool done_ = false;
};

[[nodiscard]] inline std::optional<std::string> nextVisibleToolName(VisibleToolNames& iterator) {
  return iterator.next();
}

// The visible names joined with ", " (the list of available tools in unknown-tool envelopes).
[[nodiscard]] std::string joinVisibleToolNames(const ToolContext& context);

// ---- Invocation ----

// Form 1 passes the handler's result through; form 0 turns a text into a kind-0 outcome and
// passes an error through. An absent handler (or one of the wrong form) gives NotImplemented.
[[nodiscard]] std::expected<ToolOutcome, Error> invokeToolHandler(const ToolHandler& handler,
                                                                  CallingForm form,
                                                                  ToolContext& context,
                                                                  std::string_view input);

// The same for a registered tool, passing the entry's handler context.
[[nodiscard]] std::expected<ToolOutcome, Error> invokeDynamicTool(const DynamicToolEntry& entry,
                                                                  ToolContext& context,
                                                                  std::string_view input);

// ---- Results of one call ----

// The file a file-tool call read or changed (built by buildFileToolReference,
// file_tool_reference.h).
struct ToolFileLocator {
  // As LocatorTag: 0 a workspace path, 1 an absolute path, 2 a URI.
  std::uint8_t tag = 0;
  std::string text;
};
struct FileTextPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
struct FileTextRange {
  FileTextPosition start;
  FileTextPosition end;
};
struct ToolFileReference {
  ToolFileLocator locator;
  // The last component of a workspace or absolute path; none for a URI or a path without one.
  std::optional<std::string> title;
  // "read", "notebook", "created", "modified" or "file".
  std::string kind;
  // Never set by buildFileToolReference.
  std::optional<FileTextRange> range;
};

struct CompletedCall {
  std::string outputText;
  std::uint64_t durationMs = 0;
  // The file the call read or changed (zero or one).
  std::vector<ToolFileReference> fileReferences;
  // The call's target observation (pre- and post-state and whether the target changed); no
  // path when the call had no target or failed.
  TargetObservation targetObservation;
  std::vector<FileChange> fileChanges;
  // The outcome body moved out of the call.
  PendingCaptures captures;
  std::optional<PublishedArtifact> artifact;
  bool isError = false;
  bool targetMarker = false;
  bool changesOverflowed = false;
  bool changesLost = false;
};

struct PendingCall {
  std::string kind;
  std::string payload;
  std::uint64_t durationMs = 0;
};

// A call that a host tool ended fatally or whose finish an observer refused.
struct WithdrawnCall {
  std::vector<FileChange> fileChanges;
  bool changesOverflowed = false;
  bool changesLost = false;
};

using ToolCallResult = std::variant<CompletedCall, PendingCall, WithdrawnCall>;

}  // namespace engine::tools
