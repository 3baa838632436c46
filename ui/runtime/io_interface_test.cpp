/*
 * Drives the operation table returned by posixIo() against real files in a temporary folder, then
 * the FailingIo wrapper that turns chosen calls into errors. Calls go through io.operations with
 * io.context as the first argument, and the answers are compared with exact PlatformError values.
 * Steps inside a test build on the files and descriptors left by earlier ones, so their order
 * matters.
 */
#include "ui/runtime/io_interface.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ui {
namespace {

using testing_support::TempDir;

TEST(PosixIo, FilesFoldersAndListing) {
  TempDir dir;
  const IoInterface io = posixIo();
  const std::string nested = dir.file("a/b/c");
  ASSERT_EQ(io.operations->createDirectoryPath(io.context, nested), PlatformError::Success);
  // Making a folder path that is already there must succeed, so callers need no check beforehand.
  ASSERT_EQ(io.operations->createDirectoryPath(io.context, nested), PlatformError::Success);
  const std::string file = nested + "/f.txt";
  ASSERT_EQ(io.operations->writeFileWhole(io.context, file, "hello"), PlatformError::Success);
  // The second content is shorter on purpose: without truncation the file would read "hillo"
  // instead of "hi".
  ASSERT_EQ(io.operations->writeFileWhole(io.context, file, "hi"), PlatformError::Success);
  EXPECT_EQ(TempDir::read(file), "hi");
  // An existing folder counts as success, but a plain file standing at the path does not.
  EXPECT_EQ(io.operations->createDirectoryPath(io.context, file), PlatformError::AlreadyExists);

  int fd = -1;
  ASSERT_EQ(io.operations->open(io.context, file, kIoRead | kIoWrite | kIoAppend, &fd), PlatformError::Success);
  // Close-on-exec keeps the descriptor from being inherited by programs this process starts.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(writeAllAt(io, fd, "!!", 0), PlatformError::Success);  // appended, whatever the offset
  std::uint64_t size = 0;
  ASSERT_EQ(io.operations->size(io.context, fd, &size), PlatformError::Success);
  // Two bytes of "hi" plus the two appended; a write honouring offset 0 would have left the size
  // at 2.
  EXPECT_EQ(size, 4u);
  char buffer[8];
  std::size_t got = 0;
  // Asks for 8 bytes from offset 1 of a 4-byte file: the short read is a success and got tells
  // that 3 arrived.
  ASSERT_EQ(io.operations->pread(io.context, fd, buffer, sizeof buffer, 1, &got), PlatformError::Success);
  EXPECT_EQ(std::string_view(buffer, got), "i!!");
  EXPECT_EQ(io.operations->fsync(io.context, fd), PlatformError::Success);
  EXPECT_EQ(io.operations->close(io.context, fd), PlatformError::Success);

  ASSERT_EQ(io.operations->rename(io.context, file, nested + "/g.txt"), PlatformError::Success);
  std::vector<std::string> names;
  // The callback is a plain function pointer, so the lambda cannot capture; the vector travels
  // through the user pointer instead.
  ASSERT_EQ(io.operations->listDirectory(
                io.context, nested, [](void* u, Text n) { static_cast<std::vector<std::string>*>(u)->emplace_back(n.view()); },
                &names),
            PlatformError::Success);
  // One exact entry shows that "." and ".." are left out and that the rename removed the old name.
  EXPECT_EQ(names, std::vector<std::string>{"g.txt"});
  EXPECT_EQ(io.operations->deleteFile(io.context, nested + "/g.txt"), PlatformError::Success);
  EXPECT_EQ(io.operations->deleteFile(io.context, nested + "/g.txt"), PlatformError::FileNotFound);
  EXPECT_EQ(io.operations->open(io.context, dir.file("missing"), kIoRead, &fd), PlatformError::FileNotFound);
  // 5,000 bytes is past Linux's path limit of 4,096, and the answer is NoSpaceLeft, not a missing
  // file.
  EXPECT_EQ(io.operations->open(io.context, std::string(5000, 'p'), kIoRead, &fd), PlatformError::NoSpaceLeft);
  EXPECT_EQ(io.operations->listDirectory(io.context, dir.file("missing"), [](void*, Text) {}, nullptr),
            PlatformError::FileNotFound);

  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(io.operations->randomBytes(io.context, a, sizeof a), PlatformError::Success);
  ASSERT_EQ(io.operations->randomBytes(io.context, b, sizeof b), PlatformError::Success);
  // Both buffers start zeroed, so a call that reported success without filling them would fail
  // here as well.
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 32), std::string_view(reinterpret_cast<char*>(b), 32));
  EXPECT_EQ(io.operations->sleepNs(io.context, 1000), PlatformError::Success);
}

// A path with a zero byte inside is refused before any system call: the kernel would stop at the
// zero and reach "victim" instead of the file named. Every path-taking call is tried, and the file
// the cut name would reach is left as it was.
TEST(PosixIo, PathsHoldingAZeroByteAreRefused) {
  TempDir dir;
  const IoInterface io = posixIo();
  const std::string victim = dir.write("victim", "kept");
  // The explicit length 5 keeps the leading zero byte; built from the bare literal, the string
  // would be empty.
  const std::string cut = victim + std::string("\0.txt", 5);
  int fd = -1;
  IoPathStatus status{};
  // kIoTruncate would empty the victim if the cut name were opened.
  EXPECT_EQ(io.operations->open(io.context, cut, kIoWrite | kIoTruncate, &fd), PlatformError::InvalidName);
  EXPECT_EQ(io.operations->writeFileWhole(io.context, cut, "lost"), PlatformError::InvalidName);
  EXPECT_EQ(io.operations->deleteFile(io.context, cut), PlatformError::InvalidName);
  EXPECT_EQ(io.operations->rename(io.context, cut, dir.file("moved")), PlatformError::InvalidName);
  // The source does not exist either, so InvalidName rather than FileNotFound shows that the
  // target name is checked first.
  EXPECT_EQ(io.operations->rename(io.context, dir.file("moved"), cut), PlatformError::InvalidName);
  EXPECT_EQ(io.operations->statPath(io.context, cut, &status), PlatformError::InvalidName);
  EXPECT_EQ(io.operations->createDirectoryPath(io.context, dir.file(std::string("d\0e", 3))), PlatformError::InvalidName);
  // With the zero at the very end the cut name is an existing folder, whose listing would
  // otherwise succeed.
  EXPECT_EQ(io.operations->listDirectory(io.context, dir.path() + std::string("\0", 1), [](void*, Text) {}, nullptr),
            PlatformError::InvalidName);
  EXPECT_EQ(TempDir::read(victim), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir.file("d")));
}

TEST(FailingIo, FailsTheChosenUseOnceOrFromThenOn) {
  TempDir dir;
  FailingIo failing(posixIo());
  const IoInterface io = failing.io();
  // The count starts at this call: the second write fails, and the third goes through again.
  failing.failCall(IoCall::writeFileWhole, PlatformError::NoSpaceLeft, 2);
  EXPECT_EQ(io.operations->writeFileWhole(io.context, dir.file("1"), "x"), PlatformError::Success);
  EXPECT_EQ(io.operations->writeFileWhole(io.context, dir.file("2"), "x"), PlatformError::NoSpaceLeft);
  EXPECT_EQ(io.operations->writeFileWhole(io.context, dir.file("3"), "x"), PlatformError::Success);
  // The last argument makes the failure stick from the first use onwards, so both renames are
  // refused.
  failing.failCall(IoCall::rename, PlatformError::AccessDenied, 1, true);
  EXPECT_EQ(io.operations->rename(io.context, dir.file("1"), dir.file("4")), PlatformError::AccessDenied);
  EXPECT_EQ(io.operations->rename(io.context, dir.file("1"), dir.file("4")), PlatformError::AccessDenied);
  // Other operations still pass through, and the success shows that the refused renames left "1"
  // in place.
  EXPECT_EQ(io.operations->deleteFile(io.context, dir.file("1")), PlatformError::Success);
  int fd = -1;
  ASSERT_EQ(io.operations->open(io.context, dir.file("3"), kIoRead, &fd), PlatformError::Success);
  failing.failCall(IoCall::close, PlatformError::IoFailed);
  EXPECT_EQ(io.operations->close(io.context, fd), PlatformError::IoFailed);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed all the same
}

}  // namespace
}  // namespace ui
