// Stream consumption of the turn loop against pulling the same stream alone: a reply of 10,000
// text events from the loopback fake provider, read by a whole run (notices, segment bytes,
// visible text, cost, the commit) and by nextEvent in a loop. The run's cost per event should
// stay within 1.5 times the pull's.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/loop/turn_loop.h"
#include "engine/providers/provider_client.h"
#include "engine/support/json_escape.h"
#include "tests/support/fake_provider.h"

namespace {

using namespace engine;

// Two benchmarks read one canned reply over loopback HTTP, so the gap between them is what the
// turn loop adds to pulling events. Each builds a Loopback, then queues one copy of the reply per
// iteration before sending a request through the same kind of provider record. One drains the
// stream by hand; the other passes a transcript to runTurnLoop and checks how the run stopped.
constexpr std::size_t kEvents = 10000;

// Wraps the deltas in one complete message with a single text block at index 0. The closing
// stop_reason "end_turn" is what the run benchmark expects back as EndTurn, and the output_tokens
// of 10000 is written by hand, so it doesn't follow a change of kEvents.
std::string tenThousandTextEvents() {
  std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"zoziri-sonnet-4-5\","
      "\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":100,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (std::size_t i = 0; i < kEvents; ++i) {
    // This literal goes through fmt, so its JSON braces are doubled; the head and tail are plain
    // literals with single ones. For i = 7 the text is "word 7 of the answer ".
    sse += fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"word {} of the answer \"}}}}\n\n",
        i);
  }
  sse +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":10000}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return sse;
}

struct Loopback {
  Loopback() : stream(tenThousandTextEvents()) {
    auto made = providers::makeProvider(0, "bench-key", "zoziri-sonnet-4-5",
                                        std::string_view(url), false,
                                        providers::builtinDialectLookup(), {});
    handle = std::move(*made);
    record = handle.record();
  }
  testing_support::FakeProvider provider;
  // Calls provider, so it must stay declared after it. Destruction runs in reverse, so the record
  // and handle go before the provider they talk to.
  std::string url = provider.url("/v1/messages");
  std::string stream;
  providers::ProviderHandle handle;
  providers::ProviderRecord record;
};

void ignoreNotice(void*, const run::RunTag&, const run::RunStatusNotice&) {}

void BM_PullEventsAlone(benchmark::State& state) {
  Loopback lo;
  const std::vector<providers::TranscriptMessage> messages{providers::TranscriptMessage{
      .blocks = {providers::ContentBlock::text("answer at length")}, .assistant = false}};
  std::int64_t events = 0;
  for (auto _ : state) {
    // Queued inside the timed loop in both benchmarks, so this cost is in both figures.
    lo.provider.enqueue("/v1/messages", testing_support::sseResponse(lo.stream));
    providers::StreamRequestArgs args;
    args.messages = messages;
    auto opened = lo.record.sendMessageStream(lo.record.client, args);
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    for (;;) {
      auto next = opened->nextEvent();
      // The first test catches a pull that gave no result, the second a result that holds no
      // event; either ends the count.
      if (!next || !*next) break;
      benchmark::DoNotOptimize(*next);
      ++events;
    }
  }
  state.SetItemsProcessed(events);
}

void BM_RunConsumesTheStream(benchmark::State& state) {
  Loopback lo;
  loop::RunOptions options;
  // One reply is queued per iteration, so the run may take only one turn.
  options.maxTurns = 1;
  const run::UserMessageQueue queue{.context = nullptr, .reportStatus = ignoreNotice,
                                    .pollUserMessage = nullptr};
  tools::PermissionContext permissions;
  std::int64_t events = 0;
  for (auto _ : state) {
    lo.provider.enqueue("/v1/messages", testing_support::sseResponse(lo.stream));
    // The run commits to the transcript it is given, so each iteration starts a new one to keep
    // the request the same size.
    providers::Transcript transcript;
    transcript.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("answer at length")}, .assistant = false});
    auto outcome = loop::runTurnLoop(transcript, lo.record, {}, permissions, options, queue);
    if (!outcome || outcome->stopReason != run::StopReason::EndTurn) {
      state.SkipWithError("run failed");
      return;
    }
    events += kEvents;
  }
  state.SetItemsProcessed(events);
}

BENCHMARK(BM_PullEventsAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunConsumesTheStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
