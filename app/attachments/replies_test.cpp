/*
 * Checks the reply texts character by character: the error table through to the finished rejected
 * reply, the ready list with its escaping and its overflow, and the three answers of a cancel.
 */
#include "app/attachments/replies.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::attachments {
namespace {

TEST(AttachmentReplies, ErrorsMapToTheirReasonWords) {
  // ReadFailed and WriteFailed have no case of their own in the mapping; they pin down its default
  // branch.
  const std::pair<Error, std::string_view> cases[] = {
      {Error::OutOfMemory, "staging_capacity"},     {Error::Capacity, "staging_capacity"},
      {Error::StagingCapacity, "staging_capacity"}, {Error::IdentityExhausted, "staging_capacity"},
      {Error::ExecutorShuttingDown, "shutting_down"}, {Error::ShuttingDown, "shutting_down"},
      {Error::DeleteFailed, "cleanup_failed"},      {Error::CleanupFailed, "cleanup_failed"},
      {Error::TooManyFiles, "too_many_files"},      {Error::EmptyBatch, "too_many_files"},
      {Error::UnsupportedType, "unsupported_type"}, {Error::InvalidDisplayName, "unsupported_type"},
      {Error::EmptyFile, "unsupported_type"},       {Error::FileChanged, "file_changed"},
      {Error::FileTooLarge, "file_too_large"},      {Error::TextFileTooLarge, "text_file_too_large"},
      {Error::InvalidTransfer, "invalid_transfer"}, {Error::StaleTransfer, "stale_transfer"},
      {Error::InputBusy, "input_busy"},             {Error::ReadFailed, "read_failed"},
      {Error::WriteFailed, "read_failed"},
  };
  char buffer[256];
  for (const auto& [error, word] : cases) {
    EXPECT_EQ(attachmentRejectWord(rejectReasonForError(error)), word) << errorName(error);
    EXPECT_EQ(*writeTransferRejected(rejectReasonForError(error), buffer),
              R"({"status":"rejected","reason":")" + std::string(word) + "\"}");
  }
}

TEST(AttachmentReplies, TheReadyListCarriesTokensNamesAndSizes) {
  const std::string t1(48, 'a');
  const std::string t2(48, 'b');
  const ReadyAttachment items[] = {{t1, "shot.jpeg", 1234, true, AttachmentImageFormat::jpeg},
                                   {t2, "say \"hi\"\x01.txt", 100'000'000, false, {}}};
  std::vector<char> buffer(kAttachmentListCapacity);
  EXPECT_EQ(*writeAttachmentList(items, buffer),
            R"({"status":"ready","attachments":[{"token":")" + t1 +
                R"(","kind":"image","format":"jpeg","displayName":"shot.jpeg","sizeBytes":"1234"},{"token":")" + t2 +
                R"(","kind":"file","displayName":"say \"hi\"\u0001.txt","sizeBytes":"100000000"}]})");
  // The opening text takes 33 characters and the first token 48 more, so 64 bytes overflow within
  // the first item.
  char small[64];
  EXPECT_EQ(writeAttachmentList(items, small).error(), Error::BufferTooSmall);
}

// False and an error are separate answers: nothing matched, as against a file that could not be
// deleted.
TEST(AttachmentReplies, CancelAnswers) {
  EXPECT_EQ(writeCleanupResult(true), R"({"status":"cleaned","released":true})");
  EXPECT_EQ(writeCleanupResult(false), R"({"status":"cleaned","released":false})");
  EXPECT_EQ(writeCleanupResult(std::unexpected(Error::CleanupFailed)), R"({"status":"cleanup_failed"})");
}

}  // namespace
}  // namespace app::attachments
