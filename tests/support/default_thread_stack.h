// The process's default stack for new threads, set for a test and put back when it ends. A small
// one stands for a user's small stack limit (`ulimit -s`); one far larger than the address
// space can map keeps every thread started with the default attributes from starting, as a
// system out of thread resources does.
//
//   testing_support::DefaultThreadStack small(std::size_t{128} << 10);
//   ASSERT_TRUE(small.ok());
#pragma once

#include <pthread.h>

#include <cstddef>

namespace testing_support {

class DefaultThreadStack {
 public:
  explicit DefaultThreadStack(std::size_t bytes) {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    ok_ = ::pthread_attr_getstacksize(&attr, &saved_) == 0 && ::pthread_attr_setstacksize(&attr, bytes) == 0 &&
          ::pthread_setattr_default_np(&attr) == 0;
    (void)::pthread_attr_destroy(&attr);
  }
  ~DefaultThreadStack() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) return;
    (void)::pthread_attr_setstacksize(&attr, saved_);
    (void)::pthread_setattr_default_np(&attr);
    (void)::pthread_attr_destroy(&attr);
  }
  DefaultThreadStack(const DefaultThreadStack&) = delete;
  DefaultThreadStack& operator=(const DefaultThreadStack&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::size_t saved_ = 0;
};

}  // namespace testing_support
