// The models coordinator over a real models.json in a temporary folder, with the provider keys
// in a map: the fixture the coordinator's and the operations' tests share. A derived fixture
// gives the key the provider kId starts with.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/models_coordinator.h"
#include "app/models/provider_credentials.h"
#include "app/models/redact_everywhere.h"
#include "app/models/sorvik_catalog.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "tests/support/temp_dir.h"

namespace app::models::testing {

// The provider keys: writes and deletions can be refused; new provider ids count up from nextId.
struct TestProviderKeys {
  std::map<std::string, std::string, std::less<>> keys;
  std::vector<std::string> deleted;
  int nextId = 1;
  bool refuseWrites = false;
  bool refuseDeletes = false;
  int writes = 0;
  std::function<void(std::string_view id)> beforeWrite;  // runs as each write begins
  std::function<std::expected<std::string, Error>()> drawId;  // when set, answers each new id

  ProviderCredentialCallbacks callbacks() {
    ProviderCredentialCallbacks c;
    c.context = this;
    c.present = true;
    c.deleteSecret = [](void* ctx, std::string_view id) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<TestProviderKeys*>(ctx);
      if (self.refuseDeletes) return std::unexpected(Error::WriteFailed);
      self.deleted.emplace_back(id);
      if (auto it = self.keys.find(id); it != self.keys.end()) self.keys.erase(it);
      return {};
    };
    c.newProviderId = [](void* ctx) noexcept -> std::expected<std::string, Error> {
      auto& self = *static_cast<TestProviderKeys*>(ctx);
      if (self.drawId) return self.drawId();
      char hex[33];
      std::snprintf(hex, sizeof hex, "%032x", self.nextId++);
      return "custom-provider-" + std::string(hex);
    };
    c.writeSecret = [](void* ctx, std::string_view id, std::string_view secret) noexcept -> std::expected<void, Error> {
      auto& self = *static_cast<TestProviderKeys*>(ctx);
      ++self.writes;
      if (self.beforeWrite) self.beforeWrite(id);
      if (self.refuseWrites) return std::unexpected(Error::WriteFailed);
      self.keys[std::string(id)] = std::string(secret);
      return {};
    };
    c.readSecret = [](void* ctx, std::string_view id, std::span<char> buffer) noexcept
        -> std::expected<std::optional<std::string_view>, Error> {
      auto& self = *static_cast<TestProviderKeys*>(ctx);
      auto it = self.keys.find(id);
      if (it == self.keys.end()) return std::optional<std::string_view>{};
      std::memcpy(buffer.data(), it->second.data(), it->second.size());
      return std::optional<std::string_view>(std::string_view(buffer.data(), it->second.size()));
    };
    return c;
  }
};

// Gives a coordinator's state the Workbench it runs over: the known-secret record, every secret
// masked everywhere, the execution slot on that record and the real store I/O. False when the
// record cannot be made.
inline bool attachCoordinatorWorkbench(Workbench& wb, ExecutionConfigSlot& slot, ModelsCoordinatorState& state) {
  if (!createKnownSecretRecord(wb).has_value()) return false;
  installRedactSecretEverywhere(wb);
  attachExecutionConfigSlot(slot, wb.knownSecrets);
  state.execution.workbench = &wb;
  state.execution.slot = &slot;
  state.execution.io = posixStoreIo();
  return true;
}

class CoordinatorFixture : public ::testing::Test {
 protected:
  CoordinatorFixture(std::string_view providerId, std::string_view key) {
    keys_.keys[std::string(providerId)] = std::string(key);
  }
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(attachCoordinatorWorkbench(*wb_, slot_, state_));
    coordinator_ = makeModelsCoordinator(state_);
  }
  void TearDown() override {
    // A test may have pointed the store at a faulting io of its own, which is gone by now; the
    // store's folder is a plain descriptor, closed through the real one.
    state_.store.file.io = posixStoreIo();
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  void open(const std::string& bytes) {
    tmp_.write("models.json", bytes);
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  }
  std::string file() const { return testing_support::TempDir::read(tmp_.file("models.json")); }

  testing_support::TempDir tmp_;
  TestProviderKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  ModelsCoordinatorState state_;
  ModelsCoordinator coordinator_;
};


// The custom provider of the tests' models documents.
inline constexpr std::string_view kReadyProviderId = "custom-provider-0123456789abcdef0123456789abcdef";

// A models document with one ready custom provider, kReadyProviderId, whose first model `model`
// is connected and the default selection; `moreModels` (each with a leading comma) follow it. No
// Sorvik source.
inline std::string readyProviderDocument(std::string_view model, std::string_view moreModels = {}) {
  const std::string id(kReadyProviderId);
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + id + R"(","model_id":")" +
         std::string(model) + R"("},"selection_revision":77,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
         id +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[)"
         R"({"id":")" + std::string(model) +
         R"(","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4})" +
         std::string(moreModels) + "]}]}";
}

// A delivered service catalog for `principal` with the given models (id, protocol).
inline ModelCatalogResult catalogOf(std::string_view principal,
                                    std::vector<std::pair<std::string, ProviderProtocol>> models) {
  ModelCatalogResult r;
  r.present = true;
  r.principal = std::string(principal);
  r.credential = "service-access-credential";
  for (auto& [id, protocol] : models) r.models.push_back(CatalogModel{id, "Name " + id, {}, protocol});
  return r;
}

}  // namespace app::models::testing
