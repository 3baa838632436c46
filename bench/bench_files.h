// What the benchmarks that write files share: a fresh folder for their files, and the process's
// peak resident size for the counters that show how much a pass holds at once.
//
// Header-only: every function is inline. The folder is made under TMPDIR (/tmp when unset or
// empty), so TMPDIR chooses the file system the files are on; the program removes it.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace bench_support {

// A new folder "orvane-bench-XXXXXX" under TMPDIR, mode 700; empty when it cannot be made.
inline std::string makeBenchFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The peak resident size of the process so far, in MiB.
inline double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench_support
