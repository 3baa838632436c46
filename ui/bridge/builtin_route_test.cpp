/*
 * Checks that the router gives the same replies with a hook that follows the built-in rules as
 * with no hook, that the hook's answers really decide, and that malformed answers end the process.
 * ruleHook() records each question in gAsked, writes a correct answer with writeAnswer() and then
 * lets gBreak alter it. The fixture points the hook's globals at its own settings and starts the
 * router; a test installs the hook afterwards, so it can first collect replies without it. A last
 * test covers the operation ranges alone.
 */
#include "ui/bridge/builtin_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// ---- a test extension answering the router's built-in rules ----

struct GroupRule {
  std::string_view prefix;
  std::uint8_t scope;
  std::string_view refusal, unknown;
};
// Entry i describes route i + 1, so the order here is the route numbering and not a free choice.
const GroupRule kRules[9] = {
    {"durezi-zad.command.", 1, "Command API is not permitted", "Unknown command command"},
    {"durezi-zad.window.", 2, "Window API is not permitted", "Unknown window command"},
    {"durezi-zad.view.", 3, "View API is not permitted", "Unknown view command"},
    {"durezi-zad.webview.", 2, "WebView API is not permitted", "Unknown WebView command"},
    {"durezi-zad.platform.", 2, "Platform API is not permitted", "Unknown platform command"},
    {"durezi-zad.dialog.", 0, "Dialog API is not permitted", "Unknown dialog command"},
    {"durezi-zad.os.", 0, "OS API is not permitted", "Unknown OS command"},
    {"durezi-zad.clipboard.", 0, "Clipboard API is not permitted", "Unknown clipboard command"},
    {"durezi-zad.credentials.", 0, "Credentials API is not permitted", "Unknown credentials command"},
};

// The hook's signature has no context argument, so it reaches the running test's settings through
// globals that SetUp() renews.
const CommandPolicySettings* gPolicy = nullptr;
const AdmissionSettings* gAdmission = nullptr;
std::vector<std::pair<std::uint8_t, std::string>> gAsked;  // (kind, text) of every request
// Runs after a correct answer has been written and may change its bytes or its size; when empty,
// the answer goes out untouched.
std::function<void(std::uint8_t kind, std::uint8_t* answer, std::size_t& size)> gBreak;

// Writes the answer and returns its size. It has no capacity argument, so both texts together must
// stay within 496 bytes, which is 512 less the header.
std::size_t writeAnswer(std::uint8_t* out, std::uint8_t kind, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                        std::string_view first, std::string_view second) {
  const std::uint32_t words[2] = {1, kind};
  std::memcpy(out, words, 8);
  out[8] = a, out[9] = b, out[10] = c, out[11] = 0;
  const std::uint16_t lengths[2] = {static_cast<std::uint16_t>(first.size()),
                                    static_cast<std::uint16_t>(second.size())};
  std::memcpy(out + 12, lengths, 4);
  std::memcpy(out + 16, first.data(), first.size());
  std::memcpy(out + 16 + first.size(), second.data(), second.size());
  return 16 + first.size() + second.size();
}

// Plays the extension by the router's own rules: kind 0 looks for the group prefix, kind 1 for the
// error name, and the remaining kind decides on a notification action.
std::size_t ruleHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* bytes = static_cast<const std::uint8_t*>(request);
  auto* out = static_cast<std::uint8_t*>(answer);
  const std::uint8_t kind = bytes[2];
  std::uint64_t textLength;
  std::memcpy(&textLength, bytes + 8, 8);
  EXPECT_EQ(length, 16 + textLength);
  EXPECT_EQ(capacity, 512u);
  const std::string text(reinterpret_cast<const char*>(bytes) + 16, textLength);
  gAsked.emplace_back(kind, text);
  std::size_t size = 0;
  if (kind == 0) {
    // The answer for names outside all groups: route 0, which leaves the command to the
    // application's own handlers.
    size = writeAnswer(out, 0, 0, 0, 0, "", "");
    for (std::uint8_t route = 1; route <= 9; ++route) {
      const GroupRule& g = kRules[route - 1];
      // Every prefix ends in a dot and none begins another, so at most one group can match and the
      // search order does not matter.
      if (text.compare(0, g.prefix.size(), g.prefix) != 0) continue;
      // Stays 0 when the prefix fits but no command does: durezi-zad.window.resize is answered
      // with route 2, operation 0, and the router replies with the group's unknown text.
      std::uint8_t operation = 0;
      for (std::uint8_t op = 1; op <= 38; ++op)
        if (builtinOperationCommand(route, op) == std::string_view(text)) operation = op;
      size = writeAnswer(out, 0, route, operation, g.scope, g.refusal, g.unknown);
      break;
    }
  } else if (kind == 1) {
    PlatformError error = PlatformError::Success;
    // Finds the error by trying values 1 to 1023, as the request carries only its name. With no
    // match the error stays Success.
    for (std::uint32_t v = 1; v < 1024; ++v)
      if (platformErrorName(static_cast<PlatformError>(v)) == text) error = static_cast<PlatformError>(v);
    size = writeAnswer(out, 1, static_cast<std::uint8_t>(bridgeErrorCode(error)), 0, 0, bridgeErrorMessage(error), "");
  } else {
    // Judges the action as if the page itself had asked to invoke a command, with the page's
    // origin as the text.
    const bool allowed = admitBridgeCommand(*gPolicy, *gAdmission, "durezi-zad.command.invoke", text, "command");
    size = writeAnswer(out, 2, allowed ? 1 : 0, 0, 0, "", "");
  }
  if (gBreak) gBreak(kind, out, size);
  return size;
}

// Keeps the id member, unlike MethodRouter::ok(), because these tests compare the reply as
// delivered.
std::string ok(std::string_view id, std::string_view result) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":true,\"result\":" + std::string(result) + "}";
}

class BuiltinRouteTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // This style runs the test binary again for each death test instead of continuing in a forked
    // copy, which matters if the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gAsked.clear();
    gBreak = nullptr;
    // Names that no group knows, such as durezi-zad.window.resize and durezi-zad.os.open, get a
    // policy too, so their replies show the unknown-command path and not a refusal. app.missing is
    // left without one.
    for (std::string_view command :
         {"durezi-zad.window.list", "durezi-zad.window.focus", "durezi-zad.window.resize",
          "durezi-zad.platform.supports", "durezi-zad.os.revealPath", "durezi-zad.os.open",
          "durezi-zad.os.showNotification", "durezi-zad.clipboard.writeText", "durezi-zad.clipboard.readText",
          "durezi-zad.credentials.get", "durezi-zad.dialog.showMessage", "durezi-zad.command.list",
          "durezi-zad.command.invoke", "durezi-zad.webview.list", "durezi-zad.view.list", "durezi-zad.nothing",
          "app.sync"})
      policies_.push_back({command, {}, {appOrigins_.data(), appOrigins_.size()}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // Taken after the loop, since push_back may move the elements and leave an earlier pointer
    // dangling.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    // The result is a string literal, so the returned view needs no storage in the buffer.
    syncHandlers_[0] = {"app.sync", nullptr,
                        [](void*, const BridgeCall&, char*,
                           std::size_t) -> std::expected<std::string_view, std::string_view> { return "7"; }};
    settings_.config.dispatcher.handlers = syncHandlers_;
    settings_.config.dispatcher.handlerCount = 1;
    // These point into the fixture, so they hold only while the current test runs.
    gPolicy = &settings_.config.policy;
    gAdmission = &settings_.admission;
    // Comes last because the router is created from the settings filled in above.
    start();
  }
  // Kept apart from origins_ of the base fixture: this list backs the command policies, that one
  // the built-in admission.
  std::vector<std::string_view> appOrigins_ = {"orbel://app"};
  std::vector<CommandPolicy> policies_;
  BridgeHandlerEntry syncHandlers_[1];
};

struct Routed {
  std::string command, payload, origin;
};

// The first test reads rows 3, 4, 6, 8 and 18 by position, so new rows belong at the end. The
// clipboard write stands before the read, so both passes read the same text.
const std::vector<Routed> kRequests = {
    {"durezi-zad.window.list", "{}", "orbel://app"},
    {"durezi-zad.window.focus", "{\"windowId\":9}", "orbel://app"},
    {"durezi-zad.window.resize", "{}", "orbel://app"},
    {"durezi-zad.window.list", "{}", "orbel://inline"},
    {"durezi-zad.platform.supports", "{\"feature\":\"tray\"}", "orbel://app"},
    {"durezi-zad.platform.supports", "{\"feature\":\"teleport\"}", "orbel://app"},
    {"durezi-zad.os.revealPath", "{\"path\":\"\"}", "orbel://app"},
    {"durezi-zad.os.revealPath", "{\"path\":\"/tmp\"}", "orbel://app"},
    {"durezi-zad.os.open", "{}", "orbel://app"},
    {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"app.go\"}",
     "orbel://app"},
    {"durezi-zad.clipboard.writeText", "{\"text\":\"hello\"}", "orbel://app"},
    {"durezi-zad.clipboard.readText", "{}", "orbel://app"},
    {"durezi-zad.credentials.get", "{\"service\":\"\",\"account\":\"a\"}", "orbel://app"},
    {"durezi-zad.dialog.showMessage", "{\"title\":\"" + std::string(513, 't') + "\"}", "orbel://app"},
    {"durezi-zad.command.list", "{}", "orbel://app"},
    {"durezi-zad.webview.list", "{}", "orbel://app"},
    {"durezi-zad.view.list", "{}", "orbel://app"},
    {"durezi-zad.nothing", "{}", "orbel://app"},
    {"app.sync", "{}", "orbel://app"},
    {"app.sync", "{}", "file://local"},
    {"app.missing", "{}", "orbel://app"},
};

TEST_F(BuiltinRouteTest, AHookAnsweringTheBuiltInRulesRoutesAndRepliesAsWithoutIt) {
  std::vector<std::string> builtIn;
  // Gathered before the hook is installed. Both passes use id "1", so replies can be compared byte
  // for byte.
  for (const Routed& r : kRequests) builtIn.push_back(route(request("1", r.command, r.payload), r.origin));
  runtime_->hooks.builtinRoute = ruleHook;
  for (std::size_t i = 0; i < kRequests.size(); ++i) {
    SCOPED_TRACE(kRequests[i].command + " " + kRequests[i].origin);
    // Cleared for each row, so that gAsked[0] is this request's first question.
    gAsked.clear();
    EXPECT_EQ(route(request("1", kRequests[i].command, kRequests[i].payload), kRequests[i].origin), builtIn[i]);
    ASSERT_FALSE(gAsked.empty());
    // Holds for application names such as app.sync too: the hook is asked for a route before
    // anything else.
    EXPECT_EQ(gAsked[0], std::make_pair(std::uint8_t{0}, kRequests[i].command));
  }
  // The table holds successes, refusals, unknown names and failed operations alike.
  EXPECT_EQ(builtIn[4], ok("1", "true"));
  // Rows picked by hand show that the two passes did not merely agree on one uniform failure.
  EXPECT_NE(builtIn[3].find("Window API is not permitted"), std::string::npos);
  EXPECT_NE(builtIn[8].find("Unknown OS command"), std::string::npos);
  EXPECT_NE(builtIn[6].find("Reveal path is invalid"), std::string::npos);
  EXPECT_EQ(builtIn[18], ok("1", "7"));
}

TEST_F(BuiltinRouteTest, TheHooksRouteOperationAndTextsDecide) {
  runtime_->hooks.builtinRoute = ruleHook;
  // The hook sends a name of its own choosing to the platform group's feature query.
  gBreak = [](std::uint8_t kind, std::uint8_t* out, std::size_t& size) {
    // Route 5 with operation 3 is the platform query. The reply is therefore the feature's true
    // and not the 7 that app.sync's handler gives.
    if (kind == 0) size = writeAnswer(out, 0, 5, 3, 2, "no platform", "no such platform call");
  };
  EXPECT_EQ(route(request("1", "app.sync", "{\"feature\":\"tray\"}")), ok("1", "true"));
  // An operation outside the named group: the hook's unknown-command text.
  gBreak = [](std::uint8_t kind, std::uint8_t* out, std::size_t& size) {
    // Both numbers are within the overall limits, so the answer is accepted, but route 7 owns only
    // operations 27 to 31.
    if (kind == 0) size = writeAnswer(out, 0, 7, 3, 0, "no os", "no such os call");
  };
  EXPECT_EQ(route(request("2", "durezi-zad.os.revealPath", "{}")),
            "{\"id\":\"2\",\"ok\":false,\"error\":{\"code\":\"unknown_command\",\"message\":\"no such os call\"}}");
  // A refused admission replies with the hook's refusal text.
  gBreak = [](std::uint8_t kind, std::uint8_t* out, std::size_t& size) {
    // Operation 29 does belong to route 7, so the refusal comes from the origin, which no policy
    // lists, and its text from the hook.
    if (kind == 0) size = writeAnswer(out, 0, 7, 29, 3, "views only here", "");
  };
  EXPECT_EQ(route(request("3", "durezi-zad.os.revealPath", "{}"), "orbel://inline"),
            "{\"id\":\"3\",\"ok\":false,\"error\":{\"code\":\"permission_denied\",\"message\":\"views only here\"}}");
  // A failed operation asks for its error's text by name.
  gBreak = [](std::uint8_t kind, std::uint8_t* out, std::size_t& size) {
    // Leaves the routing answer alone and replaces only the error text; code 5 is internal_error.
    if (kind == 1) size = writeAnswer(out, 1, 5, 0, 0, "path refused", "");
  };
  gAsked.clear();
  EXPECT_EQ(route(request("4", "durezi-zad.os.revealPath", "{}")),
            "{\"id\":\"4\",\"ok\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"path refused\"}}");
  // Exactly two questions: the route, then the text for the error that the missing path caused.
  ASSERT_EQ(gAsked.size(), 2u);
  EXPECT_EQ(gAsked[1], std::make_pair(std::uint8_t{1}, std::string("InvalidRevealPath")));
  // The notification action's permission is the hook's: refused for a page the rules admit.
  gBreak = [](std::uint8_t kind, std::uint8_t* out, std::size_t&) {
    // Changes the decision byte alone, as the size is already right. The rules would have allowed
    // this page, because the fixture has a policy for command.invoke from its origin.
    if (kind == 2) out[8] = 0;
  };
  gAsked.clear();
  EXPECT_EQ(route(request("5", "durezi-zad.os.showNotification",
                          "{\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"app.go\"}")),
            "{\"id\":\"5\",\"ok\":false,\"error\":{\"code\":\"permission_denied\",\"message\":\"Notification actions "
            "require command invoke permission\"}}");
  // The admission question follows the route question, hence the last entry.
  EXPECT_EQ(gAsked.back(), std::make_pair(std::uint8_t{2}, std::string("orbel://app")));
}

TEST_F(BuiltinRouteTest, ABrokenAnswerEndsTheProcess) {
  runtime_->hooks.builtinRoute = ruleHook;
  // One way to damage an answer: kind selects which question's answer is edited, and command is a
  // request that leads the router to ask that question.
  struct Case {
    const char* text;
    std::uint8_t kind;
    std::function<void(std::uint8_t*, std::size_t&)> edit;
    const char* command;
  };
  // With an empty path this operation fails, so it brings up kind 1 as well as kind 0. The
  // notification below carries an action and so brings up kind 2.
  const char* reveal = "durezi-zad.os.revealPath";
  const char* notify = "durezi-zad.os.showNotification";
  // Each edit breaks one rule of an otherwise correct answer. A size of 15 is shorter than the
  // header, while one byte too many still passes the size limits and fails only the match with the
  // text lengths.
  const Case cases[] = {
      {"invalid compiled builtin route", 0, [](std::uint8_t* o, std::size_t&) { o[8] = 10; }, reveal},
      {"invalid compiled builtin route", 0, [](std::uint8_t* o, std::size_t&) { o[9] = 39; }, reveal},
      {"invalid compiled builtin route", 0, [](std::uint8_t* o, std::size_t&) { o[10] = 4; }, reveal},
      {"invalid compiled builtin coordination program", 0, [](std::uint8_t* o, std::size_t&) { o[0] = 2; }, reveal},
      {"invalid compiled builtin coordination program", 0, [](std::uint8_t* o, std::size_t&) { o[4] = 1; }, reveal},
      {"invalid compiled builtin coordination program", 0, [](std::uint8_t*, std::size_t& s) { s = 15; }, reveal},
      {"invalid compiled builtin result", 0, [](std::uint8_t*, std::size_t& s) { s += 1; }, reveal},
      {"invalid compiled builtin result", 0, [](std::uint8_t* o, std::size_t&) { o[11] = 1; }, reveal},
      {"invalid compiled builtin error code", 1, [](std::uint8_t* o, std::size_t&) { o[8] = 3; }, reveal},
      {"invalid compiled builtin result", 1, [](std::uint8_t* o, std::size_t&) { o[9] = 1; }, reveal},
      {"invalid compiled notification admission", 2, [](std::uint8_t* o, std::size_t&) { o[8] = 2; }, notify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint8_t kind = c.kind;
    // Copied into the lambda because gBreak outlives this pass of the loop.
    const auto edit = c.edit;
    gBreak = [kind, edit](std::uint8_t k, std::uint8_t* out, std::size_t& size) {
      if (k == kind) edit(out, size);
    };
    // One payload serves both commands: the empty path makes the reveal fail, and the title and
    // action fields serve the notification.
    const std::string message =
        request("1", c.command, "{\"path\":\"\",\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"app.go\"}");
    // The anchor and the newline demand the full message as the first line of error output. The
    // request runs in a child process, so the parent can go on to the next case.
    EXPECT_DEATH(route(message), std::string("^") + c.text + "\n");
  }
}

// Needs no runtime or hook, as the lookup uses constant tables only. The matches sit mostly on the
// edges of the ranges.
TEST(BuiltinRouteOperations, EachOperationBelongsToItsOwnGroupOnly) {
  EXPECT_EQ(builtinOperationCommand(1, 1), "durezi-zad.command.invoke");
  EXPECT_EQ(builtinOperationCommand(5, 3), "durezi-zad.platform.supports");
  EXPECT_EQ(builtinOperationCommand(2, 7), "durezi-zad.window.close");
  EXPECT_EQ(builtinOperationCommand(3, 16), "durezi-zad.view.close");
  EXPECT_EQ(builtinOperationCommand(4, 17), "durezi-zad.webview.create");
  EXPECT_EQ(builtinOperationCommand(6, 26), "durezi-zad.dialog.showMessage");
  EXPECT_EQ(builtinOperationCommand(7, 31), "durezi-zad.os.clearRecentDocuments");
  EXPECT_EQ(builtinOperationCommand(9, 32), "durezi-zad.credentials.set");
  EXPECT_EQ(builtinOperationCommand(8, 38), "durezi-zad.clipboard.write");
  // Operation 8 is one past the last of route 2 and is the first of route 3.
  EXPECT_EQ(builtinOperationCommand(2, 8), std::nullopt);
  EXPECT_EQ(builtinOperationCommand(1, 0), std::nullopt);
  // Route 0 owns nothing, even for an operation number that exists in another group.
  EXPECT_EQ(builtinOperationCommand(0, 1), std::nullopt);
  // Operation 34 is the last of route 9 and one below the first of route 8.
  EXPECT_EQ(builtinOperationCommand(8, 34), std::nullopt);
}

}  // namespace
}  // namespace ui::bridge
