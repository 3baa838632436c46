/*
 * Builds, closes and aborts engine Sessions behind an ABI. createSession checks and copies the
 * host's records into a SessionBuildInput, then buildSession makes a SessionCore and wraps it in a
 * Session with its policy, grants and checkpoint data; a restore takes the same path with a
 * RestoredSessionState. The tool registry's lock covers its hold count and the open ids, the
 * core's lock covers its state number and cancel count, and the admission lock covers the facade
 * call state. Closing runs the other way: the core is torn down first, then the Session's bindings
 * are released.
 */
#include "engine/core/session.h"
#include "engine/core/session_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#include "engine/core/abi_status.h"
#include "engine/core/live_handles.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_mcp.h"
#include "engine/core/session_policy.h"
#include "engine/core/skill_resolution.h"
#include "engine/kg/kg_session.h"
#include "engine/core/run_execution.h"
#include "engine/tools/agents/skill_body.h"
#include "engine/tools/agents/task_tool.h"
#include "engine/tools/teams/teammate_registry.h"
#include "engine/providers/dialect.h"
#include "engine/support/abort_wake.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/skills/skill_binding.h"

namespace engine::core {

namespace {

constexpr std::string_view kInvalidRecordText = "invalid Session create, Host, or callback config";
constexpr std::string_view kReadArtifact = "ReadArtifact";

// Null means time-ordered ids. The setter stores with release and nextSessionId loads with
// acquire, so a thread that sees a generator also sees what was written before it was set.
std::atomic<SessionIdGenerator> gIdGenerator{nullptr};

// A count or state that went wrong means a claim or hold was given back that was never taken;
// going on would free a Session or registry under a running call, so the process stops here.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  // The log line goes out before the abort, since nothing after std::abort runs.
  support::logCallSite("core.session", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

std::string nextSessionId() {
  SessionIdGenerator generator = gIdGenerator.load(std::memory_order_acquire);
  return generator != nullptr ? generator() : support::makeTimeOrderedId();
}

// The view borrows the host's memory and lives no longer than it. A zero length returns before
// bytes is looked at, so an empty text may carry a null pointer; a nonzero length needs a real
// one, which checkAndCopyHostInput tests before it reads a text through this.
std::string_view textOf(const AbiText& text) noexcept {
  return text.length == 0 ? std::string_view{}
                          : std::string_view(reinterpret_cast<const char*>(text.bytes), text.length);
}

// Used on the reserved words of the ABI records: createSession refuses a record in which one of
// them is set.
template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

// Host values 1 to 5 as mode indexes: default 0, accept_edits 1, auto 3, dont_ask 4, full_access 5.
std::uint8_t permissionModeIndex(std::uint32_t value) noexcept {
  // The value must already lie in 1 to 5, since 0 would wrap to a huge index;
  // checkAndCopyHostInput refuses other values before it converts. Host value 3 reads kIndex[2]
  // and gives 3, so index 2 is never produced here.
  constexpr std::array<std::uint8_t, 5> kIndex{0, 1, 3, 4, 5};
  return kIndex[value - 1];
}

// These names decide two things in initSessionToolHost: they are refused when the layout's mode is
// 0, and otherwise one of them is enough to give the Session a job table. The match is exact,
// including case.
bool isShellToolName(std::string_view name) noexcept {
  return name == "Bash" || name == "BashOutput" || name == "KillShell";
}

// stat follows symbolic links, so a link to a directory counts as one. A missing path or a failed
// stat answers false.
bool isDirectory(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds A to Z only, without the locale, so other bytes must match exactly. "ABC-1" begins with
// "abc", a prefix longer than the text never matches, and an empty prefix always does.
bool beginsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

// The model profiles of the plugin composition behind a Runtime's registry. The kernel plugin,
// the only one a facade Runtime resolves, declares none, so every Session's lookup falls back to
// the provider client's own choice.
const std::span<const ModelProfile> kCompositionModelProfiles{};

// The Session's dialect lookup: the model's profile, and whether it takes images where the host
// said so (a model the user configured may take images the engine knows nothing of).
struct SessionDialect {
  // A pointer to the span rather than a copy of it, so the three table rows below share one
  // profile list.
  const std::span<const ModelProfile>* profiles;
  std::uint8_t imageInput;  // 0 the profile's rule, 1 takes images, 2 takes none
};
// One row for each imageInput value, indexed by that value. The rows have static lifetime because
// sessionDialectLookup hands out a raw pointer to one as the lookup's context, and that pointer
// must outlive whatever keeps the lookup.
const SessionDialect kSessionDialects[3] = {
    {&kCompositionModelProfiles, 0}, {&kCompositionModelProfiles, 1}, {&kCompositionModelProfiles, 2}};

providers::DialectTable lookupSessionDialect(const void* context, providers::WireFamily family,
                                             std::string_view model) noexcept {
  // The context comes back as an untyped pointer; sessionDialectLookup sets it to a row of
  // kSessionDialects, so the cast holds for lookups made there.
  const auto* dialect = static_cast<const SessionDialect*>(context);
  providers::DialectTable table = lookupModelProfile(*dialect->profiles, static_cast<std::uint8_t>(family), model);
  // The host's word is applied after the profile and overrides it: 1 turns image input on, 2 turns
  // it off, and 0 leaves the table as the profile gave it.
  if (dialect->imageInput != 0) table = providers::withImageInput(table, family, dialect->imageInput == 1);
  return table;
}

}  // namespace

// A value above 2 falls back to row 0, the profile's own rule, instead of indexing past the table.
providers::DialectLookup sessionDialectLookup(std::uint8_t imageInput) noexcept {
  return providers::DialectLookup{&kSessionDialects[imageInput < 3 ? imageInput : 0], &lookupSessionDialect};
}

namespace {

// The registry hold a Session core keeps for its whole life.
std::expected<void, Error> holdToolRegistry(ToolRegistry& registry) noexcept {
  // The state test and the count change sit under one lock, so a registry that leaves Open under
  // this lock cannot gain a hold afterwards. A refused call adds no hold and must not be paired
  // with a drop.
  std::lock_guard guard(registry.lock);
  if (registry.state != ToolRegistryState::Open) return std::unexpected(Error::RuntimeUnavailable);
  ++registry.holds;
  return {};
}

void dropToolRegistryHold(ToolRegistry& registry) noexcept {
  std::lock_guard guard(registry.lock);
  // Tested before the decrement, because a count of 0 would otherwise wrap or go negative and the
  // registry would look held.
  if (registry.holds == 0) brokenInvariant("a tool registry hold dropped twice");
  --registry.holds;
}

void unregisterSessionId(ToolRegistry& registry, const std::string& id) noexcept {
  std::lock_guard guard(registry.lock);
  registry.identities.erase(id);
}

// Inserted (true), already present (false) or OutOfMemory.
std::expected<bool, Error> registerSessionId(ToolRegistry& registry, const std::string& id) {
  std::lock_guard guard(registry.lock);
  // insert leaves the set unchanged when the id is already there, so a false answer means the
  // entry belongs to another Session and the caller must not erase it.
  return registry.identities.insert(id).second;
}

// Undoes a half-built core: what it registered and the registry hold.
struct CoreUnderConstruction {
  // The flags record which registry steps succeeded. Set too early, they would make the destructor
  // drop a hold that was never taken or erase an id that another Session owns.
  std::unique_ptr<SessionCore> core;
  bool held = false;
  bool registered = false;

  ~CoreUnderConstruction() {
    // On success initSessionToolHost moves the core out, and the empty pointer makes this
    // destructor do nothing.
    if (!core) return;
    providers::destroyProvider(core->provider);
    freeCompiledRules(core->rules);
    // The id goes before the hold, as in teardownSessionState: the hold is what entitles this code
    // to touch the registry, so it is given up last.
    if (registered) unregisterSessionId(*core->registry, core->identity);
    if (held) dropToolRegistryHold(*core->registry);
  }
};

// The Session's job registry and the services of its agent tools: the built-in agent types, the
// Session's built-in tools as the parent list a child narrows, the child-run settings.
std::expected<void, Error> initSessionAgents(SessionCore& core) {
  try {
    // The factory keeps a reference to the core, not to the unique_ptr. The core sits on the heap
    // and keeps its address when its owner moves into the Session, so the reference holds until
    // the core itself is destroyed.
    core.agentJobs = std::make_unique<tools::agents::AgentJobRegistry>(
        [&core] { return makeSessionProvider(core); });
    core.subagents = std::make_unique<tools::SubagentServices>();
    tools::SubagentServices& services = *core.subagents;
    services.registry = core.agentJobs.get();
    services.agentDefinitions = tools::agents::builtinAgentDefinitions();
    tools::RunToolList parentTools;
    for (const ToolRegistryEntry* entry : core.tools) {
      // An entry without a row has nothing to put in builtinRow, so it is left out of the list a
      // child can draw from.
      if (entry->row == nullptr) continue;
      tools::RunToolEntry tool;
      tool.name = entry->name;
      tool.description = entry->description;
      tool.required = entry->required;
      tool.builtinRow = entry->row;
      parentTools.push_back(std::move(tool));
    }
    services.parentTools = std::move(parentTools);
    tools::ChildRunSettings settings;
    // Child runs are set up as non-interactive, and their permission rules are matched against the
    // workspace root as the working directory.
    settings.permissions.nonInteractive = true;
    settings.permissions.matchContext.workingDirectory = core.layout.workspaceRoot;
    services.childSettings = std::move(settings);
    services.stateRoot = core.layout.stateRoot;
    services.projectRoot = core.layout.workspaceRoot;
    services.additionalDirectories = core.layout.additionalDirectories;
    // A child's preloaded skill is rendered as the Skill tool renders one: in the Session's
    // workspace, under its id, with shell blocks only where the Session may run a shell.
    services.renderSkill = [&core](const tools::agents::PreloadSkill& skill) {
      tools::agents::SkillRenderOptions render;
      render.skillDirectory = skill.directory;
      render.projectDirectory = core.layout.workspaceRoot;
      // This function runs before the Session has an identity, so the id is read through the core
      // when a skill is rendered. A copy taken while the lambda is made would still be empty.
      render.sessionId = core.identity;
      render.shell = skill.shell;
      render.shellDisabled = core.layout.mode == 0;
      return tools::agents::renderSkillBody(skill.body, render);
    };
    // A raw pointer into an object the core owns. teardownSessionState clears it after the agent
    // jobs are closed.
    core.toolContext.subagentServices = core.subagents.get();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// The Session's lead context in teams and its services; called once the Session's id is known.
std::expected<void, Error> initSessionTeam(SessionCore& core) {
  try {
    core.swarm = std::make_unique<tools::teams::SwarmContext>();
    tools::teams::SwarmContext& lead = *core.swarm;
    lead.teamsRoot = core.layout.stateRoot;
    // The identity is copied here, which is why the team is set up after the id is registered and
    // not together with the agents.
    lead.sessionId = core.identity;
    lead.isLead = true;
    lead.processBackend = false;
    lead.makeRegistry = tools::teams::makeTeammateRegistryFactory(
        [&core](std::optional<std::string_view> model) -> std::expected<providers::ProviderHandle, Error> {
          // Rebuilt on each call from the core's stored endpoint; an empty optional stands for no
          // endpoint.
          const std::optional<std::string_view> endpoint =
              core.endpoint ? std::optional<std::string_view>(*core.endpoint) : std::nullopt;
          // The settings are read from the core when a teammate's provider is made, and a teammate
          // that names no model gets the Session's. The core must therefore outlive the teammate
          // threads, so teardown closes their registry first.
          return providers::makeProvider(core.providerFamily, core.credential.view(), model.value_or(core.model),
                                         endpoint, core.wireMode == 1, providers::builtinDialectLookup(),
                                         sessionProviderOptions(core.providerFamily));
        });
    core.teamServices = std::make_unique<tools::teams::SwarmTeamServices>(lead, core.identity);
    core.toolContext.teamServices = core.teamServices.get();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::expected<std::unique_ptr<SessionCore>, Error> initSessionToolHost(ToolRegistry& registry,
                                                                       SessionBuildInput& input,
                                                                       std::uint8_t wireMode,
                                                                       RestoredSessionState* restored) {
  // From here on a return with an error, or an exception, undoes the work through this object's
  // destructor, so the early returns below need no cleanup of their own.
  CoreUnderConstruction building;
  building.core = std::make_unique<SessionCore>();
  SessionCore& core = *building.core;
  core.registry = &registry;
  // These pointers aim at members of the core itself; they stay right because the core is never
  // moved, only the unique_ptr that owns it.
  core.toolContext.cronStore = &core.cronJobs;
  core.toolContext.readState = &core.readState;
  // Taken before the registry's entries are searched, since core.tools will keep pointers into
  // them for the life of the core.
  if (auto held = holdToolRegistry(registry); !held) return std::unexpected(held.error());
  building.held = true;

  skills::WorkspaceLayoutOptions layoutOptions;
  layoutOptions.workspaceRoot = input.workspaceRoot;
  layoutOptions.home = input.workspaceHome;
  layoutOptions.mode = input.shellPolicy;
  auto layout = skills::initWorkspaceLayout(layoutOptions);
  if (!layout) return std::unexpected(layout.error());
  core.layout = std::move(*layout);

  // The names in order, "ReadArtifact" among them (the artifact store is always on).
  for (std::string_view name : input.toolNames) {
    // Compares with the tools accepted so far, so the second use of a name is refused: "A", "B",
    // "A" fails at the third entry with DuplicateToolName.
    for (const ToolRegistryEntry* seen : core.tools) {
      if (seen->name == name) return std::unexpected(Error::DuplicateToolName);
    }
    auto found = std::find_if(registry.entries.begin(), registry.entries.end(),
                              [&](const ToolRegistryEntry& entry) { return entry.name == name; });
    if (found == registry.entries.end()) return std::unexpected(Error::ToolNotInRuntime);
    // Stores the address of the registry's own entry, not a copy. The hold taken above stands for
    // as long as the core keeps this pointer.
    core.tools.push_back(&*found);
  }
  bool offersShell = false;
  for (const ToolRegistryEntry* tool : core.tools) {
    if (!isShellToolName(tool->name)) continue;
    // A host that turned the shell off but still lists a shell tool gets an error; the tool is not
    // dropped quietly.
    if (core.layout.mode == 0) return std::unexpected(Error::ShellToolDisabled);
    offersShell = true;
  }
  // Background shell jobs keep their captures in the job directory, made only for a Session
  // that can start them.
  if (offersShell) {
    auto jobs = tools::JobTable::create();
    if (!jobs) return std::unexpected(jobs.error());
    core.shellJobs = std::move(*jobs);
    core.toolContext.jobTable = core.shellJobs.get();
  }

  core.rules = std::move(input.rules);
  core.hooks = std::move(input.hooks);
  core.promptProfile = std::move(input.promptProfile);
  // The core gets its own copy of the key, and the provider below, like those made later for
  // teammates, is built from that copy and not from the input.
  auto credential = providers::SecretText::copyOf(input.apiKey);
  if (!credential) return std::unexpected(credential.error());
  core.credential = std::move(*credential);
  core.model.assign(input.model);
  // Left unset when the input has no endpoint, so that makeProvider receives nullopt and not an
  // empty text.
  if (input.endpoint) core.endpoint.emplace(*input.endpoint);
  core.providerFamily = input.providerFamily;
  core.wireMode = wireMode;
  core.shellPolicy = input.shellPolicy;
  core.journalMode = input.journalMode;
  core.imageInput = input.imageInput;
  // Relaxed order is enough here, as no other thread knows this core yet.
  core.permissionMode.store(input.permissionMode, std::memory_order_relaxed);
  auto provider = providers::makeProvider(core.providerFamily, core.credential.view(), core.model,
                                          core.endpoint ? std::optional<std::string_view>(*core.endpoint)
                                                        : std::nullopt,
                                          wireMode == 1,
                                          sessionDialectLookup(input.imageInput),
                                          sessionProviderOptions(core.providerFamily));
  if (!provider) return std::unexpected(provider.error());
  core.provider = std::move(*provider);
  // Comes after the tool list and layout are filled, because the child tool list and the child
  // settings are copied from them.
  if (auto agents = initSessionAgents(core); !agents) return std::unexpected(agents.error());

  // A restored Session keeps the image's identity, which no other open Session may hold.
  if (restored != nullptr) {
    // The insert is both the test and the claim, so of two restores of one image running at once,
    // one gets true and the other SessionAlreadyOpen.
    auto inserted = registerSessionId(registry, restored->identity);
    if (!inserted) return std::unexpected(inserted.error());
    if (!*inserted) return std::unexpected(Error::SessionAlreadyOpen);
    core.identity = restored->identity;
    // Set only after the insert answered true. On SessionAlreadyOpen it stays false, so the
    // destructor does not erase the id of the Session that is open.
    building.registered = true;
    core.transcript.messages = std::move(restored->messages);
    core.transcript.summary = std::move(restored->summary);
    core.lastRunId = restored->lastRunId;
    core.lastCompactId = restored->lastCompactId;
    // Both compact counters start from the image's last id, so the highest one seen is not below
    // the last one.
    core.highestCompactId = restored->lastCompactId;
  }
  // Does not run for a restore, whose id is fixed. A new Session tries again when its id is
  // already taken, and a generator that repeats taken ids ends in SessionIdGeneratorBroken after
  // kSessionIdAttempts tries instead of looping forever.
  for (int attempt = 0; restored == nullptr; ++attempt) {
    if (attempt == kSessionIdAttempts) return std::unexpected(Error::SessionIdGeneratorBroken);
    std::string id = nextSessionId();
    auto inserted = registerSessionId(registry, id);
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted) {
      core.identity = std::move(id);
      building.registered = true;
      break;
    }
  }

  if (auto team = initSessionTeam(core); !team) return std::unexpected(team.error());
  try {
    // Filled in here because initSessionAgents made the services before the id was known.
    core.subagents->sessionId = core.identity;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  // Artifact store (mode 2) and Run journal share the Session directory under the state root.
  if (core.layout.stateRoot.empty()) return std::unexpected(Error::InvalidArtifactStoreConfig);
  // Trailing slashes are cut so the infix is joined to a clean root: "/a/b//" becomes "/a/b". The
  // size test stops at one character, so the root "/" is kept.
  std::string directory = core.layout.stateRoot;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  directory.append(kSessionDirectoryInfix).append(core.identity);
  support::MkdirOptions mkdirOptions;
  // Read, write and search for the owner alone.
  mkdirOptions.mode = 0700;
  if (auto made = support::mkdirParents(directory, mkdirOptions); !made) return std::unexpected(made.error());
  core.artifactDirectory = directory;
  // The directory is made in either journal mode, since artifacts need it; the journal path stays
  // empty unless the mode is 1. The string is moved here because this is its last use.
  if (core.journalMode == 1) core.runJournalDirectory = std::move(directory);

  // The knowledge-graph transport the Session's Runs derive theirs from: the daemon settings
  // under the state root are read once, here.
  auto kg = tools::createSessionKgTransport(core.layout.stateRoot, core.layout.workspaceRoot);
  if (!kg) return std::unexpected(kg.error());
  core.kgTransport = std::move(*kg);

  // The finished core now owns the hold and the registered id, and teardownSessionState gives both
  // back.
  building.held = false;
  building.registered = false;
  return std::move(building.core);
}

// A copy or check refused: OutOfMemory 2, ResourceLimit 10, anything else 1.
AbiStatus argumentFailure(Error error, AbiBuffer* out_error) noexcept {
  return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(error), error, out_error);
}

AbiStatus sessionCreateFailure(Error error, AbiBuffer* out_error) noexcept {
  AbiStatus status = 0;
  // These three errors have their status fixed here, before the general mapping for Session
  // creation is asked.
  switch (error) {
    case Error::OutOfMemory: status = 2; break;
    case Error::ResourceLimit: status = 10; break;
    case Error::InvalidPolicy: status = 1; break;
    default: status = mapSessionCreateErrorToAbiStatus(error); break;
  }
  return writeAbiStatusMessage(status, error, out_error);
}

}  // namespace

providers::DialectTable lookupModelProfile(std::span<const ModelProfile> profiles, std::uint8_t kind,
                                           std::string_view modelId) noexcept {
  // The low two bits of kind are compared with the low two bits of the profile's family; the
  // fallback below still receives the whole kind.
  const std::uint8_t family = kind & 3u;
  const ModelProfile* kept = nullptr;
  for (const ModelProfile& profile : profiles) {
    if ((profile.family & 3u) != family || !beginsWithIgnoringAsciiCase(modelId, profile.prefix)) continue;
    // The longest matching prefix wins, and the strict comparison keeps the earlier profile on a
    // tie. With prefixes "ab" and "abcd", the model "ABCD-1" matches both and takes the table of
    // "abcd", whatever their order.
    if (kept == nullptr || profile.prefix.size() > kept->prefix.size()) kept = &profile;
  }
  if (kept != nullptr) return kept->table;
  return providers::selectDialect(providers::wireFamilyOf(kind), modelId);
}

std::expected<std::vector<SessionAuthorityIssue>, Error> copyAuthorityIssues(
    std::span<const AuthorityIssue> issues) noexcept {
  // The count is checked before the reserve, so an oversized list is refused without allocating
  // for it.
  if (issues.size() > kSessionMaxAuthorityIssues) return std::unexpected(Error::ResourceLimit);
  try {
    std::vector<SessionAuthorityIssue> copies;
    copies.reserve(issues.size());
    for (const AuthorityIssue& issue : issues) {
      auto id = deriveAuthorityIssueId(issue);
      // One issue whose id cannot be derived fails the whole copy; the caller never gets a partial
      // list.
      if (!id) return std::unexpected(Error::InvalidState);
      // canonicalName is turned into a string of its own, so the copy does not depend on the text
      // behind the source issue.
      copies.push_back({issue.subsystem, issue.reason, issue.skillId, issue.permissionRuleId, issue.serverBindingId,
                        issue.authorityBinding, std::string(issue.canonicalName), *id});
    }
    return copies;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void releaseSessionBindings(::Session* session, Runtime& runtime) noexcept {
  // The snapshot is swapped for null first and released after, so the Session no longer points at
  // it when it goes. The callers here have already torn the core down, which is needed because
  // deleting the Session alone would not unregister its id or drop its registry hold.
  releasePolicySnapshot(exchangeSessionPolicy(*session, nullptr));
  skills::releaseSkillBinding(session->skills, runtime.catalogs);
  session->mcpSelection.reset();
  session->authorityIssues.clear();
  // Unlisted before the memory is freed; in the other order the allocator could give the same
  // address to a new Session while the old one is still listed. Failed builds come through here
  // too, with a Session that was never listed as live.
  markSessionGone(session);
  delete session;  // the grant set and the stored records go with it
}

namespace {

// The skills a child may preload: those the Session's bound catalog enables, as it was bound
// when the Session was built.
std::expected<void, Error> sessionPreloadSkills(::Session& session) noexcept {
  const skills::SkillCatalog* catalog = boundSkillCatalog(session);
  // No bound catalog is not an error: the preload list is left as it is and the build goes on.
  if (catalog == nullptr) return {};
  try {
    session.core->subagents->preloadSkills = tools::agents::enabledPreloadSkills(*catalog, session.skills.policy.enabled);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace

// Test and change happen under one lock, so of two callers closing at once just one gets true. A
// false answer changes nothing, and a true one leaves the state at Closing for the caller to deal
// with.
bool tryBeginClose(::Session& session) noexcept {
  std::lock_guard guard(session.admission.lock);
  if (session.admission.callState != static_cast<std::uint8_t>(SessionCallState::Idle)) return false;
  session.admission.callState = static_cast<std::uint8_t>(SessionCallState::Closing);
  return true;
}

// Passing null brings back the time-ordered ids.
void setSessionIdGeneratorForTesting(SessionIdGenerator generator) noexcept {
  gIdGenerator.store(generator, std::memory_order_release);
}

// Moves an idle core to the given state, and is paired with releaseSessionCore naming the same
// state. States 1 to 6 and a pending cancel call mean somebody is using the core and answer
// SessionBusy; 7 and 8 answer InvalidSessionState, so trying again later is useful for the first
// kind only.
std::expected<void, Error> claimSessionCore(SessionCore& core, CoreState to) noexcept {
  std::lock_guard guard(core.lock);
  // cancelCalls is tested apart from the state because abortRun calls the provider without the
  // lock, and the Run may reach idle before that call is back.
  if (core.cancelCalls != 0 || (core.state >= 1 && core.state <= 6)) return std::unexpected(Error::SessionBusy);
  if (core.state == 7 || core.state == 8) return std::unexpected(Error::InvalidSessionState);
  if (core.state != 0) brokenInvariant("a core state out of range");
  core.state = static_cast<std::uint8_t>(to);
  return {};
}

void releaseSessionCore(SessionCore& core, CoreState from) noexcept {
  std::lock_guard guard(core.lock);
  // The caller names the state it claimed. abortRun may change the state of a running core, so a
  // holder that can be aborted has to account for that before it releases.
  if (core.state != static_cast<std::uint8_t>(from)) brokenInvariant("a core claim released from another state");
  core.state = 0;
}

// Counts only jobs with status Running; finished ones stay out even while their records are in the
// table. jobsLocked needs the table's mutex, so the guard covers the whole count.
std::size_t countActiveWorkEntries(tools::JobTable& jobs) noexcept {
  std::lock_guard guard(jobs.mutex());
  const auto records = jobs.jobsLocked();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const tools::JobRecord& job) {
    return job.status == tools::JobStatus::Running;
  }));
}

std::expected<SessionSnapshotHold, Error> acquireSnapshotHold(SessionCore& core) noexcept {
  // The core is claimed before the jobs are counted, so another user of the core cannot claim it
  // between the count and the hold.
  if (auto claimed = claimSessionCore(core, CoreState::SnapshotHold); !claimed) {
    return std::unexpected(claimed.error());
  }
  // A running background job may still write into what the holder reads about.
  if (core.shellJobs && countActiveWorkEntries(*core.shellJobs) != 0) {
    // The claim must be given back on this path, or the core would stay busy for good.
    releaseSessionCore(core, CoreState::SnapshotHold);
    return std::unexpected(Error::SessionBusy);
  }
  // claimSessionCore has dropped the lock by now, so it is taken again to read the Run id. On
  // success the core stays in SnapshotHold until the holder releases it.
  std::lock_guard guard(core.lock);
  return SessionSnapshotHold{&core, core.lastRunId, core.model, core.identity};
}

// Closes the core and empties the caller's pointer. An error is returned before anything is
// touched, so the core stays usable and the caller can try again. After the state is set to Closed
// there is no failing step, so the close is never left half done.
std::expected<void, Error> teardownSessionState(std::unique_ptr<SessionCore>& core) noexcept {
  {
    std::lock_guard guard(core->lock);
    // State 7, which blocks new claims, still lets a teardown through, while 8 is refused, so a
    // second teardown cannot free the parts twice.
    if (core->cancelCalls != 0 || (core->state >= 1 && core->state <= 6)) return std::unexpected(Error::SessionBusy);
    if (core->state == 8) return std::unexpected(Error::InvalidSessionState);
    if (core->state != 0 && core->state != 7) brokenInvariant("a core state out of range");
    core->state = static_cast<std::uint8_t>(CoreState::Closed);
  }
  // Teammates and background agent jobs use the core's provider settings and services: their
  // threads end before anything else goes.
  if (core->swarm && core->swarm->registry) {
    // Closed through the registry before the pointer is reset, because the teammates' provider
    // factory reads the core's credential, model and endpoint.
    tools::teams::closeTeammateRegistry(*core->swarm->registry);
    core->swarm->registry.reset();
  }
  core->toolContext.teamServices = nullptr;
  if (core->agentJobs) core->agentJobs->close();
  core->toolContext.subagentServices = nullptr;
  providers::destroyProvider(core->provider);
  // The pointer in the tool context is cleared before the table it names is destroyed.
  core->toolContext.jobTable = nullptr;
  core->shellJobs.reset();  // every job ended, its captures deleted
  freeCompiledRules(core->rules);
  ToolRegistry* registry = core->registry;
  // Copied out because the core is destroyed before its id is taken off the registry.
  const std::string identity = core->identity;
  core.reset();  // the credential is zeroed before its buffer goes
  // The id is freed after the core is gone, so a restore cannot open the same identity while the
  // old core still exists. The hold goes last, since the line before it still uses the registry.
  unregisterSessionId(*registry, identity);
  dropToolRegistryHold(*registry);
  return {};
}

namespace {

std::expected<void, AbiStatus> checkAndCopyHostInput(Runtime& runtime, const SessionHostConfig& host,
                                                     const AbiText* model, const PromptProfileV1* promptProfile,
                                                     SessionBuildInput& input, AbiBuffer* out_error) {
  auto refuse = [](AbiStatus status) { return std::unexpected(status); };
  // Step 6.
  if (host.provider < 1 || host.provider > 3) return refuse(writeAbiFixedText(1, "unknown provider", out_error));
  // Protocol 1 is accepted with provider 2 alone. That pair becomes family 1 with wire mode 1 in
  // buildSession.
  if (host.protocol > 1 || (host.protocol == 1 && host.provider != 2)) {
    return refuse(writeAbiFixedText(1, "unknown protocol for provider", out_error));
  }
  if (host.permission_mode < 1 || host.permission_mode > 5) {
    return refuse(writeAbiFixedText(1, "unknown permission mode", out_error));
  }
  if (host.shell_policy < 1 || host.shell_policy > 3) {
    return refuse(writeAbiFixedText(1, "unknown shell policy", out_error));
  }
  if (host.run_journal_mode > 1) return refuse(writeAbiFixedText(1, "unknown Run journal mode", out_error));
  if (host.image_input > 2 || host.reserved0 != 0) {
    return refuse(writeAbiFixedText(1, "unknown image input setting", out_error));
  }
  // Step 7: each text alone, then their sum, which the tool names continue below. A restore has
  // no model text: its model comes from the image.
  const AbiText noText{};
  const std::array<const AbiText*, 5> texts{&host.api_key, model != nullptr ? model : &noText, &host.endpoint,
                                            &host.workspace_root, &host.workspace_home};
  std::uint64_t total = 0;
  for (const AbiText* text : texts) {
    // Each length is held to its own cap before it is added, so the sum cannot pass five times
    // that cap. No bytes have been read yet, which means an oversized length is refused without
    // touching its memory.
    if (text->length > kSessionTextMaxBytes) return refuse(writeAbiStatusMessage(10, Error::ResourceLimit, out_error));
    total += text->length;
  }
  if (total > kSessionTextTotalMaxBytes) return refuse(writeAbiStatusMessage(10, Error::ResourceLimit, out_error));
  // Step 8.
  for (const AbiText* text : texts) {
    // A null pointer is fine with length 0 and refused otherwise; the test must precede the UTF-8
    // check, which reads the bytes.
    if (text->length != 0 && text->bytes == nullptr) {
      return refuse(writeAbiStatusMessage(1, Error::InvalidArgument, out_error));
    }
    if (!support::isValidUtf8(textOf(*text))) return refuse(writeAbiStatusMessage(1, Error::InvalidUtf8, out_error));
  }
  // Step 9.
  if (model == nullptr) {
    if (host.api_key.length == 0 || host.workspace_root.length == 0) {
      return refuse(writeAbiFixedText(1, "api_key and workspace_root are required", out_error));
    }
  } else if (host.api_key.length == 0 || model->length == 0 || host.workspace_root.length == 0) {
    return refuse(writeAbiFixedText(1, "api_key, model and workspace_root are required", out_error));
  }
  // Step 10: the root and the home must be existing directories.
  auto roots = skills::resolveWorkspaceLayout(textOf(host.workspace_root), textOf(host.workspace_home));
  // The paths are tested after they are resolved, so the directories checked are the ones the
  // Session will use.
  if (roots && (!isDirectory(roots->workspaceRoot) || !isDirectory(roots->home))) {
    roots = std::unexpected(Error::InvalidWorkspace);
  }
  if (!roots) return refuse(writeAbiStatusMessage(mapRuntimeErrorToAbiStatus(roots.error()), roots.error(), out_error));
  // Step 11.
  if ((host.skill_catalog == nullptr) != (host.skill_policy == nullptr)) {
    return refuse(writeAbiFixedText(1, "Skill Catalog and policy must be bound together", out_error));
  }
  // Step 12.
  // A rule naming no tool is refused with the rule named, as setPermissionRules refuses it: a
  // deny rule spelled "bash(rm:*)" must not leave the host believing rm is denied.
  std::optional<DecodedPermissionRules> hostRules;
  if (host.permission_rules != nullptr) {
    auto decoded = decodePermissionRules(*host.permission_rules);
    auto compiled = decoded ? compileSessionRules(*decoded) : std::unexpected(decoded.error());
    if (!compiled) return refuse(argumentFailure(compiled.error(), out_error));
    input.rules = std::move(*compiled);
    // The decoded rules are kept next to the compiled ones because the tool names they mention can
    // be checked only after step 15 has read the host's list.
    hostRules = std::move(*decoded);
  }
  // The hook commands ride with the rules: both are what the user's settings declare.
  if (host.hooks != nullptr) {
    auto hooks = copySessionHooks(*host.hooks);
    if (!hooks) return refuse(argumentFailure(hooks.error(), out_error));
    input.hooks = std::move(*hooks);
  }
  // Steps 13 and 14: the Session's scope id, and its own reference on the catalog, which must
  // come from this Runtime and this workspace.
  PendingSkillBinding& skillBinding = input.skills;
  // The Session keeps its scope id whether or not a catalog comes now: bindSkillCatalog checks
  // a later catalog against it.
  skillBinding.binding.catalogScopeId = skills::computeCatalogScopeId(runtime.catalogs, *roots);
  if (host.skill_catalog != nullptr) {
    skills::SkillCatalogRegistry& registry = runtime.catalogs;
    skillBinding.registry = &registry;
    const skills::SkillCallOutcome bound = skills::bindSkillCatalog(
        skillBinding.binding, registry, reinterpret_cast<const skills::SkillCatalogBox*>(host.skill_catalog),
        host.skill_policy);
    if (bound.status != 0) return refuse(AbiOutcome{bound.status, bound.error, bound.fixedText}.write(out_error));
  }
  // Step 15.
  auto names = copyBuiltinToolNames(host.tool_names, host.tool_name_count, total, kSessionTextTotalMaxBytes);
  if (!names) return refuse(argumentFailure(names.error(), out_error));
  input.toolNames = std::move(*names);
  // Adds the names to the running total for step 16: with 100 bytes of texts and 20 of names, the
  // selection starts at 120. ReadArtifact is appended later, so an added one does not count
  // against the host's limit.
  for (std::string_view name : input.toolNames) total += name.size();
  if (hostRules) {
    std::optional<std::string> unknown;
    try {
      const std::vector<std::string> offered(input.toolNames.begin(), input.toolNames.end());
      unknown = unknownToolRefusal(*hostRules, offered);
    } catch (const std::bad_alloc&) {
      return refuse(writeAbiStatusMessage(2, Error::OutOfMemory, out_error));
    }
    if (unknown) return refuse(writeAbiFixedText(1, *unknown, out_error));
  }
  // Added only when missing, as a second one would make initSessionToolHost answer
  // DuplicateToolName.
  if (std::find(input.toolNames.begin(), input.toolNames.end(), kReadArtifact) == input.toolNames.end()) {
    input.toolNames.push_back(kReadArtifact);
  }
  // Step 16: the selection's names continue the running total.
  if (host.mcp_selection != nullptr) {
    auto items = copyMcpSelectionItems(*host.mcp_selection, total, kSessionTextTotalMaxBytes);
    if (!items) return refuse(argumentFailure(items.error(), out_error));
    input.mcpItems = std::move(*items);
    // Kept apart from the items, so an empty selection can be told from none: createSession asks
    // for an MCP manager in the first case and not in the second.
    input.mcpSelection = true;
  }
  // Step 17.
  auto budget = readCheckpointBudgetConfig(static_cast<const CheckpointBudgetV1*>(host.checkpoint_budget));
  if (!budget) return refuse(argumentFailure(budget.error(), out_error));
  input.budget = *budget;
  // Step 18 (a restore takes its profile from the image): the profile check writes its own
  // refusal.
  if (model != nullptr) {
    auto entries = checkHostPromptProfile(promptProfile, out_error);
    if (!entries) return refuse(entries.error());
    auto stored = copyPromptProfileEntries(*entries);
    if (!stored) return refuse(argumentFailure(stored.error(), out_error));
    // The record is encoded from the stored copy, not from the host's entries, so the profile and
    // its record come from the same data.
    auto record = encodePromptProfileRecord(stored->entries());
    if (!record) return refuse(argumentFailure(record.error(), out_error));
    input.promptProfile = std::move(*stored);
    input.promptProfileRecord = std::move(*record);
  }
  // Step 19.
  if (host.shell_policy == 2) return refuse(writeAbiStatusMessage(1, Error::UnsupportedOs, out_error));

  // The host counts from 1 and the engine from 0: provider 2 becomes family 1. The range checks of
  // step 6 make the subtraction and the narrowing casts below lossless.
  input.providerFamily = static_cast<std::uint8_t>(host.provider - 1);
  input.protocol = static_cast<std::uint8_t>(host.protocol);
  input.imageInput = static_cast<std::uint8_t>(host.image_input);
  input.permissionMode = permissionModeIndex(host.permission_mode);
  // Host value 1 becomes 0 and 3 becomes 2; the value between them was refused at step 19.
  input.shellPolicy = static_cast<std::uint8_t>(host.shell_policy - 1);
  input.journalMode = static_cast<std::uint8_t>(host.run_journal_mode);
  input.apiKey = textOf(host.api_key);
  if (model != nullptr) input.model = textOf(*model);
  // An empty endpoint leaves the optional unset instead of storing an empty address.
  if (host.endpoint.length != 0) input.endpoint = textOf(host.endpoint);
  input.workspaceRoot = std::move(roots->workspaceRoot);
  input.workspaceHome = std::move(roots->home);
  return {};
}

}  // namespace

// A refused allocation answers OutOfMemory: what the input holds so far (the catalog reference
// among it) is released by the input itself when the caller drops it.
std::expected<void, AbiStatus> prepareSessionBuildInput(Runtime& runtime, const SessionHostConfig& host,
                                                        const AbiText* model, const PromptProfileV1* promptProfile,
                                                        SessionBuildInput& input, AbiBuffer* out_error) noexcept {
  try {
    return checkAndCopyHostInput(runtime, host, model, promptProfile, input, out_error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(writeAbiStatusMessage(2, Error::OutOfMemory, out_error));
  }
}

std::expected<::Session*, Error> buildSession(Runtime& runtime, SessionBuildInput& input,
                                              const SessionCallbacks& callbacks, RestoredSessionState* restored) {
  // What a restore brings is checked before anything is built.
  std::uint32_t invalidatedMcpBindings = 0;
  std::vector<SessionAuthorityIssue> issues;
  if (restored != nullptr) {
    // An image exactly as large as the budget passes; one byte more is refused.
    if (restored->imageBytes > input.budget.budgetTotal) return std::unexpected(Error::ResourceLimit);
    const std::uint32_t skipped = input.selection ? input.selection->skippedCount : 0;
    // Adds the bindings lost in the image to those the selection skipped, so 2 and 1 give 3. A sum
    // that does not fit in 32 bits is refused, as a wrapped 0 would later read as nothing
    // invalidated.
    if (__builtin_add_overflow(restored->invalidatedMcpBindings, skipped, &invalidatedMcpBindings)) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (restored->grantGeneration == 0) return std::unexpected(Error::PermissionStateUnsupported);
    auto copied = copyAuthorityIssues(restored->issues);
    if (!copied) return std::unexpected(copied.error());
    issues = std::move(*copied);
    // True for an identity made of '0' characters alone, and for an empty one as well.
    if (restored->identity.find_first_not_of('0') == std::string::npos) {
      return std::unexpected(Error::InvalidRestoredState);
    }
  }
  std::uint8_t wireMode = 0;
  if (input.protocol == 1) {
    // The same pairing as in the host check, in zero-based terms: provider 2 there is family 1
    // here.
    if (input.providerFamily != 1) return std::unexpected(Error::InvalidProviderProtocol);
    wireMode = 1;
  }
  // A refused allocation answers OutOfMemory and undoes what was made: a core still under
  // construction undoes itself, a built one is torn down (its Session id unregistered) and a
  // Session already made gives back its bindings.
  std::expected<std::unique_ptr<SessionCore>, Error> core = std::unexpected(Error::OutOfMemory);
  ::Session* made = nullptr;
  try {
    core = initSessionToolHost(*runtime.tools, input, wireMode, restored);
    if (!core) return std::unexpected(core.error());

    // The policy: its fingerprint and the first snapshot.
    SessionCore& built = **core;
    std::vector<std::string> visible;
    // Built-in tools come first, then the selection's model-facing names. The fingerprint and the
    // snapshot both use this list, and the Session keeps it, so the three agree on what is
    // visible.
    visible.reserve(built.tools.size());
    for (const ToolRegistryEntry* tool : built.tools) visible.push_back(tool->name);
    if (input.selection) {
      for (const mcp::SessionMcpTool& tool : input.selection->tools) visible.push_back(tool.modelFacingName);
    }
    // The lists below are built from this object, so it is kept as a named local until the
    // fingerprint has been computed.
    const DecodedPermissionRules ruleTexts = ruleTextsOf(built.rules.get());
    const skills::PermissionRuleLists lists{ruleTexts.deny, ruleTexts.ask, ruleTexts.allow};
    const skills::PolicyIdentity identity{built.layout.workspaceRoot, built.layout.home, built.layout.mode};
    auto fingerprint = skills::computePolicyFingerprint(input.permissionMode, &lists, identity, visible);
    std::vector<std::string_view> visibleViews(visible.begin(), visible.end());
    std::vector<std::string_view> additional(built.layout.additionalDirectories.begin(),
                                             built.layout.additionalDirectories.end());
    const PolicyContext context{built.layout.workspaceRoot, built.layout.workspaceRoot, built.layout.home, additional};
    // A failed fingerprint is carried into snapshot as its error, so one check below covers both
    // steps and the failed allocation.
    auto snapshot = fingerprint ? createPolicySnapshot(visibleViews, built.layout.mode, input.permissionMode, &context)
                                : std::unexpected(fingerprint.error());
    made = snapshot ? new (std::nothrow) Session() : nullptr;
    ::Session* session = made;
    if (session == nullptr) {
      // The snapshot has no owner yet on this path and is released by hand. Its presence also
      // tells the cases apart: with a snapshot, the missing Session means OutOfMemory; without
      // one, the snapshot's own error is returned.
      if (snapshot) releasePolicySnapshot(*snapshot);
      if (!teardownSessionState(*core)) brokenInvariant("a new core could not be torn down");
      return std::unexpected(snapshot ? Error::OutOfMemory : snapshot.error());
    }
    session->policySnapshot = *snapshot;
    session->visibleToolNames = std::move(visible);
    session->mcpSelection = std::move(input.selection);
    session->policyFingerprint = *fingerprint;
    session->runtime = &runtime;
    session->callbacks = callbacks;
    // From here the local core pointer is null and the Session owns the core, so the failure paths
    // below tear down session->core.
    session->core = std::move(*core);
    session->core->policyHolder = std::make_unique<SessionPolicyHolder>(*session);
    // A raw pointer to the holder the core owns, and the holder refers to this Session. On failure
    // the core is therefore torn down before the Session is deleted.
    session->core->subagents->policyHolder = session->core->policyHolder.get();
    input.skills.moveInto(session->skills);
    // Needs the skill binding moved in just above, since the catalog is looked up through the
    // Session.
    if (auto preload = sessionPreloadSkills(*session); !preload) {
      if (!teardownSessionState(session->core)) brokenInvariant("a new core could not be torn down");
      releaseSessionBindings(session, runtime);
      return std::unexpected(preload.error());
    }
    session->promptProfileRecord = std::move(input.promptProfileRecord);
    session->checkpoint.budget = input.budget;
    if (restored != nullptr) {
      session->restored = true;
      session->checkpoint.generation = restored->checkpointGeneration;
      session->checkpoint.settleKind = restored->settleKind;
      session->checkpoint.settleId = restored->settleId;
      session->policyGeneration = restored->grantGeneration;
      // The generation is only ever raised: an image at 5 lifts a set at 1 to 5, while one that is
      // not higher starts nothing. This comes before the restored grants are put in.
      if (restored->grantGeneration > session->grants.generation()) {
        startGrantGeneration(session->grants, restored->grantGeneration);
      }
      session->grants.replaceForRestore(std::move(restored->grants));
      session->authorityIssues = std::move(issues);
      session->invalidatedSkills = restored->invalidatedSkills;
      session->invalidatedGrants = restored->invalidatedGrants;
      session->invalidatedMcpBindings = invalidatedMcpBindings;
      session->mcpBindingsInvalidated = invalidatedMcpBindings != 0;
      const std::uint8_t disposition = restored->skillDisposition;
      // One cause is enough: with disposition 1, no lost grants and an unchanged policy, a single
      // lost MCP binding still sets the flag.
      session->restoreInvalidated = disposition >= 2 || restored->invalidatedGrants != 0 || restored->policyChanged ||
                                    invalidatedMcpBindings != 0;
    }
    // The new Session's image must fit its budget from the start.
    auto estimate = estimateCheckpointBytes(*session);
    if (!estimate || estimate->imageBytes > input.budget.budgetTotal) {
      const Error error = estimate ? Error::ResourceLimit : estimate.error();
      if (!teardownSessionState(session->core)) brokenInvariant("a new core could not be torn down");
      releaseSessionBindings(session, runtime);
      return std::unexpected(error);
    }
    session->checkpoint.estimate = estimate->imageBytes;
    return session;
  } catch (const std::bad_alloc&) {
    // The two cases exclude each other once the core has moved: either the local pointer still
    // owns it or the Session does, so it is torn down once.
    if (core && *core && !teardownSessionState(*core)) brokenInvariant("a new core could not be torn down");
    if (made != nullptr) {
      if (made->core && !teardownSessionState(made->core)) brokenInvariant("a new core could not be torn down");
      releaseSessionBindings(made, runtime);
    }
    return std::unexpected(Error::OutOfMemory);
  }
}

AbiStatus createSession(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                        Session** out_session, AbiBuffer* out_error) noexcept {
  // Step 1.
  if (out_session != nullptr) *out_session = nullptr;
  clearAbiBuffer(out_error);
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  // Step 3: the hold lasts for the whole call and is given back on every return.
  auto hold = acquireRuntimeHold(runtime->catalogs.admission);
  if (!hold) {
    return writeAbiStatusMessage(hold.error() == Error::ResourceLimit ? 10 : 6, hold.error(), out_error);
  }
  // Step 4.
  if (config == nullptr) return writeAbiFixedText(1, "session config is required", out_error);
  if (config->host == nullptr) return writeAbiFixedText(1, "Session Host config is required", out_error);
  if (callbacks == nullptr) return writeAbiFixedText(1, "session callbacks are required", out_error);
  if (out_session == nullptr) return writeAbiFixedText(1, "out_session is required", out_error);
  const SessionHostConfig& host = *config->host;
  // Step 5.
  if (config->struct_size != SESSION_CONFIG_SIZE || config->reserved0 != 0 || !allZero(config->reserved1) ||
      host.struct_size != SESSION_HOST_CONFIG_SIZE || !allZero(host.reserved) ||
      callbacks->struct_size != SESSION_CALLBACKS_SIZE || callbacks->reserved0 != 0 ||
      !allZero(callbacks->reserved1) || callbacks->on_event == nullptr ||
      (callbacks->hostRequest != nullptr && callbacks->releaseHostResponse == nullptr)) {
    return writeAbiFixedText(1, kInvalidRecordText, out_error);
  }
  // Steps 6 to 19.
  SessionBuildInput input;
  if (auto prepared = prepareSessionBuildInput(*runtime, host, &config->model, config->prompt_profile, input,
                                               out_error);
      !prepared) {
    return prepared.error();
  }

  // Step 20: the build.
  if (input.mcpSelection && !runtime->hasMcpManager) return sessionCreateFailure(Error::InvalidMcpBinding, out_error);
  // A record without entries selects nothing: there is nothing to resolve.
  if (input.mcpSelection && !input.mcpItems.empty()) {
    auto resolved = resolveSessionMcpSelection(runtimeMcpManager(*runtime), input.mcpItems, kMcpResolveStrict);
    if (!resolved) return sessionCreateFailure(resolved.error(), out_error);
    input.selection = std::move(*resolved);
  }
  auto session = buildSession(*runtime, input, *callbacks, nullptr);
  if (!session) return sessionCreateFailure(session.error(), out_error);
  // A handle that cannot be listed as live could never be destroyed, so it is not handed out.
  if (!markSessionLive(*session)) {
    if (!teardownSessionState((*session)->core)) brokenInvariant("a new core could not be torn down");
    releaseSessionBindings(*session, *runtime);
    return sessionCreateFailure(Error::OutOfMemory, out_error);
  }
  *out_session = *session;
  return 0;
}

AbiStatus destroySession(Session* session, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  if (session == nullptr) return writeAbiFixedText(1, kSessionRequiredText, out_error);
  if (session->runtime == nullptr) return writeAbiFixedText(6, kNoOwningRuntimeText, out_error);
  auto hold = acquireRuntimeHold(session->runtime->catalogs.admission);
  if (!hold) {
    return writeAbiStatusMessage(hold.error() == Error::ResourceLimit ? 10 : 6, hold.error(), out_error);
  }
  // The gate by hand: on success the Session is freed while its call state is still closing.
  {
    std::lock_guard guard(session->admission.lock);
    // A Session in another call, or already closing, is refused with 3. The guard ends with this
    // block, as the mutex is inside the Session that is deleted further down.
    if (session->admission.callState != static_cast<std::uint8_t>(SessionCallState::Idle)) {
      return writeAbiFixedText(3, kActiveFacadeCallText, out_error);
    }
    session->admission.callState = static_cast<std::uint8_t>(SessionCallState::Closing);
  }
  // Copied now because the core that holds the path is gone by the time the folder is removed.
  std::string directory;
  try {
    if (session->core != nullptr) directory = session->core->artifactDirectory;
  } catch (const std::bad_alloc&) {
    // The folder then stays; nothing else depends on it.
  }
  if (auto torn = teardownSessionState(session->core); !torn) {
    {
      std::lock_guard guard(session->admission.lock);
      // A refused teardown left the core as it was, so the Session goes back to Idle and the host
      // can use it or try to destroy it again.
      session->admission.callState = static_cast<std::uint8_t>(SessionCallState::Idle);
    }
    return writeAbiStatusMessage(torn.error() == Error::SessionBusy ? 3 : 6, torn.error(), out_error);
  }
  // The argument is read before the call, so the Runtime reference stays good after the Session is
  // deleted. The Runtime hold taken above lasts until this function returns.
  releaseSessionBindings(session, *session->runtime);
  // A Session that stored nothing leaves no folder behind; one that did (artifacts, a journal)
  // keeps it, since rmdir removes only an empty folder.
  if (!directory.empty()) (void)::rmdir(directory.c_str());
  return 0;
}

AbiStatus abortRun(Session* session, std::uint64_t run_id, std::uint32_t abort_reason, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  RuntimeAdmission* owner =
      session != nullptr && session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(session != nullptr ? &session->admission : nullptr, owner, kAbortRunAdmission);
  if (!call) return call.error().write(out_error);
  if (abort_reason != 1 && abort_reason != 2) return writeAbiFixedText(1, "unknown abort reason", out_error);
  if (run_id == 0) return writeAbiFixedText(1, "run_id must be nonzero", out_error);

  SessionCore& core = *session->core;
  // A unique_lock, because the lock is dropped around the provider call and taken again.
  std::unique_lock lock(core.lock);
  // Checked first, so an abort for another Run answers StaleRun whatever the state is.
  if (core.activeRunId != 0 && core.activeRunId != run_id) return writeAbiStatusMessage(4, Error::StaleRun, out_error);
  const auto state = static_cast<CoreState>(core.state);
  if (state >= CoreState::Compacting) return writeAbiStatusMessage(6, Error::InvalidSessionState, out_error);
  // Separates a Run that has just ended from an unknown one: with last Run 7, aborting 7 answers
  // AbortTooLate and aborting 6 answers StaleRun.
  if (state == CoreState::Idle) {
    return run_id == core.lastRunId ? writeAbiStatusMessage(5, Error::AbortTooLate, out_error)
                                    : writeAbiStatusMessage(4, Error::StaleRun, out_error);
  }
  // A repeated abort succeeds without doing anything more, and the first reason stands.
  if (state == CoreState::AbortRequested) return 0;
  // A running Run: ask it to stop, then cancel its open requests outside the lock.
  core.state = static_cast<std::uint8_t>(CoreState::AbortRequested);
  std::uint8_t none = 0;
  // Writes only when no code is set yet, so an earlier cause is not overwritten. Reason 2 is
  // stored as 2 and reason 1 as 5. The code is written before the flag, whose release store lets a
  // thread that acquires the flag see the code too.
  core.abortCode.compare_exchange_strong(none, abort_reason == 2 ? 2 : 5);
  core.abortFlag.store(1, std::memory_order_release);
  support::wakeAbortWaiters();
  const providers::ProviderRecord record = core.provider.record();
  // Raised before the lock is dropped: while it is nonzero, claims and teardown answer
  // SessionBusy, so the provider client cannot be destroyed during the cancel call.
  ++core.cancelCalls;
  lock.unlock();
  if (record.cancelRequests != nullptr) record.cancelRequests(record.client, &core.abortFlag);
  lock.lock();
  // Waiters are woken when the last of several overlapping cancel calls is back, not at each one.
  if (--core.cancelCalls == 0) core.cancelsDone.notify_all();
  return 0;
}

}  // namespace engine::core
