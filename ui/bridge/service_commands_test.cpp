/*
 * Drives the os, credentials and clipboard command groups by handing JSON requests to route() and
 * comparing the whole reply text. The fixture fills settings_, a test adjusts them if it needs to
 * and then calls start(), and its requests run in sequence against one platformState_ that records
 * what reached the platform. Many checks therefore have two halves: the reply, and the recorded
 * state showing that a refused request had no effect. Later requests build on what earlier ones
 * stored or reset, so their order matters.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// The arguments go in unescaped, so they may hold only text that needs no JSON escaping.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) + "\"}}";
}
// result is raw JSON: a string has to arrive with its own quotes and escapes, while true and null
// are passed bare.
std::string ok(std::string_view id, std::string_view result) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":true,\"result\":" + std::string(result) + "}";
}

// A file that cannot be opened reads as an empty string, so a missing response file shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceCommandTest : public BridgeTest {
 protected:
  // The entries for os.open, credentials.list and clipboard.clear let those requests get past the
  // policy to their group's unknown_command reply. command.invoke has to stay last, because
  // NotificationActionsNeedCommandPermission removes it with pop_back().
  void SetUp() override {
    BridgeTest::SetUp();
    patterns_ = {"https://a.example/*"};
    settings_.externalUrls = {{patterns_.data(), patterns_.size()}, 1};
    // The groups without a scope word run only under the command policy: one entry per command.
    for (std::string_view command :
         {"durezi-zad.os.openUrl", "durezi-zad.os.open", "durezi-zad.os.showNotification", "durezi-zad.os.revealPath",
          "durezi-zad.os.addRecentDocument", "durezi-zad.os.clearRecentDocuments", "durezi-zad.credentials.set",
          "durezi-zad.credentials.get", "durezi-zad.credentials.delete", "durezi-zad.credentials.list",
          "durezi-zad.clipboard.readText", "durezi-zad.clipboard.read", "durezi-zad.clipboard.writeText",
          "durezi-zad.clipboard.write", "durezi-zad.clipboard.clear", "durezi-zad.command.invoke"})
      policies_.push_back({command, {}, {appOrigins_.data(), appOrigins_.size()}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // Taken after the loop, since push_back may move the array that data() points to.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
  }
  // settings_ and the policy entries point into these three vectors, which must not grow once
  // their data() has been taken.
  std::vector<std::string_view> patterns_;
  std::vector<std::string_view> appOrigins_ = {"orbel://app"};
  std::vector<CommandPolicy> policies_;
  void TearDown() override {
    if (!automationFolder_.empty()) std::filesystem::remove_all(automationFolder_);
    BridgeTest::TearDown();
  }
};

TEST_F(ServiceCommandTest, OpenUrlGoesThroughTheUrlPolicy) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/p?q\"}")), ok("1", "true"));
  EXPECT_EQ(platformState_->openedUrl.view(), "https://a.example/p?q");
  // Clears the URL recorded by request 1, so the empty view at the end shows that none of requests
  // 2 to 6 opened anything.
  platformState_->openedUrl.length = 0;
  EXPECT_EQ(route(request("2", "durezi-zad.os.openUrl", "{\"url\":\"file:///x\"}")),
            errorReply("2", "invalid_request", "External URL is invalid"));
  EXPECT_EQ(route(request("3", "durezi-zad.os.openUrl", "{}")),
            errorReply("3", "invalid_request", "External URL is invalid"));
  // Well-formed, but its host is outside the single pattern, so the policy message comes back.
  EXPECT_EQ(route(request("4", "durezi-zad.os.openUrl", "{\"url\":\"https://b.example/\"}")),
            errorReply("4", "invalid_request", "URL is not allowed by navigation policy"));
  // The prefix is 18 bytes, so the URL has 18 + 4,079 = 4,097 bytes, one over 4,096. It matches
  // the pattern, which leaves its length as the reason for refusal.
  EXPECT_EQ(route(request("5", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/" + std::string(4079, 'p') + "\"}")),
            errorReply("5", "invalid_request", "External URL is too large"));
  EXPECT_EQ(route(request("6", "durezi-zad.os.open", "{}")), errorReply("6", "unknown_command", "Unknown OS command"));
  EXPECT_EQ(platformState_->openedUrl.view(), "");
}

// The pattern still matches this URL, so the refusal comes from the mode alone.
TEST_F(ServiceCommandTest, OpenUrlModeZeroRefusesEverything) {
  settings_.externalUrls.externalUrlMode = 0;
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/p\"}")),
            errorReply("1", "invalid_request", "URL is not allowed by navigation policy"));
  EXPECT_EQ(platformState_->openedUrl.view(), "");
}

TEST_F(ServiceCommandTest, OsGroupNeedsItsAdmission) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/p\"}"), "orbel://inline"),
            errorReply("1", "permission_denied", "OS API is not permitted"));
  EXPECT_EQ(platformState_->openedUrl.view(), "");
}

TEST_F(ServiceCommandTest, NotificationsAreCheckedBeforeTheyAreShown) {
  start();
  const std::string t128(128, 't');
  // A title of 128 bytes is accepted; the first case below adds one byte and is refused. body wins
  // over message, which is used only when body is absent, as in request 2.
  EXPECT_EQ(route(request("1", "durezi-zad.os.showNotification",
                          "{\"title\":\"" + t128 + "\",\"body\":\"b\",\"message\":\"m\"}")),
            ok("1", "true"));
  EXPECT_EQ(platformState_->notificationTitle.view(), t128);
  EXPECT_EQ(platformState_->notificationBody.view(), "b");
  EXPECT_EQ(route(request("2", "durezi-zad.os.showNotification", "{\"title\":\"x\",\"message\":\"m\"}")), ok("2", "true"));
  EXPECT_EQ(platformState_->notificationBody.view(), "m");
  struct Case {
    std::string payload, message;
  };
  // An actionLabel needs an actionCommand and may not be empty, and a decoded NUL in the title is
  // refused like a missing title. A malformed command name has a message of its own.
  const std::vector<Case> cases = {
      {"{\"title\":\"" + t128 + "t\"}", "Notification field is too large"},
      {"{}", "Notification options are invalid"},
      {"{\"title\":3}", "Notification options are invalid"},
      {"{\"title\":\"\"}", "Notification options are invalid"},
      {"{\"title\":\"x\",\"subtitle\":1}", "Notification options are invalid"},
      {"{\"title\":\"x\",\"actionLabel\":\"Open\"}", "Notification options are invalid"},
      {"{\"title\":\"x\",\"actionCommand\":\"app.open\",\"actionLabel\":\"\"}", "Notification options are invalid"},
      {"{\"title\":\"x\\u0000y\"}", "Notification options are invalid"},
      {"{\"title\":\"x\",\"actionCommand\":\"..\",\"actionLabel\":\"Open\"}", "Command name is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(route(request("3", "durezi-zad.os.showNotification", c.payload)),
              errorReply("3", "invalid_request", c.message));
  }
  EXPECT_EQ(route(request("4", "durezi-zad.os.showNotification",
                          "{\"title\":\"x\",\"actionCommand\":\"app.open\",\"actionLabel\":\"Open\"}")),
            ok("4", "true"));
  EXPECT_EQ(platformState_->notificationActionCommand.view(), "app.open");
}

TEST_F(ServiceCommandTest, NotificationActionsNeedCommandPermission) {
  policies_.pop_back();  // no entry for "durezi-zad.command.invoke"
  // The policy holds a pointer and a count, so it is set again after pop_back(); the old count
  // would still include the removed entry.
  settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
  start();
  // The numeric title is invalid too, so getting permission_denied shows that the action
  // permission is checked before the fields.
  EXPECT_EQ(route(request("1", "durezi-zad.os.showNotification", "{\"title\":3,\"actionCommand\":\"a\"}")),
            errorReply("1", "permission_denied", "Notification actions require command invoke permission"));
  EXPECT_EQ(platformState_->notificationTitle.view(), "");
}

TEST_F(ServiceCommandTest, PathCommands) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.os.revealPath", "{\"path\":\"/tmp/a\"}")), ok("1", "true"));
  EXPECT_EQ(platformState_->revealedPath.view(), "/tmp/a");
  EXPECT_EQ(route(request("2", "durezi-zad.os.revealPath", "{\"path\":\"\"}")),
            errorReply("2", "invalid_request", "Reveal path is invalid"));
  EXPECT_EQ(route(request("3", "durezi-zad.os.revealPath", "{\"path\":\"/" + std::string(4096, 'p') + "\"}")),
            errorReply("3", "invalid_request", "Reveal path is too large"));
  EXPECT_EQ(route(request("4", "durezi-zad.os.addRecentDocument", "{\"path\":\"/tmp/d\"}")), ok("4", "true"));
  EXPECT_EQ(platformState_->recentDocument.view(), "/tmp/d");
  EXPECT_EQ(route(request("5", "durezi-zad.os.addRecentDocument", "{}")),
            errorReply("5", "invalid_request", "Recent document path is invalid"));
  // The payload is a bare number and not an object, yet the command succeeds.
  EXPECT_EQ(route(request("6", "durezi-zad.os.clearRecentDocuments", "7")), ok("6", "true"));
  EXPECT_EQ(platformState_->recentClears, 1u);
}

TEST_F(ServiceCommandTest, CredentialsRoundTrip) {
  // The null platform keeps only the first 16,384 bytes of a reply; the automation surface's
  // response file keeps all of it.
  char folder[] = "/tmp/bridge-credentials-XXXXXX";
  // mkdtemp writes the generated name over the X characters, so folder must be a writable array.
  // On failure the test stops with automationFolder_ still empty, and TearDown removes nothing.
  ASSERT_NE(mkdtemp(folder), nullptr);
  automationFolder_ = folder;
  automationEnabled_ = 1;
  start();
  const std::string secret = "a\"b" + std::string(2'560 - 3, 's');
  // This is 2,561 characters in the JSON but decodes to 2,560 bytes. It is accepted while 2,561
  // plain bytes are refused in CredentialFieldsAreChecked, so the limit applies to the decoded
  // secret.
  const std::string escaped = "a\\\"b" + std::string(2'560 - 3, 's');
  const std::string key = "\"service\":\"orvane\",\"account\":\"me\"";
  EXPECT_EQ(route(request("1", "durezi-zad.credentials.set", "{" + key + ",\"secret\":\"" + escaped + "\"}")),
            ok("1", "true"));
  route(request("2", "durezi-zad.credentials.get", "{" + key + "}"));
  EXPECT_TRUE(readFile(automationFolder_ + "/bridge-response.txt") == ok("2", "\"" + escaped + "\""));
  // Storing under the same service and account replaces the earlier secret. The quote and the
  // control character are decoded on the way in and escaped again on the way out.
  EXPECT_EQ(route(request("2", "durezi-zad.credentials.set", "{" + key + ",\"secret\":\"q\\\"\\u0001\"}")),
            ok("2", "true"));
  EXPECT_EQ(route(request("2", "durezi-zad.credentials.get", "{" + key + "}")), ok("2", "\"q\\\"\\u0001\""));
  EXPECT_EQ(route(request("3", "durezi-zad.credentials.delete", "{" + key + "}")), ok("3", "true"));
  // A missing credential is not an error: get answers null, and a second delete answers false.
  EXPECT_EQ(route(request("4", "durezi-zad.credentials.get", "{" + key + "}")), ok("4", "null"));
  EXPECT_EQ(route(request("5", "durezi-zad.credentials.delete", "{" + key + "}")), ok("5", "false"));
  // value stands in for secret; secret wins when both are there.
  EXPECT_EQ(route(request("6", "durezi-zad.credentials.set", "{" + key + ",\"value\":\"v\",\"secret\":\"s\"}")),
            ok("6", "true"));
  EXPECT_EQ(route(request("7", "durezi-zad.credentials.get", "{" + key + "}")), ok("7", "\"s\""));
  EXPECT_EQ(route(request("8", "durezi-zad.credentials.set", "{" + key + ",\"value\":\"v\"}")), ok("8", "true"));
  EXPECT_EQ(route(request("9", "durezi-zad.credentials.get", "{" + key + "}")), ok("9", "\"v\""));
}

TEST_F(ServiceCommandTest, CredentialFieldsAreChecked) {
  start();
  const std::string key = "\"service\":\"orvane\",\"account\":\"me\"";
  struct Case {
    std::string command, payload, message;
  };
  // The byte 0xFF, which cannot occur in UTF-8, gets the same message as an oversized field.
  // Empty, missing and non-string fields share the other message.
  const std::vector<Case> cases = {
      {"set", "{" + key + ",\"secret\":\"" + std::string(2'561, 's') + "\"}", "Credential field is too large"},
      {"get", "{\"service\":\"orvane\",\"account\":\"a\xff\"}", "Credential field is too large"},
      {"get", "{\"service\":\"" + std::string(129, 's') + "\",\"account\":\"a\"}", "Credential field is too large"},
      {"get", "{\"service\":\"orvane\",\"account\":\"\"}", "Credential options are invalid"},
      {"get", "{\"service\":\"orvane\"}", "Credential options are invalid"},
      {"set", "{" + key + "}", "Credential options are invalid"},
      {"set", "{" + key + ",\"secret\":\"\"}", "Credential options are invalid"},
      {"delete", "{\"service\":1,\"account\":\"a\"}", "Credential options are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.substr(0, 60));
    EXPECT_EQ(route(request("1", "durezi-zad.credentials." + c.command, c.payload)),
              errorReply("1", "invalid_request", c.message));
  }
  // Shows that none of the refused set requests stored anything.
  EXPECT_EQ(platformState_->credentialStores, 0u);
  EXPECT_EQ(route(request("2", "durezi-zad.credentials.list", "{}")),
            errorReply("2", "unknown_command", "Unknown credentials command"));
}

TEST_F(ServiceCommandTest, ClipboardReadsAndWrites) {
  start();
  // text wins over value when both are there, as the reads in requests 2 and 3 confirm.
  EXPECT_EQ(route(request("1", "durezi-zad.clipboard.writeText", "{\"value\":\"v\",\"text\":\"line\\n\\u0001\"}")),
            ok("1", "true"));
  EXPECT_EQ(route(request("2", "durezi-zad.clipboard.read", "null")),
            ok("2", "{\"mimeType\":\"text/plain\",\"data\":\"line\\n\\u0001\"}"));
  EXPECT_EQ(route(request("3", "durezi-zad.clipboard.readText", "null")), ok("3", "\"line\\n\\u0001\""));
  // The clipboard holds text/plain at this point, so a read of another type is answered with an
  // error and not with an empty result.
  EXPECT_EQ(route(request("4", "durezi-zad.clipboard.read", "{\"mimeType\":\"text/html\"}")),
            errorReply("4", "invalid_request", "Native service is not available on this platform"));
  EXPECT_EQ(route(request("5", "durezi-zad.clipboard.writeText", "{\"value\":\"only\"}")), ok("5", "true"));
  EXPECT_EQ(platformState_->clipboardData.view(), "only");
  // type is accepted in place of mimeType, for writing here and for reading in request 7.
  EXPECT_EQ(route(request("6", "durezi-zad.clipboard.write", "{\"type\":\"text/html\",\"data\":\"<b>\"}")),
            ok("6", "true"));
  EXPECT_EQ(route(request("7", "durezi-zad.clipboard.read", "{\"type\":\"text/html\"}")),
            ok("7", "{\"mimeType\":\"text/html\",\"data\":\"<b>\"}"));
  // Empty data is a valid write. With no type given it falls back to text/plain, replacing the
  // text/html left by request 6.
  EXPECT_EQ(route(request("8", "durezi-zad.clipboard.write", "{\"data\":\"\"}")), ok("8", "true"));
  EXPECT_EQ(platformState_->clipboardType.view(), "text/plain");
  EXPECT_EQ(route(request("9", "durezi-zad.clipboard.write", "{\"mimeType\":\"a b\",\"data\":\"x\"}")),
            errorReply("9", "invalid_request", "Clipboard options are invalid"));
  EXPECT_EQ(route(request("10", "durezi-zad.clipboard.writeText", "{}")),
            errorReply("10", "invalid_request", "Clipboard options are invalid"));
  EXPECT_EQ(route(request("11", "durezi-zad.clipboard.clear", "{}")),
            errorReply("11", "unknown_command", "Unknown clipboard command"));
}

}  // namespace
}  // namespace ui::bridge
