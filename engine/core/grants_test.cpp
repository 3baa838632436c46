/*
 * Exercises the grant set through its free functions: adding, swapping, clearing, checking tool
 * names and bindings, and asking whether a grant's tool is still selected. The add tests build a
 * GrantView, pass it with a decision and an expected generation, then check the result against a
 * snapshot or the size of the set. Refused input is kept in tables whose rows are otherwise valid,
 * so a row fails for the fault it names. No set is shared between tests, so they can run in any
 * order.
 */
#include "engine/core/grants.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/filled_digest_test.h"
#include "engine/core/policy_records.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_digest::filled;
using testing_support::ErrorIs;
using testing_support::IsOk;

// A rule identity that differs for every `n`.
Digest32 ruleNumber(std::uint32_t n) {
  // The low 16 bits of `n` go into the first two bytes, low byte first, so numbers up to 65535 get
  // distinct identities. 300, for example, gives 0x2C and then 0x01.
  Digest32 d = filled(0xA0);
  d[0] = static_cast<std::uint8_t>(n);
  d[1] = static_cast<std::uint8_t>(n >> 8);
  return d;
}

// With a well-formed name the view is valid as it stands, with a zero binding and no file target,
// and tests change one field to reach one fault. The view borrows `name`, so the string behind it
// must outlive the view; that is why the long names are named locals.
GrantView builtinView(std::string_view name, std::uint32_t rule) {
  return GrantView{.toolName = name,
                   .targetKind = kTargetBuiltin,
                   .targetBindingId = {},
                   .ruleId = ruleNumber(rule),
                   .fileTarget = 0,
                   .targetDigest = filled(0x5C)};
}

TEST(SessionGrantsTest, MalformedAndStaleGrantsAreRefusedAndLeaveTheSetAsItWas) {
  const std::string longName(kGrantToolNameMaxBytes + 1, 'a');
  struct Case {
    std::string_view name;
    std::uint8_t decision;
    GrantView view;
    std::uint64_t expectedGeneration;
  };
  // A valid host view, the base the host and MCP rows below are made from.
  const GrantView host{.toolName = "deploy", .targetKind = kTargetHost, .targetBindingId = filled(7),
                       .ruleId = ruleNumber(9), .fileTarget = 0, .targetDigest = {}};
  // Takes the view by value, so each row changes its own copy and `host` stays valid for the next
  // row.
  auto with = [](GrantView v, auto change) {
    change(v);
    return v;
  };
  // The rows use rule 9 while the set holds rule 1, so none can pass as already present.
  // "Read\xC3" ends in the lead byte of a two-byte UTF-8 sequence with nothing after it. The last
  // row is well formed and fails only because it expects generation 2 from a set at 1.
  const Case cases[] = {
      {"deny_once", kDecisionDenyOnce, builtinView("Read", 9), 1},
      {"allow_once", kDecisionAllowOnce, builtinView("Read", 9), 1},
      {"empty name", kDecisionAllowSession, builtinView("", 9), 1},
      {"513-byte name", kDecisionAllowSession, builtinView(longName, 9), 1},
      {"line feed in name", kDecisionAllowSession, builtinView("Re\nad", 9), 1},
      {"tab in name", kDecisionAllowSession, builtinView("Re\tad", 9), 1},
      {"0x7F in name", kDecisionAllowSession, builtinView("Read\x7F", 9), 1},
      {"invalid UTF-8", kDecisionAllowSession, builtinView("Read\xC3", 9), 1},
      {"host tool without binding", kDecisionAllowSession,
       with(host, [](GrantView& v) { v.targetBindingId = {}; }), 1},
      {"host tool with file target", kDecisionAllowSession, with(host, [](GrantView& v) { v.fileTarget = 1; }), 1},
      {"MCP tool without binding", kDecisionAllowSession,
       with(host, [](GrantView& v) { v.targetKind = kTargetMcp; v.targetBindingId = {}; }), 1},
      {"unknown target kind", kDecisionAllowSession, with(host, [](GrantView& v) { v.targetKind = 3; }), 1},
      {"built-in tool with binding", kDecisionAllowSession,
       with(builtinView("Read", 9), [](GrantView& v) { v.targetBindingId = filled(1); }), 1},
      {"file target on Read", kDecisionAllowSession,
       with(builtinView("Read", 9), [](GrantView& v) { v.fileTarget = 1; }), 1},
      {"file-target flag 2", kDecisionAllowSession,
       with(builtinView("Edit", 9), [](GrantView& v) { v.fileTarget = 2; }), 1},
      {"stale generation", kDecisionAllowSession, builtinView("Read", 9), 2},
  };
  SessionGrantSet set;
  // One grant goes in first, so a refused call that emptied or replaced the contents would show up
  // as well as one that added something.
  ASSERT_THAT(addPermissionRule(set, kDecisionDenySession, builtinView("Bash", 1), 1), IsOk());
  const std::vector<SessionGrant> before = set.snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(addPermissionRule(set, c.decision, c.view, c.expectedGeneration), ErrorIs(Error::InvalidIdentity));
    // Compared after each row, so a change is reported under the row that caused it.
    EXPECT_EQ(set.snapshot(), before);
  }
}

TEST(SessionGrantsTest, WellFormedGrantsAreAddedStampedWithTheGeneration) {
  // Exactly 512 bytes: the upper bound is inclusive, and the 513-byte name in the test above is
  // the first one refused.
  const std::string longestName(kGrantToolNameMaxBytes, 'n');
  GrantView edit = builtinView("Edit", 1);
  edit.fileTarget = 1;
  GrantView write = builtinView("Write", 2);
  write.fileTarget = 1;
  const GrantView mcpTool{.toolName = "search", .targetKind = kTargetMcp, .targetBindingId = filled(3),
                          .ruleId = ruleNumber(3), .fileTarget = 0, .targetDigest = filled(4)};
  // Starts at 5 instead of the default 1, so a stamp taken from a default value could not pass.
  SessionGrantSet set(5);
  // The five rules differ, so none is taken for a repeat. "Réad" shows that a name need not be
  // ASCII, only valid UTF-8 without control bytes.
  for (const GrantView& view : {edit, write, mcpTool, builtinView(longestName, 4), builtinView("Réad", 5)}) {
    SCOPED_TRACE(std::string(view.toolName.substr(0, 16)));
    auto added = addPermissionRule(set, kDecisionAllowSession, view, 5);
    ASSERT_THAT(added, IsOk());
    EXPECT_FALSE(added->alreadyPresent);
  }
  const std::vector<SessionGrant> grants = set.snapshot();
  // Asserted before the indexing below. Insertion order makes index 2 the MCP grant.
  ASSERT_EQ(grants.size(), 5u);
  EXPECT_EQ(grants[0].toolName, "Edit");
  EXPECT_EQ(grants[0].fileTarget, 1);
  EXPECT_EQ(grants[2].targetKind, kTargetMcp);
  EXPECT_EQ(grants[2].targetBindingId, filled(3));
  EXPECT_EQ(grants[2].targetDigest, filled(4));
  EXPECT_EQ(grants[2].ruleId, ruleNumber(3));
  for (const SessionGrant& g : grants) {
    EXPECT_EQ(g.generation, 5u);
    EXPECT_EQ(g.effect, kEffectAllow);
  }
}

TEST(SessionGrantsTest, TheSameRuleAndEffectIsPresentOnceAndTheOppositeEffectIsASecondGrant) {
  SessionGrantSet set;
  auto first = addPermissionRule(set, kDecisionAllowSession, builtinView("Bash", 1), 1);
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(first->alreadyPresent);
  auto again = addPermissionRule(set, kDecisionAllowSession, builtinView("Bash", 1), 1);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->alreadyPresent);
  EXPECT_EQ(set.size(), 1u);

  // A grant is identified by rule and effect together, so the deny neither replaces nor flips the
  // earlier allow; both stay, in the order they were added.
  auto denied = addPermissionRule(set, kDecisionDenySession, builtinView("Bash", 1), 1);
  ASSERT_THAT(denied, IsOk());
  EXPECT_FALSE(denied->alreadyPresent);
  const std::vector<SessionGrant> grants = set.snapshot();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].effect, kEffectAllow);
  EXPECT_EQ(grants[1].effect, kEffectDeny);
}

TEST(SessionGrantsTest, The129thDistinctGrantIsAResourceLimitButARepeatIsStillPresent) {
  SessionGrantSet set;
  // Rules 0 to 127 fill the set exactly, which makes rule 128 the first distinct grant over the
  // limit.
  for (std::uint32_t i = 0; i < kMaxSessionGrants; ++i) {
    ASSERT_THAT(addPermissionRule(set, kDecisionAllowSession, builtinView("Bash", i), 1), IsOk()) << i;
  }
  EXPECT_THAT(addPermissionRule(set, kDecisionAllowSession, builtinView("Bash", 128), 1),
              ErrorIs(Error::ResourceLimit));
  // Rule 7 came in through the loop. The search for an existing grant has to win over the limit,
  // or a full set would refuse an answer it already holds.
  auto repeat = addPermissionRule(set, kDecisionAllowSession, builtinView("Bash", 7), 1);
  ASSERT_THAT(repeat, IsOk());
  EXPECT_TRUE(repeat->alreadyPresent);
  EXPECT_EQ(set.size(), kMaxSessionGrants);
}

TEST(SessionGrantsTest, GrantsAddedFromTwoThreadsAreAllKept) {
  SessionGrantSet set;
  // The two ranges, 0 to 63 and 64 to 127, do not overlap and add up to the limit of 128, so
  // neither a repeat nor a ResourceLimit can hide a lost grant.
  auto addRange = [&set](std::uint32_t from) {
    for (std::uint32_t i = from; i < from + 64; ++i) {
      EXPECT_THAT(addPermissionRule(set, kDecisionDenySession, builtinView("Write", i), 1), IsOk());
    }
  };
  std::thread a(addRange, 0);
  std::thread b(addRange, 64);
  // Both joins must come before the size is read and before `set`, captured by reference, goes
  // away. Destroying a thread that is still joinable would end the process.
  a.join();
  b.join();
  EXPECT_EQ(set.size(), 128u);
}

TEST(SessionGrantsTest, SwapExchangesTheGrantsAndClearEmptiesASet) {
  // The swap demands equal generations, hence 3 for both. One set gets one grant and the other
  // two, so the exchange is visible from either side.
  SessionGrantSet session(3);
  SessionGrantSet prepared(3);
  ASSERT_THAT(addPermissionRule(session, kDecisionAllowSession, builtinView("Bash", 1), 3), IsOk());
  ASSERT_THAT(addPermissionRule(prepared, kDecisionAllowSession, builtinView("Read", 2), 3), IsOk());
  ASSERT_THAT(addPermissionRule(prepared, kDecisionDenySession, builtinView("Grep", 3), 3), IsOk());

  swapRuleLists(session, prepared);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session.snapshot()[0].toolName, "Read");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared.snapshot()[0].toolName, "Bash");

  clearLockedRecordList(prepared);
  EXPECT_EQ(prepared.size(), 0u);
  // Clearing leaves the generation alone, so callers that expect 3 can go on adding; a new
  // generation comes only from startGrantGeneration.
  EXPECT_EQ(prepared.generation(), 3u);
}

TEST(SessionGrantsTest, SwappingSetsOfDifferentGenerationsEndsTheProcess) {
  SessionGrantSet session(1);
  SessionGrantSet restored(2);
  // The statement runs in a child process, which is the one that ends; the text is matched against
  // what that child writes to stderr.
  EXPECT_DEATH(swapRuleLists(session, restored), "broken invariant");
}

TEST(SessionGrantsTest, FileEditTargetsAreWriteAndEditWithoutBinding) {
  // The comparison is exact and case-sensitive, so "edit" does not count, and a binding rules out
  // even the name "Edit".
  EXPECT_TRUE(ruleTargetsFileEdit("Write", false));
  EXPECT_TRUE(ruleTargetsFileEdit("Edit", false));
  EXPECT_FALSE(ruleTargetsFileEdit("Edit", true));
  EXPECT_FALSE(ruleTargetsFileEdit("Read", false));
  EXPECT_FALSE(ruleTargetsFileEdit("edit", false));
}

TEST(SessionGrantsTest, BindingIdentityRecordsAreCheckedByNamespace) {
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::uint8_t ns;
    Digest32 digest;
    bool valid;
  };
  const std::string longest(kGrantToolNameMaxBytes, 'x');
  const std::string tooLong(kGrantToolNameMaxBytes + 1, 'x');
  // Each namespace is tried with a zero and a non-zero digest, since a built-in tool needs the
  // opposite of what host and MCP tools need.
  const Case cases[] = {
      {"built-in, zero digest", "Read", kTargetBuiltin, {}, true},
      {"built-in, digest", "Read", kTargetBuiltin, filled(1), false},
      {"host, digest", "deploy", kTargetHost, filled(1), true},
      {"host, zero digest", "deploy", kTargetHost, {}, false},
      {"MCP, digest", "search", kTargetMcp, filled(1), true},
      {"MCP, zero digest", "search", kTargetMcp, {}, false},
      {"512-byte name", longest, kTargetBuiltin, {}, true},
      {"513-byte name", tooLong, kTargetBuiltin, {}, false},
      {"empty name", "", kTargetBuiltin, {}, false},
      {"control byte", "Re\x01", kTargetBuiltin, {}, false},
      {"0x7F", "Re\x7F", kTargetBuiltin, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validateBindingIdentityRecord(c.tool, c.ns, c.digest);
    if (c.valid) {
      EXPECT_THAT(checked, IsOk());
    } else {
      EXPECT_THAT(checked, ErrorIs(Error::InvalidIdentity));
    }
  }
}

TEST(SessionGrantsTest, AGrantIsStillSelectedOnlyWhileItsBindingIsThere) {
  // The context below holds only spans over these two vectors, so they have to live as long as it
  // is used.
  const std::vector<std::string_view> sessionTools{"Read", "deploy"};
  const std::vector<mcp::McpSelectionItem> selected{
      {.toolName = "search", .serverBindingId = filled(0x11), .schemaFingerprint = filled(0x22), .pinned = 1},
      {.toolName = "fetch", .serverBindingId = filled(0x33), .schemaFingerprint = filled(0x22), .pinned = 1},
  };
  const GrantSelectionContext context{
      .sessionToolNames = sessionTools,
      .hostToolFingerprint = [](std::string_view name) -> std::optional<Digest32> {
        // "publish" has a fingerprint but is no Session tool, while "Read" is a Session tool
        // without a fingerprint. Each half of the host check can therefore fail alone.
        if (name == "deploy" || name == "publish") return filled(0x70);
        return std::nullopt;
      },
      .selectedMcpTools = selected,
  };
  // Derived from the same name, server and schema values as the selected "search" entry, so the
  // two identities match.
  const Digest32 searchBinding = deriveMcpToolBindingId(
      {.toolName = "search", .serverBindingId = filled(0x11), .schemaFingerprint = filled(0x22)});
  auto grant = [](std::string_view name, std::uint8_t kind, Digest32 binding) {
    return GrantView{.toolName = name, .targetKind = kind, .targetBindingId = binding, .ruleId = filled(1),
                     .fileTarget = 0, .targetDigest = {}};
  };
  struct Case {
    std::string_view name;
    GrantView grant;
    bool selected;
  };
  // The built-in row is false although "Read" is a Session tool. In the MCP rows "fetch" is
  // selected but the grant carries the binding of "search", and "gone" has a selected tool's
  // binding under a name that is not selected: name and binding must match on the same entry.
  const Case cases[] = {
      {"built-in", grant("Read", kTargetBuiltin, {}), false},
      {"host tool with its fingerprint", grant("deploy", kTargetHost, filled(0x70)), true},
      {"host tool with another fingerprint", grant("deploy", kTargetHost, filled(0x71)), false},
      {"host tool not among the Session's", grant("publish", kTargetHost, filled(0x70)), false},
      {"Session tool that is no host tool", grant("Read", kTargetHost, filled(0x70)), false},
      {"selected MCP tool", grant("search", kTargetMcp, searchBinding), true},
      {"MCP tool of another server", grant("fetch", kTargetMcp, searchBinding), false},
      {"MCP tool no longer selected", grant("gone", kTargetMcp, searchBinding), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ruleBindingStillSelected(context, c.grant), c.selected);
  }
}

}  // namespace
}  // namespace engine::core
