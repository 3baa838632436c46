// What the finishing gates track about the run's final answer: whether it names every file a
// gate asked about (the test-integrity gate's weakened test files among them).
//
// A plain value owned by the run; the check runs on the run's thread when the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::run {

// What a verification gate tracks and the result the answer check writes.
struct VerificationGateState {
  bool tracking = false;
  // The check runs only in mode 1.
  std::uint8_t mode = 0;
  std::vector<std::string> trackedPaths;
  bool allPathsMentioned = false;
  bool evaluated = false;
};

// In tracking mode 1: whether the answer mentions every tracked path, as a whole or by its last
// component (after the last "/" or "\"). Writes {allPathsMentioned, evaluated = true}.
void answerMentionsTrackedPaths(VerificationGateState& gate, std::string_view answer);

}  // namespace engine::run
