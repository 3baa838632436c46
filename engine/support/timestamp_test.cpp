/*
 * Runs formatIsoTimestampMs over a table of instants around leap days, year ends and both clamping
 * limits, and compares the exact text.
 */
#include "engine/support/timestamp.h"

#include <gtest/gtest.h>

namespace engine::support {
namespace {

TEST(FormatIsoTimestampMs, Cases) {
  struct Case {
    const char* name;
    Int128 ms;
    const char* want;
  };
  // 2^100 does not fit 64 bits, so these cases fail if the value is narrowed before it is clamped.
  const Int128 huge = static_cast<Int128>(1) << 100;
  // Neighbours one millisecond apart pin each boundary: 951782399999 is still 28 February 2000 and
  // 951782400000 is the 29th. 2100 divides by 100 but not by 400, so its 28 February is followed
  // by 1 March.
  const Case kCases[] = {
      {"epoch", 0, "1970-01-01T00:00:00.000Z"},
      {"negative clamps to the epoch", -1, "1970-01-01T00:00:00.000Z"},
      {"far negative", -huge, "1970-01-01T00:00:00.000Z"},
      {"leap day 2000", 951782400000, "2000-02-29T00:00:00.000Z"},
      {"last millisecond before it", 951782399999, "2000-02-28T23:59:59.999Z"},
      {"day after it", 951868800000, "2000-03-01T00:00:00.000Z"},
      {"leap day 1972 with time", 68214896789, "1972-02-29T12:34:56.789Z"},
      {"2100 is no leap year", 4107542400000 - 1, "2100-02-28T23:59:59.999Z"},
      {"2100-03-01", 4107542400000, "2100-03-01T00:00:00.000Z"},
      {"year end", 1735689599999, "2024-12-31T23:59:59.999Z"},
      {"upper bound", 253402300799999, "9999-12-31T23:59:59.999Z"},
      {"past the upper bound", 253402300800000, "9999-12-31T23:59:59.999Z"},
      {"far past it", huge, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = formatIsoTimestampMs(c.ms);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), 24u);
  }
}

}  // namespace
}  // namespace engine::support
