/*
 * Pins the byte layout of the three policy records and the values of the identity digests, using
 * offsets and hashes written out as plain numbers, so a change made to encoder and decoder
 * together still shows up. For each record a small helper builds a valid source, which is encoded,
 * compared with the expected bytes and decoded again. The refusal tests start from a good source
 * or record, change a copy through a table of named cases and expect a particular error. Where a
 * change would also upset a count or a fingerprint, the case updates that too, so that the check
 * it is named after is the one that answers. The tests share helpers but no mutable state.
 */
#include "engine/core/policy_records.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "engine/core/filled_digest_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_digest::filled;
using testing_support::ErrorIs;
using testing_support::IsOk;

std::string hex(const Digest32& d) { return platform::crypto::toHex(d); }

// Copies n raw bytes, zero bytes included, so a whole field can be compared with a std::string of
// the same length. There is no bounds check, which is why the tests assert the record's size
// first.
std::string bytesAt(const PolicyRecord& r, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(r.data()) + at, n);
}

// Builds the little-endian value from its highest byte down: with bytes 07 00 .. 00 the loop
// shifts in seven zeros and then 7. It needs eight bytes in the record from `at` on.
std::uint64_t u64At(const PolicyRecord& r, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | r[at + i];
  return v;
}

// Goes through the eight-byte read and keeps the low half, so eight bytes must exist from `at` on
// even though the field has four. A four-byte field at the very end of a record would be read past
// its end.
std::uint32_t u32At(const PolicyRecord& r, std::size_t at) {
  return static_cast<std::uint32_t>(u64At(r, at) & 0xFFFFFFFFu);
}

// Overwrites a count or length in place, lowest byte first, without changing the record's size:
// 129 becomes 81 00 00 00 and 1025 becomes 01 04 00 00 in hex.
void putU32(PolicyRecord& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One row of a damage table: `change` edits a fresh copy of a good record and `want` is the error
// the decoder must give for it. The name goes into the trace, so a failure tells which row it was.
struct Mutation {
  std::string_view name;
  std::function<void(PolicyRecord&)> change;
  Error want;
};

// --- R6PERM ---

GrantView grantView(std::string_view name, std::uint8_t rule) {
  // A built-in target keeps a zero binding, since the decoder refuses a built-in grant that has
  // one. The view only refers to the name's characters, so they must outlive it; the tests pass
  // string literals.
  return GrantView{.toolName = name, .targetKind = kTargetBuiltin, .targetBindingId = {},
                   .ruleId = filled(rule), .fileTarget = 0, .targetDigest = filled(0x5C)};
}

TEST(PermissionRecordTest, AnEmptyGrantSetIsTheNinetySixByteHeader) {
  SessionGrantSet grants(7);
  auto record = encodePermissionRecord(4, grants, filled(0xAB));
  ASSERT_THAT(record, IsOk());
  ASSERT_EQ(record->size(), 96u);
  // Comparing with a whole zero-filled record also proves that the reserved bytes and the grant
  // count are zero. Multi-byte fields need only their low byte set here because they are
  // little-endian and their values are small.
  PolicyRecord want(96, 0);
  std::memcpy(want.data(), "R6PERM", 6);
  want[8] = 1;   // version
  want[10] = 4;  // dont_ask
  want[16] = 7;  // generation
  std::memset(want.data() + 24, 0xAB, 32);
  EXPECT_EQ(*record, want);
}

TEST(PermissionRecordTest, ModesWithoutAWireCodeAreCorrupt) {
  SessionGrantSet grants;
  // These two are real modes that have no stored form, so the caller gets an error back, unlike
  // index 2 below, which ends the process.
  for (std::uint8_t mode : std::initializer_list<std::uint8_t>{6, 7}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(permissionModeWireCode(mode).has_value());
    EXPECT_THAT(encodePermissionRecord(mode, grants, {}), ErrorIs(Error::Corrupt));
  }
  for (std::uint8_t mode : std::initializer_list<std::uint8_t>{0, 1, 3, 4, 5}) {
    SCOPED_TRACE(mode);
    // The wire code equals the index for the storable modes, and it lands in byte 10 of the
    // header.
    EXPECT_EQ(permissionModeWireCode(mode), mode);
    auto record = encodePermissionRecord(mode, grants, {});
    ASSERT_THAT(record, IsOk());
    EXPECT_EQ((*record)[10], mode);
  }
  EXPECT_FALSE(permissionModeWireCode(2).has_value());
  // The death test runs the call in a child process, so the abort does not end the test run. The
  // cast to void is needed because the result is marked nodiscard.
  EXPECT_DEATH((void)encodePermissionRecord(2, grants, {}), "broken invariant");
}

TEST(PermissionRecordTest, GrantsAreWrittenInOrderAndReadBack) {
  SessionGrantSet grants(3);
  GrantView edit = grantView("Edit", 1);
  // Edit may carry the file-target flag; the damage test below shows the same flag refused on
  // Bash.
  edit.fileTarget = 1;
  const GrantView host{.toolName = "deploy", .targetKind = kTargetHost, .targetBindingId = filled(0x21),
                       .ruleId = filled(2), .fileTarget = 0, .targetDigest = filled(0x22)};
  // The last argument matches the generation the set was made with, and that number comes back in
  // the decoded header and in the grants compared below.
  ASSERT_THAT(addPermissionRule(grants, kDecisionAllowSession, edit, 3), IsOk());
  ASSERT_THAT(addPermissionRule(grants, kDecisionDenySession, host, 3), IsOk());
  auto record = encodePermissionRecord(1, grants, filled(0xF0));
  ASSERT_THAT(record, IsOk());
  const PolicyRecord& r = *record;
  // The header, then 112 fixed bytes and the name for each grant, with no padding between them: 96
  // + 116 + 118 = 330. The second entry therefore starts at 96 + 112 + 4 = 212, which is not a
  // multiple of eight.
  ASSERT_EQ(r.size(), 96u + 112 + 4 + 112 + 6);
  EXPECT_EQ(u32At(r, 12), 2u);
  // The first entry, byte by byte.
  EXPECT_EQ(r[96], 1);   // allow
  EXPECT_EQ(r[97], 0);   // built-in
  EXPECT_EQ(r[98], 1);   // file target
  EXPECT_EQ(r[99], 0);
  EXPECT_EQ(u32At(r, 100), 4u);
  // Within an entry the binding is at 8, the target digest at 40, the rule identity at 72 and
  // eight reserved bytes at 104. With the entry at 96 these become 104, 136, 168 and 200.
  EXPECT_EQ(bytesAt(r, 104, 32), std::string(32, '\0'));
  EXPECT_EQ(bytesAt(r, 136, 32), std::string(32, '\x5C'));
  EXPECT_EQ(bytesAt(r, 168, 32), std::string(32, '\x01'));
  EXPECT_EQ(bytesAt(r, 200, 8), std::string(8, '\0'));
  EXPECT_EQ(bytesAt(r, 208, 4), "Edit");
  // The second one starts right after the first name.
  EXPECT_EQ(r[212], 0);  // deny
  EXPECT_EQ(r[213], 1);  // host
  EXPECT_EQ(bytesAt(r, 212 + 8, 32), std::string(32, '\x21'));
  EXPECT_EQ(bytesAt(r, 212 + 112, 6), "deploy");

  auto decoded = decodePermissionRecord(r);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->modeCode, 1);
  EXPECT_EQ(decoded->generation, 3u);
  EXPECT_EQ(decoded->policyFingerprint, filled(0xF0));
  // Compares the grants in order and as whole values, so a field lost on the way through the
  // record would fail here even if no byte check above covers it.
  EXPECT_EQ(decoded->grants, grants.snapshot());
}

TEST(PermissionRecordTest, The128thGrantEncodesAndASetHoldingMoreIsCorrupt) {
  SessionGrantSet grants;
  for (int i = 0; i < 128; ++i) {
    GrantView v = grantView("Bash", 0);
    // The first byte makes the 128 rule identities distinct, and the second keeps the one for i =
    // 0 from being all zero.
    v.ruleId[0] = static_cast<std::uint8_t>(i);
    v.ruleId[1] = 0xEE;
    ASSERT_THAT(addPermissionRule(grants, kDecisionAllowSession, v, 1), IsOk());
  }
  auto full = encodePermissionRecord(0, grants, {});
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->size(), 96u + 128 * (112 + 4));
  EXPECT_THAT(decodePermissionRecord(*full), IsOk());

  // The 129th grant goes in through the restore path, which replaces the list as a whole. Its rule
  // identity is changed first, so it is not a copy of the last grant and the count is what makes
  // the set unwritable. The encoder answers Corrupt here, while the decoder answers ResourceLimit
  // for a stored count of 129.
  std::vector<SessionGrant> tooMany = grants.snapshot();
  tooMany.push_back(tooMany.back());
  tooMany.back().ruleId[1] = 0xEF;
  grants.replaceForRestore(std::move(tooMany));
  EXPECT_THAT(encodePermissionRecord(0, grants, {}), ErrorIs(Error::Corrupt));

  // Generation 0 is refused even though the set is empty, so the grant count plays no part in this
  // error.
  SessionGrantSet unborn(0);
  EXPECT_THAT(encodePermissionRecord(0, unborn, {}), ErrorIs(Error::Corrupt));
}

TEST(PermissionRecordTest, DamagedRecordsAreRefused) {
  SessionGrantSet grants(2);
  ASSERT_THAT(addPermissionRule(grants, kDecisionAllowSession, grantView("Bash", 1), 2), IsOk());
  auto good = encodePermissionRecord(0, grants, filled(9));
  ASSERT_THAT(good, IsOk());
  const std::size_t e = 96;  // the grant entry
  // The good record is 96 + 112 + 4 = 212 bytes with the name "Bash" at its end, and the rows rely
  // on that. A name length of 5 reaches one byte past the end, the last byte of the record is the
  // last letter of the name, and generation 2 becomes 0 by clearing byte 16 alone.
  const Mutation cases[] = {
      {"header cut short", [](PolicyRecord& r) { r.resize(95); }, Error::Corrupt},
      {"tag", [](PolicyRecord& r) { r[0] = 'X'; }, Error::Corrupt},
      {"tag's zero byte", [](PolicyRecord& r) { r[7] = 1; }, Error::Corrupt},
      {"version 2", [](PolicyRecord& r) { r[8] = 2; }, Error::Corrupt},
      {"byte 11", [](PolicyRecord& r) { r[11] = 1; }, Error::Corrupt},
      {"mode code 2", [](PolicyRecord& r) { r[10] = 2; }, Error::Corrupt},
      {"mode code 6", [](PolicyRecord& r) { r[10] = 6; }, Error::Corrupt},
      {"reserved header byte", [](PolicyRecord& r) { r[95] = 1; }, Error::Corrupt},
      {"129 grants", [](PolicyRecord& r) { putU32(r, 12, 129); }, Error::ResourceLimit},
      {"generation 0", [](PolicyRecord& r) { r[16] = 0; }, Error::Corrupt},
      {"one grant too many counted", [](PolicyRecord& r) { putU32(r, 12, 2); }, Error::Corrupt},
      {"a byte left over", [](PolicyRecord& r) { r.push_back(0); }, Error::Corrupt},
      {"name cut short", [](PolicyRecord& r) { r.pop_back(); }, Error::Corrupt},
      {"entry byte 3", [e](PolicyRecord& r) { r[e + 3] = 1; }, Error::Corrupt},
      {"entry reserved tail", [e](PolicyRecord& r) { r[e + 111] = 1; }, Error::Corrupt},
      {"effect 2", [e](PolicyRecord& r) { r[e] = 2; }, Error::Corrupt},
      {"target kind 3", [e](PolicyRecord& r) { r[e + 1] = 3; }, Error::Corrupt},
      {"file-target flag 2", [e](PolicyRecord& r) { r[e + 2] = 2; }, Error::Corrupt},
      {"file target on Bash", [e](PolicyRecord& r) { r[e + 2] = 1; }, Error::Corrupt},
      {"name length 0", [e](PolicyRecord& r) { putU32(r, e + 4, 0); }, Error::Corrupt},
      {"name past the end", [e](PolicyRecord& r) { putU32(r, e + 4, 5); }, Error::Corrupt},
      {"built-in with binding", [e](PolicyRecord& r) { r[e + 8] = 1; }, Error::Corrupt},
      {"host without binding", [e](PolicyRecord& r) { r[e + 1] = 1; }, Error::Corrupt},
      {"control byte in name", [](PolicyRecord& r) { r.back() = '\n'; }, Error::Corrupt},
      {"the same grant twice",
       [e](PolicyRecord& r) {
         // The entry is copied out first because a vector may not insert a range of its own
         // elements: growing it would invalidate the iterators being read.
         const PolicyRecord entry(r.begin() + e, r.end());
         r.insert(r.end(), entry.begin(), entry.end());
         // Raising the count to 2 makes the length add up again, which leaves the repeated grant
         // as the only fault.
         putU32(r, 12, 2);
       },
       Error::Corrupt},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRecord damaged = *good;
    c.change(damaged);
    EXPECT_THAT(decodePermissionRecord(damaged), ErrorIs(c.want));
  }
  PolicyRecord opposite = *good;  // the same rule with the other effect is a second grant
  const PolicyRecord entry(opposite.begin() + e, opposite.end());
  opposite.insert(opposite.end(), entry.begin(), entry.end());
  // The second entry starts at 96 + 112 + 4 = 212, and its first byte is the effect. Turning allow
  // (1) into deny (0) makes the pair acceptable, so the duplicate check has to include the effect
  // and not just the rule identity.
  opposite[e + 112 + 4] = 0;
  putU32(opposite, 12, 2);
  EXPECT_THAT(decodePermissionRecord(opposite), IsOk());
}

// --- MCPSEL ---

mcp::SessionMcpSelection selectionOf(std::vector<std::pair<std::uint8_t, std::string>> tools) {
  // Builds a selection that the encoder accepts: items and tools are filled in parallel with the
  // same name, binding and schema fingerprint. Names are not checked here, so a test can pass
  // unusual ones.
  mcp::SessionMcpSelection s;
  s.catalogGeneration = 12;
  s.catalogFingerprint = filled(0xCA);
  for (const auto& [server, name] : tools) {
    s.items.push_back({.toolName = name, .serverBindingId = filled(server), .schemaFingerprint = filled(0x22),
                       .pinned = 1});
    s.tools.push_back({.toolName = name, .modelFacingName = "mcp__s__" + name, .serverName = "s",
                       .serverBindingId = filled(server), .schemaFingerprint = filled(0x22),
                       .protocol = mcp::McpProtocol::V20251125});
  }
  // Must come after the loop, since the fingerprint covers the finished items. A test that edits
  // items afterwards has to compute it again, or the stale fingerprint becomes a second fault.
  s.selectionFingerprint = computeSelectionFingerprint(s.items);
  return s;
}

TEST(McpSelectionRecordTest, TheEmptySelectionFingerprintIsTheDomainsDigest) {
  // SHA-256 of "duvadavaz-mcp-session-selection" and one zero byte.
  EXPECT_EQ(hex(computeSelectionFingerprint({})),
            "960d935a7e67587c759459617132f655d820e998eb0d64726962d329d93b4a7e");
  const mcp::SessionMcpSelection empty = selectionOf({});
  auto record = encodeMcpSelectionRecord(&empty);
  ASSERT_THAT(record, IsOk());
  ASSERT_EQ(record->size(), 96u);
  // The explicit length 16 is needed because the literal contains zero bytes, at which the plain
  // string constructor would stop.
  EXPECT_EQ(bytesAt(*record, 0, 16), std::string("MCPSEL\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(u64At(*record, 16), 12u);
  EXPECT_EQ(bytesAt(*record, 24, 32), std::string(32, '\xCA'));
  Digest32 stored{};
  std::memcpy(stored.data(), record->data() + 56, 32);
  EXPECT_EQ(hex(stored), "960d935a7e67587c759459617132f655d820e998eb0d64726962d329d93b4a7e");
  // The tool count at 88 and the reserved bytes at 92 are both zero for a selection without tools.
  EXPECT_EQ(bytesAt(*record, 88, 8), std::string(8, '\0'));
}

TEST(McpSelectionRecordTest, NoSelectionAndNoCatalogAreEmptyRecords) {
  // No selection gives a record of zero bytes, whereas a selection with no tools gives a 96-byte
  // header. A reader can therefore tell the two apart by size.
  auto mcpRecord = encodeMcpSelectionRecord(nullptr);
  ASSERT_THAT(mcpRecord, IsOk());
  EXPECT_TRUE(mcpRecord->empty());
  auto skillRecord = encodeSkillPolicyRecord(nullptr, nullptr);
  ASSERT_THAT(skillRecord, IsOk());
  EXPECT_TRUE(skillRecord->empty());
}

TEST(McpSelectionRecordTest, TheFingerprintIgnoresOrderAndTheEntriesKeepTheirs) {
  // The same two tools in opposite order: the fingerprints must match because the item digests are
  // sorted before hashing, while the entries stay in selection order, so "search" comes first in
  // one record and "fetch" in the other.
  const mcp::SessionMcpSelection a = selectionOf({{0x11, "search"}, {0x33, "fetch"}});
  const mcp::SessionMcpSelection b = selectionOf({{0x33, "fetch"}, {0x11, "search"}});
  EXPECT_EQ(hex(a.selectionFingerprint), "9858df4f0f5f71a36bea156ad4fe090cba99955d7b85c69fb15814ecb5496055");
  EXPECT_EQ(a.selectionFingerprint, b.selectionFingerprint);
  auto ra = encodeMcpSelectionRecord(&a);
  auto rb = encodeMcpSelectionRecord(&b);
  ASSERT_THAT(ra, IsOk());
  ASSERT_THAT(rb, IsOk());
  // 96 + 78 + 77 = 251 bytes. An entry holds the server binding, the schema fingerprint at 32, the
  // name length at 64, the protocol code at 68, three reserved bytes and the name at 72, so the
  // first name starts at 168.
  ASSERT_EQ(ra->size(), 96u + 72 + 6 + 72 + 5);
  EXPECT_EQ(u32At(*ra, 88), 2u);
  EXPECT_EQ(bytesAt(*ra, 96, 32), std::string(32, '\x11'));
  EXPECT_EQ(bytesAt(*ra, 128, 32), std::string(32, '\x22'));
  EXPECT_EQ(u32At(*ra, 160), 6u);
  EXPECT_EQ((*ra)[164], 1);  // "2025-11-25"
  EXPECT_EQ(bytesAt(*ra, 165, 3), std::string(3, '\0'));
  EXPECT_EQ(bytesAt(*ra, 168, 6), "search");
  EXPECT_EQ(bytesAt(*rb, 168, 5), "fetch");

  auto decoded = decodeMcpSelectionRecord(*ra);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->catalogGeneration, 12u);
  EXPECT_EQ(decoded->catalogFingerprint, filled(0xCA));
  EXPECT_EQ(decoded->selectionFingerprint, a.selectionFingerprint);
  ASSERT_EQ(decoded->items.size(), 2u);
  EXPECT_EQ(decoded->items[1].toolName, "fetch");
  EXPECT_EQ(decoded->items[1].serverBindingId, filled(0x33));
  EXPECT_EQ(decoded->items[1].pinned, 1);
  EXPECT_EQ(decoded->protocols[0], mcp::McpProtocol::V20251125);
}

TEST(McpSelectionRecordTest, InconsistentSelectionsAreInvalidState) {
  using Change = std::function<void(mcp::SessionMcpSelection&)>;
  struct Case {
    std::string_view name;
    Change change;
  };
  // Renames the first tool in both lists and computes the fingerprint again, so the lists still
  // agree and the name itself is the only fault. The name is captured by value because the
  // returned lambda outlives the call.
  auto rename = [](std::string name) {
    return [name](mcp::SessionMcpSelection& s) {
      s.items[0].toolName = name;
      s.tools[0].toolName = name;
      s.selectionFingerprint = computeSelectionFingerprint(s.items);
    };
  };
  const Case cases[] = {
      {"generation 0", [](mcp::SessionMcpSelection& s) { s.catalogGeneration = 0; }},
      {"stale fingerprint", [](mcp::SessionMcpSelection& s) { s.selectionFingerprint[0] ^= 1; }},
      {"empty name", rename("")},
      {"257-byte name", rename(std::string(257, 'n'))},
      {"control byte in name", rename("se\x01rch")},
      {"invalid UTF-8", rename("se\xFFrch")},
      {"one tool of one server twice", rename("fetch")},
      {"zero server binding",
       [](mcp::SessionMcpSelection& s) {
         // The binding is cleared in both lists and the fingerprint follows, since otherwise the
         // encoder could refuse the selection for disagreeing lists or a stale fingerprint
         // instead.
         s.items[0].serverBindingId = {};
         s.tools[0].serverBindingId = {};
         s.selectionFingerprint = computeSelectionFingerprint(s.items);
       }},
      {"zero schema fingerprint",
       [](mcp::SessionMcpSelection& s) {
         s.items[0].schemaFingerprint = {};
         s.tools[0].schemaFingerprint = {};
         s.selectionFingerprint = computeSelectionFingerprint(s.items);
       }},
      {"items and tools disagree", [](mcp::SessionMcpSelection& s) { s.tools[0].toolName = "other"; }},
      {"an item missing", [](mcp::SessionMcpSelection& s) {
         // Only the item goes; its tool stays, so the two lists differ in length under a
         // fingerprint that fits the remaining item.
         s.items.pop_back();
         s.selectionFingerprint = computeSelectionFingerprint(s.items);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tools sit on server 0x11 on purpose: renaming "search" to "fetch" then gives one server
    // the same tool twice. With different servers that row would be a valid selection.
    mcp::SessionMcpSelection s = selectionOf({{0x11, "search"}, {0x11, "fetch"}});
    c.change(s);
    EXPECT_THAT(encodeMcpSelectionRecord(&s), ErrorIs(Error::InvalidState));
  }
  // The counterpart to the duplicate case: the same name is accepted when the servers differ.
  mcp::SessionMcpSelection twoServers = selectionOf({{0x11, "search"}, {0x33, "search"}});
  EXPECT_THAT(encodeMcpSelectionRecord(&twoServers), IsOk());
  // Covers the accepted edges of the name rules: the longest name, 256 bytes, and a tab, which
  // passes although other control bytes do not.
  mcp::SessionMcpSelection tabbed = selectionOf({{0x11, std::string(256, 'n')}, {0x33, "a\tb"}});
  EXPECT_THAT(encodeMcpSelectionRecord(&tabbed), IsOk());
}

TEST(McpSelectionRecordTest, DamagedRecordsAreCorrupt) {
  const mcp::SessionMcpSelection s = selectionOf({{0x11, "search"}, {0x33, "fetch"}});
  auto good = encodeMcpSelectionRecord(&s);
  ASSERT_THAT(good, IsOk());
  const std::size_t e = 96;
  // The offsets rely on "search" being the first name, at 96 + 72 = 168. Changing its first letter
  // to 'S' leaves a valid name, so the mismatch with the stored fingerprint is what must be
  // noticed. A count of 1025 is expected to give Corrupt here, unlike the ResourceLimit of the
  // other two decoders.
  const Mutation cases[] = {
      {"header cut short", [](PolicyRecord& r) { r.resize(95); }, Error::Corrupt},
      {"tag", [](PolicyRecord& r) { r[1] = 'x'; }, Error::Corrupt},
      {"bytes 8..15", [](PolicyRecord& r) { r[8] = 1; }, Error::Corrupt},
      {"bytes 92..95", [](PolicyRecord& r) { r[95] = 1; }, Error::Corrupt},
      {"generation 0", [](PolicyRecord& r) { r[16] = 0; }, Error::Corrupt},
      {"1025 tools", [](PolicyRecord& r) { putU32(r, 88, 1025); }, Error::Corrupt},
      {"a tool too many counted", [](PolicyRecord& r) { putU32(r, 88, 3); }, Error::Corrupt},
      {"one tool too few counted", [](PolicyRecord& r) { putU32(r, 88, 1); }, Error::Corrupt},
      {"a byte left over", [](PolicyRecord& r) { r.push_back('x'); }, Error::Corrupt},
      {"protocol 3", [e](PolicyRecord& r) { r[e + 68] = 3; }, Error::Corrupt},
      {"entry reserved byte", [e](PolicyRecord& r) { r[e + 71] = 1; }, Error::Corrupt},
      {"name length 0", [e](PolicyRecord& r) { putU32(r, e + 64, 0); }, Error::Corrupt},
      {"name past the end", [e](PolicyRecord& r) { putU32(r, e + 64, 1000); }, Error::Corrupt},
      {"zero server binding", [e](PolicyRecord& r) { std::memset(r.data() + e, 0, 32); }, Error::Corrupt},
      {"zero schema fingerprint", [e](PolicyRecord& r) { std::memset(r.data() + e + 32, 0, 32); }, Error::Corrupt},
      {"control byte in name", [e](PolicyRecord& r) { r[e + 72] = 0x02; }, Error::Corrupt},
      {"fingerprint of other tools", [e](PolicyRecord& r) { r[e + 72] = 'S'; }, Error::Corrupt},
      {"stored fingerprint", [](PolicyRecord& r) { r[56] ^= 1; }, Error::Corrupt},
      {"too large", [](PolicyRecord& r) { r.resize(kMcpRecordMaxBytes + 1); }, Error::Corrupt},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRecord damaged = *good;
    c.change(damaged);
    EXPECT_THAT(decodeMcpSelectionRecord(damaged), ErrorIs(c.want));
  }
  // One tool of one server twice, with a fingerprint that matches.
  mcp::SessionMcpSelection twice = selectionOf({{0x11, "search"}});
  auto once = encodeMcpSelectionRecord(&twice);
  ASSERT_THAT(once, IsOk());
  PolicyRecord doubled = *once;
  // Appends the single 78-byte entry again, taken from the untouched record, so source and
  // destination are different vectors.
  doubled.insert(doubled.end(), once->begin() + 96, once->end());
  putU32(doubled, 88, 2);
  twice.items.push_back(twice.items[0]);
  // The fingerprint is computed over the repeated items and stored at offset 56. Count, length and
  // fingerprint then all fit, and only a check for repeated tools can refuse the record.
  const Digest32 fp = computeSelectionFingerprint(twice.items);
  std::memcpy(doubled.data() + 56, fp.data(), 32);
  EXPECT_THAT(decodeMcpSelectionRecord(doubled), ErrorIs(Error::Corrupt));
}

// --- R6SKILL ---

constexpr std::string_view kRevision = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Takes the ids as they are, without checking length, case or repeats, so the refusal tests can
// build malformed catalogs with it.
skills::SkillCatalog catalogOf(std::vector<std::string> ids) {
  skills::SkillCatalog catalog;
  catalog.catalogRevision = std::string(kRevision);
  for (std::string& id : ids) {
    skills::SkillEntry entry;
    entry.skillId = std::move(id);
    catalog.skills.push_back(std::move(entry));
  }
  return catalog;
}

TEST(SkillPolicyRecordTest, TheRecordHoldsTheRevisionAndOneDecisionPerSkill) {
  const skills::SkillCatalog catalog = catalogOf({std::string(64, 'a'), std::string(64, '7')});
  // The policy keeps a pointer to its catalog, so the catalog must outlive it. The decisions go by
  // position: 0 for the first skill and 1 for the second.
  const skills::ResolvedSkillPolicy policy{.catalog = &catalog, .enabled = {0, 1}};
  auto record = encodeSkillPolicyRecord(&catalog, &policy);
  ASSERT_THAT(record, IsOk());
  PolicyRecord want(80 + 72 * 2, 0);
  std::memcpy(want.data(), "R6SKILL", 7);
  want[8] = 1;
  want[12] = 2;
  std::memcpy(want.data() + 16, kRevision.data(), 64);
  // The entries start at 80 and 80 + 72 = 152, with the decision 64 bytes into each. The id of
  // 'a's stays ahead of the id of '7's, so the record keeps catalog order and does not sort. The
  // first decision is 0 and needs no line of its own in the zero-filled expectation.
  std::memset(want.data() + 80, 'a', 64);
  std::memset(want.data() + 152, '7', 64);
  want[152 + 64] = 1;
  EXPECT_EQ(*record, want);

  auto decoded = decodeSkillPolicyRecord(*record);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->catalogRevision, kRevision);
  ASSERT_EQ(decoded->decisions.size(), 2u);
  EXPECT_EQ(decoded->decisions[0].skillId, std::string(64, 'a'));
  EXPECT_EQ(decoded->decisions[0].decision, 0);
  EXPECT_EQ(decoded->decisions[1].decision, 1);
}

TEST(SkillPolicyRecordTest, InconsistentBindingsAreRefused) {
  const skills::SkillCatalog catalog = catalogOf({std::string(64, 'a')});
  // Holds the same revision and skill id as `catalog`, so a policy made on it can be told apart
  // only by the catalog it points to. Equal contents are not enough for the encoder.
  const skills::SkillCatalog other = catalogOf({std::string(64, 'a')});
  skills::SkillCatalog upperRevision = catalogOf({std::string(64, 'a')});
  upperRevision.catalogRevision[63] = 'F';
  const skills::SkillCatalog upperId = catalogOf({std::string(63, 'a') + "A"});
  const skills::SkillCatalog shortId = catalogOf({std::string(63, 'a')});
  std::vector<std::string> ids;
  // 1025 is one over the limit. The ids are well formed but identical, and the expected error is
  // still the one for the count.
  for (int i = 0; i < 1025; ++i) ids.push_back(std::string(64, 'b'));
  const skills::SkillCatalog huge = catalogOf(ids);

  const skills::ResolvedSkillPolicy onCatalog{.catalog = &catalog, .enabled = {1}};
  const skills::ResolvedSkillPolicy onOther{.catalog = &other, .enabled = {1}};
  const skills::ResolvedSkillPolicy tooFew{.catalog = &catalog, .enabled = {}};
  const skills::ResolvedSkillPolicy onUpperRevision{.catalog = &upperRevision, .enabled = {1}};
  const skills::ResolvedSkillPolicy onUpperId{.catalog = &upperId, .enabled = {1}};
  const skills::ResolvedSkillPolicy onShortId{.catalog = &shortId, .enabled = {1}};
  // Parentheses matter here: they make 1025 elements of value 1, one for each skill, where braces
  // would be read as a list of two values.
  const skills::ResolvedSkillPolicy onHuge{.catalog = &huge, .enabled = std::vector<std::uint8_t>(1025, 1)};
  struct Case {
    std::string_view name;
    const skills::SkillCatalog* catalog;
    const skills::ResolvedSkillPolicy* policy;
    Error want;
  };
  const Case cases[] = {
      {"catalog without policy", &catalog, nullptr, Error::InvalidState},
      {"policy without catalog", nullptr, &onCatalog, Error::InvalidState},
      {"policy of another catalog", &catalog, &onOther, Error::InvalidState},
      {"too few decisions", &catalog, &tooFew, Error::InvalidState},
      {"upper-case revision", &upperRevision, &onUpperRevision, Error::InvalidState},
      {"upper-case skill id", &upperId, &onUpperId, Error::InvalidState},
      {"63-character skill id", &shortId, &onShortId, Error::InvalidState},
      {"1025 skills", &huge, &onHuge, Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(encodeSkillPolicyRecord(c.catalog, c.policy), ErrorIs(c.want));
  }
  // The same catalog with its own policy is accepted, which shows that the refusals above come
  // from the pairing or the single changed field and not from the common setup.
  EXPECT_THAT(encodeSkillPolicyRecord(&catalog, &onCatalog), IsOk());
}

TEST(SkillPolicyRecordTest, DamagedRecordsAreRefused) {
  const skills::SkillCatalog catalog = catalogOf({std::string(64, 'a'), std::string(64, 'b')});
  const skills::ResolvedSkillPolicy policy{.catalog = &catalog, .enabled = {1, 1}};
  auto good = encodeSkillPolicyRecord(&catalog, &policy);
  ASSERT_THAT(good, IsOk());
  const std::size_t e = 80;
  // The good record is 80 + 2 * 72 = 224 bytes. A count of 3 would need 296, so the length check
  // answers. The last row overwrites the second id, at 80 + 72 = 152, with the first one, leaving
  // two well-formed but equal skills.
  const Mutation cases[] = {
      {"header cut short", [](PolicyRecord& r) { r.resize(79); }, Error::Corrupt},
      {"tag", [](PolicyRecord& r) { r[6] = 'k'; }, Error::Corrupt},
      {"tag's zero byte", [](PolicyRecord& r) { r[7] = 1; }, Error::Corrupt},
      {"version 0", [](PolicyRecord& r) { r[8] = 0; }, Error::Corrupt},
      {"byte 10", [](PolicyRecord& r) { r[10] = 1; }, Error::Corrupt},
      {"1025 skills", [](PolicyRecord& r) { putU32(r, 12, 1025); }, Error::ResourceLimit},
      {"upper-case revision", [](PolicyRecord& r) { r[16] = 'A'; }, Error::Corrupt},
      {"length of three skills", [](PolicyRecord& r) { putU32(r, 12, 3); }, Error::Corrupt},
      {"a byte left over", [](PolicyRecord& r) { r.push_back(0); }, Error::Corrupt},
      {"upper-case skill id", [e](PolicyRecord& r) { r[e] = 'A'; }, Error::Corrupt},
      {"decision 2", [e](PolicyRecord& r) { r[e + 64] = 2; }, Error::Corrupt},
      {"reserved byte", [e](PolicyRecord& r) { r[e + 71] = 1; }, Error::Corrupt},
      {"the same skill twice", [e](PolicyRecord& r) { std::memset(r.data() + e + 72, 'a', 64); }, Error::Corrupt},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRecord damaged = *good;
    c.change(damaged);
    EXPECT_THAT(decodeSkillPolicyRecord(damaged), ErrorIs(c.want));
  }
}

// --- identities ---

TEST(PolicyIdentityTest, TheMcpToolBindingIdentityHashesItsFieldsUnderItsDomain) {
  const McpToolBindingKey key{.toolName = "search", .serverBindingId = filled(0x11), .schemaFingerprint = filled(0x22)};
  // The fixed digest pins the domain tag, the field order and the length prefix of the name.
  // Changing any of them would give tools a new identity, and grants stored with the old one would
  // no longer match it.
  EXPECT_EQ(hex(deriveMcpToolBindingId(key)), "507b23cf9616e3e8e7c56df491905e8d3672202bd8afe655fd1aa5e2edc38a39");
  McpToolBindingKey renamed = key;
  // A single letter changes only its case, so the name must be hashed byte for byte, without case
  // folding.
  renamed.toolName = "searcH";
  EXPECT_NE(deriveMcpToolBindingId(renamed), deriveMcpToolBindingId(key));
}

TEST(PolicyIdentityTest, AuthorityIssuesAreCheckedBySubsystemAndHashed) {
  const AuthorityIssue grant{.subsystem = 1, .reason = 3, .skillId = {}, .permissionRuleId = filled(0x44),
                             .serverBindingId = {}, .authorityBinding = {}, .canonicalName = "Bash"};
  auto id = deriveAuthorityIssueId(grant);
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(hex(*id), "8d57cf030c9482af6ad3a2fa7f48c198e0c2108e62c62c84ac5b417d6d1bd72a");

  // The valid forms of the other two subsystems: a skill issue has an id and no name, an MCP issue
  // has a server binding and a name. The bad cases below each start from one of these or from
  // `grant`.
  AuthorityIssue skill{};
  skill.subsystem = 0;
  skill.skillId.fill('c');
  AuthorityIssue mcpIssue{};
  mcpIssue.subsystem = 2;
  mcpIssue.serverBindingId = filled(5);
  mcpIssue.canonicalName = "search";
  EXPECT_THAT(deriveAuthorityIssueId(skill), IsOk());
  EXPECT_THAT(deriveAuthorityIssueId(mcpIssue), IsOk());

  struct Case {
    std::string_view name;
    AuthorityIssue issue;
  };
  // Takes the issue by value and returns the changed copy, so the valid issues stay untouched and
  // each bad case differs from its base in one field.
  auto with = [](AuthorityIssue issue, auto change) {
    change(issue);
    return issue;
  };
  const Case bad[] = {
      {"skill without id", with(skill, [](AuthorityIssue& i) { i.skillId = {}; })},
      {"skill with a name", with(skill, [](AuthorityIssue& i) { i.canonicalName = "x"; })},
      {"grant without rule", with(grant, [](AuthorityIssue& i) { i.permissionRuleId = {}; })},
      {"grant without name", with(grant, [](AuthorityIssue& i) { i.canonicalName = {}; })},
      {"MCP without server", with(mcpIssue, [](AuthorityIssue& i) { i.serverBindingId = {}; })},
      {"MCP without name", with(mcpIssue, [](AuthorityIssue& i) { i.canonicalName = {}; })},
      {"subsystem 3", with(mcpIssue, [](AuthorityIssue& i) { i.subsystem = 3; })},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(deriveAuthorityIssueId(c.issue), ErrorIs(Error::InvalidState));
  }
}

}  // namespace
}  // namespace engine::core
