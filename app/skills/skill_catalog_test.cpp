/*
 * Builds catalog descriptors as JSON text, hands them to readSkillCatalogDescriptor, and checks
 * either the catalog that comes back or the error that refuses it. skillJson and issueJson make
 * the parts, catalogJson wraps them, and replaced changes one piece of the result, so a refusal
 * can be traced to that one change. A catalog that is read or cloned belongs to the test, which
 * frees it with freeSkillCatalogCopy. TestStateAllocator counts live blocks and can refuse chosen
 * requests, so the tests also check that success, refusal and failed allocation each end with
 * nothing held.
 */
#include "app/skills/skill_catalog.h"

#include <algorithm>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing_support::ErrorIs;

// Sixty-four copies of one character, which has the form of a digest as long as the character is a
// lower-case hex digit. Each digest field gets its own character ('a' scope id, 'b' revision, 'c'
// contribution, 'd' content, digits for skill ids), so replaced can aim at one field by its value.
std::string digest(char c) { return std::string(64, c); }

// One skill object; `extra` is spliced in before the closing brace.
std::string skillJson(const std::string& id, const std::string& key, const std::string& names = "[\"path\"]",
                      const std::string& maxValues = "64") {
  // The key is written as both the policy key and the invocation name, because the reader refuses
  // a skill whose two differ. names and maxValues go in as raw JSON, so a caller can pass 6.4e1,
  // "64" in quotes or a list holding a number.
  return "{\"skill_id\":\"" + id + "\",\"skill_policy_key\":\"" + key + "\",\"invocation_name\":\"" + key +
         "\",\"source\":{\"provider_id\":\"agents.directory\",\"source_scope\":\"user\",\"source_instance_id\":"
         "\"agents.user.default\",\"contribution_id\":\"" +
         digest('c') + "\"},\"content_revision\":\"" + digest('d') +
         "\",\"display_name\":\"Foo \\u00e9\",\"description\":\"does foo\",\"argument_schema\":{\"schema\":"
         "\"sorvik.skill-arguments/v1\",\"max_values\":" +
         maxValues + ",\"names\":" + names + "}}";
}

// All four arguments are raw JSON tokens with their own quotes, which lets a case give a word, an
// ordinal, an ordinal in quotes or null. The defaults agree with each other: invalid_definition is
// accepted under the kind invalid, here with no reason. A caller that changes the code usually has
// to change the kind or reason with it.
std::string issueJson(const std::string& kind = "\"invalid\"", const std::string& code = "\"invalid_definition\"",
                      const std::string& reason = "null", const std::string& key = "\"bar\"") {
  return "{\"kind\":" + kind + ",\"code\":" + code + ",\"reason\":" + reason + ",\"skill_policy_key\":" + key +
         ",\"source_scope\":\"workspace\",\"provider_id\":\"agents.directory\",\"source_instance_id\":"
         "\"agents.workspace.default\"}";
}

// The default health fits only the default empty issue list. A caller that passes issues must pass
// a degraded health too, or the descriptor is refused for that mismatch and not for the thing
// under test.
std::string catalogJson(const std::string& skills, const std::string& issues = "[]",
                        const std::string& health = "\"healthy\"") {
  return "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + digest('a') +
         "\",\"catalog_revision\":\"" + digest('b') + "\",\"health\":" + health + ",\"skills\":" + skills +
         ",\"issues\":" + issues + "}";
}

// Changes only the first occurrence. An edit meant for a later skill or issue must therefore be
// made on that part before catalogJson joins the parts together.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A search text that is not found fails the test here. Otherwise the unchanged descriptor would
  // go on to the reader, and the case would report on a text it never meant to send.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SkillCatalogDescriptor, AGoodDescriptorBuildsEveryField) {
  TestStateAllocator a;
  const std::string text = catalogJson("[" + skillJson(digest('1'), "foo") + "," + skillJson(digest('2'), "lint:x-y", "[]") + "]",
                                       "[" + issueJson() + "," + issueJson("\"unavailable\"", "\"invalid_resource\"",
                                                                           "\"resource_changed\"", "null") + "]",
                                       "\"degraded\"");
  auto c = readSkillCatalogDescriptor(text, a.allocator());
  // This must stop the test, since the lines below dereference c. The streamed message is
  // evaluated only when the check fails, so error() is never called on a result that holds a
  // value.
  ASSERT_TRUE(c.has_value()) << errorName(c.error());
  EXPECT_EQ(c->revision, digest('b'));
  EXPECT_TRUE(c->degraded);
  ASSERT_EQ(c->skillCount, 2u);
  const SkillEntry& foo = c->skills[0];
  EXPECT_EQ(foo.skillId, digest('1'));
  EXPECT_EQ(foo.skillPolicyKey, "foo");
  EXPECT_EQ(foo.invocationName, "foo");
  EXPECT_EQ(foo.providerId, "agents.directory");
  EXPECT_EQ(foo.sourceInstanceId, "agents.user.default");
  EXPECT_EQ(foo.contributionId, digest('c'));
  EXPECT_EQ(foo.contentRevision, digest('d'));
  EXPECT_EQ(foo.displayName, "Foo \xc3\xa9");
  EXPECT_EQ(foo.description, "does foo");
  ASSERT_EQ(foo.argumentNames.size(), 1u);
  EXPECT_EQ(foo.argumentNames[0], "path");
  EXPECT_EQ(foo.maxValues, 64u);
  EXPECT_EQ(foo.sourceScope, SkillSourceScope::user);
  EXPECT_TRUE(c->skills[1].argumentNames.empty());
  ASSERT_EQ(c->issueCount, 2u);
  EXPECT_TRUE(c->issues[0].hasSkillPolicyKey);
  EXPECT_EQ(c->issues[0].skillPolicyKey, "bar");
  EXPECT_EQ(c->issues[0].sourceScope, SkillSourceScope::workspace);
  // A null reason is reported through hasReason, because the number alone cannot show it: ordinal
  // 0 is a real reason, file_too_large.
  EXPECT_FALSE(c->issues[0].hasReason);
  EXPECT_FALSE(c->issues[1].hasSkillPolicyKey);
  EXPECT_EQ(c->issues[1].kind, SkillIssueKind::unavailable);
  EXPECT_EQ(c->issues[1].reason, 8);
  // The bytes a catalog is charged: the revision, the nine texts and the argument names of each
  // skill, and of each issue its provider and source instance ids with its policy key when it
  // has one.
  EXPECT_EQ(skillCatalogTextBytes(*c), 64u + (64 + 3 + 3 + 16 + 19 + 64 + 64 + 6 + 8 + 4) +
                                           (64 + 8 + 8 + 16 + 19 + 64 + 64 + 6 + 8) + (16 + 24 + 3) + (16 + 24));

  // The clone is a deep copy with its own storage; the enabled marks travel with it.
  c->skills[1].enabled = false;
  // Capacities below the catalog's skills or text bytes refuse it before anything is allocated.
  const std::uint64_t bytes = skillCatalogTextBytes(*c);
  // The blocks held by the original catalog, which stays alive through the loop. A clone that was
  // refused, or made and then freed, has to bring the count back to exactly this number.
  const std::uint64_t blocks = a.liveBlocks();
  // Each row after the first is one short in one capacity. The catalog has 2 skills and 64 + 251 +
  // 257 + 43 + 40 = 655 text bytes, so (2, 655) fits while (1, 655) and (2, 654) are refused. Both
  // capacities are thus inclusive.
  const struct {
    std::uint64_t entries, bytes;
    bool fits;
  } capacities[] = {{c->skillCount, bytes, true}, {c->skillCount - 1, bytes, false}, {c->skillCount, bytes - 1, false}};
  for (const auto& cap : capacities) {
    auto sized = cloneSkillEntries(*c, a.allocator(), cap.entries, cap.bytes);
    EXPECT_EQ(sized.has_value(), cap.fits);
    if (sized) {
      freeSkillCatalogCopy(*sized);
    } else {
      EXPECT_EQ(sized.error(), Error::ProjectionCapacity);
    }
    EXPECT_EQ(a.liveBlocks(), blocks);
  }
  auto clone = cloneSkillEntries(*c, a.allocator());
  ASSERT_TRUE(clone.has_value());
  // The original goes first on purpose: the checks that follow then read texts, names and marks
  // that only the clone's own storage can still supply.
  freeSkillCatalogCopy(*c);
  EXPECT_EQ(clone->skills[0].displayName, "Foo \xc3\xa9");
  EXPECT_EQ(clone->skills[0].argumentNames[0], "path");
  EXPECT_FALSE(clone->skills[1].enabled);
  EXPECT_EQ(clone->issues[0].skillPolicyKey, "bar");
  EXPECT_EQ(clone->revision, digest('b'));
  freeSkillCatalogCopy(*clone);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

// Each enumerated member is kept under its ordinal, whether the descriptor gives its word or
// its ordinal: a skill's source scope, and an issue's kind, code, reason and scope.
TEST(SkillCatalogDescriptor, EnumeratedMembersAreKeptUnderTheirOrdinals) {
  TestStateAllocator a;
  const std::string user = skillJson(digest('1'), "one");
  // The edit is made on the single skill, before the list is put together. On the joined text it
  // would have hit the first skill instead.
  const std::string byOrdinal =
      replaced(skillJson(digest('2'), "two"), "\"source_scope\":\"user\"", "\"source_scope\":1");
  const std::string byWord =
      replaced(skillJson(digest('3'), "three"), "\"source_scope\":\"user\"", "\"source_scope\":\"workspace\"");
  // The third issue mixes the accepted spellings: kind "1" in quotes is unavailable, code 2 as a
  // number is invalid_resource, and reason "7" in quotes is kept as 7. The fourth gives kind 0,
  // which is invalid, and has a null key and the user scope.
  const std::string issues[] = {
      issueJson("\"conflict\"", "\"source_conflict\"", "null"),
      issueJson("\"invalid\"", "\"invalid_resource\"", "\"file_too_large\""),
      issueJson("\"1\"", "2", "\"7\""),
      replaced(issueJson("0", "\"invalid_invocation_name\"", "null", "null"), "\"source_scope\":\"workspace\"",
               "\"source_scope\":\"user\""),
  };
  const std::string text = catalogJson("[" + user + "," + byOrdinal + "," + byWord + "]",
                                       "[" + issues[0] + "," + issues[1] + "," + issues[2] + "," + issues[3] + "]",
                                       "\"degraded\"");
  auto c = readSkillCatalogDescriptor(text, a.allocator());
  ASSERT_TRUE(c.has_value()) << errorName(c.error());
  ASSERT_EQ(c->skillCount, 3u);
  EXPECT_EQ(c->skills[0].sourceScope, SkillSourceScope::user);
  EXPECT_EQ(c->skills[1].sourceScope, SkillSourceScope::workspace);
  EXPECT_EQ(c->skills[2].sourceScope, SkillSourceScope::workspace);
  struct Want {
    SkillIssueKind kind;
    SkillIssueCode code;
    bool hasReason;
    std::uint8_t reason;
    bool hasKey;
    SkillSourceScope scope;
  };
  // The rows follow the order of the issues array. The first two both expect reason 0 and differ
  // in hasReason: the first has no reason, the second has file_too_large, whose ordinal is 0.
  const Want want[] = {
      {SkillIssueKind::conflict, SkillIssueCode::sourceConflict, false, 0, true, SkillSourceScope::workspace},
      {SkillIssueKind::invalid, SkillIssueCode::invalidResource, true, 0, true, SkillSourceScope::workspace},
      {SkillIssueKind::unavailable, SkillIssueCode::invalidResource, true, 7, true, SkillSourceScope::workspace},
      {SkillIssueKind::invalid, SkillIssueCode::invalidInvocationName, false, 0, false, SkillSourceScope::user},
  };
  // The count is asserted before the loop, which indexes the catalog's issues by the size of want
  // and would run past the end of a shorter list.
  ASSERT_EQ(c->issueCount, std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const SkillIssue& got = c->issues[i];
    EXPECT_EQ(got.kind, want[i].kind);
    EXPECT_EQ(got.code, want[i].code);
    EXPECT_EQ(got.hasReason, want[i].hasReason);
    EXPECT_EQ(got.reason, want[i].reason);
    EXPECT_EQ(got.hasSkillPolicyKey, want[i].hasKey);
    EXPECT_EQ(got.sourceScope, want[i].scope);
    EXPECT_EQ(got.providerId, "agents.directory");
  }
  freeSkillCatalogCopy(*c);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

// The descriptor's text is given back once its rules have passed and before anything of the
// catalog is allocated; what is built after does not depend on it. A refused one is not given
// back by the reader.
TEST(SkillCatalogDescriptor, TheTextIsGivenBackBetweenTheRulesAndTheBuilding) {
  TestStateAllocator a;
  struct Seen {
    std::string* text;
    TestStateAllocator* allocator;
    int calls = 0;
    // Starts at a value no real count reaches, so a later 0 can only have been written by the
    // callback.
    std::uint64_t blocksAtCall = UINT64_MAX;
  };
  // The lambda captures nothing, as a plain function pointer requires, and gets its state through
  // context. The null here is only a placeholder: each read below uses a copy whose context points
  // to its own Seen.
  const SkillDescriptorChecked onChecked{nullptr, [](void* context) noexcept {
                                           auto& seen = *static_cast<Seen*>(context);
                                           ++seen.calls;
                                           seen.blocksAtCall = seen.allocator->liveBlocks();
                                           // The engine may reuse the bytes at once.
                                           std::fill(seen.text->begin(), seen.text->end(), 'x');
                                         }};
  // Not const, because the callback overwrites it during the read. A catalog that still pointed
  // into this text would show x's in the checks after the call.
  std::string text = catalogJson("[" + skillJson(digest('1'), "foo") + "]");
  Seen seen{&text, &a};
  SkillDescriptorChecked checked = onChecked;
  checked.context = &seen;
  auto c = readSkillCatalogDescriptor(text, a.allocator(), checked);
  ASSERT_TRUE(c.has_value()) << errorName(c.error());
  EXPECT_EQ(seen.calls, 1);
  // No block of the catalog's allocator was live when the text was given back, so building had not
  // begun. Allocating earlier would hold the descriptor and the catalog in memory together.
  EXPECT_EQ(seen.blocksAtCall, 0u);
  EXPECT_EQ(c->revision, digest('b'));
  EXPECT_EQ(c->skills[0].skillPolicyKey, "foo");
  EXPECT_EQ(c->skills[0].displayName, "Foo \xc3\xa9");
  EXPECT_EQ(c->skills[0].argumentNames[0], "path");
  freeSkillCatalogCopy(*c);

  // Health is changed to degraded while the issue list stays empty. The JSON is still well formed,
  // so it is a rule of the descriptor that refuses it, and the callback must not have run by then.
  std::string refused = replaced(catalogJson("[" + skillJson(digest('1'), "foo") + "]"), "\"healthy\"", "\"degraded\"");
  Seen none{&refused, &a};
  checked.context = &none;
  EXPECT_THAT(readSkillCatalogDescriptor(refused, a.allocator(), checked), ErrorIs(Error::InvalidCatalogDescriptor));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

// Some rules tie members to each other. Health is healthy exactly when there are no issues. The
// code source_conflict goes with the kind conflict and takes no reason, while invalid_resource
// must have one, and that reason settles the kind: file_too_large and unsupported_entry are
// invalid, resource_changed and resource_unavailable are unavailable. Unknown members are skipped,
// but a known member given twice refuses the descriptor.
TEST(SkillCatalogDescriptor, TheRulesRefuseTheWholeDescriptor) {
  const std::string one = skillJson(digest('1'), "foo");
  const std::string good = catalogJson("[" + one + "]");
  // The names run from n0 to n63, distinct because a repeated argument name is refused by itself.
  // list65 drops the closing bracket and adds n64, so the two lists sit on either side of the
  // limit of 64 names.
  std::string list64 = "[";
  for (int i = 0; i < 64; ++i) list64 += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  list64 += "]";
  std::string list65 = list64.substr(0, list64.size() - 1) + ",\"n64\"]";

  struct Case {
    std::string name, text;
    bool ok;
    Error want = Error::InvalidCatalogDescriptor;
  };
  // Numbers are judged differently by member. max_values is compared by value, so 64, 64.0, 6.4e1
  // and 640e-1 pass, yet in quotes "64" passes and "6.4e1" does not. An ordinal has to be written
  // plainly: health 1 or "1" is taken, while -0 and 0.0 are refused although both equal 0. In the
  // case where source is not an object, the old object is kept under the unknown name s, so the
  // text remains valid JSON and only the type is wrong.
  const Case cases[] = {
      {"good", good, true},
      {"unknown members everywhere are skipped",
       replaced(replaced(replaced(replaced(good, "\"health\"", "\"x\":[1,{\"y\":2}],\"health\""), "\"provider_id\"",
                                  "\"z\":null,\"provider_id\""),
                         "\"max_values\"", "\"w\":true,\"max_values\""),
                "\"display_name\"", "\"v\":{},\"display_name\""),
       true},
      {"a member twice", replaced(good, "\"health\"", "\"health\":\"healthy\",\"health\""), false},
      {"a member missing", replaced(good, "\"description\":\"does foo\",", ""), false},
      {"a wrong type", replaced(good, "\"display_name\":\"Foo \\u00e9\"", "\"display_name\":1"), false},
      {"degraded without issues", catalogJson("[" + one + "]", "[]", "\"degraded\""), false},
      {"healthy with an issue", catalogJson("[" + one + "]", "[" + issueJson() + "]"), false},
      {"health as ordinal 1", catalogJson("[" + one + "]", "[" + issueJson() + "]", "1"), true},
      {"health as ordinal text", catalogJson("[" + one + "]", "[" + issueJson() + "]", "\"1\""), true},
      {"health -0", catalogJson("[" + one + "]", "[]", "-0"), false},
      {"health 0.0", catalogJson("[" + one + "]", "[]", "0.0"), false},
      {"health ordinal out of table", catalogJson("[" + one + "]", "[" + issueJson() + "]", "2"), false},
      {"digest with an upper-case letter", replaced(good, digest('1'), "A" + digest('1').substr(1)), false},
      {"digest of 63", replaced(good, digest('1'), digest('1').substr(1)), false},
      {"digest of 65", replaced(good, digest('1'), digest('1') + "1"), false},
      {"revision not a digest", replaced(good, digest('b'), "b"), false},
      {"wrong schema", replaced(good, "sorvik.skill-catalog/v1", "sorvik.skill-catalog/v2"), false},
      {"policy key with a colon and hyphen", catalogJson("[" + skillJson(digest('1'), "a1:b-c_") + "]"), true},
      {"policy key with a dot", catalogJson("[" + skillJson(digest('1'), "a.b") + "]"), false},
      {"invocation name differs", replaced(good, "\"invocation_name\":\"foo\"", "\"invocation_name\":\"fop\""), false},
      {"two skills, one key", catalogJson("[" + one + "," + skillJson(digest('2'), "foo") + "]"), false},
      {"two skills, one id", catalogJson("[" + one + "," + skillJson(digest('1'), "bar") + "]"), false},
      {"source scope enterprise", replaced(good, "\"source_scope\":\"user\"", "\"source_scope\":\"enterprise\""), false},
      {"source scope plugin", replaced(good, "\"source_scope\":\"user\"", "\"source_scope\":\"plugin\""), false},
      {"max values 63", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "63") + "]"), false},
      {"max values 65", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "65") + "]"), false},
      {"max values 64.0", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "64.0") + "]"), true},
      {"max values 6.4e1", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "6.4e1") + "]"), true},
      {"max values \"64\"", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "\"64\"") + "]"), true},
      {"max values 64.5", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "64.5") + "]"), false},
      {"max values 640e-1", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "640e-1") + "]"), true},
      {"max values -64", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "-64") + "]"), false},
      {"max values \"6.4e1\"", catalogJson("[" + skillJson(digest('1'), "foo", "[]", "\"6.4e1\"") + "]"), false},
      {"argument name with a leading digit", catalogJson("[" + skillJson(digest('1'), "foo", "[\"1a\"]") + "]"), false},
      {"argument name of 65 bytes",
       catalogJson("[" + skillJson(digest('1'), "foo", "[\"" + std::string(65, 'a') + "\"]") + "]"), false},
      {"argument name twice", catalogJson("[" + skillJson(digest('1'), "foo", "[\"a\",\"a\"]") + "]"), false},
      {"64 argument names", catalogJson("[" + skillJson(digest('1'), "foo", list64) + "]"), true},
      {"65 argument names", catalogJson("[" + skillJson(digest('1'), "foo", list65) + "]"), false},
      {"invalid_resource with a null reason",
       catalogJson("[]", "[" + issueJson("\"invalid\"", "\"invalid_resource\"") + "]", "\"degraded\""), false},
      {"source_conflict with a reason",
       catalogJson("[]", "[" + issueJson("\"conflict\"", "\"source_conflict\"", "\"file_too_large\"") + "]",
                   "\"degraded\""),
       false},
      {"source_conflict is a conflict",
       catalogJson("[]", "[" + issueJson("\"conflict\"", "\"source_conflict\"") + "]", "\"degraded\""), true},
      {"resource_changed must be unavailable",
       catalogJson("[]", "[" + issueJson("\"invalid\"", "\"invalid_resource\"", "\"resource_changed\"") + "]",
                   "\"degraded\""),
       false},
      {"file_too_large is invalid",
       catalogJson("[]", "[" + issueJson("\"invalid\"", "\"invalid_resource\"", "\"file_too_large\"") + "]",
                   "\"degraded\""),
       true},
      {"issue key not a policy key", catalogJson("[]", "[" + issueJson("\"invalid\"", "\"invalid_definition\"", "null",
                                                                       "\"a b\"") + "]", "\"degraded\""),
       false},
      {"issue key as ordinal code", catalogJson("[]", "[" + issueJson("0", "3") + "]", "\"degraded\""), true},
      {"source_conflict must be a conflict",
       catalogJson("[]", "[" + issueJson("\"invalid\"", "\"source_conflict\"") + "]", "\"degraded\""), false},
      {"invalid_definition must be invalid",
       catalogJson("[]", "[" + issueJson("\"unavailable\"", "\"invalid_definition\"") + "]", "\"degraded\""), false},
      {"resource_unavailable is unavailable",
       catalogJson("[]", "[" + issueJson("\"unavailable\"", "\"invalid_resource\"", "\"resource_unavailable\"") + "]",
                   "\"degraded\""),
       true},
      {"unsupported_entry must be invalid",
       catalogJson("[]", "[" + issueJson("\"unavailable\"", "\"invalid_resource\"", "\"unsupported_entry\"") + "]",
                   "\"degraded\""),
       false},
      {"an unknown issue member is skipped",
       catalogJson("[]", "[" + replaced(issueJson(), "\"kind\"", "\"u\":[null],\"kind\"") + "]", "\"degraded\""), true},
      {"issue provider not a source token",
       catalogJson("[]", "[" + replaced(issueJson(), "\"agents.directory\"", "\"agents/directory\"") + "]",
                   "\"degraded\""),
       false},
      {"issue instance not a source token",
       catalogJson("[]", "[" + replaced(issueJson(), "\"agents.workspace.default\"", "\"\"") + "]", "\"degraded\""),
       false},
      {"issue reason out of the table",
       catalogJson("[]", "[" + issueJson("\"invalid\"", "\"invalid_resource\"", "9") + "]", "\"degraded\""), false},
      {"scope id not a digest", replaced(good, digest('a'), digest('a').substr(1) + "G"), false},
      {"contribution id not a digest", replaced(good, digest('c'), digest('c').substr(1)), false},
      {"content revision not a digest", replaced(good, digest('d'), digest('d') + "d"), false},
      {"provider id not a source token", replaced(good, "\"provider_id\":\"agents.directory\"", "\"provider_id\":\"a b\""),
       false},
      {"instance id not a source token",
       replaced(good, "\"source_instance_id\":\"agents.user.default\"", "\"source_instance_id\":\"" +
                                                                          std::string(129, 'i') + "\""),
       false},
      {"instance id of 128 bytes",
       replaced(good, "\"source_instance_id\":\"agents.user.default\"", "\"source_instance_id\":\"" +
                                                                          std::string(128, 'i') + "\""),
       true},
      {"policy key of 128 bytes", catalogJson("[" + skillJson(digest('1'), std::string(128, 'k')) + "]"), true},
      {"policy key of 129 bytes", catalogJson("[" + skillJson(digest('1'), std::string(129, 'k')) + "]"), false},
      {"policy key starting with a hyphen", catalogJson("[" + skillJson(digest('1'), "-k") + "]"), false},
      {"wrong argument schema", replaced(good, "sorvik.skill-arguments/v1", "sorvik.skill-arguments/v2"), false},
      {"an argument name that is not a string", catalogJson("[" + skillJson(digest('1'), "foo", "[1]") + "]"), false},
      {"source not an object", replaced(good, "\"source\":{", "\"source\":[],\"s\":{"), false},
      {"a source member twice",
       replaced(good, "\"provider_id\":\"agents.directory\"",
                "\"provider_id\":\"agents.directory\",\"provider_id\":\"agents.directory\""),
       false},
      {"null display name", replaced(good, "\"display_name\":\"Foo \\u00e9\"", "\"display_name\":null"), false},
      {"empty text", "", false},
      {"text after the object", good + " x", false},
      {"whitespace after the object", good + " \n", true},
      {"not an object", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new allocator for each case, so blocks left behind by one descriptor are reported under
    // that case's name and do not spoil the cases after it.
    TestStateAllocator a;
    auto r = readSkillCatalogDescriptor(c.text, a.allocator());
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << errorName(r.error());
      if (r) freeSkillCatalogCopy(*r);
    } else {
      EXPECT_THAT(r, ErrorIs(c.want));
    }
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
}

TEST(SkillCatalogDescriptor, TheSkillLimitIsCheckedAfterTheDigests) {
  // Makes n skills that differ in both id and key. Two alike would be refused as
  // InvalidCatalogDescriptor and hide the limit error this test looks for.
  auto many = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      char id[65];
      // Pads the number with zeros to 64 lower-case hex digits, which is a valid digest: 255
      // becomes 62 zeros and ff. The 65th byte of id holds the terminator.
      std::snprintf(id, sizeof id, "%064x", i);
      s += (i ? "," : "") + skillJson(id, "k" + std::to_string(i));
    }
    return s + "]";
  };
  TestStateAllocator a;
  // 1024 skills are still accepted. One more gives CatalogResourceLimit, an error distinct from
  // that of a malformed descriptor.
  auto full = readSkillCatalogDescriptor(catalogJson(many(1024)), a.allocator());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->skillCount, 1024u);
  freeSkillCatalogCopy(*full);
  EXPECT_THAT(readSkillCatalogDescriptor(catalogJson(many(1025)), a.allocator()), ErrorIs(Error::CatalogResourceLimit));
  // A skill that cannot be read refuses the descriptor whatever the count.
  EXPECT_THAT(readSkillCatalogDescriptor(replaced(catalogJson(many(1025)), "\"display_name\":\"Foo \\u00e9\"",
                                                  "\"display_name\":1"),
                                         a.allocator()),
              ErrorIs(Error::InvalidCatalogDescriptor));
  // A bad revision decides before the count.
  EXPECT_THAT(readSkillCatalogDescriptor(replaced(catalogJson(many(1025)), digest('b'), "x"), a.allocator()),
              ErrorIs(Error::InvalidCatalogDescriptor));
  EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(SkillCatalogDescriptor, EveryAllocationFailureLeavesNothing) {
  const std::string text = catalogJson("[" + skillJson(digest('1'), "foo") + "]", "[" + issueJson() + "]", "\"degraded\"");
  TestStateAllocator a;
  // Refuses the first request, then the second, and so on. The loop has no upper bound of its own
  // and ends only when n lies past the last request of both the read and the clone.
  for (std::uint64_t n = 1;; ++n) {
    a.resetCounts();
    a.refuseRequest(n);
    auto r = readSkillCatalogDescriptor(text, a.allocator());
    if (r) {
      // The counts are not reset between the read and the clone, so n runs on through both. If the
      // read makes R requests, n = R + 1 refuses the first request of the clone. The catalog that
      // was read must still be whole then, as it is freed either way.
      auto clone = cloneSkillEntries(*r, a.allocator());
      if (clone) freeSkillCatalogCopy(*clone);
      freeSkillCatalogCopy(*r);
      if (clone) break;
      continue;
    }
    EXPECT_THAT(r, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
  // Also covers the rounds in which the clone failed: they leave by continue and skip the check
  // inside the loop, so anything a failed clone kept would first be seen here.
  EXPECT_EQ(a.liveBlocks(), 0u);
}

// The catalog's texts fill its storage chunk by chunk, so which block of the build asks for a
// new chunk depends on the sizes before it. A description that leaves the first chunk (64 KiB)
// nearly full makes each later block in turn (the argument names, the issue list, the issue's
// texts, the revision) the one that needs another: refusing that request is OutOfMemory with
// nothing left.
TEST(SkillCatalogDescriptor, ARefusedChunkLateInTheBuildLeavesNothing) {
  TestStateAllocator a;
  std::uint64_t fewest = UINT64_MAX, most = 0;
  // At 64,800 bytes the description leaves 736 of the chunk's 65,536 bytes, and at 65,120 it
  // leaves 416. The other texts take 350 bytes and the lists need room as well, so each step of
  // one byte moves the point where the chunk runs out.
  for (std::size_t length = 64'800; length <= 65'120; ++length) {
    SCOPED_TRACE(length);
    const std::string text = replaced(
        catalogJson("[" + skillJson(digest('1'), "foo") + "]", "[" + issueJson() + "]", "\"degraded\""), "does foo",
        std::string(length, 'x'));
    a.resetCounts();
    auto whole = readSkillCatalogDescriptor(text, a.allocator());
    ASSERT_TRUE(whole.has_value());
    freeSkillCatalogCopy(*whole);
    const std::uint64_t requests = a.requests();
    fewest = std::min(fewest, requests);
    most = std::max(most, requests);
    a.resetCounts();
    // Refuses the last request the full read made. This relies on the same text causing the same
    // number of requests each time, which is why the full read is done and counted first.
    a.refuseRequest(requests);
    EXPECT_THAT(readSkillCatalogDescriptor(text, a.allocator()), ErrorIs(Error::OutOfMemory));
    // Lifts the refusal, so that the full read for the next length can succeed.
    a.refuseRequest(0);
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
  // Guards the range of lengths itself. If every length made the same number of requests, no chunk
  // boundary was crossed and the refusals above tried nothing new; the range must then be moved to
  // suit the changed sizes.
  EXPECT_LT(fewest, most) << "no length made the build open another chunk";
}

// With a scratch allocator the parse and the read take every block of theirs from it and give
// all of them back; the catalog itself comes from the other allocator. Refusing any scratch
// block is OutOfMemory with nothing held on either side.
TEST(SkillCatalogDescriptor, TheReadingTakesItsScratchFromTheScratchAllocator) {
  const std::string text = catalogJson("[" + skillJson(digest('1'), "foo") + "]", "[" + issueJson() + "]", "\"degraded\"");
  TestStateAllocator a;
  TestStateAllocator scratch;
  auto c = readSkillCatalogDescriptor(text, a.allocator(), {}, &scratch.allocator());
  ASSERT_TRUE(c.has_value()) << errorName(c.error());
  EXPECT_EQ(c->skillCount, 1u);
  // Checked while the catalog is still alive: none of its storage may come from the scratch
  // allocator, which has everything back once the read returns.
  EXPECT_EQ(scratch.liveBlocks(), 0u);
  const std::uint64_t scratchRequests = scratch.requests();
  // The loop at the end of the test counts up to this number, and with 0 it would pass without
  // trying a single refusal.
  ASSERT_GT(scratchRequests, 0u);
  EXPECT_GT(a.liveBlocks(), 0u);
  freeSkillCatalogCopy(*c);
  EXPECT_EQ(a.liveBlocks(), 0u);

  // A catalog without skills or issues fills no list: only the parse asks for scratch memory.
  a.resetCounts();
  scratch.resetCounts();
  scratch.refuseAllFrom(1);
  EXPECT_THAT(readSkillCatalogDescriptor(catalogJson("[]"), a.allocator(), {}, &scratch.allocator()),
              ErrorIs(Error::OutOfMemory));
  scratch.refuseRequest(0);
  // Counted from the reset just before this read, so it shows that the catalog's allocator was not
  // even asked, which a check of live blocks alone could not tell.
  EXPECT_EQ(a.requests(), 0u) << "nothing of the catalog is asked for before the reading is done";

  for (std::uint64_t n = 1; n <= scratchRequests; ++n) {
    SCOPED_TRACE(n);
    scratch.resetCounts();
    scratch.refuseRequest(n);
    EXPECT_THAT(readSkillCatalogDescriptor(text, a.allocator(), {}, &scratch.allocator()), ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(scratch.liveBlocks(), 0u);
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
  scratch.refuseRequest(0);
}

TEST(SkillCatalogDescriptor, LargeTextsGetChunksOfTheirOwn) {
  TestStateAllocator a;
  // Well over the 64 KiB of an ordinary chunk, so this text cannot share one with the others.
  const std::string big(200'000, 'x');
  auto c = readSkillCatalogDescriptor(
      replaced(catalogJson("[" + skillJson(digest('1'), "foo") + "]"), "does foo", big), a.allocator());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->skills[0].description, big);
  EXPECT_EQ(c->skills[0].displayName, "Foo \xc3\xa9");
  // Only a lower bound, since the storage also holds the other texts and may have unused room. The
  // exact figure is the text count on the next line: 307 bytes besides the description, so
  // 200,307.
  EXPECT_GE(catalogStorageBytes(c->storage), big.size());
  EXPECT_EQ(skillCatalogTextBytes(*c), 64 + 64 + 3 + 3 + 16 + 19 + 64 + 64 + 6 + big.size() + 4);
  freeSkillCatalogCopy(*c);
  EXPECT_EQ(a.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app::skills
