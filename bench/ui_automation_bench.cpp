// The automation surface's hot paths: the status text of a large snapshot against copying the
// finished text, the watcher's scan of a busy folder against a bare listing of it, and a frame
// step that reads, deletes and runs a "wait" command against a frame step without automation.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/automation/automation_runner.h"
#include "ui/automation/automation_status.h"
#include "ui/automation/command_files.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_state.h"

namespace {

using namespace ui;

// A snapshot of one window, 64 canvas views and 2,000 nodes spread over them.
struct LargeSnapshot {
  // The leading 1 is the value that each view and node below repeats as its windowId, which ties
  // them all to this single window.
  SnapshotWindow window{1, Text("Orvane"), Rect{0, 0, 1280, 800}, true};
  std::vector<ViewStateSnapshot> views;
  std::vector<SnapshotNode> nodes;
  // Sized once in the constructor and never resized, so the strings that the views' labels and the
  // nodes' viewLabel are taken from stay in place while the struct lives.
  std::vector<std::string> labels;
  RuntimeSnapshot snapshot{};
  LargeSnapshot() : views(64), nodes(2'000), labels(64) {
    for (std::size_t v = 0; v < views.size(); ++v) {
      labels[v] = "canvas-" + std::to_string(v);
      ViewStateSnapshot& s = views[v];
      s.windowId = 1;
      s.label = labels[v];
      s.kind = 17;
      // Steps of 12.5 give fractional positions: view 1 starts at y 12.5 and view 63 at 787.5, so
      // the views overlap heavily.
      s.frame = Rect{0, static_cast<float>(v) * 12.5f, 640, 480};
      s.visible = s.enabled = s.open = true;
      s.gpu.width = 640;
      s.gpu.height = 480;
      s.gpu.scale = 2;
      s.gpu.frame = 1'000 + v;
      s.canvas.commandCount = 321;
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      SnapshotNode& node = nodes[n];
      node.windowId = 1;
      // Labels repeat every 64 nodes, so node 64 returns to "canvas-0". As 2,000 is 31 * 64 + 16,
      // the first 16 views get 32 nodes and the others 31.
      node.viewLabel = Text(labels[n % labels.size()]);
      node.id = n + 1;
      node.role = Text("button");
      node.name = Text("Save the document");
      node.bounds = Rect{10.5f, static_cast<float>(n) * 3.25f, 120, 28};
      node.enabled = true;
      // Shapes the nodes into a binary tree: index n names the id of index n / 2, so index 5
      // points to id 3, which is index 2. For index 0 the formula would give its own id, 1, and
      // the false flag marks it as having no parent.
      node.parent = {n / 2 + 1, n > 0};
      node.actions.press = true;
    }
    // The snapshot takes the addresses of this object's own window and vector storage, so the
    // vectors must not grow after this point, and a copied LargeSnapshot would still point into
    // its source.
    snapshot.windows = &window;
    snapshot.windowCount = 1;
    snapshot.views = views.data();
    snapshot.viewCount = views.size();
    snapshot.nodes = nodes.data();
    snapshot.nodeCount = nodes.size();
    snapshot.frame = 12'345;
    snapshot.processId = 4'242;
  }
};

void BM_WriteAutomationStatus(benchmark::State& bench) {
  LargeSnapshot large;
  // Room for 4 MiB, allocated ahead of the loop so that neither the timing nor the allocation
  // count includes it.
  std::string buffer(4 << 20, '\0');
  std::size_t bytes = 0, allocations = 0;
  for (auto _ : bench) {
    // Read on both sides of the write, so the sum holds only what happened between the two
    // readings.
    const std::size_t before = bench_support::allocationCount();
    // A new writer each time starts again at the front of the buffer, so iterations overwrite one
    // another instead of filling it up.
    ByteWriter out{buffer.data(), buffer.size()};
    if (failed(automation::writeAutomationStatus(large.snapshot, out))) bench.SkipWithError("write failed");
    allocations += bench_support::allocationCount() - before;
    bytes = out.fill;
    benchmark::DoNotOptimize(buffer.data());
  }
  // The snapshot never changes, so the byte count left by the last iteration holds for each of
  // them and can be multiplied.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
  bench.counters["text_bytes"] = static_cast<double>(bytes);
  bench.counters["allocations_per_write"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(bench.iterations()));
}
BENCHMARK(BM_WriteAutomationStatus);

// The floor for BM_WriteAutomationStatus: the text is produced once, untimed, and the loop then
// moves the same number of bytes with memcpy.
void BM_CopyFinishedStatusText(benchmark::State& bench) {
  LargeSnapshot large;
  std::string text(4 << 20, '\0');
  ByteWriter out{text.data(), text.size()};
  (void)automation::writeAutomationStatus(large.snapshot, out);
  // The string had to start at full capacity for the writer to fill; cutting it to the written
  // length keeps unused zero bytes out of the copy.
  text.resize(out.fill);
  std::string copy(text.size(), '\0');
  for (auto _ : bench) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * text.size()));
}
BENCHMARK(BM_CopyFinishedStatusText);

// A folder of 1,000 other files and one command file.
struct BusyFolder {
  std::string path;
  BusyFolder() {
    // A writable array, because mkdtemp replaces the X's in place and returns the same pointer;
    // path then keeps its own copy.
    char pattern[] = "/tmp/orvane-automation-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    for (int k = 0; k < 1'000; ++k) touch("screenshot-view-" + std::to_string(k) + ".png");
    touch("command-42.txt");
  }
  ~BusyFolder() {
    // rmdir removes only an empty folder, so the files have to go first. Skipping names that start
    // with a dot passes over "." and "..", and the constructor creates no such names.
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ::unlink((path + "/" + e->d_name).c_str());
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  }
  // Every file gets the same five bytes, those named .png included, so the files differ only by
  // name.
  void touch(const std::string& name) const {
    const int fd = ::open((path + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "wait\n", 5);
      ::close(fd);
    }
  }
};

void BM_WatcherScanOfBusyFolder(benchmark::State& bench) {
  BusyFolder folder;
  AutomationSettings settings{};
  settings.io = posixIo();
  // The settings take a pointer and a length into folder.path; folder is declared first and
  // therefore outlives them.
  settings.folder = folder.path.data();
  settings.folderLength = folder.path.size();
  char name[automation::kCommandFileNameCapacity];
  for (auto _ : bench) benchmark::DoNotOptimize(automation::scanAutomationCommandFiles(settings, name));
}
BENCHMARK(BM_WatcherScanOfBusyFolder);

void BM_BareReaddirOfBusyFolder(benchmark::State& bench) {
  BusyFolder folder;
  for (auto _ : bench) {
    // Counts all entries, "." and ".." too where the file system lists them: 1,003 rather than
    // 1,001. Opening and closing the folder is part of the measured time.
    std::size_t entries = 0;
    if (DIR* d = ::opendir(folder.path.c_str())) {
      while (::readdir(d) != nullptr) ++entries;
      ::closedir(d);
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_BareReaddirOfBusyFolder);

// A runtime over the null platform with the automation services, its folder empty but for the
// command each iteration writes.
struct Runtime {
  null_platform::NullPlatformState* platform = null_platform::createNullPlatform();
  RuntimeState* state = allocateRuntimeState();
  HostDescriptor descriptor{};
  std::string folder;
  // Both variants get a folder and the installed services; the flag changes only
  // automationEnabled, which keeps the two frame benchmarks comparable.
  explicit Runtime(bool automation) {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-automation-frame-XXXXXX";
    folder = ::mkdtemp(pattern.data());
    platform->config.applicationName = Text("Orvane");
    RuntimeOptions options{};
    options.maxImagePixelBytes = kMinImagePixelBytes;
    options.platform = null_platform::nullPlatformInterface(*platform);
    options.automationEnabled = automation ? 1 : 0;
    options.automation.io = posixIo();
    // Points into the member string, which is not changed after this and lives as long as the
    // runtime that received it.
    options.automation.folder = folder.data();
    options.automation.folderLength = folder.size();
    initRuntimeState(*state, options);
    automation::installAutomationServices(state->layerServices);
    // A lambda without captures converts to a plain function pointer. It only returns Success, so
    // the application side adds next to nothing to a frame step.
    descriptor.eventHandler = [](void*, RuntimeState*, const RuntimeEvent*) { return PlatformError::Success; };
  }
  ~Runtime() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // The runtime was given an interface built on *platform, so it is shut down and freed before
    // the platform is torn down.
    shutdownRuntime(*state);
    freeRuntimeState(state);
    null_platform::teardownNullPlatform(platform);
  }
};

void frameSteps(benchmark::State& bench, bool automation) {
  Runtime runtime(automation);
  const PlatformEvent frame = makePlatformEvent(PlatformEventKind::frame_requested);
  const std::string command = runtime.folder + "/command-1.txt";
  for (auto _ : bench) {
    // Creating the command file stays outside the measurement. The run without automation pauses
    // and resumes as well, so both carry the same timer overhead.
    bench.PauseTiming();
    if (automation) {
      // The same name is used each time: O_CREAT brings the file back once a step has deleted it,
      // and O_TRUNC empties one that is still there.
      const int fd = ::open(command.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      (void)!::write(fd, "wait\n", 5);
      ::close(fd);
    }
    bench.ResumeTiming();
    // The only timed work of an iteration.
    if (failed(dispatchPlatformEvent(*runtime.state, runtime.descriptor, frame))) bench.SkipWithError("dispatch");
  }
}
void BM_FrameStepRunningWait(benchmark::State& bench) { frameSteps(bench, true); }
void BM_FrameStepWithoutAutomation(benchmark::State& bench) { frameSteps(bench, false); }
BENCHMARK(BM_FrameStepRunningWait);
BENCHMARK(BM_FrameStepWithoutAutomation);

}  // namespace

BENCHMARK_MAIN();
