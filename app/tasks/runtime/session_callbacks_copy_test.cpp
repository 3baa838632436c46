// The UI side's copy of the request document a Task Session waits on.
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/tasks/runtime/session_callbacks.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

struct PendingSlot {
  std::unique_ptr<SessionHost> host = std::make_unique<SessionHost>();
  std::unique_ptr<TaskSessionSlot> slot = std::make_unique<TaskSessionSlot>();
  char document[22] = "{\"type\":\"permission\"}";
  PendingSlot() {
    host->io = posixStoreIo();
    host->allocator = systemStateAllocator();
    slot->host = host.get();
    slot->requestDocument = document;
    slot->requestDocumentLength = sizeof(document) - 1;
    slot->requestPending = true;
    slot->requestSequence = 2;
  }
  ~PendingSlot() { slot->requestDocument = nullptr; }
};

// A refused allocation answers OutOfMemory with no copy and the slot unlocked; the copy is one
// block of exactly the document's length from the caller's allocator.
TEST(PendingHostRequestCopy, ARefusedCopyIsOutOfMemoryAndLeavesTheSlotUnlocked) {
  PendingSlot p;
  TestStateAllocator a;
  a.refuseRequest(1);
  PendingHostRequestCopy refused = copyPendingHostRequest(*p.slot, a.allocator());
  EXPECT_EQ(refused.error, errorNumber(Error::OutOfMemory));
  EXPECT_EQ(refused.document, nullptr);
  EXPECT_EQ(refused.length, 0u);
  ASSERT_EQ(p.slot->lock.load(), 0u);  // held, the next copy would wait for ever
  EXPECT_EQ(a.liveBlocks(), 0u);

  a.refuseRequest(0);
  PendingHostRequestCopy copy = copyPendingHostRequest(*p.slot, a.allocator());
  ASSERT_EQ(copy.error, 0);
  EXPECT_EQ(p.slot->lock.load(), 0u);
  EXPECT_EQ(a.liveBlocks(), 1u);
  EXPECT_EQ(a.liveBytes(), sizeof(p.document) - 1);
  EXPECT_TRUE(a.holds(copy.document));
  EXPECT_EQ(std::string_view(copy.document, copy.length), p.document);
  EXPECT_EQ(copy.sequence, 2u);
  freePendingHostRequestCopy(copy);
  EXPECT_EQ(a.liveBlocks(), 0u);
  EXPECT_EQ(a.freedUnzeroed(), 0u) << "the copy is zeroed before it is freed";

  // An empty document is copied without an allocation.
  p.slot->requestDocumentLength = 0;
  const std::uint64_t before = a.requests();
  PendingHostRequestCopy empty = copyPendingHostRequest(*p.slot, a.allocator());
  EXPECT_EQ(empty.error, 0);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(a.requests(), before);

  // The stale and empty answers leave the slot unlocked too.
  p.slot->requestPending = false;
  EXPECT_EQ(copyPendingHostRequest(*p.slot, a.allocator()).error, errorNumber(Error::StaleUiResponse));
  EXPECT_EQ(p.slot->lock.load(), 0u);
  p.slot->requestDocument = nullptr;
  EXPECT_EQ(copyPendingHostRequest(*p.slot, a.allocator()).error, errorNumber(Error::NoPendingUiRequest));
  EXPECT_EQ(p.slot->lock.load(), 0u);
}

}  // namespace
}  // namespace app
