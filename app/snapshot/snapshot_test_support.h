// Tests only: the snapshot transfer behind a real bridge router on the null platform, with the
// connection methods and the two transfer methods in its dispatcher, and the document read
// back through the chunks the page would read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/snapshot_document.h"
#include "app/snapshot/snapshot_transfer.h"
#include "platform/codec/base64.h"
#include "platform/json/parse.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::snapshot {

// Puts four bridge commands on one shared context_, so a connection made by connect() and the
// snapshot taken later work on the same slot and in-flight counter. Each helper sends its request
// through call(), which hands back the reply that the platform callback stored in fullReply().
// readDocument() sits on top: it takes a snapshot, then asks for chunks by id and offset and joins
// their decoded bytes. SetUp() must run first, because the context, settings and tables point into
// the fixture's own members.
class SnapshotBridgeTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    workbench_ = std::make_unique<Workbench>();
    state_.workbench = workbench_.get();
    buffer_.reset(new char[kSnapshotBufferBytes]);
    context_.slot.buffer = buffer_.get();
    context_.inFlight = &inFlight_;
    context_.application = &state_;
    context_.build = buildSnapshotForTransfer;
    handlers_ = {{{"orvane.events.connect", &context_, connectUiConnectionForTesting},
                  {"orvane.events.disconnect", &context_, disconnectUiConnectionForTesting},
                  {"orvane.workbench.snapshot", &context_, takeWorkbenchSnapshot},
                  {"orvane.workbench.snapshot.chunk", &context_, readWorkbenchSnapshotChunk}}};
    // Names are copied out of handlers_, so that table has to be filled first. A new command needs
    // both arrays enlarged, as their size is fixed at four.
    for (std::size_t i = 0; i < handlers_.size(); ++i)
      policies_[i] = {handlers_[i].name, {}, {origins_.data(), origins_.size()}};
    settings_.config.present = true;
    settings_.config.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    settings_.config.policy.policyEnabled = true;
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    // The null platform keeps only the first 16 KiB of a reply; a chunk reply is 350 KB.
    customizePlatform_ = [](ui::PlatformInterface& p) {
      // The callback captures nothing, so it cannot reach the fixture and leaves the reply in a
      // static string instead. The bytes are copied there by their explicit size.
      p.slots.completeBridgeRequest = [](void*, std::uint64_t, ui::Text, ui::Text reply) {
        fullReply() = std::string(reply.data, reply.size);
        return ui::PlatformError::Success;
      };
    };
    start();
  }

  // One string for the whole test process, so it outlives each fixture and holds only the latest
  // reply.
  static std::string& fullReply() {
    static std::string reply;
    return reply;
  }
  // The reply without its leading "id" member (checked here), so that tests compare the rest.
  std::string call(std::string_view command, std::string_view payload, std::uint64_t window = 1) {
    const std::string id = std::to_string(++requestCounter_);
    // Without this, a request that gets no reply would return the previous one's text.
    fullReply().clear();
    (void)route(request(id, command, payload), "orbel://app", window);
    std::string reply = fullReply();
    // For id 7, {"id":"7","ok":true,"result":null} becomes {"ok":true,"result":null}, which equals
    // ok("null"). A reply without the prefix fails the test and is returned unchanged.
    const std::string prefix = "{\"id\":\"" + id + "\",";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    if (reply.starts_with(prefix)) reply = "{" + reply.substr(prefix.size());
    return reply;
  }
  // The result is pasted in as raw JSON, so a string result must bring its own quotation marks.
  static std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
  static std::string failed(std::string_view name) {
    return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
  }
  void connect(std::uint64_t window = 1) {
    const std::string reply = call("orvane.events.connect", "{}", window);
    // A failed assertion here leaves only connect(), and the calling test runs on.
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // The snapshot reply's result member, parsed.
  platform::json::Value takeSnapshot() {
    const std::string reply = call("orvane.workbench.snapshot", "null");
    auto parsed = platform::json::parse(reply);
    EXPECT_TRUE(parsed.has_value()) << reply;
    if (!parsed || parsed->find("result") == nullptr) {
      ADD_FAILURE() << reply;
      return {};
    }
    return *parsed->find("result");
  }
  // The offset is text, pasted in unescaped, so a test can also send one that is not a number.
  std::string chunk(std::string_view id, std::string_view offset, std::uint64_t window = 1) {
    return call("orvane.workbench.snapshot.chunk",
                "{\"snapshotId\":\"" + std::string(id) + "\",\"offset\":\"" + std::string(offset) + "\"}", window);
  }
  struct Chunk {
    std::uint64_t bytes = 0;
    std::string data;     // as sent
    std::string decoded;  // its bytes
  };
  Chunk readChunk(std::string_view id, std::uint64_t offset) {
    const std::string reply = chunk(id, std::to_string(offset));
    auto parsed = platform::json::parse(reply);
    Chunk c;
    if (!parsed || parsed->find("result") == nullptr) {
      // Only the last 80 bytes of the reply are printed, since a chunk reply can be huge. The
      // empty Chunk returned has bytes 0, which ends the loop in readDocument().
      ADD_FAILURE() << (parsed ? std::string("no result") : "at " + std::to_string(parsed.error().offset)) << " "
                    << reply.substr(reply.size() > 80 ? reply.size() - 80 : 0);
      return c;
    }
    const platform::json::Value& r = *parsed->find("result");
    c.bytes = *r.find("bytes")->asUint64();
    c.data = std::string(*r.find("data")->asString());
    auto bytes = platform::codec::decodeBase64(c.data);
    EXPECT_TRUE(bytes.has_value());
    if (bytes) c.decoded = *bytes;
    return c;
  }
  // Takes a snapshot and reads the whole document chunk by chunk.
  std::string readDocument() {
    const platform::json::Value taken = takeSnapshot();
    const std::string id(*taken.find("snapshotId")->asString());
    const std::uint64_t length = *taken.find("bytes")->asUint64();
    std::string document;
    while (document.size() < length) {
      // The next offset is the number of bytes decoded so far: with chunks of 4 bytes and a length
      // of 10, the offsets are 0, 4 and 8.
      Chunk c = readChunk(id, document.size());
      if (c.bytes == 0) break;
      document += c.decoded;
    }
    return document;
  }

  std::unique_ptr<Workbench> workbench_;
  SnapshotState state_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t inFlight_ = 0;  // the page connection's in-flight counter
  SnapshotBridgeContext context_;
  std::array<ui::bridge::BridgeHandlerEntry, 4> handlers_{};
  std::array<ui::bridge::CommandPolicy, 4> policies_{};
  // Incremented before use, so the first request of each test has id "1".
  std::uint64_t requestCounter_ = 0;
};

}  // namespace app::snapshot
