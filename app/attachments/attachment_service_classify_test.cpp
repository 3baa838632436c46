// Classification of a staged batch called directly on a store over a real folder: the image
// operation's size bounds, a store without an image operation, entry ids, the identity limit and a
// file that changes between its check and its full read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/attachments/attachment_service.h"
#include "app/attachments/staging.h"
#include "tests/support/temp_dir.h"

namespace app::attachments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n-a-png-picture";
constexpr std::string_view kJpeg = "\xff\xd8\xff\xe0-a-jpeg-picture";
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// The image operation answers this many bytes (0: an error).
std::size_t gImageAnswer = 16;
std::expected<std::vector<std::uint8_t>, Error> prepareImage(void*, std::span<const std::uint8_t>) {
  if (gImageAnswer == 0) return std::unexpected(Error::UnsupportedType);
  return std::vector<std::uint8_t>(gImageAnswer, 0x5A);
}

// The real file operations, except that a rename also cuts the renamed file short by one byte:
// the file changes after its check, before its whole read.
const IoOperations* truncatingAfterRename() {
  static const IoOperations table = [] {
    IoOperations t = *posixStoreIo().operations;
    t.renameAt = [](void* ctx, int dir, Text from, Text to) {
      const PlatformError e = posixStoreIo().operations->renameAt(ctx, dir, from, to);
      if (e == PlatformError::Success) {
        const int fd = ::openat(dir, std::string(to.data, to.size).c_str(), O_WRONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) (void)::ftruncate(fd, st.st_size - 1);
        if (fd >= 0) ::close(fd);
      }
      return e;
    };
    return t;
  }();
  return &table;
}

class ClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirFd_ = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
    store_.table.io = posixStoreIo();
    store_.table.directory = dirFd_;
    store_.image = {nullptr, prepareImage};
    gImageAnswer = 16;
  }
  void TearDown() override { ::close(dirFd_); }

  struct File {
    std::string name, bytes;
  };
  // Admits the files, writes their bytes into the staged files and marks every file complete,
  // as the add and receive sides leave a batch before they classify it.
  std::uint64_t stage(const std::vector<File>& files) {
    std::vector<OfferedFile> offered;
    for (const auto& f : files) offered.push_back({f.name, f.bytes.size()});
    auto key = admitTransferBatch(store_.table, offered, true, std::nullopt);
    EXPECT_TRUE(key.has_value());
    if (!key) return 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::ofstream(pathOf(store_.table.entries[store_.table.batch.entries[i]]), std::ios::binary) << files[i].bytes;
    }
    store_.table.batch.nextFileIndex = files.size();
    return *key;
  }
  std::string pathOf(const StagedAttachmentEntry& e) {
    std::array<char, kStagedPathCapacity> buffer{};
    return tmp_.file(std::string(*formatStagedAttachmentPath(e.path, buffer)));
  }
  std::size_t stagedFiles() {
    std::size_t n = 0;
    if (fs::exists(tmp_.file("0")))
      for ([[maybe_unused]] const auto& f : fs::directory_iterator(tmp_.file("0"))) ++n;
    return n;
  }
  std::size_t inUse() const {
    std::size_t n = 0;
    for (const auto& e : store_.table.entries) n += e.inUse ? 1 : 0;
    return n;
  }

  testing_support::TempDir tmp_;
  int dirFd_ = -1;
  AttachmentStore store_;
};

// The prepared bytes must be 1 to 1,400,000; an image the store cannot prepare fails the batch,
// and a failed batch leaves nothing staged, its plain files included.
TEST_F(ClassifyTest, TheImageOperationsAnswerDecidesTheBatch) {
  struct Case {
    const char* what;
    bool operation;
    std::size_t answer;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"the largest prepared image", true, kMaxImageBytes, std::nullopt},
      {"one byte of prepared image", true, 1, std::nullopt},
      {"one byte over the largest", true, kMaxImageBytes + 1, Error::UnsupportedType},
      {"the operation refuses", true, 0, Error::UnsupportedType},
      {"no image operation", false, 16, Error::UnsupportedType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.image = {nullptr, c.operation ? prepareImage : nullptr};
    gImageAnswer = c.answer;
    const auto key = stage({{"notes.txt", "plain words"}, {"p.png", std::string(kPng)}});
    auto items = classifyStagedBatch(store_, key, 8);
    if (c.error) {
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error(), *c.error);
      EXPECT_EQ(stagedFiles(), 0u);
      EXPECT_EQ(inUse(), 0u);
      EXPECT_FALSE(store_.table.batch.open);
      EXPECT_EQ(store_.table.usedBytes, 0u);
      continue;
    }
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    EXPECT_FALSE((*items)[0].image);
    EXPECT_TRUE((*items)[1].image);
    const auto& png = store_.table.entries[store_.table.entries[0].image != 0 ? 0 : 1];
    EXPECT_EQ(png.imageBytes.size(), c.answer);
    std::vector<std::uint64_t> ids;
    for (const auto& it : *items) ids.push_back(it.entryId);
    releaseStagedEntries(store_.table, ids);
    EXPECT_EQ(stagedFiles(), 0u);
  }
}

// A store without an image operation still classifies plain files.
TEST_F(ClassifyTest, PlainFilesNeedNoImageOperation) {
  store_.image = {};
  const auto key = stage({{"a.txt", "RIFF1234WAVEfmt "}, {"b.webp", "RIFF1234WEB"}});
  auto items = classifyStagedBatch(store_, key, 8);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  for (const auto& it : *items) EXPECT_FALSE(it.image);
  EXPECT_EQ(stagedFiles(), 2u);
}

// Every entry takes the next id, in batch order, and turns ready; the batch closes.
TEST_F(ClassifyTest, EachEntryTakesTheNextIdInBatchOrder) {
  store_.table.nextEntryId = 41;
  const auto key = stage({{"a.txt", "aaa"}, {"b.txt", "bbbb"}, {"c.txt", "c"}});
  auto items = classifyStagedBatch(store_, key, 8);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].entryId, 41u);
  EXPECT_EQ((*items)[1].entryId, 42u);
  EXPECT_EQ((*items)[2].entryId, 43u);
  EXPECT_EQ((*items)[1].displayName, "b.txt");
  EXPECT_EQ((*items)[1].size, 4u);
  EXPECT_EQ(store_.table.nextEntryId, 44u);
  for (const auto& it : *items) {
    const auto* e = findStagedEntryById(store_.table, it.entryId);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, EntryState::ready);
  }
  EXPECT_FALSE(store_.table.batch.open);
  EXPECT_TRUE(store_.table.batch.entries.empty());
}

// The ids must not run out in the middle of a batch, and the next id never wraps to 0.
TEST_F(ClassifyTest, IdsThatWouldRunOutRefuseTheBatch) {
  struct Case {
    std::uint64_t next;
    bool classified;
  };
  const Case cases[] = {{0, false}, {kMaxId, false}, {kMaxId - 1, false}, {kMaxId - 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    store_.table.nextEntryId = c.next;
    const auto key = stage({{"a.txt", "a"}, {"b.txt", "b"}});
    auto items = classifyStagedBatch(store_, key, 8);
    if (!c.classified) {
      ASSERT_FALSE(items.has_value());
      EXPECT_EQ(items.error(), Error::IdentityExhausted);
      EXPECT_TRUE(store_.table.batch.open);  // refused before any file was touched
      ASSERT_TRUE(releaseStagedBatch(store_.table, key).value());
      continue;
    }
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ((*items)[1].entryId, kMaxId - 1);
    EXPECT_NE(store_.table.nextEntryId, 0u);
  }
}

// A JPEG named ".jpeg" is moved to ".jpg"; cut short after that move, its whole read comes up
// short and the batch fails with FileChanged, nothing left staged.
TEST_F(ClassifyTest, AnImageCutShortAfterItsCheckIsFileChanged) {
  store_.table.io = {nullptr, truncatingAfterRename()};
  const auto key = stage({{"shot.jpeg", std::string(kJpeg)}});
  auto items = classifyStagedBatch(store_, key, 8);
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), Error::FileChanged);
  EXPECT_EQ(stagedFiles(), 0u);
  EXPECT_EQ(inUse(), 0u);
}

// The checks before any file is read refuse the batch and leave it open, its files staged, for
// the caller to give up; a capacity of exactly the file count is enough.
TEST_F(ClassifyTest, RefusalsBeforeAnyFileIsReadLeaveTheBatchOpen) {
  struct Case {
    const char* what;
    bool otherKey;
    bool lastFileIncomplete;
    std::size_t capacity;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"another batch's key", true, false, 8, Error::StaleTransfer},
      {"a file still incomplete", false, true, 8, Error::InvalidTransfer},
      {"room for one file less", false, false, 1, Error::TooManyFiles},
      {"room for exactly the files", false, false, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = stage({{"a.txt", "aa"}, {"b.txt", "bbb"}});
    if (c.lastFileIncomplete) store_.table.batch.nextFileIndex = 1;
    auto items = classifyStagedBatch(store_, c.otherKey ? key + 1 : key, c.capacity);
    if (!c.error) {
      ASSERT_TRUE(items.has_value());
      EXPECT_EQ(items->size(), 2u);
      std::vector<std::uint64_t> ids;
      for (const auto& it : *items) ids.push_back(it.entryId);
      releaseStagedEntries(store_.table, ids);
      continue;
    }
    ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error(), *c.error);
    EXPECT_TRUE(store_.table.batch.open);
    EXPECT_EQ(stagedFiles(), 2u);
    for (const auto& e : store_.table.entries) {
      if (e.inUse) {
        EXPECT_EQ(e.state, EntryState::staged);
      }
    }
    ASSERT_TRUE(releaseStagedBatch(store_.table, key).value());
  }
  EXPECT_EQ(stagedFiles(), 0u);
  EXPECT_EQ(classifyStagedBatch(store_, 1, 8).error(), Error::StaleTransfer);  // no batch open
}

// An image's staged file takes its real format's extension, whatever its name said; one whose
// name already has it keeps its staged path.
TEST_F(ClassifyTest, EachImageTakesItsFormatsExtension) {
  const std::string webp = "RIFF1234WEBPVP8 ";
  struct Case {
    const char* name;
    std::string bytes;
    AttachmentImageFormat format;
    std::string_view extension;
    bool moved;
  };
  const Case cases[] = {
      {"p.png", std::string(kPng), AttachmentImageFormat::png, "png", false},
      {"shot.jpeg", std::string(kJpeg), AttachmentImageFormat::jpeg, "jpg", true},
      {"shot.JPG", std::string(kJpeg), AttachmentImageFormat::jpeg, "jpg", false},
      {"pic.webp", webp, AttachmentImageFormat::webp, "webp", false},
      {"pic", webp, AttachmentImageFormat::webp, "webp", true},
      {"really-a-jpeg.png", std::string(kJpeg), AttachmentImageFormat::jpeg, "jpg", true},
      {"really-a-png.webp", std::string(kPng), AttachmentImageFormat::png, "png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = stage({{c.name, c.bytes}});
    StagedAttachmentEntry& e = store_.table.entries[store_.table.batch.entries[0]];
    const std::string before = pathOf(e);
    auto items = classifyStagedBatch(store_, key, 8);
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_TRUE((*items)[0].image);
    EXPECT_EQ((*items)[0].format, c.format);
    EXPECT_EQ(std::string_view(e.path.extension.data(), e.path.extensionLength), c.extension);
    const std::string after = pathOf(e);
    EXPECT_TRUE(after.ends_with("." + std::string(c.extension))) << after;
    EXPECT_EQ(after != before, c.moved);
    EXPECT_EQ(testing_support::TempDir::read(after), c.bytes);
    EXPECT_EQ(stagedFiles(), 1u);
    releaseStagedEntries(store_.table, std::vector<std::uint64_t>{(*items)[0].entryId});
    EXPECT_EQ(stagedFiles(), 0u);
  }
}

// Near misses of the signatures are plain files.
TEST_F(ClassifyTest, OnlyWholeSignaturesAreImages) {
  const auto of = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* what;
    std::string_view bytes;
    std::optional<AttachmentImageFormat> format;
  };
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1a\n", AttachmentImageFormat::png},
      {"png with its last byte wrong", "\x89PNG\r\n\x1a\r....", std::nullopt},
      {"jpeg", "\xff\xd8\xff", AttachmentImageFormat::jpeg},
      {"jpeg with its third byte wrong", "\xff\xd8\xfe\xe0....", std::nullopt},
      {"two bytes of jpeg", "\xff\xd8", std::nullopt},
      {"webp", "RIFF....WEBP", AttachmentImageFormat::webp},
      {"WEBP in the wrong place", "RIFFWEBP....", std::nullopt},
      {"RIFF in the wrong place", ".RIFF...WEBP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recogniseImage(of(c.bytes)), c.format);
  }
}

// A file call that fails while the batch is classified fails the batch with its own error, and
// the release leaves nothing staged: the plain file before the image goes too. Calls are counted
// from the start of the classification: each file is opened to be checked, then to read its
// first bytes, and an image once more to be read whole.
TEST_F(ClassifyTest, AFailingFileCallFailsTheBatchAndReleasesIt) {
  struct Case {
    const char* what;
    const char* image;  // the second file's name (its bytes are a JPEG)
    IoOp op;
    std::uint32_t nth;
    Error error;
  };
  const Case cases[] = {
      {"the image's first bytes cannot be opened", "shot.jpg", IoOp::openAt, 4, Error::ReadFailed},
      {"the image's first bytes cannot be read", "shot.jpg", IoOp::pread, 2, Error::ReadFailed},
      {"the plain file's first bytes cannot be read", "shot.jpg", IoOp::pread, 1, Error::ReadFailed},
      {"the image cannot be read whole", "shot.jpg", IoOp::pread, 3, Error::ReadFailed},
      {"the image cannot be moved to its format's extension", "shot.jpeg", IoOp::renameAt, 1, Error::WriteFailed},
      {"the image's staged file cannot be flushed", "shot.jpg", IoOp::fsync, 2, Error::WriteFailed},
      {"the image's staged file cannot be examined", "shot.jpg", IoOp::statHandle, 2, Error::FileChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultingIo faulting(posixStoreIo());
    store_.table.io = faulting.io();
    const auto key = stage({{"notes.txt", "plain words"}, {c.image, std::string(kJpeg)}});
    faulting.arm(c.op, c.nth);
    auto items = classifyStagedBatch(store_, key, 8);
    faulting.disarm();
    ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error(), c.error);
    EXPECT_FALSE(store_.table.batch.open);
    EXPECT_EQ(stagedFiles(), 0u);
    EXPECT_EQ(inUse(), 0u);
    EXPECT_EQ(store_.table.usedBytes, 0u);
  }
}

// A failed batch whose staged files cannot be deleted answers CleanupFailed, not the failure
// itself: the files stay behind as cleanup pending.
TEST_F(ClassifyTest, AFailedBatchWhoseFilesStayIsCleanupFailed) {
  FaultingIo faulting(posixStoreIo());
  store_.table.io = faulting.io();
  gImageAnswer = 0;  // the image operation refuses the picture
  const auto key = stage({{"notes.txt", "plain words"}, {"p.png", std::string(kPng)}});
  faulting.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied, 100);
  auto items = classifyStagedBatch(store_, key, 8);
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), Error::CleanupFailed);
  EXPECT_FALSE(store_.table.batch.open);
  EXPECT_EQ(stagedFiles(), 2u);
  for (const auto& e : store_.table.entries) {
    if (e.inUse) {
      EXPECT_EQ(e.state, EntryState::cleanupPending);
    }
  }
  faulting.disarm();
  sweepPendingEntries(store_.table);
  EXPECT_EQ(stagedFiles(), 0u);
  EXPECT_EQ(inUse(), 0u);
}

}  // namespace
}  // namespace app::attachments
