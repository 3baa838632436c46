/*
 * Builds log lines and hands each either to the active capture or to standard error, choosing
 * under one process-wide lock. Where both locks are needed, logMutex() is taken before the
 * capture's own mutex; keep that order, or two threads could deadlock. Logging functions swallow
 * exceptions, so a failed line never reaches the caller.
 */
#include "app/base/app_log.h"

#include <cerrno>
#include <unistd.h>

namespace app {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

AppLogCapture* gCapture = nullptr;  // guarded by logMutex()

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // A write may accept only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view logLevelWord(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
  }
  // Reached only for a value outside the enumeration.
  return "error";
}

void appLog(LogLevel level, std::string_view message) noexcept {
  try {
    std::string line;
    std::string_view word = logLevelWord(level);
    // For "warn" and "disk" this is 4 + 2 + 4 + 1 = 11 bytes, so the appends need no second
    // allocation.
    line.reserve(word.size() + 2 + message.size() + 1);
    line.append(word).append(": ").append(message).push_back('\n');
    std::lock_guard lock(logMutex());
    if (gCapture != nullptr) {
      std::lock_guard captureLock(gCapture->mutex_);
      gCapture->lines_.push_back(std::move(line));
      return;
    }
    writeAll(STDERR_FILENO, line);
  } catch (...) {
    // Out of memory while logging: the line is lost, the caller goes on.
  }
}

void appLogLine(std::string_view line) noexcept {
  try {
    std::lock_guard lock(logMutex());
    if (gCapture != nullptr) {
      std::lock_guard captureLock(gCapture->mutex_);
      gCapture->lines_.emplace_back(line);
      return;
    }
    writeAll(STDERR_FILENO, line);
  } catch (...) {
  }
}

AppLogCapture::AppLogCapture() {
  std::lock_guard lock(logMutex());
  gCapture = this;
}

AppLogCapture::~AppLogCapture() {
  std::lock_guard lock(logMutex());
  // An older capture must not switch off a newer one that replaced it.
  if (gCapture == this) gCapture = nullptr;
}

std::vector<std::string> AppLogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace app
