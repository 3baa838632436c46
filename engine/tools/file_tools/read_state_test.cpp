/*
 * Exercises the map on its own, the streamed hash against the one-shot digest, and the freshness
 * check on real files in a temporary directory. The freshness cases pin a file's modification
 * time, record it, then alter time or bytes to show which comparison decides. No map or directory
 * is shared between tests, so their order does not matter.
 */
#include "engine/tools/file_tools/read_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/support/file_io.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/file_tools/mtime_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;
using file_testing::setMtime;

// Records the file as Read does: whole seconds of its status, its size and its hash.
void recordAsRead(ReadStateMap& map, const std::string& path) {
  struct stat st {};
  // A failed ASSERT leaves just this helper, so the calling test goes on without a record.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  map.recordFileRead(path, wholeSecondMtimeNs(st.st_mtim.tv_sec),
                     static_cast<std::uint64_t>(st.st_size), hashFileContent(path));
}

TEST(ReadStateMapTest, RecordUpdatesAndKeepsTheHintFlag) {
  ReadStateMap map;
  EXPECT_FALSE(map.lookupFileReadRecord("/a").has_value());
  EXPECT_FALSE(map.largeFileHintShown("/a"));
  map.markLargeFileHintShown("/a");  // no record: nothing happens
  EXPECT_EQ(map.size(), 0u);

  map.recordFileRead("/a", 5, 10, 77);
  map.markLargeFileHintShown("/a");
  // All three values differ from the first call, so a field left over would show; the zero
  // replaces hash 77.
  map.recordFileRead("/a", 6, 11, 0);
  const auto record = map.lookupFileReadRecord("/a");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->mtimeNs, Int128{6});
  EXPECT_EQ(record->size, 11u);
  EXPECT_EQ(record->contentHash, 0u);
  EXPECT_TRUE(record->hintShown);
  EXPECT_GT(record->recordedAtNs, Int128{0});
  // Keys are exact bytes.
  EXPECT_FALSE(map.lookupFileReadRecord("/A").has_value());
}

TEST(ReadStateMapTest, AbsentMapRecordsNothing) {
  recordFileRead(nullptr, "/a", 1, 1, 1);
  EXPECT_FALSE(lookupFileReadRecord(nullptr, "/a").has_value());
  EXPECT_FALSE(largeFileHintShown(nullptr, "/a"));
  // Passes even under the FileNotFound policy, because without a map the path's status does not
  // matter.
  EXPECT_THAT(checkFileFreshness(nullptr, "/nowhere", MissingFile::FileNotFound), IsOk());
}

TEST(ReadStateMapTest, ConcurrentRecordsAllLand) {
  ReadStateMap map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      // The thread number times 1000 keeps the key ranges apart (thread 3 writes /f3000 to
      // /f3199), so a lost insert lowers the final count.
      for (int i = 0; i < 200; ++i) map.recordFileRead("/f" + std::to_string(t * 1000 + i), i, 1, 1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), 800u);
}

TEST(HashFileContentTest, StreamedDigestEqualsOneShot) {
  TempDir dir;
  std::string bytes;
  // 50,000 bytes make three full 16 KiB pieces and one of 848, so the digest must carry over piece
  // boundaries.
  for (int i = 0; i < 50000; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
  const std::string path = dir.write("big.txt", bytes);
  EXPECT_EQ(hashFileContent(path), platform::hash::wyhash(bytes));
  EXPECT_EQ(hashFileContent(dir.write("empty", "")), platform::hash::wyhash(""));
  EXPECT_EQ(hashFileContent(dir.file("missing")), 0u);
  EXPECT_EQ(hashFileContent(std::string(98303, 'a')), 0u);
}

TEST(FreshnessTest, MissingFileFollowsTheCallersPolicy) {
  TempDir dir;
  ReadStateMap map;
  // The map has no record of this path, yet the answer is not NotRead: a missing file is settled
  // first.
  EXPECT_THAT(checkFileFreshness(&map, dir.file("new"), MissingFile::Passes), IsOk());
  EXPECT_THAT(checkFileFreshness(&map, dir.file("new"), MissingFile::FileNotFound),
              ErrorIs(Error::FileNotFound));
  // Passes excuses a missing file, not a status that fails for another reason.
  EXPECT_THAT(checkFileFreshness(&map, "/" + std::string(98400, 'a'), MissingFile::Passes),
              ErrorIs(Error::PathTooLong));
}

TEST(FreshnessTest, UnreadFileIsRefused) {
  TempDir dir;
  ReadStateMap map;
  const std::string path = dir.write("a.txt", "one\n");
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), ErrorIs(Error::NotRead));
}

TEST(FreshnessTest, TimeOnlyChangePassesByHashAndContentChangeIsStale) {
  TempDir dir;
  ReadStateMap map;
  const std::string path = dir.write("a.txt", "one\ntwo\n");
  // The quarter second is lost in the record, so the times differ by 250,000,000 ns.
  setMtime(path, 1700000000, 250000000);
  recordAsRead(map, path);
  // The record holds whole seconds, the file a fraction: the hash decides.
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), IsOk());
  setMtime(path, 1700000500, 0);
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), IsOk());
  // Same length, one letter changed: the size cannot give the edit away.
  dir.write("a.txt", "one\ntwO\n");
  // Must follow the write, which sets a new time itself.
  setMtime(path, 1700000000, 0);
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::FileNotFound), IsOk())
      << "an exact time match passes without hashing";
  setMtime(path, 1700000600, 0);
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), ErrorIs(Error::StaleFile));
}

TEST(FreshnessTest, RecordWithoutHashPassesOnlyOnExactTime) {
  TempDir dir;
  ReadStateMap map;
  const std::string path = dir.write("a.txt", "same");
  setMtime(path, 1700000000, 0);
  map.recordFileRead(path, wholeSecondMtimeNs(1700000000), 4, 0);
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), IsOk());
  // The bytes are unchanged, but a zero hash rules out the content comparison, so one second is
  // enough to refuse.
  setMtime(path, 1700000001, 0);
  EXPECT_THAT(checkFileFreshness(&map, path, MissingFile::Passes), ErrorIs(Error::StaleFile));
}

}  // namespace
}  // namespace engine::tools
