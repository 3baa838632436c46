// The tray's Quit and the effects wake as they touch the single instance: the activation server
// stops before the window is closed, and an activation reaches the window only through the wake.
#include <gtest/gtest.h>

#include "app/shell/app_composition.h"
#include "app/shell/driven_primary_test.h"
#include "app/shell/single_instance.h"

namespace app::shell::testing {
namespace {

std::vector<std::string> raisedWindows(const ui::null_platform::NullPlatformState& p, std::size_t from) {
  std::vector<std::string> raised;
  for (std::size_t i = from; i < p.operationLog.size(); ++i)
    if (p.operationLog[i].starts_with("focusWindow") || p.operationLog[i].starts_with("showWindow"))
      raised.push_back(p.operationLog[i]);
  return raised;
}

// Quit stops answering second launches first, even when the close then fails: a launch from then
// on finds nobody listening (and retries until the lock is free) instead of an activation that
// nobody will take.
TEST(HandleAppEvent, QuitFromTheTrayStopsTheActivationServerBeforeItCloses) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    SingleInstanceGuard& guard = d.shell.instance;
    ASSERT_TRUE(guard.running);
    const auto request = buildActivationRequest(guard.identity, "/", {}).value();
    ASSERT_EQ(exchangeActivation(guard.socketPath, request).kind, ExchangeResult::Kind::answered);
    // The activation is taken by the next effects wake, and the window comes forward.
    std::size_t logged = d.platform.operationLog.size();
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_EQ(raisedWindows(d.platform, logged),
              (std::vector<std::string>{"focusWindow 1 -> Success", "showWindow 1 -> Success"}));
    {
      std::lock_guard hold(guard.lock);
      EXPECT_FALSE(guard.activationPending);
      guard.activationPending = true;  // one more, not yet taken when Quit comes
    }
    d.platform.failNextCloseWindow = true;
    ui::CommandInvocation quit{};
    quit.source = ui::CommandSource::tray;
    quit.statusItemId = kTrayId;
    quit.itemId = 2;
    EXPECT_FALSE(handleApplicationEvent(d.shell, d.state, ui::makeCommandEvent(quit)).has_value());
    {
      std::lock_guard hold(guard.lock);
      EXPECT_TRUE(guard.stopping);
      EXPECT_FALSE(guard.activationPending) << "the activation Quit found is dropped";
    }
    EXPECT_FALSE(guard.server.joinable()) << "the server thread is joined";
    EXPECT_EQ(exchangeActivation(guard.socketPath, request).kind, ExchangeResult::Kind::retry);
    // A wake after Quit brings nothing forward.
    logged = d.platform.operationLog.size();
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_TRUE(raisedWindows(d.platform, logged).empty());
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
