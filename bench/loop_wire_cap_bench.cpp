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

// The least a walk of the same transcript can touch, twice as the cap and the marks walk it: each
// message's blocks, each block's kind and its content's first byte (where a result's image test
// looks), and the message's flag written. Its cost per message grows with the transcript's size
// the same way once the transcript outgrows the caches.
void BM_TouchEveryBlockTwice(benchmark::State& state) {
  providers::Transcript t;
  fill(t, state.range(0));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (providers::TranscriptMessage& m : t.messages) {
        for (const providers::ContentBlock& b : m.blocks) {
          sum += static_cast<std::uint64_t>(b.kind) + b.second.size();
          if (!b.second.empty()) sum += static_cast<unsigned char>(b.second[0]);
        }
        m.flag = pass == 1;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_TouchEveryBlockTwice)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
