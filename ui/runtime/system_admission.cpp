#include "ui/runtime/system_admission.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"

namespace ui {
namespace {

constexpr std::size_t kMaxFieldBytes = 4'096;

std::string_view checkAnswer(CompiledAnswerView a, std::uint32_t echo) noexcept {
  if (a.u32(0) != 1 || a.u32(4) != echo) return "invalid compiled system admission header";
  if (a.u32(8) >= 12 || a.u32(12) != 0) return "invalid compiled system admission result";
  return "";
}

std::uint32_t ask(ExtensionHook hook, const std::uint8_t* request, std::size_t length, std::uint32_t echo) noexcept {
  std::uint8_t answer[16];
  callCompiledHook(hook, request, length, answer, exactAnswer("invalid compiled system admission header"),
                   [echo](CompiledAnswerView a) { return checkAnswer(a, echo); });
  std::uint32_t decision;
  std::memcpy(&decision, answer + 8, 4);
  return decision;
}

}  // namespace

std::size_t systemFieldLimit(SystemFieldKind kind) noexcept {
  switch (kind) {
    case SystemFieldKind::revealPath:
    case SystemFieldKind::recentDocumentPath:
    case SystemFieldKind::dialogPath:
    case SystemFieldKind::messageText: return 4'096;
    case SystemFieldKind::dialogTitle: return 512;
    case SystemFieldKind::notificationBody: return 1'024;
    case SystemFieldKind::notificationId:
    case SystemFieldKind::notificationTitle:
    case SystemFieldKind::notificationSubtitle:
    case SystemFieldKind::notificationActionLabel:
    case SystemFieldKind::notificationActionCommand:
    case SystemFieldKind::primaryButton:
    case SystemFieldKind::otherButton:
    case SystemFieldKind::clipboardMimeType: return 128;
    case SystemFieldKind::filterName: return 256;
    case SystemFieldKind::filterExtension: return 1'024;
  }
  return 0;
}

PlatformError systemAdmissionError(std::uint32_t decision) noexcept {
  constexpr PlatformError kTable[12] = {
      PlatformError::Success,
      PlatformError::InvalidRevealPath,
      PlatformError::RevealPathTooLarge,
      PlatformError::InvalidRecentDocumentPath,
      PlatformError::RecentDocumentPathTooLarge,
      PlatformError::InvalidDialogOptions,
      PlatformError::DialogFieldTooLarge,
      PlatformError::InvalidNotificationOptions,
      PlatformError::NotificationFieldTooLarge,
      PlatformError::InvalidCommand,
      PlatformError::InvalidClipboardOptions,
      PlatformError::ClipboardFieldTooLarge,
  };
  return decision < 12 ? kTable[decision] : PlatformError::InvalidCommand;
}

std::uint32_t askSystemField(ExtensionHook hook, SystemFieldKind kind, std::string_view text) noexcept {
  std::uint8_t request[kSystemFieldHeadBytes + kMaxFieldBytes] = {};
  const std::uint16_t operation = kSystemAdmissionOperation;
  std::memcpy(request, &operation, 2);  // the host is little-endian (x86-64, AArch64)
  request[3] = static_cast<std::uint8_t>(kind);
  const std::uint64_t fullLength = text.size();
  std::memcpy(request + 8, &fullLength, 8);
  const std::size_t copied = std::min(text.size(), systemFieldLimit(kind));
  if (copied != 0) std::memcpy(request + kSystemFieldHeadBytes, text.data(), copied);
  return ask(hook, request, kSystemFieldHeadBytes + copied, 0);
}

std::uint32_t askSystemAdmission(ExtensionHook hook, SystemRequestKind kind, std::uint64_t replyCapacity,
                                 std::span<const std::uint32_t> fieldDecisions) noexcept {
  std::uint8_t request[kSystemAdmissionRequestBytes] = {};
  const std::uint16_t operation = kSystemAdmissionOperation;
  std::memcpy(request, &operation, 2);
  request[2] = static_cast<std::uint8_t>(kind);
  std::memcpy(request + 8, &replyCapacity, 8);
  const std::size_t n = std::min(fieldDecisions.size(), kMaxSystemAdmissionFields);
  if (n != 0) std::memcpy(request + 32, fieldDecisions.data(), 4 * n);
  return ask(hook, request, sizeof request, static_cast<std::uint32_t>(kind));
}

PlatformError admitSystemRequest(ExtensionHook hook, SystemRequestKind kind, std::uint64_t replyCapacity,
                                 std::span<const SystemField> fields) noexcept {
  std::uint32_t decisions[kMaxSystemAdmissionFields] = {};
  const std::size_t n = std::min(fields.size(), kMaxSystemAdmissionFields);
  for (std::size_t i = 0; i < n; ++i) decisions[i] = askSystemField(hook, fields[i].kind, fields[i].text);
  return systemAdmissionError(askSystemAdmission(hook, kind, replyCapacity, {decisions, n}));
}

}  // namespace ui
