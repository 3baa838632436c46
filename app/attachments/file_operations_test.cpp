/*
 * Runs the file steps against real files in a temporary directory, mostly through an I/O layer
 * that counts calls and can make a chosen one fail. The fixture opens the attachments directory
 * once per test, and staged files are found again by formatting the same record the code was
 * given. Descriptor counts before and after show that failed opens close what they opened. Changes
 * to a source are made by a pread that appends, or by altering the file between opening and
 * copying.
 */
#include "app/attachments/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

namespace fs = std::filesystem;

// Steps of 7 through 26 letters give a, h, o, v, c and so on, repeating after 26 bytes. As 65,536
// is not a multiple of 26, a chunk written at its neighbour's place changes the text.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The stem is part of the staged name, and an existing name is refused, so a test that needs
// several staged files gives each its own letter.
StagedPathRecord recordFor(std::uint64_t size, char stemChar = 'c') {
  StagedPathRecord r;
  r.size = size;
  r.stem.fill(stemChar);
  r.extension = {'b', 'i', 'n'};
  r.extensionLength = 3;
  return r;
}

class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.file("attachments"));
    dir_ = ::open(tmp_.file("attachments").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override { ::close(dir_); }
  std::string staged(const StagedPathRecord& r) {
    std::array<char, kStagedPathCapacity> b{};
    return tmp_.file("attachments/" + std::string(*formatStagedAttachmentPath(r, b)));
  }

  testing_support::TempDir tmp_;
  FaultingIo faulting_{posixStoreIo()};
  int dir_ = -1;
  std::atomic<std::uint8_t> notCancelled_{0};
};

TEST(PathDisplayName, IsTheLastComponent) {
  EXPECT_EQ(pathDisplayName("/home/u/Report.pdf"), "Report.pdf");
  EXPECT_EQ(pathDisplayName("/home/u/dir/"), "dir");
  EXPECT_EQ(pathDisplayName("/home/u/a\\b.txt"), "a\\b.txt");
}

TEST_F(FileOperationsTest, OpensRegularFilesAndRefusesEverythingElse) {
  const auto real = tmp_.write("real.txt", "hello");
  const auto empty = tmp_.write("empty.txt", "");
  fs::create_directories(tmp_.file("folder"));
  const auto fifo = tmp_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = tmp_.file("link.txt");
  fs::create_symlink(real, link);

  std::array<OpenedSource, 8> out{};
  // Taken before the first open; later checks expect this number again, so each successful call
  // must be followed by closeSources.
  const auto before = testing_support::openDescriptorCount();
  {
    const auto end = openSourcePaths(faulting_.io(), real, 1, out, notCancelled_);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, StepEnd::completed);
    EXPECT_EQ(out[0].displayName, "real.txt");
    EXPECT_EQ(out[0].size, 5u);
    EXPECT_GE(out[0].fd, 0);
    closeSources(faulting_.io(), out);
  }
  // A link the user named is followed: they chose the file it points to.
  ASSERT_TRUE(openSourcePaths(faulting_.io(), link, 1, out, notCancelled_).has_value());
  EXPECT_EQ(out[0].size, 5u);
  closeSources(faulting_.io(), out);

  struct Case {
    std::string list;
    std::uint64_t count;
    Error error;
  };
  // In the lists that start with `real` and end in a folder or a pipe, the earlier files are
  // already open when the last is refused, so the descriptor check covers their closing.
  // "real.txt" fails for being relative, not for being absent.
  const Case cases[] = {
      {tmp_.file("folder"), 1, Error::UnsupportedType},
      {empty, 1, Error::UnsupportedType},
      {fifo, 1, Error::UnsupportedType},  // never waits for a writer
      {"/dev/null", 1, Error::UnsupportedType},
      {tmp_.file("missing"), 1, Error::ReadFailed},
      {"real.txt", 1, Error::ReadFailed},
      {"", 1, Error::ReadFailed},
      {real + "\n", 1, Error::InvalidInput},
      {real, 2, Error::InvalidInput},
      {real + "\n" + real + "\n" + real, 2, Error::InvalidInput},
      {real + "\n" + tmp_.file("folder"), 2, Error::UnsupportedType},
      {real + "\n" + real + "\n" + fifo, 3, Error::UnsupportedType},
  };
  for (const auto& c : cases) {
    out = {};
    EXPECT_EQ(openSourcePaths(faulting_.io(), c.list, c.count, out, notCancelled_).error(), c.error) << c.list;
    EXPECT_EQ(testing_support::openDescriptorCount(), before) << c.list;
  }
  // Fails the second fstat, when the first source is open and the second descriptor is not yet in
  // `out`: both must be closed.
  faulting_.arm(IoOp::statHandle, 2);
  EXPECT_EQ(openSourcePaths(faulting_.io(), real + "\n" + real, 2, out, notCancelled_).error(), Error::ReadFailed);
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
  std::atomic<std::uint8_t> cancelled{1};
  EXPECT_EQ(openSourcePaths(faulting_.io(), real, 1, out, cancelled).value(), StepEnd::cancelled);
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
}

TEST_F(FileOperationsTest, CopiesInChunksAndVerifiesTheStagedFile) {
  const std::string bytes = pattern(200'000);
  const auto source = tmp_.write("big.bin", bytes);
  std::array<OpenedSource, 1> out{};
  ASSERT_TRUE(openSourcePaths(faulting_.io(), source, 1, out, notCancelled_).has_value());
  const auto r = recordFor(bytes.size());
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  faulting_.resetCounts();
  EXPECT_EQ(copySourceToStaged(faulting_.io(), dir_, out[0], r, buffer, notCancelled_).value(), StepEnd::completed);
  EXPECT_EQ(faulting_.count(IoOp::pread), 4u);  // 3 full chunks and the rest
  EXPECT_EQ(faulting_.count(IoOp::fsync), 1u);
  EXPECT_EQ(testing_support::TempDir::read(staged(r)), bytes);
  // The last chunk fills just 3,392 bytes (200,000 less three times 65,536), so zeros up to the
  // end show that the whole buffer is wiped, not the part last used.
  for (const auto b : buffer) ASSERT_EQ(b, 0);
  struct stat st {};
  ASSERT_EQ(::stat(staged(r).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same name is never opened twice.
  EXPECT_EQ(copySourceToStaged(faulting_.io(), dir_, out[0], r, buffer, notCancelled_).error(), Error::WriteFailed);
  closeSources(faulting_.io(), out);
}

// A file layer that appends to the source after the first read, as a writer still at work would.
struct GrowingIo {
  // pread is static and gets a null context here, so its state is static too; a test must set
  // `path` and zero `reads` before each use.
  static inline std::string path;
  static inline int reads = 0;
  static PlatformError pread(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                             std::size_t* got) {
    const auto result = posixStoreIo().operations->pread(ctx, fd, buffer, length, offset, got);
    // The temporary stream closes at the end of this statement, so the added bytes are in the file
    // before the copy goes on to its next read.
    if (++reads == 1) std::ofstream(path, std::ios::app) << "more";
    return result;
  }
  static IoOperations table() {
    IoOperations ops = *posixStoreIo().operations;
    ops.pread = pread;
    return ops;
  }
};

TEST_F(FileOperationsTest, ASourceThatChangesDuringTheCopyIsFileChanged) {
  const auto source = tmp_.write("grows.bin", pattern(150'000));
  std::array<OpenedSource, 1> out{};
  ASSERT_TRUE(openSourcePaths(posixStoreIo(), source, 1, out, notCancelled_).has_value());
  GrowingIo::path = source;
  GrowingIo::reads = 0;
  const IoOperations growing = GrowingIo::table();
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  // All 150,000 recorded bytes copy without an error, since reading stops there; the four appended
  // ones are caught by the status comparison after the loop.
  EXPECT_EQ(copySourceToStaged(IoInterface{nullptr, &growing}, dir_, out[0], recordFor(150'000), buffer,
                               notCancelled_)
                .error(),
            Error::FileChanged);
  closeSources(posixStoreIo(), out);

  // One that shrinks ends early.
  const auto shrinks = tmp_.write("shrinks.bin", pattern(100'000));
  ASSERT_TRUE(openSourcePaths(posixStoreIo(), shrinks, 1, out, notCancelled_).has_value());
  // With 70,000 of 100,000 bytes left, the reads give 65,536, then 4,464, then 0, and that zero is
  // the FileChanged.
  ASSERT_EQ(::truncate(shrinks.c_str(), 70'000), 0);
  EXPECT_EQ(copySourceToStaged(posixStoreIo(), dir_, out[0], recordFor(100'000, 'd'), buffer, notCancelled_).error(),
            Error::FileChanged);
  closeSources(posixStoreIo(), out);

  // One rewritten in place, its size kept: only its change time tells, and it is file_changed
  // all the same. The rewrite is repeated until the file system's clock has moved past the
  // status taken at opening.
  const auto rewritten = tmp_.write("rewritten.bin", pattern(90'000));
  ASSERT_TRUE(openSourcePaths(posixStoreIo(), rewritten, 1, out, notCancelled_).has_value());
  // The letter changes on each round, and one byte is written at offset 10, so the size stays at
  // 90,000 while the change time moves on.
  for (char fill = 'A';; fill = fill == 'Z' ? 'A' : static_cast<char>(fill + 1)) {
    const int fd = ::open(rewritten.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &fill, 1, 10), 1);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(rewritten.c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), 90'000u);
    if (st.st_ctim.tv_sec != out[0].status.changeSeconds || st.st_ctim.tv_nsec != out[0].status.changeNanoseconds)
      break;
  }
  EXPECT_EQ(copySourceToStaged(posixStoreIo(), dir_, out[0], recordFor(90'000, 'f'), buffer, notCancelled_).error(),
            Error::FileChanged);
  closeSources(posixStoreIo(), out);

  // A cancel stops before the next chunk.
  ASSERT_TRUE(openSourcePaths(posixStoreIo(), shrinks, 1, out, notCancelled_).has_value());
  std::atomic<std::uint8_t> cancelled{1};
  faulting_.resetCounts();
  EXPECT_EQ(copySourceToStaged(faulting_.io(), dir_, out[0], recordFor(70'000, 'e'), buffer, cancelled).value(),
            StepEnd::cancelled);
  // The flag is tested before the first read, so not one pread is made.
  EXPECT_EQ(faulting_.count(IoOp::pread), 0u);
  closeSources(posixStoreIo(), out);
}

TEST_F(FileOperationsTest, ChunksLandAtTheirOffsetsAndVerifyChecksTheSize) {
  const auto r = recordFor(10);
  ASSERT_TRUE(createStagedFile(faulting_.io(), dir_, r).has_value());
  const std::uint8_t first[] = {'0', '1', '2', '3', '4', '5'};
  const std::uint8_t second[] = {'6', '7', '8', '9'};
  EXPECT_EQ(verifyStagedFile(faulting_.io(), dir_, r).error(), Error::FileChanged);
  // Writing the tail first leaves a gap at 0 to 5 that the next call fills, so chunks need not
  // come in order.
  ASSERT_TRUE(writeStagedChunk(faulting_.io(), dir_, r, 6, second).has_value());
  ASSERT_TRUE(writeStagedChunk(faulting_.io(), dir_, r, 0, first).has_value());
  EXPECT_EQ(testing_support::TempDir::read(staged(r)), "0123456789");
  // Offset 7 plus 4 bytes ends at 11, one past the size; the next line shows that an offset beyond
  // the end is refused even with no data.
  EXPECT_EQ(writeStagedChunk(faulting_.io(), dir_, r, 7, second).error(), Error::WriteFailed);
  EXPECT_EQ(writeStagedChunk(faulting_.io(), dir_, r, 11, {}).error(), Error::WriteFailed);
  EXPECT_TRUE(verifyStagedFile(faulting_.io(), dir_, r).has_value());
  faulting_.arm(IoOp::fsync, 1);
  EXPECT_EQ(verifyStagedFile(faulting_.io(), dir_, r).error(), Error::WriteFailed);
  faulting_.disarm();
  fs::remove(staged(r));
  // A directory now has the staged name and is refused for not being a regular file; the record
  // with stem 'f' was never created and fails at the open.
  fs::create_directories(staged(r));
  EXPECT_EQ(verifyStagedFile(faulting_.io(), dir_, r).error(), Error::FileChanged);
  EXPECT_EQ(verifyStagedFile(faulting_.io(), dir_, recordFor(10, 'f')).error(), Error::FileChanged);
}

}  // namespace
}  // namespace app::attachments
