// The system admission decision as an extension takes it: every request to a system service
// (clipboard, dialogs, reveal path, recent documents, notifications) passes one decision before
// the platform is called. With the CompiledHookTable's system admission slot empty the caller's
// built-in checks decide; with it set, these questions (operation 342) replace them.
//
// Field request, 32 bytes plus the text's first bytes (at most the field kind's limit): u16 342
// at 0, u8 0 at 2, u8 field kind at 3, u32 0 at 4, u64 the text's full length at 8, 16 zero bytes,
// then the text from 32.
// Admission request, 64 bytes: u16 342 at 0, u8 request kind at 2, zero up to 8, u64 the reply
// capacity at 8, zero up to 32, from 32 one u32 per field with that field's decision, zero after.
// Answer, 16 bytes (both requests): u32 version 1, u32 0 (a field request) or the request kind
// (an admission request), u32 a decision below 12, u32 0. A wrong size, version or second word
// ends the process with "invalid compiled system admission header", a decision of 12 or more or a
// nonzero last word with "invalid compiled system admission result".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui {

inline constexpr std::uint16_t kSystemAdmissionOperation = 342;
inline constexpr std::size_t kSystemFieldHeadBytes = 32;
inline constexpr std::size_t kSystemAdmissionRequestBytes = 64;
inline constexpr std::size_t kMaxSystemAdmissionFields = 8;

enum class SystemFieldKind : std::uint8_t {
  revealPath = 0,
  recentDocumentPath = 1,
  dialogTitle = 2,
  dialogPath = 3,
  messageText = 4,
  primaryButton = 5,
  otherButton = 6,
  filterName = 7,
  filterExtension = 8,
  // The notification's texts, in the order the admission request lists their decisions.
  notificationId = 9,
  notificationTitle = 10,
  notificationSubtitle = 11,
  notificationBody = 12,
  notificationActionLabel = 13,
  notificationActionCommand = 14,
  clipboardMimeType = 15,
};

enum class SystemRequestKind : std::uint8_t {
  openDialog = 1,
  saveDialog = 2,
  messageDialog = 3,
  notification = 4,
  clipboard = 5,
  filterExtension = 6,
};

// The leading bytes of a field's text the hook receives (0 for a kind without a limit here).
std::size_t systemFieldLimit(SystemFieldKind kind) noexcept;

// A decision's error: 0 Success, 1 InvalidRevealPath ... 11 ClipboardFieldTooLarge.
PlatformError systemAdmissionError(std::uint32_t decision) noexcept;

// Asks about one text; answers the decision (below 12).
std::uint32_t askSystemField(ExtensionHook hook, SystemFieldKind kind, std::string_view text) noexcept;

// Asks about a whole request given its fields' decisions (at most 8); answers the decision.
std::uint32_t askSystemAdmission(ExtensionHook hook, SystemRequestKind kind, std::uint64_t replyCapacity,
                                 std::span<const std::uint32_t> fieldDecisions) noexcept;

struct SystemField {
  SystemFieldKind kind;
  std::string_view text;
};

// The whole decision of one request through the hook: every field asked by itself, in order,
// then the request with their decisions (at most 8 fields); the request's decision as its error.
PlatformError admitSystemRequest(ExtensionHook hook, SystemRequestKind kind, std::uint64_t replyCapacity,
                                 std::span<const SystemField> fields) noexcept;

}  // namespace ui
