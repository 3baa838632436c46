// How many descriptors this process holds open, for tests that check a road closes what it opened.
#pragma once

#include <cstddef>
#include <filesystem>

namespace testing_support {

// The entries of /proc/self/fd; the listing's own descriptor is counted on every call alike, so two
// counts compare.
inline std::size_t openDescriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace testing_support
