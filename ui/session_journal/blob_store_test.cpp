/*
 * Checks the blob store with its built-in rules, against real files in temporary folders. Most
 * tests open a BlobDirectory without a hook, compute the content's hash and name through hashOf,
 * then store or load and look at the folder directly. Planted files stand in for damaged or
 * outdated blobs, and FailingIo makes chosen calls fail to show that no partial file stays behind.
 */
#include "ui/session_journal/blob_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ui {
namespace {

// A folder that does not exist gives an empty list, so an empty result alone does not show that
// the folder was made.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The hash is what the store's functions take; name is the file name that the same hash leads to.
struct Stored {
  std::uint8_t hash[kBlobHashBytes];
  std::string name;
};

Stored hashOf(const std::string& bytes) {
  Stored s{};
  blobHashOf(s.hash, bytes.data(), bytes.size());
  char hex[2 * kBlobHashBytes];
  hexEncodeBlobDigest(hex, s.hash);
  s.name.assign(hex, sizeof hex);
  return s;
}

TEST(BlobStore, FolderIsBesideTheJournal) {
  struct Case {
    std::string_view journal, want;
  };
  const Case kCases[] = {{"session.journal", "./blobs"}, {"/tmp/a/s.j", "/tmp/a/blobs"}, {"rel/dir/s", "rel/dir/blobs"}};
  for (const Case& c : kCases) {
    auto d = openBlobDirectory(posixIo(), Text(c.journal), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pathText().view(), c.want);
  }
  // 1,018 characters plus the 6 of "/blobs" reach the limit of 1,024 exactly. The extra "d" below
  // makes 1,025.
  const std::string fits(1'018, 'd');
  auto longest = openBlobDirectory(posixIo(), Text(fits + "/j"), nullptr);
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->pathLength, 1'024u);
  EXPECT_EQ(openBlobDirectory(posixIo(), Text(fits + "d/j"), nullptr), nullptr);
}

TEST(BlobStore, StoresOnceUnderLowercaseNamesAndReadsBack) {
  testing_support::TempDir dir;
  auto d = openBlobDirectory(posixIo(), Text(dir.file("s.journal")), nullptr);
  const std::string bytes = "image source bytes \x01\x02\xff";
  const Stored s = hashOf(bytes);
  EXPECT_EQ(s.name.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::Success);
  const std::string path = dir.file("blobs/" + s.name);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(stat(dir.file("blobs").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The second store finds the same bytes and writes nothing: the inode stays.
  ASSERT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::Success);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // A second write would have renamed a new file into place, and that file would have its own
  // inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(entries(dir.file("blobs")), std::vector<std::string>{s.name});

  std::vector<std::uint8_t> buffer(bytes.size() + 1);
  std::size_t read = 0;
  EXPECT_EQ(loadSessionBlob(*d, s.hash, buffer.data(), buffer.size(), &read), PlatformError::Success);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(read)), bytes);
}

TEST(BlobStore, AStoredFileThatDiffersIsReplaced) {
  testing_support::TempDir dir;
  auto d = openBlobDirectory(posixIo(), Text(dir.file("s.journal")), nullptr);
  const std::string bytes(5000, 'z');  // a full 4,096-byte chunk and a short one
  const Stored s = hashOf(bytes);
  // Made here because the store creates the folder only when it writes, and the first old file is
  // planted before that.
  mkdir(dir.file("blobs").c_str(), 0700);
  // Each old file fails the probe at a different point. The 5,001-byte one has 905 bytes in its
  // second chunk where 904 remain, the 4,096-byte one matches but ends early, and the one of equal
  // length differs in the first chunk.
  for (const std::string& old : {bytes + "x", bytes.substr(0, 4096), std::string(5000, 'y')}) {
    dir.write("blobs/" + s.name, old);
    ASSERT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::Success);
    EXPECT_EQ(testing_support::TempDir::read(dir.file("blobs/" + s.name)), bytes);
    EXPECT_EQ(entries(dir.file("blobs")).size(), 1u);  // no partial file left
  }
}

TEST(BlobStore, SixteenMebibytesStoreAndOneByteMoreDoesNot) {
  testing_support::TempDir dir;
  auto d = openBlobDirectory(posixIo(), Text(dir.file("s.journal")), nullptr);
  const std::string bytes(kMaxSessionBlobBytes + 1, 'q');
  const Stored s = hashOf(bytes);
  EXPECT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::BlobOverBudget);
  // Lists the journal's folder rather than "blobs", which shows that even the blob folder was not
  // made.
  EXPECT_TRUE(entries(dir.path()).empty());  // nothing touched
  // The hash belongs to the content one byte longer. The store does not compare hash and bytes, so
  // this still tests just the size limit.
  EXPECT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), kMaxSessionBlobBytes), PlatformError::Success);
}

TEST(BlobStore, LoadRefusals) {
  testing_support::TempDir dir;
  auto d = openBlobDirectory(posixIo(), Text(dir.file("s.journal")), nullptr);
  const std::string bytes = "0123456789";
  const Stored s = hashOf(bytes);
  mkdir(dir.file("blobs").c_str(), 0700);
  std::vector<std::uint8_t> buffer(bytes.size() + 1);  // the replay reader's recorded length + 1
  std::size_t read = 0;
  // The folder exists but is empty, so the missing file itself is what gets reported.
  EXPECT_EQ(loadSessionBlob(*d, s.hash, buffer.data(), buffer.size(), &read), PlatformError::BlobMissing);
  struct Case {
    const char* name;
    std::string content;
    PlatformError want;
  };
  // The buffer holds 11 bytes for a 10-byte blob. An 11-byte file fills it, the extra read finds
  // nothing, and the digest then differs; at 12 bytes the extra read finds a byte, so the load
  // stops before the digest.
  const Case kCases[] = {
      {"exact", bytes, PlatformError::Success},
      {"one byte longer", bytes + "x", PlatformError::BlobCorrupt},
      {"one byte shorter", bytes.substr(1), PlatformError::BlobCorrupt},
      {"two bytes longer", bytes + "xy", PlatformError::BlobOverBudget},
      {"altered", "0123456780", PlatformError::BlobCorrupt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    dir.write("blobs/" + s.name, c.content);
    EXPECT_EQ(loadSessionBlob(*d, s.hash, buffer.data(), buffer.size(), &read), c.want);
  }
}

TEST(BlobStore, AFailedWriteRemovesItsPartialFile) {
  testing_support::TempDir dir;
  FailingIo failing(posixIo());
  auto d = openBlobDirectory(failing.io(), Text(dir.file("s.journal")), nullptr);
  const std::string bytes = "contents";
  const Stored s = hashOf(bytes);
  // The partial file has already been created when the write fails, so an empty folder shows that
  // it was deleted again.
  failing.failCall(IoCall::pwrite, PlatformError::NoSpaceLeft);
  EXPECT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::BlobIoFailed);
  EXPECT_TRUE(entries(dir.file("blobs")).empty());
  // The random value is drawn before the partial file is opened, so here there is no file to clean
  // up.
  failing.failCall(IoCall::randomBytes, PlatformError::IoFailed);
  EXPECT_EQ(writeSessionBlob(*d, s.hash, bytes.data(), bytes.size()), PlatformError::BlobIoFailed);
  EXPECT_TRUE(entries(dir.file("blobs")).empty());
}

TEST(BlobStore, PartialNamesCarrySixteenHexDigits) {
  char buffer[kBlobPartialPathCapacity];
  Text out;
  // A small value shows the zero padding: 0x1f fills two digits and the other fourteen must be
  // zeros.
  ASSERT_EQ(blobPartialPath(buffer, Text("d/blobs"), Text("ab"), 0x1f, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "d/blobs/ab.000000000000001f.partial");
}

}  // namespace
}  // namespace ui
