/*
 * Serves the Task and Agent tools, which start a child agent from a JSON input, and registers the
 * handlers of the whole agent tool group. One call passes through a fixed series of steps that
 * settle the definition, worktree, tools, permission mode, model and system prompt, and then takes
 * one of three routes. A name leads to the teammate route, a background request to the job
 * registry, and everything else runs the child to its end inside the call. A worktree made on the
 * way has one owner at a time: the call, until a route moves it into its request. Failures come
 * back as Error values.
 */
#include "engine/tools/agents/task_tool.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/loop/run_agent.h"
#include "engine/run/run_outcome.h"
#include "engine/support/clock.h"
#include "engine/support/json_escape.h"
#include "engine/tools/agents/agent_definitions.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/agent_memory.h"
#include "engine/tools/agents/agent_tool_input.h"
#include "engine/tools/agents/agent_worktree.h"
#include "engine/tools/agents/subagent_prompt.h"
#include "engine/tools/agents/subagent_services.h"
#include "engine/tools/agents/task_batch.h"
#include "engine/tools/agents/task_output.h"
#include "engine/tools/agents/team_services.h"
#include "engine/tools/agents/tool_shaping.h"

namespace engine::tools::agents {
namespace {

// Serves as the type of a call that names none, and as the second lookup when the named type has
// no definition.
constexpr std::string_view kGeneralPurpose = "general-purpose";
constexpr std::uint32_t kDefaultTurns = 20;
constexpr std::size_t kTeammateNameBytes = 64;
// Counts one byte beyond the path itself, so the longest path that passes has 98,301 bytes.
constexpr std::size_t kTeammatePathBufferBytes = 98302;

// A child run's queue: passes each notice on to the job's sink (or counts the run's totals
// without a job) and relays an abort of the parent into the child's own signal, so the child
// stops at its next turn boundary.
struct ChildQueue {
  // Both abort pointers are borrowed and must stay valid until the child's run has returned.
  const support::AbortFlag* parentAbort = nullptr;
  run::AbortSignal* childAbort = nullptr;
  // With a job, the two counters below stay 0 and the totals are read from the job instead. They
  // are filled only when this is null.
  AgentJob* job = nullptr;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;

  // Static so that it fits a plain function pointer; context is the ChildQueue that queue() put
  // in. The abort relay runs first, before the return of the job branch, so it works with and
  // without a job. It acts only when a notice arrives, which is why the caller must check for an
  // earlier abort itself.
  static void report(void* context, const run::RunTag& tag, const run::RunStatusNotice& notice) {
    auto& self = *static_cast<ChildQueue*>(context);
    if (support::abortRequested(self.parentAbort) && !self.childAbort->raised()) {
      self.childAbort->raise(run::AbortReason::UserInterrupt);
    }
    if (self.job != nullptr) {
      agentJobOutputSink(self.job, tag, notice);
      return;
    }
    if (notice.kind == static_cast<std::uint8_t>(run::NoticeKind::RunFinished)) {
      // The kind and the payload are separate fields, so the payload type is checked too before
      // the totals are taken.
      if (const auto* finished = std::get_if<run::RunFinishedPayload>(&notice.payload)) {
        self.turns = finished->turns;
        self.toolCalls = finished->toolCalls;
      }
    }
  }
  // The returned queue holds a raw pointer to this object, which must neither move nor end while a
  // run uses the queue.
  [[nodiscard]] run::UserMessageQueue queue() {
    return run::UserMessageQueue{.context = this, .reportStatus = &ChildQueue::report,
                                 .pollUserMessage = &noQueuedMessage};
  }
};

// What the call made, released in reverse order on every way out: the worktree is finished
// before its record goes.
struct Prepared {
  const support::AbortFlag* abortFlag = nullptr;
  // Engaged only while this call owns the worktree. A route that hands it on has to move it out
  // and also reset the optional, otherwise the destructor settles a worktree that now belongs to
  // someone else.
  std::optional<AgentWorktree> worktree{};
  ~Prepared() {
    if (worktree) (void)settleSubagentWorktree(*worktree, abortFlag);
  }
};

// The callback is optional; without one the event is dropped, so callers need no check of their
// own.
void sendEvent(const SubagentServices& services, const SubagentEvent& event) {
  if (services.subagentEvent) services.subagentEvent(event);
}

// The parent's context for a child: the Session's services stay, the call's own slots go.
ToolContext childToolContext(const ToolContext& parent, std::string_view workingDirectory) {
  // Copies everything and then clears the slots of the single call. A new per-call field in
  // ToolContext therefore reaches the child unless it is cleared here as well.
  ToolContext child = parent;
  child.errorDetail = nullptr;
  child.pendingRequest = nullptr;
  child.callId.clear();
  child.toolInput = nullptr;
  child.targetObservation = nullptr;
  child.fileChangeSink = {};
  child.mutationRecord = nullptr;
  child.mutationKey.clear();
  child.inFlightCalls = nullptr;
  child.workingDirectory = std::string(workingDirectory);
  // run() refuses a depth above 2 before this point, so the sum is at most 3 and fits the byte. A
  // call at depth 2 still gets its child, at depth 3, and that child's own Task call is refused.
  child.agentDepth = static_cast<std::uint8_t>(parent.agentDepth + 1);
  return child;
}

// The child's copy of a permission context: its paths may also lie in the child's additional
// directories (the parent's, with the child's memory directory after them).
PermissionContext childPermissions(const PermissionContext& base, const std::vector<std::string>& additional) {
  // Works on a copy, so the parent's directory list stays as it was. Order is kept and repeats are
  // skipped: a base of {a, b} with additional {b, c} gives {a, b, c}.
  PermissionContext child = base;
  std::vector<std::string>& directories = child.matchContext.additionalWorkingDirectories;
  for (const std::string& directory : additional) {
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  return child;
}

// A definition that names its tool sources keeps, of the parent's sources, those it names (none
// when the parent has no source list), and with them only the MCP tools of the kept sources.
void keepToolsOfSources(RunToolList& tools, const SubagentServices& services, const AgentDefinition& definition) {
  const std::span<const ToolSourceRecord> parentSources =
      services.toolSources ? std::span<const ToolSourceRecord>(*services.toolSources)
                           : std::span<const ToolSourceRecord>{};
  const std::vector<ToolSourceRecord> kept =
      filterSourcesByName<ToolSourceRecord>(parentSources, definition.allowedSources);
  // A tool with an empty mcpServer belongs to no source and stays. If only a source "docs" is
  // kept, a tool of "docs" stays and one of "mail" goes.
  std::erase_if(tools, [&](const RunToolEntry& entry) {
    if (entry.mcpServer.empty()) return false;
    return std::none_of(kept.begin(), kept.end(),
                        [&](const ToolSourceRecord& source) { return source.name == entry.mcpServer; });
  });
}

std::vector<std::string> namesOf(const RunToolList& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const RunToolEntry& entry : tools) names.push_back(entry.name);
  return names;
}

// The member name a teammate gets: the first 64 bytes, ASCII letters, digits and "_" kept, every
// other byte "-" (the team store's rule; the teams library sits above this one).
std::string teammateMemberName(std::string_view name) {
  // The cut counts bytes and may split a multi-byte character. That does no harm here, because
  // every non-ASCII byte becomes "-" anyway: "data ops.1" gives "data-ops-1", and a two-byte
  // letter gives "--".
  std::string out(name.substr(0, std::min<std::size_t>(name.size(), kTeammateNameBytes)));
  for (char& c : out) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!kept) c = '-';
  }
  return out;
}

// state root + "/worktrees/" + team + "-" + name; none when it does not fit the path buffer.
std::optional<std::string> formatTeammateWorktreePath(std::string_view stateRoot, std::string_view team,
                                                      std::string_view name) {
  std::string path = fmt::format("{}/worktrees/{}-{}", stateRoot, team, name);
  if (path.size() + 1 > kTeammatePathBufferBytes) return std::nullopt;
  return path;
}

// The teammate route: the team checks (after every preparation step), then the process route,
// which always refuses, or the in-process spawn. The spawn's worktree goes with the request.
std::expected<std::string, Error> teammateRoute(ToolContext& context, std::string_view rawName,
                                                TeammateSpawnRequest spawn, const SubagentPermission& permission) {
  TeamServices* team = context.teamServices;
  // Every refusal before the spawn is handed over goes through here, since the worktree already
  // sits in the request and the caller's Prepared no longer settles it.
  const auto refuse = [&spawn, &context](Error error) {
    if (spawn.worktree) (void)settleSubagentWorktree(*spawn.worktree, context.abortFlag);
    return std::unexpected(error);
  };
  if (team == nullptr) return refuse(Error::SwarmUnavailable);
  const TeamRouteView view = team->routeView();
  if (!view.present) return refuse(Error::SwarmUnavailable);
  if (!view.isLead) return refuse(Error::NotTeamLead);
  if (view.team.empty()) return refuse(Error::NoActiveTeam);
  // The name arrives as the raw text between the JSON quotes, so its escapes are resolved before
  // it is used. A malformed escape refuses the call.
  std::expected<std::string, Error> decoded = support::unescapeJsonStringStrict(rawName);
  if (!decoded) return refuse(decoded.error());

  if (view.processBackend) {
    const SubagentServices& services = *context.subagentServices;
    std::optional<std::string> worktreePath;
    // The path needs both a state root and a working directory. Without either, or when the path
    // is too long, the request carries an empty path and an empty base revision together.
    if (!services.stateRoot.empty() && !context.workingDirectory.empty()) {
      // Only the path uses the reduced member name; the request itself carries the decoded name
      // unchanged.
      worktreePath = formatTeammateWorktreePath(services.stateRoot, view.team, teammateMemberName(*decoded));
    }
    const std::string_view proposed = worktreePath ? std::string_view(*worktreePath) : std::string_view();
    const ProcessTeammateRequest request{.name = *decoded,
                                         .worktreePath = proposed,
                                         .baseRevision = worktreePath ? std::string_view("HEAD") : std::string_view(),
                                         .repository = context.workingDirectory,
                                         .callingSessionId = team->callingSessionId(),
                                         .abortFlag = context.abortFlag};
    return refuse(team->spawnProcessTeammate(request));
  }

  spawn.name = std::move(*decoded);
  ToolContext& base = spawn.loopSettings.toolContext;
  // Replaces the whole context with the one from the session's child settings, not with a copy of
  // this call's context as the foreground route does. It must come before the assignments below,
  // which would otherwise be overwritten.
  base = context.subagentServices->childSettings->loopSettings.toolContext;
  base.workingDirectory = spawn.loopSettings.workingDirectory;
  base.agentDepth = static_cast<std::uint8_t>(context.agentDepth + 1);
  base.ownerKey = context.ownerKey;
  base.subagentServices = context.subagentServices;
  base.sessionId = context.subagentServices->sessionId;
  if (spawn.loopSettings.stateDirectory.empty()) spawn.loopSettings.stateDirectory = context.subagentServices->stateRoot;
  // The request is moved here, worktree included. A failure after this returns directly, because
  // refuse would look at a moved-from spawn.
  auto spawned = team->spawnTeammate(std::move(spawn));
  if (!spawned) return std::unexpected(spawned.error());
  std::string out = "{\"teammate\":";
  support::appendJsonString(out, spawned->name);
  out += ",\"agent_id\":";
  support::appendJsonString(out, spawned->agentId);
  out += ",\"status\":\"spawned\"";
  writePermissionModeNotice(out, permission.requestedCode, permission.refused);
  out += '}';
  return out;
}

// The order of the steps decides which error a call with several problems gets, and keeps the
// cheap checks ahead of the worktree. From the declaration of prepared onward, a plain return also
// settles a worktree the call still owns.
std::expected<std::string, Error> run(ToolContext& context, std::string_view input) {
  // 1-3: depth, the first project-rule check, the prerequisites.
  if (context.agentDepth > 2) return std::unexpected(Error::AgentDepthExceeded);
  const std::optional<std::string_view> name = rawStringField(input, "name");
  const bool backgroundAsked = rawBoolField(input, "run_in_background").value_or(false);
  // Refuses on what the input alone shows, ahead of the check for missing services. A definition
  // can also ask for the background, which is known only after the lookup, hence the repeated
  // check further down.
  if (context.projectRulesInForce() && (backgroundAsked || name)) {
    return std::unexpected(Error::ProjectRulesRequireSynchronousAgent);
  }
  SubagentServices* services = context.subagentServices;
  if (context.runProvider == nullptr || services == nullptr || !services->parentTools ||
      !services->childSettings) {
    return std::unexpected(Error::AgentUnavailable);
  }
  const ChildRunSettings& settings = *services->childSettings;

  // 4-5: the prompt and the definition.
  const std::optional<std::string_view> rawPrompt = rawStringField(input, "prompt");
  if (!rawPrompt) return std::unexpected(Error::MissingPrompt);
  std::expected<std::string, Error> prompt = support::unescapeJsonStringStrict(*rawPrompt);
  if (!prompt) return std::unexpected(prompt.error());
  // Keeps the type as asked even when the lookup falls back. With an unknown "Reviewer", the
  // events and the job carry "Reviewer", while the foreground answer reports "general-purpose".
  const std::string_view agentType = rawStringField(input, "subagent_type").value_or(kGeneralPurpose);
  const AgentDefinition* definition = nullptr;
  if (services->agentDefinitions) {
    definition = findAgentDefinition(*services->agentDefinitions, agentType);
    // If this lookup fails too, definition stays null: the child then gets the parent's tools, the
    // plain prompt and no permission mode of its own.
    if (definition == nullptr) definition = findAgentDefinition(*services->agentDefinitions, kGeneralPurpose);
  }

  // 6-8: the route and the second project-rule check.
  const bool background = backgroundAsked || (definition != nullptr && definition->background);
  if (context.projectRulesInForce() && (name || background)) {
    return std::unexpected(Error::ProjectRulesRequireSynchronousAgent);
  }

  // 9-11: memory directory, worktree, additional directories.
  std::string memoryDirectory;
  if (definition != nullptr) {
    // The result has two layers: an error ends the call, while a success may still hold no
    // directory, which leaves memoryDirectory empty.
    auto memory = resolveAgentMemoryDir(definition->name, definition->memoryScope, services->stateRoot,
                                        context.workingDirectory);
    if (!memory) return std::unexpected(memory.error());
    if (*memory) memoryDirectory = std::move(**memory);
  }
  // Has to exist before the worktree is created, so that each later early return finds an owner
  // that cleans up.
  Prepared prepared{.abortFlag = context.abortFlag};
  // A teammate of a team whose teammates run as processes gets its worktree from the process
  // route, never from its definition.
  const bool processTeammate = name && context.teamServices != nullptr && context.teamServices->routeView().present &&
                               context.teamServices->routeView().processBackend;
  if (definition != nullptr && definition->isolation && !processTeammate) {
    auto worktree = createAgentWorktree(services->stateRoot, context.workingDirectory, context.abortFlag);
    if (!worktree) return std::unexpected(worktree.error());
    prepared.worktree = std::move(*worktree);
  }
  // This and the next line copy the path, since the worktree may be moved into a request while the
  // strings are still needed.
  const std::string workingDirectory = prepared.worktree ? prepared.worktree->path : context.workingDirectory;
  const std::string projectRoot = prepared.worktree ? prepared.worktree->path : services->projectRoot;
  std::vector<std::string> additional = services->additionalDirectories;
  if (!memoryDirectory.empty()) additional.push_back(memoryDirectory);

  // 12: tools and permission mode.
  std::optional<RunToolList> childTools;
  SubagentPermission permission;
  if (definition != nullptr) {
    const std::span<const PermissionRuleSource> sources(settings.settingsSources);
    permission = resolveSubagentPermissionMode(&sources, definition->name, definition->permissionMode);
    auto shaped = buildSubagentToolSet(*services->parentTools, *definition);
    if (!shaped) return std::unexpected(shaped.error());
    // Filtering comes before the names are collected below, so the refreshed descriptions are
    // built for the final tool set and mention no tool that was dropped.
    if (!definition->allowedSources.empty()) keepToolsOfSources(*shaped, *services, *definition);
    ToolSetOptions options;
    options.offeredToolNames = namesOf(*shaped);
    options.agentType = definition->name;
    options.permissionMode = permission.set ? permission.engineMode : 0;
    options.includeGitSection = true;
    // The child's task tools show their graph form exactly when this run has a knowledge-graph
    // transport; the handlers still check the store's readiness at every call.
    options.persistentTasks = context.kgTransport != nullptr;
    if (auto refreshed = refreshToolDescriptions(*shaped, options); !refreshed) {
      return std::unexpected(refreshed.error());
    }
    childTools = std::move(*shaped);
  }
  // A reference into childTools or the parent's list. The teammate and job requests copy the list,
  // as they must not depend on this frame.
  const RunToolList& offered = childTools ? *childTools : *services->parentTools;

  // 13-14: turn limit, model and effort.
  std::uint32_t maxTurns = kDefaultTurns;
  const std::optional<std::uint64_t> askedTurns = parseMaxTurns(input);
  // The input wins over the definition, and the definition over the default. With 30 in the
  // definition, an input of 50 gives 50; an input of 0 or 5,000,000,000 (above the 32-bit limit)
  // counts as not given and leaves 30, or 20 without a definition.
  if (askedTurns && *askedTurns != 0 && *askedTurns <= std::numeric_limits<std::uint32_t>::max()) {
    maxTurns = static_cast<std::uint32_t>(*askedTurns);
  } else if (definition != nullptr && definition->maxTurns != 0) {
    // A definition without a limit of its own (0) keeps the default, as a job's 0 does.
    maxTurns = definition->maxTurns;
  }
  const ModelTierTable* tiers = services->modelTiers ? &*services->modelTiers : nullptr;
  const SubagentModel model = resolveSubagentModel(
      tiers, rawStringField(input, "model").value_or(""), definition != nullptr ? definition->model : "");
  const providers::ProviderRecord& parentProvider = *context.runProvider;
  // The provider's function pointers may be null; a provider that cannot tell its effort counts as
  // having none set.
  const providers::ReasoningEffortSetting parentEffort =
      parentProvider.getReasoningEffort != nullptr ? parentProvider.getReasoningEffort(parentProvider.client)
                                                   : providers::ReasoningEffortSetting{};
  std::optional<providers::ReasoningEffort> effort;
  // The definition's effort comes first, then the one resolved with the model. The parent's is
  // inherited only when the child has no model of its own, so a different model never takes over
  // an effort chosen for the parent's. The mask keeps the value within 0 to 7 before the cast.
  if (definition != nullptr && definition->effort) {
    effort = static_cast<providers::ReasoningEffort>(*definition->effort & 7u);
  } else if (model.effort) {
    effort = static_cast<providers::ReasoningEffort>(*model.effort & 7u);
  } else if (!model.model && parentEffort.set) {
    effort = parentEffort.effort;
  }

  // 15: the system prompt.
  std::string systemPrompt;
  if (definition != nullptr) {
    const std::vector<std::string> toolNames = namesOf(offered);
    // Points at locals such as toolNames, so it is only used for the build call right below. The
    // tool name override is passed only when the definition lists tools.
    SubagentPromptContext promptContext{
        .workingDirectory = workingDirectory,
        .projectRoot = projectRoot,
        .parentModel = parentProvider.modelName != nullptr ? parentProvider.modelName(parentProvider.client)
                                                           : std::string_view{},
        .sessionId = services->sessionId,
        .skillCatalog = &services->preloadSkills,
        .renderSkill = services->renderSkill,
        .abortFlag = context.abortFlag,
        .stateRoot = services->stateRoot,
        .memoryDirectory = memoryDirectory,
        .allowedToolsOverride = definition->tools.empty() ? nullptr : &toolNames,
        .readOnlyAgent = isReadOnlyAgentType(definition->name)};
    auto built = buildSubagentSystemPrompt(*definition, promptContext);
    if (!built) return std::unexpected(built.error());
    systemPrompt = std::move(*built);
  } else {
    systemPrompt = std::string(kPlainSubagentPrompt);
  }

  const std::string_view description = rawStringField(input, "description").value_or(agentType);
  // A copy, so the changes for this child do not reach the session's shared settings.
  loop::RunOptions loopSettings = settings.loopSettings;
  loopSettings.workingDirectory = workingDirectory;
  loopSettings.systemPrompt = systemPrompt;
  loopSettings.maxTurns = maxTurns;
  loopSettings.modelOverride = model.model.value_or("");
  loopSettings.childRun = true;
  std::optional<PermissionMode> mode;
  if (permission.set) mode = static_cast<PermissionMode>(permission.engineMode);

  // 16: the route.
  if (name) {
    TeammateSpawnRequest spawn;
    spawn.prompt = std::move(*prompt);
    spawn.agentType = std::string(agentType);
    spawn.model = model.model;
    spawn.loopSettings = std::move(loopSettings);
    spawn.tools = offered;
    spawn.effort = effort;
    spawn.permissionMode = mode;
    spawn.permissions = childPermissions(settings.permissions, additional);
    spawn.worktree = std::move(prepared.worktree);
    // Moving from an optional leaves it engaged with an emptied value. The reset keeps the
    // destructor of prepared from settling it.
    prepared.worktree.reset();
    spawn.parentKgTransport = context.kgTransport;
    spawn.ownerScope = context.ownerKey;
    return teammateRoute(context, *name, std::move(spawn), permission);
  }

  if (background) {
    if (services->registry == nullptr) return std::unexpected(Error::AgentJobsUnavailable);
    AgentJobRequest request;
    request.prompt = std::move(*prompt);
    request.loopSettings = std::move(loopSettings);
    // The job goes on after this call has answered, so it starts from the settings' context rather
    // than from this call's, whose per-call pointers would dangle. As a whole assignment it must
    // precede the single fields below.
    request.loopSettings.toolContext = settings.loopSettings.toolContext;
    request.loopSettings.toolContext.workingDirectory = workingDirectory;
    request.loopSettings.toolContext.agentDepth = static_cast<std::uint8_t>(context.agentDepth + 1);
    request.loopSettings.toolContext.ownerKey = context.ownerKey;
    request.loopSettings.toolContext.subagentServices = services;
    request.loopSettings.toolContext.sessionId = services->sessionId;
    request.tools = offered;
    request.effort = effort;
    request.permissionMode = mode;
    request.permissions = childPermissions(settings.permissions, additional);
    request.agentType = std::string(agentType);
    request.description = std::string(description);
    // Taken for the answer before the worktree moves into the request.
    std::string worktreePath = prepared.worktree ? prepared.worktree->path : std::string{};
    request.worktree = std::move(prepared.worktree);
    prepared.worktree.reset();
    request.ownerScope = context.ownerKey;
    request.policyHolder = services->policyHolder;
    // The job derives its own transport now: this run's goes when this run ends.
    request.parentKgTransport = context.kgTransport;
    if (request.loopSettings.stateDirectory.empty()) request.loopSettings.stateDirectory = services->stateRoot;
    // The id exists only after a successful launch, so the started event follows it and a failed
    // launch sends none.
    auto id = services->registry->launchAgentJob(std::move(request));
    if (!id) return std::unexpected(id.error());
    sendEvent(*services, SubagentEvent{.id = *id, .agentType = agentType, .description = description,
                                       .foreground = false, .kind = kSubagentStarted});
    std::string out = "{\"agent_job_id\":";
    support::appendJsonString(out, *id);
    out += ",\"status\":\"running\",\"subagent_type\":";
    support::appendJsonString(out, agentType);
    writePermissionModeNotice(out, permission.requestedCode, permission.refused);
    if (!worktreePath.empty()) {
      out += ",\"worktree_path\":";
      support::appendJsonString(out, worktreePath);
    }
    out += '}';
    return out;
  }

  // The foreground route.
  AgentJobRegistry* registry = services->registry;
  // The prompt is passed without a move because the run below still needs it.
  AgentJob* job = registry != nullptr
                      ? registry->registerForegroundJob(agentType, description, *prompt, context.ownerKey)
                      : nullptr;
  const std::string_view jobId = job != nullptr ? job->idText() : std::string_view{};
  sendEvent(*services, SubagentEvent{.id = jobId, .agentType = agentType, .description = description,
                                     .foreground = true, .kind = kSubagentStarted});
  // Error exit once the start was announced: it sends the matching end event and takes the job out
  // of the registry. The event goes first, because jobId is a view obtained from the job.
  const auto failed = [&](Error error) {
    sendEvent(*services, SubagentEvent{.id = jobId, .stopReason = "failed", .kind = kSubagentEnded});
    if (registry != nullptr) registry->removeAgentJob(job);
    return std::unexpected(error);
  };
  providers::ProviderHandle owned;
  // Without a registry the child shares the parent's provider; with one it gets a fresh provider
  // that this call owns.
  providers::ProviderRecord record = parentProvider;
  if (registry != nullptr) {
    auto fresh = registry->providerForChild();
    if (!fresh) return failed(fresh.error());
    owned = std::move(*fresh);
    record = owned.record();
  }
  // Destroys the fresh provider on every way out, including an exception. The client is empty when
  // none was made, so the parent's provider is never destroyed here.
  struct OwnedProvider {
    providers::ProviderHandle& handle;
    ~OwnedProvider() {
      if (handle.client) providers::destroyProvider(handle);
    }
  } ownedGuard{owned};

  // Built from the offered names and the caller's policy, it stands in for that policy in the
  // child's context. Only its address is stored there, so it has to outlive the run.
  ChildToolGate gate(namesOf(offered), context.executionPolicy);
  loopSettings.toolContext = childToolContext(context, workingDirectory);
  loopSettings.toolContext.executionPolicy = &gate;
  loop::AgentRunRequest request;
  // A view of childTools, which stays in this frame until the run has returned.
  if (childTools) request.tools = std::span<const RunToolEntry>(*childTools);
  request.reasoningEffort = effort;
  request.permissionMode = mode;
  request.ownerKey = context.ownerKey;
  request.loopSettings = std::move(loopSettings);
  // The child derives its own knowledge-graph transport from this run's, a relative store path
  // resolved against the state root.
  request.parentKgTransport = context.kgTransport;
  if (request.loopSettings.stateDirectory.empty()) request.loopSettings.stateDirectory = services->stateRoot;
  run::AbortSignal childAbort;
  // Passes on an abort that came before the start; the queue would relay it only with the child's
  // first notice.
  if (support::abortRequested(context.abortFlag)) childAbort.raise(run::AbortReason::UserInterrupt);
  ChildQueue queue{.parentAbort = context.abortFlag, .childAbort = &childAbort, .job = job};
  // A foreground child starts from the caller's current permissions if there are any, whereas the
  // teammate and job routes start from the session's settings.
  const PermissionContext permissions = childPermissions(
      context.permissionContext != nullptr ? *context.permissionContext : settings.permissions, additional);
  auto result = loop::runAgent(record, *services->parentTools, permissions, &childAbort, *prompt,
                               std::move(request), queue.queue());
  if (!result) return failed(result.error());

  // Stays empty without a worktree, and the answer then leaves out the worktree fields. Settling
  // here, not in the destructor, lets the answer say whether the worktree was kept.
  std::optional<bool> kept;
  bool cleanupComplete = false;
  std::string worktreePath;
  if (prepared.worktree) {
    kept = settleSubagentWorktree(*prepared.worktree, context.abortFlag);
    cleanupComplete = prepared.worktree->cleanupComplete.value_or(false);
    worktreePath = prepared.worktree->path;
  }
  // These counts hold only without a job; otherwise the job's totals replace them below. Tokens
  // and elapsed time are known only from a job and stay 0 without one.
  std::uint32_t turns = queue.turns;
  std::uint32_t toolCalls = queue.toolCalls;
  std::uint64_t tokens = 0;
  std::uint64_t elapsed = 0;
  if (job != nullptr) {
    // Stop reason, remaining output and status change under one lock, so a reader holding it never
    // finds an ended job without its stop reason. The flush precedes the status, so the output is
    // complete once the job counts as ended.
    std::lock_guard guard(job->lock);
    job->stopReason = result->stopReason;
    flushPendingUtf8(*job);
    job->status = job->killRequested() ? AgentJobStatus::Killed : AgentJobStatus::Done;
    turns = job->turns;
    toolCalls = job->toolCalls;
    tokens = job->tokens;
    const std::uint64_t now = support::nowMonotonicMs();
    // The values are unsigned, so a start that is not before now gives 0 instead of wrapping:
    // 1,500 less 1,200 gives 300.
    elapsed = now > job->startedMs ? now - job->startedMs : 0;
  }
  // Wakes the waiters after the lock is released, so they do not run straight into it.
  if (job != nullptr) job->outputChanged.notify_all();
  const std::string_view stopName = run::stopReasonName(result->stopReason);
  sendEvent(*services, SubagentEvent{.id = jobId, .stopReason = stopName, .tokens = tokens,
                                     .turns = turns, .toolCalls = toolCalls, .kind = kSubagentEnded});

  std::string out = "{\"subagent_type\":";
  support::appendJsonString(out, definition != nullptr ? std::string_view(definition->name) : kGeneralPurpose);
  out += ",\"final_text\":";
  support::appendJsonString(out, result->finalText);
  // The stop name goes in without escaping, so stop reason names must not contain quotes,
  // backslashes or control characters.
  fmt::format_to(std::back_inserter(out),
                 ",\"stop_reason\":\"{}\",\"turns\":{},\"tool_calls\":{},\"tokens\":{},\"elapsed_ms\":{}",
                 stopName, turns, toolCalls, tokens, elapsed);
  writePermissionModeNotice(out, permission.requestedCode, permission.refused);
  if (kept) {
    out += ",\"worktree_path\":";
    support::appendJsonString(out, worktreePath);
    fmt::format_to(std::back_inserter(out), ",\"worktree_kept\":{},\"worktree_cleanup_complete\":{}", *kept,
                   cleanupComplete);
  }
  out += '}';
  // Comes last, after every use of job and jobId. The answer already holds the final text and
  // totals, so nothing needs the record afterwards.
  if (registry != nullptr) registry->removeAgentJob(job);
  return out;
}

}  // namespace

// Turns a failed allocation into an error result; the unwinding still runs the destructors in
// run(), so worktree and provider are released. Other exceptions pass through.
std::expected<std::string, Error> taskToolHandler(ToolContext& context, std::string_view input) {
  try {
    return run(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The three definitions differ only in name; apart from the turn limit, their fields keep the
// defaults of AgentDefinition.
std::vector<AgentDefinition> builtinAgentDefinitions() {
  std::vector<AgentDefinition> definitions;
  // The literals are wrapped because all elements of the braced list must have the same type for
  // the loop to deduce it.
  for (std::string_view name : {kGeneralPurpose, std::string_view("Explore"), std::string_view("Plan")}) {
    AgentDefinition definition;
    definition.name = std::string(name);
    definition.maxTurns = kDefaultTurns;
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

// Task and Agent are two names for one handler. The results of the installs are dropped, and
// because of noexcept an exception escaping from here would end the program.
void installAgentToolHandlers() noexcept {
  installAgentToolDescriptions();
  (void)installBuiltinHandler("Task", ToolHandler{.text = &taskToolHandler});
  (void)installBuiltinHandler("Agent", ToolHandler{.text = &taskToolHandler});
  (void)installBuiltinHandler("TaskOutput", ToolHandler{.text = &taskOutputHandler});
  (void)installBuiltinHandler("TaskBatch", ToolHandler{.text = &taskBatchHandler});
}

}  // namespace engine::tools::agents
