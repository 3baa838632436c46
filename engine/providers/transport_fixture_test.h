// Shared pieces of the transport, connect-retry, request and whole-reply tests: a client of
// any family and a messages-API client pointed at a loopback server, a one-message transcript, and a plain stream over an open
// response (it hands out the raw body as text pieces), so the connect loop can be driven
// without the messages stream parser. A hang guard ends the waits that only a fault would make
// endless, so that such a test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/connect_retry.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transport.h"
#include "tests/support/http_server.h"

namespace engine::providers::transport_testing {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

inline constexpr std::string_view kModel = "zoziri-sonnet-4-5";
inline constexpr std::string_view kCredential = "sk-test-credential-0123456789";

struct ClientSetup {
  std::optional<std::uint64_t> headIdleMs{};
  std::optional<std::uint64_t> bodyIdleMs{};
  AuthSettings auth{};
  std::string_view credential = kCredential;
};

// A client of `family` (0 messages API, 1 OpenAI-style, 2 Gemini) with the built-in dialects,
// whose endpoint is `url` (none: the family's default); a failure fails the calling test. The
// texts must outlive the client.
inline ProviderHandle makeClient(std::uint8_t family, std::string_view credential,
                                 std::string_view model, std::optional<std::string_view> url,
                                 const ProviderOptions& options = {}, bool responses = false) {
  auto handle =
      makeProvider(family, credential, model, url, responses, builtinDialectLookup(), options);
  EXPECT_TRUE(handle.has_value());
  return std::move(*handle);
}

// A messages-API client whose endpoint is `url`. The url text must outlive the client.
inline ProviderHandle makeMessagesClient(const std::string& url, ClientSetup setup = {}) {
  ProviderOptions options;
  options.auth = setup.auth;
  options.headIdleTimeoutMs = setup.headIdleMs.value_or(kDefaultHeadIdleTimeoutMs);
  options.bodyIdleTimeoutMs = setup.bodyIdleMs;
  return makeClient(0, setup.credential, kModel, std::string_view(url), options);
}

inline std::vector<TranscriptMessage> oneUserMessage(std::string text = "hello") {
  TranscriptMessage m;
  m.blocks.push_back(ContentBlock::text(std::move(text)));
  return {std::move(m)};
}

inline ScriptedResponse reply(int status, std::string body,
                              testing_support::HeaderList headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Hands the body out as text pieces; ends cleanly at the end of the body.
class RawBodySource final : public ModelStreamSource {
 public:
  explicit RawBodySource(StreamingResponse response) : response_(std::move(response)) {}

  StreamEventResult nextEvent() override {
    if (!response_.isOpen()) return std::nullopt;
    char buffer[4096];
    auto n = response_.request->read(buffer);
    if (!n) return std::unexpected(engineErrorOf(n.error()));
    if (*n == 0) return std::nullopt;
    return StreamEvent{TextPiece{std::string(buffer, *n)}};
  }
  std::span<const std::string> omittedImageToolIds() const noexcept override { return {}; }
  ModelStopReason stopReason() const noexcept override { return ModelStopReason::None; }
  std::string_view localRequestId() const noexcept override { return response_.localRequestId; }
  std::string_view serverRequestId() const noexcept override {
    return response_.serverRequestId;
  }
  std::uint16_t httpStatus() const noexcept override { return response_.status; }
  std::uint32_t retryAttempt() const noexcept override { return response_.retryAttempt; }

 private:
  StreamingResponse response_;
};

inline ModelStreamResult makeRawBodyStream(ProviderClient&, StreamingResponse response,
                                           const ImageAccounting&, const AbortFlag*) {
  return ModelStream(std::make_unique<RawBodySource>(std::move(response)));
}

// The whole body of a stream.
inline std::string drain(ModelStream& stream) {
  std::string all;
  for (;;) {
    StreamEventResult next = stream.nextEvent();
    if (!next || !*next) return all;
    if (const auto* t = std::get_if<TextPiece>(&(*next)->payload)) all += t->text;
  }
}

// How long a wait for an event may take before a test calls it a hang. Only a fault reaches
// it: on a loaded machine an event may come late, but it comes.
inline constexpr std::chrono::minutes kHangBound{2};

// Watches a call that only an event (a cut, an idle limit, an abort) can end, such as a read
// from a server that hangs until it is stopped. Unless finished() is called within kHangBound,
// it runs `rescue` (stopping that server, say), which ends the call another way, and records
// that it had to: a test asserts !rescued() to know that the event, not the rescue, ended it.
class HangGuard {
 public:
  explicit HangGuard(std::function<void()> rescue)
      : thread_([this, rescue = std::move(rescue)] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, kHangBound, [this] { return finished_; })) return;
          rescued_ = true;
          lock.unlock();
          rescue();
        }) {}
  ~HangGuard() {
    finished();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  // The watched call returned.
  void finished() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  // Call after finished().
  [[nodiscard]] bool rescued() const {
    std::lock_guard lock(mutex_);
    return rescued_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool rescued_ = false;
  std::thread thread_;  // last: it starts once the members it uses are made
};

inline std::chrono::milliseconds msBetween(std::chrono::steady_clock::time_point a,
                                           std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
}

}  // namespace engine::providers::transport_testing
