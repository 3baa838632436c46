/*
 * Exercises the daemon client against a fake daemon, mostly through the runner: sessionTransport
 * builds a session, resolveKgTransport derives a run from it, ensureKgStoreReady does the
 * preflight and runKgCommand sends commands. setFaults bends the daemon's answers by verb or path,
 * and the argv log shows which commands arrived, so a test can tell a refused command from a sent
 * one. Faults of a command are set after the preflight, those of readiness before it. Log lines
 * are checked in a child process that runs the disabled test.
 */
#include "engine/kg/kg_daemon_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_daemon_test.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_store.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A normal run skips the disabled test; the log test at the end starts it by this name, so the two
// must match.
constexpr std::string_view kChild = "KgDaemonLogChild.DISABLED_Run";

// A file that cannot be opened gives an empty list, so calls also works before anything has been
// logged.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A session transport on the fake daemon.
std::unique_ptr<KgTransport> sessionTransport(const FakeDaemon& daemon, std::string_view key,
                                              std::uint64_t timeLimitMs = 10000) {
  auto session = std::make_unique<KgTransport>();
  session->kind = KgTransportKind::daemon;
  session->storeDaemonOwned = true;
  session->domain = "proj";
  // The three slashes make each transport built here also go through the trimming in
  // createKgDaemonClient. No session id is given, so the client draws a fresh one.
  auto client = createKgDaemonClient({.baseUrl = daemon.baseUrl() + "///",
                                      .apiKey = std::string(key),
                                      .expectedBuildId = kBuildId,
                                      .expectedSchemaDigest = kDigest,
                                      .sessionId = std::nullopt,
                                      .timeLimitMs = timeLimitMs});
  EXPECT_TRUE(client.has_value());
  session->daemonClient = std::move(*client);
  return session;
}

TEST(KgRandomId, PrefixDashAnd32LowercaseHexDigitsFreshEachTime) {
  auto a = makeRandomId("quarniks");
  auto b = makeRandomId("quarniks");
  ASSERT_TRUE(a && b);
  // MatchesRegex compares the whole string, so an id with a 33rd digit or an uppercase one fails
  // too.
  EXPECT_THAT(*a, MatchesRegex("quarniks-[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

TEST(KgDaemonClientCreate, SettingsRules) {
  struct Case {
    std::string baseUrl, buildId, digest;
    std::uint64_t timeLimit;
    std::optional<Error> error;
  };
  const std::string digest(64, 'd');
  // Neighbouring rows mark the borders. 3600000 passes, while 3600001 and 0 fail; an "@" passes in
  // the path and fails in the authority. The 71 letters "b" have the length of a proper build id,
  // 7 for "sha256:" and 64 digits, but not its prefix. An unclosed IPv6 host cannot be parsed,
  // hence InvalidUrl, while a scheme other than http or https counts as InvalidConfiguration.
  const Case cases[] = {
      {"http://127.0.0.1:9///", kBuildId, "", 1000, std::nullopt},
      {"https://kg.example.test/base", kBuildId, digest, 3600000, std::nullopt},
      {"http://127.0.0.1:9/a@b", kBuildId, "", 1000, std::nullopt},
      {"http://user@127.0.0.1:9", kBuildId, "", 1000, Error::InvalidConfiguration},
      {"http://user:pw@127.0.0.1:9/x", kBuildId, "", 1000, Error::InvalidConfiguration},
      {"http://127.0.0.1:9/?q=1", kBuildId, "", 1000, Error::InvalidConfiguration},
      {"ftp://127.0.0.1:9", kBuildId, "", 1000, Error::InvalidConfiguration},
      {"http://[::1", kBuildId, "", 1000, Error::InvalidUrl},
      {"http://127.0.0.1:9", "sha256:" + std::string(64, 'B'), "", 1000,
       Error::InvalidConfiguration},
      {"http://127.0.0.1:9", std::string(71, 'b'), "", 1000, Error::InvalidConfiguration},
      {"http://127.0.0.1:9", kBuildId, "abc", 1000, Error::InvalidConfiguration},
      {"http://127.0.0.1:9", kBuildId, "", 0, Error::InvalidConfiguration},
      {"http://127.0.0.1:9", kBuildId, "", 3600001, Error::InvalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseUrl + " " + c.buildId + " " + c.digest);
    auto client = createKgDaemonClient({.baseUrl = c.baseUrl,
                                        .apiKey = "k",
                                        .expectedBuildId = c.buildId,
                                        .expectedSchemaDigest = c.digest,
                                        .sessionId = std::nullopt,
                                        .timeLimitMs = c.timeLimit});
    if (c.error) {
      EXPECT_THAT(client, ErrorIs(*c.error));
    } else {
      ASSERT_TRUE(client.has_value());
      // The first row would give a double slash here if the base URL kept its own.
      EXPECT_FALSE((*client)->runUrl.ends_with("//api/run"));
      EXPECT_TRUE((*client)->runUrl.ends_with("/api/run"));
      EXPECT_THAT((*client)->sessionId, MatchesRegex("quarniks-session-[0-9a-f]{32}"));
    }
  }
}

class KgDaemonTest : public testing::Test {
 protected:
  KgDaemonTest() : logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()) {}
  std::vector<std::string> calls() { return readLines(dir_.file("argv.log")); }

  // The order of these members matters: the directory comes first because the other two use it,
  // and the variable that names the log is set before the daemon is made.
  TempDir dir_;
  ScopedEnv logEnv_;
  FakeDaemon daemon_{dir_};
};

TEST_F(KgDaemonTest, RunsShareTheSessionStateAndGetTheirOwnSessionIds) {
  auto session = sessionTransport(daemon_, kApiKey);
  auto a = resolveKgTransport(*session, dir_.path());
  auto b = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->kind, KgTransportKind::daemon);
  EXPECT_TRUE((*a)->storeDaemonOwned);
  // One count each for the session and its two runs. Runs with a state of their own would not
  // learn of each other's ambiguous writes.
  EXPECT_EQ(session->daemonClient->shared.use_count(), 3);
  EXPECT_NE((*a)->daemonClient->sessionId, (*b)->daemonClient->sessionId);
  EXPECT_NE((*a)->daemonClient->sessionId, session->daemonClient->sessionId);
}

TEST_F(KgDaemonTest, ReadyRunSendsCommandsAndGetsTheirOutput) {
  auto session = sessionTransport(daemon_, kApiKey);
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  ASSERT_TRUE((*run)->storeReady.load());
  // Commands name the store as their second word, "daemon-owned"; the log checked below shows them
  // arriving without it.
  const std::vector<std::string> add = {"add-node", "daemon-owned", "task", "t1"};
  auto added = runKgCommand(**run, add, false);
  ASSERT_TRUE(added.has_value()) << errorName(added.error());
  EXPECT_EQ(added->standardOutput, "node 1\n");
  const std::vector<std::string> get = {"get", "daemon-owned", "1"};
  auto got = runKgCommand(**run, get, true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->standardOutput, "1\ttask\tt1\n");
  // There is no node 9. The daemon does answer, so this is the command's own failure: the result
  // is Data, and the log shows the request once, because only transport errors lead to a second
  // try.
  const std::vector<std::string> missing = {"get", "daemon-owned", "9"};
  EXPECT_THAT(runKgCommand(**run, missing, true), ErrorIs(Error::Data));
  EXPECT_EQ((*run)->lastError(), "vexlin: error: NotFound");
  // The leading store-info was sent by ensureKgStoreReady.
  EXPECT_THAT(calls(), testing::ElementsAre(R"(["store-info"])", R"(["add-node","task","t1"])",
                                            R"(["get","1"])", R"(["get","9"])"));
}

TEST_F(KgDaemonTest, WrongRequestIdIsAPinMismatchAndLaterCommandsAreNotSent) {
  auto session = sessionTransport(daemon_, kApiKey);
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  ASSERT_TRUE((*run)->storeReady.load());
  // The second try of the read does not help, so IncompatibleDaemon reaches mapKgDaemonError,
  // which turns the run off.
  daemon_.setFaults(R"({"get":{"wrong_request_id":true}})");
  const std::vector<std::string> get = {"get", "daemon-owned", "1"};
  EXPECT_THAT(runKgCommand(**run, get, true), ErrorIs(Error::Degraded));
  EXPECT_EQ((*run)->unavailableReason, 0x100 + 5);
  EXPECT_EQ(kgUnavailableWord(KgUnavailableReason::pin_mismatch), "pin_mismatch");
  EXPECT_EQ((*run)->lastError(), "Vexlin daemon transport: IncompatibleDaemon");
  // Counted after the failure, since its own tries may be in the log. The next command must add
  // nothing, because the run is already off.
  const std::size_t sent = calls().size();
  EXPECT_THAT(runKgCommand(**run, get, true), ErrorIs(Error::Degraded));
  EXPECT_EQ(calls().size(), sent);
}

TEST_F(KgDaemonTest, RefusedApiKeyIsAuthFailed) {
  // createKgDaemonClient takes this key, as it only rejects an empty one or one with unfit
  // characters. The refusal comes from the daemon during the preflight.
  auto session = sessionTransport(daemon_, "wrong-key");
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  EXPECT_FALSE((*run)->storeReady.load());
  EXPECT_EQ((*run)->unavailableReason, 0x100 + 4);
  EXPECT_EQ((*run)->unavailableMessage,
            "Vexlin daemon preflight 失败: AuthenticationFailed；未打开本地 Store");
}

TEST_F(KgDaemonTest, FaultsOfARunReplyMapToTheRunnersErrors) {
  struct Case {
    std::string verb, fault;
    Error error;
    std::uint16_t reason;
    std::size_t requests;  // envelopes the daemon received for the command
  };
  // A failed read is sent twice and a write once. A 401 settles a write, which ends as Degraded,
  // while a 503 leaves its outcome unknown and gives AmbiguousCommit. RequestIdConflict has no
  // unavailable reason in mapKgDaemonError, so the read ends as DaemonUnavailable with reason 0.
  const Case cases[] = {
      {"get", R"({"status":401})", Error::Degraded, 0x104, 2},
      {"get", R"({"status":503})", Error::DaemonUnavailable, 0, 2},
      {"get", R"({"status":404})", Error::DaemonUnavailable, 0, 2},
      {"get", R"({"stderr":"vexlind: error: DaemonQueueFull"})", Error::Backpressure, 0, 2},
      {"get", R"({"stderr":"RequestIdConflict"})", Error::DaemonUnavailable, 0, 2},
      {"add-node", R"({"status":401})", Error::Degraded, 0x104, 1},
      {"add-node", R"({"status":503})", Error::AmbiguousCommit, 0, 1},
      {"add-node", R"({"stderr":"vexlind: error: DaemonQueueFull"})", Error::Backpressure, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.fault);
    // Each case needs a session of its own: the 503 on add-node records an ambiguous id, and with
    // the same shared state the next write would be refused unsent instead of ending as
    // Backpressure.
    auto session = sessionTransport(daemon_, kApiKey);
    auto run = resolveKgTransport(*session, dir_.path());
    ASSERT_TRUE(run);
    ensureKgStoreReady(**run);
    ASSERT_TRUE((*run)->storeReady.load());
    // The first row gives {"get":{"status":401}}.
    daemon_.setFaults("{\"" + c.verb + "\":" + c.fault + "}");
    // Taken after the preflight, so that its store-info is not counted.
    const std::size_t before = calls().size();
    const bool read = c.verb == "get";
    const std::vector<std::string> line = read ? std::vector<std::string>{"get", "daemon-owned", "1"}
                                               : std::vector<std::string>{"add-node", "daemon-owned",
                                                                          "task", "t"};
    EXPECT_THAT(runKgCommand(**run, line, read), ErrorIs(c.error));
    EXPECT_EQ((*run)->unavailableReason, c.reason);
    EXPECT_EQ(calls().size() - before, c.requests);
    daemon_.setFaults("{}");
  }
}

TEST_F(KgDaemonTest, ReadinessAnswersDecideThePreflight) {
  struct Case {
    std::string fault;
    bool ready;
    std::uint16_t reason;
    std::string message;
  };
  // A 404 and an empty body leave the defaults in place and pass. In a parsed object a missing
  // "ready" is false, so {"ok":true} ends like a degraded daemon, with 0x107. An array is valid
  // JSON but no object, hence InvalidResponse; it shares 0x103 with the 503, whereas a 401 has its
  // own 0x104.
  const Case cases[] = {
      {R"({"status":404})", true, 0, ""},
      {R"({"body":""})", true, 0, ""},
      {R"({"body":"{\"ready\":true,\"degraded\":true}"})", false, 0x107,
       "Vexlin daemon reports degraded or not ready"},
      {R"({"body":"{\"ok\":true}"})", false, 0x107, "Vexlin daemon reports degraded or not ready"},
      {R"({"body":"[]"})", false, 0x103, "Vexlin daemon readiness 失败: InvalidResponse"},
      {R"({"status":401})", false, 0x104, "Vexlin daemon readiness 失败: AuthenticationFailed"},
      {R"({"status":503})", false, 0x103, "Vexlin daemon readiness 失败: DaemonUnavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Must come before ensureKgStoreReady, which asks for readiness.
    daemon_.setFaults(R"({"/api/ready":)" + c.fault + "}");
    auto session = sessionTransport(daemon_, kApiKey);
    auto run = resolveKgTransport(*session, dir_.path());
    ASSERT_TRUE(run);
    ensureKgStoreReady(**run);
    EXPECT_EQ((*run)->storeReady.load(), c.ready);
    EXPECT_EQ((*run)->unavailableReason, c.reason);
    EXPECT_EQ((*run)->unavailableMessage, c.message);
  }
}

TEST(KgDaemonStore, AStoreOfAnotherFormatIsAContractMismatch) {
  // The scripted answer has a version line and nothing about the schema, which is why the message
  // reads "storage=2 schema=missing". The variable is set before the daemon is made.
  TempDir dir;
  ScopedEnv script("FAKE_VEXLIN_SCRIPT",
                   dir.write("script.json",
                             R"({"store-info":{"exit":0,"stdout":"storage_format_version=2\n"}})")
                       .c_str());
  FakeDaemon daemon(dir);
  auto session = sessionTransport(daemon, kApiKey);
  auto run = resolveKgTransport(*session, dir.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  EXPECT_FALSE((*run)->storeReady.load());
  EXPECT_EQ((*run)->unavailableReason, 0x106);
  EXPECT_EQ((*run)->unavailableMessage,
            "Vexlin daemon Store contract mismatch: storage=2 schema=missing");
}

// The daemon's error text is shown as the side tool's is: trimmed and cut to 200 bytes.
TEST(KgDaemonStore, AFailedStoreInfoShowsItsErrorTextTrimmedAndCut) {
  TempDir dir;
  // Three whitespace characters stand before these 300 letters. The trimming has to come before
  // the cut: the other way round, 197 letters would be left and not 200.
  const std::string longText(300, 'e');
  ScopedEnv script("FAKE_VEXLIN_SCRIPT",
                   dir.write("script.json", R"({"store-info":{"exit":3,"stderr":" \t\n)" + longText + R"(\r\n"}})")
                       .c_str());
  FakeDaemon daemon(dir);
  auto session = sessionTransport(daemon, kApiKey);
  auto run = resolveKgTransport(*session, dir.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  EXPECT_FALSE((*run)->storeReady.load());
  EXPECT_EQ((*run)->unavailableReason, 0x103);
  EXPECT_EQ((*run)->unavailableMessage, "Vexlin daemon store-info 失败: " + std::string(200, 'e'));
}

TEST_F(KgDaemonTest, AGenerationGoingBackIsAPinMismatch) {
  auto session = sessionTransport(daemon_, kApiKey);
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  // This write takes the store from generation 0 to 1, and the client remembers the 1 from its
  // reply. Only then is there a lower generation to fall back to.
  const std::vector<std::string> add = {"add-node", "daemon-owned", "task", "t1"};
  ASSERT_TRUE(runKgCommand(**run, add, false).has_value());
  daemon_.setFaults(R"({"get":{"lower_generation":true}})");
  const std::vector<std::string> get = {"get", "daemon-owned", "1"};
  EXPECT_THAT(runKgCommand(**run, get, true), ErrorIs(Error::Degraded));
  EXPECT_EQ((*run)->unavailableReason, 0x100 + 5);
}

TEST_F(KgDaemonTest, AddNodePastTheDeadlineBlocksLaterWritesOfTheSession) {
  auto session = sessionTransport(daemon_, kApiKey, 400);
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  ASSERT_TRUE((*run)->storeReady.load());
  // With 400 ms against a delay of 3000 ms the watchdog cuts the exchange. RequestTimedOut does
  // not settle a write, so its id is recorded and the result is AmbiguousCommit.
  daemon_.setFaults(R"({"add-node":{"delay_ms":3000}})");
  const std::vector<std::string> add = {"add-node", "daemon-owned", "task", "t1"};
  EXPECT_THAT(runKgCommand(**run, add, false), ErrorIs(Error::AmbiguousCommit));
  const std::string recorded = (*run)->lastError();
  EXPECT_THAT(recorded,
              MatchesRegex("Vexlin daemon transport: AmbiguousCommit request_id=quarniks-[0-9a-f]{32}"));
  daemon_.setFaults("{}");
  // Another run of the session: its write is refused before anything is sent.
  auto other = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(other);
  ensureKgStoreReady(**other);
  ASSERT_TRUE((*other)->storeReady.load());
  // Taken after the other run's preflight, which sends a store-info itself.
  const std::size_t sent = calls().size();
  const std::vector<std::string> ensure = {"ensure-node", "daemon-owned", "project", "p"};
  EXPECT_THAT(runKgCommand(**other, ensure, false), ErrorIs(Error::AmbiguousCommit));
  EXPECT_EQ(calls().size(), sent);
  // The refused write drew a fresh id of its own, yet the message names the recorded one, so both
  // runs show the same text.
  EXPECT_EQ((*other)->lastError(), recorded);
  // Reads still run.
  const std::vector<std::string> list = {"list-recent", "daemon-owned", "--kind", "project"};
  // kgDaemonRequest looks at the recorded id only for mutating requests.
  EXPECT_TRUE(runKgCommand(**other, list, true).has_value());
}

TEST_F(KgDaemonTest, ACommittedWriteWithAFailureIsAmbiguous) {
  auto session = sessionTransport(daemon_, kApiKey);
  auto run = resolveKgTransport(*session, dir_.path());
  ASSERT_TRUE(run);
  ensureKgStoreReady(**run);
  // The time limit is the default 10000 ms here, so the result is meant to come from the reply's
  // commit state and exit code and not from a cut.
  daemon_.setFaults(R"({"add-node":{"ambiguous":true}})");
  const std::vector<std::string> add = {"add-node", "daemon-owned", "task", "t1"};
  EXPECT_THAT(runKgCommand(**run, add, false), ErrorIs(Error::AmbiguousCommit));
}

// ---- The ready line, in a child process ----

TEST(KgDaemonLogChild, DISABLED_Run) {
  // Stops at once when the test runs without a logger scenario, for example with all disabled
  // tests switched on.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  TempDir dir;
  FakeDaemon daemon(dir);
  auto session = sessionTransport(daemon, kApiKey);
  const std::vector<std::string> add = {"add-node", "daemon-owned", "task", "t1"};
  auto first = resolveKgTransport(*session, dir.path());
  ASSERT_TRUE(first);
  ensureKgStoreReady(**first);
  ASSERT_TRUE(runKgCommand(**first, add, false).has_value());
  // Resolved after the write, so its ready line shows generation 1, where the first run's showed
  // 0. The parent test looks for both lines.
  auto second = resolveKgTransport(*session, dir.path());
  ASSERT_TRUE(second);
  ensureKgStoreReady(**second);
  daemon.setFaults(R"({"get":{"stderr":"vexlind: error: Busy\n"}})");
  const std::vector<std::string> get = {"get", "daemon-owned", "1"};
  EXPECT_THAT(runKgCommand(**second, get, true), ErrorIs(Error::Transient));
  // lastError holds the text without its line break, while the reply of runKgCommandOnce below
  // keeps it.
  EXPECT_EQ((*second)->lastError(), "vexlind: error: Busy");
  // Hands back the failed reply as a value with exit code 1, where runKgCommand turned the same
  // answer into Transient.
  auto once = runKgCommandOnce(**second, get);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(once->exitCode, 1);
  EXPECT_EQ(once->standardError, "vexlind: error: Busy\n");
}

TEST(KgDaemonLog, ReadyLineNamesTheDomainAndTheStoreGeneration) {
  using support::LogLevel;
  // The info level is needed for the ready lines; the checks below search what the child wrote to
  // its standard error.
  const auto run =
      support::testing_logs::runLoggerScenario(kChild, "ready", {"QUARNIKS_LOG=kg:info"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string prefix = support::testing_logs::linePrefix(LogLevel::Info, "kg");
  EXPECT_THAT(run.err, HasSubstr(prefix +
                                 "ready transport=authenticated-web store=daemon-owned "
                                 "domain=proj generation=0\n"));
  EXPECT_THAT(run.err, HasSubstr(prefix +
                                 "ready transport=authenticated-web store=daemon-owned "
                                 "domain=proj generation=1\n"));
  const std::string warn = support::testing_logs::linePrefix(LogLevel::Warn, "kg");
  EXPECT_THAT(run.err, HasSubstr(warn + "vexlind get exit=1 err=Busy\n"));
  // The child sends the failing get through both runKgCommand and runKgCommandOnce. A second
  // warning would mean that both of them log it.
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, "vexlind get"), 1);
}

}  // namespace
}  // namespace engine::tools
