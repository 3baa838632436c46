// The MCP stdio reader over a pipe carrying 100,000 small messages (one JSON-RPC notification of
// about 100 bytes per line): the in-memory line reader and the reader into a capture spool,
// against a plain read(2) and memchr loop that finds the same line feeds.
//
// One tool reply of 4 MiB on one line (a text item of escaped output lines and a structured
// array of 20,000 small match objects): the in-memory request that reads it, checks it and
// returns its result text, without and with request metadata (which also asks whether the
// result is "input_required"), against the same read(2) and memchr loop over the same line.
//
// Fair baselines (the least work that gives the same result): for the spooled reader,
// BM_ReadMemchrAndWriteEachLine, the same read and memchr loop writing each line (without its
// line feed) into a file with one write(2), since each call must leave its message in the spool
// when it returns; for the 4 MiB reply, BM_ToolReply4MiB_ReadAndParse, the line read whole and
// parsed once into a reused json::Document (the check needs every value read).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/json/document.h"

#include "engine/mcp/mcp_executor.h"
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

// {"jsonrpc":"2.0","id":1,"result":{...}} of about 4 MiB, as one line.
const std::string& toolReply() {
  static const std::string bytes = [] {
    std::string all = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
    for (int i = 0; all.size() < (std::size_t{2} << 20); ++i) {
      all += "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) +
             R"(.cpp:42:    if (value == \"needle\") return \"found\";\n)";
    }
    all += R"("}],"structuredContent":{"matches":[)";
    for (int i = 0; all.size() < (std::size_t{4} << 20) - 128; ++i) {
      if (i > 0) all += ',';
      all += R"({"path":"src/module_)" + std::to_string(i % 97) + "/file_" + std::to_string(i) +
             R"(.cpp","line":)" + std::to_string(i % 5000 + 1) + R"(,"column":12,"kind":"match","score":0.)" +
             std::to_string(i % 1000) + "}";
    }
    all += R"(]},"isError":false}})";
    all += '\n';
    return all;
  }();
  return bytes;
}

// One pass: a writer thread feeds `bytes` into a pipe while `read` drains the other end and
// returns the messages it saw.
template <typename Reader>
void onePass(benchmark::State& state, Reader read, const std::string& bytes, int expected) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::thread writer([fd = fds[1], &bytes] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  const int got = read(fds[0]);
  writer.join();
  if (got != expected) state.SkipWithError("lost messages");
}

template <typename Reader>
void onePass(benchmark::State& state, Reader read) {
  onePass(state, read, stream(), kMessages);
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}

// A session reading fd; what it sends goes to /dev/null.
std::unique_ptr<engine::mcp::McpSession> sessionOver(int fd, engine::mcp::McpSessionOptions options = {}) {
  auto made = engine::mcp::makeMcpStdioSession(::open("/dev/null", O_WRONLY | O_CLOEXEC), fd, std::move(options));
  return made ? std::move(*made) : nullptr;
}

// The floor: read(2) into a 32 KiB buffer and memchr for the line feeds.
int readAndMemchr(int fd) {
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
}

void BM_ReadAndMemchr(benchmark::State& state) {
  for (auto _ : state) onePass(state, readAndMemchr);
  report(state);
}
BENCHMARK(BM_ReadAndMemchr)->UseRealTime();

// The spooled reader's baseline: each line written into one file as it is found.
void BM_ReadMemchrAndWriteEachLine(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("mcp-client-bench-lines-" + std::to_string(::getpid()))).string();
  for (auto _ : state) {
    onePass(state, [&path](int fd) {
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      char buffer[32768];
      std::string partial;
      int lines = 0;
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        const char* at = buffer;
        const char* end = buffer + n;
        while (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
          const char* stop = static_cast<const char*>(lf);
          if (!partial.empty()) {
            partial.append(at, static_cast<std::size_t>(stop - at));
            (void)!::write(out, partial.data(), partial.size());
            partial.clear();
          } else {
            (void)!::write(out, at, static_cast<std::size_t>(stop - at));
          }
          ++lines;
          at = stop + 1;
        }
        partial.append(at, static_cast<std::size_t>(end - at));
      }
      ::close(fd);
      ::close(out);
      ::unlink(path.c_str());
      return lines;
    });
  }
  report(state);
}
BENCHMARK(BM_ReadMemchrAndWriteEachLine)->UseRealTime();

void reportReply(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * toolReply().size()));
}

void BM_ToolReply4MiB_ReadAndMemchr(benchmark::State& state) {
  for (auto _ : state) onePass(state, readAndMemchr, toolReply(), 1);
  reportReply(state);
}
BENCHMARK(BM_ToolReply4MiB_ReadAndMemchr)->UseRealTime();

// The 4 MiB reply's baseline: the line read whole (read(2) and memchr) and parsed once.
void BM_ToolReply4MiB_ReadAndParse(benchmark::State& state) {
  platform::json::Document document;
  for (auto _ : state) {
    onePass(
        state,
        [&document](int fd) {
          std::string line;
          char buffer[32768];
          int lines = 0;
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            const char* at = buffer;
            const char* end = buffer + n;
            if (const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
              line.append(at, static_cast<std::size_t>(static_cast<const char*>(lf) - at));
              if (document.parse(line)) ++lines;
              line.clear();
            } else {
              line.append(at, static_cast<std::size_t>(end - at));
            }
          }
          ::close(fd);
          return lines;
        },
        toolReply(), 1);
  }
  reportReply(state);
}
BENCHMARK(BM_ToolReply4MiB_ReadAndParse)->UseRealTime();

// Argument 1: the session sends request metadata.
void BM_ToolReply4MiB_InMemoryRequest(benchmark::State& state) {
  const bool metadata = state.range(0) != 0;
  for (auto _ : state) {
    onePass(
        state,
        [metadata](int fd) {
          auto session = sessionOver(fd, {.requestMetadata = metadata});
          auto result = engine::mcp::executeMcpRequestInMemory(*session, "tools/call", "{}");
          if (!result || result->size() < (std::size_t{4} << 20) - 256) return 0;
          return 1;
        },
        toolReply(), 1);
  }
  reportReply(state);
}
BENCHMARK(BM_ToolReply4MiB_InMemoryRequest)->Arg(0)->Arg(1)->UseRealTime();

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
