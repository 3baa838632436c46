/*
 * Turns the outcome of an attachment request into the JSON text that answers it. An internal error
 * first becomes a reject reason, the reason becomes its word, and the word goes into a rejected
 * reply; ready files and cancel results have writers of their own. The buffer writers return a
 * view into the caller's buffer, so a reply lasts only as long as that buffer stays unchanged. No
 * state is kept between calls.
 */
#include "app/attachments/replies.h"

#include "app/base/json_buffer_writer.h"

namespace app::attachments {

std::string_view attachmentRejectWord(AttachmentRejectReason reason) noexcept {
  switch (reason) {
    case AttachmentRejectReason::unsupportedType: return "unsupported_type";
    case AttachmentRejectReason::fileTooLarge: return "file_too_large";
    case AttachmentRejectReason::textFileTooLarge: return "text_file_too_large";
    case AttachmentRejectReason::tooManyFiles: return "too_many_files";
    case AttachmentRejectReason::stagingCapacity: return "staging_capacity";
    case AttachmentRejectReason::readFailed: return "read_failed";
    case AttachmentRejectReason::fileChanged: return "file_changed";
    case AttachmentRejectReason::invalidTransfer: return "invalid_transfer";
    case AttachmentRejectReason::staleTransfer: return "stale_transfer";
    case AttachmentRejectReason::inputBusy: return "input_busy";
    case AttachmentRejectReason::cleanupFailed: return "cleanup_failed";
    case AttachmentRejectReason::shuttingDown: return "shutting_down";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the switch names
  // each of them and has no default.
  return "read_failed";
}

// Several errors share one reason, so the mapping cannot be turned back: a caller that needs the
// exact error must keep it.
AttachmentRejectReason rejectReasonForError(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory:
    case Error::Capacity:
    case Error::StagingCapacity:
    case Error::IdentityExhausted:
      return AttachmentRejectReason::stagingCapacity;
    case Error::ExecutorShuttingDown:
    case Error::ShuttingDown:
      return AttachmentRejectReason::shuttingDown;
    case Error::DeleteFailed:
    case Error::CleanupFailed:
      return AttachmentRejectReason::cleanupFailed;
    // An empty batch shares the word of an oversized one, as no reason stands for a missing file.
    case Error::TooManyFiles:
    case Error::EmptyBatch:
      return AttachmentRejectReason::tooManyFiles;
    case Error::UnsupportedType:
    case Error::InvalidDisplayName:
    case Error::EmptyFile:
      return AttachmentRejectReason::unsupportedType;
    case Error::FileChanged: return AttachmentRejectReason::fileChanged;
    case Error::FileTooLarge: return AttachmentRejectReason::fileTooLarge;
    case Error::TextFileTooLarge: return AttachmentRejectReason::textFileTooLarge;
    case Error::InvalidTransfer: return AttachmentRejectReason::invalidTransfer;
    case Error::StaleTransfer: return AttachmentRejectReason::staleTransfer;
    case Error::InputBusy: return AttachmentRejectReason::inputBusy;
    // WriteFailed, which staging gives when a file cannot be created, lands here and becomes
    // "read_failed".
    default: return AttachmentRejectReason::readFailed;
  }
}

std::expected<std::string_view, Error> writeAttachmentList(std::span<const ReadyAttachment> items,
                                                          std::span<char> buffer) noexcept {
  static constexpr std::string_view kFormats[] = {"png", "jpeg", "webp"};
  JsonBufferWriter w(buffer.data(), buffer.size());
  w.raw("{\"status\":\"ready\",\"attachments\":[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // This refusal can come after earlier items are written, so the buffer's content means nothing
    // unless a view is returned.
    if (item.token.size() != kTokenLength) return std::unexpected(Error::InvalidInput);
    if (i > 0) w.raw(",");
    w.raw("{\"token\":");
    w.string(item.token);
    w.raw(item.image ? ",\"kind\":\"image\"" : ",\"kind\":\"file\"");
    if (item.image) {
      const auto f = static_cast<std::size_t>(item.format);
      // Guards the lookup in kFormats: jpeg is 1 and gives "jpeg", while a cast value of 3 would
      // read past the last name.
      if (f >= 3) return std::unexpected(Error::InvalidInput);
      w.raw(",\"format\":");
      w.string(kFormats[f]);
    }
    w.raw(",\"displayName\":");
    w.string(item.displayName.empty() ? std::string_view("") : item.displayName);
    w.raw(",\"sizeBytes\":\"");
    w.number(item.sizeBytes);
    w.raw("\"}");
  }
  w.raw("]}");
  // One check after the last write covers the whole text, so a cut-off list is never returned.
  if (w.overflowed()) return std::unexpected(Error::BufferTooSmall);
  return std::string_view(buffer.data(), w.size());
}

std::expected<std::string_view, Error> writeTransferRejected(AttachmentRejectReason reason,
                                                            std::span<char> buffer) noexcept {
  JsonBufferWriter w(buffer.data(), buffer.size());
  w.raw("{\"status\":\"rejected\",\"reason\":");
  w.string(attachmentRejectWord(reason));
  w.raw("}");
  if (w.overflowed()) return std::unexpected(Error::BufferTooSmall);
  return std::string_view(buffer.data(), w.size());
}

// The answers are literals with static lifetime, so no buffer is needed. The outer test asks
// whether there was an error, the dereference whether a batch was released; false is a normal
// answer.
std::string_view writeCleanupResult(const std::expected<bool, Error>& released) noexcept {
  if (!released) return R"({"status":"cleanup_failed"})";
  return *released ? R"({"status":"cleaned","released":true})" : R"({"status":"cleaned","released":false})";
}

}  // namespace app::attachments
