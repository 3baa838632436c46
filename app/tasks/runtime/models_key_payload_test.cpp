// The provider methods that carry an API key in their payload give no heap block back that still
// holds the key: the document the payload is read into is wiped on every way out, taken or
// refused. The handlers are called straight, on this thread, so that only the method's own
// blocks are looked at (the page's request text is the caller's).
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/models/coordinator_fixture_test.h"
#include "app/models/execution_config.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "app/tasks/runtime/models_router_test.h"
#include "tests/support/freed_heap_blocks.h"
#include "tests/support/temp_dir.h"


namespace app {
namespace {

#if defined(__SANITIZE_ADDRESS__)

// The same id sits in the stored document, in the in-memory key store and in the replaceCredential
// payloads, so those calls name a provider that exists.
constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";
// At 52 characters it is longer than the inline buffer of the common std::string implementations,
// so a copy made into a string lands in a heap block. It also differs from the stored
// "sk-methods-key", so a block with the old credential is not counted.
constexpr std::string_view kKey = "sk-payload-key-that-must-not-outlive-its-call-5e31c0";

std::string document() {
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) +
         R"(","model_id":"Model-One"},"selection_revision":77,"pending_credential_deletions":[],)"
         R"("custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[{"id":"Model-One",)"
         R"("display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected","ready_source_generation":4}]}]})";
}

// Exists where the compiler defines __SANITIZE_ADDRESS__; in other builds this file contributes no
// tests. The fixture opens a coordinator over a temporary models.json and an in-memory key store,
// and finds handlers by name in the entry table.
class ModelsKeyPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.keys[std::string(kId)] = "sk-methods-key";
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb_, slot_, state_));
    coordinator_ = models::makeModelsCoordinator(state_);
    tmp_.write("models.json", document());
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    bridge_.composed = true;
    bridge_.connected = true;
    bridge_.connectionCurrent = true;
    bridge_.connectionId = 3;
    bridge_.windowId = 1;
    context_.bridge = &bridge_;
    context_.coordinator = &state_;
    // The entries refer to context_ and do not copy it: the test clears context_.coordinator later
    // and the handler sees that without a rebuild of the table.
    entries_ = modelsBridgeEntries(context_);
  }
  void TearDown() override {
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  // Calls `method` with `payload` (which the test owns) and answers how many heap blocks it
  // gave back still holding the key; `reply` gets the handler's answer.
  int blocksLeftHolding(std::string_view method, const std::string& payload, std::string& reply) {
    const ui::bridge::BridgeHandlerEntry* entry = nullptr;
    for (const auto& e : entries_)
      if (e.name == method) entry = &e;
    // ASSERT_ macros need a void function, so a missing name is reported with EXPECT_NE and
    // answered with -1, which also fails the caller's comparison with 0.
    EXPECT_NE(entry, nullptr) << method;
    if (entry == nullptr) return -1;
    const ui::bridge::BridgeCall call{"1", method, payload, "orbel://app", 1, "main"};
    // Starts as an error, so a handler that did not run shows up as "error not called" and not as
    // an empty success.
    std::expected<std::string_view, std::string_view> r = std::unexpected(std::string_view("not called"));
    // The measured span holds the handler call alone. The payload string, the call struct and the
    // reply copy are made outside it, so their blocks are not counted.
    const int left = testing_support::heapBlocksLeftHolding(
        kKey, [&] { r = entry->handler(entry->context, call, buffer_.data(), buffer_.size()); });
    // The handler answers with a view, so the text is copied before the next call writes buffer_
    // again. The prefix "error " tells an error name from a result document.
    reply = r ? std::string(*r) : "error " + std::string(r.error());
    return left;
  }

  testing_support::TempDir tmp_;
  ModelKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  BridgeMethodContext bridge_;
  ModelsBridgeContext context_;
  std::array<ui::bridge::BridgeHandlerEntry, kModelsMethodCount> entries_{};
  std::array<char, 4096> buffer_{};
};

TEST_F(ModelsKeyPayload, NoMethodGivesBackABlockHoldingTheKey) {
  const std::string key(kKey);
  const std::string id(kId);
  const struct {
    const char* what;
    std::string_view method;
    std::string payload;
    // Says whether the reply must contain "accepted":true. Without it a case could pass with 0
    // blocks while taking another way out than the one it is meant for.
    bool accepted;
  } cases[] = {
      {"a custom provider created", "orvane.models.customProviders.create",
       R"({"displayName":"Local","normalizedBaseUrl":"http://127.0.0.1:4001/v1/messages",)"
       R"("protocol":"anthropic_messages","apiKey":")" + key + R"("})",
       true},
      {"a custom provider of an unknown protocol", "orvane.models.customProviders.create",
       R"({"displayName":"Local","normalizedBaseUrl":"http://127.0.0.1:4001/v1/messages",)"
       R"("protocol":"nothing","apiKey":")" + key + R"("})",
       false},
      {"a built-in provider created", "orvane.models.builtinProviders.create",
       R"({"providerId":"kimi","baseUrl":"http://localhost:4100/v1","apiKey":")" + key + R"("})", true},
      {"a built-in provider of an unknown id", "orvane.models.builtinProviders.create",
       R"({"providerId":"nothing","baseUrl":"https://a.example","apiKey":")" + key + R"("})", false},
      {"a credential replaced", "orvane.models.customProviders.replaceCredential",
       R"({"providerId":")" + id + R"(","expectedProviderRevision":"5","apiKey":")" + key + R"("})", true},
      {"a credential with a malformed revision", "orvane.models.customProviders.replaceCredential",
       R"({"providerId":")" + id + R"(","expectedProviderRevision":"05","apiKey":")" + key + R"("})", false},
  };
  // The cases share one open coordinator and run in order. The valid replacement sends revision
  // "5", the provider_revision in the stored document; the next sends "05", the same number with a
  // leading zero, and must be refused for its form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    EXPECT_EQ(blocksLeftHolding(c.method, c.payload, reply), 0);
    EXPECT_EQ(reply.find("\"accepted\":true") != std::string::npos, c.accepted) << reply;
  }
  // Without a coordinator the key was read before the refusal.
  context_.coordinator = nullptr;
  std::string reply;
  EXPECT_EQ(blocksLeftHolding("orvane.models.customProviders.replaceCredential",
                              R"({"providerId":")" + id + R"(","expectedProviderRevision":"5","apiKey":")" + key + R"("})",
                              reply),
            0);
  // The whole reply is compared, since this refusal comes back as an error name and not as a
  // document with an accepted field.
  EXPECT_EQ(reply, "error RuntimeUnavailable");
}

#endif

}  // namespace
}  // namespace app
