// The budgeted provider adapter's cost on a streamed reply.
//
// - BM_UnwrappedStream: the messages stream parser over the recorded 50 MB stream (the recorded
//   text, thinking and tool stream, its blocks repeated) held in memory, opened through a
//   provider record and drained through its ModelStream: bytes/s and events/s.
// - BM_BudgetedStream: the same stream opened through a budgeted adapter over that record: the
//   request estimate, the reservation, the metering of every event and the commit at the end.
//   The account's allowance is raised to 1 GiB so the whole stream fits it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/stream_bench_support.h"
#include "engine/core/budgeted_provider.h"
#include "engine/core/payload_account.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/provider_client.h"

namespace {

using namespace engine::providers;
using engine::core::BudgetedProvider;
using engine::core::PayloadAccount;
using engine::core::PayloadBudget;

const std::string& recordedStream() {
  static const std::string stream = [] {
    const std::string one = bench_support::readStreamFixture("messages", "text_thinking_tool.sse");
    const std::size_t blocks = one.find("event: content_block_start");
    const std::size_t tail = one.find("event: message_stop");
    return bench_support::repeatedStream(one.substr(0, blocks), one.substr(blocks, tail - blocks),
                                         one.substr(tail));
  }();
  return stream;
}

// The messages parser over bytes held in memory, as a stream source.
class MemorySource final : public ModelStreamSource {
 public:
  explicit MemorySource(const std::string& bytes) {
    state_.body = bench_support::memoryBody(bytes, 8192);
    state_.localRequestId = "0000beef0000";
  }
  StreamEventResult nextEvent() override { return parseMessagesStream(state_); }
  std::span<const std::string> omittedImageToolIds() const noexcept override { return {}; }
  ModelStopReason stopReason() const noexcept override { return state_.stopReason; }
  std::string_view localRequestId() const noexcept override { return state_.localRequestId; }
  std::string_view serverRequestId() const noexcept override { return {}; }
  std::uint16_t httpStatus() const noexcept override { return 200; }
  std::uint32_t retryAttempt() const noexcept override { return 0; }

 private:
  MessagesStreamState state_;
};

// A provider record whose streams replay the recorded bytes (word 0 points at them).
ProviderRecord memoryRecord() {
  ProviderRecord r;
  r.client = reinterpret_cast<ProviderClient*>(const_cast<std::string*>(&recordedStream()));
  r.modelName = [](ProviderClient*) -> std::string_view { return "zoziri-sonnet-4-5"; };
  r.maxOutputTokens = [](ProviderClient*) -> std::uint32_t { return 32000; };
  r.supportsCapability = [](ProviderClient*, Capability) { return false; };
  r.streamRequest = [](ProviderClient* c, const StreamRequestArgs&) -> ModelStreamResult {
    return ModelStream(std::make_unique<MemorySource>(*reinterpret_cast<const std::string*>(c)));
  };
  return r;
}

void drain(benchmark::State& state, const ProviderRecord& record, std::int64_t& events) {
  std::vector<TranscriptMessage> messages{
      TranscriptMessage{.blocks = {ContentBlock::text("hi")}, .assistant = false}};
  StreamRequestArgs args;
  args.messages = messages;
  args.system = "You are a coding agent.";
  ModelStreamResult opened = record.streamRequest(record.client, args);
  if (!opened) {
    state.SkipWithError("no stream");
    return;
  }
  for (;;) {
    StreamEventResult next = opened->nextEvent();
    if (!next || !*next) break;
    benchmark::DoNotOptimize(**next);
    ++events;
  }
  opened->close();
}

void report(benchmark::State& state, std::int64_t events) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(recordedStream().size()));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_UnwrappedStream(benchmark::State& state) {
  const ProviderRecord record = memoryRecord();
  std::int64_t events = 0;
  for (auto _ : state) drain(state, record, events);
  report(state, events);
}
BENCHMARK(BM_UnwrappedStream)->Unit(benchmark::kMillisecond);

void BM_BudgetedStream(benchmark::State& state) {
  PayloadBudget budget;
  budget.budgetTotal = std::uint64_t{1} << 40;
  budget.turnReserve = std::uint64_t{1} << 30;
  std::int64_t events = 0;
  for (auto _ : state) {
    PayloadAccount account(budget, 4096);
    BudgetedProvider adapter(account, memoryRecord(), engine::core::kCommitDurable);
    drain(state, adapter.record(), events);
    if (account.state() != engine::core::kAccountWithinBudget) state.SkipWithError("refused");
  }
  report(state, events);
}
BENCHMARK(BM_BudgetedStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
