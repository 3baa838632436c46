#include "ui/session_journal/internal/standard_error.h"

#include <algorithm>

#include "ui/runtime/log.h"

namespace ui {

// Through the runtime's writer, so replay reports and the frame warnings share one lock.
void writeStandardErrorLine(std::string_view text) noexcept { writeStandardErrorText(text); }

void writeStandardErrorPieces(std::initializer_list<std::string_view> pieces) noexcept {
  char line[8192];
  std::size_t length = 0;
  for (std::string_view piece : pieces) {
    const std::size_t take = std::min(piece.size(), sizeof line - length);
    std::copy_n(piece.data(), take, line + length);
    length += take;
  }
  writeStandardErrorText(std::string_view(line, length));
}

}  // namespace ui
