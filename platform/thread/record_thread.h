// A thread started over a record its starter owns: the body is handed the record, so starting
// the thread makes no block of its own (std::thread puts its callable in a start block of the
// default memory, outside whatever memory the record came from). Joined by its owner; one still
// joinable when it goes is joined then.
//
// Its stack is the process's default thread stack, but never less than kRecordThreadMinStackBytes:
// the bodies run here keep their request buffers on their stack, and the default follows the
// user's stack limit (`ulimit -s`), which may be far smaller than those buffers.
//
//   RecordThread thread;
//   if (!thread.startOver<&runJob>(*job)) ... the system started none ...
//   nameThread(thread.native_handle(), "orv-mcp-job");
//   thread.join();
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace platform {

inline constexpr std::size_t kRecordThreadMinStackBytes = std::size_t{1} << 20;

class RecordThread {
 public:
  RecordThread() noexcept = default;
  RecordThread(const RecordThread&) = delete;
  RecordThread& operator=(const RecordThread&) = delete;
  ~RecordThread() { join(); }

  // body(record) on a new thread; false when the system starts none (or one is running).
  [[nodiscard]] bool start(void* (*body)(void* record), void* record) noexcept;
  // run(record) on a new thread, for a function or member function taking the record.
  template <auto run, class Record>
  [[nodiscard]] bool startOver(Record& record) noexcept {
    return start(
        [](void* r) -> void* {
          std::invoke(run, *static_cast<Record*>(r));
          return nullptr;
        },
        &record);
  }
  [[nodiscard]] bool joinable() const noexcept { return started_; }
  void join() noexcept;
  [[nodiscard]] pthread_t native_handle() const noexcept { return handle_; }

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace platform
