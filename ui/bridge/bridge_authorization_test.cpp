/*
 * Checks the built-in decisions for commands, scopes and external URLs through the forms that take
 * no hook, so no request record is built. The tests reuse their settings objects and change fields
 * between calls, so the order of the lines matters. The settings hold only views, which is why the
 * vectors and entry arrays behind them are named locals that live to the end of the test.
 */
#include "ui/bridge/bridge_authorization.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui::bridge {
namespace {

// The result borrows the vector's storage and dangles once the vector is gone, so pass a named
// vector and not a temporary.
TextList list(const std::vector<std::string_view>& items) { return {items.data(), items.size()}; }

TEST(CommandAuthorizationTest, AppliesThePolicyEntry) {
  const std::vector<std::string_view> appOnly = {"orbel://app"}, star = {"*"}, none = {}, needs = {"fs"};
  const CommandPolicy entries[] = {
      {"app.one", {}, list(appOnly)},
      {"app.any", {}, list(none)},
      {"app.star", {}, list(star)},
      {"app.needs", list(needs), list(star)},
  };
  // No permission is granted yet, so "app.needs" fails below although its "*" origin matches; the
  // same call passes once "fs" is granted.
  CommandPolicySettings policy{{}, {entries, 4}, true};
  EXPECT_TRUE(authorizeAppCommand(policy, "app.one", "orbel://app"));
  EXPECT_FALSE(authorizeAppCommand(policy, "app.one", "orbel://inline"));
  EXPECT_FALSE(authorizeAppCommand(policy, "app.one", "file://local"));
  EXPECT_TRUE(authorizeAppCommand(policy, "app.any", "file://local"));
  EXPECT_TRUE(authorizeAppCommand(policy, "app.star", "file://local"));
  EXPECT_FALSE(authorizeAppCommand(policy, "app.needs", "orbel://app"));
  EXPECT_FALSE(authorizeAppCommand(policy, "app.missing", "orbel://app"));
  const std::vector<std::string_view> granted = {"fs"};
  policy.grantedPermissions = list(granted);
  EXPECT_TRUE(authorizeAppCommand(policy, "app.needs", "orbel://app"));
  // "app.any" has no required permission and no origin limit, so only this switch can refuse it.
  policy.policyEnabled = false;
  EXPECT_FALSE(authorizeAppCommand(policy, "app.any", "orbel://app"));
}

TEST(CommandAdmissionTest, ScopeRuleWithThePolicyOff) {
  const std::vector<std::string_view> star = {"*"}, window = {"window"}, view = {"view"};
  CommandPolicySettings policy{};
  // Declaring "window" alone admits all three scopes in the loop.
  AdmissionSettings admission{list(window), list(star), 1};
  for (std::string_view scope : {"window", "view", "command"}) {
    SCOPED_TRACE(scope);
    EXPECT_TRUE(admitBridgeCommand(policy, admission, "durezi-zad.x.y", "file://local", scope));
  }
  // The origin matches and "window" is declared, so the absent scope is the reason for the
  // refusal.
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "durezi-zad.os.openUrl", "file://local", std::nullopt));
  admission.declaredCapabilities = list(view);
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "c", "o", "window"));
  EXPECT_TRUE(admitBridgeCommand(policy, admission, "c", "o", "view"));
  // An empty list lifts the scope restriction instead of refusing everything.
  admission.declaredCapabilities = {};
  EXPECT_TRUE(admitBridgeCommand(policy, admission, "c", "o", "command"));
  admission.builtinAdmission = 0;
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "c", "o", "command"));
  const std::vector<std::string_view> app = {"orbel://app"}, empty = {""};
  admission = {{}, list(app), 1};
  EXPECT_TRUE(admitBridgeCommand(policy, admission, "c", "orbel://app", "window"));
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "c", "orbel://inline", "window"));
  admission.builtinOrigins = list(empty);
  EXPECT_TRUE(admitBridgeCommand(policy, admission, "c", "", "window"));
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "c", "x", "window"));
}

TEST(CommandAdmissionTest, PolicyOnDecidesWithDeclaredCapabilities) {
  const std::vector<std::string_view> needs = {"window"}, caps = {"window"};
  // The entry accepts every origin, so the first two results turn on whether "window" counts as
  // granted.
  const CommandPolicy entries[] = {{"durezi-zad.window.list", list(needs), {}}};
  CommandPolicySettings policy{{}, {entries, 1}, true};
  AdmissionSettings admission{};
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "durezi-zad.window.list", "o", "window"));
  admission.declaredCapabilities = list(caps);
  EXPECT_TRUE(admitBridgeCommand(policy, admission, "durezi-zad.window.list", "o", "window"));
  // Holding the capability is not enough: with the policy on, a command without an entry is
  // refused.
  EXPECT_FALSE(admitBridgeCommand(policy, admission, "durezi-zad.window.close", "o", "window"));
}

TEST(ExternalUrlTest, AdmitsOnlyPolicyUrls) {
  // The second pattern ends in "*" but has no slash after the host, so it can match only as
  // literal text.
  const std::vector<std::string_view> patterns = {"https://a.example/*", "http://b.example*", "http://c.example/x"};
  ExternalUrlPolicy policy{list(patterns), 1};
  struct Case {
    std::string url;
    PlatformError want;
  };
  // The part before the padding is 18 characters, so this URL is exactly 4,096 bytes, the longest
  // admitted; one more "p" makes 4,097.
  const std::string longest = "https://a.example/" + std::string(4096 - 18, 'p');
  // The "ftp:" case has 4,104 bytes and shows that excess length is reported ahead of a bad
  // scheme.
  const std::vector<Case> cases = {
      {"https://a.example/p?q", PlatformError::Success},
      {"https://a.example/", PlatformError::Success},
      {"https://a.exampleX/", PlatformError::NavigationDenied},
      {"http://b.example", PlatformError::NavigationDenied},  // no slash after the host: not a prefix
      {"http://b.examplefoo", PlatformError::NavigationDenied},
      {"http://c.example/x", PlatformError::Success},
      {"http://c.example/xy", PlatformError::NavigationDenied},
      {"", PlatformError::InvalidExternalUrl},
      {"file:///x", PlatformError::InvalidExternalUrl},
      {"HTTPS://a.example/", PlatformError::InvalidExternalUrl},
      {"mailto:a@b", PlatformError::InvalidExternalUrl},
      {"https://a.example/a b", PlatformError::InvalidExternalUrl},
      {"https://a.example/\x7f", PlatformError::InvalidExternalUrl},
      {"https://a.example/\xc3\xa9", PlatformError::Success},
      {longest, PlatformError::Success},
      {longest + "p", PlatformError::ExternalUrlTooLarge},
      {"ftp:" + std::string(4100, 'x'), PlatformError::ExternalUrlTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(admitExternalUrl(policy, c.url), c.want);
  }
  // With the mode off, even the "*" pattern admits nothing.
  policy.externalUrlMode = 0;
  const std::vector<std::string_view> any = {"*"};
  policy.allowedUrlPatterns = list(any);
  EXPECT_EQ(admitExternalUrl(policy, "https://a.example/"), PlatformError::NavigationDenied);
  policy.externalUrlMode = 1;
  EXPECT_EQ(admitExternalUrl(policy, "https://z.example/"), PlatformError::Success);
  // The mode is on again here, so the empty list alone causes the refusal.
  policy.allowedUrlPatterns = {};
  EXPECT_EQ(admitExternalUrl(policy, "https://z.example/"), PlatformError::NavigationDenied);
}

}  // namespace
}  // namespace ui::bridge
