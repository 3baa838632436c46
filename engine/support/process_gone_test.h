// Test helper for the process runners: waits until a process the test no longer owns has gone.
// The wait gives up only after two minutes, a bound that a loaded machine does not reach and
// that keeps a process which never ends from hanging the test. A process counts as gone once it no longer exists or is only a
// zombie left for its new parent to reap, since a reparented child of a finished run is
// reaped by init, not by the test.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace engine::support::process_testing {

// True once pid is gone or only a zombie waiting for its new parent to reap it.
inline bool processGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace engine::support::process_testing
