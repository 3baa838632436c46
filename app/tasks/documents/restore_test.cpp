// The restore outcome's check and its "restore" object, read on their own: which health word
// fits which counts and issues, and what each issue's ids and name must be.
#include "app/tasks/documents/restore.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks/documents/document_reading.h"

namespace app {
namespace {

const std::string kHex(64, 'a');

DocText text(const std::string& s) { return DocText{s.data(), s.size()}; }

// One issue with every id set and well formed; a case then spoils one field.
struct IssueTexts {
  std::string issueId = kHex;
  std::optional<std::string> skillId = kHex;
  std::optional<std::string> permissionRuleId = kHex;
  std::optional<std::string> serverBindingIdentity = kHex;
  std::optional<std::string> canonicalName = std::string("skill-name");
  std::optional<std::string> authorityBinding = kHex;
  std::uint8_t subsystem = 0;
};

// The issue points into `t`, which must outlive it.
RestoreIssue issueOf(const IssueTexts& t) {
  RestoreIssue issue;
  issue.issueId = text(t.issueId);
  issue.subsystem = t.subsystem;
  const auto optional = [](const std::optional<std::string>& s) -> std::optional<DocText> {
    if (!s) return std::nullopt;
    return text(*s);
  };
  issue.skillId = optional(t.skillId);
  issue.permissionRuleId = optional(t.permissionRuleId);
  issue.serverBindingIdentity = optional(t.serverBindingIdentity);
  issue.canonicalName = optional(t.canonicalName);
  issue.authorityBinding = optional(t.authorityBinding);
  return issue;
}

bool passes(std::uint8_t health, std::uint32_t skill, std::uint32_t rules, std::uint32_t mcp,
            std::vector<RestoreIssue> issues) {
  const DocList<RestoreIssue> list{issues.data(), issues.size()};
  return checkRestoreHealth(health, skill, rules, mcp, list).has_value();
}

TEST(RestoreHealthTest, HealthWordAgainstCountsAndIssues) {
  const IssueTexts goodTexts;
  const RestoreIssue good = issueOf(goodTexts);
  struct Case {
    const char* label;
    std::uint8_t health;
    std::uint32_t skill, rules, mcp;
    bool withIssue;
    bool passes;
  };
  const Case cases[] = {
      {"complete, clean", 0, 0, 0, 0, false, true},
      {"complete, a skill authority", 0, 1, 0, 0, false, false},
      {"complete, a permission rule", 0, 0, 1, 0, false, false},
      {"complete, an MCP binding", 0, 0, 0, 1, false, false},
      {"complete, an issue", 0, 0, 0, 0, true, false},
      {"degraded, clean", 1, 0, 0, 0, false, false},
      {"degraded, a skill authority", 1, 1, 0, 0, false, true},
      {"degraded, two permission rules", 1, 0, 2, 0, false, true},
      {"degraded, an MCP binding", 1, 0, 0, 1, false, true},
      {"degraded, one issue", 1, 0, 0, 0, true, true},
      // The counts are not matched against the issues.
      {"degraded, counts without the issues", 1, 7, 7, 7, true, true},
  };
  for (const Case& c : cases) {
    std::vector<RestoreIssue> issues;
    if (c.withIssue) issues.push_back(good);
    EXPECT_EQ(passes(c.health, c.skill, c.rules, c.mcp, issues), c.passes) << c.label;
  }
}

TEST(RestoreHealthTest, EachIssueFieldIsChecked) {
  const std::string nonHex = std::string(63, 'a') + "g";
  const std::string upper = std::string(63, 'a') + "A";
  const std::string name128(128, 'n'), name129(129, 'n');
  const std::string twoByte = std::string(126, 'n') + "\xc3\xa9";  // 128 bytes, a whole é at the end
  const std::string cut = std::string(127, 'n') + "\xc3";          // a cut sequence
  const std::string overlong = "\xc0\xaf";
  const std::string surrogate = "\xed\xa0\x80";
  const std::string aboveMax = "\xf4\x90\x80\x80";
  struct Case {
    const char* label;
    IssueTexts issue;
    bool passes;
  };
  const auto with = [](auto change) {
    IssueTexts t;
    change(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"all set", {}, true},
      {"all optional ids null", with([](IssueTexts& t) {
         t.skillId = t.permissionRuleId = t.serverBindingIdentity = t.canonicalName = t.authorityBinding = std::nullopt;
       }),
       true},
      {"an mcp issue with a skill id", with([](IssueTexts& t) { t.subsystem = 2; }), true},
      {"issue id of 63", with([](IssueTexts& t) { t.issueId.pop_back(); }), false},
      {"issue id of 65", with([](IssueTexts& t) { t.issueId += "a"; }), false},
      {"issue id not hex", with([&](IssueTexts& t) { t.issueId = nonHex; }), false},
      {"issue id upper case", with([&](IssueTexts& t) { t.issueId = upper; }), false},
      {"empty skill id", with([](IssueTexts& t) { t.skillId = std::string(); }), false},
      {"skill id not hex", with([&](IssueTexts& t) { t.skillId = nonHex; }), false},
      {"permission rule id of 63", with([](IssueTexts& t) { t.permissionRuleId->pop_back(); }), false},
      {"server binding identity upper case", with([&](IssueTexts& t) { t.serverBindingIdentity = upper; }), false},
      {"authority binding empty", with([](IssueTexts& t) { t.authorityBinding = std::string(); }), false},
      {"name of 128 bytes", with([&](IssueTexts& t) { t.canonicalName = name128; }), true},
      {"name of 128 bytes ending in a two-byte character", with([&](IssueTexts& t) { t.canonicalName = twoByte; }),
       true},
      {"name of 129 bytes", with([&](IssueTexts& t) { t.canonicalName = name129; }), false},
      {"empty name", with([](IssueTexts& t) { t.canonicalName = std::string(); }), false},
      {"name with a cut sequence", with([&](IssueTexts& t) { t.canonicalName = cut; }), false},
      {"name with an overlong form", with([&](IssueTexts& t) { t.canonicalName = overlong; }), false},
      {"name with a surrogate", with([&](IssueTexts& t) { t.canonicalName = surrogate; }), false},
      {"name above U+10FFFF", with([&](IssueTexts& t) { t.canonicalName = aboveMax; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes(1, 0, 0, 0, {issueOf(c.issue)}), c.passes) << c.label;
  }
  // The first bad issue fails the check wherever it stands in the list.
  const IssueTexts fine;
  const IssueTexts bad = with([](IssueTexts& t) { t.skillId = ""; });
  EXPECT_FALSE(passes(1, 0, 0, 0, {issueOf(fine), issueOf(fine), issueOf(bad)}));
}

class RestoreSummaryTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }
  std::expected<std::uint32_t, Error> readMcpCount(std::string_view count) {
    const std::string json = R"({"health":"degraded","invalidated_skill_authority":0,"invalidated_permission_rules":0,)"
                             R"("invalidated_mcp_bindings":)" +
                             std::string(count) + R"(,"issues":[]})";
    platform::json::Document doc;
    auto root = parseEngineDocument(doc, json);
    if (!root) return std::unexpected(root.error());
    DocumentArena arena(alloc.allocator());
    DocReader reader{arena, false};
    auto summary = readRestoreSummary(reader, *root);
    if (!summary) return std::unexpected(summary.error());
    return summary->invalidatedMcpBindings;
  }
  TestStateAllocator alloc;
};

TEST_F(RestoreSummaryTest, ACountIsAnUnsigned32BitNumber) {
  EXPECT_EQ(readMcpCount("4294967295"), 4294967295u);
  EXPECT_FALSE(readMcpCount("4294967296").has_value());
  EXPECT_FALSE(readMcpCount("-1").has_value());
  EXPECT_FALSE(readMcpCount("1.5").has_value());
  EXPECT_FALSE(readMcpCount("true").has_value());
  EXPECT_EQ(readMcpCount("\"4294967295\""), 4294967295u);
  EXPECT_FALSE(readMcpCount("\"4294967296\"").has_value());
}

}  // namespace
}  // namespace app
