#include "engine/core/live_handles.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace engine::core {
namespace {

// One set per kind, under one lock. A handle whose insertion cannot be allocated is simply not
// listed, so calls with it answer stale: the host learns of it at its first call, not later.
struct LiveSets {
  std::mutex lock;
  std::unordered_set<const void*> runtimes;
  std::unordered_set<const void*> sessions;
};

// Never destroyed: handles may be destroyed from static destructors of a host.
LiveSets& sets() noexcept {
  static LiveSets* s = new LiveSets;
  return *s;
}

void mark(std::unordered_set<const void*> LiveSets::*which, const void* handle, bool live) noexcept {
  if (handle == nullptr) return;
  LiveSets& s = sets();
  std::lock_guard guard(s.lock);
  try {
    if (live) {
      (s.*which).insert(handle);
    } else {
      (s.*which).erase(handle);
    }
  } catch (const std::bad_alloc&) {
  }
}

bool isLive(std::unordered_set<const void*> LiveSets::*which, const void* handle) noexcept {
  LiveSets& s = sets();
  std::lock_guard guard(s.lock);
  return (s.*which).contains(handle);
}

}  // namespace

void markRuntimeLive(const ::Runtime* runtime) noexcept { mark(&LiveSets::runtimes, runtime, true); }
void markRuntimeGone(const ::Runtime* runtime) noexcept { mark(&LiveSets::runtimes, runtime, false); }
bool isRuntimeLive(const ::Runtime* runtime) noexcept { return isLive(&LiveSets::runtimes, runtime); }

void markSessionLive(const ::Session* session) noexcept { mark(&LiveSets::sessions, session, true); }
void markSessionGone(const ::Session* session) noexcept { mark(&LiveSets::sessions, session, false); }
bool isSessionLive(const ::Session* session) noexcept { return isLive(&LiveSets::sessions, session); }

}  // namespace engine::core
