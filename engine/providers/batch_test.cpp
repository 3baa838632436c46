#include "engine/providers/batch.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using namespace std::chrono_literals;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

platform::json::Value parsed(std::string_view text) {
  auto v = platform::json::parse(text, {});
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : platform::json::Value{};
}

TEST(RenderPromptTemplateTest, Cases) {
  struct Case {
    const char* name;
    std::string_view templ;
    std::string_view item;
    std::string_view want;
  };
  const Case cases[] = {
      {"doubled braces are literal", "{{name}}", R"({"name":"x"})", "{name}"},
      {"doubled braces whatever the item", "{{name}}", "[1,2]", "{name}"},
      {"string member", "Fix {file} now", R"({"file":"a.c"})", "Fix a.c now"},
      {"missing member stays", "Fix {file} now", R"({"path":"a.c"})", "Fix {file} now"},
      {"null renders nothing", "Fix {file} now", R"({"file":null})", "Fix  now"},
      {"unclosed brace", "{ unclosed", R"({"unclosed":"x"})", "{ unclosed"},
      {"one closing brace", "}", "{}", "}"},
      {"two closing braces", "}}", "{}", "}"},
      {"three closing braces", "}}}", "{}", "}}"},
      {"booleans", "{a}/{b}", R"({"a":true,"b":false})", "true/false"},
      {"integers", "{n} {m}", R"({"n":-42,"m":18446744073709551615})", "-42 18446744073709551615"},
      {"floats", "{f}", R"({"f":1.5})", "1.5"},
      {"integer beyond 64 bits renders nothing", "[{big}]", R"({"big":123456789012345678901234})",
       "[]"},
      {"arrays and objects render nothing", "[{a}{o}]", R"({"a":[1],"o":{"k":1}})", "[]"},
      {"string copied unescaped", "{s}", R"({"s":"say \"hi\"\n"})", "say \"hi\"\n"},
      {"name is not trimmed", "{ file }", R"({"file":"a.c"})", "{ file }"},
      {"spaced name matches its own member", "{ file }", R"({" file ":"b"})", "b"},
      {"not an object keeps every placeholder", "{0}-{x}", R"(["a"])", "{0}-{x}"},
      {"empty name", "{}", R"({"":"e"})", "e"},
      {"placeholder ends at the first closing brace", "{a{b}", R"({"a{b":"z"})", "z"},
      {"value braces are not re-read", "{v}", R"({"v":"{v}"})", "{v}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(renderPromptTemplate(c.templ, parsed(c.item)), IsOkAndHolds(std::string(c.want)));
  }
}

struct CountedRequest {
  std::atomic<int> cuts{0};
  std::atomic<std::uint64_t> firstCutMs{0};
};
void countCut(void* request) noexcept {
  auto* r = static_cast<CountedRequest*>(request);
  std::uint64_t none = 0;
  r->firstCutMs.compare_exchange_strong(none, engine::support::nowMonotonicMs());
  r->cuts.fetch_add(1);
}

// How long a wait for an event may take before the test calls it a hang. Only a fault reaches
// it: on a loaded machine an event may come late, but it comes.
constexpr auto kHangBound = 2min;

bool waitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A batch of items, each with a real client and one request registered under its abort flag.
class BatchWatchdogTest : public ::testing::Test {
 protected:
  void build(std::size_t n) {
    items_ = std::vector<BatchItemRun>(n);
    requests_ = std::vector<CountedRequest>(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto h = makeProvider(1, "k", "m", std::nullopt, false, builtinDialectLookup(), {});
      ASSERT_TRUE(h.has_value());
      handles_.push_back(std::move(*h));
      items_[i].client = handles_.back().client.get();
      items_[i].family = 1;
      items_[i].hasProvider = true;
      ASSERT_THAT(items_[i].client->inFlight().registerInFlight(&items_[i].cancel, &requests_[i],
                                                                 &countCut, 0),
                  IsOk());
    }
    watchdog_.items = items_;
  }
  void TearDown() override {
    watchdog_.stop.store(1);
    if (thread_.joinable()) thread_.join();
    for (std::size_t i = 0; i < items_.size(); ++i)
      items_[i].client->inFlight().unregisterInFlight(&requests_[i]);
  }
  void start() { thread_ = std::thread(batchItemWatchdog, &watchdog_); }

  std::vector<ProviderHandle> handles_;
  std::vector<BatchItemRun> items_;
  std::vector<CountedRequest> requests_;
  BatchWatchdog watchdog_;
  std::thread thread_;
};

TEST_F(BatchWatchdogTest, AnItemPastItsLimitIsCancelledOnceAfterItsLimit) {
  build(2);
  watchdog_.itemLimitMs = 400;
  const std::uint64_t startedAt = engine::support::nowMonotonicMs();
  items_[0].startedMs.store(startedAt);  // item 1 never starts
  start();

  // How soon after its limit the cut comes (within one poll) is measured by the benchmark.
  ASSERT_TRUE(waitUntil([&] { return requests_[0].cuts.load() > 0; }));
  EXPECT_GT(requests_[0].firstCutMs.load() - startedAt, 400u);
  EXPECT_EQ(items_[0].stopReason.load(), kStopReasonTimedOut);
  EXPECT_EQ(items_[0].cancelIssued.load(), 1);
  EXPECT_EQ(items_[0].cancel.load() & kAbortBit, kAbortBit);

  std::this_thread::sleep_for(700ms);  // later polls still see it running
  EXPECT_EQ(requests_[0].cuts.load(), 1);
  EXPECT_EQ(requests_[1].cuts.load(), 0);
  EXPECT_EQ(items_[1].stopReason.load(), 0);
  EXPECT_EQ(items_[1].cancel.load(), 0);

  // The watchdog ends by itself once every item is done.
  items_[0].done.store(1);
  items_[1].done.store(1);
  thread_.join();
  EXPECT_EQ(watchdog_.handOff.load(), kWatchdogFinished);
}

TEST_F(BatchWatchdogTest, AParentAbortGivesEveryRunningItemItsReason) {
  build(3);
  RunAbortRecord parent;
  watchdog_.parentAbort = &parent;
  watchdog_.itemLimitMs = 3600000;
  const std::uint64_t now = engine::support::nowMonotonicMs();
  items_[0].startedMs.store(now);
  items_[1].startedMs.store(now);
  items_[1].stopReason.store(5);  // already has a reason
  start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_[0].cuts.load() + requests_[1].cuts.load(), 0);

  parent.reason.store(3);
  parent.flag.store(kAbortBit);
  ASSERT_TRUE(waitUntil([&] { return requests_[0].cuts.load() > 0 && requests_[1].cuts.load() > 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(items_[0].stopReason.load(), 3);
  EXPECT_EQ(items_[1].stopReason.load(), 5);
  EXPECT_EQ(requests_[0].cuts.load(), 1);
  EXPECT_EQ(requests_[1].cuts.load(), 1);
  // Not started: neither timed out nor cancelled, also while the parent aborts.
  EXPECT_EQ(items_[2].stopReason.load(), 0);
  EXPECT_EQ(requests_[2].cuts.load(), 0);
}

TEST(BatchWatchdogHandOffTest, WhicheverSideComesSecondFreesTheContext) {
  // The thread finishes first (no items): the tool's let-go frees the context.
  auto* early = new BatchWatchdog;
  std::thread(batchItemWatchdog, early).join();
  EXPECT_EQ(early->handOff.load(), kWatchdogFinished);
  letGoOfBatchWatchdog(early);

  // The tool lets go first: the thread frees it when it ends (the leak checker would object
  // otherwise).
  std::vector<BatchItemRun> items(1);
  auto* late = new BatchWatchdog;
  late->items = items;
  late->itemLimitMs = 1000;
  std::thread t(batchItemWatchdog, late);
  letGoOfBatchWatchdog(late);
  items[0].done.store(1);
  t.join();
}

}  // namespace
}  // namespace engine::providers
