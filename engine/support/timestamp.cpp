#include "engine/support/timestamp.h"

#include <cstdint>

#include <fmt/format.h>

namespace engine::support {
namespace {

constexpr std::int64_t kMaxMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
constexpr std::int64_t kMsPerDay = 86'400'000;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a Gregorian date, counted in 400-year eras of 146097 days with
// years that start on 1 March, so the leap day is the last day of its year.
CivilDate civilFromDays(std::int64_t days) noexcept {
  days += 719'468;  // shift the epoch to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146'097);
  const std::uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::uint64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const std::int64_t year =
      static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string formatIsoTimestampMs(Int128 unixMs) {
  const std::int64_t ms = unixMs < 0 ? 0 : unixMs > kMaxMs ? kMaxMs : static_cast<std::int64_t>(unixMs);
  const CivilDate date = civilFromDays(ms / kMsPerDay);
  const std::int64_t ofDay = ms % kMsPerDay;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     ofDay / 3'600'000, ofDay / 60'000 % 60, ofDay / 1000 % 60, ofDay % 1000);
}

}  // namespace engine::support
