// Tests' side of the engine's own MCP client: a server started as a child process with its
// standard input and output on pipes handed to an McpSession, the scripted peer's program, and
// the npm servers installed under tests/node_modules.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/mcp_session.h"
#include "tests/support/source_tree.h"

extern char** environ;

namespace engine::mcp::testing_client {

inline const std::filesystem::path kNpmServers =
    testing_support::sourcePath("tests/node_modules/@modelcontextprotocol");

inline std::string npmServerScript(std::string_view name) {
  const std::filesystem::path script = kNpmServers / std::string(name) / "dist" / "index.js";
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A server child in its own process group, its standard input and output on pipes (standard
// error goes to /dev/null). session() takes the two pipe ends; the child is killed and reaped
// when this goes.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    for (std::string& e : extraEnv) envText.push_back(std::move(e));
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ServerProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // A session over the child's pipes (handed over: the session closes them).
  std::unique_ptr<McpSession> session(McpSessionOptions options = {}) {
    auto made = makeMcpStdioSession(std::exchange(input_, -1), std::exchange(output_, -1), std::move(options));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // Waits for the child to end by itself (its input closed); its exit status.
  int waitExit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The scripted peer with a script text; its log file beside the script.
struct PeerProgram {
  std::string script;
  std::string log;
  std::vector<std::string> argv() const { return {ORVANE_MCP_PEER_PROGRAM, "--script", script, "--log", log}; }
};

inline PeerProgram writePeer(const std::string& dir, std::string_view name, std::string_view scriptText) {
  PeerProgram peer{dir + "/" + std::string(name) + ".json", dir + "/" + std::string(name) + ".log"};
  std::ofstream(peer.script) << scriptText;
  return peer;
}

// `everything` served over streamable HTTP on a free port of 127.0.0.1, used once it says it
// listens; killed with its process group and reaped when this goes.
class EverythingHttp {
 public:
  EverythingHttp() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(s);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string script = npmServerScript("server-everything");
    std::string mode = "streamableHttp";
    std::string node = "node";
    char* argv[] = {node.data(), script.data(), mode.data(), nullptr};
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.push_back("PORT=" + std::to_string(port_));
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_ = out[0];
    std::string seen;
    while (seen.find("listening on port") == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_THAT(seen, ::testing::HasSubstr("listening on port")) << "waiting for everything over HTTP";
  }
  ~EverythingHttp() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace engine::mcp::testing_client
