/*
 * Checks the threshold arithmetic with a table of limits and expected budgets, then the route
 * through a provider record, where window and output limit come from a model list and the learned
 * cap from a caps store. The table calls the pure function, so it needs no provider or lock. The
 * provider tests share a fixture whose store is marked as loaded before a cap goes in, so the
 * lookup finds what the test put there.
 */
#include "engine/context/context_budget.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace engine::context {
namespace {

using providers::ModelListEntry;

// Expected values follow the field order of ContextBudget: raw, catalog, cap, effective, auto,
// warning, blocking, current. For 1,000,000 with 64,000 output, E is 936,000, so auto is 936,000 -
// 60,840 = 875,160. At E = 200,000 the fixed margins and the shares give the same 13,000, 20,000
// and 3,000, so the switch between formulas makes no jump.
TEST(ContextBudgetTable, ThresholdsFollowTheEffectiveWindow) {
  struct Case {
    const char* name;
    std::uint32_t rawWindow, maxOutput;
    std::optional<std::uint64_t> cap, bound;
    ContextBudget want;
  };
  const Case cases[] = {
      {"200,000 with 8,192 output: the reserve is 20,000", 200000, 8192, {}, {},
       {200000, 180000, {}, 180000, 167000, 160000, 177000, 42}},
      {"1,000,000 with 64,000 output: shares of the window", 1000000, 64000, {}, {},
       {1000000, 936000, {}, 936000, 875160, 842400, 921960, 42}},
      {"a learned cap below the catalog window", 200000, 8192, 100000, {},
       {200000, 180000, 100000, 100000, 87000, 80000, 97000, 42}},
      {"a learned cap above it changes nothing but the record", 200000, 8192, 190000, {},
       {200000, 180000, 190000, 180000, 167000, 160000, 177000, 42}},
      {"both rows agree at 200,000", 264000, 64000, {}, {},
       {264000, 200000, {}, 200000, 187000, 180000, 197000, 42}},
      {"a window smaller than the reserve", 15000, 4096, {}, {}, {15000, 0, {}, 0, 0, 0, 0, 42}},
      {"margins stop at zero", 30000, 4096, {}, {}, {30000, 10000, {}, 10000, 0, 0, 7000, 42}},
      {"the caller's bound caps the automatic threshold", 200000, 8192, {}, 150000,
       {200000, 180000, {}, 180000, 150000, 160000, 177000, 42}},
      {"a bound above it does not raise it", 200000, 8192, {}, 170000,
       {200000, 180000, {}, 180000, 167000, 160000, 177000, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeContextBudget(c.rawWindow, c.maxOutput, c.cap, c.bound, 42), c.want);
  }
}

class ContextBudgetProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options hold a pointer to this vector, so it is a member declared before handle_ and is
    // destroyed after it.
    models_ = {{.id = "tm-200k", .maxOutputTokens = 8192, .contextWindow = 200000},
               {.id = "tm-1m", .maxOutputTokens = 64000, .contextWindow = 1000000}};
    providers::ProviderOptions options;
    options.modelList = &models_;
    options.limitsPresent = true;
    auto made = providers::makeProvider(0, "key", "tm-200k", std::string_view("http://127.0.0.1:9/v1/messages"),
                                        false, providers::builtinDialectLookup(), options);
    ASSERT_TRUE(made.has_value());
    handle_ = std::move(*made);
    // A store of this test's own, loaded (with no file) so that nothing replaces its entries.
    std::lock_guard hold(caps_.lock);
    ASSERT_TRUE(loadContextCapsFrom(caps_.table, nullptr).has_value());
  }

  // Takes the lock for the insert and the fill together and releases it on return. The lock is not
  // recursive, so a test must not hold it when it calls computeContextBudget, which locks the same
  // store.
  void learn(std::string_view endpoint, std::string_view model, std::uint64_t cap) {
    std::lock_guard hold(caps_.lock);
    ContextCapEntry* entry = insertContextCap(caps_.table, endpoint, model);
    ASSERT_NE(entry, nullptr);
    entry->inputCap = cap;
  }

  std::vector<ModelListEntry> models_;
  providers::ProviderHandle handle_;
  ContextCapStore caps_;
};

TEST_F(ContextBudgetProvider, ReadsTheModelsLimits) {
  const providers::ProviderRecord record = handle_.record();
  ContextBudgetResult r = computeContextBudget(record, std::nullopt, std::nullopt, 1234, caps_);
  EXPECT_EQ(r.maxOutputTokens, 8192u);
  EXPECT_EQ(r.budget, (ContextBudget{200000, 180000, {}, 180000, 167000, 160000, 177000, 1234}));

  // Naming a model replaces both limits of the provider's own model: the window and the output
  // maximum that sets the reserve.
  r = computeContextBudget(record, "tm-1m", std::nullopt, 5, caps_);
  EXPECT_EQ(r.maxOutputTokens, 64000u);
  EXPECT_EQ(r.budget, (ContextBudget{1000000, 936000, {}, 936000, 875160, 842400, 921960, 5}));
}

TEST_F(ContextBudgetProvider, ALearnedCapLowersTheWindowForItsEndpointAndModelOnly) {
  const providers::ProviderRecord record = handle_.record();
  const std::string endpoint(providerEndpoint(record));
  ASSERT_FALSE(endpoint.empty());
  learn(endpoint, "tm-200k", 100000);
  ContextBudgetResult r = computeContextBudget(record, std::nullopt, std::nullopt, 0, caps_);
  // The cap of 100,000 is under the catalog's 180,000, so the thresholds are taken from 100,000:
  // 87,000, 80,000 and 97,000.
  EXPECT_EQ(r.budget, (ContextBudget{200000, 180000, 100000, 100000, 87000, 80000, 97000, 0}));
  // The given model's cap is looked up, not the client's.
  r = computeContextBudget(record, "tm-1m", std::nullopt, 0, caps_);
  EXPECT_FALSE(r.budget.learned_cap.has_value());
  // Another endpoint's cap does not apply.
  learn("http://elsewhere/v1/messages", "tm-1m", 50000);
  r = computeContextBudget(record, "tm-1m", std::nullopt, 0, caps_);
  EXPECT_FALSE(r.budget.learned_cap.has_value());
  EXPECT_EQ(r.budget.effective_window, 936000u);
}

}  // namespace
}  // namespace engine::context
