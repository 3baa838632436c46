// The document check's refusals of an OAuth operation, each case resealed after its edit (the
// approval, consent and draft fingerprints made anew) so that only the rule under test can
// refuse it.
#include "app/mcp/mcp_registry_check.h"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/mcp/registry_samples_test.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;

// A dynamic registration under way on the first server, a stdio server second.
McpSettingsDocument registering(Samples& k) {
  // The sample server comes signed in, with a consent and a grant. Status, registration, consent
  // and grant are taken back together, because the record has to describe a server that has no
  // client yet.
  McpServerRecord s = k.oauth("tracker", "tracker");
  McpOAuthState& o = *s.auth.oauth;
  o.status = kOAuthClientRegistrationRequired;
  // In order: kind, issuer, client id, token endpoint authentication method, credential revision
  // and secret reference. Only the kind is set, since the rest is known once a client is
  // registered.
  o.registration = {"dynamic_registration", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
  o.consent.reset();
  o.grant.reset();
  McpSettingsDocument d = documentOf(3, {s, k.stdio("files", "files")});
  // The operation's two fingerprints are not set here. The document is ready to check only after
  // reseal has filled them in from the final settings.
  McpOAuthOperation& op = d.oauth_operation.emplace();
  op.id = "oauth-0123456789abcdef0123";
  op.kind = kOpDynamicRegistration;
  op.server_id = "tracker";
  op.consent_epoch = 1;
  op.consent_draft = McpOAuthConsentDraft{"https://tracker.example.com/mcp", "https://auth.example.com",
                                          {"mcp:tools", "read"}, "http://127.0.0.1:41000/auth/callback"};
  return d;
}

// A refresh of the first server, signed in.
McpSettingsDocument refreshing(Samples& k) {
  McpSettingsDocument d = documentOf(4, {k.oauth("tracker", "tracker"), k.stdio("files", "files")});
  // The operation is derived from the server as it stands now. An edit to that server may
  // therefore leave its fingerprints behind until reseal renews them.
  d.oauth_operation = k.refreshOf(d.servers[0]);
  return d;
}

// The fingerprints of the first server and of the operation, made anew from their settings.
void reseal(McpSettingsDocument& d, Samples& k) {
  // Works on the first server by position, not by the operation's server_id, and needs an
  // operation to be present. The order matters: the draft fingerprint takes in the approval
  // fingerprint, so the approval is renewed before anything is worked out from it.
  McpServerRecord& s = d.servers[0];
  McpOAuthOperation& op = *d.oauth_operation;
  k.approve(s);
  op.connection_fingerprint = s.connection_approval->fingerprint;
  // Cases may have removed the OAuth record or its consent, and there is then no consent to
  // fingerprint.
  if (s.auth.oauth && s.auth.oauth->consent) {
    McpOAuthConsent& c = *s.auth.oauth->consent;
    c.fingerprint = k.keep(*mcpOAuthConsentFingerprint(s, c));
    // A registration asks for a consent not yet recorded, so its fingerprint is that of the draft,
    // set below. Other kinds refer to the consent the server already holds.
    if (op.kind != kOpDynamicRegistration) op.consent_fingerprint = c.fingerprint;
  }
  if (op.consent_draft) {
    const auto f = mcpOAuthConsentDraftFingerprint(s, op.consent_epoch, *op.consent_draft);
    // A server without OAuth has no draft fingerprint; the field then becomes an empty view
    // instead of reading an empty optional. A computed fingerprint is a temporary string, so the
    // samples keep its text for the document.
    op.consent_fingerprint = f ? k.keep(*f) : std::string_view();
  }
}

// Each case changes one of two samples and states whether the document still passes. The unedited
// samples are the controls: were either refused, the refusals in the other cases would prove
// nothing. The operation id is tried on both sides of its bound, 128 bytes passing and 129
// failing.
TEST(McpRegistryCheck, AnOperationAgreesWithTheServerItNames) {
  using Edit = std::function<void(McpSettingsDocument&, Samples&)>;
  struct Case {
    const char* name;
    bool dynamic;  // the registration sample, else the refresh sample
    Edit edit;
    bool valid;
    Edit afterReseal = nullptr;  // an edit the reseal would undo
  };
  // Both helpers return references into the document, so an edit made through them acts in place.
  // Neither tests for presence: the operation, and for the second the OAuth record, must still
  // exist.
  const auto op = [](McpSettingsDocument& d) -> McpOAuthOperation& { return *d.oauth_operation; };
  const auto oauth = [](McpSettingsDocument& d) -> McpOAuthState& { return *d.servers[0].auth.oauth; };
  const Case cases[] = {
      {"a registration", true, [](auto&, auto&) {}, true},
      {"a refresh", false, [](auto&, auto&) {}, true},
      {"an operation id of 129 bytes", false, [&](auto& d, auto& k) { op(d).id = k.keep(std::string(129, 'a')); }, false},
      {"an operation id of 128 bytes", false, [&](auto& d, auto& k) { op(d).id = k.keep(std::string(128, 'a')); }, true},
      {"an operation id with a dot", false, [&](auto& d, auto&) { op(d).id = "oauth.1"; }, false},
      {"consent epoch 0 throughout", true, [&](auto& d, auto&) { op(d).consent_epoch = 0; }, false},
      {"an upper-case connection fingerprint", false, [](auto&, auto&) {}, false, [&](auto& d, auto& k) {
         // Upper-casing has to follow the reseal, which writes this field anew. The text is
         // copied, changed and kept, since a view can't be altered; the cast to unsigned char is
         // there because toupper is undefined for negative values.
         std::string f(op(d).connection_fingerprint);
         for (char& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         op(d).connection_fingerprint = k.keep(f);
       }},
      {"a server without approval", false, [](auto&, auto&) {}, false,
       [](auto& d, auto&) { d.servers[0].connection_approval.reset(); }},
      {"a server without an OAuth record", false, [](auto& d, auto&) {
         // The stdio record takes the first place but gets the old id and namespace back. The
         // operation's server_id still finds a server, and the two records don't collide on id or
         // namespace, so what remains wrong is the missing OAuth record.
         d.servers[0] = d.servers[1];
         d.servers[0].id = "tracker";
         d.servers[0].namespace_ = "tracker";
       }, false},
      {"a server the classification refuses", false, [](auto& d, auto&) { d.servers[0].timeout_ms = 0; }, false},
      {"a registration without a draft", true, [&](auto& d, auto&) { op(d).consent_draft.reset(); }, false},
      {"a registration of a draft with a space", true, [&](auto& d, auto&) {
         // OAuth writes scopes as a list parted by spaces, so the single entry "a b" would read as
         // two scopes.
         op(d).consent_draft->scopes = {"a b"};
       }, false},
      {"a registration of another draft", true, [](auto&, auto&) {}, false, [&](auto& d, auto&) {
         // The approval's fingerprint is borrowed because it is well formed: it passes as a
         // fingerprint, yet is not the one worked out from this draft. Set before the reseal, it
         // would be overwritten.
         op(d).consent_fingerprint = d.servers[0].connection_approval->fingerprint;
       }},
      {"a registration of a pre-registered client", true, [&](auto& d, auto&) {
         // The registration kind is part of the draft fingerprint. Edited before the reseal, it
         // leaves the fingerprint in step with the record.
         oauth(d).registration.kind = "pre_registered";
       }, false},
      {"a registration of a client already registered", true, [&](auto& d, auto&) {
         // Moves the server past registration: it now has an issuer, a client id, an
         // authentication method and credential revision 1, and waits for consent instead.
         oauth(d).status = kOAuthConsentRequired;
         oauth(d).registration = {"dynamic_registration", "https://auth.example.com", "client-1", "client_secret_post", 1,
                                  std::nullopt};
       }, false},
      // A status word is no operation kind, even where the rest of the operation would pass.
      {"an operation of the status word ready", false, [&](auto& d, auto&) {
         op(d).kind = kOAuthReady;
         op(d).token_revision.reset();
       }, false},
      {"a refresh while awaiting tokens", false, [&](auto& d, auto&) {
         // A server still awaiting tokens holds no grant, so the grant goes together with the
         // status.
         oauth(d).status = kOAuthAwaitingTokens;
         oauth(d).grant.reset();
       }, false},
      {"a code exchange of a ready server", false, [&](auto& d, auto&) {
         // The token revision belongs to a refresh and is dropped with that kind. The server keeps
         // its status and grant, which leave no code to exchange.
         op(d).kind = kOpCodeExchange;
         op(d).token_revision.reset();
       }, false},
      {"a refresh carrying a draft", false, [&](auto& d, auto&) {
         // The empty scope list is no fault of the draft; a draft without scopes passes its own
         // check in a later test.
         op(d).consent_draft = McpOAuthConsentDraft{"https://tracker.example.com/mcp", "https://auth.example.com", {},
                                                    "http://127.0.0.1:41000/auth/callback"};
       }, false},
      {"a refresh of another consent epoch", false, [&](auto& d, auto&) { op(d).consent_epoch = 2; }, false},
      {"a refresh of another consent", false, [](auto&, auto&) {}, false, [&](auto& d, auto&) {
         // As with the draft above, a well-formed fingerprint of something else, put in after the
         // reseal so that it stays.
         op(d).consent_fingerprint = d.servers[0].connection_approval->fingerprint;
       }},
      {"a refresh of a server without a grant", false, [&](auto& d, auto&) {
         oauth(d).grant.reset();
       }, false},
      // The operation and the approval agree with each other, but no longer with the settings.
      {"an approval the settings no longer match", false, [](auto&, auto&) {}, false, [&](auto& d, auto& k) {
         // Sixty-four times "a" has the length and the lower-case hex digits of a real
         // fingerprint. With the same text in approval and operation, only working the fingerprint
         // out again from the settings can tell that it is stale.
         const std::string_view stale = k.keep(std::string(64, 'a'));
         d.servers[0].connection_approval->fingerprint = stale;
         op(d).connection_fingerprint = stale;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh samples for each case keep edits from leaking into the next. They are declared before
    // the document, and so destroyed after it, because the document refers to text they keep.
    Samples samples;
    McpSettingsDocument d = c.dynamic ? registering(samples) : refreshing(samples);
    c.edit(d, samples);
    reseal(d, samples);
    if (c.afterReseal) c.afterReseal(d, samples);
    EXPECT_EQ(validateMcpSettingsDocument(d, kMcpRegistryLimits), c.valid);
  }
}

TEST(McpRegistryCheck, ServerIdsNamespacesAndToolCountsHaveTheirBounds) {
  Samples k;
  const struct {
    const char* name;
    std::function<void(McpServerRecord&)> edit;
    bool valid;
  } cases[] = {
      {"an id of 128 bytes", [&](auto& s) { s.id = k.keep(std::string(128, 'i')); }, true},
      {"an id of 129 bytes", [&](auto& s) { s.id = k.keep(std::string(129, 'i')); }, false},
      {"an empty id", [](auto& s) { s.id = ""; }, false},
      {"a namespace of 24 bytes", [&](auto& s) { s.namespace_ = k.keep(std::string(24, 'n')); }, true},
      {"a namespace of 25 bytes", [&](auto& s) { s.namespace_ = k.keep(std::string(25, 'n')); }, false},
      {"an empty namespace", [](auto& s) { s.namespace_ = ""; }, false},
      {"a namespace with a dot", [](auto& s) { s.namespace_ = "fi.les"; }, false},
      {"a namespace of id characters", [](auto& s) { s.namespace_ = "Files_2-b"; }, true},
      {"1024 allowed tools", [&](auto& s) {
         // The sample's own tools are cleared so that the count is exact, and the names t0, t1 and
         // so on are distinct, so a repeated name can't be the cause of a refusal.
         s.tools.clear();
         for (int i = 0; i < 1024; ++i) s.tools.push_back(k.keep("t" + std::to_string(i)));
       }, true},
      {"1025 allowed tools", [&](auto& s) {
         s.tools.clear();
         for (int i = 0; i < 1025; ++i) s.tools.push_back(k.keep("t" + std::to_string(i)));
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRecord s = k.stdio("files", "files");
    c.edit(s);
    // Approved again after the edit, so that an outdated approval fingerprint can't be what
    // refuses the record.
    k.approve(s);
    EXPECT_EQ(validateMcpSettingsDocument(documentOf(1, {k.stdio("other", "other"), s}), kMcpRegistryLimits), c.valid);
  }
  McpSettingsDocument v1 = documentOf(1, {});
  // Only the schema version differs from the empty document below, which passes.
  v1.schema_version = 1;
  EXPECT_FALSE(validateMcpSettingsDocument(v1, kMcpRegistryLimits));

  // A zero among the bounds the check needs (servers, tools of a server, namespace bytes, and
  // bounds 15 and 16) refuses every document, even one without servers; the others may be zero.
  const McpSettingsDocument empty = documentOf(1, {});
  ASSERT_TRUE(validateMcpSettingsDocument(empty, kMcpRegistryLimits));
  for (int bound = 1; bound <= 21; ++bound) {
    SCOPED_TRACE(bound);
    // Starts from the full limits each time, so exactly one bound is zero. Bounds count from 1 and
    // values from 0: bound 5 is values[4].
    McpRegistryLimits limits = kMcpRegistryLimits;
    limits.values[static_cast<std::size_t>(bound - 1)] = 0;
    const bool needed = bound == 1 || bound == 2 || bound == 5 || bound == 15 || bound == 16;
    EXPECT_EQ(validateMcpSettingsDocument(empty, limits), !needed);
  }
}

// An OAuth server's secret, access token and refresh token each count as a credential
// reference, as far as the document's limit on them and no further.
TEST(McpRegistryCheck, AnOAuthServersTokensCountAsCredentialReferences) {
  const struct {
    const char* name;
    std::function<void(McpOAuthState&)> edit;
    std::uint64_t references;
  } cases[] = {
      {"a secret, an access token and a refresh token", [](auto&) {}, 3},
      {"no refresh token", [](auto& o) { o.grant->refresh_token_ref.reset(); }, 2},
      {"no client secret", [](auto& o) { o.registration.client_secret_ref.reset(); }, 2},
      {"no grant", [](auto& o) { o.grant.reset(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Samples k;
    McpServerRecord s = k.oauth("tracker", "tracker");
    // Nothing is resealed here: the sample's fingerprints are expected to hold without the refresh
    // token, the client secret or the grant.
    c.edit(*s.auth.oauth);
    const McpSettingsDocument d = documentOf(1, {k.stdio("files", "files"), s});
    McpRegistryLimits limits = kMcpRegistryLimits;
    // Tries the limit at the exact count and one below. The full sample passes at 3 and fails at
    // 2; without a grant it passes at 1 and fails at 0. The stdio server adds nothing to the
    // count, or the first check would fail.
    limits.values[11] = c.references;
    EXPECT_TRUE(validateMcpSettingsDocument(d, limits));
    limits.values[11] = c.references - 1;
    EXPECT_FALSE(validateMcpSettingsDocument(d, limits));
  }
}

TEST(McpRegistryCheck, TwoServersOfOneIdFailEvenWithNamespacesApart) {
  Samples k;
  EXPECT_TRUE(validateMcpSettingsDocument(documentOf(1, {k.stdio("files", "files"), k.stdio("other", "other")}),
                                          kMcpRegistryLimits));
  // Differs from the passing pair above only in the second id. The namespaces stay apart, so they
  // can't cause the refusal.
  EXPECT_FALSE(validateMcpSettingsDocument(documentOf(1, {k.stdio("files", "files"), k.stdio("files", "other")}),
                                           kMcpRegistryLimits));
}

// The consent draft's fingerprint, worked out apart from the code: the tag, the approval
// fingerprint, the registration kind, the epoch, resource, issuer, the scope count and scopes and
// the redirect URI, each framed; a server without OAuth has none.
TEST(McpRegistryCheck, AConsentDraftsFingerprintIsThatOfItsFields) {
  Samples k;
  McpServerRecord s = k.oauth("tracker", "tracker");
  // The draft fingerprint takes in this one. If the sample server changes, the test stops here
  // instead of blaming the draft's expected value below.
  ASSERT_EQ(s.connection_approval->fingerprint, "982e462d97e48772be37c07f98fe92e9c336d662ad6262f128d6153bbd11c2d7");
  const McpOAuthConsentDraft draft{"https://tracker.example.com/mcp", "https://auth.example.com",
                                   {"mcp:tools", "read"}, "http://127.0.0.1:41000/auth/callback"};
  EXPECT_EQ(mcpOAuthConsentDraftFingerprint(s, 7, draft),
            "2b970cad7a1315ea840c66e152ff32d7abb1b719aac2db1d256e608d85f91283");
  s.auth.oauth.reset();
  EXPECT_FALSE(mcpOAuthConsentDraftFingerprint(s, 7, draft).has_value());
}

// A consent draft's URLs each pass their own rule up to the URL bound, and its scopes are at
// most 128 tokens of at most 256 bytes.
TEST(McpRegistryCheck, AConsentDraftsUrlsAndScopesHaveTheirBounds) {
  const auto longUrl = [](std::string base, std::size_t size) { return base + std::string(size - base.size(), 'p'); };
  const auto scopes = [](std::size_t count) {
    std::vector<std::string> out;
    // Gives distinct four-byte scopes, s000 up to s128 for a count of 129, so that only their
    // number can be at fault.
    for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("s{:03}", i));
    return out;
  };
  const struct {
    const char* name;
    // The defaults form a valid draft, and a case names just the fields it changes. Designated
    // initializers must follow the order of declaration.
    std::string resource = "https://tracker.example.com/mcp";
    std::string issuer = "https://auth.example.com";
    std::string redirect = "http://127.0.0.1:41000/auth/callback";
    std::vector<std::string> scopes = {};
    bool valid = true;
  } cases[] = {
      {.name = "the sample", .scopes = {"mcp:tools", "read"}},
      {.name = "no scope", .scopes = {}},
      {.name = "a plain-http resource", .resource = "http://tracker.example.com/mcp", .valid = false},
      {.name = "an issuer with a query", .issuer = "https://auth.example.com/?x=1", .valid = false},
      {.name = "a plain-http redirect off loopback", .redirect = "http://example.com/auth/callback", .valid = false},
      {.name = "a resource of 4096 bytes", .resource = longUrl("https://tracker.example.com/", 4096)},
      {.name = "a resource of 4097 bytes", .resource = longUrl("https://tracker.example.com/", 4097), .valid = false},
      {.name = "an issuer of 4096 bytes", .issuer = longUrl("https://auth.example.com/", 4096)},
      {.name = "an issuer of 4097 bytes", .issuer = longUrl("https://auth.example.com/", 4097), .valid = false},
      {.name = "a redirect of 4096 bytes", .redirect = longUrl("http://127.0.0.1:41000/", 4096)},
      {.name = "a redirect of 4097 bytes", .redirect = longUrl("http://127.0.0.1:41000/", 4097), .valid = false},
      {.name = "128 scopes", .scopes = scopes(128)},
      {.name = "129 scopes", .scopes = scopes(129), .valid = false},
      {.name = "a scope of 256 bytes", .scopes = {std::string(256, 's')}},
      {.name = "a scope of 257 bytes", .scopes = {std::string(257, 's')}, .valid = false},
      {.name = "an empty scope", .scopes = {""}, .valid = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpOAuthConsentDraft draft{c.resource, c.issuer, {}, c.redirect};
    for (const std::string& scope : c.scopes) draft.scopes.push_back(scope);
    // The draft is checked by itself, without a server, an operation or a fingerprint, so no
    // reseal is needed.
    EXPECT_EQ(isValidConsentDraft(draft, kMcpRegistryLimits), c.valid);
  }
}

TEST(McpRegistryCheck, AServerIsFoundByItsExactId) {
  Samples k;
  // A document with these repeated ids would be refused; the lookup is given the bare list and so
  // has to settle on one of them. "Files" differs from its neighbours only in case.
  const McpList<McpServerRecord> servers{k.stdio("files", "files"), k.stdio("Files", "other"), k.stdio("files", "third")};
  const auto found = copyMcpServerById(servers, "Files");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->namespace_, "other");
  EXPECT_EQ(copyMcpServerById(servers, "files")->namespace_, "files");  // the first of two
  // A prefix of an id is no match, and an empty id finds nothing.
  EXPECT_FALSE(copyMcpServerById(servers, "file").has_value());
  EXPECT_FALSE(copyMcpServerById(servers, "").has_value());
}

}  // namespace
}  // namespace app::mcp
