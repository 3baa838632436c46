#include "app/mcp/mcp_classification.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/crypto/sha256.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;

constexpr int kAccepted = -1;

int defectOf(const McpServerRecord& s) {
  const McpConnectionCheck c = classifyMcpServerConnection(s, kMcpRegistryLimits);
  return c.failed ? c.defect : kAccepted;
}

enum class Base { Stdio, Http, OAuth };

TEST(McpClassification, FirstDefectOfEachEdge) {
  Samples samples;
  struct Case {
    const char* name;
    Base base;
    std::function<void(McpServerRecord&, Samples&)> edit;
    int want;
    bool reapprove = true;  // recompute the approval after the edit
  };
  const std::string big10k(10'000, 'a');
  const std::string big7k(7'000, 'b');
  const std::string exact16k(16'384, 'c');
  const Case cases[] = {
      {"namespace of 24 bytes", Base::Stdio, [](auto& s, auto&) { s.namespace_ = "abcdefghijklmnopqrstuvwx"; }, kAccepted},
      {"namespace of 25 bytes", Base::Stdio, [](auto& s, auto&) { s.namespace_ = "abcdefghijklmnopqrstuvwxy"; }, 0},
      {"namespace starting with _", Base::Stdio, [](auto& s, auto&) { s.namespace_ = "_files"; }, 0},
      {"namespace with -", Base::Stdio, [](auto& s, auto&) { s.namespace_ = "my-files"; }, 0},
      {"namespace capital, underscore, digit", Base::Stdio, [](auto& s, auto&) { s.namespace_ = "F_1"; }, kAccepted},
      {"display name of spaces", Base::Stdio, [](auto& s, auto&) { s.display_name = "   "; }, 1},
      {"display name with a tab", Base::Stdio, [](auto& s, auto&) { s.display_name = "a\tb"; }, 1},
      {"negotiation Automatic", Base::Stdio, [](auto& s, auto&) { s.negotiation = "Automatic"; }, 2},
      {"time-out 0", Base::Stdio, [](auto& s, auto&) { s.timeout_ms = 0; }, 3},
      {"duplicate tools", Base::Stdio, [](auto& s, auto&) { s.tools = {"read", "read"}; }, 7},
      {"tools differing in case", Base::Stdio, [](auto& s, auto&) { s.tools = {"read", "Read"}; }, kAccepted},
      {"header content-type", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "content-type"; }, 4},
      {"header HOST", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "HOST"; }, 4},
      {"header content-length", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "content-length"; }, 4},
      {"header ACCEPT-ENCODING", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "ACCEPT-ENCODING"; }, 4},
      {"header accept", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "accept"; }, 4},
      {"header mcp-protocol-version", Base::Http,
       [](auto& s, auto&) { s.transport.headers[0].name = "mcp-protocol-version"; }, 4},
      {"header MCP-SESSION-ID", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "MCP-SESSION-ID"; }, 4},
      {"header Accept-Language", Base::Http, [](auto& s, auto&) { s.transport.headers[0].name = "Accept-Language"; },
       kAccepted},
      {"header name of 256 bytes", Base::Http,
       [&](auto& s, auto& k) { s.transport.headers[0].name = k.keep(std::string(256, 'h')); }, kAccepted},
      {"header name of 257 bytes", Base::Http,
       [&](auto& s, auto& k) { s.transport.headers[0].name = k.keep(std::string(257, 'h')); }, 4},
      {"headers differing in case", Base::Http,
       [](auto& s, auto&) { s.transport.headers.push_back({"authorization", OptText("v1/b")}); }, 4},
      {"header reference with a space", Base::Http,
       [](auto& s, auto&) { s.transport.headers[0].credential_ref = "v1/a b"; }, 8},
      {"stdio argument with a reference", Base::Stdio,
       [](auto& s, auto&) { s.transport.arguments.push_back({std::nullopt, OptText("v1/arg")}); }, 8},
      {"literals of 10,000 and 7,000 bytes", Base::Stdio,
       [&](auto& s, auto& k) { s.transport.arguments = {{k.keep(big10k), std::nullopt}, {k.keep(big7k), std::nullopt}}; },
       4},
      {"one literal of 16,384 bytes", Base::Stdio,
       [&](auto& s, auto& k) { s.transport.arguments = {{k.keep(exact16k), std::nullopt}}; }, kAccepted},
      {"a relative cwd", Base::Stdio, [](auto& s, auto&) { s.transport.cwd = "srv/data"; }, 4},
      {"an absolute cwd", Base::Stdio, [](auto& s, auto&) { s.transport.cwd = "/home/u/x"; }, kAccepted},
      {"FOO beside foo", Base::Stdio,
       [](auto& s, auto&) {
         s.auth.kind = "static";
         s.transport.environment = {{"foo", OptText("v1/a")}, {"FOO", OptText("v1/b")}};
       },
       4},
      {"environment reference with a space", Base::Stdio,
       [](auto& s, auto&) {
         s.auth.kind = "static";
         s.transport.environment = {{"TOKEN", OptText("v1/a b")}};
       },
       8},
      {"environment name starting with a digit", Base::Stdio,
       [](auto& s, auto&) {
         s.auth.kind = "static";
         s.transport.environment = {{"1X", std::nullopt}};
       },
       4},
      {"static without a named credential", Base::Stdio, [](auto& s, auto&) { s.auth.kind = "static"; }, 5},
      {"upper-case approval", Base::Stdio,
       [](auto& s, auto& k) {
         std::string f(s.connection_approval->fingerprint);
         for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.connection_approval->fingerprint = k.keep(f);
       },
       6, false},
      {"approval of other settings", Base::Stdio, [](auto& s, auto&) { s.transport.command = "/usr/bin/other"; }, 6,
       false},
      {"OAuth ready", Base::OAuth, [](auto&, auto&) {}, kAccepted},
      {"status dynamic_registration", Base::OAuth, [](auto& s, auto&) { s.auth.oauth->status = "dynamic_registration"; },
       5},
      {"ready without a grant", Base::OAuth, [](auto& s, auto&) { s.auth.oauth->grant.reset(); }, 5},
      {"refresh reference equal to the access reference", Base::OAuth,
       [](auto& s, auto&) { s.auth.oauth->grant->refresh_token_ref = s.auth.oauth->grant->access_token_ref; }, 5},
      {"OAuth over stdio", Base::Stdio,
       [](auto& s, auto& k) { s.auth = k.oauth("x", "x").auth; }, 5},
      {"descending scopes", Base::OAuth, [](auto& s, auto&) { s.auth.oauth->consent->scopes = {"write", "read"}; }, 5},
      {"awaiting tokens with consent", Base::OAuth, [](auto& s, auto&) {
         s.auth.oauth->status = kOAuthAwaitingTokens;
         s.auth.oauth->grant.reset();
       }, kAccepted},
      {"http URL on 127.0.0.2", Base::Http, [](auto& s, auto&) { s.transport.url = "http://127.0.0.2/mcp"; }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord s = c.base == Base::Stdio ? samples.stdio("s", "files")
                        : c.base == Base::Http ? samples.http("s", "docs", "v1/a")
                                               : samples.oauth("s", "tracker");
    c.edit(s, samples);
    if (c.reapprove && c.base != Base::OAuth) samples.approve(s);
    EXPECT_EQ(defectOf(s), c.want);
  }
}

TEST(McpClassification, UrlRules) {
  struct Case {
    std::string_view url;
    bool mcp;
    bool issuer;
  };
  const std::string label64 = "https://" + std::string(64, 'a') + ".example.com/";
  const std::string label63 = "https://" + std::string(63, 'a') + ".example.com/";
  const Case cases[] = {
      {"http://LocalHost:8080/mcp/v1", true, false},
      {"http://127.0.0.1/mcp", true, false},
      {"http://[::1]:3000/", true, false},
      {"https://mcp.example.com/path", true, true},
      {"https://auth.example.com:8443/tenant", true, true},
      {"http://127.0.0.2/", false, false},
      {"http://example.com/", false, false},
      // An issuer is read by the generic syntax alone: any digits make its port, and its host
      // need not be a DNS-style name.
      {"https://example.com:0/", false, true},
      {"https://example.com:65536/", false, true},
      {"https://example.com:/", false, true},
      {label64, false, true},
      {label63, true, true},
      {"https://example.com:65535/", true, true},
      {"https://example.com:1/", true, true},
      {"https://-bad.example.com/", false, true},
      {"https://auth_server.example.com/tenant", false, true},
      {"https://a%41.example.com/", false, true},
      {"https://[v1.fe]/", false, true},
      {"https://[::1]:8443/", true, true},
      {"https://example.com/?q=1", false, false},
      {"https://example.com/?", false, false},
      {"https://example.com/#top", false, false},
      {"https://user@example.com/", false, false},
      {"https://user:secret@example.com/", false, false},
      {"https://example.com:8a/", false, false},
      {"https://a%4.example.com/", false, false},
      {"https://a b.example.com/", false, false},
      {"https://a<b.example.com/", false, false},
      {"https:///tenant", false, false},
      {"https://", false, false},
      {"https://[v1]/", false, false},
      {"http://[::1]/", true, false},
      {"https://exämple.com/", false, false},
      {"https://[::g]/", false, false},
      {"ftp://example.com/", false, false},
      {"https:/example.com", false, false},
      {"https://example.com/a%zz", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isAllowedMcpUrl(c.url, 4096), c.mcp);
    EXPECT_EQ(isAllowedOAuthIssuer(c.url, 4096), c.issuer);
  }
  EXPECT_FALSE(isAllowedMcpUrl("https://example.com/abc", 22));
  EXPECT_TRUE(isAllowedMcpUrl("https://example.com/abc", 23));
}

// The document check (steps in order), one table.
TEST(McpRegistryCheck, DocumentRules) {
  Samples samples;
  struct Case {
    const char* name;
    std::function<void(McpSettingsDocument&, Samples&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"the sample", [](auto&, auto&) {}, true},
      {"no servers", [](auto& d, auto&) { d.servers.clear(); d.oauth_operation.reset(); }, true},
      {"generation 0", [](auto& d, auto&) { d.generation = 0; }, false},
      {"ids differing in case", [](auto& d, auto& k) {
         d.servers.push_back(k.stdio("FILES", "other"));
       }, true},
      {"the same namespace", [](auto& d, auto& k) { d.servers.push_back(k.stdio("other", "files")); }, false},
      {"an id with a dot", [](auto& d, auto&) { d.servers[0].id = "a.b"; }, false},
      {"operation kind awaiting_tokens", [](auto& d, auto&) { d.oauth_operation->kind = "awaiting_tokens"; }, false},
      {"refresh without a revision", [](auto& d, auto&) { d.oauth_operation->token_revision.reset(); }, false},
      {"refresh with revision 0", [](auto& d, auto&) { d.oauth_operation->token_revision = 0; }, false},
      {"refresh of another revision", [](auto& d, auto&) { d.oauth_operation->token_revision = 2; }, false},
      {"code exchange with a revision", [](auto& d, auto&) {
         d.oauth_operation->kind = kOpCodeExchange;
         d.servers[1].auth.oauth->status = kOAuthAwaitingTokens;
         d.servers[1].auth.oauth->grant.reset();
       }, false},
      {"code exchange", [](auto& d, auto&) {
         d.oauth_operation->kind = kOpCodeExchange;
         d.oauth_operation->token_revision.reset();
         d.servers[1].auth.oauth->status = kOAuthAwaitingTokens;
         d.servers[1].auth.oauth->grant.reset();
       }, true},
      {"server edited after approval", [](auto& d, auto& k) {
         d.servers[1].transport.url = "https://tracker.example.com/v2";
         (void)k;
       }, false},
      {"operation naming a missing server", [](auto& d, auto&) { d.oauth_operation->server_id = "gone"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpSettingsDocument d = documentOf(5, {samples.stdio("files", "files"), samples.oauth("tracker", "tracker")});
    d.oauth_operation = samples.refreshOf(d.servers[1]);
    c.edit(d, samples);
    EXPECT_EQ(validateMcpSettingsDocument(d, kMcpRegistryLimits), c.valid);
  }
}

TEST(McpRegistryCheck, CountsAndDrafts) {
  Samples samples;
  McpSettingsDocument d = documentOf(1, {});
  for (int i = 0; i < 65; ++i) {
    d.servers.push_back(samples.stdio(samples.keep("s" + std::to_string(i)), samples.keep("n" + std::to_string(i))));
    EXPECT_EQ(validateMcpSettingsDocument(d, kMcpRegistryLimits), i < 64) << i;
  }
  // 4,096 credential references in the whole document pass; 4,097 fail.
  McpSettingsDocument refs = documentOf(1, {});
  for (int i = 0; i < 33; ++i) {
    McpServerRecord s = samples.http(samples.keep("h" + std::to_string(i)), samples.keep("h" + std::to_string(i)), "v1/x");
    s.transport.headers.clear();
    for (int h = 0; h < 128 && i * 128 + h < 4096; ++h) {
      s.transport.headers.push_back({samples.keep("X-H" + std::to_string(h)), OptText("v1/x")});
    }
    if (!s.transport.headers.empty()) refs.servers.push_back(s);
  }
  EXPECT_TRUE(validateMcpSettingsDocument(refs, kMcpRegistryLimits));
  refs.servers.back().transport.headers.push_back({"X-Last", OptText("v1/x")});
  EXPECT_FALSE(validateMcpSettingsDocument(refs, kMcpRegistryLimits));

  McpOAuthConsentDraft draft{"https://r.example.com/", "https://i.example.com", {"a", "ab"}, "http://127.0.0.1:1/cb"};
  EXPECT_TRUE(isValidConsentDraft(draft, kMcpRegistryLimits));
  draft.scopes = {"b", "a"};
  EXPECT_FALSE(isValidConsentDraft(draft, kMcpRegistryLimits));
  draft.scopes = {"a", "a"};
  EXPECT_FALSE(isValidConsentDraft(draft, kMcpRegistryLimits));
  draft.scopes = {"a b"};
  EXPECT_FALSE(isValidConsentDraft(draft, kMcpRegistryLimits));
}

TEST(McpScopeToken, EveryPrintableCharacterButSpaceQuoteAndBackslash) {
  EXPECT_TRUE(isMcpScopeToken("!#[]~", 5));
  EXPECT_FALSE(isMcpScopeToken("!#[]~", 4));
  EXPECT_FALSE(isMcpScopeToken("", 5));
  for (const std::string_view refused : {" ", "\"", "\\", "\x7f", "\x1f", "\xc3\xa9"}) {
    EXPECT_FALSE(isMcpScopeToken(refused, 5)) << static_cast<int>(static_cast<unsigned char>(refused[0]));
  }
}


// The authentication absence stream, byte for byte: the kind, the count of references the
// stream names, the references in list order, then the OAuth status and the OAuth references.
TEST(McpAbsenceProofs, TheAuthenticationStreamNamesAndCountsEveryReference) {
  const auto le64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
  };
  const auto text = [&](std::string_view t) { return le64(t.size()) + std::string(t); };
  const auto present = [&](std::string_view t) { return "\x01" + text(t); };
  const std::string tag = text("orvane.mcp.authentication-absence/v1");
  Samples samples;
  McpServerRecord oauth = samples.oauth("tracker", "tracker");
  EXPECT_EQ(mcpAuthenticationAbsenceProof(oauth),
            platform::crypto::sha256(tag + text("oauth") + le64(3) + text("ready") + present("tracker/client") +
                                     text("tracker/access") + present("tracker/refresh")));
  oauth.auth.oauth->grant->refresh_token_ref.reset();
  oauth.auth.oauth->registration.client_secret_ref.reset();
  EXPECT_EQ(mcpAuthenticationAbsenceProof(oauth),
            platform::crypto::sha256(tag + text("oauth") + le64(1) + text("ready") + std::string(1, '\0') +
                                     text("tracker/access") + std::string(1, '\0')));
  McpServerRecord http = samples.http("docs", "docs", "v1/h");
  http.transport.headers.push_back({"X-Unset", std::nullopt});
  http.transport.headers.push_back({"X-Two", OptText("v1/two")});
  EXPECT_EQ(mcpAuthenticationAbsenceProof(http),
            platform::crypto::sha256(tag + text("static") + le64(2) + text("v1/h") + text("v1/two")));
}


// The consent and client rules, each case with its consent fingerprint made anew after the
// edit, so only the rule itself can refuse it.
TEST(McpClassification, ConsentAndClientRulesUnderAFreshFingerprint) {
  Samples samples;
  struct Case {
    const char* name;
    std::function<void(McpOAuthState&)> edit;
    int want;
  };
  const Case cases[] = {
      {"as made", [](McpOAuthState&) {}, kAccepted},
      {"scopes ascending", [](McpOAuthState& o) { o.consent->scopes = {"a", "b"}; }, kAccepted},
      {"scopes descending", [](McpOAuthState& o) { o.consent->scopes = {"write", "read"}; }, 5},
      {"a scope twice", [](McpOAuthState& o) { o.consent->scopes = {"read", "read"}; }, 5},
      {"a public client holding a client secret", [](McpOAuthState& o) { o.registration.token_endpoint_auth_method = "none"; },
       5},
      {"a public client without one",
       [](McpOAuthState& o) {
         o.registration.token_endpoint_auth_method = "none";
         o.registration.client_secret_ref.reset();
       },
       kAccepted},
      {"a confidential client without its secret",
       [](McpOAuthState& o) { o.registration.client_secret_ref.reset(); }, 5},
      {"tokens granted under an earlier consent", [](McpOAuthState& o) { o.grant->consent_epoch = o.consent->epoch - 1; },
       5},
      {"tokens of no revision", [](McpOAuthState& o) { o.grant->token_revision = 0; }, 5},
      {"a consent of epoch 0",
       [](McpOAuthState& o) {
         o.consent->epoch = 0;
         o.grant->consent_epoch = 0;
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord s = samples.oauth("s", "tracker");
    c.edit(*s.auth.oauth);
    McpOAuthConsent& consent = *s.auth.oauth->consent;
    consent.fingerprint = samples.keep(*mcpOAuthConsentFingerprint(s, consent));
    EXPECT_EQ(defectOf(s), c.want);
  }
  // A consent is given to an approved connection only: without the approval it is an
  // authentication defect, not an approval one (an absent approval is none).
  McpServerRecord unapproved = samples.oauth("s", "tracker");
  unapproved.connection_approval.reset();
  EXPECT_EQ(defectOf(unapproved), 5);
  unapproved.auth.oauth->grant.reset();
  unapproved.auth.oauth->consent.reset();
  unapproved.auth.oauth->status = "consent_required";
  EXPECT_EQ(defectOf(unapproved), kAccepted);
}

// The registration, client and status rules of an OAuth server, each case with its consent
// fingerprint made anew after the edit (the consent covers the registration), so only the rule
// itself can refuse it.
TEST(McpClassification, RegistrationAndStatusRulesOfAnOAuthServer) {
  Samples samples;
  // A dynamically registered client not registered yet: no issuer, client, method or secret.
  const auto unregistered = [](McpOAuthState& o) {
    o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
    o.consent.reset();
    o.grant.reset();
  };
  const std::string client4096(4096, 'c');
  const std::string client4097(4097, 'c');
  struct Case {
    const char* name;
    std::function<void(McpOAuthState&)> edit;
    int want;
  };
  const Case cases[] = {
      {"waiting for its registration",
       [&](McpOAuthState& o) {
         unregistered(o);
         o.status = kOAuthClientRegistrationRequired;
       },
       kAccepted},
      {"waiting for its consent without a client",
       [&](McpOAuthState& o) {
         unregistered(o);
         o.status = kOAuthConsentRequired;
       },
       5},
      {"waiting for its consent with a client",
       [](McpOAuthState& o) {
         o.consent.reset();
         o.grant.reset();
         o.status = kOAuthConsentRequired;
       },
       kAccepted},
      {"waiting for its registration while registered",
       [](McpOAuthState& o) {
         o.registration.kind = "dynamic_registration";
         o.consent.reset();
         o.grant.reset();
         o.status = kOAuthClientRegistrationRequired;
       },
       5},
      {"registered dynamically", [](McpOAuthState& o) { o.registration.kind = "dynamic_registration"; }, kAccepted},
      {"registered dynamically without an issuer",
       [](McpOAuthState& o) {
         o.registration.kind = "dynamic_registration";
         o.registration.issuer.reset();
         o.consent.reset();
         o.grant.reset();
         o.status = kOAuthConsentRequired;
       },
       5},
      {"registered in another way", [](McpOAuthState& o) { o.registration.kind = "manual"; }, 5},
      {"an issuer over plain http",
       [](McpOAuthState& o) {
         o.registration.issuer = "http://auth.example.com";
         o.consent.reset();
         o.grant.reset();
         o.status = kOAuthConsentRequired;
       },
       5},
      {"an empty client id", [](McpOAuthState& o) { o.registration.client_id = ""; }, 5},
      {"a client id of 4,096 bytes", [&](McpOAuthState& o) { o.registration.client_id = client4096; }, kAccepted},
      {"a client id of 4,097 bytes", [&](McpOAuthState& o) { o.registration.client_id = client4097; }, 5},
      {"a client id that is not UTF-8", [](McpOAuthState& o) { o.registration.client_id = "c\xff"; }, 5},
      {"an unknown client authentication method",
       [](McpOAuthState& o) { o.registration.token_endpoint_auth_method = "private_key_jwt"; }, 5},
      {"basic client authentication",
       [](McpOAuthState& o) { o.registration.token_endpoint_auth_method = "client_secret_basic"; }, kAccepted},
      {"a client secret reference with a space",
       [](McpOAuthState& o) { o.registration.client_secret_ref = "tracker/client secret"; }, 5},
      {"tokens that expire at 0", [](McpOAuthState& o) { o.grant->expires_at_unix_ms = 0; }, 5},
      {"tokens without an expiry", [](McpOAuthState& o) { o.grant->expires_at_unix_ms.reset(); }, kAccepted},
      {"tokens without a consent",
       [](McpOAuthState& o) {
         o.consent.reset();
         o.status = kOAuthConsentRequired;
       },
       5},
      {"awaiting tokens that are there", [](McpOAuthState& o) { o.status = kOAuthAwaitingTokens; }, 5},
      {"reauthorization with tokens", [](McpOAuthState& o) { o.status = kOAuthReauthRequired; }, 5},
      {"reauthorization without tokens",
       [](McpOAuthState& o) {
         o.status = kOAuthReauthRequired;
         o.grant.reset();
       },
       kAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord s = samples.oauth("s", "tracker");
    c.edit(*s.auth.oauth);
    if (McpOAuthState& o = *s.auth.oauth; o.consent) {
      o.consent->fingerprint = samples.keep(*mcpOAuthConsentFingerprint(s, *o.consent));
    }
    EXPECT_EQ(defectOf(s), c.want);
  }
}

}  // namespace
}  // namespace app::mcp
