// The account request channel while memory runs out. The program's operator new is replaced
// here (this file builds into a program of its own): while the test thread has armed it, every
// allocation that thread makes is refused; the fake account service's threads are not touched.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_channel.h"
#include "app/account/account_service_test.h"
#include "tests/support/refused_allocations.h"

namespace app::account {
namespace {

using testing_support::RefusedAllocations;

// A request that cannot even be made ready (its URL, its headers) answers that it was not sent,
// whatever its kind, and throws nothing: the usage fetch calls the channel from a thread body
// that must not end the process, and a refresh told "not sent" keeps its token.
TEST(AccountChannelOutOfMemory, ARequestThatCannotBeMadeReadyIsNotSent) {
  TlsAccountService s;
  std::vector<char> response(16'384);
  const struct {
    const char* name;
    AccountServiceRequest request;
  } cases[] = {
      {"code exchange", {.kind = AccountRequestKind::CodeExchange, .formBody = "grant_type=authorization_code", .response = response}},
      {"token refresh", {.kind = AccountRequestKind::TokenRefresh, .formBody = "grant_type=refresh_token", .response = response}},
      {"current user", {.kind = AccountRequestKind::CurrentUser, .bearerToken = "access-1", .response = response}},
      {"usage", {.kind = AccountRequestKind::UsageStatistics, .bearerToken = "access-1", .usageRangePresent = true,
                 .since = "2023-06-11T16:00:00Z", .before = "2024-06-12T16:00:00Z", .response = response}},
      {"model list", {.kind = AccountRequestKind::ModelList, .bearerToken = "access-1", .response = response}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRequestResult r;
    {
      RefusedAllocations refused;
      r = awaitAccountRequest(s.channel, c.request);
    }
    EXPECT_EQ(r.error, Error::NetworkNotSent);
  }
  EXPECT_EQ(s.server.connectionsAccepted(), 0u);
}

// The general POST exchange answers OutOfMemory for a request it cannot copy.
TEST(AccountChannelOutOfMemory, AFetchThatCannotBeMadeReadyIsOutOfMemory) {
  TlsAccountService s;
  char out[64];
  const std::string url = s.server.url("/v1/chat");
  const std::pair<std::string_view, std::string_view> headers[] = {{"x-api-key", "provider-secret-1"}};
  std::expected<FetchResult, Error> r = std::unexpected(Error::Unexpected);
  {
    RefusedAllocations refused;
    r = fetchWithHeaders(s.channel.clientConfig, {url, headers, "{}", out});
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(s.server.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace app::account
