// The read-only view of the whole model catalog the snapshot and the bridge methods show: the
// built-in Sorvik source in front (its models from the coordinator's catalog index), the
// selections, the four built-in provider presets, every custom provider with its models, and
// the store's availability. Every text is borrowed from the coordinator's state and stays valid
// until that state changes. Building it allocates nothing once the views have grown to their
// size (the catalog index is made at its largest when the store opens).
//
// UI thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/models/models_coordinator.h"

namespace app::models {


// The built-in provider presets, in their fixed order.
inline constexpr BuiltinProviderId kBuiltinProviderPresets[] = {BuiltinProviderId::deepseek, BuiltinProviderId::kimi,
                                                                BuiltinProviderId::minimax, BuiltinProviderId::glm};

struct ModelsView {
  std::span<const SorvikProviderView> builtinProviders;  // exactly one: Sorvik
  std::string_view sorvikSourceId;
  std::string_view sorvikSelectionModelId;
  bool sorvikSelectionPresent = false;
  std::uint64_t sorvikSelectionRevision = 0;
  std::string_view defaultSourceId;
  std::string_view defaultModelId;
  bool defaultSelectionPresent = false;
  std::uint64_t selectionRevision = 0;
  std::span<const BuiltinProviderId> presets;
  std::span<const ProviderView> customProviders;
  std::uint8_t catalogState = 5;       // 3 while the store is loaded, else 5 "unavailable"
  std::uint8_t persistenceHealth = 2;  // 0 ready, 1 recovery_required, 2 unavailable
  bool operationInFlight = false;
  std::uint8_t lastError = 2;  // the catalog reason while loaded, else 2 "persistence_unavailable"
};

// Refreshes the coordinator's Sorvik view and the custom provider views, and answers the whole.
// Fails only as customProviderView does.
[[nodiscard]] std::expected<ModelsView, Error> builtinProviderView(ModelsCoordinatorState& state) noexcept;

}  // namespace app::models
