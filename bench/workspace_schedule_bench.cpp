// The workspace and scheduled-task members of the Workbench snapshot: writeWorkspacesSnapshot over
// a full workspace row array (66 rows) and writeScheduledTasksSnapshot over 16 tasks with 16
// occurrences each, each against platform/json's writer over the same member prebuilt as a
// json::Value. Allocations per member are counted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/snapshot/scheduled_member.h"
#include "app/snapshot/workspace_member.h"
#include "bench/allocation_counter.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;
using namespace app::snapshot;

// Two fixtures, each built once on first use, feed a pair of benchmarks apiece, so both halves of
// a pair work on the same data. writeMember times the snapshot writer itself into one reused
// buffer of this size, while jsonWriteSame runs that writer once untimed, parses its output and
// times only platform::json::write on the parsed value. Both report bytes and allocations under
// the same counter names, so a pair can be compared line by line.
constexpr std::size_t kBufferBytes = 1u << 20;

// Fills every workspace row with its own id, root and name. Every fourth row from row 0 is
// automatic, which makes 17 of 66 rows (0, 4, ... 64).
struct WorkspaceFixture {
  std::unique_ptr<Workbench> workbench = std::make_unique<Workbench>();
  std::vector<std::string> texts;
  WorkspaceFixture() {
    // Each row adds two strings, so this reserve keeps the vector from reallocating and the
    // strings stay at their addresses while the rows are filled from them.
    texts.reserve(kWorkspaceRows * 2);
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      WorkspaceRow& row = workbench->workspaces[i];
      row.present = 1;
      row.id = i + 1;
      row.epoch = 1;
      row.automatic = i % 4 == 0 ? 1 : 0;
      row.visible = 1;
      row.recentOrder = i + 1;
      const std::string& root = texts.emplace_back("/home/user/projects/workspace-number-" + std::to_string(i));
      row.canonicalRoot = byteText(root);
      row.displayName = byteText(texts.emplace_back("workspace-number-" + std::to_string(i)));
    }
  }
};

// Fills a task list to its capacity, each task with the full number of occurrences. If the list
// can't be created the constructor returns early and leaves list default-constructed.
struct ScheduledFixture {
  std::unique_ptr<Workbench> workbench = std::make_unique<Workbench>();
  ScheduledTaskList list;
  std::vector<std::string> texts;
  ScheduledFixture() {
    auto created = createScheduledTaskList(systemStateAllocator());
    if (!created) return;
    list = *created;
    // Only two strings are added per task, so 64 places cover 16 tasks without a reallocation that
    // would move the strings.
    texts.reserve(16 * 4);
    for (std::uint64_t i = 0; i < kScheduledTaskCapacity; ++i) {
      ScheduledOccurrence occurrences[kScheduledOccurrenceLimit];
      for (std::uint64_t k = 0; k < kScheduledOccurrenceLimit; ++k) {
        ScheduledOccurrence& o = occurrences[k];
        // Occurrences lie one hour apart: k = 15 is planned at 1,800,054,000 and triggered one
        // second later.
        o.plannedAt = 1'800'000'000 + k * 3600;
        o.triggeredAt = o.plannedAt + 1;
        // The step of 100 per task keeps these ids distinct as long as a task has at most 100
        // occurrences: i = 2, k = 3 gives 204.
        o.taskId = 100 * i + k + 1;
        o.result = kOccurrenceSubmitted;
        o.taskOutcome = OptionalCode{0, 1};
        o.notificationSent = 1;
      }
      ScheduledTaskRow row;
      row.id = i + 1;
      row.epoch = 3;
      row.title = texts.emplace_back("Nightly report number " + std::to_string(i));
      row.sourceId = "zoziri";
      row.modelId = "zoziri-sonnet-4-5";
      row.sourceGeneration = 7;
      row.selectionRevision = 9;
      row.protocol = 1;
      row.input = texts.emplace_back("Summarise the build logs of the last night and list the failing tests.");
      row.recurrence = ScheduledRecurrence{kRecurrenceInterval, 1'800'000'000, 3600};
      // With 16 occurrences this is one interval after the last planned one: 1,800,000,000 + 16 *
      // 3600.
      row.nextRun = OptionalU64{1'800'057'600, 1};
      // Points at the array local to this loop pass, so the row must be inserted before the pass
      // ends.
      row.occurrences = occurrences;
      row.occurrenceCount = kScheduledOccurrenceLimit;
      row.enabled = 1;
      (void)insertScheduledTask(list, row);
    }
  }
  // The body runs before the members are destroyed, so texts is still alive while the list is torn
  // down.
  ~ScheduledFixture() { destroyScheduledTaskList(list); }
};

// Times one write of the member per iteration. The buffer is allocated before the loop, so it
// doesn't show in the allocation count.
template <typename Write>
void writeMember(benchmark::State& s, const Workbench& masking, Write write) {
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  std::size_t bytes = 0, allocations = 0;
  for (auto _ : s) {
    // A new sink per iteration starts again at length 0, so each write overwrites the last instead
    // of growing the output.
    OutputSink sink{buffer.get(), kBufferBytes, 0, nullptr, nullptr};
    SnapshotText t{&masking, sink};
    const std::size_t before = bench_support::allocationCount();
    const auto r = write(t);
    allocations += bench_support::allocationCount() - before;
    if (!r) s.SkipWithError("write failed");
    bytes = sink.length;
    benchmark::DoNotOptimize(buffer.get());
  }
  // Uses the size of the last write for all iterations, which holds because each one writes the
  // same data.
  s.SetBytesProcessed(static_cast<std::int64_t>(bytes * s.iterations()));
  s.counters["memberBytes"] = static_cast<double>(bytes);
  s.counters["allocationsPerMember"] = static_cast<double>(allocations) / static_cast<double>(s.iterations());
}

// The baseline: the member is produced and parsed once before the loop, so neither step is timed.
// Its byte count is the size of platform::json::write's own output.
template <typename Write>
void jsonWriteSame(benchmark::State& s, const Workbench& masking, Write write) {
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  OutputSink sink{buffer.get(), kBufferBytes, 0, nullptr, nullptr};
  SnapshotText t{&masking, sink};
  if (!write(t)) {
    s.SkipWithError("write failed");
    return;
  }
  auto value = platform::json::parse(std::string_view(buffer.get(), sink.length));
  if (!value) {
    s.SkipWithError("parse failed");
    return;
  }
  std::size_t bytes = 0, allocations = 0;
  for (auto _ : s) {
    const std::size_t before = bench_support::allocationCount();
    std::string written = platform::json::write(*value);
    allocations += bench_support::allocationCount() - before;
    bytes = written.size();
    benchmark::DoNotOptimize(written);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(bytes * s.iterations()));
  s.counters["memberBytes"] = static_cast<double>(bytes);
  s.counters["allocationsPerMember"] = static_cast<double>(allocations) / static_cast<double>(s.iterations());
}

// The function-local static defers the build to the first benchmark that needs it and is shared by
// every later one.
WorkspaceFixture& workspaces() {
  static WorkspaceFixture f;
  return f;
}
ScheduledFixture& scheduled() {
  static ScheduledFixture f;
  return f;
}

void BM_WriteWorkspacesSnapshot(benchmark::State& s) {
  const Workbench& wb = *workspaces().workbench;
  writeMember(s, wb, [&](SnapshotText& t) { return writeWorkspacesSnapshot(t, wb, {}); });
}
BENCHMARK(BM_WriteWorkspacesSnapshot)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteSameWorkspaces(benchmark::State& s) {
  const Workbench& wb = *workspaces().workbench;
  jsonWriteSame(s, wb, [&](SnapshotText& t) { return writeWorkspacesSnapshot(t, wb, {}); });
}
BENCHMARK(BM_JsonWriteSameWorkspaces)->Unit(benchmark::kMicrosecond);

void BM_WriteScheduledTasksSnapshot(benchmark::State& s) {
  ScheduledFixture& f = scheduled();
  writeMember(s, *f.workbench, [&](SnapshotText& t) { return writeScheduledTasksSnapshot(t, &f.list); });
}
BENCHMARK(BM_WriteScheduledTasksSnapshot)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteSameScheduledTasks(benchmark::State& s) {
  ScheduledFixture& f = scheduled();
  jsonWriteSame(s, *f.workbench, [&](SnapshotText& t) { return writeScheduledTasksSnapshot(t, &f.list); });
}
BENCHMARK(BM_JsonWriteSameScheduledTasks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
