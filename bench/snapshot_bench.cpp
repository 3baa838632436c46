// The Workbench snapshot: the whole document of 50 tasks x 16 Runs x 20 tool calls (about
// 10 MB) written by buildWorkbenchSnapshot, against platform/json's writer over the same
// document prebuilt as a json::Value; and one full chunk reply against platform/codec's base64
// of the same 262,144 bytes into a preallocated buffer. Allocations per iteration are counted.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app/snapshot/snapshot_document.h"
#include "app/snapshot/snapshot_transfer.h"
#include "app/snapshot/task_member.h"
#include "bench/allocation_counter.h"
#include "platform/codec/base64.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;
using namespace app::snapshot;

// Builds in-memory Workbenches and times buildWorkbenchSnapshot over them with and without secrets
// set, with json::write over the parsed document as a comparison. One shared fixture serves the
// plain, masked, JSON and chunk benchmarks, so a benchmark that changes it puts the old values
// back; the seeded benchmark has a fixture of its own. The slots hold pointers into strings and
// arrays the fixtures own, so those must neither move nor die while a build can run. The chunk
// benchmarks first take a snapshot of the shared fixture, then read or encode its second chunk.
constexpr std::size_t kTasks = 50, kRunsPerTask = 16, kToolsPerRun = 20;

// A Workbench of the benchmark's shape; its texts live in `texts`.
struct Fixture {
  std::unique_ptr<Workbench> workbench = std::make_unique<Workbench>();
  std::vector<std::unique_ptr<RunSlot[]>> runs;
  std::vector<std::vector<ToolRow>> tools;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> ends;
  SnapshotState state;

  Fixture() {
    // The reserve is a correctness rule, not a speed-up: a short string keeps its characters
    // inside the string object, so a reallocation of `texts` would leave the slots pointing at old
    // storage. The sum covers one title per task, one answer per Run and two texts per tool call:
    // 50 + 800 + 32,000, with 8 to spare. A new text per slot needs a larger reserve.
    texts.reserve(kTasks * kRunsPerTask * kToolsPerRun * 2 + kTasks * kRunsPerTask + kTasks + 8);
    // Each Run points at its own element of `ends`, so this vector must not reallocate either; one
    // entry per Run gives 800.
    ends.reserve(kTasks * kRunsPerTask);
    tools.reserve(kTasks * kRunsPerTask);
    // This text makes up most of the document: 16,000 tool calls of 480 bytes are 7,680,000 bytes.
    const std::string content(480, 'c');
    for (std::size_t t = 0; t < kTasks; ++t) {
      TaskSlot& task = workbench->tasks[t];
      task.present = 1;
      task.id = t + 1;
      task.bindingState = 2;
      task.title = byteText(texts.emplace_back("Task number " + std::to_string(t)));
      // `runs` may grow freely, because moving a unique_ptr leaves the array it owns where it is.
      runs.emplace_back(std::make_unique<RunSlot[]>(kRunsPerTask));
      task.runs = {runs.back().get(), kRunsPerTask};
      for (std::size_t r = 0; r < kRunsPerTask; ++r) {
        RunSlot& run = task.runs[r];
        run.present = 1;
        run.id = r + 1;
        // The answer is 421 bytes: 400 of filler, then 21 that begin with a line feed. The end
        // pushed below and the output start are both 400, so the cut falls exactly between the
        // two.
        std::string& out = texts.emplace_back(std::string(400, 'x') + "\nThe answer is here.\n");
        run.assistant = {out.data(), out.size(), out.size()};
        ends.push_back(400);
        run.commentaryEnds = {&ends.back(), 1};
        run.assistantOutputStart = {400, 1};
        run.completion.phase = 4;
        run.completionLatch.store(2);
        run.completionAbsorbed = 1;
        auto& rows = tools.emplace_back(kToolsPerRun);
        for (std::size_t k = 0; k < kToolsPerRun; ++k) {
          ToolRow& row = rows[k];
          row.present = 1;
          row.state = 1;
          row.order = k;
          row.id = byteText(std::string_view("tool-0123456789abcdef"));
          row.name = byteText(k % 2 == 0 ? std::string_view("Read") : std::string_view("Grep"));
          // The input follows the name chosen above: k = 2 gives a Read of file_2.cpp, k = 3 a
          // Grep for needle3. The quotes inside must be escaped when the document is written.
          row.input = byteText(texts.emplace_back(k % 2 == 0 ? R"({"file_path":"/w/src/file_)" + std::to_string(k) +
                                                                   R"(.cpp","offset":10,"limit":200})"
                                                             : R"({"pattern":"needle)" + std::to_string(k) +
                                                                   R"(","path":"/w/src"})"));
          row.content = byteText(texts.emplace_back(content));
        }
        run.tools = {rows.data(), rows.size()};
      }
    }
    state.workbench = workbench.get();
  }
};

// Built on first use and kept until the program ends, so its construction falls outside the timed
// loops as long as it is called before them.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildWorkbenchSnapshot(benchmark::State& s) {
  Fixture& f = fixture();
  // Allocated once before the loop and left uninitialised, so neither the allocation nor a
  // clearing pass is timed.
  std::unique_ptr<char[]> buffer(new char[kSnapshotBufferBytes]);
  std::size_t bytes = 0, allocations = 0;
  for (auto _ : s) {
    // The counter is read right before and right after the build, so only allocations made in
    // between are added.
    const std::size_t before = bench_support::allocationCount();
    auto text = buildWorkbenchSnapshot(f.state, buffer.get(), kSnapshotBufferBytes);
    allocations += bench_support::allocationCount() - before;
    if (!text) s.SkipWithError("build failed");
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  // Uses the size of the last build for all iterations, which holds because the fixture does not
  // change during the loop.
  s.SetBytesProcessed(static_cast<std::int64_t>(bytes * s.iterations()));
  s.counters["documentBytes"] = static_cast<double>(bytes);
  s.counters["allocationsPerBuild"] = static_cast<double>(allocations) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_BuildWorkbenchSnapshot)->Unit(benchmark::kMillisecond);

// The same build with an account secret and one task's provider key set, which the texts do not
// hold: every text is then searched for them as it is written.
void BM_BuildWorkbenchSnapshotMasked(benchmark::State& s) {
  Fixture& f = fixture();
  Workbench& w = *f.workbench;
  static char primary[] = "sk-bench-account-secret-0123456789";
  static std::string taskKey = "sk-bench-task-key-abcdefghij";
  // The fixture is shared, so the three fields changed below are saved first and restored after
  // the loop; otherwise benchmarks that run later would measure a masked build.
  const StateAllocator* allocator = w.allocator;
  const KnownSecretRecord record = w.knownSecrets;
  const ByteText binding = w.tasks[7].bindingSecret;
  w.allocator = &systemStateAllocator();
  w.knownSecrets.primary = primary;
  // sizeof counts the terminating zero of the array, so one is taken off to leave the 34
  // characters of the secret.
  w.knownSecrets.primaryLength = sizeof primary - 1;
  w.knownSecrets.primaryCapacity = sizeof primary - 1;
  w.tasks[7].bindingSecret = byteText(taskKey);
  std::unique_ptr<char[]> buffer(new char[kSnapshotBufferBytes]);
  std::size_t bytes = 0;
  for (auto _ : s) {
    auto text = buildWorkbenchSnapshot(f.state, buffer.get(), kSnapshotBufferBytes);
    if (!text) s.SkipWithError("build failed");
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  w.allocator = allocator;
  w.knownSecrets = record;
  w.tasks[7].bindingSecret = binding;
  s.SetBytesProcessed(static_cast<std::int64_t>(bytes * s.iterations()));
  s.counters["documentBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildWorkbenchSnapshotMasked)->Unit(benchmark::kMillisecond);

void BM_JsonWriteSameDocument(benchmark::State& s) {
  Fixture& f = fixture();
  std::unique_ptr<char[]> buffer(new char[kSnapshotBufferBytes]);
  // Building and parsing happen once, before the loop; only the writer is timed. A failure in
  // either returns early, so no time is reported.
  auto text = buildWorkbenchSnapshot(f.state, buffer.get(), kSnapshotBufferBytes);
  if (!text) {
    s.SkipWithError("build failed");
    return;
  }
  auto value = platform::json::parse(*text);
  if (!value) {
    s.SkipWithError("parse failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : s) {
    // The writer returns a new string each time, so its allocations are part of the measured time,
    // whereas the snapshot build writes into a buffer made beforehand.
    std::string written = platform::json::write(*value);
    bytes = written.size();
    benchmark::DoNotOptimize(written);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(bytes * s.iterations()));
  s.counters["documentBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriteSameDocument)->Unit(benchmark::kMillisecond);

// The full workbench of a turn (bench/app_turn.py --seed-tasks 47): 47 tasks of 16 Runs, each
// Run an answer of 900 bytes cut once and one tool call with 240 bytes of content, the account's
// secret and every task's key set, as the application masks them. `/0` empties the store of kept
// texts before each build, so every text is searched and escaped (what each build did before
// the store), `/1` keeps it as the application does between two pulls of an unchanged state.
struct SeededFixture {
  std::unique_ptr<Workbench> workbench = std::make_unique<Workbench>();
  std::vector<std::unique_ptr<RunSlot[]>> runs;
  std::vector<std::vector<ToolRow>> tools;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> ends;
  // The Workbench points into this string and the next one, so the fixture must stay where it was
  // constructed.
  std::string primary = "sk-bench-account-secret-0123456789";
  std::string taskKey = "sk-bench-task-key-abcdefghij";
  SnapshotState state;

  SeededFixture() {
    constexpr std::size_t kSeeded = 47;
    // Four texts per Run (answer, input, tool input, tool content) and one title per task: 3,008 +
    // 47, with 8 to spare. As in Fixture, the slots point into these strings, so the vector must
    // not reallocate.
    texts.reserve(kSeeded * kRunsPerTask * 4 + kSeeded + 8);
    ends.reserve(kSeeded * kRunsPerTask);
    tools.reserve(kSeeded * kRunsPerTask);
    const auto prose = [](std::size_t bytes, std::size_t seed) {
      std::string out;
      while (out.size() < bytes) out += "The reader keeps its place in the file line " + std::to_string(seed++) + ". ";
      out.resize(bytes);
      return out;
    };
    workbench->allocator = &systemStateAllocator();
    workbench->knownSecrets.primary = primary.data();
    workbench->knownSecrets.primaryLength = workbench->knownSecrets.primaryCapacity = primary.size();
    for (std::size_t t = 0; t < kSeeded; ++t) {
      TaskSlot& task = workbench->tasks[t];
      task.present = 1;
      task.id = t + 1;
      task.bindingState = 2;
      task.bindingSecret = byteText(taskKey);
      task.title = byteText(texts.emplace_back("Fix the reader " + std::to_string(t)));
      runs.emplace_back(std::make_unique<RunSlot[]>(kRunsPerTask));
      task.runs = {runs.back().get(), kRunsPerTask};
      for (std::size_t r = 0; r < kRunsPerTask; ++r) {
        RunSlot& run = task.runs[r];
        run.present = 1;
        run.id = r + 1;
        std::string& out = texts.emplace_back(prose(900, t * 100 + r));
        run.assistant = {out.data(), out.size(), out.size()};
        ends.push_back(450);
        run.commentaryEnds = {&ends.back(), 1};
        run.assistantOutputStart = {450, 1};
        // Seeded by the Run alone, so Run r has the same input text in every task, though each
        // copy is a separate string. The tool content below repeats in the same way.
        run.input.text = byteText(texts.emplace_back(prose(120, r)));
        run.completion.phase = 4;
        run.completionLatch.store(2);
        run.completionAbsorbed = 1;
        auto& rows = tools.emplace_back(1);
        ToolRow& row = rows[0];
        row.present = 1;
        row.state = 1;
        row.id = byteText(std::string_view("tool-0"));
        row.name = byteText(std::string_view("Read"));
        row.input = byteText(texts.emplace_back(R"({"file_path":"src/reader.cpp","offset":)" + std::to_string(r) + "}"));
        row.content = byteText(texts.emplace_back(prose(240, r)));
        run.tools = {rows.data(), rows.size()};
      }
    }
    state.workbench = workbench.get();
  }
};

// `/2` keeps the store and changes one letter of one task's title before each build, as a turn
// changes the task it runs: that task is written again, the others copied.
void BM_BuildSeededWorkbenchSnapshot(benchmark::State& s) {
  // Static, so the fixture and its store of kept texts survive from one argument to the next and
  // across the repeated calls the library makes to settle the iteration count.
  static SeededFixture f;
  setSnapshotTaskReuseCheck(false);  // the ci build's second write of each copied task would be timed too
  const bool keep = s.range(0) != 0;
  const bool change = s.range(0) == 2;
  std::unique_ptr<char[]> buffer(new char[kSnapshotBufferBytes]);
  std::size_t bytes = 0;
  const std::uint64_t reusedBefore = f.state.textReuse.reused;
  const std::uint64_t tasksBefore = f.state.textReuse.tasksReused;
  std::string& title = f.texts[0];  // the first task's title
  for (auto _ : s) {
    if (!keep) f.state.textReuse = SnapshotTextReuse{};
    // Alternates the last letter so that each build differs from the one before: "Fix the reader
    // 0" ends in x, then y, then x. The length stays the same and the edit is in place, so the
    // task's title still points at valid text.
    if (change) title.back() = title.back() == 'x' ? 'y' : 'x';
    auto text = buildWorkbenchSnapshot(f.state, buffer.get(), kSnapshotBufferBytes);
    if (!text) s.SkipWithError("build failed");
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  s.counters["documentBytes"] = static_cast<double>(bytes);
  s.counters["textsReusedPerBuild"] =
      static_cast<double>(f.state.textReuse.reused - reusedBefore) / static_cast<double>(s.iterations());
  s.counters["tasksReusedPerBuild"] =
      static_cast<double>(f.state.textReuse.tasksReused - tasksBefore) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_BuildSeededWorkbenchSnapshot)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A context with the fixture's snapshot taken, for the chunk reply.
struct ChunkFixture {
  std::unique_ptr<char[]> slotBuffer{new char[kSnapshotBufferBytes]};
  // Base64 turns 3 bytes into 4 characters, so a chunk of 262,144 bytes becomes about 350,000,
  // well within this 1 MiB.
  std::unique_ptr<char[]> reply{new char[1u << 20]};
  std::uint64_t inFlight = 0;
  SnapshotBridgeContext context;
  // The offset is one chunk length, so the request is for the second chunk, a full one in a
  // document of about 10 MB.
  std::string payload = R"({"snapshotId":"1","offset":"262144"})";

  // The context holds pointers to this object's own members, so a ChunkFixture must not be copied
  // or moved after construction. The buffer, state and build function are set before the snapshot
  // is taken.
  ChunkFixture() {
    context.slot.buffer = slotBuffer.get();
    context.inFlight = &inFlight;
    context.application = &fixture().state;
    context.build = buildSnapshotForTransfer;
    context.connection = {1, 1, true};
    ui::bridge::BridgeCall call{"1", "orvane.workbench.snapshot", "null", "orbel://app", 1, "main"};
    (void)takeWorkbenchSnapshot(&context, call, reply.get(), 1u << 20);
  }
};

void BM_ChunkReply(benchmark::State& s) {
  ChunkFixture f;
  const ui::bridge::BridgeCall call{"2", "orvane.workbench.snapshot.chunk", f.payload, "orbel://app", 1, "main"};
  std::size_t allocations = 0;
  for (auto _ : s) {
    const std::size_t before = bench_support::allocationCount();
    auto r = readWorkbenchSnapshotChunk(&f.context, call, f.reply.get(), 1u << 20);
    allocations += bench_support::allocationCount() - before;
    if (!r) s.SkipWithError("chunk failed");
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts the raw bytes of the chunk, not the longer base64 text, so it compares
  // directly with BM_Base64OfOneChunk.
  s.SetBytesProcessed(static_cast<std::int64_t>(kSnapshotChunkBytes * s.iterations()));
  s.counters["allocationsPerChunk"] = static_cast<double>(allocations) / static_cast<double>(s.iterations());
}
BENCHMARK(BM_ChunkReply)->Unit(benchmark::kMicrosecond);

void BM_Base64OfOneChunk(benchmark::State& s) {
  ChunkFixture f;
  std::unique_ptr<char[]> out(new char[platform::codec::encodedBase64Length(kSnapshotChunkBytes)]);
  for (auto _ : s) {
    // Encodes the same range the chunk reply covers, starting one chunk into the slot's buffer.
    platform::codec::encodeBase64Into(f.slotBuffer.get() + kSnapshotChunkBytes, kSnapshotChunkBytes, out.get());
    benchmark::DoNotOptimize(out.get());
    // Makes the compiler treat the encoded bytes as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(kSnapshotChunkBytes * s.iterations()));
}
BENCHMARK(BM_Base64OfOneChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
