// The source commands through the real bridge router on the null platform: the request as the
// page posts it, the reply as the page receives it.
#include <array>

#include <gtest/gtest.h>

#include "app/skills/skill_source_commands.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::skills {
namespace {

// Composes the skill state from a fresh "workbench" directory and starts the router with both
// commands registered. The configuration refers to the policy and handler arrays by pointer, so
// they are members and must be filled before start().
class SkillSourceRouterTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    tree_.mkdir("workbench");
    files_ = readSkillStartupFiles(posixStoreIo(), tree_.file("workbench"));
    ASSERT_TRUE(composeSkillStores(state_, files_.sources, files_.load, posixStoreIo()).has_value());
    // The policies point into this vector's storage, so it must not grow once they are set.
    appOrigins_ = {"orbel://app"};
    policies_[0] = {kSetSourceEnabledMethod, {}, {appOrigins_.data(), 1}};
    policies_[1] = {kRecoverSourceSettingsMethod, {}, {appOrigins_.data(), 1}};
    handlers_ = skillSourceHandlerEntries(state_);
    ui::bridge::BridgeConfig& c = settings_.config;
    c.present = true;
    c.policy.policyEnabled = true;
    c.policy.commandPolicies = {policies_.data(), policies_.size()};
    c.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    start();
  }
  void TearDown() override {
    // The bridge is shut down first, so the directory handle is closed only after the base fixture
    // is done.
    BridgeTest::TearDown();
    ::close(files_.storeDirectory);
  }

  testing::SkillTree tree_;
  SkillStartupFiles files_;
  SkillManagementState state_;
  std::vector<std::string_view> appOrigins_;
  std::array<ui::bridge::CommandPolicy, 2> policies_;
  std::array<ui::bridge::BridgeHandlerEntry, 2> handlers_;
};

// The four requests share one state and their order matters. The first moves revision 1 to 2. The
// second fails on the leading zero of "01" before any revision is compared. The third has the
// right token, or it would be refused as stale, but the settings are loaded and leave nothing to
// recover. The fourth fails on the unknown word "undo".
TEST_F(SkillSourceRouterTest, RepliesAndHandlerErrorsReachThePage) {
  EXPECT_EQ(route(request("1", kSetSourceEnabledMethod,
                          R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"1"})")),
            R"({"id":"1","ok":true,"result":{"applied":true,"revision":"2","reason":null}})");
  EXPECT_EQ(route(request("2", kSetSourceEnabledMethod,
                          R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"01"})")),
            R"({"id":"2","ok":false,"error":{"code":"handler_failed","message":"InvalidBridgeId"}})");
  EXPECT_EQ(route(request("3", kRecoverSourceSettingsMethod, R"({"expectedRecoveryToken":"2","action":"reset"})")),
            R"({"id":"3","ok":true,"result":{"applied":false,"revision":null,"reason":"recovery_not_allowed"}})");
  EXPECT_EQ(route(request("4", kRecoverSourceSettingsMethod, R"({"expectedRecoveryToken":"2","action":"undo"})")),
            R"({"id":"4","ok":false,"error":{"code":"handler_failed","message":"InvalidBridgePayload"}})");
}

}  // namespace
}  // namespace app::skills
