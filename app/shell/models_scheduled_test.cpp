// The models and the scheduled tasks in the composed application: a scheduled task's binding goes
// through the models' run-model gates, and a change of the models store brings the scheduled
// tasks in line at once (the provider the scheduled task runs on goes, so no task can be
// admitted and the scheduled tick is cancelled within the change itself, and the loop is woken
// so the page hears of the revision the re-check raised).
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/shell/driven_primary_test.h"
#include "app/stores/compose.h"
#include "tests/support/fake_provider.h"

namespace app::shell::testing {
namespace {

constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "sk-models-scheduled-key";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

class ModelsScheduledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = home_.dir.file("ws");
    ASSERT_EQ(mkdir(workspace_.c_str(), 0700), 0);
    ASSERT_TRUE(createDirectories(home_.stateRoot()));
    home_.dir.write("data/Orvane/models.json", oneCustomProviderModels(kProviderId, kModel, provider_.url("/v1/messages")));
  }

  static void storeKey(ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, kKey); }

  // "orvane.scheduledTasks.create" of an hourly task bound to the application's execution.
  static std::string createPayload(ComposedApplication& app) {
    const ClockReading now = wallClockSeconds(&app.services);
    EXPECT_TRUE(now.valid);
    const ExecutionConfigSlot& e = app.execution;
    return R"({"title":"Nightly","binding":{"modelRef":{"sourceId":")" + std::string(e.selectionSourceId) +
           R"(","modelId":")" + std::string(e.modelId) + R"("},"selectionRevision":")" + std::to_string(e.revision) +
           R"(","sourceGeneration":")" + std::to_string(e.selectionSourceGeneration) +
           R"(","protocol":"anthropic_messages"},"input":{"kind":"text","text":"run the nightly"},)"
           R"("permissionProfile":"approval_required","recurrence":{"kind":"interval","startAtUnixSeconds":")" +
           std::to_string(now.value + 3600) + R"(","everySeconds":"3600"}})";
  }

  static bool tickArmed(const ui::null_platform::NullPlatformState& p) {
    for (std::size_t i = 0; i < p.timerCount; ++i)
      if (p.timers[i].id == kScheduleTickTag && p.timers[i].active) return true;
    return false;
  }

  TestHome home_;
  testing_support::FakeProvider provider_;
  std::string workspace_;
};

// The scheduled-task binding goes through the models' run-model gates: a skill store that could
// not be read holds every run back, so a scheduled task cannot be created on it.
TEST_F(ModelsScheduledTest, ASkillStoreThatCouldNotBeReadHoldsScheduledTasksBack) {
  const struct {
    const char* name;
    const char* file;  // made too large to read; null: both stores sound
    bool accepted;
  } cases[] = {
      {"sound stores", nullptr, true},
      {"enablement unread", "skill-enablement.json", false},
      {"management unread", "skill-management.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    ASSERT_TRUE(createDirectories(home.stateRoot()));
    home.dir.write("data/Orvane/models.json", testing_support::TempDir::read(home_.dir.file("data/Orvane/models.json")));
    if (c.file != nullptr) {
      ASSERT_TRUE(createDirectories(home.stateRoot() + "/workbench"));
      home.dir.write(std::string("data/Orvane/workbench/") + c.file, std::string(524'289, ' '));
    }
    const std::string result = runDriven(
        home,
        [&](Driven& d) {
          ASSERT_EQ(d.start(), ui::PlatformError::Success);
          ComposedApplication& app = d.app();
          ASSERT_TRUE(app.execution.installed);
          ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
          const std::string reply = d.call("orvane.scheduledTasks.create", createPayload(app));
          if (c.accepted) {
            EXPECT_EQ(reply, Driven::ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
          } else {
            EXPECT_EQ(reply, Driven::failed("ExecutionUnavailable"));
          }
        },
        [&](ui::null_platform::NullPlatformState& p) { storeKey(p); });
    EXPECT_EQ(result, "");
  }
}

TEST_F(ModelsScheduledTest, RemovingTheScheduledTasksProviderCancelsTheTickAndWakesTheLoop) {
  const std::string result = runDriven(
      home_,
      [&](Driven& d) {
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        ASSERT_TRUE(app.execution.installed);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        ASSERT_EQ(d.call("orvane.workspaces.choose", "{}"), Driven::ok(R"({"selected":true,"workspaceId":"1"})"));

        const std::string create = createPayload(app);
        ASSERT_EQ(d.call("orvane.scheduledTasks.create", create),
                  Driven::ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
        ASSERT_TRUE(tickArmed(d.platform));
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        const std::uint64_t wakes = d.platform.wakeRequests.load();
        const std::uint64_t revision = app.workbench->revision;

        // No wake between the change and the checks: the change itself re-checks.
        EXPECT_EQ(d.call("orvane.models.customProviders.remove",
                         R"({"providerId":")" + std::string(kProviderId) + R"(","expectedProviderRevision":"3"})"),
                  Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"));
        EXPECT_FALSE(app.execution.installed);
        EXPECT_FALSE(tickArmed(d.platform)) << "the scheduled tick outlived the provider its task runs on";
        EXPECT_GT(app.workbench->revision, revision);
        EXPECT_GT(d.platform.wakeRequests.load(), wakes) << "the revision the re-check raised asked for no wake";
        // The wake it asked for tells the page.
        ASSERT_EQ(d.wake(), ui::PlatformError::Success);
        EXPECT_EQ(d.lastEvent(), "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");
      },
      [&](ui::null_platform::NullPlatformState& p) {
        storeKey(p);
        ui::null_platform::queueDialogAnswer(p, {ui::null_platform::DialogAnswer::Kind::paths, {workspace_}, {}});
      });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
