// KgRecall's reply writing against what it is made of, each with its baseline in the same run:
// - an 8-hit reply written as the query-only path writes it (each hit fitted to its 512-byte
//   escaped excerpt, the counts, the envelope and the guidance) against writing the same eight
//   800-byte snippets with the engine's JSON string writer alone (aim: at most 2 times);
// - makeSnippet cutting 64 KiB texts to a 48 KiB head/tail excerpt against a plain copy of
//   48 KiB (aim: at most 1.5 times).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/kg/kg_recall.h"
#include "engine/kg/kg_search.h"
#include "engine/support/json_escape.h"

namespace {

namespace kg = engine::tools;

// Prose with a quote, a tab and a line feed now and then, and a two-byte letter: what stored
// memories look like.
std::string proseText(std::size_t bytes, char seed) {
  std::string out;
  out.reserve(bytes + 8);
  const std::string_view words[] = {"pnpm ", "workspace ", "hoisting ", "\"lockfile\" ",
                                    "caf\xC3\xA9 ", "decided\n", "because\t", "monorepo "};
  for (std::size_t i = static_cast<std::size_t>(seed); out.size() < bytes; ++i) {
    out += words[i % std::size(words)];
  }
  out.resize(bytes);
  // Never end inside the two-byte letter.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::vector<kg::SearchHit> eightHits() {
  std::vector<kg::SearchHit> hits;
  const std::array<std::string_view, 4> types = {"decision", "module", "bug", "observation"};
  for (int i = 0; i < 8; ++i) {
    const std::string text = proseText(2000, static_cast<char>(i));
    kg::SearchHit hit;
    hit.nodeId = static_cast<std::uint64_t>(100 + i);
    hit.kind = std::string(types[static_cast<std::size_t>(i) % types.size()]);
    hit.schemaType = hit.kind;
    hit.scopeLabel = i % 2 == 0 ? "proj" : "global";
    hit.snippet = kg::makeSnippet(text, kg::kSearchSnippetBytes);
    hit.textBytes = text.size();
    hit.score = 3.14159 - i * 0.25;
    hit.snippetTruncated = true;
    hits.push_back(std::move(hit));
  }
  return hits;
}

void BM_RecallReply8Hits(benchmark::State& state) {
  const std::vector<kg::SearchHit> hits = eightHits();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(kg::kRecallMaxResultBytes);
    out += "{\"hits\":[";
    std::array<std::uint64_t, 5> counts{};
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) out += ',';
      kg::writeRecallHit(out, hits[i], false, false, kg::kRecallTextBudget, {});
      if (const int index = kg::recallTypeIndex(hits[i].schemaType); index >= 0) ++counts[index];
    }
    fmt::format_to(std::back_inserter(out), "],\"count\":{}", hits.size());
    kg::writeTypesInResults(out, counts);
    kg::writeRecallEnvelope(out);
    kg::writeRecallTrailer(out);
    out += '}';
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecallReply8Hits);

void BM_JsonStringWriter8Snippets(benchmark::State& state) {
  const std::vector<kg::SearchHit> hits = eightHits();
  for (auto _ : state) {
    std::string out;
    out.reserve(kg::kRecallMaxResultBytes);
    for (const kg::SearchHit& hit : hits) engine::support::appendJsonString(out, hit.snippet);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonStringWriter8Snippets);

constexpr std::size_t kTextBytes = 64 * 1024;
constexpr std::size_t kExcerptBytes = 48 * 1024;

void BM_MakeSnippet64KiB(benchmark::State& state) {
  const std::string text = proseText(kTextBytes, 0);
  for (auto _ : state) {
    std::string excerpt = kg::makeSnippet(text, kExcerptBytes);
    benchmark::DoNotOptimize(excerpt.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kExcerptBytes));
}
BENCHMARK(BM_MakeSnippet64KiB);

void BM_PlainCopy48KiBOf64KiB(benchmark::State& state) {
  const std::string text = proseText(kTextBytes, 0);
  for (auto _ : state) {
    std::string copy(text.data(), kExcerptBytes);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kExcerptBytes));
}
BENCHMARK(BM_PlainCopy48KiBOf64KiB);

}  // namespace

BENCHMARK_MAIN();
