// The projection of run events: 10,000 text chunks of one open output segment against
// appending the same texts to one buffer with memcpy (growing it geometrically), from plain
// strings and from the parsed events the projection reads; 1,000
// "tool_result" events with 32 file references each against parseRunEvent of the same
// documents. "stateBlocks" counts the state-allocator blocks one iteration allocated, "allocs"
// the heap allocations of the rest.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/stores/workbench.h"
#include "app/tasks/documents/run_events.h"
#include "app/tasks/runtime/run_projection.h"
#include "bench/allocation_counter.h"

namespace {

using namespace app;

// Times the folding of already parsed run events into a Workbench, next to plain buffer appends
// and next to parsing by itself. The documents are built as JSON strings, parsed once into Items
// before the timed loop, and replayed through projectRunEvent in each iteration. Fixture owns the
// Workbench and its single run slot, and its reset has to come before each replay so that an
// iteration starts from a fresh slot. The Workbench is given the CountingAllocator while Items
// parses with the system allocator, so parsing stays out of the block count.
struct CountingAllocator {
  std::size_t blocks = 0;
  // The context is this object's own address, so a copy would go on counting into the object it
  // was copied from.
  StateAllocator allocator{this, &allocate, &remap, &release};
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    ++static_cast<CountingAllocator*>(self)->blocks;
    return systemStateAllocator().allocate(size, alignment);
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    // A remap counts as one block, like a new allocation, so a buffer that grows step by step
    // raises the count at each step.
    ++static_cast<CountingAllocator*>(self)->blocks;
    return systemStateAllocator().remapFn(systemStateAllocator().context, block, oldSize, alignment, newSize);
  }
  static void release(void*, void* block, std::size_t size, std::size_t alignment) {
    systemStateAllocator().free(block, size, alignment);
  }
};

// A Workbench with one task bound to session key 1 and one Run.
struct Fixture {
  // Declared before wb and runs, so it is destroyed after them and the allocator pointer held by
  // the Workbench outlives both.
  CountingAllocator counting;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> runs = std::make_unique<RunSlot[]>(1);
  std::string root = "/w/ws";

  Fixture() {
    wb->allocator = &counting.allocator;
    TaskSlot& t = wb->tasks[0];
    t.present = 1;
    t.id = 1;
    t.bindingState = 2;
    t.boundSessionKey = 1;
    t.workspaceRoot = byteText(root);
    t.runs = List<RunSlot>{runs.get(), 1};
    // Comes last because reset hands the Workbench to releaseProjectedRun, which should find the
    // allocator already set.
    reset();
  }
  ~Fixture() { releaseProjectedRun(*wb, runs[0]); }
  void reset() {
    // The release must precede the destructor call, as it works on the slot that the next two
    // lines replace. The new RunSlot is built in the same memory, so the task's run list still
    // points at it.
    releaseProjectedRun(*wb, runs[0]);
    runs[0].~RunSlot();
    new (&runs[0]) RunSlot();
    runs[0].present = 1;
    runs[0].id = 1;
    runs[0].generation = 1;
  }
};

struct Items {
  std::vector<RunEventQueueItem> items;
  explicit Items(const std::vector<std::string>& docs) {
    for (const std::string& d : docs) {
      RunEventQueueItem it;
      // Matches the Fixture, whose task has boundSessionKey 1 and whose run slot has id 1.
      it.slotSerial = 1;
      it.runId = 1;
      // The caller's strings may be temporaries, as in BM_ProjectToolResults, so an event has to
      // live on its own storage, held until the destructor releases it.
      it.event = parseRunEvent(systemStateAllocator(), d);
      items.push_back(std::move(it));
    }
  }
  ~Items() {
    for (RunEventQueueItem& it : items) releaseRunEventStorage(it);
  }
};

std::vector<std::string> chunkTexts() {
  std::vector<std::string> texts;
  // Starting at 100000 keeps the number at six digits up to 109999, so each text is 6 + 6 + 7 = 19
  // bytes and the whole set 190,000.
  for (int i = 0; i < 10000; ++i) texts.push_back("chunk " + std::to_string(100000 + i) + " text.\n");
  return texts;
}

std::string chunkDocument(const std::string& text) {
  std::string escaped;
  // JSON allows no raw newline inside a string. Nothing else is escaped here, so the text must
  // hold no quotes, backslashes or other control characters.
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "{\"text_chunk\":\"" + escaped + "\"}";
}

void BM_ProjectTextChunks(benchmark::State& state) {
  const std::vector<std::string> texts = chunkTexts();
  // The segment is opened by the first event, ahead of the chunks that go into it.
  std::vector<std::string> docs{R"({"output_segment_begin":{"index":0,"turn":1,"group":1}})"};
  for (const std::string& t : texts) docs.push_back(chunkDocument(t));
  Items items(docs);
  Fixture f;
  std::size_t blocks = 0;
  std::size_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    // Read after the reset, so the counts cover the replay alone; they are overwritten each time
    // and the last iteration is reported.
    const std::size_t blocksBefore = f.counting.blocks;
    const std::size_t allocsBefore = bench_support::allocationCount();
    state.ResumeTiming();
    for (const RunEventQueueItem& it : items.items) benchmark::DoNotOptimize(projectRunEvent(*f.wb, it));
    blocks = f.counting.blocks - blocksBefore;
    allocs = bench_support::allocationCount() - allocsBefore;
  }
  state.counters["stateBlocks"] = static_cast<double>(blocks);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["bytes"] = static_cast<double>(f.runs[0].projection.segmentText.buffer.length);
}
BENCHMARK(BM_ProjectTextChunks)->Unit(benchmark::kMicrosecond);

void BM_MemcpyTextChunks(benchmark::State& state) {
  const std::vector<std::string> texts = chunkTexts();
  std::size_t growths = 0;
  for (auto _ : state) {
    char* data = nullptr;
    std::size_t length = 0, capacity = 0;
    growths = 0;
    for (const std::string& t : texts) {
      if (length + t.size() > capacity) {
        // Grows by half, but by at least 1024 bytes: 0, 1024, 2048, 3072, 4608 and so on. The
        // 190,000 bytes take 14 growths, ending at a capacity of 265,720.
        capacity = std::max(length + t.size(), capacity + std::max<std::size_t>(capacity / 2, 1024));
        data = static_cast<char*>(std::realloc(data, capacity));
        ++growths;
      }
      std::memcpy(data + length, t.data(), t.size());
      length += t.size();
    }
    benchmark::DoNotOptimize(data);
    std::free(data);
  }
  // Uses the projection's counter name so that the two results line up, though it counts realloc
  // calls.
  state.counters["stateBlocks"] = static_cast<double>(growths);
}
BENCHMARK(BM_MemcpyTextChunks)->Unit(benchmark::kMicrosecond);

// The same appends read from where the projection reads them: the texts of the parsed events,
// each in its event's own document arena (so one page per chunk, as in the intake).
void BM_MemcpyParsedTextChunks(benchmark::State& state) {
  const std::vector<std::string> texts = chunkTexts();
  std::vector<std::string> docs;
  for (const std::string& t : texts) docs.push_back(chunkDocument(t));
  Items items(docs);
  std::size_t growths = 0;
  for (auto _ : state) {
    char* data = nullptr;
    std::size_t length = 0, capacity = 0;
    growths = 0;
    for (const RunEventQueueItem& it : items.items) {
      // This access expects a text chunk, which is why docs leaves out the event that opens the
      // segment.
      const std::string_view t = std::get<TextChunkEvent>(it.event.payload).text.view();
      if (length + t.size() > capacity) {
        capacity = std::max(length + t.size(), capacity + std::max<std::size_t>(capacity / 2, 1024));
        data = static_cast<char*>(std::realloc(data, capacity));
        ++growths;
      }
      std::memcpy(data + length, t.data(), t.size());
      length += t.size();
    }
    benchmark::DoNotOptimize(data);
    std::free(data);
  }
  state.counters["stateBlocks"] = static_cast<double>(growths);
}
BENCHMARK(BM_MemcpyParsedTextChunks)->Unit(benchmark::kMicrosecond);

std::vector<std::string> toolResults() {
  std::vector<std::string> docs;
  for (int i = 0; i < 1000; ++i) {
    std::string refs;
    for (int r = 0; r < 32; ++r) {
      // The comma goes before each reference but the first. Document 5 starts with
      // src/module0/file5.cpp, so paths differ within a document and between documents.
      refs += std::string(refs.empty() ? "" : ",") + R"({"locator":{"workspace_path":"src/module)" +
              std::to_string(r) + R"(/file)" + std::to_string(i) + R"(.cpp"},"title":"file )" + std::to_string(r) +
              R"(","kind":"read","range":{"start":{"line":1,"column":1},"end":{"line":40,"column":2}}})";
    }
    docs.push_back(R"({"tool_result":{"id":"toolu_01","name":"Grep","input":"{\"pattern\":\"x\"}","content":"32 files matched","is_error":false,"elapsed_ms":12,"file_refs":[)" +
                   refs + "]}}");
  }
  return docs;
}

void BM_ProjectToolResults(benchmark::State& state) {
  Items items(toolResults());
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    // Dropping the previous iteration's projection happens while the timer is paused.
    f.reset();
    state.ResumeTiming();
    for (const RunEventQueueItem& it : items.items) benchmark::DoNotOptimize(projectRunEvent(*f.wb, it));
  }
  // Reads what the last iteration left in the slot, and reports 0 if no tool was stored.
  state.counters["refs"] = static_cast<double>(f.runs[0].tools.data == nullptr ? 0 : f.runs[0].tools[0].fileRefs.count);
}
BENCHMARK(BM_ProjectToolResults)->Unit(benchmark::kMillisecond);

void BM_ParseToolResults(benchmark::State& state) {
  const std::vector<std::string> docs = toolResults();
  for (auto _ : state) {
    for (const std::string& d : docs) {
      ParsedRunEvent e = parseRunEvent(systemStateAllocator(), d);
      benchmark::DoNotOptimize(e.error);
      // releaseRunEventStorage takes a queue item, so the event is moved into one. The release is
      // inside the timed loop, unlike in BM_ProjectToolResults, where Items frees its events after
      // it.
      RunEventQueueItem it;
      it.event = std::move(e);
      releaseRunEventStorage(it);
    }
  }
}
BENCHMARK(BM_ParseToolResults)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
