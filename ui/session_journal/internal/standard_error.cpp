#include "ui/session_journal/internal/standard_error.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ui {

void writeStandardErrorLine(std::string_view text) noexcept {
  static std::mutex lock;
  std::lock_guard hold(lock);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ui
