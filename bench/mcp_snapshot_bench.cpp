// The snapshot's "mcp" member for 64 streamable HTTP servers with 16 static headers each,
// written by writeMcpSnapshot into a preallocated buffer, against platform/json's writer over a
// document of the same size and shape (the member's own output, parsed once into a json::Value).
// The credential store answers from memory, so the figure is the writer's, not a keyring's.
// "allocs" counts heap allocations per iteration; the member makes none.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "app/mcp/mcp_registry_state.h"
#include "app/snapshot/mcp_member.h"
#include "bench/allocation_counter.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace {

using namespace app;
using namespace app::mcp;

// Together 1,024 headers, each with a credential reference of its own.
constexpr int kServers = 64, kHeaders = 16;

// Every second header's secret is stored.
ui::PlatformError getCredential(void*, const ui::CredentialKey* key, char* buffer, std::size_t capacity,
                                ui::Text* out) {
  // The last digit decides: an account ending in 16 is found, one ending in 17 is not. The
  // emptiness test comes first because back() on an empty view is undefined.
  const std::string_view account = key->account.view();
  if (account.empty() || (account.back() - '0') % 2 != 0) return ui::PlatformError::CredentialNotFound;
  constexpr std::string_view kSecret = "secret-value";
  // Checked before the copy, so the 12 bytes never overrun the caller's buffer. The text handed
  // out on success is made from that buffer, not from the constant.
  if (capacity < kSecret.size()) return ui::PlatformError::InvalidArgument;
  std::memcpy(buffer, kSecret.data(), kSecret.size());
  *out = ui::Text(std::string_view(buffer, kSecret.size()));
  return ui::PlatformError::Success;
}

// inputs points at m, and the credential store is made from the address of platform, so a Fixture
// must stay where it was built; fixture() hands out a reference to a single one.
struct Fixture {
  std::deque<std::string> texts;
  ui::PlatformInterface platform{};
  McpManagementState m;
  snapshot::McpMemberInputs inputs;
  std::string buffer = std::string(1 << 21, '\0');
  std::size_t length = 0;
  platform::json::Value same;

  std::string_view keep(std::string t) { return texts.emplace_back(std::move(t)); }

  Fixture() {
    platform.slots.getCredential = &getCredential;
    m.credentialStore = mcpCredentialStoreOnThisThread(&platform);
    m.present = true;
    m.registry.available = true;
    m.registry.loaded = true;
    m.registry.document.generation = 9;
    for (int i = 0; i < kServers; ++i) {
      McpServerRecord s;
      // Sized exactly: 20 digits and the terminating null. The reference below likewise needs 3 +
      // 32 + 1 = 36 bytes, so widening either format means enlarging its array, or snprintf cuts
      // the text short.
      char id[21];
      std::snprintf(id, sizeof id, "%020d", i);
      s.id = keep("mcp-" + std::string(id));
      s.namespace_ = keep("mcp_" + std::string(id));
      s.display_name = keep("Service number " + std::to_string(i));
      s.enabled = true;
      s.negotiation = "automatic";
      s.timeout_ms = 30000;
      s.transport.kind = "streamable_http";
      s.transport.url = keep("https://mcp" + std::to_string(i) + ".example.com/mcp");
      for (int h = 0; h < kHeaders; ++h) {
        char ref[36];
        // Numbers run from 0 to 1,023 without repeats: server 2, header 5 gives 2 * 16 + 5 = 37.
        // As 16 is even, the last digit's parity is that of h, so each server has 8 stored
        // secrets.
        std::snprintf(ref, sizeof ref, "v1/%032d", i * kHeaders + h);
        s.transport.headers.push_back({keep("X-Header-" + std::to_string(h)), OptText(keep(ref))});
      }
      s.auth.kind = "static";
      s.tools = {"search", "fetch"};
      m.registry.document.servers.push_back(std::move(s));
    }
    inputs.management = &m;
    inputs.managementEnabled = inputs.secretCapture = inputs.oauth = true;
    // The first write needs the inputs set above. Its length becomes the reference for later runs,
    // and its output is what gets parsed into the baseline's document.
    length = write();
    if (length == 0) std::abort();
    auto parsed = platform::json::parse(std::string_view(buffer.data(), length));
    if (!parsed) std::abort();
    same = std::move(*parsed);
  }

  // Each call makes a new sink over the same buffer, so it overwrites the previous member instead
  // of appending. Zero stands for failure.
  std::size_t write() {
    OutputSink sink{buffer.data(), buffer.size()};
    snapshot::SnapshotText t{nullptr, sink};
    if (!snapshot::writeMcpSnapshot(inputs, t)) return 0;
    return sink.length;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_McpMember(benchmark::State& state) {
  Fixture& f = fixture();
  // Read after fixture() has returned, so building the fixture is not counted. The counter below
  // divides the difference by the number of iterations.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    const std::size_t n = f.write();
    // Also catches a failed write, since that returns 0 and the constructor has made sure f.length
    // is not 0.
    if (n != f.length) state.SkipWithError("member changed");
    benchmark::DoNotOptimize(f.buffer.data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench_support::allocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(f.length);
}
BENCHMARK(BM_McpMember);

void BM_JsonWriteSameDocument(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t written = 0;
  for (auto _ : state) {
    // The writer returns a new string each time, so its allocation and release are timed here,
    // whereas the member is written into a buffer that already exists.
    std::string text = platform::json::write(f.same);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_JsonWriteSameDocument);

}  // namespace

BENCHMARK_MAIN();
