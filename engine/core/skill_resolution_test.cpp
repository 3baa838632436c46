/*
 * Checks Skill resolution at two levels, using skill folders written to disk and scanned into a
 * real catalog. SkillResolutionTest calls the resolver directly with a hand-built policy, which
 * tests copy and alter to reach one refusal at a time. SessionSkillResolutionTest binds a queried
 * catalog and a policy to a real Session and goes through the host and model entry points. Both
 * draw on the skills of writeResolutionSkills, so changing one of those folders can affect tests
 * in either group. Shell block detection and tool rules are tested on plain strings.
 */
#include "engine/core/skill_resolution.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/skills/skill_file_system.h"
#include "engine/skills/skill_root_scan_test.h"
#include "engine/skills/skill_scan.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using skills::testing_folders::scanUserRoot;

// One skill folder "<root>/<name>" with its SKILL.md.
void writeSkillFolder(const std::string& root, const std::string& name, std::string_view frontMatter,
                      std::string_view body) {
  // The front matter text goes in verbatim just before the closing "---", so it must be empty or
  // end with a line feed. The stream is a temporary that closes at the end of the statement, so
  // the content is written out before a scan reads it.
  fs::create_directories(root + "/" + name);
  std::ofstream(root + "/" + name + "/SKILL.md") << "---\nname: " << name << "\ndescription: Runs " << name << ".\n"
                                                 << frontMatter << "---\n"
                                                 << body;
}

// The skills every resolution test draws from, scanned from real folders as one catalog.
void writeResolutionSkills(const std::string& root) {
  // Most of these folders are built to trip one particular check, and "plain" trips none, so a
  // test can tell which check refused.
  writeSkillFolder(root, "plain", "", "Do the plain thing.\n");
  // The fence opens at a line start, which makes this a shell block under the default shell.
  writeSkillFolder(root, "shelly", "", "Intro\n```!\necho hi\n```\n");
  // Has a shell block like "shelly", so the shell word is what sets their results apart.
  writeSkillFolder(root, "pwsh", "shell: powershell\n", "Intro\n```!\nGet-Date\n```\n");
  // Forks but inherits its model, which must not count as an override.
  writeSkillFolder(root, "forked", "context: fork\nmodel: inherit\n", "Forked.\n");
  writeSkillFolder(root, "own-model", "context: fork\nmodel: opus-4\n", "Own model.\n");
  writeSkillFolder(root, "hidden", "disable-model-invocation: true\n", "Hidden.\n");
  // The missing closing parenthesis keeps the rule from parsing.
  writeSkillFolder(root, "badrule", "allowed-tools: Bash(git\n", "Bad rule.\n");
  // Carries two obstacles, an agent and an unparsable rule, so the error returned shows which
  // check ran first.
  writeSkillFolder(root, "delegated", "agent: reviewer\nallowed-tools: Bash(git\n", "Delegated.\n");
}

// Starts from a catalog with each skill enabled. The policy holds the address of `catalog_`, so a
// test that wants a different policy copies `policy_` and keeps the same catalog object.
class SkillResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeResolutionSkills(dir_.file("skills"));
    catalog_ = scanUserRoot(dir_.file("skills"));
    // Scan issues would leave skills out or altered and make later failures misleading, so set-up
    // stops here and prints the catalog document.
    ASSERT_TRUE(catalog_.issues.empty()) << catalog_.document;
    policy_.catalog = &catalog_;
    // One decision per entry is required; any other count makes the resolver refuse the whole
    // policy.
    policy_.enabled.assign(catalog_.skills.size(), 1);
  }
  const skills::SkillEntry& entry(std::string_view name) const {
    const skills::SkillEntry* found = findSkillByInvocationName(catalog_, name);
    // A non-void function cannot use ASSERT, so a missing name is recorded as a failure and the
    // first entry returned to give the reference something to bind to.
    EXPECT_NE(found, nullptr) << name;
    return found != nullptr ? *found : catalog_.skills.front();
  }
  // Gives the position shared by `catalog_.skills` and a policy's `enabled`.
  std::size_t indexOf(std::string_view name) const {
    return static_cast<std::size_t>(&entry(name) - catalog_.skills.data());
  }
  // The default mode 2 lets shell blocks through, so a test that is not about shells is not
  // refused for one. The permissions left out stay false, and decisions apply.
  SkillResolutionContext context(std::uint8_t shellMode = 2) const {
    return SkillResolutionContext{.policy = &policy_, .shellMode = shellMode};
  }
  std::expected<ResolvedSkill, Error> resolve(std::string_view name, const SkillResolutionContext& context) const {
    // Revision and key are right by construction, which leaves the checks on the entry itself as
    // the ones that can refuse.
    return resolveSkillInvocation(catalog_, catalog_.catalogRevision, entry(name).skillPolicyKeyDigest, {"v"}, context);
  }

  TempDir dir_;
  skills::SkillCatalog catalog_;
  skills::ResolvedSkillPolicy policy_;
};

TEST_F(SkillResolutionTest, ChecksComeInOrderWithTheirErrors) {
  std::string upper = catalog_.catalogRevision;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digits have no upper case, so a revision made of digits alone would come out unchanged and the
  // first case would test nothing.
  ASSERT_NE(upper, catalog_.catalogRevision);
  // Well-formed hex that differs from the catalog's revision, so it passes the form check and
  // fails the comparison.
  const std::string stale(64, '0');
  const std::string key = entry("plain").skillPolicyKeyDigest;
  struct Case {
    std::string_view name;
    std::string revision, policyKey;
    Error want;
  };
  // "stale revision before a bad key" is wrong in two ways on purpose: getting StaleCatalog proves
  // the revision is compared before the key is examined. The keys of 'g' and 'A' have the right
  // length and fail on their characters alone.
  const Case cases[] = {
      {"upper-case revision", upper, key, Error::InvalidCatalogRevision},
      {"short revision", catalog_.catalogRevision.substr(1), key, Error::InvalidCatalogRevision},
      {"other revision", stale, key, Error::StaleCatalog},
      {"stale revision before a bad key", stale, "x", Error::StaleCatalog},
      {"key not hex", catalog_.catalogRevision, std::string(64, 'g'), Error::InvalidSkillId},
      {"key upper case", catalog_.catalogRevision, std::string(64, 'A'), Error::InvalidSkillId},
      {"no such key", catalog_.catalogRevision, std::string(64, 'f'), Error::SkillNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context enables "plain", so no refusal here can come from the policy.
    EXPECT_THAT(resolveSkillInvocation(catalog_, c.revision, c.policyKey, {}, context()), ErrorIs(c.want));
  }
}

TEST_F(SkillResolutionTest, EntryChecksRefuseWhatMayNotRunHere) {
  skills::ResolvedSkillPolicy disabled = policy_;
  disabled.enabled[indexOf("plain")] = 0;
  skills::ResolvedSkillPolicy shortPolicy = policy_;
  // Dropping the last decision makes the counts differ. The whole policy is then refused,
  // whichever entry is asked for.
  shortPolicy.enabled.pop_back();
  // Serves just as a different address. `foreign` keeps the right number of decisions, so the
  // catalog pointer is the one thing wrong with it.
  const skills::SkillCatalog other;
  skills::ResolvedSkillPolicy foreign = policy_;
  foreign.catalog = &other;
  struct Case {
    std::string_view name, skill;
    SkillResolutionContext context;
    Error want;
  };
  // Fields not named keep their defaults, so "no policy" passes a null policy with decisions
  // applying. The powershell case uses mode 1 because mode 0 would stop it earlier with
  // PolicyViolation. In the last case the agent is allowed, which lets the check go on to the bad
  // rule in the same entry.
  const Case cases[] = {
      {"decision 0", "plain", {.policy = &disabled, .shellMode = 2}, Error::SkillDisabled},
      {"policy short of entries", "plain", {.policy = &shortPolicy, .shellMode = 2}, Error::SkillDisabled},
      {"policy of another catalog", "plain", {.policy = &foreign, .shellMode = 2}, Error::SkillDisabled},
      {"no policy", "plain", {.shellMode = 2}, Error::SkillDisabled},
      {"forked with a model of its own", "own-model", context(), Error::ModelOverrideUnavailable},
      {"model may not call it", "hidden", {.policy = &policy_, .modelInitiated = true, .shellMode = 2},
       Error::PolicyViolation},
      {"rule that does not parse", "badrule", context(), Error::PolicyViolation},
      {"shell block, shell mode 0", "shelly", context(0), Error::PolicyViolation},
      {"shell block in powershell", "pwsh", context(1), Error::SkillUnavailable},
      // The agent text is checked before the rules, and only where the context can give one.
      {"agent of its own", "delegated", context(), Error::SkillUnavailable},
      {"agent of its own, asked by the model", "delegated", {.policy = &policy_, .modelInitiated = true, .shellMode = 2},
       Error::SkillUnavailable},
      {"agent of its own where one can be given", "delegated",
       {.policy = &policy_, .shellMode = 2, .extraRequirementAllowed = true}, Error::PolicyViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(resolve(c.skill, c.context), ErrorIs(c.want));
  }
}

TEST_F(SkillResolutionTest, ResolutionCarriesTheEntryAndItsFacts) {
  // Shell mode 0 is no obstacle to a body without shell blocks.
  auto plain = resolve("plain", context(0));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->catalog, &catalog_);
  // Compares addresses: the result must refer to the catalog's own entry and not to a copy.
  EXPECT_EQ(plain->entry, &entry("plain"));
  EXPECT_EQ(plain->arguments, std::vector<std::string>{"v"});
  EXPECT_FALSE(plain->hasShellBlocks);
  EXPECT_FALSE(plain->modelOverride.has_value());

  // Any mode other than 0 permits the block, and the result still reports it so that later steps
  // know.
  auto shelly = resolve("shelly", context(1));
  ASSERT_THAT(shelly, IsOk());
  EXPECT_TRUE(shelly->hasShellBlocks);

  // A forked Skill whose model is "inherit" has no override, even where none is allowed.
  auto forked = resolve("forked", context());
  ASSERT_THAT(forked, IsOk());
  EXPECT_FALSE(forked->modelOverride.has_value());

  SkillResolutionContext overrides = context();
  // The one permission "own-model" lacks in the default context; with it granted, the model name
  // is copied into the result.
  overrides.modelOverrideAllowed = true;
  auto own = resolve("own-model", overrides);
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ(own->modelOverride, std::optional<std::string>("opus-4"));

  // The host may run a Skill the model may not call; without decisions a disabled one passes.
  EXPECT_THAT(resolve("hidden", context()), IsOk());
  skills::ResolvedSkillPolicy none = policy_;
  // All decisions are 0, so passing shows that they are ignored when decisionsApply is false.
  // "plain" also gets by with the default shell mode 0.
  none.enabled.assign(none.enabled.size(), 0);
  auto undecided = resolve("plain", {.policy = &none, .decisionsApply = false, .modelInitiated = true});
  ASSERT_THAT(undecided, IsOk());
  EXPECT_TRUE(undecided->modelInitiated);
}

TEST(SkillShellBlockTest, OpenersCountOnlyWhereTheyStartACommand) {
  struct Case {
    std::string_view name, body;
    bool want;
  };
  // The fence needs a line start, while the inline form accepts a space or tab before it as well.
  // The last case has an opener with no later backtick, which is ordinary text.
  const Case cases[] = {
      {"empty", "", false},
      {"fence at the start", "```!\nls\n```", true},
      {"fence on the second line", "intro\n```! run\nls\n```\n", true},
      {"fence not at a line start", "intro ```!\nls\n```", false},
      {"plain fence", "```\nls\n```", false},
      {"inline after a space", "run !`ls` now", true},
      {"inline after a tab", "run\t!`ls`", true},
      {"inline at the start", "!`ls`", true},
      {"inline glued to a word", "run!`ls`", false},
      {"inline without its closing backtick", "run !`ls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containsShellBlock(c.body), c.want);
  }
}

TEST(SkillToolRulesTest, EveryRuleMustParseAndNameATool) {
  const std::vector<std::string> good = {"Read", "Bash(git status:*)", "mcp__srv__tool", "Write(./src/**)"};
  EXPECT_THAT(validateSkillToolRules(good, good), IsOk());
  // Each string must be refused whether the grammar rejects it or it parses without naming a tool;
  // the validator gives both the same error.
  for (const std::string bad : {"Bash(git", "   ", "(x)", "WebFetch(example.com)"}) {
    SCOPED_TRACE(bad);
    const std::vector<std::string> one = {bad};
    // The bad rule stands alone in one list while the other is empty, so the two lines prove that
    // both lists are read.
    EXPECT_THAT(validateSkillToolRules(one, {}), ErrorIs(Error::InvalidPolicy));
    EXPECT_THAT(validateSkillToolRules({}, one), ErrorIs(Error::InvalidPolicy));
  }
}

TEST_F(SkillResolutionTest, HostArgumentsTextHasOneAcceptedForm) {
  std::string sixtyFive = "{\"values\":[";
  std::string sixtyFour = "{\"values\":[";
  // Builds both texts in one pass: the 65th item, at i = 64, goes to `sixtyFive` alone, putting
  // the two on either side of the limit of 64.
  for (int i = 0; i < 65; ++i) {
    if (i > 0) sixtyFive += ',';
    sixtyFive += "\"x\"";
    if (i < 64) {
      if (i > 0) sixtyFour += ',';
      sixtyFour += "\"x\"";
    }
  }
  sixtyFive += "]}";
  sixtyFour += "]}";
  // The run of 'a' already fills the limit and the JSON around it adds 15 bytes, giving 1,048,591.
  // The text is otherwise valid, so size is the one reason to refuse it.
  const std::string tooLong = "{\"values\":[\"" + std::string(kSkillArgumentsMaxBytes, 'a') + "\"]}";
  struct Case {
    std::string_view name;
    std::string text;
    Error want;
  };
  // "65 values" expects InvalidArguments while "over 1 MiB" expects ResourceLimit: the item count
  // is part of the accepted form, the byte size is a limit on resources.
  const Case refused[] = {
      {"empty object", "{}", Error::InvalidArguments},
      {"values and one more member", "{\"values\":[],\"x\":1}", Error::InvalidArguments},
      {"other member only", "{\"args\":[]}", Error::InvalidArguments},
      {"values not an array", "{\"values\":\"a\"}", Error::InvalidArguments},
      {"an array", "[\"a\"]", Error::InvalidArguments},
      {"a number item", "{\"values\":[1]}", Error::InvalidArguments},
      {"65 values", sixtyFive, Error::InvalidArguments},
      {"not JSON", "{values}", Error::InvalidArguments},
      {"not UTF-8", "{\"values\":[\"\xff\"]}", Error::InvalidArguments},
      {"over 1 MiB", tooLong, Error::ResourceLimit},
  };
  // A key that resolves, so the refusals below must come from the arguments text.
  const std::string key = entry("plain").skillPolicyKeyDigest;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(prepareSkillArguments(catalog_, catalog_.catalogRevision, key, c.text, context()), ErrorIs(c.want));
  }
  struct Accepted {
    std::string_view name;
    std::string text;
    std::size_t values;
  };
  // Empty text and an empty array both give zero values. The spaced example shows that the form is
  // judged after parsing, not byte by byte.
  const Accepted accepted[] = {
      {"empty text", "", 0},
      {"empty values", "{\"values\":[]}", 0},
      {"two values", "{ \"values\" : [\"a\", \"b\"] }", 2},
      {"64 values", sixtyFour, 64},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    auto resolved = prepareSkillArguments(catalog_, catalog_.catalogRevision, key, c.text, context());
    ASSERT_THAT(resolved, IsOk());
    EXPECT_EQ(resolved->arguments.size(), c.values);
  }
  // The arguments are checked before the catalog.
  EXPECT_THAT(prepareSkillArguments(catalog_, std::string(64, '0'), key, "{}", context()),
              ErrorIs(Error::InvalidArguments));
}

TEST_F(SkillResolutionTest, InvocationRecordIsOneCompactLine) {
  // Calls the resolver directly, which does not check values for UTF-8, so the invalid byte gets
  // as far as the record writer.
  auto resolved = resolveSkillInvocation(catalog_, catalog_.catalogRevision, entry("plain").skillPolicyKeyDigest,
                                         {"a \"q\"\nb", "\xff"}, context());
  ASSERT_THAT(resolved, IsOk());
  // The quotes and the line feed come out as JSON escapes, and the single byte FF becomes the
  // three bytes EF BF BD, the UTF-8 form of U+FFFD.
  const std::string want = "{\"type\":\"sorvik.skill-invocation/v1\",\"catalog_revision\":\"" + catalog_.catalogRevision +
                           "\",\"skill_id\":\"" + entry("plain").skillId +
                           "\",\"invocation_name\":\"plain\",\"arguments\":{\"values\":[\"a \\\"q\\\"\\nb\",\"\xEF\xBF\xBD\"]}}";
  EXPECT_THAT(writeSkillInvocationRecord(*resolved), IsOkAndHolds(want));
  // The record is built from the result's present fields, so clearing the arguments shows the
  // empty array without resolving again.
  resolved->arguments.clear();
  auto empty = writeSkillInvocationRecord(*resolved);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->ends_with(",\"arguments\":{\"values\":[]}}"));
}

TEST_F(SkillResolutionTest, ModelInvocableNeedsAnEnabledSkillTheModelMayCall) {
  // Only "hidden" enabled: nothing the model may call.
  skills::ResolvedSkillPolicy onlyHidden = policy_;
  onlyHidden.enabled.assign(onlyHidden.enabled.size(), 0);
  onlyHidden.enabled[indexOf("hidden")] = 1;
  // Copied from `onlyHidden`, so the 1 for "hidden" has to be taken back before "plain" is
  // enabled.
  skills::ResolvedSkillPolicy onlyPlain = onlyHidden;
  onlyPlain.enabled[indexOf("hidden")] = 0;
  onlyPlain.enabled[indexOf("plain")] = 1;
  skills::ResolvedSkillPolicy shortPolicy = policy_;
  shortPolicy.enabled.pop_back();
  // The short and null policies are refused outright when decisions apply. With decisions off the
  // same null is accepted, and `onlyHidden` gives true because its zeros are no longer read.
  EXPECT_TRUE(anyModelInvocableSkill(catalog_, &policy_, true));
  EXPECT_FALSE(anyModelInvocableSkill(catalog_, &onlyHidden, true));
  EXPECT_TRUE(anyModelInvocableSkill(catalog_, &onlyPlain, true));
  EXPECT_FALSE(anyModelInvocableSkill(catalog_, &shortPolicy, true));
  EXPECT_FALSE(anyModelInvocableSkill(catalog_, nullptr, true));
  EXPECT_TRUE(anyModelInvocableSkill(catalog_, &onlyHidden, false));
  EXPECT_TRUE(anyModelInvocableSkill(catalog_, nullptr, false));
  // With no entries there is nothing to call, even without a policy.
  const skills::SkillCatalog empty;
  EXPECT_FALSE(anyModelInvocableSkill(empty, nullptr, false));
}

// Requests through a real Session whose catalog was queried from the workspace's skill folder
// and bound at creation.
class SessionSkillResolutionTest : public testing_run::RunFixture {
 protected:
  // Queries the catalog, builds the policy and fills in `host` before opening the Session, because
  // the binding is made at creation. A test that skips this helper gets a Session without Skills.
  void openWithSkills(std::uint32_t shellPolicy) {
    host.shell_policy = shellPolicy;
    writeResolutionSkills(workspace + "/.agents/skills");
    catalog_ = querySkillCatalogAt(workspace);
    ASSERT_NE(catalog_, nullptr);
    // Looks behind the opaque handle to reach the catalog object itself, so tests can compare
    // addresses and read entries.
    bound_ = reinterpret_cast<skills::SkillCatalogBox*>(catalog_)->handle->catalog;
    // Every skill but "hidden" enabled.
    for (const skills::SkillEntry& entry : bound_->skills) {
      if (entry.skillPolicyKey != "hidden") enabledIds_.push_back(text(entry.skillId));
    }
    // The policy struct states its own size; `entries` is set after the loop because a growing
    // vector may move its buffer.
    policy_.struct_size = SKILL_POLICY_V1_SIZE;
    policy_.entries = enabledIds_.data();
    policy_.entry_count = enabledIds_.size();
    host.skill_catalog = catalog_;
    host.skill_policy = &policy_;
    // A fatal failure inside a helper ends just that helper, so the wrapper is needed to stop this
    // one as well.
    ASSERT_NO_FATAL_FAILURE(openSession());
  }
  void TearDown() override {
    // Null when the test opened its Session without Skills. The catalog is released before the
    // base fixture is torn down, since the call goes through the base's `abi`.
    if (catalog_ != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(abi->skill->releaseSkillCatalog(catalog_, &error), 0u) << takeText(error);
    }
    RunFixture::TearDown();
  }
  // Dereferences the lookup unchecked, so the name must be one of the scanned skills and `bound_`
  // must be set.
  const skills::SkillEntry& entry(std::string_view name) const { return *findSkillByInvocationName(*bound_, name); }

  DuvadAvazSkillCatalog* catalog_ = nullptr;
  const skills::SkillCatalog* bound_ = nullptr;
  std::vector<AbiText> enabledIds_;
  SkillPolicyV1 policy_{};
};

TEST_F(SessionSkillResolutionTest, WithoutABoundCatalogNothingResolves) {
  ASSERT_NO_FATAL_FAILURE(openSession());
  EXPECT_EQ(boundSkillCatalog(*session), nullptr);
  // The zeros are a well-formed revision and id, yet the missing catalog is reported before either
  // is looked at.
  EXPECT_THAT(resolveSkillRunRequest(*session, std::string(64, '0'), std::string(64, '0'), ""),
              ErrorIs(Error::SkillCatalogNotBound));
  EXPECT_THAT(resolveSkillToolRequest(*session, "plain", {}), ErrorIs(Error::SkillCatalogNotBound));
}

TEST_F(SessionSkillResolutionTest, RunRequestsResolveByIdAgainstTheBoundCatalog) {
  ASSERT_NO_FATAL_FAILURE(openWithSkills(3));
  // The Session must hold the very catalog that was queried, not a copy; the entry comparison
  // further down relies on it.
  ASSERT_EQ(boundSkillCatalog(*session), bound_);
  const std::string revision = bound_->catalogRevision;
  struct Case {
    std::string_view name;
    std::string revision, skillId, arguments;
    Error want;
  };
  // "bad id" passes an invocation name where a 64-digit id is expected. "hidden" is refused
  // because the Session's policy leaves it out, not because of its model flag, which does not bind
  // the host. The bad arguments come with a valid, enabled Skill, since any earlier fault would be
  // reported first.
  const Case cases[] = {
      {"stale revision", std::string(64, '0'), entry("plain").skillId, "", Error::StaleCatalog},
      {"upper-case revision", std::string(64, 'A'), entry("plain").skillId, "", Error::InvalidCatalogRevision},
      {"bad id", revision, "plain", "", Error::InvalidSkillId},
      {"unknown id", revision, std::string(64, 'f'), "", Error::SkillNotFound},
      {"not enabled", revision, entry("hidden").skillId, "", Error::SkillDisabled},
      {"forked with its own model", revision, entry("own-model").skillId, "", Error::ModelOverrideUnavailable},
      {"bad arguments", revision, entry("plain").skillId, "{}", Error::InvalidArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(resolveSkillRunRequest(*session, c.revision, c.skillId, c.arguments), ErrorIs(c.want));
  }
  auto resolved = resolveSkillRunRequest(*session, revision, entry("shelly").skillId, "{\"values\":[\"a\"]}");
  ASSERT_THAT(resolved, IsOk());
  EXPECT_EQ(resolved->entry, &entry("shelly"));
  EXPECT_EQ(resolved->arguments, std::vector<std::string>{"a"});
  // A host request must not be marked as coming from the model.
  EXPECT_FALSE(resolved->modelInitiated);
  EXPECT_TRUE(resolved->hasShellBlocks);
}

TEST_F(SessionSkillResolutionTest, ShellPolicyOneRefusesShellBlocks) {
  ASSERT_NO_FATAL_FAILURE(openWithSkills(1));
  // Host policy value 1 has to reach the resolver as shell mode 0, the mode that gives
  // PolicyViolation for a shell block. Under the same Session "plain" still resolves, so the
  // refusal is about the block.
  EXPECT_THAT(resolveSkillRunRequest(*session, bound_->catalogRevision, entry("shelly").skillId, ""),
              ErrorIs(Error::PolicyViolation));
  EXPECT_THAT(resolveSkillRunRequest(*session, bound_->catalogRevision, entry("plain").skillId, ""), IsOk());
}

TEST_F(SessionSkillResolutionTest, ToolRequestsResolveByNameAsTheModel) {
  ASSERT_NO_FATAL_FAILURE(openWithSkills(3));
  EXPECT_THAT(resolveSkillToolRequest(*session, "nope", {}), ErrorIs(Error::SkillNotFound));
  EXPECT_THAT(resolveSkillToolRequest(*session, "plain", {"\xff"}), ErrorIs(Error::InvalidArguments));
  // The values are 524,288 and 524,289 bytes: each is within the limit alone, but together they
  // make 1,048,577, one byte over.
  EXPECT_THAT(resolveSkillToolRequest(*session, "plain", {std::string(kSkillArgumentsMaxBytes / 2, 'a'),
                                                          std::string(kSkillArgumentsMaxBytes / 2 + 1, 'b')}),
              ErrorIs(Error::ResourceLimit));
  // Not enabled by the Session's policy; and the model may not call it anyway.
  EXPECT_THAT(resolveSkillToolRequest(*session, "hidden", {}), ErrorIs(Error::SkillDisabled));
  // No revision is passed, unlike in a host request; the name is enough, and the values arrive in
  // their given order.
  auto resolved = resolveSkillToolRequest(*session, "plain", {"x", "y"});
  ASSERT_THAT(resolved, IsOk());
  EXPECT_TRUE(resolved->modelInitiated);
  EXPECT_EQ(resolved->arguments, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace engine::core
