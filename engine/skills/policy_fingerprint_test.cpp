/*
 * Compares the fingerprint with byte strings put together by hand and hashed in one call, then
 * checks which changes of input keep it, which alter it and which input is refused. The helpers
 * le, text and list rebuild the length-prefixed format on their own, so a change of format in the
 * code under test shows up as a mismatch. Limits are tested with values exactly at them and just
 * past them.
 */
#include "engine/skills/policy_fingerprint.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

// Eight bytes, lowest first: le(9) is 09 and seven zero bytes.
std::string le(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}
// The length, then the bytes: text("deny") is 04, seven zero bytes and the four letters, 12 bytes
// in all.
std::string text(std::string_view t) { return le(t.size()) + std::string(t); }
// Does not sort. The caller writes the items in their expected order, so the tests state the order
// instead of computing it the way the tested code does.
std::string list(std::string_view label, const std::vector<std::string>& sortedItems) {
  std::string out = text(label) + le(sortedItems.size());
  for (const std::string& item : sortedItems) out += text(item);
  return out;
}

// The views point to string literals, which live for the whole run, so the constant can be shared
// by the tests.
const PolicyIdentity kIdentity{"session-7", "workspace /w", 2};

TEST(PermissionModes, TheHostValuesAndTheirNames) {
  struct Case {
    std::uint32_t host;
    std::optional<std::uint8_t> code;
  };
  // 0 and 6 lie directly outside the accepted range and 0xFFFFFFFF is the largest value. Values
  // and codes are not always equal: host value 2 is code 1, and none of these values yields code
  // 2.
  for (const Case& c : std::vector<Case>{{0, std::nullopt}, {1, 0}, {2, 1}, {3, 3}, {4, 4}, {5, 5}, {6, std::nullopt},
                                         {0xFFFFFFFF, std::nullopt}})
    EXPECT_EQ(permissionModeFromHostValue(c.host), c.code) << c.host;
  EXPECT_EQ(sessionPermissionModeName(0), "default");
  EXPECT_EQ(sessionPermissionModeName(1), "accept_edits");
  EXPECT_EQ(sessionPermissionModeName(3), "auto");
  EXPECT_EQ(sessionPermissionModeName(4), "dont_ask");
  EXPECT_EQ(sessionPermissionModeName(5), "full_access");
  // No host value leads to 6 or 7, yet a Session with such a code still needs a name to report.
  EXPECT_EQ(sessionPermissionModeName(6), "default");
  EXPECT_EQ(sessionPermissionModeName(7), "full_access");
}

TEST(PolicyFingerprint, HashesItsItemsInTheirOrder) {
  const std::vector<std::string> deny = {"Bash(rm:*)"};
  const std::vector<std::string> ask = {};
  const std::vector<std::string> allow = {"Read", "Grep", "Edit(src/**)"};
  const std::vector<std::string> tools = {"Read", "Bash"};
  const PermissionRuleLists rules{deny, ask, allow};
  // The zero byte is added as a character because a literal turned into a std::string ends at its
  // first zero. The characters 04 and 02 are the mode code and the identity kind.
  const std::string want = std::string("duvadavaz-r6-policy-fingerprint") + '\0' + '\x04' + text("session-7") +
                           text("workspace /w") + '\x02' + list("deny", {"Bash(rm:*)"}) + list("ask", {}) +
                           list("allow", {"Edit(src/**)", "Grep", "Read"}) + list("tools", {"Bash", "Read"});
  EXPECT_THAT(computePolicyFingerprint(4, &rules, kIdentity, tools), IsOkAndHolds(platform::crypto::sha256(want)));

  // Without rules the three lists are empty.
  const std::string bare = std::string("duvadavaz-r6-policy-fingerprint") + '\0' + '\x00' + text("session-7") +
                           text("workspace /w") + '\x02' + list("deny", {}) + list("ask", {}) + list("allow", {}) +
                           list("tools", {});
  // A null rules pointer must hash like three empty lists, with their labels and zero counts, and
  // an empty tool list still contributes its label.
  EXPECT_THAT(computePolicyFingerprint(0, nullptr, kIdentity, {}), IsOkAndHolds(platform::crypto::sha256(bare)));
}

TEST(PolicyFingerprint, OrderDoesNotCountButEveryRuleAndTheModeDo) {
  // "Gre" is a proper prefix of "Grep", so this also covers the rule that the shorter text sorts
  // first, from two different starting orders.
  const std::vector<std::string> allowA = {"Read", "Grep", "Glob", "Gre"};
  const std::vector<std::string> allowB = {"Gre", "Glob", "Read", "Grep"};
  const std::vector<std::string> deny = {"Bash(curl:*)", "WebFetch"};
  const std::vector<std::string> denyB = {"WebFetch", "Bash(curl:*)"};
  const std::vector<std::string> toolsA = {"Read", "Bash", "Grep"};
  const std::vector<std::string> toolsB = {"Grep", "Read", "Bash"};
  // The rule lists are spans over the vectors above, which therefore have to outlive them.
  const PermissionRuleLists a{deny, {}, allowA};
  const PermissionRuleLists b{denyB, {}, allowB};
  auto first = computePolicyFingerprint(1, &a, kIdentity, toolsA);
  // The later comparisons dereference this result, so the test stops here on failure.
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(computePolicyFingerprint(1, &b, kIdentity, toolsB), IsOkAndHolds(*first));

  std::vector<std::string> more = allowA;
  more.push_back("LS");
  const PermissionRuleLists added{deny, {}, more};
  EXPECT_THAT(computePolicyFingerprint(1, &added, kIdentity, toolsA), IsOkAndHolds(::testing::Ne(*first)));
  // The same texts under another label, another mode or another identity differ too.
  const PermissionRuleLists moved{allowA, {}, deny};
  // Deny and allow have exchanged their texts: the texts as a whole are the same, but they stand
  // under other labels.
  EXPECT_THAT(computePolicyFingerprint(1, &moved, kIdentity, toolsA), IsOkAndHolds(::testing::Ne(*first)));
  EXPECT_THAT(computePolicyFingerprint(5, &a, kIdentity, toolsA), IsOkAndHolds(::testing::Ne(*first)));
  // Differs from the shared identity in its kind alone, 1 instead of 2.
  EXPECT_THAT(computePolicyFingerprint(1, &a, PolicyIdentity{"session-7", "workspace /w", 1}, toolsA),
              IsOkAndHolds(::testing::Ne(*first)));
}

// Each refused case breaks one rule and keeps the rest valid, so the expected error points to a
// single check.
TEST(PolicyFingerprint, RefusesWhatItCannotIdentify) {
  const std::vector<std::string> one = {"Read"};
  // Repeated names are accepted, so one text is enough to reach the count limits.
  const std::vector<std::string> atLimit(1024, "Read");
  const std::vector<std::string> overLimit(1025, "Read");
  // Two halves make 1,024 and pass; 512 and 513 make 1,025 and fail, although neither list is too
  // long by itself.
  const std::vector<std::string> half(512, "Read");
  const std::vector<std::string> halfAndOne(513, "Read");
  const std::vector<std::string> longest = {std::string(65536, 'r')};
  const std::vector<std::string> tooLong = {std::string(65537, 'r')};
  const std::vector<std::string> empty = {""};
  // The byte 0xff never occurs in UTF-8; the 0xc3 used in the identity cases starts a two-byte
  // sequence that is cut short.
  const std::vector<std::string> badUtf8 = {"Read(\xff)"};
  // 16 times 65,536 is exactly the total limit. With 17 the sum is too large while each rule is
  // still within its own limit.
  const std::vector<std::string> sixteen(16, std::string(65536, 'r'));
  const std::vector<std::string> seventeen(17, std::string(65536, 'r'));
  const std::vector<std::string> toolAtLimit = {std::string(512, 't')};
  const std::vector<std::string> toolTooLong = {std::string(513, 't')};
  // The spans in a case view the vectors above and own nothing; no wanted error means that a
  // fingerprint is expected.
  struct Case {
    const char* what;
    std::uint8_t mode;
    PermissionRuleLists rules;
    PolicyIdentity identity;
    std::span<const std::string> tools;
    std::optional<Error> want;
  };
  const std::vector<Case> cases = {
      {"mode 2", 2, {}, kIdentity, {}, Error::InvalidIdentity},
      {"mode 6", 6, {}, kIdentity, {}, Error::InvalidIdentity},
      {"mode 7", 7, {}, kIdentity, {}, Error::InvalidIdentity},
      {"empty identity", 0, {}, PolicyIdentity{"", "d", 0}, {}, Error::InvalidIdentity},
      {"identity not UTF-8", 0, {}, PolicyIdentity{"\xc3", "", 0}, {}, Error::InvalidIdentity},
      {"detail not UTF-8", 0, {}, PolicyIdentity{"s", "\xc3", 0}, {}, Error::InvalidIdentity},
      {"kind 4", 0, {}, PolicyIdentity{"s", "", 4}, {}, Error::InvalidIdentity},
      {"1,024 rules", 0, {half, {}, half}, kIdentity, {}, std::nullopt},
      {"1,025 rules", 0, {half, {}, halfAndOne}, kIdentity, {}, Error::ResourceLimit},
      {"1,025 deny", 0, {overLimit, {}, {}}, kIdentity, {}, Error::ResourceLimit},
      {"1,025 deny and ask", 0, {half, halfAndOne, {}}, kIdentity, {}, Error::ResourceLimit},
      {"65,536-byte rule", 0, {{}, {}, longest}, kIdentity, {}, std::nullopt},
      {"65,537-byte rule", 0, {{}, {}, tooLong}, kIdentity, {}, Error::InvalidIdentity},
      {"empty rule", 0, {{}, empty, {}}, kIdentity, {}, Error::InvalidIdentity},
      {"rule not UTF-8", 0, {badUtf8, {}, {}}, kIdentity, {}, Error::InvalidIdentity},
      {"1 MiB of rules", 0, {sixteen, {}, {}}, kIdentity, {}, std::nullopt},
      {"1 MiB and more", 0, {{}, seventeen, {}}, kIdentity, {}, Error::ResourceLimit},
      {"1,024 tools", 0, {}, kIdentity, atLimit, std::nullopt},
      {"1,025 tools", 0, {}, kIdentity, overLimit, Error::InvalidIdentity},
      {"512-byte tool", 0, {}, kIdentity, toolAtLimit, std::nullopt},
      {"513-byte tool", 0, {}, kIdentity, toolTooLong, Error::InvalidIdentity},
      {"empty tool", 0, {}, kIdentity, empty, Error::InvalidIdentity},
      {"one of each", 3, {one, one, one}, kIdentity, one, std::nullopt},
  };
  for (const Case& c : cases) {
    // The rules pointer is never null here, so empty lists arrive through the pointer and not
    // through the null path.
    auto got = computePolicyFingerprint(c.mode, &c.rules, c.identity, c.tools);
    if (c.want) {
      EXPECT_THAT(got, ErrorIs(*c.want)) << c.what;
    } else {
      EXPECT_THAT(got, IsOk()) << c.what;
    }
  }
}

}  // namespace
}  // namespace engine::skills
