// The words and texts the attachment methods answer with: the reason words of rejected replies
// and the one table that turns internal errors into them, the ready list that carries the
// tokens, and the answer of a cancel.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/attachments/tokens.h"
#include "app/base/errors.h"

namespace app::attachments {

enum class AttachmentRejectReason : std::uint8_t {
  unsupportedType = 0,
  fileTooLarge = 1,
  textFileTooLarge = 2,
  tooManyFiles = 3,
  stagingCapacity = 4,
  readFailed = 5,
  fileChanged = 6,
  invalidTransfer = 7,
  staleTransfer = 8,
  inputBusy = 9,
  cleanupFailed = 10,
  shuttingDown = 11,
};

[[nodiscard]] std::string_view attachmentRejectWord(AttachmentRejectReason reason) noexcept;
[[nodiscard]] AttachmentRejectReason rejectReasonForError(Error error) noexcept;

enum class AttachmentImageFormat : std::uint8_t { png = 0, jpeg = 1, webp = 2 };

// One staged file of a ready reply.
struct ReadyAttachment {
  std::string_view token;  // 48 characters
  std::string_view displayName;
  std::uint64_t sizeBytes = 0;
  bool image = false;
  AttachmentImageFormat format = AttachmentImageFormat::png;
};

inline constexpr std::size_t kAttachmentListCapacity = 1 << 20;

// {"status":"ready","attachments":[{"token":...,"kind":"image"|"file",("format":...,)
// "displayName":...,"sizeBytes":"<decimal>"},...]}; BufferTooSmall when it does not fit.
[[nodiscard]] std::expected<std::string_view, Error> writeAttachmentList(std::span<const ReadyAttachment> items,
                                                                        std::span<char> buffer) noexcept;

// {"status":"rejected","reason":"<word>"}.
[[nodiscard]] std::expected<std::string_view, Error> writeTransferRejected(AttachmentRejectReason reason,
                                                                          std::span<char> buffer) noexcept;
// The same text for a refusal of the add side.
[[nodiscard]] inline std::expected<std::string_view, Error> writeAddRejected(AttachmentRejectReason reason,
                                                                            std::span<char> buffer) noexcept {
  return writeTransferRejected(reason, buffer);
}

// The answer of a cancel: {"status":"cleaned","released":true|false}, or
// {"status":"cleanup_failed"} when a staged file could not be deleted.
[[nodiscard]] std::string_view writeCleanupResult(const std::expected<bool, Error>& released) noexcept;

}  // namespace app::attachments
