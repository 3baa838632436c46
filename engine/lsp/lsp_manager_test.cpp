#include "engine/lsp/lsp_manager.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/process_gone_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::lsp {
namespace {

using support::process_testing::processGone;
using testing_lsp::LspFixture;
using testing_lsp::serverRow;
using testing_lsp::threadCount;
using testing_support::FakeLanguageServer;
using testing_support::FakeServerLog;

constexpr std::string_view kShutdownBody = R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})";
constexpr std::string_view kExitBody = R"({"jsonrpc":"2.0","method":"exit"})";

using LspManagerTest = LspFixture;

TEST_F(LspManagerTest, HandsOutOneClientPerKey) {
  startFake();
  LspClient* first = acquireKls();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(acquireKls(), first);
  LspClient* other = acquireKls(repo_ + "/src");
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_EQ(manager_->clientCountForTesting(), 2u);
  EXPECT_EQ(lspClientKey(serverRow("kls"), "/r"), std::string("kls\0/r", 6));
}

TEST_F(LspManagerTest, TwoThreadsStartingOneKeyRegisterOneAndShutTheOtherDown) {
  // A slow initialize keeps both starts in flight at once.
  startFake(R"({"on": {"initialize": [{"delay_ms": 1000}]}})");
  std::latch ready(2);
  LspClient* got[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      got[i] = acquireKls();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(manager_->clientCountForTesting(), 1u);

  const std::vector<FakeServerLog> logs = fake_->logs();
  ASSERT_EQ(logs.size(), 2u);
  const FakeServerLog& winner = logs[0].pid == got[0]->pid() ? logs[0] : logs[1];
  const FakeServerLog& loser = logs[0].pid == got[0]->pid() ? logs[1] : logs[0];
  EXPECT_EQ(winner.pid, got[0]->pid());
  EXPECT_FALSE(FakeLanguageServer::received(winner, kShutdownBody));
  EXPECT_TRUE(FakeLanguageServer::received(loser, kShutdownBody));
  EXPECT_TRUE(FakeLanguageServer::received(loser, kExitBody));
  EXPECT_TRUE(processGone(static_cast<pid_t>(loser.pid)));
  EXPECT_TRUE(got[0]->running());
}

TEST_F(LspManagerTest, DestroyingTheManagerLeavesNoServerAndNoReader) {
  startFake();
  const std::size_t before = threadCount();
  LspClient* a = acquireKls();
  LspClient* b = acquireKls(repo_ + "/src");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const pid_t pids[] = {a->pid(), b->pid()};
  EXPECT_EQ(threadCount(), before + 2);  // one reader each
  manager_.reset();
  for (const pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
  EXPECT_EQ(threadCount(), before);
  // Each was asked to shut down before it was killed.
  for (const FakeServerLog& log : fake_->logs()) EXPECT_TRUE(FakeLanguageServer::received(log, kExitBody));
}

TEST_F(LspManagerTest, DestroyingTheManagerEndsAServerThatStoppedReading) {
  // The server floods the client with requests and never reads again: the reader's refusals
  // fill the server's input, the reader blocks writing them, and the server blocks writing.
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"workspace/configuration"})";
  const std::string frame = "Content-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
  startFake(R"({"on": {"initialized": [{"raw_repeat": {"text": )" + testing_lsp::jsonString(frame) +
            R"(, "count": 30000}}, {"delay_ms": 600000}]}})");
  const std::size_t before = threadCount();
  LspClient* client = acquireKls();
  ASSERT_NE(client, nullptr);
  const pid_t pid = client->pid();
  // Let the two pipes fill up (this waits for nothing in particular: it only lets the jam form).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  manager_.reset();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(threadCount(), before);  // the reader is gone too
}

TEST_F(LspManagerTest, AServerThatCannotStartOrInitialiseIsNotTriedAgain) {
  {
    // No "kls" anywhere on PATH.
    testing_support::TempDir empty;
    testing_support::ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_EQ(acquireKls(), nullptr);
  }
  EXPECT_TRUE(manager_->keyFailedForTesting(serverRow("kls"), repo_));
  // Installed later, it is still not started for that key while the manager lives.
  auto fake = std::make_unique<FakeLanguageServer>(testing_lsp::kFakeServerProgram, "{}");
  EXPECT_EQ(acquireKls(), nullptr);
  EXPECT_TRUE(fake->logs().empty());
  fake.reset();

  startFake(R"({"on": {"initialize": [{"exit": 1}]}})");
  EXPECT_EQ(acquireKls(), nullptr);
  EXPECT_TRUE(manager_->keyFailedForTesting(serverRow("kls"), repo_));
  EXPECT_EQ(manager_->clientCountForTesting(), 0u);
  const auto logs = fake_->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(processGone(static_cast<pid_t>(logs[0].pid)));
  EXPECT_EQ(acquireKls(), nullptr);
  EXPECT_EQ(fake_->logs().size(), 1u);
}

// The log line of the seventh key needs the logger configured for warn lines, which happens
// once per process: the scenario runs in a child of this test binary.
constexpr const char* kLimitChild = "LspManagerLimitChild.DISABLED_Run";

TEST(LspManagerLimitChild, DISABLED_Run) {
  if (support::testing_logs::loggerScenario() == nullptr) GTEST_SKIP();
  testing_support::TempDir dir;
  FakeLanguageServer fake(testing_lsp::kFakeServerProgram, "{}");
  LspManager manager;
  const LanguageServerRow& kls = serverRow("kls");
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(acquireLspClient(manager, kls, dir.file(fmt::format("r{}", i))), nullptr) << i;
  }
  EXPECT_EQ(acquireLspClient(manager, kls, dir.file("r6")), nullptr);
  // Not remembered as failed: it may start once a place is free.
  EXPECT_FALSE(manager.keyFailedForTesting(kls, dir.file("r6")));
  EXPECT_EQ(manager.clientCountForTesting(), 6u);
  EXPECT_EQ(fake.logs().size(), 6u);
}

TEST(LspManagerLimit, ASeventhKeyIsRefusedWithOneWarnLine) {
  const auto run = support::testing_logs::runLoggerScenario(kLimitChild, "limit", {"QUARNIKS_LOG=lsp:warn"});
  const std::string line = support::testing_logs::linePrefix(support::LogLevel::Warn, "lsp") +
                           "client limit reached (6), skipping spawn for kls\n";
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, line), 1) << run.err;
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, "client limit reached"), 1);
}

}  // namespace
}  // namespace engine::lsp
