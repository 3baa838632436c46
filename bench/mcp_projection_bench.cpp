// The projection of a spooled tools/call answer (1 MiB and 100 MiB) against the floor of reading
// the same file in 32 KiB pieces and hashing it. The projection scans the answer, then copies the
// result object into the artifact store (hashing it on the way), so its work is a little more than
// twice the floor's. The counter peak_rss_growth_kib is how far the process's resident set rose
// above where it stood before one projection (the peak is reset first through
// /proc/self/clear_refs): it should not depend on the answer's size. The fair pair of the
// projection is BM_ScanPassThenHashedCopyToSyncedFile: the same two passes, the copy synced.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/mcp/mcp_projection.h"
#include "engine/tools/capture/capture_spool.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"

namespace {

using engine::mcp::McpProjectionRequest;

// A sealed spool holding one answer to request 7 whose text item is `bytes` long.
engine::tools::ToolCaptureSpool answerSpool(const std::string& root, std::size_t bytes) {
  auto spool = engine::tools::openToolCaptureSpool(root, engine::tools::kCaptureLimitMcpBytes);
  if (!spool) std::abort();
  (void)engine::tools::appendToolCaptureSpool(*spool,
                                              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")");
  const std::string piece(65536, 'x');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, piece.size());
    (void)engine::tools::appendToolCaptureSpool(*spool, std::string_view(piece).substr(0, n));
    left -= n;
  }
  (void)engine::tools::appendToolCaptureSpool(*spool, R"("}]}})");
  if (!engine::tools::finishToolCaptureSpool(*spool)) std::abort();
  return std::move(*spool);
}

long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_ProjectMcpResult(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  auto spool = answerSpool(dir.path(), size);
  const McpProjectionRequest request{.stateRoot = dir.path(), .requestId = 7, .era = 1, .limits = {},
                                     .inlineLimit = 65536, .outputSchemaDeclared = false, .contentRequired = true};
  long growth = 0;
  for (auto _ : state) {
    resetPeakRss();
    const long before = statusKib("VmRSS");
    auto projected = engine::mcp::projectMcpResult(spool, request);
    if (!projected || !std::holds_alternative<engine::tools::ToolOutcome>(*projected)) {
      state.SkipWithError("projection failed");
      break;
    }
    growth = std::max(growth, statusKib("VmHWM") - before);
    benchmark::DoNotOptimize(projected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(spool.captured));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_ProjectMcpResult)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadAndHashInPieces(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  auto spool = answerSpool(dir.path(), size);
  std::array<char, 32768> buffer{};
  for (auto _ : state) {
    const int fd = ::open(spool.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    platform::crypto::Sha256 sha;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    benchmark::DoNotOptimize(sha.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(spool.captured));
}
BENCHMARK(BM_ReadAndHashInPieces)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// The I/O any projection of such an answer does, with the least look at its bytes: one pass that
// reads the spool in 64 KiB pieces and looks at every byte once (a memchr for a byte the answer
// does not hold stands for the scan), then a second pass that copies the result object's bytes
// into a fresh file beside the store's, hashing them on the way, and syncs and removes it.
void BM_ScanPassThenHashedCopyToSyncedFile(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  auto spool = answerSpool(dir.path(), size);
  // The result object: from its "{" after "result": to the byte before the envelope's last "}".
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":7,"result":)";
  const std::uint64_t start = kHead.size();
  const std::uint64_t length = spool.captured - start - 1;
  std::vector<char> buffer(65536);
  const std::string copy = dir.path() + "/copy.tmp";
  for (auto _ : state) {
    const int fd = ::open(spool.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t seen = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      seen += std::memchr(buffer.data(), '\\', static_cast<std::size_t>(n)) == nullptr ? 1 : 0;
    }
    benchmark::DoNotOptimize(seen);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    platform::crypto::Sha256 sha;
    for (std::uint64_t at = start, left = length; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
      if (n <= 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
        state.SkipWithError("copy failed");
        break;
      }
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
    ::fsync(out);
    ::close(out);
    ::close(fd);
    ::unlink(copy.c_str());
    benchmark::DoNotOptimize(sha.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(spool.captured));
}
BENCHMARK(BM_ScanPassThenHashedCopyToSyncedFile)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
