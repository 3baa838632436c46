// The cost of a free lock: acquire (one exclusive create, one short write, one close) and release
// (one unlink), in a private temp folder.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/support/lock_file.h"

namespace {

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void BM_FreeLockAcquireRelease(benchmark::State& state) {
  const std::string dir = makeTempDir();
  if (dir.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string guarded = dir + "/mailbox.json";
  for (auto _ : state) {
    auto handle = engine::support::fileLockAcquire(guarded);
    if (!handle) {
      state.SkipWithError("acquire failed");
      break;
    }
    engine::support::fileLockRelease(*handle);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FreeLockAcquireRelease);

}  // namespace

BENCHMARK_MAIN();
