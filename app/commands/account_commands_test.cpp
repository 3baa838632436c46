/*
 * Drives the account methods through their dispatcher entries, as the router would, and compares
 * the reply text or error name. The fixture joins a test runtime, a coordinator and a connected
 * bridge context; tests change those fields directly to reach a refusal. Operations answer at once
 * while their effects arrive later, so tests that wait for a state pump the runtime until the view
 * shows it. Many tests end by checking that the in-use counter is back at its start or that no
 * sign-in began.
 */
#include "app/commands/account_commands.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_runtime_test.h"

namespace app::commands {
namespace {

using account::AccountErrorCode;
using account::AccountOperation;
using account::AccountViewState;

// Passes every admission check for a call from window 1; a test then breaks the one condition it
// is about.
BridgeMethodContext connectedBridge() {
  BridgeMethodContext b;
  b.composed = true;
  b.connected = true;
  b.connectionCurrent = true;
  b.connectionId = 1;
  b.windowId = 1;
  return b;
}

// The account methods over a runtime against the fake account service, behind a composed and
// connected dispatcher on window 1.
struct AccountCommands : ::testing::Test {
  account::Runtime t;
  account::AccountCoordinator coordinator{false, &t.runtime};
  BridgeMethodContext bridge = connectedBridge();
  AccountCommandContext context{&bridge, &coordinator, nullptr, nullptr};
  // The entries point at context, and context at bridge and coordinator, so an edit to any of
  // these takes effect at the next call without building the entries again.
  std::array<ui::bridge::BridgeHandlerEntry, 6> entries = accountBridgeEntries(context);

  // The method's answer as the router gets it: the reply text, or "<ErrorName>".
  std::string call(AccountOperation operation, std::string_view payload = "{}", std::uint64_t window = 1,
                   std::size_t capacity = 256) {
    // Uses the operation's numeric value as the index, which holds only while the entries stay in
    // operation order.
    const ui::bridge::BridgeHandlerEntry& e = entries[static_cast<std::size_t>(operation)];
    std::vector<char> buffer(capacity);
    ui::bridge::BridgeCall c{"1", e.name, payload, "orbel://app", window, ""};
    auto reply = e.handler(e.context, c, buffer.data(), buffer.size());
    // The reply is a view into the local buffer, so it is copied before the buffer goes away. The
    // angle brackets keep a failed call distinct from a reply that reports a refusal.
    return reply ? std::string(*reply) : "<" + std::string(reply.error()) + ">";
  }
};

// A refusal by the account's state is still a successful call: the handler returns a reply, with
// accepted false, and not an error name.
constexpr std::string_view kRefusedState = R"({"accepted":false,"errorCode":"invalid_state","attemptId":null})";

TEST_F(AccountCommands, EntriesCarryTheSixNamesInOperationOrder) {
  // Spelled out rather than taken from kAccountMethodNames, so a changed name or order there fails
  // the test.
  const std::string_view want[] = {"orvane.account.beginLogin",     "orvane.account.cancelOperation",
                                   "orvane.account.retryRefresh",   "orvane.account.refreshSummary",
                                   "orvane.account.openRecharge",   "orvane.account.logout"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(entries[i].name, want[i]);

  // Registration points exactly the account entries of a larger table at the handlers.
  std::vector<ui::bridge::BridgeHandlerEntry> table;
  // A method outside the account group, whose null handler must survive the registration.
  table.push_back({"orvane.tasks.run", nullptr, nullptr});
  for (std::string_view name : want) table.push_back({name, nullptr, nullptr});
  EXPECT_EQ(registerAccountCommands(table, context), 6u);
  EXPECT_EQ(table[0].handler, nullptr);
  // Starts at 1 because of the foreign entry in front: table[1] corresponds to entries[0].
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(table[i].handler, entries[i - 1].handler);
    EXPECT_EQ(table[i].context, &context);
  }
}

TEST_F(AccountCommands, SignInAndCancelAnswerWithTheAttempt) {
  startAccountRuntime(t.runtime);
  // The blank inside the braces shows that the payload is read as an empty object and not compared
  // with the text "{}".
  EXPECT_EQ(call(AccountOperation::beginLogin, "{ }"), R"({"accepted":true,"errorCode":"none","attemptId":"1"})");
  EXPECT_EQ(call(AccountOperation::beginLogin), kRefusedState) << "a second sign-in during the browser phase";
  EXPECT_EQ(call(AccountOperation::cancelOperation), R"({"accepted":true,"errorCode":"none","attemptId":"1"})");
  // The cancel was accepted at once, but the signed-out state arrives only as the runtime is
  // pumped; the next cancel would otherwise race with it.
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(call(AccountOperation::cancelOperation), kRefusedState) << "nothing to cancel";
  EXPECT_EQ(call(AccountOperation::openRecharge), kRefusedState) << "signed out";
  EXPECT_EQ(bridge.inUse, 0u);
}

TEST_F(AccountCommands, SignedInRechargeAndLogout) {
  t.signIn();
  EXPECT_EQ(call(AccountOperation::openRecharge), R"({"accepted":true,"errorCode":"none","attemptId":null})");
  EXPECT_EQ(t.state->openedUrl.view(), t.channel.baseUrl + "/app/billing");
  // Makes opening the browser fail once, which must come back as a refusal in the reply and not as
  // a failed call.
  t.state->failNextOpenUrl = true;
  EXPECT_EQ(call(AccountOperation::openRecharge),
            R"({"accepted":false,"errorCode":"account_operation_failed","attemptId":null})");
  const std::string out = call(AccountOperation::logout);
  // Compares the beginning only, since the attempt id that follows is not fixed by this test.
  EXPECT_EQ(out.rfind(R"({"accepted":true,"errorCode":"none","attemptId":")", 0), 0u) << out;
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
  EXPECT_EQ(t.stored(), "") << "the refresh token is gone";
}

TEST_F(AccountCommands, AClosingCoordinatorRefusesEveryOperation) {
  startAccountRuntime(t.runtime);
  // Set after the runtime has started, so the refusals come from closing and not from an account
  // that never ran.
  coordinator.closing = true;
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(call(static_cast<AccountOperation>(i)), kRefusedState);
  }
  EXPECT_FALSE(t.runtime.signIn.inUse) << "no sign-in began";
}

TEST_F(AccountCommands, PayloadsOtherThanTheEmptyObjectFailTheCall) {
  startAccountRuntime(t.runtime);
  // Still an empty object, but 1 + 4095 + 1 = 4097 bytes long. As "{ }" is accepted elsewhere, it
  // is the length that gets this one refused.
  const std::string padded = "{" + std::string(4095, ' ') + "}";
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::string_view payload : {std::string_view("{\"x\":1}"), std::string_view("null"), std::string_view("[]"),
                                     std::string_view("{}{}"), std::string_view(padded)}) {
      // Cut to eight characters so that the padded payload does not flood the trace.
      SCOPED_TRACE(std::string(entries[i].name) + " " + std::string(payload.substr(0, 8)));
      EXPECT_EQ(call(static_cast<AccountOperation>(i), payload), "<InvalidBridgePayload>");
    }
  }
  EXPECT_FALSE(t.runtime.signIn.inUse) << "a refused call changes nothing";
  EXPECT_EQ(bridge.inUse, 0u);
}

TEST_F(AccountCommands, AdmissionFailsInItsOrderAndLowersTheCounter) {
  startAccountRuntime(t.runtime);
  struct Case {
    std::string_view name;
    void (*edit)(BridgeMethodContext&);
    std::uint64_t window;
    std::string_view want;
  };
  // Several cases also break a check that comes later, so the expected name proves the order: "no
  // connection" has a stale connection and window 0 as well, yet must answer NoConnection.
  const Case cases[] = {
      {"not composed", [](BridgeMethodContext& b) { b.composed = false; b.connected = false; }, 1, "<BridgeStopping>"},
      {"stopping", [](BridgeMethodContext& b) { b.stopping = true; b.inUse = UINT64_MAX; }, 1, "<BridgeStopping>"},
      {"counter exhausted", [](BridgeMethodContext& b) { b.inUse = UINT64_MAX; b.connected = false; }, 1,
       "<BridgeCallbackCapacity>"},
      {"no connection", [](BridgeMethodContext& b) { b.connected = false; b.connectionCurrent = false; }, 0,
       "<NoConnection>"},
      {"stale connection", [](BridgeMethodContext& b) { b.connectionCurrent = false; }, 0, "<StaleConnection>"},
      {"window 0", [](BridgeMethodContext&) {}, 0, "<EventWindowMismatch>"},
      {"window 0 on a connection without a window", [](BridgeMethodContext& b) { b.windowId = 0; }, 0,
       "<EventWindowMismatch>"},
      {"another window", [](BridgeMethodContext&) {}, 2, "<EventWindowMismatch>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeMethodContext saved = bridge;
    c.edit(bridge);
    // Read after the edit, because two cases set the counter to its largest value; it must come
    // back unchanged, neither wrapped nor lowered.
    const std::uint64_t inUse = bridge.inUse;
    // The payload is invalid in every case, so an admission error also shows that admission comes
    // before the payload is read.
    EXPECT_EQ(call(AccountOperation::beginLogin, "{\"x\":1}", c.window), c.want);
    EXPECT_EQ(bridge.inUse, inUse);
    bridge = saved;
  }
  // Checked before the next call, whose valid payload and window let it get as far as the
  // operation.
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_EQ(call(AccountOperation::beginLogin, "{}", 1, 8), "<NoSpaceLeft>") << "a reply that does not fit";
  EXPECT_EQ(bridge.inUse, 0u);
}

TEST_F(AccountCommands, TheThreadCheckComesBeforeThePayload) {
  startAccountRuntime(t.runtime);
  const std::thread::id ui = std::this_thread::get_id();
  context.threadContext = &ui;
  // Captures nothing, so it converts to the plain function pointer the context holds; the expected
  // thread id arrives through threadContext.
  context.onBridgeThread = [](const void* c) noexcept { return *static_cast<const std::thread::id*>(c) == std::this_thread::get_id(); };
  std::string off;
  // The join ends the other thread before off is read, so the two threads never touch the fixture
  // at the same time.
  std::thread([&] { off = call(AccountOperation::beginLogin, "{\"x\":1}"); }).join();
  EXPECT_EQ(off, "<InvalidBridgeThread>");
  EXPECT_EQ(bridge.inUse, 0u);
  // With the check still installed, the expected thread passes, and attempt "1" shows that the
  // refused call used up no attempt id.
  EXPECT_EQ(call(AccountOperation::beginLogin), R"({"accepted":true,"errorCode":"none","attemptId":"1"})");
}

}  // namespace
}  // namespace app::commands
