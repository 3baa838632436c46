// The account's operations, as the six "orvane.account." methods ask for them: sign in, cancel
// the sign-in, retry the token refresh, refresh the usage summary, open the billing page, sign
// out. executeAccountOperation decides admission, applies the matching transition and commits
// it, starts the usage fetch or opens the billing page; it never waits for network work (the
// outcome reaches the page later through the account view). writeAccountOperationReply writes
// the method's answer {"accepted":…,"errorCode":"…","attemptId":"…"|null}.
//
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/account/account_runtime.h"
#include "app/base/errors.h"

namespace app::account {

enum class AccountOperation : std::uint8_t {
  beginLogin = 0,
  cancelOperation = 1,
  retryRefresh = 2,
  refreshSummary = 3,
  openRecharge = 4,
  logout = 5,
};

// The method names in operation order.
inline constexpr std::string_view kAccountMethodNames[] = {
    "orvane.account.beginLogin",     "orvane.account.cancelOperation", "orvane.account.retryRefresh",
    "orvane.account.refreshSummary", "orvane.account.openRecharge",    "orvane.account.logout"};

using AccountOperationResult = AccountCommitOutcome;

// The account component of the application: the runtime, and the closing flag that refuses
// every operation once the application shuts down.
struct AccountCoordinator {
  bool closing = false;
  AccountRuntime* runtime = nullptr;
};

// `closing`: the account coordinator is closing (every operation refused "invalid_state").
[[nodiscard]] AccountOperationResult executeAccountOperation(AccountRuntime& runtime, AccountOperation operation,
                                                             bool closing = false);

// Accepted exactly when the code is none; an attempt only with an accepted result and a
// non-zero id.
[[nodiscard]] bool isConsistentOperationResult(const AccountOperationResult& result) noexcept;

// The reply; InvalidAccountCommandResult for an inconsistent result, NoSpaceLeft when it does
// not fit.
[[nodiscard]] std::expected<std::size_t, Error> writeAccountOperationReply(const AccountOperationResult& result,
                                                                           char* buffer, std::size_t capacity) noexcept;

}  // namespace app::account
