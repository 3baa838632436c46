// HostCreate without a display: a null Host, never a crash. The check runs in a child process of
// this binary with DISPLAY and WAYLAND_DISPLAY removed, since GTK opens its display once per
// process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/host_gtk/host.h"

extern char** environ;

namespace ui::host_gtk {
namespace {

TEST(HostCreate, DISABLED_AnswersNullWithoutADisplay) {
  HostWindowOptions w;
  w.id = 1;
  w.label = "main";
  EXPECT_EQ(HostCreate("Orvane", "Orvane", w), nullptr);
}

TEST(HostCreate, WithoutADisplayTheHostIsNull) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=HostCreate.DISABLED_AnswersNullWithoutADisplay";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), alsoDisabled.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ui::host_gtk
