/*
 * Sends command requests through the router and compares whole reply strings, while an event
 * handler on the descriptor records the commands that reach the application. The first fixture
 * covers listing, invoking and the capability check under the built-in rules. The second builds on
 * it and installs a compiled hook that answers by the same rules, so the two paths can be compared
 * and then broken on purpose. Descriptor and admission settings are filled in before start(); the
 * command table and the hook are set on runtime_ after it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// Holds its own strings, copied from the event's text views, so entries can be compared after the
// dispatch has returned.
struct SeenCommand {
  std::string name, label;
  std::uint64_t windowId;
  CommandSource source;
};

// The context is the fixture's seen_ vector. Other event kinds are accepted without being
// recorded, so the sizes checked below count commands alone, and payload.command is read only once
// the kind is known to match.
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
    // Set before the test calls start(). The vector is a member of the fixture, so the pointer
    // holds for the whole test.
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
  // Changed after start() on purpose: listCommands reads the options anew for each request, so the
  // next reply shows this table. The options take the array and its length separately, and the two
  // must agree.
  runtime_->options.commands = commands;
  runtime_->options.commandCount = 2;
  EXPECT_EQ(route(request("1", "durezi-zad.command.list", "null")),
            "{\"id\":\"1\",\"ok\":true,\"result\":[{\"id\":\"app.open\",\"title\":\"Open \\\"file\\\"\",\"enabled\":true,"
            "\"checked\":false},{\"id\":\"app.mute\",\"title\":\"Mute\",\"enabled\":false,\"checked\":true}]}");
  // Shares its first letters with "list", but names are compared whole, so it falls through to
  // unknown_command.
  EXPECT_EQ(route(request("2", "durezi-zad.command.lists", "null")),
            "{\"id\":\"2\",\"ok\":false,\"error\":{\"code\":\"unknown_command\",\"message\":\"Unknown command command\"}}");
}

TEST_F(CommandGroupTest, InvokeDeliversTheCommandFromTheBridge) {
  start();
  // With both fields present "name" wins: the reply and the event carry app.check-for-updates, not
  // x.
  EXPECT_EQ(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.check-for-updates\",\"id\":\"x\"}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":{\"name\":\"app.check-for-updates\",\"source\":\"bridge\",\"windowId\":1,"
            "\"viewLabel\":\"\",\"statusItemId\":0,\"trayItemId\":0}}");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].name, "app.check-for-updates");
  EXPECT_EQ(seen_[0].source, CommandSource::bridge);
  EXPECT_EQ(seen_[0].label, "");
  // Without "name" the "id" field is used. No command table is set in this test, so the delivery
  // also shows that a name need not be listed to be invoked.
  EXPECT_EQ(route(request("2", "durezi-zad.command.invoke", "{\"id\":\"app.unlisted\"}"), "orbel://app", 3, "side"),
            "{\"id\":\"2\",\"ok\":true,\"result\":{\"name\":\"app.unlisted\",\"source\":\"bridge\",\"windowId\":3,"
            "\"viewLabel\":\"side\",\"statusItemId\":0,\"trayItemId\":0}}");
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].label, "side");
  EXPECT_EQ(seen_[1].windowId, 3u);
  const std::string invalid =
      "{\"id\":\"3\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Command name is invalid\"}}";
  // A slash, a name of 129 bytes, neither field, and "..": all four end in the same reply. The
  // payload without fields stops in invokeCommand itself, before any dispatch.
  for (const std::string& payload : {std::string("{\"name\":\"a/b\"}"), "{\"name\":\"" + std::string(129, 'n') + "\"}",
                                     std::string("{}"), std::string("{\"name\":\"..\"}")}) {
    // Cut to 30 characters so that the 129-byte name does not fill the failure output.
    SCOPED_TRACE(payload.substr(0, 30));
    EXPECT_EQ(route(request("3", "durezi-zad.command.invoke", payload)), invalid);
  }
  // Still the two commands from above: a refused name does not reach the event handler.
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(CommandGroupTest, CommandGroupNeedsTheCommandScope) {
  const std::vector<std::string_view> caps = {"view"};
  // The application declares "view" alone, so the command group is refused whatever the payload
  // says, and nothing is dispatched.
  settings_.admission.declaredCapabilities = {caps.data(), caps.size()};
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.x\"}")),
            "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"permission_denied\",\"message\":\"Command API is not "
            "permitted\"}}");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace ui::bridge

#include <cstring>
#include <functional>

#include "ui/runtime/runtime_commands.h"

namespace ui::bridge {
namespace {

// A command hook answering the built-in rules: the label question (1093) clears only "main",
// the dispatch question (69) refuses a name that is no command segment.
std::vector<std::uint16_t> gCommandQuestions;
// Called after the hook has written its normal answer, so a test can change single bytes of it;
// when empty, the answer stands. It is a global because the hook's signature has no context
// argument.
std::function<void(std::uint16_t operation, std::uint8_t* answer)> gBreakCommand;

// Reads the operation at 0, the text length at 4 and the text from 8, for both questions. The
// numbers are copied out with memcpy because the request is plain bytes with no promised
// alignment.
std::size_t ruleCommandHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* in = static_cast<const std::uint8_t*>(request);
  std::uint16_t operation;
  std::uint32_t textLength;
  std::memcpy(&operation, in, 2);
  std::memcpy(&textLength, in + 4, 4);
  gCommandQuestions.push_back(operation);
  EXPECT_EQ(capacity, 4u);
  auto* out = static_cast<std::uint8_t*>(answer);
  std::memset(out, 0, 4);
  if (operation == 1093) {
    EXPECT_EQ(length, 72u);
    // The length is compared as well as the bytes: "mainly" also starts with "main", but its
    // length is 6, so its label is kept.
    out[0] = textLength == 4 && std::memcmp(in + 8, "main", 4) == 0 ? 1 : 0;
  } else {
    // The length field gives the full size of the name while the view stops at 128 bytes. A name
    // of 129 bytes is thus refused by its length, and the view does not run past the text.
    const std::string_view name(reinterpret_cast<const char*>(in) + 8, std::min<std::uint32_t>(textLength, 128));
    out[0] = textLength > 128 || validateCommandSegment(name) != PlatformError::Success ? 1 : 0;
  }
  if (gBreakCommand) gBreakCommand(operation, out);
  return 4;
}

class CommandHookTest : public CommandGroupTest {
 protected:
  void SetUp() override {
    CommandGroupTest::SetUp();
    // In this style the death test's child process runs the test binary again up to the dying
    // statement, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both globals outlive a single test, so what an earlier one left is dropped here.
    gCommandQuestions.clear();
    gBreakCommand = nullptr;
  }
  // Joins the replies of five calls with the commands delivered so far, one per line. It does not
  // clear seen_, so a caller comparing two runs must do that in between.
  std::string invocations() {
    std::string out;
    const std::pair<std::string, std::string_view> calls[] = {
        {"{\"name\":\"app.open\"}", "main"},           {"{\"name\":\"app.open\"}", "side"},
        {"{\"name\":\"app.open\"}", "mainly"},         {"{\"name\":\"..\"}", "side"},
        {"{\"name\":\"" + std::string(129, 'n') + "\"}", "main"},
    };
    for (const auto& [payload, label] : calls)
      out += route(request("1", "durezi-zad.command.invoke", payload), "orbel://app", 1, label) + "\n";
    for (const SeenCommand& c : seen_) out += c.name + "@" + c.label + "\n";
    return out;
  }
};

TEST_F(CommandHookTest, AHookAnsweringTheBuiltInRulesInvokesAlike) {
  start();
  const std::string builtIn = invocations();
  seen_.clear();
  runtime_->hooks.commandDispatch = ruleCommandHook;
  EXPECT_EQ(invocations(), builtIn);
  // Equal transcripts would also come from a hook that was not called; this shows that the label
  // question was asked.
  EXPECT_NE(std::find(gCommandQuestions.begin(), gCommandQuestions.end(), 1093), gCommandQuestions.end());
  // One kept and one cleared label must both appear, so the comparison above is not between two
  // lists of errors.
  EXPECT_NE(builtIn.find("app.open@side"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("app.open@\n"), std::string::npos) << builtIn;
}

TEST_F(CommandHookTest, TheHookMayClearAnyLabelAndABrokenAnswerEndsTheProcess) {
  start();
  runtime_->hooks.commandDispatch = ruleCommandHook;
  // Overrides the rule for "side", which would be kept otherwise, to show that the hook's answer
  // decides and not the label's text.
  gBreakCommand = [](std::uint16_t operation, std::uint8_t* out) {
    if (operation == 1093) out[0] = 1;
  };
  EXPECT_NE(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.open\"}"), "orbel://app", 1, "side")
                .find("\"viewLabel\":\"\""),
            std::string::npos);
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*)> edit;
  };
  // The first edit leaves the reserved bytes zero and sets a label byte above 1; the second sets
  // the last reserved byte. Reserved bytes are checked first, so the second case ends there
  // whatever the label byte is.
  const Case cases[] = {{"invalid compiled command label", [](std::uint8_t* o) { o[0] = 2; }},
                        {"invalid compiled command reserved bytes", [](std::uint8_t* o) { o[3] = 1; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto edit = c.edit;
    gBreakCommand = [edit](std::uint16_t operation, std::uint8_t* out) {
      // The dispatch question keeps its normal answer, so the process ends on the label question.
      if (operation == 1093) edit(out);
    };
    // The message must open the error output and be followed directly by a line feed.
    EXPECT_DEATH(route(request("1", "durezi-zad.command.invoke", "{\"name\":\"app.open\"}")),
                 std::string("^") + c.text + "\n");
  }
}

}  // namespace
}  // namespace ui::bridge
