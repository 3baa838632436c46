// The MCP stdio reader over a pipe carrying 100,000 small messages (one JSON-RPC notification of
// about 100 bytes per line): the in-memory line reader and the reader into a capture spool,
// against a plain read(2) and memchr loop that finds the same line feeds.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/mcp/mcp_stdio.h"
#include "engine/tools/capture/capture_spool.h"

namespace {

constexpr int kMessages = 100000;

const std::string& stream() {
  static const std::string bytes = [] {
    std::string all;
    for (int i = 0; i < kMessages; ++i) {
      all += R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":)";
      all += std::to_string(i);
      all += "}}\n";
    }
    return all;
  }();
  return bytes;
}

// One pass: a writer thread feeds the stream into a pipe while `read` drains the other end and
// returns the messages it saw.
template <typename Reader>
void onePass(benchmark::State& state, Reader read) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread writer([fd = fds[1]] {
    std::string_view rest = stream();
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  const int got = read(fds[0]);
  writer.join();
  if (got != kMessages) state.SkipWithError("lost messages");
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

// A session reading fd; its input is /dev/null (nothing is sent).
std::unique_ptr<engine::mcp::McpSession> sessionOver(int fd) {
  auto made = engine::mcp::makeMcpStdioSession(::open("/dev/null", O_WRONLY | O_CLOEXEC), fd);
  return made ? std::move(*made) : nullptr;
}

void BM_ReadAndMemchr(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      char buffer[32768];
      int lines = 0;
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        const char* at = buffer;
        const char* end = buffer + n;
        while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
          ++lines;
          at = static_cast<const char*>(lf) + 1;
        }
      }
      ::close(fd);
      return lines;
    });
  }
  report(state);
}
BENCHMARK(BM_ReadAndMemchr)->UseRealTime();

void BM_InMemoryReader(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      auto session = sessionOver(fd);
      int lines = 0;
      while (auto message = engine::mcp::readMcpStdioMessageInMemory(*session)) {
        benchmark::DoNotOptimize(message->data());
        ++lines;
      }
      return lines;
    });
  }
  report(state);
}
BENCHMARK(BM_InMemoryReader)->UseRealTime();

// Every message appended to one capture spool file, as the executor copies each reply.
void BM_SpooledReader(benchmark::State& state) {
  const std::string root = (std::filesystem::temp_directory_path() / ("mcp-client-bench-" + std::to_string(::getpid()))).string();
  for (auto _ : state) {
    onePass(state, [&root](int fd) {
      auto session = sessionOver(fd);
      auto spool = engine::tools::openToolCaptureSpool(root, engine::tools::kCaptureLimitMcpBytes);
      if (!spool) return 0;
      int lines = 0;
      while (engine::mcp::readMcpStdioMessage(*session, *spool)) ++lines;
      return lines;
    });
  }
  std::filesystem::remove_all(root);
  report(state);
}
BENCHMARK(BM_SpooledReader)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
