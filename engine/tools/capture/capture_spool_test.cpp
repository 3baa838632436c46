/*
 * Tests capture spools against real files in a temporary directory, from creation through sealing
 * to reading, storing and deletion. The fixture gives each test its own state root and a helper
 * that returns a filled, sealed spool. Another helper writes straight to the descriptor to stand
 * in for a child, which bypasses the append call's limit and count. Failures are provoked by
 * changing the file system under the spool: symbolic links, an extra hard link, a truncated file
 * and a moved directory.
 */
#include "engine/tools/capture/capture_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The letters repeat every 26 bytes, so a shorter result is a prefix of a longer one, which the
// sealing test relies on. A chunk of 65536 bytes is no multiple of 26 (the remainder is 16), so a
// repeated or skipped chunk would show up as wrong letters.
std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::vector<std::string> spoolFiles(const std::string& root) {
  std::vector<std::string> names;
  const fs::path dir = toolResultSpoolDir(root);
  // A missing directory counts as no files, because iterating over it would throw.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Writes bytes through the spool's descriptor, as a child holding it would.
void writeAsChild(const ToolCaptureSpool& spool, const std::string& bytes) {
  // A fatal assertion ends this helper alone and not the calling test. captured stays unchanged,
  // as it does when a real child writes.
  ASSERT_EQ(::write(spool.descriptor, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
}

class CaptureSpoolTest : public ::testing::Test {
 protected:
  // A spool holding `text`, sealed by finishToolCaptureSpool.
  ToolCaptureSpool filled(const std::string& text) {
    auto spool = openToolCaptureSpool(root_, kCaptureLimitBytes);
    // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void.
    EXPECT_THAT(spool, IsOk());
    EXPECT_THAT(appendToolCaptureSpool(*spool, text), IsOk());
    EXPECT_THAT(finishToolCaptureSpool(*spool), IsOk());
    return std::move(*spool);
  }

  TempDir dir_;
  // root_ is initialised from dir_, so it must stay declared after it.
  std::string root_ = dir_.path();
};

TEST_F(CaptureSpoolTest, CreatesAPrivateExclusiveFileThatCloseDeletes) {
  auto spool = openToolCaptureSpool(root_, 10);
  ASSERT_THAT(spool, IsOk());
  EXPECT_THAT(fs::path(spool->filePath).filename().string(),
              ::testing::MatchesRegex("capture-[0-9a-f]{32}\\.tmp"));
  EXPECT_EQ(spool->directoryPath, root_ + "/tool-results/spool");
  EXPECT_EQ(fs::path(spool->filePath).parent_path(), fs::path(spool->directoryPath));
  struct stat st {};
  ASSERT_EQ(::stat(spool->filePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The close-on-exec bit belongs to the descriptor and not to the file, so it is read with fcntl
  // while the mode comes from stat.
  EXPECT_NE(::fcntl(spool->descriptor, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(spool->limit, 10u);
  EXPECT_EQ(spool->captured, 0u);
  EXPECT_FALSE(spool->sealed);

  auto other = openToolCaptureSpool(root_, 10);
  ASSERT_THAT(other, IsOk());
  // Both spools have the same root and limit, so the random part of the name is what keeps them
  // apart.
  EXPECT_NE(other->filePath, spool->filePath);
  EXPECT_EQ(spoolFiles(root_).size(), 2u);

  closeToolCaptureSpool(*spool);
  EXPECT_EQ(spoolFiles(root_).size(), 1u);
  closeToolCaptureSpool(*spool);  // a second close does nothing
  // Move assignment closes the old spool before it takes over the empty one, so the file is gone
  // at this point and not just at the end of the test.
  other = ToolCaptureSpool();     // a spool that goes away deletes its file too
  EXPECT_TRUE(spoolFiles(root_).empty());
}

TEST_F(CaptureSpoolTest, RefusesARootWithoutAStoreOrBehindALink) {
  EXPECT_THAT(openToolCaptureSpool("", 10), ErrorIs(Error::ArtifactRootUnavailable));

  struct Case {
    const char* name;
    const char* linked;  // the level made a symbolic link, relative to the root
  };
  const Case cases[] = {{"root", ""}, {"tool-results", "tool-results"},
                        {"spool", "tool-results/spool"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string real = dir.file("real");
    // The link's target exists as a real directory, so the refusal is due to the link and not to a
    // dangling path.
    fs::create_directories(real + "/" + c.linked);
    const std::string root = dir.file("root");
    if (std::string_view(c.linked).empty()) {
      fs::create_directory_symlink(real, root);
    } else {
      // Creates the real levels above the link: the root for "tool-results", and the root with
      // "tool-results" for the spool directory.
      fs::create_directories(root + "/" + fs::path(c.linked).parent_path().string());
      fs::create_directory_symlink(real + "/" + c.linked, root + "/" + c.linked);
    }
    // Private levels, so that the link is the only fault the chain check can find.
    for (const std::string& level : {root, root + "/tool-results"}) {
      // symlink_status does not follow links, so the linked level is skipped and its target keeps
      // its permissions.
      if (fs::is_directory(fs::symlink_status(level))) fs::permissions(level, fs::perms::owner_all);
    }
    EXPECT_THAT(openToolCaptureSpool(root, 10), ErrorIs(Error::ArtifactPathSymlink));
    // The target stays empty, which shows that nothing was created through the link before the
    // refusal.
    EXPECT_TRUE(fs::is_empty(real + "/" + c.linked));
  }
}

TEST_F(CaptureSpoolTest, AppendKeepsToTheLimitAndTheSealingOrder) {
  auto spool = openToolCaptureSpool(root_, 5);
  ASSERT_THAT(spool, IsOk());
  // An empty range would be valid in a sealed spool, so this shows that the seal is checked before
  // the range.
  EXPECT_THAT(readCaptureSpoolRange(*spool, 0, 0), ErrorIs(Error::ArtifactCaptureNotSealed));
  char buffer[8];
  EXPECT_THAT(readToolCaptureSpoolChunk(*spool, buffer), ErrorIs(Error::ArtifactCaptureNotSealed));
  // The refusal leaves the spool unsealed, which is why the appends below still work.
  EXPECT_THAT(finishToolCaptureSpool(*spool), ErrorIs(Error::ArtifactCaptureEmpty));

  EXPECT_THAT(appendToolCaptureSpool(*spool, "abc"), IsOk());
  // What does not fit is refused whole: nothing of it is written.
  EXPECT_THAT(appendToolCaptureSpool(*spool, "def"), ErrorIs(Error::ArtifactTooLarge));
  EXPECT_EQ(spool->captured, 3u);
  // 3 + 2 bytes reach the limit of 5 exactly.
  EXPECT_THAT(appendToolCaptureSpool(*spool, "de"), IsOk());
  // An empty append to a full spool succeeds, since 0 bytes fit in a room of 0.
  EXPECT_THAT(appendToolCaptureSpool(*spool, ""), IsOk());
  EXPECT_THAT(appendToolCaptureSpool(*spool, "f"), ErrorIs(Error::ArtifactTooLarge));

  EXPECT_THAT(finishToolCaptureSpool(*spool), IsOk());
  EXPECT_TRUE(spool->sealed);
  EXPECT_THAT(finishToolCaptureSpool(*spool), ErrorIs(Error::ArtifactSpoolClosed));
  EXPECT_THAT(sealToolCaptureSpool(*spool), ErrorIs(Error::ArtifactSpoolClosed));
  // Once sealed, even an empty append is refused, because the state is checked before the length.
  EXPECT_THAT(appendToolCaptureSpool(*spool, ""), ErrorIs(Error::ArtifactSpoolClosed));

  // Sealing rewinds: chunks read from the start to the end.
  std::string all;
  for (;;) {
    // Two bytes at a time give "ab", "cd", "e" and then 0, so the loop also meets a short chunk.
    auto n = readToolCaptureSpoolChunk(*spool, std::span<char>(buffer, 2));
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    all.append(buffer, *n);
  }
  EXPECT_EQ(all, "abcde");
}

TEST_F(CaptureSpoolTest, ReadsRangesOnlyWithinTheCapture) {
  ToolCaptureSpool spool = filled("0123456789");
  struct Case {
    const char* name;
    std::uint64_t offset, size;
    std::string want;  // empty with an error
    std::optional<Error> error;
  };
  // "empty at the end" and "past the end" differ by one in the offset and mark the boundary. In
  // "tail too long" the offset is valid, but 2 bytes remain where 3 are asked for.
  const Case cases[] = {
      {"whole", 0, 10, "0123456789", std::nullopt},
      {"middle", 2, 3, "234", std::nullopt},
      {"empty at the end", 10, 0, "", std::nullopt},
      {"past the end", 11, 0, "", Error::InvalidReadOffset},
      {"too long", 0, 11, "", Error::InvalidReadOffset},
      {"tail too long", 8, 3, "", Error::InvalidReadOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readCaptureSpoolRange(spool, c.offset, c.size);
    if (c.error) {
      EXPECT_THAT(got, ErrorIs(*c.error));
    } else {
      EXPECT_THAT(got, IsOkAndHolds(c.want));
    }
  }
  // A file cut behind the spool's back ends a read early.
  ASSERT_EQ(::ftruncate(spool.descriptor, 4), 0);
  // captured still says 10, so the range passes its check. The read then gets 2 bytes, at offsets
  // 2 and 3, and meets the end of the file with 3 still to come.
  EXPECT_THAT(readCaptureSpoolRange(spool, 2, 5), ErrorIs(Error::ArtifactSourceChanged));
}

TEST_F(CaptureSpoolTest, SealingCutsAChildFilledFileToItsLimit) {
  struct Case {
    const char* name;
    std::size_t written;
    bool complete;
  };
  // The empty case passes here although finishToolCaptureSpool refuses an empty spool. 100 and
  // 1000 bytes both keep 100, and the returned flag is what tells them apart.
  const Case cases[] = {{"empty", 0, true}, {"below", 99, true}, {"at", 100, true},
                        {"above", 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = openToolCaptureSpool(root_, 100);
    ASSERT_THAT(spool, IsOk());
    writeAsChild(*spool, numbered(c.written));
    EXPECT_THAT(sealToolCaptureSpool(*spool), IsOkAndHolds(c.complete));
    const std::size_t kept = std::min<std::size_t>(c.written, 100);
    EXPECT_EQ(spool->captured, kept);
    // Checks the file on disk as well as the record, since captured alone could be right without
    // the file having been cut.
    EXPECT_EQ(fs::file_size(spool->filePath), kept);
    EXPECT_THAT(readCaptureSpoolRange(*spool, 0, kept), IsOkAndHolds(numbered(kept)));
  }
}

TEST_F(CaptureSpoolTest, SealingRefusesAFileThatWasLinked) {
  auto spool = openToolCaptureSpool(root_, 100);
  ASSERT_THAT(spool, IsOk());
  // The second name raises the link count to 2 while the content and the open descriptor stay the
  // same.
  ASSERT_EQ(::link(spool->filePath.c_str(), dir_.file("second").c_str()), 0);
  EXPECT_THAT(sealToolCaptureSpool(*spool), ErrorIs(Error::ArtifactUnsafeFile));
}

TEST_F(CaptureSpoolTest, ReturnsACompleteCaptureUpToTheInlineLimitInline) {
  ToolCaptureSpool spool = filled(numbered(100));
  // 100 bytes against a limit of 100 shows that the limit itself is still inline.
  auto atLimit = readCaptureSpool(root_, spool, CaptureMediaKind::Text, true, 100);
  ASSERT_THAT(atLimit, IsOk());
  EXPECT_EQ(atLimit->kind, OutcomeKind::PlainText);
  EXPECT_EQ(atLimit->outputText, numbered(100));
  EXPECT_EQ(atLimit->captures.count, 0u);
  EXPECT_EQ(spoolFiles(root_).size(), 1u);  // only the capture itself
}

TEST_F(CaptureSpoolTest, StoresLargerAndIncompleteCapturesAsSealedSpools) {
  struct Case {
    const char* name;
    std::size_t size;
    bool complete;
    CaptureMediaKind media;
  };
  // Each case reaches the store for a different reason: 101 bytes exceed the inline limit of 100,
  // while 3 bytes would fit but are incomplete.
  const Case cases[] = {{"one past the limit", 101, true, CaptureMediaKind::Json},
                        {"incomplete and small", 3, false, CaptureMediaKind::Text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCaptureSpool spool = filled(numbered(c.size));
    auto outcome = readCaptureSpool(root_, spool, c.media, c.complete, 100);
    ASSERT_THAT(outcome, IsOk());
    EXPECT_EQ(outcome->kind, OutcomeKind::SealedCapture);
    EXPECT_TRUE(outcome->outputText.empty());
    ASSERT_EQ(outcome->captures.count, 1u);
    const CaptureSlot& slot = outcome->captures.slots[0];
    EXPECT_TRUE(slot.present);
    EXPECT_EQ(slot.mediaKind, c.media);
    EXPECT_EQ(slot.captureComplete, c.complete);
    // The slot carries the fixed fallback size, not the limit of 100 passed to the call.
    EXPECT_EQ(slot.inlineLimit, 65536u);
    EXPECT_EQ(slot.spool.publishState, PublishState::Sealed);
    EXPECT_EQ(slot.spool.size, c.size);
    EXPECT_EQ(TempDir::read(slot.spool.tempPath), numbered(c.size));
    EXPECT_FALSE(spool.filePath.empty());  // the capture itself stays open for its owner
  }
}

TEST_F(CaptureSpoolTest, FallsBackInlineWhenStoringFailsForACompleteSmallCapture) {
  ToolCaptureSpool complete = filled("small");
  ToolCaptureSpool partial = filled("cut");
  // The spool directory becomes a link: the capture's open descriptors still read, but no
  // output spool can be made there.
  const std::string spoolDir = toolResultSpoolDir(root_);
  // Renaming the directory does not affect descriptors that are already open, so both captures
  // stay readable.
  fs::rename(spoolDir, dir_.file("moved"));
  fs::create_directory_symlink(dir_.file("moved"), spoolDir);

  // The limit of 2 is below the 5 bytes of "small", so storing is tried first and the inline text
  // can come from the fallback alone.
  auto inlined = readCaptureSpool(root_, complete, CaptureMediaKind::Text, true, 2);
  ASSERT_THAT(inlined, IsOk());
  EXPECT_EQ(inlined->kind, OutcomeKind::PlainText);
  EXPECT_EQ(inlined->outputText, "small");
  // The 3 bytes would fit the limit of 100, but an incomplete capture has no inline fallback, so
  // the store's own error comes through.
  EXPECT_THAT(readCaptureSpool(root_, partial, CaptureMediaKind::Text, false, 100),
              ErrorIs(Error::ArtifactPathSymlink));
}

TEST_F(CaptureSpoolTest, CopiesARangeIntoAnOutputSpool) {
  ToolCaptureSpool spool = filled(numbered(200000));
  auto destination = spoolCreate(root_);
  ASSERT_THAT(destination, IsOk());
  // 150000 bytes take two full chunks and one of 18928, and the odd start shows that the copy
  // seeks to the offset.
  EXPECT_THAT(copyCaptureSpoolRange(spool, *destination, 5, 150000), IsOk());
  auto sealed = spoolSeal(*destination);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(TempDir::read(sealed->tempPath), numbered(200000).substr(5, 150000));

  auto other = spoolCreate(root_);
  ASSERT_THAT(other, IsOk());
  // One byte is left at offset 199999, so a size of 2 goes one past the end.
  EXPECT_THAT(copyCaptureSpoolRange(spool, *other, 199999, 2), ErrorIs(Error::InvalidReadOffset));
}

TEST_F(CaptureSpoolTest, WriterReportsWriteFailedAndKeepsTheSpoolsReason) {
  auto spool = openToolCaptureSpool(root_, 8);
  ASSERT_THAT(spool, IsOk());
  CaptureSpoolWriter writer(*spool);
  const std::string_view slices[] = {"ab", "-"};
  EXPECT_THAT(writer.drain(slices, 3), IsOk());  // "ab---"
  EXPECT_FALSE(writer.failed());
  // 5 + 3 bytes fill the limit of 8, so the next single byte is refused.
  EXPECT_THAT(writer.write("xyz"), IsOk());
  EXPECT_THAT(writer.write("!"), ErrorIs(Error::WriteFailed));
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.spoolError(), Error::ArtifactTooLarge);
  // A refused write does not spoil the spool: it can still be sealed and holds what was accepted
  // before.
  ASSERT_THAT(finishToolCaptureSpool(*spool), IsOk());
  EXPECT_THAT(readCaptureSpoolRange(*spool, 0, spool->captured), IsOkAndHolds(std::string("ab---xyz")));
  EXPECT_THAT(writer.write("?"), ErrorIs(Error::WriteFailed));
  // The reason has changed from ArtifactTooLarge, so spoolError() reports the latest refusal and
  // not the first.
  EXPECT_EQ(writer.spoolError(), Error::ArtifactSpoolClosed);
}

}  // namespace
}  // namespace engine::tools
