// The attachment methods behind the real bridge router over the null platform: a staging folder
// in a fresh temp folder, the operation worker on real threads, every reply the page would get
// recorded in order.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/attachment_operations.h"
#include "app/base/state_allocator.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::attachments {

// Points at the running fixture's replies_ from SetUp to TearDown and is null otherwise, when
// recordReply still delivers but keeps nothing. A global is needed because the context the slot is
// called with belongs to the platform, not to the fixture.
inline std::vector<std::string>* gRecordedReplies = nullptr;
// The platform's own completion function, saved before recordReply takes its slot. recordReply
// calls it without a null check, so it has to be set before any reply is made.
inline ui::PlatformError (*gDeliver)(void*, std::uint64_t, ui::Text, ui::Text) = nullptr;

// Keeps a copy of the text first, then delivers as usual and returns that outcome, so the bridge
// behaves as it would without the recorder.
inline ui::PlatformError recordReply(void* ctx, std::uint64_t window, ui::Text label, ui::Text reply) {
  if (gRecordedReplies != nullptr) gRecordedReplies->emplace_back(reply.view());
  return gDeliver(ctx, window, label, reply);
}

// The context is the address of the fixture's thread_, which holds the id of the thread that built
// the fixture.
inline bool onTestThread(const void* context) noexcept {
  return *static_cast<const std::thread::id*>(context) == std::this_thread::get_id();
}

// An image operation that keeps the first bytes of the picture (the real one is the PNG encoder).
inline std::expected<std::vector<std::uint8_t>, Error> keepHead(void* context, std::span<const std::uint8_t> bytes) {
  // The smaller of limit and picture size keeps the end iterator inside the input: with a limit of
  // 64 a picture of 26 bytes is kept whole, with a limit of 10 only its first 10 bytes are.
  const auto limit = *static_cast<std::size_t*>(context);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(limit, bytes.size())));
}

inline const char* const kAttachmentMethodNames[] = {
    "orvane.attachments.release",     "orvane.attachments.beginReceive", "orvane.attachments.appendReceive",
    "orvane.attachments.finishReceive", "orvane.attachments.cancelReceive", "orvane.attachments.choose",
    "orvane.attachments.addDropped",  "orvane.attachments.beginAdd",     "orvane.attachments.appendAdd",
    "orvane.attachments.finishAdd",   "orvane.attachments.cancelAdd"};

// A test sends a request with call() and, when it was parked, collects the answer with
// awaitReplies(), which applies the finished worker steps on the test's own thread.
class AttachmentMethodsTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    gRecordedReplies = &replies_;
    // Swaps the completion slot for the recorder; it has to be in place before start().
    customizePlatform_ = [](ui::PlatformInterface& p) {
      gDeliver = p.slots.completeBridgeRequest;
      p.slots.completeBridgeRequest = recordReply;
    };
    namespace fs = std::filesystem;
    fs::create_directories(tmp_.file("attachments"));
    dir_ = ::open(tmp_.file("attachments").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
    for (const char* name : kAttachmentMethodNames) policies_.push_back({name, {}, {}});
    const auto sync = attachmentBridgeEntries(services_);
    sync_.assign(sync.begin(), sync.end());
    const auto deferred = attachmentDeferredEntries(services_);
    deferred_.assign(deferred.begin(), deferred.end());
    addMethods();
    auto& c = settings_.config;
    c.present = true;
    c.policy.policyEnabled = true;
    // The config keeps raw pointers into policies_, sync_ and deferred_, so all entries, also
    // those of addMethods(), must be in by now; a later push_back could move the storage.
    c.policy.commandPolicies = {policies_.data(), policies_.size()};
    c.dispatcher = {sync_.data(), sync_.size(), deferred_.data(), deferred_.size()};

    store_.table.io = io_;
    store_.table.directory = dir_;
    store_.image = {&imageLimit_, keepHead};
    ASSERT_TRUE(startAttachmentWorker(store_, io_, systemStateAllocator(), this, &AttachmentMethodsTest::wake));
    services_.store = &store_;
    services_.random = io_;
    auto& conn = services_.connection;
    // The connection gets addresses, not values, so a test that changes a field such as
    // generation_ or open_ changes what the services see from then on.
    conn.running = &running_;
    conn.inFlight = &inFlight_;
    conn.open = &open_;
    conn.generation = &generation_;
    conn.window = &window_;
    conn.eventWindow = &eventWindow_;
    conn.inputMode = &inputMode_;
    conn.onBridgeThread = onTestThread;
    conn.threadContext = &thread_;
    start();
    services_.platform = &runtime_->options.platform;
  }
  void TearDown() override {
    // Shutdown comes first, while replies are still recorded, the runtime still exists and dir_ is
    // open for removing staged files.
    shutdownAttachmentServices(services_);
    gRecordedReplies = nullptr;
    ::close(dir_);
    BridgeTest::TearDown();
  }

  // More deferred methods (with their policies) before the router is made.
  virtual void addMethods() {}

  // Counts instead of setting a flag, and does so under the lock, so a wake that comes before
  // anyone waits is not lost.
  static void wake(void* context) {
    auto* self = static_cast<AttachmentMethodsTest*>(context);
    std::lock_guard hold(self->wakeLock_);
    ++self->wakes_;
    self->woken_.notify_all();
  }

  // Routes a request; the reply of a synchronous method (or the immediate one of a deferred
  // method), or "" when it was parked.
  std::string call(std::string_view id, std::string_view method, std::string_view payload, std::uint64_t window = 1) {
    const std::size_t before = replies_.size();
    route(request(id, method, payload), "orbel://app", window, "main");
    // A parked request adds no reply at this point, so the size stays as it was and the result is
    // empty.
    return replies_.size() > before ? replies_.back() : std::string();
  }
  // Drains the operation worker until `count` more replies arrived.
  std::vector<std::string> awaitReplies(std::size_t count = 1) {
    const std::size_t before = replies_.size();
    // One wake need not bring a reply, since an operation may only move on to its next step; hence
    // the loop. There is no timeout, so count must not exceed the replies still due.
    while (replies_.size() < before + count) {
      {
        std::unique_lock hold(wakeLock_);
        woken_.wait(hold, [&] { return wakes_ > drained_; });
        // Noted before the drain, so a completion that lands during it causes another pass: with
        // wakes_ at 2 drained_ becomes 2, and a third wake makes 3 > 2, which ends the next wait
        // at once.
        drained_ = wakes_;
      }
      drainAttachmentOperations(services_);
    }
    return {replies_.begin() + static_cast<std::ptrdiff_t>(before), replies_.end()};
  }
  static std::string result(std::string_view id, std::string_view json) {
    return "{\"id\":\"" + std::string(id) + "\",\"ok\":true,\"result\":" + std::string(json) + "}";
  }
  static std::string failure(std::string_view id, std::string_view name) {
    return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" +
           std::string(name) + "\"}}";
  }
  // A refused add is still a successful call with "ok":true and the refusal inside its result,
  // unlike failure(), where the method itself failed.
  static std::string rejected(std::string_view id, std::string_view reason) {
    return result(id, "{\"status\":\"rejected\",\"reason\":\"" + std::string(reason) + "\"}");
  }
  // The files under attachments/0 (none when the folder does not exist).
  std::vector<std::string> stagedFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code form gives an end iterator instead of throwing. The order of the entries is
    // unspecified, so sort before comparing several names.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.file("attachments/0"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  std::string write(const std::string& name, std::string_view bytes) {
    const std::string path = tmp_.file(name);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The tokens of a ready reply, in order.
  static std::vector<std::string> tokensOf(std::string_view reply) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = reply.find("\"token\":\"", at)) != std::string_view::npos) {
      // Skips the 9 characters of "token":" to reach the value, of which the next 48 characters
      // are taken.
      at += 9;
      out.emplace_back(reply.substr(at, 48));
    }
    return out;
  }

  testing_support::TempDir tmp_;
  // Must stay declared before io_, whose initializer calls it.
  FaultingIo faulting_{posixStoreIo()};  // forwards every call until a test arms a fault
  IoInterface io_ = faulting_.io();
  int dir_ = -1;
  std::size_t imageLimit_ = 64;
  std::vector<ui::bridge::CommandPolicy> policies_;
  std::vector<ui::bridge::BridgeHandlerEntry> sync_;
  std::vector<ui::bridge::AsyncBridgeHandlerEntry> deferred_;
  AttachmentStore store_;
  AttachmentServices services_;
  std::uint8_t running_ = 1;
  std::uint64_t inFlight_ = 0;
  bool open_ = true;
  std::uint64_t generation_ = 5;
  std::uint64_t window_ = 1;
  std::uint64_t eventWindow_ = 1;
  std::uint8_t inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::fileBytes);
  std::thread::id thread_ = std::this_thread::get_id();
  std::vector<std::string> replies_;
  std::mutex wakeLock_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
  std::uint64_t drained_ = 0;
};

inline constexpr std::string_view kPngBytes = "\x89PNG\r\n\x1a\n-png-picture-bytes";
inline constexpr std::string_view kJpegBytes = "\xff\xd8\xff\xe0-jpeg-picture-bytes-here";

}  // namespace app::attachments
