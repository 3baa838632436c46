// Messages of the recorder and of replay: each written whole to standard error under one
// process-wide lock, so lines of other writers never interleave with it.
#pragma once

#include <string_view>

namespace ui {

void writeStandardErrorLine(std::string_view text) noexcept;

}  // namespace ui
