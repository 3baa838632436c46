// The application's standard-error log: one line per call, "<level>: <message>\n".
//
// Each line is built whole and written with one write under a process-wide lock, so lines of
// different threads never interleave. Nothing is filtered and nothing is cut: callers keep
// their messages short and free of secrets (they log ids and codes, never state texts).
//
// Tests see the lines through a capture: while an AppLogCapture lives, lines go to it instead
// of standard error.
//
//   app::appLog(app::LogLevel::Error, "Task history invariant rejected scope=state ...");
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace app {

// Warning is the application's line for a store it had to give up or replace ("warning: ...").
enum class LogLevel : unsigned char { Debug, Info, Warn, Error, Warning };

// "debug", "info", "warn", "error", "warning".
[[nodiscard]] std::string_view logLevelWord(LogLevel level) noexcept;

// Writes "<level word>: <message>\n" to standard error (or to the capture).
void appLog(LogLevel level, std::string_view message) noexcept;

// Formats the message and writes it as appLog does. A message that fits 1,024 bytes is formatted
// on the stack, so the usual line takes no memory before appLog; a longer one is formatted on the
// heap. Out of memory while formatting: the line is lost, the caller goes on, as with appLog.
template <typename... Args>
void appLogFormat(LogLevel level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    const auto stored = fmt::make_format_args(args...);
    char buffer[1024];
    const auto written = fmt::vformat_to_n(buffer, sizeof buffer, fmt::string_view(format), stored);
    if (written.size <= sizeof buffer) {
      appLog(level, std::string_view(buffer, written.size));
      return;
    }
    appLog(level, fmt::vformat(fmt::string_view(format), stored));
  } catch (...) {
  }
}

// Writes a whole line of the caller's own form (it ends with its line feed) under the same lock.
void appLogLine(std::string_view line) noexcept;

// Collects the log lines (each with its line feed) while it lives. One capture at a time.
class AppLogCapture {
 public:
  AppLogCapture();
  AppLogCapture(const AppLogCapture&) = delete;
  AppLogCapture& operator=(const AppLogCapture&) = delete;
  ~AppLogCapture();

  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  friend void appLog(LogLevel, std::string_view) noexcept;
  friend void appLogLine(std::string_view) noexcept;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace app
