/*
 * Tests the authorization URL builder, the consent sheet line and the form encoder. The URL tests
 * share a fixture holding a valid request; a test changes one part of it and calls build, which
 * ties the request to the fixture's own scopes and PKCE bytes before calling the builder. The
 * writer tests use deliberately small buffers to show that a refused write leaves the earlier text
 * as it was.
 */
#include "app/oauth/authorization_url.h"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/oauth/form.h"
#include "tests/support/matchers.h"

namespace app::oauth {
namespace {

using testing_support::ErrorIs;

// Fills each field with its own letter, so a field that lands in the wrong parameter shows up in
// the URL, and a run of 'v' can be searched for to prove the verifier is absent.
PkceMaterial fixedPkce() {
  PkceMaterial m;
  std::memset(m.code_verifier, 'v', kPkceFieldBytes);
  std::memset(m.state, 's', kPkceFieldBytes);
  std::memset(m.code_challenge, 'c', kPkceFieldBytes);
  return m;
}

// 43 matches kPkceFieldBytes; these are the texts that the fills in fixedPkce produce.
const std::string kState(43, 's');
const std::string kChallenge(43, 'c');

struct UrlFixture {
  PkceMaterial pkce = fixedPkce();
  std::vector<std::string_view> scopes;
  AuthorizationUrlRequest request{"https://as.test/authorize", "client 1", "http://127.0.0.1:5000/auth/callback",
                                  "https://mcp.test/mcp", {}, nullptr};
  char out[kAuthorizationUrlBytes + 64];  // more room than a URL may take: the bound is the builder's own
  std::expected<std::string_view, Error> build() {
    // Tied anew on every call, because assigning to the vector may move its storage. A scopes or
    // pkce value set directly on request is therefore overwritten here.
    request.scopes = scopes;
    request.pkce = &pkce;
    return buildMcpAuthorizationUrl(out, request);
  }
};

TEST(AuthorizationUrl, WritesTheFieldsInOrder) {
  UrlFixture f;
  f.scopes = {"a:read", "b"};
  EXPECT_THAT(f.build(), IsOkAndHolds("https://as.test/authorize?response_type=code&client_id=client%201"
                                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Fcallback"
                                      "&scope=a%3Aread%20b&state=" + kState + "&code_challenge=" + kChallenge +
                                      "&code_challenge_method=S256&resource=https%3A%2F%2Fmcp.test%2Fmcp"));
  f.request.authorizationEndpoint = "https://as.test/authorize?tenant=x";
  f.scopes = {};
  auto url = f.build();
  ASSERT_THAT(url, IsOk());
  EXPECT_TRUE(url->starts_with("https://as.test/authorize?tenant=x&response_type=code&")) << *url;
  EXPECT_EQ(url->find("scope="), std::string_view::npos) << *url;
  EXPECT_EQ(url->find(std::string(43, 'v')), std::string_view::npos) << "the verifier never travels";
}

TEST(AuthorizationUrl, RefusesBadInputs) {
  struct Case {
    const char* name;
    void (*change)(UrlFixture&);
  };
  const Case cases[] = {
      {"unsorted scopes", [](UrlFixture& f) { f.scopes = {"b", "a"}; }},
      {"repeated scope", [](UrlFixture& f) { f.scopes = {"a", "a"}; }},
      {"scope with a quote", [](UrlFixture& f) { f.scopes = {"a\"b"}; }},
      {"empty scope", [](UrlFixture& f) { f.scopes = {""}; }},
      {"client id with a tab", [](UrlFixture& f) { f.request.clientId = "a\tb"; }},
      {"redirect with a host name", [](UrlFixture& f) { f.request.redirectUri = "http://localhost:5/auth/callback"; }},
      {"resource over http", [](UrlFixture& f) { f.request.resource = "http://mcp.test/"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid fixture for each case, so the one change is the only possible cause of the
    // refusal.
    UrlFixture f;
    c.change(f);
    EXPECT_THAT(f.build(), ErrorIs(Error::InvalidAuthorizationRequest));
  }
  UrlFixture many;
  std::vector<std::string> texts;
  // Starting at 1000 keeps four digits in each text, so "s1000" to "s1128" are already in byte
  // order and only their number can be refused.
  for (int i = 0; i < 129; ++i) texts.push_back("s" + std::to_string(1000 + i));
  // The views are taken once texts is complete, since its growth would move the strings they point
  // into.
  for (const auto& t : texts) many.scopes.push_back(t);
  EXPECT_THAT(many.build(), ErrorIs(Error::InvalidAuthorizationRequest));
  many.scopes.pop_back();
  EXPECT_THAT(many.build(), IsOk());
}

TEST(AuthorizationUrl, FourThousandNinetySixBytesPassOneMoreFails) {
  UrlFixture f;
  auto base = f.build();
  ASSERT_THAT(base, IsOk());
  const std::size_t fixed = base->size() - f.request.authorizationEndpoint.size();
  std::string endpoint = "https://as.test/" + std::string(kAuthorizationUrlBytes - fixed - 16, 'p');
  f.request.authorizationEndpoint = endpoint;
  auto exact = f.build();
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->size(), kAuthorizationUrlBytes);
  endpoint += 'p';
  // The view must be set again: it still has the old length, and the append may have moved the
  // text.
  f.request.authorizationEndpoint = endpoint;
  EXPECT_THAT(f.build(), ErrorIs(Error::InvalidAuthorizationRequest));
}

TEST(ConsentSheet, WritesTheValueAsAJsonString) {
  char buffer[64];
  FixedWriter w(buffer);
  ASSERT_THAT(writeConsentSheetLine(w, "Resource", "a\"b"), IsOk());
  ASSERT_THAT(writeConsentSheetLine(w, "Client ID", "x\\\n\x01"), IsOk());
  EXPECT_EQ(w.text(), "Resource: \"a\\\"b\"\nClient ID: \"x\\\\\\n\\u0001\"\n");
  // Twelve bytes less the two of "ab" leave ten, while the line needs sixteen.
  FixedWriter small(std::span<char>(buffer, 12));
  ASSERT_THAT(small.write("ab"), IsOk());
  EXPECT_THAT(writeConsentSheetLine(small, "Resource", "abc"), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(small.text(), "ab");
}

TEST(FormEncoding, PercentEncodesAllButTheUnreservedBytes) {
  char buffer[128];
  FixedWriter w(buffer);
  // The view is made from a C string, so it ends before the \x00 and no %00 is expected. The empty
  // pair still writes its "=".
  const FormField fields[] = {{"grant type", "a b+c/~._-"}, {"k", "\xc3\xa9\x00"}, {"", ""}};
  ASSERT_THAT(writeFormFields(w, fields), IsOk());
  EXPECT_EQ(w.text(), "grant%20type=a%20b%2Bc%2F~._-&k=%C3%A9&=");
  // "a b" needs five bytes as "a%20b" and is refused with nothing written; "a%" becomes "a%25" and
  // fits the four exactly.
  char tiny[4];
  FixedWriter t(tiny);
  EXPECT_THAT(formUrlEncode(t, "a b"), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(t.length(), 0u);
  EXPECT_THAT(formUrlEncode(t, "a%"), IsOk());
  EXPECT_EQ(t.text(), "a%25");
}

}  // namespace
}  // namespace app::oauth
