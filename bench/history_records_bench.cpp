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
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;

struct Storage {
  std::deque<std::string> texts;
  std::deque<std::vector<ToolRowRecord>> tools;
  std::deque<std::vector<FileRefRecord>> refs;
  std::deque<std::vector<std::uint64_t>> ends;
  std::vector<RunRecord> runs;
  ByteText keep(std::string s) {
    texts.push_back(std::move(s));
    return ByteText{texts.back().data(), texts.back().size()};
  }
};

std::string prose(std::size_t bytes, int seed) {
  static const std::string kLine =
      "The parser in src/reader.cpp reads \"depth\" one past the end;\tsee the log \xE2\x80\x94 caf\xC3\xA9 build.\n";
  std::string out;
  while (out.size() < bytes) out += kLine + std::to_string(seed++) + " ";
  return out;
}

TaskImage makeTask(Storage& s) {
  TaskImage t;
  t.id = 7;
  t.recentOrder = 10;
  t.workspaceId = 3;
  t.workspaceEpoch = 2;
  t.workspaceRoot = s.keep("/home/user/project");
  t.title = s.keep("Fix the reader");
  t.permissionProfile = s.keep("approval_required");
  t.permissionInteraction = s.keep("interactive");
  t.approvalRevision = 1;
  t.binding = {4, 2, s.keep("anthropic_messages"), s.keep("model-large")};
  t.nextRunGeneration = 17;
  t.checkpointAnchor = s.keep("none");
  t.checkpointAttempt = s.keep("none");
  for (int r = 0; r < 16; ++r) {
    RunRecord run;
    run.id = 100 + static_cast<std::uint64_t>(r);
    run.coverage = s.keep("covered");
    run.generation = 1 + static_cast<std::uint64_t>(r);
    run.executionGeneration = 2;
    run.executionProtocol = s.keep("anthropic_messages");
    run.executionModel = s.keep("model-large");
    run.permissionProfile = s.keep("approval_required");
    run.permissionInteraction = s.keep("interactive");
    run.input.kind = s.keep("text");
    run.input.text = s.keep(prose(600, r));
    run.assistant = s.keep(prose(40'000, r));
    s.ends.push_back({run.assistant.size / 2});
    run.commentaryEnds = {s.ends.back().data(), 1};
    run.assistantOutputKind = s.keep("final");
    run.assistantOutputStart = {run.assistant.size / 2, 1};
    run.elapsedMs = {12'345, 1};
    run.submittedAtUnixMs = {1'700'000'000'000, 1};
    run.finishedAtUnixMs = {1'700'000'012'345, 1};
    run.phase = s.keep("completed");
    run.outcome = s.keep("completed");
    run.usage = {1000, 2000, 3000, 4000};
    s.tools.push_back({});
    for (int k = 0; k < 8; ++k) {
      ToolRowRecord tool;
      tool.id = s.keep("tool-" + std::to_string(k));
      tool.order = 1 + static_cast<std::uint64_t>(k);
      tool.name = s.keep("Read");
      tool.input = s.keep("{\"file_path\":\"src/reader.cpp\",\"offset\":" + std::to_string(k) + "}");
      tool.progress = s.keep("");
      tool.content = s.keep(prose(2'000, k));
      tool.state = s.keep("completed");
      s.refs.push_back({});
      FileRefRecord ref;
      ref.id = s.keep("ref");
      ref.title = s.keep("reader.cpp");
      ref.displayPath = s.keep("src/reader.cpp");
      ref.kind = s.keep("file");
      ref.locatorKind = s.keep("workspace_path");
      ref.locator = s.keep("src/reader.cpp");
      ref.range = {{10, 1}, {40, 2}};
      ref.hasRange = 1;
      s.refs.back().push_back(ref);
      tool.fileRefs = {s.refs.back().data(), 1};
      tool.hasFileRefs = 1;
      s.tools.back().push_back(tool);
    }
    run.tools = {s.tools.back().data(), s.tools.back().size()};
    run.diagnostic = s.keep("");
    run.nextActivityOrder = 9;
    s.runs.push_back(run);
  }
  t.runs = {s.runs.data(), s.runs.size()};
  return t;
}

struct Fixture {
  Storage storage;
  TaskImage task = makeTask(storage);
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
  platform::json::Document document;
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    HistoryArena arena(systemStateAllocator());
    auto read = readTaskRecord(arena, f.payload, ReadMode::Strict, document);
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
