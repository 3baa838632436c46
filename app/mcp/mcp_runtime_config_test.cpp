/*
 * Checks how ready servers become connector bindings, and how the fingerprint of a server's
 * connection settings is computed. The build tests make records with Samples, turn them into a
 * summary with its resolved secrets, call buildMcpRuntimeConfig and read the transports back
 * through the adapter's untyped owner contexts. Those contexts belong to the binding, so the
 * checks on them come before releaseMcpRuntimeBinding. The fingerprint tests need no build: one
 * changes a single field at a time, the other compares the digest with a byte stream written out
 * by hand.
 */
#include "app/mcp/mcp_runtime_config.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_stdio_transport.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/crypto/sha256.h"

namespace app::mcp {
namespace {

using testing::Samples;

using testing::readySummaryOf;

// Shared by the tests as the starting environment. A test that changes it works on its own copy,
// so one case can't affect the next.
const McpInheritedEnvironment kInherited{"/usr/bin:/bin", {}};

// The context is untyped, so the caller must know that server i uses stdio; nothing here checks
// it. The index counts the adapter's servers, not the document's, and the reference is good only
// until the binding is released.
McpStdioContext& stdioOf(const McpRuntimeBinding& binding, std::size_t i) {
  return *static_cast<McpStdioContext*>(binding.adapter->owners[i].context);
}
// The same unchecked cast for streamable HTTP. OAuth servers are read through it too, as their
// transport is also HTTP.
McpHttpContext& httpOf(const McpRuntimeBinding& binding, std::size_t i) {
  return *static_cast<McpHttpContext*>(binding.adapter->owners[i].context);
}

// The name must match exactly, and the first match is returned. The marker text keeps a child
// without PATH apart from one whose PATH is empty.
std::string pathOf(const McpStdioContext& context) {
  for (const auto& variable : context.environment) {
    if (variable.name == "PATH") return std::string(variable.value.view());
  }
  return "<none>";
}

// One server of each kind, plus one that is not ready, goes through the whole path from summary to
// release.
TEST(BuildMcpRuntimeConfig, BuildsTheReadyServersTransports) {
  Samples samples;
  McpServerRecord stdio = samples.stdio("files", "files");
  stdio.transport.command = "/opt/srv/bin/x";
  stdio.transport.environment = {{"TOKEN", OptText("files/token")}};
  McpServerRecord http = samples.http("docs", "docs", "docs/header");
  McpServerRecord off = samples.stdio("off", "off");
  off.transport.command = std::nullopt;  // never checked: not ready
  McpServerRecord tracker = samples.oauth("tracker", "tracker");
  // Three secrets belong to the OAuth server and one to each of the other two ready servers. The
  // number of secret values checked on the connectors follows from this.
  auto summary = readySummaryOf(7, {stdio, http, off, tracker},
                           {{"files/token", "tok-files"},
                            {"docs/header", "Bearer static\tvalue"},
                            {"tracker/client", "client-secret"},
                            {"tracker/access", "access-token"},
                            {"tracker/refresh", "refresh-token"}});
  // States run parallel to the document's servers, so index 2 is "off". Skipping it moves
  // "tracker" from document index 3 to adapter index 2, which is the index used for it below.
  summary.states[2].state = static_cast<std::uint8_t>(McpConnectionStateKind::Disabled);
  McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited);
  // Must stop the test on failure: a failed binding has no adapter, and the checks below
  // dereference it.
  ASSERT_FALSE(binding.failed) << errorName(binding.error);
  EXPECT_EQ(binding.generation, 7u);
  ASSERT_TRUE(binding.adapterBuilt && binding.adapterOwned);
  ASSERT_EQ(binding.adapter->serverEntries.size(), 3u);
  EXPECT_EQ(binding.adapter->bindings[2].serverId, "tracker");

  const McpStdioContext& files = stdioOf(binding, 0);
  // The command is the first argument vector entry and the arguments follow. The test sets only
  // the command; the rest, like the working folder below, comes from the sample record.
  EXPECT_EQ(std::vector<std::string>(files.argv.begin(), files.argv.end()),
            (std::vector<std::string>{"/opt/srv/bin/x", "--root", "/srv/data"}));
  // The folder of "/opt/srv/bin/x" is "/opt/srv/bin", put before the inherited "/usr/bin:/bin"
  // with a colon between them.
  EXPECT_EQ(pathOf(files), "/opt/srv/bin:/usr/bin:/bin");
  // Exactly two: PATH and the one declared variable. Anything more would mean that the
  // application's own environment leaks into the child.
  ASSERT_EQ(files.environment.size(), 2u);
  EXPECT_EQ(files.environment[1].name, "TOKEN");
  EXPECT_EQ(files.environment[1].value.view(), "tok-files");
  EXPECT_EQ(files.workingDirectory, "/srv");
  EXPECT_EQ(binding.adapter->connectors[0]->secretValues.size(), 1u);

  const McpHttpContext& docs = httpOf(binding, 1);
  EXPECT_EQ(docs.url, "https://mcp.example.com/mcp");
  ASSERT_EQ(docs.headers.size(), 1u);
  // A tab inside a header value is accepted and kept as it is, while the cases further down show
  // CR and DEL refused.
  EXPECT_EQ(docs.headers[0].value.view(), "Bearer static\tvalue");
  EXPECT_EQ(binding.adapter->serverEntries[1].negotiation, 2u);
  EXPECT_EQ(binding.adapter->serverEntries[1].transport, 2u);

  const McpHttpContext& trackerContext = httpOf(binding, 2);
  ASSERT_NE(trackerContext.lease, nullptr);
  ASSERT_EQ(binding.secretLeases.size(), 1u);
  EXPECT_EQ(binding.secretLeases[0], trackerContext.lease);
  // One reference is the transport's and one is the binding's own, so the lease lives until both
  // have let go.
  EXPECT_EQ(trackerContext.lease->references.load(), 2u);
  EXPECT_EQ(trackerContext.lease->current->bytes.view(), "access-token");
  EXPECT_EQ(binding.adapter->connectors[2]->secretValues.size(), 3u);  // client secret, access, refresh
  // Each transport writes the failure note its server's card reads.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_NE(binding.adapter->bindings[i].note, nullptr) << i;
  EXPECT_EQ(files.note, binding.adapter->bindings[0].note);
  EXPECT_EQ(docs.note, binding.adapter->bindings[1].note);
  EXPECT_EQ(trackerContext.note, binding.adapter->bindings[2].note);

  // Wiping comes after the build has taken what it needs from the resolved secrets. The release
  // that follows works without them.
  wipeResolvedCredentials(summary);
  EXPECT_TRUE(summary.resolved.empty());
  releaseMcpRuntimeBinding(binding);
  EXPECT_FALSE(binding.adapterBuilt);
  EXPECT_TRUE(binding.secretLeases.empty());
}

// Separates two outcomes that both count as success: nothing built, with generation 0 and no
// adapter, and an adapter without servers that carries the registry's generation.
TEST(BuildMcpRuntimeConfig, EmptyAndUnloadedRegistries) {
  Samples samples;
  McpConnectionSummary unloaded = readySummaryOf(3, {samples.stdio("a", "a")});
  // Tag 1 marks a loaded registry. With another tag the ready server in the document is ignored
  // and generation 3 is not reported.
  unloaded.status.tag = 2;
  McpRuntimeBinding none = buildMcpRuntimeConfig(posixStoreIo(), unloaded, kInherited);
  EXPECT_FALSE(none.failed);
  EXPECT_EQ(none.generation, 0u);
  EXPECT_FALSE(none.adapterBuilt);

  McpConnectionSummary noneReady = readySummaryOf(3, {samples.stdio("a", "a")});
  // The registry is loaded but its only server isn't ready. An empty adapter is still built, so
  // that applying it can replace an earlier configuration.
  noneReady.states[0].state = static_cast<std::uint8_t>(McpConnectionStateKind::Unapproved);
  McpRuntimeBinding empty = buildMcpRuntimeConfig(posixStoreIo(), noneReady, kInherited);
  ASSERT_FALSE(empty.failed);
  EXPECT_EQ(empty.generation, 3u);
  ASSERT_TRUE(empty.adapterBuilt);
  EXPECT_TRUE(empty.adapter->serverEntries.empty());
  releaseMcpRuntimeBinding(empty);

  // Generation 0 with no servers builds no adapter at all, unlike generation 3 with no ready
  // server above.
  McpConnectionSummary firstEver = readySummaryOf(0, {});
  EXPECT_FALSE(buildMcpRuntimeConfig(posixStoreIo(), firstEver, kInherited).adapterBuilt);

  // A loaded status without a document builds nothing, whatever the record holds: its server
  // (here one that could not be built) is never looked at.
  McpServerRecord unbuildable = samples.stdio("a", "a");
  unbuildable.transport.command = std::nullopt;
  McpConnectionSummary noDocument = readySummaryOf(3, {unbuildable});
  noDocument.documentPresent = false;
  McpRuntimeBinding nothing = buildMcpRuntimeConfig(posixStoreIo(), noDocument, kInherited);
  EXPECT_FALSE(nothing.failed);
  EXPECT_EQ(nothing.generation, 0u);
  EXPECT_FALSE(nothing.adapterBuilt);
}

// Every case starts from the same usable pair and changes one thing, so a failure points to that
// change. Cases expected to build stand beside the refused ones to mark where a limit lies.
TEST(BuildMcpRuntimeConfig, EachUnusableSettingFailsTheWholeBuild) {
  struct Case {
    const char* name;
    // Receives the sample source as well, because some cases add an OAuth record or need kept
    // text. In the list, index 0 is the stdio server and index 1 the HTTP server until a case
    // inserts or erases one.
    std::function<void(Samples&, McpList<McpServerRecord>&, McpInheritedEnvironment&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as given", [](auto&, auto&, auto&) {}, true},
      {"a declared PATH",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"PATH", OptText("files/token")}}; }, false},
      {"a declared path in lower case",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"path", OptText("files/token")}}; }, false},
      {"no inherited PATH: stdio fails", [](auto&, auto&, auto& e) { e.path.reset(); }, false},
      {"no inherited PATH: HTTP alone builds",
       [](auto&, auto& s, auto& e) {
         // PATH is required only for stdio, so the stdio server is erased as well. What remains is
         // the HTTP server alone, and it builds.
         e.path.reset();
         s.erase(s.begin());
       },
       true},
      {"an empty inherited PATH", [](auto&, auto&, auto& e) { e.path = ""; }, false},
      {"an argument that is a credential",
       [](auto&, auto& s, auto&) { s[0].transport.arguments = {{std::nullopt, OptText("files/token")}}; }, false},
      {"no command", [](auto&, auto& s, auto&) { s[0].transport.command = std::nullopt; }, false},
      {"an environment entry without reference",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"X", std::nullopt}}; }, false},
      {"an unresolved reference",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"X", OptText("nowhere")}}; }, false},
      {"a header value with CR",
       [](auto&, auto& s, auto&) { s[1].transport.headers = {{"X", OptText("cr/header")}}; }, false},
      {"a header value with DEL",
       [](auto&, auto& s, auto&) { s[1].transport.headers = {{"X", OptText("del/header")}}; }, false},
      {"an empty environment value",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"X", OptText("empty/value")}}; }, false},
      {"an environment value with a zero byte",
       [](auto&, auto& s, auto&) { s[0].transport.environment = {{"X", OptText("zero/value")}}; }, false},
      {"an inherited PATH with a zero byte", [](auto&, auto&, auto& e) { e.path = std::string("/bin\0/x", 7); },
       false},
      {"an empty working folder", [](auto&, auto& s, auto&) { s[0].transport.cwd = ""; }, false},
      {"a ready OAuth server, its lease taken, before an unusable one",
       [](Samples& samples, auto& s, auto&) {
         // The insertion moves the stdio server from index 0 to 1, so the next line breaks that
         // one and leaves the OAuth server in front usable. The lease already taken must then be
         // given back.
         s.insert(s.begin(), samples.oauth("t", "t"));
         s[1].transport.command = std::nullopt;
       },
       false},
      {"Automatic", [](auto&, auto& s, auto&) { s[0].negotiation = "Automatic"; }, false},
      {"compat_only", [](auto&, auto& s, auto&) { s[0].negotiation = "compat_only"; }, true},
      {"an unknown transport", [](auto&, auto& s, auto&) { s[0].transport.kind = "websocket"; }, false},
      {"no URL", [](auto&, auto& s, auto&) { s[1].transport.url = std::nullopt; }, false},
      {"oauth without grant",
       [](Samples& samples, auto& s, auto&) {
         s.push_back(samples.oauth("t", "t"));
         s.back().auth.oauth->grant.reset();
       },
       false},
      {"an access token with CR",
       [](Samples& samples, auto& s, auto&) {
         // The grant is pointed at a resolved value with a bad byte, so the refusal comes from the
         // token's content and not from a missing reference.
         s.push_back(samples.oauth("t", "t"));
         s.back().auth.oauth->grant->access_token_ref = "cr/header";
       },
       false},
      {"an access token with DEL",
       [](Samples& samples, auto& s, auto&) {
         s.push_back(samples.oauth("t", "t"));
         s.back().auth.oauth->grant->access_token_ref = "del/header";
       },
       false},
      {"an empty access token",
       [](Samples& samples, auto& s, auto&) {
         s.push_back(samples.oauth("t", "t"));
         s.back().auth.oauth->grant->access_token_ref = "empty/value";
       },
       false},
      {"an access token with a tab",
       [](Samples& samples, auto& s, auto&) {
         // The counterpart of the refused tokens: "a", tab, "b" passes, as a tab does in a header
         // value.
         s.push_back(samples.oauth("t", "t"));
         s.back().auth.oauth->grant->access_token_ref = "tab/value";
       },
       true},
      {"128 headers",
       [](auto&, auto& s, auto&) {
         // The sample already has one header, so 127 copies make 128, exactly
         // kMcpHttpMaxDeclaredHeaders. Repeated header names are no reason to refuse.
         for (int i = 1; i < 128; ++i) s[1].transport.headers.push_back(s[1].transport.headers[0]);
       },
       true},
      {"129 headers",
       [](auto&, auto& s, auto&) {
         // 128 copies on top of the sample's one make 129, one above the limit.
         for (int i = 1; i < 129; ++i) s[1].transport.headers.push_back(s[1].transport.headers[0]);
       },
       false},
      {"two servers with one namespace", [](auto&, auto& s, auto&) { s[1].namespace_ = s[0].namespace_; }, false},
      {"129 command-line entries",
       [](Samples& samples, auto& s, auto&) {
         // Clearing the sample's own arguments first makes the count exactly 129, with the command
         // not included.
         s[0].transport.arguments.clear();
         for (int i = 0; i < 129; ++i) s[0].transport.arguments.push_back({OptText(samples.keep("a")), std::nullopt});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples samples;
    McpList<McpServerRecord> servers{samples.stdio("files", "files"), samples.http("docs", "docs", "docs/header")};
    McpInheritedEnvironment inherited = kInherited;
    c.change(samples, servers, inherited);
    // All the secrets the cases refer to are resolved here, except "nowhere", which is left out on
    // purpose. The value with a zero byte gives its length of 3, since a view made from the bare
    // literal would end at that byte.
    auto summary = readySummaryOf(2, servers,
                             {{"files/token", "tok"},
                              {"docs/header", "h"},
                              {"cr/header", "a\rb"},
                              {"del/header", "a\x7f"},
                              {"empty/value", ""},
                              {"zero/value", std::string_view("a\0b", 3)},
                              {"tab/value", "a\tb"},
                              {"t/access", "acc"},
                              {"t/client", "cli"},
                              {"t/refresh", "ref"}});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, inherited);
    // Compares both ways: a case that should build must not fail, and a refused one must not slip
    // through.
    EXPECT_EQ(!binding.failed, c.ok);
    if (binding.failed) {
      // The error is meaningful only on a failed binding, so it is read only inside this branch.
      // The two checks after it hold the build to leaving neither an adapter nor a lease behind.
      EXPECT_EQ(binding.error, Error::InvalidConfig);
      EXPECT_FALSE(binding.adapterBuilt);
      EXPECT_TRUE(binding.secretLeases.empty());
    }
    // Called for failed bindings too, so the release must cope with one that owns nothing.
    releaseMcpRuntimeBinding(binding);
  }
}

// Only a command given as an absolute path puts its folder in front of the inherited PATH.
TEST(BuildMcpRuntimeConfig, AnAbsoluteCommandsFolderLeadsTheChildsPath) {
  struct Case {
    std::string_view command;
    std::string_view path;
  };
  // For "/x" the folder is the root itself, giving "/:/usr/bin:/bin" and not an empty first entry.
  // "tools/srv" and "./srv" contain a slash but are relative, so they add nothing.
  for (const Case c : {Case{"/opt/srv/bin/x", "/opt/srv/bin:/usr/bin:/bin"}, Case{"/x", "/:/usr/bin:/bin"},
                       Case{"srv", "/usr/bin:/bin"}, Case{"tools/srv", "/usr/bin:/bin"},
                       Case{"./srv", "/usr/bin:/bin"}}) {
    SCOPED_TRACE(c.command);
    Samples samples;
    McpServerRecord stdio = samples.stdio("files", "files");
    stdio.transport.command = c.command;
    auto summary = readySummaryOf(1, {stdio});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited);
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    EXPECT_EQ(pathOf(stdioOf(binding, 0)), c.path);
    // The command is passed on as written; a bare "srv" is not replaced by a path found through
    // PATH.
    EXPECT_EQ(stdioOf(binding, 0).argv.front(), c.command);
    releaseMcpRuntimeBinding(binding);
  }
}

// Secret values are told apart by their bytes, not by their references: "docs/a" and "docs/b" both
// resolve to "same" and give one value to hide. Both headers are still sent, as only the list of
// secrets is reduced.
TEST(BuildMcpRuntimeConfig, TwoHeadersOfOneSecretListItOnce) {
  Samples samples;
  McpServerRecord http = samples.http("docs", "docs", "docs/a");
  http.transport.headers.push_back({"X-Other", OptText("docs/b")});
  auto summary = readySummaryOf(1, {http}, {{"docs/a", "same"}, {"docs/b", "same"}});
  McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited);
  ASSERT_FALSE(binding.failed);
  EXPECT_EQ(binding.adapter->connectors[0]->secretValues.size(), 1u);
  EXPECT_EQ(httpOf(binding, 0).headers.size(), 2u);
  releaseMcpRuntimeBinding(binding);
}

// The text carries its length and is not read as zero-terminated. The view borrows the bytes, so
// it must be used while their owner, here the adapter, is alive.
std::string_view textOf(const AbiText& text) {
  return {reinterpret_cast<const char*>(text.bytes), static_cast<std::size_t>(text.length)};
}

// Compares what the engine is given with the record it came from, for both transports and for the
// three negotiation settings.
TEST(BuildMcpRuntimeConfig, EachEntryCarriesItsServersSettingsToDuvadAvaz) {
  struct Case {
    std::string_view negotiation;
    std::uint32_t word;  // DuvadAvaz's: the negotiation's number plus one
  };
  for (const Case c : {Case{"automatic", 1}, Case{"modern_only", 2}, Case{"compat_only", 3}}) {
    SCOPED_TRACE(c.negotiation);
    Samples samples;
    McpServerRecord stdio = samples.stdio("files", "files");
    stdio.negotiation = c.negotiation;
    // A value of its own, so that the literal check after the loop shows the setting arriving and
    // not a default.
    stdio.timeout_ms = 4321;
    McpServerRecord http = samples.http("docs", "docs", "docs/header");
    http.negotiation = c.negotiation;
    auto summary = readySummaryOf(2, {stdio, http}, {{"docs/header", "h"}});
    McpRuntimeBinding binding = buildMcpRuntimeConfig(posixStoreIo(), summary, kInherited);
    ASSERT_FALSE(binding.failed) << errorName(binding.error);
    ASSERT_EQ(binding.adapter->serverEntries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // One index serves both lists only because both servers are ready; a skipped server would
      // shift the adapter's entries against the document's.
      const McpServerRecord& server = summary.document.servers[i];
      const McpServerEntryV1& entry = binding.adapter->serverEntries[i];
      EXPECT_EQ(entry.negotiation, c.word);
      // The engine's numbers for the transports: 1 for stdio, 2 for streamable HTTP.
      EXPECT_EQ(entry.transport, i == 0 ? 1u : 2u);
      EXPECT_EQ(textOf(entry.name_space), server.namespace_);
      EXPECT_EQ(textOf(entry.client_name), "Orvane");
      EXPECT_EQ(textOf(entry.client_version), "0.2.4");
      EXPECT_EQ(entry.request_timeout_ms, server.timeout_ms);
      // Computed again from the record, so the entry must carry this very fingerprint. The
      // comparison covers the 32 bytes of a SHA-256 digest.
      const Digest digest = mcpRuntimeDescriptorFingerprint(server);
      EXPECT_EQ(std::memcmp(entry.connection_fingerprint, digest.data(), 32), 0);
      EXPECT_EQ(binding.adapter->bindings[i].serverId, server.id);
      EXPECT_EQ(std::vector<std::string>(binding.adapter->bindings[i].allowedTools.begin(),
                                         binding.adapter->bindings[i].allowedTools.end()),
                std::vector<std::string>(server.tools.begin(), server.tools.end()));
    }
    EXPECT_EQ(binding.adapter->serverEntries[0].request_timeout_ms, 4321u);
    releaseMcpRuntimeBinding(binding);
  }
}

// The fingerprint decides whether the engine takes a new connector. Settings that shape the
// connection must therefore change it, while a new token revision or another choice of tools must
// not.
TEST(McpRuntimeDescriptorFingerprint, FollowsTransportFieldsOnly) {
  Samples samples;
  // An OAuth record, because the registration, consent and grant cases write through its OAuth
  // settings.
  const McpServerRecord base = samples.oauth("t", "t");
  const Digest digest = mcpRuntimeDescriptorFingerprint(base);
  struct Case {
    const char* name;
    std::function<void(McpServerRecord&)> change;
    bool changes;
  };
  // The first five cases must leave the digest as it is and the others must each change it. Fields
  // are digested as given without checking that they fit together: "kind" turns to stdio while the
  // URL stays.
  const Case cases[] = {
      {"display name", [](auto& s) { s.display_name = "Other"; }, false},
      {"enabled", [](auto& s) { s.enabled = false; }, false},
      {"grant", [](auto& s) { s.auth.oauth->grant->token_revision = 99; }, false},
      {"tools", [](auto& s) { s.tools = {"x"}; }, false},
      {"status", [](auto& s) { s.auth.oauth->status = kOAuthReauthRequired; }, false},
      {"url", [](auto& s) { s.transport.url = "https://other.example.com/mcp"; }, true},
      {"headers", [](auto& s) { s.transport.headers = {{"X", OptText("r")}}; }, true},
      {"command", [](auto& s) { s.transport.command = "/bin/x"; }, true},
      {"arguments", [](auto& s) { s.transport.arguments = {{OptText("a"), std::nullopt}}; }, true},
      {"cwd", [](auto& s) { s.transport.cwd = "/x"; }, true},
      {"environment", [](auto& s) { s.transport.environment = {{"A", OptText("r")}}; }, true},
      {"kind", [](auto& s) { s.transport.kind = "stdio"; }, true},
      {"namespace", [](auto& s) { s.namespace_ = "other"; }, true},
      {"time-out", [](auto& s) { s.timeout_ms = 1; }, true},
      {"negotiation", [](auto& s) { s.negotiation = "compat_only"; }, true},
      {"registration kind", [](auto& s) { s.auth.oauth->registration.kind = "dynamic_registration"; }, true},
      {"client id", [](auto& s) { s.auth.oauth->registration.client_id = "client-2"; }, true},
      {"consent epoch", [](auto& s) { s.auth.oauth->consent->epoch = 2; }, true},
      {"consent fingerprint",
       [](auto& s) {
         // Static, so that the characters outlive the lambda: the digest of the changed record is
         // computed only after it has returned.
         static const std::string kOther(64, 'e');
         s.auth.oauth->consent->fingerprint = kOther;
       },
       true},
      {"authentication kind", [](auto& s) { s.auth.kind = "other"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the base each time, so that changes don't add up and hide a field that has
    // no effect.
    McpServerRecord changed = base;
    c.change(changed);
    EXPECT_EQ(mcpRuntimeDescriptorFingerprint(changed) != digest, c.changes);
  }
}

// Eight bytes, lowest first, whatever the machine's own byte order. 20000 is 0x4E20, so it becomes
// 20 4E and six zero bytes.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}
// The length in front keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a"
// then "bc", though the joined text is the same.
std::string framed(std::string_view t) { return le64(t.size()) + std::string(t); }
// An optional field that has a value is led by a byte 1. An empty text is thus 01 and eight zero
// bytes, distinct from an absent one.
std::string present(std::string_view t) { return "\x01" + framed(t); }
// Built from a count and a character, as the literal "\0" would give an empty string and the
// marker byte would be lost.
const std::string kAbsent(1, '\0');

// The descriptor digest is SHA-256 over its tag and the server's fields in their fixed order, each
// framed: a server with every field filled digests as the stream written out by hand, and one
// without consent, or without OAuth settings, as that stream cut where those fields begin.
TEST(McpRuntimeDescriptorFingerprint, FeedsTheServersFieldsInTheirOrder) {
  Samples samples;
  // Fills the stdio fields on an HTTP server as well, since the digest takes them whatever the
  // transport kind.
  McpServerRecord server = samples.oauth("t", "tracker");
  server.transport.command = "/usr/bin/srv";
  // One argument is a literal and the other a reference. Both halves are always in the stream, so
  // these give present then absent, and absent then present.
  server.transport.arguments = {{OptText("--port"), std::nullopt}, {std::nullopt, OptText("t/arg")}};
  server.transport.cwd = "/srv";
  server.transport.environment = {{"TOKEN", OptText("t/env")}, {"EMPTY", std::nullopt}};
  server.transport.headers = {{"X-Key", OptText("t/header")}};
  // Everything up to the authentication kind is the same in the three expectations, so only that
  // kind is a parameter. Each list starts with its number of entries, which keeps the end of one
  // list from being read as the start of the next field.
  const auto connection = [](std::string_view authKind) {
    return framed("orvane.mcp.runtime-descriptor/v1") + framed("tracker") + framed("automatic") + le64(20000) +
           framed("streamable_http") + present("/usr/bin/srv") +
           (le64(2) + present("--port") + kAbsent + kAbsent + present("t/arg")) + present("/srv") +
           (le64(2) + framed("TOKEN") + present("t/env") + framed("EMPTY") + kAbsent) +
           present("https://tracker.example.com/mcp") + (le64(1) + framed("X-Key") + present("t/header")) +
           framed(authKind);
  };
  const McpOAuthState& oauth = *server.auth.oauth;
  const std::string registration = framed("pre_registered") + present("client-1");
  // The epoch as eight bytes, then the fingerprint framed; neither has a presence byte.
  const std::string consent = le64(1) + framed(oauth.consent->fingerprint);
  EXPECT_EQ(mcpRuntimeDescriptorFingerprint(server),
            platform::crypto::sha256(connection("oauth") + registration + consent));

  // Missing consent adds no absent marker, unlike the optional transport fields: the stream just
  // ends after the registration.
  server.auth.oauth->consent.reset();
  EXPECT_EQ(mcpRuntimeDescriptorFingerprint(server), platform::crypto::sha256(connection("oauth") + registration));

  server.auth.oauth.reset();
  // The kind is digested on its own, apart from the OAuth settings, so removing those alone would
  // still leave "oauth" as the stream's last field.
  server.auth.kind = "none";
  EXPECT_EQ(mcpRuntimeDescriptorFingerprint(server), platform::crypto::sha256(connection("none")));
}

}  // namespace
}  // namespace app::mcp
