/*
 * Tests the token table and the cleanup retry table through their public functions, on tables
 * local to each test. Token tests issue through a real, fault-injecting or scripted random source,
 * then look tokens up, revoke them or take them by batch, and count the records in use to show
 * that a refusal left nothing. The scripted sources make collisions repeatable, which real random
 * bytes would not. The retry test edits staging entries by hand to decide which records are still
 * pending.
 */
#include "app/attachments/tokens.h"

#include <cctype>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace app::attachments {
namespace {

// The array has no terminator, so the length is passed explicitly.
std::string text(const std::array<char, kTokenLength>& t) { return std::string(t.data(), t.size()); }

// Besides the form of the token, this checks that lookup is exact and that revoking needs the same
// generation and window as issuing.
TEST(AttachmentTokens, IssuesFortyEightHexCharactersPerEntry) {
  AttachmentTokenTable table{};
  FaultingIo io(posixStoreIo());
  const std::uint64_t ids[] = {4, 9};
  IssuedToken out[2];
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, ids, io.io(), out).has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].entryId, ids[i]);
    for (const char c : out[i].token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    const auto found = findStagedAttachmentByToken(table, text(out[i].token));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(table[*found].entryId, ids[i]);
    EXPECT_EQ(table[*found].generation, 3u);
    EXPECT_EQ(table[*found].windowId, 5u);
  }
  EXPECT_NE(out[0].token, out[1].token);

  const std::string token = text(out[0].token);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One character short, one too long, and the right length in the wrong case. A token made only
  // of digits has no upper-case form and would be found, so the empty string takes its place.
  const std::string lookups[] = {token.substr(0, 47), token + "0", upper == token ? std::string() : upper};
  for (const auto& t : lookups) EXPECT_FALSE(findStagedAttachmentByToken(table, t).has_value()) << t;

  // Another window cannot revoke it, nor a later connection of its window; its own connection
  // can, once.
  EXPECT_FALSE(revokeAttachmentToken(table, token, 3, 6).has_value());
  EXPECT_FALSE(revokeAttachmentToken(table, token, 4, 5).has_value());
  EXPECT_TRUE(findStagedAttachmentByToken(table, token).has_value());
  // The first revoke returns entry id 4 and clears the record, so the repeat below finds nothing.
  EXPECT_EQ(revokeAttachmentToken(table, token, 3, 5).value(), 4u);
  EXPECT_FALSE(revokeAttachmentToken(table, token, 3, 5).has_value());
}

// Each case starts from an empty table, so a record in use afterwards can only come from the
// refused call.
TEST(AttachmentTokens, RefusalsLeaveNoTokenBehind) {
  FaultingIo io(posixStoreIo());
  const std::uint64_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The zero comes second so that a record for id 1 is already stored and has to be undone.
  const std::uint64_t withZero[] = {1, 0};
  const std::uint64_t two[] = {1, 2};
  // Room for nine, so the nine-id case is refused for the table's eight records and not for a
  // short output.
  IssuedToken out[9];
  struct Case {
    std::uint64_t generation, window;
    std::span<const std::uint64_t> ids;
    int failRandomAt;
    Error error;
  };
  const Case cases[] = {
      {0, 5, two, 0, Error::InvalidAuthority},  {3, 0, two, 0, Error::InvalidAuthority},
      {3, 5, nine, 0, Error::Capacity},         {3, 5, withZero, 0, Error::InvalidAuthority},
      {3, 5, two, 2, Error::InvalidAuthority},
  };
  for (const auto& c : cases) {
    AttachmentTokenTable table{};
    io.disarm();
    // A failRandomAt of 0 leaves the source without a fault.
    if (c.failRandomAt > 0) io.arm(IoOp::randomBytes, static_cast<std::uint32_t>(c.failRandomAt));
    EXPECT_EQ(issueAttachmentToken(table, c.generation, c.window, c.ids, io.io(), out).error(), c.error);
    for (const auto& r : table) EXPECT_FALSE(r.inUse);
  }
  // With seven records taken only one more can be issued.
  AttachmentTokenTable table{};
  io.disarm();
  const std::uint64_t seven[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, seven, io.io(), out).has_value());
  // Two ids against one free record are refused as a whole; the single id that follows succeeds,
  // which shows the refusal did not use up the last place.
  const std::uint64_t more[] = {8, 9};
  EXPECT_EQ(issueAttachmentToken(table, 3, 5, more, io.io(), out).error(), Error::Capacity);
  EXPECT_TRUE(issueAttachmentToken(table, 3, 5, std::span(more, 1), io.io(), out).has_value());
}

// A random source that always answers the same bytes: every draw collides after the first.
PlatformError sameBytes(void*, void* out, std::size_t length) {
  // Every token from this source is "5a" repeated 24 times.
  std::memset(out, 0x5a, length);
  return PlatformError::Success;
}

TEST(AttachmentTokens, SixteenCollidingDrawsAreCapacity) {
  ui::IoOperations base = *posixStoreIo().operations;
  IoOperations ops{};
  // Only the base part is copied from the real operations; the members IoOperations adds keep
  // their defaults, and randomBytes is then replaced.
  static_cast<ui::IoOperations&>(ops) = base;
  ops.randomBytes = sameBytes;
  AttachmentTokenTable table{};
  IssuedToken out[2];
  const std::uint64_t one[] = {1};
  // The table is empty, so the first draw is unique and this call succeeds; the next call can only
  // draw the same text again.
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, one, IoInterface{nullptr, &ops}, out).has_value());
  const std::uint64_t two[] = {2, 3};
  EXPECT_EQ(issueAttachmentToken(table, 3, 5, std::span(two, 1), IoInterface{nullptr, &ops}, out).error(),
            Error::Capacity);
  std::size_t used = 0;
  for (const auto& r : table) used += r.inUse ? 1 : 0;
  // The one record is that of the first call; the refused call added none.
  EXPECT_EQ(used, 1u);
}

// A random source that answers a fixed byte pattern for its first `repeats` draws and another
// after them; it counts its draws.
struct ScriptedRandom {
  // Calls since the last reset. It is compared with repeats before it is incremented, so repeats =
  // 15 makes draws 0 to 14 the fixed pattern and draw 15 the other one.
  int draws = 0;
  int repeats = 0;
  static PlatformError draw(void* context, void* out, std::size_t length) {
    auto& self = *static_cast<ScriptedRandom*>(context);
    auto* bytes = static_cast<std::uint8_t*>(out);
    // For 24 bytes the first pattern runs from 0x1e to 0x35 and the second from 0xc0 to 0xd7, so
    // the two tokens differ.
    for (std::size_t i = 0; i < length; ++i)
      bytes[i] = self.draws < self.repeats ? static_cast<std::uint8_t>(0x1e + i) : static_cast<std::uint8_t>(0xc0 | i);
    ++self.draws;
    return PlatformError::Success;
  }
};

TEST(AttachmentTokens, EachByteIsWrittenHighNibbleFirstAndACollisionIsDrawnAgainUpToSixteenTimes) {
  ui::IoOperations base = *posixStoreIo().operations;
  IoOperations ops{};
  static_cast<ui::IoOperations&>(ops) = base;
  ops.randomBytes = ScriptedRandom::draw;
  ScriptedRandom random;
  // Large enough that the first issue is sure to get the repeating pattern; the table is empty, so
  // it takes a single draw.
  random.repeats = 1000;
  const IoInterface io{&random, &ops};
  AttachmentTokenTable table{};
  IssuedToken out[1];
  const std::uint64_t one[] = {1};
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, one, io, out).has_value());
  // With the nibbles swapped, the text would begin with "e1" instead of "1e".
  EXPECT_EQ(text(out[0].token), "1e1f202122232425262728292a2b2c2d2e2f303132333435");
  // Fifteen draws collide with it and the sixteenth is new: the token is issued.
  random.draws = 0;
  random.repeats = 15;
  const std::uint64_t two[] = {2};
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, two, io, out).has_value());
  EXPECT_EQ(random.draws, 16);
  EXPECT_EQ(text(out[0].token), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7");
  // Sixteen draws collide: Capacity, without a seventeenth draw.
  random.draws = 0;
  random.repeats = 16;
  const std::uint64_t three[] = {3};
  // The token of the first issue is still in the table, so all sixteen draws match it.
  EXPECT_EQ(issueAttachmentToken(table, 3, 5, three, io, out).error(), Error::Capacity);
  EXPECT_EQ(random.draws, 16);
  std::size_t used = 0;
  for (const auto& r : table) used += r.inUse ? 1 : 0;
  // Records 1 and 2 remain; the refused id 3 has none.
  EXPECT_EQ(used, 2u);
}

// Ids 1 and 2 are bound to batch 7 while id 3 stays unbound, so taking the batch must leave the
// third token usable.
TEST(AttachmentTokens, BatchTokensAreTakenPerConnectionAndBatch) {
  AttachmentTokenTable table{};
  FaultingIo io(posixStoreIo());
  IssuedToken out[3];
  const std::uint64_t ids[] = {1, 2, 3};
  ASSERT_TRUE(issueAttachmentToken(table, 3, 5, ids, io.io(), out).has_value());
  const std::uint64_t first[] = {1, 2};
  bindTokensToBatch(table, first, 7);
  std::uint64_t taken[kTokenRecords];
  // A wrong window and then a wrong batch take nothing and clear nothing, since the matching call
  // after them still gets both ids.
  EXPECT_EQ(takeBatchTokens(table, 3, 6, 7, taken), 0u);
  EXPECT_EQ(takeBatchTokens(table, 3, 5, 8, taken), 0u);
  ASSERT_EQ(takeBatchTokens(table, 3, 5, 7, taken), 2u);
  EXPECT_EQ(taken[0], 1u);
  EXPECT_EQ(taken[1], 2u);
  EXPECT_TRUE(findStagedAttachmentByToken(table, text(out[2].token)).has_value());
  EXPECT_FALSE(findStagedAttachmentByToken(table, text(out[0].token)).has_value());
}

}  // namespace
}  // namespace app::attachments

namespace app::attachments {
namespace {

TEST(CleanupRetries, StayWhileTheirFileIsPendingAndAreNeverStoredTwice) {
  StagingTable table;
  // Entry 0 can be matched by its batch key 4 and entry 1 by its entry id 9, one for each way a
  // retry record names its target.
  table.entries[0].inUse = true;
  table.entries[0].state = EntryState::cleanupPending;
  table.entries[0].batchKey = 4;
  table.entries[1].inUse = true;
  table.entries[1].state = EntryState::cleanupPending;
  table.entries[1].entryId = 9;
  CleanupRetryTable retries{};
  // The fields are generation, window, batch id, batch key and its flag, entry id and its flag,
  // then inUse. That last one is left false because storing sets it.
  const CleanupRetryRecord byKey{1, 2, 3, 4, true, 0, false, false};
  const CleanupRetryRecord byEntry{1, 2, 5, 0, false, 9, true, false};
  recordCleanupRetry(retries, table, byKey);
  recordCleanupRetry(retries, table, byKey);
  recordCleanupRetry(retries, table, byEntry);
  std::size_t used = 0;
  for (const auto& r : retries) used += r.inUse ? 1 : 0;
  // Three calls but two records: the second byKey equals the stored one.
  EXPECT_EQ(used, 2u);
  EXPECT_TRUE(sweepCleanupRetries(retries, table, 1, 2, 3));
  EXPECT_TRUE(sweepCleanupRetries(retries, table, 1, 2, 5));
  EXPECT_FALSE(sweepCleanupRetries(retries, table, 1, 3, 3));  // another window's batch
  // The batch's file is gone: its record goes at the next sweep, the other stays.
  table.entries[0] = StagedAttachmentEntry{};
  // This sweep clears the record of batch 3 and reports no failure; the record for entry 9 belongs
  // to batch 5 and is kept.
  EXPECT_FALSE(sweepCleanupRetries(retries, table, 1, 2, 3));
  EXPECT_TRUE(sweepCleanupRetries(retries, table, 1, 2, 5));
  used = 0;
  for (const auto& r : retries) used += r.inUse ? 1 : 0;
  EXPECT_EQ(used, 1u);
  // With every place held by a pending file a new record is dropped.
  for (std::uint64_t b = 10; b < 20; ++b) recordCleanupRetry(retries, table, {1, 2, b, 0, false, 9, true, false});
  used = 0;
  for (const auto& r : retries) used += r.inUse ? 1 : 0;
  // The record of batch 5 already holds one place, so batches 10 to 16 fill the other seven and 17
  // to 19 are dropped.
  EXPECT_EQ(used, kTokenRecords);
  // Once those files are gone, storing sweeps their records and takes a place.
  table.entries[1] = StagedAttachmentEntry{};
  table.entries[0].inUse = true;
  table.entries[0].state = EntryState::cleanupPending;
  table.entries[0].batchKey = 4;
  // All eight stored records name entry 9, which is no longer pending, so storing clears them and
  // byKey takes the first place.
  recordCleanupRetry(retries, table, byKey);
  used = 0;
  for (const auto& r : retries) used += r.inUse ? 1 : 0;
  EXPECT_EQ(used, 1u);
  EXPECT_TRUE(sweepCleanupRetries(retries, table, 1, 2, 3));
}

}  // namespace
}  // namespace app::attachments
