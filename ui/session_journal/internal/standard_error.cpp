#include "ui/session_journal/internal/standard_error.h"

#include "ui/runtime/log.h"

namespace ui {

// Through the runtime's writer, so replay reports and the frame warnings share one lock.
void writeStandardErrorLine(std::string_view text) noexcept { writeStandardErrorText(text); }

}  // namespace ui
