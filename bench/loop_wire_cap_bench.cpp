// The image wire cap's sum and the delivered marks walk the transcript once each per request:
// their cost per message at 100,000 messages should be about what it is at 1,000.
#include <string>

#include <benchmark/benchmark.h>

#include "engine/loop/request_images.h"

namespace {

using namespace engine;

void fill(providers::Transcript& t, std::int64_t messages) {
  std::string image = "\x89PNG\r\n\x1a\n";
  image.resize(512, 'p');
  for (std::int64_t i = 0; i < messages; i += 2) {
    const std::string id = "toolu_" + std::to_string(i);
    t.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("looking"),
                   providers::ContentBlock::toolUse(id, "Read", "{\"file_path\":\"/w/a.png\"}")},
        .assistant = true});
    t.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::toolResult(id, i % 10 == 0 ? image : "plain text result")},
        .assistant = false});
  }
}

void BM_WireCapAndDeliveredMarks(benchmark::State& state) {
  providers::Transcript t;
  fill(t, state.range(0));
  for (auto _ : state) {
    auto r = loop::applyImageWireCap(t, ~std::uint64_t{0});
    benchmark::DoNotOptimize(r);
    loop::markDeliveredImages(t, {});
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_WireCapAndDeliveredMarks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
