// "fake-vexlin serve" as a real child process on 127.0.0.1, for tests and benchmarks: started
// with an API key, build id and schema digest, its port file and faults file in a directory of
// the caller's; it ends when its standard input closes, which the destructor does before it
// reaps the child.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class FakeVexlinDaemon {
 public:
  FakeVexlinDaemon(std::string_view program, const std::string& directory, std::string_view apiKey,
                   std::string_view buildId, std::string_view schemaDigest)
      : faults_(directory + "/faults.json") {
    const std::string portFile = directory + "/port";
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> args = {std::string(program), "serve", "--api-key",
                                     std::string(apiKey), "--build-id", std::string(buildId),
                                     "--schema-digest", std::string(schemaDigest),
                                     "--port-file", portFile, "--faults", faults_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    // The port file appears (renamed into place) once the server listens.
    for (int i = 0; pid_ > 0 && i < 2000 && port_.empty(); ++i) {
      std::ifstream port(portFile);
      std::getline(port, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FakeVexlinDaemon() {
    if (stdin_ >= 0) ::close(stdin_);
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  FakeVexlinDaemon(const FakeVexlinDaemon&) = delete;
  FakeVexlinDaemon& operator=(const FakeVexlinDaemon&) = delete;

  // False when it could not be started or wrote no port.
  [[nodiscard]] bool up() const { return !port_.empty(); }
  [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + port_; }
  // Replaces the faults the daemon answers with (read on every request).
  void setFaults(std::string_view json) const { std::ofstream(faults_) << json; }

 private:
  std::string faults_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

}  // namespace testing_support
