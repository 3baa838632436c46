#include "engine/support/process_protection.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/support/child_process.h"
#include "tests/support/matchers.h"

namespace engine::support {
namespace {

using testing_support::IsOk;

TEST(ProcessProtection, AChildCannotOpenTheEngineMemory) {
  protectProcess();
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  const std::string script = fmt::format(
      "(exec 3< /proc/{}/mem) 2>/dev/null && echo opened || echo refused", ::getpid());
  // Root passes the check by CAP_SYS_PTRACE alone; a shell child of a user's engine has no such
  // capability, and without it this one runs.
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"});
  }
  auto run = runProcessCaptured(argv, CapturedRunOptions{});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->standardOutput, "refused\n") << run->standardError;
  // The engine itself still reads its own.
  EXPECT_EQ(::access(fmt::format("/proc/{}/mem", ::getpid()).c_str(), R_OK), 0);
}

TEST(ProcessProtection, TheKgKeyIsTakenOutOfTheEnvironmentAndKeptOnce) {
  forgetKgApiKeyForTesting();
  EXPECT_FALSE(takeKgApiKeyFromEnvironment().has_value());
  ASSERT_EQ(::setenv("QUARNIKS_KG_API_KEY", "first", 1), 0);
  EXPECT_EQ(takeKgApiKeyFromEnvironment().value_or(""), "first");
  EXPECT_EQ(::getenv("QUARNIKS_KG_API_KEY"), nullptr);
  EXPECT_EQ(takeKgApiKeyFromEnvironment().value_or(""), "first");
  // Set again, it replaces the kept copy and is taken out in turn.
  ASSERT_EQ(::setenv("QUARNIKS_KG_API_KEY", "second", 1), 0);
  EXPECT_EQ(takeKgApiKeyFromEnvironment().value_or(""), "second");
  EXPECT_EQ(::getenv("QUARNIKS_KG_API_KEY"), nullptr);
  forgetKgApiKeyForTesting();
  EXPECT_FALSE(takeKgApiKeyFromEnvironment().has_value());
}

}  // namespace
}  // namespace engine::support
