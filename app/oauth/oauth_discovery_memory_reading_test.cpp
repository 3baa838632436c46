// Discovery at the edges of its fixed room: lists of exactly as many entries as the records
// hold and URLs that fill their 4,096 bytes exactly are read whole, one more is refused; a
// discovery stopped by its cancel word, its deadline or a refused request stops at the step it
// came in, tries nothing after it, and gives its block back.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_discovery.h"
#include "tests/support/http_server.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/watched_memory.h"

namespace app::oauth {
namespace {

using testing_support::RecordedRequest;
using testing_support::ScriptedResponse;
using testing_support::WatchedMemory;

constexpr std::uint64_t kSecond = 1'000'000'000;


ScriptedResponse json(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// An HTTPS origin on 127.0.0.1 answering through `handler` (404 when it has none), noting each
// target before it answers; the exchange context's memory is counted.
struct Origin {
  WatchedMemory memory;
  std::atomic<std::uint32_t> cancel{0};
  std::mutex lock;
  std::vector<std::string> seen;
  std::function<ScriptedResponse(const std::string& target)> handler;
  testing_support::TlsHttpServer tls;  // last: it stops before the members its thread uses

  Origin() {
    tls.server.setHandler([this](const RecordedRequest& r) {
      {
        std::lock_guard guard(lock);
        seen.push_back(r.target);
      }
      return handler ? handler(r.target) : ScriptedResponse{.status = 404, .body = "{}"};
    });
  }
  std::string url(const std::string& path) const { return tls.server.url(path); }
  OAuthExchangeContext context(std::uint64_t deadlineNs = 0) {
    return {deadlineNs != 0 ? deadlineNs : monotonicNowNs() + 30 * kSecond, &cancel, &tls.config, &memory};
  }
  std::vector<std::string> targets() {
    std::lock_guard guard(lock);
    return seen;
  }
  bool reached(const std::string& target) {
    const auto all = targets();
    return std::find(all.begin(), all.end(), target) != all.end();
  }
  void forget() {
    std::lock_guard guard(lock);
    seen.clear();
  }
};

std::string quotedList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ",\"" : "\"") + texts[i] + "\"";
  return out + "]";
}

std::string authorizationServerDocument(const std::string& issuer, const std::string& extra = "") {
  return "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer + "/authorize\",\"token_endpoint\":\"" +
         issuer + "/token\",\"response_types_supported\":[\"code\"],\"code_challenge_methods_supported\":[\"S256\"]" +
         extra + "}";
}

std::vector<std::string> texts(const std::pmr::vector<std::pmr::string>& list) {
  return {list.begin(), list.end()};
}

std::vector<std::string> scopeTokens(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("s" + std::to_string(1000 + i));
  return out;
}

TEST(OAuthDiscoveryMemoryReading, ListsAsLongAsTheRecordsHoldAreReadWhole) {
  Origin o;
  const OAuthExchangeContext context = o.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  const std::string resource = o.url("/mcp");
  std::vector<std::string> servers;
  for (int i = 0; i < 8; ++i) servers.push_back(o.url("/as" + std::to_string(i)));
  const std::vector<std::string> scopes = scopeTokens(128);
  std::vector<std::string> reversed(scopes.rbegin(), scopes.rend());
  const std::string issuer = o.url("");
  o.handler = [&](const std::string& target) {
    if (target == "/meta") {
      return json("{\"resource\":\"" + resource + "\",\"authorization_servers\":" + quotedList(servers) +
                  ",\"scopes_supported\":" + quotedList(reversed) + "}");
    }
    if (target == "/.well-known/oauth-authorization-server") {
      return json(authorizationServerDocument(
          issuer, ",\"scopes_supported\":" + quotedList(reversed) +
                      ",\"token_endpoint_auth_methods_supported\":[\"x\",\"client_secret_post\",\"none\",\"none\","
                      "\"client_secret_basic\",\"client_secret_post\",\"y\"]"));
    }
    return ScriptedResponse{.status = 404, .body = "{}"};
  };
  auto r = fetchProtectedResourceMetadata(x, resource, o.url("/meta"), std::nullopt);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(texts(r->authorizationServers), servers);
  EXPECT_EQ(texts(r->scopesSupported), scopes);
  auto m = discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(issuer)}, issuer);
  ASSERT_TRUE(m.has_value()) << errorName(m.error());
  EXPECT_EQ(texts(m->scopesSupported), scopes);
  EXPECT_THAT(std::vector<TokenEndpointAuthMethod>(m->tokenAuthMethods.begin(), m->tokenAuthMethods.end()),
              testing::ElementsAre(TokenEndpointAuthMethod::client_secret_post, TokenEndpointAuthMethod::none,
                                   TokenEndpointAuthMethod::client_secret_basic));
  EXPECT_EQ(o.memory.liveBlocks(), 0u);
}

// Lists read where they lie in the document still refuse the document for an entry that is
// not a string, in every list of either kind.
TEST(OAuthDiscoveryMemoryReading, AListEntryThatIsNotAStringRefusesTheDocument) {
  Origin o;
  const OAuthExchangeContext context = o.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  const std::string resource = o.url("/mcp");
  const std::string issuer = o.url("");
  std::string document;
  o.handler = [&](const std::string& target) {
    return target == "/meta" || target.starts_with("/.well-known/") ? json(document)
                                                                     : ScriptedResponse{.status = 404, .body = "{}"};
  };
  const std::string server = "\"" + issuer + "\"";
  for (const std::string& lists : {"\"authorization_servers\":[" + server + ",1]",
                                   "\"authorization_servers\":[" + server + "],\"scopes_supported\":[\"a\",null]"}) {
    SCOPED_TRACE(lists);
    document = "{\"resource\":\"" + resource + "\"," + lists + "}";
    auto r = fetchProtectedResourceMetadata(x, resource, o.url("/meta"), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidMetadata);
  }
  // Each list holds what the discovery needs of it, and one entry more that is not a string.
  const std::string withEntry[][2] = {
      {"scopes_supported", "[\"a\",true]"},
      {"response_types_supported", "[\"code\",{}]"},
      {"grant_types_supported", "[\"authorization_code\",1]"},
      {"code_challenge_methods_supported", "[\"S256\",[]]"},
      {"token_endpoint_auth_methods_supported", "[\"none\",2]"},
  };
  for (const auto& [member, list] : withEntry) {
    SCOPED_TRACE(member);
    document = "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer +
               "/authorize\",\"token_endpoint\":\"" + issuer + "/token\",\"" + member + "\":" + list;
    if (member != "response_types_supported") document += ",\"response_types_supported\":[\"code\"]";
    if (member != "code_challenge_methods_supported") document += ",\"code_challenge_methods_supported\":[\"S256\"]";
    document += "}";
    auto m = discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(issuer)}, issuer);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), Error::InvalidMetadata);
  }
  EXPECT_EQ(o.memory.liveBlocks(), 0u);
}

// A path that makes `prefix` + path exactly `total` bytes long.
std::string pathOfLength(std::size_t total, std::size_t prefix) {
  std::string path = "/";
  path.append(total - prefix - 1, 'p');
  return path;
}

TEST(OAuthDiscoveryMemoryReading, UrlsThatFillTheirBufferAreUsedAndOneByteMoreIsAnInvalidEndpoint) {
  constexpr std::string_view kResourceSuffix = "/.well-known/oauth-protected-resource";
  constexpr std::string_view kServerSuffix = "/.well-known/oauth-authorization-server";
  {
    const std::string origin = "https://a.example";
    const std::string exact = origin + pathOfLength(kDiscoveryUrlBytes - kResourceSuffix.size(), origin.size());
    std::array<char, kDiscoveryUrlBytes> buffer;
    auto built = buildProtectedResourceMetadataUrl(exact, true, buffer);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->size(), kDiscoveryUrlBytes);
    EXPECT_EQ(*built, origin + std::string(kResourceSuffix) + exact.substr(origin.size()));
    EXPECT_EQ(buildProtectedResourceMetadataUrl(exact, true).value(), *built);
    EXPECT_EQ(buildProtectedResourceMetadataUrl(exact + "p", true, buffer).error(), Error::InvalidEndpoint);
    EXPECT_EQ(buildProtectedResourceMetadataUrl(exact + "p", true).error(), Error::InvalidEndpoint);
    EXPECT_EQ(buildProtectedResourceMetadataUrl(exact + "p", false, buffer).value(), origin + std::string(kResourceSuffix));
  }
  Origin o;
  const OAuthExchangeContext context = o.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  const std::string origin = o.url("");
  {
    // The path form of the resource's metadata at exactly 4,096 bytes is asked for.
    const std::string server = origin + pathOfLength(kDiscoveryUrlBytes - kResourceSuffix.size(), origin.size());
    EXPECT_EQ(discoverProtectedResource(x, server).error(), Error::InvalidMetadata);
    const auto targets = o.targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[1].size() + origin.size(), kDiscoveryUrlBytes);
    o.forget();
    EXPECT_EQ(discoverProtectedResource(x, server + "p").error(), Error::InvalidEndpoint);
    EXPECT_EQ(o.targets().size(), 1u);  // the probe only
  }
  {
    // The longest candidate of an issuer with a path is its first.
    o.forget();
    const std::string issuer = origin + pathOfLength(kDiscoveryUrlBytes - kServerSuffix.size(), origin.size());
    auto m = discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(issuer)}, issuer);
    EXPECT_EQ(m.error(), Error::InvalidMetadata);
    const auto targets = o.targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].size() + origin.size(), kDiscoveryUrlBytes);
    o.forget();
    const std::string longer = issuer + "p";
    EXPECT_EQ(discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(longer)}, longer).error(),
              Error::InvalidEndpoint);
    EXPECT_TRUE(o.targets().empty());
  }
  EXPECT_EQ(o.memory.liveBlocks(), 0u);
}

// The URLs a discovery on this thread hands its exchanger, sent or not: past the deadline or
// with the cancel word set an exchange sends nothing, so the server alone cannot tell whether
// the discovery went on to ask for more.
// While an exchange runs, gInExchange is set; the server's handler reads it to hold an answer
// until the exchange has ended without it.
thread_local std::vector<std::string>* tAsked = nullptr;
std::atomic<bool> gInExchange{false};
OAuthExchangeResult askedExchange(const OAuthExchangeContext& context, const OAuthExchangeRequest& request,
                                  std::span<char> body, std::span<char> header) {
  if (tAsked != nullptr) tAsked->emplace_back(request.url);
  gInExchange.store(true);
  OAuthExchangeResult result = runGuardedOAuthExchange(context, request, body, header);
  gInExchange.store(false);
  return result;
}

// The cancel word raised, or the deadline passed, while one request of a discovery is answered:
// the discovery answers Cancelled or DeadlineExceeded, asks for nothing after that request, not
// even of its exchanger, and gives its block back. Before the first request, nothing is asked
// for at all.
TEST(OAuthDiscoveryMemoryReading, CancellationAndTheDeadlineStopTheStepTheyComeIn) {
  enum class Stop { Cancel, Deadline };
  const struct {
    const char* name;
    Stop stop;
    std::string during;  // "" before anything is sent
    bool resource;       // a protected-resource discovery, else an authorization-server one
    std::string next;    // what must not be asked for after it
  } cases[] = {
      {"cancelled before the probe", Stop::Cancel, "", true, "/mcp"},
      {"past the deadline before the probe", Stop::Deadline, "", true, "/mcp"},
      {"cancelled during the probe", Stop::Cancel, "/mcp", true, "/.well-known/oauth-protected-resource/mcp"},
      {"deadline during the probe", Stop::Deadline, "/mcp", true, "/.well-known/oauth-protected-resource/mcp"},
      {"cancelled during the path form", Stop::Cancel, "/.well-known/oauth-protected-resource/mcp", true,
       "/.well-known/oauth-protected-resource"},
      {"deadline during the path form", Stop::Deadline, "/.well-known/oauth-protected-resource/mcp", true,
       "/.well-known/oauth-protected-resource"},
      {"cancelled before the first candidate", Stop::Cancel, "", false, "/.well-known/oauth-authorization-server"},
      {"cancelled during the first candidate", Stop::Cancel, "/.well-known/oauth-authorization-server", false,
       "/.well-known/openid-configuration"},
      {"deadline during the first candidate", Stop::Deadline, "/.well-known/oauth-authorization-server", false,
       "/.well-known/openid-configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin o;
    // Far enough ahead for the requests before the one that waits for it.
    const std::uint64_t deadline = c.during.empty() && c.stop == Stop::Deadline ? monotonicNowNs() - 1
                                   : c.stop == Stop::Deadline                   ? monotonicNowNs() + 3 * kSecond
                                                                                : 0;
    const OAuthExchangeContext context = o.context(deadline);
    std::vector<std::string> asked;
    tAsked = &asked;
    const OAuthExchanger x{&context, &askedExchange};
    if (c.during.empty() && c.stop == Stop::Cancel) o.cancel.store(1);
    o.handler = [&o, &c, deadline](const std::string& target) {
      if (target == c.during) {
        if (c.stop == Stop::Cancel) {
          raiseOAuthCancelWord(o.cancel);
        } else {
          // No answer before the exchange has ended: an answer sent just after the deadline
          // could reach a loaded machine's exchange before its guard cuts it, and then the
          // request would be answered, not past its deadline. (The bound only keeps a broken
          // guard from hanging the test.)
          while (gInExchange.load() && monotonicNowNs() <= deadline + 60 * kSecond)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return json("{}");
      }
      return ScriptedResponse{.status = 404, .body = "{}"};
    };
    const Error expected = c.stop == Stop::Cancel ? Error::Cancelled : Error::DeadlineExceeded;
    if (c.resource) {
      auto r = discoverProtectedResource(x, o.url("/mcp"));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), expected) << errorName(r.error());
    } else {
      const std::string issuer = o.url("");
      auto m = discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(issuer)}, issuer);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), expected) << errorName(m.error());
    }
    EXPECT_FALSE(o.reached(c.next));
    tAsked = nullptr;
    // The request the stop came in (before anything is sent: the first) is the last one asked.
    const std::string stoppedIn = o.url(c.during.empty() ? c.next : c.during);
    EXPECT_EQ(asked.empty() ? std::string() : asked.back(), stoppedIn);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), stoppedIn), 1);
    EXPECT_EQ(o.memory.liveBlocks(), 0u);
  }
}

// Each block of the context's memory refused in turn over a discovery whose probe names only a
// scope, whose path form answers 404 and whose root form answers the document, and over an
// authorization server found at its second candidate: a request refused before it was sent
// stops the discovery with OutOfMemory, and nothing after it is asked for.
TEST(OAuthDiscoveryMemoryReading, ARequestRefusedBeforeItIsSentStopsTheDiscovery) {
  Origin o;
  const OAuthExchangeContext context = o.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  const std::string pathForm = "/.well-known/oauth-protected-resource/mcp";
  const std::string rootForm = "/.well-known/oauth-protected-resource";
  const std::string first = "/.well-known/oauth-authorization-server";
  const std::string second = "/.well-known/openid-configuration";
  const std::string issuer = o.url("");
  o.handler = [&](const std::string& target) {
    if (target == "/mcp") {
      return ScriptedResponse{.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"b a\""}}};
    }
    if (target == rootForm) {
      return json("{\"resource\":\"" + o.url("/mcp") + "\",\"authorization_servers\":[\"" + issuer + "\"]}");
    }
    if (target == second) return json(authorizationServerDocument(issuer));
    return ScriptedResponse{.status = 404, .body = "{}"};
  };
  int stoppedAtPathForm = 0, stoppedAtFirst = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10'000);
    SCOPED_TRACE("block " + std::to_string(n));
    o.forget();
    o.memory.refuseAt(n);
    auto r = discoverProtectedResource(x, o.url("/mcp"));
    const bool refusedInResource = o.memory.refused();
    const auto resourceTargets = o.targets();
    o.forget();
    auto m = discoverAuthorizationServer(x, std::vector<std::pmr::string>{std::pmr::string(issuer)}, issuer);
    EXPECT_EQ(o.memory.liveBlocks(), 0u);
    if (!o.memory.refused()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(m.has_value());
      break;
    }
    const auto has = [](const std::vector<std::string>& all, const std::string& t) {
      return std::find(all.begin(), all.end(), t) != all.end();
    };
    if (refusedInResource) {
      if (has(resourceTargets, "/mcp") && !has(resourceTargets, pathForm)) {
        ++stoppedAtPathForm;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        EXPECT_FALSE(has(resourceTargets, rootForm));
      }
    } else if (!o.reached(first)) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), Error::OutOfMemory);
      ++stoppedAtFirst;
      EXPECT_FALSE(o.reached(second));
    }
  }
  EXPECT_GE(stoppedAtPathForm, 1);
  EXPECT_GE(stoppedAtFirst, 2);  // the discovery's own block and the first candidate's request
}

}  // namespace
}  // namespace app::oauth
