// Team mail costs, each beside its baseline in the same run:
// - an append to a mailbox holding 4,999 unread messages (lock, read, parse, format, synced
//   replace) against reading the same file and replacing it once with the same bytes, and
//   against its fair pair: the file read, parsed once, the message put in and replaced;
// - escapeXmlText of 1 MiB of mixed text against copying the same bytes;
// - an idle teammate's process CPU time over 5 s (it sleeps on an inotify watch of its inbox and
//   an abort watch) against a plain 5 s sleep.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_files.h"
#include "bench/messages_reply.h"
#include "engine/providers/provider_client.h"
#include "engine/support/file_io.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_render.h"
#include "engine/tools/teams/team_tools.h"
#include "engine/tools/teams/teammate_registry.h"
#include "platform/json/document.h"
#include "tests/support/fake_provider.h"

namespace {

namespace teams = engine::tools::teams;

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

// A fresh folder holding "inbox.json", a mailbox one message short of its cap; the folder goes
// with the value.
struct NearCapInbox {
  std::string dir = bench_support::makeBenchFolder();
  std::string path = dir + "/inbox.json";
  std::string original = mailboxBytes(teams::kMailboxHardCap - 1);
  bool ready = !dir.empty() && teams::atomicWrite(path, original).has_value();

  NearCapInbox() = default;
  NearCapInbox(const NearCapInbox&) = delete;
  NearCapInbox& operator=(const NearCapInbox&) = delete;
  ~NearCapInbox() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void BM_MailboxAppendNearCap(benchmark::State& state) {
  const NearCapInbox inbox;
  if (!inbox.ready) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string& path = inbox.path;
  const std::string& original = inbox.original;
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
}
BENCHMARK(BM_MailboxAppendNearCap)->Unit(benchmark::kMillisecond);

void BM_MailboxReadAndRewriteBaseline(benchmark::State& state) {
  const NearCapInbox inbox;
  if (!inbox.ready) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string& path = inbox.path;
  const std::string& original = inbox.original;
  for (auto _ : state) {
    std::optional<std::string> bytes = engine::support::readFileAlloc(path);
    if (!bytes || !teams::atomicWrite(path, *bytes)) {
      state.SkipWithError("rewrite failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_MailboxReadAndRewriteBaseline)->Unit(benchmark::kMillisecond);

// The least an append can do and still refuse a mailbox that does not parse and know which
// messages are read: the file read, parsed once into a reused document (every message's
// fields visited), the new message's text put before the closing "]" and the whole replaced
// through the same synced rename.
void BM_MailboxParseAndRewriteBaseline(benchmark::State& state) {
  const NearCapInbox inbox;
  if (!inbox.ready) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string& path = inbox.path;
  const std::string& original = inbox.original;
  platform::json::Document document;
  const std::string message =
      ",{\"from\":\"team-lead\",\"text\":\"next\",\"timestamp\":\"2026-12-27T12:00:00.000Z\",\"read\":false,"
      "\"session_id\":\"0123456789abcdef01234567\",\"lease_id\":\"0123456789abcdef01234567\"}";
  for (auto _ : state) {
    std::optional<std::string> bytes = engine::support::readFileAlloc(path);
    if (!bytes) {
      state.SkipWithError("read failed");
      break;
    }
    auto root = document.parse(*bytes, platform::json::Limits{.maxBytes = 0xFFFFFFFFu});
    if (!root || !root->isArray()) {
      state.SkipWithError("parse failed");
      break;
    }
    std::size_t unread = 0;
    for (const platform::json::Node element : root->elements()) {
      for (const auto& member : element.members()) benchmark::DoNotOptimize(member.value.asString());
      const auto flag = element.find("read");
      unread += flag && flag->asBool().value_or(false) ? 0 : 1;
    }
    benchmark::DoNotOptimize(unread);
    bytes->insert(bytes->size() - 1, message);
    if (!teams::atomicWrite(path, *bytes)) {
      state.SkipWithError("rewrite failed");
      break;
    }
    state.PauseTiming();
    (void)teams::atomicWrite(path, original);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * original.size()));
}
BENCHMARK(BM_MailboxParseAndRewriteBaseline)->Unit(benchmark::kMillisecond);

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

// An idle teammate's process CPU time over 5 s of waiting for mail, against a plain 5 s sleep
// of the same process; the counter "cpu_ms" is the process CPU time of the 5 s.
double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void sleepFiveSeconds(benchmark::State& state) {
  for (auto _ : state) {
    const double before = processCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["cpu_ms"] = processCpuMs() - before;
    state.counters["cpu_ms_per_s"] = (processCpuMs() - before) / 5;
  }
}

void BM_IdleTeammateFiveSeconds(benchmark::State& state) {
  const std::string root = bench_support::makeBenchFolder();
  testing_support::FakeProvider provider;
  provider.enqueue("/v1/messages", testing_support::sseResponse(bench_support::messagesTextReply("ready")));
  const std::string url = provider.url("/v1/messages");
  teams::SwarmContext lead;
  lead.teamsRoot = root;
  lead.sessionId = "0123456789abcdef01234567";
  lead.isLead = true;
  lead.makeRegistry = teams::makeTeammateRegistryFactory([&url](std::optional<std::string_view>) {
    return engine::providers::makeProvider(0, "bench-key", "zoziri-sonnet-4-5", std::string_view(url), false,
                                           engine::providers::builtinDialectLookup(), {});
  });
  if (root.empty() || !teams::teamCreate(teams::TeamCall{.swarm = &lead, .callingSessionId = lead.sessionId, .projectRulesInForce = false, .kgTransport = nullptr},
                                         "{\"name\":\"bench\"}")) {
    state.SkipWithError("setup failed");
    return;
  }
  auto& registry = dynamic_cast<teams::InProcessTeammateRegistry&>(*lead.registry);
  engine::tools::TeammateSpawnRequest request;
  request.name = "idler";
  request.prompt = "go";
  request.permissions.nonInteractive = true;
  if (!registry.spawnTeammate(std::move(request), "bench", lead.sessionId)) {
    state.SkipWithError("spawn failed");
    return;
  }
  // Timing starts once the teammate has finished its first run and polls its inbox.
  for (;;) {
    const auto views = registry.viewTeammates();
    if (!views.empty() && views[0].status == teams::TeammateStatus::Idle) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The idle notification and the first look at the inbox settle before the timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sleepFiveSeconds(state);
  registry.close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_IdleTeammateFiveSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSleepFiveSecondsBaseline(benchmark::State& state) { sleepFiveSeconds(state); }
BENCHMARK(BM_PlainSleepFiveSecondsBaseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
