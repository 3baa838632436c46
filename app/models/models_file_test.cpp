/*
 * Runs the write, read, commit and token functions over real files in a temporary folder, with
 * faults injected underneath. FaultingIo fails a chosen call of one operation, counted from the
 * moment it is armed, so each case names a step of the write by its position among like calls.
 * After a fault the tests look at the result code, the bytes of "models.json" and the names left
 * in the folder, and the commit tests also at the document in memory. Setup and inspection go
 * round the faulting layer, so they neither use up an armed fault nor add to its counts.
 */
#include "app/models/models_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "tests/support/matchers.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

// Only a payload in this file: the write does not parse its bytes, so "old" or "new" serve just as
// well elsewhere.
constexpr std::string_view kEmptyDocument =
    R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
    R"("pending_credential_deletions":[],"custom_providers":[]})";

// The state is marked open and usable by hand instead of through openModelsStore, so no load,
// sweep or hook runs first and a test starts with an empty folder and a default document.
class ModelsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const IoInterface posix = posixStoreIo();
    // Opened through the plain POSIX table, so this open is not among the calls that faulting_
    // counts.
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(tmp_.path()), &folder_),
              PlatformError::Success);
    state_.file.io = faulting_.io();
    state_.file.folder = folder_;
    state_.folderOpen = true;
    state_.usable = true;
  }
  // The fixture opened the folder itself and closes it itself; closeModelsStore is not used here.
  void TearDown() override { ::close(folder_); }

  // Every name in the folder, temporaries included, which is how a leftover is noticed. The result
  // is sorted because a directory listing has no promised order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const IoInterface posix = posixStoreIo();
    (void)posix.operations->listAt(
        posix.context, folder_,
        [](void* user, Text name, EntryKind) { static_cast<std::vector<std::string>*>(user)->emplace_back(name.view()); },
        &out);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string file() const { return TempDir::read(tmp_.file("models.json")); }

  TempDir tmp_;
  int folder_ = -1;
  // Declared before state_, whose file.io refers to it, so it is destroyed after state_.
  FaultingIo faulting_{posixStoreIo()};
  ModelsStoreState state_;
};

TEST_F(ModelsFileTest, WriteReplacesTheFileWithMode0600AndLeavesNoTemporary) {
  // The first write creates the file and the second replaces it, so both forms of the rename are
  // covered.
  ASSERT_EQ(writeModelsStoreFile(state_.file, "old"), ModelsFileWrite::written);
  ASSERT_EQ(writeModelsStoreFile(state_.file, kEmptyDocument), ModelsFileWrite::written);
  EXPECT_EQ(file(), kEmptyDocument);
  EXPECT_EQ(names(), std::vector<std::string>{"models.json"});
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.file("models.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readModelsStoreFile(state_.file);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, kEmptyDocument);
}

TEST_F(ModelsFileTest, SizeLimitsOfWriteAndRead) {
  const std::string limit(kMaxModelsDocumentBytes, 'a');
  EXPECT_EQ(writeModelsStoreFile(state_.file, limit), ModelsFileWrite::written);
  // With the counts at zero, the check below shows that both refused sizes, 65,537 bytes and 0,
  // are turned away before any I/O: not even a random name is drawn.
  faulting_.resetCounts();
  EXPECT_EQ(writeModelsStoreFile(state_.file, limit + "a"), ModelsFileWrite::failed);
  EXPECT_EQ(writeModelsStoreFile(state_.file, ""), ModelsFileWrite::failed);
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(file(), limit);
  EXPECT_TRUE(readModelsStoreFile(state_.file).has_value());

  // Written past the store, since writeModelsStoreFile would refuse these sizes; the read has to
  // enforce the limits on its own.
  tmp_.write("models.json", limit + "a");
  EXPECT_THAT(readModelsStoreFile(state_.file), ErrorIs(Error::ReadFailed));
  tmp_.write("models.json", "");
  EXPECT_THAT(readModelsStoreFile(state_.file), ErrorIs(Error::ReadFailed));
  ASSERT_EQ(::unlink(tmp_.file("models.json").c_str()), 0);
  // A missing file is a successful read holding nullopt, unlike the empty file above, which is an
  // error. The opening code relies on this difference to recognise a first start.
  auto absent = readModelsStoreFile(state_.file);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(ModelsFileTest, FailuresBeforeTheRenameKeepTheOldFileAndDeleteTheTemporary) {
  struct Case {
    std::string_view name;
    IoOp op;
    std::uint32_t nth;
  };
  // Listed in the order the write reaches them. The first openAt creates the temporary and the
  // first fsync flushes it. The first two cases fail before a temporary exists, the other three
  // after, when it has to be deleted.
  const Case kCases[] = {
      {"random source", IoOp::randomBytes, 1},
      {"create", IoOp::openAt, 1},
      {"write", IoOp::pwrite, 1},
      {"flush of the temporary", IoOp::fsync, 1},
      {"rename", IoOp::renameAt, 1},
  };
  ASSERT_EQ(writeModelsStoreFile(state_.file, "old"), ModelsFileWrite::written);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    faulting_.arm(c.op, c.nth);
    EXPECT_EQ(writeModelsStoreFile(state_.file, "new"), ModelsFileWrite::failed);
    faulting_.disarm();
    EXPECT_EQ(file(), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"models.json"});
  }
}

TEST_F(ModelsFileTest, FailedFinalFlushIsSettledByReadingBack) {
  // The second fsync is the one of "models.json" under its name.
  faulting_.arm(IoOp::fsync, 2);
  // The rename has already happened and the read-back finds "new", so the failed flush still
  // counts as written.
  EXPECT_EQ(writeModelsStoreFile(state_.file, "new"), ModelsFileWrite::written);
  // Open 1 creates the temporary, and opens 2 and 3 fail. Without a read-back nothing can confirm
  // the bytes, so the result is unknown although "newer" did reach the file.
  faulting_.arm(IoOp::openAt, 2, PlatformError::IoFailed, 2);  // the flush's open and the read-back's
  EXPECT_EQ(writeModelsStoreFile(state_.file, "newer"), ModelsFileWrite::unknown);
  faulting_.disarm();
  EXPECT_EQ(file(), "newer");
}

// Every road of the write and the read closes the descriptors it opened: the temporary's, the
// one "models.json" is flushed through under its name, and the reader's, also when the size is
// refused or the bytes cannot be read.
TEST_F(ModelsFileTest, EveryRoadClosesWhatItOpened) {
  struct Case {
    std::string_view name;
    bool write;
    std::string_view onDisk;  // the file before the call; empty: none
    IoOp op;
    std::uint32_t nth;  // 0: no fault
  };
  // "-" puts a file of 0 bytes in place, because an empty string already means that nothing is put
  // there. That case is refused for its size after the file was opened, so it needs no fault.
  const Case kCases[] = {
      {"write", true, "", IoOp::openAt, 0},
      {"write, the temporary's write fails", true, "", IoOp::pwrite, 1},
      {"write, the temporary's flush fails", true, "", IoOp::fsync, 1},
      {"write, the rename fails", true, "", IoOp::renameAt, 1},
      {"write, the final flush fails and the file reads back", true, "", IoOp::fsync, 2},
      {"read", false, "old", IoOp::openAt, 0},
      {"read of an empty file", false, "-", IoOp::openAt, 0},
      {"read, the bytes cannot be read", false, "old", IoOp::pread, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.onDisk == "-") {
      tmp_.write("models.json", "");
    } else if (!c.onDisk.empty()) {
      tmp_.write("models.json", std::string(c.onDisk));
    }
    // Counted after the setup and just before the call, so a difference can only come from the
    // call itself.
    const std::size_t before = testing_support::openDescriptorCount();
    if (c.nth != 0) faulting_.arm(c.op, c.nth);
    if (c.write) {
      (void)writeModelsStoreFile(state_.file, "new");
    } else {
      (void)readModelsStoreFile(state_.file);
    }
    faulting_.disarm();
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
  }
}

// The POSIX table with the random source answering fixed bytes, the names of the files created
// recorded, and the flush of "models.json" under its name (the second flush of a write) failing
// after it has changed the file's first byte, as a writer that lost the race would leave it.
struct WatchedIo {
  std::vector<std::string> created;
  std::uint32_t flushes = 0;
  IoOperations table{};

  // Copies the POSIX table and replaces three entries. The result points at this object and its
  // table, so the object must stay alive and in place while the interface is in use.
  IoInterface io() {
    table = *posixStoreIo().operations;
    table.randomBytes = [](void*, void* out, std::size_t length) {
      static constexpr std::uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
      // The name must come from a single draw of 8 bytes; a draw of another length fails the
      // write.
      if (length != sizeof kBytes) return PlatformError::IoFailed;
      std::memcpy(out, kBytes, sizeof kBytes);
      return PlatformError::Success;
    };
    table.openAt = [](void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
      // The flush under the final name and the read-back open without the create flag, so only the
      // temporary is recorded.
      if ((flags & ui::kIoCreate) != 0) static_cast<WatchedIo*>(ctx)->created.emplace_back(name.view());
      return posixStoreIo().operations->openAt(nullptr, dir, name, flags, fd);
    };
    table.fsync = [](void* ctx, int fd) {
      // Flush 1 is the temporary's and passes through. Flush 2 overwrites offset 0, turning "new"
      // into "Xew", and then reports failure, which forces the read-back to compare changed bytes.
      if (++static_cast<WatchedIo*>(ctx)->flushes != 2) return posixStoreIo().operations->fsync(nullptr, fd);
      if (::pwrite(fd, "X", 1, 0) != 1) return PlatformError::IoFailed;
      return PlatformError::IoFailed;
    };
    return {this, &table};
  }
};

TEST_F(ModelsFileTest, TheTemporaryIsNamedFromTheDrawnBytesAndAChangedFileIsNoConfirmation) {
  WatchedIo watched;
  state_.file.io = watched.io();
  // The read-back succeeds but finds "Xew" instead of "new". A readable file is not enough; the
  // bytes must be identical.
  EXPECT_EQ(writeModelsStoreFile(state_.file, "new"), ModelsFileWrite::unknown);
  EXPECT_EQ(watched.created, std::vector<std::string>{".models.0123456789abcdef.tmp"});
  EXPECT_EQ(file(), "Xew");
  EXPECT_EQ(names(), std::vector<std::string>{"models.json"});
}

// One provider with models "m0", "m1" and so on. The count is the only thing that varies, so it
// alone decides between the 16 models that commit and the 17 that are refused.
ModelsStore providerStore(std::size_t models) {
  ModelsStore store;
  CustomProviderRecord p;
  p.id = "custom-provider-0123456789abcdef0123456789abcdef";
  p.displayName = "P";
  p.normalizedBaseUrl = "https://p.example.com/v1/messages";
  p.providerRevision = p.sourceGeneration = p.catalogGeneration = 1;
  p.protocol = ProviderProtocol::anthropic_messages;
  for (std::size_t i = 0; i < models; ++i) {
    CustomModelRecord m;
    m.id = "m" + std::to_string(i);
    p.models.push_back(m);
  }
  store.providers.push_back(p);
  return store;
}

TEST_F(ModelsFileTest, CommitSwapsOnlyAfterTheWrite) {
  ModelsStore next = providerStore(16);
  CommitOutcome done = commitModelsStore(state_, next, false);
  EXPECT_TRUE(done.committed);
  EXPECT_EQ(done.reason, 0);
  EXPECT_EQ(state_.document.providers.size(), 1u);
  EXPECT_TRUE(next.providers.empty());  // the old document, for the caller to destroy
  const std::string committed = file();
  EXPECT_TRUE(readModelsStoreDocument(committed).has_value());
  // The document swapped in has its provider views built, one for its one provider.
  ASSERT_EQ(state_.document.providerViews.size(), 1u);

  // One model too many is reported as an invalid provider, not as a persistence failure, and both
  // the file and the 16 models in memory stay.
  ModelsStore seventeen = providerStore(17);
  done = commitModelsStore(state_, seventeen, false);
  EXPECT_FALSE(done.committed);
  EXPECT_EQ(done.reason, kReasonCustomProviderInvalid);
  EXPECT_TRUE(file() == committed);
  EXPECT_EQ(state_.document.providers[0].models.size(), 16u);

  ModelsStore empty;
  // A failed rename is a known outcome: the old file is certainly still there, so the store stays
  // usable.
  faulting_.arm(IoOp::renameAt, 1);
  done = commitModelsStore(state_, empty, false);
  faulting_.disarm();
  EXPECT_EQ(done.reason, kReasonPersistenceUnavailable);
  EXPECT_TRUE(state_.usable);
  EXPECT_EQ(state_.document.providers.size(), 1u);
  EXPECT_TRUE(file() == committed);

  // The same two opens as in the flush test: the outcome is unknown. The reason code equals that
  // of a plain failure, so only `usable` tells the two apart. Memory keeps the old provider.
  faulting_.arm(IoOp::openAt, 2, PlatformError::IoFailed, 2);
  done = commitModelsStore(state_, empty, false);
  faulting_.disarm();
  EXPECT_EQ(done.reason, kReasonPersistenceUnavailable);
  EXPECT_FALSE(state_.usable);
  EXPECT_EQ(state_.document.providers.size(), 1u);

  // With the folder marked closed, and the store already unusable, the commit is refused without
  // touching the disk.
  state_.folderOpen = false;
  faulting_.resetCounts();
  done = commitModelsStore(state_, empty, false);
  EXPECT_EQ(done.reason, kReasonPersistenceUnavailable);
  EXPECT_EQ(faulting_.totalCount(), 0u);
}

// A commit asked to drain deletes the credentials the new document lists for deletion and commits
// the emptied list; one not asked to, or one whose write failed, deletes nothing.
TEST_F(ModelsFileTest, ACommitDrainsThePendingCredentialDeletionsOnlyWhenAskedAndCommitted) {
  const std::string id = "custom-provider-00000000000000000000000000000001";
  std::vector<std::string> deleted;
  state_.credentials.context = &deleted;
  state_.credentials.deleteSecret = [](void* context, std::string_view providerId) noexcept
      -> std::expected<void, Error> {
    static_cast<std::vector<std::string>*>(context)->emplace_back(providerId);
    return {};
  };
  // openModelsStore would set this from deleteSecret; here it is set by hand, since a drain
  // returns at once without it.
  state_.credentials.present = true;
  // "drained" takes two commits: the first stores the list with the id, then the key is deleted
  // and the second stores the list without it. In "failed write" the first commit fails, so the
  // key must survive.
  const struct {
    std::string_view name;
    bool drain;
    bool failWrite;
    bool deletes;
  } kCases[] = {{"kept for later", false, false, false},
                {"drained", true, false, true},
                {"failed write", true, true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    deleted.clear();
    state_.document = ModelsStore{};
    ModelsStore next;
    next.pendingCredentialDeletions = {id};
    if (c.failWrite) faulting_.arm(IoOp::renameAt, 1);
    const CommitOutcome done = commitModelsStore(state_, next, c.drain);
    faulting_.disarm();
    EXPECT_EQ(done.committed, !c.failWrite);
    EXPECT_EQ(deleted, c.deletes ? std::vector<std::string>{id} : std::vector<std::string>{});
    // Nothing was swapped in, so there is no new list to compare.
    if (c.failWrite) continue;
    const std::vector<std::string> left = c.deletes ? std::vector<std::string>{} : std::vector<std::string>{id};
    EXPECT_EQ(state_.document.pendingCredentialDeletions, left);
    auto onDisk = readModelsStoreDocument(file());
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->pendingCredentialDeletions, left);
  }
}

// The Sorvik block with a known protocol, written as the file holds it, counters past 2^53 as
// plain numbers; a provider state of 3 reads "disabled" like 2.
TEST(ModelsFileEncoding, SorvikBlockAndStateWords) {
  ModelsStore store;
  // 2^53 + 1 is 9007199254740993, the first whole number a double cannot hold; passing through one
  // would print a last digit of 2.
  store.sorvik = SorvikSource{"principal:bob", "sorvik-small", (std::uint64_t{1} << 53) + 1, 9,
                              ProviderProtocol::openai_chat_completions};
  auto text = encodeModelsDocument(store);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schema":2,"sorvik":{"principal_ref":"principal:bob","api_key_id":null,)"
                   R"("model_id":"sorvik-small","protocol":"openai_chat_completions",)"
                   R"("source_generation":9007199254740993,"selection_revision":9},)"
                   R"("default_selection":null,"selection_revision":0,"pending_credential_deletions":[],)"
                   R"("custom_providers":[]})");
  for (const int state : {2, 3}) {
    ModelsStore one = providerStore(1);
    one.providers[0].state = static_cast<ProviderState>(state);
    auto encoded = encodeModelsDocument(one);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_NE(encoded->find(R"("state":"disabled")"), std::string::npos) << state;
  }
}

TEST(ChangeToken, IsBigEndianAndRedrawnWhileZeroOrUnchanged) {
  // 0 is redrawn as zero and 42 as equal to the previous token, so the third draw is the answer
  // and three draws are used.
  ScriptedRandom random{{0, 42, 0x0102030405060708}};
  EXPECT_EQ(drawChangeToken(random.io(), 42), std::uint64_t{0x0102030405060708});
  EXPECT_EQ(random.next, 3u);
  // A script with no values makes the first draw fail.
  ScriptedRandom failing{{}};
  EXPECT_THAT(drawChangeToken(failing.io(), 0), ErrorIs(Error::Unexpected));
}

}  // namespace
}  // namespace app::models
