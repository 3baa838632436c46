/*
 * Exercises the artifact store against real files in temporary directories. Tests seal a spool
 * from given bytes, publish it, and look at the returned id, the usage record and the directories
 * on disk; others plant links, odd entries or loose modes and expect a particular error. The
 * fixture holds the store root and clears the usage record before each test, because the whole
 * process shares that record. Where a test needs a blob's path, it cuts the 7-character prefix
 * from the id or uses the digest.
 */
#include "engine/tools/artifacts/artifact_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/artifacts/spool.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Uses EXPECT because ASSERT needs a void function. A failure marks the test failed but still
// returns a default-built spool, and the caller goes on.
SealedSpool sealedWith(const std::string& root, std::string_view bytes) {
  auto spool = spoolCreate(root);
  EXPECT_THAT(spool, IsOk());
  if (!spool) return {};
  EXPECT_THAT(spoolWrite(*spool, bytes), IsOk());
  auto sealed = spoolSeal(*spool);
  EXPECT_THAT(sealed, IsOk());
  return sealed ? std::move(*sealed) : SealedSpool{};
}

std::size_t entriesOf(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ArtifactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { resetStoreUsageForTesting(); }

  // Publishes the bytes and returns the artifact id ("" on failure, which fails the test).
  std::string publish(std::string_view bytes) {
    SealedSpool spool = sealedWith(root_, bytes);
    auto published = publishArtifact(spool);
    EXPECT_THAT(published, IsOk());
    return published ? published->artifactId : std::string();
  }

  std::string blobDir() const { return artifactBlobDir(root_); }

  TempDir dir_;
  // Must be declared after dir_, whose path it reads, since members are initialised in order of
  // declaration. A test may point it at another directory; publish and blobDir follow it.
  std::string root_ = dir_.path();
};

TEST_F(ArtifactStoreTest, PathTexts) {
  EXPECT_EQ(toolResultsDir("/r"), "/r/tool-results");
  EXPECT_EQ(artifactBlobDir("/r"), "/r/tool-results/sha256");
  EXPECT_EQ(toolResultSpoolDir("/r"), "/r/tool-results/spool");
  EXPECT_EQ(artifactBlobPath("/r/tool-results/sha256", "ab"), "/r/tool-results/sha256/ab.blob");
  EXPECT_EQ(allocJoinPath("a", "b"), "a/b");
}

TEST_F(ArtifactStoreTest, SameContentPublishedTwiceGivesOneBlob) {
  const std::string bytes = "0123456789";
  SealedSpool first = sealedWith(root_, bytes);
  // Sealed before the first is published, so it still has a temp file of its own when the blob
  // appears.
  SealedSpool second = sealedWith(root_, bytes);
  const std::string secondTemp = second.tempPath;

  auto a = publishArtifact(first);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->artifactId, "sha256:" + engine::support::sha256Hex(bytes));
  EXPECT_EQ(a->artifactId.size(), kArtifactIdLength);
  EXPECT_EQ(a->size, 10u);
  EXPECT_TRUE(a->captureComplete);
  EXPECT_EQ(a->summary.head, bytes);
  EXPECT_EQ(first.publishState, PublishState::Published);
  // A fresh blob directory: the scan found nothing, the new blob adds its 10 bytes.
  EXPECT_EQ(sessionArtifactBytes(root_), 10u);
  EXPECT_EQ(storeUsageSnapshot().totalBytes, 10u);

  auto b = publishArtifact(second);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->artifactId, a->artifactId);
  EXPECT_EQ(second.publishState, PublishState::Published);
  // The duplicate's temp is deleted rather than renamed. This path does not rescan, so the usage
  // total checked below stays at 10.
  EXPECT_FALSE(fs::exists(secondTemp));
  EXPECT_EQ(entriesOf(blobDir()), 1u);
  const std::string blob = blobDir() + "/" + a->digest + ".blob";
  EXPECT_EQ(TempDir::read(blob), bytes);
  EXPECT_EQ(fs::hard_link_count(blob), 1u);
  EXPECT_EQ(entriesOf(toolResultSpoolDir(root_)), 0u);
  EXPECT_EQ(sessionArtifactBytes(root_), 10u);

  TempDir other;
  EXPECT_EQ(sessionArtifactBytes(other.path()), 0u);  // the record belongs to another store
  EXPECT_THAT(publishArtifact(first), ErrorIs(Error::ArtifactSpoolClosed));
}

TEST_F(ArtifactStoreTest, QuotaCountsEveryFileOfTheBlobDirectory) {
  ASSERT_TRUE(fs::create_directories(blobDir()));
  // create_directories follows the umask, which commonly leaves group and other access;
  // checkStoreDirChain would then refuse these two levels before the quota is looked at.
  fs::permissions(toolResultsDir(root_), fs::perms::owner_all);
  fs::permissions(blobDir(), fs::perms::owner_all);
  {
    // A sparse file: its size counts, its blocks cost nothing.
    const int fd = ::open((blobDir() + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1073741800), 0);
    ::close(fd);
  }
  // 1073741824 - 1073741800 leaves room for 24 bytes, so 25 is the smallest size refused and the
  // 24 used below the largest that fits.
  SealedSpool tooBig = sealedWith(root_, std::string(25, 'b'));
  EXPECT_THAT(publishArtifact(tooBig), ErrorIs(Error::SessionQuotaExceeded));
  EXPECT_EQ(tooBig.publishState, PublishState::Sealed);
  EXPECT_TRUE(fs::exists(tooBig.tempPath));  // the caller decides what becomes of it
  // The scan's total is recorded before the quota test, and the refused 25 bytes are not in it.
  EXPECT_EQ(storeUsageSnapshot().totalBytes, 1073741800u);

  SealedSpool fits = sealedWith(root_, std::string(24, 'a'));
  ASSERT_THAT(publishArtifact(fits), IsOk());
  EXPECT_EQ(sessionArtifactBytes(root_), kArtifactQuotaBytes);
}

TEST_F(ArtifactStoreTest, UntrustedEntriesStopNewPublications) {
  const std::string existing = publish("kept");
  struct Case {
    const char* name;
    void (*plant)(const std::string& blobDir);
  };
  const Case kCases[] = {
      {"subdirectory", [](const std::string& d) { fs::create_directory(d + "/sub"); }},
      {"hard link",
       [](const std::string& d) {
         std::ofstream(d + "/one-name") << "x";
         fs::create_hard_link(d + "/one-name", d + "/second-name");
       }},
      {"symbolic link", [](const std::string& d) { fs::create_symlink("/etc/hostname", d + "/link"); }},
      // Opening a FIFO for reading would wait for a writer; the scan must not hang on it.
      {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    // Each case gets its own store, since a planted entry would make the scan fail for the next
    // case too. publish and blobDir read root_, so it is switched here and set back below.
    root_ = fresh.path();
    ASSERT_NE(publish("first"), "");
    c.plant(blobDir());
    SealedSpool spool = sealedWith(root_, "new content");
    EXPECT_THAT(publishArtifact(spool), ErrorIs(Error::ArtifactDirectoryUntrusted));
    // Content that is already stored needs no scan.
    SealedSpool again = sealedWith(root_, "first");
    EXPECT_THAT(publishArtifact(again), IsOk());
    root_ = dir_.path();
  }
  EXPECT_NE(existing, "");
}

TEST_F(ArtifactStoreTest, EditedBlobIsNeverReturned) {
  const std::string id = publish("original bytes");
  const std::string blob = blobDir() + "/" + id.substr(7) + ".blob";
  {
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    // Overwrites one byte in place, so size, inode and link count stay the same and only the hash
    // can tell.
    f.write("O", 1);
  }
  EXPECT_THAT(readArtifactRange(root_, id, 0, 100), ErrorIs(Error::ArtifactHashMismatch));
  SealedSpool again = sealedWith(root_, "original bytes");
  // Publishing the same content again neither repairs nor replaces the changed blob, and the spool
  // keeps its file.
  EXPECT_THAT(publishArtifact(again), ErrorIs(Error::ArtifactExistingMismatch));
  EXPECT_TRUE(fs::exists(again.tempPath));
}

TEST_F(ArtifactStoreTest, RangeReads) {
  const std::string bytes = "abcdefghijklmnopqrstuvwxyz";
  const std::string id = publish(bytes);
  struct Case {
    std::uint64_t offset, limit;
    std::string data;
    std::optional<std::uint64_t> next;
  };
  // The third case asks for 100 bytes where 6 remain, so the count is cut to 6; 20 + 6 reaches the
  // size of 26, so there is no next offset.
  const Case kCases[] = {
      {0, 4, "abcd", 4},
      {10, 5, "klmno", 15},
      {20, 100, "uvwxyz", std::nullopt},
      {0, 26, bytes, std::nullopt},
      {26, 1, "", std::nullopt},  // offset equal to the size: allowed, no data
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.limit);
    auto range = readArtifactRange(root_, id, c.offset, c.limit);
    ASSERT_THAT(range, IsOk());
    EXPECT_EQ(range->data, c.data);
    EXPECT_EQ(range->offset, c.offset);
    EXPECT_EQ(range->totalBytes, 26u);
    EXPECT_EQ(range->nextOffset, c.next);
  }
}

TEST_F(ArtifactStoreTest, RangeReadRefusals) {
  const std::string id = publish("0123456789");
  // Still 71 characters with the right prefix, so only the test for lower-case hex digits can
  // refuse it.
  const std::string upper = "sha256:" + engine::support::sha256Hex(std::string_view("0123456789")).substr(0, 63) + "A";
  struct Case {
    const char* name;
    std::string root, id;
    std::uint64_t offset, limit;
    Error want;
  };
  // Each entry breaks one condition, so the error shows which check refused it. The short id has
  // 70 characters, the changed prefix keeps all 71, and 11 is the first offset refused for a
  // 10-byte blob.
  const Case kCases[] = {
      {"no root", "", id, 0, 1, Error::ArtifactRootUnavailable},
      {"zero limit", root_, id, 0, 0, Error::InvalidReadLimit},
      {"upper-case hex", root_, upper, 0, 1, Error::InvalidArtifactId},
      {"short id", root_, id.substr(0, 70), 0, 1, Error::InvalidArtifactId},
      {"other prefix", root_, "sha512" + id.substr(6), 0, 1, Error::InvalidArtifactId},
      {"offset past the end", root_, id, 11, 1, Error::InvalidReadOffset},
      {"missing blob", root_, "sha256:" + std::string(64, '0'), 0, 1, Error::ArtifactNotFound},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readArtifactRange(c.root, c.id, c.offset, c.limit), ErrorIs(c.want));
  }
}

TEST_F(ArtifactStoreTest, LinkedBlobIsUnsafe) {
  const std::string id = publish("linked");
  const std::string blob = blobDir() + "/" + id.substr(7) + ".blob";
  // Raises the link count to 2; the blob opens normally and isTrustedFile refuses it.
  fs::create_hard_link(blob, dir_.file("elsewhere"));
  EXPECT_THAT(readArtifactRange(root_, id, 0, 10), ErrorIs(Error::ArtifactUnsafeFile));
  // Back to one link, so the second half tests the symbolic link alone: there the open itself
  // fails with ELOOP and leads to the same error.
  fs::remove(dir_.file("elsewhere"));
  fs::rename(blob, dir_.file("moved"));
  fs::create_symlink(dir_.file("moved"), blob);
  EXPECT_THAT(readArtifactRange(root_, id, 0, 10), ErrorIs(Error::ArtifactUnsafeFile));
}

TEST_F(ArtifactStoreTest, UnsafeStoreRootsAreRefused) {
  TempDir real;
  const std::string link = dir_.file("root-link");
  fs::create_symlink(real.path(), link);
  SealedSpool viaReal = sealedWith(real.path(), "through a link");
  // Sealed under the real path and only then pointed at the link, so the refusal comes from
  // publishArtifact and not from the spool code.
  viaReal.root = link;
  EXPECT_THAT(publishArtifact(viaReal), ErrorIs(Error::ArtifactPathSymlink));
  EXPECT_THAT(readArtifactRange(link, "sha256:" + std::string(64, 'a'), 0, 1), ErrorIs(Error::ArtifactPathSymlink));

  // A root others may write: they could swap the store's directories.
  TempDir open;
  fs::permissions(open.path(), fs::perms::all);
  EXPECT_THAT(spoolCreate(open.path()), ErrorIs(Error::ArtifactDirectoryUnsafe));
  EXPECT_FALSE(fs::exists(open.path() + "/tool-results"));

  // The store's own directories are private.
  TempDir loose;
  SealedSpool spool = sealedWith(loose.path(), "loose");
  // Mode 0750 leaves 050 under the private mask of 077. The root itself would be allowed this
  // mode.
  fs::permissions(toolResultsDir(loose.path()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THAT(publishArtifact(spool), ErrorIs(Error::ArtifactDirectoryUnsafe));

  // A root that belongs to someone else.
  std::string foreign;
  TempDir chowned;
  // Giving a directory away needs privilege, and for root "/" would be its own; an ordinary user
  // takes "/" instead. Either way the owner differs from the effective user.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(chowned.path().c_str(), 12345, 12345), 0);
    foreign = chowned.path();
  } else {
    foreign = "/";  // owned by root
  }
  EXPECT_THAT(checkStoreDirChain(foreign, artifactBlobDir(foreign)), ErrorIs(Error::ArtifactDirectoryUnsafe));
  EXPECT_THAT(readArtifactRange(foreign, "sha256:" + std::string(64, 'a'), 0, 1),
              ErrorIs(Error::ArtifactDirectoryUnsafe));
}

TEST_F(ArtifactStoreTest, RollbackRemovesOnlyTheFileItPublished) {
  SealedSpool spool = sealedWith(root_, "rollback me");
  const SpoolIdentity identity = spool.identity;
  const std::string blob = dir_.file("blob");
  // A rename keeps device and inode, so the file still matches the identity, as a blob does after
  // publishArtifact's rename.
  fs::rename(spool.tempPath, blob);

  const std::string stranger = dir_.write("stranger", "rollback me");
  EXPECT_THAT(rollbackPublishedBlob(stranger, identity), IsOk());
  EXPECT_TRUE(fs::exists(stranger));  // same bytes, other inode: not ours

  EXPECT_THAT(rollbackPublishedBlob(blob, identity), IsOk());
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_THAT(rollbackPublishedBlob(blob, identity), IsOk());  // nothing there
}

TEST_F(ArtifactStoreTest, CheckExistingBlob) {
  const std::string path = dir_.write("b.blob", "hello");
  const std::string digest = engine::support::sha256Hex(std::string_view("hello"));
  EXPECT_THAT(checkExistingBlob(dir_.file("none"), 5, digest), IsOkAndHolds(false));
  EXPECT_THAT(checkExistingBlob(path, 5, digest), IsOkAndHolds(true));
  EXPECT_THAT(checkExistingBlob(path, 6, digest), ErrorIs(Error::ArtifactExistingMismatch));
  // The size is right, so this is refused only after hashing; the case above fails on the size
  // before any byte is read.
  EXPECT_THAT(checkExistingBlob(path, 5, std::string(64, '0')), ErrorIs(Error::ArtifactExistingMismatch));
  fs::create_directory(dir_.file("dir.blob"));
  EXPECT_THAT(checkExistingBlob(dir_.file("dir.blob"), 5, digest), ErrorIs(Error::ArtifactExistingMismatch));
}

TEST_F(ArtifactStoreTest, HashesLargeFilesAcrossReadPieces) {
  std::string bytes(3 * kArtifactIoChunk + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536 of a read piece, so data
  // taken from one piece too early or late would differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const std::string id = publish(bytes);
  // Starts 3 bytes before the end of the first piece and ends 7 bytes into the third, so the range
  // crosses two boundaries: 65533 + 65546 = 131079.
  auto range = readArtifactRange(root_, id, kArtifactIoChunk - 3, kArtifactIoChunk + 10);
  ASSERT_THAT(range, IsOk());
  EXPECT_EQ(range->data, bytes.substr(kArtifactIoChunk - 3, kArtifactIoChunk + 10));
  EXPECT_EQ(range->nextOffset, 2 * kArtifactIoChunk + 7);
}

TEST_F(ArtifactStoreTest, ParallelPublicationsOfOneAndOfManyContents) {
  constexpr int kThreads = 8;
  std::vector<SealedSpool> same;
  std::vector<SealedSpool> distinct;
  for (int i = 0; i < kThreads; ++i) {
    same.push_back(sealedWith(root_, "shared content"));
    distinct.push_back(sealedWith(root_, "content " + std::to_string(i)));
  }
  // Sized in advance: each thread writes only its own two elements, i and 8 + i, so the vector
  // needs no lock. The threads join at the end of the block below, before ids is read.
  std::vector<std::string> ids(2 * kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto a = publishArtifact(same[static_cast<std::size_t>(i)]);
        auto b = publishArtifact(distinct[static_cast<std::size_t>(i)]);
        if (a) ids[static_cast<std::size_t>(i)] = a->artifactId;
        if (b) ids[static_cast<std::size_t>(kThreads + i)] = b->artifactId;
      });
    }
  }
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], ids[0]);
  for (const std::string& id : ids) EXPECT_TRUE(isArtifactId(id)) << id;
  EXPECT_EQ(entriesOf(blobDir()), 1u + kThreads);
  EXPECT_EQ(entriesOf(toolResultSpoolDir(root_)), 0u);
  // Each "content N" has 9 bytes and the shared blob 14, so the total is 14 + 72 = 86 in whatever
  // order the threads publish: the last new blob's scan counts all the others.
  EXPECT_EQ(sessionArtifactBytes(root_), fs::file_size(blobDir() + "/" + ids[0].substr(7) + ".blob") + 8u * 9u);
}

}  // namespace
}  // namespace engine::tools
