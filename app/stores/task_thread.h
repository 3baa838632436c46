// The thread a task may hold beside its Runs (the one-shot request for its title). Whoever starts
// it records it in the task; everything that removes a task (the discard of a failed load, the
// task runtime's destroy) first waits for it with joinTaskAuxiliaryThread. UI thread.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"

namespace app {

struct TaskAuxiliaryThread {
  IoInterface io;  // started the thread, and joins it
  std::uint64_t handle = 0;
  StateAllocator allocator;  // owns this record
};

// Starts fn(arg) on a thread of `io` and records it in the task. TaskBusy when the task already
// holds one; OutOfMemory; IoFailed when the thread cannot start (nothing is recorded then).
[[nodiscard]] std::expected<void, Error> startTaskAuxiliaryThread(TaskSlot& task, IoInterface io,
                                                                  const StateAllocator& allocator,
                                                                  void (*fn)(void* arg), void* arg) noexcept;

// Waits for the task's thread to end, without a time limit, releases its handle, frees the record
// and clears the reference. Nothing when the task holds none.
void joinTaskAuxiliaryThread(TaskSlot& task) noexcept;

}  // namespace app
