/*
 * Pins the exact text buildTimeContext writes and the rules for zone names, their sources and the
 * offset. Readings for the text tests are made by hand through the reading helper and rendered by
 * build, so they do not depend on the machine's clock or zone. The zone source test likewise
 * passes plain values in place of files and links. The last test is different: it changes TZ for
 * the whole process, reads the system through localTimeContext and puts TZ back at the end, and it
 * needs the system's zone files for Asia/Kolkata and Asia/Kathmandu.
 */
#include "app/tasks/runtime/time_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

// Takes the text by the returned length, so a wrong length shows up as a wrong string and no
// terminating zero is expected.
std::string build(const LocalTimeReading& reading) {
  char out[kTimeContextCapacity];
  const std::size_t n = buildTimeContext(reading, out);
  return std::string(out, n);
}

// Makes a reading with a valid clock and an IANA zone (kind 0). An empty zone leaves the record
// zeroed and zonePresent false; a test that wants a Windows key or an invalid clock changes the
// fields afterwards.
LocalTimeReading reading(std::uint64_t wallMs, std::string_view zone, bool offsetKnown, std::int32_t offset) {
  LocalTimeReading r;
  r.wallMs = wallMs;
  r.wallValid = true;
  if (!zone.empty()) {
    r.zone = formatTimeContext(0, zone);
    // A name the check refuses is still handed over, as the provider would.
    if (!r.zone.valid) {
      // The refused record came back zeroed, so its bytes and length are put in by hand while
      // valid stays false. The copy has no bound of its own: the name must fit the 512 bytes of
      // the record.
      std::copy(zone.begin(), zone.end(), r.zone.name);
      r.zone.length = zone.size();
    }
    // Set for a refused name too, so that buildTimeContext has to judge the name itself and cannot
    // lean on this flag.
    r.zonePresent = true;
  }
  r.offsetKnown = offsetKnown;
  r.offsetSeconds = offset;
  return r;
}

// Ends every expected text, also the one without a date. Its leading newline follows the newline
// of the last date line and so makes the blank line between the two parts.
constexpr std::string_view kClosing =
    "\nThis is the date at the start of the current Run; earlier Run dates are historical.\n"
    "Respect any timezone or reference date explicitly specified by the user.\n"
    "Your knowledge cutoff does not indicate the current date.\n";

TEST(TimeContext, TheTextForEachReading) {
  // Ten minutes before midnight UTC, so the date shows whether the offset was applied: with +05:30
  // the local time is 05:20 on 2025-01-01, with -03:30 it is 20:20 still on 2024-12-31.
  constexpr std::uint64_t kNewYearEve = 1'735'689'000'000;  // 2024-12-31T23:50:00Z
  struct Case {
    const char* name;
    LocalTimeReading reading;
    std::string want;
  };
  // Without a usable offset the text falls back to the UTC date and drops the zone name too, even
  // a good one such as Asia/Kolkata. A refused name alone costs only the name: the local date and
  // offset stay. Seconds are written only when they are not zero: 3,690 s is 1 h, 1 min and 30 s,
  // giving UTC+01:01:30, while 19,800 s gives UTC+05:30.
  const Case kCases[] = {
      {"no clock", LocalTimeReading{}, "Current date for this Run: unavailable. Do not infer it from earlier Runs.\n"},
      {"Kolkata", reading(kNewYearEve, "Asia/Kolkata", true, 19'800),
       "Current date (system local): 2025-01-01\nSystem timezone: Asia/Kolkata (IANA), UTC+05:30\n"},
      {"negative half hour", reading(kNewYearEve, "America/St_Johns", true, -12'600),
       "Current date (system local): 2024-12-31\nSystem timezone: America/St_Johns (IANA), UTC-03:30\n"},
      {"seconds in the offset", reading(kNewYearEve, "Etc/Odd", true, 3'690),
       "Current date (system local): 2025-01-01\nSystem timezone: Etc/Odd (IANA), UTC+01:01:30\n"},
      {"a whole day is no offset", reading(kNewYearEve, "Etc/Odd", true, 86'400),
       "Current date (UTC): 2024-12-31\nSystem local timezone and offset: unavailable.\n"},
      {"no offset", reading(kNewYearEve, "Asia/Kolkata", false, 0),
       "Current date (UTC): 2024-12-31\nSystem local timezone and offset: unavailable.\n"},
      {"a zone with <", reading(kNewYearEve, "Zone<1>", true, 0),
       "Current date (system local): 2024-12-31\nSystem timezone: identity unavailable, UTC+00:00\n"},
      {"the last valid millisecond", reading(253'402'300'799'999, "", false, 0),
       "Current date (UTC): 9999-12-31\nSystem local timezone and offset: unavailable.\n"},
      {"past year 9999", reading(253'402'300'800'000, "", false, 0),
       "Current date for this Run: unavailable. Do not infer it from earlier Runs.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.reading), c.want + std::string(kClosing));
  }
}

// The readings at the edges: a clock that says 0 or is not valid, the widest offsets, a Windows
// zone key, a zone the provider did not obtain, and a local date before 1970.
TEST(TimeContext, TheEdgesOfTheReading) {
  constexpr std::uint64_t kNewYearEve = 1'735'689'000'000;  // 2024-12-31T23:50:00Z
  const std::string unavailable = "Current date for this Run: unavailable. Do not infer it from earlier Runs.\n";
  const std::string utcEve = "Current date (UTC): 2024-12-31\nSystem local timezone and offset: unavailable.\n";
  // The clock is marked valid here, yet a value of 0 counts as no clock; one millisecond later is
  // already a date, as the table below shows.
  LocalTimeReading zeroClock = reading(0, "Asia/Kolkata", true, 19'800);
  LocalTimeReading invalidClock = reading(kNewYearEve, "Asia/Kolkata", true, 19'800);
  // The milliseconds stay plausible, so only the flag can make the date unavailable.
  invalidClock.wallValid = false;
  // The helper only makes IANA zones, so it is given none and the Windows record (kind 1) is set
  // by hand with its presence flag.
  LocalTimeReading windows = reading(kNewYearEve, "", true, 32'400);
  windows.zone = formatTimeContext(1, "Tokyo Standard Time");
  windows.zonePresent = true;
  LocalTimeReading notObtained = reading(kNewYearEve, "Asia/Kolkata", true, 19'800);
  // The name and its valid flag stay in the record; the missing presence flag alone must keep the
  // name out of the text.
  notObtained.zonePresent = false;
  // The record is checked again, whatever its valid flag says.
  LocalTimeReading claimedValid = reading(kNewYearEve, "Zone<1>", true, 19'800);
  // The helper left this false for the refused name; with it true, only a fresh check of the bytes
  // can keep "<" out of the text.
  claimedValid.zone.valid = true;
  LocalTimeReading tooLong = reading(kNewYearEve, "Asia/Kolkata", true, 19'800);
  // One more than the name array holds, with valid still true from the good name: the length has
  // to be refused before the name is read through it.
  tooLong.zone.length = 513;
  struct Case {
    const char* name;
    LocalTimeReading reading;
    std::string want;
  };
  // Offsets count up to one second short of a day either way. At -86,399 s the local time is
  // 23:50:01 on 2024-12-30, a day before the UTC date. The year limit is applied to local time as
  // well: one second added to the last second of 9999 leaves the range and gives the UTC date,
  // while the second before it still lands on 9999-12-31.
  const Case kCases[] = {
      {"a clock at 0", zeroClock, unavailable},
      {"a clock not read", invalidClock, unavailable},
      {"the first millisecond", reading(1, "", false, 0),
       "Current date (UTC): 1970-01-01\nSystem local timezone and offset: unavailable.\n"},
      {"a Windows zone key", windows,
       "Current date (system local): 2025-01-01\nSystem timezone: Tokyo Standard Time (Windows), UTC+09:00\n"},
      {"a zone not obtained", notObtained,
       "Current date (system local): 2025-01-01\nSystem timezone: identity unavailable, UTC+05:30\n"},
      {"a zone record marked valid with a refused name", claimedValid,
       "Current date (system local): 2025-01-01\nSystem timezone: identity unavailable, UTC+05:30\n"},
      {"a zone longer than a name can be", tooLong,
       "Current date (system local): 2025-01-01\nSystem timezone: identity unavailable, UTC+05:30\n"},
      {"the widest offset east", reading(kNewYearEve, "Etc/Far", true, 86'399),
       "Current date (system local): 2025-01-01\nSystem timezone: Etc/Far (IANA), UTC+23:59:59\n"},
      {"the widest offset west", reading(kNewYearEve, "Etc/Far", true, -86'399),
       "Current date (system local): 2024-12-30\nSystem timezone: Etc/Far (IANA), UTC-23:59:59\n"},
      {"a whole day west is no offset", reading(kNewYearEve, "Etc/Far", true, -86'400), utcEve},
      {"an offset known to be zero", reading(kNewYearEve, "UTC", true, 0),
       "Current date (system local): 2024-12-31\nSystem timezone: UTC (IANA), UTC+00:00\n"},
      {"whole minutes west", reading(kNewYearEve, "Etc/Odd", true, -3'660),
       "Current date (system local): 2024-12-31\nSystem timezone: Etc/Odd (IANA), UTC-01:01\n"},
      // Local time just before the epoch is still a local date.
      {"a local date before 1970", reading(1'000, "America/New_York", true, -18'000),
       "Current date (system local): 1969-12-31\nSystem timezone: America/New_York (IANA), UTC-05:00\n"},
      // Local time past the year 9999 falls back to the UTC date.
      {"a local date past 9999", reading(253'402'300'799'999, "Etc/Far", true, 1),
       "Current date (UTC): 9999-12-31\nSystem local timezone and offset: unavailable.\n"},
      {"the last local second", reading(253'402'300'798'000, "Etc/Far", true, 1),
       "Current date (system local): 9999-12-31\nSystem timezone: Etc/Far (IANA), UTC+00:00:01\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c.reading), c.want + std::string(kClosing));
  }
}

// Covers both sides of each limit: the length (1 to 512 bytes), the control bytes, the angle
// brackets, DEL and broken UTF-8.
TEST(TimeContext, ZoneNamesAreCheckedByteForByte) {
  EXPECT_TRUE(formatTimeContext(0, "Asia/Kolkata").valid);
  EXPECT_FALSE(formatTimeContext(0, "").valid);
  EXPECT_FALSE(formatTimeContext(0, "a>b").valid);
  EXPECT_FALSE(formatTimeContext(0, "tab\there").valid);
  EXPECT_FALSE(formatTimeContext(0, "del\x7F").valid);
  // A lead byte of a two-byte sequence with nothing after it.
  EXPECT_FALSE(formatTimeContext(0, "\xC3").valid);
  // The limit counts bytes and includes 512 itself; the next line is one byte over.
  EXPECT_TRUE(formatTimeContext(0, std::string(512, 'a')).valid);
  EXPECT_FALSE(formatTimeContext(0, std::string(513, 'a')).valid);
  // Space (0x20) and tilde (0x7E) are the first and last ASCII bytes taken; 0x1F below and 0x7F
  // above are refused.
  EXPECT_TRUE(formatTimeContext(0, " ~").valid);
  EXPECT_FALSE(formatTimeContext(0, "a\x1F").valid);
  // Multi-byte characters pass when well formed: one of two bytes and one of three.
  EXPECT_TRUE(formatTimeContext(0, "Am\xC3\xA9rique/\xE2\x82\xAC").valid);
  const ZoneIdentity windows = formatTimeContext(1, "W. Europe Standard Time");
  EXPECT_TRUE(windows.valid);
  EXPECT_EQ(windows.kind, 1);
  EXPECT_EQ(windows.view(), "W. Europe Standard Time");
  const ZoneIdentity refused = formatTimeContext(1, "a<b");
  // The kind given was 1: a refusal clears the whole record, the kind included, and leaves no part
  // of the name behind.
  EXPECT_EQ(refused.kind, 0);
  EXPECT_EQ(refused.length, 0u);
  EXPECT_EQ(refused.name[0], 0);
  // The longest zone still fits the buffer.
  EXPECT_LT(build(reading(1'735'689'000'000, std::string(512, 'a'), true, -86'399)).size(), kTimeContextCapacity);
}

TEST(TimeContext, TheZoneComesFromTzThenTheLinkThenTheTimezoneFile) {
  struct Case {
    const char* name;
    ZoneSources sources;
    std::string_view want;
  };
  // The initialisers follow the field order of ZoneSources: TZ, timezone file, localtime link, TZ
  // link. The file stands before the link there although the link wins. An empty TZ is not the
  // same as none: it is set, so the search stops and no zone is named even with both system
  // sources at hand.
  const Case kCases[] = {
      {"TZ", {"Asia/Kolkata", "Europe/Paris", "/usr/share/zoneinfo/UTC", std::nullopt}, "Asia/Kolkata"},
      {"TZ with a colon", {":Asia/Tokyo", std::nullopt, std::nullopt, std::nullopt}, "Asia/Tokyo"},
      {"TZ as a path", {":/usr/share/zoneinfo/Europe/Berlin", std::nullopt, std::nullopt, std::nullopt},
       "Europe/Berlin"},
      {"empty TZ, which the C library reads as UTC", {"", "Europe/Paris", "/usr/share/zoneinfo/UTC", std::nullopt}, ""},
      // The offset comes from /etc/localtime: its link names the zone before a /etc/timezone that
      // may be left from an earlier setting.
      {"the link before the timezone file", {std::nullopt, "Europe/Paris", "/usr/share/zoneinfo/UTC", std::nullopt},
       "UTC"},
      {"timezone file beside a copied zone", {std::nullopt, "Europe/Paris", std::nullopt, std::nullopt},
       "Europe/Paris"},
      {"timezone file beside a link elsewhere", {std::nullopt, "Europe/Paris", "/etc/elsewhere", std::nullopt},
       "Europe/Paris"},
      {"the link", {std::nullopt, std::nullopt, "../usr/share/zoneinfo/America/New_York", std::nullopt},
       "America/New_York"},
      {"nothing", {std::nullopt, std::nullopt, "/etc/elsewhere", std::nullopt}, ""},
      // A TZ naming a file outside the zone folder is named by that file's link, never by its
      // path, and not by the system's files, which may name another zone.
      {"TZ as the system's link", {":/etc/localtime", "Europe/Paris", "/usr/share/zoneinfo/UTC",
                                   "/usr/share/zoneinfo/Asia/Tokyo"}, "Asia/Tokyo"},
      {"TZ as a path without a colon", {"/etc/localtime", std::nullopt, std::nullopt, "../usr/share/zoneinfo/UTC"},
       "UTC"},
      {"TZ as a file that is no link", {":/etc/localtime", "Europe/Paris", "/usr/share/zoneinfo/UTC", std::nullopt},
       ""},
      {"TZ as a link elsewhere", {":/home/me/zone", std::nullopt, std::nullopt, "/home/me/other"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zoneNameFromSources(c.sources), c.want);
  }
}

// The system's own reading under a zone of 5 h 30 min: the offset is taken in seconds and the
// zone named; a zone of a whole day's offset or more would be refused by the bounds.
TEST(TimeContext, TheSystemReadingTakesAHalfHourZoneAndNamesIt) {
  // The value is copied before the first setenv, because changing the variable may invalidate the
  // pointer getenv returned.
  const char* before = std::getenv("TZ");
  const std::optional<std::string> saved = before == nullptr ? std::nullopt : std::optional<std::string>(before);
  struct Case {
    const char* tz;
    bool offsetKnown;
    std::int32_t offset;
    std::string_view zone;
  };
  // In a POSIX TZ string the sign counts west of UTC, so QZT-23:59:59 is ahead of UTC and reads as
  // +86,399 s. Asia/Kathmandu is 5 h 45 min ahead, that is 20,700 s. A refused offset is reported
  // as 0 with offsetKnown false, unlike UTC, whose 0 is known.
  const Case kCases[] = {
      {"Asia/Kolkata", true, 19'800, "Asia/Kolkata"},
      {":/usr/share/zoneinfo/Asia/Kathmandu", true, 20'700, "Asia/Kathmandu"},
      {"UTC", true, 0, "UTC"},
      {"", true, 0, ""},  // set but empty: UTC, and no zone named
      // The C library takes offsets up to 24:59:59; one second short of a day is the last taken,
      // a whole day is refused with the zone.
      {"QZT-23:59:59", true, 86'399, "QZT-23:59:59"},
      {"QZT+23:59:59", true, -86'399, "QZT+23:59:59"},
      {"QZT-24", false, 0, ""},
      {"QZT+24", false, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    ASSERT_EQ(::setenv("TZ", c.tz, 1), 0);
    // No tzset is called between setting TZ and this read, so the reading has to pick up the
    // changed variable by itself.
    const LocalTimeReading r = localTimeContext(nullptr);
    EXPECT_TRUE(r.wallValid);
    // A lower bound at the end of 2024 also checks the unit: a count of seconds would be about a
    // thousand times too small.
    EXPECT_GT(r.wallMs, 1'735'689'000'000u);
    EXPECT_EQ(r.offsetKnown, c.offsetKnown);
    EXPECT_EQ(r.offsetSeconds, c.offset);
    // An empty expected name stands for no zone at all, so presence and name are checked together.
    EXPECT_EQ(r.zonePresent, !c.zone.empty());
    EXPECT_EQ(r.zone.kind, 0);
    EXPECT_EQ(r.zone.view(), c.zone);
  }
  // A TZ naming a link outside the zone folder: the zone the link points at, never the path.
  const std::string folder = ::testing::TempDir() + "/time-context-zone-" + std::to_string(::getpid());
  // The process id in the folder name keeps parallel test processes apart; mkdir fails if the
  // folder already exists.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string link = folder + "/localtime";
  // The C library follows the link to the zone's rules, while the name has to come from the link's
  // target, since the path itself names no zone.
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Asia/Kolkata", link.c_str()), 0);
  // Both spellings of a file path, with and without the leading colon, must give the same reading.
  for (const std::string& tz : {":" + link, link}) {
    SCOPED_TRACE(tz);
    ASSERT_EQ(::setenv("TZ", tz.c_str(), 1), 0);
    const LocalTimeReading r = localTimeContext(nullptr);
    EXPECT_TRUE(r.offsetKnown);
    EXPECT_EQ(r.offsetSeconds, 19'800);
    EXPECT_TRUE(r.zonePresent);
    EXPECT_EQ(r.zone.view(), "Asia/Kolkata");
  }
  ::unlink(link.c_str());
  ::rmdir(folder.c_str());
  // An unset TZ is restored as unset, not as empty, since empty means UTC. The tzset after it
  // makes the C library drop the test's last zone for whatever runs next in the process.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace app
