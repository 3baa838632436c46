// The language-server reader over a pipe carrying 10,000 framed messages of 200-byte bodies: the
// frame reader (header scan, body hand-out) with and without a stop check, and with each body
// parsed into a json::Value and, as the client's reader thread does, read through one json::Document,
// against a plain read of the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/lsp/lsp_framing.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"

namespace {

constexpr int kMessages = 10000;
constexpr std::size_t kBodyBytes = 200;

// A notification the client ignores, padded to exactly 200 bytes.
std::string body(int i) {
  std::string b = R"({"jsonrpc":"2.0","method":"$/progress","params":{"token":)" + std::to_string(i) +
                  R"(,"value":")";
  const std::string tail = R"("}})";
  b.append(kBodyBytes - b.size() - tail.size(), 'v');
  b += tail;
  return b;
}

const std::string& stream() {
  static const std::string bytes = [] {
    std::string all;
    for (int i = 0; i < kMessages; ++i) {
      const std::string b = body(i);
      all += engine::lsp::formatLspHeader(b.size());
      all += b;
    }
    return all;
  }();
  return bytes;
}

// Runs one pass: a writer thread feeds the stream into a pipe while `read` drains the other end.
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
  ::close(fds[0]);
  if (got != kMessages) state.SkipWithError("lost messages");
}

void BM_PlainRead(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      char buffer[8192];
      std::size_t total = 0;
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
      benchmark::DoNotOptimize(total);
      return total == stream().size() ? kMessages : 0;
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_PlainRead)->UseRealTime();

void BM_FrameReader(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      engine::lsp::LspFrameReader reader(fd);
      int n = 0;
      while (auto b = reader.next()) {
        benchmark::DoNotOptimize(b->data());
        ++n;
      }
      return n;
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_FrameReader)->UseRealTime();

// As the client runs it: a stop check is asked before each wait.
void BM_FrameReaderWithStopCheck(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      std::atomic<bool> stop{false};
      engine::lsp::LspFrameReader reader(fd, [&stop] { return stop.load(std::memory_order_acquire); });
      int n = 0;
      while (auto b = reader.next()) {
        benchmark::DoNotOptimize(b->data());
        ++n;
      }
      return n;
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_FrameReaderWithStopCheck)->UseRealTime();

// Every body parsed into a JSON value, the first step of the reader thread's handling.
void BM_FrameReaderAndParse(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      engine::lsp::LspFrameReader reader(fd);
      int n = 0;
      while (auto b = reader.next()) {
        auto v = platform::json::parse(*b);
        if (v && v->find("method") != nullptr) ++n;
      }
      return n;
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FrameReaderAndParse)->UseRealTime();

// As the reader thread handles them: every body read through one json::Document, reused.
void BM_FrameReaderAndDocument(benchmark::State& state) {
  for (auto _ : state) {
    onePass(state, [](int fd) {
      engine::lsp::LspFrameReader reader(fd);
      platform::json::Document document;
      int n = 0;
      while (auto b = reader.next()) {
        auto v = document.parse(*b);
        if (v && v->find("method")) ++n;
      }
      return n;
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_FrameReaderAndDocument)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
