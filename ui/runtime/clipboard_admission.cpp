/*
 * Decides whether a clipboard write or read may reach the platform, then passes it on through the
 * platform's function slots. Both paths run admission first and return its error before a slot is
 * called. Once admitted, a request goes to the data slot when that is set, whatever its type;
 * without it only plain text can use the text slot.
 */
#include "ui/runtime/clipboard_admission.h"

#include "ui/runtime/system_admission.h"

namespace ui {
namespace {

PlatformError checkMimeType(Text mimeType) noexcept {
  if (mimeType.empty()) return PlatformError::InvalidClipboardOptions;
  // Empty was refused above with another error; a length of exactly 128 still passes here.
  if (mimeType.size > kMaxClipboardMimeBytes) return PlatformError::ClipboardFieldTooLarge;
  for (char ch : mimeType.view()) {
    // Where char is signed, byte 0xC3 would be negative, compare below 0x21 and be refused; the
    // cast lets UTF-8 bytes through.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7F || c == '\\') return PlatformError::InvalidClipboardOptions;
  }
  return PlatformError::Success;
}

// The MIME type's decision: the system admission hook's when set, else the built-in checks.
PlatformError admitMimeType(const RuntimeState& state, Text mimeType) noexcept {
  if (state.hooks.systemAdmission == nullptr) return checkMimeType(mimeType);
  return systemAdmissionError(askSystemField(state.hooks.systemAdmission, SystemFieldKind::clipboardMimeType,
                                             mimeType.view()));
}

// An exact, case-sensitive match: "Text/Plain" or "text/plain;charset=utf-8" does not count as
// plain text.
bool isPlainText(Text mimeType) noexcept { return mimeType.view() == "text" || mimeType.view() == "text/plain"; }

}  // namespace

PlatformError admitClipboardWrite(RuntimeState& state, const ClipboardWriteRequest& request) noexcept {
  if (state.hooks.systemAdmission != nullptr) {
    // The hook decides the whole write: the MIME type, then the access with the data's length.
    const SystemField fields[] = {{SystemFieldKind::clipboardMimeType, request.mimeType.view()}};
    const PlatformError admitted =
        admitSystemRequest(state.hooks.systemAdmission, SystemRequestKind::clipboard, request.data.size, fields);
    if (admitted != PlatformError::Success) return admitted;
  } else {
    if (PlatformError checked = checkMimeType(request.mimeType); checked != PlatformError::Success) return checked;
    // Only the length is judged: empty data passes, and 65,537 bytes is the first length refused.
    if (request.data.size > kMaxClipboardWriteBytes) return PlatformError::ClipboardFieldTooLarge;
  }
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.writeClipboardData != nullptr) {
    const ClipboardData data{request.mimeType, request.data};
    return platform.slots.writeClipboardData(platform.context, &data);
  }
  // The text slot takes no type, so a "text/html" write sent there would silently lose its type.
  if (!isPlainText(request.mimeType) || platform.slots.writeClipboardText == nullptr)
    return PlatformError::UnsupportedService;
  return platform.slots.writeClipboardText(platform.context, request.data);
}

// The buffer and capacity go to the platform unchanged, and the returned text may point into the
// buffer, so the caller keeps the buffer alive while using the result.
ClipboardReadResult admitClipboardRead(RuntimeState& state, Text mimeType, char* buffer, std::size_t capacity) noexcept {
  PlatformError checked = admitMimeType(state, mimeType);
  if (checked != PlatformError::Success) return {Text(), checked};
  const PlatformInterface& platform = state.options.platform;
  Text out{};
  if (platform.slots.readClipboardData != nullptr) {
    PlatformError e = platform.slots.readClipboardData(platform.context, mimeType, buffer, capacity, &out);
    // On failure whatever the platform left in out is dropped, so an error comes with an empty
    // text.
    return {e == PlatformError::Success ? out : Text(), e};
  }
  if (!isPlainText(mimeType) || platform.slots.readClipboardText == nullptr)
    return {Text(), PlatformError::UnsupportedService};
  PlatformError e = platform.slots.readClipboardText(platform.context, buffer, capacity, &out);
  return {e == PlatformError::Success ? out : Text(), e};
}

}  // namespace ui
