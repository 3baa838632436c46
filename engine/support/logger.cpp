// Placeholder until the logger lands: every line goes to standard error unformatted.
#include "engine/support/logger.h"

#include <unistd.h>

namespace engine::support {
void loggerInit() noexcept {}
bool logEnabled(std::string_view, LogLevel level) noexcept { return level >= LogLevel::Error; }
void logFormatted(std::string_view, LogLevel, std::string_view, fmt::string_view format,
                  fmt::format_args) noexcept {
  logWriteStderr(std::string_view(format.data(), format.size()));
}
std::size_t logLinePrefix(std::span<char>, std::string_view, std::string_view, std::string_view) noexcept {
  return 0;
}
std::size_t logLinePrefixReq(std::span<char>, std::string_view, std::string_view, std::string_view,
                             std::string_view) noexcept {
  return 0;
}
void logWriteStderr(std::string_view line) noexcept { (void)!::write(2, line.data(), line.size()); }
std::uint32_t requestIdSeed() noexcept { return 0xDEADBEEF; }
}  // namespace engine::support
