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
using ModelsRouter = ui::bridge::MethodRouter<kModelsMethodCount>;

inline std::string okReply(std::string_view result) { return ModelsRouter::ok(result); }
inline std::string failedReply(std::string_view name) { return ModelsRouter::failed(name); }
inline std::string refusedReply(std::string_view word) {
  return okReply("{\"accepted\":false,\"errorCode\":\"" + std::string(word) + "\",\"attemptId\":null}");
}
inline const std::string kAcceptedReply = okReply(R"({"accepted":true,"errorCode":"none","attemptId":null})");

}  // namespace app
