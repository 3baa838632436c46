// The logger's process-wide state lives in one constant-initialised object that is never
// destroyed, so statements that run during static destruction or on threads that outlive
// main() still find it intact.
#include "engine/support/logger.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"

namespace engine::support {
namespace {

constexpr std::string_view kTruncatedMarker = "[msg truncated]\n";
// A line with its newline is at most this long.
constexpr std::size_t kMaxLineLength = kLogLineCapacity - 1;

struct OverrideEntry {
  const char* module = nullptr;
  std::size_t moduleSize = 0;
  LogLevel level = LogLevel::Error;
};

struct LoggerState {
  // Set with release ordering only after everything below is final; statements read it with
  // acquire ordering and then read the rest without a lock.
  std::atomic<bool> initialised{false};
  LogLevel defaultLevel = LogLevel::Error;
  std::array<OverrideEntry, kMaxLogOverrides> overrides{};
  std::size_t overrideCount = 0;
  int fileFd = -1;
  std::uint32_t seed = 0;
  // Owns the module texts the table points into; set once, never freed.
  std::vector<LogOverride>* keptOverrides = nullptr;
  std::mutex lock;  // guards set-up and serialises whole lines
};

constinit LoggerState gState;

void trimSpacesTabs(std::string_view& s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
}

bool levelFromWord(std::string_view word, LogLevel& out) noexcept {
  for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
    if (word == logLevelConfigWord(l)) {
      out = l;
      return true;
    }
  }
  return false;
}

std::uint32_t seedFromClock() noexcept {
  const Int128 ns = monotonicNanos();
  if (ns == 0) return 0xDEADBEEF;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xFFFF'FFFFu);
}

// Keeps the parsed overrides for the life of the process; the table points into it.
void installConfig(LogConfig config) {
  auto* kept = new std::vector<LogOverride>(std::move(config.overrides));
  gState.keptOverrides = kept;
  gState.defaultLevel = config.defaultLevel;
  gState.overrideCount = kept->size();
  for (std::size_t i = 0; i < kept->size(); ++i) {
    const LogOverride& o = (*kept)[i];
    gState.overrides[i] = OverrideEntry{o.module.data(), o.module.size(), o.level};
  }
}

// Why the log file is not used; an empty text when it is.
struct LogFileOpen {
  int fd = -1;
  std::string_view problem;
  int err = 0;
};

LogFileOpen openLogFile(const char* path) noexcept {
  // 0600: debug and error lines can carry request and error bodies.
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, "could not be opened", errno};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, "could not be examined", err};
  }
  // A file that existed before may let others read what the lines carry. Only a regular file
  // is ours to narrow: a terminal or /dev/null keeps its mode.
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return {-1, "is readable by others and belongs to another user", 0};
    }
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      return {-1, "is readable by others and could not be set to mode 0600", err};
    }
  }
  return {fd, {}, 0};
}

void writeAllToFile(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of this line is dropped
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t putPieces(std::span<char> buffer, std::initializer_list<std::string_view> pieces) noexcept {
  std::size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total > buffer.size()) return 0;
  char* at = buffer.data();
  for (std::string_view p : pieces) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return total;
}

}  // namespace

std::string_view logLevelWord(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view logLevelConfigWord(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "error";
}

std::string_view logLevelColour(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "\x1b[90m";
    case LogLevel::Info: return "\x1b[36m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "\x1b[31m";
}

LogLevel LogConfig::thresholdFor(std::string_view module) const noexcept {
  for (const LogOverride& o : overrides) {
    if (!o.module.empty() && o.module == module) return o.level;
  }
  return defaultLevel;
}

LogConfig parseLogConfig(std::string_view value) {
  LogConfig config;
  std::size_t start = 0;
  while (start <= value.size()) {
    if (config.overrides.size() >= kMaxLogOverrides) break;
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    trimSpacesTabs(piece);

    LogLevel level{};
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      if (levelFromWord(piece, level)) config.defaultLevel = level;
      continue;
    }
    const std::string_view module = piece.substr(0, colon);
    if (!levelFromWord(piece.substr(colon + 1), level)) continue;
    if (module == "*") {
      config.defaultLevel = level;
    } else {
      config.overrides.push_back(LogOverride{std::string(module), level});
    }
  }
  return config;
}

void loggerInit() noexcept {
  if (gState.initialised.load(std::memory_order_acquire)) return;
  LogLevel defaultLevel = LogLevel::Error;
  LogFileOpen fileOpen;
  const char* filePath = nullptr;
  {
    std::lock_guard guard(gState.lock);
    if (gState.initialised.load(std::memory_order_relaxed)) return;
    try {
      if (const char* value = std::getenv("QUARNIKS_LOG")) installConfig(parseLogConfig(value));
    } catch (...) {
      // Out of memory while parsing: keep the defaults rather than a half-built table.
      gState.defaultLevel = LogLevel::Error;
      gState.overrideCount = 0;
    }
    // Set but empty names no file: no copy, and nothing to report.
    if (const char* path = std::getenv("QUARNIKS_LOG_FILE"); path != nullptr && path[0] != '\0') {
      fileOpen = openLogFile(path);
      gState.fileFd = fileOpen.fd;
      filePath = path;
    }
    gState.seed = seedFromClock();
    defaultLevel = gState.defaultLevel;
    // Published last, so a statement that sees the flag without the lock sees a full table.
    gState.initialised.store(true, std::memory_order_release);
  }
  // Once per process, since set-up runs once; at error level, so it is never filtered out.
  if (!fileOpen.problem.empty()) {
    if (fileOpen.err != 0) {
      logCallSite("log", LogLevel::Error, "log file {} ({}), so lines go to standard error only: {}", fileOpen.problem,
                  errnoName(fileOpen.err), filePath);
    } else {
      logCallSite("log", LogLevel::Error, "log file {}, so lines go to standard error only: {}", fileOpen.problem,
                  filePath);
    }
  }
  logCallSite("log", LogLevel::Info, "logger initialized; default_level={}",
              logLevelWord(defaultLevel));
}

bool logEnabled(std::string_view module, LogLevel level) noexcept {
  if (!gState.initialised.load(std::memory_order_acquire)) loggerInit();
  LogLevel threshold = gState.defaultLevel;
  for (std::size_t i = 0; i < gState.overrideCount; ++i) {
    const OverrideEntry& o = gState.overrides[i];
    // An override with an empty module matches no statement.
    if (o.moduleSize != 0 && o.moduleSize == module.size() &&
        std::memcmp(o.module, module.data(), module.size()) == 0) {
      threshold = o.level;
      break;
    }
  }
  return level >= threshold;
}

void logFormatted(std::string_view module, LogLevel level, std::string_view requestId,
                  fmt::string_view format, fmt::format_args args) noexcept {
  char buffer[kLogLineCapacity];
  const std::string_view colour = logLevelColour(level);
  const std::string_view word = logLevelWord(level);
  const std::size_t prefix = requestId.empty()
                                 ? logLinePrefix(buffer, colour, word, module)
                                 : logLinePrefixReq(buffer, colour, word, module, requestId);
  if (prefix == 0) return;

  // The message is formatted before the lock is taken: the buffer is this statement's own, and
  // a formatter that itself logs cannot deadlock. The message and its newline must leave the
  // line at most kMaxLineLength bytes; anything longer becomes the marker as a whole.
  std::size_t length = 0;
  const std::size_t room = prefix < kMaxLineLength ? kMaxLineLength - prefix - 1 : 0;
  bool fits = false;
  try {
    const auto result =
        fmt::vformat_to_n(buffer + prefix, prefix < kMaxLineLength ? room : 0, format, args);
    fits = prefix < kMaxLineLength && result.size <= room;
    if (fits) length = prefix + result.size;
  } catch (...) {
    return;  // a malformed runtime format string or no memory for a formatter: no line
  }
  if (fits) {
    buffer[length++] = '\n';
  } else {
    if (prefix + kTruncatedMarker.size() > kMaxLineLength) return;
    std::memcpy(buffer + prefix, kTruncatedMarker.data(), kTruncatedMarker.size());
    length = prefix + kTruncatedMarker.size();
  }

  const std::string_view line(buffer, length);
  std::lock_guard guard(gState.lock);
  logWriteStderr(line);
  if (gState.fileFd >= 0) writeAllToFile(gState.fileFd, line);
}

std::size_t logLinePrefix(std::span<char> buffer, std::string_view colour, std::string_view levelWord,
                          std::string_view module) noexcept {
  return putPieces(buffer, {colour, "[", levelWord, " ", module, "]", kLogColourReset, " "});
}

std::size_t logLinePrefixReq(std::span<char> buffer, std::string_view colour,
                             std::string_view levelWord, std::string_view module,
                             std::string_view requestId) noexcept {
  return putPieces(buffer, {colour, "[", levelWord, " ", module, " req=", requestId, "]",
                            kLogColourReset, " "});
}

std::mutex& stderrLock() noexcept {
  static std::mutex lock;
  return lock;
}

void logWriteStderr(std::string_view line) noexcept {
  std::lock_guard guard(stderrLock());
  writeAllToFile(STDERR_FILENO, line);
}

std::uint32_t requestIdSeed() noexcept {
  if (!gState.initialised.load(std::memory_order_acquire)) loggerInit();
  return gState.seed;
}

}  // namespace engine::support
