// The fake side tool's daemon ("fake-vexlin serve") as a real child process on 127.0.0.1 with
// a fixed API key, build id and schema digest; faults are scripted in faults.json. It ends when
// its standard input closes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace engine::tools {

inline const std::string kBuildId = "sha256:" + std::string(64, 'b');
inline const std::string kDigest(64, 'c');
inline constexpr std::string_view kApiKey = "test-key-1";

// The fake daemon as a real child process on 127.0.0.1; it ends when its stdin closes.
class FakeDaemon {
 public:
  explicit FakeDaemon(const testing_support::TempDir& dir) {
    const std::string portFile = dir.file("port");
    faults_ = dir.file("faults.json");
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> args = {ORVANE_FAKE_VEXLIN_PROGRAM, "serve", "--api-key",
                                     std::string(kApiKey), "--build-id", kBuildId,
                                     "--schema-digest", kDigest, "--port-file", portFile,
                                     "--faults", faults_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    for (int i = 0; i < 2000 && port_.empty(); ++i) {
      std::ifstream port(portFile);
      std::getline(port, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(port_.empty()) << "the fake daemon wrote no port";
  }
  ~FakeDaemon() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + port_; }
  void setFaults(std::string_view json) const { std::ofstream(faults_) << json; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
  std::string faults_;
};

}  // namespace engine::tools
