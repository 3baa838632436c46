// What a client keeps of a request that got no answer, over loopback: a provider that cannot be
// reached is recorded as unreachable with the request's own error, one that stays silent past the
// head idle limit as no answer after that limit. The run's retry notice and its failure words are
// made from this record, so the page's "could not be reached" and "No answer for N s" come from
// here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using transport_testing::makeMessagesClient;

constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kChatPath = "/v1/chat/completions";

// The endpoint of a loopback server that was started and stopped: nobody listens there now.
std::string goneUrl(std::string_view path) {
  HttpServer gone;
  return gone.url(path);
}

TEST(ProviderFailureRecord, AProviderThatCannotBeReachedIsRecordedWithItsError) {
  struct Case {
    std::string_view name;
    bool refused;  // else the server reads the request and then ends the connection
    ScriptedResponse::Fault fault;
  };
  const Case cases[] = {
      {"nobody listens", true, ScriptedResponse::Fault::None},
      {"closed before the head", false, ScriptedResponse::Fault::CloseBeforeHead},
      {"reset before the head", false, ScriptedResponse::Fault::ResetBeforeHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ScriptedResponse answer;
    answer.fault = c.fault;
    server.enqueue(answer);
    const std::string url = c.refused ? goneUrl(kMessagesPath) : server.url(kMessagesPath);
    ProviderHandle handle = makeMessagesClient(url);
    auto sent = sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1);
    ASSERT_FALSE(sent.has_value());
    // Refused at the connect, the error is the connection's own; lost before the head, the
    // request's (a transient network failure).
    EXPECT_EQ(isConnectionError(sent.error()), c.refused) << errorName(sent.error());
    if (!c.refused) {
      EXPECT_EQ(sent.error(), Error::TransientNetwork);
    }
    const ProviderFailure& failure = handle.client->lastFailure();
    EXPECT_EQ(failure.kind, ProviderFailureKind::Unreachable);
    EXPECT_EQ(failure.error, sent.error());
    EXPECT_EQ(failure.message, "");
    EXPECT_EQ(describeProviderFailure(failure),
              std::string("The provider could not be reached (") + std::string(errorName(sent.error())) + ")");
  }
}

// A loopback peer that takes one connection, reads the request up to the end of its head, and
// then resets the connection without reading the body on: a body larger than every socket
// buffer between the two ends can then never be taken whole.
class HeadOnlyPeer {
 public:
  HeadOnlyPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  // A client that never came leaves the accept, which the shutdown ends.
  ~HeadOnlyPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  HeadOnlyPeer(const HeadOnlyPeer&) = delete;
  HeadOnlyPeer& operator=(const HeadOnlyPeer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Call after the request returned: the head the peer read.
  const std::string& head() const { return head_; }

 private:
  void serveOne() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(n));
    }
    const linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

// A provider that drops the connection while the request body is still going out is recorded
// as unreachable, with the request's error, like one that drops it before the head.
TEST(ProviderFailureRecord, AConnectionLostWhileTheBodyGoesOutIsRecordedUnreachable) {
  HeadOnlyPeer peer;
  const std::string url = peer.url(kMessagesPath);
  ProviderHandle handle = makeMessagesClient(url);
  const std::string body(std::size_t{96} << 20, 'x');
  auto sent = sendModelRequest(*handle.client, body, true, nullptr, nullptr, 1);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), Error::TransientNetwork) << errorName(sent.error());
  std::string head = peer.head();
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("content-length: " + std::to_string(body.size())), std::string::npos) << head;
  const ProviderFailure& failure = handle.client->lastFailure();
  EXPECT_EQ(failure.kind, ProviderFailureKind::Unreachable);
  EXPECT_EQ(failure.error, Error::TransientNetwork);
  EXPECT_EQ(failure.message, "");
  EXPECT_EQ(handle.client->lastHttpStatus(), 0);
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());
}

TEST(ProviderFailureRecord, ASilentProviderIsNoAnswerAfterTheHeadIdleLimit) {
  struct Case {
    std::string_view name;
    std::uint8_t family;  // 0 the messages API (the shared transport), 1 OpenAI-style (its own send)
    std::string_view path;
  };
  const Case cases[] = {
      {"messages API", 0, kMessagesPath},
      {"OpenAI-style chat", 1, kChatPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ScriptedResponse hang;
    hang.fault = ScriptedResponse::Fault::HangBeforeHead;
    server.enqueue(hang);
    const std::string url = server.url(c.path);
    ProviderOptions options;
    options.headIdleTimeoutMs = 1600;
    ProviderHandle handle =
        transport_testing::makeClient(c.family, transport_testing::kCredential, "m", std::string_view(url), options);
    transport_testing::HangGuard guard([&] { server.stop(); });
    Error got{};
    if (c.family == 0) {
      auto sent = sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1);
      ASSERT_FALSE(sent.has_value());
      got = sent.error();
    } else {
      const std::vector<TranscriptMessage> messages = transport_testing::oneUserMessage();
      StreamRequestArgs args;
      args.messages = messages;
      auto opened = handle.record().sendMessageStream(handle.client.get(), args);
      ASSERT_FALSE(opened.has_value());
      got = opened.error();
    }
    guard.finished();
    ASSERT_FALSE(guard.rescued()) << "the head idle limit did not end the wait";
    EXPECT_EQ(got, Error::TransientNetwork);
    const ProviderFailure& failure = handle.client->lastFailure();
    EXPECT_EQ(failure.kind, ProviderFailureKind::NoAnswer);
    EXPECT_EQ(failure.idleMs, 1600u);
    EXPECT_EQ(failure.message, "");
    EXPECT_EQ(describeProviderFailure(failure), "No answer for 2 s");
  }
}

}  // namespace
}  // namespace engine::providers
