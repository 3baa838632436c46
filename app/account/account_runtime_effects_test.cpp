// The effects of a browser sign-in as the login exchange sees them: the sign-in's listener is
// joined before the exchange starts, and what the exchange needs of the sign-in outlives it.
#include "app/account/account_runtime.h"

#include <string>

#include <gtest/gtest.h>

#include "app/account/account_runtime_test.h"

namespace app::account {
namespace {

TEST(AccountRuntimeEffects, ALoginExchangeEndsNoLaterThanItsSignIn) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  // The sign-in's 300 seconds ran out while its code came back: the exchange has no time left
  // and sends nothing.
  t.runtime.signIn.deadlineNs = 1;
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::deadline_exceeded);
  EXPECT_EQ(t.service.http().requests().size(), 1u) << "only the authorize page was asked for";
  EXPECT_EQ(t.stored(), "");
}

TEST(AccountRuntimeEffects, TheExchangeSendsTheSignInsPortAndTheJoinedSignInKeepsNone) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  const std::uint16_t port = t.runtime.signIn.run.port;
  ASSERT_NE(port, 0);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
  // The listener was joined: the sign-in record keeps neither its port nor its deadline.
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_EQ(t.runtime.signIn.run.port, 0);
  EXPECT_EQ(t.runtime.signIn.run.listener, nullptr);
  EXPECT_EQ(t.runtime.signIn.deadlineNs, 0u);
  const auto requests = t.service.http().requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2F";
  EXPECT_NE(requests[1].body.find(redirect), std::string::npos) << requests[1].body;
}

}  // namespace
}  // namespace app::account
