/*
 * Checks the ledger in three layers: the exact text of a line, the choice of path, and real
 * appends inside a temporary directory. The append tests set the environment variable through
 * ScopedEnv, because appendRequestLedger reads it itself instead of taking it as a parameter.
 */
#include "engine/loop/request_ledger.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Returns the keys in the order the parsed object yields them. A line that does not parse is
// reported here without stopping the test, and the empty result then fails the caller's comparison
// as well.
std::vector<std::string> keysOf(std::string_view line) {
  auto doc = platform::json::parse(line);
  EXPECT_TRUE(doc.has_value()) << line;
  std::vector<std::string> keys;
  if (doc && doc->asObject() != nullptr) {
    for (const auto& member : *doc->asObject()) keys.emplace_back(member.key);
  }
  return keys;
}

TEST(RequestLedgerLine, SixteenMembersInTheirOrderOnOneLine) {
  RequestLedgerRecord r;
  r.ts = 1700000000123;
  r.sessionId = "0123456789abcdef01234567";
  r.protocol = "messages";
  // Holds a quote and a line feed, the characters that would end the string or the line early if
  // they were written raw.
  r.model = "m\"odel\n";
  r.localRequestId = "abcdef012345";
  r.outcome = "completed";
  // The counters get different values, so two members swapped in the output would change the text
  // compared below.
  r.inputTokens = 1;
  r.outputTokens = 2;
  r.cacheReadTokens = 3;
  r.cacheCreationTokens = 4;
  r.wallElapsedMs = 5;
  r.retryAttempt = 6;
  r.httpStatus = 200;
  const std::string line = requestLedgerLine(r);
  ASSERT_TRUE(line.ends_with("}\n"));
  // The first line feed found must be the last character, which proves that the one in the model
  // was escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_THAT(keysOf(line), ElementsAre("schema_version", "ts", "session_id", "provider_id", "protocol",
                                        "model", "local_request_id", "server_request_id", "http_status",
                                        "outcome", "retry_attempt", "input_tokens", "output_tokens",
                                        "cache_read_tokens", "cache_creation_tokens", "wall_elapsed_ms"));
  // Also pins the unset fields: server_request_id appears as an empty string instead of being
  // dropped, and provider_id shows its default.
  EXPECT_EQ(line,
            "{\"schema_version\":1,\"ts\":1700000000123,\"session_id\":\"0123456789abcdef01234567\","
            "\"provider_id\":\"sorvik\",\"protocol\":\"messages\",\"model\":\"m\\\"odel\\n\","
            "\"local_request_id\":\"abcdef012345\",\"server_request_id\":\"\",\"http_status\":200,"
            "\"outcome\":\"completed\",\"retry_attempt\":6,\"input_tokens\":1,\"output_tokens\":2,"
            "\"cache_read_tokens\":3,\"cache_creation_tokens\":4,\"wall_elapsed_ms\":5}\n");
}

TEST(RequestLedgerPath, VariableThenStateDirectory) {
  EXPECT_THAT(requestLedgerPath("/var/l//", "/state"), IsOkAndHolds(std::string("/var/l/sorvik.ndjson")));
  // A usable variable wins before the state directory is looked at, so an empty one is no error
  // here.
  EXPECT_THAT(requestLedgerPath("/var/l", ""), IsOkAndHolds(std::string("/var/l/sorvik.ndjson")));
  // An empty value counts as unset.
  EXPECT_THAT(requestLedgerPath("", "/state"), IsOkAndHolds(std::string("/state/ledger/sorvik.ndjson")));
  EXPECT_THAT(requestLedgerPath(std::nullopt, "/state/"),
              IsOkAndHolds(std::string("/state/ledger/sorvik.ndjson")));
  EXPECT_THAT(requestLedgerPath(std::nullopt, ""), ErrorIs(Error::NoHome));
  EXPECT_THAT(requestLedgerPath("", ""), ErrorIs(Error::NoHome));
}

TEST(AppendRequestLedger, CreatesThePrivateFileAndAppendsLines) {
  TempDir dir;
  // Keeps a value from the surrounding environment from sending the lines somewhere other than the
  // temporary directory.
  ScopedEnv unset("QUARNIKS_LEDGER_DIR", nullptr);
  RequestLedgerRecord r;
  r.outcome = "failed";
  ASSERT_THAT(appendRequestLedger(dir.path(), r), IsOk());
  r.outcome = "completed";
  ASSERT_THAT(appendRequestLedger(dir.path(), r), IsOk());
  const std::string path = dir.path() + "/ledger/sorvik.ndjson";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. A common umask such as 022 clears only group and other
  // bits, which 0600 does not have, so the result stays 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = TempDir::read(path);
  // Two line feeds show that the second call added to the file instead of truncating it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_LT(text.find("\"outcome\":\"failed\""), text.find("\"outcome\":\"completed\""));
}

TEST(AppendRequestLedger, RefusesALinkAndNamesNoFileWithoutAPlace) {
  TempDir dir;
  ScopedEnv ledger("QUARNIKS_LEDGER_DIR", dir.path().c_str());
  const std::string target = dir.write("elsewhere", "");
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/sorvik.ndjson").c_str()), 0);
  EXPECT_THAT(appendRequestLedger("", RequestLedgerRecord{}), ErrorIs(Error::WriteFailed));
  // The link's target is still empty, so nothing was written through the link before the error.
  EXPECT_EQ(TempDir::read(target), "");

  // Replaces the directory set above while both guards are alive; they are undone in reverse
  // order. With an empty state directory too, no path can be formed.
  ScopedEnv empty("QUARNIKS_LEDGER_DIR", "");
  EXPECT_THAT(appendRequestLedger("", RequestLedgerRecord{}), ErrorIs(Error::NoHome));
}

}  // namespace
}  // namespace engine::loop
