// The account request channel while memory runs out. The program's operator new is replaced
// here (this file builds into a program of its own): while the test thread has armed it, every
// allocation that thread makes is refused, or every one of a block at least as large as the
// test names; the fake account service's threads are not touched.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_channel.h"
#include "app/account/account_service_test.h"
#include "tests/support/replaced_operator_new.h"

namespace {

// The smallest block refused on this thread; SIZE_MAX: none.
thread_local std::size_t tRefusedFrom = SIZE_MAX;

}  // namespace

void* refusingAllocate(std::size_t size) noexcept {
  if (size >= tRefusedFrom) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (size >= tRefusedFrom) return nullptr;
  return alignedTestBlock(size, alignment);
}

namespace app::account {
namespace {

// Refuses this thread's allocations of `from` bytes or more (all of them by default) for its
// lifetime.
struct RefusedAllocations {
  explicit RefusedAllocations(std::size_t from = 0) noexcept { tRefusedFrom = from; }
  ~RefusedAllocations() { tRefusedFrom = SIZE_MAX; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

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

// Memory that runs out while the body is being taken is OutOfMemory too, not a failed
// connection: the body follows the head in one piece larger than the caller's buffer, so what
// does not fit is kept over in a block of its own, which is refused. Every block the exchange
// needs before that is far smaller. (The pause before the body lets the head be taken first; a
// body taken with the head fails the head, with the same answer.)
TEST(AccountChannelOutOfMemory, AFetchWhoseBodyCannotBeTakenIsOutOfMemory) {
  TlsAccountService s;
  char out[64];
  const std::string url = s.server.url("/v1/chat");
  s.server.enqueue({.status = 200, .pieces = {{std::string(12'000, 'b'), std::chrono::milliseconds(200)}}});
  std::expected<FetchResult, Error> r = std::unexpected(Error::Unexpected);
  {
    RefusedAllocations refused(4'096);
    r = fetchWithHeaders(s.channel.clientConfig, {url, {}, "{}", out});
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(s.server.requests().size(), 1u) << "the request was sent before memory ran out";
}

}  // namespace
}  // namespace app::account
