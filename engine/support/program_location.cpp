#include "engine/support/program_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace engine::support {
namespace {

constexpr std::string_view kDefaultPath = "/usr/bin:/bin";

bool passes(const std::string& candidate, ProgramTest test) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  if (test == ProgramTest::Exists) return true;
  return S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

std::string_view envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

// The process-wide ripgrep answer. `path` is written once, before `resolved` is set with
// release ordering, and never changed again, so readers that see the flag may use it freely.
struct RipgrepCache {
  std::atomic<bool> resolved{false};
  std::mutex lock;
  bool found = false;
  std::string path;
};

RipgrepCache& ripgrepCache() {
  static RipgrepCache* cache = new RipgrepCache();  // never destroyed: the path outlives exit
  return *cache;
}

std::optional<std::string> searchRipgrep() {
  const std::string_view rgBin = envValue("RG_BIN");
  if (!rgBin.empty() && rgBin.size() <= kMaxProgramPathBytes) {
    std::string candidate(rgBin);
    if (passes(candidate, ProgramTest::Exists)) return candidate;
  }
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    if (auto hit = findProgramOnPath("rg", path, ProgramTest::Exists)) return hit;
  }
  if (auto self = executablePath()) {
    const std::size_t slash = self->rfind('/');
    if (slash != std::string::npos && slash + 3 <= kMaxProgramPathBytes) {
      std::string candidate = self->substr(0, slash + 1) + "rg";
      if (passes(candidate, ProgramTest::Exists)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findProgramOnPath(std::string_view name, std::string_view pathValue,
                                             ProgramTest test) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string candidate;
  while (true) {
    const std::size_t colon = pathValue.find(':');
    const std::string_view entry = pathValue.substr(0, colon);
    // Only absolute entries: an empty or relative entry would mean the current directory.
    if (!entry.empty() && entry.front() == '/' &&
        entry.size() + 1 + name.size() <= kMaxProgramPathBytes) {
      candidate.assign(entry);
      candidate += '/';
      candidate += name;
      if (passes(candidate, test)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    pathValue.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> findProgramOnPath(std::string_view name, ProgramTest test) {
  const char* path = std::getenv("PATH");
  return findProgramOnPath(name, path == nullptr ? kDefaultPath : std::string_view{path}, test);
}

std::optional<std::string> executablePath() {
  std::string buffer(kMaxProgramPathBytes + 1, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A length that fills the buffer may have been cut.
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxProgramPathBytes) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.front() != '/') return std::nullopt;
  return buffer;
}

std::expected<std::string_view, Error> findRipgrep() {
  RipgrepCache& cache = ripgrepCache();
  if (!cache.resolved.load(std::memory_order_acquire)) {
    std::lock_guard guard(cache.lock);
    // Another thread may have finished the search while this one waited for the lock.
    if (!cache.resolved.load(std::memory_order_relaxed)) {
      try {
        if (auto hit = searchRipgrep()) {
          cache.path = std::move(*hit);
          cache.found = true;
        }
      } catch (const std::bad_alloc&) {
        // Left unresolved: a later call searches again.
        return std::unexpected(Error::OutOfMemory);
      }
      cache.resolved.store(true, std::memory_order_release);
    }
  }
  if (!cache.found) return std::unexpected(Error::RipgrepNotFound);
  return std::string_view{cache.path};
}

}  // namespace engine::support
