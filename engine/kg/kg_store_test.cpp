/*
 * Runs ensureKgStoreReady against a fake side tool and judges it by three things: the transport's
 * recorded state, the command lines the tool logged, and the files left next to the store. The
 * fixture points the tool at a script file and a log file through the environment. A test writes a
 * store and perhaps a script, calls ensureKgStoreReady, then reads the log and the directory.
 * Format checks run the tool too, so their place among the calls matters wherever the log is
 * compared or counted. The race test at the end starts this test program twice as child processes
 * on one store.
 */
#include "engine/kg/kg_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_runner.h"
#include "engine/support/child_process.h"
#include "engine/support/file_io.h"
#include "engine/support/program_location.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A file that cannot be opened gives no lines, so a log that was never written reads as "no
// calls".
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string storeJson(std::string_view format, std::string_view schema = "3") {
  return "{\"format\":\"" + std::string(format) + "\",\"schema\":\"" + std::string(schema) +
         "\",\"next\":1,\"nodes\":[],\"edges\":[]}";
}

// A command-line run transport on the fake side tool with its store at <root>/kg/store.kg.
class KgStoreTest : public testing::Test {
 protected:
  // Neither script.json nor the state directory exists yet. A test that calls no script() runs the
  // fake tool with its default behaviour, and one that calls no writeStore() starts from an empty
  // state root.
  KgStoreTest()
      : scriptEnv_("FAKE_VEXLIN_SCRIPT", dir_.file("script.json").c_str()),
        logEnv_("FAKE_VEXLIN_ARGV_LOG", dir_.file("argv.log").c_str()),
        store_(dir_.path() + "/state/kg/store.kg") {
    transport_.kind = KgTransportKind::exclusive_cli;
    transport_.storePath = store_;
    transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
    transport_.domain = "proj";
  }

  void script(std::string_view json) { dir_.write("script.json", json); }
  // Creates only state/kg, so the path must lie directly in it. The ASSERT ends this helper alone,
  // not the test that called it.
  void writeStore(const std::string& path, std::string_view json) {
    ASSERT_EQ(support::mkdirParents(dir_.path() + "/state/kg").has_value(), true);
    std::ofstream(path) << json;
  }
  std::vector<std::string> calls() { return readLines(dir_.file("argv.log")); }
  // The side tool's logged arguments for a command line, in the child's form.
  std::string call(std::initializer_list<std::string_view> args) {
    const std::vector<std::string> words(args.begin(), args.end());
    std::string line = "[";
    // The line holds only "[" before the first word, so its size tells whether a comma is due:
    // child arguments init and S give ["init","S"]. Nothing is escaped, so the words must not
    // contain quotes or backslashes.
    for (const std::string& a : kgChildArguments(words)) line += (line.size() > 1 ? ",\"" : "\"") + a + "\"";
    return line + "]";
  }
  // Runs "store-info" through the same tool and so adds a line to the log. Take calls() first when
  // the exact list counts.
  KgStoreFormat format(const std::string& path) { return classifyStoreFormat(transport_, path); }
  std::vector<std::string> quarantined() {
    std::vector<std::string> names;
    DIR* d = ::opendir((dir_.path() + "/state/kg").c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with("store.kg.quarantined.")) names.push_back(name);
    }
    ::closedir(d);
    return names;
  }
  bool exists(const std::string& path) { return support::pathExists(path.c_str()); }

  // Must stay the first member: the constructor builds the script, log and store paths from it,
  // and members are initialised in declaration order. It is also destroyed last, after both
  // environment settings.
  TempDir dir_;
  ScopedEnv scriptEnv_;
  ScopedEnv logEnv_;
  std::string store_;
  KgTransport transport_;
};

TEST_F(KgStoreTest, EmptyStateRootGetsAFreshStoreAndIsReady) {
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
  EXPECT_EQ(transport_.unavailableReason, 0);
  // The order is part of the check: the store is created, then its contract is read, then the deep
  // probe runs. No other command may appear between them.
  EXPECT_THAT(calls(), ElementsAre(call({"init", store_}), call({"store-info", store_}),
                                   call({"list-recent", store_, "--kind", "project", "--limit",
                                         "200"})));
  EXPECT_EQ(format(store_), KgStoreFormat::current);
  // Ready stays ready: nothing runs again.
  ensureKgStoreReady(transport_);
  EXPECT_EQ(calls().size(), 4u);  // the format check above was the fourth
}

TEST_F(KgStoreTest, LegacyStoreIsMigratedAndItsBackupKept) {
  writeStore(store_, storeJson("legacy", "1"));
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
  EXPECT_EQ(format(store_), KgStoreFormat::current);
  EXPECT_EQ(format(store_ + ".legacy.bak"), KgStoreFormat::legacy);
  // The migration reads from the backup name and writes to the store name, so the legacy file has
  // been renamed aside before the tool starts.
  EXPECT_THAT(calls(), testing::Contains(call({"migrate-store-v2", store_ + ".legacy.bak", store_,
                                               "--task-status-v1", "--verify"})));
}

TEST_F(KgStoreTest, LegacyStoreWithAnEarlierBackupIsLeftAlone) {
  writeStore(store_, storeJson("legacy"));
  writeStore(store_ + ".legacy.bak", storeJson("legacy"));
  ensureKgStoreReady(transport_);
  EXPECT_FALSE(transport_.storeReady);
  EXPECT_EQ(transport_.unavailableReason, 0x109);
  EXPECT_THAT(transport_.unavailableMessage, HasSubstr("store legacy→v2 自动 migrate 失败(bin="));
  EXPECT_EQ(format(store_), KgStoreFormat::legacy);
}

TEST_F(KgStoreTest, DataClassProbeFailureQuarantinesAndNeverReplacesAnEarlierQuarantine) {
  writeStore(store_, storeJson("3"));
  // The script overrides only "list-recent"; "init" and "store-info" keep working. The probe goes
  // on failing for the fresh store as well, yet the transport ends ready, so readiness after a
  // quarantine does not depend on a passing probe.
  script(R"({"list-recent":{"exit":1,"stderr":"vexlin: error: InvalidRecord\n"}})");
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
  ASSERT_EQ(quarantined().size(), 1u);
  EXPECT_EQ(format(store_), KgStoreFormat::current);  // the fresh store from "init"
  EXPECT_THAT(calls(), testing::Contains(call({"init", store_})));
  // A second quarantine, possibly in the same second, keeps the first.
  transport_.storeReady = false;
  // With storeReady cleared the call does not return early. The scripted probe failure then
  // condemns the fresh store too, which gives the second quarantine.
  ensureKgStoreReady(transport_);
  EXPECT_EQ(quarantined().size(), 2u);
}

TEST_F(KgStoreTest, QuarantineTakesTheNextFreeNameOfItsSecond) {
  writeStore(store_, storeJson("3"));
  script(R"({"list-recent":{"exit":1,"stderr":"vexlin: error: InvalidRecord\n"}})");
  // Earlier quarantines hold the names of this second and the next ones.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<std::string> earlier;
  // Three consecutive seconds are taken, so the plain name still clashes if the clock moves on by
  // up to two seconds before the quarantine is made.
  for (long long s = now; s < now + 3; ++s) {
    earlier.push_back(store_ + ".quarantined." + std::to_string(s));
    writeStore(earlier.back(), "earlier");
  }
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
  // Three earlier files plus the new one. An overwritten earlier file would leave the count at 3
  // and also fail the text comparison below.
  EXPECT_EQ(quarantined().size(), 4u);
  for (const std::string& path : earlier) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier") << path;
  }
}

TEST_F(KgStoreTest, TransientProbeFailureKeepsTheStore) {
  writeStore(store_, storeJson("3"));
  // Busy is not a data-class error, so the failed probe neither moves the store nor keeps the
  // transport from becoming ready.
  script(R"({"list-recent":{"exit":1,"stderr":"vexlin: error: Busy\n"}})");
  ensureKgStoreReady(transport_);
  EXPECT_TRUE(transport_.storeReady);
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(KgStoreTest, ContractMismatchesRecordReasonSix) {
  struct Case {
    std::string_view stdoutText, message;
  };
  // The versions are compared as text: "03" is refused although it equals 3 as a number. An absent
  // line is reported as "missing". In the last case the CR is trimmed, so the format passes and
  // the schema check is the one that fails.
  const Case cases[] = {
      {"storage_format_version=03\nschema_version=3\n", "store 格式版本不符:期望 3 实际 03(bin="},
      {"schema_version=3\n", "store 格式版本不符:期望 3 实际 missing(bin="},
      {"storage_format_version=3\r\nschema_version=legacy\n",
       "store schema 版本不符:期望 3 实际 legacy(store="},
  };
  writeStore(store_, storeJson("3"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdoutText);
    std::string escaped;
    // JSON strings may not hold raw line breaks, so LF and CR are written as escapes. The case
    // texts contain no quotes or backslashes, which this loop would copy unchanged.
    for (char ch : c.stdoutText)
      escaped += ch == '\n' ? std::string("\\n") : ch == '\r' ? std::string("\\r") : std::string(1, ch);
    script(R"({"store-info":{"exit":0,"stdout":")" + escaped + "\"}}");
    ensureKgStoreReady(transport_);
    EXPECT_FALSE(transport_.storeReady);
    EXPECT_EQ(transport_.unavailableReason, 0x106);
    EXPECT_THAT(transport_.unavailableMessage, HasSubstr(c.message));
  }
}

TEST_F(KgStoreTest, StoreInfoPassesWithTrimmedValues) {
  writeStore(store_, storeJson("3"));
  script(R"({"store-info":{"exit":0,"stdout":"storage_format_version=3\r\nschema_version=  3 \n"}})");
  ensureKgStoreReady(transport_);
  EXPECT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
}

TEST_F(KgStoreTest, InterruptedMigrationIsRecoveredFromTheBackup) {
  // A backup without a store is the state left when a migration stops after the rename but before
  // the new store is written.
  writeStore(store_ + ".legacy.bak", storeJson("legacy"));
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady) << transport_.unavailableMessage;
  EXPECT_EQ(format(store_), KgStoreFormat::current);
  EXPECT_TRUE(exists(store_ + ".legacy.bak"));
}

TEST_F(KgStoreTest, FailedRecoveryRestoresTheStoreAndIsNotRetriedAutomatically) {
  writeStore(store_ + ".legacy.bak", storeJson("legacy"));
  // When the repeated migration fails, the backup is renamed back to the store name. The checks
  // below therefore expect a legacy store and no backup.
  script(R"({"migrate-store-v2":{"exit":1,"stderr":"vexlin: error: Broken\n"}})");
  ensureKgStoreReady(transport_);
  EXPECT_FALSE(transport_.storeReady);
  EXPECT_THAT(transport_.unavailableMessage,
              HasSubstr("automatic retry disabled for this session(bin="));
  EXPECT_EQ(format(store_), KgStoreFormat::legacy);
  EXPECT_FALSE(exists(store_ + ".legacy.bak"));
  // Taken after the first attempt and the format check, so the loop below looks only at calls made
  // by the second attempt. That attempt may still run other commands, but not the migration.
  const std::size_t before = calls().size();
  ensureKgStoreReady(transport_);  // S legacy, no backup: migration would run again
  EXPECT_FALSE(transport_.storeReady);
  EXPECT_THAT(transport_.unavailableMessage, HasSubstr("store legacy→v2 自动 migrate 失败(bin="));
  for (std::size_t i = before; i < calls().size(); ++i)
    EXPECT_THAT(calls()[i], testing::Not(HasSubstr("migrate-store-v2")));
  EXPECT_EQ(format(store_), KgStoreFormat::legacy);
}

TEST_F(KgStoreTest, MissingExecutableAndForeignStoreAreRecorded) {
  // Two refusals that come before any side effect: no executable gives 0x108, a store owned by a
  // daemon gives 0x109. The empty log and the absent state directory show that neither ran the
  // tool or created anything.
  transport_.executablePath.reset();
  ensureKgStoreReady(transport_);
  EXPECT_EQ(transport_.unavailableReason, 0x108);
  transport_.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  transport_.storeDaemonOwned = true;
  ensureKgStoreReady(transport_);
  EXPECT_EQ(transport_.unavailableReason, 0x109);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(exists(dir_.path() + "/state"));
}

TEST_F(KgStoreTest, UnconfiguredRecordsItsOwnReason) {
  transport_.kind = KgTransportKind::unconfigured;
  // The configured reason reappears in the low byte of the recorded one: 1 becomes 0x101.
  transport_.unconfiguredReason = 1;
  ensureKgStoreReady(transport_);
  EXPECT_EQ(transport_.unavailableReason, 0x101);
  EXPECT_EQ(transport_.unavailableMessage, "Quarniks 本地 Vexlin daemon 未配置或配置不可用");
}

TEST(StoreInfoValue, FirstMatchingLineTrimmed) {
  struct Case {
    std::string_view output, key;
    std::optional<std::string_view> want;
  };
  // "b=" is 2 bytes, not longer than the key plus one, so it is passed over and the next line's 3
  // is found. "b=   " is longer and yields an empty value, not none. "ab=1" does not match because
  // the key must begin the line, and case counts.
  const Case cases[] = {
      {"a=1\nb=2\n", "b", "2"},
      {"ab=1\nb= 2 \r\n", "b", "2"},
      {"b=\nb=3\n", "b", "3"},
      {"b=   \n", "b", ""},
      {"B=1\n", "b", std::nullopt},
      {"", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(storeInfoValue(c.output, c.key), c.want);
  }
}


// ---- Two processes repairing one store ----

TEST(KgStoreRaceChild, DISABLED_Run) {
  // Body of each child in the race test below. The DISABLED_ prefix keeps it out of ordinary runs,
  // where KG_TEST_STORE is not set; the parent selects it by filter.
  const char* store = std::getenv("KG_TEST_STORE");
  ASSERT_NE(store, nullptr);
  KgTransport transport;
  transport.kind = KgTransportKind::exclusive_cli;
  transport.storePath = store;
  transport.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  ensureKgStoreReady(transport);
  ASSERT_TRUE(transport.storeReady) << transport.unavailableMessage;
}

TEST(KgStoreRace, TwoProcessesQuarantineOnce) {
  TempDir dir;
  ASSERT_TRUE(support::mkdirParents(dir.path() + "/kg").has_value());
  const std::string store = dir.path() + "/kg/store.kg";
  // The damage is in the store file and not in the script, so the fresh store that replaces it
  // passes the probe. A scripted failure would let the second process quarantine the fresh store
  // as well.
  std::ofstream(store) << R"({"format":"3","schema":"3","next":1,"nodes":[],"edges":[],"corrupt":true})";
  // A slow probe, so that both processes find the broken store before either moves it.
  const std::string script =
      dir.write("script.json", R"({"list-recent":{"delay_ms":400}})");
  const std::optional<std::string> self = support::executablePath();
  ASSERT_TRUE(self.has_value());
  ScopedEnv scriptEnv("FAKE_VEXLIN_SCRIPT", script.c_str());
  ScopedEnv storeEnv("KG_TEST_STORE", store.c_str());
  ScopedEnv noLog("FAKE_VEXLIN_ARGV_LOG", nullptr);
  std::vector<std::string> child = {*self, "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=KgStoreRaceChild.DISABLED_Run"};
  // Both slots start as errors, so a result that was never written fails the check below. Each
  // thread writes only its own slot and all are joined before reading, so no lock is needed.
  std::array<std::expected<support::SpawnResult, Error>, 2> results = {
      std::unexpected(Error::Aborted), std::unexpected(Error::Aborted)};
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        support::SpawnOptions options;
        options.captureStderr = true;
        results[i] = support::runProcess(child, options);
      });
    for (std::thread& t : threads) t.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(r->exitCode, 0u) << r->standardOutput << r->standardError;
  }
  int quarantines = 0;
  DIR* d = ::opendir((dir.path() + "/kg").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with("store.kg.quarantined.")) ++quarantines;
  ::closedir(d);
  // Both children end ready, but the one that gets the lock second must notice that the store has
  // already been replaced. Without the repeated test under the lock it would move the fresh store
  // aside and the count would be 2.
  EXPECT_EQ(quarantines, 1);
}

}  // namespace
}  // namespace engine::tools
