// Divisions: clocks and names; the stamp; takeover of a stale lock; the budget message; acquire
// and release.
#include "engine/support/lock_file.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/fnv1a.h"
#include "engine/support/logger.h"
#include "engine/support/utf16.h"

namespace engine::support {
namespace {

constexpr std::string_view kModule = "file_lock";
constexpr std::string_view kLockSuffix = ".lock";
// Room for ".lock", the claim suffix (".claim." + 16 hex digits + "." + generation) and a NUL.
constexpr std::size_t kPathHeadroom = 33;
constexpr unsigned kClaimGenerations = 8;
constexpr int kReleaseAttempts = 21;
constexpr auto kReleaseRetrySleep = std::chrono::milliseconds(2);
constexpr std::size_t kStampReadBytes = 64;

// ---------------------------------------------------------------------------------------------
// Clocks and names

// Wall-clock milliseconds since 1970: stamps and file times are compared across processes, so
// the monotonic clock cannot serve here.
Int128 wallNowMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<Int128>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Division of Int128 truncates toward zero, as the age rule wants for times before 1970.
Int128 fileAgeMs(const FileStat& st) noexcept { return wallNowMs() - st.mtimeNs / 1'000'000; }

// A path built in a buffer of the call; never longer than the file helpers accept.
struct PathBuffer {
  char text[kMaxPathBytes + 1];
  [[nodiscard]] const char* c_str() const noexcept { return text; }
};

// lockPath + ".claim." + 16 hex digits of the claim key's hash + "." + generation. The key is
// the stale lock's modification time and size, so every contender that saw the same stale lock
// names the same claim file.
void buildClaimPath(PathBuffer& out, std::string_view lockPath, std::uint64_t keyHash, unsigned generation) noexcept {
  const auto end = fmt::format_to_n(out.text, kMaxPathBytes, "{}.claim.{:016x}.{}", lockPath, keyHash, generation);
  out.text[std::min<std::size_t>(end.size, kMaxPathBytes)] = '\0';
}

std::uint64_t claimKeyHash(const FileStat& stale) noexcept {
  char key[80];
  const auto end = fmt::format_to_n(key, sizeof key, "{}|{}|", stale.mtimeNs, stale.size);
  return fnv1a64(std::string_view(key, std::min(end.size, sizeof key)));
}

// One wait of the back-off: waits above 3 ms are spread evenly over sleep ± sleep/4, so that
// contenders that collided once drift apart.
void waitOnce(std::uint64_t sleepMs) noexcept {
  std::uint64_t ms = sleepMs;
  if (sleepMs > 3) {
    const std::uint64_t q = sleepMs / 4;
    const auto r = static_cast<std::uint64_t>(monotonicNanos() % static_cast<Int128>(2 * q + 1));
    ms = sleepMs - q + r;
  }
  constexpr std::uint64_t kLongestWaitMs = std::uint64_t{1} << 40;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongestWaitMs))));
}

// ---------------------------------------------------------------------------------------------
// Takeover of a stale lock

// Tries to replace the stale lock seen as `seen` by a lock of our own. True when we now hold the
// lock; false sends the caller to its next wait.
bool takeOverStaleLock(const std::string& lockPath, const FileStat& seen, const LockOptions& options) noexcept {
  const std::uint64_t keyHash = claimKeyHash(seen);
  PathBuffer claim;
  for (unsigned generation = 0; generation < kClaimGenerations; ++generation) {
    buildClaimPath(claim, lockPath, keyHash, generation);
    if (writeLockStamp(claim.c_str())) {
      // The claim makes us the only one allowed to remove the lock we saw. Whoever replaced it
      // meanwhile changed its time or size, and that lock is not ours to delete.
      if (auto now = statPath(lockPath); now) {
        if (now->mtimeNs != seen.mtimeNs || now->size != seen.size) {
          (void)deleteFile(claim.c_str());
          return false;
        }
        auto removed = deleteFile(lockPath.c_str());
        if (!removed && removed.error() != Error::NotFound) {
          (void)deleteFile(claim.c_str());
          return false;
        }
      }
      const bool acquired = writeLockStamp(lockPath.c_str());
      (void)deleteFile(claim.c_str());
      return acquired;
    }
    const int err = errno;
    if (err == EEXIST) {
      // A fresh claim means another contender is taking over right now; a stale one was left by
      // a contender that died in the middle, and the next generation is tried instead.
      auto claimStat = statPath(claim.c_str());
      if (!claimStat || fileAgeMs(*claimStat) <= options.staleAfterMs) return false;
      continue;
    }
    if (isTransientOpenFailure(err)) return false;
    logCallSite(kModule, LogLevel::Warn, "认领文件建不出 errno={}({}),本轮不接管: {}", errnoName(err), err,
                claim.c_str());
    return false;
  }
  logCallSite(kModule, LogLevel::Warn, "陈旧锁的 {} 代认领全部陈旧,放弃接管: {}", kClaimGenerations, lockPath);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The budget message

std::optional<std::int64_t> parseDecimal(std::string_view text) noexcept {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view trimStampSpace(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \n\r\t";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Says what can be said of the holder: its pid and the lock's age, each -1 when unknown.
void logBudgetExhausted(const std::string& lockPath) noexcept {
  if (!logEnabled(kModule, LogLevel::Warn)) return;
  char buffer[kStampReadBytes];
  std::size_t got = 0;
  if (UniqueFd fd(openPosix(lockPath.c_str(), OpenFlags{})); fd.valid()) {
    while (got < sizeof buffer) {
      const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  const std::string_view stamp(buffer, got);
  std::int64_t pid = -1;
  std::optional<Int128> age;
  if (const std::size_t space = stamp.find(' '); space != std::string_view::npos) {
    pid = parseDecimal(stamp.substr(0, space)).value_or(-1);
    if (auto created = parseDecimal(trimStampSpace(stamp.substr(space + 1)))) age = wallNowMs() - *created;
  }
  if (!age) {
    auto st = statPath(lockPath);
    age = st ? fileAgeMs(*st) : Int128{-1};
  }
  logCallSite(kModule, LogLevel::Warn, "acquire 预算耗尽: path={} holder_pid={} lock_age_ms={}", lockPath, pid,
              *age);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The stamp

bool writeLockStamp(const char* path) noexcept {
  OpenFlags flags;
  flags.access = OpenAccess::WriteOnly;
  flags.create = true;
  flags.exclusive = true;
  UniqueFd fd(openPosix(path, flags, 0644));
  if (!fd.valid()) return false;
  char stamp[64];
  const auto end = fmt::format_to_n(stamp, sizeof stamp, "{} {}", ::getpid(), wallNowMs());
  // One write: a reader sees either nothing or the whole stamp. Its outcome is deliberately
  // ignored, since the file's existence alone is the lock.
  (void)!::write(fd.get(), stamp, std::min(end.size, sizeof stamp));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Acquire and release

LockHandle::LockHandle(LockHandle&& other) noexcept : lockPath_(std::move(other.lockPath_)) {
  other.lockPath_.clear();
}

LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    fileLockRelease(*this);
    lockPath_ = std::move(other.lockPath_);
    other.lockPath_.clear();
  }
  return *this;
}

LockHandle::~LockHandle() { fileLockRelease(*this); }

std::expected<LockHandle, Error> fileLockAcquire(std::string_view guardedPath, const LockOptions& options) {
  // Paths the file helpers would refuse are refused here at once, rather than being waited on
  // for the whole budget and reported as a busy lock.
  if (guardedPath.size() + kPathHeadroom > kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  if (guardedPath.find('\0') != std::string_view::npos) return std::unexpected(Error::InvalidCharacter);
  if (!isValidUtf8(guardedPath)) return std::unexpected(Error::InvalidUtf8);

  std::string lockPath;
  try {
    lockPath.reserve(guardedPath.size() + kLockSuffix.size());
    lockPath.append(guardedPath).append(kLockSuffix);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }

  std::uint32_t attempt = 0;
  std::uint64_t sleepMs = options.initialSleepMs;
  for (;;) {
    bool acquired = writeLockStamp(lockPath.c_str());
    if (!acquired) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return std::unexpected(Error::NoParentDir);
      // A lock that vanished or cannot be read is simply tried again after the wait.
      if (auto seen = statPath(lockPath); seen && fileAgeMs(*seen) > options.staleAfterMs) {
        acquired = takeOverStaleLock(lockPath, *seen, options);
      }
    }
    if (acquired) {
      LockHandle handle;
      handle.lockPath_ = std::move(lockPath);
      return handle;
    }
    if (attempt == options.maxAttempts) break;
    waitOnce(sleepMs);
    ++attempt;
    const std::uint64_t doubled = sleepMs > std::numeric_limits<std::uint64_t>::max() / 2 ? sleepMs : sleepMs * 2;
    sleepMs = std::min(doubled, options.maxSleepMs);
  }
  logBudgetExhausted(lockPath);
  return std::unexpected(Error::LockBusy);
}

void fileLockRelease(LockHandle& handle) noexcept {
  if (handle.lockPath_.empty()) return;
  for (int attempt = 1;; ++attempt) {
    auto removed = deleteFile(handle.lockPath_.c_str());
    if (removed || removed.error() == Error::NotFound) break;
    if (attempt == kReleaseAttempts) {
      // Left behind, the lock file becomes stale and the next contender takes it over.
      logCallSite(kModule, LogLevel::Warn, "release unlink 反复失败,锁文件泄漏: {}", handle.lockPath_);
      break;
    }
    std::this_thread::sleep_for(kReleaseRetrySleep);
  }
  handle.lockPath_.clear();
}

}  // namespace engine::support
