#include "app/account/usage_fetch.h"

#include <cstring>
#include <limits>
#include <memory_resource>
#include <new>

#include "app/oauth/wipe.h"
#include "platform/thread/thread_name.h"

namespace app::account {

namespace json = platform::json;

namespace {

constexpr std::string_view kDayBoundary = "T16:00:00Z";

bool isLeapYear(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t monthLength(std::int64_t y, std::int64_t m) noexcept {
  static constexpr std::int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, by whole 400-year eras from March.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) noexcept {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The date of `day` followed by "T16:00:00Z" into 20 bytes.
bool writeBoundary(std::int64_t day, char (&out)[20]) noexcept {
  char date[10];
  if (!formatCivilDate(day, date)) return false;
  std::memcpy(out, date, 10);
  std::memcpy(out + 10, kDayBoundary.data(), kDayBoundary.size());
  return true;
}

void writeDigits(std::uint64_t v, CountText& out) noexcept {
  char reversed[20];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out.bytes[i] = reversed[n - 1 - i];
  out.length = n;
}

// The seven counts of a totals object or a bucket.
struct UsageCounts {
  std::int64_t requests = 0, input = 0, output = 0, cacheCreation = 0, cacheRead = 0, total = 0, cost = 0;
};

bool addChecked(std::int64_t a, std::int64_t b, std::int64_t& sum) noexcept { return !__builtin_add_overflow(a, b, &sum); }

std::optional<std::int64_t> intMember(const json::Node& object, std::string_view key) noexcept {
  const std::optional<json::Node> n = object.find(key);
  if (!n) return std::nullopt;
  return n->asInt64();
}

std::optional<std::string_view> stringMember(const json::Node& object, std::string_view key) noexcept {
  const std::optional<json::Node> n = object.find(key);
  if (!n) return std::nullopt;
  return n->asString();
}

// The seven integer members, all required.
std::optional<UsageCounts> readCounts(const json::Node& object) noexcept {
  if (!object.isObject()) return std::nullopt;
  UsageCounts c;
  const struct {
    std::string_view key;
    std::int64_t* into;
  } fields[] = {{"requests", &c.requests},
                {"input_tokens", &c.input},
                {"output_tokens", &c.output},
                {"cache_creation_tokens", &c.cacheCreation},
                {"cache_read_tokens", &c.cacheRead},
                {"total_tokens", &c.total},
                {"cost_mu", &c.cost}};
  for (const auto& f : fields) {
    const std::optional<std::int64_t> v = intMember(object, f.key);
    if (!v) return std::nullopt;
    *f.into = *v;
  }
  return c;
}

// Every count non-negative and the four token kinds adding up to the total without overflow.
bool countsConsistent(const UsageCounts& c) noexcept {
  if (c.requests < 0 || c.input < 0 || c.output < 0 || c.cacheCreation < 0 || c.cacheRead < 0 || c.total < 0 ||
      c.cost < 0) {
    return false;
  }
  std::int64_t sum = 0;
  return addChecked(c.input, c.output, sum) && addChecked(sum, c.cacheCreation, sum) &&
         addChecked(sum, c.cacheRead, sum) && sum == c.total;
}

bool addCounts(UsageCounts& into, const UsageCounts& c) noexcept {
  return addChecked(into.requests, c.requests, into.requests) && addChecked(into.input, c.input, into.input) &&
         addChecked(into.output, c.output, into.output) &&
         addChecked(into.cacheCreation, c.cacheCreation, into.cacheCreation) &&
         addChecked(into.cacheRead, c.cacheRead, into.cacheRead) && addChecked(into.total, c.total, into.total) &&
         addChecked(into.cost, c.cost, into.cost);
}

bool sameCounts(const UsageCounts& a, const UsageCounts& b) noexcept {
  return a.requests == b.requests && a.input == b.input && a.output == b.output &&
         a.cacheCreation == b.cacheCreation && a.cacheRead == b.cacheRead && a.total == b.total && a.cost == b.cost;
}

void failHistory(UsageOutcome& outcome, AccountErrorCode code) noexcept {
  outcome.history = kUsagePartFailed;
  outcome.historyError = code;
}

AccountErrorCode transportFailure(Error e) noexcept {
  switch (e) {
    case Error::Cancelled:
    case Error::CancelledNotSent: return AccountErrorCode::user_cancelled;
    case Error::DeadlineExceeded:
    case Error::DeadlineExceededNotSent: return AccountErrorCode::deadline_exceeded;
    case Error::NetworkFailed:
    case Error::NetworkNotSent: return AccountErrorCode::sorvik_service_unavailable;
    default: return AccountErrorCode::sorvik_protocol_invalid;
  }
}

AccountErrorCode statusFailure(std::uint16_t status) noexcept {
  if (status == 401 || status == 403) return AccountErrorCode::sorvik_unauthorized;
  if (status == 429) return AccountErrorCode::sorvik_rate_limited;
  if (status >= 500 && status <= 599) return AccountErrorCode::sorvik_service_unavailable;
  return AccountErrorCode::sorvik_protocol_invalid;
}

void fetchThreadEntry(void* arg) {
  platform::nameThisThread("orv-usage-fetch");
  runUsageFetch(*static_cast<UsageFetchAttempt*>(arg)); }

}  // namespace

std::optional<std::int64_t> parseCivilDate(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::int64_t parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lengths[p]; ++i) {
      const char ch = text[starts[p] + i];
      if (ch < '0' || ch > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (ch - '0');
    }
  }
  const std::int64_t y = parts[0], m = parts[1], d = parts[2];
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > monthLength(y, m)) return std::nullopt;
  return daysFromCivil(y, m, d);
}

bool formatCivilDate(std::int64_t day, char (&out)[10]) noexcept {
  // 0001-01-01 and 9999-12-31.
  if (day < -719162 || day > 2932896) return false;
  std::int64_t y = 0, m = 0, d = 0;
  civilFromDays(day, y, m, d);
  const auto put = [&](std::size_t at, std::int64_t v, std::size_t width) {
    for (std::size_t i = width; i > 0; --i, v /= 10) out[at + i - 1] = static_cast<char>('0' + v % 10);
  };
  put(0, y, 4);
  out[4] = '-';
  put(5, m, 2);
  out[7] = '-';
  put(8, d, 2);
  return true;
}

UsageWindow usageWindowAt(std::int64_t nowSeconds) noexcept {
  UsageWindow w;
  if (nowSeconds > std::numeric_limits<std::int64_t>::max() - 28800) return w;
  const std::int64_t day = floorDiv(nowSeconds + 28800, 86400);
  const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;  // Monday 0
  const bool since = formatCivilDate(day - weekday - 364, w.sinceDate);
  const bool before = formatCivilDate(day, w.beforeDate);
  w.valid = since && before ? 1 : 0;
  return w;
}

std::optional<UsageTimestamps> formatUsageWindow(const UsageWindow& window) noexcept {
  const std::optional<std::int64_t> since = parseCivilDate({window.sinceDate, 10});
  const std::optional<std::int64_t> before = parseCivilDate({window.beforeDate, 10});
  if (!since || !before) return std::nullopt;
  UsageTimestamps t;
  if (!writeBoundary(*since - 1, t.since) || !writeBoundary(*before, t.before)) return std::nullopt;
  return t;
}

bool formatCountText(std::int64_t count, CountText& out) noexcept {
  if (count < 0) return false;
  writeDigits(static_cast<std::uint64_t>(count), out);
  return true;
}

bool formatCostText(std::int64_t costMu, CountText& out) noexcept {
  if (costMu < 0) return false;
  const auto cost = static_cast<std::uint64_t>(costMu);
  writeDigits(cost / 1000, out);
  std::uint64_t r = cost % 1000;
  if (r != 0) {
    char fraction[3] = {static_cast<char>('0' + r / 100), static_cast<char>('0' + r / 10 % 10),
                        static_cast<char>('0' + r % 10)};
    std::size_t n = 3;
    while (fraction[n - 1] == '0') --n;
    out.bytes[out.length++] = '.';
    for (std::size_t i = 0; i < n; ++i) out.bytes[out.length++] = fraction[i];
  }
  return true;
}

AccountErrorCode readUsageStatistics(std::string_view body, const UsageWindow& window, json::Document& document,
                                     UsageSummary& out) noexcept {
  constexpr AccountErrorCode kInvalid = AccountErrorCode::sorvik_protocol_invalid;
  out.dayCount = 0;
  const std::optional<UsageTimestamps> stamps = formatUsageWindow(window);
  if (!stamps) return kInvalid;
  // The parser refuses a repeated member anywhere, and trailing content after the one value.
  auto root = document.parse(body);
  if (!root || !root->isObject()) return kInvalid;

  // The shape: every required member with its type.
  const auto object = stringMember(*root, "object"), scope = stringMember(*root, "scope"),
             granularity = stringMember(*root, "granularity"), timezone = stringMember(*root, "timezone"),
             since = stringMember(*root, "since"), before = stringMember(*root, "before");
  if (!object || !scope || !granularity || !timezone || !since || !before) return kInvalid;
  const std::optional<json::Node> unit = root->find("unit");
  if (unit && !unit->isString()) return kInvalid;
  if (const std::optional<json::Node> complete = root->find("cost_complete");
      complete && !complete->isBool() && !complete->isNull()) {
    return kInvalid;
  }
  const std::optional<json::Node> totalsNode = root->find("totals");
  const std::optional<json::Node> data = root->find("data");
  if (!totalsNode || !data || !data->isArray()) return kInvalid;
  const std::optional<UsageCounts> totals = readCounts(*totalsNode);
  if (!totals) return kInvalid;

  // The answer is the one asked for.
  if (*object != "usage_stats" || *scope != "user" || *granularity != "day" || *timezone != "Asia/Shanghai") {
    return kInvalid;
  }
  if (*since != stamps->sinceText() || *before != stamps->beforeText()) return kInvalid;
  if (data->size() > kMaxUsageSummaryDays) return kInvalid;
  if (unit && *unit->asString() != "mU") return kInvalid;
  if (!countsConsistent(*totals)) return kInvalid;

  const std::string_view sinceDate(window.sinceDate, 10), beforeDate(window.beforeDate, 10);
  UsageCounts sums;
  std::string_view previous;
  std::uint64_t n = 0;
  for (const json::Node bucket : data->elements()) {
    if (!bucket.isObject()) return kInvalid;
    const auto date = stringMember(bucket, "bucket"), start = stringMember(bucket, "bucket_start");
    const std::optional<UsageCounts> counts = readCounts(bucket);
    if (!date || !start || !counts) return kInvalid;
    const std::optional<std::int64_t> day = parseCivilDate(*date);
    if (!day) return kInvalid;
    if (*date < sinceDate || *date > beforeDate) return kInvalid;
    if (n > 0 && !(*date > previous)) return kInvalid;
    char boundary[20];
    if (!writeBoundary(*day - 1, boundary) || *start != std::string_view(boundary, sizeof boundary)) return kInvalid;
    if (counts->requests < 1 || !countsConsistent(*counts) || !addCounts(sums, *counts)) return kInvalid;
    UsageDay& d = out.days[n];
    if (!formatCountText(counts->input, d.inputTokens) || !formatCountText(counts->output, d.outputTokens) ||
        !formatCountText(counts->cacheCreation, d.cacheCreationTokens) ||
        !formatCountText(counts->cacheRead, d.cacheReadTokens) || !formatCountText(counts->total, d.totalTokens) ||
        !formatCostText(counts->cost, d.cost)) {
      return kInvalid;
    }
    std::memcpy(d.date, date->data(), 10);
    previous = *date;
    ++n;
  }
  if (!sameCounts(sums, *totals)) return kInvalid;
  out.dayCount = n;
  std::memcpy(out.sinceDate, window.sinceDate, 10);
  std::memcpy(out.beforeDate, window.beforeDate, 10);
  return AccountErrorCode::none;
}

void releaseServiceCredential(ServiceCredential& credential) noexcept {
  oauth::wipe(credential.accessToken.data(), credential.accessToken.size());
  credential.accessToken.clear();
  credential.accessToken.shrink_to_fit();
  credential.accountId.clear();
  credential.accountId.shrink_to_fit();
  credential.generation = 0;
}

std::expected<UsageFetchAttempt*, Error> createUsageFetchAttempt(const IoInterface& io, AccountRequestOperation send,
                                                                 UsageFetchWake wake, std::uint64_t attemptId,
                                                                 std::string_view syncTime, const UsageWindow& window,
                                                                 std::optional<ServiceCredential>& credential) noexcept {
  auto* a = new (std::nothrow) UsageFetchAttempt;
  if (a == nullptr) return std::unexpected(Error::OutOfMemory);
  try {
    a->syncTime.assign(syncTime.substr(0, kMaxSyncTimeBytes));
    a->response.assign(kUsageResponseBytes, '\0');
  } catch (...) {
    delete a;
    return std::unexpected(Error::OutOfMemory);
  }
  a->document = json::Document(std::pmr::new_delete_resource());
  a->io = io;
  a->send = send;
  a->wake = wake;
  a->attemptId = attemptId;
  a->window = window;
  a->credential = std::move(credential);
  credential.reset();
  a->running.store(1, std::memory_order_relaxed);
  a->done.store(0, std::memory_order_relaxed);
  return a;
}

std::expected<void, Error> startUsageFetchThread(UsageFetchAttempt& attempt) noexcept {
  const IoOperations* ops = attempt.io.operations;
  if (ops == nullptr || ops->threadStart == nullptr ||
      ui::failed(ops->threadStart(attempt.io.context, &fetchThreadEntry, &attempt, &attempt.thread))) {
    attempt.running.store(0, std::memory_order_relaxed);
    return std::unexpected(Error::Unexpected);
  }
  attempt.threadStarted = true;
  return {};
}

void runUsageFetch(UsageFetchAttempt& a) noexcept {
  UsageOutcome& outcome = a.outcome;
  outcome.wallet = outcome.today = kUsagePartNone;
  std::uint64_t now = 0;
  const IoOperations* ops = a.io.operations;
  if (ops != nullptr && ops->monotonicNs != nullptr) (void)ops->monotonicNs(a.io.context, &now);
  const std::uint64_t deadline = now + kUsageFetchDeadlineNs;

  const std::optional<UsageTimestamps> stamps = a.window.valid == 1 ? formatUsageWindow(a.window) : std::nullopt;
  if (a.window.valid != 1) {
    failHistory(outcome, AccountErrorCode::account_operation_failed);
  } else if (!stamps) {
    failHistory(outcome, AccountErrorCode::sorvik_protocol_invalid);
  } else {
    AccountServiceRequest request;
    request.kind = AccountRequestKind::UsageStatistics;
    request.bearerToken = a.credential ? std::string_view(a.credential->accessToken) : std::string_view();
    request.usageRangePresent = true;
    request.since = stamps->sinceText();
    request.before = stamps->beforeText();
    request.response = a.response;
    request.controlPresent = true;
    request.deadlineNs = deadline;
    request.cancelWord = &a.cancelWord;
    const AccountRequestResult r = a.send.run != nullptr && a.send.context != nullptr
                                       ? a.send.run(*a.send.context, request)
                                       : AccountRequestResult{0, 0, Error::ProtocolFailed};
    if (r.error) {
      failHistory(outcome, transportFailure(*r.error));
    } else if (r.status != 200) {
      failHistory(outcome, statusFailure(r.status));
    } else if (r.bodyLength < 1 || r.bodyLength > kUsageResponseBytes || r.bodyLength > a.response.size()) {
      failHistory(outcome, AccountErrorCode::sorvik_protocol_invalid);
    } else {
      const AccountErrorCode read = readUsageStatistics(std::string_view(a.response.data(), r.bodyLength), a.window,
                                                        a.document, outcome.historySummary);
      if (read == AccountErrorCode::none) {
        outcome.history = kUsagePartOk;
        outcome.historyError = AccountErrorCode::none;
      } else {
        failHistory(outcome, read);
      }
    }
  }

  // Finish: what the runtime compares, then the clean-up, then done and the wake.
  outcome.attemptId = a.attemptId;
  try {
    outcome.syncTime = a.syncTime;
    if (a.credential) outcome.accountId = a.credential->accountId;
  } catch (...) {
    outcome.history = kUsagePartNone;  // no outcome the runtime could check
  }
  outcome.credentialGeneration = a.credential ? a.credential->generation : 0;
  oauth::wipe(a.response.data(), a.response.size());
  // The parse area goes with the answer's text, nodes and numbers, every block zeroed.
  a.document.wipe();
  a.document = json::Document();
  if (a.credential) {
    releaseServiceCredential(*a.credential);
    a.credential.reset();
  }
  a.running.store(0, std::memory_order_relaxed);
  const UsageFetchWake wake = a.wake;
  a.done.store(1, std::memory_order_release);
  if (wake.wake != nullptr) wake.wake(wake.context);
}

void cancelUsageFetch(UsageFetchAttempt& attempt) noexcept {
  attempt.cancelWord.store(1, std::memory_order_release);
  const IoOperations* ops = attempt.io.operations;
  if (ops != nullptr && ops->futexWake != nullptr) {
    (void)ops->futexWake(attempt.io.context, &attempt.cancelWord, std::numeric_limits<std::uint32_t>::max());
  }
}

void joinUsageFetchThread(UsageFetchAttempt& attempt) noexcept {
  if (!attempt.threadStarted) return;
  const IoOperations* ops = attempt.io.operations;
  if (ops != nullptr && ops->threadJoin != nullptr) (void)ops->threadJoin(attempt.io.context, attempt.thread);
  attempt.threadStarted = false;
}

void releaseUsageFetchAttempt(UsageFetchAttempt* attempt) noexcept {
  if (attempt == nullptr) return;
  if (attempt->credential) releaseServiceCredential(*attempt->credential);
  delete attempt;
}

}  // namespace app::account
