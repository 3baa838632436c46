/*
 * Produces a short text that states the current date, the system timezone's name and its UTC
 * offset. The work has two halves: localTimeContext asks the clock, the C library, the environment
 * and a few system files and fills a reading, and buildTimeContext turns a reading into text
 * without touching the system. A reading is filled in stages, each with its own flag, so when a
 * later stage fails the text still says what the earlier ones established. Zone names pass through
 * formatTimeContext in both halves, once when read and again just before they are written.
 */
#include "app/tasks/runtime/time_context.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

constexpr std::uint64_t kLastWallMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
// Starts with a newline because the text before it already ends in one, which leaves an empty line
// between the two.
constexpr std::string_view kClosing =
    "\nThis is the date at the start of the current Run; earlier Run dates are historical.\n"
    "Respect any timezone or reference date explicitly specified by the user.\n"
    "Your knowledge cutoff does not indicate the current date.\n";

// Appends to a caller's buffer that must hold kTimeContextCapacity bytes. No terminating NUL is
// written, so length() is the only mark of where the text ends.
class Writer {
 public:
  explicit Writer(char* out) noexcept : out_(out) {}
  void put(std::string_view text) noexcept {
    // Text that does not fit is cut, so length_ never passes the capacity and the subtraction
    // cannot wrap around.
    const std::size_t n = text.size() < kTimeContextCapacity - length_ ? text.size() : kTimeContextCapacity - length_;
    std::memcpy(out_ + length_, text.data(), n);
    length_ += n;
  }
  void digits(std::uint64_t value, int width) noexcept {
    char buffer[24];
    int n = 0;
    // Digits come out lowest first and are reversed below. The loop body runs at least once so
    // that 0 gives "0"; with width 2, 5 becomes "5", "0" and then "05".
    do {
      buffer[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width) buffer[n++] = '0';
    char ordered[24];
    for (int i = 0; i < n; ++i) ordered[i] = buffer[n - 1 - i];
    put({ordered, static_cast<std::size_t>(n)});
  }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }

 private:
  char* out_;
  std::size_t length_ = 0;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day is the last day of its
  // year and month lengths follow one formula. Day 0 of 1970 becomes 719468: era 4, day 135080 of
  // the era, year 369 of the era, day 306 of that year, month index 10, which gives January 1 of
  // 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void writeDate(Writer& w, std::int64_t seconds) noexcept {
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  // Whole days rounded down: a local time just before 1970 is still on 1969-12-31.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  civilFromDays(days, year, month, day);
  w.digits(static_cast<std::uint64_t>(year), 4);
  w.put("-");
  w.digits(month, 2);
  w.put("-");
  w.digits(day, 2);
}

constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";

// The zone a link into the zone folder names: what follows "zoneinfo/", or nothing.
std::string_view nameAfterZoneFolder(std::string_view link) noexcept {
  constexpr std::string_view kMarker = "zoneinfo/";
  if (const auto at = link.find(kMarker); at != std::string_view::npos) return link.substr(at + kMarker.size());
  return {};
}

// The first line of a small file, or none.
std::optional<std::string_view> readFirstLine(const char* path, char* buffer, std::size_t capacity) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buffer, capacity);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (const auto end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  return text;
}

}  // namespace

// Copies the name into the result only after it passes every check; otherwise the zone comes back
// with valid unset. Refusing control bytes and angle brackets keeps a name from adding lines or
// tags to the text.
ZoneIdentity formatTimeContext(std::uint8_t kind, std::string_view name) noexcept {
  ZoneIdentity zone;
  if (name.empty() || name.size() > sizeof(zone.name) || !isValidUtf8(name)) return zone;
  for (const char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as control
    // characters without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '<' || c == '>') return zone;
  }
  std::memcpy(zone.name, name.data(), name.size());
  zone.length = name.size();
  zone.kind = kind;
  zone.valid = true;
  return zone;
}

std::string_view zoneNameFromSources(const ZoneSources& sources) noexcept {
  // TZ set but empty is UTC to the C library, whatever the system's files say: no name then, so
  // the text does not put the system zone's name beside a UTC offset.
  if (sources.tz && sources.tz->empty()) return {};
  if (sources.tz) {
    // The path of a file elsewhere (":/etc/localtime" is a common setting) is no zone name; the
    // target of its link names the zone, as /etc/localtime's does.
    if (!zoneFileOfTz(*sources.tz).empty()) return sources.tzLink ? nameAfterZoneFolder(*sources.tzLink) : "";
    std::string_view tz = *sources.tz;
    // front() needs a non-empty string, which the first check guarantees.
    // ":/usr/share/zoneinfo/Europe/Paris" and "Europe/Paris" both end as "Europe/Paris", while ":"
    // alone ends as no name.
    if (tz.front() == ':') tz.remove_prefix(1);
    if (tz.starts_with(kZoneFolder)) tz.remove_prefix(kZoneFolder.size());
    return tz;
  }
  // The C library takes the offset from /etc/localtime: the zone its link names comes first, so
  // a /etc/timezone left behind by an earlier setting does not name another zone than the offset's.
  if (sources.localtimeLink)
    if (const std::string_view name = nameAfterZoneFolder(*sources.localtimeLink); !name.empty()) return name;
  if (sources.timezoneFile && !sources.timezoneFile->empty()) return *sources.timezoneFile;
  return {};
}

// Gives the path only when TZ is an absolute path outside the zone folder; a plain name or a path
// inside the folder gives an empty view.
std::string_view zoneFileOfTz(std::string_view tz) noexcept {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (!tz.starts_with('/') || tz.starts_with(kZoneFolder)) return {};
  return tz;
}

LocalTimeReading localTimeContext(void*) noexcept {
  LocalTimeReading reading;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return reading;
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  // Zero and times before 1970 count as no clock reading, matching the lower bound in
  // buildTimeContext.
  if (ms < 1) return reading;
  reading.wallMs = static_cast<std::uint64_t>(ms);
  reading.wallValid = true;

  // localtime_r does not look at TZ again by itself; tzset makes a changed TZ count.
  ::tzset();
  tm local{};
  const time_t seconds = now.tv_sec;
  if (::localtime_r(&seconds, &local) == nullptr) return reading;
  const long offset = local.tm_gmtoff;
  // From here on, a return leaves wallValid set and offsetKnown unset, and buildTimeContext then
  // falls back to the UTC date.
  if (offset <= -86400 || offset >= 86400) return reading;
  reading.offsetKnown = true;
  reading.offsetSeconds = static_cast<std::int32_t>(offset);

  ZoneSources sources;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) sources.tz = std::string_view(tz);
  // These arrays are declared outside the if because sources keeps views into them until the name
  // has been chosen.
  char tzPath[600];
  char tzLink[600];
  // The strict size comparison leaves room for the NUL that readlink needs at the end of its path.
  if (const std::string_view file = sources.tz ? zoneFileOfTz(*sources.tz) : std::string_view();
      !file.empty() && file.size() < sizeof(tzPath)) {
    std::memcpy(tzPath, file.data(), file.size());
    tzPath[file.size()] = '\0';
    if (const ssize_t n = ::readlink(tzPath, tzLink, sizeof(tzLink)); n > 0)
      sources.tzLink = std::string_view(tzLink, static_cast<std::size_t>(n));
  }
  char file[600];
  sources.timezoneFile = readFirstLine("/etc/timezone", file, sizeof(file));
  char link[600];
  // readlink adds no NUL, so its return value is the length. If /etc/localtime is a regular file
  // the call fails, and /etc/timezone is left to supply the name.
  if (const ssize_t n = ::readlink("/etc/localtime", link, sizeof(link)); n > 0) {
    sources.localtimeLink = std::string_view(link, static_cast<std::size_t>(n));
  }
  const std::string_view name = zoneNameFromSources(sources);
  if (!name.empty()) {
    // Copies the name out of the local buffers and the environment, so the returned reading does
    // not depend on them.
    reading.zone = formatTimeContext(0, name);
    reading.zonePresent = reading.zone.valid;
  }
  return reading;
}

std::size_t buildTimeContext(const LocalTimeReading& reading, char* out) noexcept {
  Writer w(out);
  if (!reading.wallValid || reading.wallMs < 1 || reading.wallMs > kLastWallMs) {
    w.put("Current date for this Run: unavailable. Do not infer it from earlier Runs.\n");
    w.put(kClosing);
    return w.length();
  }
  const auto utcSeconds = static_cast<std::int64_t>(reading.wallMs / 1000);
  const std::int64_t localSeconds = utcSeconds + (reading.offsetKnown ? reading.offsetSeconds : 0);
  // A zone ahead of UTC can push the last hours of 9999 into a five-digit year. At 23:00 UTC on
  // 9999-12-31 with offset 3600, localSeconds equals the limit and the UTC date is written
  // instead.
  const bool useLocal = reading.offsetKnown && reading.offsetSeconds >= -86399 && reading.offsetSeconds <= 86399 &&
                        localSeconds < 253'402'300'800;
  if (useLocal) {
    w.put("Current date (system local): ");
    writeDate(w, localSeconds);
    w.put("\nSystem timezone: ");
    const ZoneIdentity zone =
        reading.zonePresent && reading.zone.length <= sizeof(reading.zone.name)
            ? formatTimeContext(reading.zone.kind, reading.zone.view())
            : ZoneIdentity{};
    if (zone.valid) {
      w.put(zone.view());
      w.put(zone.kind == 1 ? " (Windows), UTC" : " (IANA), UTC");
    } else {
      w.put("identity unavailable, UTC");
    }
    const std::int32_t offset = reading.offsetSeconds;
    w.put(offset < 0 ? "-" : "+");
    // The sign is already written, so only the size of the offset is split up: -12600 gives 12600,
    // then 3 hours and 210 % 60 = 30 minutes, written as "-03:30".
    const std::uint64_t magnitude = offset < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset))
                                               : static_cast<std::uint64_t>(offset);
    w.digits(magnitude / 3600, 2);
    w.put(":");
    w.digits(magnitude / 60 % 60, 2);
    // Seconds appear only when the offset is not a whole number of minutes: 1172 is written as
    // "+00:19:32".
    if (magnitude % 60 != 0) {
      w.put(":");
      w.digits(magnitude % 60, 2);
    }
    w.put("\n");
  } else {
    w.put("Current date (UTC): ");
    writeDate(w, utcSeconds);
    w.put("\nSystem local timezone and offset: unavailable.\n");
  }
  w.put(kClosing);
  return w.length();
}

}  // namespace app
