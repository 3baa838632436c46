#include "app/commands/run_attachments.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::commands {
namespace {

class RunAttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<AttachmentStore>();
    for (std::uint64_t i = 0; i < 4; ++i) place(i, 10 + i, i == 2 ? "a \"quoted\" name.txt" : "file" + std::to_string(i) + ".txt");
  }
  void place(std::size_t index, std::uint64_t id, std::string name, bool image = false) {
    StagedAttachmentRow& row = store_->staged[index];
    row.present = 1;
    row.id = id;
    row.name = std::move(name);
    row.size = 100 + id;
    row.state = 1;
    row.stagedFolder = 0;
    std::memcpy(row.stagedStem, std::string(32, static_cast<char>('a' + index)).c_str(), 33);
    std::memcpy(row.stagedExtension, image ? "png" : "txt", 4);
    if (image) {
      row.isImage = 1;
      row.imageFormat = 0;
      row.imageBytes = "\x89PNG";
    }
    store_->stagedBytes += row.size;
  }
  std::unique_ptr<AttachmentStore> store_;
};

TEST_F(RunAttachmentsTest, RefusalsComeBeforeAnyClaim) {
  const std::uint64_t same[] = {10, 10};
  EXPECT_THAT(claimRunAttachments(*store_, same, 1, "/state/attachments", {}), ErrorIs(Error::DuplicateAttachment));
  const std::uint64_t unknown[] = {10, 99};
  EXPECT_THAT(claimRunAttachments(*store_, unknown, 1, "/state/attachments", {}), ErrorIs(Error::UnknownAttachment));
  const std::uint64_t zero[] = {0};
  EXPECT_THAT(claimRunAttachments(*store_, zero, 1, "/state/attachments", {}), ErrorIs(Error::UnknownAttachment));
  const std::uint64_t one[] = {11};
  EXPECT_THAT(claimRunAttachments(*store_, one, 0, "/state/attachments", {}), ErrorIs(Error::TooManyFiles));
  const std::uint64_t nine[] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  EXPECT_THAT(claimRunAttachments(*store_, nine, 1, "/state/attachments", {}), ErrorIs(Error::TooManyFiles));
  store_->staged[1].state = 2;  // another Run holds it
  const std::uint64_t busy[] = {10, 11};
  EXPECT_THAT(claimRunAttachments(*store_, busy, 1, "/state/attachments", {}), ErrorIs(Error::AttachmentBusy));
  EXPECT_EQ(store_->staged[0].state, 1);
  EXPECT_TRUE(store_->staged[0].note.empty());
}

TEST_F(RunAttachmentsTest, AClaimWritesTheNoteAndConsumingRemovesTheRecords) {
  place(4, 20, "shot.png", true);
  const std::uint64_t ids[] = {12, 20};
  auto parts = claimRunAttachments(*store_, ids, 3, "/state/attachments", {});
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->attachments.size(), 2u);
  const ClaimedAttachment& file = parts->attachments[0];
  EXPECT_EQ(file.kind, 1);
  EXPECT_EQ(file.primary,
            std::string(kAttachmentNotePrefix) + R"("a \"quoted\" name.txt", size=112 bytes, file_path=")" +
                "/state/attachments/0/" + std::string(32, 'c') + ".txt\"" + std::string(kAttachmentNoteTail));
  const ClaimedAttachment& image = parts->attachments[1];
  EXPECT_EQ(image.kind, 0);
  EXPECT_EQ(image.primary, "\x89PNG");
  EXPECT_NE(image.note.find("name=\"shot.png\""), std::string_view::npos);
  EXPECT_EQ(store_->staged[2].state, 2);
  const std::uint64_t before = store_->stagedBytes;
  consumeRunAttachments(*parts);
  EXPECT_EQ(store_->staged[2].present, 0);
  EXPECT_EQ(store_->staged[4].present, 0);
  EXPECT_EQ(store_->stagedBytes, before - 112 - 120);
}

TEST_F(RunAttachmentsTest, AFailureAtTheThirdOfFourLeavesTheFirstThreeStagedWithoutNotes) {
  struct FailThird {
    int calls = 0;
    static std::uint16_t stage(void* self, StagedAttachmentRow&, std::uint64_t taskId) noexcept {
      auto* me = static_cast<FailThird*>(self);
      if (taskId != 0 && ++me->calls == 3) return errorNumber(Error::IoFailed);
      return 0;
    }
  } stager;
  const std::uint64_t ids[] = {10, 11, 12, 13};
  EXPECT_THAT(claimRunAttachments(*store_, ids, 3, "/state/attachments", {&stager, &FailThird::stage}),
              ErrorIs(Error::IoFailed));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store_->staged[i].state, 1);
    EXPECT_TRUE(store_->staged[i].note.empty());
    EXPECT_EQ(store_->staged[i].present, 1);
  }
}

TEST(QuoteJsonTextTest, QuotesAndEscapes) {
  EXPECT_THAT(quoteJsonText("a\"b\\c"), IsOkAndHolds(std::string(R"("a\"b\\c")")));
}

}  // namespace
}  // namespace app::commands
