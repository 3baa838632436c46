/*
 * Checks blob names, the verified read and the write of the blob store against real files in a
 * temporary directory. The read tests build an identity with identityOf and place bytes at the
 * path nameOf gives, so a file can be made to disagree with its own name. The write tests call
 * storeFileChangeBlob through storeText and then look at what the task folder holds. Failures are
 * injected through FaultingIo, wrapped round the posix operations, and through the fixture's
 * allocator.
 */
#include "app/stores/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::ErrorIs;

// Size and digest are both taken from `text`, so the identity is true for exactly those bytes.
// Tests break it by storing other bytes under its name or by changing one field of a copy.
FileChangeBlobIdentity identityOf(std::uint64_t task, std::uint64_t generation, std::uint64_t order,
                                  std::string_view text) {
  FileChangeBlobIdentity id;
  id.taskId = task;
  id.runGeneration = generation;
  id.changeOrder = order;
  id.byteSize = text.size();
  const auto digest = platform::crypto::sha256(text);
  std::copy(digest.begin(), digest.end(), id.digest.begin());
  return id;
}

// On failure value_or(0) yields an empty string, so the EXPECT is what reports it and the unset
// length is never read.
std::string nameOf(const FileChangeBlobIdentity& id) {
  char name[kBlobNameCapacity];
  auto n = fileChangeBlobName(id, name, sizeof name);
  EXPECT_TRUE(n.has_value());
  return std::string(name, n.value_or(0));
}

TEST(FileChangeBlobNames, IdentityDigestAndTemporaries) {
  const auto id = identityOf(42, 7, 3, "abc");
  // This is the published SHA-256 test value for "abc", so the expectation does not lean on the
  // hash function the helper calls.
  EXPECT_EQ(nameOf(id), "7-3-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.diff");
  // 40 bytes cannot hold even the 64 digits of the digest.
  char small[40];
  EXPECT_THAT(fileChangeBlobName(id, small, sizeof small), ErrorIs(Error::InvalidIdentity));
  // The longest name: two 20-digit numbers.
  auto longest = id;
  longest.runGeneration = longest.changeOrder = UINT64_MAX;
  // 20 + 1 + 20 + 1 + 64 + 5 (".diff") = 111, well inside kBlobNameCapacity.
  EXPECT_EQ(nameOf(longest).size(), 111u);

  const std::uint8_t random[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  char hex[16];
  hexEncode8(hex, random);
  EXPECT_EQ(std::string(hex, 16), "0123456789abcdef");
  char temp[kBlobTempNameCapacity];
  auto n = fileChangeTempName(hex, temp, sizeof temp);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(temp, *n), ".file-change.0123456789abcdef.tmp");
  // The name needs 13 + 16 + 4 = 33 bytes, so a capacity of 32 is one short.
  EXPECT_THAT(fileChangeTempName(hex, temp, 32), ErrorIs(Error::NoSpaceLeft));
}

// Gives each test an empty store folder, opened as a descriptor the way the store functions expect
// it, and an allocator that counts its live blocks.
class BlobReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    ::close(folder_);
    // A successful read hands its block to the caller, so a test that does not free its BlobText
    // fails here, as does a read that keeps memory after an error.
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  // Writes the file directly, not through storeFileChangeBlob, so the bytes need not match the
  // identity. The mkdir result is ignored because an earlier call in the same test may have made
  // the folder.
  void store(const FileChangeBlobIdentity& id, std::string_view bytes) {
    ::mkdir(tmp_.file(std::to_string(id.taskId)).c_str(), 0700);
    tmp_.write(std::to_string(id.taskId) + "/" + nameOf(id), bytes);
  }
  std::expected<BlobText, Error> read(const FileChangeBlobIdentity& id, std::uint64_t limit = 262'144) {
    return readVerifiedFileChangeBlob(posixStoreIo(), folder_, allocator_.allocator(), id, limit);
  }

  testing_support::TempDir tmp_;
  int folder_ = -1;
  TestStateAllocator allocator_;
};

TEST_F(BlobReadTest, AStoredBlobReadsBackVerified) {
  // The text has two-byte characters, so its size in bytes is larger than its number of
  // characters; byteSize counts bytes.
  const std::string text = "--- a\n+++ b\n@@ -1 +1 @@\n-é\n+ü\n";
  const auto id = identityOf(42, 7, 3, text);
  store(id, text);
  auto got = read(id);
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got->bytes), got->length), text);
  allocator_.allocator().free(got->bytes, got->length);
}

TEST_F(BlobReadTest, EveryBrokenPromiseHasItsError) {
  const std::string text = "diff text";
  const auto id = identityOf(42, 7, 3, text);
  // The next checks build on one another: first no folder, then an empty one, then a file whose
  // content is replaced.
  EXPECT_THAT(read(id), ErrorIs(Error::BlobMissing)) << "no task folder";
  ::mkdir(tmp_.file("42").c_str(), 0700);
  EXPECT_THAT(read(id), ErrorIs(Error::BlobMissing)) << "an empty task folder";
  store(id, text.substr(0, text.size() - 1));
  EXPECT_THAT(read(id), ErrorIs(Error::BlobMismatch)) << "one byte short";
  // Both texts are 9 bytes long, so the size check passes and only the digest can tell them apart.
  store(id, "diff tex!");
  EXPECT_THAT(read(id), ErrorIs(Error::BlobMismatch)) << "same size, other bytes";

  // The literal is split because "b" is a hexadecimal digit and would otherwise become part of the
  // \xff escape. Size and digest fit these bytes, so the UTF-8 check alone refuses them.
  const std::string notUtf8 = "a\xff" "b";
  const auto bad = identityOf(42, 7, 4, notUtf8);
  store(bad, notUtf8);
  EXPECT_THAT(read(bad), ErrorIs(Error::UnsupportedContent));

  struct Case { const char* name; FileChangeBlobIdentity id; std::uint64_t limit; };
  auto zeroTask = id, zeroGeneration = id, zeroOrder = id, zeroSize = id;
  zeroTask.taskId = 0;
  zeroGeneration.runGeneration = 0;
  zeroOrder.changeOrder = 0;
  zeroSize.byteSize = 0;
  // Each row breaks one condition only. The last keeps the valid 9-byte identity and lowers the
  // limit to 8.
  const Case cases[] = {{"task 0", zeroTask, 262'144},   {"generation 0", zeroGeneration, 262'144},
                        {"order 0", zeroOrder, 262'144}, {"size 0", zeroSize, 262'144},
                        {"above the limit", id, text.size() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(read(c.id, c.limit), ErrorIs(Error::InvalidIdentity));
  }

  // A task "folder" that is a file cannot be opened as one.
  tmp_.write("43", "x");
  auto other = id;
  other.taskId = 43;
  // The name exists but is not a directory, which must be told apart from a missing folder
  // (BlobMissing).
  EXPECT_THAT(read(other), ErrorIs(Error::DirectoryUnavailable));
}

TEST_F(BlobReadTest, FailedReadsAndRefusedMemoryLeaveNothing) {
  const std::string text(1000, 'd');
  const auto id = identityOf(9, 1, 1, text);
  store(id, text);
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::pread, 1);
  EXPECT_THAT(readVerifiedFileChangeBlob(faulting.io(), folder_, allocator_.allocator(), id, 262'144),
              ErrorIs(Error::ReadFailed));
  faulting.arm(IoOp::size, 1);
  EXPECT_THAT(readVerifiedFileChangeBlob(faulting.io(), folder_, allocator_.allocator(), id, 262'144),
              ErrorIs(Error::ReadFailed));
  // Requests are numbered, so requests() + 1 refuses the next one, the first that this read makes.
  allocator_.refuseRequest(allocator_.requests() + 1);
  EXPECT_THAT(read(id), ErrorIs(Error::OutOfMemory));
  // Every descriptor was closed on those ways out.
  EXPECT_EQ(faulting.count(IoOp::close), 2u * 2u);
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Names are
// sorted because readdir promises no order.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Generation 7 and order 3 are fixed, so the blob stored here has the name of identityOf(task, 7,
// 3, text).
BlobWriteResult storeText(IoInterface io, int folder, const StateAllocator& a, std::uint64_t task,
                          std::string_view text, std::uint64_t limit = 262'144) {
  return storeFileChangeBlob(io, folder, a, task, 7, 3, reinterpret_cast<const std::uint8_t*>(text.data()),
                             text.size(), limit);
}

TEST_F(BlobReadTest, WritesStoreOneContentAddressedFileAtTheLimit) {
  // Exactly the default limit of 262,144 bytes, which is still allowed.
  const std::string full(262'144, 'x');
  const auto stored = storeText(posixStoreIo(), folder_, allocator_.allocator(), 42, full);
  ASSERT_TRUE(stored.stored);
  EXPECT_EQ(stored.identity.byteSize, full.size());
  const auto expected = identityOf(42, 7, 3, full);
  EXPECT_EQ(stored.identity.digest, expected.digest);
  EXPECT_EQ(entries(tmp_.file("42")), std::vector<std::string>{nameOf(expected)});
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("42/" + nameOf(expected))), full);

  // The same identity again: found, verified, nothing written.
  FaultingIo faulting(posixStoreIo());
  // Nothing is armed: FaultingIo serves here only to count the operations.
  const auto again = storeText(faulting.io(), folder_, allocator_.allocator(), 42, full);
  EXPECT_TRUE(again.stored);
  EXPECT_EQ(faulting.count(IoOp::pwrite), 0u);
  EXPECT_EQ(entries(tmp_.file("42")).size(), 1u);

  struct Case { const char* name; std::string text; std::uint64_t task; };
  // Each row uses a task number of its own, so no folder from an earlier step can hide one made by
  // a refused write. In the second row 0xc3 opens a two-byte character and "(" cannot continue it.
  const Case refused[] = {{"one byte over", std::string(262'145, 'x'), 50},
                          {"not UTF-8", std::string("ok\xc3(", 4), 51},
                          {"empty", "", 52},
                          {"task 0", "text", 0}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(storeText(posixStoreIo(), folder_, allocator_.allocator(), c.task, c.text).stored);
    EXPECT_TRUE(entries(tmp_.file(std::to_string(c.task))).empty()) << "a folder was made";
  }
}

TEST_F(BlobReadTest, AnExistingBlobThatDoesNotVerifyIsNeitherStoredNorReplaced) {
  const std::string text = "the diff";
  const auto id = identityOf(42, 7, 3, text);
  // Same length as the real text, so the existing file fails on its digest and not on its size.
  store(id, "the dif!");
  EXPECT_FALSE(storeText(posixStoreIo(), folder_, allocator_.allocator(), 42, text).stored);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("42/" + nameOf(id))), "the dif!");
}

// The blob name can appear between the look for it and the rename (a write the look missed):
// the rename replaces nothing, and the blob found there counts as stored only when it verifies.
TEST_F(BlobReadTest, ABlobThatAppearsBeforeTheRenameIsVerifiedAndNeverReplaced) {
  const std::string text = "the diff";
  const auto id = identityOf(42, 7, 3, text);
  struct Case {
    const char* name;
    std::string onDisk;
    bool stored;
  };
  const Case cases[] = {{"the same bytes", text, true}, {"other bytes of that name", "the dif!", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second round overwrites the blob left by the first, so each case starts with exactly its
    // own bytes on disk.
    store(id, c.onDisk);
    FaultingIo faulting(posixStoreIo());
    // The look for an existing blob answers "not there", so the write goes on to its rename.
    faulting.arm(IoOp::openAt, 1, PlatformError::FileNotFound);
    EXPECT_EQ(storeText(faulting.io(), folder_, allocator_.allocator(), 42, text).stored, c.stored);
    // Shows that the write really reached the rename and did not stop at the existing blob.
    EXPECT_EQ(faulting.count(IoOp::renameNoReplaceAt), 1u);
    EXPECT_EQ(entries(tmp_.file("42")), std::vector<std::string>{nameOf(id)}) << "the temporary is gone";
    EXPECT_EQ(testing_support::TempDir::read(tmp_.file("42/" + nameOf(id))), c.onDisk);
  }
}

// The real file table with a random source that always gives the same 8 bytes, so the write's
// temporary name is known beforehand.
IoInterface fixedRandomIo() {
  // Static, because the returned interface keeps a pointer to the table after this function ends.
  static const IoOperations table = [] {
    // A copy of the posix table with one entry replaced; the other operations run unchanged with
    // the posix context.
    IoOperations t = *posixStoreIo().operations;
    t.randomBytes = [](void*, void* out, std::size_t length) {
      // Eight bytes of 0xab turn into the sixteen digits "abababababababab" in the temporary's
      // name.
      std::memset(out, 0xab, length);
      return PlatformError::Success;
    };
    return t;
  }();
  return {posixStoreIo().context, &table};
}

// The temporary is created exclusively: a leftover of that name (another write's, or one a crash
// left) is neither written over nor renamed into place.
TEST_F(BlobReadTest, ATemporaryOfTheSameNameIsNeverTakenOver) {
  const std::string text = "the diff";
  const std::string leftover = "42/.file-change.abababababababab.tmp";
  ::mkdir(tmp_.file("42").c_str(), 0700);
  tmp_.write(leftover, "someone else's bytes");
  EXPECT_FALSE(storeText(fixedRandomIo(), folder_, allocator_.allocator(), 42, text).stored);
  // Only the leftover is there: the failed write made no blob and did not delete a temporary it
  // had not created itself.
  EXPECT_EQ(entries(tmp_.file("42")), std::vector<std::string>{".file-change.abababababababab.tmp"});
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file(leftover)), "someone else's bytes");
  ASSERT_EQ(::unlink(tmp_.file(leftover).c_str()), 0);
  // The same call succeeds once the name is free, so the leftover was the only reason for the
  // refusal.
  EXPECT_TRUE(storeText(fixedRandomIo(), folder_, allocator_.allocator(), 42, text).stored);
}

TEST_F(BlobReadTest, AFailedWriteLeavesNoTemporary) {
  const std::string text = "some diff";
  // The steps in the order the write takes them. Each round needs the folder empty, which the
  // check at the end of the round before has shown.
  const IoOp steps[] = {IoOp::randomBytes, IoOp::openAt, IoOp::pwrite, IoOp::fsync, IoOp::renameNoReplaceAt};
  for (IoOp op : steps) {
    SCOPED_TRACE(static_cast<int>(op));
    FaultingIo faulting(posixStoreIo());
    // openAt's first use is the look for an existing blob; the second creates the temporary.
    faulting.arm(op, op == IoOp::openAt ? 2 : 1);
    EXPECT_FALSE(storeText(faulting.io(), folder_, allocator_.allocator(), 42, text).stored);
    EXPECT_TRUE(entries(tmp_.file("42")).empty());
  }
  // The flush under the final name fails: not stored, the blob stays for the sweep to judge.
  FaultingIo faulting(posixStoreIo());
  // The first flush is the temporary's, already covered by the loop; the second comes after the
  // rename, when no temporary is left to delete.
  faulting.arm(IoOp::fsync, 2);
  EXPECT_FALSE(storeText(faulting.io(), folder_, allocator_.allocator(), 42, text).stored);
  EXPECT_EQ(entries(tmp_.file("42")), std::vector<std::string>{nameOf(identityOf(42, 7, 3, text))});
}

}  // namespace
}  // namespace app
