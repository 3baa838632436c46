#include "app/models/sorvik_catalog.h"

#include "app/models/coordinator_fixture_test.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/models_open.h"
#include "app/models/models_view.h"

namespace app::models {
namespace {

using testing_support::TempDir;

constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";

// One ready custom provider with one model, the default selection on it; no Sorvik source.
std::string document() {
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) +
         R"(","model_id":"m1"},"selection_revision":77,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":"m1","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4}]}]})";
}

ModelCatalogResult catalogOf(std::string_view principal, std::vector<std::pair<std::string, ProviderProtocol>> models) {
  ModelCatalogResult r;
  r.present = true;
  r.principal = std::string(principal);
  r.credential = "service-access-credential";
  for (auto& [id, protocol] : models) r.models.push_back(CatalogModel{id, "Name " + id, {}, protocol});
  return r;
}

class SorvikCatalogTest : public testing::CoordinatorFixture {
 protected:
  SorvikCatalogTest() : CoordinatorFixture(kId, "sk-catalog-test-key") {}

  // Begins a fetch for `principal` and delivers `models` to it; the delivery's reason.
  std::uint8_t deliver(std::string_view principal, std::vector<std::pair<std::string, ProviderProtocol>> models) {
    CatalogFetchStart f = beginCatalogFetch(state_, principal, 5);
    EXPECT_TRUE(f.accepted);
    ModelCatalogResult r = catalogOf(principal, std::move(models));
    return deliverModelCatalog(state_, f.attemptId, 5, r);
  }
  std::size_t sorvikViewModels() {
    auto view = builtinProviderView(state_);
    EXPECT_TRUE(view.has_value());
    return view ? view->builtinProviders[0].models.size() : 0;
  }
};

// A store installed by a reset starts with no catalog: the index of the previous catalog is
// emptied with it, so the Sorvik source shows none of its models.
TEST_F(SorvikCatalogTest, AResetEmptiesTheCatalogIndex) {
  open(document());
  ASSERT_EQ(deliver("alice", {{"s-one", ProviderProtocol::anthropic_messages},
                              {"s-two", ProviderProtocol::openai_responses}}),
            0);
  ASSERT_EQ(sorvikViewModels(), 2u);
  // A commit of unknown outcome leaves the store to be recovered.
  state_.store.usable = false;
  ASSERT_EQ(modelsStoreHealth(state_.store), ModelsStoreHealth::recovery_required);
  ASSERT_TRUE(coordinator_.reset(state_, wb_->revision).accepted);
  EXPECT_EQ(state_.catalog.sourceState, 0);
  EXPECT_EQ(state_.catalog.reason, 0);
  EXPECT_EQ(state_.catalog.catalogGeneration, 0u);
  EXPECT_TRUE(state_.catalog.serviceCredential.empty());
  EXPECT_EQ(state_.index->count, 0u);
  EXPECT_EQ(sorvikViewModels(), 0u);
}

}  // namespace
}  // namespace app::models
