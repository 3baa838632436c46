// A model catalog for tests of a task bound to another provider's model: it accepts every model
// and runs each at `url` with that provider's own key, "sk-other-provider-credential", over the
// messages protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/execution_config.h"
#include "app/models/provider_endpoint.h"

namespace app {

struct OtherProviderCatalog {
  std::string url;

  static bool accepts(void*, std::string_view, std::string_view, std::uint64_t) noexcept { return true; }
  static std::expected<std::optional<models::ProviderEndpoint>, Error> endpoint(void* self, std::string_view sourceId,
                                                                                std::string_view modelId,
                                                                                std::uint64_t generation) noexcept {
    models::ProviderEndpoint e;
    e.sourceId = std::string(sourceId);
    e.modelId = std::string(modelId);
    e.endpointUrl = static_cast<OtherProviderCatalog*>(self)->url;
    e.sourceGeneration = generation;
    e.credential = "sk-other-provider-credential";
    e.protocol = models::ProviderProtocol::anthropic_messages;
    e.custom = true;
    return std::optional<models::ProviderEndpoint>(std::move(e));
  }

  ModelCatalogAcceptor acceptor() noexcept { return {this, &accepts, &endpoint}; }
};

}  // namespace app
