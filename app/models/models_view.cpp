/*
 * Fills the coordinator's own Sorvik view from the store document and the catalog index, has the
 * custom provider tables rebuilt, then gathers spans, texts and counters into one ModelsView. The
 * spans point into `state`, so the result must not outlive it, and a later call rewrites what an
 * earlier result shows. A store that is not ready overrides the catalog's state and reason.
 */
#include "app/models/models_view.h"

#include "app/models/models_open.h"

namespace app::models {

std::expected<ModelsView, Error> builtinProviderView(ModelsCoordinatorState& state) noexcept {
  const ModelsStore& d = state.store.document;
  SorvikProviderView& sorvik = state.sorvikView;
  sorvik.sourceId = kSorvikSourceId;
  sorvik.displayName = "Sorvik";
  sorvik.principalRef = d.sorvik.principalRef;
  sorvik.present = 1;
  sorvik.catalogState = state.catalog.sourceState;
  // Emptied first, so that without an index the span of an earlier call does not linger.
  sorvik.models = {};
  if (state.index != nullptr) {
    CatalogIndex& index = *state.index;
    // Bounded by both numbers: a count of 5 over 3 entries shows 3.
    const std::size_t n = std::min(index.count, index.entries.size());
    // The views live in the index's own area, reserved for the largest catalog at opening.
    index.views.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Each view keeps a pointer to its entry's metadata, so the entries must stay in place while
      // the views are in use.
      const CatalogIndexEntry& e = index.entries[i];
      index.views[i] = ModelView{e.id, e.displayName, &e.metadata, MetadataProvenance::provider_declared,
                                 ModelTestStatus::connected, false};
    }
    sorvik.models = std::span<const ModelView>(index.views.data(), n);
  }
  sorvik.catalogGeneration = state.catalog.catalogGeneration;
  sorvik.sourceGeneration = d.hasSorvikSource() ? d.sorvik.sourceGeneration : 0;
  sorvik.catalogReason = state.catalog.reason;

  if (auto ok = customProviderView(state.store.document); !ok) return std::unexpected(ok.error());
  ModelsView view;
  view.builtinProviders = std::span<const SorvikProviderView>(&sorvik, 1);
  view.sorvikSourceId = kSorvikSourceId;
  view.sorvikSelectionPresent = d.hasSorvikSource();
  view.sorvikSelectionModelId = d.hasSorvikSource() ? std::string_view(d.sorvik.modelId) : std::string_view();
  view.sorvikSelectionRevision = d.hasSorvikSource() ? d.sorvik.selectionRevision : 0;
  view.defaultSelectionPresent = d.hasDefaultSelection();
  // The default ids are passed on even when no default is present, so defaultSelectionPresent
  // decides whether they count; the Sorvik selection above is blanked instead.
  view.defaultSourceId = d.defaultSourceId;
  view.defaultModelId = d.defaultModelId;
  view.selectionRevision = d.selectionRevision;
  view.presets = kBuiltinProviderPresets;
  view.customProviders = std::span<const ProviderView>(state.store.document.providerViews);
  const ModelsStoreHealth health = modelsStoreHealth(state.store);
  view.catalogState = health == ModelsStoreHealth::ready ? kCatalogReady : 5;
  view.persistenceHealth = static_cast<std::uint8_t>(health);
  view.operationInFlight = state.catalog.fetchInFlight;
  view.lastError = health == ModelsStoreHealth::ready ? state.catalog.reason : 2;
  return view;
}

}  // namespace app::models
