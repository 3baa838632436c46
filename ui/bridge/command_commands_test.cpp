#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

struct SeenCommand {
  std::string name, label;
  std::uint64_t windowId;
  CommandSource source;
};

PlatformError keepCommand(void* context, RuntimeState*, const RuntimeEvent* event) {
  if (event->eventKind() != RuntimeEventKind::command) return PlatformError::Success;
  const CommandInvocation& c = event->payload.command;
  static_cast<std::vector<SeenCommand>*>(context)->push_back(
      {std::string(c.commandId.view()), std::string(c.viewLabel.view()), c.windowId, c.source});
  return PlatformError::Success;
}

class CommandGroupTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    descriptor_.context = &seen_;
    descriptor_.eventHandler = keepCommand;
  }
  std::vector<SeenCommand> seen_;
};

TEST_F(CommandGroupTest, ListGivesTheTableInOrder) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.command.list", "null")), "{\"id\":\"1\",\"ok\":true,\"result\":[]}");
  const CommandRecord commands[] = {{Text("app.open"), Text("Open \"file\""), 0, true, false},
                                    {Text("app.mute"), Text("Mute"), 0, false, true}};
  runtime_->options.commands = commands;
  runtime_->options.commandCount = 2;
  EXPECT_EQ(route(request("1", "durezi-zad.command.list", "null")),
            "{\"id\":\"1\",\"ok\":true,\"result\":[{\"id\":\"app.open\",\"title\":\"Open \\\"file\\\"\",\"enabled\":true,"
            "\"checked\":false},{\"id\":\"app.mute\",\"title\":\"Mute\",\"enabled\":false,\"checked\":true}]}");
  EXPECT_EQ(route(request("2", "durezi-zad.command.lists", "null")),
            "{\"id\":\"2\",\"ok\":false,\"error\":{\"code\":\"unknown_command\",\"message\":\"Unknown command command\"}}");
}

TEST_F(CommandGroupTest, InvokeDeliversTheCommandFromTheBridge) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.check-for-updates\",\"id\":\"x\"}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"name\":\"app.check-for-updates\",\"source\":\"bridge\",\"windowId\":1,"
            "\"viewLabel\":\"\",\"statusItemId\":0,\"trayItemId\":0}}");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].name, "app.check-for-updates");
  EXPECT_EQ(seen_[0].source, CommandSource::bridge);
  EXPECT_EQ(seen_[0].label, "");
  EXPECT_EQ(route(request("2", "durezi-zad.command.invoke", "{\"id\":\"app.unlisted\"}"), "orbel://app", 3, "side"),
            "{\"id\":\"2\",\"ok\":true,\"result\":{\"name\":\"app.unlisted\",\"source\":\"bridge\",\"windowId\":3,"
            "\"viewLabel\":\"side\",\"statusItemId\":0,\"trayItemId\":0}}");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].label, "side");
  EXPECT_EQ(seen_[1].windowId, 3u);
  const std::string invalid =
      "{\"id\":\"3\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Command name is invalid\"}}";
  for (const std::string& payload : {std::string("{\"name\":\"a/b\"}"), "{\"name\":\"" + std::string(129, 'n') + "\"}",
                                     std::string("{}"), std::string("{\"name\":\"..\"}")}) {
    SCOPED_TRACE(payload.substr(0, 30));
    EXPECT_EQ(route(request("3", "durezi-zad.command.invoke", payload)), invalid);
  }
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(CommandGroupTest, CommandGroupNeedsTheCommandScope) {
  const std::vector<std::string_view> caps = {"view"};
  settings_.admission.declaredCapabilities = {caps.data(), caps.size()};
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.x\"}")),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"permission_denied\",\"message\":\"Command API is not "
            "permitted\"}}");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace ui::bridge
