/*
 * Runs the spool functions against real files in a temporary store root and checks both the
 * records and what is left on disk. The tests follow a spool's life: creation, writes up to the
 * cap, sealing, and cleanup by destructors or release functions. One case also publishes a
 * capture, to show that cleanup spares the resulting blob. Paths are copied out early throughout,
 * because sealing, discarding and releasing empty the records that hold them.
 */
#include "engine/tools/artifacts/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The letter depends on the position, so a head or tail cut one byte off does not match; a single
// repeated character would hide that. numbered(28) ends in "zab".
std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A directory not created yet counts as 0, since directory_iterator would throw on it.
std::size_t spoolFiles(const std::string& root) {
  const fs::path dir = toolResultSpoolDir(root);
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class SpoolTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, whose initializer reads its path.
  TempDir dir_;
  std::string root_ = dir_.path();
};

TEST_F(SpoolTest, CreatesAPrivateExclusiveFileWithARandomName) {
  auto spool = spoolCreate(root_);
  ASSERT_THAT(spool, IsOk());
  const std::string name = fs::path(spool->tempPath).filename();
  EXPECT_THAT(name, ::testing::MatchesRegex("stream-[0-9a-f]{32}\\.tmp"));
  EXPECT_EQ(fs::path(spool->tempPath).parent_path(), fs::path(root_ + "/tool-results/spool"));
  struct stat st {};
  ASSERT_EQ(::stat(spool->tempPath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/tool-results/spool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(::fcntl(spool->fd, F_GETFD) & FD_CLOEXEC, 0);
  // Created while the first spool is still open, so both names exist side by side.
  auto other = spoolCreate(root_);
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(other->tempPath, spool->tempPath);
}

TEST_F(SpoolTest, KeepsHeadTailTotalAndDigest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    // Half-open ranges: the end offset is not included.
    std::size_t headFrom, headTo, tailFrom, tailTo;  // ranges of the whole stream
  };
  // The cases cover both branches of updateTail. For 1000 then 100, the total of 1,100 is below
  // the head limit, so the head is everything, and the tail starts at 1100 - 384 = 716. The 2,000
  // bytes at once replace the tail directly, from 1616. In the small pieces, the fourth write is
  // the first to trim: 300 bytes are held, 284 are kept. The empty write must change nothing.
  const Case kCases[] = {
      {"abc-like", {3}, 0, 3, 0, 3},
      {"1000 then 100", {1000, 100}, 0, 1100, 716, 1100},
      {"2000 at once", {2000}, 0, 1152, 1616, 2000},
      {"small pieces", {100, 100, 100, 100, 100}, 0, 500, 116, 500},
      {"empty write", {0, 5}, 0, 5, 0, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (std::size_t w : c.writes) total += w;
    const std::string all = numbered(total);
    auto spool = spoolCreate(root_);
    ASSERT_THAT(spool, IsOk());
    std::size_t at = 0;
    for (std::size_t w : c.writes) {
      ASSERT_THAT(spoolWrite(*spool, std::string_view(all).substr(at, w)), IsOk());
      at += w;
    }
    auto sealed = spoolSeal(*spool);
    ASSERT_THAT(sealed, IsOk());
    EXPECT_EQ(sealed->size, total);
    EXPECT_EQ(sealed->summary.totalBytes, total);
    EXPECT_EQ(sealed->summary.head, all.substr(c.headFrom, c.headTo - c.headFrom));
    EXPECT_EQ(sealed->summary.tail, all.substr(c.tailFrom, c.tailTo - c.tailFrom));
    // Hashing the whole stream in one go must agree with the digest built up write by write.
    EXPECT_EQ(sealed->digest, engine::support::sha256Hex(all));
    EXPECT_EQ(sealed->publishState, PublishState::Sealed);
    EXPECT_EQ(sealed->identity.size, static_cast<std::int64_t>(total));
    EXPECT_TRUE(sealed->identity.regularFile);
    EXPECT_EQ(sealed->identity.linkCount, 1u);
    EXPECT_EQ(TempDir::read(sealed->tempPath), all);
  }
}

TEST_F(SpoolTest, AbcDigest) {
  auto spool = spoolCreate(root_);
  ASSERT_THAT(spool, IsOk());
  ASSERT_THAT(spoolWrite(*spool, "abc"), IsOk());
  auto sealed = spoolSeal(*spool);
  ASSERT_THAT(sealed, IsOk());
  // The published test value for "abc" ties the digest to the standard, without relying on the
  // helper used in the test above.
  EXPECT_EQ(sealed->digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SpoolTest, CapsAt128MiBWithoutWritingTheRefusedBytes) {
  auto spool = spoolCreate(root_);
  ASSERT_THAT(spool, IsOk());
  // Most of the stream is written as one large block, so the test stays quick.
  const std::string block(kSpoolMaxBytes - 28, 'x');
  ASSERT_THAT(spoolWrite(*spool, block), IsOk());
  // With 28 bytes of room, 29 are refused as a whole rather than cut to fit, and the unchanged
  // total shows it. The 28 that follow fill the cap exactly, after which a single byte is too
  // many.
  EXPECT_THAT(spoolWrite(*spool, std::string(29, 'y')), ErrorIs(Error::ArtifactTooLarge));
  EXPECT_EQ(spool->summary.totalBytes, kSpoolMaxBytes - 28);
  ASSERT_THAT(spoolWrite(*spool, std::string(28, 'z')), IsOk());
  EXPECT_THAT(spoolWrite(*spool, "!"), ErrorIs(Error::ArtifactTooLarge));
  // Sealing compares the file size with the total, so success also proves that no refused byte
  // reached the file.
  auto sealed = spoolSeal(*spool);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(sealed->size, kSpoolMaxBytes);
  EXPECT_EQ(fs::file_size(sealed->tempPath), kSpoolMaxBytes);
}

TEST_F(SpoolTest, SealingAFileChangedBySomeoneElseFails) {
  auto spool = spoolCreate(root_);
  ASSERT_THAT(spool, IsOk());
  ASSERT_THAT(spoolWrite(*spool, "ours"), IsOk());
  {
    // A second descriptor appends behind the spool's back: the file grows to 10 bytes while the
    // spool has counted 4.
    const int fd = ::open(spool->tempPath.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "theirs", 6), 6);
    ::close(fd);
  }
  EXPECT_THAT(spoolSeal(*spool), ErrorIs(Error::ArtifactSourceChanged));
  // Copied before the discard clears tempPath; an empty path would make the check below pass
  // without proving anything.
  const std::string path = spool->tempPath;
  spoolDiscard(*spool);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SpoolTest, SealedSpoolRefusesWritesAndSecondSeal) {
  auto spool = spoolCreate(root_);
  ASSERT_THAT(spool, IsOk());
  ASSERT_THAT(spoolWrite(*spool, "x"), IsOk());
  auto sealed = spoolSeal(*spool);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_THAT(spoolWrite(*spool, "y"), ErrorIs(Error::ArtifactSpoolClosed));
  EXPECT_THAT(spoolSeal(*spool), ErrorIs(Error::ArtifactSpoolClosed));
  // The emptied open spool owns nothing: discarding it leaves the sealed file alone.
  spoolDiscard(*spool);
  EXPECT_TRUE(fs::exists(sealed->tempPath));
}

// Covers both destructors: one spool is left open and one is sealed when the scope ends.
TEST_F(SpoolTest, OwnersDeleteUnpublishedFiles) {
  std::string openPath;
  std::string sealedPath;
  {
    auto open = spoolCreate(root_);
    ASSERT_THAT(open, IsOk());
    openPath = open->tempPath;
    auto other = spoolCreate(root_);
    ASSERT_THAT(other, IsOk());
    // Nothing was written, so this also shows that an empty spool can be sealed.
    auto sealed = spoolSeal(*other);
    ASSERT_THAT(sealed, IsOk());
    sealedPath = sealed->tempPath;
    // Confirms that both files were there, so the count of 0 afterwards means they were deleted.
    EXPECT_EQ(spoolFiles(root_), 2u);
  }
  EXPECT_FALSE(fs::exists(openPath));
  EXPECT_FALSE(fs::exists(sealedPath));
  EXPECT_EQ(spoolFiles(root_), 0u);
}

TEST_F(SpoolTest, ReleaseCaptureSpoolsDeletesOnlyUnpublishedSlots) {
  PendingCaptures captures;
  std::string paths[2];
  for (int i = 0; i < 2; ++i) {
    auto spool = spoolCreate(root_);
    ASSERT_THAT(spool, IsOk());
    ASSERT_THAT(spoolWrite(*spool, i == 0 ? "published" : "not published"), IsOk());
    auto sealed = spoolSeal(*spool);
    ASSERT_THAT(sealed, IsOk());
    paths[i] = sealed->tempPath;
    ASSERT_TRUE(attachCapture(captures, CaptureSlot{.spool = std::move(*sealed), .name = i == 0 ? "stdout" : "stderr"}));
  }
  // The array is full, so a third capture is refused; this one is default-made and owns no file.
  EXPECT_FALSE(attachCapture(captures, CaptureSlot{}));
  // Publishes the spool inside the slot, not a copy, so the release below sees its new state and
  // leaves it alone.
  auto published = publishArtifact(captures.slots[0].spool);
  ASSERT_THAT(published, IsOk());
  const std::string blob = artifactBlobPath(artifactBlobDir(root_), published->digest);

  releaseCaptureSpools(captures);
  EXPECT_EQ(captures.count, 0);
  EXPECT_FALSE(captures.slots[0].present);
  EXPECT_FALSE(fs::exists(paths[0]));  // became the blob
  EXPECT_TRUE(fs::exists(blob));
  EXPECT_FALSE(fs::exists(paths[1]));
}

// The empty root is refused before any directory is touched.
TEST_F(SpoolTest, NoRootIsUnavailable) { EXPECT_THAT(spoolCreate(""), ErrorIs(Error::ArtifactRootUnavailable)); }

TEST_F(SpoolTest, UnsafeStoreDirectoriesCreateNoFile) {
  TempDir elsewhere;
  const std::string link = dir_.file("link-root");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), link.c_str()), 0);
  // Here the root itself is the link, which refuseSymlinkPath rejects before anything is created.
  EXPECT_THAT(spoolCreate(link), ErrorIs(Error::ArtifactPathSymlink));
  EXPECT_FALSE(fs::exists(elsewhere.path() + "/tool-results"));

  // A link one level down.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (root_ + "/tool-results").c_str()), 0);
  // Now the root is a real directory and its first level is the link, so the directory chain check
  // has to catch it before mkdirParents runs. The link's target staying empty shows that nothing
  // was made through it.
  EXPECT_THAT(spoolCreate(root_), ErrorIs(Error::ArtifactPathSymlink));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace engine::tools
