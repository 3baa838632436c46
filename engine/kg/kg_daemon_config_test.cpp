/*
 * Exercises the settings reader, the value rules and the transport loader, using real files, links
 * and FIFOs in a temporary directory. The fixture clears the variables and the remembered API key,
 * so each test starts in file mode and sets just what it needs. The reader tests check which Error
 * comes back, the value rules run from a table without the fixture, and the last two tests follow
 * settings through to a transport's kind, reason and client.
 */
#include "engine/kg/kg_daemon_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/support/file_io.h"
#include "engine/support/process_protection.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kBuild = "sha256:" + std::string(64, 'a');
// Built from kBuild, which must stay defined above it: globals in one source file are initialized
// in order. The empty digest and the null store cover the two loosest member values.
const std::string kValid = R"({"url":"http://127.0.0.1:7070","api_key":"k-1","expected_build_id":")" +
                           kBuild + R"(","expected_schema_digest":"","store":null})";

// Every variable the reader looks at starts unset.
class KgDaemonConfigTest : public testing::Test {
 protected:
  // Unsetting the variables is not enough. A key remembered from an earlier test would still be
  // returned and put the reader in environment mode, so it is forgotten too. The kg directory is
  // made here because symlink and mkfifo do not create parents.
  KgDaemonConfigTest() {
    for (const char* name : {"QUARNIKS_KG_URL", "QUARNIKS_KG_API_KEY", "QUARNIKS_KG_EXPECTED_BUILD_ID",
                             "QUARNIKS_KG_EXPECTED_SCHEMA_DIGEST", "QUARNIKS_KG_CONFIG"})
      unset_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    support::forgetKgApiKeyForTesting();
    EXPECT_TRUE(support::mkdirParents(dir_.path() + "/kg").has_value());
  }
  ~KgDaemonConfigTest() override { support::forgetKgApiKeyForTesting(); }
  std::string config() { return dir_.path() + "/kg/daemon.json"; }
  void writeConfig(std::string_view text) { dir_.write("kg/daemon.json", text); }
  auto read() { return readKgDaemonSettings(dir_.path()); }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
};

// Absence is a success holding an empty optional, so both levels are checked.
TEST_F(KgDaemonConfigTest, NoFileMeansNoDaemon) {
  auto got = read();
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());
}

TEST_F(KgDaemonConfigTest, ValidFileGivesItsSettings) {
  writeConfig(kValid);
  auto got = read();
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->url, "http://127.0.0.1:7070");
  EXPECT_EQ((*got)->apiKey, "k-1");
  EXPECT_EQ((*got)->expectedBuildId, kBuild);
}

TEST_F(KgDaemonConfigTest, ALinkInPlaceOfTheFileIsUnsafe) {
  // The target holds valid settings, so the link alone can cause the refusal.
  const std::string target = dir_.write("elsewhere.json", kValid);
  ASSERT_EQ(::symlink(target.c_str(), config().c_str()), 0);
  EXPECT_THAT(read(), ErrorIs(Error::ConfigUnsafe));
  EXPECT_EQ(kgUnconfiguredReasonFor(Error::ConfigUnsafe), 1);
}

TEST_F(KgDaemonConfigTest, ASecondHardLinkIsUnsafe) {
  writeConfig(kValid);
  // The second name raises st_nlink to 2, although the path read is still a regular file with
  // valid content.
  ASSERT_EQ(::link(config().c_str(), dir_.file("copy.json").c_str()), 0);
  EXPECT_THAT(read(), ErrorIs(Error::ConfigUnsafe));
}

TEST_F(KgDaemonConfigTest, OversizeOrNotARegularFileIsUnsafe) {
  // One byte over the limit, 65537 in all. Blanks are not valid JSON either, so ConfigUnsafe
  // rather than ConfigInvalid shows that the size is checked before parsing.
  writeConfig(std::string(kMaxDaemonConfigBytes + 1, ' '));
  EXPECT_THAT(read(), ErrorIs(Error::ConfigUnsafe));
  ASSERT_EQ(::unlink(config().c_str()), 0);
  // Nothing writes to this FIFO, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  EXPECT_THAT(read(), ErrorIs(Error::ConfigUnsafe));
}

TEST_F(KgDaemonConfigTest, BadContentIsInvalid) {
  // Completes the first four cases with a good build id, leaving one fault in each: an unknown
  // member, a repeated one, a number as key, an empty url. The other cases have a null or missing
  // build id, text after the object, and an array at the top.
  const std::string tail = R"(,"expected_build_id":")" + kBuild + "\"}";
  const std::string cases[] = {
      R"({"url":"http://127.0.0.1:1","api_key":"k","extra":1)" + tail,
      R"({"url":"http://127.0.0.1:1","url":"http://127.0.0.1:2","api_key":"k")" + tail,
      R"({"url":"http://127.0.0.1:1","api_key":5)" + tail,
      R"({"url":"","api_key":"k")" + tail,
      R"({"url":"http://127.0.0.1:1","api_key":"k","expected_build_id":null})",
      R"({"url":"http://127.0.0.1:1","api_key":"k"})",
      kValid + "x",
      "[]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    writeConfig(text);
    EXPECT_THAT(read(), ErrorIs(Error::ConfigInvalid));
  }
  EXPECT_EQ(kgUnconfiguredReasonFor(Error::ConfigInvalid), 2);
}

TEST_F(KgDaemonConfigTest, EnvironmentModeIgnoresTheFile) {
  // Parsing this text would give ConfigInvalid, so success shows the file was not consulted.
  writeConfig("not json");
  ScopedEnv url("QUARNIKS_KG_URL", "http://127.0.0.1:9");
  ScopedEnv key("QUARNIKS_KG_API_KEY", "env-key");
  ScopedEnv build("QUARNIKS_KG_EXPECTED_BUILD_ID", kBuild.c_str());
  auto got = read();
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->apiKey, "env-key");
}

TEST_F(KgDaemonConfigTest, TheKeyLeavesTheEnvironmentOnceRead) {
  ScopedEnv url("QUARNIKS_KG_URL", "http://127.0.0.1:9");
  ScopedEnv key("QUARNIKS_KG_API_KEY", "env-key-0123");
  ScopedEnv build("QUARNIKS_KG_EXPECTED_BUILD_ID", kBuild.c_str());
  // Fetched before the read, because afterwards getenv no longer finds the variable. The pointer
  // still leads to the old bytes.
  const char* value = ::getenv("QUARNIKS_KG_API_KEY");
  ASSERT_NE(value, nullptr);
  auto got = read();
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->apiKey, "env-key-0123");
  // Gone from the environment, and its bytes overwritten where they stood.
  EXPECT_EQ(::getenv("QUARNIKS_KG_API_KEY"), nullptr);
  // 12 is the length of "env-key-0123"; the view is given a length because the bytes are now
  // zeros.
  EXPECT_EQ(std::string_view(value, 12), std::string(12, '\0'));
  // The kept copy answers every later read.
  auto again = read();
  ASSERT_THAT(again, IsOk());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->apiKey, "env-key-0123");
}

TEST_F(KgDaemonConfigTest, IncompleteEnvironmentAndANamedMissingFile) {
  {
    // A variable that is set but empty still selects environment mode, which then lacks a key and
    // a build id. The block ends this override before the named file is tried; otherwise the
    // second read would stop at the same error.
    ScopedEnv url("QUARNIKS_KG_URL", "");
    EXPECT_THAT(read(), ErrorIs(Error::InvalidRemoteConfiguration));
  }
  ScopedEnv named("QUARNIKS_KG_CONFIG", dir_.file("absent.json").c_str());
  EXPECT_THAT(read(), ErrorIs(Error::FileNotFound));
  EXPECT_EQ(kgUnconfiguredReasonFor(Error::FileNotFound), 2);
}

// Each refused row breaks one rule and keeps the other fields valid, so the expected Error belongs
// to that rule.
TEST(CheckKgDaemonSettings, ValueRules) {
  struct Case {
    std::string url, key, build, digest;
    std::optional<Error> want;  // none: accepted
  };
  const std::string d64(64, 'b');
  const Case cases[] = {
      {"http://127.0.0.1:7070/", "k", kBuild, "", std::nullopt},
      {"http://localhost:7070", "k", kBuild, d64, std::nullopt},
      {"http://[::1]:7070", "k", kBuild, "", std::nullopt},
      {"https://kg.example.test", "k", kBuild, "", std::nullopt},
      // The key would cross the network in the clear.
      {"http://kg.example.test:7070", "k", kBuild, "", Error::InvalidConfiguration},
      {"http://10.0.0.5:7070", "k", kBuild, "", Error::InvalidConfiguration},
      {"ftp://127.0.0.1", "k", kBuild, "", Error::InvalidUrl},
      {"http://user@127.0.0.1", "k", kBuild, "", Error::InvalidUrl},
      {"http://127.0.0.1/?q=1", "k", kBuild, "", Error::InvalidUrl},
      {"http://127.0.0.1/#f", "k", kBuild, "", Error::InvalidUrl},
      {"http://127.0.0.1/ x", "k", kBuild, "", Error::InvalidUrl},
      {"http://", "k", kBuild, "", Error::InvalidUrl},
      {"http://127.0.0.1", "", kBuild, "", Error::InvalidConfiguration},
      {"http://127.0.0.1", "k y", kBuild, "", Error::InvalidConfiguration},
      {"http://127.0.0.1", "k", "sha256:" + std::string(64, 'A'), "", Error::InvalidConfiguration},
      {"http://127.0.0.1", "k", kBuild, "abc", Error::InvalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.key);
    auto got = checkKgDaemonSettings({c.url, c.key, c.build, c.digest});
    if (c.want) {
      EXPECT_THAT(got, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(got, IsOk());
    }
  }
  // Two slashes show that the whole trailing run is removed. value_or turns a failure into "",
  // which cannot match.
  EXPECT_EQ(checkKgDaemonSettings({"http://127.0.0.1:7070//", "k", kBuild, ""}).value_or(""),
            "http://127.0.0.1:7070");
}


TEST_F(KgDaemonConfigTest, LoadingRebuildsOnlyATransportThatMayReload) {
  // Well formed for the reader, so the refusal comes from the loopback rule in
  // checkKgDaemonSettings: InvalidConfiguration, hence reason 2.
  const std::string remote = R"({"url":"http://10.0.0.8:7070","api_key":"k-1","expected_build_id":")" +
                             kBuild + R"("})";
  const struct {
    const char* name;
    std::optional<std::string> file;
    KgTransportKind kind;
    std::uint8_t reason;
  } cases[] = {
      {"valid", kValid, KgTransportKind::daemon, 0},
      {"none", std::nullopt, KgTransportKind::unconfigured, 0},
      {"plain http to another host", remote, KgTransportKind::exclusive_cli, 2},
      {"unknown member", R"({"url":"http://127.0.0.1:1","timeout_ms":5})", KgTransportKind::exclusive_cli, 2},
  };
  // The file of the previous case is unlinked first, otherwise "none" would find the settings
  // written for "valid".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config().c_str());
    if (c.file) writeConfig(*c.file);
    KgTransport transport;
    // A starting kind that the loader does not assign, so a transport left alone can be told from
    // one set to unconfigured.
    transport.kind = KgTransportKind::exclusive_cli;
    transport.storePath = "";
    loadKgDaemonConfig(transport);  // no reload context: nothing changes
    EXPECT_EQ(transport.kind, KgTransportKind::exclusive_cli);
    transport.daemonReloadContext = KgDaemonReloadContext{dir_.path()};
    loadKgDaemonConfig(transport);
    EXPECT_EQ(transport.kind, c.kind);
    EXPECT_EQ(transport.unconfiguredReason, c.reason);
    EXPECT_EQ(transport.daemonClient != nullptr, c.kind == KgTransportKind::daemon);
    if (c.kind == KgTransportKind::daemon) {
      // The client appends "/api/run" to the base url, which is why the value rules strip its
      // trailing slash.
      EXPECT_EQ(transport.daemonClient->runUrl, "http://127.0.0.1:7070/api/run");
      EXPECT_EQ(transport.daemonClient->timeLimitMs, kKgDaemonRequestTimeLimitMs);
      EXPECT_EQ(kgStoreDesignation(transport), kDaemonOwnedStore);
    }
  }
}

TEST_F(KgDaemonConfigTest, AFailedLoadKeepsTheWorkingClient) {
  writeConfig(kValid);
  KgTransport transport;
  transport.daemonReloadContext = KgDaemonReloadContext{dir_.path()};
  loadKgDaemonConfig(transport);
  ASSERT_EQ(transport.kind, KgTransportKind::daemon);
  // A plain pointer kept for comparing identity; the transport still owns the client.
  const KgDaemonClient* client = transport.daemonClient.get();
  // A number as url fails in the reader with ConfigInvalid. The reason becomes 2 while the kind
  // stays daemon, so a nonzero reason does not by itself mean that there is no client.
  writeConfig(R"({"url":1})");
  loadKgDaemonConfig(transport);
  EXPECT_EQ(transport.kind, KgTransportKind::daemon);
  EXPECT_EQ(transport.daemonClient.get(), client);
  EXPECT_EQ(transport.unconfiguredReason, 2);
}

}  // namespace
}  // namespace engine::tools
