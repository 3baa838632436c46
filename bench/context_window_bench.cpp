// Classifying provider error texts as context-window refusals and reading their numbers: the
// transport runs both on every failed response body (up to 2048 bytes are read) and the stream
// parser on every error frame.
#include <string>

#include <benchmark/benchmark.h>

#include "engine/providers/api_error.h"

namespace {

using engine::providers::isContextWindowError;
using engine::providers::readContextWindowDetails;

const std::string kRefusal =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: )"
    R"(210000 tokens \u003e 200000 maximum"}})";

// An error body of 2048 bytes that holds none of the phrases: the worst case for the scan.
std::string unrelatedBody() {
  std::string body = R"({"type":"error","error":{"type":"overloaded_error","message":")";
  while (body.size() < 2040) body += "the service is busy, retry later; ";
  body.resize(2040);
  body += R"("}})";
  return body;
}

void BM_ClassifyRefusal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(isContextWindowError(kRefusal));
}
BENCHMARK(BM_ClassifyRefusal);

void BM_ClassifyUnrelated2KiB(benchmark::State& state) {
  const std::string body = unrelatedBody();
  for (auto _ : state) benchmark::DoNotOptimize(isContextWindowError(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ClassifyUnrelated2KiB);

void BM_ReadDetailsRefusal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readContextWindowDetails(kRefusal));
}
BENCHMARK(BM_ReadDetailsRefusal);

void BM_ReadDetailsUnrelated2KiB(benchmark::State& state) {
  const std::string body = unrelatedBody();
  for (auto _ : state) benchmark::DoNotOptimize(readContextWindowDetails(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadDetailsUnrelated2KiB);

}  // namespace

BENCHMARK_MAIN();
