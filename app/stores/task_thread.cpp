/*
 * Ties one thread to a heap record hung on the task; the non-null pointer also marks the task as
 * busy until a join clears it.
 */
#include "app/stores/task_thread.h"

#include <new>

namespace app {

std::expected<void, Error> startTaskAuxiliaryThread(TaskSlot& task, IoInterface io, const StateAllocator& allocator,
                                                    void (*fn)(void* arg), void* arg) noexcept {
  if (task.auxiliaryThread != nullptr) return std::unexpected(Error::TaskBusy);
  void* block = allocator.allocate(sizeof(TaskAuxiliaryThread), alignof(TaskAuxiliaryThread));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* record = new (block) TaskAuxiliaryThread{io, 0, allocator};
  // The start writes the handle straight into the record, so the record has to exist first; on
  // failure it is unwound here and the task's pointer stays null.
  if (ui::failed(io.operations->threadStart(io.context, fn, arg, &record->handle))) {
    record->~TaskAuxiliaryThread();
    allocator.free(block, sizeof(TaskAuxiliaryThread), alignof(TaskAuxiliaryThread));
    return std::unexpected(Error::IoFailed);
  }
  task.auxiliaryThread = record;
  return {};
}

void joinTaskAuxiliaryThread(TaskSlot& task) noexcept {
  TaskAuxiliaryThread* record = task.auxiliaryThread;
  if (record == nullptr) return;
  task.auxiliaryThread = nullptr;
  (void)record->io.operations->threadJoin(record->io.context, record->handle);
  // Copied out first, because the record's own allocator member ends with the destructor but is
  // still needed to free the block.
  const StateAllocator allocator = record->allocator;
  record->~TaskAuxiliaryThread();
  allocator.free(record, sizeof(TaskAuxiliaryThread), alignof(TaskAuxiliaryThread));
}

}  // namespace app
