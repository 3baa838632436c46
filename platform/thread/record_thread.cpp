#include "platform/thread/record_thread.h"

namespace platform {

bool RecordThread::start(void* (*body)(void*), void* record) noexcept {
  if (started_) return false;
  started_ = ::pthread_create(&handle_, nullptr, body, record) == 0;
  return started_;
}

void RecordThread::join() noexcept {
  if (!started_) return;
  (void)::pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace platform
