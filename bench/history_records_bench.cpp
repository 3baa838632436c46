// The task history's records: writing a task record of 16 Runs (about 1 MiB) through the history
// writer into a fixed buffer, against json::write of the same content prebuilt as a json::Value;
// reading that payload strictly into a TaskImage (parse, key rules, texts copied into an arena),
// against json::Document::parse of it alone; and copyTextWithinBudget of a 256 KiB text masking a
// task secret, against containsKnownSecret over the same text with a primary and a task secret.
// "allocs" counts the heap allocations of one iteration.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/stores/budget.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_reader.h"
#include "app/stores/history_record_writer.h"
#include "bench/allocation_counter.h"
#include "bench/history_bench_support.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;
using history_bench::Storage;
using history_bench::prose;

struct Fixture {
  Storage storage;
  TaskImage task = history_bench::makeTask(storage, {});
  std::string buffer = std::string(4u << 20, '\0');
  std::string payload;
  platform::json::Value value;
  Fixture() {
    HistoryJsonWriter w(buffer.data(), buffer.size());
    if (!writeTaskRecordJson(w, task)) std::abort();
    payload.assign(buffer.data(), w.size());
    auto parsed = platform::json::parse(payload);
    if (!parsed) std::abort();
    value = std::move(*parsed);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WriteTaskRecord(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    HistoryJsonWriter w(f.buffer.data(), f.buffer.size());
    if (!writeTaskRecordJson(w, f.task)) state.SkipWithError("writer failed");
    benchmark::DoNotOptimize(w.size());
    allocs = bench_support::allocationCount() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["payload_KiB"] = static_cast<double>(f.payload.size()) / 1024.0;
}

void BM_JsonWriteOfTheSameValue(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::string out = platform::json::write(f.value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

void BM_ReadTaskRecordStrict(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    HistoryArena arena(systemStateAllocator());
    auto read = readTaskRecord(arena, f.payload, ReadMode::Strict);
    if (!read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read->runs.count);
    allocs = bench_support::allocationCount() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_DocumentParseAlone(benchmark::State& state) {
  Fixture& f = fixture();
  platform::json::Document document;
  for (auto _ : state) {
    auto root = document.parse(f.payload);
    if (!root) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

struct SecretFixture {
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::string text;
  std::string taskSecret = "sk-task-0123456789abcdef";
  TestStateAllocator counting;
  SecretFixture() {
    wb->limits.budgetLimit = UINT64_MAX;
    if (!createKnownSecretRecord(*wb)) std::abort();
    const std::string primary = "sk-primary-fedcba9876543210";
    std::memcpy(wb->knownSecrets.primary, primary.data(), primary.size());
    wb->knownSecrets.primaryLength = primary.size();
    wb->tasks[3].present = 1;
    wb->tasks[3].bindingState = 2;
    wb->tasks[3].bindingSecret = byteText(taskSecret);
    // 256 KiB of prose with the task secret in it every 16 KiB and a near miss at every line.
    std::string line = prose(1'000, 1) + "sk-task-0123 ";
    while (text.size() < 256 * 1024) {
      text += line;
      if (text.size() % (16 * 1024) < line.size()) text += taskSecret;
    }
    text.resize(256 * 1024);
  }
};

SecretFixture& secrets() {
  static SecretFixture f;
  return f;
}

void BM_CopyTextWithinBudget256KiB(benchmark::State& state) {
  SecretFixture& f = secrets();
  f.wb->allocator = &f.counting.allocator();
  std::uint64_t stateAllocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = f.counting.requests();
    auto copy = copyTextWithinBudget(*f.wb, f.text, f.text.size(), f.taskSecret);
    if (!copy) state.SkipWithError("copy failed");
    stateAllocs = f.counting.requests() - before;
    freeBudgeted(*f.wb, copy->pointer, copy->length);
  }
  f.wb->allocator = &systemStateAllocator();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
  state.counters["state_allocs"] = static_cast<double>(stateAllocs);
}

void BM_ContainsKnownSecret256KiB(benchmark::State& state) {
  SecretFixture& f = secrets();
  std::string clean = f.text;
  // Without an occurrence, so the whole text is searched for both secrets.
  for (std::size_t at; (at = clean.find(f.taskSecret)) != std::string::npos;) clean[at] = 'S';
  for (auto _ : state) benchmark::DoNotOptimize(containsKnownSecret(*f.wb, clean));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clean.size()));
}

}  // namespace

BENCHMARK(BM_WriteTaskRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonWriteOfTheSameValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTaskRecordStrict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DocumentParseAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyTextWithinBudget256KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContainsKnownSecret256KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
