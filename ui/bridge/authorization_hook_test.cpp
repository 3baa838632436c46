// The authorization hook: a test extension that reads the whole transport record back into
// settings and applies the built-in rules gives the router's, the OS group's and the web view
// group's built-in answers; broken answers end the process.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// Reads the record's fields in order; the texts stay alive for the whole answer.
class RecordReader {
 public:
  // The bytes are borrowed and have to outlast the reader. Reading starts after the 8-byte header,
  // which ruleHook decodes itself.
  RecordReader(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  // A read past the end fails the test and gives 0, yet the position still moves on, so atEnd
  // stays false as well.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    EXPECT_LE(at_ + 8, length_);
    if (at_ + 8 <= length_) std::memcpy(&v, bytes_ + at_, 8);
    at_ += 8;
    return v;
  }
  // A text is its length as a u64 and then its bytes without padding, so "view" takes 8 + 4 = 12
  // bytes.
  std::string_view string() {
    const std::uint64_t n = u64();
    EXPECT_LE(at_ + n, length_);
    texts_.emplace_back(reinterpret_cast<const char*>(bytes_) + at_, n);
    at_ += n;
    return texts_.back();
  }
  TextList list() {
    const std::uint64_t n = u64();
    lists_.emplace_back();
    for (std::uint64_t i = 0; i < n; ++i) lists_.back().push_back(string());
    // Taken from the finished vector, because its storage can move while it grows.
    return {lists_.back().data(), lists_.back().size()};
  }
  // A policy is its command, its permissions and its origins, in that order. The nested lists live
  // in lists_, so they stay put when this vector grows.
  CommandPolicyList policies() {
    const std::uint64_t n = u64();
    policyStore_.emplace_back();
    for (std::uint64_t i = 0; i < n; ++i) {
      CommandPolicy p;
      p.command = string();
      p.requiredPermissions = list();
      p.allowedOrigins = list();
      policyStore_.back().push_back(p);
    }
    return {policyStore_.back().data(), policyStore_.back().size()};
  }
  bool atEnd() const { return at_ == length_; }

 private:
  const std::uint8_t* bytes_;
  std::size_t length_, at_ = 8;
  // Adding to the end of a deque leaves the existing elements where they are. In a vector, growth
  // would move short texts that are stored inside the string object and leave views handed out
  // earlier dangling.
  std::deque<std::string> texts_;
  std::deque<std::vector<std::string_view>> lists_;
  std::deque<std::vector<CommandPolicy>> policyStore_;
};

// The hook has no context argument, so the tests reach it through these globals: it notes the
// kinds asked and the last header, and gBreak, when set, alters a finished answer.
std::vector<std::uint8_t> gKinds;
std::vector<std::uint8_t> gLastHeader;
std::function<void(std::uint32_t* words, std::size_t& size)> gBreak;

// Kind 4 asks about an application command, 5 about a built-in one, 6 about an external URL and 2
// about a page origin. The answer is four 32-bit words: version, the kind repeated, 1 for allowed,
// and an error number.
std::size_t ruleHook(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* bytes = static_cast<const std::uint8_t*>(request);
  std::uint16_t operation;
  std::memcpy(&operation, bytes, 2);
  EXPECT_EQ(operation, 344);
  const std::uint8_t kind = bytes[2], flag = bytes[3];
  gKinds.push_back(kind);
  gLastHeader.assign(bytes, bytes + 8);
  RecordReader in(bytes, length);
  std::uint32_t words[4] = {1, kind, 0, 0};
  if (kind == 4) {
    CommandPolicySettings policy;
    policy.policyEnabled = flag == 1;
    policy.grantedPermissions = in.list();
    policy.commandPolicies = in.policies();
    // Declarators are evaluated from left to right, so the reads follow the record; as arguments
    // of one call their order would not be fixed.
    const std::string_view command = in.string(), origin = in.string();
    words[2] = authorizeAppCommand(policy, command, origin) ? 1 : 0;
  } else if (kind == 5) {
    AdmissionSettings admission;
    CommandPolicySettings policy;
    policy.policyEnabled = flag == 1;
    admission.builtinAdmission = bytes[4];
    admission.declaredCapabilities = in.list();
    policy.grantedPermissions = in.list();
    policy.commandPolicies = in.policies();
    admission.builtinOrigins = in.list();
    const std::string_view command = in.string(), origin = in.string(), scope = in.string();
    // The scope text is read even when the header byte says there is none, to keep the reader in
    // step. An absent scope and an empty one are different inputs to the rule.
    const std::optional<std::string_view> scopeWord = bytes[5] == 1 ? std::optional(scope) : std::nullopt;
    words[2] = admitBridgeCommand(policy, admission, command, origin, scopeWord) ? 1 : 0;
  } else if (kind == 6) {
    ExternalUrlPolicy policy;
    policy.externalUrlMode = flag == 1 ? 1 : 0;
    policy.allowedUrlPatterns = in.list();
    const std::string_view url = in.string();
    EXPECT_EQ(in.u64(), 4096u);
    // A refusal leaves words[2] at 0 and gives its cause in words[3], with 3 for whatever is
    // neither an invalid nor an overlong URL.
    switch (admitExternalUrl(policy, url)) {
      case PlatformError::Success: words[2] = 1; break;
      case PlatformError::InvalidExternalUrl: words[3] = 1; break;
      case PlatformError::ExternalUrlTooLarge: words[3] = 2; break;
      default: words[3] = 3; break;
    }
  } else if (kind == 2) {
    const TextList origins = in.list();
    words[2] = originInList(origins, in.string()) ? 1 : 0;
  }
  // A leftover or missing byte means that the record and this reader disagree about the layout,
  // even if the decision happens to match.
  EXPECT_TRUE(in.atEnd()) << "kind " << int(kind);
  std::size_t size = 16;
  if (gBreak) gBreak(words, size);
  std::memcpy(answer, words, sizeof words);
  return size;
}

class AuthorizationHookTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gKinds.clear();
    gBreak = nullptr;
    origins_ = {"orbel://app", "https://docs.example"};
    // The settings hold a pointer and a count into vectors of the fixture. After a vector is
    // reassigned or grows, its list has to be set again.
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    capabilities_ = {"view"};
    granted_ = {"files"};
    needFiles_ = {"files"};
    needNet_ = {"net"};
    // app.open depends on the origin, app.files needs a permission that is granted and app.net one
    // that is not; app.none in the table has no policy.
    policies_ = {{"app.open", {}, {appOrigin_.data(), appOrigin_.size()}},
                 {"app.files", {needFiles_.data(), needFiles_.size()}, {}},
                 {"app.net", {needNet_.data(), needNet_.size()}, {}},
                 {"durezi-zad.os.openUrl", {}, {}}};
    handlers_[0] = {"app.open", nullptr, answerSeven};
    handlers_[1] = {"app.files", nullptr, answerSeven};
    handlers_[2] = {"app.net", nullptr, answerSeven};
    settings_.config.present = true;
    settings_.config.policy.grantedPermissions = {granted_.data(), granted_.size()};
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    settings_.config.dispatcher.handlers = handlers_;
    settings_.config.dispatcher.handlerCount = 3;
    patterns_ = {"https://a.example/*"};
    settings_.externalUrls = {{patterns_.data(), patterns_.size()}, 1};
    source_.text = Text("<html></html>");
  }
  static std::expected<std::string_view, std::string_view> answerSeven(void*, const BridgeCall&, char*, std::size_t) {
    return "7";
  }
  // Every request of the table from every origin, once without the hook and once with it.
  void expectSameReplies(const std::vector<std::string>& messages) {
    const std::string_view senders[] = {"orbel://app", "orbel://inline", "https://docs.example"};
    // Replies are compared by position, so both passes must walk messages and senders in the same
    // order: with three senders, the second message from the first sender is at index 3.
    std::vector<std::string> builtIn;
    runtime_->hooks.bridgeAuthorization = nullptr;
    for (const std::string& m : messages)
      for (std::string_view origin : senders) builtIn.push_back(route(m, origin));
    runtime_->hooks.bridgeAuthorization = ruleHook;
    std::size_t i = 0;
    for (const std::string& m : messages)
      for (std::string_view origin : senders) {
        SCOPED_TRACE(m + " from " + std::string(origin));
        gKinds.clear();
        EXPECT_EQ(route(m, origin), builtIn[i++]);
        // Equal replies would prove nothing if the hook had not been asked.
        EXPECT_FALSE(gKinds.empty());
      }
  }
  std::vector<std::string> table() {
    // The URL of request 12 is 18 + 4080 = 4098 characters long, just over the limit of 4096.
    return {request("1", "app.open", "{}"),
            request("2", "app.files", "{}"),
            request("3", "app.net", "{}"),
            request("4", "app.none", "{}"),
            request("5", "durezi-zad.window.list", "{}"),
            request("6", "durezi-zad.view.list", "{}"),
            request("7", "durezi-zad.command.list", "{}"),
            request("8", "durezi-zad.os.revealPath", "{\"path\":\"\"}"),
            request("9", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/x\"}"),
            request("10", "durezi-zad.os.openUrl", "{\"url\":\"https://b.example/x\"}"),
            request("11", "durezi-zad.os.openUrl", "{\"url\":\"mailto:x\"}"),
            request("12", "durezi-zad.os.openUrl", "{\"url\":\"https://a.example/" + std::string(4080, 'x') + "\"}")};
  }
  std::vector<std::string_view> capabilities_, granted_, needFiles_, needNet_, patterns_;
  std::vector<std::string_view> appOrigin_ = {"orbel://app"};
  std::vector<CommandPolicy> policies_;
  BridgeHandlerEntry handlers_[3];
  WindowSource source_{};
};

TEST_F(AuthorizationHookTest, WithThePolicyOnTheHooksAnswersAreTheBuiltInOnes) {
  settings_.config.policy.policyEnabled = true;
  start();
  expectSameReplies(table());
}

TEST_F(AuthorizationHookTest, WithThePolicyOffTheScopeRuleAndCapabilitiesDecideAlike) {
  settings_.admission.declaredCapabilities = {capabilities_.data(), capabilities_.size()};
  start();
  expectSameReplies(table());
  capabilities_ = {"window"};
  settings_.admission.declaredCapabilities = {capabilities_.data(), capabilities_.size()};
  // The router works from its own settings after start, so a change has to be assigned to it.
  router_->settings = settings_;
  expectSameReplies(table());
}

TEST_F(AuthorizationHookTest, TheAdmissionHeaderCarriesItsSwitchesAndTheUrlModeIsTheFlag) {
  settings_.admission.builtinAdmission = 1;
  start();
  runtime_->hooks.bridgeAuthorization = ruleHook;
  route(request("1", "durezi-zad.view.list", "{}"));
  ASSERT_EQ(gKinds, (std::vector<std::uint8_t>{5}));
  // 0x58, 0x01 is 344 with the low byte first; then come kind 5, policy off, built-in admission on
  // and scope present. The header for revealPath below differs in the scope byte alone.
  EXPECT_EQ(gLastHeader, (std::vector<std::uint8_t>{0x58, 0x01, 5, 0, 1, 1, 0, 0}));
  gKinds.clear();
  route(request("2", "durezi-zad.os.revealPath", "{}"));
  EXPECT_EQ(gLastHeader, (std::vector<std::uint8_t>{0x58, 0x01, 5, 0, 1, 0, 0, 0}));
  settings_.externalUrls.externalUrlMode = 1;
  EXPECT_EQ(openExternalUrl(ruleHook, settings_.externalUrls, runtime_->options.platform, "https://a.example/q"),
            PlatformError::Success);
  EXPECT_EQ(gLastHeader[2], 6);
  EXPECT_EQ(gLastHeader[3], 1);
  EXPECT_EQ(platformState_->openedUrl.view(), "https://a.example/q");
  settings_.externalUrls.externalUrlMode = 2;
  EXPECT_EQ(admitExternalUrl(ruleHook, settings_.externalUrls, "https://a.example/q"), PlatformError::NavigationDenied);
  EXPECT_EQ(gLastHeader[3], 0);
}

TEST_F(AuthorizationHookTest, AWebViewsPageOriginIsTheHooksDecision) {
  start();
  WindowCreation main;
  main.label = "main";
  router_->shell->defaultSource = &source_;
  ASSERT_TRUE(createShellWindow(*router_->shell, *runtime_, main, 0, true).has_value());
  // With this policy the command itself is permitted, so the refusals below come from the page's
  // origin.
  policies_.push_back({"durezi-zad.webview.create", {}, {}});
  settings_.config.policy.policyEnabled = true;
  settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
  router_->settings = settings_;
  auto create = [&](std::string_view label, std::string_view url) {
    return route(request(
        "1", "durezi-zad.webview.create",
        "{\"label\":\"" + std::string(label) + "\",\"url\":\"" + std::string(url) + "\",\"width\":10,\"height\":10}"));
  };
  const std::string deniedBuiltIn = create("a", "https://evil.example/");
  runtime_->hooks.bridgeAuthorization = ruleHook;
  EXPECT_EQ(create("a", "https://evil.example/"), deniedBuiltIn);
  EXPECT_NE(deniedBuiltIn.find("URL is not allowed by navigation policy"), std::string::npos);
  EXPECT_NE(create("b", "https://docs.example/page").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(gKinds.back(), 2);
  // A hook that allows what the list does not.
  gBreak = [](std::uint32_t* words, std::size_t&) {
    // Limited to the origin question, so the admission of the command keeps its real answer.
    if (words[1] == 2) words[2] = 1;
  };
  EXPECT_NE(create("c", "https://evil.example/").find("\"ok\":true"), std::string::npos);
}

TEST_F(AuthorizationHookTest, ABrokenAnswerEndsTheProcess) {
  settings_.config.policy.policyEnabled = true;
  start();
  runtime_->hooks.bridgeAuthorization = ruleHook;
  struct Case {
    const char* text;
    std::function<void(std::uint32_t*, std::size_t&)> edit;
    std::string message;
  };
  const std::string app = request("1", "app.open", "{}");
  const std::string group = request("1", "durezi-zad.window.list", "{}");
  const std::string url = request("1", "durezi-zad.os.openUrl", "{\"url\":\"https://b.example/\"}");
  // The request picks the question: app leads to kind 4 and group to kind 5, which is why 4 is a
  // wrong kind for group. Error numbers 1 and 3 belong to URL answers and are unexpected
  // elsewhere, while 4 is out of range.
  const Case cases[] = {
      {"invalid compiled authorization program", [](std::uint32_t* w, std::size_t&) { w[2] = 2; }, app},
      {"invalid compiled authorization program", [](std::uint32_t* w, std::size_t&) { w[0] = 0; }, app},
      {"invalid compiled authorization program", [](std::uint32_t* w, std::size_t&) { w[1] = 4; }, group},
      {"invalid compiled authorization program", [](std::uint32_t*, std::size_t& s) { s = 12; }, group},
      {"invalid compiled authorization program", [](std::uint32_t* w, std::size_t&) { w[3] = 4; }, url},
      {"unexpected authorization error", [](std::uint32_t* w, std::size_t&) { w[3] = 1; }, app},
      {"unexpected authorization error", [](std::uint32_t* w, std::size_t&) { w[3] = 3; }, group},
      {"invalid compiled external admission",
       [](std::uint32_t* w, std::size_t&) {
         // Only the URL answer is changed, so the command is admitted first. What then breaks is
         // an answer that neither allows nor names an error.
         if (w[1] == 6) w[2] = 0, w[3] = 0;
       },
       url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gBreak = c.edit;
    EXPECT_DEATH(route(c.message), std::string("^") + c.text + "\n");
  }
}

}  // namespace
}  // namespace ui::bridge
