// Account operations while memory runs out. The program's operator new is replaced here (this
// file builds into a program of its own): while a thread has armed it, every allocation that
// thread makes is refused; other threads (the fake account service, the workers) are not touched.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "tests/support/replaced_operator_new.h"

namespace {

thread_local bool tRefusing = false;

void* allocate(std::size_t size) noexcept {
  if (tRefusing) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (tRefusing) return nullptr;
  const auto a = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

// Refuses this thread's allocations for its lifetime.
struct RefusedAllocations {
  RefusedAllocations() { tRefusing = true; }
  ~RefusedAllocations() { tRefusing = false; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

}  // namespace

// The refusal rule of the program's operator new (tests/support/replaced_operator_new.h).
void* refusingAllocate(std::size_t size) noexcept { return allocate(size); }
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  return allocateAligned(size, alignment);
}

namespace app::account {
namespace {

// A usage refresh whose credential cannot be copied says that resources ran out, not that the
// account is signed out; the account stays signed in and the next refresh starts.
TEST(AccountOperationsOutOfMemory, ACredentialThatCannotBeCopiedIsNotASignedOutAccount) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
  auto copied = [&] {
    RefusedAllocations refused;
    return tryCopyAccountServiceCredential(t.runtime);
  }();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), Error::OutOfMemory);
  AccountOperationResult r;
  {
    RefusedAllocations refused;
    r = executeAccountOperation(t.runtime, AccountOperation::refreshSummary);
  }
  EXPECT_FALSE(r.accepted);
  EXPECT_FALSE(r.hasAttempt);
  EXPECT_EQ(r.errorCode, AccountErrorCode::local_resource_exhausted);
  EXPECT_EQ(t.runtime.usage.attempt, nullptr);
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_TRUE(executeAccountOperation(t.runtime, AccountOperation::refreshSummary).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.usage.attempt == nullptr; }));
}

}  // namespace
}  // namespace app::account
