// Test helper for tests that start background shells on a real job table: the wait for a job to
// leave "running", bounded only against a job that never ends.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools::testing_jobs {

// Far beyond any job a test starts: only a job that never ends reaches it.
inline constexpr std::chrono::minutes kJobHangBound{2};

// Reaps until the job has left running and returns a copy of its record. Fails the test, and
// returns an empty record, when the job vanished or did not end within the hang bound.
inline JobRecord waitForJobEnd(JobTable& table, const std::string& id) {
  const auto giveUp = std::chrono::steady_clock::now() + kJobHangBound;
  while (std::chrono::steady_clock::now() < giveUp) {
    {
      std::lock_guard lock(table.mutex());
      reapBackgroundJobs(table);
      const JobRecord* r = table.findJob(id);
      if (r == nullptr) {
        ADD_FAILURE() << "job " << id << " vanished";
        return {};
      }
      if (r->status != JobStatus::Running) return *r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "job " << id << " never ended";
  return {};
}

}  // namespace engine::tools::testing_jobs
