// Team mail costs, each beside its baseline in the same run:
// - an append to a mailbox holding 4,999 unread messages (lock, read, parse, format, synced
//   replace) against reading the same file and replacing it once with the same bytes;
// - escapeXmlText of 1 MiB of mixed text against copying the same bytes.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/support/file_io.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_render.h"

namespace {

namespace teams = engine::tools::teams;

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The bytes of a mailbox of `count` unread messages of about 120 bytes of text each.
std::string mailboxBytes(std::size_t count) {
  teams::MailboxList list;
  for (std::size_t i = 0; i < count; ++i) {
    teams::MailboxMessage m;
    m.from = "worker-" + std::to_string(i % 8);
    m.text = "Finished step " + std::to_string(i) +
             ": the parser now keeps its offsets; tests for the \"edge\" cases pass, next is the writer.";
    m.timestamp = "2026-12-27T12:00:00.000Z";
    m.sessionId = "0123456789abcdef01234567";
    m.leaseId = "00000000000000000000000a";
    list.push_back(std::move(m));
  }
  return teams::formatMailboxMessages(list);
}

void BM_MailboxAppendNearCap(benchmark::State& state) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/inbox.json";
  const std::string original = mailboxBytes(teams::kMailboxHardCap - 1);
  if (dir.empty() || !teams::atomicWrite(path, original)) {
    state.SkipWithError("setup failed");
    return;
  }
  const teams::MailboxPost post{.from = "team-lead",
                                .text = "next",
                                .color = std::nullopt,
                                .summary = std::nullopt,
                                .sessionId = "0123456789abcdef01234567",
                                .leaseId = "0123456789abcdef01234567"};
  for (auto _ : state) {
    if (!teams::mailboxAppend(path, post)) {
      state.SkipWithError("append failed");
      break;
    }
    state.PauseTiming();
    (void)teams::atomicWrite(path, original);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MailboxAppendNearCap)->Unit(benchmark::kMillisecond);

void BM_MailboxReadAndRewriteBaseline(benchmark::State& state) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/inbox.json";
  const std::string original = mailboxBytes(teams::kMailboxHardCap - 1);
  if (dir.empty() || !teams::atomicWrite(path, original)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    std::optional<std::string> bytes = engine::support::readFileAlloc(path);
    if (!bytes || !teams::atomicWrite(path, *bytes)) {
      state.SkipWithError("rewrite failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MailboxReadAndRewriteBaseline)->Unit(benchmark::kMillisecond);

// 1 MiB of prose with markup, quotes and multi-byte characters, as teammates' mail holds.
std::string mixedText() {
  const std::string piece =
      "Step 3 <done>: \"parse\" & 'write' \xE2\x80\x94 caf\xC3\xA9 tests pass\tnext \xF0\x9F\x98\x80\n";
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += piece;
  text.resize(std::size_t{1} << 20);
  return text;
}

void BM_EscapeXmlText1MiB(benchmark::State& state) {
  const std::string text = mixedText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    teams::escapeXmlText(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeXmlText1MiB);

void BM_Copy1MiBBaseline(benchmark::State& state) {
  const std::string text = mixedText();
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Copy1MiBBaseline);

}  // namespace

BENCHMARK_MAIN();
