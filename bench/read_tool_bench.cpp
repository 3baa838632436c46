// A ranged Read of a file past the streaming threshold: the file is read in 64 KiB pieces and
// only the requested lines are held, so memory stays flat whatever the file's size. The
// counters give the peak resident set before and after the runs (kB) next to the file size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/file_tools/read_tool.h"

namespace {

long peakRssKb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A file of `mebibytes` MiB of short numbered lines; removed at the end.
struct LargeFile {
  explicit LargeFile(int mebibytes) {
    char pattern[] = "/tmp/read_tool_bench_XXXXXX";
    const int fd = ::mkstemp(pattern);
    path = pattern;
    std::string chunk;
    std::uint64_t line = 1;
    const std::uint64_t target = static_cast<std::uint64_t>(mebibytes) << 20;
    std::uint64_t written = 0;
    while (written < target) {
      chunk.clear();
      while (chunk.size() < (1u << 20)) chunk += "row " + std::to_string(line++) + " of the file\n";
      written += static_cast<std::uint64_t>(::write(fd, chunk.data(), chunk.size()));
    }
    lines = line - 1;
    ::close(fd);
  }
  ~LargeFile() { ::unlink(path.c_str()); }
  std::string path;
  std::uint64_t lines = 0;
};

void BM_RangedReadOfLargeFile(benchmark::State& state) {
  const LargeFile file(static_cast<int>(state.range(0)));
  engine::tools::ReadStateMap readState;
  engine::tools::ToolContext context;
  context.readState = &readState;
  // The last hundred lines, so the whole file is streamed through.
  const std::string input = "{\"file_path\":\"" + file.path + "\",\"offset\":" +
                            std::to_string(file.lines - 99) + ",\"limit\":100}";
  const long before = peakRssKb();
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    auto out = engine::tools::readToolHandler(context, input);
    if (!out) {
      state.SkipWithError("read failed");
      break;
    }
    outputBytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["file_MiB"] = static_cast<double>(state.range(0));
  state.counters["output_bytes"] = static_cast<double>(outputBytes);
  state.counters["peak_rss_kB_before"] = static_cast<double>(before);
  state.counters["peak_rss_kB_after"] = static_cast<double>(peakRssKb());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) << 20));
}
BENCHMARK(BM_RangedReadOfLargeFile)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
