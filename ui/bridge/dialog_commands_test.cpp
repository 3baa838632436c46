/*
 * Runs the three dialog commands through the router against the null platform, which stands in for
 * the user: it gives a default answer, takes queued answers for single dialogs and remembers the
 * last options it was shown. The tests compare complete replies and then look at those remembered
 * options to see what the payload was turned into. SetUp opens the dialog commands by policy, and
 * each test calls start() before its first request.
 */
#include "ui/bridge/dialog_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// Puts its arguments in without escaping, so they must not contain quotes or backslashes.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) + "\"}}";
}
// The id is fixed to the one that dialog() sends.
std::string ok(std::string_view result) { return "{\"id\":\"1\",\"ok\":true,\"result\":" + std::string(result) + "}"; }

class DialogCommandTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The last two names belong to no dialog. They are in the policy as well, so that the expected
    // reply is the dialog group's own "Unknown dialog command".
    for (std::string_view command : {"durezi-zad.dialog.openFile", "durezi-zad.dialog.saveFile",
                                     "durezi-zad.dialog.showMessage", "durezi-zad.dialog.openfile",
                                     "durezi-zad.dialog.open"})
      policies_.push_back({command, {}, {}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // Points into policies_, so it is set after the loop: a later push_back could move the
    // elements.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
  }
  std::string dialog(std::string_view command, std::string_view payload) {
    return route(request("1", std::string("durezi-zad.dialog.") + std::string(command), payload));
  }
  // Queues paths for the next dialog alone; after that the default answer returns.
  void answer(std::vector<std::string> paths) {
    null_platform::queueDialogAnswer(*platformState_, {null_platform::DialogAnswer::Kind::paths, std::move(paths), {}});
  }
  std::vector<CommandPolicy> policies_;
};

TEST_F(DialogCommandTest, OpenFileAnswersThePaths) {
  start();
  // allowDirectories is sent as a string, so the platform must see false, while the plain token
  // for allowMultiple arrives as true.
  EXPECT_EQ(dialog("openFile", "{\"allowMultiple\":true,\"allowDirectories\":\"true\",\"title\":\"Pick\"}"),
            ok("[\"/tmp/durezi-zad-open.txt\"]"));
  EXPECT_TRUE(platformState_->lastDialog.allowMultiple);
  EXPECT_FALSE(platformState_->lastDialog.allowDirectories);
  EXPECT_EQ(platformState_->lastDialog.title, "Pick");
  answer({"/a", "", "/b \"q\""});
  EXPECT_EQ(dialog("openFile", "null"), ok("[\"/a\",\"\",\"/b \\\"q\\\"\"]"));
  // A name with a line feed in it is one path, its line feed escaped in the reply.
  answer({"/d/line\nbreak.txt", "/d/plain.txt"});
  EXPECT_EQ(dialog("openFile", "null"), ok("[\"/d/line\\nbreak.txt\",\"/d/plain.txt\"]"));
  null_platform::queueDialogAnswer(*platformState_, {null_platform::DialogAnswer::Kind::cancel, {}, {}});
  EXPECT_EQ(dialog("openFile", "{}"), ok("null"));
  // The title's limit from both sides: 512 bytes reach the dialog, one more is too large.
  const std::string t512(512, 't');
  EXPECT_EQ(dialog("openFile", "{\"title\":\"" + t512 + "\"}"), ok("[\"/tmp/durezi-zad-open.txt\"]"));
  EXPECT_EQ(dialog("openFile", "{\"title\":\"" + t512 + "t\"}"),
            errorReply("1", "invalid_request", "Dialog field is too large"));
  // The JSON escape is decoded before the check, so the title holds a real zero byte and is
  // refused as invalid, not as too large.
  EXPECT_EQ(dialog("openFile", "{\"title\":\"a\\u0000b\"}"),
            errorReply("1", "invalid_request", "Dialog options are invalid"));
  for (std::string_view name : {"openfile", "open"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dialog(name, "{}"), errorReply("1", "unknown_command", "Unknown dialog command"));
  }
}

TEST_F(DialogCommandTest, SaveFileAnswersThePathOrNull) {
  start();
  // The null platform answers with the default name it was given, which shows that the field
  // arrived.
  EXPECT_EQ(dialog("saveFile", "{\"defaultName\":\"/tmp/x.txt\"}"), ok("\"/tmp/x.txt\""));
  null_platform::queueDialogAnswer(*platformState_, {null_platform::DialogAnswer::Kind::cancel, {}, {}});
  EXPECT_EQ(dialog("saveFile", "{}"), ok("null"));
  EXPECT_EQ(dialog("saveFile", "{\"defaultPath\":\"" + std::string(4097, 'p') + "\"}"),
            errorReply("1", "invalid_request", "Dialog field is too large"));
}

TEST_F(DialogCommandTest, MessageDialogChecksButtonsAndStyle) {
  start();
  // The capital letter makes this an unknown style, so the dialog is shown as info instead of
  // being refused.
  EXPECT_EQ(dialog("showMessage", "{\"title\":\"T\",\"style\":\"Critical\"}"), ok("\"primary\""));
  // Index 3 is the primary button; the payload had none, so the default is seen.
  EXPECT_EQ(platformState_->lastMessageDialog.texts[3], "OK");
  EXPECT_EQ(platformState_->lastMessageDialog.style, MessageDialogStyle::info);
  EXPECT_EQ(dialog("showMessage", "{\"style\":\"warning\"}"), ok("\"primary\""));
  EXPECT_EQ(platformState_->lastMessageDialog.style, MessageDialogStyle::warning);
  // Unlike a queued answer, this setting stays until it is changed.
  platformState_->config.messageDialogButton = 1;
  EXPECT_EQ(dialog("showMessage", "{\"style\":\"critical\"}"), ok("\"secondary\""));
  EXPECT_EQ(platformState_->lastMessageDialog.style, MessageDialogStyle::critical);
  platformState_->config.messageDialogButton = 2;
  EXPECT_EQ(dialog("showMessage", "{}"), ok("\"tertiary\""));
  EXPECT_EQ(dialog("showMessage", "{\"primaryButton\":\"\"}"),
            errorReply("1", "invalid_request", "Dialog options are invalid"));
  EXPECT_EQ(dialog("showMessage", "{\"secondaryButton\":\"" + std::string(129, 'b') + "\"}"),
            errorReply("1", "invalid_request", "Dialog field is too large"));
  // With the slot gone the same valid payload is refused as an unavailable service, still under
  // the code invalid_request.
  runtime_->options.platform.slots.showMessageDialog = nullptr;
  EXPECT_EQ(dialog("showMessage", "{}"),
            errorReply("1", "invalid_request", "Native service is not available on this platform"));
}

}  // namespace
}  // namespace ui::bridge
