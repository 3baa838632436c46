/*
 * Creates and destroys a Runtime behind the C interface. createRuntime checks the caller's records
 * in a fixed order, adding all text lengths to one running total, and acquires nothing until those
 * checks pass. It then builds into an owner that undoes a partial Runtime on any early return:
 * key, temp folder, host tool bindings, MCP manager and tool registry. Only a finished Runtime is
 * released to the caller and marked live. destroyRuntime first wins the right to close, then
 * closes the registry, and frees nothing until both have succeeded.
 */
#include "engine/core/runtime.h"

#include <mutex>
#include <new>
#include <utility>

#include <strings.h>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/kg/kg_tool_install.h"
#include "engine/mcp/mcp_resource_tools.h"
#include "engine/support/logger.h"
#include "engine/support/process_protection.h"
#include "engine/support/text.h"
#include "engine/tools/agents/task_tool.h"
#include "engine/tools/code_search/install.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/interaction/install.h"
#include "engine/core/live_handles.h"
#include "engine/tools/shell/install.h"
#include "engine/tools/shell/shell_launcher.h"
#include "engine/tools/tasks/task_tools.h"
#include "engine/tools/teams/install.h"
#include "engine/tools/web/install.h"
#include "engine/tools/worktree/install.h"
#include "platform/crypto/random.h"

namespace engine::core {
namespace {

namespace plugins = skills::plugins;

constexpr std::uint64_t kMaxTextBytes = 1048576;         // one text of a call
constexpr std::uint64_t kMaxCallTextBytes = 16777216;    // all texts of one createRuntime call
constexpr std::uint64_t kMaxPluginRootPathBytes = 98301;
constexpr std::string_view kRipgrepText =
    "ToolDependencyUnavailable: Glob/Grep require a ripgrep executable; provide rg via RG_BIN, PATH, or next to "
    "the host executable, or omit Glob/Grep from builtin_tools";
constexpr std::string_view kToolCountText = "Runtime tool count exceeds DuvadAvaz ABI v1 limit";

// Reserved words must be zero, so a caller that sets one is refused rather than ignored.
template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  for (std::uint64_t w : words) {
    if (w != 0) return false;
  }
  return true;
}

AbiOutcome failure(AbiStatus status, Error error) noexcept {
  return AbiOutcome{.status = status, .error = error, .fixedText = {}};
}
// The outcome is handed a view of the text, so callers pass literals or constants that are still
// there when the message is written.
AbiOutcome fixedText(AbiStatus status, std::string_view text) noexcept {
  return AbiOutcome{.status = status, .error = std::nullopt, .fixedText = text};
}

void installBuiltinHandlersOnce() noexcept {
  static std::once_flag once;
  // Every createRuntime call comes through here, but the handlers are installed once per process.
  // Calls arriving meanwhile wait until the first has finished, so none builds a registry from a
  // half-filled table.
  std::call_once(once, [] {
    tools::installFileToolHandlers();
    tools::installShellToolHandlers();
    tools::installWorktreeToolHandlers();
    tools::installCodeSearchToolHandlers();
    tools::installWebToolHandlers();
    tools::installInteractionToolHandlers();
    tools::installTaskToolHandlers();
    tools::agents::installAgentToolHandlers();
    tools::installKgToolHandlers();
    tools::teams::installTeamToolHandlers();
    mcp::installMcpResourceToolHandlers();
  });
}

// A Runtime under construction, or one whose destroy failed half-way: whatever it holds is undone
// in reverse order of building.
struct RuntimeUndo {
  void operator()(Runtime* runtime) const noexcept {
    if (runtime == nullptr) return;
    // Empty when the failure came before the registry was built.
    if (runtime->tools) {
      // A registry is destroyed only after it closed successfully.
      if (closeToolRegistry(*runtime->tools)) destroyToolRegistry(std::move(runtime->tools));
    }
    runtime->mcp.reset();
    // A failure while drawing the key gets here before any temp root exists, so this call has to
    // accept an empty one.
    releaseRuntimeTempRoot(std::move(runtime->tempRoot));
    // A plain memset just before delete could be dropped by the compiler as a dead store;
    // explicit_bzero is not.
    explicit_bzero(runtime->catalogs.scopeKey.data(), runtime->catalogs.scopeKey.size());
    delete runtime;
  }
};
using BuildingRuntime = std::unique_ptr<Runtime, RuntimeUndo>;

struct CheckedExtensions {
  std::vector<plugins::PackageRootEntry> pluginRoots;
};

// Step 4: the extensions record and its plugin roots.
AbiOutcome checkExtensions(const RuntimeExtensionsV1* ext, std::uint64_t& total, CheckedExtensions& out) {
  // The extensions are optional: null means no plugin roots and no stream tools.
  if (ext == nullptr) return {};
  if (ext->struct_size != RUNTIME_EXTENSIONS_V1_SIZE || ext->reserved0 != 0 || !allZero(ext->reserved1)) {
    return failure(1, Error::InvalidArgument);
  }
  // The count is bounded before the pointer is looked at, so an oversized count is reported as a
  // limit even when the array is missing.
  if (ext->plugin_root_count > DUVADAVAZ_MAX_PLUGIN_ROOTS) return failure(10, Error::ResourceLimit);
  if (ext->plugin_root_count != 0 && ext->plugin_roots == nullptr) return failure(1, Error::InvalidArgument);
  auto refuse = [](Error e) { return failure(mapArgumentCheckErrorToAbiStatus(e), e); };
  for (std::uint64_t i = 0; i < ext->plugin_root_count; ++i) {
    const PluginRootV1& root = ext->plugin_roots[i];
    if (root.struct_size != PLUGIN_ROOT_V1_SIZE || !allZero(root.reserved)) return refuse(Error::InvalidArgument);
    const std::uint64_t length = root.path.length;
    // Compares with what is left instead of adding first, so a huge length cannot wrap around.
    // With 16,777,000 bytes used, 216 remain and a length of 300 is refused. The subtraction
    // cannot go below zero, as the total grows only after this check.
    if (length > kMaxTextBytes || length > kMaxCallTextBytes - total) return refuse(Error::ResourceLimit);
    total += length;
    if (length != 0 && root.path.bytes == nullptr) return refuse(Error::InvalidArgument);
    const std::string_view path(reinterpret_cast<const char*>(root.path.bytes), length);
    if (!support::isValidUtf8(path)) return refuse(Error::InvalidUtf8);
    // The empty path is refused here, ahead of front(), which needs at least one character.
    if (length == 0 || length > kMaxPluginRootPathBytes) return refuse(Error::InvalidArgument);
    if (path.front() != '/') return refuse(Error::InvalidArgument);
    if (root.layer < 1 || root.layer > 5) return refuse(Error::InvalidArgument);
    // The range check above keeps the product within 10 to 50, so the narrowing loses nothing.
    out.pluginRoots.push_back({.rootPath = path, .layer = static_cast<std::uint8_t>(root.layer * 10)});
  }
  if (ext->host_stream_tool_count > DUVADAVAZ_MAX_RUNTIME_TOOLS) {
    return fixedText(10, "Host stream tool count exceeds DuvadAvaz ABI v1 limit");
  }
  if (ext->host_stream_tool_count != 0 && ext->host_stream_tools == nullptr) {
    return fixedText(1, "host_stream_tools is required");
  }
  return {};
}

// Sizes one list before anything is bound into it: its records must not move once bound.
template <typename T>
bool allocate(std::vector<T>& list, std::uint64_t count) noexcept {
  // Turns a failed allocation into false, so the caller can name the list that did not fit instead
  // of a general out-of-memory error.
  try {
    list.resize(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Steps 12 to 14: the binding lists and the definitions, then each declaration in order.
AbiOutcome bindHostTools(const RuntimeConfigV1& config, const RuntimeExtensionsV1* extensions, std::uint64_t& total,
                         Runtime& runtime, std::vector<plugins::ToolDefinition>& hostDefinitions,
                         std::vector<plugins::ToolDefinition>& streamDefinitions) {
  const std::uint64_t hostCount = config.host_tool_count;
  const std::uint64_t streamCount = extensions == nullptr ? 0 : extensions->host_stream_tool_count;
  if (!allocate(runtime.hostToolBindings, hostCount)) return fixedText(2, "allocating Host tools failed");
  if (!allocate(runtime.hostStreamToolBindings, streamCount)) {
    return fixedText(2, "allocating Host stream tools failed");
  }
  if (!allocate(hostDefinitions, hostCount)) return fixedText(2, "allocating Host definitions failed");
  for (std::uint64_t i = 0; i < hostCount; ++i) {
    // Each declaration adds its texts to the same total as the plugin roots, built-in names and
    // MCP servers. The first failure ends the loop, and the caller's owner undoes what was bound
    // before it.
    AbiOutcome o = bindHostTool(config.host_tools[i], total, runtime.hostToolBindings[i], hostDefinitions[i]);
    if (!o.ok()) return o;
  }
  if (!allocate(streamDefinitions, streamCount)) return fixedText(2, "allocating Host stream definitions failed");
  for (std::uint64_t i = 0; i < streamCount; ++i) {
    AbiOutcome o = bindHostTool(extensions->host_stream_tools[i], total, runtime.hostStreamToolBindings[i],
                                streamDefinitions[i]);
    if (!o.ok()) return o;
  }
  return {};
}

AbiOutcome createRuntimeSteps(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                              Runtime** out_runtime) {
  // Step 2.
  if (config == nullptr) return fixedText(1, "runtime config is required");
  if (out_runtime == nullptr) return fixedText(1, "out_runtime is required");
  // Step 3.
  if (config->struct_size != RUNTIME_CONFIG_V1_SIZE || config->reserved0 != 0 || !allZero(config->reserved1)) {
    return fixedText(1, "invalid RuntimeConfigV1");
  }
  // One total for the whole call, passed by reference through every parser below, so splitting
  // text between lists does not get round the limit.
  std::uint64_t total = 0;
  CheckedExtensions ext;
  if (AbiOutcome o = checkExtensions(extensions, total, ext); !o.ok()) return o;
  const std::uint64_t streamCount = extensions == nullptr ? 0 : extensions->host_stream_tool_count;
  // Step 5.
  auto names = copyBuiltinToolNames(config->builtin_tools, config->builtin_tool_count, total, kMaxCallTextBytes);
  if (!names) return failure(mapArgumentCheckErrorToAbiStatus(names.error()), names.error());
  // The name's shape is checked after all names have been read, so a length, null or UTF-8 fault
  // in a later name is reported before a badly formed earlier one.
  for (std::string_view name : *names) {
    if (!isValidToolName(name)) return fixedText(1, "invalid builtin tool name");
  }
  // Step 6, without overflow: each count is at most 1,024 by the time it is added.
  const std::uint64_t hostCount = config->host_tool_count;
  // The host count is tested alone first. The other two were bounded when they were parsed, so the
  // sum is at most 3,072 and cannot overflow.
  if (hostCount > DUVADAVAZ_MAX_RUNTIME_TOOLS || streamCount + names->size() + hostCount > DUVADAVAZ_MAX_RUNTIME_TOOLS) {
    return fixedText(10, kToolCountText);
  }
  if (hostCount != 0 && config->host_tools == nullptr) return fixedText(1, "host_tools is required");
  // Step 7.
  auto limits = parseRuntimeLimits(config->limits);
  if (!limits) return failure(mapArgumentCheckErrorToAbiStatus(limits.error()), limits.error());
  // Step 8: the declarations hold their transports until this call ends; the manager takes its own.
  auto mcpServers = mcp::parseMcpServerDeclarations(config->mcp_servers, config->mcp_server_count,
                                                    limits->mcpServerMax, total);
  if (!mcpServers) return failure(mapArgumentCheckErrorToAbiStatus(mcpServers.error()), mcpServers.error());

  // Before the first Runtime can start a tool: the engine's memory stays closed to its
  // children, and the knowledge-graph key leaves the environment.
  support::protectProcess();
  // Step 9.
  BuildingRuntime runtime(new (std::nothrow) Runtime());
  // From here on every return passes through RuntimeUndo, until release() at the end.
  if (!runtime) return fixedText(2, "allocating Runtime failed");
  runtime->limits = *limits;
  // Step 10: the admission block starts open; the instance key is drawn straight into it, so no
  // copy of it is left anywhere else.
  if (!platform::crypto::randomBytes(runtime->catalogs.scopeKey)) {
    return failure(mapRuntimeErrorToAbiStatus(Error::RandomUnavailable), Error::RandomUnavailable);
  }
  // Step 11. What engines that died left in the temp folders goes first.
  const std::vector<std::string> tempCandidates = runtimeTempRootCandidates();
  // Sweeping comes before this Runtime's own folder is made, so the sweep never meets it.
  sweepAbandonedTempRoots(tempCandidates);
  tools::sweepDeadJobDirectories(tools::tempDirectory());
  auto tempRoot = createRuntimeTempRoot(tempCandidates);
  if (!tempRoot) return failure(mapRuntimeErrorToAbiStatus(tempRoot.error()), tempRoot.error());
  runtime->tempRoot = std::move(*tempRoot);
  // Steps 12 to 14.
  std::vector<plugins::ToolDefinition> hostDefinitions;
  std::vector<plugins::ToolDefinition> streamDefinitions;
  if (AbiOutcome o = bindHostTools(*config, extensions, total, *runtime, hostDefinitions, streamDefinitions); !o.ok()) {
    return o;
  }
  // Step 15.
  auto manager = mcp::createMcpManager(*mcpServers, mcp::McpManagerLimits{.maxServers = limits->mcpServerMax,
                                                                          .maxNamespaceBytes = limits->mcpServerNameMax,
                                                                          .maxIssues = limits->mcpThirdLimit,
                                                                          .catalogByteBudget = limits->mcpByteLimit,
                                                                          .defaultTtlMs = limits->mcpFirstTimeLimit,
                                                                          .maxTtlMs = limits->mcpSecondTimeLimit});
  if (!manager) return failure(mapArgumentCheckErrorToAbiStatus(manager.error()), manager.error());
  runtime->mcp = std::move(*manager);
  runtime->hasMcpManager = true;
  // Step 16.
  installBuiltinHandlersOnce();
  auto registry = buildRuntimeToolRegistry({.builtinNames = *names,
                                            .hostTools = hostDefinitions,
                                            .hostStreamTools = streamDefinitions,
                                            .pluginRoots = ext.pluginRoots});
  if (!registry) {
    // A missing ripgrep gets its own text because the caller can mend it by providing the program
    // or leaving out Glob and Grep.
    if (registry.error() == Error::ToolDependencyUnavailable) return fixedText(1, kRipgrepText);
    return failure(mapRegistryErrorToAbiStatus(registry.error()), registry.error());
  }
  runtime->tools = std::move(*registry);
  // Step 17: the plugins may have added tools past the limit.
  if (runtime->tools->entries.size() > kMaxRegistryTools) return fixedText(10, kToolCountText);
  // Step 18.
  *out_runtime = runtime.release();
  markRuntimeLive(*out_runtime);
  return {};
}

}  // namespace

std::expected<RuntimeLimits, Error> parseRuntimeLimits(const RuntimeLimitsV1* limits) noexcept {
  RuntimeLimits parsed;
  // No limits record means the defaults of RuntimeLimits.
  if (limits == nullptr) return parsed;
  if (limits->struct_size != RUNTIME_LIMITS_V1_SIZE || limits->reserved0 != 0 || !allZero(limits->reserved1)) {
    return std::unexpected(Error::InvalidArgument);
  }
  // Zero is refused like a value that is too large; it does not stand for "use the default".
  auto within = [](std::uint64_t v, std::uint64_t most) { return v >= 1 && v <= most; };
  if (!within(limits->mcp_server_max, 64) || !within(limits->mcp_server_name_max, 24) ||
      !within(limits->mcp_third_limit, 4096)) {
    return std::unexpected(Error::ResourceLimit);
  }
  // Only these three come from the caller. The byte and time limits handed to the MCP manager keep
  // their defaults.
  parsed.mcpServerMax = limits->mcp_server_max;
  parsed.mcpServerNameMax = limits->mcp_server_name_max;
  parsed.mcpThirdLimit = limits->mcp_third_limit;
  return parsed;
}

// Checks the names and returns views into the caller's memory, not copies, so they are good only
// while the caller's buffers are. On failure the running total may already include names read
// before the bad one.
std::expected<std::vector<std::string_view>, Error> copyBuiltinToolNames(const AbiText* names, std::uint64_t count,
                                                                         std::uint64_t& runningTotal,
                                                                         std::uint64_t totalLimit) {
  if (count > DUVADAVAZ_MAX_RUNTIME_TOOLS) return std::unexpected(Error::ResourceLimit);
  if (count != 0 && names == nullptr) return std::unexpected(Error::InvalidArgument);
  std::vector<std::string_view> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const AbiText& name = names[i];
    // The total comes from outside, so it is compared with the limit before the subtraction, which
    // would otherwise wrap to a huge remainder.
    if (name.length > kMaxTextBytes || runningTotal > totalLimit || name.length > totalLimit - runningTotal) {
      return std::unexpected(Error::ResourceLimit);
    }
    runningTotal += name.length;
    // A null pointer is accepted for an empty name and gives an empty view.
    if (name.length != 0 && name.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
    const std::string_view text(reinterpret_cast<const char*>(name.bytes), name.length);
    if (!support::isValidUtf8(text)) return std::unexpected(Error::InvalidUtf8);
    out.push_back(text);
  }
  return out;
}

skills::SkillCatalogRegistry& runtimeCatalogRegistry(Runtime& runtime) noexcept { return runtime.catalogs; }
const ToolRegistry& runtimeToolRegistry(const Runtime& runtime) noexcept { return *runtime.tools; }
const RuntimeTempRoot& runtimeTempRoot(const Runtime& runtime) noexcept { return *runtime.tempRoot; }

AbiStatus createRuntime(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions, Runtime** out_runtime,
                        AbiBuffer* out_error) noexcept {
  // Cleared before any check, so a refused call leaves null instead of an old pointer.
  if (out_runtime != nullptr) *out_runtime = nullptr;
  clearAbiBuffer(out_error);
  try {
    // An allocation failure inside the steps unwinds through the owner, so the partial Runtime is
    // undone before the catch below reports it. Any other exception would end the process, as this
    // function is noexcept.
    return createRuntimeSteps(config, extensions, out_runtime).write(out_error);
  } catch (const std::bad_alloc&) {
    return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  }
}

AbiStatus destroyRuntime(Runtime* runtime, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  // Nothing has changed yet if this fails. A busy Runtime gives status 3 and any other refusal 6,
  // and the caller still owns the Runtime.
  if (auto begun = beginRuntimeClose(runtime->catalogs); !begun) {
    return writeAbiStatusMessage(begun.error() == Error::RuntimeBusy ? 3 : 6, begun.error(), out_error);
  }
  if (auto closed = closeToolRegistry(*runtime->tools); !closed) {
    // Takes back the close begun above. Nothing has been freed at this point, so the Runtime is
    // still whole and destroy can be called again.
    abandonRuntimeClose(runtime->catalogs);
    return writeAbiStatusMessage(closed.error() == Error::RuntimeBusy ? 3 : 6, closed.error(), out_error);
  }
  destroyToolRegistry(std::move(runtime->tools));
  runtime->mcp.reset();
  releaseRuntimeTempRoot(std::move(runtime->tempRoot));
  finishRuntimeClose(runtime->catalogs);
  // Taken off the live list before the memory is freed, as a new object may get the same address
  // straight afterwards.
  markRuntimeGone(runtime);
  delete runtime;
  return 0;
}

}  // namespace engine::core
