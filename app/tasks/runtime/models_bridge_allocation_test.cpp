// The models methods' argument reading with each allocation refused in turn: a program of its
// own, since it replaces the global operator new. A reader that runs short says nothing about
// the request: the method answers the resource-exhausted reply, never a payload error (or reads
// on, where the reader could do without the refused block), lowers the in-use counter and leaves
// nothing allocated behind (LeakSanitizer is asked after every round).
#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "tests/support/thread_refusal.h"

// LeakSanitizer's check that reports and goes on; absent from a build without it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace app {
namespace {

using testing_support::refusingAllocationNumber;

int leakedBlocks() { return __lsan_do_recoverable_leak_check != nullptr ? __lsan_do_recoverable_leak_check() : 0; }

constexpr std::string_view kExhausted =
    R"({"accepted":false,"errorCode":"local_resource_exhausted","attemptId":null})";

TEST(ModelsMethodsAllocation, AReadingThatRunsShortAnswersTheExhaustedReply) {
  BridgeMethodContext bridge;
  bridge.composed = true;
  bridge.connected = true;
  bridge.connectionCurrent = true;
  bridge.windowId = 1;
  // Without a coordinator a payload read whole ends in the method's refusal of the missing
  // coordinator, so every shortage on the way shows as the exhausted reply.
  ModelsBridgeContext context;
  context.bridge = &bridge;
  const auto entries = modelsBridgeEntries(context);
  const struct {
    std::string_view method;
    std::string payload;
    std::string_view unrefused;
  } kCases[] = {
      {kSelectDefaultMethod,
       R"({"sourceId":"custom-provider-a","modelId":"m","expectedSourceGeneration":"4",)"
       R"("expectedSelectionRevision":"77","expectedCatalogGeneration":"2"})",
       "DispatcherUnavailable"},
      {"orvane.models.customModels.add",
       R"({"providerId":"custom-provider-a","model":{"id":"m","displayName":"M","metadata":)"
       R"({"maxInputTokens":"1000","capabilities":{"batch":true,"output":{"text":true}}}},)"
       R"("expectedProviderRevision":"5","expectedCatalogGeneration":"2"})",
       "RuntimeUnavailable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const ui::bridge::BridgeHandlerEntry* entry = nullptr;
    for (const auto& e : entries) entry = e.name == c.method ? &e : entry;
    ASSERT_NE(entry, nullptr);
    ui::bridge::BridgeCall call{};
    call.command = c.method;
    call.payload = c.payload;
    call.windowId = 1;
    char buffer[128];
    int shortages = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      std::expected<std::string_view, std::string_view> reply = std::unexpected(std::string_view{});
      const bool refused =
          refusingAllocationNumber(n, [&] { reply = entry->handler(entry->context, call, buffer, sizeof buffer); });
      EXPECT_EQ(bridge.inUse, 0u);
      EXPECT_EQ(leakedBlocks(), 0);
      if (!refused) {
        EXPECT_EQ(reply, std::unexpected(c.unrefused));
        break;
      }
      // A shortage the reader absorbed (it can do without a block) leaves the request as it was.
      if (!reply.has_value()) {
        EXPECT_EQ(reply.error(), c.unrefused);
        continue;
      }
      ++shortages;
      EXPECT_EQ(*reply, kExhausted);
    }
    EXPECT_GT(shortages, 0);
  }
}

}  // namespace
}  // namespace app
