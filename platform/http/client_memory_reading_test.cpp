// Where a request's copies of the bytes it carries live: the body's copy, a chunk of the answer
// kept over between reads and the texts of a URL are blocks of the memory the caller gives, and
// a URL moved into the options keeps those blocks rather than copying them.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/matchers.h"
#include "tests/support/watched_memory.h"

namespace platform::http {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using testing_support::WatchedMemory;

// Letters without a short period, so that a run of them found in a block was taken from that
// place of the text and no other.
std::string unrepeatedText(std::size_t size, std::uint32_t seed) {
  std::string s(size, 'a');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

TEST(HttpClientMemoryReading, TheBodysCopyAndTheChunkKeptOverAreBlocksOfTheRequestsMemory) {
  HttpServer server;
  const std::string answerBody = unrepeatedText(20'000, 7);
  server.enqueue({.status = 200, .body = answerBody, .pieceSize = 5'000});
  auto client = Client::create({});
  ASSERT_THAT(client, IsOk());
  WatchedMemory memory;
  const std::string form = unrepeatedText(600, 11);
  {
    auto url = parseUrl(server.url("/reading"), &memory);
    ASSERT_THAT(url, IsOk());
    RequestOptions options{.method = Method::Post, .url = std::move(*url), .memory = &memory};
    options.bodyLength = form.size();
    auto request = client->open(options);
    ASSERT_THAT(request, IsOk());
    ASSERT_THAT((*request)->sendBody(form), IsOk());
    EXPECT_EQ(memory.liveBlocksHolding(form), 1u) << "the body's copy";
    ASSERT_THAT((*request)->receiveHead(), IsOk());
    // Read through a small buffer: what curl handed over beyond it waits in the request, so
    // the next bytes of the answer are in a block of the memory after most reads.
    std::string read;
    std::size_t keptInTheMemory = 0, reads = 0;
    char buffer[113];
    for (;;) {
      auto n = (*request)->read(buffer);
      ASSERT_THAT(n, IsOk());
      if (*n == 0) break;
      read.append(buffer, *n);
      ++reads;
      if (read.size() + 64 <= answerBody.size() &&
          memory.liveBlocksHolding(std::string_view(answerBody).substr(read.size(), 64)) != 0) {
        ++keptInTheMemory;
      }
    }
    EXPECT_EQ(read, answerBody);
    EXPECT_GT(keptInTheMemory, reads / 2) << "of " << reads << " reads";
  }
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(HttpClientMemoryReading, AUrlsTextsAreBlocksOfItsMemoryAndAMoveIntoTheOptionsKeepsThem) {
  WatchedMemory memory;
  const std::string host = "a-host-name-long-enough-to-leave-any-inline-buffer.test";
  auto url = parseUrl("https://" + host + ":8443/a/path/long/enough/to/need/a/block?q=1", &memory);
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(std::string_view(url->host), host);
  EXPECT_EQ(url->port, 8443);
  EXPECT_TRUE(memory.owns(url->text.data(), url->text.size()));
  EXPECT_TRUE(memory.owns(url->host.data(), url->host.size()));
  EXPECT_TRUE(memory.owns(url->path.data(), url->path.size()));
  const char* text = url->text.data();
  const std::size_t made = memory.allocations();
  RequestOptions options{.url = std::move(*url), .memory = &memory};
  EXPECT_EQ(options.url.text.data(), text) << "moved, not copied";
  EXPECT_EQ(memory.allocations(), made);
  const std::size_t live = memory.liveBlocks();
  url = std::unexpected(Error::Unexpected);
  EXPECT_EQ(memory.liveBlocks(), live) << "the moved-from URL held no block";
}

}  // namespace
}  // namespace platform::http
