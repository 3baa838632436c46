#include "platform/thread/record_thread.h"

namespace platform {

bool RecordThread::start(void* (*body)(void*), void* record) noexcept {
  if (started_) return false;
  // The default attributes, with the stack raised to the floor where the default is smaller.
  pthread_attr_t attr;
  const bool haveAttr = ::pthread_getattr_default_np(&attr) == 0;
  std::size_t stack = 0;
  if (haveAttr && ::pthread_attr_getstacksize(&attr, &stack) == 0 && stack != 0 &&
      stack < kRecordThreadMinStackBytes)
    (void)::pthread_attr_setstacksize(&attr, kRecordThreadMinStackBytes);
  started_ = ::pthread_create(&handle_, haveAttr ? &attr : nullptr, body, record) == 0;
  if (haveAttr) (void)::pthread_attr_destroy(&attr);
  return started_;
}

void RecordThread::join() noexcept {
  if (!started_) return;
  (void)::pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace platform
