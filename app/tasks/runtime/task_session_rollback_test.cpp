#include "app/tasks/runtime/task_session.h"

#include <gtest/gtest.h>

#include "app/tasks/runtime/session_host.h"

namespace app {
namespace {

// A closed fresh session whose slot the host no longer holds, or a host shutting down: the
// rollback lets go of the slot and leaves the attachment released, without ending the process.
TEST(TaskSessionRollback, AClosedSessionTheHostCannotReleaseIsLeftReleased) {
  struct Case {
    const char* name;
    std::uint8_t closing;
  };
  const Case cases[] = {{"the host no longer holds the slot", 0}, {"the host shuts down", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    host.io = posixStoreIo();
    host.closing.store(c.closing);
    int stand = 0;
    TaskSessionAttachment attachment{&host, reinterpret_cast<TaskSessionSlot*>(&stand), 5, 1, 1};
    discardFreshTaskSession(attachment);
    EXPECT_EQ(attachment.kind, 2);
    EXPECT_EQ(attachment.slot, nullptr);
  }
  // Nothing attached: nothing to do.
  TaskSessionAttachment none;
  discardFreshTaskSession(none);
  EXPECT_EQ(none.kind, 0);
}

}  // namespace
}  // namespace app
