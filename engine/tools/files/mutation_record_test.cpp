/*
 * Checks the limits of the mutation cache and the way a change report picks its kind and status.
 * The cache tests store pairs and read them back through find and size, so they see which keys
 * survive, with which texts and which sequence. The report tests start from plain flags, then name
 * a kind and status, and finally build reports from a diff result to tell an empty diff from a
 * failed one.
 */
#include "engine/tools/files/mutation_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/tools/files/line_diff.h"

namespace engine::tools {
namespace {

std::string keyOf(int i) { return "toolu_" + std::to_string(i); }

TEST(RecentMutationCache, StoresTextsUpToOneMebibyte) {
  RecentMutationCache cache;
  // The cache refuses only sizes greater than the limit, so 1048576 bytes are stored and 1048577
  // are not.
  const std::string atLimit(RecentMutationCache::kMaxTextBytes, 'a');
  const std::string pastLimit(RecentMutationCache::kMaxTextBytes + 1, 'b');

  cache.recordRecentMutation("k1", "", atLimit);
  auto stored = cache.find("k1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->before, "");
  EXPECT_EQ(stored->after.size(), atLimit.size());

  // One oversized side is enough to refuse the pair: here it is the before text, in the next call
  // the after text.
  cache.recordRecentMutation("k2", pastLimit, "x");
  cache.recordRecentMutation("k3", "x", pastLimit);
  // An oversized text under a present key leaves its pair untouched.
  cache.recordRecentMutation("k1", "x", pastLimit);
  cache.recordRecentMutation("", "x", "y");
  // Only k1 was stored. The refused calls return before they touch the map.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("k1")->after.size(), atLimit.size());
  EXPECT_FALSE(cache.find("k2").has_value());
  EXPECT_FALSE(cache.find("").has_value());
}

TEST(RecentMutationCache, SeventeenthKeyEvictsTheOldest) {
  RecentMutationCache cache;
  // The keys 0 to 16 take the sequences 0 to 16. When key 16 arrives the map already holds 16
  // entries, and key 0 has the lowest sequence.
  for (int i = 0; i < 17; ++i) cache.recordRecentMutation(keyOf(i), "before", "after");
  EXPECT_EQ(cache.size(), RecentMutationCache::kMaxEntries);
  EXPECT_FALSE(cache.find(keyOf(0)).has_value());
  for (int i = 1; i < 17; ++i) EXPECT_TRUE(cache.find(keyOf(i)).has_value()) << i;
}

TEST(RecentMutationCache, PresentKeyIsReplacedWithoutEviction) {
  RecentMutationCache cache;
  for (int i = 0; i < 16; ++i) cache.recordRecentMutation(keyOf(i), "old", "old");
  cache.recordRecentMutation(keyOf(0), "b2", "a2");
  EXPECT_EQ(cache.size(), 16u);
  auto replaced = cache.find(keyOf(0));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->before, "b2");
  EXPECT_EQ(replaced->after, "a2");
  // The sixteen inserts used the sequences 0 to 15, so the replacement is stored with 16.
  EXPECT_EQ(replaced->sequence, 16u);
  // Key 0 is now the newest, so the next new key evicts key 1.
  cache.recordRecentMutation("new", "b", "a");
  EXPECT_TRUE(cache.find(keyOf(0)).has_value());
  EXPECT_FALSE(cache.find(keyOf(1)).has_value());
}

TEST(RecentMutationCache, ParallelWritersKeepTheBound) {
  RecentMutationCache cache;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&cache, t] {
      // The factor 1000 keeps the threads' keys apart (0 to 199, 1000 to 1199, up to 7199). All
      // 1600 keys are distinct, so no call is a replacement and the map must evict under
      // contention.
      for (int i = 0; i < 200; ++i) cache.recordRecentMutation(keyOf(t * 1000 + i), "b", "a");
    });
  }
  // The writers hold a reference to the local cache, so they must be joined before it goes out of
  // scope.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(cache.size(), 16u);
}

TEST(RecentMutationCache, FreeFormIgnoresAnAbsentCache) {
  recordRecentMutation(nullptr, "k", "b", "a");
  RecentMutationCache cache;
  recordRecentMutation(&cache, "k", "b", "a");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FileChangeReport, KindAndStatusFromFlagsUnlessNamed) {
  FileChangeReport report;
  EXPECT_EQ(reportedKind(report), FileChangeKind::Created);
  EXPECT_EQ(reportedStatus(report), FileChangeStatus::Applied);
  report.existedBefore = true;
  report.unchanged = true;
  EXPECT_EQ(reportedKind(report), FileChangeKind::Modified);
  EXPECT_EQ(reportedStatus(report), FileChangeStatus::NoChange);
  // The flags still say Modified and NoChange; a named kind and status win over them.
  report.kind = FileChangeKind::Deleted;
  report.status = FileChangeStatus::Rejected;
  EXPECT_EQ(reportedKind(report), FileChangeKind::Deleted);
  EXPECT_EQ(reportedStatus(report), FileChangeStatus::Rejected);
}

// The report a file tool builds from its diff step, as the file tools fill it.
FileChangeReport reportFor(std::string_view path, std::string_view before, std::string_view after,
                           const std::expected<std::string, Error>& diff) {
  FileChangeReport report;
  report.path = path;
  report.beforeBytes = before.size();
  report.afterBytes = after.size();
  report.existedBefore = true;
  report.unchanged = before == after;
  // The report only views the string inside diff, so the caller must keep that object alive as
  // long as it reads the report.
  if (diff) report.unifiedDiff = std::string_view(*diff);
  report.hasDiff = diff.has_value();
  return report;
}

TEST(FileChangeReport, UnchangedWriteHasAnEmptyDiff) {
  const std::string text = "same\n";
  auto diff = computeLineDiff(text, text);
  ASSERT_TRUE(diff.has_value());
  const auto rendered = writeUnifiedDiff("a.txt", *diff);
  const FileChangeReport report = reportFor("a.txt", text, text, rendered);
  EXPECT_TRUE(report.unchanged);
  EXPECT_TRUE(report.hasDiff);
  ASSERT_TRUE(report.unifiedDiff.has_value());
  EXPECT_TRUE(report.unifiedDiff->empty());
}

TEST(FileChangeReport, FailedDiffStepHasNoDiff) {
  const std::expected<std::string, Error> failed = std::unexpected(Error::OutOfMemory);
  const FileChangeReport report = reportFor("a.txt", "a\n", "b\n", failed);
  EXPECT_FALSE(report.hasDiff);
  EXPECT_FALSE(report.unifiedDiff.has_value());
  EXPECT_FALSE(report.unchanged);
}

}  // namespace
}  // namespace engine::tools
