#include "app/account/token_grant.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "tests/support/matchers.h"
#include "tests/support/watched_memory.h"

namespace app::account {
namespace {

using testing_support::ErrorIs;

std::string grantBody(std::string_view extra, std::string_view refresh = "r2", std::string_view type = "bearer",
                      std::string_view expires = "3600") {
  return std::string(R"({"access_token":"a1","refresh_token":")") + std::string(refresh) + R"(","token_type":")" +
         std::string(type) + R"(","expires_in":)" + std::string(expires) + std::string(extra) + "}";
}

TEST(TokenGrant, ReadsAGrantAndItsExpiry) {
  auto grant = parseAccountTokenGrant(grantBody(R"(,"scope":"read model:invoke","other":{"x":[1]})"), 1000);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->accessToken(), "a1");
  EXPECT_EQ(grant->refreshToken(), "r2");
  EXPECT_EQ(grant->expiresAt(), 4600);

  struct Good {
    const char* name;
    std::string body;
    std::int64_t expiresAt;
  };
  const std::vector<Good> good = {
      {"no scope", grantBody(""), 3600},
      {"Bearer", grantBody("", "r2", "Bearer"), 3600},
      {"expires as a string", grantBody("", "r2", "bearer", R"("3600")"), 3600},
      {"expires with a whole fraction", grantBody("", "r2", "bearer", "3600.0"), 3600},
      {"expires as an exponent", grantBody("", "r2", "bearer", "36e2"), 3600},
      {"words the other way round, repeated", grantBody(R"(,"scope":"model:invoke read read")"), 3600},
      {"tokens of 4096 bytes", grantBody("", std::string(4096, 'r')), 3600},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.name);
    auto got = parseAccountTokenGrant(g.body, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->expiresAt(), g.expiresAt);
  }
}

TEST(TokenGrant, RefusesEveryBrokenRule) {
  struct Bad {
    const char* name;
    std::string body;
    Error want;
  };
  const std::vector<Bad> bad = {
      {"empty", "", Error::InvalidTokenResponse},
      {"not an object", "[1]", Error::InvalidTokenResponse},
      {"too large", grantBody(",\"pad\":\"" + std::string(16'384, 'p') + "\""), Error::InvalidTokenResponse},
      {"repeated access token", grantBody(R"(,"access_token":"a2")"), Error::InvalidTokenResponse},
      {"mac token", grantBody("", "r2", "mac"), Error::InvalidTokenResponse},
      {"expires 0", grantBody("", "r2", "bearer", "0"), Error::InvalidTokenResponse},
      {"expires negative", grantBody("", "r2", "bearer", "-5"), Error::InvalidTokenResponse},
      {"expires fraction", grantBody("", "r2", "bearer", "1.5"), Error::InvalidTokenResponse},
      {"expires a word", grantBody("", "r2", "bearer", R"("soon")"), Error::InvalidTokenResponse},
      {"expires missing", R"({"access_token":"a","refresh_token":"r","token_type":"bearer"})",
       Error::InvalidTokenResponse},
      {"empty access", R"({"access_token":"","refresh_token":"r","token_type":"bearer","expires_in":1})",
       Error::InvalidTokenResponse},
      {"only read", grantBody(R"(,"scope":"read")"), Error::InvalidTokenResponse},
      {"two spaces", grantBody(R"(,"scope":"read  model:invoke")"), Error::InvalidTokenResponse},
      {"a third word", grantBody(R"(,"scope":"read model:invoke admin")"), Error::InvalidTokenResponse},
      {"trailing space", grantBody(R"(,"scope":"read model:invoke ")"), Error::InvalidTokenResponse},
      {"scope not a string", grantBody(R"(,"scope":null)"), Error::InvalidTokenResponse},
      {"empty refresh", grantBody("", ""), Error::MissingRefreshToken},
      {"refresh too long", grantBody("", std::string(4097, 'r')), Error::FieldTooLarge},
      {"access too long", R"({"access_token":")" + std::string(4097, 'a') +
                              R"(","refresh_token":"r","token_type":"bearer","expires_in":1})",
       Error::FieldTooLarge},
      // The access token is copied before the refresh token is looked at.
      {"access too long, refresh empty", R"({"access_token":")" + std::string(4097, 'a') +
                                             R"(","refresh_token":"","token_type":"bearer","expires_in":1})",
       Error::FieldTooLarge},
      {"refresh missing", R"({"access_token":"a","token_type":"bearer","expires_in":1})", Error::InvalidTokenResponse},
      {"refresh not a string", R"({"access_token":"a","refresh_token":7,"token_type":"bearer","expires_in":1})",
       Error::InvalidTokenResponse},
      {"type missing", R"({"access_token":"a","refresh_token":"r","expires_in":1})", Error::InvalidTokenResponse},
      {"expires a boolean", grantBody("", "r2", "bearer", "true"), Error::InvalidTokenResponse},
      {"expires a fraction in a string", grantBody("", "r2", "bearer", R"("1.5")"), Error::InvalidTokenResponse},
      {"overflow", grantBody("", "r2", "bearer", "9223372036854775000"), Error::ExpiryOverflow},
      {"huge exponent", grantBody("", "r2", "bearer", "1e30"), Error::ExpiryOverflow},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THAT(parseAccountTokenGrant(b.body, 1000), ErrorIs(b.want));
  }
}

// The answer's text holds both tokens: the document it is read in goes back zeroed whether the
// grant is taken or refused, before or after its tokens were copied.
TEST(TokenGrant, TheReadingScratchGoesBackZeroedOnEveryOutcome) {
  const std::string access = "S3CRET-access-token-of-some-length";
  const std::string refresh = "S3CRET-refresh-token-of-some-length";
  const std::string head = R"({"access_token":")" + access + R"(","refresh_token":")";
  const struct {
    const char* name;
    std::string body;
    std::optional<Error> want;  // absent: taken
  } cases[] = {
      {"taken", head + refresh + R"(","token_type":"bearer","expires_in":60})", std::nullopt},
      {"repeated member", head + refresh + R"(","token_type":"bearer","expires_in":60,"access_token":"x"})",
       Error::InvalidTokenResponse},
      {"scope refused", head + refresh + R"(","token_type":"bearer","expires_in":60,"scope":"read"})",
       Error::InvalidTokenResponse},
      {"refresh empty", head + R"(","token_type":"bearer","expires_in":60})", Error::MissingRefreshToken},
      {"type refused", head + refresh + R"(","token_type":"mac","expires_in":60})", Error::InvalidTokenResponse},
      {"not JSON", head + refresh + R"(","token_type":"bearer",)", Error::InvalidTokenResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::WatchedMemory memory;
    memory.watch("S3CRET");
    {
      platform::json::Document scratch(&memory);
      const auto got = parseAccountTokenGrant(c.body, 0, scratch);
      if (c.want) {
        EXPECT_THAT(got, ErrorIs(*c.want));
      } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->accessToken(), access);
        EXPECT_EQ(got->refreshToken(), refresh);
      }
    }
    EXPECT_GT(memory.allocations(), 0u) << "the answer was read in the scratch given";
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  }
}

TEST(TokenGrant, ErrorWords) {
  EXPECT_EQ(readOAuthErrorWord(R"({"error":"invalid_grant","error_description":"x"})"),
            std::optional<std::string_view>("invalid_grant"));
  EXPECT_EQ(readOAuthErrorWord(R"({"error":"user_not_found"})"), std::optional<std::string_view>("user_not_found"));
  // Members other than "error" are skipped, a repeated one too.
  EXPECT_EQ(readOAuthErrorWord(R"({"error_description":"a","error":"invalid_grant","error_description":"b"})"),
            std::optional<std::string_view>("invalid_grant"));
  for (const char* none : {"", "{", R"({"error":"slow_down"})", R"({"error":1})", R"({"error":"a","error":"b"})",
                           R"({"error":"invalid_grant","error":"invalid_grant"})",
                           R"({"message":"invalid_grant"})"}) {
    EXPECT_EQ(readOAuthErrorWord(none), std::nullopt) << none;
  }
}

TEST(TokenGrant, LoginExchangeAnswers) {
  using C = AccountErrorCode;
  struct Case {
    std::optional<Error> channel;
    std::uint16_t status;
    std::string body;
    C want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, "{}", C::sorvik_protocol_invalid},
      {std::nullopt, 401, R"({"error":"invalid_grant"})", C::oauth_exchange_failed},
      {std::nullopt, 400, "", C::oauth_exchange_failed},
      {std::nullopt, 403, "", C::oauth_exchange_failed},
      {std::nullopt, 429, "", C::sorvik_rate_limited},
      {std::nullopt, 503, "", C::sorvik_service_unavailable},
      {std::nullopt, 302, "", C::sorvik_protocol_invalid},
      {Error::NetworkNotSent, 0, "", C::sorvik_service_unavailable},
      {Error::NetworkFailed, 0, "", C::sorvik_service_unavailable},
      {Error::CancelledNotSent, 0, "", C::user_cancelled},
      {Error::DeadlineExceeded, 0, "", C::deadline_exceeded},
      {Error::IoFailed, 0, "", C::sorvik_protocol_invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto got = readLoginExchangeAnswer(c.channel, c.status, c.body, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_TRUE(readLoginExchangeAnswer(std::nullopt, 200, grantBody(""), 0).has_value());
}

TEST(TokenGrant, RefreshAnswersAndWhatTheyPost) {
  using C = AccountErrorCode;
  struct Case {
    const char* name;
    std::optional<Error> channel;
    std::uint16_t status;
    std::string body;
    bool possiblySent;
    C want;
    bool intact;
  };
  const std::vector<Case> cases = {
      {"unrotated", std::nullopt, 200, grantBody("", "r1"), true, C::sorvik_protocol_invalid, false},
      {"bad grant", std::nullopt, 200, "{}", true, C::sorvik_protocol_invalid, false},
      {"invalid_grant", std::nullopt, 400, R"({"error":"invalid_grant"})", true, C::sorvik_unauthorized, false},
      {"invalid_request", std::nullopt, 400, R"({"error":"invalid_request"})", true, C::token_refresh_failed, true},
      {"unsupported_grant_type", std::nullopt, 400, R"({"error":"unsupported_grant_type"})", true,
       C::token_refresh_failed, true},
      {"invalid_scope", std::nullopt, 400, R"({"error":"invalid_scope"})", true, C::token_refresh_failed, true},
      {"unauthorized_client", std::nullopt, 400, R"({"error":"unauthorized_client"})", true, C::token_refresh_failed,
       true},
      {"invalid_grant, a repeated description", std::nullopt, 400,
       R"({"error":"invalid_grant","error_description":"a","error_description":"b"})", true, C::sorvik_unauthorized,
       false},
      {"400 user_not_found", std::nullopt, 400, R"({"error":"user_not_found"})", true, C::sorvik_protocol_invalid,
       false},
      {"400 without a word", std::nullopt, 400, "oops", true, C::sorvik_protocol_invalid, false},
      {"401 invalid_client", std::nullopt, 401, R"({"error":"invalid_client"})", true, C::token_refresh_failed, true},
      {"401 invalid_grant", std::nullopt, 401, R"({"error":"invalid_grant"})", true, C::sorvik_protocol_invalid,
       false},
      {"429", std::nullopt, 429, R"({"error":"invalid_client"})", true, C::sorvik_rate_limited, false},
      {"502", std::nullopt, 502, "", true, C::sorvik_service_unavailable, false},
      {"not sent", Error::NetworkNotSent, 0, "", false, C::sorvik_service_unavailable, true},
      {"failed after opening", Error::NetworkFailed, 0, "", true, C::sorvik_service_unavailable, false},
      {"cancelled", Error::Cancelled, 0, "", true, C::user_cancelled, false},
      {"deadline not sent", Error::DeadlineExceededNotSent, 0, "", false, C::deadline_exceeded, true},
      {"other channel error", Error::FieldTooLarge, 0, "", true, C::sorvik_protocol_invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = readRefreshAnswer(c.channel, c.status, c.body, "r1", 0);
    ASSERT_FALSE(got.has_value());
    const RefreshFailure f = refreshFailureOf(got.error(), c.possiblySent);
    EXPECT_EQ(f.code, c.want);
    EXPECT_EQ(f.refreshTokenIntact, c.intact);
  }
  // A rotated token of another length or other bytes stands.
  EXPECT_TRUE(readRefreshAnswer(std::nullopt, 200, grantBody("", "r1x"), "r1", 0).has_value());
  EXPECT_TRUE(readRefreshAnswer(std::nullopt, 200, grantBody("", "r9"), "r1", 0).has_value());
}

TEST(TokenGrant, MovingAGrantLeavesNoSecretBehind) {
  auto got = parseAccountTokenGrant(grantBody(""), 0);
  ASSERT_TRUE(got.has_value());
  TokenGrant a = std::move(*got);
  EXPECT_EQ(got->accessToken(), "");
  EXPECT_EQ(got->refreshToken(), "");
  TokenGrant b;
  b = std::move(a);
  EXPECT_EQ(b.accessToken(), "a1");
  EXPECT_EQ(a.accessToken(), "");
}

}  // namespace
}  // namespace app::account
