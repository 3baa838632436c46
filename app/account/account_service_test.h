// Test fixtures of the account: the account service over TLS on loopback with a channel that
// trusts it, and answers of the usage statistics endpoint built from their buckets.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/usage_fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app::account {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

inline std::string dateOf(std::int64_t day) {
  char out[10];
  EXPECT_TRUE(formatCivilDate(day, out));
  return std::string(out, 10);
}

inline UsageWindow windowOf(std::string_view since, std::string_view before) {
  UsageWindow w;
  std::memcpy(w.sinceDate, since.data(), 10);
  std::memcpy(w.beforeDate, before.data(), 10);
  w.valid = 1;
  return w;
}

inline const UsageWindow kWindow = windowOf("2023-06-12", "2024-06-12");

// One bucket's members; the counts add up unless a test changes them.
struct Bucket {
  std::string date;
  std::string start;  // empty: the right boundary
  std::int64_t requests = 2, input = 10, output = 5, cacheCreation = 1, cacheRead = 4, cost = 1500;
  std::int64_t total() const { return input + output + cacheCreation + cacheRead; }
};

inline std::string countsJson(std::int64_t requests, std::int64_t input, std::int64_t output, std::int64_t cacheCreation,
                       std::int64_t cacheRead, std::int64_t total, std::int64_t cost) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "\"requests\":%lld,\"input_tokens\":%lld,\"output_tokens\":%lld,\"cache_creation_tokens\":%lld,"
                "\"cache_read_tokens\":%lld,\"total_tokens\":%lld,\"cost_mu\":%lld",
                static_cast<long long>(requests), static_cast<long long>(input), static_cast<long long>(output),
                static_cast<long long>(cacheCreation), static_cast<long long>(cacheRead),
                static_cast<long long>(total), static_cast<long long>(cost));
  return buffer;
}

// A whole answer for the window 2023-06-12 .. 2024-06-12; `edit` changes the parts.
struct Answer {
  std::string head = "\"object\":\"usage_stats\",\"scope\":\"user\",\"granularity\":\"day\",\"timezone\":\"Asia/Shanghai\","
                     "\"unit\":\"mU\",\"since\":\"2023-06-11T16:00:00Z\",\"before\":\"2024-06-12T16:00:00Z\","
                     "\"cost_complete\":true";
  std::vector<Bucket> buckets = {{"2024-02-29", ""}, {"2024-03-01", ""}, {"2024-06-12", ""}};
  std::string totalsOverride;  // replaces the totals object's contents when set
  std::int64_t requestDelta = 0;

  std::string json() const {
    std::int64_t sums[7] = {0, 0, 0, 0, 0, 0, 0};
    std::string data;
    for (const Bucket& b : buckets) {
      std::string start = b.start;
      if (start.empty()) start = dateOf(*parseCivilDate(b.date) - 1) + "T16:00:00Z";
      if (!data.empty()) data += ",";
      data += "{\"bucket\":\"" + b.date + "\",\"bucket_start\":\"" + start + "\"," +
              countsJson(b.requests, b.input, b.output, b.cacheCreation, b.cacheRead, b.total(), b.cost) + "}";
      const std::int64_t v[7] = {b.requests, b.input, b.output, b.cacheCreation, b.cacheRead, b.total(), b.cost};
      for (int i = 0; i < 7; ++i) sums[i] += v[i];
    }
    const std::string totals = totalsOverride.empty()
                                   ? countsJson(sums[0] + requestDelta, sums[1], sums[2], sums[3], sums[4], sums[5], sums[6])
                                   : totalsOverride;
    return "{" + head + ",\"totals\":{" + totals + "},\"data\":[" + data + "]}";
  }
};

// The service over TLS with a throw-away CA, a channel that trusts it, and an attempt's wake
// that counts.
struct TlsAccountService {
  testing_support::TempDir dir;
  testing_support::TestCa ca;
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &cert}};
  AccountChannel channel{server.url(""), {.caFile = dir.write("ca.pem", ca.certPem())}};
};

// The service with an attempt's wake that counts.
struct Service : TlsAccountService {
  std::atomic<int> wakes{0};

  static void countWake(void* self) noexcept { ++static_cast<Service*>(self)->wakes; }

  UsageFetchAttempt* attempt(std::uint64_t generation = 7) {
    std::optional<ServiceCredential> credential = ServiceCredential{"acct-1", "access-1", generation};
    auto a = createUsageFetchAttempt(posixStoreIo(), accountRequestOperation(channel), {this, &countWake}, 41,
                                     "1718164800000", kWindow, credential);
    EXPECT_TRUE(a.has_value());
    EXPECT_FALSE(credential.has_value());
    return a.value_or(nullptr);
  }
  UsageFetchAttempt* run() {
    UsageFetchAttempt* a = attempt();
    EXPECT_TRUE(startUsageFetchThread(*a).has_value());
    joinUsageFetchThread(*a);
    return a;
  }
};


}  // namespace app::account
