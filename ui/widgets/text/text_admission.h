// Admission of typed, composed and pasted text for the field it is headed to. The built-in rule
// keeps single-line inputs (kinds 35 to 38) single-line by removing CR and LF bytes from inserted
// and composed text; the multi-line editor (kind 39) keeps its line breaks.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/widgets/text/text_reducer.h"

namespace ui::widgets {

enum class TextAdmissionMode : std::uint8_t { typed = 0, composition = 1, paste = 2 };

bool isTextInputKind(std::uint8_t kind) noexcept;        // kinds 35 to 39 (low six bits)
bool isSingleLineInputKind(std::uint8_t kind) noexcept;  // kinds 35 to 38

// The built-in admission. A rewritten text lives in the calling thread's admission scratch until
// the next admission.
void sanitizeSingleLineInput(OptionalTextEditIntent& out, std::uint8_t kind, const TextEditIntent& intent) noexcept;

// The admission of a field carrying a policy hook. The exchange with a hook program is not
// built: a set hook answers UnsupportedService and leaves out absent; without one the built-in
// admission runs.
PlatformError admitTextInput(OptionalTextEditIntent& out, const void* hook, std::uint8_t kind,
                             const TextEditIntent& intent, TextAdmissionMode mode) noexcept;

}  // namespace ui::widgets
