// The MCP registry's two hot paths against their baselines, in the same run:
// - reading a 64-server "registry.json" near 256 KiB (strict decoding and the document check)
//   against json::parse of the same bytes alone;
// - the absence proofs of that registry's summary plus the 64 approval fingerprints against
//   SHA-256 over the same number of field bytes laid out in one buffer per digest. The
//   "allocs" counters count heap allocations per iteration: the digests make none.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_document.h"
#include "bench/allocation_counter.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"

namespace {

using namespace app::mcp;

// The records are filled with the views that keep() returns, so texts has to live as long as the
// document. text is the encoded registry that the read benchmarks use, and summary is derived from
// it.
struct Fixture {
  std::deque<std::string> texts;
  McpSettingsDocument document;
  std::string text;
  McpConnectionSummary summary;
  std::vector<std::size_t> digestBytes;  // the bytes each digest of one iteration feeds
  std::string flat;                      // that many bytes, for the baseline

  // A deque does not relocate its elements when it grows at the end, so earlier views stay valid.
  // In a vector, a reallocation would move short strings, which are stored inside the string
  // object, and leave their views dangling.
  std::string_view keep(std::string t) { return texts.emplace_back(std::move(t)); }

  Fixture() {
    document.generation = 12;
    for (int i = 0; i < 64; ++i) {
      McpServerRecord s;
      s.id = keep("mcp-" + std::to_string(100000 + i));
      s.namespace_ = keep("ns" + std::to_string(i));
      s.display_name = keep("Server number " + std::to_string(i));
      s.enabled = i % 4 != 1;
      s.negotiation = "automatic";
      s.timeout_ms = i % 8 == 7 ? 0 : 30000;  // every eighth invalid
      s.transport.kind = "stdio";
      s.transport.command = "/usr/local/bin/mcp-server";
      s.transport.arguments = {{"--root", std::nullopt}, {keep("/srv/data/" + std::to_string(i)), std::nullopt}};
      s.transport.cwd = "/srv";
      s.auth.kind = "none";
      // 64 servers with 136 tools give 8,704 names of 20 to 23 characters, which is the bulk of
      // the encoded text. Changing either number moves the document's size relative to
      // kMcpRegistryMaxBytes, and the constructor aborts if the writer fails.
      for (int t = 0; t < 136; ++t) s.tools.push_back(keep("tool_" + std::to_string(i) + "_name_number_" + std::to_string(t)));
      // Comes after the other fields are set, because the fingerprint is computed from the record
      // as it stands. Servers 2, 6, 10 and so on up to 62 get no approval, 16 of the 64.
      if (i % 4 != 2) s.connection_approval = McpConnectionApproval{keep(mcpConnectionApprovalFingerprint(s))};
      document.servers.push_back(std::move(s));
    }
    std::string buffer(kMcpRegistryMaxBytes, '\0');
    const auto written = writeMcpSettingsDocument(buffer.data(), buffer.size(), document, kMcpRegistryLimits);
    if (!written) std::abort();
    text.assign(*written);
    // Every lookup gets the same answer whatever name is asked for, and no store is consulted, so
    // the summary does not vary with the machine the benchmark runs on.
    const McpCredentialReader reader{nullptr, [](void*, std::string_view) { return McpCredentialReadResult{{}, 1}; },
                                     true};
    auto s = summarizeMcpConnections(std::string_view(text), true, false, reader);
    if (!s) std::abort();
    summary = std::move(*s);
    // The bytes of each digest, measured once.
    for (std::size_t i = 0; i < summary.document.servers.size(); ++i) {
      const McpServerRecord& server = summary.document.servers[i];
      // The counter is a running total, so the difference around one call is what that digest was
      // fed: 1,000 before and 1,450 after records 450. Nothing else may feed a fingerprint between
      // the two readings.
      const auto measure = [&](auto digest) {
        const std::uint64_t before = mcpFingerprintBytesFedForTesting();
        (void)digest(server);
        digestBytes.push_back(mcpFingerprintBytesFedForTesting() - before);
      };
      // At most one proof is measured per server, chosen by its state, and the approval digest is
      // measured for all of them, so a server adds one or two entries. The baseline compares
      // fairly only while this choice matches the digests buildMcpAbsenceProofs makes.
      const std::uint8_t state = summary.states[i].state;
      if (state == 0) measure(mcpRuntimeDescriptorFingerprint);
      if (state == 3 || state == 4) measure(mcpAuthenticationAbsenceProof);
      if (state == 5) measure(mcpAbsenceProof);
      measure(mcpConnectionApprovalDigest);
    }
    // One buffer of the longest length serves every baseline digest, each hashing a prefix:
    // lengths 300, 900 and 450 need 900 bytes.
    std::size_t longest = 0;
    for (std::size_t n : digestBytes) longest = std::max(longest, n);
    flat.assign(longest, 'f');
  }
};

// Built on the first call and then shared, so its cost stays out of the timed loops even when the
// library runs a benchmark function several times.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadMcpSettingsDocument(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto d = readMcpSettingsDocument(f.text, kMcpRegistryLimits);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
  state.counters["text_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_ReadMcpSettingsDocument)->Unit(benchmark::kMicrosecond);

void BM_JsonParseSameBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto v = platform::json::parse(f.text, platform::json::Limits{kMcpRegistryMaxBytes, 32});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_JsonParseSameBytes)->Unit(benchmark::kMicrosecond);

void BM_AbsenceProofsAndApprovals(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t proofAllocations = 0;
  std::size_t digestAllocations = 0;
  for (auto _ : state) {
    const std::size_t a = bench_support::allocationCount();
    auto proofs = buildMcpAbsenceProofs(f.summary);
    // This reading splits the iteration: allocations up to here belong to the proof set, later
    // ones to the approval digests.
    const std::size_t b = bench_support::allocationCount();
    for (const McpServerRecord& s : f.summary.document.servers) {
      Digest d = mcpConnectionApprovalDigest(s);
      benchmark::DoNotOptimize(d);
    }
    digestAllocations += bench_support::allocationCount() - b;
    proofAllocations += b - a;
    benchmark::DoNotOptimize(proofs);
  }
  const auto perIteration = [&](std::size_t n) { return static_cast<double>(n) / static_cast<double>(state.iterations()); };
  state.counters["allocs_proof_set"] = perIteration(proofAllocations);
  state.counters["allocs_approval_digests"] = perIteration(digestAllocations);
}
BENCHMARK(BM_AbsenceProofsAndApprovals)->Unit(benchmark::kMicrosecond);

void BM_Sha256SameFieldBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  std::uint64_t total = 0;
  for (std::size_t n : f.digestBytes) total += n;
  for (auto _ : state) {
    for (std::size_t n : f.digestBytes) {
      auto d = platform::crypto::sha256(std::string_view(f.flat.data(), n));
      benchmark::DoNotOptimize(d);
    }
  }
  state.counters["digests"] = static_cast<double>(f.digestBytes.size());
  state.counters["field_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_Sha256SameFieldBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
