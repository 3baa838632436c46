/*
 * Checks the catalog revision in two ways. One test spells out the expected bytes for a catalog
 * built in memory and hashes them itself, so a change in the order, the framing or a word of the
 * items fails. The folder tests write real skill files, scan them, change one thing and scan
 * again, comparing revisions and skill ids. The last test covers the copy of the issue list.
 */
#include "engine/skills/catalog_revision.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_folder_fixture_test.h"
#include "engine/support/digest.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

using testing_folders::candidate;
using testing_folders::entryFromFolder;
using testing_folders::writeFile;

// Two scope ids of equal length that differ only in content, so a changed revision cannot come
// from the length item.
const std::string kScopeA(64, 'a');
const std::string kScopeB(64, 'b');

// Builds one text item: the length in eight bytes, highest first, then the text. For "tok" that is
// seven zero bytes, a byte 3 and the three letters, 11 bytes in all; an empty text gives eight
// zero bytes.
std::string field(std::string_view text) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * (7 - i))) & 0xFF);
  return out + std::string(text);
}
// A flag takes eight bytes as well, seven zeros and then 1 or 0, with no text after them.
std::string flag(bool b) { return std::string(7, '\0') + (b ? '\1' : '\0'); }

// Leaves reason unset, which the hash must show as an empty item. The name goes into both
// skillPolicyKey and subject, but only the subject is hashed.
SkillCatalogIssue conflict(std::string name) {
  SkillCatalogIssue i;
  i.skillPolicyKey = name;
  i.subject = name;
  i.providerId = "agents.directory";
  i.sourceInstanceId = "team.a";
  i.code = IssueCode::SourceConflict;
  i.scope = SkillScope::Workspace;
  return i;
}

// The revision's items written out from their definition over a catalog held in memory.
TEST(CatalogRevision, HashesItsItemsByteForByte) {
  SkillCatalog empty;
  empty.catalogScopeId = kScopeA;
  EXPECT_EQ(computeCatalogRevision(empty, "tok"), support::sha256Hex(field(kScopeA) + field("tok")));
  // An empty token still adds its length, so this input is eight bytes longer than the scope item
  // alone.
  EXPECT_EQ(computeCatalogRevision(empty, ""), support::sha256Hex(field(kScopeA) + field("")));

  SkillEntry e;
  e.skillPolicyKey = "lint";
  e.providerId = "agents.directory";
  e.sourceInstanceId = "agents.workspace.default";
  e.scope = SkillScope::Workspace;
  e.contributionId = std::string(64, '1');
  e.contentRevision = std::string(64, '2');
  e.skillId = std::string(64, '3');
  e.definition.name = "lint";
  e.definition.argumentNames = {"t"};
  e.subdirectories = {"docs"};
  e.files = {SkillFile{"SKILL.md", "md", false}};
  SkillCatalogIssue resource = conflict("gone");
  resource.code = IssueCode::InvalidResource;
  // The second issue has a reason and the first has none, so both branches of the optional item
  // are covered.
  resource.reason = IssueReason::ResourceChanged;
  resource.scope = SkillScope::User;
  SkillCatalog c;
  c.catalogScopeId = kScopeA;
  c.skills = {e};
  c.issues = {conflict("dup"), resource};
  // "lint" appears twice in a row because the policy key ends the skill's own items and the
  // definition's name starts its content items. The same Workspace scope reads "workspace" in a
  // skill but "project" in an issue, since the two use different naming functions; the User scope
  // of the second issue reads "personal".
  const std::string want =
      field(kScopeA) + field("tok") + field("skill") + field("agents.directory") + field("workspace") +
      field("agents.workspace.default") + field(e.contributionId) + field(e.contentRevision) + field(e.skillId) +
      field("lint") + field("lint") + field("") + field("") + field("inline_ctx") + field("") + field("") +
      field("bash") + flag(false) + field("advisory") + field("t") + field("directory") + field("docs") +
      field("SKILL.md") + flag(false) + field("md") + field("issue") + field("source_conflict") + field("") +
      field("dup") + field("project") + field("agents.directory") + field("team.a") + field("issue") +
      field("invalid_resource") + field("resource_changed") + field("gone") + field("personal") +
      field("agents.directory") + field("team.a");
  EXPECT_EQ(computeCatalogRevision(c, "tok"), support::sha256Hex(want));
}

// Catalogs of real skill folders, scanned again after each change.
class CatalogRevisionFolderTest : public ::testing::Test {
 protected:
  // Two skill folders, so a change in lint can be shown to leave review alone.
  CatalogRevisionFolderTest() {
    writeFile(temp_.path(), "lint/SKILL.md", "---\nname: lint\n---\nLint.\n");
    writeFile(temp_.path(), "lint/docs/guide.md", "The guide.\n");
    writeFile(temp_.path(), "review/SKILL.md", "Review.\n");
  }
  // Reads the folders anew on each call, so it sees the edits made since the last one. The fixed
  // name order puts lint at index 0 and review at index 1.
  SkillCatalog scan(const std::string& scopeId = kScopeA, std::vector<SkillCatalogIssue> issues = {}) const {
    SkillCatalog c;
    c.catalogScopeId = scopeId;
    for (const char* name : {"lint", "review"})
      c.skills.push_back(entryFromFolder(temp_.file(name), candidate(name, SkillScope::Workspace,
                                                                       "agents.workspace.default")));
    c.issues = std::move(issues);
    return c;
  }
  std::vector<std::string> skillIds(const SkillCatalog& c) const {
    std::vector<std::string> ids;
    for (const SkillEntry& s : c.skills) ids.push_back(s.skillId);
    return ids;
  }

  testing_support::TempDir temp_;
};

TEST_F(CatalogRevisionFolderTest, TheRevisionFollowsWhatAHostCouldObserve) {
  const SkillCatalog first = scan();
  const std::string revision = computeCatalogRevision(first, "host-1");
  // A second scan of untouched folders must give the same revision, or a host would see changes
  // where there are none.
  const SkillCatalog again = scan();
  EXPECT_EQ(computeCatalogRevision(again, "host-1"), revision);
  EXPECT_EQ(skillIds(again), skillIds(first));

  // Another host token or another Runtime's scope id: only the revision moves.
  EXPECT_NE(computeCatalogRevision(first, "host-2"), revision);
  EXPECT_NE(computeCatalogRevision(scan(kScopeB), "host-1"), revision);
  EXPECT_EQ(skillIds(scan(kScopeB)), skillIds(first));

  // An issue more.
  EXPECT_NE(computeCatalogRevision(scan(kScopeA, {conflict("dup")}), "host-1"), revision);

  // One byte of a resource file.
  writeFile(temp_.path(), "lint/docs/guide.md", "The guidE.\n");
  const SkillCatalog changed = scan();
  const std::string changedRevision = computeCatalogRevision(changed, "host-1");
  EXPECT_NE(changedRevision, revision);
  // The edit moves the skill id of lint, while its contribution id and the skill id of review stay
  // as they were.
  EXPECT_NE(changed.skills[0].skillId, first.skills[0].skillId);
  EXPECT_EQ(changed.skills[0].contributionId, first.skills[0].contributionId);
  EXPECT_EQ(changed.skills[1].skillId, first.skills[1].skillId);

  // An empty subdirectory, then the same one renamed.
  ::mkdir(temp_.file("lint/empty").c_str(), 0755);
  // The new directory holds no file, so only the directory items can move the revision.
  const std::string withEmpty = computeCatalogRevision(scan(), "host-1");
  EXPECT_NE(withEmpty, changedRevision);
  // The rename changes nothing but the directory's name, which shows that the path itself is
  // hashed and not just the number of directories.
  std::rename(temp_.file("lint/empty").c_str(), temp_.file("lint/other").c_str());
  EXPECT_NE(computeCatalogRevision(scan(), "host-1"), withEmpty);
}

TEST(CatalogRevision, CopiedIssuesEqualTheirSource) {
  const std::vector<SkillCatalogIssue> issues = {conflict("a"), conflict("b")};
  // Compares the copy with its source element by element, in order.
  EXPECT_THAT(copyCatalogIssues(issues), IsOkAndHolds(issues));
}

}  // namespace
}  // namespace engine::skills
