// A test router for the models methods: the real bridge router on the null platform over the
// fourteen entries, the request as the page posts it and the reply as the page receives it.
#pragma once

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/models_file.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "ui/bridge/bridge_test_support.h"

namespace app {

// The provider keys, kept in memory, with a store that can refuse writes and deletions.
struct ModelKeys {
  std::map<std::string, std::string, std::less<>> keys;
  bool refuseWrites = false;
  bool refuseDeletes = false;
  int writes = 0;
  unsigned nextId = 0xa1;
  models::ProviderCredentialCallbacks callbacks() {
    models::ProviderCredentialCallbacks c;
    c.context = this;
    c.present = true;
    c.newProviderId = [](void* ctx) noexcept -> std::expected<std::string, Error> {
      auto& self = *static_cast<ModelKeys*>(ctx);
      char hex[33];
      std::snprintf(hex, sizeof hex, "%032x", self.nextId++);
      return "custom-provider-" + std::string(hex);
    };
    // The store takes keys up to 16,384 bytes.
    c.writeSecret = [](void* ctx, std::string_view id, std::string_view secret) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<ModelKeys*>(ctx);
      ++self.writes;
      if (self.refuseWrites || secret.size() > 16'384) return std::unexpected(Error::WriteFailed);
      self.keys[std::string(id)] = std::string(secret);
      return {};
    };
    c.deleteSecret = [](void* ctx, std::string_view id) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<ModelKeys*>(ctx);
      if (self.refuseDeletes) return std::unexpected(Error::DeleteFailed);
      if (auto it = self.keys.find(id); it != self.keys.end()) self.keys.erase(it);
      return {};
    };
    c.readSecret = [](void* ctx, std::string_view id, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<ModelKeys*>(ctx);
      auto it = self.keys.find(id);
      if (it == self.keys.end()) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), it->second.data(), it->second.size());
      return std::optional<std::string_view>(std::string_view(buffer.data(), it->second.size()));
    };
    return c;
  }
};

// The real bridge router on the null platform over the models methods.
class ModelsRouter {
 public:
  void start(const std::array<ui::bridge::BridgeHandlerEntry, kModelsMethodCount>& entries) {
    platform_ = ui::null_platform::createNullPlatform();
    ASSERT_NE(platform_, nullptr);
    platform_->config.applicationName = ui::Text("Orvane");
    origins_ = {"orbel://app"};
    entries_ = entries;
    for (std::size_t i = 0; i < entries_.size(); ++i) policies_[i] = {entries_[i].name, {}, {origins_.data(), 1}};
    ui::bridge::BridgeSettings settings{};
    settings.admission.builtinAdmission = 1;
    settings.admission.builtinOrigins = {origins_.data(), origins_.size()};
    settings.config.present = true;
    settings.config.policy.policyEnabled = true;
    settings.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    settings.config.dispatcher = {entries_.data(), entries_.size(), nullptr, 0};
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform_);
    runtime_ = ui::allocateRuntimeState();
    ASSERT_NE(runtime_, nullptr);
    ui::initRuntimeState(*runtime_, options);
    router_ = ui::bridge::createBridgeRouter(*runtime_, descriptor_, settings);
    ASSERT_NE(router_, nullptr);
  }
  void stop() {
    router_.reset();
    if (runtime_ != nullptr) {
      ui::shutdownRuntime(*runtime_);
      ui::freeRuntimeState(runtime_);
      runtime_ = nullptr;
    }
    if (platform_ != nullptr) ui::null_platform::teardownNullPlatform(platform_);
    platform_ = nullptr;
  }
  // The reply the page gets for one request, without its id member.
  std::string call(std::string_view command, std::string_view payload, std::uint64_t windowId = 1) {
    const std::string message = "{\"id\":\"" + std::to_string(++id_) + "\",\"command\":\"" + std::string(command) +
                                "\",\"payload\":" + std::string(payload) + "}";
    platform_->bridgeReply.length = 0;
    platform_->bridgeReplyLength = 0;
    (void)ui::bridge::routeBridgeRequest(*router_, nullptr, {message, "orbel://app", windowId, "main"});
    std::string reply(platform_->bridgeReply.view());
    const std::string id = "\"id\":\"" + std::to_string(id_) + "\",";
    if (reply.compare(1, id.size(), id) == 0) reply.erase(1, id.size());
    return reply;
  }

 private:
  ui::null_platform::NullPlatformState* platform_ = nullptr;
  ui::RuntimeState* runtime_ = nullptr;
  ui::HostDescriptor descriptor_{};
  std::vector<std::string_view> origins_;
  std::array<ui::bridge::BridgeHandlerEntry, kModelsMethodCount> entries_{};
  std::array<ui::bridge::CommandPolicy, kModelsMethodCount> policies_{};
  std::unique_ptr<ui::bridge::BridgeRouter> router_;
  int id_ = 0;
};

inline std::string okReply(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
inline std::string failedReply(std::string_view name) {
  return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
}
inline std::string refusedReply(std::string_view word) {
  return okReply("{\"accepted\":false,\"errorCode\":\"" + std::string(word) + "\",\"attemptId\":null}");
}
inline const std::string kAcceptedReply = okReply(R"({"accepted":true,"errorCode":"none","attemptId":null})");

}  // namespace app
