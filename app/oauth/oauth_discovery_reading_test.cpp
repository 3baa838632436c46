// The protected-resource metadata document is read in the exchange context's memory: its copy
// of the body and its node room are blocks of that memory, and either refused stops the
// discovery with OutOfMemory, the root form of the well-known URL never asked after the path
// form's document could not be read.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::string_view kPathForm = "/.well-known/oauth-protected-resource/mcp-";
constexpr std::string_view kRootForm = "/.well-known/oauth-protected-resource";

// A resource at "/mcp-<tag>" whose probe names only a scope; its metadata answers at the path
// form and at the root form alike.
struct Resource {
  testing_support::TlsHttpServer tls;
  testing_support::WatchedMemory memory;
  std::atomic<std::uint32_t> cancel{0};
  std::mutex lock;
  std::vector<std::string> targets;

  Resource() {
    tls.server.setHandler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string url(const std::string& path) const { return tls.server.url(path); }
  OAuthExchangeContext context() { return {monotonicNowNs() + 30 * kSecond, &cancel, &tls.config, &memory}; }
  std::string metadata(const std::string& tag) const {
    return R"({"resource":")" + url("/mcp-" + tag) + R"(","authorization_servers":[")" + url("/as") +
           R"("],"scopes_supported":["files:read"]})";
  }

  ScriptedResponse answer(const RecordedRequest& r) {
    {
      std::lock_guard guard(lock);
      targets.push_back(r.target);
    }
    const std::string& t = r.target;
    if (t.starts_with("/mcp-")) {
      return {.status = 401, .headers = {{"WWW-Authenticate", "Bearer scope=\"files:read\""}}};
    }
    const auto json = [](std::string body) {
      return ScriptedResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
    };
    if (t.starts_with(kPathForm)) return json(metadata(t.substr(kPathForm.size())));
    if (t == kRootForm) return json(metadata("root"));
    return {.status = 404};
  }
  std::size_t asked(std::string_view target) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), target));
  }
};

TEST(OAuthDiscoveryReading, AResourceDocumentIsReadInTheContextsMemory) {
  Resource s;
  const OAuthExchangeContext context = s.context();
  const OAuthExchanger x = guardedOAuthExchanger(context);
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
    SCOPED_TRACE("block " + std::to_string(n));
    const std::string tag = std::to_string(n);
    const std::size_t body = s.metadata(tag).size();
    // The document's copy of the text (with simdjson's padding) and its room for nodes.
    const std::size_t copyBytes = body + 64, nodeBytes = (body / 2 + 1) * 16;
    const std::size_t rootAsked = s.asked(kRootForm);
    s.memory.refuseAt(n);
    auto resource = discoverProtectedResource(x, s.url("/mcp-" + tag));
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    if (s.memory.refused() == 0) {
      ASSERT_TRUE(resource.has_value()) << errorName(resource.error());
      EXPECT_EQ(std::string_view(resource->resource), s.url("/mcp-" + tag));
      EXPECT_EQ(s.asked(kRootForm), rootAsked);
      break;
    }
    const std::size_t bytes = s.memory.refusedBytes();
    if (bytes != copyBytes && bytes != nodeBytes) continue;
    ASSERT_FALSE(resource.has_value());
    EXPECT_EQ(resource.error(), Error::OutOfMemory);
    EXPECT_EQ(s.asked(std::string(kPathForm) + tag), 1u);
    EXPECT_EQ(s.asked(kRootForm), rootAsked) << "the root form was asked after a refused document";
  }
  // The document's two blocks refused by their size (how many blocks come before them varies by
  // one from run to run, so a refusal by number may miss one): OutOfMemory, the root form not
  // asked.
  for (const std::string tag : {"copy", "nodes"}) {
    SCOPED_TRACE(tag);
    const std::size_t body = s.metadata(tag).size();
    const std::size_t size = tag == "copy" ? body + 64 : (body / 2 + 1) * 16;
    const std::size_t rootAsked = s.asked(kRootForm);
    s.memory.refuseFirstOfSize(size, size);
    auto resource = discoverProtectedResource(x, s.url("/mcp-" + tag));
    ASSERT_EQ(s.memory.refused(), 1u);
    ASSERT_FALSE(resource.has_value());
    EXPECT_EQ(resource.error(), Error::OutOfMemory);
    EXPECT_EQ(s.memory.liveBlocks(), 0u);
    EXPECT_EQ(s.asked(std::string(kPathForm) + tag), 1u);
    EXPECT_EQ(s.asked(kRootForm), rootAsked) << "the root form was asked after a refused document";
  }
  s.memory.refuseAt(-1);
}

}  // namespace
}  // namespace app::oauth
