// One turn through the composed application on a real state root, and what it costs the history
// store. appMain runs over the null platform with its state root in a temporary folder whose
// history file is seeded with 0, 1, 10 or 47 full tasks (16 completed Runs each); each turn
// creates a task through the bridge, runs a prompt that the fake provider on 127.0.0.1 answers
// with one Bash call (cat notes.txt) and then with the answer, and wakes the application until
// the Run is absorbed and folded (its time); between two turns the store's writer is let finish.
// The history store's file calls go through a counting table, so the turns report, on average,
// the history file's writes (renames over "workbench-history.store"), its fsyncs (all, and those
// made on the UI thread), the bytes written, the saves encoded (each encodes the whole history on
// the UI thread), and the time the UI thread waited for the writer.
//
// Beside it, BM_SaveOnTheUiThread: one save's cost to the UI thread at 1, 10 and 47 full tasks,
// with the writer thread and without it (the save written and flushed on the UI thread).
//
// Baseline: engine-host, the engine's own program, running the same exchange against its own
// fake provider (exec -> exit), as `bench/app_turn.py` compares the whole program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/commands/command_support.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_load.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_image.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_writer.h"
#include "app/stores/persist.h"
#include "app/shell/driven_primary_test.h"
#include "bench/history_bench_support.h"
#include "bench/history_seed.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"

namespace {

using namespace app;
using app::shell::testing::Driven;
using app::shell::testing::TestHome;

constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "sk-history-turn-bench-key";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::string_view kNotes = "build: bash scripts/build ci|release [targets...]\ntest: bash scripts/test\n";
constexpr std::string_view kPrompt = "What do the notes in notes.txt say about building and testing?";

// ---- the history store's file calls, counted ----

struct Counts {
  std::atomic<std::uint64_t> fsyncs{0}, uiFsyncs{0}, renames{0}, bytes{0};
};
Counts gCounts;
std::thread::id gUiThread;
IoOperations gCounting;
const IoOperations* gInner = nullptr;

PlatformError countedFsync(void* ctx, int fd) {
  ++gCounts.fsyncs;
  if (std::this_thread::get_id() == gUiThread) ++gCounts.uiFsyncs;
  return gInner->fsync(ctx, fd);
}
PlatformError countedPwrite(void* ctx, int fd, const void* bytes, std::size_t length, std::uint64_t offset,
                            std::size_t* wrote) {
  const PlatformError e = gInner->pwrite(ctx, fd, bytes, length, offset, wrote);
  if (!ui::failed(e) && wrote != nullptr) gCounts.bytes += *wrote;
  return e;
}
PlatformError countedRenameAt(void* ctx, int dir, Text from, Text to) {
  if (std::string_view(to.data, to.size) == kHistoryStoreFileName) ++gCounts.renames;
  return gInner->renameAt(ctx, dir, from, to);
}

IoInterface countingIo(IoInterface inner) {
  gInner = inner.operations;
  gCounting = *inner.operations;
  gCounting.fsync = countedFsync;
  gCounting.pwrite = countedPwrite;
  gCounting.renameAt = countedRenameAt;
  return {inner.context, &gCounting};
}

// ---- the seeded state root ----

using history_bench::seededHistory;

std::string createPayload(const shell::ComposedApplication& app) {
  return R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"full_access",)"
         R"("modelSelection":null,"expectedSelectionRevision":")" +
         std::to_string(app.execution.revision) + R"(","expectedExecutionGeneration":")" +
         std::to_string(app.execution.id) +
         R"(","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
}

std::string runPayload(std::uint64_t taskId) {
  return R"({"taskId":")" + std::to_string(taskId) + R"(","expectedBindingEpoch":"1","input":{"kind":"text","text":")" +
         std::string(kPrompt) + R"("}})";
}

std::string taskIdOf(const std::string& reply) {
  const std::string key = "\"taskId\":\"";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  const std::size_t end = reply.find('"', at + key.size());
  return reply.substr(at + key.size(), end - at - key.size());
}

// True once the Run is absorbed and folded.
bool turnSettled(const RunSlot& run) { return run.completionAbsorbed != 0 && run.completionFolded != 0; }

// Waits, waking the application, until the history's writer (when there is one) has written
// what it holds in its own time, as it does between a user's turns.
void letHistorySettle(Driven& d, Workbench& wb) {
  while (historySaveOutstanding(wb)) {
    (void)d.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)d.wake();
}

std::uint64_t uiWaitNs(Workbench& wb) {
  return wb.historyWriter != nullptr ? historyWriterCounts(*wb.historyWriter).waitedNs : 0;
}

struct TurnFigures {
  std::vector<double> ms;
  std::uint64_t fsyncs = 0, uiFsyncs = 0, renames = 0, bytes = 0, turns = 0, uiWaitNs = 0, encodes = 0;
  std::uint64_t recordsWritten = 0, recordsCopied = 0;
  std::size_t fileBytes = 0;
  std::string failure;
};

// Plays `turns` turns on a state root seeded with `seeded` full tasks; without `writer`, the
// store's writer thread is stopped at the start and every save writes on the UI thread, as
// before the thread was there.
TurnFigures playTurns(std::uint64_t seeded, int turns, bool writer) {
  TurnFigures out;
  TestHome home;
  const std::string workspace = home.dir.file("ws");
  ::mkdir(workspace.c_str(), 0700);
  home.dir.write("ws/notes.txt", std::string(kNotes));
  testing_support::FakeProvider provider;
  for (int i = 0; i < turns; ++i) {
    provider.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                         {"Reading the notes."}, {{"Bash", R"({"command":"cat notes.txt"})"}})));
    provider.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                         {"The notes say: build with scripts/build, test with scripts/test."})));
  }
  (void)shell::createDirectories(home.stateRoot() + "/workbench");
  home.dir.write("data/Orvane/models.json",
                 shell::testing::oneCustomProviderModels(kProviderId, kModel, provider.url("/v1/messages")));
  home.dir.write("data/Orvane/workbench/workbench-history.store", seededHistory(seeded, workspace));
  const std::string historyPath = home.stateRoot() + "/workbench/workbench-history.store";

  const std::string result = shell::testing::runDriven(
      home,
      [&](Driven& d) {
        if (d.start() != ui::PlatformError::Success) {
          out.failure = "the application did not start";
          return;
        }
        shell::ComposedApplication& app = d.app();
        Workbench& wb = *app.workbench;
        gUiThread = std::this_thread::get_id();
        app.historyFile.io = countingIo(app.historyFile.io);
        if (!writer && wb.historyWriter != nullptr) {
          HistoryWriter* w = wb.historyWriter;
          wb.historyWriter = nullptr;
          app.historyFile.writer = nullptr;
          stopHistoryWriter(w);
        }
        if (!app.execution.installed) {
          out.failure = "no model installed";
          return;
        }
        std::uint64_t present = 0;
        for (const TaskSlot& t : wb.tasks) present += t.present;
        if (present != seeded) {
          out.failure = "the seeded history loaded " + std::to_string(present) + " tasks";
          return;
        }
        (void)d.call("orvane.events.connect", kConnect);
        (void)d.wake();
        letHistorySettle(d, wb);
        const std::uint64_t f0 = gCounts.fsyncs, u0 = gCounts.uiFsyncs, r0 = gCounts.renames, b0 = gCounts.bytes;
        const std::uint64_t w0 = uiWaitNs(wb);
        const std::uint64_t e0 = wb.historySaves;
        const std::uint64_t rw0 = app.historyFile.frameCache.written, rc0 = app.historyFile.frameCache.reused;
        for (int turn = 0; turn < turns; ++turn) {
          const auto start = std::chrono::steady_clock::now();
          const std::string created = d.call("orvane.tasks.create", createPayload(app));
          const std::string id = taskIdOf(created);
          if (id.empty() || created.find("\"accepted\":true") == std::string::npos) {
            out.failure = "create: " + created;
            return;
          }
          const std::string ran = d.call("orvane.tasks.run", runPayload(std::stoull(id)));
          if (ran.find("\"accepted\":true") == std::string::npos) {
            out.failure = "run: " + ran;
            return;
          }
          TaskSlot* task = commands::findTask(wb, std::stoull(id));
          RunSlot* run = task != nullptr && task->runs.count > 0 ? &task->runs[0] : nullptr;
          if (run == nullptr) {
            out.failure = "no Run";
            return;
          }
          bool settled = false;
          for (int i = 0; i < 200'000 && !settled; ++i) {
            (void)d.wake();
            settled = turnSettled(*run);
            if (!settled) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          const auto end = std::chrono::steady_clock::now();
          if (!settled) {
            out.failure = "the turn never settled";
            return;
          }
          out.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
          ++out.turns;
          // The pause between two turns: what this turn saved is written before the next.
          letHistorySettle(d, wb);
        }
        out.fsyncs = gCounts.fsyncs - f0;
        out.uiFsyncs = gCounts.uiFsyncs - u0;
        out.renames = gCounts.renames - r0;
        out.bytes = gCounts.bytes - b0;
        out.uiWaitNs = uiWaitNs(wb) - w0;
        out.encodes = wb.historySaves - e0;
        out.recordsWritten = app.historyFile.frameCache.written - rw0;
        out.recordsCopied = app.historyFile.frameCache.reused - rc0;
        out.fileBytes = testing_support::TempDir::read(historyPath).size();
      },
      [](ui::null_platform::NullPlatformState& p) {
        shell::testing::storeCustomProviderKey(p, kProviderId, kKey);
      });
  if (!result.empty() && out.failure.empty()) out.failure = "appMain: " + result;
  return out;
}

void report(benchmark::State& state, const TurnFigures& f) {
  const double n = static_cast<double>(f.turns == 0 ? 1 : f.turns);
  state.counters["history_writes_per_turn"] = static_cast<double>(f.renames) / n;
  state.counters["fsyncs_per_turn"] = static_cast<double>(f.fsyncs) / n;
  state.counters["ui_fsyncs_per_turn"] = static_cast<double>(f.uiFsyncs) / n;
  state.counters["KB_written_per_turn"] = static_cast<double>(f.bytes) / n / 1000.0;
  state.counters["ui_wait_ms_per_turn"] = static_cast<double>(f.uiWaitNs) / n / 1e6;
  state.counters["encodes_per_turn"] = static_cast<double>(f.encodes) / n;
  state.counters["task_records_encoded_per_turn"] = static_cast<double>(f.recordsWritten) / n;
  state.counters["task_records_copied_per_turn"] = static_cast<double>(f.recordsCopied) / n;
  state.counters["file_KB"] = static_cast<double>(f.fileBytes) / 1000.0;
}

// Each iteration is one turn (its own time); the state root is made once for all of them.
void BM_TurnThroughTheApplication(benchmark::State& state) {
  setHistoryFrameCacheCheck(false);  // the ci build's full second encode would be timed too
  const auto seeded = static_cast<std::uint64_t>(state.range(0));
  const int turns = static_cast<int>(state.max_iterations);
  TurnFigures f = playTurns(seeded, turns, state.range(1) != 0);
  if (!f.failure.empty()) {
    state.SkipWithError(f.failure.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(f.ms[i < f.ms.size() ? i : f.ms.size() - 1] / 1000.0);
    ++i;
  }
  report(state, f);
}
// Arguments: the seeded tasks, and 1 with the writer thread (0: the saves on the UI thread),
// the two alternating. A turn creates a task: with 47 seeded, three rows of the fifty are left.
BENCHMARK(BM_TurnThroughTheApplication)->ArgsProduct({{0, 1, 10}, {0, 1}})->Iterations(12)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnThroughTheApplication)->ArgsProduct({{47}, {0, 1}})->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one save on the UI thread ----

// The cost of one save to the UI thread at 1, 10 and 47 full tasks: persistWorkbench of the
// Workbench the seeded file loads into, over a store in a temporary folder. Without the writer
// (second argument 0) the save writes and flushes on the UI thread, as before; with it the UI
// thread encodes and hands the bytes over, and the writer writes them (untimed, before the
// next iteration). Before each save one letter of one task's title changes, so the save encodes
// that task's record again and takes the others' from the history's frame cache.
void BM_SaveOnTheUiThread(benchmark::State& state) {
  setHistoryFrameCacheCheck(false);
  const auto seeded = static_cast<std::uint64_t>(state.range(0));
  const bool withWriter = state.range(1) != 0;
  testing_support::TempDir dir;
  const std::string file = seededHistory(seeded, dir.path());
  auto wb = std::make_unique<Workbench>();
  wb->limits.budgetLimit = UINT64_MAX / 2;
  if (!readWorkbenchHistory(*wb, file)) {
    state.SkipWithError("the seeded history did not load");
    for (auto _ : state) {
    }
    return;
  }
  HistoryFileStore store;
  store.io = countingIo(posixStoreIo());
  store.folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  wb->historyFile = historyFileAccessFor(&store);
  wb->historyHealth = 1;
  HistoryWriter* writer = nullptr;
  if (withWriter) {
    auto started = startHistoryWriter({&store, &writeWorkbenchHistory, nullptr, nullptr, &systemStateAllocator()});
    if (started) writer = *started;
    wb->historyWriter = writer;
    store.writer = writer;
  }
  gUiThread = std::this_thread::get_id();
  const std::uint64_t f0 = gCounts.fsyncs, u0 = gCounts.uiFsyncs, r0 = gCounts.renames, b0 = gCounts.bytes;
  std::uint64_t n = 0;
  // Each save follows a change to one task, as a save of a turn does: one letter of the first
  // task's title turns, in place.
  char* letter = nullptr;
  for (TaskSlot& t : wb->tasks)
    if (t.present != 0 && t.title.size > 0) {
      letter = const_cast<char*>(t.title.data);
      break;
    }
  const std::uint64_t recordsWritten0 = store.frameCache.written, recordsCopied0 = store.frameCache.reused;
  for (auto _ : state) {
    store.confirmed.clear();  // every save writes: the store would otherwise find its bytes on disk
    if (letter != nullptr) *letter = *letter == 'F' ? 'G' : 'F';
    if (!persistWorkbench(*wb)) state.SkipWithError("the save failed");
    state.PauseTiming();
    settleHistoryWriter(writer);
    absorbHistoryWriteOutcomes(*wb);
    ++n;
    state.ResumeTiming();
  }
  const double per = static_cast<double>(n == 0 ? 1 : n);
  state.counters["writes_per_save"] = static_cast<double>(gCounts.renames - r0) / per;
  state.counters["fsyncs_per_save"] = static_cast<double>(gCounts.fsyncs - f0) / per;
  state.counters["ui_fsyncs_per_save"] = static_cast<double>(gCounts.uiFsyncs - u0) / per;
  state.counters["KB_per_save"] = static_cast<double>(gCounts.bytes - b0) / per / 1000.0;
  state.counters["task_records_encoded_per_save"] = static_cast<double>(store.frameCache.written - recordsWritten0) / per;
  state.counters["task_records_copied_per_save"] = static_cast<double>(store.frameCache.reused - recordsCopied0) / per;
  wb->historyWriter = nullptr;
  store.writer = nullptr;
  stopHistoryWriter(writer);
  discardLoadedWorkbench(*wb);
  freeRemovedTasks(*wb);
  ::close(store.folder);
}
BENCHMARK(BM_SaveOnTheUiThread)->ArgsProduct({{1, 10, 47}, {0, 1}})->Unit(benchmark::kMillisecond);

// ---- the kept records' comparison alone ----

// What a save through the frame cache does first for every task: the task's record compared,
// in token form, with the tokens of the record the cache holds for it (taskMatchesTokens), over
// the 47 full tasks the seeded file loads into, every one unchanged (the cache filled by one
// save). Baseline: BM_CompareKeptTokenBytes, a memcmp of each cached record's tokens with a
// copy of them, which reads as many bytes as the comparison must.
struct KeptRecords {
  testing_support::TempDir dir;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  HistoryFileStore store;
  WorkbenchImage image;
  std::vector<std::string> copies;
  std::vector<std::size_t> entryOf;
  std::size_t tokenBytes = 0;
  bool ready = false;
  KeptRecords() {
    setHistoryFrameCacheCheck(false);
    const std::string file = seededHistory(47, dir.path());
    wb->limits.budgetLimit = UINT64_MAX / 2;
    if (!readWorkbenchHistory(*wb, file)) return;
    store.io = posixStoreIo();
    store.folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    wb->historyFile = historyFileAccessFor(&store);
    wb->historyHealth = 1;
    if (!persistWorkbench(*wb)) return;
    auto built = buildTaskHistoryImage(*wb);
    if (!built) return;
    image = *built;
    for (const TaskImage& t : image.tasks) {
      std::size_t found = SIZE_MAX;
      for (std::size_t i = 0; i < store.frameCache.entries.size(); ++i)
        if (store.frameCache.entries[i].taskId == t.id) found = i;
      if (found == SIZE_MAX) return;
      entryOf.push_back(found);
      copies.push_back(store.frameCache.entries[found].tokens);
      tokenBytes += copies.back().size();
    }
    ready = true;
  }
  ~KeptRecords() {
    if (image.tasks.count != 0) freeWorkbenchImage(image);
    discardLoadedWorkbench(*wb);
    freeRemovedTasks(*wb);
    if (store.folder >= 0) ::close(store.folder);
  }
};

KeptRecords& keptRecords() {
  static KeptRecords k;
  return k;
}

void BM_MatchKeptRecords(benchmark::State& state) {
  KeptRecords& k = keptRecords();
  if (!k.ready) {
    state.SkipWithError("the kept records could not be set up");
    for (auto _ : state) {
    }
    return;
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (std::size_t i = 0; i < k.image.tasks.count; ++i)
      matched += taskMatchesTokens(k.image.tasks[i], k.store.frameCache.entries[k.entryOf[i]].tokens) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  if (matched != k.image.tasks.count) state.SkipWithError("an unchanged task did not match its kept record");
  state.counters["tasks"] = static_cast<double>(k.image.tasks.count);
  state.counters["token_MB"] = static_cast<double>(k.tokenBytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k.tokenBytes));
}
BENCHMARK(BM_MatchKeptRecords)->Unit(benchmark::kMicrosecond);

void BM_CompareKeptTokenBytes(benchmark::State& state) {
  KeptRecords& k = keptRecords();
  if (!k.ready) {
    state.SkipWithError("the kept records could not be set up");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    std::size_t equal = 0;
    for (std::size_t i = 0; i < k.copies.size(); ++i) {
      const std::string& kept = k.store.frameCache.entries[k.entryOf[i]].tokens;
      equal += std::memcmp(kept.data(), k.copies[i].data(), kept.size()) == 0 ? 1 : 0;
    }
    benchmark::DoNotOptimize(equal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k.tokenBytes));
}
BENCHMARK(BM_CompareKeptTokenBytes)->Unit(benchmark::kMicrosecond);

// ---- the baseline: engine-host's exchange ----

std::string engineHostPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  path = path.substr(0, path.rfind('/'));  // build/<config>/bench
  return path.substr(0, path.rfind('/')) + "/tools/engine-host/engine-host";
}

void BM_EngineHostTurn(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string workspace = dir.file("ws");
  ::mkdir(workspace.c_str(), 0700);
  dir.write("ws/notes.txt", std::string(kNotes));
  testing_support::FakeProvider provider;
  const std::string host = engineHostPath();
  if (::access(host.c_str(), X_OK) != 0) {
    state.SkipWithError(("no engine-host at " + host).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string url = provider.url("/v1/messages");
  std::vector<std::string> args = {host, "--workspace", workspace, "--family", "messages", "--base-url", url,
                                   "--model", std::string(kModel), "--permission-mode", "full_access",
                                   "--key-env", "BENCH_FAKE_KEY", "--prompt", std::string(kPrompt)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = {"BENCH_FAKE_KEY=sk-bench-fake", "HOME=" + dir.path(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    provider.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                         {"Reading the notes."}, {{"Bash", R"({"command":"cat notes.txt"})"}})));
    provider.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply(
                                         {"The notes say: build with scripts/build, test with scripts/test."})));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    state.ResumeTiming();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    state.PauseTiming();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("engine-host failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineHostTurn)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
