/*
 * Runs the team tools against real files in a temporary directory and checks the JSON answers, the
 * errors, the context and what is left on disk. Each fixture starts from an empty directory; the
 * delete and send fixtures first create "alpha-team" through teamCreate and then edit its config
 * directly to add members. Contexts are built by hand without a registry, so who is reachable
 * depends on the Session ids and leases in the config.
 */
#include "engine/tools/teams/team_tools.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_store.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

using ::testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// The ids are 24 lowercase hexadecimal digits, the well-formed shape that the reachability check
// asks for. The two leases differ only in their last digit.
constexpr std::string_view kSession = "0123456789abcdef01234567";
constexpr std::string_view kOtherSession = "fedcba9876543210fedcba98";
constexpr std::string_view kLeaseA = "00000000000000000000000a";
constexpr std::string_view kLeaseB = "00000000000000000000000b";

// No registry factory is set, so the created team has no registry and no teammate has to be
// running for a message to reach it.
SwarmContext leadContext(const std::string& root, std::string_view session = kSession) {
  SwarmContext lead;
  lead.teamsRoot = root;
  lead.sessionId = std::string(session);
  lead.isLead = true;
  return lead;
}

// The context and the call agree on the Session by default; passing another one here simulates a
// call from a foreign Session.
TeamCall callOf(SwarmContext& swarm, std::string_view session = kSession) {
  return TeamCall{.swarm = &swarm, .callingSessionId = session};
}

class TeamCreateTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(TeamCreateTest, AlphaTeamGetsItsConfigAndTheLeadsEmptyMailbox) {
  SwarmContext lead = leadContext(dir_.path());
  EXPECT_THAT(teamCreate(callOf(lead), "{\"name\":\"Alpha Team\"}"),
              IsOkAndHolds(std::string("{\"team\":\"alpha-team\",\"leadAgentId\":\"team-lead@alpha-team\","
                                       "\"status\":\"created\"}")));
  EXPECT_EQ(lead.currentTeam, "alpha-team");
  const std::string config = TempDir::read(dir_.file("teams/alpha-team/config.json"));
  // MatchesRegex must match the whole text, so this also proves that no description key is written
  // when none was given. Only the creation time varies: 13 digits, a time in milliseconds.
  EXPECT_THAT(config, MatchesRegex("\\{\"name\":\"alpha-team\",\"createdAt\":[0-9]{13},\"leadAgentId\":"
                                   "\"team-lead@alpha-team\",\"leadSessionId\":\"0123456789abcdef01234567\","
                                   "\"members\":\\[\\]\\}"));
  EXPECT_EQ(TempDir::read(dir_.file("teams/alpha-team/inboxes/team-lead.json")), "[]");

  // This refusal comes from the context itself, whose currentTeam is already set, before the disk
  // is looked at.
  EXPECT_THAT(teamCreate(callOf(lead), "{\"name\":\"Alpha Team\"}"), ErrorIs(Error::TeamAlreadyExists));

  // Another lead Session over the same root must not take over the folder.
  SwarmContext other = leadContext(dir_.path(), kOtherSession);
  // The different spelling sanitizes to the same folder. This context has no current team, so the
  // refusal has to come from the leadSessionId in the existing config.
  EXPECT_THAT(teamCreate(callOf(other, kOtherSession), "{\"name\":\"alpha team\"}"),
              ErrorIs(Error::TeamAlreadyExists));
  EXPECT_EQ(other.currentTeam, "");
  // Comparing the full text shows that the refused call did not rewrite even the creation time.
  EXPECT_EQ(TempDir::read(dir_.file("teams/alpha-team/config.json")), config);
}

TEST_F(TeamCreateTest, TheDescriptionIsStoredDecoded) {
  SwarmContext lead = leadContext(dir_.path());
  // The escaped quotes are decoded on input and escaped once again on writing, so the file shows
  // the same text. Storing the raw input would have doubled the backslashes. The name comes second
  // here because key order does not matter.
  ASSERT_THAT(teamCreate(callOf(lead), "{\"description\":\"fix \\\"it\\\"\",\"name\":\"t\"}"), IsOk());
  EXPECT_THAT(TempDir::read(dir_.file("teams/t/config.json")),
              ::testing::HasSubstr("\"name\":\"t\",\"description\":\"fix \\\"it\\\"\",\"createdAt\":"));
}

TEST_F(TeamCreateTest, NamesAndCallersAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::string input;
    Error want;
  };
  // 65 bytes is one past the limit. A number, or a space between key and colon, means that no
  // string field is found, which counts as a missing name and not a bad one.
  const Case cases[] = {
      {"empty name", "{\"name\":\"\"}", Error::BadName},
      {"65 bytes", "{\"name\":\"" + std::string(65, 'n') + "\"}", Error::BadName},
      {"no name", "{\"description\":\"d\"}", Error::MissingName},
      {"name not a string", "{\"name\":7}", Error::MissingName},
      {"space before the colon", "{\"name\" :\"t\"}", Error::MissingName},
      {"bad escape", "{\"name\":\"a\\qb\"}", Error::InvalidEscape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context per case keeps one case from setting currentTeam for the next.
    SwarmContext lead = leadContext(dir_.path());
    EXPECT_THAT(teamCreate(callOf(lead), c.input), ErrorIs(c.want));
    EXPECT_EQ(lead.currentTeam, "");
  }
  // All these refusals happen before the directory is made, so not even "teams" exists.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("teams")));

  // One context serves several refusals in a row, which works because a refused call leaves it
  // without a team.
  SwarmContext lead = leadContext(dir_.path());
  // The input and the context are valid here, so only the project rules can cause the refusal.
  EXPECT_THAT(teamCreate(TeamCall{.swarm = &lead, .callingSessionId = kSession, .projectRulesInForce = true},
                         "{\"name\":\"t\"}"),
              ErrorIs(Error::ProjectRulesRequireSynchronousAgent));
  EXPECT_THAT(teamCreate(TeamCall{.swarm = nullptr, .callingSessionId = kSession}, "{\"name\":\"t\"}"),
              ErrorIs(Error::SwarmUnavailable));
  EXPECT_THAT(teamCreate(callOf(lead, kOtherSession), "{\"name\":\"t\"}"), ErrorIs(Error::NoActiveTeam));
  SwarmContext teammate = leadContext(dir_.path());
  teammate.isLead = false;
  EXPECT_THAT(teamCreate(callOf(teammate), "{\"name\":\"t\"}"), ErrorIs(Error::NotTeamLead));
  // An empty root gives the same error as a null context, although this caller is a lead with the
  // right Session.
  SwarmContext rootless = leadContext("");
  EXPECT_THAT(teamCreate(callOf(rootless), "{\"name\":\"t\"}"), ErrorIs(Error::SwarmUnavailable));

  // 64 bytes is the longest name accepted. The result also shows that team names are lowercased.
  SwarmContext longest = leadContext(dir_.path());
  EXPECT_THAT(teamCreate(callOf(longest), "{\"name\":\"" + std::string(64, 'N') + "\"}"), IsOk());
  EXPECT_EQ(longest.currentTeam, std::string(64, 'n'));
}

TEST_F(TeamCreateTest, AFolderLeftByThisLeadSessionOrByNoneIsReused) {
  // The three leftovers are a config of this same Session with one member, a config that names no
  // lead Session, and text that is not a config at all.
  const char* const leftovers[] = {
      "{\"name\":\"t\",\"createdAt\":1,\"leadAgentId\":\"team-lead@t\",\"leadSessionId\":"
      "\"0123456789abcdef01234567\",\"members\":[{\"agentId\":\"a@t\",\"name\":\"a\"}]}",
      "{\"name\":\"t\",\"createdAt\":1,\"leadAgentId\":\"team-lead@t\",\"members\":[]}",
      "garbage",
  };
  for (const char* leftover : leftovers) {
    SCOPED_TRACE(leftover);
    // Each leftover gets its own root, so the config written in one round cannot be found by the
    // next.
    TempDir dir;
    std::filesystem::create_directories(dir.file("teams/t"));
    dir.write("teams/t/config.json", leftover);
    SwarmContext lead = leadContext(dir.path());
    ASSERT_THAT(teamCreate(callOf(lead), "{\"name\":\"t\"}"), IsOk());
    std::optional<TeamConfig> config = readTeamConfig(dir.file("teams/t/config.json"));
    ASSERT_TRUE(config.has_value());
    // For the first leftover this proves that the old member "a" is dropped and not carried over
    // into the new team.
    EXPECT_TRUE(config->members.empty());
    EXPECT_EQ(config->leadSessionId, std::optional<std::string>(kSession));
  }
}

// ---- TeamDelete ----

class TeamDeleteTest : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so the tests may rely on the
  // team being there.
  void SetUp() override { ASSERT_THAT(teamCreate(callOf(lead_), "{\"name\":\"Alpha Team\"}"), IsOk()); }

  // Reads the config, appends one member and writes the whole config back. The lease is stored as
  // given, even when absent, so that tests can add members without one. A failed assertion returns
  // only from this helper, not from the calling test.
  void addMember(std::string name, std::string backend, std::optional<std::string> lease) {
    auto config = readTeamConfig(teamDir() + "/config.json");
    ASSERT_TRUE(config.has_value());
    TeamMember member;
    member.agentId = name + "@alpha-team";
    member.name = name;
    member.sessionId = std::string(kSession);
    member.leaseId = std::move(lease);
    member.backendType = std::move(backend);
    config->members.push_back(member);
    ASSERT_THAT(writeTeamConfig(*config, teamDir() + "/config.json"), IsOk());
  }

  std::string teamDir() const { return dir_.file("teams/alpha-team"); }

  // dir_ must be declared before lead_, whose initializer calls dir_.path(); members are
  // initialized in declaration order.
  TempDir dir_;
  SwarmContext lead_ = leadContext(dir_.path());
};

TEST_F(TeamDeleteTest, AnIdleTeamIsRemovedAndASecondDeleteFindsNoTeam) {
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"),
              IsOkAndHolds(std::string("{\"team\":\"alpha-team\",\"status\":\"deleted\"}")));
  EXPECT_FALSE(std::filesystem::exists(teamDir()));
  // Only the team's own folder goes; the shared "teams" folder above it stays.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("teams")));
  EXPECT_EQ(lead_.currentTeam, "");
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), ErrorIs(Error::NoActiveTeam));
}

TEST_F(TeamDeleteTest, AConfigDeletedByHandKeepsTheTeam) {
  // Without a config the ownership and the members cannot be checked, so the team counts as not
  // idle and its mailboxes are kept.
  ASSERT_TRUE(std::filesystem::remove(teamDir() + "/config.json"));
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), ErrorIs(Error::TeammatesStillActive));
  EXPECT_TRUE(std::filesystem::exists(teamDir() + "/inboxes/team-lead.json"));
  EXPECT_EQ(lead_.currentTeam, "alpha-team");
}

TEST_F(TeamDeleteTest, AConfigOfAnotherLeadSessionKeepsTheTeam) {
  auto config = readTeamConfig(teamDir() + "/config.json");
  ASSERT_TRUE(config.has_value());
  // The context still holds the team as its own; only the file disagrees, and the file decides.
  config->leadSessionId = std::string(kOtherSession);
  ASSERT_THAT(writeTeamConfig(*config, teamDir() + "/config.json"), IsOk());
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), ErrorIs(Error::TeammatesStillActive));
  EXPECT_TRUE(std::filesystem::exists(teamDir()));
}

// The member is refused while unlisted, refused again when listed under the right name with lease
// B, and accepted once an entry with lease A joins the list. The first entry stays in place, so
// the lookup must not stop at the first matching name.
TEST_F(TeamDeleteTest, AProcessMemberMustBeOneTheContextStarted) {
  addMember("p", "process", std::string(kLeaseA));
  addMember("i", "in-process", std::nullopt);  // in-process members are the registry's business
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), ErrorIs(Error::TeammatesStillActive));
  lead_.processTeammates.push_back({.name = "p", .sessionId = std::string(kSession), .leaseId = std::string(kLeaseB)});
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), ErrorIs(Error::TeammatesStillActive));
  lead_.processTeammates.push_back({.name = "p", .sessionId = std::string(kSession), .leaseId = std::string(kLeaseA)});
  EXPECT_THAT(teamDelete(callOf(lead_), "{}"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(teamDir()));
}

TEST_F(TeamDeleteTest, CallersAreChecked) {
  // The input may even be empty, because teamDelete does not read it.
  EXPECT_THAT(teamDelete(TeamCall{.swarm = nullptr, .callingSessionId = kSession}, ""), ErrorIs(Error::SwarmUnavailable));
  EXPECT_THAT(teamDelete(callOf(lead_, kOtherSession), ""), ErrorIs(Error::NoActiveTeam));
  // The Session matches in the next call, so the cleared flag alone causes the refusal.
  lead_.isLead = false;
  EXPECT_THAT(teamDelete(callOf(lead_), ""), ErrorIs(Error::NotTeamLead));
  EXPECT_TRUE(std::filesystem::exists(teamDir()));
}

TEST(TeamDeleteRootTest, ARootEndingInASlashStillPassesThePrefixCheck) {
  TempDir dir;
  // The trailing slash stays in teamsRoot. If deletion compared paths without trimming it, the
  // prefix check could fail and the folder would stay although the call answers success.
  SwarmContext lead = leadContext(dir.path() + "/");
  ASSERT_THAT(teamCreate(callOf(lead), "{\"name\":\"t\"}"), IsOk());
  ASSERT_TRUE(std::filesystem::exists(dir.file("teams/t/config.json")));
  ASSERT_THAT(teamDelete(callOf(lead), "{}"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir.file("teams/t")));
}

// ---- SendMessage ----

class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(teamCreate(callOf(lead_), "{\"name\":\"Alpha Team\"}"), IsOk());
    auto config = readTeamConfig(configPath());
    ASSERT_TRUE(config.has_value());
    // Every member gets the lead's Session, so the lease is the only id that can make one
    // unreachable.
    const auto member = [](std::string name, std::string lease) {
      TeamMember m;
      m.agentId = name + "@alpha-team";
      m.name = std::move(name);
      m.sessionId = std::string(kSession);
      m.leaseId = std::move(lease);
      return m;
    };
    config->members.push_back(member("a", std::string(kLeaseA)));
    config->members.push_back(member("b", std::string(kLeaseB)));
    // The capital C makes this lease malformed although its length is right, so "c" is listed but
    // must never receive anything.
    config->members.push_back(member("c", "00000000000000000000000C"));
    ASSERT_THAT(writeTeamConfig(*config, configPath()), IsOk());

    // This context mirrors member "a" with the same name, Session and lease. isLead is left at its
    // default, so messages carry the teammate's own lease.
    teammateA_.teamsRoot = dir_.path();
    teammateA_.memberName = "a";
    teammateA_.currentTeam = "alpha-team";
    teammateA_.sessionId = std::string(kSession);
    teammateA_.leaseId = std::string(kLeaseA);
  }

  std::string configPath() const { return dir_.file("teams/alpha-team/config.json"); }
  std::string inbox(std::string_view name) const {
    return dir_.file("teams/alpha-team/inboxes/" + std::string(name) + ".json");
  }
  // A mailbox that cannot be read looks like an empty one here. Tests that must show no file was
  // made check its existence instead.
  MailboxList mail(std::string_view name) const {
    auto list = parseMailboxMessages(inbox(name));
    return list ? *list : MailboxList{};
  }

  TempDir dir_;
  SwarmContext lead_ = leadContext(dir_.path());
  SwarmContext teammateA_;
};

TEST_F(SendMessageTest, ADirectMessageCarriesTheLeadsIdentityAndSummary) {
  EXPECT_THAT(sendMessage(callOf(lead_), "{\"to\":\"a\",\"message\":\"next\",\"summary\":\"go on\"}"),
              IsOkAndHolds(std::string("{\"to\":\"a\",\"delivered\":1}")));
  const MailboxList got = mail("a");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "team-lead");
  EXPECT_EQ(got[0].text, "next");
  EXPECT_EQ(got[0].summary, std::optional<std::string>("go on"));
  EXPECT_EQ(got[0].color, std::nullopt);
  EXPECT_EQ(got[0].sessionId, std::optional<std::string>(kSession));
  // The lead has no separate lease; its Session id appears in both fields.
  EXPECT_EQ(got[0].leaseId, std::optional<std::string>(kSession));
  EXPECT_FALSE(got[0].read);
}

TEST_F(SendMessageTest, ATeammateWritesWithItsOwnLeaseAndReachesTheLeadWithoutTheConfig) {
  // With the config gone, the first send succeeds only because the lead is not looked up in it.
  // The later send to "b" needs the member list and fails.
  ASSERT_TRUE(std::filesystem::remove(configPath()));
  // The empty message checks that presence is required but content is not.
  EXPECT_THAT(sendMessage(callOf(teammateA_), "{\"to\":\"team-lead\",\"message\":\"\"}"),
              IsOkAndHolds(std::string("{\"to\":\"team-lead\",\"delivered\":1}")));
  const MailboxList got = mail("team-lead");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, "a");
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[0].sessionId, std::optional<std::string>(kSession));
  EXPECT_EQ(got[0].leaseId, std::optional<std::string>(kLeaseA));
  EXPECT_THAT(sendMessage(callOf(teammateA_), "{\"to\":\"b\",\"message\":\"x\"}"), ErrorIs(Error::NoActiveTeam));
}

TEST_F(SendMessageTest, BroadcastsReachLiveMembersWithWellFormedIds) {
  // The lead reaches a and b. The malformed lease rules out c, and the lead does not write to
  // itself, which makes 2.
  EXPECT_THAT(sendMessage(callOf(lead_), "{\"to\":\"*\",\"message\":\"hi\"}"),
              IsOkAndHolds(std::string("{\"to\":\"*\",\"delivered\":2}")));
  EXPECT_EQ(mail("a").size(), 1u);
  EXPECT_EQ(mail("b").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(inbox("c")));
  EXPECT_TRUE(mail("team-lead").empty());

  // Here the 2 are b and the lead: the sender skips itself, so its mailbox stays at one message
  // while b's grows to two.
  EXPECT_THAT(sendMessage(callOf(teammateA_), "{\"to\":\"*\",\"message\":\"from a\"}"),
              IsOkAndHolds(std::string("{\"to\":\"*\",\"delivered\":2}")));
  EXPECT_EQ(mail("a").size(), 1u);
  EXPECT_EQ(mail("b").size(), 2u);
  ASSERT_EQ(mail("team-lead").size(), 1u);
  EXPECT_EQ(mail("team-lead")[0].text, "from a");
}

TEST_F(SendMessageTest, RecipientsAndMessagesAreChecked) {
  struct Case {
    const char* name;
    std::string input;
    Error want;
  };
  // Member names keep their case when sanitized, so "Team Lead" does not turn into the lead's name
  // and is looked up as an ordinary member.
  const Case cases[] = {
      {"Team Lead is not team-lead", "{\"to\":\"Team Lead\",\"message\":\"m\"}", Error::UnknownRecipient},
      {"at sign", "{\"to\":\"x@y\",\"message\":\"m\"}", Error::BadRecipient},
      {"empty recipient", "{\"to\":\"\",\"message\":\"m\"}", Error::MissingRecipient},
      {"no recipient", "{\"message\":\"m\"}", Error::MissingRecipient},
      {"space before the colon", "{\"to\" :\"a\",\"message\":\"m\"}", Error::MissingRecipient},
      {"no message", "{\"to\":\"a\"}", Error::MissingMessage},
      {"malformed lease", "{\"to\":\"c\",\"message\":\"m\"}", Error::UnknownRecipient},
      {"not a member", "{\"to\":\"zed\",\"message\":\"m\"}", Error::UnknownRecipient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(sendMessage(callOf(lead_), c.input), ErrorIs(c.want));
  }
  // Refused sends must not create a mailbox file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(inbox("c")));
  EXPECT_FALSE(std::filesystem::exists(inbox("Team-Lead")));

  EXPECT_THAT(sendMessage(TeamCall{.swarm = nullptr, .callingSessionId = kSession}, "{\"to\":\"a\",\"message\":\"m\"}"),
              ErrorIs(Error::SwarmUnavailable));
  EXPECT_THAT(sendMessage(callOf(lead_, kOtherSession), "{\"to\":\"a\",\"message\":\"m\"}"),
              ErrorIs(Error::NoActiveTeam));
  // This context has a valid lead and Session but never created a team, so only the empty
  // currentTeam can cause the error.
  SwarmContext teamless = leadContext(dir_.path());
  EXPECT_THAT(sendMessage(callOf(teamless), "{\"to\":\"a\",\"message\":\"m\"}"), ErrorIs(Error::NoActiveTeam));
}

TEST_F(SendMessageTest, ALongRecipientIsCutToSixtyFourBytesForTheLookupAndTheAnswer) {
  auto config = readTeamConfig(configPath());
  ASSERT_TRUE(config.has_value());
  // Copying "b" keeps its valid Session and lease, so the long name is the only difference.
  TeamMember member = config->members[1];
  member.name = std::string(64, 'L');
  config->members.push_back(member);
  ASSERT_THAT(writeTeamConfig(*config, configPath()), IsOk());
  // 80 letters are cut to 64, which matches the stored name exactly. The answer and the mailbox
  // file use the cut form too.
  EXPECT_THAT(sendMessage(callOf(lead_), "{\"to\":\"" + std::string(80, 'L') + "\",\"message\":\"m\"}"),
              IsOkAndHolds("{\"to\":\"" + std::string(64, 'L') + "\",\"delivered\":1}"));
  EXPECT_EQ(mail(std::string(64, 'L')).size(), 1u);
}

// Failed appends only lower the count, but without a member list there is nobody to count, so the
// whole broadcast is an error.
TEST_F(SendMessageTest, ABroadcastOverAnUnreadableConfigFails) {
  ASSERT_TRUE(std::filesystem::remove(configPath()));
  EXPECT_THAT(sendMessage(callOf(lead_), "{\"to\":\"*\",\"message\":\"m\"}"), ErrorIs(Error::NoActiveTeam));
}

}  // namespace
}  // namespace engine::tools::teams
