// Test helper for tests that look at what is left of a process group: its live members, read
// from /proc, and the wait for the group to empty, bounded only against a group that never does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace engine::tools::testing_groups {

// The processes of a group that have not ended, read from /proc (zombies waiting for their
// reaper do not count).
inline int liveGroupMembers(pid_t pgid) {
  int live = 0;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;
    // After the command name: state, parent pid, process group.
    std::istringstream fields(line.substr(paren + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    if (!(fields >> state >> parent >> group)) continue;
    if (group == pgid && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// How long a wait for an event may take before the test calls it a hang. Only a fault reaches
// it: on a loaded machine an event may come late, but it comes.
inline constexpr auto kHangBound = std::chrono::minutes(2);

// Polls `done` every 10 ms until it holds (true) or kHangBound has passed (false).
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once no process of the group is left, waiting for processes that were sent SIGKILL to
// finish ending.
inline bool groupGone(pid_t pgid) {
  return eventually([pgid] { return liveGroupMembers(pgid) == 0; });
}

}  // namespace engine::tools::testing_groups
