#include "engine/core/live_handles.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace engine::core {
namespace {

// One set per kind, under one lock. A handle whose insertion cannot be allocated is not listed;
// the entry that made a Session then undoes it and answers OutOfMemory, since a handle that is
// not listed could never be destroyed.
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

bool mark(std::unordered_set<const void*> LiveSets::*which, const void* handle, bool live) noexcept {
  if (handle == nullptr) return false;
  LiveSets& s = sets();
  std::lock_guard guard(s.lock);
  try {
    if (live) {
      (s.*which).insert(handle);
    } else {
      (s.*which).erase(handle);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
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

bool markSessionLive(const ::Session* session) noexcept { return mark(&LiveSets::sessions, session, true); }
void markSessionGone(const ::Session* session) noexcept { mark(&LiveSets::sessions, session, false); }
bool isSessionLive(const ::Session* session) noexcept { return isLive(&LiveSets::sessions, session); }

}  // namespace engine::core
