// Shared pieces of the language-server tests: the scripted server on PATH as "kls", a git
// repository folder, and a manager that ends before both; for the tests against a real clangd,
// a git repository it roots at and a small C file.
#pragma once

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/language_servers.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/support/child_process.h"
#include "engine/support/json_escape.h"
#include "tests/support/fake_language_server.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::lsp::testing_lsp {

inline constexpr const char* kFakeServerProgram = ORVANE_FAKE_LANGUAGE_SERVER_PROGRAM;

inline const LanguageServerRow& serverRow(std::string_view name) {
  for (const LanguageServerRow& row : languageServerRegistry()) {
    if (row.name == name) return row;
  }
  ADD_FAILURE() << "no registry row " << name;
  return languageServerRegistry()[0];
}

// The threads of this process (its /proc/self/task entries).
inline std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A folder nested deeper than the 64 levels the git-root search climbs, so that no repository is
// found above it even on a machine that keeps one at "/" or around the temp folder.
inline std::string beyondAnyRepository(const testing_support::TempDir& dir) {
  std::string path = dir.path();
  for (int i = 0; i < 66; ++i) path += "/d";
  std::filesystem::create_directories(path);
  return path;
}

// A JSON string of the text, for scripts built in a test.
inline std::string jsonString(std::string_view text) {
  std::string out;
  support::appendJsonString(out, text);
  return out;
}

// A documentSymbol range of 0-based lines, as a JSON object.
inline std::string symbolRange(int start, int end) {
  return fmt::format(R"({{"start":{{"line":{},"character":0}},"end":{{"line":{},"character":1}}}})",
                     start, end);
}

// Polls pred every 10 ms for up to timeoutMs; on failure the test fails naming `what`.
inline bool waitUntil(std::string_view what, const std::function<bool()>& pred, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pred()) return true;
  ADD_FAILURE() << "waited " << timeoutMs << " ms for " << what;
  return false;
}

// The small C file the clangd tests outline and search: struct point with fields x and y
// (line 1), add (lines 3-5) and main (lines 7-10).
inline constexpr std::string_view kClangdPointSource =
    "struct point { int x; int y; };\n"
    "\n"
    "int add(int a, int b) {\n"
    "  return a + b;\n"
    "}\n"
    "\n"
    "int main(void) {\n"
    "  struct point p = {1, 2};\n"
    "  return add(p.x, p.y);\n"
    "}\n";

// Makes `repo` a real git repository (git init: clangd roots at it) with a "src" folder and a
// compile_flags.txt of "-std=c11". Call it under ASSERT_NO_FATAL_FAILURE.
inline void initClangdRepository(const std::string& repo) {
  std::filesystem::create_directories(repo + "/src");
  auto init = support::runProcess(std::vector<std::string>{"git", "init", "-q", repo}, {});
  ASSERT_THAT(init, testing_support::IsOk());
  ASSERT_EQ(init->exitCode, 0u);
  std::ofstream flags(repo + "/compile_flags.txt", std::ios::binary | std::ios::trunc);
  flags << "-std=c11\n";
  ASSERT_TRUE(flags.flush()) << "cannot write " << repo << "/compile_flags.txt";
}

class LspFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repo_ + "/.git");
    std::filesystem::create_directories(repo_ + "/src");
  }

  // Puts the scripted server on PATH as "kls" (and makes a fresh manager).
  testing_support::FakeLanguageServer& startFake(std::string_view script = "{}") {
    manager_.reset();
    fake_.reset();  // it puts PATH back as it found it
    fake_ = std::make_unique<testing_support::FakeLanguageServer>(kFakeServerProgram, script);
    manager_ = std::make_unique<LspManager>(LspManagerOptions{repo_});
    return *fake_;
  }

  LspClient* acquireKls(std::string_view root = {}) {
    return acquireLspClient(*manager_, serverRow("kls"), root.empty() ? repo_ : root);
  }

  testing_support::TempDir dir_;
  std::string repo_ = dir_.file("repo");
  std::unique_ptr<testing_support::FakeLanguageServer> fake_;
  std::unique_ptr<LspManager> manager_ = std::make_unique<LspManager>(LspManagerOptions{repo_});
};

}  // namespace engine::lsp::testing_lsp
