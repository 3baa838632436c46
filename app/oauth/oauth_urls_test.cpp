/*
 * Runs the URL, text and media-type tests against literal inputs, with the real URI parser behind
 * them. Tables of Case rows cover the two URL forms with many refusals, and single expectations
 * cover the rest. Several inputs sit right on a limit, so a bound moved by one shows up as a
 * failure.
 */
#include "app/oauth/oauth_urls.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::oauth {
namespace {

// The text is owned because some rows are joined together at run time.
struct Case {
  std::string text;
  bool want;
};

TEST(OAuthUrls, ValidOAuthUrl) {
  const Case cases[] = {
      {"https://as.test/authorize", true},
      {"HTTPS://as.test/x?y=1", true},
      {"https://as.test", true},
      {"https://as.test:8443/p", true},
      {"http://as.test/", false},
      {"https://user@as.test/", false},
      {"https://as.test/#frag", false},
      {"https:///path", false},
      {"https://as.test/a b", false},
      {"https://as.test/a\\b", false},
      {"https://as%2etest/", false},
      {"https://as.test:port/", false},
      {"https://", false},
      {"https://as.test/\x7f", false},
      {"https://as.test/\xc3", false},
      {"https://as.test/" + std::string(4096 - 16, 'a'), true},
      {"https://as.test/" + std::string(4097 - 16, 'a'), false},
  };
  for (const Case& c : cases) {
    // Cut to 60 bytes so that a failing long row does not flood the log.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(isValidOAuthUrl(c.text), c.want);
  }
}

TEST(OAuthUrls, IssuerAndLoopbackRedirect) {
  EXPECT_TRUE(isValidIssuerUrl("https://as.test/tenant"));
  EXPECT_FALSE(isValidIssuerUrl("https://as.test/tenant?"));
  EXPECT_FALSE(isValidIssuerUrl("https://as.test/?a=1"));
  // The last row has the right start and end, but leaves "5000/x" between them, which is too long
  // for a port and not all digits.
  const Case redirects[] = {
      {"http://127.0.0.1:5000/auth/callback", true},
      {"http://127.0.0.1:65535/auth/callback", true},
      {"http://127.0.0.1:0/auth/callback", false},
      {"http://127.0.0.1:65536/auth/callback", false},
      {"http://localhost:5000/auth/callback", false},
      {"http://127.0.0.1:5000/auth/callback/", false},
      {"http://127.0.0.1:5000/auth/callback?x", false},
      {"http://127.0.0.1:/auth/callback", false},
      {"https://127.0.0.1:5000/auth/callback", false},
      {"http://127.0.0.1:5000/x/auth/callback", false},
  };
  for (const Case& c : redirects) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isLoopbackRedirectUri(c.text), c.want);
  }
}

TEST(OAuthUrls, PrintableTextAndJsonMediaType) {
  // The last two bytes are one two-byte UTF-8 character; bytes above 0x7F and the space are
  // printable here.
  EXPECT_TRUE(isPrintableText("client-1 \xc3\xa9"));
  EXPECT_FALSE(isPrintableText(""));
  EXPECT_FALSE(isPrintableText("a\tb"));
  EXPECT_FALSE(isPrintableText("a\x7f"));
  EXPECT_FALSE(isPrintableText(std::string(4097, 'a')));
  EXPECT_TRUE(isJsonMediaType(" Application/JSON ; charset=utf-8"));
  EXPECT_TRUE(isJsonMediaType("application/json"));
  EXPECT_TRUE(isJsonMediaType("\tapplication/json\t;charset=utf-8"));  // tabs are blanks too
  EXPECT_FALSE(isJsonMediaType("application/problem+json"));
  EXPECT_FALSE(isJsonMediaType("text/json"));
  // The type ends where "application/json" does: a longer name is another type.
  EXPECT_FALSE(isJsonMediaType("application/json-seq"));
  EXPECT_FALSE(isJsonMediaType("application/jsonx; charset=utf-8"));
  EXPECT_FALSE(isJsonMediaType(""));
  EXPECT_FALSE(isJsonMediaType(std::nullopt));
}

TEST(OAuthUrls, SplitUrlOrigin) {
  // The '/' inside the query must not lengthen the path, which ends at the '?'.
  auto a = splitUrlOrigin("https://as.test:1/t/v?x=/y");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->origin, "https://as.test:1");
  EXPECT_EQ(a->path, "/t/v");
  auto b = splitUrlOrigin("https://as.test?x=/y");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->origin, "https://as.test");
  EXPECT_EQ(b->path, "");
  // A '/' right after the '?' is the query's, not a path.
  auto c = splitUrlOrigin("https://as.test?/y");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->origin, "https://as.test");
  EXPECT_EQ(c->path, "");
  EXPECT_FALSE(splitUrlOrigin("http://as.test/").has_value());
}

}  // namespace
}  // namespace app::oauth
