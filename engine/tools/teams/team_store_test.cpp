/*
 * Pins down the path builders, the name rules and the JSON form of the team config. The config
 * tests cover the exact text written, the round trip through a file, what the reader forgives or
 * refuses, and a write that fails. Tests that need real files work in their own TempDir; the rest
 * run on values in memory. addTeamMember and its locking are not exercised here.
 */
#include "engine/tools/teams/team_store.h"

#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;

TEST(TeamPathsTest, BuildersJoinTheirPartsAndGiveNothingForAnEmptyPartOrAnOverlongPath) {
  EXPECT_EQ(teamDirPath("/s", "alpha"), "/s/teams/alpha");
  EXPECT_EQ(teamConfigPath("/s", "alpha"), "/s/teams/alpha/config.json");
  EXPECT_EQ(teamInboxPath("/s", "alpha", "team-lead"), "/s/teams/alpha/inboxes/team-lead.json");
  struct Case {
    const char* name;
    std::string got;
  };
  // This root fills the whole buffer by itself, so the folder path is refused at once.
  const std::string longRoot(kTeamPathBufferBytes, 'r');
  // The last row reaches the second length check. Its root has 98272 bytes and "/teams/alpha"
  // brings it to 98284, which still fits; "/inboxes/worker.json" adds 20 for 98304, which does
  // not.
  const Case empty[] = {
      {"dir without root", teamDirPath("", "alpha")},
      {"dir without team", teamDirPath("/s", "")},
      {"config without team", teamConfigPath("/s", "")},
      {"inbox without agent", teamInboxPath("/s", "alpha", "")},
      {"inbox without root", teamInboxPath("", "alpha", "a")},
      {"overlong dir", teamDirPath(longRoot, "alpha")},
      {"overlong inbox", teamInboxPath(longRoot.substr(0, kTeamPathBufferBytes - 30), "alpha", "worker")},
  };
  for (const Case& c : empty) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, "");
  }
}

TEST(TeamPathsTest, AgentIdsFitNinetySixBytesWithTheirTerminator) {
  EXPECT_THAT(teamAgentId("team-lead", "alpha-team"), Optional(std::string("team-lead@alpha-team")));
  // Both sides of the limit: 64 + 1 + 30 is 95 bytes and 96 with the zero, while a team name of 31
  // bytes needs 97.
  EXPECT_THAT(teamAgentId(std::string(64, 'a'), std::string(30, 't')), Optional(::testing::SizeIs(95)));
  EXPECT_EQ(teamAgentId(std::string(64, 'a'), std::string(31, 't')), std::nullopt);
}

TEST(TeamNamesTest, TeamAndMemberNamesAreSanitizedByteForByte) {
  struct Case {
    std::string in, team, member;
  };
  // The rows show where the two rules part: case and "_" survive in a member name but not in a
  // team name. In the last row each accented letter is two UTF-8 bytes and so gives two dashes,
  // which keeps the length at five.
  const Case cases[] = {
      {"My Team_1", "my-team-1", "My-Team_1"},
      {"Alpha Team", "alpha-team", "Alpha-Team"},
      {"ann.b", "ann-b", "ann-b"},
      {"Bob_2", "bob-2", "Bob_2"},
      {"???", "---", "---"},
      {"\xC3\xA9t\xC3\xA9", "--t--", "--t--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeTeamName(c.in), c.team);
    EXPECT_EQ(sanitizeMemberName(c.in), c.member);
  }
  // Only the member rule cuts, so there is no matching check for sanitizeTeamName, which keeps the
  // full length.
  EXPECT_EQ(sanitizeMemberName(std::string(70, 'x')), std::string(64, 'x'));
}

// The text is compared byte for byte, so reordering keys or adding a space in the writer breaks
// this test. One member has no optional field set and the other has all of them, which shows both
// forms of each optional key.
TEST(TeamConfigTest, TheWriterKeepsItsFixedOrderAndLeavesAbsentFieldsOut) {
  TeamConfig config;
  config.name = "alpha-team";
  config.createdAt = 1700000000123;
  config.leadAgentId = "team-lead@alpha-team";
  config.leadSessionId = "0123456789abcdef01234567";
  TeamMember bare;
  bare.agentId = "a@alpha-team";
  bare.name = "a";
  TeamMember full;
  full.agentId = "w@alpha-team";
  full.name = "w";
  full.agentType = "general-purpose";
  full.model = "m";
  full.color = "blue";
  full.joinedAt = 5;
  full.cwd = "/w";
  full.worktreePath = "/wt";
  full.sessionId = "s";
  full.leaseId = "l";
  full.backendType = "process";
  full.isActive = false;
  full.mode = "plan";
  config.members = {bare, full};
  EXPECT_EQ(formatTeamConfig(config),
            "{\"name\":\"alpha-team\",\"createdAt\":1700000000123,\"leadAgentId\":\"team-lead@alpha-team\","
            "\"leadSessionId\":\"0123456789abcdef01234567\",\"members\":["
            "{\"agentId\":\"a@alpha-team\",\"name\":\"a\",\"joinedAt\":0,\"cwd\":\"\",\"backendType\":"
            "\"in-process\",\"isActive\":true},"
            "{\"agentId\":\"w@alpha-team\",\"name\":\"w\",\"agentType\":\"general-purpose\",\"model\":\"m\","
            "\"color\":\"blue\",\"joinedAt\":5,\"cwd\":\"/w\",\"worktreePath\":\"/wt\",\"sessionId\":\"s\","
            "\"leaseId\":\"l\",\"backendType\":\"process\",\"isActive\":false,\"mode\":\"plan\"}]}");
  // The description takes its place right after the name, and its quote has to come out escaped.
  config.description = "d\"q";
  EXPECT_THAT(formatTeamConfig(config), ::testing::HasSubstr("\"name\":\"alpha-team\",\"description\":\"d\\\"q\","
                                                             "\"createdAt\":"));
}

TEST(TeamConfigTest, AWrittenConfigReadsBackWithItsAbsentFieldsStillAbsent) {
  TempDir dir;
  TeamConfig config;
  config.name = "t";
  config.leadAgentId = "team-lead@t";
  TeamMember member;
  member.agentId = "a@t";
  member.name = "a";
  config.members.push_back(member);
  const std::string path = dir.file("config.json");
  ASSERT_THAT(writeTeamConfig(config, path), IsOk());
  std::optional<TeamConfig> back = readTeamConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "t");
  EXPECT_EQ(back->description, std::nullopt);
  EXPECT_EQ(back->leadSessionId, std::nullopt);
  ASSERT_EQ(back->members.size(), 1u);
  EXPECT_EQ(back->members[0].agentType, std::nullopt);
  EXPECT_EQ(back->members[0].leaseId, std::nullopt);
  EXPECT_EQ(back->members[0].mode, std::nullopt);
  // Formatting the parsed config must give the file's exact bytes, so this also catches a default
  // that the reader fills in differently from the writer.
  EXPECT_EQ(formatTeamConfig(*back), TempDir::read(path));
}

TEST(TeamConfigTest, TheReaderSkipsMalformedMembersAndDefaultsLooseFields) {
  // Of the five entries, the text, the number and the object without an agentId are dropped; the
  // two with both required fields stay, whatever their other fields hold.
  std::optional<TeamConfig> config = parseTeamConfig(
      "{\"name\":\"t\",\"leadAgentId\":\"\",\"createdAt\":1234.9,\"extra\":[1],\"members\":["
      "\"s\",7,{\"name\":\"no-id\"},"
      "{\"agentId\":\"a@t\",\"name\":\"a\",\"isActive\":\"yes\",\"joinedAt\":\"x\"},"
      "{\"agentId\":\"b@t\",\"name\":\"b\",\"isActive\":false,\"backendType\":\"process\",\"joinedAt\":-5.7,"
      "\"leaseId\":7}]}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->createdAt, 1234);
  // The field must be a string, but its content is not checked, so an empty one passes.
  EXPECT_EQ(config->leadAgentId, "");
  ASSERT_EQ(config->members.size(), 2u);
  const TeamMember& a = config->members[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_TRUE(a.isActive);
  EXPECT_EQ(a.backendType, "in-process");
  EXPECT_EQ(a.joinedAt, 0);
  EXPECT_EQ(a.cwd, "");
  const TeamMember& b = config->members[1];
  EXPECT_FALSE(b.isActive);
  EXPECT_EQ(b.backendType, "process");
  // Truncation goes toward zero; rounding down would give -6.
  EXPECT_EQ(b.joinedAt, -5);
  // A number where a string belongs reads as an absent field and does not cost the member its
  // place.
  EXPECT_EQ(b.leaseId, std::nullopt);
  // Comparing addresses proves that the lookup returns the element itself and not a copy.
  EXPECT_EQ(findTeamMember(config->members, "b"), &config->members[1]);
  EXPECT_EQ(findTeamMember(config->members, "B"), nullptr);
}

TEST(TeamConfigTest, UnreadableDocumentsGiveNothing) {
  // These fail as a whole, unlike the loose fields above: wrong top-level type, broken JSON, or a
  // required field that is missing or not a string. In the last one the agent ids differ, so the
  // repeated name alone is enough to refuse it.
  const char* const bad[] = {
      "",
      "[]",
      "{\"name\":\"t\"",
      "{\"leadAgentId\":\"x\"}",
      "{\"name\":1,\"leadAgentId\":\"x\"}",
      "{\"name\":\"t\",\"leadAgentId\":null}",
      "{\"name\":\"t\",\"leadAgentId\":\"x\",\"members\":[{\"agentId\":\"a@t\",\"name\":\"a\"},"
      "{\"agentId\":\"a2@t\",\"name\":\"a\"}]}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTeamConfig(text), std::nullopt);
  }
  TempDir dir;
  EXPECT_EQ(readTeamConfig(dir.file("missing.json")), std::nullopt);
  // An object in place of the member array is forgiven and read as a team without members.
  EXPECT_THAT(parseTeamConfig("{\"name\":\"t\",\"leadAgentId\":\"x\",\"members\":{}}"),
              Optional(Field(&TeamConfig::members, ::testing::IsEmpty())));
}

TEST(TeamConfigTest, AFailedWriteLeavesTheOldDocument) {
  TempDir dir;
  // The old text is not a valid config, which does not matter: writeTeamConfig never parses what
  // it replaces.
  const std::string path = dir.write("config.json", "old");
  // A directory where the temp file would go: the open fails and nothing is replaced.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  TeamConfig config;
  config.name = "t";
  EXPECT_THAT(writeTeamConfig(config, path), ErrorIs(Error::OpenFailed));
  EXPECT_EQ(TempDir::read(path), "old");
}

TEST(TeamConfigTest, AppendTeamMemberCopiesTheMemberToTheEnd) {
  TeamConfig config;
  TeamMember member;
  member.agentId = "a@t";
  member.name = "a";
  ASSERT_THAT(appendTeamMember(config, member), IsOk());
  // Changing the source after the append must not reach the stored member.
  member.name = "changed";
  EXPECT_THAT(config.members, ElementsAre(Field(&TeamMember::name, "a")));
}

}  // namespace
}  // namespace engine::tools::teams
