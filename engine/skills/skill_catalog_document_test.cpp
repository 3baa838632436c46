/*
 * Checks the catalog document byte for byte against a stored file and expected strings, along with
 * the kind of each issue, the order of issues, escaping, the size limit and the handling of writer
 * errors. The helpers at the top build issues and finished catalogs, and most tests pass a catalog
 * to serializeSkillCatalogDocument and look at the text. Entries come from real folders in the
 * golden test and are filled in by hand elsewhere. FailingWriter drives the streaming function
 * directly, to stop a document at a chosen write.
 */
#include "engine/skills/skill_catalog_document.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/catalog_revision.h"
#include "engine/skills/skill_folder_fixture_test.h"
#include "engine/support/digest.h"
#include "platform/json/parse.h"
#include "tests/support/source_tree.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

using testing_folders::candidate;
using testing_folders::entryFromFolder;
using testing_folders::writeFile;

// 8 characters plus 56 make the 64 lower-case hex characters of a scope id.
const std::string kScopeId = "5c0ffee0" + std::string(56, 'a');

std::string goldenDocument(std::string_view name) {
  auto text = testing_support::readTextFile(testing_support::sourcePath("tests/fixtures/skills") / name);
  EXPECT_TRUE(text.has_value()) << text.error();
  std::string bytes = text.value_or("");
  // The stored file may end in a newline while the document has none, so one is removed. The empty
  // check matters because back() needs at least one character, and an unreadable file arrives here
  // as an empty text.
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  return bytes;
}

// The provider is the same for all issues built here; the instance can be varied, which the
// ordering test uses to show that it has no influence.
SkillCatalogIssue issue(std::optional<std::string> key, std::string subject, IssueCode code,
                        std::optional<IssueReason> reason, SkillScope scope,
                        std::string instance = "agents.workspace.default") {
  SkillCatalogIssue i;
  i.skillPolicyKey = std::move(key);
  i.providerId = "agents.directory";
  i.sourceInstanceId = std::move(instance);
  i.subject = std::move(subject);
  i.code = code;
  i.reason = reason;
  i.scope = scope;
  return i;
}

// A catalog finished the way the scan finishes one: issues sorted, health, revision, document.
SkillCatalog finish(std::vector<SkillEntry> skills, std::vector<SkillCatalogIssue> issues) {
  SkillCatalog c;
  c.catalogScopeId = kScopeId;
  c.skills = std::move(skills);
  // The sort has to be stable because issueLessThan treats issues that differ just in provider or
  // instance as equal, and those must keep their incoming order.
  std::stable_sort(issues.begin(), issues.end(), issueLessThan);
  c.issues = std::move(issues);
  // Health follows from the issues, and the revision is computed after both are in place.
  c.degraded = !c.issues.empty();
  c.catalogRevision = computeCatalogRevision(c, "host-rev-1");
  return c;
}

// Skills read from real folders, issues of every code, against the stored document.
TEST(SkillCatalogDocument, MatchesTheGoldenDocument) {
  testing_support::TempDir temp;
  // The description is written with escapes inside a double-quoted front matter value, so the
  // quotes, backslash, tab and control character must pass through the front matter reader before
  // the document escapes them again. The second skill has no front matter at all.
  writeFile(temp.path(), "lint/SKILL.md",
            "---\nname: Lint checker\ndescription: \"Checks \\\"quoted\\\" and back\\\\slash\\tand \\x01.\"\n"
            "arguments: [target, mode]\n---\nRun the linter on $target.\n");
  writeFile(temp.path(), "lint/docs/guide.md", "How to lint.\n");
  writeFile(temp.path(), "review/SKILL.md", "Review the change.\n");
  std::vector<SkillEntry> skills = {
      entryFromFolder(temp.file("lint"), candidate("lint", SkillScope::Workspace, "agents.workspace.default")),
      entryFromFolder(temp.file("review"), candidate("review", SkillScope::User, "agents.user.default")),
  };
  // The issues are given out of order on purpose. Sorted, the one without a key comes first,
  // because an absent key counts as the empty text, followed by bad, broken, dup and moving.
  const SkillCatalog catalog = finish(
      std::move(skills),
      {issue("broken", "broken", IssueCode::InvalidResource, IssueReason::UnsupportedEntry, SkillScope::Workspace),
       issue(std::nullopt, support::sha256Hex("my.skill"), IssueCode::InvalidInvocationName, std::nullopt,
             SkillScope::Workspace),
       issue("moving", "moving", IssueCode::InvalidResource, IssueReason::ResourceChanged, SkillScope::User,
             "agents.user.default"),
       issue("dup", "dup", IssueCode::SourceConflict, std::nullopt, SkillScope::User, "team.a"),
       issue("bad", "bad", IssueCode::InvalidDefinition, std::nullopt, SkillScope::Workspace)});

  auto document = serializeSkillCatalogDocument(catalog);
  ASSERT_THAT(document, IsOk());
  EXPECT_EQ(*document, goldenDocument("catalog_document.json"));
  // Equality with the stored bytes does not show that those bytes are JSON, so the document is
  // parsed as well.
  EXPECT_THAT(platform::json::parse(*document), IsOk());
}

// degraded keeps its default of false here. Both arrays must appear even when empty, since keys
// are never left out.
TEST(SkillCatalogDocument, AnEmptyCatalogIsHealthyWithTwoEmptyArrays) {
  SkillCatalog c;
  c.catalogScopeId = kScopeId;
  c.catalogRevision = std::string(64, '0');
  EXPECT_THAT(serializeSkillCatalogDocument(c),
              IsOkAndHolds("{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + kScopeId +
                           "\",\"catalog_revision\":\"" + std::string(64, '0') +
                           "\",\"health\":\"healthy\",\"skills\":[],\"issues\":[]}"));
}

TEST(SkillCatalogDocument, IssueKindsFollowCodeAndReason) {
  struct Case {
    IssueCode code;
    std::optional<IssueReason> reason;
    std::string_view kind, codeText, reasonText;
  };
  // Among the reasons for an invalid resource, just the last two give "unavailable"; the limits
  // and the unsupported entry stay "invalid". A new reason needs a row here to have its kind
  // checked.
  const Case cases[] = {
      {IssueCode::InvalidDefinition, std::nullopt, "invalid", "invalid_definition", ""},
      {IssueCode::SourceConflict, std::nullopt, "conflict", "source_conflict", ""},
      {IssueCode::InvalidInvocationName, std::nullopt, "invalid", "invalid_invocation_name", ""},
      {IssueCode::InvalidResource, IssueReason::FileTooLarge, "invalid", "invalid_resource", "file_too_large"},
      {IssueCode::InvalidResource, IssueReason::SkillTooLarge, "invalid", "invalid_resource", "skill_too_large"},
      {IssueCode::InvalidResource, IssueReason::TooManyFiles, "invalid", "invalid_resource", "too_many_files"},
      {IssueCode::InvalidResource, IssueReason::TooManyEntries, "invalid", "invalid_resource", "too_many_entries"},
      {IssueCode::InvalidResource, IssueReason::DirectoryTooDeep, "invalid", "invalid_resource", "directory_too_deep"},
      {IssueCode::InvalidResource, IssueReason::PathTooLong, "invalid", "invalid_resource", "path_too_long"},
      {IssueCode::InvalidResource, IssueReason::UnsupportedEntry, "invalid", "invalid_resource", "unsupported_entry"},
      {IssueCode::InvalidResource, IssueReason::ResourceUnavailable, "unavailable", "invalid_resource",
       "resource_unavailable"},
      {IssueCode::InvalidResource, IssueReason::ResourceChanged, "unavailable", "invalid_resource", "resource_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeText);
    SkillCatalog catalog;
    // The issue is put in directly, without finish(), so degraded stays false; the expected text
    // begins at the issues array and does not depend on health.
    catalog.issues = {issue("k", "k", c.code, c.reason, SkillScope::Plugin, "p.q")};
    auto doc = serializeSkillCatalogDocument(catalog);
    ASSERT_THAT(doc, IsOk());
    // A present reason is expected in quotes and an absent one as a bare null.
    const std::string reason = c.reason ? "\"" + std::string(c.reasonText) + "\"" : "null";
    EXPECT_THAT(*doc, ::testing::HasSubstr("\"issues\":[{\"kind\":\"" + std::string(c.kind) + "\",\"code\":\"" +
                                           std::string(c.codeText) + "\",\"skill_policy_key\":\"k\",\"reason\":" +
                                           reason +
                                           ",\"source_scope\":\"plugin\",\"provider_id\":\"agents.directory\","
                                           "\"source_instance_id\":\"p.q\"}]}"));
  }
}

TEST(SkillCatalogDocument, IssuesSortByKeySubjectCodeReasonAndScope) {
  using R = IssueReason;
  using C = IssueCode;
  struct Case {
    std::string_view name;
    SkillCatalogIssue first, second;  // first sorts strictly before second
  };
  // Several rows separate text order from enum order: invalid_invocation_name has value 3 but
  // sorts before invalid_resource with value 2, and resource_changed (8) sorts before
  // unsupported_entry (6). In the byte row, Z is 0x5A and the other key starts with 0xC3, which a
  // signed comparison would take for negative and put first. The scope rows fix the order
  // enterprise, user, plugin, workspace, which is not alphabetical.
  const Case cases[] = {
      {"absent key first", issue(std::nullopt, "z", C::InvalidInvocationName, {}, SkillScope::User),
       issue("a", "a", C::InvalidDefinition, {}, SkillScope::User)},
      {"keys as unsigned bytes", issue("Z", "Z", C::InvalidDefinition, {}, SkillScope::User),
       issue("\xC3\xA9", "\xC3\xA9", C::InvalidDefinition, {}, SkillScope::User)},
      {"a proper prefix first", issue("lint", "lint", C::InvalidDefinition, {}, SkillScope::User),
       issue("lint2", "lint2", C::InvalidDefinition, {}, SkillScope::User)},
      {"subject after key", issue(std::nullopt, "a", C::InvalidInvocationName, {}, SkillScope::User),
       issue(std::nullopt, "b", C::InvalidInvocationName, {}, SkillScope::User)},
      {"code text", issue("k", "k", C::InvalidInvocationName, {}, SkillScope::User),
       issue("k", "k", C::InvalidResource, R::FileTooLarge, SkillScope::User)},
      {"code text, conflict last", issue("k", "k", C::InvalidResource, R::FileTooLarge, SkillScope::User),
       issue("k", "k", C::SourceConflict, {}, SkillScope::User)},
      {"reason text", issue("k", "k", C::InvalidResource, R::ResourceChanged, SkillScope::User),
       issue("k", "k", C::InvalidResource, R::UnsupportedEntry, SkillScope::User)},
      {"user before workspace", issue("k", "k", C::SourceConflict, {}, SkillScope::User),
       issue("k", "k", C::SourceConflict, {}, SkillScope::Workspace)},
      {"plugin between user and workspace", issue("k", "k", C::SourceConflict, {}, SkillScope::Plugin),
       issue("k", "k", C::SourceConflict, {}, SkillScope::Workspace)},
      {"user before plugin", issue("k", "k", C::SourceConflict, {}, SkillScope::User),
       issue("k", "k", C::SourceConflict, {}, SkillScope::Plugin)},
      {"enterprise first", issue("k", "k", C::SourceConflict, {}, SkillScope::Enterprise),
       issue("k", "k", C::SourceConflict, {}, SkillScope::User)},
  };
  // Both directions are tested, because a comparison that returned true both ways would break the
  // strict ordering that std::stable_sort requires.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(issueLessThan(c.first, c.second));
    EXPECT_FALSE(issueLessThan(c.second, c.first));
  }
  // Provider and instance take no part: such issues keep the order the scan made them in.
  const SkillCatalogIssue a = issue("k", "k", C::SourceConflict, {}, SkillScope::User, "z.source");
  // The instance names run against alphabetical order, so a comparison that looked at them would
  // put b before a and fail the second check below.
  const SkillCatalogIssue b = issue("k", "k", C::SourceConflict, {}, SkillScope::User, "a.source");
  EXPECT_FALSE(issueLessThan(a, b));
  EXPECT_FALSE(issueLessThan(b, a));
}

TEST(SkillCatalogDocument, TextsAreEscapedAndTheDocumentStaysJson) {
  SkillCatalog c;
  SkillEntry e;
  e.skillPolicyKey = "k";
  e.definition.name = "Name \"with\" quotes";
  // The NUL is appended as a single char because a string literal converted to std::string would
  // end there.
  e.definition.description = std::string("back\\slash, tab\t, nul ") + '\0' + ", bell \a, line\n";
  e.definition.argumentNames = {"a", "b"};
  c.skills = {e};
  auto doc = serializeSkillCatalogDocument(c);
  ASSERT_THAT(doc, IsOk());
  auto parsed = platform::json::parse(*doc);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_THAT(*doc, ::testing::HasSubstr(R"("description":"back\\slash, tab\t, nul \u0000, bell \u0007, line\n")"));
  EXPECT_THAT(*doc, ::testing::HasSubstr(
                        R"("argument_schema":{"schema":"sorvik.skill-arguments/v1","max_values":64,"names":["a","b"]}})"));
}

// The size of a document with one skill whose description has `descriptionBytes` plain bytes.
SkillCatalog withDescription(std::size_t descriptionBytes) {
  SkillCatalog c;
  SkillEntry e;
  // The letter d needs no escaping, so each description byte adds exactly one byte to the
  // document; the limit test relies on this.
  e.definition.description = std::string(descriptionBytes, 'd');
  c.skills = {e};
  return c;
}

TEST(SkillCatalogDocument, DocumentsBeyondFourMebibytesAreRefused) {
  auto base = serializeSkillCatalogDocument(withDescription(0));
  ASSERT_THAT(base, IsOk());
  // The document with an empty description gives the fixed cost, and what remains up to the limit
  // is the longest description that fits. That length must pass and one byte more must fail.
  const std::size_t room = kMaxCatalogDocumentBytes - base->size();
  auto atLimit = serializeSkillCatalogDocument(withDescription(room));
  ASSERT_THAT(atLimit, IsOk());
  EXPECT_EQ(atLimit->size(), kMaxCatalogDocumentBytes);
  EXPECT_THAT(serializeSkillCatalogDocument(withDescription(room + 1)), ErrorIs(Error::ResourceLimit));
}

// Fails its n-th write.
class FailingWriter final : public CatalogDocumentWriter {
 public:
  // Counting starts at 1, so failAt 0 never matches and the writer accepts everything.
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  std::expected<void, Error> write(std::string_view bytes) override {
    // A refused write adds nothing to the text, which therefore holds just the bytes accepted
    // before it.
    if (++writes_ == failAt_) return std::unexpected(Error::WriteFailed);
    text += bytes;
    return {};
  }
  std::string text;

 private:
  int failAt_;
  int writes_ = 0;
};

TEST(SkillCatalogDocument, AWriterFailureEndsTheDocumentWithItsError) {
  SkillCatalog c = withDescription(3);
  c.issues = {issue("k", "k", IssueCode::InvalidDefinition, {}, SkillScope::User)};
  FailingWriter whole(0);
  ASSERT_THAT(writeSkillCatalogDocument(whole, c), IsOk());
  // Ties the streaming function to the serializer: both must give the same bytes for the same
  // catalog.
  EXPECT_EQ(whole.text, *serializeSkillCatalogDocument(c));
  // This catalog takes 46 writes: 7 for the head, 22 for the skill, 1 between the arrays, 15 for
  // the issue and 1 to close. The chosen numbers therefore fail in the head (1 and 2), inside the
  // skill (10), between the arrays (30) and inside the issue (40).
  for (int failAt : {1, 2, 10, 30, 40}) {
    SCOPED_TRACE(failAt);
    FailingWriter failing(failAt);
    EXPECT_THAT(writeSkillCatalogDocument(failing, c), ErrorIs(Error::WriteFailed));
  }
}

}  // namespace
}  // namespace engine::skills
