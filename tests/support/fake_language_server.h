// FakeLanguageServer: the scripted language server `fake-language-server` installed as the
// program "kls" on PATH, for tests of the engine's language-server client.
//
// Each server started logs into its own file, <log dir>/<pid>.log: a first line
// {"pid":..,"cwd":..,"kg_key":<QUARNIKS_KG_API_KEY was set>,"args":[..]} and then one line
// {"body":"<the message exactly as received>"} per framed message, written as it arrives.
//
// The script (a JSON object) says what to do when a message of a method arrives:
//
//   {"on": {"initialize": [{"delay_ms": 500}],
//           "initialized": [{"send": {"jsonrpc":"2.0","id":7,"method":"workspace/configuration"}}],
//           "textDocument/documentSymbol": [{"respond": [...], "header_name": "content-length"}],
//           "shutdown": [{"raw_repeat": {"text": "x", "count": 9000}}, {"no_reply": true}]}}
//
// "on_nth" gives, per method, a list of action lists: the n-th message of that method runs the
// n-th list, and messages past the list's end run the method's "on" actions
//
//   {"on_nth": {"textDocument/didChange": [[{"send": <publication 1>}], [{"send": <publication 2>}]]}}
//
// Actions, run in order: "delay_ms" (pause), "respond" (answer a request with this result;
// "header_name" replaces "Content-Length", "headers_before" lists header lines written before
// it), "respond_error" (answer with this error object), "no_reply" (leave the request
// unanswered), "send" (a framed message), "raw" (bytes as they are), "raw_repeat"
// ({"text", "count"}), "exit" (exit with this code). A request whose actions do not answer it
// gets the default answer after them: {"capabilities":{}} for "initialize", null otherwise. The
// notification "exit" ends the server (after its actions), and so does the end of its input.
//
// PATH is changed for the life of the object (the new folder first) and restored afterwards;
// like ScopedEnv, create it on the test's own thread before starting others.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

struct FakeServerLog {
  long pid = 0;
  std::string cwd;
  bool sawKgKey = false;
  std::vector<std::string> args;
  std::vector<std::string> bodies;  // in the order received
};

class FakeLanguageServer {
 public:
  FakeLanguageServer(std::string_view program, std::string_view script) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.file("bin"));
    fs::create_directories(dir_.file("logs"));
    scriptPath_ = dir_.write("script.json", script);
    const std::string wrapper = "#!/bin/sh\nexec '" + std::string(program) + "' --script '" +
                                scriptPath_ + "' --log-dir '" + dir_.file("logs") + "' \"$@\"\n";
    const std::string kls = dir_.write("bin/kls", wrapper);
    ::chmod(kls.c_str(), 0755);
    if (const char* path = ::getenv("PATH"); path != nullptr) oldPath_ = path;
    const std::string path = dir_.file("bin") + (oldPath_ ? ":" + *oldPath_ : std::string());
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeLanguageServer() {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeLanguageServer(const FakeLanguageServer&) = delete;
  FakeLanguageServer& operator=(const FakeLanguageServer&) = delete;

  [[nodiscard]] std::string binDirectory() const { return dir_.file("bin"); }

  // Installs the same server under another program name as well (for the other registry rows).
  void alsoInstallAs(std::string_view name) const {
    const std::string target = dir_.file("bin/" + std::string(name));
    std::filesystem::copy_file(dir_.file("bin/kls"), target);
    ::chmod(target.c_str(), 0755);
  }

  // The logs of every server started so far, in no particular order.
  [[nodiscard]] std::vector<FakeServerLog> logs() const {
    std::vector<FakeServerLog> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("logs"))) {
      out.push_back(readLog(entry.path().string()));
    }
    return out;
  }

  // Waits up to timeoutMs until pred holds for the logs; on failure the test fails with `what`.
  bool waitFor(std::string_view what,
               const std::function<bool(const std::vector<FakeServerLog>&)>& pred,
               int timeoutMs = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(logs())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pred(logs())) return true;
    ADD_FAILURE() << "waited " << timeoutMs << " ms for the fake language server: " << what;
    return false;
  }

  // True when a log holds the body exactly.
  [[nodiscard]] static bool received(const FakeServerLog& log, std::string_view body) {
    for (const std::string& b : log.bodies) {
      if (b == body) return true;
    }
    return false;
  }

 private:
  static FakeServerLog readLog(const std::string& path) {
    FakeServerLog log;
    std::ifstream in(path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      auto v = platform::json::parse(line);
      if (!v) break;  // a line still being written
      if (first) {
        first = false;
        log.pid = static_cast<long>(v->find("pid") ? v->find("pid")->asInt64().value_or(0) : 0);
        if (const auto* cwd = v->find("cwd")) log.cwd = std::string(cwd->asString().value_or(""));
        if (const auto* key = v->find("kg_key")) log.sawKgKey = key->asBool().value_or(false);
        if (const auto* args = v->find("args"); args != nullptr && args->isArray()) {
          for (const auto& a : *args->asArray()) log.args.emplace_back(a.asString().value_or(""));
        }
        continue;
      }
      if (const auto* body = v->find("body")) log.bodies.emplace_back(body->asString().value_or(""));
    }
    return log;
  }

  TempDir dir_;
  std::string scriptPath_;
  std::optional<std::string> oldPath_;
};

}  // namespace testing_support
