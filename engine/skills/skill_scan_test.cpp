/*
 * Runs the skill source scan against real folders in a temporary directory and checks the catalog,
 * issues and document that come back. The fixture offers a home and a workspace root; a test
 * writes skill folders under them, scans, and compares names, digests or error codes. Limits are
 * tested at the last accepted value and one past it. For changes during a scan, a file system
 * subclass alters the disk at a set point between discovery and reading. Results are checked with
 * an ASSERT before they are dereferenced, since reading the value of an expected that holds an
 * error is undefined.
 */
#include "engine/skills/skill_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_catalog_document.h"
#include "engine/skills/skill_folder_fixture_test.h"
#include "engine/support/digest.h"
#include "tests/support/source_tree.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

using testing_folders::writeFile;

// Sixty-four characters of lower-case hex, the shape a scope id must have; the malformed ids
// further down are made by breaking one property of it.
const std::string kScope(64, 'a');

// Builds one descriptor and leaves the namespace empty. The default provider id is the one the
// document checks and the golden file expect, so changing it breaks them.
SkillSourceDescriptor source(std::string root, std::string instance, std::uint32_t rank, SkillScope scope,
                             std::string provider = "agents.directory") {
  SkillSourceDescriptor d;
  d.rootDirectory = std::move(root);
  d.providerId = std::move(provider);
  d.sourceInstanceId = std::move(instance);
  d.rank = rank;
  d.scope = scope;
  return d;
}

// Lists the policy keys in catalog order, so an ElementsAre over the result checks the order of
// the skills as well as which ones were kept.
std::vector<std::string> skillNames(const SkillCatalog& c) {
  std::vector<std::string> names;
  for (const SkillEntry& s : c.skills) names.push_back(s.skillPolicyKey);
  return names;
}

// A home and a workspace, each with its ".agents/skills" root, as a query lists them.
class SkillScanTest : public ::testing::Test {
 protected:
  // Gives a path and creates nothing. The root comes to exist when a test first writes below it,
  // so in a test that uses one root the other is a missing root, which adds nothing.
  std::string homeRoot() const { return temp_.file("home/.agents/skills"); }
  std::string workspaceRoot() const { return temp_.file("work/.agents/skills"); }
  // Home has rank 1 and workspace rank 2, so the workspace folder wins when both hold the same
  // name. Tests that need a single root take element 1, the workspace, so this order matters to
  // them.
  std::vector<SkillSourceDescriptor> sources() const {
    return {source(homeRoot(), "agents.user.default", 1, SkillScope::User),
            source(workspaceRoot(), "agents.workspace.default", 2, SkillScope::Workspace)};
  }
  // The token has a fixed default so that two scans of unchanged folders can be compared for
  // equality; a test passes another one to see what depends on it.
  std::expected<SkillCatalog, Error> scan(const std::vector<SkillSourceDescriptor>& list,
                                          std::string_view token = "host-1") const {
    return scanSkillSources(defaultSkillFileSystem(), kScope, token, list);
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the folders of another.
  testing_support::TempDir temp_;
};

TEST_F(SkillScanTest, TheWorkspaceWinsAndEachBadFolderIsOneIssue) {
  writeFile(homeRoot(), "lint/SKILL.md", "---\nname: lint\ndescription: Home lint.\n---\nHome.\n");
  writeFile(workspaceRoot(), "lint/SKILL.md", "---\nname: lint\ndescription: Workspace lint.\n---\nWork.\n");
  writeFile(workspaceRoot(), "my.skill/SKILL.md", "---\nname: mine\n---\nMine.\n");
  // A directory named SKILL.md makes the folder a candidate that cannot be used, unlike a folder
  // without any SKILL.md, which is passed over silently.
  std::filesystem::create_directories(workspaceRoot() + "/hasdir/SKILL.md");
  writeFile(workspaceRoot(), "linked/SKILL.md", "Linked.\n");
  // The link sits beside a valid SKILL.md. It is reported rather than followed or skipped, so one
  // link costs the whole skill.
  ASSERT_EQ(::symlink("/etc/hostname", (workspaceRoot() + "/linked/outside").c_str()), 0);
  writeFile(workspaceRoot(), "plain/notes.md", "No skill here.\n");  // no SKILL.md: nothing at all
  writeFile(workspaceRoot(), "README.md", "A file of the root.\n");
  std::vector<SkillSourceDescriptor> list = sources();
  // This source has the highest rank of the three, yet with no root on disk it neither displaces a
  // skill nor adds an issue.
  list.push_back(source(temp_.file("missing/skills"), "agents.extra", 3, SkillScope::Enterprise));

  auto catalog = scan(list);
  ASSERT_THAT(catalog, IsOk());
  EXPECT_THAT(skillNames(*catalog), ::testing::ElementsAre("lint"));
  const SkillEntry& lint = catalog->skills[0];
  EXPECT_EQ(lint.sourceInstanceId, "agents.workspace.default");
  EXPECT_EQ(lint.scope, SkillScope::Workspace);
  EXPECT_EQ(lint.contributionId, support::sha256Hex("lint"));
  EXPECT_EQ(lint.definition.description, "Workspace lint.");

  // The three are my.skill, hasdir and linked. The home lint that lost to the workspace is not
  // among them: being outranked is no problem to report.
  ASSERT_EQ(catalog->issues.size(), 3u);
  const SkillCatalogIssue& badName = catalog->issues[0];  // no key sorts first
  EXPECT_EQ(badName.code, IssueCode::InvalidInvocationName);
  EXPECT_EQ(badName.skillPolicyKey, std::nullopt);
  EXPECT_EQ(badName.reason, std::nullopt);
  // The subject carries the digest because the raw folder name failed the name rule; the policy
  // key stays empty for the same reason.
  EXPECT_EQ(badName.subject, support::sha256Hex("my.skill"));
  EXPECT_EQ(badName.sourceInstanceId, "agents.workspace.default");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(catalog->issues[i].code, IssueCode::InvalidResource);
    EXPECT_EQ(catalog->issues[i].reason, IssueReason::UnsupportedEntry);
  }
  EXPECT_EQ(catalog->issues[1].skillPolicyKey, "hasdir");
  EXPECT_EQ(catalog->issues[2].skillPolicyKey, "linked");
  EXPECT_TRUE(catalog->degraded);

  const std::string& doc = catalog->document;
  // The fields are matched as one run of text, so their order and the absence of spaces between
  // them are checked too.
  EXPECT_THAT(doc, ::testing::HasSubstr(
                       R"("source":{"provider_id":"agents.directory","source_scope":"workspace",)"
                       R"("source_instance_id":"agents.workspace.default","contribution_id":")" +
                       support::sha256Hex("lint") + "\""));
  EXPECT_THAT(doc, ::testing::HasSubstr(
                       R"({"kind":"invalid","code":"invalid_invocation_name","skill_policy_key":null,"reason":null,)"));
  EXPECT_THAT(doc, ::testing::HasSubstr(R"("health":"degraded")"));

  // The whole document, its digests put back in from the catalog.
  auto text = testing_support::readTextFile(
      testing_support::sourcePath("tests/fixtures/skills/scan_home_and_workspace.json"));
  ASSERT_TRUE(text.has_value()) << text.error();
  std::string golden = *text;
  // The fixture file may end with a newline, which the document does not have.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // Replaces every occurrence of a mark. The search restarts at the beginning after each
  // replacement, so a value that contained its own mark would loop forever.
  auto put = [&](std::string_view mark, const std::string& value) {
    for (auto at = golden.find(mark); at != std::string::npos; at = golden.find(mark))
      golden.replace(at, mark.size(), value);
  };
  put("@SCOPE@", kScope);
  // The revision, skill id and content digest are copied from the catalog under test, so the
  // golden file fixes the layout of the document and where these values go, not the values
  // themselves.
  put("@REVISION@", catalog->catalogRevision);
  put("@SKILL_ID@", lint.skillId);
  put("@CONTENT@", lint.contentRevision);
  put("@LINT@", support::sha256Hex("lint"));
  EXPECT_EQ(doc, golden);
}

TEST_F(SkillScanTest, AMissingRootAddsNothing) {
  auto catalog = scan({source(temp_.file("nowhere"), "agents.user.default", 1, SkillScope::User)});
  ASSERT_THAT(catalog, IsOk());
  EXPECT_TRUE(catalog->skills.empty());
  EXPECT_TRUE(catalog->issues.empty());
  EXPECT_FALSE(catalog->degraded);
  // An empty catalog still has a complete document, with both arrays present and its health
  // reported as healthy.
  EXPECT_THAT(catalog->document, ::testing::HasSubstr(R"("health":"healthy","skills":[],"issues":[])"));
}

// Root b is listed before root a, so the issue naming host.a shows that the sort order picks the
// reported source, not the query order. Neither fmt is kept, while solo, which has no rival, is
// unaffected.
TEST_F(SkillScanTest, TwoHostSourcesOfOneRankConflict) {
  writeFile(temp_.file("b"), "fmt/SKILL.md", "B.\n");
  writeFile(temp_.file("a"), "fmt/SKILL.md", "A.\n");
  writeFile(temp_.file("a"), "solo/SKILL.md", "Solo.\n");
  auto catalog = scan({source(temp_.file("b"), "host.b", 40, SkillScope::Plugin, "host.tools"),
                       source(temp_.file("a"), "host.a", 40, SkillScope::Plugin, "host.tools")});
  ASSERT_THAT(catalog, IsOk());
  EXPECT_THAT(skillNames(*catalog), ::testing::ElementsAre("solo"));
  ASSERT_EQ(catalog->issues.size(), 1u);
  const SkillCatalogIssue& issue = catalog->issues[0];
  EXPECT_EQ(issue.code, IssueCode::SourceConflict);
  EXPECT_EQ(issue.skillPolicyKey, "fmt");
  EXPECT_EQ(issue.subject, "fmt");
  EXPECT_EQ(issue.reason, std::nullopt);
  EXPECT_EQ(issue.sourceInstanceId, "host.a");  // the first in sort order: root "a" before "b"

  // One rank apart, the higher wins without an issue.
  auto ranked = scan({source(temp_.file("b"), "host.b", 40, SkillScope::Plugin, "host.tools"),
                      source(temp_.file("a"), "host.a", 30, SkillScope::Plugin, "host.tools")});
  ASSERT_THAT(ranked, IsOk());
  // With ranks 40 and 30 there is one top candidate, so fmt returns to the catalog from root b,
  // and solo still comes from the lower-ranked root.
  EXPECT_THAT(skillNames(*ranked), ::testing::ElementsAre("fmt", "solo"));
  EXPECT_EQ(ranked->skills[0].sourceInstanceId, "host.b");
  EXPECT_TRUE(ranked->issues.empty());
}

TEST_F(SkillScanTest, OneFolderUnderTwoSourcesIsKeptOnceAtTheHigherRank) {
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  // The pairs name the lower and the higher ranked instance. In round one "second" has rank 2 and
  // must win although it is found later; in round two "first" has rank 2 and is found earlier.
  for (auto [low, high] : {std::pair{"first", "second"}, std::pair{"second", "first"}}) {
    // The loop variables are C string pointers, so the text is compared through a string_view;
    // comparing the pointers would not compare the names.
    const bool highFirst = std::string_view(high) == "first";
    std::vector<SkillSourceDescriptor> list = {source(workspaceRoot(), low, 1, SkillScope::User),
                                               source(workspaceRoot(), high, 2, SkillScope::Workspace)};
    // Puts "first" back in front in round two. The list order is thus the same in both rounds and
    // only the ranks trade places.
    if (highFirst) std::swap(list[0], list[1]);
    auto catalog = scan(list);
    ASSERT_THAT(catalog, IsOk());
    EXPECT_THAT(skillNames(*catalog), ::testing::ElementsAre("lint"));
    EXPECT_EQ(catalog->skills[0].sourceInstanceId, high);
    EXPECT_TRUE(catalog->issues.empty());
  }
  // At one rank the first found stays, and a folder is no conflict with itself.
  auto same = scan({source(workspaceRoot(), "first", 2, SkillScope::Workspace),
                    source(workspaceRoot(), "second", 2, SkillScope::Workspace)});
  ASSERT_THAT(same, IsOk());
  EXPECT_THAT(skillNames(*same), ::testing::ElementsAre("lint"));
  EXPECT_EQ(same->skills[0].sourceInstanceId, "first");
  EXPECT_TRUE(same->issues.empty());
}

TEST_F(SkillScanTest, DefinitionsAndFolderLimitsBecomeIssues) {
  writeFile(workspaceRoot(), "broken/SKILL.md", "---\nname: [unclosed\n");
  writeFile(workspaceRoot(), "big/SKILL.md", "Big.\n");
  // One byte over the per-file limit. The SKILL.md beside it is fine, so the issue can only come
  // from this extra file.
  writeFile(workspaceRoot(), "big/data.bin", std::string(kSkillMaxFileBytes + 1, 'x'));
  writeFile(workspaceRoot(), "fine/SKILL.md", "Fine.\n");
  auto catalog = scan(sources());
  ASSERT_THAT(catalog, IsOk());
  EXPECT_THAT(skillNames(*catalog), ::testing::ElementsAre("fine"));
  ASSERT_EQ(catalog->issues.size(), 2u);
  // Issues follow the policy key, so big precedes broken. A folder that cannot be read whole is an
  // invalid resource with a reason; one that is read but whose front matter does not parse is an
  // invalid definition without one.
  EXPECT_EQ(catalog->issues[0].skillPolicyKey, "big");
  EXPECT_EQ(catalog->issues[0].code, IssueCode::InvalidResource);
  EXPECT_EQ(catalog->issues[0].reason, IssueReason::FileTooLarge);
  EXPECT_EQ(catalog->issues[1].skillPolicyKey, "broken");
  EXPECT_EQ(catalog->issues[1].code, IssueCode::InvalidDefinition);
  EXPECT_EQ(catalog->issues[1].reason, std::nullopt);
}

TEST_F(SkillScanTest, ARescanFindsTheSameCatalog) {
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  writeFile(workspaceRoot(), "lint/docs/guide.md", "Guide.\n");
  auto first = scan(sources());
  auto again = scan(sources());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->catalogRevision, first->catalogRevision);
  EXPECT_EQ(again->skills[0].skillId, first->skills[0].skillId);
  EXPECT_EQ(again->document, first->document);
  auto otherToken = scan(sources(), "host-2");
  ASSERT_THAT(otherToken, IsOk());
  // The host token enters the catalog revision but not the skill id, so a new token marks the
  // catalog as different while the ids of unchanged skills stay valid.
  EXPECT_NE(otherToken->catalogRevision, first->catalogRevision);
  EXPECT_EQ(otherToken->skills[0].skillId, first->skills[0].skillId);
}

TEST_F(SkillScanTest, TheDigestsFollowTheFolderContent) {
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  writeFile(workspaceRoot(), "lint/docs/guide.md", "Guide.\n");
  auto first = scan(sources());
  ASSERT_THAT(first, IsOk());
  // The new text has the same seven bytes of length as the old, so the digests can differ only if
  // the content itself is hashed, not just names and sizes.
  writeFile(workspaceRoot(), "lint/docs/guide.md", "Guidf.\n");
  auto changed = scan(sources());
  ASSERT_THAT(changed, IsOk());
  EXPECT_NE(changed->skills[0].contentRevision, first->skills[0].contentRevision);
  EXPECT_NE(changed->skills[0].skillId, first->skills[0].skillId);
  // The contribution id is the digest of the folder name, so it survives an edit that changes the
  // other three digests.
  EXPECT_EQ(changed->skills[0].contributionId, first->skills[0].contributionId);
  EXPECT_NE(changed->catalogRevision, first->catalogRevision);
  // An empty directory holds no file, but it still counts as folder content and moves the content
  // revision.
  std::filesystem::create_directories(workspaceRoot() + "/lint/empty");
  auto withDirectory = scan(sources());
  ASSERT_THAT(withDirectory, IsOk());
  EXPECT_NE(withDirectory->skills[0].contentRevision, changed->skills[0].contentRevision);
}

TEST_F(SkillScanTest, TheCatalogKeepsAtMostSixteenThousandFiles) {
  // Sixteen skills of 1,024 files each fill the catalog; one more file is over its limit.
  for (int skill = 0; skill < 16; ++skill) {
    const std::string folder = "s" + std::to_string(skill);
    writeFile(workspaceRoot(), folder + "/SKILL.md", "S.\n");
    // Counting from 1 gives 1,023 files, which with SKILL.md makes 1,024; sixteen such skills make
    // 16,384. The files are empty so that the limit on total bytes plays no part.
    for (int f = 1; f < 1024; ++f) writeFile(workspaceRoot(), folder + "/f" + std::to_string(f), "");
  }
  auto full = scan(sources());
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->skills.size(), 16u);
  // File 16,385. The extra skill is valid and tiny, yet the whole query fails: this limit does not
  // turn into an issue for one skill.
  writeFile(homeRoot(), "extra/SKILL.md", "E.\n");
  EXPECT_THAT(scan(sources()), ErrorIs(Error::ResourceLimit));
}

TEST_F(SkillScanTest, SkillsThatWouldPassTheDocumentLimitAreLeftOutWithAnIssue) {
  // The front matter holds at most 256 KiB, so twenty skills of 200,000-byte descriptions and
  // one sized to the rest fill the 4 MiB document.
  const auto writeSkill = [&](std::string_view name, std::size_t descriptionBytes) {
    // The description reaches the document and plain letters need no escaping there, so each added
    // byte makes the document one byte longer. The sizing of "top" relies on this.
    writeFile(workspaceRoot(), std::string(name) + "/SKILL.md",
              "---\ndescription: " + std::string(descriptionBytes, 'd') + "\n---\nBody.\n");
  };
  // The names are collected in the order the catalog sorts them, fine, large-00 to large-19, top,
  // so the vector can be compared directly.
  std::vector<std::string> names{"fine"};
  writeFile(workspaceRoot(), "fine/SKILL.md", "Fine.\n");
  for (int i = 0; i < 20; ++i) {
    names.push_back(fmt::format("large-{:02}", i));
    writeSkill(names.back(), 200000);
  }
  names.push_back("top");
  writeSkill("top", 1000);
  auto probed = scan(sources());
  ASSERT_THAT(probed, IsOk());
  ASSERT_LT(probed->document.size(), kMaxCatalogDocumentBytes);
  // Adds the unused room of the probe document to the 1,000 bytes already in use. Had the probe
  // ended 100,000 bytes short, "top" would get 101,000.
  const std::size_t atLimit = 1000 + (kMaxCatalogDocumentBytes - probed->document.size());
  // "top" has to stay smaller than the large skills; otherwise it would itself be the largest, and
  // the removal expected below would hit it instead of large-00.
  ASSERT_LT(atLimit, 200000u);

  // Exactly 4 MiB: every skill is kept.
  writeSkill("top", atLimit);
  auto full = scan(sources());
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->document.size(), kMaxCatalogDocumentBytes);
  EXPECT_EQ(skillNames(*full), names);
  EXPECT_FALSE(full->degraded);

  // One byte more: only the largest skill (the first of equals) is left out, as an issue.
  writeSkill("top", atLimit + 1);
  auto past = scan(sources());
  ASSERT_THAT(past, IsOk());
  // Position 1 is large-00, right after fine. Removing it frees about 200,000 bytes, far more than
  // its issue adds, so no second skill has to go.
  names.erase(names.begin() + 1);
  EXPECT_EQ(skillNames(*past), names);
  ASSERT_EQ(past->issues.size(), 1u);
  EXPECT_EQ(past->issues[0].skillPolicyKey, "large-00");
  EXPECT_EQ(past->issues[0].code, IssueCode::InvalidResource);
  EXPECT_EQ(past->issues[0].reason, IssueReason::SkillTooLarge);
  EXPECT_TRUE(past->degraded);
  EXPECT_LE(past->document.size(), kMaxCatalogDocumentBytes);
  EXPECT_THAT(past->document, ::testing::HasSubstr(R"("health":"degraded")"));
  EXPECT_THAT(past->document, ::testing::HasSubstr(R"("skill_policy_key":"large-00","reason":"skill_too_large")"));
}

TEST_F(SkillScanTest, AThousandAndTwentyFourNamesAtMost) {
  // Folders whose SKILL.md is a directory are candidates that are never read, and still count.
  for (int i = 0; i < 1024; ++i)
    std::filesystem::create_directories(workspaceRoot() + "/s" + std::to_string(i) + "/SKILL.md");
  auto full = scan(sources());
  ASSERT_THAT(full, IsOk());
  // A candidate that ends as an issue has still used up a name, so 1,024 unusable folders reach
  // the limit without one usable skill.
  EXPECT_EQ(full->issues.size(), 1024u);
  // The name has to be a new one, because distinct names are counted: a folder called s0 in the
  // home root would leave the count at 1,024.
  std::filesystem::create_directories(homeRoot() + "/one-more/SKILL.md");
  EXPECT_THAT(scan(sources()), ErrorIs(Error::ResourceLimit));
}

TEST_F(SkillScanTest, RefusesMalformedQueriesBeforeReading) {
  std::filesystem::create_directories(workspaceRoot());
  const SkillSourceDescriptor good = source(workspaceRoot(), "agents.workspace.default", 2, SkillScope::Workspace);
  struct Case {
    const char* what;
    std::string scopeId;
    SkillSourceDescriptor source;
    Error want;
  };
  // Applies one change to a copy of the valid descriptor, so a case differs from it in a single
  // field and its error can be traced to that field.
  auto with = [&](auto change) {
    SkillSourceDescriptor d = good;
    change(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"upper-case scope id", std::string(63, 'a') + "A", good, Error::InvalidScopeId},
      {"short scope id", std::string(63, 'a'), good, Error::InvalidScopeId},
      {"relative root", kScope, with([](auto& d) { d.rootDirectory = "work/.agents/skills"; }), Error::CatalogInvalid},
      {"empty root", kScope, with([](auto& d) { d.rootDirectory.clear(); }), Error::CatalogInvalid},
      {"empty provider", kScope, with([](auto& d) { d.providerId.clear(); }), Error::ResourceLimit},
      {"long provider", kScope, with([](auto& d) { d.providerId.assign(129, 'p'); }), Error::ResourceLimit},
      {"long instance", kScope, with([](auto& d) { d.sourceInstanceId.assign(129, 'i'); }), Error::ResourceLimit},
      {"long namespace", kScope, with([](auto& d) { d.namespaceToken.assign(129, 'n'); }), Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    // The temporary vector lives until the end of the full expression, so the span made from it
    // stays valid throughout the scan.
    EXPECT_THAT(scanSkillSources(defaultSkillFileSystem(), c.scopeId, "", std::vector{c.source}), ErrorIs(c.want))
        << c.what;
  }
  // All three texts at exactly 128 bytes pass together, the counterpart of the 129-byte cases
  // above.
  auto longest = with([](auto& d) {
    d.providerId.assign(128, 'p');
    d.sourceInstanceId.assign(128, 'i');
    d.namespaceToken.assign(128, 'n');
  });
  EXPECT_THAT(scanSkillSources(defaultSkillFileSystem(), kScope, "", std::vector{longest}), IsOk());
}

TEST_F(SkillScanTest, ARootThatIsNoDirectoryFailsTheQuery) {
  // A root that exists but cannot be listed is an error, whereas a root that does not exist is
  // simply empty.
  const std::string file = temp_.write("root-file", "not a directory");
  EXPECT_THAT(scan({source(file, "agents.user.default", 1, SkillScope::User)}), ErrorIs(Error::CatalogIncomplete));
  // A root may itself be a link to a directory.
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  // The link is the root itself. A link inside a skill folder makes that skill an issue instead.
  ASSERT_EQ(::symlink(workspaceRoot().c_str(), temp_.file("linked-root").c_str()), 0);
  auto linked = scan({source(temp_.file("linked-root"), "agents.user.default", 1, SkillScope::User)});
  ASSERT_THAT(linked, IsOk());
  EXPECT_THAT(skillNames(*linked), ::testing::ElementsAre("lint"));
}

// The real file system with a change made to the disk at a chosen moment.
class ChangingFileSystem : public SkillFileSystem {
 public:
  std::function<void()> onRootListed;  // after the first entry of a root listing
  // With a single source, the first opening belongs to discovery and the second to reading the
  // winners, so this runs between the two.
  std::function<void()> onSecondRootOpen;

  // The hook runs before the real opening, so whatever is opened and read afterwards sees the
  // changed disk.
  std::expected<support::UniqueFd, Error> openRoot(std::string_view path) override {
    if (++rootOpens_ == 2 && onSecondRootOpen) onSecondRootOpen();
    return SkillFileSystem::openRoot(path);
  }
  std::expected<std::optional<ListedEntry>, Error> nextEntry(DirectoryListing& listing) override {
    auto entry = SkillFileSystem::nextEntry(listing);
    // The entry has already been fetched when the hook runs. The exchange empties the hook before
    // calling it, so it fires once and not for every later entry.
    if (rootOpens_ == 1 && onRootListed) std::exchange(onRootListed, nullptr)();
    return entry;
  }

 private:
  // Never reset, so an object of this class serves one scan; in a second scan the hooks would not
  // fire at the intended openings.
  int rootOpens_ = 0;
};

TEST_F(SkillScanTest, ARootChangedWhileListedFailsTheQuery) {
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  ChangingFileSystem fs;
  // The new folder has no SKILL.md and could never become a skill, so the failure comes from the
  // root changing during its listing, not from what was added.
  fs.onRootListed = [&] { std::filesystem::create_directories(workspaceRoot() + "/late"); };
  EXPECT_THAT(scanSkillSources(fs, kScope, "", std::vector{sources()[1]}), ErrorIs(Error::CatalogIncomplete));
}

TEST_F(SkillScanTest, ASkillMdGoneBeforeItsReadIsAChange) {
  writeFile(workspaceRoot(), "lint/SKILL.md", "Lint.\n");
  ChangingFileSystem fs;
  // Discovery has already accepted lint, so the loss is reported as a changed resource. Had the
  // file been missing from the start, the folder would have produced nothing. Unlike a change to
  // the root, it costs one skill and not the query.
  fs.onSecondRootOpen = [&] { std::filesystem::remove(workspaceRoot() + "/lint/SKILL.md"); };
  auto catalog = scanSkillSources(fs, kScope, "", std::vector{sources()[1]});
  ASSERT_THAT(catalog, IsOk());
  EXPECT_TRUE(catalog->skills.empty());
  ASSERT_EQ(catalog->issues.size(), 1u);
  EXPECT_EQ(catalog->issues[0].code, IssueCode::InvalidResource);
  EXPECT_EQ(catalog->issues[0].reason, IssueReason::ResourceChanged);
}

TEST(InvocationName, AcceptsOnlyItsAlphabet) {
  // A digit or an underscore may come first, and upper case is allowed.
  for (std::string_view ok : {"a", "lint", "_x", "9lives", "a-b:c_d", "Lint"})
    EXPECT_TRUE(isValidInvocationName(ok)) << ok;
  EXPECT_TRUE(isValidInvocationName(std::string(128, 'a')));
  // "-a" and ":a" fail only because of the first character, since both signs are accepted later in
  // a name. The accented letter is two bytes outside ASCII.
  for (std::string_view bad : {"", "my.skill", "-a", ":a", "a b", "caf\xc3\xa9", "a/b"})
    EXPECT_FALSE(isValidInvocationName(bad)) << bad;
  EXPECT_FALSE(isValidInvocationName(std::string(129, 'a')));
}

}  // namespace
}  // namespace engine::skills
