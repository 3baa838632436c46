// The account's usage answer: reading, checking and formatting a 371-bucket usage body into the
// summary against parsing the same body with json::parse alone.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/account/usage_fetch.h"
#include "platform/json/parse.h"

namespace {

using namespace app::account;

std::string dateOf(std::int64_t day) {
  char out[10];
  (void)formatCivilDate(day, out);
  return std::string(out, 10);
}

// A Sunday's window of 371 days with a bucket for each day.
struct Body {
  UsageWindow window;
  std::string text;
  Body() {
    const std::int64_t first = *parseCivilDate("2023-06-12");
    const std::string since = dateOf(first), before = dateOf(first + 370);
    std::memcpy(window.sinceDate, since.data(), 10);
    std::memcpy(window.beforeDate, before.data(), 10);
    window.valid = 1;
    std::string data;
    long long sums[7] = {0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t d = 0; d < 371; ++d) {
      const long long v[7] = {3 + d % 5, 12000 + d * 7, 3400 + d, 150, 8000 + d * 3, 0, 1500 + d * 11};
      long long counts[7] = {v[0], v[1], v[2], v[3], v[4], v[1] + v[2] + v[3] + v[4], v[6]};
      char bucket[512];
      std::snprintf(bucket, sizeof bucket,
                    "%s{\"bucket\":\"%s\",\"bucket_start\":\"%sT16:00:00Z\",\"requests\":%lld,\"input_tokens\":%lld,"
                    "\"output_tokens\":%lld,\"cache_creation_tokens\":%lld,\"cache_read_tokens\":%lld,"
                    "\"total_tokens\":%lld,\"cost_mu\":%lld}",
                    d == 0 ? "" : ",", dateOf(first + d).c_str(), dateOf(first + d - 1).c_str(), counts[0], counts[1],
                    counts[2], counts[3], counts[4], counts[5], counts[6]);
      data += bucket;
      for (int i = 0; i < 7; ++i) sums[i] += counts[i];
    }
    char head[1024];
    std::snprintf(head, sizeof head,
                  "{\"object\":\"usage_stats\",\"scope\":\"user\",\"granularity\":\"day\",\"timezone\":\"Asia/Shanghai\","
                  "\"unit\":\"mU\",\"since\":\"%sT16:00:00Z\",\"before\":\"%sT16:00:00Z\",\"cost_complete\":true,"
                  "\"totals\":{\"requests\":%lld,\"input_tokens\":%lld,\"output_tokens\":%lld,"
                  "\"cache_creation_tokens\":%lld,\"cache_read_tokens\":%lld,\"total_tokens\":%lld,\"cost_mu\":%lld},"
                  "\"data\":[",
                  dateOf(first - 1).c_str(), before.c_str(), sums[0], sums[1], sums[2], sums[3], sums[4], sums[5],
                  sums[6]);
    text = std::string(head) + data + "]}";
  }
};

void BM_ReadUsage371(benchmark::State& state) {
  const Body body;
  auto summary = std::make_unique<UsageSummary>();
  platform::json::Document document;
  for (auto _ : state) {
    if (readUsageStatistics(body.text, body.window, document, *summary) != AccountErrorCode::none) {
      state.SkipWithError("the answer was refused");
      break;
    }
    benchmark::DoNotOptimize(summary->dayCount);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.text.size()));
}
BENCHMARK(BM_ReadUsage371)->Unit(benchmark::kMicrosecond);

void BM_JsonParseUsage371(benchmark::State& state) {
  const Body body;
  for (auto _ : state) {
    auto value = platform::json::parse(body.text);
    benchmark::DoNotOptimize(value.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.text.size()));
}
BENCHMARK(BM_JsonParseUsage371)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
