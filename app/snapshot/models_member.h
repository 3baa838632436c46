// The "models" member of the Workbench snapshot: whether the models store can be used, the
// maker service's source with the models of its catalog, the Sorvik and default selections with
// their revisions, whether a catalog refresh runs, the last error, the four built-in provider
// presets and every custom provider with its models and test results.
//
// Everything comes from one ModelsView (builtinProviderView); nothing is read from a file and,
// once the views have grown to the store's size, nothing is allocated. Texts are masked: every
// known secret is replaced. Without a coordinator the member is the unloaded form.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/models_coordinator.h"
#include "app/snapshot/snapshot_text.h"

namespace app::snapshot {

// Writes the member's value; SnapshotTooLarge when the output does not fit, or the view's error.
[[nodiscard]] std::expected<void, Error> writeModelsSnapshot(models::ModelsCoordinatorState* state,
                                                             SnapshotText& out) noexcept;

// The custom provider objects of `providers`, comma-separated (nothing for an empty list), each
// with its models and their test results; SnapshotTooLarge when the output does not fit.
[[nodiscard]] std::expected<void, Error> writeCustomProvidersSnapshot(const models::ModelsCoordinatorState* state,
                                                                      SnapshotText& out,
                                                                      std::span<const models::ProviderView> providers) noexcept;

// One metadata object: the two limits (decimal strings or null) and every capability key;
// SnapshotTooLarge when the output does not fit.
[[nodiscard]] std::expected<void, Error> writeModelMetadataSnapshot(SnapshotText& out,
                                                                    const models::ModelMetadata& metadata) noexcept;

// The word of a models error code; a code past the table reads "local_resource_exhausted".
[[nodiscard]] std::string_view modelsErrorCodeWord(std::uint8_t code) noexcept;

}  // namespace app::snapshot
