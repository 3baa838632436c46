#include "app/attachments/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/attachments/attachment_operations.h"
#include "app/attachments/attachment_service.h"
#include "app/base/app_log.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirFd_ = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
    table_.io = faulting_.io();
    table_.directory = dirFd_;
  }
  void TearDown() override { ::close(dirFd_); }

  std::string stagedPath(const StagedAttachmentEntry& e) {
    std::array<char, kStagedPathCapacity> buffer{};
    auto p = formatStagedAttachmentPath(e.path, buffer);
    EXPECT_TRUE(p.has_value());
    return tmp_.file(std::string(*p));
  }
  std::size_t inUse() const {
    std::size_t n = 0;
    for (const auto& e : table_.entries) n += e.inUse ? 1 : 0;
    return n;
  }
  // Marks the open batch's entries ready and closes it, as classification does.
  void markReady() {
    for (const auto i : table_.batch.entries) {
      table_.entries[i].state = EntryState::ready;
      table_.entries[i].entryId = table_.nextEntryId++;
    }
    table_.batch = OpenBatch{};
  }

  testing_support::TempDir tmp_;
  FaultingIo faulting_{posixStoreIo()};
  int dirFd_ = -1;
  StagingTable table_;
};

TEST(StagedExtension, FollowsTheLastDotRule) {
  struct Case {
    std::string_view name;
    std::string_view extension;
  };
  const Case cases[] = {
      {"Report.TXT", "txt"},         {"archive.tar.gz", "gz"},      {"README", "bin"},
      {"trailing.", "bin"},          {".bashrc", "bashrc"},         {"x.abcdefghijklmnopq", "bin"},
      {"x.abcdefghijklmnop", "abcdefghijklmnop"}, {"x.tar-gz", "bin"}, {"shot.JPEG", "jpeg"},
  };
  for (const auto& c : cases) {
    std::array<char, kExtensionCapacity> out{};
    const auto n = deriveStagedExtension(c.name, out);
    EXPECT_EQ(std::string_view(out.data(), n), c.extension) << c.name;
  }
}

TEST(DisplayName, RefusesWhatCannotNameAFile) {
  const std::string longest(512, 'a');
  const std::string tooLong(513, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"notes.txt", true},       {longest, true},          {"\xC3\xA9t\xC3\xA9.png", true},
      {"", false},               {".", false},             {"..", false},
      {"a/b", false},            {"a\\b", false},          {"a\tb", false},
      {tooLong, false},          {"\xC0\xAF", false},      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},    {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDisplayName(c.name, 512), c.valid) << c.name;
}

TEST(StagedPath, FormatsDirectoryStemAndExtension) {
  StagedPathRecord r;
  r.directory = 0;
  r.stem.fill('a');
  r.extension = {'p', 'd', 'f'};
  r.extensionLength = 3;
  std::array<char, kStagedPathCapacity> buffer{};
  EXPECT_EQ(*formatStagedAttachmentPath(r, buffer), "0/" + std::string(32, 'a') + ".pdf");
  r.directory = UINT64_MAX;
  r.extension.fill('z');
  r.extensionLength = 16;
  const auto longest = formatStagedAttachmentPath(r, buffer);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 70u);
  EXPECT_EQ(longest->substr(0, 21), "18446744073709551615/");
  std::array<char, 69> small{};
  EXPECT_EQ(formatStagedAttachmentPath(r, small).error(), Error::BufferTooSmall);
}

TEST_F(StagingTest, AdmitsABatchAndCreatesItsFilesInFolderZero) {
  const OfferedFile files[] = {{"Report.PDF", 10}, {"notes", 5}};
  const auto key = admitTransferBatch(table_, files, true, std::nullopt);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, 1u);
  EXPECT_EQ(table_.nextBatchKey, 2u);
  EXPECT_EQ(table_.usedBytes, 15u);
  ASSERT_TRUE(table_.batch.open);
  ASSERT_EQ(table_.batch.entries.size(), 2u);
  const auto& first = table_.entries[table_.batch.entries[0]];
  EXPECT_EQ(first.displayName, "Report.PDF");
  EXPECT_EQ(std::string_view(first.path.extension.data(), first.path.extensionLength), "pdf");
  for (const char c : first.path.stem) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  for (const auto i : table_.batch.entries) {
    struct stat st {};
    ASSERT_EQ(::lstat(stagedPath(table_.entries[i]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(table_.entries[i].batchKey, 1u);
  }
  // A second admission while the batch is open is busy; so is a reservation.
  EXPECT_EQ(admitTransferBatch(table_, files, true, std::nullopt).error(), Error::InputBusy);
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::InputBusy);
  // Releasing deletes the files and frees the space.
  EXPECT_EQ(releaseStagedBatch(table_, 2).value(), false);
  EXPECT_EQ(releaseStagedBatch(table_, 1).value(), true);
  EXPECT_EQ(inUse(), 0u);
  EXPECT_EQ(table_.usedBytes, 0u);
  EXPECT_TRUE(fs::is_empty(tmp_.file("0")));
}

TEST_F(StagingTest, RefusalsLeaveTheTableAsItWas) {
  const std::string tooLong(513, 'n');
  struct Case {
    std::vector<OfferedFile> files;
    Error error;
  };
  const std::vector<Case> cases = {
      {{}, Error::EmptyBatch},
      {std::vector<OfferedFile>(9, OfferedFile{"f", 1}), Error::TooManyFiles},
      {{{"ok", 1}, {"a/b", 1}}, Error::InvalidDisplayName},
      {{{tooLong, 1}}, Error::InvalidDisplayName},
      {{{"empty", 0}}, Error::EmptyFile},
      {{{"big", 100'000'001}}, Error::FileTooLarge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitTransferBatch(table_, c.files, true, std::nullopt).error(), c.error);
    EXPECT_EQ(inUse(), 0u);
    EXPECT_EQ(table_.usedBytes, 0u);
    EXPECT_FALSE(table_.batch.open);
    EXPECT_EQ(table_.nextBatchKey, 1u);
  }
  EXPECT_FALSE(fs::exists(tmp_.file("0")));
  StagingTable closed;
  const OfferedFile one[] = {{"a", 1}};
  EXPECT_EQ(admitTransferBatch(closed, one, false, std::nullopt).error(), Error::StagingCapacity);
}

TEST_F(StagingTest, EightLargestFilesFillTheStagingSpaceExactly) {
  const std::vector<OfferedFile> eight(8, OfferedFile{"big.bin", 100'000'000});
  ASSERT_TRUE(admitTransferBatch(table_, eight, false, std::nullopt).has_value());
  EXPECT_EQ(table_.usedBytes, 800'000'000u);
  markReady();
  const OfferedFile one[] = {{"one", 1}};
  EXPECT_EQ(admitTransferBatch(table_, one, false, std::nullopt).error(), Error::StagingCapacity);
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::StagingCapacity);
  const std::uint64_t first = table_.entries[0].entryId;
  releaseStagedEntries(table_, std::span(&first, 1));
  EXPECT_EQ(table_.usedBytes, 700'000'000u);
  EXPECT_TRUE(admitTransferBatch(table_, one, false, std::nullopt).has_value());
}

TEST_F(StagingTest, AFileThatCannotBeDeletedIsPendingUntilASweepRemovesIt) {
  const std::vector<OfferedFile> eight(8, OfferedFile{"f.txt", 10});
  ASSERT_TRUE(admitTransferBatch(table_, eight, true, std::nullopt).has_value());
  markReady();
  // The first entry's delete fails: it stays behind, cleanup pending, bytes counted.
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied);
  const std::uint64_t id = table_.entries[0].entryId;
  releaseStagedEntries(table_, std::span(&id, 1));
  EXPECT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  EXPECT_EQ(table_.usedBytes, 80u);
  // The sweep of each admission retries the delete; while it still fails, one more file would
  // fit once the pending one is gone (CleanupFailed), two would not (StagingCapacity).
  const OfferedFile one[] = {{"a", 1}};
  const OfferedFile two[] = {{"a", 1}, {"b", 1}};
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied, 3);
  EXPECT_EQ(admitTransferBatch(table_, one, false, std::nullopt).error(), Error::CleanupFailed);
  EXPECT_EQ(admitTransferBatch(table_, two, false, std::nullopt).error(), Error::StagingCapacity);
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::CleanupFailed);
  // Once the file can go, the next reservation sweeps it and succeeds.
  const auto path = stagedPath(table_.entries[0]);
  ASSERT_TRUE(fs::exists(path));
  const auto key = reserveBatchKey(table_, {});
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(table_.entries[0].inUse);
  EXPECT_EQ(table_.usedBytes, 70u);
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::InputBusy);
}

// An admission without a key first retries the pending deletions, then places its entries in
// the free records from the first one on.
TEST_F(StagingTest, AnAdmissionWithoutAKeySweepsThenTakesTheFirstFreeRecords) {
  const std::vector<OfferedFile> eight(8, OfferedFile{"f.txt", 10});
  ASSERT_TRUE(admitTransferBatch(table_, eight, true, std::nullopt).has_value());
  markReady();
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied);
  const std::uint64_t stuck = table_.entries[0].entryId;
  releaseStagedEntries(table_, std::span(&stuck, 1));
  ASSERT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  const std::uint64_t freed = table_.entries[3].entryId;
  releaseStagedEntries(table_, std::span(&freed, 1));
  ASSERT_FALSE(table_.entries[3].inUse);
  const auto stuckPath = stagedPath(table_.entries[0]);

  const OfferedFile two[] = {{"a.txt", 1}, {"b.txt", 2}};
  const auto key = admitTransferBatch(table_, two, false, std::nullopt);
  ASSERT_TRUE(key.has_value()) << errorName(key.error());
  EXPECT_FALSE(fs::exists(stuckPath));
  EXPECT_EQ(table_.batch.entries, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(table_.entries[0].displayName, "a.txt");
  EXPECT_EQ(table_.entries[3].displayName, "b.txt");
  EXPECT_EQ(table_.usedBytes, 63u);
}

TEST_F(StagingTest, AReleasedBatchWithAStuckFileReportsCleanupFailedUntilItIsGone) {
  const OfferedFile files[] = {{"a", 3}, {"b", 4}};
  const auto key = admitTransferBatch(table_, files, true, std::nullopt);
  ASSERT_TRUE(key.has_value());
  faulting_.arm(IoOp::deleteAt, 2, PlatformError::AccessDenied);
  EXPECT_EQ(releaseStagedBatch(table_, *key).error(), Error::CleanupFailed);
  EXPECT_FALSE(table_.batch.open);
  EXPECT_EQ(inUse(), 1u);
  EXPECT_EQ(table_.usedBytes, 4u);
  EXPECT_EQ(releaseStagedBatch(table_, *key).error(), Error::CleanupFailed);
  // Another key's release looks only at its own entries: nothing of it is left behind.
  EXPECT_EQ(releaseStagedBatch(table_, *key + 1).value(), false);
  sweepPendingEntries(table_);
  EXPECT_EQ(releaseStagedBatch(table_, *key).value(), false);
  EXPECT_EQ(table_.usedBytes, 0u);
}

TEST_F(StagingTest, DeletingAFileAlreadyGoneCountsAsDeleted) {
  const OfferedFile files[] = {{"a", 3}};
  const auto key = admitTransferBatch(table_, files, true, std::nullopt);
  ASSERT_TRUE(key.has_value());
  fs::remove(stagedPath(table_.entries[table_.batch.entries[0]]));
  EXPECT_EQ(releaseStagedBatch(table_, *key).value(), true);
  EXPECT_EQ(table_.usedBytes, 0u);
}

TEST_F(StagingTest, AFileHeldByARunIsNeverDeleted) {
  const OfferedFile files[] = {{"a", 3}};
  ASSERT_TRUE(admitTransferBatch(table_, files, true, std::nullopt).has_value());
  markReady();
  auto& e = table_.entries[0];
  e.path.directory = 7;  // a run has taken it into its own folder
  faulting_.resetCounts();
  EXPECT_FALSE(deleteStagedAttachmentFile(table_, e, false));
  EXPECT_EQ(faulting_.count(IoOp::deleteAt), 0u);
  EXPECT_EQ(e.state, EntryState::cleanupPending);
  EXPECT_TRUE(deleteStagedAttachmentFile(table_, e, true));
  EXPECT_EQ(table_.usedBytes, 0u);
}

TEST_F(StagingTest, AFailedCreationReleasesTheBatch) {
  const OfferedFile files[] = {{"a", 3}, {"b", 4}};
  faulting_.arm(IoOp::openAt, 2, PlatformError::NoSpaceLeft);
  EXPECT_EQ(admitTransferBatch(table_, files, true, std::nullopt).error(), Error::WriteFailed);
  EXPECT_EQ(inUse(), 0u);
  EXPECT_FALSE(table_.batch.open);
  EXPECT_TRUE(fs::is_empty(tmp_.file("0")));
  // Without random bytes no stem can be drawn.
  faulting_.disarm();
  faulting_.arm(IoOp::randomBytes, 2, PlatformError::IoFailed);
  EXPECT_EQ(admitTransferBatch(table_, files, true, std::nullopt).error(), Error::WriteFailed);
  EXPECT_EQ(inUse(), 0u);
  for (const auto& e : table_.entries) EXPECT_TRUE(e.displayName.empty()) << "a refused name stays in a free record";
}

// The file operations with the second file creation refused and every existing file's deletion
// refused.
int gCreations = 0;
const IoOperations* secondCreationAndEveryDeleteFail() {
  static const IoOperations table = [] {
    IoOperations t = *posixStoreIo().operations;
    t.openAt = [](void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
      if ((flags & ui::kIoCreate) != 0 && ++gCreations == 2) return PlatformError::NoSpaceLeft;
      return posixStoreIo().operations->openAt(ctx, dir, name, flags, fd);
    };
    t.deleteAt = [](void* ctx, int dir, Text name) {
      struct stat st {};
      if (::fstatat(dir, std::string(name.data, name.size).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return PlatformError::AccessDenied;
      return posixStoreIo().operations->deleteAt(ctx, dir, name);
    };
    return t;
  }();
  return &table;
}

// A creation that fails releases the batch; when a file already created cannot be deleted, the
// answer is CleanupFailed and that entry stays behind, pending, its bytes counted.
TEST_F(StagingTest, AFailedCreationWhoseReleaseFailsIsCleanupFailed) {
  gCreations = 0;
  table_.io = {nullptr, secondCreationAndEveryDeleteFail()};
  const OfferedFile files[] = {{"a", 3}, {"b", 4}};
  EXPECT_EQ(admitTransferBatch(table_, files, true, std::nullopt).error(), Error::CleanupFailed);
  EXPECT_FALSE(table_.batch.open);
  ASSERT_EQ(inUse(), 1u);
  EXPECT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  EXPECT_EQ(table_.usedBytes, 3u);
  EXPECT_TRUE(fs::exists(stagedPath(table_.entries[0])));
}

// The stem writes each random byte as two lowercase hexadecimal digits, the high nibble first.
TEST_F(StagingTest, TheStemSpellsTheRandomBytesHighNibbleFirst) {
  static const IoOperations ops = [] {
    IoOperations t = *posixStoreIo().operations;
    t.randomBytes = [](void*, void* out, std::size_t length) {
      static constexpr std::uint8_t kPattern[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
      auto* bytes = static_cast<std::uint8_t*>(out);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = kPattern[i % sizeof kPattern];
      return PlatformError::Success;
    };
    return t;
  }();
  table_.io = {nullptr, &ops};
  const OfferedFile files[] = {{"Report.PDF", 5}};
  ASSERT_TRUE(admitTransferBatch(table_, files, true, std::nullopt).has_value());
  const auto& e = table_.entries[0];
  EXPECT_EQ(std::string_view(e.path.stem.data(), e.path.stem.size()), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(fs::exists(tmp_.file("0/0123456789abcdef0123456789abcdef.pdf")));
}

// The operations' shutdown drops the reservation held by the in-flight operation's key, and only
// that one.
TEST_F(StagingTest, ShutdownDropsTheInFlightOperationsReservation) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the reservation is the operation's" : "the reservation is another key's");
    AttachmentStore store;
    store.table.io = posixStoreIo();
    store.table.directory = dirFd_;
    const auto key = reserveBatchKey(store.table, {});
    ASSERT_TRUE(key.has_value());
    store.inFlight.busy = true;
    store.inFlight.batchKey = same ? *key : *key + 1;
    AppLogCapture log;
    shutdownAttachmentOperations(store);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(store.inFlight.busy);
    EXPECT_EQ(store.table.reserved, !same);
    EXPECT_EQ(store.table.reservedKey, same ? 0u : *key);
  }
}

TEST_F(StagingTest, ExclusiveCreateRefusesALinkPlantedAtTheStagedName) {
  StagedPathRecord r;
  r.stem.fill('b');
  r.extension = {'t', 'x', 't'};
  r.extensionLength = 3;
  fs::create_directories(tmp_.file("0"));
  const auto outside = tmp_.write("outside.txt", "keep");
  fs::create_symlink(outside, tmp_.file("0/" + std::string(32, 'b') + ".txt"));
  EXPECT_EQ(createStagedFile(table_.io, dirFd_, r).error(), Error::WriteFailed);
  EXPECT_EQ(testing_support::TempDir::read(outside), "keep");
}

TEST_F(StagingTest, ReservationsFollowTheirOrder) {
  EXPECT_EQ(reserveBatchKey(table_, {true, false}).error(), Error::ExecutorShuttingDown);
  EXPECT_EQ(reserveBatchKey(table_, {false, true}).error(), Error::InputBusy);
  EXPECT_EQ(reserveBatchKey(table_, {}).value(), 1u);
  const OfferedFile files[] = {{"a", 3}};
  EXPECT_EQ(admitTransferBatch(table_, files, false, std::nullopt).error(), Error::InputBusy);
  // The path side drops the reservation and admits under its key.
  table_.reserved = false;
  EXPECT_EQ(admitTransferBatch(table_, files, false, 1u).value(), 1u);
  EXPECT_EQ(table_.nextBatchKey, 2u);
  ASSERT_TRUE(releaseStagedBatch(table_, 1).has_value());
  table_.nextBatchKey = 0;
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::IdentityExhausted);
  EXPECT_EQ(admitTransferBatch(table_, files, false, std::nullopt).error(), Error::IdentityExhausted);
  // The used-up keys come after the batch's size and before its files.
  EXPECT_EQ(admitTransferBatch(table_, {}, false, std::nullopt).error(), Error::EmptyBatch);
  const std::vector<OfferedFile> nine(9, OfferedFile{"f", 1});
  EXPECT_EQ(admitTransferBatch(table_, nine, false, std::nullopt).error(), Error::TooManyFiles);
  const OfferedFile badName[] = {{"a/b", 1}};
  EXPECT_EQ(admitTransferBatch(table_, badName, false, std::nullopt).error(), Error::IdentityExhausted);
  // A full table is refused as full before the keys are looked at.
  table_.nextBatchKey = 2;
  const std::vector<OfferedFile> eight(8, OfferedFile{"f", 1});
  ASSERT_TRUE(admitTransferBatch(table_, eight, false, std::nullopt).has_value());
  markReady();
  table_.nextBatchKey = 0;
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::StagingCapacity);
}

// The space alone can refuse a batch when the table's byte limit is below what its entries can
// hold: space a pending file holds makes the refusal CleanupFailed only when the batch would fit
// once that file is gone, and a table whose space is used up gives no reservation.
TEST_F(StagingTest, SpaceRefusalsCountThePendingFilesBytes) {
  table_.maxStagedBytes = 100;
  const OfferedFile sixty[] = {{"a.txt", 60}};
  ASSERT_TRUE(admitTransferBatch(table_, sixty, true, std::nullopt).has_value());
  markReady();
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied, 1000);
  const std::uint64_t id = table_.entries[0].entryId;
  releaseStagedEntries(table_, std::span(&id, 1));
  ASSERT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  ASSERT_EQ(table_.usedBytes, 60u);
  for (const std::uint64_t size : {41u, 100u}) {
    const OfferedFile one[] = {{"b.txt", size}};
    EXPECT_EQ(admitTransferBatch(table_, one, false, std::nullopt).error(), Error::CleanupFailed) << size;
  }
  const OfferedFile tooMuch[] = {{"b.txt", 101}};
  EXPECT_EQ(admitTransferBatch(table_, tooMuch, false, std::nullopt).error(), Error::StagingCapacity);
  EXPECT_EQ(table_.usedBytes, 60u);
  const OfferedFile forty[] = {{"b.txt", 40}};
  ASSERT_TRUE(admitTransferBatch(table_, forty, false, std::nullopt).has_value());
  markReady();
  EXPECT_EQ(table_.usedBytes, 100u);
  // The space is used up with six entries still free.
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::CleanupFailed);
  faulting_.disarm();
  sweepPendingEntries(table_);
  const std::uint64_t second = table_.entries[1].entryId;
  releaseStagedEntries(table_, std::span(&second, 1));
  ASSERT_EQ(table_.usedBytes, 0u);
  const OfferedFile hundred[] = {{"c.txt", 100}};
  ASSERT_TRUE(admitTransferBatch(table_, hundred, false, std::nullopt).has_value());
  markReady();
  EXPECT_EQ(reserveBatchKey(table_, {}).error(), Error::StagingCapacity);
}

// An admission under a reserved key neither sweeps the pending files (the reservation did) nor
// needs a next key: the last key of all is admitted once reserved.
TEST_F(StagingTest, AnAdmissionUnderAReservedKey) {
  const OfferedFile files[] = {{"a.txt", 3}};
  ASSERT_TRUE(admitTransferBatch(table_, files, true, std::nullopt).has_value());
  markReady();
  table_.nextBatchKey = UINT64_MAX;
  const auto key = reserveBatchKey(table_, {});
  ASSERT_EQ(key.value(), UINT64_MAX);
  EXPECT_EQ(table_.nextBatchKey, 0u);
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied);
  const std::uint64_t id = table_.entries[0].entryId;
  releaseStagedEntries(table_, std::span(&id, 1));
  ASSERT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  const auto stuck = stagedPath(table_.entries[0]);
  table_.reserved = false;
  const OfferedFile next[] = {{"b.txt", 4}};
  const auto admitted = admitTransferBatch(table_, next, false, *key);
  ASSERT_TRUE(admitted.has_value()) << errorName(admitted.error());
  EXPECT_EQ(*admitted, UINT64_MAX);
  EXPECT_EQ(table_.nextBatchKey, 0u);
  EXPECT_EQ(table_.entries[0].state, EntryState::cleanupPending);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(table_.usedBytes, 7u);
}

// Only a ready entry is released by id: an entry a run has taken, or one still being staged,
// stays as it is with its file.
TEST_F(StagingTest, ReleaseByIdTakesOnlyReadyEntries) {
  const OfferedFile files[] = {{"a.txt", 3}, {"b.txt", 4}};
  ASSERT_TRUE(admitTransferBatch(table_, files, true, std::nullopt).has_value());
  markReady();
  table_.entries[0].state = EntryState::taken;
  const std::uint64_t ids[] = {0, table_.entries[0].entryId, table_.entries[1].entryId};
  const auto taken = stagedPath(table_.entries[0]);
  const auto ready = stagedPath(table_.entries[1]);
  releaseStagedEntries(table_, ids);
  EXPECT_TRUE(table_.entries[0].inUse);
  EXPECT_EQ(table_.entries[0].state, EntryState::taken);
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_FALSE(table_.entries[1].inUse);
  EXPECT_FALSE(fs::exists(ready));
  EXPECT_EQ(table_.usedBytes, 3u);
}

// The running total of a batch's sizes may not wrap: with a file limit that lets one file take
// every byte, a second file is refused as too much to stage.
TEST_F(StagingTest, ATotalThatWouldWrapIsRefused) {
  table_.maxFileBytes = UINT64_MAX;
  table_.maxStagedBytes = UINT64_MAX;
  const OfferedFile files[] = {{"a", UINT64_MAX}, {"b", 1}};
  EXPECT_EQ(admitTransferBatch(table_, files, false, std::nullopt).error(), Error::StagingCapacity);
  EXPECT_EQ(inUse(), 0u);
  EXPECT_EQ(table_.usedBytes, 0u);
}

// The operations' shutdown releases the in-flight batch; a file it cannot delete gives one line at
// error level, once however often the shutdown runs, and the store's own shutdown tries that
// file again (a second failure is its warning line).
TEST_F(StagingTest, AnInFlightBatchLeftOnDiskAtShutdownIsLoggedAsAnError) {
  struct Case {
    const char* what;
    std::uint32_t failedDeletes;  // how many deletions in a row fail
    std::vector<std::string> operationLines, storeLines;
    bool fileLeft;
  };
  const Case cases[] = {
      {"every file deleted", 0, {}, {}, false},
      {"the batch release fails once", 1, {"error: attachment cleanup incomplete at shutdown\n"}, {}, false},
      {"the file cannot be deleted at all",
       100,
       {"error: attachment cleanup incomplete at shutdown\n"},
       {"warning: attachment shutdown left physical cleanup incomplete\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AttachmentStore store;
    store.table.io = faulting_.io();
    store.table.directory = dirFd_;
    const OfferedFile files[] = {{"a.txt", 3}};
    auto key = admitTransferBatch(store.table, files, true, std::nullopt);
    ASSERT_TRUE(key.has_value());
    const std::string path = [&] {
      std::array<char, kStagedPathCapacity> buffer{};
      return tmp_.file(std::string(*formatStagedAttachmentPath(store.table.entries[store.table.batch.entries[0]].path, buffer)));
    }();
    ASSERT_TRUE(fs::exists(path));
    store.inFlight.busy = true;
    store.inFlight.batchKey = *key;
    if (c.failedDeletes > 0) faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied, c.failedDeletes);
    {
      AppLogCapture log;
      shutdownAttachmentOperations(store);
      shutdownAttachmentOperations(store);
      EXPECT_EQ(log.lines(), c.operationLines);
    }
    EXPECT_FALSE(store.inFlight.busy);
    AppLogCapture log;
    shutdownAttachmentStore(store);
    EXPECT_EQ(log.lines(), c.storeLines);
    EXPECT_EQ(fs::exists(path), c.fileLeft);
    fs::remove(path);
  }
}

// At shutdown every staged file goes, whatever state its entry is in; a file that cannot be
// deleted stays on disk, its entry is cleared all the same, and the store says so in one line.
TEST_F(StagingTest, AtShutdownEveryStagedFileGoesAndOneStuckFileGivesOneWarning) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "one file cannot be deleted" : "every file deleted");
    AttachmentStore store;
    store.table.io = faulting_.io();
    store.table.directory = dirFd_;
    StagingTable& table = store.table;
    const OfferedFile ready[] = {{"a.txt", 3}, {"b.txt", 4}};
    ASSERT_TRUE(admitTransferBatch(table, ready, true, std::nullopt).has_value());
    for (const auto i : table.batch.entries) {
      table.entries[i].state = EntryState::ready;
      table.entries[i].entryId = table.nextEntryId++;
    }
    table.batch = OpenBatch{};
    const OfferedFile open[] = {{"c.txt", 5}};
    ASSERT_TRUE(admitTransferBatch(table, open, true, std::nullopt).has_value());
    std::vector<std::string> paths;
    for (const auto& e : table.entries)
      if (e.inUse) {
        std::array<char, kStagedPathCapacity> buffer{};
        paths.push_back(tmp_.file(std::string(*formatStagedAttachmentPath(e.path, buffer))));
      }
    ASSERT_EQ(paths.size(), 3u);
    for (const auto& p : paths) ASSERT_TRUE(fs::exists(p));
    if (stuck) faulting_.arm(IoOp::deleteAt, 2, PlatformError::AccessDenied);
    AppLogCapture log;
    shutdownAttachmentStore(store);
    // A second teardown (the application's release can run twice) finds nothing left and says
    // nothing more.
    shutdownAttachmentStore(store);
    for (const auto& e : table.entries) {
      EXPECT_FALSE(e.inUse);
      EXPECT_TRUE(e.displayName.empty());
    }
    EXPECT_FALSE(table.batch.open);
    EXPECT_EQ(table.usedBytes, 0u);
    std::size_t left = 0;
    for (const auto& p : paths) left += fs::exists(p) ? 1 : 0;
    EXPECT_EQ(left, stuck ? 1u : 0u);
    const std::vector<std::string> lines = log.lines();
    if (stuck) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "warning: attachment shutdown left physical cleanup incomplete\n");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    for (const auto& p : paths) fs::remove(p);
  }
}

// A staged plain file's content goes inline only when it is text within the limit: valid UTF-8
// without a zero byte, 1 to maxBytes long, and as long as it was staged.
TEST_F(StagingTest, ReadsAStagedFilesTextOnlyWhenItIsTextWithinTheLimit) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t maxBytes;
    bool inlined;
  };
  const std::string text = "line one\nzwei \xC3\xA4\n";
  const Case cases[] = {
      {"text", text, 64, true},
      {"text at the limit", text, text.size(), true},
      {"text one byte past the limit", text, text.size() - 1, false},
      {"a zero byte", std::string("ab\0cd", 5), 64, false},
      {"not UTF-8", "caf\xE9", 64, false},
      {"a cut sequence at the end", "ok \xE2\x82", 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferedFile files[] = {{"notes.txt", c.bytes.size()}};
    ASSERT_TRUE(admitTransferBatch(table_, files, true, std::nullopt).has_value());
    markReady();
    StagedAttachmentEntry* entry = nullptr;
    for (auto& e : table_.entries)
      if (e.inUse) entry = &e;
    ASSERT_NE(entry, nullptr);
    {
      std::ofstream out(stagedPath(*entry), std::ios::binary);
      out << c.bytes;
    }
    auto read = readInlineText(table_, *entry, c.maxBytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), c.inlined);
    if (c.inlined) {
      EXPECT_EQ(**read, c.bytes);
    }
    // A file that grew after it was staged reads as changed; an image is never text.
    if (c.inlined) {
      std::ofstream(stagedPath(*entry), std::ios::app) << "more";
      auto grown = readInlineText(table_, *entry, 1024);
      ASSERT_FALSE(grown.has_value());
      EXPECT_EQ(grown.error(), Error::FileChanged);
      entry->image = 1;
      EXPECT_FALSE(readInlineText(table_, *entry, 1024)->has_value());
      entry->image = 0;
    }
    ASSERT_TRUE(deleteStagedAttachmentFile(table_, *entry, true));
    *entry = StagedAttachmentEntry{};
  }
  // An empty file has nothing to give inline.
  StagedAttachmentEntry empty;
  EXPECT_FALSE(readInlineText(table_, empty, 64)->has_value());
}

}  // namespace
}  // namespace app::attachments
