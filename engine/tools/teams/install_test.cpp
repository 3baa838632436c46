/*
 * Checks the three team tools from the outside, first as definitions and then as calls. One test
 * compares each tool's definition JSON with a table of expected texts. The other runs create, send
 * and delete through the fixture's executor against a real folder, with the same services object
 * carrying the team from one call to the next. Both rely on the handlers being installed once
 * before the suite starts.
 */
#include "engine/tools/teams/install.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/teams/team_services.h"
#include "platform/json/parse.h"

namespace engine::tools::teams {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using tool_testing::definitionText;
using tool_testing::keysOf;
using tool_testing::stringsOf;

constexpr std::string_view kSession = "0123456789abcdef01234567";

class TeamToolsInstallTest : public tool_testing::ExecutorTest {
 protected:
  // Once for the whole suite is enough, since the tests only use the installed handlers and never
  // replace them.
  static void SetUpTestSuite() { installTeamToolHandlers(); }
};

TEST_F(TeamToolsInstallTest, RowsCarryTheirDescriptionsAndProperties) {
  struct Property {
    std::string_view name, description;
  };
  struct Row {
    std::string_view tool, description;
    std::vector<Property> properties;
    std::vector<std::string_view> required;
  };
  // The descriptions are compared whole, so a changed word in a tool's definition has to be
  // changed here as well. Properties are listed in the order the schema gives them.
  const Row rows[] = {
      {"TeamCreate",
       "Create a team so you can delegate work to teammate agents that run in parallel and coordinate "
       "through a shared task list and mailbox. You become the team lead (not a teammate). One team per "
       "lead. After creating a team, spawn a teammate by calling the Task tool with a `name` argument (the "
       "team is implicit — one team per lead), then talk to teammates with SendMessage. Args: name (team "
       "name), description (optional).",
       {{"name", "Team name"}, {"description", "Optional team description"}},
       {"name"}},
      {"TeamDelete",
       "Delete the current team and clean up its directory. Refuses while any teammate is still active — "
       "shut teammates down first (SendMessage a shutdown request and wait for approval). Takes no "
       "arguments.",
       {},
       {}},
      {"SendMessage",
       "Send a message to a teammate (or the team lead). Plain prose is delivered to the recipient's "
       "mailbox and injected into their turn. Args: to (teammate name, or \"*\" to broadcast to all "
       "teammates), message (the text), summary (optional 5-10 word preview). Your plain assistant text is "
       "NOT visible to teammates — you MUST use this tool to communicate with them.",
       {{"to", "Recipient teammate name, or \"*\" to broadcast"},
        {"message", "The message text"},
        {"summary", "Optional 5-10 word preview shown in the UI"}},
       {"to", "message"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    const std::string text = definitionText(row.tool);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->find("description")->asString(), row.description);
    const platform::json::Value* schema = doc->find("input_schema");
    // An assertion that stops the test, because the pointer is dereferenced below.
    ASSERT_NE(schema, nullptr);
    std::vector<std::string_view> names;
    for (const Property& p : row.properties) {
      names.push_back(p.name);
      const platform::json::Value* properties = schema->find("properties");
      ASSERT_NE(properties, nullptr);
      const platform::json::Value* property = properties->find(p.name);
      ASSERT_NE(property, nullptr) << p.name;
      EXPECT_EQ(property->find("type")->asString(), "string");
      EXPECT_EQ(property->find("description")->asString(), p.description);
    }
    // TeamDelete takes no arguments: its schema may leave out the properties object, but one that
    // is present must be empty.
    if (const platform::json::Value* properties = schema->find("properties")) {
      // The match is ordered and complete, so an extra, missing or moved property fails here,
      // which the lookups by name above would not notice.
      EXPECT_THAT(keysOf(*properties), ElementsAreArray(names));
    }
    EXPECT_THAT(stringsOf(schema->find("required")), ElementsAreArray(row.required));
  }
}

TEST_F(TeamToolsInstallTest, TheExecutorReachesTheCallersTeamThroughItsTeamServices) {
  SwarmContext lead;
  // The team is created under the fixture's work folder, which is where the last check looks for
  // it.
  lead.teamsRoot = work_.path();
  lead.sessionId = std::string(kSession);
  lead.isLead = true;
  SwarmTeamServices services(lead, std::string(kSession));

  // Without team services a run is in no team.
  CompletedCall refused = run("TeamCreate", "{\"name\":\"Alpha Team\"}");
  // This call has to come before teamServices is set, since context_ is shared by all the calls of
  // the test. The refusal arrives as an error result whose text carries the error's name.
  EXPECT_TRUE(refused.isError);
  EXPECT_THAT(refused.outputText, HasSubstr("SwarmUnavailable"));

  context_.teamServices = &services;
  CompletedCall created = run("TeamCreate", "{\"name\":\"Alpha Team\"}");
  EXPECT_FALSE(created.isError) << created.outputText;
  // The name is normalized: "Alpha Team" becomes "alpha-team", and the lead's id is built from
  // that form.
  EXPECT_EQ(created.outputText, "{\"team\":\"alpha-team\",\"leadAgentId\":\"team-lead@alpha-team\",\"status\":\"created\"}");
  // The lead writes to itself, so exactly one delivery is expected without spawning a teammate.
  CompletedCall sent = run("SendMessage", "{\"to\":\"team-lead\",\"message\":\"note\"}");
  EXPECT_EQ(sent.outputText, "{\"to\":\"team-lead\",\"delivered\":1}");
  // The input names no team; the tool finds it through the state that TeamCreate left behind the
  // services.
  CompletedCall deleted = run("TeamDelete", "{}");
  EXPECT_EQ(deleted.outputText, "{\"team\":\"alpha-team\",\"status\":\"deleted\"}");
  // The answer alone would not prove the cleanup, so the folder is checked on disk.
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/teams/alpha-team"));
}

}  // namespace
}  // namespace engine::tools::teams
