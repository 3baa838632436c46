// The indentation unit Tab inserts in a code-mode editor: a tab when the text is indented with
// tabs, otherwise 2 to 8 spaces matching the width its space-indented lines use. One pass over
// the text, no allocation.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/runtime/platform_error.h"

namespace ui::widgets {

// text is the field's text; caret the selection focus clamped to its length (the text length
// when the field has no selection yet). The answer points into constant storage.
std::string_view inferCodeIndentation(const char* text, std::uint64_t length, std::uint64_t caret) noexcept;

// The same for a field that may carry a policy hook: a set hook answers the unit (a tab or 2 to 8
// spaces; any other answer ends the process). Always Success.
PlatformError inferCodeIndentation(std::string_view& unit, const void* hook, const char* text, std::uint64_t length,
                                   std::uint64_t caret) noexcept;

}  // namespace ui::widgets
