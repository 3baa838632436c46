// ISO-8601 UTC time stamps with milliseconds, as team mailboxes and notifications store them:
// "2000-02-29T00:00:00.000Z". Pure; safe on any thread.
#pragma once

#include <string>

#include "engine/support/int128.h"

namespace engine::support {

// The instant `unixMs` milliseconds after 1970-01-01T00:00:00Z in the proleptic Gregorian
// calendar, always 24 bytes. Values are clamped to 1970-01-01T00:00:00.000Z ..
// 9999-12-31T23:59:59.999Z: negative ones give the first, larger ones the last.
[[nodiscard]] std::string formatIsoTimestampMs(Int128 unixMs);

}  // namespace engine::support
