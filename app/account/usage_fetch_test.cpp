/*
 * Tests the usage fetch from the bottom up: day arithmetic and number text first, then the answer
 * reader on JSON built in memory, then whole attempts against a scripted HTTP server. Reader tests
 * mostly start from a valid answer and alter it, so a refusal can be traced to the alteration.
 * Fetch tests create an attempt, run it on its own thread or directly on the test's, and read the
 * outcome only once that run has ended. Each attempt is then released by the test, while the
 * objects it points to are still alive. Two file-level atomics carry a fixed clock reading and the
 * observed deadline between the test and the fetch thread.
 */
#include "app/account/usage_fetch.h"

#include "app/account/account_service_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <memory_resource>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::account {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

// 2024-06-12T04:00:00Z, a Wednesday in UTC+8.
constexpr std::int64_t kJune12 = 1718164800;

// Day numbers count from 1970-01-01 as 0 and go negative before it. The neighbours 19782 and 19783
// for 2024-02-29 and 2024-03-01 show the leap day being counted, and the first and last days of
// years 1 and 9999 pin the ends of the range.
TEST(UsageDates, CivilDatesRoundTripAndRefuseWhatIsNotADay) {
  EXPECT_EQ(parseCivilDate("1970-01-01"), 0);
  EXPECT_EQ(parseCivilDate("2024-02-29"), 19782);
  EXPECT_EQ(parseCivilDate("2024-03-01"), 19783);
  EXPECT_EQ(parseCivilDate("0001-01-01"), -719162);
  EXPECT_EQ(parseCivilDate("9999-12-31"), 2932896);
  // Length and digits matter as much as the calendar: "2024-1-01" has nine characters,
  // "2024-01-010" eleven, and "2024-01-1 " has ten but ends in a space. 1900 is divisible by 100
  // but not by 400, so it has no 29 February, while 2000, checked below, has one.
  for (std::string_view bad : {"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-04-31", "2024-00-10",
                               "2024-1-01", "2024-01-1 ", "2024/01/01", "2024-01-010", "2024-0a-01", ""}) {
    EXPECT_EQ(parseCivilDate(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseCivilDate("2000-02-29"), 11016);
  // Day -1 is 1969-12-31, which catches arithmetic that rounds towards zero for days before 1970.
  for (std::int64_t day : {-719162, -1, 0, 11016, 19782, 2932896}) EXPECT_EQ(parseCivilDate(dateOf(day)), day);
  char out[10];
  // One day beyond each end: -719163 would fall in year 0 and 2932897 in year 10000, which ten
  // characters cannot hold.
  EXPECT_FALSE(formatCivilDate(-719163, out));
  EXPECT_FALSE(formatCivilDate(2932897, out));
}

TEST(UsageDates, TheWindowRunsFromTheMonday52WeeksBackToTodayInUtcPlusEight) {
  // 04:00 UTC is noon local time on Wednesday 2024-06-12. That week's Monday is 2024-06-10, and 52
  // weeks (364 days) before it is 2023-06-12.
  const UsageWindow w = usageWindowAt(kJune12);
  ASSERT_EQ(w.valid, 1);
  EXPECT_EQ(std::string_view(w.sinceDate, 10), "2023-06-12");  // a Monday
  EXPECT_EQ(std::string_view(w.beforeDate, 10), "2024-06-12");
  const std::optional<UsageTimestamps> t = formatUsageWindow(w);
  ASSERT_TRUE(t);
  // The two ends are derived differently. The first local day begins at 16:00 UTC on the date
  // before it, so since steps back to 06-11, while before keeps the last day's own date because
  // that instant is the end of that day.
  EXPECT_EQ(t->sinceText(), "2023-06-11T16:00:00Z");
  EXPECT_EQ(t->beforeText(), "2024-06-12T16:00:00Z");
  // The local day turns at 16:00 UTC.
  const std::int64_t june11At1600 = 1718121600;
  // One second before 16:00 UTC is 23:59:59 local on 06-11, and the next second is local midnight
  // of 06-12.
  EXPECT_EQ(std::string_view(usageWindowAt(june11At1600 - 1).beforeDate, 10), "2024-06-11");
  EXPECT_EQ(std::string_view(usageWindowAt(june11At1600).beforeDate, 10), "2024-06-12");
  // On a Monday the window spans 365 days, on a Sunday 371.
  const UsageWindow monday = usageWindowAt(kJune12 - 2 * 86400);
  // Both dates are inside the window, so a difference of 364 means 365 days. The Sunday below
  // gives 370, hence 371 days, which is exactly kMaxUsageSummaryDays; a longer window would not
  // fit the summary.
  EXPECT_EQ(*parseCivilDate({monday.beforeDate, 10}) - *parseCivilDate({monday.sinceDate, 10}), 364);
  const UsageWindow sunday = usageWindowAt(kJune12 + 4 * 86400);
  EXPECT_EQ(*parseCivilDate({sunday.beforeDate, 10}) - *parseCivilDate({sunday.sinceDate, 10}), 370);
  // A time this large lies far beyond year 9999, and adding the eight-hour offset to it would
  // overflow, so the window has to come back marked as not formed.
  EXPECT_EQ(usageWindowAt(std::numeric_limits<std::int64_t>::max()).valid, 0);
}

TEST(UsageText, CountsAndCostsAsDisplayText) {
  // The last three digits are the fraction: padded on the left (7 gives "0.007"), stripped of
  // trailing zeros (1010 gives "1.01"), and dropped with the point when all are zero (2000 gives
  // "2"). The largest value shows that no digits are lost, which a conversion through double would
  // not guarantee.
  const struct {
    std::int64_t costMu;
    std::string_view text;
  } costs[] = {{1500, "1.5"}, {1234, "1.234"}, {2000, "2"}, {7, "0.007"}, {1000, "1"}, {1001, "1.001"},
               {1010, "1.01"}, {0, "0"}, {100, "0.1"}, {std::numeric_limits<std::int64_t>::max(), "9223372036854775.807"}};
  for (const auto& c : costs) {
    CountText t;
    ASSERT_TRUE(formatCostText(c.costMu, t));
    EXPECT_EQ(t.view(), c.text) << c.costMu;
  }
  CountText t;
  EXPECT_FALSE(formatCostText(-1, t));
  ASSERT_TRUE(formatCountText(0, t));
  EXPECT_EQ(t.view(), "0");
  ASSERT_TRUE(formatCountText(std::numeric_limits<std::int64_t>::max(), t));
  EXPECT_EQ(t.view(), "9223372036854775807");
  EXPECT_FALSE(formatCountText(-5, t));
}


// Each call parses into a new document and checks against kWindow, so a test that needs another
// window calls readUsageStatistics itself.
AccountErrorCode read(const std::string& body, UsageSummary& out) {
  platform::json::Document doc;
  return readUsageStatistics(body, kWindow, doc, out);
}

TEST(UsageRead, AValidAnswerBecomesTheSummaryWithItsTexts) {
  auto summary = std::make_unique<UsageSummary>();
  Answer a;
  // The edits leave the answer valid because its totals follow the buckets; otherwise the reader
  // would refuse it for sums that differ.
  a.buckets[1].cost = 7;
  a.buckets[2].input = 123456789012;
  ASSERT_EQ(read(a.json(), *summary), AccountErrorCode::none);
  ASSERT_EQ(summary->dayCount, 3u);
  EXPECT_EQ(std::string_view(summary->days[0].date, 10), "2024-02-29");
  EXPECT_EQ(summary->days[0].cost.view(), "1.5");
  EXPECT_EQ(summary->days[1].cost.view(), "0.007");
  EXPECT_EQ(summary->days[2].inputTokens.view(), "123456789012");
  // The total is the sum of the four token counts: 123456789012 input, 5 output, 1 cache creation
  // and 4 cache read make 123456789022.
  EXPECT_EQ(summary->days[2].totalTokens.view(), "123456789022");
  EXPECT_EQ(summary->days[0].cacheCreationTokens.view(), "1");
  EXPECT_EQ(summary->days[0].cacheReadTokens.view(), "4");
  EXPECT_EQ(summary->days[0].outputTokens.view(), "5");
  EXPECT_EQ(std::string_view(summary->sinceDate, 10), "2023-06-12");
  EXPECT_EQ(std::string_view(summary->beforeDate, 10), "2024-06-12");
}

TEST(UsageRead, WhatTheReaderAcceptsBesideTheUsualAnswer) {
  auto summary = std::make_unique<UsageSummary>();
  // No buckets is a valid answer for a user without usage, provided the totals are zero too.
  Answer empty;
  empty.buckets.clear();
  EXPECT_EQ(read(empty.json(), *summary), AccountErrorCode::none);
  EXPECT_EQ(summary->dayCount, 0u);
  Answer noUnit;
  // The unit may be absent, but when present it must be exactly "mU", as the refused cases in the
  // next test show. The 12 is the length of the removed member with its comma.
  noUnit.head.replace(noUnit.head.find("\"unit\":\"mU\","), 12, "");
  EXPECT_EQ(read(noUnit.json(), *summary), AccountErrorCode::none);
  Answer nullComplete;
  nullComplete.head.replace(nullComplete.head.find("true"), 4, "null");
  EXPECT_EQ(read(nullComplete.json(), *summary), AccountErrorCode::none);
  Answer extra;
  // Members the reader does not know are skipped whatever they hold, nested arrays and objects
  // included, so the service can add fields without breaking the client.
  extra.head += ",\"note\":{\"nested\":[1,{\"a\":null}],\"x\":\"y\"}";
  EXPECT_EQ(read(extra.json(), *summary), AccountErrorCode::none);
  EXPECT_EQ(summary->dayCount, 3u);
  // The first and last days of the window.
  Answer edges;
  // Both ends of the window are inclusive: a bucket on the first day and one on the last are
  // accepted.
  edges.buckets = {{"2023-06-12", ""}, {"2024-06-12", ""}};
  EXPECT_EQ(read(edges.json(), *summary), AccountErrorCode::none);
  // 371 buckets fit a Sunday's window.
  Answer full;
  full.buckets.clear();
  const std::int64_t first = *parseCivilDate("2023-06-12");
  for (std::int64_t d = 0; d < 371; ++d) full.buckets.push_back({dateOf(first + d), ""});
  // The answer's own before must move together with the window passed below, since the reader
  // compares the two. Day 370 after 2023-06-12 is Sunday 2024-06-16, making 371 days.
  full.head.replace(full.head.find("2024-06-12T16"), 13, dateOf(first + 370) + "T16");
  platform::json::Document doc;
  EXPECT_EQ(readUsageStatistics(full.json(), windowOf("2023-06-12", dateOf(first + 370)), doc, *summary),
            AccountErrorCode::none);
  EXPECT_EQ(summary->dayCount, 371u);
}

TEST(UsageRead, EveryMissRefusesTheWholeAnswer) {
  // Every edit works on a new valid answer, so no case inherits the change of another.
  const auto edit = [](std::function<void(Answer&)> f) {
    Answer a;
    f(a);
    return a.json();
  };
  // The text to replace must occur in the head: if find returned npos, replace would throw
  // std::out_of_range instead of quietly leaving a valid answer. Only the first occurrence
  // changes.
  const auto replaceInHead = [](std::string from, std::string to) {
    return [from, to](Answer& a) { a.head.replace(a.head.find(from), from.size(), to); };
  };
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "{\"object\":"},
      {"an array", "[]"},
      {"trailing content", edit([](Answer&) {}) + " 1"},
      {"object", edit(replaceInHead("usage_stats", "usage"))},
      {"scope", edit(replaceInHead("\"user\"", "\"org\""))},
      {"granularity", edit(replaceInHead("\"day\"", "\"hour\""))},
      {"timezone", edit(replaceInHead("Asia/Shanghai", "UTC"))},
      {"timezone twice", edit([](Answer& a) { a.head += ",\"timezone\":\"Asia/Shanghai\""; })},
      {"unit mu", edit(replaceInHead("\"mU\"", "\"mu\""))},
      {"unit not a string", edit(replaceInHead("\"mU\"", "1"))},
      {"since", edit(replaceInHead("2023-06-11T16", "2023-06-12T16"))},
      {"before", edit(replaceInHead("2024-06-12T16", "2024-06-13T16"))},
      {"cost_complete a string", edit(replaceInHead("true", "\"true\""))},
      {"missing object", edit(replaceInHead("\"object\":\"usage_stats\",", ""))},
      {"totals one request off", edit([](Answer& a) { a.requestDelta = 1; })},
      {"totals that do not add up",
       edit([](Answer& a) {
         // Without buckets the right totals are all zero, so no bucket check comes into play and
         // the refusal has to come from the totals themselves. The next cases clear the buckets
         // for the same reason.
         a.buckets.clear();
         a.totalsOverride = countsJson(0, 1, 0, 0, 0, 0, 0);
       })},
      {"a negative total",
       edit([](Answer& a) {
         a.buckets.clear();
         a.totalsOverride = countsJson(0, 0, 0, 0, 0, 0, -1);
       })},
      {"a totals member missing",
       edit([](Answer& a) {
         a.buckets.clear();
         a.totalsOverride = "\"requests\":0";
       })},
      {"a fractional count", edit([](Answer& a) {
         a.buckets.clear();
         a.totalsOverride = countsJson(0, 0, 0, 0, 0, 0, 0) + ",\"x\":0";
         // 0.0 has the right value for an answer without buckets, but it is written as a fraction,
         // and a count must be an integer.
         a.totalsOverride.replace(a.totalsOverride.find("\"requests\":0"), 12, "\"requests\":0.0");
       })},
      {"zero requests", edit([](Answer& a) {
         a.buckets[0] = {"2024-02-29", ""};
         // With every count and the cost at zero the bucket still adds up, which leaves the
         // missing request as the thing wrong with it.
         a.buckets[0].requests = 0;
         a.buckets[0].input = a.buckets[0].output = a.buckets[0].cacheCreation = a.buckets[0].cacheRead = 0;
         a.buckets[0].cost = 0;
       })},
      {"a bucket that does not add up", edit([](Answer& a) { a.buckets[0].start = ""; a.buckets[0].input = -1; })},
      {"the same date twice", edit([](Answer& a) { a.buckets[1].date = "2024-02-29"; })},
      {"dates out of order", edit([](Answer& a) { std::swap(a.buckets[0], a.buckets[1]); })},
      {"before the window", edit([](Answer& a) { a.buckets[0].date = "2023-06-11"; })},
      {"after the window", edit([](Answer& a) { a.buckets[2].date = "2024-06-13"; })},
      {"not a date", edit([](Answer& a) { a.buckets[0].date = "2024-02-30"; a.buckets[0].start = "2024-02-29T16:00:00Z"; })},
      {"the wrong start in a leap year", edit([](Answer& a) { a.buckets[1].start = "2024-02-28T16:00:00Z"; })},
      {"a start at midnight", edit([](Answer& a) { a.buckets[0].start = "2024-02-28T00:00:00Z"; })},
      {"372 buckets", edit([](Answer& a) {
         a.buckets.clear();
         const std::int64_t first = *parseCivilDate("2023-06-12");
         // The window holds 367 days, so the modulo sends the last five buckets back to its first
         // five days. They stay inside the window but repeat dates; the answer at the end of this
         // test has distinct days instead.
         for (std::int64_t d = 0; d < 372; ++d) a.buckets.push_back({dateOf(first + d % 367), ""});
       })},
  };
  for (const auto& c : cases) {
    auto summary = std::make_unique<UsageSummary>();
    EXPECT_EQ(read(c.body, *summary), AccountErrorCode::sorvik_protocol_invalid) << c.name;
    // A refused answer must leave no days behind, even where the buckets themselves are right and
    // only the totals are one request off.
    EXPECT_EQ(summary->dayCount, 0u) << c.name;
  }
  // The bucket boundary of 2023-03-01 is 2023-02-28 (no leap day).
  Answer plain;
  plain.buckets = {{"2023-06-12", ""}};
  auto summary = std::make_unique<UsageSummary>();
  platform::json::Document doc;
  Answer march;
  // The window now starts on 2023-03-01, so the head's since has to become the evening of
  // 2023-02-28. The bucket states the same start explicitly, which makes the expected month
  // boundary visible here.
  march.head.replace(march.head.find("2023-06-11T16"), 13, "2023-02-28T16");
  march.buckets = {{"2023-03-01", "2023-02-28T16:00:00Z"}};
  EXPECT_EQ(readUsageStatistics(march.json(), windowOf("2023-03-01", "2024-06-12"), doc, *summary),
            AccountErrorCode::none);
  // 372 buckets on distinct days in order are refused even where the window would hold them:
  // the summary has room for 371.
  Answer wide;
  const std::int64_t first = *parseCivilDate("2023-06-12");
  wide.buckets.clear();
  for (std::int64_t d = 0; d < 372; ++d) wide.buckets.push_back({dateOf(first + d), ""});
  // The answer and the window both end on 2024-06-17, the 372nd day, so dates, order and window
  // all agree and the summary's capacity is what is left to refuse it.
  wide.head.replace(wide.head.find("2024-06-12T16"), 13, dateOf(first + 371) + "T16");
  EXPECT_EQ(readUsageStatistics(wide.json(), windowOf("2023-06-12", dateOf(first + 371)), doc, *summary),
            AccountErrorCode::sorvik_protocol_invalid);
  // The same summary took the March answer just before, so a count of zero also shows that a
  // refused read clears what an earlier one left.
  EXPECT_EQ(summary->dayCount, 0u);
}

// A released credential holds no token byte. A short token lies in the string's own bytes,
// which outlive the release, so they show whether the token was overwritten before it went.
TEST(UsageCredential, ReleasingZeroesTheTokenAndForgetsTheAccount) {
  ServiceCredential c{"acct-1", "tok-1234", 7};
  // Taken before the release, because the check needs the address where the token's characters
  // were stored.
  const char* bytes = c.accessToken.data();
  releaseServiceCredential(c);
  EXPECT_TRUE(c.accessToken.empty());
  EXPECT_TRUE(c.accountId.empty());
  EXPECT_EQ(c.generation, 0u);
  ASSERT_EQ(c.accessToken.data(), bytes);  // still the string's own bytes, not a freed block
  // Eight is the length of the token. The explicit count is needed because a view made from the
  // literal alone would end at its first zero byte.
  EXPECT_EQ(std::string_view(bytes, 8), std::string_view("\0\0\0\0\0\0\0\0", 8));
}

TEST(UsageFetch, TheFetchAsksForItsWindowWithTheBearerAndHandsBackTheSummary) {
  Service s;
  s.server.enqueue({.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = Answer{}.json()});
  UsageFetchAttempt* a = s.run();
  // The acquire load pairs with the fetch thread's release store, which makes the outcome written
  // before it visible here.
  ASSERT_EQ(a->done.load(std::memory_order_acquire), 1);
  EXPECT_EQ(a->running.load(), 0);
  EXPECT_EQ(s.wakes.load(), 1);
  EXPECT_EQ(a->outcome.history, kUsagePartOk);
  EXPECT_EQ(a->outcome.wallet, kUsagePartNone);
  EXPECT_EQ(a->outcome.today, kUsagePartNone);
  EXPECT_EQ(a->outcome.historySummary.dayCount, 3u);
  // The attempt id, sync time, generation and account are copied into the outcome so the runtime
  // can tell whether the result still belongs to its current state. They have to survive the
  // credential, which is already gone from the attempt.
  EXPECT_EQ(a->outcome.attemptId, 41u);
  EXPECT_EQ(a->outcome.syncTime, "1718164800000");
  EXPECT_EQ(a->outcome.credentialGeneration, 7u);
  EXPECT_EQ(a->outcome.accountId, "acct-1");
  EXPECT_FALSE(a->credential.has_value());
  // The response buffer is zeroed once read.
  EXPECT_EQ(std::string_view(a->response.data(), 16), std::string(16, '\0'));
  const auto requests = s.server.requests();
  // Exactly one request: a successful fetch neither repeats nor probes.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v1/usage/stats?scope=user&granularity=day&since=2023-06-11T16:00:00Z&before=2024-06-12T16:00:00Z");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
  releaseUsageFetchAttempt(a);
}

// Heap blocks that remember whether each came back holding anything but zeros.
class ZeroCheckingMemory final : public std::pmr::memory_resource {
 public:
  // Plain integers are enough although the fetch thread updates them, because the test reads them
  // only after joining that thread.
  std::size_t given = 0, returned = 0, returnedDirty = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++given;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    ++returned;
    const auto* b = static_cast<const unsigned char*>(p);
    // The bytes have to be inspected before the block goes back to the heap; afterwards they may
    // no longer be read.
    if (std::any_of(b, b + bytes, [](unsigned char c) { return c != 0; })) ++returnedDirty;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  // Only the same object compares equal, so blocks are not taken as interchangeable between two
  // resources and the counts stay with the one that gave them.
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// Whatever the answer, the parse area's every block (text copy, nodes, numbers, the store)
// goes back zeroed when the fetch ends.
TEST(UsageFetch, TheParseAreaIsZeroedWhenTheFetchEnds) {
  Answer bad;
  // Totals one request off make a document that parses but is then refused, so the clean-up is
  // checked on the failure path as well as on success.
  bad.requestDelta = 1;
  for (const std::string& body : {Answer{}.json(), bad.json()}) {
    Service s;
    s.server.enqueue({.status = 200, .body = body});
    ZeroCheckingMemory memory;
    UsageFetchAttempt* a = s.attempt();
    // Replaced before the thread starts, since the attempt belongs to the fetch thread from then
    // on. The memory must outlive the document that points to it, which holds because the attempt
    // is released inside the loop body.
    a->document = platform::json::Document(&memory);
    ASSERT_TRUE(startUsageFetchThread(*a).has_value());
    joinUsageFetchThread(*a);
    EXPECT_EQ(a->outcome.history, body == bad.json() ? kUsagePartFailed : kUsagePartOk);
    // Without this the two checks below would also pass if the document had never used this
    // memory. They run before the release, so the blocks must have been returned by the fetch
    // itself.
    EXPECT_GT(memory.given, 0u);
    EXPECT_EQ(memory.returned, memory.given);
    EXPECT_EQ(memory.returnedDirty, 0u);
    releaseUsageFetchAttempt(a);
  }
}

TEST(UsageFetch, StatusesAndBodiesTheFetchRefuses) {
  // Only 200 carries a summary. 401 and 403 mean unauthorized, 429 rate limited and 500 to 599
  // unavailable; other statuses, 204 and 302 among them, count as a broken protocol, as does a 200
  // with an empty, oversized or incomplete body.
  const struct {
    int status;
    std::string body;
    AccountErrorCode code;
  } cases[] = {
      {204, "", AccountErrorCode::sorvik_protocol_invalid},
      {400, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {401, "{}", AccountErrorCode::sorvik_unauthorized},
      {403, "{}", AccountErrorCode::sorvik_unauthorized},
      {429, "{}", AccountErrorCode::sorvik_rate_limited},
      {500, "{}", AccountErrorCode::sorvik_service_unavailable},
      {503, "{}", AccountErrorCode::sorvik_service_unavailable},
      {599, "{}", AccountErrorCode::sorvik_service_unavailable},
      {499, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {302, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {200, "", AccountErrorCode::sorvik_protocol_invalid},
      {200, std::string(kUsageResponseBytes + 1, ' '), AccountErrorCode::sorvik_protocol_invalid},
      {200, "{\"object\":\"usage_stats\"}", AccountErrorCode::sorvik_protocol_invalid},
  };
  for (const auto& c : cases) {
    Service s;
    s.server.enqueue({.status = c.status, .body = c.body});
    UsageFetchAttempt* a = s.run();
    EXPECT_EQ(a->outcome.history, kUsagePartFailed) << c.status << " " << c.body.size();
    EXPECT_EQ(a->outcome.historyError, c.code) << c.status << " " << c.body.size();
    // A failed fetch still wakes its owner exactly once; otherwise the UI thread would not learn
    // that it had ended.
    EXPECT_EQ(s.wakes.load(), 1);
    releaseUsageFetchAttempt(a);
  }
}

TEST(UsageFetch, CancelWhileTheServiceHoldsTheRequestEndsItAsUserCancelled) {
  Service s;
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  UsageFetchAttempt* a = s.attempt();
  ASSERT_TRUE(startUsageFetchThread(*a).has_value());
  while (s.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above waits until the server has seen the request, so the cancel interrupts one in
  // flight rather than one not yet sent. Were the cancel missed, the fetch would end at its
  // deadline with a different error.
  cancelUsageFetch(*a);
  joinUsageFetchThread(*a);
  EXPECT_EQ(a->done.load(std::memory_order_acquire), 1);
  EXPECT_EQ(a->outcome.history, kUsagePartFailed);
  EXPECT_EQ(a->outcome.historyError, AccountErrorCode::user_cancelled);
  EXPECT_EQ(s.wakes.load(), 1);
  releaseUsageFetchAttempt(a);
}

// The fetch's clock, fixed by the test, and the deadline the request was handed.
std::atomic<std::uint64_t> fixedMonotonicNs{0};
std::atomic<std::uint64_t> requestDeadlineNs{0};
// Stands in for the monotonicNs entry of the operations table and runs on the fetch thread, so the
// value must be set before that thread starts.
PlatformError readFixedClock(void*, std::uint64_t* out) {
  *out = fixedMonotonicNs.load();
  return PlatformError::Success;
}
// Notes the deadline and passes the request on unchanged, so the real sending code still runs and
// enforces it.
AccountRequestResult sendRecordingDeadline(const AccountChannel& channel, const AccountServiceRequest& request) {
  requestDeadlineNs = request.deadlineNs;
  return accountRequestOperation(channel).run(channel, request);
}

TEST(UsageFetch, TheRequestIsDueThirtySecondsAfterTheFetchReadsItsClock) {
  // The clock reads 31 seconds ago, so the deadline has passed while the service holds the
  // request: the fetch ends as deadline_exceeded, with done and the wake as ever.
  IoOperations table = *posixStoreIo().operations;
  std::uint64_t now = 0;
  ASSERT_EQ(table.monotonicNs(nullptr, &now), PlatformError::Success);
  // The subtraction below is unsigned and would wrap to a huge time on a machine whose monotonic
  // clock has not yet reached 31 seconds.
  ASSERT_GT(now, 31'000'000'000u);
  fixedMonotonicNs = now - 31'000'000'000u;
  // Changes only the local copy of the table, so other tests keep the real clock. The attempt
  // points to this copy, which must therefore live until the release at the end.
  table.monotonicNs = &readFixedClock;
  Service s;
  s.server.enqueue({.fault = ScriptedResponse::Fault::HangBeforeHead});
  std::optional<ServiceCredential> credential = ServiceCredential{"acct-1", "access-1", 7};
  auto a = createUsageFetchAttempt(IoInterface{nullptr, &table}, {&s.channel, &sendRecordingDeadline},
                                   {&s, &Service::countWake}, 1, "0", kWindow, credential);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(startUsageFetchThread(**a).has_value());
  joinUsageFetchThread(**a);
  // The clock reads now minus 31 seconds and the limit adds 30, so the request is handed a
  // deadline one second in the past.
  EXPECT_EQ(requestDeadlineNs.load(), fixedMonotonicNs.load() + kUsageFetchDeadlineNs);
  EXPECT_EQ(kUsageFetchDeadlineNs, 30'000'000'000u);
  EXPECT_EQ((*a)->done.load(std::memory_order_acquire), 1);
  EXPECT_EQ((*a)->outcome.history, kUsagePartFailed);
  EXPECT_EQ((*a)->outcome.historyError, AccountErrorCode::deadline_exceeded);
  EXPECT_EQ(s.wakes.load(), 1);
  releaseUsageFetchAttempt(*a);
}

TEST(UsageFetch, AWindowThatCouldNotBeFormedSendsNothing) {
  Service s;
  std::optional<ServiceCredential> credential = ServiceCredential{"acct-1", "access-1", 7};
  auto a = createUsageFetchAttempt(posixStoreIo(), accountRequestOperation(s.channel), {&s, &Service::countWake}, 1, "0",
                                   UsageWindow{}, credential);
  ASSERT_TRUE(a.has_value());
  // Called directly, the body runs to its end on the test's own thread, so there is nothing to
  // join before the outcome is read.
  runUsageFetch(**a);
  EXPECT_EQ((*a)->outcome.historyError, AccountErrorCode::account_operation_failed);
  EXPECT_TRUE(s.server.requests().empty());
  EXPECT_EQ(s.wakes.load(), 1);
  releaseUsageFetchAttempt(*a);
  // A window marked formed whose first day is no day has no timestamps: protocol_invalid, and
  // nothing is sent either.
  credential = ServiceCredential{"acct-1", "access-1", 7};
  // Creating an attempt takes the credential and leaves the optional empty, which is why it was
  // filled again for this second attempt.
  auto noDay = createUsageFetchAttempt(posixStoreIo(), accountRequestOperation(s.channel), {&s, &Service::countWake},
                                       2, "0", windowOf("2023-02-29", "2024-06-12"), credential);
  ASSERT_TRUE(noDay.has_value());
  runUsageFetch(**noDay);
  EXPECT_EQ((*noDay)->outcome.history, kUsagePartFailed);
  EXPECT_EQ((*noDay)->outcome.historyError, AccountErrorCode::sorvik_protocol_invalid);
  EXPECT_TRUE(s.server.requests().empty());
  // Both attempts share this service's counter, so two means one wake for each, even though
  // neither sent a request.
  EXPECT_EQ(s.wakes.load(), 2);
  releaseUsageFetchAttempt(*noDay);
  // A service that cannot be reached is unavailable.
  Service gone;
  // Only the port changes, so the request fails on connecting and no HTTP status is ever received.
  gone.channel.baseUrl = "https://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort());
  UsageFetchAttempt* b = gone.run();
  EXPECT_EQ(b->outcome.historyError, AccountErrorCode::sorvik_service_unavailable);
  releaseUsageFetchAttempt(b);
}

}  // namespace
}  // namespace app::account
