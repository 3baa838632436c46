// The history recovery reads its argument before it asks for the task runtime: into the
// application state's memory when the runtime is there (a refused block is answered OutOfMemory,
// and every block taken is given back), into the process heap when it is not.
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app {
namespace {

TEST(RecoverArgumentMemory, TheArgumentIsReadIntoTheStatesMemoryWhenTheRuntimeIsThere) {
  auto wb = std::make_unique<Workbench>();
  wb->shuttingDown = 1;  // the outcome then asks nothing more of the state
  TestStateAllocator memory;
  wb->allocator = &memory.allocator();
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.pump.fn = [](void*, TaskRuntime&) noexcept {};
  BridgeMethodContext c;
  c.composed = true;
  c.connected = true;
  c.connectionCurrent = true;
  c.windowId = 1;
  c.runtime = &runtime;
  char buffer[128];
  const BridgeMethodRequest request{R"({"expectedRevision":"1"})", 1};

  memory.refuseRequest(memory.requests() + 1);
  BridgeMethodReply reply = recoverTaskHistory(c, request, buffer, sizeof buffer);
  EXPECT_EQ(reply.error, errorNumber(Error::OutOfMemory));
  EXPECT_EQ(c.inUse, 0u);
  EXPECT_EQ(memory.liveBlocks(), 0u);

  memory.refuseRequest(0);
  std::uint64_t before = memory.requests();
  reply = recoverTaskHistory(c, request, buffer, sizeof buffer);
  ASSERT_EQ(reply.error, 0);
  EXPECT_EQ(std::string_view(buffer, reply.length), R"({"outcome":"shutting_down"})");
  EXPECT_GT(memory.requests(), before);
  EXPECT_EQ(memory.liveBlocks(), 0u);

  // Without the runtime the state's memory is not touched: the heap holds the argument.
  c.runtime = nullptr;
  before = memory.requests();
  reply = recoverTaskHistory(c, request, buffer, sizeof buffer);
  EXPECT_EQ(reply.error, errorNumber(Error::RuntimeUnavailable));
  EXPECT_EQ(memory.requests(), before);
  EXPECT_EQ(c.inUse, 0u);
  wb->allocator = &systemStateAllocator();
}

}  // namespace
}  // namespace app
