// Divisions: the service registry; candidates; the effective plugins and their dependencies;
// contributions; activation; the entry points.
#include "engine/skills/plugins/plugin_set.h"

#include <algorithm>
#include <bit>
#include <new>
#include <optional>
#include <utility>

#include "engine/skills/plugins/plugin_id.h"
#include "engine/support/file_io.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::skills::plugins {

// ---- The service registry ----

PluginServiceRegistry::~PluginServiceRegistry() { destroyPluginServiceRegistry(*this); }

// Takes effects only while the registry is Open, so none can join once activation has finished or
// teardown has begun. The two texts are copied, while the context is kept as a bare pointer for
// the destroy call. When this returns an error nothing was recorded and destroy is not called, so
// the context stays with the caller.
std::expected<void, Error> addPluginEffect(PluginServiceRegistry& registry, std::string_view first,
                                           std::string_view second, void* context, void (*destroy)(void* context)) {
  if (registry.state != PluginServiceRegistryState::Open) return std::unexpected(Error::InactiveEffect);
  if (destroy == nullptr) return std::unexpected(Error::InvalidEffect);
  try {
    registry.effects.push_back({std::string(first), std::string(second), context, destroy});
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Records a service under the plugin id carried by the activation, which is how activate() later
// tells whose services were added. An activation without a registry is refused the same way as one
// whose registry is no longer Open. All three texts are copied, so the caller's views need not
// outlive the call.
std::expected<void, Error> addPluginService(const PluginActivation& activation, std::string_view first,
                                            std::string_view second) {
  if (activation.registry == nullptr || activation.registry->state != PluginServiceRegistryState::Open) {
    return std::unexpected(Error::InactiveEffect);
  }
  try {
    activation.registry->services.push_back({std::string(activation.pluginId), std::string(first), std::string(second)});
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Matches the owner id exactly. activate() calls this before and after a plugin's callback and
// uses the difference as the number of services it registered.
std::size_t countServicesOfPlugin(const PluginServiceRegistry& registry, std::string_view pluginId) noexcept {
  return static_cast<std::size_t>(std::count_if(registry.services.begin(), registry.services.end(),
                                                [&](const PluginServiceRecord& s) { return s.ownerPluginId == pluginId; }));
}

// May be called more than once: a registry that is being torn down or already is returns at once.
// Being noexcept, it ends the process if a destroy callback throws.
void destroyPluginServiceRegistry(PluginServiceRegistry& registry) noexcept {
  if (registry.state == PluginServiceRegistryState::TearingDown ||
      registry.state == PluginServiceRegistryState::TornDown) {
    return;
  }
  // The state changes before any callback runs. A callback that calls back into this function then
  // returns immediately, and one that tries to add an effect is refused, so the list being walked
  // cannot grow under the iterators.
  registry.state = PluginServiceRegistryState::TearingDown;
  // Undo in reverse: a later effect may build on an earlier one.
  for (auto it = registry.effects.rbegin(); it != registry.effects.rend(); ++it) it->destroy(it->context);
  registry.effects.clear();
  // Services have no callback of their own; dropping the records is all their teardown needs.
  registry.services.clear();
  registry.state = PluginServiceRegistryState::TornDown;
}

// Accepts null. The effects are undone while the rest of the set, its arena included, still
// exists; the registry's destructor then runs during delete and finds it TornDown, so nothing is
// undone twice.
void destroyResolvedPluginSet(ResolvedPluginSet* set) noexcept {
  if (set == nullptr) return;
  destroyPluginServiceRegistry(set->registry);
  delete set;
}

// ---- Checks that stand alone ----

std::expected<void, Error> validateToolDefinition(const ToolDefinition& definition) noexcept {
  // All of these conditions give the same error, so a caller learns that the definition was
  // refused but not which condition failed. The schema type must be exactly "object".
  if (definition.name.empty() || definition.inputSchema.type != "object" || !definition.nativeRequired.empty() ||
      (definition.flags & kToolDefinitionTableRow) != 0) {
    return std::unexpected(Error::InvalidStaticTool);
  }
  return {};
}

// Joins the name to the package root and returns the path only if it opens as a directory and is
// not itself a link.
std::expected<std::string, Error> findContributionDirectory(std::string_view root, std::string_view name) {
  try {
    std::string path = support::joinPathZ(root, name);
    // Tested before opening, because opening would follow the link and could list a directory
    // outside the package root.
    if (support::isSymlinkOrJunction(path.c_str())) return std::unexpected(Error::ContributionDirectorySymlink);
    // Anything that cannot be opened as a directory ends here, so the error covers more than a
    // path that does not exist.
    if (!support::openDirIterator(path.c_str()).valid()) return std::unexpected(Error::MissingContributionDirectory);
    return path;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// The version given to the candidate that stands for the host's own tools; another plugin's
// minimum is checked against it like any other version.
constexpr PluginVersion kVersion100{.major = 1, .minor = 0, .patch = 0};
constexpr std::uint8_t kHostPluginLayer = 10;
// Capabilities no in-process descriptor can contribute through: the bundles, provider,
// ui_backend, ontology_evidence, eval_pack and the unnamed bits.
constexpr std::uint16_t kUncontributableInProcess = 0xF8EE;

constexpr bool has(std::uint16_t set, PluginCapability c) noexcept { return (set & capabilityBit(c)) != 0; }

// Selects the branch taken in contribute(). The form cannot do that, since the host candidate and
// in-process descriptors both carry PluginForm::InProcess.
enum class CandidateKind : std::uint8_t { Host = 0, InProcess = 1, ContentPackage = 2, ProcessPackage = 3 };

// One offered plugin; texts and requirement lists point into the set's arena.
struct PluginCandidate {
  std::string_view id{};
  PluginVersion version{};
  std::span<const PluginRequirement> requirements{};
  std::uint16_t capabilities = 0;
  PluginForm form = PluginForm::InProcess;
  // Stays empty for the host and for in-process plugins; only packages have a root.
  std::string_view rootPath{};
  // Index into the request's descriptors, meaningful only when kind is InProcess. Other kinds
  // leave it at 0, which would name an unrelated descriptor, so check kind before using it.
  std::uint64_t descriptorIndex = 0;
  CandidateKind kind = CandidateKind::Host;
  std::uint8_t layer = 0;
};

// Id bytes ascending, then layer descending, then root path bytes ascending (empty first).
// string_view compares bytes as unsigned, a proper prefix first.
bool pluginCandidateLessThan(const PluginCandidate& a, const PluginCandidate& b) noexcept {
  if (a.id != b.id) return a.id < b.id;
  // The comparison is reversed on purpose: with one id at layers 3 and 10, the entry at 10 sorts
  // first and is the one selectPluginsByLayer() keeps.
  if (a.layer != b.layer) return a.layer > b.layer;
  // Reached only when id and layer are equal. It fixes the order of such entries but never picks a
  // winner, since a tie at the top layer is an error.
  return a.rootPath < b.rootPath;
}

bool nameTaken(const std::vector<ToolDefinition>& list, std::string_view name) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const ToolDefinition& d) { return d.name == name; });
}

// Fills one set from one request and is meant for a single run(). It writes straight into the set
// as it goes, so after an error the set is partly filled and has to be dropped. Both arguments are
// held by reference and must outlive it.
class Resolver {
 public:
  Resolver(const PluginSetRequest& request, ResolvedPluginSet& set) : request_(request), set_(set) {}

  // The steps depend on each other: selection needs sorted candidates, dependencies and
  // contributions need the selected plugins, and activation needs both the dependency order and
  // the summaries that contribute() appends. The first error ends the run.
  std::expected<void, Error> run() {
    if (auto r = collectCandidates(); !r) return r;
    // Brings equal ids next to each other, which selectPluginsByLayer() relies on to see them as
    // one run.
    std::stable_sort(candidates_.begin(), candidates_.end(), pluginCandidateLessThan);
    if (auto r = selectPluginsByLayer(); !r) return r;
    // Checked after selection, so a shadowed plugin that needs a capability the host lacks does no
    // harm. One undeclared bit in an effective plugin fails the whole set.
    for (const PluginCandidate& c : effective_) {
      if ((c.capabilities & ~request_.hostCapabilities) != 0) return std::unexpected(Error::UnsupportedHostCapability);
    }
    if (auto r = resolvePluginDependencies(); !r) return r;
    // Contributions follow the sorted id order, not the dependency order; only activation goes by
    // dependencies.
    for (const PluginCandidate& c : effective_) {
      if (auto r = contribute(c); !r) return r;
    }
    // Has to wait until every plugin has contributed, because a built-in name from an early plugin
    // can clash with a tool from a later one.
    if (auto r = checkBuiltinToolNameClashes(); !r) return r;
    if (auto r = activate(); !r) return r;
    // The callbacks had access to the registry and may have closed it. Once it is marked Active
    // below, further effects and services are refused with InactiveEffect.
    if (set_.registry.state != PluginServiceRegistryState::Open) return std::unexpected(Error::InactiveEffect);
    set_.registry.state = PluginServiceRegistryState::Active;
    set_.tag = request_.tag;
    return {};
  }

 private:
  // ---- Candidates ----

  std::expected<void, Error> collectCandidates() {
    PluginArena& arena = set_.arena;
    // The host's own tools are treated as one more plugin under a reserved id, however many there
    // are. With no tools in either list there is no such candidate.
    if (!request_.hostTools.empty() || !request_.hostStreamTools.empty()) {
      candidates_.push_back({.id = arena.copyText(kHostCompatPluginId),
                             .version = kVersion100,
                             .capabilities = capabilityBit(PluginCapability::HostTool),
                             .form = PluginForm::InProcess,
                             .kind = CandidateKind::Host,
                             .layer = kHostPluginLayer});
    }
    for (std::size_t i = 0; i < request_.descriptors.size(); ++i) {
      const PluginDescriptor& d = request_.descriptors[i];
      if (!validatePluginDescriptor(d.identity)) return std::unexpected(Error::InvalidManifest);
      if (d.identity.form != PluginForm::InProcess) return std::unexpected(Error::InvalidPluginForm);
      // Refused even when the host offers no tools, so the reserved id can never come from a
      // descriptor; addPackages() applies the same rule to manifests.
      if (d.identity.id == kHostCompatPluginId) return std::unexpected(Error::ReservedPluginId);
      candidates_.push_back({.id = arena.copyText(d.identity.id),
                             .version = arena.copyVersion(d.identity.version),
                             .requirements = arena.copyRequirements(d.identity.requirements),
                             .capabilities = d.identity.capabilities,
                             .form = d.identity.form,
                             .descriptorIndex = i,
                             .kind = CandidateKind::InProcess,
                             .layer = d.layer});
    }
    if (auto r = addPackages(request_.contentPackageRoots, PluginForm::ContentPackage, CandidateKind::ContentPackage);
        !r) {
      return r;
    }
    return addPackages(request_.processPackageRoots, PluginForm::ProcessPackage, CandidateKind::ProcessPackage);
  }

  // Each root is resolved, its manifest read, then parsed against the expected form. Any failure
  // ends the whole resolution, even for a package that a higher layer would have shadowed.
  std::expected<void, Error> addPackages(std::span<const PackageRootEntry> roots, PluginForm form, CandidateKind kind) {
    for (const PackageRootEntry& entry : roots) {
      auto root = resolvePackageRoot(entry.rootPath);
      if (!root) return std::unexpected(root.error());
      auto bytes = readPluginManifest(*root);
      if (!bytes) return std::unexpected(bytes.error());
      auto identity = parsePluginManifest(set_.arena, *bytes, form);
      if (!identity) return std::unexpected(identity.error());
      if (identity->id == kHostCompatPluginId) return std::unexpected(Error::ReservedPluginId);
      // The manifest bytes and the resolved root last only for this iteration. The identity was
      // parsed into the set's arena and the root is copied there, so the candidate's views stay
      // valid afterwards.
      candidates_.push_back({.id = identity->id,
                             .version = identity->version,
                             .requirements = identity->requirements,
                             .capabilities = identity->capabilities,
                             .form = identity->form,
                             .rootPath = set_.arena.copyText(*root),
                             .kind = kind,
                             .layer = entry.layer});
    }
    return {};
  }

  // ---- The effective plugins and their dependencies ----

  // Of a run of one id the first (the highest layer) stays; the others are shadowed without
  // notice. Only the top two are compared: two at the top layer cannot be told apart.
  std::expected<void, Error> selectPluginsByLayer() {
    // Versions play no part here: version 1.0.0 at layer 5 wins over 2.0.0 at layer 3. For layers
    // 5, 3, 3 the first entry is kept and the tie below it is ignored, while 5, 5, 3 is an error.
    for (std::size_t i = 0; i < candidates_.size();) {
      std::size_t end = i + 1;
      while (end < candidates_.size() && candidates_[end].id == candidates_[i].id) ++end;
      if (end - i >= 2 && candidates_[i].layer == candidates_[i + 1].layer) {
        return std::unexpected(Error::DuplicatePluginAtLayer);
      }
      effective_.push_back(candidates_[i]);
      i = end;
    }
    return {};
  }

  // The index returned also addresses marks_ and, once contributions are done, the set's plugins.
  std::optional<std::size_t> findEffective(std::string_view id) const noexcept {
    for (std::size_t i = 0; i < effective_.size(); ++i) {
      if (effective_[i].id == id) return i;
    }
    return std::nullopt;
  }

  // Checks every requirement first, then orders the plugins. The first pass must finish before the
  // second, which dereferences the lookup without testing it.
  std::expected<void, Error> resolvePluginDependencies() {
    for (const PluginCandidate& c : effective_) {
      for (const PluginRequirement& r : c.requirements) {
        auto found = findEffective(r.id);
        if (!found) return std::unexpected(Error::MissingDependency);
        // Only the effective version counts. If 1.0.0 at layer 5 shadows 2.1.0 at layer 3, a
        // requirement of at least 2.0.0 fails although a fitting version was offered.
        if (!versionSatisfies(effective_[*found].version, r.minimum)) {
          return std::unexpected(Error::IncompatibleDependency);
        }
      }
    }
    marks_.assign(effective_.size(), Mark::Unvisited);
    // Starts from each plugin in id order. With effective plugins a, b, c where a requires c,
    // visiting a appends c and then a, and b follows, so activationOrder_ becomes 2, 0, 1.
    for (std::size_t i = 0; i < effective_.size(); ++i) {
      if (auto r = visitPluginDependencies(i); !r) return r;
    }
    return {};
  }

  // Depth-first: a plugin is appended once everything it requires is. The depth is bounded by
  // the 128 plugins.
  std::expected<void, Error> visitPluginDependencies(std::size_t index) {
    // Finished means another plugin's requirement already brought this one in, so it is not
    // appended twice. Visiting means the walk has come back to a plugin still waiting for its own
    // requirements, which also catches a plugin that requires itself.
    if (marks_[index] == Mark::Finished) return {};
    if (marks_[index] == Mark::Visiting) return std::unexpected(Error::DependencyCycle);
    marks_[index] = Mark::Visiting;
    for (const PluginRequirement& r : effective_[index].requirements) {
      // Every requirement was found above.
      if (auto r2 = visitPluginDependencies(*findEffective(r.id)); !r2) return r2;
    }
    marks_[index] = Mark::Finished;
    activationOrder_.push_back(index);
    return {};
  }

  // ---- Contributions ----

  std::expected<void, Error> registerTool(ToolDefinition definition, bool stream) {
    // Plain and stream tools sit in separate lists but share one set of names, so a name used in
    // either list is taken for both.
    if (nameTaken(set_.hostTools, definition.name) || nameTaken(set_.hostStreamTools, definition.name)) {
      return std::unexpected(Error::DuplicateToolName);
    }
    (stream ? set_.hostStreamTools : set_.hostTools).push_back(std::move(definition));
    return {};
  }

  // A definition of the host (its own name) or of a plugin (the qualified name).
  std::expected<void, Error> addTool(const ToolDefinition& definition, std::string_view pluginId, bool stream) {
    // Checks the definition under its own name, before any qualification.
    if (auto r = validateToolDefinition(definition); !r) return r;
    std::string name = definition.name;
    // An empty plugin id marks a tool of the host, which keeps its name. Plugin tools are
    // qualified before the duplicate check, so the check compares final names.
    if (!pluginId.empty()) {
      auto qualified = qualifyPluginToolName(pluginId, definition.name);
      if (!qualified) {
        // Running out of memory keeps its own error; every other reason a name cannot be qualified
        // is reported as an invalid tool.
        return std::unexpected(qualified.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidStaticTool);
      }
      name = std::move(*qualified);
    }
    // The request's definition stays untouched; the final name is put on the copy that the set
    // will own.
    auto copy = copyToolDefinition(definition);
    if (!copy) return std::unexpected(copy.error());
    copy->name = std::move(name);
    return registerTool(std::move(*copy), stream);
  }

  std::expected<void, Error> addProviderDialect(std::string_view ownerId, const ProviderDialectDeclaration& d) {
    // Kinds 0 to 2 are accepted, and the name must be non-empty, within the size limit and valid
    // UTF-8.
    if (d.kind >= 3 || d.name.empty() || d.name.size() > kMaxProviderDialectNameBytes ||
        !support::isValidUtf8(d.name)) {
      return std::unexpected(Error::InvalidProviderDialect);
    }
    for (const ProviderDialectRecord& existing : set_.providerDialects) {
      // Kind and name together form the key. The same name may appear under two kinds, but two
      // plugins cannot declare the same pair, whoever owns it.
      if (existing.kind == d.kind && existing.declaration.name == d.name) {
        return std::unexpected(Error::DuplicateProviderDialect);
      }
    }
    ProviderDialectRecord record{.declaration = d, .ownerPluginId = set_.arena.copyText(ownerId), .kind = d.kind};
    // Replaces the name copied from the declaration with one in the arena, so the record does not
    // depend on the request's text.
    record.declaration.name = set_.arena.copyText(d.name);
    set_.providerDialects.push_back(record);
    return {};
  }

  // The declared capabilities must match what the descriptor gives, one for one.
  static bool consistent(const PluginDescriptor& d, std::uint16_t caps) noexcept {
    // A single bit from this mask is enough to refuse the descriptor.
    if ((caps & kUncontributableInProcess) != 0) return false;
    bool tools = !d.hostTools.empty() || !d.hostStreamTools.empty();
    // Equality works both ways: a capability declared with nothing behind it fails, and so does a
    // contribution that was not declared. Service is looser, needing only an activation callback;
    // whether it really registers a service is settled in activate(). A callback without the
    // Service capability is allowed, for instance to add effects.
    return has(caps, PluginCapability::HostTool) == tools &&
           has(caps, PluginCapability::BuiltinToolBundle) == !d.builtinToolNames.empty() &&
           has(caps, PluginCapability::AdvisoryHook) == d.hasAdvisoryHook &&
           has(caps, PluginCapability::ProviderDialect) == !d.providerDialects.empty() &&
           (!has(caps, PluginCapability::Service) || d.hasActivation);
  }

  // Adds everything the descriptor lists and returns how many items that was. Services are not
  // included, since they appear only during activation.
  std::expected<std::uint64_t, Error> contributeInProcess(const PluginCandidate& c) {
    const PluginDescriptor& d = request_.descriptors[c.descriptorIndex];
    if (!consistent(d, c.capabilities)) return std::unexpected(Error::UnsupportedContribution);
    for (const ToolDefinition& def : d.hostTools) {
      if (auto r = addTool(def, c.id, false); !r) return std::unexpected(r.error());
    }
    for (const ToolDefinition& def : d.hostStreamTools) {
      if (auto r = addTool(def, c.id, true); !r) return std::unexpected(r.error());
    }
    for (std::string_view name : d.builtinToolNames) {
      // Built-in names are not qualified: they must name an existing built-in tool, and only one
      // plugin may list each.
      if (tools::findBuiltinTool(name) == nullptr) return std::unexpected(Error::InvalidBuiltinTool);
      if (std::find(set_.builtinToolNames.begin(), set_.builtinToolNames.end(), name) != set_.builtinToolNames.end()) {
        return std::unexpected(Error::DuplicateToolName);
      }
      set_.builtinToolNames.push_back(set_.arena.copyText(name));
    }
    if (d.hasAdvisoryHook) set_.advisoryHooks.push_back(d.advisoryHook);
    for (const ProviderDialectDeclaration& dialect : d.providerDialects) {
      if (auto r = addProviderDialect(c.id, dialect); !r) return std::unexpected(r.error());
    }
    // Two host tools, one stream tool, no built-in names, a hook and one dialect give 2 + 1 + 0 +
    // 1 + 1 = 5.
    return d.hostTools.size() + d.hostStreamTools.size() + d.builtinToolNames.size() + (d.hasAdvisoryHook ? 1u : 0u) +
           d.providerDialects.size();
  }

  std::expected<std::uint64_t, Error> contributeContent(const PluginCandidate& c) {
    auto token = escapePluginNamespace(c.id);
    if (!token) return std::unexpected(token.error());
    // Agent sources keep this as a view, so it must live in the arena rather than in the local
    // token. Skill sources take their own string copy.
    std::string_view namespaceToken = set_.arena.copyText(*token);
    // Layer 3 gives rank 30 and the largest layer, 255, gives 2550, which is why the layer is
    // widened first. Both bundles of a package get the same rank.
    const auto rank = static_cast<std::uint32_t>(c.layer) * 10;
    // Collects the capability bits acted on below. It must end up equal to the declared set, so a
    // package declaring a skill bundle plus one unhandled capability is refused as a whole, even
    // though its skill source was already added.
    std::uint16_t handled = 0;
    if (has(c.capabilities, PluginCapability::SkillBundle)) {
      auto dir = findContributionDirectory(c.rootPath, "skills");
      if (!dir) return std::unexpected(dir.error());
      auto instance = formatPluginInstanceId(c.id, c.version);
      if (!instance) return std::unexpected(instance.error());
      set_.skillSources.push_back({.rootDirectory = std::move(*dir),
                                   .namespaceToken = std::string(namespaceToken),
                                   .providerId = std::string(c.id),
                                   .sourceInstanceId = std::move(*instance),
                                   .rank = rank,
                                   .scope = SkillScope::Plugin});
      handled = static_cast<std::uint16_t>(handled | capabilityBit(PluginCapability::SkillBundle));
    }
    if (has(c.capabilities, PluginCapability::AgentBundle)) {
      auto dir = findContributionDirectory(c.rootPath, "agents");
      if (!dir) return std::unexpected(dir.error());
      set_.agentSources.push_back(
          {.directory = set_.arena.copyText(*dir), .namespaceToken = namespaceToken, .pluginId = c.id, .rank = rank});
      handled = static_cast<std::uint16_t>(handled | capabilityBit(PluginCapability::AgentBundle));
    }
    // Nothing reads ontology_evidence or eval_pack packages yet.
    if (handled != c.capabilities) return std::unexpected(Error::UnsupportedContribution);
    // Counts bundles, not the skills or agents inside them: a package with both gives 2.
    return static_cast<std::uint64_t>(std::popcount(handled));
  }

  // Adds one plugin's contributions and then exactly one summary. The summary comes last and
  // errors end the run, so the set's plugins line up with effective_ by index, as activate()
  // requires.
  std::expected<void, Error> contribute(const PluginCandidate& c) {
    std::expected<std::uint64_t, Error> count = 0;
    switch (c.kind) {
      case CandidateKind::Host:
        for (const ToolDefinition& def : request_.hostTools) {
          if (auto r = addTool(def, {}, false); !r) return r;
        }
        for (const ToolDefinition& def : request_.hostStreamTools) {
          if (auto r = addTool(def, {}, true); !r) return r;
        }
        count = request_.hostTools.size() + request_.hostStreamTools.size();
        break;
      case CandidateKind::InProcess: count = contributeInProcess(c); break;
      case CandidateKind::ContentPackage: count = contributeContent(c); break;
      // Process packages are parsed and can be shadowed like any other; only one that stays
      // effective causes this error.
      case CandidateKind::ProcessPackage: return std::unexpected(Error::ProcessPluginsUnsupported);
    }
    if (!count) return std::unexpected(count.error());
    set_.plugins.push_back({.id = c.id,
                            .version = c.version,
                            .requirements = c.requirements,
                            .capabilities = c.capabilities,
                            .form = c.form,
                            .rootPath = c.rootPath,
                            .contributionCount = *count,
                            .layer = c.layer,
                            .present = true});
    return {};
  }

  // Built-in names and host tool names share the model's one tool namespace.
  std::expected<void, Error> checkBuiltinToolNameClashes() const {
    for (std::string_view name : set_.builtinToolNames) {
      if (nameTaken(set_.hostTools, name) || nameTaken(set_.hostStreamTools, name) ||
          nameTaken(set_.furtherTools, name)) {
        return std::unexpected(Error::DuplicateToolName);
      }
    }
    return {};
  }

  // ---- Activation ----

  std::expected<void, Error> activate() {
    // Walks in dependency order, so the plugins a callback relies on have already been activated.
    for (std::size_t index : activationOrder_) {
      const PluginCandidate& c = effective_[index];
      // Only descriptors carry a callback; the host and content packages finished their part in
      // contribute().
      if (c.kind != CandidateKind::InProcess) continue;
      const PluginDescriptor& d = request_.descriptors[c.descriptorIndex];
      std::size_t before = countServicesOfPlugin(set_.registry, c.id);
      if (d.hasActivation) {
        // Checked again for each plugin, since an earlier callback may have closed the registry.
        if (set_.registry.state != PluginServiceRegistryState::Open) return std::unexpected(Error::InactiveEffect);
        if (!validatePluginId(c.id)) return std::unexpected(Error::InvalidEffect);
        PluginActivation activation{.registry = &set_.registry, .pluginId = c.id, .requirements = c.requirements};
        // An error from a callback ends the run. Effects already registered, including those of
        // earlier plugins, are undone when the set is dropped.
        if (auto r = d.activate(d.activationContext, activation); !r) return r;
      }
      std::size_t after = countServicesOfPlugin(set_.registry, c.id);
      bool service = has(c.capabilities, PluginCapability::Service);
      // A plugin with the Service capability must add at least one service, and one without it
      // must add none. Going from 0 to 2 passes with the capability and fails without it.
      if (service ? after <= before : after != before) return std::unexpected(Error::UnsupportedContribution);
      // Summaries follow the effective plugins one for one.
      set_.plugins[index].contributionCount += after - before;
    }
    return {};
  }

  // The progress of one plugin in the depth-first walk; Visiting covers the time during which its
  // requirements are being walked.
  enum class Mark : std::uint8_t { Unvisited, Visiting, Finished };

  const PluginSetRequest& request_;
  ResolvedPluginSet& set_;
  // Everything offered, including entries that are later shadowed.
  std::vector<PluginCandidate> candidates_;
  // One entry per id, in id order. Its order must not change after selection, because marks_,
  // activationOrder_ and the set's plugins all refer to it by position.
  std::vector<PluginCandidate> effective_;
  std::vector<Mark> marks_;
  // Indexes into effective_, each plugin after those it requires.
  std::vector<std::size_t> activationOrder_;
};

}  // namespace

std::expected<ResolvedPluginSetPtr, Error> resolvePluginSet(const PluginSetRequest& request) {
  // Counts what is offered, before shadowing, with the host's tools as one: two descriptors, one
  // package and seven host tools make 4. Checking here also bounds the recursion in the dependency
  // walk.
  std::size_t count = request.descriptors.size() + request.processPackageRoots.size() +
                      request.contentPackageRoots.size() +
                      (request.hostTools.empty() && request.hostStreamTools.empty() ? 0 : 1);
  if (count > kMaxPlugins) return std::unexpected(Error::TooManyPlugins);
  // The resolver lets allocation failures pass through as exceptions; they are turned into an
  // error here, after unwinding has released the set.
  try {
    ResolvedPluginSetPtr set(new ResolvedPluginSet());
    Resolver resolver(request, *set);
    // On an error the set goes here, and its registry undoes what activation registered.
    if (auto r = resolver.run(); !r) return std::unexpected(r.error());
    return set;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills::plugins
