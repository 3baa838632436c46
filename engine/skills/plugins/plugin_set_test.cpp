/*
 * Runs resolvePluginSet on small hand-made requests and checks the returned set, or the error that
 * ended the resolution, and tests the service registry once on its own. Descriptor builders give a
 * plugin that would resolve, so that a case differs from it by the fault under test; tables of
 * such cases are resolved one by one. Activation tests pass a Behaviour as callback context and
 * read the order of calls from a shared Log, while package tests write manifests below the
 * fixture's temporary directory. Descriptors and root entries hold views and raw pointers, so what
 * they refer to must stay alive through the resolution, and an effect's context until the set is
 * torn down.
 */
#include "engine/skills/plugins/plugin_set.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/plugins/builtin_plugins.h"
#include "engine/skills/plugins/package_fixture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::manifestJson;
using testing::writePackage;
using testing_support::TempDir;

// Constexpr, because kRuntimeWithSkills below is computed from it at compile time.
constexpr std::uint16_t bit(PluginCapability c) { return capabilityBit(c); }
// Sets the eleven low bits, 0 to 10. With this mask the host capability check passes for the
// plugins used here, so a refusal comes from a later or an earlier rule.
constexpr std::uint16_t kAllCapabilities = 0x07FF;
// The Runtime's mask lacks skill_bundle, so a content package with skills would end in
// UnsupportedHostCapability. This adds that one bit; agent_bundle is still absent and is added by
// the test that needs it.
constexpr std::uint16_t kRuntimeWithSkills = kRuntimeHostCapabilities | bit(PluginCapability::SkillBundle);

// The braces select the iterator-pair constructor, which builds each string explicitly from its
// view; a string_view does not convert to a string implicitly. The result no longer depends on the
// set's arena.
std::vector<std::string> namesOf(const std::vector<std::string_view>& names) { return {names.begin(), names.end()}; }

// Keeps the list order, which the ElementsAre checks depend on.
std::vector<std::string> namesOf(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const ToolDefinition& t : tools) out.push_back(t.name);
  return out;
}

// Gives the ids in the order of set.plugins, so a comparison with it also checks the sorting by
// id.
std::vector<std::string> idsOf(const ResolvedPluginSet& set) {
  std::vector<std::string> out;
  for (const PluginSummary& p : set.plugins) out.emplace_back(p.id);
  return out;
}

// Builds a version 1 plugin without contributions. The caller must add what the capabilities
// promise, or the resolution fails with UnsupportedContribution. The id is kept as a view, so the
// string behind it must outlive the descriptor's use.
PluginDescriptor descriptor(std::string_view id, std::uint16_t capabilities, std::uint8_t layer = 10) {
  return {.identity = {.id = id, .version = {.major = 1}, .capabilities = capabilities}, .layer = layer};
}

// A descriptor whose one contribution is an advisory hook: the cheapest plugin that resolves.
PluginDescriptor hookPlugin(std::string_view id, std::uint8_t layer = 10) {
  // The capability bit and the flag below belong together: either one without the other is
  // refused, as the table of inconsistent descriptors shows.
  PluginDescriptor d = descriptor(id, bit(PluginCapability::AdvisoryHook), layer);
  // The flag alone marks the hook as present. Both pointers of the hook record stay null here, and
  // the plugin still resolves.
  d.hasAdvisoryHook = true;
  return d;
}

// ---- Built-in bundles and the empty set ----

TEST(PluginSetTest, AnEmptyRequestGivesAnEmptyActiveSet) {
  auto set = resolvePluginSet({.tag = 7, .hostCapabilities = kRuntimeHostCapabilities});
  ASSERT_THAT(set, IsOk());
  const ResolvedPluginSet& s = **set;
  EXPECT_EQ(s.tag, 7u);
  // The host plugin is made from the host's tools; with none in the request it does not appear,
  // and the list is empty rather than holding one entry.
  EXPECT_THAT(s.plugins, IsEmpty());
  EXPECT_THAT(s.hostTools, IsEmpty());
  EXPECT_THAT(s.hostStreamTools, IsEmpty());
  EXPECT_THAT(s.builtinToolNames, IsEmpty());
  EXPECT_THAT(s.furtherTools, IsEmpty());
  EXPECT_THAT(s.advisoryHooks, IsEmpty());
  EXPECT_THAT(s.providerDialects, IsEmpty());
  EXPECT_THAT(s.skillSources, IsEmpty());
  EXPECT_THAT(s.agentSources, IsEmpty());
  // The registry leaves the Open state even when no activation callback ran, so nothing can be
  // registered on an empty set either.
  EXPECT_EQ(s.registry.state, PluginServiceRegistryState::Active);
}

TEST(PluginSetTest, ToolProfilesGiveTheirBuiltinToolNamesInPluginIdOrder) {
  // These ten names are in the order in which the coding bundle lists them; the comparison below
  // is by position, not by membership.
  const std::vector<std::string> coding = {"Read", "Write", "Edit",      "Glob",      "Grep",
                                           "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch"};
  // Profile 3 adds two more plugins after the coding one. In id order "core.interaction" comes
  // before "kernel.tool-result-artifact", so AskUserQuestion precedes ReadArtifact, and the list
  // has 10 + 1 + 1 = 12 names.
  std::vector<std::string> profile3 = coding;
  profile3.push_back("AskUserQuestion");
  profile3.push_back("ReadArtifact");
  std::vector<std::string> profile2 = coding;
  profile2.push_back("ReadArtifact");
  struct Case {
    std::uint8_t profile;
    std::vector<std::string> names;
  };
  // ReadArtifact ends the list of every profile because its plugin's id sorts last. Profile 4 is
  // the coding list without WebSearch and WebFetch.
  const Case cases[] = {
      {0, {"ReadArtifact"}},
      {1, {"Read", "Glob", "Grep", "ReadArtifact"}},
      {2, profile2},
      {3, profile3},
      {4, {"Read", "Write", "Edit", "Glob", "Grep", "Bash", "BashOutput", "KillShell", "ReadArtifact"}},
  };
  for (const Case& c : cases) {
    // Widened to int because a uint8_t would be printed as a character in the trace.
    SCOPED_TRACE(int{c.profile});
    auto set = resolvePluginSet(
        {.tag = 1, .descriptors = builtinPluginDescriptors(c.profile), .hostCapabilities = kRuntimeHostCapabilities});
    ASSERT_THAT(set, IsOk());
    EXPECT_EQ(namesOf((*set)->builtinToolNames), c.names);
  }

  // Profile 3 is resolved once more for its summaries, since it holds a plugin that requires
  // another one.
  auto set = resolvePluginSet(
      {.tag = 1, .descriptors = builtinPluginDescriptors(3), .hostCapabilities = kRuntimeHostCapabilities});
  ASSERT_THAT(set, IsOk());
  EXPECT_THAT(idsOf(**set),
              ElementsAre("quarniks.core.coding", "quarniks.core.interaction", "quarniks.kernel.tool-result-artifact"));
  // Index 1 is the interaction plugin because "coding" sorts before "interaction".
  const PluginSummary& interaction = (*set)->plugins[1];
  // A built-in bundle counts by its names, not as one bundle: one here for AskUserQuestion, and
  // ten for the coding plugin below.
  EXPECT_EQ(interaction.contributionCount, 1u);
  EXPECT_EQ(interaction.layer, 10);
  EXPECT_EQ(interaction.form, PluginForm::InProcess);
  EXPECT_EQ(interaction.capabilities, bit(PluginCapability::BuiltinToolBundle));
  EXPECT_EQ(interaction.version, (PluginVersion{.major = 1}));
  // Asserted rather than expected, as the next line reads the first requirement.
  ASSERT_EQ(interaction.requirements.size(), 1u);
  EXPECT_EQ(interaction.requirements[0].id, "quarniks.core.coding");
  EXPECT_EQ((*set)->plugins[0].contributionCount, 10u);
  EXPECT_THAT((*set)->hostTools, IsEmpty());
}

// ---- Host tools and descriptor contributions ----

TEST(PluginSetTest, HostToolsKeepTheirNamesAndPluginToolsAreQualified) {
  // Description and effect are set so that the checks can tell a copy of the whole definition from
  // a copy of the name alone.
  const ToolDefinition lint{.name = "lint", .description = "Lints", .effect = 2};
  const ToolDefinition watch{.name = "watch"};
  // One host_tool capability covers both the plain and the stream definitions.
  PluginDescriptor acme = descriptor("acme.tools", bit(PluginCapability::HostTool));
  // A span over a single local object, which must live until resolvePluginSet returns; the set
  // then has its own copy.
  acme.hostTools = std::span(&lint, 1);
  acme.hostStreamTools = std::span(&watch, 1);
  const std::vector<ToolDefinition> hostTools = {{.name = "Deploy"}};
  const std::vector<ToolDefinition> hostStreamTools = {{.name = "Tail"}, {.name = "Follow"}};

  auto set = resolvePluginSet({.tag = 1,
                               .hostTools = hostTools,
                               .hostStreamTools = hostStreamTools,
                               .descriptors = std::span(&acme, 1),
                               .hostCapabilities = kRuntimeHostCapabilities});
  ASSERT_THAT(set, IsOk());
  const ResolvedPluginSet& s = **set;
  // "acme.tools" sorts before "quarniks.host-compat", so its tools come first.
  EXPECT_THAT(namesOf(s.hostTools), ElementsAre("acme_dtools__lint", "Deploy"));
  // The dot of the id becomes "_d" in the namespace and two underscores join the local name, so
  // "acme.tools" with "watch" gives "acme_dtools__watch". The host's own tools keep their bare
  // names and the order of the request.
  EXPECT_THAT(namesOf(s.hostStreamTools), ElementsAre("acme_dtools__watch", "Tail", "Follow"));
  EXPECT_EQ(s.hostTools[0].description, "Lints");
  EXPECT_EQ(s.hostTools[0].effect, 2);
  ASSERT_EQ(s.plugins.size(), 2u);
  // One plain tool and one stream tool; both lists count.
  EXPECT_EQ(s.plugins[0].contributionCount, 2u);
  const PluginSummary& host = s.plugins[1];
  EXPECT_EQ(host.id, kHostCompatPluginId);
  EXPECT_EQ(host.version, (PluginVersion{.major = 1}));
  EXPECT_EQ(host.capabilities, bit(PluginCapability::HostTool));
  EXPECT_EQ(host.layer, 10);
  EXPECT_EQ(host.rootPath, "");
  // Deploy, Tail and Follow: 1 + 2 = 3.
  EXPECT_EQ(host.contributionCount, 3u);
}

TEST(PluginSetTest, ProviderDialectsAreCopiedWithTheirOwner) {
  // Stands for data the resolver does not look into; the check below compares just its address.
  int details = 0;
  // 128 bytes is the longest name accepted (kMaxProviderDialectNameBytes); the 129-byte case in
  // the table further down is refused.
  const std::string name128(128, 'd');
  // Covers the three valid kinds, 0, 1 and 2. Uniqueness is judged by name and kind together, so
  // the first two entries do not clash.
  const ProviderDialectDeclaration dialects[] = {
      {.name = "chat-lite", .details = &details, .kind = 1},
      {.name = "chat-lite", .kind = 2},  // another kind may share the name
      {.name = name128, .kind = 0},
  };
  PluginDescriptor d = descriptor("acme.dialects", bit(PluginCapability::ProviderDialect));
  d.providerDialects = dialects;
  auto set = resolvePluginSet({.descriptors = std::span(&d, 1), .hostCapabilities = kRuntimeHostCapabilities});
  ASSERT_THAT(set, IsOk());
  const auto& records = (*set)->providerDialects;
  // Stops the test before the indexing below if an entry was dropped.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].declaration.name, "chat-lite");
  EXPECT_NE(records[0].declaration.name.data(), dialects[0].name.data());  // a copy
  EXPECT_EQ(records[0].declaration.details, &details);
  EXPECT_EQ(records[0].ownerPluginId, "acme.dialects");
  // The record repeats the declaration's kind beside the owner.
  EXPECT_EQ(records[0].kind, 1);
  EXPECT_EQ(records[1].kind, 2);
  EXPECT_EQ(records[2].declaration.name, name128);
  // Dialects count one by one, as tool names do.
  EXPECT_EQ((*set)->plugins[0].contributionCount, 3u);
}

// These arrays live at namespace scope because the descriptors in the case table hold spans into
// them rather than copies.
const ToolDefinition kLint[] = {{.name = "lint"}};
const ToolDefinition kRead[] = {{.name = "Read"}};
const std::string_view kReadName[] = {"Read"};
// No bundled tool has this name, so a descriptor that is otherwise in order ends in
// InvalidBuiltinTool.
const std::string_view kUnknownName[] = {"Nope"};
const ProviderDialectDeclaration kDialect[] = {{.name = "chat-lite", .kind = 1}};

// A descriptor of `id` with `capabilities` and the contributions `fill` gives it.
template <typename Fill>
PluginDescriptor with(std::string_view id, std::uint16_t capabilities, Fill fill) {
  // Starts from version 1 at layer 10 with no contributions, then lets `fill` set them. Copying
  // the result copies spans, not lists, so the lists behind them need a longer life than the
  // descriptor.
  PluginDescriptor d = descriptor(id, capabilities);
  fill(d);
  return d;
}

// A case pairs a request with the first error it must give. Since the first failure is the result,
// a case with a second fault also fixes the order of the checks.
TEST(PluginSetTest, RefusesInconsistentDescriptorsAndClashingNames) {
  const auto hostTool = bit(PluginCapability::HostTool);
  const auto hook = bit(PluginCapability::AdvisoryHook);
  const auto builtin = bit(PluginCapability::BuiltinToolBundle);
  const auto dialect = bit(PluginCapability::ProviderDialect);
  // Takes a list and returns the filler for with(). The inner lambda captures the span by value,
  // so it stays usable after the maker has returned, as long as the array itself lives.
  auto tools = [](std::span<const ToolDefinition> list) { return [list](PluginDescriptor& d) { d.hostTools = list; }; };
  auto streamTools = [](std::span<const ToolDefinition> list) {
    return [list](PluginDescriptor& d) { d.hostStreamTools = list; };
  };
  auto names = [](std::span<const std::string_view> list) {
    return [list](PluginDescriptor& d) { d.builtinToolNames = list; };
  };
  auto dialects = [](std::span<const ProviderDialectDeclaration> list) {
    return [list](PluginDescriptor& d) { d.providerDialects = list; };
  };
  // Takes no list and so is itself a filler, passed to with() directly or called inside another
  // one.
  auto withHook = [](PluginDescriptor& d) { d.hasAdvisoryHook = true; };
  // Leaves a declared capability without its contribution, which is the fault in the "without
  // definitions" kind of case.
  auto nothing = [](PluginDescriptor&) {};
  // A local name must not begin with a digit.
  static const ToolDefinition kBadLocal[] = {{.name = "9lint"}};
  // 1 + 32 = 33 bytes, one more than the limit for a local name.
  static const ToolDefinition kLongLocal[] = {{.name = "L" + std::string(32, 'x')}};
  // 1 + 31 = 32 bytes, within the local limit, so the length of the qualified name is what fails.
  // The 40-byte id in that case has six dots, which escape to two bytes each: 46 bytes of
  // namespace, 2 of separator and 32 of name make 80.
  static const ToolDefinition kLocal32[] = {{.name = "L" + std::string(31, 'x')}};
  // Offered as a stream tool in its case, which shows that stream definitions get the same schema
  // check as plain ones.
  static const ToolDefinition kArraySchema[] = {{.name = "lint", .inputSchema = {.type = "array"}}};
  // A static string of its own, because the declaration below keeps just a view of it. It has to
  // be defined before kLongName.
  static const std::string kLongDialect(129, 'd');
  // The kind field has two bits, so 3 can be written but is not a valid kind.
  static const ProviderDialectDeclaration kKind3[] = {{.name = "x", .kind = 3}};
  static const ProviderDialectDeclaration kEmptyName[] = {{.name = "", .kind = 0}};
  static const ProviderDialectDeclaration kLongName[] = {{.name = kLongDialect, .kind = 0}};
  // The byte 0xC3 opens a two-byte UTF-8 sequence; with nothing after it the name is cut short and
  // not valid UTF-8.
  static const ProviderDialectDeclaration kBadUtf8[] = {{.name = "\xc3", .kind = 0}};
  // The plugin has version 1 and would satisfy this requirement, so the reference to itself is the
  // sole fault. It is refused as InvalidManifest, before any search for cycles.
  static const PluginRequirement kSelf[] = {{.id = "acme.tools", .minimum = {.major = 1}}};

  // A copy, so that raising the major version leaves the shared built-in descriptor alone. The
  // interaction plugin then finds its requirement present but incompatible.
  PluginDescriptor coding2 = kCoreCodingPlugin;
  coding2.identity.version = {.major = 2};
  PluginDescriptor contentForm = descriptor("acme.skills", bit(PluginCapability::SkillBundle));
  // Descriptors are in-process plugins by definition; claiming a package form is refused as
  // InvalidPluginForm, ahead of any question about the missing skills.
  contentForm.identity.form = PluginForm::ContentPackage;
  // Starts from a plugin that resolves, so the requirement added next is what breaks it.
  PluginDescriptor selfRequiring = hookPlugin("acme.tools");
  selfRequiring.identity.requirements = kSelf;

  struct Case {
    std::string name;
    // The vectors own what the request's spans point at, so a case can be resolved long after the
    // braces that built it.
    std::vector<PluginDescriptor> descriptors;
    std::vector<ToolDefinition> hostTools = {};
    std::vector<ToolDefinition> hostStreamTools = {};
    // All capabilities by default; the one case that tests a host lacking a capability passes a
    // narrower mask.
    std::uint16_t capabilities = kAllCapabilities;
    // The commonest error of the table is the default. The fields are given by position, so a case
    // that wants another error must spell out those before it, with {} for an empty list.
    Error want = Error::UnsupportedContribution;
  };
  // The cases down to "an in-process provider" take the default error. They go through the
  // capabilities from both sides: a capability without its contribution, and a contribution
  // without its capability.
  const Case cases[] = {
      {"host_tool without definitions", {with("acme.tools", hostTool, nothing)}},
      {"definitions without host_tool", {with("acme.tools", hook, [&](PluginDescriptor& d) {
                                            // Fulfils the advisory_hook capability; otherwise the
                                            // missing hook would give the same error and hide
                                            // whether the stray definitions were noticed.
                                            withHook(d);
                                            tools(kLint)(d);
                                          })}},
      {"stream definitions without host_tool", {with("acme.tools", hook, [&](PluginDescriptor& d) {
                                                   withHook(d);
                                                   streamTools(kLint)(d);
                                                 })}},
      {"built-in names without builtin_tool_bundle", {with("acme.tools", hook, [&](PluginDescriptor& d) {
                                                         withHook(d);
                                                         names(kReadName)(d);
                                                       })}},
      {"builtin_tool_bundle without names", {with("acme.tools", builtin, nothing)}},
      {"a hook without advisory_hook", {with("acme.tools", builtin, [&](PluginDescriptor& d) {
                                           // The other way round: the names below satisfy the
                                           // declared bundle, and this hook is the part no
                                           // capability covers.
                                           withHook(d);
                                           names(kReadName)(d);
                                         })}},
      {"advisory_hook without a hook", {with("acme.tools", hook, nothing)}},
      {"dialects without provider_dialect", {with("acme.tools", hook, [&](PluginDescriptor& d) {
                                                withHook(d);
                                                dialects(kDialect)(d);
                                              })}},
      {"provider_dialect without dialects", {with("acme.tools", dialect, nothing)}},
      {"service without an activation", {with("acme.tools", hook | bit(PluginCapability::Service), withHook)}},
      // Refused where the contributions are checked, before the name clash that follows.
      {"service without an activation, ahead of a name clash",
       {with("acme.tools", builtin | bit(PluginCapability::Service), names(kReadName))}, {{.name = "Read"}}},
      {"an in-process skill bundle", {with("acme.tools", hook | bit(PluginCapability::SkillBundle), withHook)}},
      {"an in-process provider", {with("acme.tools", hook | bit(PluginCapability::Provider), withHook)}},
      {"an unknown built-in name", {with("acme.tools", builtin, names(kUnknownName))}, {}, {}, kAllCapabilities,
       Error::InvalidBuiltinTool},
      {"one built-in name from two bundles", {kCoreMinimalPlugin, kCoreCodingPlugin}, {}, {}, kAllCapabilities,
       Error::DuplicateToolName},
      {"a host tool named like a bundled tool", {kCoreCodingPlugin}, {{.name = "Read"}}, {}, kAllCapabilities,
       Error::DuplicateToolName},
      {"a host stream tool named like a bundled tool", {kCoreCodingPlugin}, {}, {{.name = "Bash"}}, kAllCapabilities,
       Error::DuplicateToolName},
      {"a host tool and a host stream tool of one name", {}, {{.name = "Deploy"}}, {{.name = "Deploy"}},
       kAllCapabilities, Error::DuplicateToolName},
      {"two host tools of one name", {}, {{.name = "Deploy"}, {.name = "Deploy"}}, {}, kAllCapabilities,
       Error::DuplicateToolName},
      {"a host tool named like a qualified plugin tool", {with("acme.tools", hostTool, tools(kLint))},
       {{.name = "acme_dtools__lint"}}, {}, kAllCapabilities, Error::DuplicateToolName},
      {"a host tool named like a plugin's stream tool", {with("acme.tools", hostTool, streamTools(kLint))},
       {{.name = "acme_dtools__lint"}}, {}, kAllCapabilities, Error::DuplicateToolName},
      {"a host tool without a name", {}, {{.name = ""}}, {}, kAllCapabilities, Error::InvalidStaticTool},
      {"a host tool whose schema is no object", {}, {{.name = "Deploy", .inputSchema = {.type = "string"}}}, {},
       kAllCapabilities, Error::InvalidStaticTool},
      {"a host tool with native required keys", {}, {{.name = "Deploy", .nativeRequired = {"x"}}}, {},
       kAllCapabilities, Error::InvalidStaticTool},
      {"a host stream tool flagged as a table row", {}, {}, {{.name = "Deploy", .flags = kToolDefinitionTableRow}},
       kAllCapabilities, Error::InvalidStaticTool},
      {"a plugin tool with a bad local name", {with("acme.tools", hostTool, tools(kBadLocal))}, {}, {},
       kAllCapabilities, Error::InvalidStaticTool},
      {"a plugin tool with a 33-byte local name", {with("acme.tools", hostTool, tools(kLongLocal))}, {}, {},
       kAllCapabilities, Error::InvalidStaticTool},
      {"a plugin tool whose qualified name is too long",
       {with("acme.tools.with.a.long.plugin.identifier", hostTool, tools(kLocal32))}, {}, {}, kAllCapabilities,
       Error::InvalidStaticTool},
      {"a plugin stream tool whose schema is no object", {with("acme.tools", hostTool, streamTools(kArraySchema))},
       {}, {}, kAllCapabilities, Error::InvalidStaticTool},
      {"a dialect of kind 3", {with("acme.tools", dialect, dialects(kKind3))}, {}, {}, kAllCapabilities,
       Error::InvalidProviderDialect},
      {"a dialect without a name", {with("acme.tools", dialect, dialects(kEmptyName))}, {}, {}, kAllCapabilities,
       Error::InvalidProviderDialect},
      {"a dialect name of 129 bytes", {with("acme.tools", dialect, dialects(kLongName))}, {}, {}, kAllCapabilities,
       Error::InvalidProviderDialect},
      {"a dialect name that is not UTF-8", {with("acme.tools", dialect, dialects(kBadUtf8))}, {}, {},
       kAllCapabilities, Error::InvalidProviderDialect},
      {"one dialect from two plugins",
       {with("acme.one", dialect, dialects(kDialect)), with("acme.two", dialect, dialects(kDialect))}, {}, {},
       kAllCapabilities, Error::DuplicateProviderDialect},
      {"a descriptor offered as a content package", {contentForm}, {}, {}, kAllCapabilities, Error::InvalidPluginForm},
      {"a descriptor without capabilities", {descriptor("acme.tools", 0)}, {}, {}, kAllCapabilities,
       Error::InvalidManifest},
      {"a descriptor that requires itself", {selfRequiring}, {}, {}, kAllCapabilities, Error::InvalidManifest},
      {"a descriptor with the host plugin's id", {hookPlugin(kHostCompatPluginId)}, {}, {}, kAllCapabilities,
       Error::ReservedPluginId},
      {"a capability the host lacks", {kCoreCodingPlugin}, {}, {}, bit(PluginCapability::HostTool),
       Error::UnsupportedHostCapability},
      {"a requirement on an absent plugin", {kCoreInteractionPlugin}, {}, {}, kAllCapabilities,
       Error::MissingDependency},
      {"a requirement on another major version", {kCoreInteractionPlugin, coding2}, {}, {}, kAllCapabilities,
       Error::IncompatibleDependency},
      {"two descriptors of one id at one layer", {hookPlugin("acme.tools"), hookPlugin("acme.tools")}, {}, {},
       kAllCapabilities, Error::DuplicatePluginAtLayer},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the loop uses EXPECT, so one failing case does not keep
    // the others from running.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(resolvePluginSet({.tag = 1,
                                  .hostTools = c.hostTools,
                                  .hostStreamTools = c.hostStreamTools,
                                  .descriptors = c.descriptors,
                                  .hostCapabilities = c.capabilities}),
                ErrorIs(c.want));
  }
}

TEST(PluginSetTest, TheHighestLayerOfAnIdWins) {
  // Three of one id at layers 20, 10, 10: only the top two are compared.
  const std::vector<PluginDescriptor> descriptors = {hookPlugin("acme.tools", 10), hookPlugin("acme.tools", 20),
                                                     hookPlugin("acme.tools", 10)};
  auto set = resolvePluginSet({.descriptors = descriptors, .hostCapabilities = kAllCapabilities});
  // If all entries of an id were compared with each other, the two at layer 10 would end this in
  // DuplicatePluginAtLayer. A tie below the winner does not matter.
  ASSERT_THAT(set, IsOk());
  ASSERT_EQ((*set)->plugins.size(), 1u);
  // The winner stands second in the request, so neither the first nor the last entry wins by
  // position.
  EXPECT_EQ((*set)->plugins[0].layer, 20);
  // The shadowed ones leave no trace.
  EXPECT_EQ((*set)->advisoryHooks.size(), 1u);
}

TEST(PluginSetTest, AcceptsAtMost128Candidates) {
  std::vector<std::string> ids;
  // Needed for correctness, not speed: the descriptors keep views of these strings. If the vector
  // grew, the strings would move, and a short string stores its characters inside the object, so
  // the views would dangle. 128 leaves room for the one added later.
  ids.reserve(128);
  std::vector<PluginDescriptor> descriptors;
  for (int i = 0; i < 127; ++i) {
    // Zero-padded to three digits, from "acme.p000" to "acme.p126", so the ids are distinct and of
    // equal length.
    ids.push_back(fmt::format("acme.p{:03}", i));
    descriptors.push_back(hookPlugin(ids.back()));
  }
  const std::vector<ToolDefinition> hostTools = {{.name = "Deploy"}};
  // 127 descriptors and the host plugin.
  auto set = resolvePluginSet({.hostTools = hostTools, .descriptors = descriptors, .hostCapabilities = kAllCapabilities});
  ASSERT_THAT(set, IsOk());
  // 127 descriptors plus the host plugin are exactly the limit of 128.
  EXPECT_EQ((*set)->plugins.size(), 128u);
  // One fewer than the plugins, because the host plugin contributes tools but no hook.
  EXPECT_EQ((*set)->advisoryHooks.size(), 127u);

  // A new, unused id, so that 128 + 1 = 129 candidates is the fault and not a duplicate. It still
  // fits the reserved space, so the earlier views stay valid.
  ids.push_back("acme.p127");
  descriptors.push_back(hookPlugin(ids.back()));
  EXPECT_THAT(resolvePluginSet({.hostTools = hostTools, .descriptors = descriptors, .hostCapabilities = kAllCapabilities}),
              ErrorIs(Error::TooManyPlugins));

  // 129 package roots are refused before any of them is read; 128 are read (and missing here).
  std::vector<std::string> roots;
  // The strings are all built before any entry takes a view of them, since growing this vector
  // moves them.
  for (int i = 0; i < 129; ++i) roots.push_back(fmt::format("/nonexistent/orvane-plugin-{}", i));
  std::vector<PackageRootEntry> entries;
  // The loop variable is a reference on purpose: a view of a copy would dangle after the
  // iteration.
  for (const std::string& r : roots) entries.push_back({.rootPath = r, .layer = 1});
  // None of these paths exists, so reading even one package would give PackageManifestMissing.
  // TooManyPlugins shows that the count is checked first.
  EXPECT_THAT(resolvePluginSet({.contentPackageRoots = entries, .hostCapabilities = kAllCapabilities}),
              ErrorIs(Error::TooManyPlugins));
  // With 128 entries the count passes and the resolver gets as far as looking for a manifest.
  entries.pop_back();
  EXPECT_THAT(resolvePluginSet({.contentPackageRoots = entries, .hostCapabilities = kAllCapabilities}),
              ErrorIs(Error::PackageManifestMissing));
}

// ---- Activation ----

struct Log {
  // One list for all plugins of a test, so the order across plugins can be checked and not just
  // the calls of one.
  std::vector<std::string> events;
};

// The context of both callbacks: it tells activateWith what to do and tells destroyEffect what to
// log. It must outlive the registry's effects, because teardown reads it again.
struct Behaviour {
  Log* log = nullptr;
  std::string name{};
  bool addEffect = false;
  bool addService = false;
  // Returned after the effect and the service were added, so that a failing callback leaves
  // something to undo.
  std::optional<Error> fail{};
  // When set, the destroy callback calls for the teardown of this registry while that teardown is
  // already running.
  PluginServiceRegistry* destroyAgain = nullptr;
};

void destroyEffect(void* context) {
  // The cast holds because activateWith, and the tests that register effects directly, pass a
  // Behaviour as the effect's context.
  auto* b = static_cast<Behaviour*>(context);
  // Logged before the registry is reached again, so a nested teardown that ran callbacks would
  // show up as extra entries.
  b->log->events.push_back("destroy " + b->name);
  // A destroy callback that reaches the registry again does nothing.
  if (b->destroyAgain != nullptr) destroyPluginServiceRegistry(*b->destroyAgain);
}

// Logs the id it was given, then adds the effect, adds the service and fails, in that order and as
// far as the Behaviour asks. An error from the registry is passed on and so ends the resolution.
std::expected<void, Error> activateWith(void* context, const PluginActivation& activation) {
  auto* b = static_cast<Behaviour*>(context);
  b->log->events.push_back("activate " + std::string(activation.pluginId));
  if (b->addEffect) {
    // The Behaviour itself becomes the effect's context, which ties its lifetime to the teardown.
    if (auto r = addPluginEffect(*activation.registry, "effect", b->name, b, destroyEffect); !r) return r;
  }
  if (b->addService) {
    if (auto r = addPluginService(activation, "service", b->name); !r) return r;
  }
  if (b->fail) return std::unexpected(*b->fail);
  return {};
}

// Stores the address of `behaviour`, not a copy, so the caller has to keep it alive until the
// effects are undone.
PluginDescriptor activated(std::string_view id, Behaviour& behaviour, bool service) {
  // The hook gives the plugin a valid contribution even without a service, which leaves `service`
  // free to vary.
  PluginDescriptor d = hookPlugin(id);
  // Declaring the capability obliges the callback to add a service; without it the callback must
  // add none. Tests set the two independently to break either half of the rule.
  if (service) d.identity.capabilities |= bit(PluginCapability::Service);
  d.hasActivation = true;
  d.activate = activateWith;
  d.activationContext = &behaviour;
  return d;
}

TEST(PluginSetTest, ActivatesInDependencyOrderAndUndoesEffectsInReverse) {
  // Declared before the set, like the three behaviours, because locals are destroyed in reverse
  // order and the teardown writes to the log.
  Log log;
  Behaviour first{.log = &log, .name = "a.first", .addEffect = true, .addService = true};
  Behaviour middle{.log = &log, .name = "m.middle", .addEffect = true, .addService = true};
  Behaviour last{.log = &log, .name = "z.last", .addEffect = true, .addService = true};
  static const PluginRequirement kNeedsLast[] = {{.id = "z.last", .minimum = {.major = 1}}};
  // The request order m, z, a differs from the id order a, m, z and from the expected activation
  // order z, a, m, so a resolver that merely kept one of the first two would be caught.
  std::vector<PluginDescriptor> descriptors = {activated("m.middle", middle, true), activated("z.last", last, true),
                                               activated("a.first", first, true)};
  // Index 2 is "a.first". Its need for "z.last" is the one thing that moves the order away from
  // plain id order.
  descriptors[2].identity.requirements = kNeedsLast;

  // Going through the ids in order, "a.first" brings "z.last" forward and "m.middle" follows: z,
  // a, m. Choosing the smallest id that is ready at each step would give m, z, a instead, which
  // also respects the requirement but is not the order expected here.
  auto set = resolvePluginSet({.descriptors = descriptors, .hostCapabilities = kAllCapabilities});
  ASSERT_THAT(set, IsOk());
  // "a.first" needs "z.last", which is activated before it; "m.middle" keeps its id order.
  EXPECT_THAT(log.events, ElementsAre("activate z.last", "activate a.first", "activate m.middle"));
  PluginServiceRegistry& registry = (*set)->registry;
  EXPECT_EQ(registry.state, PluginServiceRegistryState::Active);
  EXPECT_EQ(countServicesOfPlugin(registry, "a.first"), 1u);
  EXPECT_EQ(countServicesOfPlugin(registry, "nobody"), 0u);
  ASSERT_EQ(registry.services.size(), 3u);
  // Services are recorded as they are registered, so the first one belongs to the plugin activated
  // first, not to the first id.
  EXPECT_EQ(registry.services[0].ownerPluginId, "z.last");
  // The hook and the service.
  for (const PluginSummary& p : (*set)->plugins) EXPECT_EQ(p.contributionCount, 2u) << p.id;
  // Nothing can be added once the set is active.
  EXPECT_THAT(addPluginEffect(registry, "late", "", &first, destroyEffect), ErrorIs(Error::InactiveEffect));
  // The activation is built by hand with a known plugin id; the registry's state decides, not
  // where the activation came from.
  EXPECT_THAT(addPluginService({.registry = &registry, .pluginId = "a.first"}, "late", ""),
              ErrorIs(Error::InactiveEffect));

  // Drops the activation entries, so that the next check sees the teardown alone.
  log.events.clear();
  // The arrow goes through the expected to the unique_ptr, whose deleter tears the registry down
  // and frees the set. `registry` refers into that set and must not be used after this.
  set->reset();
  EXPECT_THAT(log.events, ElementsAre("destroy m.middle", "destroy a.first", "destroy z.last"));
}

TEST(PluginSetTest, AFailedActivationUndoesTheEffectsRegisteredBeforeIt) {
  struct Case {
    std::string name;
    std::string id;
    // Whether the plugin declares the service capability; addService is whether its callback
    // really adds one. The first two cases set them to disagree.
    bool service;
    bool addService;
    std::optional<Error> fail;
    Error want;
  };
  // The late plugin fails in each case. In the last one the id is refused when its turn to
  // activate comes, after the early plugin has already run.
  const Case cases[] = {
      {"a service plugin that registers no service", "z.late", true, false, std::nullopt,
       Error::UnsupportedContribution},
      {"a plugin without service that registers one", "z.late", false, true, std::nullopt,
       Error::UnsupportedContribution},
      {"a callback that fails", "z.late", false, false, Error::Unavailable, Error::Unavailable},
      {"an activation whose plugin id is outside the grammar", "z.Late", false, false, std::nullopt,
       Error::InvalidEffect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    // Sorts before both late ids and nothing here has requirements, so it is activated first and
    // its effect is in place when the late plugin fails.
    Behaviour early{.log = &log, .name = "a.early", .addEffect = true};
    // It registers an effect as well, which shows that the failing plugin's own effect is undone
    // too.
    Behaviour late{.log = &log, .name = c.id, .addEffect = true, .addService = c.addService, .fail = c.fail};
    const std::vector<PluginDescriptor> descriptors = {activated("a.early", early, false),
                                                       activated(c.id, late, c.service)};
    // The effects are undone before resolvePluginSet returns the error, so the log is complete by
    // the next line.
    EXPECT_THAT(resolvePluginSet({.descriptors = descriptors, .hostCapabilities = kAllCapabilities}), ErrorIs(c.want));
    std::vector<std::string> want = {"activate a.early"};
    // The late callback was not called in this case, so it leaves neither an activation nor an
    // effect; just the early effect is undone.
    if (c.want == Error::InvalidEffect) {
      want.push_back("destroy a.early");
    } else {
      want.push_back("activate " + c.id);
      // Registered last and therefore undone first, ahead of "a.early".
      want.push_back("destroy " + c.id);
      want.push_back("destroy a.early");
    }
    EXPECT_EQ(log.events, want);
  }
}

TEST(PluginSetTest, ADestroyCallbackThatReachesTheRegistryAgainDoesNothing) {
  Log log;
  // A registry made directly starts Open, so effects can be added without a resolution.
  PluginServiceRegistry registry;
  Behaviour a{.log = &log, .name = "a", .destroyAgain = &registry};
  Behaviour b{.log = &log, .name = "b", .destroyAgain = &registry};
  ASSERT_THAT(addPluginEffect(registry, "x", "", &a, destroyEffect), IsOk());
  ASSERT_THAT(addPluginEffect(registry, "y", "", &b, destroyEffect), IsOk());
  // Without a destroy callback the effect could not be undone, so it is refused. Nothing of it is
  // kept: the teardown below runs two callbacks, not three.
  EXPECT_THAT(addPluginEffect(registry, "z", "", &b, nullptr), ErrorIs(Error::InvalidEffect));
  destroyPluginServiceRegistry(registry);
  // The callback of "b" asks for a teardown while one is running. That call returns at once, and
  // the outer loop goes on to "a", so both names appear exactly once.
  EXPECT_THAT(log.events, ElementsAre("destroy b", "destroy a"));
  EXPECT_EQ(registry.state, PluginServiceRegistryState::TornDown);
  EXPECT_THAT(registry.effects, IsEmpty());
  // Torn down stays torn down, and nothing more can be registered.
  destroyPluginServiceRegistry(registry);
  // Still the two entries from before: the second call found no records and ran nothing.
  EXPECT_EQ(log.events.size(), 2u);
  EXPECT_THAT(addPluginEffect(registry, "x", "", &a, destroyEffect), ErrorIs(Error::InactiveEffect));
}

// ---- Packages on disk ----

class PluginPackageTest : public ::testing::Test {
 protected:
  // Returns the root path of the package it writes, which the tests pass on as rootPath. It
  // creates no "skills" or "agents" directory; a test that needs one makes it itself.
  std::string package(std::string_view name, std::string_view manifest) {
    return writePackage(temp_.path(), name, manifest);
  }
  // The entries hold views of the caller's root strings. Those need to live just for the call,
  // since the set copies what it lists.
  std::expected<ResolvedPluginSetPtr, Error> resolveContent(std::vector<PackageRootEntry> roots,
                                                            std::uint16_t capabilities = kRuntimeWithSkills) {
    return resolvePluginSet({.tag = 1, .contentPackageRoots = roots, .hostCapabilities = capabilities});
  }

  // A new fixture object is built for each test, so package names such as "high" or "a" cannot
  // collide between tests.
  TempDir temp_;
};

TEST_F(PluginPackageTest, AContentPackageContributesItsSkillSource) {
  // Written out by hand instead of through manifestJson: schema_version is the string "1" here,
  // and the version carries both a prerelease and a build part.
  std::string root = package(
      "acme", R"({"schema_version":"1","id":"acme.tools","version":"1.2.3-rc.1+b.7","capabilities":["skill_bundle"]})");
  // The declared skill_bundle needs this directory; without it the resolution ends in
  // MissingContributionDirectory.
  std::filesystem::create_directories(root + "/skills");

  auto set = resolveContent({{.rootPath = root, .layer = 5}});
  ASSERT_THAT(set, IsOk());
  ASSERT_EQ((*set)->skillSources.size(), 1u);
  const SkillSourceDescriptor& source = (*set)->skillSources[0];
  // Layer 5 x 10.
  EXPECT_EQ(source.rank, 50u);
  EXPECT_EQ(source.namespaceToken, "acme_dtools");
  // The instance id keeps major, minor and patch and leaves out "-rc.1+b.7", while the summary
  // checked below holds the full version.
  EXPECT_EQ(source.sourceInstanceId, "acme.tools@1.2.3");
  EXPECT_EQ(source.scope, SkillScope::Plugin);
  EXPECT_EQ(source.providerId, "acme.tools");
  EXPECT_EQ(source.rootDirectory, root + "/skills");
  EXPECT_THAT((*set)->agentSources, IsEmpty());

  ASSERT_EQ((*set)->plugins.size(), 1u);
  const PluginSummary& summary = (*set)->plugins[0];
  EXPECT_EQ(summary.id, "acme.tools");
  EXPECT_EQ(summary.version, (PluginVersion{.prerelease = "rc.1", .build = "b.7", .major = 1, .minor = 2, .patch = 3}));
  EXPECT_EQ(summary.form, PluginForm::ContentPackage);
  EXPECT_EQ(summary.rootPath, root);
  EXPECT_EQ(summary.layer, 5);
  // The skill bundle counts as one contribution, whatever the directory contains; here it is
  // empty.
  EXPECT_EQ(summary.contributionCount, 1u);
  EXPECT_EQ(summary.capabilities, bit(PluginCapability::SkillBundle));

  // The Runtime's own capabilities hold no skill_bundle.
  EXPECT_THAT(resolveContent({{.rootPath = root, .layer = 5}}, kRuntimeHostCapabilities),
              ErrorIs(Error::UnsupportedHostCapability));
}

TEST_F(PluginPackageTest, ContentPackagesContributeSkillAndAgentSourcesInIdOrder) {
  // First in the request but last by id, so the checks below show that sources follow the ids and
  // not the request.
  std::string both = package("both", manifestJson("zeta.kit", "0.1.0", "\"agent_bundle\",\"skill_bundle\""));
  std::filesystem::create_directories(both + "/skills");
  std::filesystem::create_directories(both + "/agents");
  std::string agents = package("agents", manifestJson("alpha-team.agents", "2.0.0", "\"agent_bundle\""));
  std::filesystem::create_directories(agents + "/agents");

  // The string both + "/." is a temporary that the entry only views. It lives to the end of this
  // full expression, which includes the call.
  auto set = resolveContent({{.rootPath = both + "/.", .layer = 3}, {.rootPath = agents, .layer = 1}},
                            kRuntimeWithSkills | bit(PluginCapability::AgentBundle));
  ASSERT_THAT(set, IsOk());
  EXPECT_THAT(idsOf(**set), ElementsAre("alpha-team.agents", "zeta.kit"));
  ASSERT_EQ((*set)->agentSources.size(), 2u);
  EXPECT_EQ((*set)->agentSources[0].directory, agents + "/agents");
  // A hyphen becomes "_h" and a dot "_d": "alpha-team.agents" gives "alpha_hteam_dagents".
  EXPECT_EQ((*set)->agentSources[0].namespaceToken, "alpha_hteam_dagents");
  EXPECT_EQ((*set)->agentSources[0].pluginId, "alpha-team.agents");
  EXPECT_EQ((*set)->agentSources[0].rank, 10u);
  EXPECT_EQ((*set)->agentSources[1].directory, both + "/agents");  // the root made absolute
  // Layer 3 x 10; the first source above has layer 1 and so rank 10.
  EXPECT_EQ((*set)->agentSources[1].rank, 30u);
  // "alpha-team.agents" declares no skill bundle, so just "zeta.kit" adds a skill source.
  ASSERT_EQ((*set)->skillSources.size(), 1u);
  EXPECT_EQ((*set)->skillSources[0].sourceInstanceId, "zeta.kit@0.1.0");
  // One for its skills and one for its agents.
  EXPECT_EQ((*set)->plugins[1].contributionCount, 2u);
}

TEST_F(PluginPackageTest, TheHighestLayerOfAPackageIdWins) {
  // It has the lowest version of the three, so the result shows that the layer decides and the
  // version does not.
  std::string high = package("high", manifestJson("acme.tools", "1.0.0", "\"skill_bundle\""));
  std::string low = package("low", manifestJson("acme.tools", "2.0.0", "\"skill_bundle\""));
  std::string low2 = package("low2", manifestJson("acme.tools", "3.0.0", "\"skill_bundle\""));
  std::filesystem::create_directories(high + "/skills");

  // The lower packages have no "skills" directory: shadowed, they are never looked at.
  auto set = resolveContent({{.rootPath = low, .layer = 10}, {.rootPath = high, .layer = 20}, {.rootPath = low2, .layer = 10}});
  ASSERT_THAT(set, IsOk());
  ASSERT_EQ((*set)->plugins.size(), 1u);
  EXPECT_EQ((*set)->plugins[0].rootPath, high);
  EXPECT_EQ((*set)->plugins[0].version, (PluginVersion{.major = 1}));
  ASSERT_EQ((*set)->skillSources.size(), 1u);
  // Layer 20 x 10.
  EXPECT_EQ((*set)->skillSources[0].rank, 200u);

  // Now the tie is at the top layer. There the two cannot be ranked, and even their different
  // versions do not settle it.
  EXPECT_THAT(resolveContent({{.rootPath = high, .layer = 20}, {.rootPath = low, .layer = 20}}),
              ErrorIs(Error::DuplicatePluginAtLayer));
}

TEST_F(PluginPackageTest, PackageFaultsEndTheResolution) {
  const std::string base = temp_.path();
  // A manifest without faults, reused where the fault lies in the files around it.
  const std::string valid = manifestJson("acme.tools", "1.2.3", "\"skill_bundle\"");
  // A linked manifest directory whose target holds a valid manifest.
  std::string target = package("target", valid);
  // The package directory is real and just the manifest directory inside it is a link. The
  // manifest behind the link is valid, so the link itself must be what is refused.
  const std::string linked = base + "/linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_directory_symlink(target + "/.quarniks-plugin", linked + "/.quarniks-plugin");
  // Pads with spaces, which JSON allows after a value, to valid.size() + (limit + 1 -
  // valid.size()) = limit + 1 bytes. The content stays well formed and the size is the only fault.
  std::string tooLarge = package("large", valid + std::string(kMaxManifestBytes + 1 - valid.size(), ' '));
  std::string extra = package(
      "extra", R"({"schema_version":1,"id":"acme.tools","version":"1.2.3","capabilities":["skill_bundle"],"x":1})");
  // Its manifest and capability are in order, and the host has every capability, so the refusal is
  // about process packages as such.
  std::string process = package("process", manifestJson("acme.proc", "1.0.0", "\"host_tool\""));
  // Resolved under the Runtime's capabilities, which lack ui_backend. The expected
  // UnsupportedHostCapability shows that this check comes before the refusal of process packages.
  std::string processUi = package("process-ui", manifestJson("acme.ui", "1.0.0", "\"ui_backend\""));
  // Requires acme.b, which in turn requires acme.a. Both are present in a compatible version, so
  // the cycle is what remains. Neither has a "skills" directory, which shows that dependencies are
  // checked before contributions.
  std::string a = package("a", manifestJson("acme.a", "1.0.0", "\"skill_bundle\"", R"({"id":"acme.b","minimum_version":"1.0.0"})"));
  std::string b = package("b", manifestJson("acme.b", "1.0.0", "\"skill_bundle\"", R"({"id":"acme.a","minimum_version":"1.0.0"})"));
  // Used twice: alone, where acme.c is missing, and together with the package below.
  std::string needsC = package("needs-c", manifestJson("acme.d", "1.0.0", "\"skill_bundle\"", R"({"id":"acme.c","minimum_version":"1.0.0"})"));
  // Version 2.0.0 is above the minimum of 1.0.0 and still does not meet it, because the major
  // version differs.
  std::string c2 = package("c2", manifestJson("acme.c", "2.0.0", "\"skill_bundle\""));
  std::string reserved = package("reserved", manifestJson("quarniks.host-compat", "1.0.0", "\"skill_bundle\""));
  const std::string rootLink = base + "/rootlink";
  // The link leads to a valid package, so following it would find nothing wrong; a root must not
  // be a link itself.
  std::filesystem::create_directory_symlink(target, rootLink);
  // Serves twice: as a root without a manifest, and as the target of the "skills" link below.
  const std::string empty = base + "/empty";
  std::filesystem::create_directories(empty);
  std::string schema2 = package("schema2", R"({"schema_version":2,"id":"acme.tools","version":"1.2.3","capabilities":["skill_bundle"]})");
  // A plural that is no capability name. It is reported as UnsupportedCapability, not as a
  // malformed manifest.
  std::string plural = package("plural", manifestJson("acme.tools", "1.2.3", "\"skill_bundles\""));
  // The process package above declares the same capability and gets past the manifest check; for a
  // content package host_tool makes the manifest invalid.
  std::string hostTool = package("host-tool", manifestJson("acme.tools", "1.2.3", "\"host_tool\""));
  std::string noSkills = package("no-skills", valid);
  std::string skillsLink = package("skills-link", valid);
  // The target exists and is a directory, so the error is about the link and not about a missing
  // directory.
  std::filesystem::create_directory_symlink(empty, skillsLink + "/skills");
  std::string evalPack = package("eval", manifestJson("acme.tools", "1.2.3", "\"skill_bundle\",\"eval_pack\""));
  // Satisfies the skill_bundle half of the manifest, which leaves eval_pack as the cause of
  // UnsupportedContribution.
  std::filesystem::create_directories(evalPack + "/skills");

  struct Case {
    std::string name;
    std::vector<PackageRootEntry> content;
    // Process roots come second and default to none, so most cases give the content roots alone.
    std::vector<PackageRootEntry> process = {};
    std::uint16_t capabilities = kAllCapabilities;
    // InvalidManifest is the default error; the cases for an extra member and for host_tool in a
    // content package rely on it.
    Error want = Error::InvalidManifest;
  };
  const Case cases[] = {
      {"a linked .quarniks-plugin", {{.rootPath = linked, .layer = 1}}, {}, kAllCapabilities,
       Error::PackageManifestUntrusted},
      {"a manifest of 65,537 bytes", {{.rootPath = tooLarge, .layer = 1}}, {}, kAllCapabilities,
       Error::PackageManifestTooLarge},
      {"an extra member", {{.rootPath = extra, .layer = 1}}},
      {"a content package that declares host_tool", {{.rootPath = hostTool, .layer = 1}}},
      {"a process package", {}, {{.rootPath = process, .layer = 1}}, kAllCapabilities, Error::ProcessPluginsUnsupported},
      {"a process package with ui_backend under the Runtime's capabilities", {}, {{.rootPath = processUi, .layer = 1}},
       kRuntimeHostCapabilities, Error::UnsupportedHostCapability},
      {"A and B requiring each other", {{.rootPath = a, .layer = 1}, {.rootPath = b, .layer = 1}}, {}, kAllCapabilities,
       Error::DependencyCycle},
      {"a requirement on an absent package", {{.rootPath = needsC, .layer = 1}}, {}, kAllCapabilities,
       Error::MissingDependency},
      {"a requirement on another major version", {{.rootPath = needsC, .layer = 1}, {.rootPath = c2, .layer = 1}}, {},
       kAllCapabilities, Error::IncompatibleDependency},
      {"a package with the host plugin's id", {{.rootPath = reserved, .layer = 1}}, {}, kAllCapabilities,
       Error::ReservedPluginId},
      {"a relative root", {{.rootPath = "relative/pkg", .layer = 1}}, {}, kAllCapabilities, Error::InvalidPackageRoot},
      {"a root that is a link", {{.rootPath = rootLink, .layer = 1}}, {}, kAllCapabilities,
       Error::PackageRootSymlink},
      {"a root without a manifest", {{.rootPath = empty, .layer = 1}}, {}, kAllCapabilities,
       Error::PackageManifestMissing},
      {"schema version 2", {{.rootPath = schema2, .layer = 1}}, {}, kAllCapabilities, Error::UnsupportedSchema},
      {"a plural capability name", {{.rootPath = plural, .layer = 1}}, {}, kAllCapabilities,
       Error::UnsupportedCapability},
      {"a skill bundle without a skills directory", {{.rootPath = noSkills, .layer = 1}}, {}, kAllCapabilities,
       Error::MissingContributionDirectory},
      {"a skills directory that is a link", {{.rootPath = skillsLink, .layer = 1}}, {}, kAllCapabilities,
       Error::ContributionDirectorySymlink},
      {"a capability no package contribution handles", {{.rootPath = evalPack, .layer = 1}}, {}, kAllCapabilities,
       Error::UnsupportedContribution},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(resolvePluginSet({.tag = 1,
                                  .processPackageRoots = c.process,
                                  .contentPackageRoots = c.content,
                                  .hostCapabilities = c.capabilities}),
                ErrorIs(c.want));
  }
  // The reserved id is refused also when the host has tools (and so the host plugin is there).
  const std::vector<ToolDefinition> hostTools = {{.name = "Deploy"}};
  // The host plugin has layer 10 and the package layer 1, so by the layer rule alone the package
  // would be silently shadowed. The reserved id makes it an error instead. The temporary vector of
  // roots lives until the call is done.
  EXPECT_THAT(resolvePluginSet({.hostTools = hostTools,
                                .contentPackageRoots = std::vector<PackageRootEntry>{{.rootPath = reserved, .layer = 1}},
                                .hostCapabilities = kAllCapabilities}),
              ErrorIs(Error::ReservedPluginId));
}

}  // namespace
}  // namespace engine::skills::plugins
