#include "app/models/models_view.h"

#include <string>

#include <gtest/gtest.h>

#include "app/models/models_document.h"

namespace app::models {
namespace {

// The largest store the document allows: 8 providers of 16 models, every fourth model tested
// for an earlier source generation and every fifth never tested.
ModelsStore largestStore() {
  ModelsStore store;
  for (int p = 0; p < 8; ++p) {
    CustomProviderRecord record;
    record.id = "provider-" + std::to_string(p);
    record.displayName = "Provider " + std::to_string(p);
    record.sourceGeneration = 4;
    for (int m = 0; m < 16; ++m) {
      CustomModelRecord model;
      model.id = "model-" + std::to_string(p) + "-" + std::to_string(m);
      model.readySourceGeneration = m % 4 == 0 ? 3 : m % 5 == 0 ? 0 : 4;
      record.models.push_back(model);
    }
    store.providers.push_back(record);
  }
  return store;
}

TEST(CustomProviderView, EveryModelOfEveryProviderInOrderAndReadyOnlyForTheCurrentGeneration) {
  ModelsStore store = largestStore();
  ASSERT_TRUE(customProviderView(store).has_value());
  ASSERT_EQ(store.providerViews.size(), 8u);
  ASSERT_EQ(store.modelViews.size(), 128u);
  for (std::size_t p = 0; p < 8; ++p) {
    const ProviderView& view = store.providerViews[p];
    EXPECT_EQ(view.id, store.providers[p].id);
    ASSERT_EQ(view.models.size(), 16u);
    EXPECT_EQ(view.models.data(), store.modelViews.data() + 16 * p);
    for (std::size_t m = 0; m < 16; ++m) {
      EXPECT_EQ(view.models[m].id, store.providers[p].models[m].id);
      EXPECT_EQ(view.models[m].ready, m % 4 != 0 && m % 5 != 0) << p << "/" << m;
    }
  }
  // A rebuild of the same store keeps the tables' storage.
  const ProviderView* providers = store.providerViews.data();
  const ModelView* models = store.modelViews.data();
  store.providers[7].sourceGeneration = 3;  // its models tested at 3 are ready now, the rest not
  ASSERT_TRUE(customProviderView(store).has_value());
  EXPECT_EQ(store.providerViews.data(), providers);
  EXPECT_EQ(store.modelViews.data(), models);
  EXPECT_TRUE(store.providerViews[7].models[0].ready);
  EXPECT_FALSE(store.providerViews[7].models[1].ready);
  // Fewer providers: the counts follow, the storage stays.
  store.providers.resize(2);
  ASSERT_TRUE(customProviderView(store).has_value());
  EXPECT_EQ(store.providerViews.size(), 2u);
  EXPECT_EQ(store.modelViews.size(), 32u);
  EXPECT_EQ(store.modelViews.data(), models);
}

// A table too small for the store grows to n + n/2 + 1 entries at once, so a store that gains a
// provider or a few models later is viewed again without a new allocation.
TEST(CustomProviderView, ATableThatMustGrowTakesHalfAgainAndOneMore) {
  ModelsStore store = largestStore();
  ASSERT_TRUE(customProviderView(store).has_value());
  EXPECT_EQ(store.providerViews.capacity(), 8u + 4u + 1u);
  EXPECT_EQ(store.modelViews.capacity(), 128u + 64u + 1u);
  const ProviderView* providers = store.providerViews.data();
  const ModelView* models = store.modelViews.data();
  // One provider and 16 models more fit in the room already made.
  store.providers.push_back(store.providers[0]);
  store.providers.back().id = "provider-8";
  ASSERT_TRUE(customProviderView(store).has_value());
  EXPECT_EQ(store.providerViews.size(), 9u);
  EXPECT_EQ(store.modelViews.size(), 144u);
  EXPECT_EQ(store.providerViews.data(), providers);
  EXPECT_EQ(store.modelViews.data(), models);
  EXPECT_EQ(store.providerViews[8].models.data(), models + 128);
}

}  // namespace
}  // namespace app::models
