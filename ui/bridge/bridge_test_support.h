// Shared set-up of the bridge's tests: a runtime over the real null platform, a router over it,
// and the last reply the platform kept.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_router.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {

// Owns copies of its strings, so a test can read it long after the sink call that delivered the
// record has returned.
struct LoggedRecord {
  std::string name, message;
  // Key and value pairs in the order the record listed them; fields of other types leave no trace
  // here.
  std::vector<std::pair<std::string, std::uint64_t>> unsignedFields;
};

// The context must be the vector that was paired with this function in the LogSink, because the
// cast is unchecked. Being noexcept, it ends the process if a copy cannot allocate.
inline PlatformError keepLogRecord(void* context, const LogRecord* record) noexcept {
  auto* records = static_cast<std::vector<LoggedRecord>*>(context);
  LoggedRecord kept{std::string(record->name.view()), std::string(record->message.view()), {}};
  // The type is tested before u64 is read, so a record with three fields, one of them u64, keeps a
  // single pair.
  for (std::size_t i = 0; i < record->fieldCount; ++i)
    if (record->fields[i].type == LogFieldType::u64)
      kept.unsignedFields.emplace_back(std::string(record->fields[i].key.view()), record->fields[i].u64);
  records->push_back(std::move(kept));
  return PlatformError::Success;
}

// SetUp() makes the platform and default settings but no runtime, which leaves a test free to
// change settings before it calls start(). Requests can be routed only after start().
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformState_ = null_platform::createNullPlatform();
    ASSERT_NE(platformState_, nullptr);
    platformState_->config.applicationName = Text("Orvane");
    origins_ = {"orbel://app"};
    settings_.admission.builtinAdmission = 1;
    // Holds a pointer and count into origins_, so it has to be assigned again if a test grows or
    // replaces that vector.
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
  }
  void TearDown() override {
    // Released in the reverse order of building: the router works on the runtime, and the runtime
    // on the platform's interface. The null test covers tests that never reached start().
    router_.reset();
    if (runtime_ != nullptr) {
      shutdownRuntime(*runtime_);
      freeRuntimeState(runtime_);
    }
    null_platform::teardownNullPlatform(platformState_);
  }
  // Builds the runtime and router from the settings; call after changing them.
  void start() {
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platformState_);
    // Runs on the filled interface before the runtime sees it, so a test can replace single
    // entries and keep the rest.
    if (customizePlatform_) customizePlatform_(options.platform);
    options.logEnabled = true;
    // Records collect in logged_, a member, so the sink's target is still there when TearDown()
    // shuts the runtime down.
    options.logSink = LogSink{&logged_, keepLogRecord};
    options.automationEnabled = automationEnabled_;
    options.automation.io = automationIo_;
    options.automation.folder = automationFolder_.data();
    options.automation.folderLength = automationFolder_.size();
    runtime_ = allocateRuntimeState();
    // A fatal assertion leaves start() only; the calling test body continues.
    ASSERT_NE(runtime_, nullptr);
    initRuntimeState(*runtime_, options);
    router_ = createBridgeRouter(*runtime_, descriptor_, settings_);
    ASSERT_NE(router_, nullptr);
  }
  // Routes one message and answers the reply the platform kept (empty when none was delivered).
  std::string route(std::string_view message, std::string_view origin = "orbel://app", std::uint64_t windowId = 1,
                    std::string_view label = "main") {
    // Cleared first, so that a request without a reply reads as empty and not as the reply before
    // it.
    platformState_->bridgeReply.length = 0;
    platformState_->bridgeReplyLength = 0;
    lastResult_ = routeBridgeRequest(*router_, nullptr, {message, origin, windowId, label});
    return reply();
  }
  std::string reply() const { return std::string(platformState_->bridgeReply.view()); }
  // Nothing is escaped and the payload goes in as raw JSON: request("1", "app.sync", "{}") gives
  // {"id":"1","command":"app.sync","payload":{}}.
  std::string request(std::string_view id, std::string_view command, std::string_view payload) {
    return "{\"id\":\"" + std::string(id) + "\",\"command\":\"" + std::string(command) + "\",\"payload\":" +
           std::string(payload) + "}";
  }

  null_platform::NullPlatformState* platformState_ = nullptr;
  RuntimeState* runtime_ = nullptr;
  HostDescriptor descriptor_{};
  BridgeSettings settings_{};
  std::vector<std::string_view> origins_;
  std::unique_ptr<BridgeRouter> router_;
  std::vector<LoggedRecord> logged_;
  PlatformError lastResult_ = PlatformError::Success;
  // Set before start(); an empty function leaves the platform interface as it is.
  std::function<void(PlatformInterface&)> customizePlatform_;
  std::uint8_t automationEnabled_ = 0;
  IoInterface automationIo_ = posixIo();
  std::string automationFolder_;
};

// The real bridge router on the null platform over a method table, every method admitted from the
// application's origin: the request as the page posts it, the reply as the page receives it.
template <std::size_t N>
class MethodRouter {
 public:
  // The settings are a local, but the arrays they refer to are members, so those pointers outlast
  // this call.
  void start(const std::array<BridgeHandlerEntry, N>& entries) {
    platform_ = null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    platform_->config.applicationName = Text("Orvane");
    origins_ = {"orbel://app"};
    entries_ = entries;
    // Builds one policy per entry from the member copy, each admitting the single application
    // origin; a method without a policy entry would not match the claim that all are admitted.
    for (std::size_t i = 0; i < N; ++i) policies_[i] = {entries_[i].name, {}, {origins_.data(), 1}};
    BridgeSettings settings{};
    settings.admission.builtinAdmission = 1;
    settings.admission.builtinOrigins = {origins_.data(), origins_.size()};
    settings.config.present = true;
    settings.config.policy.policyEnabled = true;
    settings.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    settings.config.dispatcher = {entries_.data(), entries_.size(), nullptr, 0};
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform_);
    runtime_ = allocateRuntimeState();
    ASSERT_NE(runtime_, nullptr);
    initRuntimeState(*runtime_, options);
    router_ = createBridgeRouter(*runtime_, descriptor_, settings);
    ASSERT_NE(router_, nullptr);
  }
  // The class has no destructor that does this, so its user must call stop(). Each pointer is
  // cleared after release, which makes a second call, or one after a start() that failed early, do
  // nothing more.
  void stop() {
    router_.reset();
    if (runtime_ != nullptr) {
      shutdownRuntime(*runtime_);
      freeRuntimeState(runtime_);
      runtime_ = nullptr;
    }
    if (platform_ != nullptr) null_platform::teardownNullPlatform(platform_);
    platform_ = nullptr;
  }
  // The reply the page gets for one request from the window, without its id member, which only
  // echoes the request's.
  std::string call(std::string_view command, std::string_view payload, std::uint64_t windowId = 1) {
    // The id is raised before use, so the first request carries "1" and no two calls on one object
    // share an id.
    const std::string message = "{\"id\":\"" + std::to_string(++id_) + "\",\"command\":\"" + std::string(command) +
                                "\",\"payload\":" + std::string(payload) + "}";
    platform_->bridgeReply.length = 0;
    platform_->bridgeReplyLength = 0;
    (void)routeBridgeRequest(*router_, nullptr, {message, "orbel://app", windowId, "main"});
    std::string reply(platform_->bridgeReply.view());
    const std::string id = "\"id\":\"" + std::to_string(id_) + "\",";
    // Position 1 is just past the opening brace: {"id":"7","ok":true,"result":1} becomes
    // {"ok":true,"result":1}. A reply with another id stays whole and so fails the comparison with
    // ok() or failed().
    if (reply.compare(1, id.size(), id) == 0) reply.erase(1, id.size());
    return reply;
  }
  // Has the shape call() returns, with the id already cut out; the result must be raw JSON.
  static std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
  static std::string failed(std::string_view name) {
    return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
  }

 private:
  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* runtime_ = nullptr;
  HostDescriptor descriptor_{};
  std::vector<std::string_view> origins_;
  std::array<BridgeHandlerEntry, N> entries_{};
  std::array<CommandPolicy, N> policies_{};
  std::unique_ptr<BridgeRouter> router_;
  int id_ = 0;
};

}  // namespace ui::bridge
