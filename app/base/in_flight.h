// Counts a bridge handler in its connection's in-flight counter for the length of its body.
// A full counter refuses the entry, so the count never wraps; so does a missing one (a context
// whose counter was never wired admits nothing).
#pragma once

#include <cstdint>
#include <limits>

namespace app {

class InFlightCount {
 public:
  explicit InFlightCount(std::uint64_t& counter) noexcept : counter_(&counter) {}
  explicit InFlightCount(std::uint64_t* counter) noexcept : counter_(counter) {}
  InFlightCount(const InFlightCount&) = delete;
  InFlightCount& operator=(const InFlightCount&) = delete;
  ~InFlightCount() {
    if (entered_) --*counter_;
  }
  [[nodiscard]] bool enter() noexcept {
    if (counter_ == nullptr || *counter_ == std::numeric_limits<std::uint64_t>::max()) return false;
    ++*counter_;
    entered_ = true;
    return true;
  }

 private:
  std::uint64_t* counter_;
  bool entered_ = false;
};

}  // namespace app
