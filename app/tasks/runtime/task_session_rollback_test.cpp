#include "app/tasks/runtime/task_session.h"

#include <gtest/gtest.h>

#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/session_slot.h"
#include "tests/support/scripted_abi.h"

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

bool wakeOk(void*) noexcept { return true; }

// A host over the scripted engine with one open slot that the rollback discards; the engine's
// refusal to destroy a session is one a real engine cannot be made to give.
class FreshSessionRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOpenConfig config;
    config.io = posixStoreIo();
    config.allocator = systemStateAllocator();
    config.ownerWake = MainLoopWake{nullptr, &wakeOk};
    config.getAbi = &testing_support::ScriptedAbi::get;
    config.slotCount = 2;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value()) << errorName(host.error());
    host_ = *host;
    slot_ = allocateTaskSessionSlot(*host_);
    ASSERT_NE(slot_, nullptr);
    slot_->slotIndex = 1;
  }
  void TearDown() override {
    if (host_ == nullptr) return;
    // A slot the rollback did not free goes with the host.
    if (slot_ != nullptr && host_->slots[1] != slot_) host_->slots[1] = slot_;
    if (slot_ != nullptr) {
      lockTaskSessionSlot(*slot_);
      slot_->sessionHandle = nullptr;
      unlockTaskSessionSlot(*slot_);
    }
    host_->closing.store(0);
    EXPECT_EQ(drainSessionHost(*host_), 0);
    destroySessionHost(host_);
  }
  TaskSessionAttachment attachment() { return TaskSessionAttachment{host_, slot_, 5, 0, 1}; }

  testing_support::ScriptedAbi scripted_;
  SessionHost* host_ = nullptr;
  TaskSessionSlot* slot_ = nullptr;
};

// An open fresh session is closed and its slot released: the host no longer holds it.
TEST_F(FreshSessionRollback, AnOpenSessionIsClosedAndItsSlotReleased) {
  host_->slots[1] = slot_;
  TaskSessionAttachment a = attachment();
  discardFreshTaskSession(a);
  EXPECT_EQ(a.kind, 2);
  EXPECT_EQ(a.slot, nullptr);
  EXPECT_EQ(host_->slots[1], nullptr);
  slot_ = nullptr;  // freed with its release
}

// A host that shuts down keeps the closed slot for its own drain; the attachment lets go of it.
TEST_F(FreshSessionRollback, AHostShuttingDownKeepsTheClosedSlotForItsDrain) {
  host_->slots[1] = slot_;
  host_->closing.store(1);
  TaskSessionAttachment a = attachment();
  discardFreshTaskSession(a);
  EXPECT_EQ(a.kind, 2);
  EXPECT_EQ(a.slot, nullptr);
  EXPECT_EQ(host_->slots[1], slot_);
}

// A fresh session that cannot be closed, or whose slot cannot be released for any reason but a
// host shutting down, would be an engine session no task owns: the process ends.
TEST_F(FreshSessionRollback, AFailedCloseOrReleaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host does not hold the slot: its release fails after the close.
  EXPECT_DEATH(
      {
        TaskSessionAttachment a = attachment();
        discardFreshTaskSession(a);
      },
      "fresh Task Session release failed during create rollback");
  // The engine refuses to destroy the session.
  host_->slots[1] = slot_;
  EXPECT_DEATH(
      {
        scripted_.destroySessionStatus = [] { return AbiStatus{1}; };
        slot_->sessionHandle = reinterpret_cast<Session*>(std::uintptr_t{0x10});
        TaskSessionAttachment a = attachment();
        discardFreshTaskSession(a);
      },
      "fresh Task Session close failed during create rollback");
}

}  // namespace
}  // namespace app
