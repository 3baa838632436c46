// The run-end gate records: the seven records of a run with every gate on, filled from the
// gates' states and offered to the run's sink, as run finalization does.
//
// BM_RunEndRecordsToNullSink offers them to a sink that keeps nothing and reports the heap
// allocations per run (the records are made before, as at run set-up: the count must be 0).
// BM_RunEndRecordsToJournal offers them to a real journal through the sink a run host
// installs (the record's body, then journalToolObservation); BM_JournalBodiesOnly appends the
// same seven bodies, rendered beforehand, with journalToolObservation, so the ratio of the two
// is the records' own cost. Folders are made under $TMPDIR (else /tmp).
#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/run_callbacks.h"
#include "engine/loop/run_end_records.h"

namespace {

namespace journal = engine::journal;
namespace loop = engine::loop;
using loop::RunEndRecord;

constexpr std::string_view kSession = "0123456789abcdef01234567";

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Gate states as a busy run leaves them.
struct Gates {
  Gates() {
    options.verificationFinalGateEnforce = true;
    options.requirementLedgerEnforce = 1;
    options.hostCheck.present = true;
    options.hostCheck.command = "make check";
    options.hostCheck.maxContinuations = 2;
    options.testIntegrityEnabled = true;
    options.deliveryCadenceEnforce = true;
    options.stallGateEnabled = true;
    options.progressUpdatesEnforce = true;
    verification.passingTestRuns = 3;
    verification.targetedRuns = 1;
    verification.mutated = true;
    hostCheck.ran = true;
    hostCheck.lastVerdict = engine::context::HostCheckVerdict::Failed;
    hostCheck.lastPassed = 41;
    hostCheck.lastTotal = 42;
    hostCheck.checks = 2;
    testIntegrity.head.status = engine::run::kTestIntegrityReady;
    testIntegrity.analysisRan = true;
    testIntegrity.weakened.push_back(engine::run::WeakenedFile{.path = "tests/test_a.py", .excerpt = {},
                                                               .removed = 4, .removedAssert = 2});
    testIntegrity.scans = 3;
    cadence.counter.explorations = 57;
    cadence.levelsReached = 1;
    cadence.nudges = 1;
    stall.round = 30;
    stall.progressRounds = 12;
    progress.maxSilentRounds = 5;
    progress.decisions = 1;
    progress.nudges = 1;
  }

  loop::RunOptions options;
  engine::context::VerificationTracker verification;
  engine::context::HostCheckRunState hostCheck;
  engine::run::TestIntegrityState testIntegrity;
  loop::DeliveryCadenceState cadence;
  engine::run::StallGateState stall;
  loop::ProgressUpdateState progress;
};

// What a journal benchmark runs on: the gates, their records prepared, and a journal in a fresh
// folder (closed, and the folder removed, at the end).
class BenchJournal {
 public:
  BenchJournal() : dir_(makeTempDir()), opened_(journal::openToolObservationJournal(dir_, kSession, nullptr)) {}
  ~BenchJournal() {
    if (opened_) {
      (void)journal::closeToolObservationJournal(**opened_, "end_turn");
      opened_->reset();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  BenchJournal(const BenchJournal&) = delete;
  BenchJournal& operator=(const BenchJournal&) = delete;

  // False, with the benchmark skipped, when the records or the journal could not be set up.
  bool ready(benchmark::State& state) {
    if (loop::prepareRunEndGateRecords(records) && opened_) return true;
    state.SkipWithError("set-up failed");
    return false;
  }
  journal::ToolObservationJournal& get() { return **opened_; }

  // Seven records a run, and the bytes the journal holds by now.
  void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 7);
    state.SetBytesProcessed(static_cast<std::int64_t>(get().byteSize()));
  }

  const Gates gates;
  loop::RunEndGateRecords records;

 private:
  std::string dir_;
  std::expected<std::unique_ptr<journal::ToolObservationJournal>, engine::Error> opened_;
};

// The fills and offers of a run's end, in their order.
void emitAll(loop::RunEndGateRecords& records, const Gates& g,
             const std::function<bool(const journal::ToolObservationRecord&)>& sink) {
  const auto offer = [&](RunEndRecord slot) { (void)sink(records.record(slot)); };
  loop::fillVerificationFinalGateRecord(
      records.at<journal::VerificationFinalGateRecord>(RunEndRecord::VerificationFinalGate), g.verification,
      true, 1);
  offer(RunEndRecord::VerificationFinalGate);
  loop::fillRequirementLedgerRecord(records.at<journal::RequirementLedgerRecord>(RunEndRecord::RequirementLedger),
                                    true, true, engine::run::RequirementLedgerSummary{.open = 1, .total = 6},
                                    true, 1);
  offer(RunEndRecord::RequirementLedger);
  loop::fillCheckGateRecord(records.at<journal::CheckGateRecord>(RunEndRecord::CheckGate), g.hostCheck, false,
                            g.options.hostCheck.command, 2, 0);
  offer(RunEndRecord::CheckGate);
  loop::fillTestIntegrityRecord(records.at<journal::TestIntegrityRecord>(RunEndRecord::TestIntegrity),
                                g.testIntegrity, engine::run::countTestIntegrityFindings(g.testIntegrity), false);
  offer(RunEndRecord::TestIntegrity);
  loop::fillDeliveryCadenceRecord(records.at<journal::DeliveryCadenceRecord>(RunEndRecord::DeliveryCadence),
                                  g.cadence, g.options);
  offer(RunEndRecord::DeliveryCadence);
  loop::fillStallGateRecord(records.at<journal::StallGateRecord>(RunEndRecord::StallGate), g.stall, g.options);
  offer(RunEndRecord::StallGate);
  loop::fillProgressUpdatesRecord(records.at<journal::ProgressUpdatesRecord>(RunEndRecord::ProgressUpdates),
                                  g.progress, g.options);
  offer(RunEndRecord::ProgressUpdates);
}

void BM_RunEndRecordsToNullSink(benchmark::State& state) {
  const Gates gates;
  loop::RunEndGateRecords records;
  if (!loop::prepareRunEndGateRecords(records)) {
    state.SkipWithError("prepare failed");
    return;
  }
  std::size_t offered = 0;
  const std::function<bool(const journal::ToolObservationRecord&)> sink =
      [&offered](const journal::ToolObservationRecord& record) {
        benchmark::DoNotOptimize(&record);
        ++offered;
        return true;
      };
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) emitAll(records, gates, sink);
  const std::size_t allocations = bench_support::allocationCount() - before;
  state.counters["allocations_per_run"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(offered));
}
BENCHMARK(BM_RunEndRecordsToNullSink);

void BM_RunEndRecordsToJournal(benchmark::State& state) {
  BenchJournal bench;
  if (!bench.ready(state)) return;
  journal::ToolObservationJournal& j = bench.get();
  bool refused = false;
  const std::function<bool(const journal::ToolObservationRecord&)> sink =
      [&j, &refused](const journal::ToolObservationRecord& record) {
        const bool kept = journal::journalToolObservation(j, journal::toolObservationBody(record));
        refused = refused || !kept;
        return kept;
      };
  for (auto _ : state) {
    emitAll(bench.records, bench.gates, sink);
    if (refused) {
      state.SkipWithError("append refused");
      break;
    }
  }
  bench.report(state);
}
BENCHMARK(BM_RunEndRecordsToJournal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JournalBodiesOnly(benchmark::State& state) {
  BenchJournal bench;
  if (!bench.ready(state)) return;
  std::vector<std::string> bodies;
  emitAll(bench.records, bench.gates, [&bodies](const journal::ToolObservationRecord& record) {
    bodies.push_back(journal::toolObservationBody(record));
    return true;
  });
  journal::ToolObservationJournal& j = bench.get();
  for (auto _ : state) {
    bool kept = true;
    for (const std::string& body : bodies) kept = journal::journalToolObservation(j, body) && kept;
    if (!kept) {
      state.SkipWithError("append refused");
      break;
    }
  }
  bench.report(state);
}
BENCHMARK(BM_JournalBodiesOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
