// The cost of spilling a 10 MB tool result into the artifact store (spool write with a running
// SHA-256, sync, no-replace rename, directory sync, read-back verification, projection) against
// writing and hashing the same bytes once, with and without a sync of the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/projection.h"
#include "platform/crypto/sha256.h"

namespace {

using bench_support::makeBenchFolder;

constexpr std::size_t kResultBytes = 10 * 1000 * 1000;

std::string makeText() {
  std::string text(kResultBytes, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  return text;
}

// Every iteration spills new content (a counter in front), so each one publishes a new blob;
// the blob is removed outside the timed part to stay far from the quota.
void BM_SpillResult(benchmark::State& state) {
  const std::string root = makeBenchFolder();
  const std::string base = makeText();
  std::uint64_t counter = 0;
  engine::tools::ProjectionStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = base;
    ++counter;
    std::memcpy(text.data(), &counter, sizeof counter);
    state.ResumeTiming();
    auto spilled = engine::tools::spillResult(text, false, root, stats, 4000, false);
    if (!spilled || stats.fallback != 0) {
      state.SkipWithError("spill failed");
      break;
    }
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    std::filesystem::remove_all(engine::tools::artifactBlobDir(root));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kResultBytes));
  std::filesystem::remove_all(root);
}

void writeAndHash(benchmark::State& state, bool sync) {
  const std::string root = makeBenchFolder();
  const std::string text = makeText();
  const std::string path = root + "/plain";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::crypto::Sha256 sha;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    sha.update(text);
    if (sync) ::fsync(fd);
    ::close(fd);
    benchmark::DoNotOptimize(sha.digest());
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kResultBytes));
  std::filesystem::remove_all(root);
}

void BM_WriteAndHashOnce(benchmark::State& state) { writeAndHash(state, false); }
void BM_WriteHashAndSyncOnce(benchmark::State& state) { writeAndHash(state, true); }

BENCHMARK(BM_SpillResult)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAndHashOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteHashAndSyncOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
