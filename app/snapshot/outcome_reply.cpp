/*
 * Both operations copy their pieces into fixed storage, the caller's buffer or a local line, after
 * bounding the length. The returned view points into the caller's buffer, so it holds only while
 * that buffer lives unchanged.
 */
#include "app/snapshot/outcome_reply.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/base/app_log.h"

namespace app::snapshot {

std::expected<std::string_view, Error> replyOutcome(char* buffer, std::size_t capacity, std::string_view word) noexcept {
  constexpr std::string_view kHead = "{\"outcome\":\"";
  constexpr std::string_view kTail = "\"}";
  const std::size_t length = kHead.size() + word.size() + kTail.size();
  // Tested before the first copy, so a refused reply leaves the buffer untouched. An exact fit
  // passes, since no terminator is written.
  if (buffer == nullptr || length > capacity) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(buffer, kHead.data(), kHead.size());
  std::memcpy(buffer + kHead.size(), word.data(), word.size());
  std::memcpy(buffer + kHead.size() + word.size(), kTail.data(), kTail.size());
  return std::string_view(buffer, length);
}

void scheduleWorkbenchUiWake(void* context, std::uint16_t (*wake)(void* context) noexcept) noexcept {
  if (wake == nullptr) return;
  const std::uint16_t error = wake(context);
  if (error == 0) return;
  char line[160];
  constexpr std::string_view kText = "committed Workbench mutation could not schedule a UI wake: ";
  const std::string_view name = errorName(static_cast<Error>(error));
  // The prefix takes 59 of the 160 bytes, so a name longer than 101 is cut instead of running past
  // the line.
  const std::size_t n = std::min(name.size(), sizeof line - kText.size());
  std::memcpy(line, kText.data(), kText.size());
  std::memcpy(line + kText.size(), name.data(), n);
  appLog(LogLevel::Warn, std::string_view(line, kText.size() + n));
}

}  // namespace app::snapshot
