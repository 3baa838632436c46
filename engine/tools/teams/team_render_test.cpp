#include "engine/tools/teams/team_render.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/teams/team_store.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using testing_support::IsOk;
using testing_support::TempDir;

constexpr std::string_view kLead = "0123456789abcdef01234567";
constexpr std::string_view kLeaseA = "00000000000000000000000a";
constexpr std::string_view kLeaseOld = "00000000000000000000000f";

std::string escaped(std::string_view text) {
  std::string out;
  escapeXmlText(out, text);
  return out;
}

TEST(EscapeXmlTextTest, EntitiesControlBytesAndBrokenUtf8) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"entities", "a<b & \"c\" > 'd'", "a&lt;b &amp; &quot;c&quot; &gt; 'd'"},
      {"bell", "x\x07y", "x\xEF\xBF\xBDy"},
      {"nul and del", std::string("\0\x7F", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"vertical tab and form feed", "\x0B\x0C", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tab lf cr kept", "\t\n\r", "\t\n\r"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"cut sequence", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four-byte emoji", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"specials inside long runs", "abcdefgh<ijklmnop&qrstuvw\"xyz0123>45678\x01",
       "abcdefgh&lt;ijklmnop&amp;qrstuvw&quot;xyz0123&gt;45678\xEF\xBF\xBD"},
      {"a multi-byte character inside a run", "abcdef\xC3\xA9ghijklmn", "abcdef\xC3\xA9ghijklmn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.want);
  }
  // Output longer than the writer's buffer, appended after what the text held.
  std::string out = "head:";
  escapeXmlText(out, std::string(5000, '"') + std::string(5000, 'x'));
  EXPECT_EQ(out.size(), 5 + 5000 * 6 + 5000u);
  EXPECT_EQ(out.substr(0, 11), "head:&quot;");
  EXPECT_EQ(out.substr(out.size() - 3), "xxx");
  EXPECT_EQ(out.find("&quot;x"), 5 + 4999 * 6u);
}

TEST(TeammateMessageTypeTest, OnlyAnObjectWithAKnownTypeIsAProtocolMessage) {
  struct Case {
    const char* text;
    TeammateMessageType want;
  };
  const Case cases[] = {
      {" \n\t{\"type\":\"shutdown_request\",\"request_id\":\"r\"}\r\n", TeammateMessageType::ShutdownRequest},
      {"{\"type\":\"Shutdown_Request\"}", TeammateMessageType::Plain},
      {"{\"type\":\"idle_notification\"}", TeammateMessageType::IdleNotification},
      {"{\"type\":\"mode_set_request\"}", TeammateMessageType::ModeSetRequest},
      {"{\"type\":7}", TeammateMessageType::Plain},
      {"{\"kind\":\"shutdown_request\"}", TeammateMessageType::Plain},
      {"{\"type\":\"shutdown_request\"", TeammateMessageType::Plain},
      {"[\"shutdown_request\"]", TeammateMessageType::Plain},
      {"please stop", TeammateMessageType::Plain},
      {"", TeammateMessageType::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTeammateMessageType(c.text), c.want);
  }
}

TEST(TeammateBlockTest, ABlockHasColourAndSummaryOnlyWhenTheMessageHasThem) {
  support::MailboxMessage m;
  m.from = "worker";
  m.text = "a < b";
  std::string out;
  renderTeammateBlock(out, m);
  EXPECT_EQ(out, "<teammate-message teammate_id=\"worker\">\na &lt; b\n</teammate-message>");
  m.color = "bl\"ue";
  m.summary = "s&s";
  out.clear();
  renderTeammateBlock(out, m);
  EXPECT_EQ(out,
            "<teammate-message teammate_id=\"worker\" color=\"bl&quot;ue\" summary=\"s&amp;s\">\na &lt; "
            "b\n</teammate-message>");
}

class RenderTeammateMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TeamConfig config;
    config.name = "t";
    config.leadAgentId = "team-lead@t";
    config.leadSessionId = std::string(kLead);
    TeamMember a;
    a.agentId = "a@t";
    a.name = "a";
    a.sessionId = std::string(kLead);
    a.leaseId = std::string(kLeaseA);
    config.members.push_back(a);
    configPath_ = dir_.file("config.json");
    ASSERT_THAT(writeTeamConfig(config, configPath_), IsOk());
  }

  static support::MailboxMessage from(std::string sender, std::string text, std::string_view sid,
                                      std::string_view lease, std::uint64_t position) {
    support::MailboxMessage m;
    m.from = std::move(sender);
    m.text = std::move(text);
    m.timestamp = "2026-01-01T00:00:00.000Z";
    m.sessionId = std::string(sid);
    m.leaseId = std::string(lease);
    m.position = position;
    return m;
  }

  // Both passes, as the runner makes them.
  std::string render(const support::MailboxList& messages, support::MailboxList& consumed) {
    std::string out;
    const TeammateMailReader reader{.leadSessionId = kLead, .configPath = configPath_};
    EXPECT_THAT(renderTeammateMessages(reader, out, messages, true, consumed), IsOk());
    EXPECT_THAT(renderTeammateMessages(reader, out, messages, false, consumed), IsOk());
    return out;
  }

  TempDir dir_;
  std::string configPath_;
};

TEST_F(RenderTeammateMessagesTest, TheLeadsBlockComesFirstThenABlankLineThenTheTeammates) {
  const support::MailboxList messages = {from("a", "from a", kLead, kLeaseA, 0),
                                         from("team-lead", "from lead", kLead, kLead, 1)};
  support::MailboxList consumed;
  EXPECT_EQ(render(messages, consumed),
            "<teammate-message teammate_id=\"team-lead\">\nfrom lead\n</teammate-message>\n\n"
            "<teammate-message teammate_id=\"a\">\nfrom a\n</teammate-message>");
  EXPECT_THAT(consumed, ElementsAre(Field(&support::MailboxMessage::position, 1u),
                                    Field(&support::MailboxMessage::position, 0u)));
}

TEST_F(RenderTeammateMessagesTest, SendersOutsideTheCurrentTeamAreConsumedWithoutBeingRendered) {
  struct Case {
    const char* name;
    support::MailboxMessage message;
  };
  support::MailboxMessage noIds = from("a", "x", kLead, kLeaseA, 0);
  noIds.sessionId.reset();
  noIds.leaseId.reset();
  const Case refused[] = {
      {"lead stamped with another lease", from("team-lead", "x", kLead, kLeaseA, 0)},
      {"former teammate with an old lease", from("a", "x", kLead, kLeaseOld, 0)},
      {"another lead session", from("a", "x", kLeaseOld, kLeaseA, 0)},
      {"upper-case session id", from("a", "x", "0123456789ABCDEF01234567", kLeaseA, 0)},
      {"23-character lease", from("a", "x", kLead, kLeaseA.substr(1), 0)},
      {"no ids", noIds},
      {"unknown member", from("b", "x", kLead, kLeaseA, 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    support::MailboxList consumed;
    EXPECT_EQ(render({c.message}, consumed), "");
    EXPECT_EQ(consumed.size(), 1u);
  }
}

TEST_F(RenderTeammateMessagesTest, ProtocolMessagesAreLeftForTheRunner) {
  const support::MailboxList messages = {
      from("team-lead", "{\"type\":\"shutdown_request\",\"request_id\":\"r1\"}", kLead, kLead, 0)};
  support::MailboxList consumed;
  EXPECT_EQ(render(messages, consumed), "");
  EXPECT_TRUE(consumed.empty());
}

TEST_F(RenderTeammateMessagesTest, AnUnreadableConfigRefusesEveryTeammateSender) {
  ASSERT_EQ(::unlink(configPath_.c_str()), 0);
  support::MailboxList consumed;
  EXPECT_EQ(render({from("a", "x", kLead, kLeaseA, 0), from("team-lead", "y", kLead, kLead, 1)}, consumed),
            "<teammate-message teammate_id=\"team-lead\">\ny\n</teammate-message>");
  EXPECT_EQ(consumed.size(), 2u);
}

}  // namespace
}  // namespace engine::tools::teams
