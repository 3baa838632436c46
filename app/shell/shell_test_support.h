// Shared pieces of the shell's tests: a test environment in a temp folder (HOME, the XDG
// folders, a private runtime folder, a packaged front end), a runner of real child processes
// with their own environment, and an in-process primary running appMain on its own thread over
// the null platform's looping mode.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app_folders.h"
#include "app/shell/app_main.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/saved_window_state.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/io_interface.h"

namespace app::shell::testing {

struct ProgramResult {
  std::string out, err;
  int exitCode = -1;  // -1: killed or not started
};

// Runs program with exactly env as its environment, in cwd, and collects both outputs.
// A child still running after limitMs is killed (exit code -1).
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const Environment& env, const std::string& cwd = "/", int limitMs = 60'000) {
  ProgramResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env.variables) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(spawned);
    return result;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " did not end in time";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Whether another process could take the lock on path right now: `flock -n path true`.
inline const std::string kProgram = ORVANE_PROGRAM;

inline int flockProbe(const std::string& path) {
  Environment env;
  env.set("PATH", "/usr/bin:/bin");
  return runProgram("/usr/bin/flock", {"-n", path, "true"}, env).exitCode;
}

// HOME and the XDG folders inside a temp folder, a private runtime folder and a front end.
struct TestHome {
  testing_support::TempDir dir;
  Environment env;
  std::string frontEnd;

  TestHome() {
    mkdir(dir.file("run").c_str(), 0700);
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", dir.path());
    env.set("XDG_DATA_HOME", dir.file("data"));
    env.set("XDG_STATE_HOME", dir.file("state"));
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("XDG_CACHE_HOME", dir.file("cache"));
    env.set("XDG_RUNTIME_DIR", dir.file("run"));
    env.set("TMPDIR", dir.path());
    mkdir(dir.file("bin").c_str(), 0755);
    mkdir(dir.file("bin/frontend").c_str(), 0755);
    mkdir(dir.file("bin/frontend/dist").c_str(), 0755);
    frontEnd = dir.file("bin/frontend/dist");
    dir.write("bin/frontend/dist/index.html", "<!doctype html><title>Orvane</title>");
  }
  std::string stateRoot() const { return dir.file("data") + "/Orvane"; }
  // An executable path whose first front-end candidate holds index.html.
  std::string executable() const { return dir.file("bin/orvane"); }
  // The folder where the application keeps its window state.
  std::string windowStateFolder() const { return dir.file("state/app.orvane.desktop.main"); }
  // Saves the main window's frame as a run that closed with it would have.
  bool saveMainWindow(float x, float y, float width, float height) const {
    if (!createDirectories(windowStateFolder())) return false;
    ui::bridge::WindowStateFile file{};
    ui::bridge::configureWindowStateFile(file, ui::posixIo(), windowStateFolder());
    ui::bridge::SavedWindowEntry entry;
    entry.id = 1;
    entry.label = "main";
    entry.title = "Orvane";
    entry.x = x;
    entry.y = y;
    entry.width = width;
    entry.height = height;
    return ui::bridge::saveWindowState(file, entry) == ui::PlatformError::Success;
  }
};

// appMain on a thread of its own over the null platform's looping mode: the primary lives
// until stop(), which quits the loop and waits for appMain's answer.
class InProcessPrimary {
 public:
  explicit InProcessPrimary(StartupContext context) : context_(std::move(context)) {
    platform_ = ui::null_platform::createNullPlatform();
    ui::null_platform::setLoopingMode(*platform_, true);
    context_.nullPlatform = platform_;
    if (context_.executablePath.empty()) context_.executablePath = "/nonexistent/orvane";
    context_.onComposed = [this, inner = context_.onComposed](AppShellState& shell) {
      shell_ = &shell;
      if (inner) inner(shell);
      composed_.set_value();
    };
    context_.onFinished = [this, inner = context_.onFinished](AppShellState& shell) {
      shutdownCalls_ = shell.shutdownCalls.load();
      if (inner) inner(shell);
    };
    thread_ = std::thread([this] {
      result_ = std::string(appMain(context_));
      ended_ = true;
    });
  }
  ~InProcessPrimary() { stop(); }

  // Waits until the shell is composed (the leases are held); false when appMain ended first.
  bool waitComposed() {
    auto f = composed_.get_future();
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (ended_) return false;
    return true;
  }
  const std::string& stop() {
    if (thread_.joinable()) {
      ui::PlatformInterface p = ui::null_platform::nullPlatformInterface(*platform_);
      p.slots.quit(p.context);
      thread_.join();
      ui::null_platform::teardownNullPlatform(platform_);
      platform_ = nullptr;
    }
    return result_;
  }
  AppShellState& shell() { return *shell_; }
  ui::null_platform::NullPlatformState& platform() { return *platform_; }
  int shutdownCalls() const { return shutdownCalls_; }

 private:
  StartupContext context_;
  ui::null_platform::NullPlatformState* platform_ = nullptr;
  std::promise<void> composed_;
  AppShellState* shell_ = nullptr;
  std::atomic<bool> ended_{false};
  std::string result_;
  int shutdownCalls_ = -1;
  std::thread thread_;
};

}  // namespace app::shell::testing
