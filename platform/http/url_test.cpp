/*
 * Exercises parseUrl on whole URLs, on defaults, on the flags for extra parts and on refused text,
 * then statusWord on listed and unlisted codes. Each case is independent and nothing goes over the
 * network.
 */
#include "platform/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/status_words.h"
#include "tests/support/matchers.h"

namespace platform::http {
namespace {

TEST(ParseUrl, SplitsTheParts) {
  auto url = parseUrl("https://api.example.test:8443/v1/messages?beta=true");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "api.example.test");
  EXPECT_EQ(url->port, 8443);
  // The query travels with the path, while host and port are kept apart.
  EXPECT_EQ(url->path, "/v1/messages?beta=true");
  EXPECT_EQ(url->text, "https://api.example.test:8443/v1/messages?beta=true");
}

TEST(ParseUrl, DefaultsPortAndPath) {
  auto url = parseUrl("http://127.0.0.1");
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->port, 80);
  EXPECT_EQ(url->path, "/");
  // The default port follows the scheme: 443 here, 80 for http above.
  EXPECT_THAT(parseUrl("https://h.test"), IsOkAndHolds(testing::Field(&Url::port, 443)));
}

TEST(ParseUrl, ReportsUserInformationQueryAndFragment) {
  struct Case {
    const char* text;
    bool user, query, fragment;
  };
  const Case cases[] = {
      {"https://h.test/a", false, false, false},
      {"https://u@h.test/a", true, false, false},
      {"https://u:p@h.test/a", true, false, false},
      {"https://h.test/a?", false, true, false},
      {"https://h.test/a?x=1", false, true, false},
      {"https://h.test/a#f", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->hasUserInfo, c.user);
    EXPECT_EQ(url->hasQuery, c.query);
    EXPECT_EQ(url->hasFragment, c.fragment);
  }
}

TEST(ParseUrl, RejectsBadText) {
  struct Case {
    std::string_view name, input;
    Error want;
  };
  const Case cases[] = {
      {"empty", "", Error::InvalidUrl},
      {"no scheme", "api.example.test/v1", Error::InvalidUrl},
      {"no host", "http://", Error::InvalidUrl},
      {"space", "http://h.test/a b", Error::InvalidUrl},
      {"line feed", "http://h.test/a\r\nX-Injected: 1", Error::InvalidUrl},
      {"ftp", "ftp://h.test/file", Error::UnsupportedUriScheme},
      {"file", "file:///etc/passwd", Error::InvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseUrl(c.input), ErrorIs(c.want));
  }
}

TEST(StatusWord, NamesKnownCodesAndUnknownOnes) {
  EXPECT_EQ(statusWord(200), "ok");
  EXPECT_EQ(statusWord(203), "non_authoritative_info");
  EXPECT_EQ(statusWord(418), "teapot");
  EXPECT_EQ(statusWord(429), "too_many_requests");
  EXPECT_EQ(statusWord(511), "network_authentication_required");
  // 299 lies among the success codes but has no word of its own, which shows that the class is not
  // used as a fallback.
  EXPECT_EQ(statusWord(299), "unknown");
  EXPECT_EQ(statusWord(0), "unknown");
}

}  // namespace
}  // namespace platform::http
