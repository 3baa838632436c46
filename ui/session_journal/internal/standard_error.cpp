#include "ui/session_journal/internal/standard_error.h"

#include <algorithm>

#include "ui/runtime/log.h"

namespace ui {

// Through the runtime's writer, so replay reports and the frame warnings share one lock.
void writeStandardErrorLine(std::string_view text) noexcept { writeStandardErrorText(text); }

StandardErrorMessage& StandardErrorMessage::operator<<(std::string_view piece) noexcept {
  const std::size_t take = std::min(piece.size(), sizeof text_ - length_);
  std::copy_n(piece.data(), take, text_ + length_);
  length_ += take;
  return *this;
}

void StandardErrorMessage::write() const noexcept { writeStandardErrorText(std::string_view(text_, length_)); }

void writeStandardErrorPieces(std::initializer_list<std::string_view> pieces) noexcept {
  StandardErrorMessage message;
  for (std::string_view piece : pieces) message << piece;
  message.write();
}

}  // namespace ui
