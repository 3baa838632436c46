// The history store: encodeWorkbenchHistory of an 8 MiB history (50 tasks of 16 Runs) into one
// 16 MiB buffer, against json::write of the same task payloads prebuilt as json::Values;
// readWorkbenchHistory of that file, against json::Document::parse of its payloads alone; and
// the store's atomic replace (writeWorkbenchHistory: temporary, fsync, rename, fsync of the file
// and of its folder) of the encoded bytes, against a bare temporary write, fsync, rename and
// fsync of the same bytes in the same folder; and persistWorkbench of the Workbench that file
// loads into, against the same pair. "allocs" counts heap allocations of one iteration.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/base/io.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_load.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/persist.h"
#include "bench/allocation_counter.h"
#include "bench/history_bench_support.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace app;
using history_bench::Storage;

struct Fixture {
  Storage storage;
  std::vector<TaskImage> tasks;
  HistoryWorkspaceRecord workspace;
  WorkbenchImage image;
  HistoryLimits limits;
  std::vector<char> buffer = std::vector<char>(kHistoryFileLimit);
  std::string file;
  std::vector<std::string> payloads;
  std::vector<platform::json::Value> values;
  Fixture() {
    history_bench::TaskShape shape{.inputBytes = 300, .assistantBytes = 6'000, .toolsPerRun = 4,
                                   .toolContentBytes = 600, .fileRefs = false};
    for (std::uint64_t id = 1; id <= 50; ++id) {
      shape.id = shape.recentOrder = id;
      shape.title = "Fix the reader " + std::to_string(id);
      tasks.push_back(history_bench::makeTask(storage, shape));
    }
    workspace = {3, 2, storage.keep("manual"), storage.keep("/home/user/project"), storage.keep("project"), 1, 1};
    image.defaultPermissionProfile = storage.keep("approval_required");
    image.defaultApprovalMode = storage.keep("manual");
    image.nextWorkspaceId = 4;
    image.nextWorkspaceRecentOrder = 2;
    image.nextTaskId = 51;
    image.nextTaskRecentOrder = 51;
    image.workspaces = {&workspace, 1};
    image.tasks = {tasks.data(), tasks.size()};
    auto encoded = encodeWorkbenchHistory(image, buffer.data(), buffer.size(), limits);
    if (!encoded) {
      std::fprintf(stderr, "encode failed: %s\n", std::string(errorName(encoded.error())).c_str());
      std::abort();
    }
    file.assign(encoded->bytes, encoded->length);
    for (const TaskImage& t : tasks) {
      std::vector<char> out(1u << 20);
      HistoryJsonWriter w(out.data(), out.size());
      if (!writeTaskRecordJson(w, t)) std::abort();
      payloads.emplace_back(out.data(), w.size());
      auto parsed = platform::json::parse(payloads.back());
      if (!parsed) std::abort();
      values.push_back(std::move(*parsed));
    }
  }
};

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EncodeWorkbenchHistory(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    auto encoded = encodeWorkbenchHistory(f.image, f.buffer.data(), f.buffer.size(), f.limits);
    if (!encoded) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(encoded->length);
    allocs = bench_support::allocationCount() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["file_MiB"] = static_cast<double>(f.file.size()) / (1024.0 * 1024.0);
}

// The invariant check alone, which every encode runs first.
void BM_ValidateWorkbenchImage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(validateWorkbenchImage(f.image, f.limits).rejected);
}

// The task frames written alone, without the check.
void BM_WriteTaskRecordsAlone(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t at = 0;
    for (const TaskImage& t : f.tasks) {
      HistoryJsonWriter w(f.buffer.data() + at, f.buffer.size() - at);
      if (!writeTaskRecordJson(w, t)) state.SkipWithError("writer failed");
      at += w.size();
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

void BM_JsonWriteOfTheSamePayloads(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const platform::json::Value& v : f.values) {
      std::string out = platform::json::write(v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

void BM_ReadWorkbenchHistory(benchmark::State& state) {
  Fixture& f = fixture();
  auto wb = std::make_unique<Workbench>();
  wb->limits.budgetLimit = UINT64_MAX;
  HistoryLoadOptions options;
  long faults = 0;
  for (auto _ : state) {
    const long before = minorFaults();
    auto read = readWorkbenchHistory(*wb, f.file, options);
    if (!read) state.SkipWithError("read failed");
    state.PauseTiming();
    faults = minorFaults() - before;
    discardLoadedWorkbench(*wb);
    freeRemovedTasks(*wb);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
  // Pages first touched by one read (its arena and the restored texts): a share of its time
  // that the baseline's reused Document does not pay.
  state.counters["faults"] = static_cast<double>(faults);
}

void BM_DocumentParseOfThePayloads(benchmark::State& state) {
  Fixture& f = fixture();
  platform::json::Document document;
  for (auto _ : state) {
    for (const std::string& p : f.payloads) {
      auto root = document.parse(p);
      if (!root) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(root->size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

void BM_StoreReplaceOfTheEncodedHistory(benchmark::State& state) {
  Fixture& f = fixture();
  testing_support::TempDir dir;
  HistoryFileStore store;
  store.io = posixStoreIo();
  store.folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    // Every iteration writes: the store would otherwise find the same bytes on disk already.
    store.confirmed.clear();
    auto encoded = encodeWorkbenchHistory(f.image, f.buffer.data(), f.buffer.size(), f.limits);
    if (!encoded || writeWorkbenchHistory(&store, encoded->bytes, encoded->length) != kStoreWritten) {
      state.SkipWithError("write failed");
    }
  }
  ::close(store.folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

void BM_BareTempWriteFsyncRename(benchmark::State& state) {
  Fixture& f = fixture();
  testing_support::TempDir dir;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    auto encoded = encodeWorkbenchHistory(f.image, f.buffer.data(), f.buffer.size(), f.limits);
    if (!encoded) state.SkipWithError("encode failed");
    const int fd = ::openat(folder, "t.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < encoded->length) {
      const ssize_t n = ::write(fd, encoded->bytes + done, encoded->length - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    ::renameat(folder, "t.tmp", folder, "t.store");
    ::fsync(folder);
  }
  ::close(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

// The whole save path over the Workbench the file loads into, against encode plus the bare
// write above.
void BM_PersistWorkbench(benchmark::State& state) {
  setHistoryFrameCacheCheck(false);  // the ci build's full second encode would be timed too
  Fixture& f = fixture();
  testing_support::TempDir dir;
  HistoryFileStore store;
  store.io = posixStoreIo();
  store.folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto wb = std::make_unique<Workbench>();
  wb->limits.budgetLimit = UINT64_MAX / 2;
  if (!readWorkbenchHistory(*wb, f.file)) state.SkipWithError("load failed");
  std::uint64_t tasks = 0;
  for (const TaskSlot& t : wb->tasks) tasks += t.present;
  wb->historyFile = historyFileAccessFor(&store);
  wb->historyHealth = 1;
  for (auto _ : state) {
    store.confirmed.clear();  // every iteration writes, as above
    if (!persistWorkbench(*wb)) state.SkipWithError("persist failed");
  }
  state.counters["tasks"] = static_cast<double>(tasks);
  discardLoadedWorkbench(*wb);
  freeRemovedTasks(*wb);
  ::close(store.folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}

}  // namespace

BENCHMARK(BM_PersistWorkbench)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWorkbenchHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateWorkbenchImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTaskRecordsAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWriteOfTheSamePayloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWorkbenchHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentParseOfThePayloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReplaceOfTheEncodedHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTempWriteFsyncRename)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
