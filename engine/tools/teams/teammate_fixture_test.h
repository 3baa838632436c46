// The ground of the teammate tests: the agent tools' ground (a loopback fake provider, the
// Session's subagent services, the lead run's tool context) plus a lead SwarmContext whose team
// "alpha-team" TeamCreate made under a fresh teams root, with SwarmTeamServices in the tool
// context, so the Task tool spawns real teammates on real threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tools/agents/agent_tools_fixture_test.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_services.h"
#include "engine/tools/teams/team_store.h"
#include "engine/tools/teams/team_tools.h"
#include "engine/tools/teams/teammate_registry.h"

namespace engine::tools::teams::testing_teams {

using agents::testing_agents::AgentToolsTest;
using loop::testing_loop::Reply;

// The lead Session's id (the agent ground's Session id).
inline constexpr std::string_view kLeadSession = "0123456789abcdef01234567";

class TeammateTest : public AgentToolsTest {
 protected:
  void SetUp() override {
    AgentToolsTest::SetUp();
    lead_.teamsRoot = work_.path() + "/state";
    lead_.sessionId = std::string(kLeadSession);
    lead_.isLead = true;
    lead_.makeRegistry = makeTeammateRegistryFactory(
        [this](std::optional<std::string_view>) { return makeClient(); });
    team_ = std::make_unique<SwarmTeamServices>(lead_, std::string(kLeadSession));
    context_.teamServices = team_.get();
  }
  void TearDown() override {
    if (lead_.registry) lead_.registry->close();
    AgentToolsTest::TearDown();
  }

  TeamCall call() { return TeamCall{.swarm = &lead_, .callingSessionId = kLeadSession}; }
  void createTeam() {
    ASSERT_TRUE(teamCreate(call(), "{\"name\":\"Alpha Team\"}").has_value());
  }
  InProcessTeammateRegistry& registry() { return *dynamic_cast<InProcessTeammateRegistry*>(lead_.registry.get()); }

  std::string configPath() const { return teamConfigPath(lead_.teamsRoot, "alpha-team"); }
  std::string inbox(std::string_view agent) const { return teamInboxPath(lead_.teamsRoot, "alpha-team", agent); }
  MailboxList mail(std::string_view agent) const { return parseMailboxMessages(inbox(agent)).value_or(MailboxList{}); }

  std::expected<std::string, Error> spawn(std::string_view name, std::string_view extra = "") {
    return agents::taskToolHandler(
        context_, fmt::format("{{\"prompt\":\"work\",\"name\":\"{}\"{}}}", name, extra));
  }

  // Waits for the event, failing with what it waited for after a generous deadline.
  static ::testing::AssertionResult waitFor(const std::function<bool()>& done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "timed out waiting for " << what;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult waitForLeadMail(std::size_t count) {
    return waitFor([&] { return mail("team-lead").size() >= count; }, fmt::format("{} lead messages", count));
  }
  std::optional<TeammateView> view(std::string_view name) {
    for (TeammateView& v : registry().viewTeammates()) {
      if (v.name == name) return v;
    }
    return std::nullopt;
  }
  ::testing::AssertionResult waitForStatus(std::string_view name, TeammateStatus status) {
    return waitFor([&] { auto v = view(name); return v && v->status == status; },
                   fmt::format("{} to reach status {}", name, static_cast<int>(status)));
  }
  // The lead's message to a teammate, stamped with the lead's identity.
  void leadSends(std::string_view to, std::string_view text,
                 std::optional<std::string_view> leaseId = kLeadSession) {
    ASSERT_TRUE(mailboxAppend(inbox(to), MailboxPost{.from = kTeamLeadName,
                                                     .text = text,
                                                     .color = std::nullopt,
                                                     .summary = std::nullopt,
                                                     .sessionId = kLeadSession,
                                                     .leaseId = leaseId})
                    .has_value());
  }

  SwarmContext lead_;
  std::unique_ptr<SwarmTeamServices> team_;
};

}  // namespace engine::tools::teams::testing_teams
