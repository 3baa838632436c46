// The restore outcome's check and its "restore" object, read on their own: which health word
// fits which counts and issues, and what each issue's ids and name must be; and the restore
// report read whole: its fields, keys, limits and refusals.
#include "app/tasks/documents/restore.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/tasks/documents/document_reading.h"

namespace app {
namespace {

// Sixty-four lower-case digits is the one length and case that isLowerHex(..., 64) accepts, so
// this text fits each of the ids. At namespace scope it also outlives any DocText a test points at
// it.
const std::string kHex(64, 'a');

// The result only points at the bytes of `s`. Pass a string that stays alive and unchanged while
// the DocText is used; a temporary would leave it dangling.
DocText text(const std::string& s) { return DocText{s.data(), s.size()}; }

// One issue with every id set and well formed; a case then spoils one field.
struct IssueTexts {
  // The strings are owned here because RestoreIssue holds only views. The issue id is not
  // optional, matching RestoreIssue, so a case can make it malformed but not absent.
  std::string issueId = kHex;
  std::optional<std::string> skillId = kHex;
  std::optional<std::string> permissionRuleId = kHex;
  std::optional<std::string> serverBindingIdentity = kHex;
  // The name follows another rule than the ids: 1 to 128 bytes of valid UTF-8, with no need to be
  // hex. That is why it does not use kHex.
  std::optional<std::string> canonicalName = std::string("skill-name");
  std::optional<std::string> authorityBinding = kHex;
  // The health check reads neither the subsystem nor the reason. One case sets this to 2 to show
  // that an mcp issue may still carry a skill id; the reason has no field here and stays 0 in the
  // built issue.
  std::uint8_t subsystem = 0;
};

// The issue points into `t`, which must outlive it.
RestoreIssue issueOf(const IssueTexts& t) {
  RestoreIssue issue;
  issue.issueId = text(t.issueId);
  issue.subsystem = t.subsystem;
  // Absent and empty must stay apart: a missing id passes the check, while a present but empty one
  // fails the 64-digit rule. Taking `s` by reference matters too, since a copy would die on return
  // and the DocText would point at freed bytes.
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

// Runs the check with `degradedWithoutLoss` left at its default of false, so a degraded word with
// no count and no issue is refused here, although readRestoreReport, which passes true, lets it
// through. The list borrows the storage of the by-value vector, which lives until the call has
// returned.
bool passes(std::uint8_t health, std::uint32_t skill, std::uint32_t rules, std::uint32_t mcp,
            std::vector<RestoreIssue> issues) {
  const DocList<RestoreIssue> list{issues.data(), issues.size()};
  return checkRestoreHealth(health, skill, rules, mcp, list).has_value();
}

TEST(RestoreHealthTest, HealthWordAgainstCountsAndIssues) {
  const IssueTexts goodTexts;
  // `good` points into `goodTexts`, so the texts are declared first and must stay in scope for the
  // whole loop. Copies pushed into the vectors below point at the same strings.
  const RestoreIssue good = issueOf(goodTexts);
  struct Case {
    const char* label;
    std::uint8_t health;
    std::uint32_t skill, rules, mcp;
    bool withIssue;
    bool passes;
  };
  // Each loss is tried alone, so dropping any one term from the `clean` condition turns a row red.
  // For instance health 0 with counts 0, 1, 0 has only the permission rule to make it refuse.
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
  // Both strings keep the right length of 64, so only the last character can cause the refusal:
  // `g` is no hex digit, and `A` is one but in the wrong case.
  const std::string nonHex = std::string(63, 'a') + "g";
  const std::string upper = std::string(63, 'a') + "A";
  // The two sides of the limit: a name of 128 bytes passes and one of 129 is refused by its size,
  // though both are plain ASCII.
  const std::string name128(128, 'n'), name129(129, 'n');
  // The limit counts bytes, not characters: 126 letters and one two-byte character make 127
  // characters but 128 bytes, which is exactly the most allowed.
  const std::string twoByte = std::string(126, 'n') + "\xc3\xa9";  // 128 bytes, a whole é at the end
  // 127 letters and a lone lead byte also make 128 bytes, so the size test passes and only the
  // UTF-8 test can refuse it.
  const std::string cut = std::string(127, 'n') + "\xc3";          // a cut sequence
  // C0 AF would decode to U+002F, which UTF-8 must write as the single byte 2F. The longer form is
  // ill-formed even though its bits decode.
  const std::string overlong = "\xc0\xaf";
  // ED A0 80 would decode to U+D800, the first surrogate. Surrogates belong to UTF-16 and are not
  // valid in UTF-8.
  const std::string surrogate = "\xed\xa0\x80";
  // F4 90 80 80 would decode to U+110000, one past the highest code point, so a decoder that looks
  // only at the lead and continuation bits would let it through.
  const std::string aboveMax = "\xf4\x90\x80\x80";
  struct Case {
    const char* label;
    IssueTexts issue;
    bool passes;
  };
  // Starts each case from a fresh, well-formed IssueTexts, so a refusal can be traced to the one
  // change. It returns by value, and the case then owns the strings its issue will point into.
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
  // Every issue of the list is checked the same way: each case alone, and after two good issues.
  const IssueTexts fine;
  // Health 1 with all counts 0 makes the issue itself the only loss. The clean test is therefore
  // out of the way, and the outcome depends on the issue's fields alone.
  for (const Case& c : cases) {
    EXPECT_EQ(passes(1, 0, 0, 0, {issueOf(c.issue)}), c.passes) << c.label;
    // Putting the case in third place catches a loop that looks at the first issue only or stops
    // after one good issue.
    EXPECT_EQ(passes(1, 0, 0, 0, {issueOf(fine), issueOf(fine), issueOf(c.issue)}), c.passes) << c.label << ", third";
  }
}

class RestoreSummaryTest : public ::testing::Test {
 protected:
  // Runs after the test body, when the arenas made in it are gone. A block still live here was
  // leaked by a read, whether it succeeded or failed.
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }
  // Splices `count` into the JSON as it stands, so the caller picks the JSON kind: 1 gives a
  // number and "1" in quotes a string. An error from either the parse or the summary reader comes
  // back unmapped, and the count is returned by value because the arena dies with this call.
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
  // 4294967295 is 2^32 - 1, the largest value the field holds. The next number must be refused and
  // not wrapped to 0, which would turn a loss into none.
  EXPECT_EQ(readMcpCount("4294967295"), 4294967295u);
  EXPECT_FALSE(readMcpCount("4294967296").has_value());
  EXPECT_FALSE(readMcpCount("-1").has_value());
  EXPECT_FALSE(readMcpCount("1.5").has_value());
  EXPECT_FALSE(readMcpCount("true").has_value());
  // A string of digits is read as a number too, with the same upper bound.
  EXPECT_EQ(readMcpCount("\"4294967295\""), 4294967295u);
  EXPECT_FALSE(readMcpCount("\"4294967296\"").has_value());
}

// An issue object as the engine writes it: each of its eight keys is read into its own field,
// none may be left out or given twice (the session description's parse leaves repeats to the
// reader), and the ids read are the ones the health check then looks at.
TEST_F(RestoreSummaryTest, EachOfTheEightIssueKeysIsReadIntoItsFieldAndRequired) {
  // Each id gets its own digit, so an id read into its neighbour's field shows up as the wrong run
  // of characters.
  const auto hex = [](char c) { return "\"" + std::string(64, c) + "\""; };
  // The subsystem and reason words stand at 2 and 3, both different from each other and from the
  // default 0, so a field that was swapped or never written cannot pass.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"issue_id", hex('1')},
      {"subsystem", "\"mcp\""},
      {"reason", "\"policy_changed\""},
      {"skill_id", hex('2')},
      {"permission_rule_id", hex('3')},
      {"server_binding_identity", hex('4')},
      {"canonical_name", "\"tool-name\""},
      {"authority_binding", hex('5')},
  };
  // One edit of the issue, in four forms: an empty key matches nothing and leaves the issue whole,
  // a value replaces the key's own, an empty value drops the key, and an empty value with `twice`
  // writes the key two times with its own value.
  struct Change {
    std::string key, value;  // value "": the key left out
    bool twice = false;
  };
  const auto issueJson = [&](const Change& change) {
    std::string out = "[{";
    for (const auto& [k, v] : keys) {
      const bool changed = k == change.key;
      if (changed && change.value.empty() && !change.twice) continue;
      const std::string value = changed && !change.value.empty() ? change.value : v;
      // A length of 2 means only the opening "[{" has been written, so this is the first key and
      // takes no comma. Testing the length and not the index keeps the JSON well formed when
      // issue_id, the first key, is the one left out.
      out += (out.size() == 2 ? "\"" : ",\"") + k + "\":" + value;
      if (changed && change.twice) out += ",\"" + k + "\":" + value;
    }
    return out + "}]";
  };
  // Reads the list and hands the issue to `check` while its arena lives.
  const auto read = [&](const Change& change, const auto& check) -> std::expected<void, Error> {
    const std::string json = issueJson(change);
    platform::json::Document doc;
    // With repeats left to the reader, a doubled key gets past the parse and is reported by the
    // member lookup, which is the behaviour under test. The report tests go through
    // readRestoreReport, which does not pass this option.
    auto root = parseEngineDocument(doc, json, KeyRepeats::LeftToTheReader);
    if (!root) return std::unexpected(root.error());
    DocumentArena arena(alloc.allocator());
    DocReader reader{arena, false};
    auto issues = readRestoreIssues(reader, *root);
    if (!issues) return std::unexpected(issues.error());
    // EXPECT and not ASSERT, because ASSERT leaves by a plain `return;`, which does not compile in
    // a lambda that returns a value.
    EXPECT_EQ(issues->count, 1u);
    // The issue's texts are only good while `arena` lives, so they are compared inside the
    // callback and never handed out of this lambda.
    check(issues->items[0], *issues);
    return {};
  };
  // Shows an absent id as the word null, so a failed comparison prints something readable. No id
  // in this test has that text.
  const auto view = [](const std::optional<DocText>& t) { return t ? std::string(t->view()) : std::string("null"); };

  auto whole = read({}, [&](const RestoreIssue& i, const DocList<RestoreIssue>& list) {
    EXPECT_EQ(i.issueId.view(), std::string(64, '1'));
    EXPECT_EQ(i.subsystem, 2);
    EXPECT_EQ(i.reason, 3);
    EXPECT_EQ(view(i.skillId), std::string(64, '2'));
    EXPECT_EQ(view(i.permissionRuleId), std::string(64, '3'));
    EXPECT_EQ(view(i.serverBindingIdentity), std::string(64, '4'));
    EXPECT_EQ(view(i.canonicalName), "tool-name");
    EXPECT_EQ(view(i.authorityBinding), std::string(64, '5'));
    // The counts are all 0, so the single issue is what justifies the degraded word; the ids just
    // read must then pass the hex check.
    EXPECT_TRUE(checkRestoreHealth(1, 0, 0, 0, list).has_value());
  });
  // Stops the test if the unchanged issue cannot be read, since every refusal below would then
  // prove nothing about its own key.
  ASSERT_TRUE(whole.has_value()) << errorName(whole.error());

  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    const auto unused = [](const RestoreIssue&, const DocList<RestoreIssue>&) {};
    // This holds for the nullable keys as well: an id with no value has to be written as null, and
    // leaving the key out is an error.
    EXPECT_EQ(read({key, ""}, unused), std::unexpected(Error::MissingField));
    EXPECT_EQ(read({key, "", true}, unused), std::unexpected(Error::DuplicateField));
  }
  // Each nullable key read as null is absent, and each id read is checked: one upper-case digit
  // in any of them fails the check.
  const std::pair<std::string, std::optional<DocText> RestoreIssue::*> nullable[] = {
      {"skill_id", &RestoreIssue::skillId},
      {"permission_rule_id", &RestoreIssue::permissionRuleId},
      {"server_binding_identity", &RestoreIssue::serverBindingIdentity},
      {"canonical_name", &RestoreIssue::canonicalName},
      {"authority_binding", &RestoreIssue::authorityBinding},
  };
  for (const auto& [key, field] : nullable) {
    SCOPED_TRACE(key);
    auto null = read({key, "null"}, [&](const RestoreIssue& i, const DocList<RestoreIssue>& list) {
      EXPECT_FALSE(i.*field);
      EXPECT_TRUE(checkRestoreHealth(1, 0, 0, 0, list).has_value());
    });
    EXPECT_TRUE(null.has_value());
    // The name is not hex, so an upper-case letter in it is allowed and the case below would not
    // fail for it.
    if (key == "canonical_name") continue;
    // The read itself succeeds, because readRestoreIssues copies down whatever text it finds
    // without judging its form. Only checkRestoreHealth refuses it, so a caller that skips the
    // check gets unverified ids.
    auto upper = read({key, "\"" + std::string(63, 'a') + "A\""}, [&](const RestoreIssue&, const DocList<RestoreIssue>& list) {
      EXPECT_FALSE(checkRestoreHealth(1, 0, 0, 0, list).has_value());
    });
    EXPECT_TRUE(upper.has_value());
  }
  // The enumeration words, each at its number.
  const std::vector<std::pair<std::string, std::vector<std::string>>> words = {
      {"subsystem", {"skill", "permission", "mcp"}},
      {"reason", {"unavailable", "identity_changed", "schema_changed", "policy_changed", "authority_narrowed"}},
  };
  for (const auto& [key, names] : words) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      SCOPED_TRACE(names[n]);
      auto word = read({key, "\"" + names[n] + "\""}, [&](const RestoreIssue& i, const DocList<RestoreIssue>&) {
        // The stored number is the word's position in its table, so inserting or reordering words
        // in kSubsystems or kReasons changes what the numbers mean. The third reason, for example,
        // must read as 2.
        EXPECT_EQ(key == "subsystem" ? i.subsystem : i.reason, n);
      });
      EXPECT_TRUE(word.has_value());
    }
    // This word is in neither table. The specific error is visible because readRestoreIssues is
    // called directly; through readRestoreReport it would be mapped to InvalidPayload.
    EXPECT_EQ(read({key, "\"tool\""}, [](const RestoreIssue&, const DocList<RestoreIssue>&) {}),
              std::unexpected(Error::InvalidEnumTag));
  }
}

// --- The restore report, read whole ---

const std::string kSessionId = "0123456789abcdef01234567";

// Builds an issue that passes the health check when `id` does: one valid id, the others null,
// reason number 4. `id` goes in without escaping, so it must hold no quote or backslash.
std::string reportIssue(std::string_view id = kHex) {
  return R"({"issue_id":")" + std::string(id) +
         R"(","subsystem":"skill","reason":"authority_narrowed","skill_id":")" + kHex +
         R"(","permission_rule_id":null,"server_binding_identity":null,"authority_binding":null,"canonical_name":null})";
}

// The ten keys of a report in the order the engine writes them, with values that differ from
// each other; a case changes, drops, repeats or adds a key.
struct Report {
  // A vector of pairs and not a map, because cases need a fixed order, a reversed order and the
  // same key twice. The values are raw JSON, so a text carries its own quotes.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"schema", "\"duvadavaz.restore-report/v1\""},
      {"health", "\"complete\""},
      {"session_id", "\"" + kSessionId + "\""},
      {"checkpoint_generation", "6"},
      {"policy_generation", "7"},
      {"catalog_generation", "9"},
      {"skill", R"({"disposition":"restored","checkpoint_enabled":2,"restored_enabled":2,"invalidated":0})"},
      {"permission", R"({"restored_rules":3,"invalidated_rules":0})"},
      {"mcp", R"({"restored_bindings":5,"invalidated_bindings":0})"},
      {"issues", "[]"},
  };
  // Changes the first key of that name in place, or appends a new one, which is how cases add a
  // key the reader does not know. A misspelt key is therefore added silently and the intended one
  // stays as it was.
  Report& set(std::string_view key, std::string value) {
    for (auto& [k, v] : keys) {
      if (k == key) {
        v = std::move(value);
        return *this;
      }
    }
    keys.emplace_back(std::string(key), std::move(value));
    return *this;
  }
  Report& drop(std::string_view key) {
    std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
    return *this;
  }
  // Appends a second copy at the end, away from the first. The loop must break at once: the append
  // may move the vector's storage, which would leave the loop's iterators and `k` and `v`
  // dangling.
  Report& repeat(std::string_view key) {
    for (const auto& [k, v] : keys) {
      if (k == key) {
        keys.emplace_back(k, v);
        break;
      }
    }
    return *this;
  }
  // Sets both health and issues, so a case that wants another health word or another list must
  // call `set` after this one. The issues all share one id, which is accepted because nothing
  // compares ids with each other.
  Report& degradedWith(std::size_t issues) {
    std::string list = "[";
    for (std::size_t i = 0; i < issues; ++i) list += (i == 0 ? "" : ",") + reportIssue();
    set("health", "\"degraded\"");
    return set("issues", list + "]");
  }
  // A length of 1 means only the opening brace is there, so the first key gets no comma.
  [[nodiscard]] std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : keys) out += (out.size() == 1 ? "\"" : ",\"") + k + "\":" + v;
    return out + "}";
  }
};

// The disposition is raw JSON, so the caller decides between a quoted name, a bare number and a
// quoted number.
std::string skillWith(std::string_view disposition, std::string_view invalidated = "0") {
  return R"({"disposition":)" + std::string(disposition) + R"(,"checkpoint_enabled":2,"restored_enabled":2,)" +
         R"("invalidated":)" + std::string(invalidated) + "}";
}

class RestoreReportReadTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }
  std::expected<RestoreReport, Error> read(std::string_view text) { return readRestoreReport(alloc.allocator(), text); }
  // Counts live blocks across the whole allocator, so no successful report may still be alive in
  // the calling test, or its arena would be taken for a leak. The ASSERT leaves only this helper;
  // the caller's loop goes on with its next case.
  void expectRefused(const std::string& text, Error e, std::string_view label) {
    auto r = read(text);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), e) << label << ": " << errorName(r.error());
    EXPECT_EQ(alloc.liveBlocks(), 0u) << label;
  }
  TestStateAllocator alloc;
};

TEST_F(RestoreReportReadTest, EveryValueLandsInItsField) {
  // The same keys back to front must give the same report, which shows that fields are found by
  // name and not by position.
  Report reordered;
  std::reverse(reordered.keys.begin(), reordered.keys.end());
  for (const Report& report : {Report{}, reordered}) {
    auto r = read(report.text());
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(r->schema.view(), "duvadavaz.restore-report/v1");
    EXPECT_EQ(r->sessionId.view(), kSessionId);
    EXPECT_EQ(r->checkpointGeneration, 6u);
    EXPECT_EQ(r->policyGeneration, 7u);
    EXPECT_EQ(r->catalogGeneration, 9u);
    EXPECT_EQ(r->disposition, 1u);
    EXPECT_EQ(r->skillCheckpointEnabled, 2u);
    EXPECT_EQ(r->skillRestoredEnabled, 2u);
    EXPECT_EQ(r->skillInvalidated, 0u);
    EXPECT_EQ(r->permissionRestoredRules, 3u);
    EXPECT_EQ(r->permissionInvalidatedRules, 0u);
    EXPECT_EQ(r->mcpRestoredBindings, 5u);
    EXPECT_EQ(r->mcpInvalidatedBindings, 0u);
    EXPECT_EQ(r->health, 0u);
    EXPECT_EQ(r->issues.count, 0u);
  }
  // The three invalidated counts are 1, 4 and 8, so a swap between the objects would show. They
  // need not match the two issues. A catalog generation of 0 is accepted here, while the
  // checkpoint and policy generations must not be 0.
  auto degraded = read(Report{}
                           .set("skill", skillWith("\"narrowed\"", "1"))
                           .set("permission", R"({"restored_rules":3,"invalidated_rules":4})")
                           .set("mcp", R"({"restored_bindings":5,"invalidated_bindings":8})")
                           .set("catalog_generation", "0")
                           .degradedWith(2)
                           .text());
  ASSERT_TRUE(degraded.has_value()) << errorName(degraded.error());
  EXPECT_EQ(degraded->health, 1u);
  EXPECT_EQ(degraded->disposition, 2u);
  EXPECT_EQ(degraded->skillInvalidated, 1u);
  EXPECT_EQ(degraded->permissionInvalidatedRules, 4u);
  EXPECT_EQ(degraded->mcpInvalidatedBindings, 8u);
  EXPECT_EQ(degraded->catalogGeneration, 0u);
  ASSERT_EQ(degraded->issues.count, 2u);
  // The second issue is the one looked at, which shows that the reader moves on to a new slot for
  // each element.
  EXPECT_EQ(degraded->issues.items[1].issueId.view(), kHex);
  EXPECT_EQ(degraded->issues.items[1].reason, 4u);
  EXPECT_FALSE(degraded->issues.items[1].canonicalName.has_value());
}

TEST_F(RestoreReportReadTest, KeysItDoesNotKnowAreSkippedAtEveryLevel) {
  // Begins with a comma and ends with the closing brace that `withExtra` cuts off, so the result
  // is again one whole object. The value nests arrays and objects to show that skipping takes a
  // value of any depth.
  const std::string extra = R"(,"extra":{"a":[1,{"b":null}],"c":"d"}})";
  const auto withExtra = [&](std::string object) { return object.substr(0, object.size() - 1) + extra; };
  Report report;
  report.set("note", R"([{"x":[true,false,null]},"y",-1.5e3])");
  for (const char* key : {"skill", "permission", "mcp"}) {
    for (const auto& [k, v] : report.keys) {
      if (k == key) {
        // The key exists, so `set` assigns in place and the vector being looped over does not
        // move. `withExtra` has built its own string by then, so overwriting `v` is no problem.
        report.set(key, withExtra(v));
        break;
      }
    }
  }
  auto r = read(report.text());
  ASSERT_TRUE(r.has_value()) << errorName(r.error()) << " " << report.text();
  EXPECT_EQ(r->permissionRestoredRules, 3u);
  EXPECT_EQ(r->mcpRestoredBindings, 5u);
  EXPECT_EQ(r->skillCheckpointEnabled, 2u);
}

TEST_F(RestoreReportReadTest, Refusals) {
  struct Case {
    const char* label;
    std::string text;
    Error error;
  };
  const auto nested = [](const char* key, const char* object) { return Report{}.set(key, object).text(); };
  // The error tells the two kinds of fault apart. A missing, repeated, mistyped or out-of-range
  // value ends as InvalidPayload through the default branch of mapDocumentReadError, while broken
  // text is MalformedJson. The text cut at 40 characters ends just after the comma behind the
  // schema value: its brace never closes, so no first object can be read and it stays
  // MalformedJson.
  std::vector<Case> cases = {
      {"complete with a skill invalidated", Report{}.set("skill", skillWith("\"restored\"", "1")).text(),
       Error::InvalidPayload},
      {"complete with a rule invalidated", nested("permission", R"({"restored_rules":3,"invalidated_rules":1})"),
       Error::InvalidPayload},
      {"complete with a binding invalidated", nested("mcp", R"({"restored_bindings":5,"invalidated_bindings":1})"),
       Error::InvalidPayload},
      {"complete with an issue", Report{}.degradedWith(1).set("health", "\"complete\"").text(),
       Error::InvalidPayload},
      {"degraded with an issue id of 63", Report{}.degradedWith(0).set("issues", "[" + reportIssue(kHex.substr(1)) + "]").text(),
       Error::InvalidPayload},
      {"another health word", Report{}.set("health", "\"partial\"").text(), Error::InvalidPayload},
      {"another schema", Report{}.set("schema", "\"duvadavaz.restore-report/v2\"").text(), Error::InvalidPayload},
      {"schema with a trailing space", Report{}.set("schema", "\"duvadavaz.restore-report/v1 \"").text(),
       Error::InvalidPayload},
      {"session id upper case", Report{}.set("session_id", "\"0123456789ABCDEF01234567\"").text(),
       Error::InvalidPayload},
      {"session id of 23", Report{}.set("session_id", "\"" + kSessionId.substr(1) + "\"").text(),
       Error::InvalidPayload},
      {"session id of 25", Report{}.set("session_id", "\"" + kSessionId + "0\"").text(), Error::InvalidPayload},
      {"session id not hex", Report{}.set("session_id", "\"g123456789abcdef01234567\"").text(),
       Error::InvalidPayload},
      {"checkpoint generation 0", Report{}.set("checkpoint_generation", "0").text(), Error::InvalidPayload},
      {"policy generation 0", Report{}.set("policy_generation", "0").text(), Error::InvalidPayload},
      {"a generation past 64 bits", Report{}.set("catalog_generation", "18446744073709551616").text(),
       Error::InvalidPayload},
      {"a count past 32 bits", nested("mcp", R"({"restored_bindings":4294967296,"invalidated_bindings":0})"),
       Error::InvalidPayload},
      {"a negative count", nested("permission", R"({"restored_rules":-1,"invalidated_rules":0})"),
       Error::InvalidPayload},
      {"a count of the wrong kind", nested("permission", R"({"restored_rules":true,"invalidated_rules":0})"),
       Error::InvalidPayload},
      {"an object of the wrong kind", Report{}.set("mcp", "[]").text(), Error::InvalidPayload},
      {"a text of the wrong kind", Report{}.set("schema", "1").text(), Error::InvalidPayload},
      {"issues of the wrong kind", Report{}.set("issues", "{}").text(), Error::InvalidPayload},
      {"a nested key repeated", nested("mcp", R"({"restored_bindings":5,"invalidated_bindings":0,"restored_bindings":5})"),
       Error::InvalidPayload},
      {"a nested key missing", nested("skill", R"({"disposition":"restored","checkpoint_enabled":2,"restored_enabled":2})"),
       Error::InvalidPayload},
      {"an unknown key repeated", Report{}.set("note", "1").repeat("note").text(), Error::InvalidPayload},
      {"an array", "[" + Report{}.text() + "]", Error::InvalidPayload},
      {"a number", "1", Error::InvalidPayload},
      {"an empty object", "{}", Error::InvalidPayload},
      {"cut short", Report{}.text().substr(0, 40), Error::MalformedJson},
      {"something after the object", Report{}.text() + " x", Error::MalformedJson},
      {"a second object", Report{}.text() + Report{}.text(), Error::MalformedJson},
      {"empty", "", Error::MalformedJson},
      {"ill-formed UTF-8", Report{}.set("note", "\"\xc3\"").text(), Error::MalformedJson},
  };
  // The range is a member of a temporary Report. Binding a reference to that member keeps the
  // whole temporary alive for the loop.
  for (const auto& [key, value] : Report{}.keys) {
    cases.push_back({"missing key", Report{}.drop(key).text(), Error::InvalidPayload});
    cases.push_back({"repeated key", Report{}.repeat(key).text(), Error::InvalidPayload});
  }
  for (const Case& c : cases) expectRefused(c.text, c.error, c.label);
  // White space around the object is no fault.
  EXPECT_TRUE(read(" \n\t" + Report{}.text() + "\r\n ").has_value());
}

// A fault the reader meets before the text turns malformed answers first: a first value that
// is no object, and a whole first object read before what follows it is found to be no end.
TEST_F(RestoreReportReadTest, WhatComesBeforeASyntaxFaultAnswersFirst) {
  const std::string whole = Report{}.text();
  struct Case {
    const char* label;
    std::string text;
    Error error;
  };
  // Two cases show where the first value ends. In "1 x" the number stops at the space, more text
  // follows, and the number is read as a root that is no object: InvalidPayload. In "1x" nothing
  // ends the number, so the value runs to the end of the text with nothing after it:
  // MalformedJson. Literals need no such end, so "falsex" is already refused as a whole token that
  // opens no object.
  const Case cases[] = {
      {"an array cut short", "[1,", Error::InvalidPayload},
      {"an open array", " [", Error::InvalidPayload},
      {"a number, then more", "1 x", Error::InvalidPayload},
      {"a text, then more", "\"duvadavaz\" {", Error::InvalidPayload},
      {"a literal, then a brace", "null}", Error::InvalidPayload},
      {"a literal run into a letter", "falsex", Error::InvalidPayload},
      {"a text run into a letter", "\"duvadavaz\"x", Error::InvalidPayload},
      {"an empty object run into a letter", "{}x", Error::InvalidPayload},
      {"an empty object, then more", "{ } x", Error::InvalidPayload},
      {"a key missing, then more", Report{}.drop("mcp").text() + "x", Error::InvalidPayload},
      {"a value of the wrong kind, then more", Report{}.set("schema", "1").text() + ",", Error::InvalidPayload},
      {"a key repeated, then more", Report{}.repeat("health").text() + "}", Error::InvalidPayload},
      {"a whole report, then more", whole + "x", Error::MalformedJson},
      // The values are checked only once the document has ended.
      {"a generation 0, then more", Report{}.set("policy_generation", "0").text() + "x", Error::MalformedJson},
      {"a broken first value, then more", "{\"schema\":} x", Error::MalformedJson},
      {"an ill-formed text, then more", "\"\x01\" x", Error::MalformedJson},
      {"a number run into a letter", "1x", Error::MalformedJson},
      {"a literal cut short", "tru", Error::MalformedJson},
      {"an object never closed", whole.substr(0, whole.size() - 1), Error::MalformedJson},
      {"a brace inside a text never closed", "{\"note\":\"}\"", Error::MalformedJson},
      {"white space only", " \n", Error::MalformedJson},
  };
  for (const Case& c : cases) expectRefused(c.text, c.error, c.label);
  // A refused allocation while the first object is read is still OutOfMemory.
  alloc.resetCounts();
  // The first allocation request fails. Without that the missing mcp key would answer
  // InvalidPayload, so OutOfMemory here shows that the error of the second, partial read is passed
  // on and not turned into a syntax or payload error.
  alloc.refuseRequest(1);
  expectRefused(Report{}.drop("mcp").text() + "x", Error::OutOfMemory, "refused allocation");
  // Turns the refusal off again, so it cannot affect a later read through the same allocator.
  alloc.refuseRequest(0);
}

TEST_F(RestoreReportReadTest, TheDispositionByNameOrNumber) {
  const char* names[] = {"not_bound", "restored", "narrowed", "unavailable", "changed"};
  for (std::uint8_t i = 0; i < 5; ++i) {
    const std::string digits = std::to_string(i);
    // Three spellings of one disposition: for 2 they are "narrowed", 2 and "2". The report stays
    // complete with nothing invalidated for all five, because readRestoreReport does not compare
    // the disposition with the health word.
    for (const std::string& form : {"\"" + std::string(names[i]) + "\"", digits, "\"" + digits + "\""}) {
      auto r = read(Report{}.set("skill", skillWith(form)).text());
      ASSERT_TRUE(r.has_value()) << form << " " << errorName(r.error());
      EXPECT_EQ(r->disposition, i) << form;
    }
  }
  // 5 is one past the last name. 4.0 and 4e0 equal a valid number but are refused for their form,
  // and 256 would become 0 if it were cut down to the 8-bit field. Names must match exactly,
  // including case and spaces.
  for (const char* form : {"5", "\"5\"", "4.0", "\"4.0\"", "4e0", "\"4E0\"", "-0", "\"-0\"", "-1", "256",
                           "\"Changed\"", "\"changed \"", "\"\"", "true", "null", "[4]", "{}"}) {
    expectRefused(Report{}.set("skill", skillWith(form)).text(), Error::InvalidPayload, form);
  }
}

// Each of the seven counts is read as a whole unsigned 32-bit number: the largest lands in its
// own field, one more is refused.
TEST_F(RestoreReportReadTest, EachCountTakesTheWhole32BitRange) {
  struct Case {
    const char* object;
    const char* key;
    std::uint32_t RestoreReport::*field;
  };
  // The table drives both the JSON and the checks, so a new count in one of these objects needs a
  // row here; otherwise `withCount` leaves its required key out and the reads fail.
  const Case cases[] = {
      {"skill", "checkpoint_enabled", &RestoreReport::skillCheckpointEnabled},
      {"skill", "restored_enabled", &RestoreReport::skillRestoredEnabled},
      {"skill", "invalidated", &RestoreReport::skillInvalidated},
      {"permission", "restored_rules", &RestoreReport::permissionRestoredRules},
      {"permission", "invalidated_rules", &RestoreReport::permissionInvalidatedRules},
      {"mcp", "restored_bindings", &RestoreReport::mcpRestoredBindings},
      {"mcp", "invalidated_bindings", &RestoreReport::mcpInvalidatedBindings},
  };
  // Gives `value` to the chosen count and 1 to the others of the same object, so a count that
  // lands in its neighbour's field is noticed.
  const auto withCount = [&](const Case& c, const char* value) {
    std::string object;
    for (const Case& other : cases) {
      // Wrapping one side in a string_view compares the characters. Two plain `const char*` would
      // compare addresses, which equal literals need not share.
      if (std::string_view(other.object) != c.object) continue;
      object += (object.empty() ? "{\"" : ",\"") + std::string(other.key) + "\":" +
                (other.field == c.field ? value : "1");
    }
    // The skill object requires its disposition as well, which is no count and so has no row in
    // the table.
    if (std::string_view(c.object) == "skill") object += R"(,"disposition":"narrowed")";
    // The report has to be degraded, because some of these counts are invalidations and a complete
    // report with any of them above 0 is refused.
    return Report{}.degradedWith(1).set(c.object, object + "}").text();
  };
  for (const Case& c : cases) {
    {
      // The inner block ends this report's life before expectRefused runs below, which requires
      // that no block is live.
      auto r = read(withCount(c, "4294967295"));
      ASSERT_TRUE(r.has_value()) << c.key << " " << errorName(r.error());
      for (const Case& other : cases) {
        if (std::string_view(other.object) != c.object) continue;
        EXPECT_EQ((*r).*other.field, other.field == c.field ? 4294967295u : 1u) << c.key << ", " << other.key;
      }
    }
    expectRefused(withCount(c, "4294967296"), Error::InvalidPayload, c.key);
  }
}

TEST_F(RestoreReportReadTest, AtMost4096Issues) {
  {
    // Scoped for the same reason: the arena holding 4096 issues must be gone before the refusals
    // below count live blocks.
    auto most = read(Report{}.degradedWith(kMaxRestoreIssues).text());
    ASSERT_TRUE(most.has_value()) << errorName(most.error());
    EXPECT_EQ(most->issues.count, kMaxRestoreIssues);
  }
  // An issue takes under 400 bytes of JSON, so 4097 of them stay below 2 MiB. The ResourceLimit
  // therefore comes from the number of issues and not from the size of the text.
  expectRefused(Report{}.degradedWith(kMaxRestoreIssues + 1).text(), Error::ResourceLimit, "4097 issues");
  // The limit is checked after the fields of the report and before health is set against the
  // issues.
  expectRefused(Report{}.degradedWith(kMaxRestoreIssues + 1).set("health", "\"complete\"").text(),
                Error::ResourceLimit, "4097 issues, complete");
  // The generations are checked before the number of issues, so with both faults present the zero
  // generation answers. Moving the limit check up would change this result.
  expectRefused(Report{}.degradedWith(kMaxRestoreIssues + 1).set("policy_generation", "0").text(),
                Error::InvalidPayload, "4097 issues, policy generation 0");
}

TEST_F(RestoreReportReadTest, SizeLimitComesBeforeAnyReading) {
  std::string exact = Report{}.text();
  // Pads with spaces before the closing brace, where JSON allows white space, so the text is
  // exactly 16777216 bytes long and still a whole report. The limit refuses only what is larger.
  exact.insert(exact.size() - 1, std::string(kMaxEngineDocumentBytes - exact.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxEngineDocumentBytes);
  EXPECT_TRUE(read(exact).has_value());
  std::string over = exact;
  over.insert(over.size() - 1, " ");
  // Clears the count left by the read above, so the requests counted at the end belong to the
  // oversized text alone.
  alloc.resetCounts();
  expectRefused(over, Error::ResourceLimit, "one byte more");
  // Zero requests shows that the size is tested before any memory is asked of the allocator, so an
  // oversized text costs none of it.
  EXPECT_EQ(alloc.requests(), 0u);
}

TEST_F(RestoreReportReadTest, EveryRefusedAllocationIsOutOfMemoryWithNothingLeft) {
  const std::string text = Report{}.set("note", "\"skipped\"").degradedWith(3).text();
  // Refuses the first request, then the second, and so on, so each allocation of the read fails
  // once. The loop has no bound of its own: it ends when `n` passes the number of requests the
  // read makes and the read succeeds.
  for (std::uint64_t n = 1;; ++n) {
    // Requests are numbered from the last reset, so without this the count would run on from the
    // previous round and `n` would no longer name the n-th request of this read.
    alloc.resetCounts();
    alloc.refuseRequest(n);
    auto r = read(text);
    if (r) {
      // Success at the first round would mean that no request was ever refused and the test had
      // shown nothing.
      ASSERT_GT(n, 1u);
      break;
    }
    EXPECT_EQ(alloc.liveBlocks(), 0u) << n;
    // Any other refusal would come back on every later round too: stop at the first.
    if (r.error() != Error::OutOfMemory) {
      // FAIL returns from the test at once, so the refusal has to be turned off before it.
      alloc.refuseRequest(0);
      FAIL() << n << ": " << errorName(r.error());
    }
  }
  alloc.refuseRequest(0);
}

}  // namespace
}  // namespace app
