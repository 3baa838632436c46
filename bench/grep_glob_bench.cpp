// Grep's spooled paging of a 50 MB ripgrep capture (1 M lines) at offset 500,000, against a
// plain 64 KiB read-and-memchr pass over the same file, with the growth of the engine's peak
// resident size as a counter (paging holds one chunk, so it should stay flat); and Glob's spooled
// listing of 200,000 names against ripgrep --files writing into /dev/null. TMPDIR chooses the
// file system the files are on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_files.h"
#include "engine/support/captured_child.h"
#include "engine/support/file_io.h"
#include "engine/support/program_location.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/code_search/glob_tool.h"
#include "engine/tools/code_search/grep_paging.h"
#include "engine/tools/core/tool_context.h"

namespace {

using bench_support::makeBenchFolder;
using bench_support::peakRssMiB;

namespace fs = std::filesystem;
using engine::tools::ToolCaptureSpool;

constexpr std::uint64_t kLines = 1000000;
constexpr std::uint64_t kOffset = 500000;
constexpr int kGlobDirectories = 200;
constexpr int kGlobFilesPerDirectory = 1000;

// A sealed capture of 1 M lines that look like ripgrep's content output, 50 bytes each.
struct Capture {
  // Declared before the spool that is opened in it. The destructor removes the folder with
  // everything in it.
  std::string root = makeBenchFolder();
  ToolCaptureSpool spool;
  std::uint64_t bytes = 0;

  Capture() {
    auto opened = engine::tools::openToolCaptureSpool(root, engine::tools::kCaptureLimitBytes);
    // A failed open leaves bytes at 0, which the benchmarks take as the sign that there is no
    // capture.
    if (!opened) return;
    spool = std::move(*opened);
    std::string block;
    for (std::uint64_t i = 0; i < kLines; ++i) {
      // The padding keeps each line at 50 bytes, line feed included, since every number fits its
      // field: the largest are 999, 99999 and 999999. The whole capture is thus 50,000,000 bytes.
      fmt::format_to(std::back_inserter(block), "src/module_{:04}.c:{:06}:  int value = {:09};\n", i % 1000, i % 100000, i);
      // A block goes out once it reaches 64 KiB, which takes 1,311 lines (65,550 bytes). The
      // second condition writes the shorter rest after the last line, which would otherwise be
      // lost.
      if (block.size() >= 65536 || i + 1 == kLines) {
        if (!engine::tools::appendToolCaptureSpool(spool, block)) return;
        bytes += block.size();
        block.clear();
      }
    }
    // A capture that could not be sealed is reported like one that was never made, by setting
    // bytes back to 0.
    if (!engine::tools::finishToolCaptureSpool(spool)) bytes = 0;
  }
  ~Capture() {
    // The spool is closed before its folder is deleted.
    engine::tools::closeToolCaptureSpool(spool);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Capture& capture() {
  // Made on first use and shared by both capture benchmarks, so they read the same file. It is
  // destroyed at normal program exit, which removes the folder.
  static Capture shared;
  return shared;
}

void BM_PageCaptureSpoolAtOffset(benchmark::State& state) {
  Capture& source = capture();
  if (source.bytes == 0) {
    state.SkipWithError("capture not made");
    return;
  }
  // Read after capture() has built the file, so the memory used for building is not counted as
  // growth. A peak never falls, so the counter shows only what rises above all earlier use.
  const double before = peakRssMiB();
  for (auto _ : state) {
    // Each iteration pages into a new spool, so opening it is part of the measured time.
    auto destination = engine::tools::openToolCaptureSpool(source.root, engine::tools::kCaptureLimitBytes);
    if (!destination || !engine::tools::pageCaptureSpool(source.spool, *destination, kOffset, 250)) {
      state.SkipWithError("paging failed");
      break;
    }
    benchmark::DoNotOptimize(destination->captured);
  }
  // The whole capture is counted, although the page starts halfway in, so that the rate has the
  // same base as the read-and-memchr floor.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.bytes));
  state.counters["rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_PageCaptureSpoolAtOffset)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same file read in 64 KiB pieces, its line feeds counted with memchr.
void BM_ReadAndMemchrBaseline(benchmark::State& state) {
  Capture& source = capture();
  if (source.bytes == 0) {
    state.SkipWithError("capture not made");
    return;
  }
  std::array<char, 65536> chunk{};
  for (auto _ : state) {
    // Opened anew in each iteration so that reading starts at byte 0; a descriptor kept from the
    // previous pass would be at the end of the file.
    engine::support::UniqueFd fd(::open(source.spool.filePath.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t lines = 0;
    for (;;) {
      const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
      // Zero is the end of the file; a read error ends the pass in the same way.
      if (got <= 0) break;
      const char* at = chunk.data();
      const char* const end = at + got;
      // The search resumes just after each line feed found. For a chunk "a\nb\n" the hits are at 1
      // and 3, then the remaining length is 0 and memchr returns null.
      while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++lines;
        at = static_cast<const char*>(lf) + 1;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.bytes));
}
BENCHMARK(BM_ReadAndMemchrBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200,000 empty files in 200 directories, and a state root beside them.
struct Tree {
  std::string root = makeBenchFolder();
  // Set only as the constructor's last step, so a tree without a root folder stays marked as not
  // made.
  bool made = false;

  Tree() {
    if (root.empty()) return;
    for (int d = 0; d < kGlobDirectories; ++d) {
      const std::string dir = fmt::format("{}/tree/d{:03}", root, d);
      fs::create_directories(dir);
      for (int f = 0; f < kGlobFilesPerDirectory; ++f) {
        // The unnamed stream creates an empty file and closes it at the end of the statement, so
        // the 200,000 files never pile up open descriptors.
        std::ofstream(fmt::format("{}/file_{:04}.kiln", dir, f));
      }
    }
    // Beside tree/ and not inside it, so what is stored there stays out of the searched folder.
    fs::create_directories(root + "/state");
    made = true;
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Tree& tree() {
  static Tree shared;
  return shared;
}

void BM_GlobSpooledListing(benchmark::State& state) {
  Tree& t = tree();
  if (!t.made) {
    state.SkipWithError("tree not made");
    return;
  }
  engine::tools::ToolContext context;
  context.workingDirectory = t.root;
  context.artifactStoreRoot = t.root + "/state";
  const double before = peakRssMiB();
  for (auto _ : state) {
    auto outcome = engine::tools::globTool(context, R"({"pattern":"*.kiln","path":"tree"})");
    // The total must be 200 * 1,000 files. The comma in the searched text keeps a longer number
    // that begins with the same digits from matching.
    if (!outcome || outcome->outputText.find("\"numFiles\":200000,") == std::string::npos) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  // The cast comes first, so the whole product is computed in 64 bits.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kGlobDirectories * kGlobFilesPerDirectory);
  state.counters["rss_growth_MiB"] = peakRssMiB() - before;
}
BENCHMARK(BM_GlobSpooledListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepFilesToDevNull(benchmark::State& state) {
  Tree& t = tree();
  auto ripgrep = engine::support::findRipgrep();
  if (!t.made || !ripgrep) {
    state.SkipWithError("tree or ripgrep missing");
    return;
  }
  // The same pattern and folder as in BM_GlobSpooledListing. The "--" ends the options, so tree is
  // read as a path.
  const std::vector<std::string> argv = {std::string(*ripgrep), "--files", "--no-messages", "--glob=*.kiln", "--", "tree"};
  // Opened once outside the loop and passed for both descriptor arguments, so the listing is not
  // stored anywhere.
  engine::support::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (auto _ : state) {
    auto child = engine::support::spawnCapturedChild(argv, null.get(), null.get(), t.root);
    if (!child || !child->wait()) {
      state.SkipWithError("ripgrep failed");
      break;
    }
  }
  // Items are files here too, so the rate compares directly with that of the Glob tool.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kGlobDirectories * kGlobFilesPerDirectory);
}
BENCHMARK(BM_RipgrepFilesToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
