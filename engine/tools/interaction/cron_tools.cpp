#include "engine/tools/interaction/cron_tools.h"

#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/core/tool_context.h"
#include "platform/crypto/random.h"

namespace engine::tools {
namespace {

std::int64_t systemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A run of decimal digits as a value; none for anything else or a value past 2^62.
std::optional<std::int64_t> parseUnsigned(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::int64_t{1} << 62) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool itemMatches(std::string_view item, std::int64_t value) noexcept {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    const auto n = parseUnsigned(item);
    return n && *n == value;
  }
  const auto low = parseUnsigned(item.substr(0, dash));
  const auto high = parseUnsigned(item.substr(dash + 1));
  return low && high && *low <= value && value <= *high;
}

// The signed decimal of a delay: an optional sign, digits with single "_" between them.
std::optional<std::int64_t> parseDelay(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // Accumulated as a negative number, which reaches the lowest value too.
  std::int64_t value = 0;
  char previous = 0;
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous = c;
    if (value < (std::numeric_limits<std::int64_t>::min() + (c - '0')) / 10) return std::nullopt;
    value = value * 10 - (c - '0');
  }
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

struct CivilTime {
  std::int64_t minute, hour, day, month, weekday;
};

// UTC broken down on the proleptic Gregorian calendar; 1970-01-01 was a Thursday (4).
CivilTime civilTime(std::int64_t unix) noexcept {
  std::int64_t days = unix / 86400;
  std::int64_t seconds = unix % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const std::int64_t weekday = ((days % 7) + 11) % 7;  // (days + 4) mod 7, kept non-negative
  // Days to year, month and day: eras of 400 years starting on 1 March.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return CivilTime{.minute = (seconds / 60) % 60,
                   .hour = seconds / 3600,
                   .day = day,
                   .month = month,
                   .weekday = weekday};
}

std::string refusal(Error error) {
  std::string text = "{\"error\":";
  support::appendJsonString(text, errorName(error));
  text += '}';
  return text;
}

// A text member read raw and decoded; none when absent.
std::expected<std::optional<std::string>, Error> decodedField(std::string_view input,
                                                              std::string_view key) {
  const auto raw = providers::findJsonField(input, key);
  if (!raw) return std::optional<std::string>();
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<std::string>(std::move(*decoded));
}

std::expected<std::string, Error> createJob(CronJobStore& store, std::string_view input) {
  auto prompt = decodedField(input, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  if (!*prompt) return std::unexpected(Error::MissingPrompt);
  if ((*prompt)->empty()) return std::unexpected(Error::EmptyPrompt);
  auto cron = decodedField(input, "cron");
  if (!cron) return std::unexpected(cron.error());
  std::string cronText = cron->value_or(std::string());

  auto delayToken = providers::findJsonField(input, "delaySeconds");
  if (!delayToken) delayToken = providers::findJsonField(input, "delay_seconds");
  const std::optional<std::int64_t> delay = delayToken ? parseDelay(*delayToken) : std::nullopt;
  if (cronText.empty() && !delay) return std::unexpected(Error::MissingSchedule);
  const auto recurringToken = providers::findJsonField(input, "recurring");
  const bool recurring = !(recurringToken && *recurringToken == "false");

  const std::int64_t now = store.now();
  std::int64_t nextFire = 0;
  if (delay) {
    // The delay wins over a cron text given with it; the text is still kept.
    if (__builtin_add_overflow(now, *delay, &nextFire)) return refusal(Error::Overflow);
  } else {
    const auto fire = nextCronFire(cronText, now);
    if (!fire) return refusal(Error::InvalidCronExpr);
    nextFire = *fire;
  }

  std::array<std::uint8_t, 6> idBytes{};
  if (!platform::crypto::randomBytes(idBytes)) return refusal(Error::RandomFailed);
  CronJob job{.cron = std::move(cronText),
              .prompt = std::move(**prompt),
              .nextFireUnix = nextFire,
              .createdUnix = now,
              .id = support::formatHexId6(idBytes),
              .recurring = recurring};
  std::string answer = "{\"id\":";
  support::appendJsonString(answer, job.id);
  answer += recurring ? ",\"recurring\":true,\"scheduled\":true}" : ",\"recurring\":false,\"scheduled\":true}";
  try {
    const std::lock_guard guard(store.lock());
    store.jobsLocked().push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return refusal(Error::OutOfMemory);  // nothing is stored
  }
  return answer;
}

}  // namespace

CronJobStore::CronJobStore() : clock_(&systemUnixSeconds) {}

std::int64_t CronJobStore::now() const { return clock_(); }

void CronJobStore::setClockForTesting(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(&systemUnixSeconds);
}

bool cronFieldMatches(std::string_view field, std::int64_t value) noexcept {
  if (field == "*") return true;
  if (field.starts_with("*/")) {
    const auto step = parseUnsigned(field.substr(2));
    return step && *step != 0 && value % *step == 0;
  }
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    const std::string_view item = field.substr(0, comma);
    if (!item.empty() && itemMatches(item, value)) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::int64_t> nextCronFire(std::string_view expression, std::int64_t now) noexcept {
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (at < expression.size()) {
    while (at < expression.size() && blank(expression[at])) ++at;
    if (at == expression.size()) break;
    std::size_t end = at;
    while (end < expression.size() && !blank(expression[end])) ++end;
    if (count == fields.size()) return std::nullopt;
    fields[count++] = expression.substr(at, end - at);
    at = end;
  }
  if (count != fields.size()) return std::nullopt;

  std::int64_t minuteStart = now - now % 60;
  if (now % 60 < 0) minuteStart -= 60;
  for (std::int64_t offset = 60; offset <= kCronSearchSeconds; offset += 60) {
    std::int64_t candidate = 0;
    if (__builtin_add_overflow(minuteStart, offset, &candidate)) return std::nullopt;
    const CivilTime t = civilTime(candidate);
    if (cronFieldMatches(fields[0], t.minute) && cronFieldMatches(fields[1], t.hour) &&
        cronFieldMatches(fields[2], t.day) && cronFieldMatches(fields[3], t.month) &&
        cronFieldMatches(fields[4], t.weekday)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::expected<std::string, Error> cronCreateTool(ToolContext& context, std::string_view input) {
  if (context.cronStore == nullptr) return std::unexpected(Error::CronUnavailable);
  try {
    return createJob(*context.cronStore, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> cronDeleteTool(ToolContext& context, std::string_view input) {
  if (context.cronStore == nullptr) return std::unexpected(Error::CronUnavailable);
  try {
    auto id = decodedField(input, "id");
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::unexpected(Error::MissingId);
    bool deleted = false;
    if ((*id)->size() == 12) {
      const std::lock_guard guard(context.cronStore->lock());
      auto& jobs = context.cronStore->jobsLocked();
      for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->id == **id) {
          jobs.erase(it);
          deleted = true;
          break;
        }
      }
    }
    std::string answer = deleted ? "{\"deleted\":true,\"id\":" : "{\"deleted\":false,\"id\":";
    support::appendJsonString(answer, **id);
    answer += '}';
    return answer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> cronListTool(ToolContext& context, std::string_view /*input*/) {
  if (context.cronStore == nullptr) return std::unexpected(Error::CronUnavailable);
  try {
    const std::lock_guard guard(context.cronStore->lock());
    const auto& jobs = context.cronStore->jobsLocked();
    std::string answer = "{\"jobs\":[";
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const CronJob& job = jobs[i];
      if (i != 0) answer += ',';
      answer += "{\"id\":";
      support::appendJsonString(answer, job.id);
      answer += ",\"cron\":";
      support::appendJsonString(answer, job.cron);
      answer += fmt::format(",\"recurring\":{},\"next_fire_unix\":{}}}", job.recurring,
                            job.nextFireUnix);
    }
    answer += fmt::format("],\"count\":{}}}", jobs.size());
    return answer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
