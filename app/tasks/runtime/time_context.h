// The Run's time context: the text every text or multimodal Run hands the engine as its one
// context block (label "orvane-time-context"), saying the date at the start of the Run and how
// sure that date is, and the local time reading it is built from.
//
// localTimeContext reads the wall clock and the system time zone: the zone name from TZ (a
// leading ":" and a "/usr/share/zoneinfo/" prefix dropped; a TZ naming another file, such as
// ":/etc/localtime", gives the name its link points at after "zoneinfo/", or none), else the
// target of the /etc/localtime link after "zoneinfo/" (the file the offset comes from), else the
// first line of /etc/timezone; its kind is 0 (an IANA name). The offset is tm_gmtoff of localtime_r. Nothing here fails: an unreadable
// clock, zone or offset only leaves the reading without them.
//
// buildTimeContext writes into a caller buffer of kTimeContextCapacity bytes (the longest text,
// with a 512-byte zone name, stays below it) and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

inline constexpr std::size_t kTimeContextCapacity = 1280;
inline constexpr std::string_view kTimeContextLabel = "orvane-time-context";

// A zone name checked by formatTimeContext: valid only when the name passed the check.
struct ZoneIdentity {
  std::uint64_t length = 0;
  std::uint8_t kind = 0;  // 1 a Windows zone key name, 0 an IANA zone name
  char name[512] = {};
  bool valid = false;

  [[nodiscard]] std::string_view view() const noexcept { return {name, static_cast<std::size_t>(length)}; }
};

struct LocalTimeReading {
  std::uint64_t wallMs = 0;  // milliseconds since 1970-01-01 UTC
  bool wallValid = false;
  ZoneIdentity zone;
  bool zonePresent = false;
  bool offsetKnown = false;
  std::int32_t offsetSeconds = 0;  // local time minus UTC
};

// The local time provider of the session host: a context and a function.
struct LocalTimeProvider {
  void* context = nullptr;
  LocalTimeReading (*read)(void* context) noexcept = nullptr;
};

// 1 to 512 bytes of UTF-8 without a byte below 0x20, "<", ">" or 0x7F; otherwise all zero.
[[nodiscard]] ZoneIdentity formatTimeContext(std::uint8_t kind, std::string_view name) noexcept;

// The system's reading (the provider function of the runtime configuration; its context is
// unused).
[[nodiscard]] LocalTimeReading localTimeContext(void* context) noexcept;

// Where the zone name comes from, for tests: the TZ value (none when unset), the contents of
// /etc/timezone (none when unreadable), the target of /etc/localtime (none when not a link) and
// the target of the file TZ names outside the zone folder (none when it is not a link).
struct ZoneSources {
  std::optional<std::string_view> tz;
  std::optional<std::string_view> timezoneFile;
  std::optional<std::string_view> localtimeLink;
  std::optional<std::string_view> tzLink;
};
// The zone name the sources give, or an empty view (also for a TZ set but empty: UTC).
[[nodiscard]] std::string_view zoneNameFromSources(const ZoneSources& sources) noexcept;
// The file a TZ value names outside the zone folder (an absolute path, after a leading ":"), or
// an empty view: its link, not its path, names the zone.
[[nodiscard]] std::string_view zoneFileOfTz(std::string_view tz) noexcept;

// Writes the text into `out` (kTimeContextCapacity bytes) and returns its length.
std::size_t buildTimeContext(const LocalTimeReading& reading, char* out) noexcept;

}  // namespace app
