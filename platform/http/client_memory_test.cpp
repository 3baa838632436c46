// A request given memory of its caller's: its record, its state, the response head and the body
// kept over between reads are that memory's blocks while it lives, none is left once it is
// destroyed, a header line that carried a secret goes back zeroed, and a refused block is
// OutOfMemory from open() only while nothing was sent, else the failure of its step.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"
#include "tests/support/tls_http_server.h"
#include "tests/support/watched_memory.h"

namespace platform::http {
namespace {

using testing_support::ErrorIs;
using testing_support::RecordedRequest;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using testing_support::TlsHttpServer;
using testing_support::WatchedMemory;

constexpr std::string_view kSecret = "Bearer 9f3c-secret-token-value";

std::string bodyOf(std::size_t size) {
  std::string s(size, 'x');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

ScriptedResponse answer() {
  return {.status = 200,
          .headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"X-Long-Header-Name-Here", "a value far longer than any short string keeps inline"}},
          .body = bodyOf(20'000),
          .pieceSize = 5'000};
}

// Reads the body through a small buffer, so that curl's chunks are kept over between reads.
std::expected<std::string, Error> readAll(Request& request) {
  std::string out;
  char buffer[113];
  for (;;) {
    auto n = request.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(HttpClientMemory, ARequestKeepsItsStateInTheMemoryItIsGivenAndGivesItAllBack) {
  HttpServer server;
  server.enqueue(answer());
  WatchedMemory memory;
  WatchedMemory clientMemory;
  memory.watch(std::string(kSecret));
  {
    auto client = Client::create({}, &clientMemory);
    ASSERT_THAT(client, IsOk());
    EXPECT_GT(clientMemory.liveBlocks(), 0u);
    auto url = parseUrl(server.url("/memory/path/that/is/long?and=a-query"), &memory);
    ASSERT_THAT(url, IsOk());
    EXPECT_TRUE(memory.owns(url->text.data(), url->text.size()));
    EXPECT_TRUE(memory.owns(url->path.data(), url->path.size()));
    const HeaderView views[] = {{"Authorization", kSecret}, {"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string form = "grant_type=refresh_token&refresh_token=r";
    {
      RequestOptions options{.method = Method::Post, .url = std::move(*url), .headerViews = views, .memory = &memory};
      options.bodyLength = form.size();
      url = std::unexpected(Error::Unexpected);
      auto request = client->open(options);
      ASSERT_THAT(request, IsOk());
      EXPECT_TRUE(memory.owns(request->get(), sizeof(Request)));
      ASSERT_THAT((*request)->sendBody(form), IsOk());
      auto head = (*request)->receiveHead();
      ASSERT_THAT(head, IsOk());
      EXPECT_TRUE(memory.owns((*head)->raw.data(), (*head)->raw.size()));
      EXPECT_TRUE(memory.owns((*head)->headers.data(), sizeof(ResponseHeader) * (*head)->headers.size()));
      for (const ResponseHeader& h : (*head)->headers) {
        SCOPED_TRACE(std::string(h.name));
        EXPECT_TRUE(memory.owns(h.name.data(), h.name.size()));
        EXPECT_TRUE(memory.owns(h.value.data(), h.value.size()));
      }
      EXPECT_THAT((*head)->find("x-long-header-name-here"),
                  testing::Optional(testing::Eq("a value far longer than any short string keeps inline")));
      auto body = readAll(**request);
      ASSERT_THAT(body, IsOk());
      EXPECT_EQ(*body, bodyOf(20'000));
    }
    // The options (the URL's texts) and the request are gone: so is every block.
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
  EXPECT_EQ(clientMemory.liveBlocks(), 0u);
  // The Authorization line was written in the request's memory and zeroed before it went back.
  EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  EXPECT_GE(memory.givenBackZeroedOfAtLeast(std::string_view("Authorization: ").size() + kSecret.size()), 1u);
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_THAT(server.requests()[0].header("authorization"), testing::Optional(testing::Eq(kSecret)));
}

// Every block the request takes refused in turn: a refusal in open() is OutOfMemory and nothing
// reached the server; one while the answer is taken fails that step with OutOfMemory; no round
// leaves a block behind or a secret unwiped, and the last round, refused nowhere, reads the body.
TEST(HttpClientMemory, EachRefusedBlockIsOutOfMemoryBeforeSendingOrTheFailureOfItsStep) {
  HttpServer server;
  server.setHandler([](const RecordedRequest&) { return answer(); });
  auto client = Client::create({});
  ASSERT_THAT(client, IsOk());
  std::vector<long> inOpen, later;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    WatchedMemory memory;
    memory.watch(std::string(kSecret));
    const std::string target = "/round/" + std::to_string(n);
    auto url = parseUrl(server.url(target), &memory);
    ASSERT_THAT(url, IsOk());
    const HeaderView views[] = {{"Authorization", kSecret}, {"Accept", "application/json"}};
    std::expected<std::string, Error> outcome = std::unexpected(Error::Unexpected);
    bool openRefused = false;
    {
      RequestOptions options{.url = std::move(*url), .headerViews = views, .memory = &memory};
      url = std::unexpected(Error::Unexpected);
      memory.refuseAt(n);
      auto request = client->open(options);
      if (!request) {
        ASSERT_THAT(request, ErrorIs(Error::OutOfMemory));
        openRefused = true;
      } else {
        auto head = (*request)->receiveHead();
        outcome = head ? readAll(**request) : std::unexpected(head.error());
      }
    }
    const bool refused = memory.refused() != 0;
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
    if (!refused) {
      ASSERT_THAT(outcome, IsOk());
      EXPECT_EQ(*outcome, bodyOf(20'000));
      break;
    }
    if (openRefused) {
      inOpen.push_back(n);
    } else {
      EXPECT_THAT(outcome, ErrorIs(Error::OutOfMemory)) << "a block of " << memory.refusedBytes() << " bytes refused";
      later.push_back(n);
    }
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
  EXPECT_FALSE(inOpen.empty());
  EXPECT_FALSE(later.empty());
  // The server logs a request on its own thread; every round that got past open() sent one.
  ASSERT_TRUE(server.waitForRequests(later.size() + 1, std::chrono::seconds(10)));
  const auto seen = server.requests();
  for (long n : inOpen) {
    const std::string target = "/round/" + std::to_string(n);
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [&](const auto& r) { return r.target == target; })) << target;
  }
}

// Chunks that double in size, sent at once: while one is kept over for the caller, curl holds
// the next, and hands it over inside the call that resumes the transfer, where the room for a
// larger chunk is taken. A refusal there fails the read with OutOfMemory, as it does anywhere
// else; the body is never handed out short as if complete.
TEST(HttpClientMemory, AChunkRefusedAsAPausedTransferResumesFailsTheRead) {
  HttpServer server;
  ScriptedResponse doubling{.framing = ScriptedResponse::Framing::Chunked};
  std::string whole;
  for (std::size_t size = 64; size <= 32'768; size *= 2) {
    doubling.pieces.push_back({bodyOf(size)});
    whole += bodyOf(size);
  }
  server.setHandler([&](const RecordedRequest&) { return doubling; });
  auto client = Client::create({});
  ASSERT_THAT(client, IsOk());
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    WatchedMemory memory;
    std::expected<std::string, Error> body = std::unexpected(Error::Unexpected);
    {
      auto url = parseUrl(server.url("/doubling"), &memory);
      ASSERT_THAT(url, IsOk());
      RequestOptions options{.url = std::move(*url), .memory = &memory};
      memory.refuseAt(n);
      auto request = client->open(options);
      if (request) body = readAll(**request);
      if (!request) body = std::unexpected(request.error());
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
    if (memory.refused() == 0) {
      ASSERT_THAT(body, IsOk());
      EXPECT_EQ(*body, whole);
      break;
    }
    EXPECT_THAT(body, ErrorIs(Error::OutOfMemory)) << "a block of " << memory.refusedBytes() << " bytes refused";
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
}

// The client keeps its own copy of the configuration's texts (the CA file's path, given as a
// string or as a name the caller keeps, and the user-agent) in the memory it is given, so the
// caller's configuration and texts may go at once; a refused block of that copy is OutOfMemory
// with nothing left.
TEST(HttpClientMemory, TheClientsCopyOfItsConfigurationIsInItsMemory) {
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "the CA file's name kept by the caller" : "the CA file in the configuration");
    TlsHttpServer tls("orvane-test-agent/with-a-name-longer-than-inline-text");
    tls.server.enqueue({.status = 200, .body = "trusted"});
    WatchedMemory clientMemory;
    WatchedMemory memory;
    const std::string caFile = tls.config.caFile;
    ASSERT_GT(caFile.size(), 15u);  // longer than a string keeps inline
    {
      std::expected<Client, Error> client = std::unexpected(Error::Unexpected);
      {
        platform::http::ClientConfig config = tls.config;
        std::string name = caFile;
        if (byName) {
          config.caFile.clear();
          config.caFileName = name;
        }
        client = Client::create(config, &clientMemory);
        name.assign(name.size(), 'x');  // the caller's text is gone before any request
      }
      ASSERT_THAT(client, IsOk());
      EXPECT_EQ(clientMemory.liveBlocksHolding(caFile), 1u);
      EXPECT_EQ(clientMemory.liveBlocksHolding(tls.config.userAgent), 1u);
      auto url = parseUrl(tls.server.url("/trusted"), &memory);
      ASSERT_THAT(url, IsOk());
      RequestOptions options{.url = std::move(*url), .memory = &memory};
      auto request = client->open(options);
      ASSERT_THAT(request, IsOk());
      auto body = readAll(**request);
      ASSERT_THAT(body, IsOk());
      EXPECT_EQ(*body, "trusted");
      const auto seen = tls.server.requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].header("user-agent"), tls.config.userAgent);
    }
    EXPECT_EQ(clientMemory.liveBlocks(), 0u);
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }

  const ClientConfig config{.caFile = "/tmp/a-folder-of-the-test/ca.pem",
                            .userAgent = "orvane-test-agent/with-a-name-longer-than-inline-text"};
  for (long n = 0;; ++n) {
    SCOPED_TRACE("block " + std::to_string(n));
    WatchedMemory refusing;
    refusing.refuseAt(n);
    {
      auto client = Client::create(config, &refusing);
      if (refusing.refused() == 0) {
        EXPECT_THAT(client, IsOk());
        EXPECT_GE(n, 3);  // the record, and the two texts
        break;
      }
      EXPECT_THAT(client, ErrorIs(Error::OutOfMemory));
    }
    EXPECT_EQ(refusing.liveBlocks(), 0u);
    ASSERT_LT(n, 100);
  }
}

}  // namespace
}  // namespace platform::http
