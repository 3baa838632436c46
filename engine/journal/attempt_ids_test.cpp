/*
 * Checks the attempt id against a second construction of its bytes, then drives the tracker
 * through starts and retries. Recorder stands behind both callbacks: it keeps the records and
 * notices the tracker sends, and its accept flag decides the sink's answer. The tracker tests
 * begin from the same values, turn 3 and a maximum of 4, and mix calls in their proper order with
 * calls that must be refused.
 */
#include "engine/journal/attempt_ids.h"

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"

namespace engine::journal {
namespace {

// With this 24-character actor and the 64-character digest the hashed message is 176 bytes, so the
// derivation builds it in its 256-byte stack buffer.
const std::string kActor = "00112233445566778899aabb";
const std::string kRequest(64, '5');

// The derivation written out: each field preceded by its length as 8 little-endian bytes.
std::string expectedId(std::uint32_t turn, std::uint32_t generation, std::uint32_t attempt) {
  std::string bytes;
  auto field = [&](std::string_view f) {
    std::uint64_t n = f.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    bytes.append(f);
  };
  // Integers are length-prefixed fields too: 3 becomes the length 4 in eight bytes, then 03 00 00
  // 00.
  auto word = [&](std::uint32_t v) {
    std::string w(4, '\0');
    for (int i = 0; i < 4; ++i) w[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    field(w);
  };
  field("quarniks-provider-attempt-v1");
  field(kActor);
  field(kRequest);
  word(turn);
  word(generation);
  word(attempt);
  const auto d = platform::crypto::sha256(std::string_view(bytes));
  return platform::crypto::toHex(d);
}

TEST(AttemptIds, DerivationHashesLengthPrefixedFieldsAndEveryInputCounts) {
  const std::string id = deriveProviderAttemptId(kActor, kRequest, 3, 0, 1);
  EXPECT_EQ(id, expectedId(3, 0, 1));
  // The same thread's hasher is used again, so equality also shows that the first derivation left
  // nothing behind in it.
  EXPECT_EQ(id, deriveProviderAttemptId(kActor, kRequest, 3, 0, 1));
  // From here each line changes a single input.
  EXPECT_NE(id, deriveProviderAttemptId("10112233445566778899aabb", kRequest, 3, 0, 1));
  EXPECT_NE(id, deriveProviderAttemptId(kActor, std::string(64, '6'), 3, 0, 1));
  EXPECT_NE(id, deriveProviderAttemptId(kActor, kRequest, 4, 0, 1));
  EXPECT_NE(id, deriveProviderAttemptId(kActor, kRequest, 3, 1, 1));
  EXPECT_NE(id, deriveProviderAttemptId(kActor, kRequest, 3, 0, 2));
}

struct Recorder {
  std::vector<ProviderAttemptRecord> records;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> retries;
  bool accept = true;
};

// The callbacks hold a reference to the Recorder, so it must outlive the tracker. A record is
// stored before the answer is given, so a refused one is kept as well.
ProviderAttemptTracker trackerFor(Recorder& r, bool enabled) {
  ProviderAttemptTracker t;
  t.enabled = enabled;
  t.logicalTurn = 3;
  t.maxAttempts = 4;
  t.actorId = kActor;
  t.requestSha256 = kRequest;
  t.journalSink = [&r](const ProviderAttemptRecord& record) {
    r.records.push_back(record);
    return r.accept;
  };
  t.statusReporter = [&r](std::uint32_t a, std::uint32_t m, std::uint64_t d) { r.retries.emplace_back(a, m, d); };
  return t;
}

TEST(AttemptIds, TrackerOpensAndClosesAttemptsInTurn) {
  Recorder r;
  auto t = trackerFor(r, true);
  EXPECT_FALSE(reportAttemptRetry(t, 1, 4, 100));  // nothing open yet
  ASSERT_TRUE(reportAttemptStarted(t, 1, 4));
  EXPECT_FALSE(reportAttemptStarted(t, 2, 4));  // 1 is still open
  EXPECT_FALSE(reportAttemptRetry(t, 2, 4, 100));  // 2 is not the open one
  ASSERT_TRUE(reportAttemptRetry(t, 1, 4, 250));
  // The refused calls returned before reaching the sink, so only the start and the retry left a
  // record.
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].phase, ProviderAttemptPhase::Started);
  EXPECT_EQ(r.records[0].attemptId, expectedId(3, 0, 1));
  EXPECT_EQ(r.records[0].physicalAttempt, 1u);
  EXPECT_EQ(r.records[0].maxAttempts, 4u);
  EXPECT_EQ(r.records[1].phase, ProviderAttemptPhase::Finished);
  EXPECT_EQ(r.records[1].attemptId, r.records[0].attemptId);
  EXPECT_EQ(r.records[1].outcome, ProviderAttemptOutcome::ApiError);
  EXPECT_FALSE(r.records[1].metering.has_value());
  EXPECT_THAT(r.retries, ::testing::ElementsAre(std::make_tuple(1u, 4u, 250u)));

  // After a recovery the turn's next request uses generation 1.
  t.contextGeneration = 1;
  ASSERT_TRUE(reportAttemptStarted(t, 2, 4));
  EXPECT_EQ(r.records.back().attemptId, expectedId(3, 1, 2));
}

TEST(AttemptIds, BoundsOnAttemptsAndMaximum) {
  Recorder r;
  auto t = trackerFor(r, true);
  EXPECT_FALSE(reportAttemptStarted(t, 0, 4));
  // A maximum of zero is refused before it is stored, so the tracker's own is still 4 for the next
  // lines.
  EXPECT_FALSE(reportAttemptStarted(t, 1, 0));
  EXPECT_FALSE(reportAttemptStarted(t, 1, 5));  // above the tracker's maximum
  EXPECT_FALSE(reportAttemptStarted(t, 5, 4));
  // The maximum only comes down.
  ASSERT_TRUE(reportAttemptStarted(t, 1, 3));
  EXPECT_EQ(t.maxAttempts, 3u);
  // Closes attempt 1; while it stayed open, the start of attempt 2 would be refused.
  ASSERT_TRUE(reportAttemptRetry(t, 1, 3, 0));
  ASSERT_TRUE(reportAttemptStarted(t, 2, 3));
  ASSERT_TRUE(reportAttemptRetry(t, 2, 3, 0));
  ASSERT_TRUE(reportAttemptStarted(t, 3, 3));
  // The last attempt is finished by the turn loop, never by a retry.
  EXPECT_FALSE(reportAttemptRetry(t, 3, 3, 0));
}

TEST(AttemptIds, RefusedRecordsAndADisabledJournal) {
  Recorder refusing;
  refusing.accept = false;
  auto t = trackerFor(refusing, true);
  // The sink is asked before the attempt is opened, so its refusal leaves nothing to close.
  EXPECT_FALSE(reportAttemptStarted(t, 1, 4));
  EXPECT_EQ(t.openAttempt, 0u);  // left closed

  Recorder quiet;
  auto off = trackerFor(quiet, false);
  // With journalling off the sink is not called, although one is set.
  ASSERT_TRUE(reportAttemptStarted(off, 1, 4));
  EXPECT_FALSE(reportAttemptStarted(off, 2, 4));  // bookkeeping still kept
  ASSERT_TRUE(reportAttemptRetry(off, 1, 4, 40));
  EXPECT_TRUE(quiet.records.empty());
  EXPECT_EQ(quiet.retries.size(), 1u);  // retry notices still go out
}

}  // namespace
}  // namespace engine::journal
