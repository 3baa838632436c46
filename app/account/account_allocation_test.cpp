// Account operations while memory runs out. The program's operator new is replaced here (this
// file builds into a program of its own): while a thread has armed it, every allocation that
// thread makes is refused; other threads (the fake account service, the workers) are not touched.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "tests/support/refused_allocations.h"

namespace app::account {
namespace {

using testing_support::RefusedAllocations;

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
