// The journal's durable appends and its read-back on open.
//
// BM_JournalAppend writes provider-attempt pairs through the journal (full reader rules, one
// fdatasync per line); BM_BareWriteFdatasync writes lines of the same bytes with a plain
// write + fdatasync loop, so the ratio of the two is the journal's own cost. BM_ReadBack64MiB
// reads back a journal just under the 64 MiB cap with the strict reader and its replay;
// BM_ReadFile64MiB only reads the same file into memory the way the reader does (fstat, one
// buffer, read to the end), the floor the read-back is measured against.
// BM_ReadBackDispatches64MiB reads back a journal of the same size made of tool dispatch
// pairs (started and finished observations), which the reader parses as JSON documents.
// Folders are made under $TMPDIR (else /tmp): run on the disk whose fsync is to be measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/journal/attempt_ids.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/journal_readback.h"
#include "engine/journal/replay_test_records.h"
#include "engine/journal/run_callbacks.h"
#include "engine/journal/run_events.h"

namespace {

namespace journal = engine::journal;

constexpr std::string_view kSession = "0123456789abcdef01234567";
constexpr std::string_view kActor = "00112233445566778899aabb";
const std::string kRequestSha(64, '5');

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

journal::ProviderAttemptRecord startedAttempt(std::uint32_t turn) {
  journal::ProviderAttemptRecord r;
  r.actorId = std::string(kActor);
  r.requestSha256 = kRequestSha;
  r.logicalTurn = turn;
  r.physicalAttempt = 1;
  r.maxAttempts = 3;
  r.attemptId = journal::deriveProviderAttemptId(r.actorId, r.requestSha256, turn, 0, 1);
  return r;
}

journal::ProviderAttemptRecord finishedAttempt(const journal::ProviderAttemptRecord& started) {
  journal::ProviderAttemptRecord r;
  r.phase = journal::ProviderAttemptPhase::Finished;
  r.attemptId = started.attemptId;
  r.metering = journal::ProviderMetering{123456, 2345, 100000, 0};
  return r;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void BM_JournalAppend(benchmark::State& state) {
  const std::string dir = makeTempDir();
  auto opened = journal::openToolObservationJournal(dir, kSession, nullptr);
  if (!opened) {
    state.SkipWithError("open failed");
    return;
  }
  auto& j = **opened;
  std::uint32_t turn = 0;
  for (auto _ : state) {
    const auto started = startedAttempt(++turn);
    if (!journal::journalProviderAttempt(j, {started}) ||
        !journal::journalProviderAttempt(j, {finishedAttempt(started)})) {
      state.SkipWithError("append refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
  state.SetBytesProcessed(static_cast<std::int64_t>(j.byteSize()));
  (void)journal::closeToolObservationJournal(j, "end_turn");
  opened->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two middle lines of a short real journal: one started and one finished attempt.
std::vector<std::string> sampleAttemptLines() {
  const std::string dir = makeTempDir();
  std::vector<std::string> lines;
  {
    auto opened = journal::openToolObservationJournal(dir, kSession, nullptr);
    if (!opened) return lines;
    const auto started = startedAttempt(1);
    (void)journal::journalProviderAttempt(**opened, {started});
    (void)journal::journalProviderAttempt(**opened, {finishedAttempt(started)});
    (void)journal::closeToolObservationJournal(**opened, "end_turn");
  }
  std::istringstream in(readAll(dir + "/tool-observations.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::filesystem::remove_all(dir);
  if (lines.size() != 4) return {};
  return {lines[1], lines[2]};
}

void BM_BareWriteFdatasync(benchmark::State& state) {
  const auto lines = sampleAttemptLines();
  const std::string dir = makeTempDir();
  const int fd = ::open((dir + "/bare.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (lines.empty() || fd < 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
        state.SkipWithError("write failed");
        break;
      }
      bytes += static_cast<std::int64_t>(line.size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
  state.SetBytesProcessed(bytes);
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWriteFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two bodies of the n-th pair of a large journal, and their kind.
struct PairBodies {
  journal::JournalRecordKind kind;
  std::function<std::pair<std::string, std::string>(std::uint32_t)> make;
};

// Provider attempt pairs, as a Run that made ~100,000 provider requests leaves them.
PairBodies attemptPairs() {
  return {journal::JournalRecordKind::ProviderAttempt, [](std::uint32_t turn) {
            const auto started = startedAttempt(turn);
            std::pair<std::string, std::string> bodies;
            journal::writeProviderAttemptEvent(bodies.first, started);
            journal::writeProviderAttemptEvent(bodies.second, finishedAttempt(started));
            return bodies;
          }};
}

// Tool dispatch pairs: a started and a finished observation of one dispatch each.
PairBodies dispatchPairs() {
  return {journal::JournalRecordKind::ToolObservation, [](std::uint32_t n) {
            namespace t = journal::testing;
            const std::string id = "toolu_" + std::to_string(n);
            return std::pair<std::string, std::string>{
                "{\"dispatch_started\":" + t::object(t::startedFields(id)) + "}",
                "{\"dispatch_finished\":" + t::object(t::finishedFields(id)) + "}"};
          }};
}

// A whole journal of pairs in one Run, just under the size cap.
std::string buildLargeJournal(const std::string& runStartedLine, std::string_view runId, const PairBodies& pairs) {
  // Elapsed times never go back: start past the real run_started line's.
  constexpr std::uint64_t kElapsedBase = 1'000'000'000;
  std::string text = runStartedLine;
  const std::size_t room = journal::kJournalSizeCap - 512;
  std::uint64_t sequence = 1;
  for (std::uint32_t n = 1;; ++n) {
    const auto bodies = pairs.make(n);
    std::string pair;
    for (const auto* body : {&bodies.first, &bodies.second}) {
      const journal::JournalEvent event{pairs.kind, *body};
      journal::appendJournalLine(pair, sequence, kElapsedBase + 1000 * sequence, kSession, runId, event);
      ++sequence;
    }
    if (text.size() + pair.size() > room) {
      sequence -= 2;
      break;
    }
    text += pair;
  }
  journal::JournalEvent finished{journal::JournalRecordKind::RunFinished, {}};
  const auto wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  journal::writeRunFinishedBody(finished.body, {"end_turn", wallNs});
  journal::appendJournalLine(text, sequence, kElapsedBase + 1000 * sequence, kSession, runId, finished);
  return text;
}

// A journal just under the size cap in a fresh folder: its path, its text and the folder.
struct LargeJournal {
  std::string dir;
  std::string path;
  std::string text;
};

LargeJournal writeLargeJournal(const PairBodies& pairs = attemptPairs()) {
  LargeJournal large;
  large.dir = makeTempDir();
  std::string firstLine;
  std::string runId;
  {
    auto opened = journal::openToolObservationJournal(large.dir, kSession, nullptr);
    if (!opened) return large;
    runId = (*opened)->runId();
    (void)journal::closeToolObservationJournal(**opened, "end_turn");
    firstLine = readAll(large.dir + "/tool-observations.jsonl");
    firstLine.resize(firstLine.find('\n') + 1);
  }
  large.text = buildLargeJournal(firstLine, runId, pairs);
  large.path = large.dir + "/large.jsonl";
  std::ofstream(large.path, std::ios::binary) << large.text;
  return large;
}

void readBackLarge(benchmark::State& state, const PairBodies& pairs) {
  const LargeJournal large = writeLargeJournal(pairs);
  if (large.text.empty()) {
    state.SkipWithError("open failed");
    return;
  }
  const int fd = ::open(large.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto read = journal::readToolObservationJournal(fd, kSession);
    if (!read) {
      state.SkipWithError(("read-back refused the journal: " + std::string(engine::errorName(read.error()))).c_str());
      break;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large.text.size()));
  state.counters["file_MiB"] = static_cast<double>(large.text.size()) / (1024.0 * 1024.0);
  ::close(fd);
  std::filesystem::remove_all(large.dir);
}

void BM_ReadBack64MiB(benchmark::State& state) { readBackLarge(state, attemptPairs()); }
BENCHMARK(BM_ReadBack64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadBackDispatches64MiB(benchmark::State& state) { readBackLarge(state, dispatchPairs()); }
BENCHMARK(BM_ReadBackDispatches64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFile64MiB(benchmark::State& state) {
  const LargeJournal large = writeLargeJournal();
  if (large.text.empty()) {
    state.SkipWithError("open failed");
    return;
  }
  const int fd = ::open(large.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
      state.SkipWithError("stat failed");
      break;
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large.text.size()));
  ::close(fd);
  std::filesystem::remove_all(large.dir);
}
BENCHMARK(BM_ReadFile64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
