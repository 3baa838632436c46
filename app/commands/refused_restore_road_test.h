// Tests only: command roads that hand the task runtime an MCP management state and plant a
// session restore the engine refused for its MCP bindings.
#pragma once

#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/tasks/runtime/session_restore.h"

namespace app::commands::road_test {

class RefusedRestoreRoad : public CommandRoad {
 protected:
  // The test's MCP management state goes before the runtime it was lent to.
  void TearDown() override {
    runtime_.mcp = nullptr;
    CommandRoad::TearDown();
  }
  // The task's restore has finished with failure code 5 (the engine refused the session's MCP
  // bindings), waiting for the next central step to take it in.
  static void plantRefusedRestore(TaskSlot& task) {
    const StateAllocator allocator = systemStateAllocator();
    void* memory = allocator.allocate(sizeof(RestoreJob), alignof(RestoreJob));
    ASSERT_NE(memory, nullptr);
    auto* job = new (memory) RestoreJob;
    job->allocator = allocator;
    job->taskId = task.id;
    job->tag = 1;
    job->code = 5;
    std::atomic_ref<std::uint64_t>(task.leaseCounter).fetch_add(1);
    job->lease = &task.leaseCounter;
    job->latch.store(2);
    task.restoreJob = job;
    task.activeOperationKind = 3;
    task.activeOperationId = 1;
  }
};

}  // namespace app::commands::road_test
