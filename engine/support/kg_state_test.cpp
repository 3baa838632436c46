/*
 * Covers replacing the last-error text, alone and with two writers at once, and the log line for
 * tool failures. The log check comes in two halves: a disabled test writes the lines, and another
 * runs it by name through the logger scenario helper and compares the captured error output.
 */
#include "engine/support/kg_state.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"

namespace engine::support {
namespace {

std::string lastError(KgClientState& state) {
  // The guard is destroyed only after the return value has been copied, so the whole read happens
  // under the lock.
  std::lock_guard guard(state.lock);
  return state.lastError;
}

TEST(SetKgLastError, ReplacesThePreviousText) {
  KgClientState state;
  EXPECT_EQ(lastError(state), "");
  setKgLastError(state, "first");
  setKgLastError(state, "second failure");
  EXPECT_EQ(lastError(state), "second failure");
  setKgLastError(state, "");
  EXPECT_EQ(lastError(state), "");
}

TEST(SetKgLastError, ConcurrentWritersLeaveOneWholeText) {
  KgClientState state;
  const std::string a(1000, 'a'), b(1000, 'b');
  std::vector<std::thread> threads;
  for (const std::string* t : {&a, &b}) {
    // t is captured by value because the loop variable may be gone while the thread still runs.
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 2000; ++i) setKgLastError(state, *t);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string got = lastError(state);
  EXPECT_TRUE(got == a || got == b);
}

// The DISABLED_ prefix keeps GoogleTest from running this in an ordinary pass, and the assertion
// ends it before any logging when no scenario is set.
TEST(KgStateChild, DISABLED_Run) {
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  logKgDaemonFailure("recall", -2, "index locked");
  logKgDaemonFailure("remember", 3, "");
}

TEST(LogKgDaemonFailure, WritesOneWarnLine) {
  const auto run = testing_logs::runLoggerScenario("KgStateChild.DISABLED_Run", "kg",
                                                   {"QUARNIKS_LOG=kg:warn"});
  const std::string prefix = testing_logs::linePrefix(LogLevel::Warn, "kg");
  EXPECT_EQ(run.err, prefix + "vexlind recall exit=-2 err=index locked\n" + prefix +
                         "vexlind remember exit=3 err=\n");
  // Below its threshold by default.
  const auto quiet = testing_logs::runLoggerScenario("KgStateChild.DISABLED_Run", "kg", {});
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace engine::support
