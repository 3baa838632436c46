// The formal audit's snapshot stage on a 4,096-task, 8,192-edge snapshot: the contract check
// plus the canonical form against a plain platform/json parse of the same bytes, and the
// SHA-256 of the canonical form against sha256Hex of the raw bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_snapshot.h"
#include "engine/tools/tasks/formal/formal_snapshot_test_doc.h"
#include "platform/json/parse.h"

namespace {

using namespace engine::tools::formal;

// A binary tree of 4,096 tasks (4,095 hierarchy edges), 4,096 dependencies, one evidence item
// per completed task and its verified_by edge, 8,192 edges in all.
std::string makeSnapshot() {
  // The lists are emptied first, so only the entries added below count towards the totals.
  SnapshotDoc doc;
  doc.tasks.clear();
  doc.hierarchy.clear();
  doc.dependencies.clear();
  doc.evidence.clear();
  doc.verified.clear();
  constexpr std::uint64_t kTasks = 4096;
  for (std::uint64_t id = 1; id <= kTasks; ++id) {
    // The remainder picks the status, which gives 1,024 tasks of each kind. Only claimed tasks get
    // an owner: task 6 has 6 % 4 == 2 and belongs to agent-6.
    const char* status = id % 4 == 0 ? "completed" : id % 4 == 1 ? "open" : id % 4 == 2 ? "claimed" : "failed";
    std::optional<std::string> owner;
    if (id % 4 == 2) owner = "agent-" + std::to_string(id % 7);
    doc.tasks.push_back({id, status, owner, "Task " + std::to_string(id) + ": check the parser \"depth\""});
    // The parent is id / 2, so tasks 2 and 3 hang under 1 and task 4096 under 2048. Task 1 is the
    // root and has no parent edge.
    if (id > 1) doc.hierarchy.push_back({id / 2, id});
  }
  // Sorted by (src, relation, dst); every edge distinct.
  for (std::uint64_t id = 1; id <= kTasks; ++id) {
    // This bound is not reached with the present numbers: before the last push there are 4,095 +
    // 4,095 = 8,190 edges. It matters if kTasks grows.
    if (doc.dependencies.size() + doc.hierarchy.size() + doc.verified.size() >= 8192) break;
    // Each task depends on the next one and the last wraps round: 4096 % 4096 + 1 = 1. Adding in
    // id order keeps the sources ascending.
    doc.dependencies.push_back({id, "depends_on", id % kTasks + 1});
  }
  std::uint64_t edges = doc.hierarchy.size() + doc.dependencies.size();
  // One place is kept for the verified_by edge added below. 4,095 + 4,096 = 8,191 edges fit
  // already, so nothing is popped here.
  while (edges > 8192 - 1) {
    doc.dependencies.pop_back();
    --edges;
  }
  doc.evidence.push_back({1000000, "test", "ctest log: 1 passed"});
  // Task 4 is the first completed one, and its edge names the evidence item by an id above all
  // task ids. This is edge number 8,192.
  doc.verified.push_back({4, "verified_by", 1000000});
  // The declared limits equal the actual task and edge counts, so adding a task or an edge means
  // raising them too.
  doc.maxTasks = 4096;
  doc.maxEdges = 8192;
  doc.maxChars = kMaxSnapshotChars;
  return doc.json();
}

const std::string& snapshot() {
  static const std::string bytes = [] {
    std::string s = makeSnapshot();
    // The contract is checked once, outside the timed loops, because those dereference their
    // results without a test. A refusal prints the error's number and aborts.
    auto accepted = checkFormalTaskSnapshot(*readFormalTaskSnapshot(s), 1);
    if (!accepted) {
      std::fprintf(stderr, "bench snapshot refused: %d\n", static_cast<int>(accepted.error()));
      std::abort();
    }
    return s;
  }();
  return bytes;
}

void BM_ContractAndCanonical(benchmark::State& state) {
  const std::string& bytes = snapshot();
  for (auto _ : state) {
    auto read = readFormalTaskSnapshot(bytes);
    // The parsed value is moved from, so every iteration has to read the bytes afresh, and the
    // time covers reading, checking and writing.
    auto accepted = checkFormalTaskSnapshot(std::move(*read), 1);
    std::string canonical = writeCanonicalSnapshot(*accepted);
    benchmark::DoNotOptimize(canonical.data());
  }
  // The rate counts the raw input bytes, not the canonical output, so it can be set beside
  // BM_PlainParse directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ContractAndCanonical)->Unit(benchmark::kMicrosecond);

void BM_PlainParse(benchmark::State& state) {
  const std::string& bytes = snapshot();
  for (auto _ : state) {
    auto value = platform::json::parse(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMicrosecond);

void BM_Sha256Canonical(benchmark::State& state) {
  // The canonical form is made before the loop, so only the hashing is timed.
  const std::string canonical =
      writeCanonicalSnapshot(*checkFormalTaskSnapshot(*readFormalTaskSnapshot(snapshot()), 1));
  for (auto _ : state) {
    std::string digest = engine::support::sha256Hex(canonical);
    benchmark::DoNotOptimize(digest.data());
  }
  // Counted over the canonical text, whose length may differ from the raw one: compare this with
  // BM_Sha256Raw by bytes per second, not by time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * canonical.size()));
}
BENCHMARK(BM_Sha256Canonical)->Unit(benchmark::kMicrosecond);

void BM_Sha256Raw(benchmark::State& state) {
  const std::string& bytes = snapshot();
  for (auto _ : state) {
    std::string digest = engine::support::sha256Hex(bytes);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256Raw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
