/*
 * Drives parseKgDaemonReply with bodies built from one valid reply, in which a test changes, adds
 * or removes members. The fixture keeps the last generation and the shared state between calls of
 * parse, so tests that send several replies act like one client in one session. That carry-over is
 * what the generation and digest tests rely on, while the table tests reset the generation before
 * each case.
 */
#include "engine/kg/kg_daemon_reply.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Two well-formed digests that differ, so a refusal of the second one comes from the pin and not
// from its form.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kBuildId = "sha256:" + std::string(64, 'c');
constexpr std::string_view kRequestId = "quarniks-0123456789abcdef0123456789abcdef";
constexpr std::string_view kSessionId = "quarniks-session-1";

// Built anew on each call, so a test may change its copy freely. It has generation 5, no session
// member and no error text; the members that depend on the constants above are set after parsing.
json::Value validReply() {
  auto parsed = json::parse(R"({"protocolVersion":2,"controlPlaneVersion":1,
    "implementation":"quarniks-kgd","schemaMode":"server-canonical",
    "engine":{"implementation":"vexlin-cli","version":"1.2.3","metadataValid":true},
    "capabilities":["task-hierarchy-canonical-read-v1","other"],
    "commitState":"none","generation":5,"stdout":"node 1\n","ok":true})");
  json::Value reply = std::move(*parsed);
  reply.set("buildId", json::Value(kBuildId));
  reply.set("requestId", json::Value(kRequestId));
  reply.set("schemaDigest", json::Value(kHexA));
  reply.find("engine")->set("binarySha256", json::Value(kHexB));
  return reply;
}

// One member set (or removed, when value is empty) on the valid reply.
std::string replyWith(std::string_view key, std::string_view value) {
  // The value is JSON text and its parse result is used unchecked, so it must be valid JSON: a
  // string needs its own quotes, as in "\"client\"".
  json::Value reply = validReply();
  json::Value::Object& members = *reply.asObject();
  if (value.empty()) {
    // Erasing the member tests absence, which is a different input from a member holding null or
    // an empty string.
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
  } else {
    reply.set(std::string(key), *json::parse(value));
  }
  return json::write(reply);
}

// The fixture is made anew for each test, so no pinned digest or generation leaks from one test
// into another.
class KgDaemonReplyTest : public testing::Test {
 protected:
  std::expected<KgDaemonReply, Error> parse(std::string_view body) {
    // Passes the fixture's own generation and state by reference, so an accepted reply changes
    // what the next call is measured against.
    return parseKgDaemonReply(body, {kBuildId, kRequestId, kSessionId}, lastGeneration_, shared_);
  }
  std::uint64_t lastGeneration_ = 0;
  KgDaemonSharedState shared_;
};

TEST_F(KgDaemonReplyTest, ValidReplyGivesOutputAndAdvancesTheGeneration) {
  auto reply = parse(json::write(validReply()));
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->standardOutput, "node 1\n");
  EXPECT_EQ(reply->exitCode, 0);
  EXPECT_EQ(reply->generation, 5u);
  EXPECT_EQ(reply->commitState, KgCommitState::none);
  EXPECT_EQ(lastGeneration_, 5u);
  EXPECT_EQ(shared_.pinnedSchemaDigest, kHexA);
}

TEST_F(KgDaemonReplyTest, EachBrokenMemberIsRefusedWithItsError) {
  struct Case {
    std::string_view key, value;  // empty value: the member is removed
    Error want;
  };
  // These strings must be named locals that outlive the table, since Case holds only views of
  // them.
  const std::string otherBuild = "\"sha256:" + std::string(64, 'd') + "\"";
  const std::string upperDigest = "\"" + std::string(64, 'A') + "\"";
  const Case cases[] = {
      {"protocolVersion", "1", Error::IncompatibleDaemon},
      {"protocolVersion", "\"2\"", Error::IncompatibleDaemon},
      {"controlPlaneVersion", "", Error::IncompatibleDaemon},
      {"implementation", "\"vexlin\"", Error::IncompatibleDaemon},
      {"schemaMode", "\"client\"", Error::IncompatibleDaemon},
      {"buildId", otherBuild, Error::IncompatibleDaemon},
      {"requestId", "\"quarniks-other\"", Error::IncompatibleDaemon},
      {"engine", R"({"implementation":"vexlin-cli","version":"1"})", Error::IncompatibleDaemon},
      {"engine", "", Error::IncompatibleDaemon},
      {"capabilities", "[]", Error::IncompatibleDaemon},
      {"capabilities", R"(["other"])", Error::IncompatibleDaemon},
      {"capabilities", R"(["task-hierarchy-canonical-read-v1",""])", Error::IncompatibleDaemon},
      {"capabilities", R"(["task-hierarchy-canonical-read-v1","a","a"])",
       Error::IncompatibleDaemon},
      {"schemaDigest", upperDigest, Error::IncompatibleDaemon},
      {"schemaDigest", "", Error::IncompatibleDaemon},
      {"stderr", "\"vexlind: error: RequestIdConflict\"", Error::RequestIdConflict},
      {"error", "\"DaemonQueueFull\"", Error::Backpressure},
      {"commitState", "\"maybe\"", Error::InvalidResponse},
      {"generation", "", Error::InvalidResponse},
      {"generation", "-1", Error::InvalidResponse},
      {"generation", "1.5", Error::InvalidResponse},
      {"session", R"({"sessionId":"other","generation":5})", Error::IncompatibleDaemon},
      {"session", R"({"sessionId":"quarniks-session-1","generation":4})",
       Error::IncompatibleDaemon},
      {"session", "[]", Error::IncompatibleDaemon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
    // The digest stays pinned across the cases. The "stderr" case is the first to get past the
    // identity check and pins kHexA, which the later cases send as well, so they reach the check
    // they are meant for.
    lastGeneration_ = 0;
    EXPECT_THAT(parse(replyWith(c.key, c.value)), ErrorIs(c.want));
    // A refused reply must not advance the generation, whichever check refused it.
    EXPECT_EQ(lastGeneration_, 0u);
  }
  // Well-formed JSON that is no object and text that does not parse give the same error.
  EXPECT_THAT(parse("[1]"), ErrorIs(Error::InvalidResponse));
  EXPECT_THAT(parse("{"), ErrorIs(Error::InvalidResponse));
}

TEST_F(KgDaemonReplyTest, ExitCodeFromOkOrANonNegativeCodeThatFits) {
  struct Case {
    std::string_view ok, code;
    std::int32_t want;
  };
  // An empty text leaves the member out. 2147483647 is the largest code that fits; 2147483648 and
  // 4294967296 would wrap to a negative value and to 0 if simply narrowed, so 1 is wanted. The
  // string "7" is no integer and gives 1 too.
  const Case cases[] = {
      {"true", "", 0},          {"false", "3", 3},          {"", "0", 0},
      {"", "", 1},              {"false", "-2", 1},         {"", "2147483647", 2147483647},
      {"", "2147483648", 1},    {"", "4294967296", 1},      {"", "\"7\"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ok) + "/" + std::string(c.code));
    json::Value reply = validReply();
    // The valid reply has "ok" set to true, which would hide every "code" if it stayed.
    std::erase_if(*reply.asObject(), [](const json::Member& m) { return m.key == "ok"; });
    if (!c.ok.empty()) reply.set("ok", *json::parse(c.ok));
    if (!c.code.empty()) reply.set("code", *json::parse(c.code));
    lastGeneration_ = 0;
    auto got = parse(json::write(reply));
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->exitCode, c.want);
  }
}

TEST_F(KgDaemonReplyTest, GenerationNeverGoesBackAndAFreshCommitAdvancesIt) {
  ASSERT_THAT(parse(replyWith("generation", "5")), IsOk());
  EXPECT_THAT(parse(replyWith("generation", "4")), ErrorIs(Error::IncompatibleDaemon));
  EXPECT_THAT(parse(replyWith("generation", "5")), IsOk());  // a read at the same generation
  json::Value commit = validReply();
  commit.set("commitState", json::Value("committed"));
  // The commit still carries generation 5, equal to the last one, and is not marked as replayed,
  // so it is refused. The same body passes below once "replayed" is true.
  EXPECT_THAT(parse(json::write(commit)), ErrorIs(Error::IncompatibleDaemon));
  commit.set("replayed", json::Value(true));
  EXPECT_THAT(parse(json::write(commit)), IsOk());
  // With the replayed mark taken back, the step from 5 to 6 alone makes the commit acceptable.
  commit.set("generation", json::Value(std::uint64_t{6}));
  commit.set("replayed", json::Value(false));
  auto advanced = parse(json::write(commit));
  ASSERT_THAT(advanced, IsOk());
  EXPECT_EQ(advanced->commitState, KgCommitState::committed);
  EXPECT_EQ(lastGeneration_, 6u);
}

TEST_F(KgDaemonReplyTest, TheFirstDigestIsPinnedAndAnotherIsRefused) {
  ASSERT_THAT(parse(json::write(validReply())), IsOk());
  EXPECT_THAT(parse(replyWith("schemaDigest", "\"" + kHexB + "\"")),
              ErrorIs(Error::IncompatibleDaemon));
  // The refused digest must not replace the pinned one, or the next reply from the first daemon
  // would fail.
  EXPECT_EQ(shared_.pinnedSchemaDigest, kHexA);
}

TEST_F(KgDaemonReplyTest, ErrorOutputIsStderrElseError) {
  json::Value reply = validReply();
  // The texts avoid the refusal markers, which would turn the reply into an error before
  // standardError is filled.
  reply.set("error", json::Value("from error"));
  auto got = parse(json::write(reply));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardError, "from error");
  reply.set("stderr", json::Value("from stderr"));
  got = parse(json::write(reply));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->standardError, "from stderr");
}

}  // namespace
}  // namespace engine::tools
