// Admission of typed, composed and pasted text for the field it is headed to. The built-in rule
// keeps single-line inputs (kinds 35 to 38) single-line by removing CR and LF bytes from inserted
// and composed text; the multi-line editor (kind 39) keeps its line breaks.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/text_editing/text_reducer.h"

namespace ui::widgets {

enum class TextAdmissionMode : std::uint8_t { typed = 0, composition = 1, paste = 2 };

bool isTextInputKind(std::uint8_t kind) noexcept;        // kinds 35 to 39 (low six bits)
bool isSingleLineInputKind(std::uint8_t kind) noexcept;  // kinds 35 to 38

// The built-in admission. A rewritten text lives in the calling thread's admission scratch until
// the next admission.
void sanitizeSingleLineInput(OptionalTextEditIntent& out, std::uint8_t kind, const TextEditIntent& intent) noexcept;

// The editor's admission: a single-line field carrying a policy hook has its typed and composed
// text (at most a field's budget) admitted by the hook, which may rewrite or suppress it (out
// absent); every other intent passes. The multi-line editor and fields without a hook take the
// built-in admission. Always Success.
PlatformError admitTextInput(OptionalTextEditIntent& out, const void* hook, std::uint8_t kind,
                             const TextEditIntent& intent, TextAdmissionMode mode) noexcept;

}  // namespace ui::widgets
