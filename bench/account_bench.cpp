// The account: reading, checking and formatting a 371-bucket usage body into the summary
// against parsing the same body with json::parse alone; a token refresh through the runtime
// (marker, network attempt, mailbox, stored rotated token) against the same refresh POST
// through the account channel alone, with the same TLS service on loopback; and committing an
// identity while a 371-day summary is held against building the account view alone.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/account/account_runtime.h"
#include "app/account/usage_fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "ui/null_platform/null_platform.h"
#include "platform/json/parse.h"

namespace {

using namespace app::account;

// The day is a count in the form parseCivilDate returns, so adding 1 to it moves to the next
// calendar date.
std::string dateOf(std::int64_t day) {
  char out[10];
  (void)formatCivilDate(day, out);
  // The buffer has room for the ten characters of a date and no terminator, so the length is
  // passed explicitly.
  return std::string(out, 10);
}

// A Sunday's window of 371 days with a bucket for each day.
struct Body {
  UsageWindow window;
  std::string text;
  Body() {
    const std::int64_t first = *parseCivilDate("2023-06-12");
    // Both ends are days of the window: 2023-06-12 plus 370 is 2024-06-16, a Sunday, and the loop
    // below writes 371 buckets, the last one on that date.
    const std::string since = dateOf(first), before = dateOf(first + 370);
    std::memcpy(window.sinceDate, since.data(), 10);
    std::memcpy(window.beforeDate, before.data(), 10);
    window.valid = 1;
    std::string data;
    long long sums[7] = {0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t d = 0; d < 371; ++d) {
      // Slot 5 is only a placeholder here. The next line replaces it with the sum of slots 1 to 4,
      // so day 0 gets 12000 + 3400 + 150 + 8000 = 23550 total tokens.
      const long long v[7] = {3 + d % 5, 12000 + d * 7, 3400 + d, 150, 8000 + d * 3, 0, 1500 + d * 11};
      long long counts[7] = {v[0], v[1], v[2], v[3], v[4], v[1] + v[2] + v[3] + v[4], v[6]};
      char bucket[512];
      // A day starts at midnight in Shanghai, eight hours ahead of UTC, so the bucket for
      // 2023-06-12 starts at 2023-06-11T16:00:00Z. That is why bucket_start takes the date before.
      // The comma goes in front of each bucket but the first, which keeps the array valid JSON.
      std::snprintf(bucket, sizeof bucket,
                    "%s{\"bucket\":\"%s\",\"bucket_start\":\"%sT16:00:00Z\",\"requests\":%lld,\"input_tokens\":%lld,"
                    "\"output_tokens\":%lld,\"cache_creation_tokens\":%lld,\"cache_read_tokens\":%lld,"
                    "\"total_tokens\":%lld,\"cost_mu\":%lld}",
                    d == 0 ? "" : ",", dateOf(first + d).c_str(), dateOf(first + d - 1).c_str(), counts[0], counts[1],
                    counts[2], counts[3], counts[4], counts[5], counts[6]);
      data += bucket;
      // The totals are summed from the very numbers printed in the buckets, the derived total
      // included, so the two agree exactly.
      for (int i = 0; i < 7; ++i) sums[i] += counts[i];
    }
    char head[1024];
    // The head can only be written after the loop, because it carries the sums. Its since uses the
    // day before the first and its before uses the last day itself, both at 16:00 UTC, which spans
    // the 371 Shanghai days exactly.
    std::snprintf(head, sizeof head,
                  "{\"object\":\"usage_stats\",\"scope\":\"user\",\"granularity\":\"day\",\"timezone\":\"Asia/Shanghai\","
                  "\"unit\":\"mU\",\"since\":\"%sT16:00:00Z\",\"before\":\"%sT16:00:00Z\",\"cost_complete\":true,"
                  "\"totals\":{\"requests\":%lld,\"input_tokens\":%lld,\"output_tokens\":%lld,"
                  "\"cache_creation_tokens\":%lld,\"cache_read_tokens\":%lld,\"total_tokens\":%lld,\"cost_mu\":%lld},"
                  "\"data\":[",
                  dateOf(first - 1).c_str(), before.c_str(), sums[0], sums[1], sums[2], sums[3], sums[4], sums[5],
                  sums[6]);
    text = std::string(head) + data + "]}";
  }
};

void BM_ReadUsage371(benchmark::State& state) {
  const Body body;
  // The summary and the document are created once and passed to each read, so constructing them
  // stays out of the measured time.
  auto summary = std::make_unique<UsageSummary>();
  platform::json::Document document;
  for (auto _ : state) {
    // A refused body would return early and look fast, so an error ends the benchmark instead of
    // being timed.
    if (readUsageStatistics(body.text, body.window, document, *summary) != AccountErrorCode::none) {
      state.SkipWithError("the answer was refused");
      break;
    }
    benchmark::DoNotOptimize(summary->dayCount);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.text.size()));
}
BENCHMARK(BM_ReadUsage371)->Unit(benchmark::kMicrosecond);

void BM_JsonParseUsage371(benchmark::State& state) {
  const Body body;
  for (auto _ : state) {
    // The parsed value lives for one iteration, so freeing it is part of the measured time.
    auto value = platform::json::parse(body.text);
    benchmark::DoNotOptimize(value.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.text.size()));
}
BENCHMARK(BM_JsonParseUsage371)->Unit(benchmark::kMicrosecond);

// CPU time of the whole process (every thread: the runtime's workers and the in-process
// service included), in microseconds.
double processCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are added separately, user and system time together: 1 s 200000 µs of
  // user time and 0 s 300000 µs of system time give 1500000.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A TLS token endpoint that rotates refresh tokens, and a runtime signed in over it.
struct RefreshBench {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  // Member order matters here: the certificate is issued by the CA above it, and the server is
  // given its address. Destruction runs in reverse, so the server goes before the certificate.
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  testing_support::HttpServer server{testing_support::HttpServer::Options{.tls = &cert}};
  std::atomic<int> issued{0};
  std::atomic<int> usageGets{0};  // the usage fetch each new credential generation starts
  std::atomic<std::uint32_t> wakes{0};  // the runtime's wakes of the UI thread
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  AccountRuntime runtime;
  AccountChannel channel;

  RefreshBench() {
    // The handler captures this, as the wake below does, so the object must stay at one address
    // for its whole life.
    server.setHandler([this](const testing_support::RecordedRequest& r) {
      testing_support::ScriptedResponse a{.status = 200, .headers = {{"Content-Type", "application/json"}}};
      if (r.target == "/api/oauth/token") {
        // One counter both numbers the tokens and counts the POSTs: the first answer carries
        // access-1 and refresh-1, the second access-2 and refresh-2. The token sent in is not
        // checked.
        const int n = ++issued;
        a.body = "{\"access_token\":\"access-" + std::to_string(n) + "\",\"refresh_token\":\"refresh-" + std::to_string(n) +
                 "\",\"token_type\":\"bearer\",\"expires_in\":3600}";
      } else if (r.target.starts_with("/v1/usage/stats")) {
        // The fetch is counted but answered with 404, so no usage body is read as part of a
        // refresh.
        ++usageGets;
        a.status = 404;
        a.body = "{}";
      } else if (r.target == "/api/oauth/userinfo") {
        // The subject is the same each time, so each refresh leads back to the same account.
        a.body = "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az\"}";
      } else {
        a.status = 404;
        a.body = "{}";
      }
      return a;
    });
    channel = AccountChannel{server.url(""), {.caFile = dir.write("ca.pem", ca.certPem())}};
    runtime.binding = bindPlatformOnThisThread(&platform);
    runtime.channel = channel;
    runtime.random = app::oauth::systemRandomSource();
    runtime.wake = {this, [](void* self) noexcept {
                      auto& w = static_cast<RefreshBench*>(self)->wakes;
                      // The release increment pairs with the acquire load in settle(), and it
                      // comes before the notify so that a woken waiter sees a changed count.
                      w.fetch_add(1, std::memory_order_release);
                      w.notify_all();
                    }};
  }
  ~RefreshBench() {
    // The runtime is stopped and the result committed while the platform state still exists, since
    // the runtime's binding was made from it.
    commitAccountStop(runtime, stopAccountRuntime(runtime));
    ui::null_platform::teardownNullPlatform(state);
  }
  bool idle() const { return !runtime.refreshInFlight && runtime.machine.phase == AccountPhase::idle; }
  // Pumps as the UI thread does: once per wake, sleeping in between (a worker's post always
  // wakes, so no wake is lost between the read of the count and the wait).
  bool settle() {
    for (int i = 0; i < 100000; ++i) {
      // The count is read before pumping. If it is 5 and a worker raises it to 6 during the pump,
      // the wait on 5 returns at once and the loop pumps again.
      const std::uint32_t seen = wakes.load(std::memory_order_acquire);
      pumpAccountRuntime(runtime);
      // Idle alone is not enough, since a runtime that is not signed in can be idle too.
      if (idle() && runtime.machine.status == AccountStatus::authenticated) return true;
      wakes.wait(seen, std::memory_order_acquire);
    }
    return false;
  }
};

void BM_RefreshThroughTheRuntime(benchmark::State& state) {
  RefreshBench b;
  // The token has to be stored before the runtime starts, as the silent sign-in begins from it.
  if (!writeRefreshToken(b.runtime.binding, "stored").has_value()) {
    state.SkipWithError("the store refused the token");
    return;
  }
  startAccountRuntime(b.runtime);
  if (!b.settle()) {
    state.SkipWithError("the silent sign-in did not finish");
    return;
  }
  // The baselines are taken after the sign-in has settled, so its own token POST is not charged to
  // the measured refreshes.
  const int posts = b.issued.load(), gets = b.usageGets.load();
  const double cpu = processCpuUs();
  for (auto _ : state) {
    // The timer handler is called directly, so no iteration waits for the 3600-second token to
    // near its expiry.
    handleAccountRefreshTimer(b.runtime);
    if (!b.settle()) {
      state.SkipWithError("a refresh did not finish");
      break;
    }
  }
  // Requests the service saw per refresh: the token POST, and the usage GET of the new credential.
  const double n = static_cast<double>(state.iterations());
  state.counters["posts"] = static_cast<double>(b.issued.load() - posts) / n;
  state.counters["usageGets"] = static_cast<double>(b.usageGets.load() - gets) / n;
  // The library's own CPU column covers the benchmark thread by default, while this counter also
  // includes the workers and the service.
  state.counters["processCpuUs"] = (processCpuUs() - cpu) / n;
}
BENCHMARK(BM_RefreshThroughTheRuntime)->Unit(benchmark::kMicrosecond);

void BM_RefreshPostThroughTheChannel(benchmark::State& state) {
  // The fixture is the same as in the runtime benchmark, but its runtime is never started; only
  // the channel and the service are used.
  RefreshBench b;
  std::vector<char> response(16'384);
  const double cpu = processCpuUs();
  for (auto _ : state) {
    AccountServiceRequest r{.kind = AccountRequestKind::TokenRefresh,
                            .formBody = "grant_type=refresh_token&client_id=orvane&refresh_token=refresh-1",
                            .response = response};
    const AccountRequestResult result = awaitAccountRequest(b.channel, r);
    // A transport error and an answer other than 200 both end the run, so only successful POSTs
    // are compared.
    if (result.error || result.status != 200) {
      state.SkipWithError("the refresh POST failed");
      break;
    }
  }
  state.counters["processCpuUs"] = (processCpuUs() - cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RefreshPostThroughTheChannel)->Unit(benchmark::kMicrosecond);

// A signed-in runtime whose usage summary holds 371 days, its request marker the credential's,
// so a commit keeps the summary as it is.
struct CommitBench {
  ui::null_platform::NullPlatformState* state = ui::null_platform::createNullPlatform();
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(*state);
  AccountRuntime runtime;
  CommitBench() {
    runtime.binding = bindPlatformOnThisThread(&platform);
    runtime.machine.status = AccountStatus::authenticated;
    runtime.machine.accountId = "acct-9";
    runtime.machine.emailHint = "a***@example.com";
    runtime.credentials = {"access", "refresh", 4'102'444'800, "acct-9", true};
    // This generation and the account ID must match the usage marker set at the end of the
    // constructor; change them together.
    runtime.credentialGeneration = 3;
    UsageHistory& h = runtime.usage.view.history;
    const std::int64_t first = *parseCivilDate("2023-06-12");
    h.since = dateOf(first);
    h.before = dateOf(first + 370);
    for (std::int64_t d = 0; d < 371; ++d) {
      // The same counts are repeated for each day, and the fifth is the sum of the first four,
      // 23550.
      h.days.push_back({dateOf(first + d), {"12000", "3400", "150", "8000", "23550", "1.5"}});
    }
    h.syncedAt = "1718164800000";
    h.status = 2;
    runtime.usage.historyHasData = true;
    runtime.usage.requested = true;
    runtime.usage.markerAccountId = "acct-9";
    runtime.usage.markerGeneration = 3;
  }
  ~CommitBench() { ui::null_platform::teardownNullPlatform(state); }
};

void BM_CommitIdentityWithAYearOfUsage(benchmark::State& state) {
  CommitBench b;
  AccountCommit commit;
  // The commit starts from the runtime's current machine and changes only the display name, so the
  // account stays the one the usage marker names.
  commit.machine = b.runtime.machine;
  commit.machine.displayName = "Ann";
  commit.event = AccountEvent::progress;
  for (auto _ : state) {
    const AccountCommitOutcome out = commitAccountResult(b.runtime, commit);
    benchmark::DoNotOptimize(out.accepted);
  }
}
BENCHMARK(BM_CommitIdentityWithAYearOfUsage)->Unit(benchmark::kMicrosecond);

void BM_BuildAccountViewWithAYearOfUsage(benchmark::State& state) {
  CommitBench b;
  for (auto _ : state) {
    // The view is built and destroyed in each iteration, so both costs are measured, over the same
    // 371 days as the commit above.
    const AccountView view = buildAccountView(b.runtime.machine, b.runtime.usage.view);
    benchmark::DoNotOptimize(view.usage.history.days.size());
  }
}
BENCHMARK(BM_BuildAccountViewWithAYearOfUsage)->Unit(benchmark::kMicrosecond);

}  // namespace

// This defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
