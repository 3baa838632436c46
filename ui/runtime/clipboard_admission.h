// The two gates of every clipboard access: the bridge's clipboard commands and the text
// commands of native text inputs both read and write through them, so a page and a text field
// obey the same MIME type and size rules.
//
// A MIME type is 1 to 128 bytes with no byte below 0x21, no 0x7F and no backslash (bytes from
// 0x80 up pass); written data is at most 65,536 bytes. The platform's data operations carry any
// type when it has them; otherwise only "text" and "text/plain" go through its text operations.
// With the system admission hook set, the hook decides instead of these checks: a read asks it
// about the MIME type (field kind 15); a write asks the same, then the clipboard request (kind 5)
// whose u64 at 8 is the length of the data, and that request's decision is the answer. UI thread
// only; nothing is read or written when a check fails.
#pragma once

#include <cstddef>

#include "ui/runtime/runtime_state.h"

namespace ui {

inline constexpr std::size_t kMaxClipboardMimeBytes = 128;
inline constexpr std::size_t kMaxClipboardWriteBytes = 65'536;

struct ClipboardWriteRequest {
  Text mimeType;
  Text data;
};

struct ClipboardReadResult {
  Text data;  // inside the caller's buffer or the platform's answer
  PlatformError error;
};

// InvalidClipboardOptions, ClipboardFieldTooLarge, UnsupportedService or the platform's error.
PlatformError admitClipboardWrite(RuntimeState& state, const ClipboardWriteRequest& request) noexcept;
ClipboardReadResult admitClipboardRead(RuntimeState& state, Text mimeType, char* buffer, std::size_t capacity) noexcept;

}  // namespace ui
