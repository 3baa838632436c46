// Shared set-up of the bridge's tests: a runtime over the real null platform, a router over it,
// and the last reply the platform kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_router.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {

struct LoggedRecord {
  std::string name, message;
  std::vector<std::pair<std::string, std::uint64_t>> unsignedFields;
};

inline PlatformError keepLogRecord(void* context, const LogRecord* record) noexcept {
  auto* records = static_cast<std::vector<LoggedRecord>*>(context);
  LoggedRecord kept{std::string(record->name.view()), std::string(record->message.view()), {}};
  for (std::size_t i = 0; i < record->fieldCount; ++i)
    if (record->fields[i].type == LogFieldType::u64)
      kept.unsignedFields.emplace_back(std::string(record->fields[i].key.view()), record->fields[i].u64);
  records->push_back(std::move(kept));
  return PlatformError::Success;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformState_ = null_platform::createNullPlatform();
    ASSERT_NE(platformState_, nullptr);
    platformState_->config.applicationName = Text("Orvane");
    origins_ = {"orbel://app"};
    settings_.admission.builtinAdmission = 1;
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
  }
  void TearDown() override {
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
    if (customizePlatform_) customizePlatform_(options.platform);
    options.logEnabled = true;
    options.logSink = LogSink{&logged_, keepLogRecord};
    options.automationEnabled = automationEnabled_;
    options.automation.io = automationIo_;
    options.automation.folder = automationFolder_.data();
    options.automation.folderLength = automationFolder_.size();
    runtime_ = allocateRuntimeState();
    ASSERT_NE(runtime_, nullptr);
    initRuntimeState(*runtime_, options);
    router_ = createBridgeRouter(*runtime_, descriptor_, settings_);
    ASSERT_NE(router_, nullptr);
  }
  // Routes one message and answers the reply the platform kept (empty when none was delivered).
  std::string route(std::string_view message, std::string_view origin = "orbel://app", std::uint64_t windowId = 1,
                    std::string_view label = "main") {
    platformState_->bridgeReply.length = 0;
    platformState_->bridgeReplyLength = 0;
    lastResult_ = routeBridgeRequest(*router_, nullptr, {message, origin, windowId, label});
    return reply();
  }
  std::string reply() const { return std::string(platformState_->bridgeReply.view()); }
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
  std::function<void(PlatformInterface&)> customizePlatform_;
  std::uint8_t automationEnabled_ = 0;
  IoInterface automationIo_ = posixIo();
  std::string automationFolder_;
};

}  // namespace ui::bridge
