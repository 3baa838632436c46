/*
 * Sends whole requests through a running router and compares the exact reply text, so even one
 * changed byte in an envelope, code or message fails here. Settings and automation choices are put
 * in place before start(), while the tests of delivery clear platform slots after it, on the
 * running platform. An empty string from route() means that no reply was delivered; lastResult_,
 * the stored responders and the pending slots then tell a deferred request from a failed one. The
 * fixtures build on BridgeTest: one adds application handlers with their policies, the other a
 * real automation folder on disk.
 */
#include "ui/bridge/bridge_router.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// Pastes its arguments into the JSON unescaped, so it suits only ids, codes and messages without
// quotes, backslashes or control characters.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"" + std::string(code) +
         "\",\"message\":\"" + std::string(message) + "\"}}";
}

TEST_F(BridgeTest, PlatformSupportsAnswersFromThePlatform) {
  start();
  EXPECT_EQ(route(request("1", "durezi-zad.platform.supports", "{\"feature\":\"dialogs\"}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":true}");
  // The reply must go back to the sender, here the window and view that route() uses when the test
  // names none.
  EXPECT_EQ(platformState_->bridgeReplyWindow, 1u);
  EXPECT_EQ(platformState_->bridgeReplyLabel.view(), "main");
  // "name" is the fallback key, read when the payload has no "feature" string.
  EXPECT_EQ(route(request("1", "durezi-zad.platform.supports", "{\"name\":\"dialogs\"}")),
            "{\"id\":\"1\",\"ok\":true,\"result\":true}");
  // The camelCase and snake_case spellings must name the same feature. The two replies are
  // compared with each other, so the test holds whether or not the platform supports it; both
  // requests carry id 3, since the id is part of the reply.
  EXPECT_EQ(route(request("3", "durezi-zad.platform.supports", "{\"feature\":\"clipboardText\"}")),
            route(request("3", "durezi-zad.platform.supports", "{\"feature\":\"clipboard_text\"}")));
  const std::string invalid = errorReply("2", "invalid_request", "Platform feature is invalid");
  // Matching is case-sensitive in both spellings. A missing name, a null payload and an unknown
  // name get the same refusal, and not a result of false, so a page can tell a misspelt feature
  // from an unsupported one.
  for (std::string_view payload : {"{\"feature\":\"Dialogs\"}", "{\"feature\":\"ClipboardText\"}", "{}", "null",
                                   "{\"feature\":\"nope\"}"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(route(request("2", "durezi-zad.platform.supports", payload)), invalid);
  }
  // A non-string feature counts as absent: the name decides.
  EXPECT_EQ(route(request("4", "durezi-zad.platform.supports", "{\"feature\":3,\"name\":\"tray\"}")),
            "{\"id\":\"4\",\"ok\":true,\"result\":true}");
  // The prefix alone picks the group, so the platform group itself refuses the longer name; no
  // prefix match on "supports" may let it through.
  EXPECT_EQ(route(request("5", "durezi-zad.platform.supportsX", "{}")),
            errorReply("5", "unknown_command", "Unknown platform command"));
  // The same request that succeeded at the top of the test is refused when only its origin
  // changes.
  EXPECT_EQ(route(request("1", "durezi-zad.platform.supports", "{\"feature\":\"dialogs\"}"), "orbel://inline"),
            errorReply("1", "permission_denied", "Platform API is not permitted"));
  // Twelve calls of route() were made above: 2 for the dialogs checks, 2 for the spellings, 5 in
  // the loop and 3 single ones. Refused requests count like answered ones, so adding a route()
  // call to this test means raising the number.
  EXPECT_EQ(runtime_->routedBridgeMessages, 12u);
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);
}

TEST_F(BridgeTest, FeatureProbeWithoutSupportsFollowsTheFilledSlots) {
  // With no supports slot to ask, the probe has to derive its answers from the other slots, which
  // stay as the fixture filled them.
  customizePlatform_ = [](PlatformInterface& p) { p.slots.supports = nullptr; };
  start();
  const PlatformInterface& platform = runtime_->options.platform;
  // Without supports these five answer false, on the same platform that still gets true for
  // dialogs below.
  for (PlatformFeature f : {PlatformFeature::file_drops, PlatformFeature::app_activation_events,
                            PlatformFeature::gpu_surfaces, PlatformFeature::audio_spectrum,
                            PlatformFeature::window_hide_on_close}) {
    SCOPED_TRACE(platformFeatureName(f));
    EXPECT_FALSE(probePlatformFeature(platform, f));
  }
  EXPECT_TRUE(probePlatformFeature(platform, PlatformFeature::dialogs));
  // A copy, so clearing slots leaves the runtime's platform whole for the comparisons. The cleared
  // slots add up from here on: each later check on partial also runs without the ones removed
  // before it.
  PlatformInterface partial = platform;
  partial.slots.showOpenDialog = nullptr;
  partial.slots.showSaveDialog = nullptr;
  // Any one of the three dialog slots is enough: with open and save gone the message dialog still
  // carries the feature, and only clearing that one too turns the answer to false.
  EXPECT_TRUE(probePlatformFeature(partial, PlatformFeature::dialogs));
  partial.slots.showMessageDialog = nullptr;
  EXPECT_FALSE(probePlatformFeature(partial, PlatformFeature::dialogs));
  // Credentials depend on markAbandoned: losing this one slot withdraws the feature, while the
  // untouched platform keeps it.
  partial.slots.markAbandoned = nullptr;
  EXPECT_FALSE(probePlatformFeature(partial, PlatformFeature::credentials));
  EXPECT_TRUE(probePlatformFeature(platform, PlatformFeature::credentials));
  partial.slots.createWebView = nullptr;
  EXPECT_FALSE(probePlatformFeature(partial, PlatformFeature::child_webviews));
  EXPECT_TRUE(probePlatformFeature(platform, PlatformFeature::child_webviews));
  // Each feature follows the operations that provide it: the menus the menu bar (not the tray),
  // the main web view its loads (not child web views), control commands the view creation.
  struct Case {
    // clear removes what the feature rests on and must turn the answer to false; clearOther
    // removes a neighbour that is easily confused with it and must change nothing. For example,
    // menus survives without updateTray but not without setMenuBar.
    PlatformFeature feature;
    void (*clear)(PlatformSlots&);
    void (*clearOther)(PlatformSlots&);
  } cases[] = {
      {PlatformFeature::menus, [](PlatformSlots& s) { s.setMenuBar = nullptr; }, [](PlatformSlots& s) { s.updateTray = nullptr; }},
      {PlatformFeature::main_webview, [](PlatformSlots& s) { s.loadMainWebView = nullptr, s.loadWindowWebView = nullptr; },
       [](PlatformSlots& s) { s.createWebView = nullptr; }},
      {PlatformFeature::native_control_commands, [](PlatformSlots& s) { s.createView = nullptr; },
       [](PlatformSlots& s) { s.setMenuBar = nullptr; }},
      {PlatformFeature::child_webviews, [](PlatformSlots& s) { s.createWebView = nullptr; },
       [](PlatformSlots& s) { s.createView = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(platformFeatureName(k.feature));
    // Two fresh copies per case, so neither removal can affect the other check or the next case.
    PlatformInterface other = platform, own = platform;
    k.clearOther(other.slots);
    EXPECT_TRUE(probePlatformFeature(other, k.feature));
    k.clear(own.slots);
    EXPECT_FALSE(probePlatformFeature(own, k.feature));
  }
}

TEST_F(BridgeTest, MalformedEnvelopesAnswerWithTheEmptyId) {
  start();
  // The text is blank and would be malformed as well, so the answer shows that the size is checked
  // before anything is parsed. One byte over the limit is enough.
  EXPECT_EQ(route(std::string(kMaxBridgeRequestBytes + 1, ' ')),
            errorReply("", "payload_too_large", "Bridge request is too large"));
  const std::string malformed = errorReply("", "invalid_request", "Bridge request is malformed");
  // The third text does hold a valid id, "1", but behind the command. The head reader accepts an
  // id only as the first member, so this reply too goes out under the empty id.
  for (const std::string& text : {std::string("{}"), std::string("{\"id\":1,\"command\":\"c\"}"),
                                  std::string("{\"command\":\"c\",\"id\":\"1\",\"payload\":\"\\q\"}")}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(route(text), malformed);
  }
}

TEST_F(BridgeTest, AnOversizedEnvelopeIsAnsweredUnderTheIdItsHeadCarries) {
  start();
  // The x run alone fills the whole size limit, so any head put before this tail makes the request
  // too large.
  const std::string tail = "\"command\":\"orvane.tasks.queueInput\",\"payload\":{\"text\":\"" +
                           std::string(kMaxBridgeRequestBytes, 'x') + "\"}}";
  EXPECT_EQ(route("{\"id\":\"17\"," + tail), errorReply("17", "payload_too_large", "Bridge request is too large"));
  // Whitespace and line breaks around the tokens of the head are skipped, and they do not become
  // part of the id.
  EXPECT_EQ(route(" {\n \"id\" : \"a-b.c\" ," + tail), errorReply("a-b.c", "payload_too_large", "Bridge request is too large"));
  // A head that gives no valid id still gets the empty one.
  for (const std::string& head : {std::string("{\"command\":\"c\",\"id\":\"1\","), std::string("{\"id\":\"\","),
                                  std::string("{\"id\":\"a\\\"b\","), "{\"id\":\"" + std::string(65, '7') + "\",",
                                  std::string("{\"id\":17,"), std::string("[\"id\",")}) {
    SCOPED_TRACE(head);
    EXPECT_EQ(route(head + tail), errorReply("", "payload_too_large", "Bridge request is too large"));
  }
  // Exactly 64 bytes is still a valid id, the counterpart to the 65 refused above.
  EXPECT_EQ(bridgeIdFromEnvelopeHead("{\"id\":\"" + std::string(64, '7') + "\""), std::string(64, '7'));
  // A string cut off before its closing quote gives no id, rather than the part that was read.
  EXPECT_EQ(bridgeIdFromEnvelopeHead("{\"id\":\"12"), "");
}

struct AppHandlers {
  std::string seenPayload, seenOrigin, seenLabel;
  std::uint64_t seenWindow = 0;
  // The surrounding blanks are deliberate: they reappear in the reply, which shows that the router
  // inserts a handler's result as it stands and does not write it anew.
  std::string result = "  [1, 2]  ";
  std::vector<BridgeResponder> responders;
  bool failAsync = false;
};

std::expected<std::string_view, std::string_view> echoHandler(void* context, const BridgeCall& call, char*,
                                                              std::size_t) {
  auto* h = static_cast<AppHandlers*>(context);
  // Copied into strings because the ranges in call end with the handler, while the tests look at
  // them after route() has returned.
  h->seenPayload = call.payload;
  h->seenOrigin = call.origin;
  h->seenWindow = call.windowId;
  h->seenLabel = call.viewLabel;
  // Answers text kept in the fixture instead of using the router's buffer; it must stay alive
  // after the return, since the router still checks and copies it.
  return std::string_view(h->result);
}

std::expected<std::string_view, std::string_view> failingHandler(void*, const BridgeCall&, char*, std::size_t) {
  return std::unexpected(std::string_view("StaleSnapshot"));
}

std::expected<std::string_view, std::string_view> exhaustedHandler(void*, const BridgeCall&, char*, std::size_t) {
  // routeBridgeRequest is noexcept, so an exception that got out of it would end the process. The
  // router has to catch this one and turn it into a reply.
  throw std::bad_alloc();
}

std::expected<void, std::string_view> deferHandler(void* context, const BridgeCall&, const BridgeResponder& r) {
  auto* h = static_cast<AppHandlers*>(context);
  // Must come before the responder is stored: the slot of a failing handler is freed at once, and
  // a responder kept for it would point at a slot that another request may take.
  if (h->failAsync) return std::unexpected(std::string_view("Busy"));
  h->responders.push_back(r);
  return {};
}

class AppCommandTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    appOrigins_ = {"orbel://app"};
    policies_ = {{"app.echo", {}, {appOrigins_.data(), 1}},
                 {"app.fail", {}, {}},
                 {"app.exhausted", {}, {}},
                 {"app.unregistered", {}, {}},
                 {"app.defer", {}, {}}};
    handlers_ = {{"app.echo", &app_, echoHandler}, {"app.fail", &app_, failingHandler},
                 {"app.exhausted", &app_, exhaustedHandler}, {"app.unlisted", &app_, echoHandler}};
    asyncHandlers_ = {{"app.defer", &app_, deferHandler}};
    BridgeConfig& c = settings_.config;
    c.present = true;
    c.policy.policyEnabled = true;
    c.policy.commandPolicies = {policies_.data(), policies_.size()};
    // The dispatcher and the policies borrow these arrays by pointer, so the vectors must not grow
    // or be reassigned once the router is running.
    c.dispatcher = {handlers_.data(), handlers_.size(), asyncHandlers_.data(), asyncHandlers_.size()};
  }
  std::vector<std::string_view> appOrigins_;
  std::vector<CommandPolicy> policies_;
  std::vector<BridgeHandlerEntry> handlers_;
  std::vector<AsyncBridgeHandlerEntry> asyncHandlers_;
  AppHandlers app_;
};

// Hostile payloads a page script can post: each request gets exactly one answer, under its own
// id, so no promise of the page waits for ever. What is not JSON text (a raw NUL or control
// byte, an unknown or cut escape, a number JSON does not write) is refused here; what is JSON
// (an escaped NUL, a lone surrogate, -0, a number past the double range) and raw bytes that are
// not UTF-8 are the handler's to judge.
TEST_F(AppCommandTest, HostilePayloadsAreAnsweredUnderTheirOwnId) {
  start();
  const std::string malformed = errorReply("7", "invalid_request", "Bridge request is malformed");
  const std::string handedOn = "{\"id\":\"7\",\"ok\":true,\"result\":  [1, 2]  }";
  const std::string head = "{\"id\":\"7\",\"command\":\"app.echo\",\"payload\":";
  struct Case {
    std::string payload;
    const std::string* answer;
  };
  // The 100,000 nested arrays are balanced, correct JSON and still count as malformed, so depth
  // has a limit as well as syntax. The raw NUL is built with std::string(1, '\0') because a plain
  // literal would end at that byte.
  const Case cases[] = {
      {"\"a" + std::string(1, '\0') + "b\"", &malformed},
      {"{\"k\":\"\x01\"}", &malformed},
      {"\"\\u12\"", &malformed},
      {"\"\\q\"", &malformed},
      {"\"\\u12g4\"", &malformed},
      {"-", &malformed},
      {"1e", &malformed},
      {"Infinity", &malformed},
      {"NaN", &malformed},
      {std::string(100'000, '[') + std::string(100'000, ']'), &malformed},
      {"\"\\u0000\"", &handedOn},
      // A lone surrogate, escaped: the readers behind take it as U+FFFD.
      {"\"\\ud800\"", &handedOn},
      {"\"\\udc00\\ud800\"", &handedOn},
      {"\"\\ud800\\u0041\"", &handedOn},
      {"\"\\ud83d\\ude00\"", &handedOn},
      {"\"\xf0\x9f\x98\x80\"", &handedOn},
      // Raw bytes that are not UTF-8 (an encoded surrogate, a cut sequence) are the handler's
      // to refuse with its own reason, as the credential fields are.
      {"\"\xed\xa0\x80\"", &handedOn},
      {"\"\xe2\x82\"", &handedOn},
      {"-0", &handedOn},
      {"[-0,-0.0,-0e0]", &handedOn},
      {"1e999", &handedOn},
      {"{\"n\":-1e999}", &handedOn},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.payload.substr(0, 40));
    app_.seenPayload.clear();
    EXPECT_EQ(route(head + k.payload + "}", "orbel://app"), *k.answer);
    // Compares addresses, not texts: each case points at one of the two answers above. For a
    // request handed on, the handler must have seen the payload byte for byte, with its escapes
    // still undecoded.
    if (k.answer == &handedOn) {
      EXPECT_EQ(app_.seenPayload, k.payload);
    }
  }
  // A command name of 129 bytes is refused while the envelope is parsed. Had it reached the
  // policy, the answer would be permission_denied, since no policy names it.
  EXPECT_EQ(route("{\"id\":\"7\",\"command\":\"" + std::string(129, 'c') + "\"}"), malformed);
}

TEST_F(AppCommandTest, SyncHandlersGetTheCallAndTheirResultIsChecked) {
  start();
  const std::string payload = "{\"a\":[[1, {\"b\":[]}], \"x\\\"y\"] }";
  EXPECT_EQ(route(request("1", "app.echo", payload), "orbel://app", 4, "side"),
            "{\"id\":\"1\",\"ok\":true,\"result\":  [1, 2]  }");
  EXPECT_EQ(app_.seenPayload, payload);
  EXPECT_EQ(app_.seenOrigin, "orbel://app");
  EXPECT_EQ(app_.seenWindow, 4u);
  EXPECT_EQ(app_.seenLabel, "side");
  // Window 4 and "side" must come back on the delivery too: the reply follows the sender and not
  // the main view.
  EXPECT_EQ(platformState_->bridgeReplyWindow, 4u);
  EXPECT_EQ(platformState_->bridgeReplyLabel.view(), "side");

  ASSERT_FALSE(logged_.empty());
  const LoggedRecord& record = logged_.back();
  EXPECT_EQ(record.name, "bridge.dispatch");
  EXPECT_EQ(record.message, "bridge request handled");
  ASSERT_EQ(record.unsignedFields.size(), 2u);
  // Counts the bytes of the whole envelope as posted, not only the payload; response_bytes
  // likewise covers the complete reply.
  EXPECT_EQ(record.unsignedFields[0], (std::pair<std::string, std::uint64_t>("request_bytes",
                                                                               request("1", "app.echo", payload).size())));
  EXPECT_EQ(record.unsignedFields[1].first, "response_bytes");
  EXPECT_EQ(record.unsignedFields[1].second, reply().size());

  // A result that is not JSON would break the envelope around it, so the router replaces it with
  // an error.
  app_.result = "{";
  EXPECT_EQ(route(request("2", "app.echo", "null")),
            errorReply("2", "handler_failed", "Bridge command returned invalid JSON"));
  // An empty result is not an error: it is sent as null. The value stays empty, which is why the
  // echo after the exhausted handler also answers null.
  app_.result = "";
  EXPECT_EQ(route(request("2", "app.echo", "null")), "{\"id\":\"2\",\"ok\":true,\"result\":null}");
  // The error name the handler returns becomes the message, under the fixed code handler_failed.
  EXPECT_EQ(route(request("3", "app.fail", "null")), errorReply("3", "handler_failed", "StaleSnapshot"));
  // A handler that runs out of memory fails its request, and the next one is served.
  EXPECT_EQ(route(request("3", "app.exhausted", "null")), errorReply("3", "handler_failed", "OutOfMemory"));
  EXPECT_EQ(route(request("3", "app.echo", "null")), "{\"id\":\"3\",\"ok\":true,\"result\":null}");
  // The policy is asked before the handler tables: a registered handler without a policy is
  // refused as not permitted, and only a permitted name can be reported as not registered.
  EXPECT_EQ(route(request("4", "app.unlisted", "null")),
            errorReply("4", "permission_denied", "Bridge command is not permitted"));
  EXPECT_EQ(route(request("5", "app.unregistered", "null")),
            errorReply("5", "unknown_command", "Bridge command is not registered"));
  EXPECT_EQ(route(request("6", "app.echo", "null"), "file://local"),
            errorReply("6", "permission_denied", "Bridge command is not permitted"));
  // A "durezi-zad." name of no group is an application command.
  EXPECT_EQ(route(request("7", "durezi-zad.nogroup.x", "null")),
            errorReply("7", "permission_denied", "Bridge command is not permitted"));
}

TEST_F(AppCommandTest, PolicyOffRefusesEveryApplicationCommand) {
  settings_.config.policy.policyEnabled = false;
  start();
  EXPECT_EQ(route(request("1", "app.echo", "null")),
            errorReply("1", "permission_denied", "Bridge command is not permitted"));
  EXPECT_EQ(route(request("2", "app.defer", "null")),
            errorReply("2", "permission_denied", "Bridge command is not permitted"));
  EXPECT_TRUE(app_.responders.empty());
}

TEST_F(AppCommandTest, AsyncSlotsAreBoundedAndCompleteOnce) {
  start();
  // Fills the 64 pending slots. Each request succeeds without a reply, because its handler only
  // stores the responder.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(route(request(std::to_string(i), "app.defer", "null"), "orbel://app", 1, "main"), "");
    ASSERT_EQ(lastResult_, PlatformError::Success);
  }
  EXPECT_EQ(route(request("65", "app.defer", "null")),
            errorReply("65", "internal_error", "AsyncBridgeResponseLimitReached"));
  // Still 64: the request beyond the limit was answered without its handler being called.
  ASSERT_EQ(app_.responders.size(), 64u);

  std::vector<char> buffer(256);
  BridgeWriter out{buffer.data(), buffer.size()};
  std::string_view done = writeBridgeResult(out, "7", "\"done\"");
  EXPECT_EQ(completePendingBridgeResponse(app_.responders[7], done), PlatformError::Success);
  EXPECT_EQ(reply(), "{\"id\":\"7\",\"ok\":true,\"result\":\"done\"}");
  // Emptied so that the check after the second completion can tell nothing delivered from the
  // earlier reply still lying there.
  platformState_->bridgeReply.length = 0;
  EXPECT_EQ(completePendingBridgeResponse(app_.responders[7], done),
            PlatformError::AsyncBridgeResponseAlreadyCompleted);
  EXPECT_EQ(reply(), "");

  EXPECT_EQ(route(request("66", "app.defer", "null")), "");  // the freed slot is taken again
  EXPECT_EQ(app_.responders.back().slot, app_.responders[7].slot);
  // Only one slot had been freed and request 66 took it, so the table is full again.
  EXPECT_EQ(route(request("67", "app.defer", "null")),
            errorReply("67", "internal_error", "AsyncBridgeResponseLimitReached"));
}

TEST_F(AppCommandTest, AsyncLimitsOnTheSenderAndFailingHandlers) {
  start();
  const std::string origin512(512, 'o');
  // 513 bytes, one more than a slot can hold for the origin. It is refused and not cut short,
  // since the responder would otherwise carry a wrong sender. The 65-byte label below exceeds its
  // 64 bytes in the same way.
  EXPECT_EQ(route(request("1", "app.defer", "null"), origin512 + "x"),
            errorReply("1", "internal_error", "BridgeOriginTooLarge"));
  EXPECT_EQ(route(request("2", "app.defer", "null"), "orbel://app", 1, std::string(65, 'l')),
            errorReply("2", "internal_error", "WebViewLabelTooLarge"));
  EXPECT_EQ(route(request("3", "app.defer", "null"), origin512), "");
  ASSERT_EQ(app_.responders.size(), 1u);
  // Read after route() has returned, so the responder must refer to the copy in its slot and not
  // to the event's own text.
  EXPECT_EQ(app_.responders[0].origin, origin512);

  app_.failAsync = true;
  // No reply goes out for a failing asynchronous handler; the caller learns of it from the
  // returned error and the name kept in lastHandlerError.
  EXPECT_EQ(route(request("4", "app.defer", "null")), "");
  EXPECT_EQ(lastResult_, PlatformError::CallbackFailed);
  EXPECT_EQ(router_->lastHandlerError, "Busy");
  int inUse = 0;
  for (const PendingBridgeResponse& slot : router_->pending) inUse += slot.inUse ? 1 : 0;
  // The one slot in use belongs to request 3, which is still waiting. The two refused senders and
  // the failed handler hold none.
  EXPECT_EQ(inUse, 1);
}

TEST_F(BridgeTest, DeliveryFollowsTheCompletionSlots) {
  start();
  PlatformInterface& platform = runtime_->options.platform;
  // Cleared while the runtime is running: delivery looks at the slots on each call, so every step
  // below falls back to the next narrower one.
  platform.slots.completeBridgeRequest = nullptr;
  // The remaining slots take no view label, so a reply to a view other than "main" is refused and
  // not sent to the wrong view.
  EXPECT_EQ(writeBridgeResponseFile(*runtime_, 2, "side", "true"), PlatformError::UnsupportedService);
  EXPECT_EQ(writeBridgeResponseFile(*runtime_, 2, "main", "true"), PlatformError::Success);
  EXPECT_EQ(platformState_->bridgeReplyWindow, 2u);
  platform.slots.completeWindowBridgeRequest = nullptr;
  // The last fallback takes no window either and serves window 1 only: window 2 is refused
  // although its label is "main".
  EXPECT_EQ(writeBridgeResponseFile(*runtime_, 2, "main", "true"), PlatformError::UnsupportedService);
  EXPECT_EQ(writeBridgeResponseFile(*runtime_, 1, "main", "false"), PlatformError::Success);
  EXPECT_EQ(reply(), "false");
  platform.slots.completeMainBridgeRequest = nullptr;
  // The request itself is valid, but with no completion slot left its reply cannot leave; the
  // router returns the delivery's error.
  EXPECT_EQ(route(request("1", "durezi-zad.platform.supports", "{\"feature\":\"dialogs\"}")), "");
  EXPECT_EQ(lastResult_, PlatformError::UnsupportedService);
}

}  // namespace
}  // namespace ui::bridge

namespace ui::bridge {
namespace {

class ResponseFileTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    char folder[] = "/tmp/bridge-response-XXXXXX";
    // mkdtemp replaces the X characters in place, so folder has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    // Only the parent folder exists at this point, so the folder mode checked later is not one
    // that this SetUp gave.
    automationFolder_ = root_ + "/automation";
    automationEnabled_ = 1;
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    BridgeTest::TearDown();
  }
  std::string fileText() {
    // A file that cannot be opened reads as an empty string, the same as an empty file; a test
    // that cares about the difference must check that the file exists.
    std::ifstream in(automationFolder_ + "/bridge-response.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(ResponseFileTest, KeepsTheLastReplyPrivately) {
  start();
  const std::string first = route("{\"id\":\"1\",\"command\":\"durezi-zad.platform.supports\",\"payload\":{\"feature\":\"menus\"}}");
  EXPECT_EQ(fileText(), first);
  // A malformed request's error reply is kept as well, and it replaces the earlier text instead of
  // being appended.
  const std::string second = route("{}");
  EXPECT_EQ(fileText(), second);
  struct stat file{}, folder{};
  ASSERT_EQ(stat((automationFolder_ + "/bridge-response.txt").c_str(), &file), 0);
  ASSERT_EQ(stat(automationFolder_.c_str(), &folder), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only, for the
  // file and for its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ResponseFileTest, AFileFailureNeverFailsTheReply) {
  // Passes calls to the real file operations except writeFileWhole, which reports a full disk. It
  // is set before start() and has to outlive the routing below, since automationIo_ comes from it.
  FailingIo failing(posixIo());
  failing.failCall(IoCall::writeFileWhole, PlatformError::NoSpaceLeft);
  automationIo_ = failing.io();
  start();
  EXPECT_EQ(route("{}"), "{\"id\":\"\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Bridge request is malformed\"}}");
  EXPECT_EQ(lastResult_, PlatformError::Success);
  bool logged = false;
  // Looks through all records and not just the last, so the test does not depend on what else is
  // logged around the failure.
  for (const LoggedRecord& r : logged_) logged |= r.name == "automation.bridge_response_failed" && r.message == "NoSpaceLeft";
  EXPECT_TRUE(logged);
}

TEST_F(ResponseFileTest, UndeliveredRepliesWriteNoFile) {
  start();
  // Without this slot the "side" view cannot be reached, so delivery fails. The file is written
  // only after a delivery that succeeded, hence none may exist.
  runtime_->options.platform.slots.completeBridgeRequest = nullptr;
  EXPECT_EQ(writeBridgeResponseFile(*runtime_, 1, "side", "true"), PlatformError::UnsupportedService);
  EXPECT_FALSE(std::filesystem::exists(automationFolder_ + "/bridge-response.txt"));
}

}  // namespace
}  // namespace ui::bridge
