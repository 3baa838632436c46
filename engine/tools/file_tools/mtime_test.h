// Test helper for the file tool tests: sets a file's modification time to an exact value, so
// the freshness checks of Read, Write and Edit can be driven without waiting on the clock.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace engine::tools::file_testing {

// Sets the file's modification time to the given seconds and nanoseconds, leaving its access
// time as it is; a failure fails the calling test.
inline void setMtime(const std::string& path, std::int64_t seconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanos;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace engine::tools::file_testing
