#include "engine/support/process_protection.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/support/captured_child.h"
#include "engine/support/logger.h"

namespace engine::support {
namespace {

std::mutex gKeyLock;
std::optional<std::string> gKgApiKey;  // the one copy; guarded by gKeyLock

void wipeKept() noexcept {
  if (gKgApiKey && !gKgApiKey->empty()) explicit_bzero(gKgApiKey->data(), gKgApiKey->size());
  gKgApiKey.reset();
}

}  // namespace

void protectProcess() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      logCallSite("runtime", LogLevel::Warn, "prctl(PR_SET_DUMPABLE, 0) failed: errno {}", errno);
    }
  });
  try {
    (void)takeKgApiKeyFromEnvironment();
  } catch (...) {
    // Out of memory: the variable stays where it is and is taken at its next read.
  }
}

std::optional<std::string> takeKgApiKeyFromEnvironment() {
  static const std::string name(kKgApiKeyVariable);
  std::lock_guard lock(gKeyLock);
  if (char* value = std::getenv(name.c_str())) {
    wipeKept();
    gKgApiKey.emplace(value);
    explicit_bzero(value, std::strlen(value));
    ::unsetenv(name.c_str());
  }
  return gKgApiKey;
}

void forgetKgApiKeyForTesting() noexcept {
  std::lock_guard lock(gKeyLock);
  wipeKept();
}

}  // namespace engine::support
