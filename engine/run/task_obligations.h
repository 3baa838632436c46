// Task obligations: rules the agent authored in an earlier attempt of the same task, each naming
// a command (the needle) that must run and succeed before the run may finish.
//
// The run's host owns the table and hands it to the run through its options; the turn loop reads
// and writes it on the run's thread only, so it carries no lock. The loop notes the last admitted
// Bash call whose command holds a needle, turns it into `satisfied` when that call succeeded, and
// the finishing gate nudges at most `kMaxTaskObligationNudges` times over all obligations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::run {

inline constexpr std::uint8_t kMaxTaskObligationNudges = 3;
inline constexpr std::size_t kMaxObligationCallIdBytes = 64;

struct TaskObligation {
  std::string rule;    // the rule as its author wrote it
  std::string needle;  // a string the required command must contain
  bool satisfied = false;
  bool nudged = false;
  bool attempted = false;       // a call holding the needle was admitted
  std::string pendingCallId{};  // tool_use id of that call (at most 64 bytes), until its result
};

struct TaskObligationTable {
  std::vector<TaskObligation> obligations;
  std::uint8_t nudges = 0;  // obligation nudges given, all obligations together
};

}  // namespace engine::run
