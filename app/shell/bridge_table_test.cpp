/*
 * Checks the method table both as data and through a running router. The tests of order compare
 * the name arrays with lists written out here. The others compose the fixture's table, change or
 * point some entries, make the settings, start the router and then read the JSON text of its
 * replies. That sequence matters, because the settings describe the table as it stands when they
 * are made.
 */
#include "app/shell/bridge_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "ui/bridge/bridge_json.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::shell {
namespace {

// Adds a table and a stand-alone context to the router fixture. The settings point into table_, so
// it is a member rather than a local of compose and is still there when a test sends its requests.
class BridgeTableTest : public ui::bridge::BridgeTest {
 protected:
  // Serves the tests that need nothing but placeholders. Tests that point methods at handlers do
  // these steps themselves, to fit the pointing in between composing and making the settings.
  void compose(bool development) {
    composeBridgeTable(table_, &context_, development);
    settings_ = bridgeSettingsFor(table_);
    start();
  }
  // Sends one request with the fixed id "r1" and an empty object as its payload, and returns the
  // reply text. The default origin is the packaged one, which is admitted with and without the
  // development server.
  std::string call(std::string_view command, std::string_view origin = "orbel://app") {
    return route(request("r1", command, "{}"), origin);
  }
  BridgeTable table_;
  // Only its address matters: the tests compare it with the context stored in the entries, and the
  // placeholders never read it.
  int context_ = 0;
};

// Spot checks around the places where the order could slip, plus proof that the policy order is a
// rearrangement of the same names.
TEST_F(BridgeTableTest, TheTableHoldsTheNinetyEightNamesInOrderSplitNinetyAndEight) {
  composeBridgeTable(table_, &context_, false);
  EXPECT_EQ(kBridgeMethodNames.front(), "orvane.smoke.ping");
  // Index 61 is position 62, the single name that policyOrder copies with a range of its own.
  EXPECT_EQ(kBridgeMethodNames[61], "orvane.account.logout");
  EXPECT_EQ(kBridgeMethodNames[89], "orvane.scheduledTasks.recoverStore");
  // The first deferred method: index 89 above is the last synchronous one, so these two lines pin
  // the 90 and 8 split.
  EXPECT_EQ(kBridgeMethodNames[90], "orvane.files.preview");
  EXPECT_EQ(kBridgeMethodNames.back(), "orvane.attachments.cancelAdd");
  for (std::size_t i = 0; i < kSyncBridgeMethodCount; ++i) {
    EXPECT_EQ(table_.sync[i].name, kBridgeMethodNames[i]);
    // Composing hands the same context to all entries, until a point function gives some of them
    // another.
    EXPECT_EQ(table_.sync[i].context, &context_);
    EXPECT_NE(table_.sync[i].handler, nullptr);
  }
  for (std::size_t i = 0; i < kDeferredBridgeMethodCount; ++i) {
    EXPECT_EQ(table_.deferred[i].name, kBridgeMethodNames[kSyncBridgeMethodCount + i]);
    EXPECT_EQ(table_.deferred[i].context, &context_);
  }
  // The policy table: the same names, each once, in its own order.
  const std::set<std::string_view> names(kBridgeMethodNames.begin(), kBridgeMethodNames.end());
  // Sets drop duplicates, so 98 distinct names in a list of 98 means that none repeats. The policy
  // set being equal to it then proves that the policy list also holds each name exactly once.
  const std::set<std::string_view> policies(kBridgePolicyOrder.begin(), kBridgePolicyOrder.end());
  EXPECT_EQ(names.size(), kBridgeMethodCount);
  EXPECT_EQ(policies, names);
  // Indexes from 0, most of them at the joints between the blocks that policyOrder writes. For
  // example, the thirteen moved names fill 42 to 54, so 41 must still be the last snapshot method
  // and 55 the first account method. A range that is one too long or too short shifts the names
  // after it and fails here.
  const std::pair<std::size_t, std::string_view> order[] = {
      {41, "orvane.workbench.snapshot.chunk"}, {42, "orvane.files.preview"},
      {54, "orvane.attachments.release"},      {55, "orvane.account.beginLogin"},
      {59, "orvane.account.openRecharge"},     {60, "orvane.models.refreshCatalog"},
      {74, "orvane.account.logout"},           {75, "orvane.tasks.create"},
      {78, "orvane.tasks.withdrawQueuedInput"}, {79, "orvane.tasks.setApprovalMode"},
      {91, "orvane.tasks.recoverHistory"},     {92, "orvane.scheduledTasks.create"},
      {97, "orvane.scheduledTasks.recoverStore"}};
  for (const auto& [index, name] : order) EXPECT_EQ(kBridgePolicyOrder[index], name) << index;
  for (std::size_t i = 0; i < kBridgeMethodCount; ++i) {
    EXPECT_EQ(table_.policies[i].command, kBridgePolicyOrder[i]);
    // Composed without the development server, each policy lists one origin. This is an assertion
    // that ends the test, so that items[0] is not read from an empty list.
    ASSERT_EQ(table_.policies[i].allowedOrigins.count, 1u);
    EXPECT_EQ(table_.policies[i].allowedOrigins.items[0], "orbel://app");
  }
}

// The dispatcher's whole order, position by position: two methods swapped, or one moved across
// the boundary of the deferred span, is caught.
TEST_F(BridgeTableTest, EveryMethodSitsAtItsPositionOfTheMethodTable) {
  // A second full copy of the order, kept apart from the one under test on purpose. A deliberate
  // change of the order has to be made in both places.
  const std::string_view table[kBridgeMethodCount] = {
      "orvane.smoke.ping", "orvane.smoke.eventAck", "orvane.events.connect",
      "orvane.events.disconnect", "orvane.host.windowChrome.connect", "orvane.host.windowChrome.refresh",
      "orvane.host.windowChrome.control", "orvane.host.windowChrome.disconnect", "orvane.host.links.openExternal",
      "orvane.workspaces.choose", "orvane.workspaces.chooseAutomaticRoot", "orvane.workspaces.resetAutomaticRoot",
      "orvane.workspaces.retryAutomaticRoot", "orvane.workspaces.refreshSkillCatalog", "orvane.skills.refreshCatalog",
      "orvane.skills.setEnabled", "orvane.skills.setSourceEnabled", "orvane.skills.recoverSourceSettings",
      "orvane.skills.chooseImport", "orvane.skills.install", "orvane.skills.reimport",
      "orvane.skills.uninstall", "orvane.skills.retry", "orvane.skills.export",
      "orvane.skills.detail", "orvane.mcp.createStdioServer", "orvane.mcp.createHttpServer",
      "orvane.mcp.updateStdioConnection", "orvane.mcp.updateHttpConnection", "orvane.mcp.renameServer",
      "orvane.mcp.approveConnection", "orvane.mcp.captureSecret", "orvane.mcp.authorizeOAuth",
      "orvane.mcp.cancelAuthorization", "orvane.mcp.setServerEnabled", "orvane.mcp.setAllowedTools",
      "orvane.mcp.removeServer", "orvane.mcp.testConnection", "orvane.mcp.applyConfiguration",
      "orvane.mcp.refreshCatalog", "orvane.workbench.snapshot", "orvane.workbench.snapshot.chunk",
      "orvane.account.beginLogin", "orvane.account.cancelOperation", "orvane.account.retryRefresh",
      "orvane.account.refreshSummary", "orvane.account.openRecharge", "orvane.models.refreshCatalog",
      "orvane.models.resetStore", "orvane.models.configureSorvikSelection", "orvane.models.selectDefault",
      "orvane.models.customProviders.create", "orvane.models.builtinProviders.create", "orvane.models.builtinProviders.updateBaseUrl",
      "orvane.models.customProviders.update", "orvane.models.customProviders.replaceCredential", "orvane.models.customProviders.remove",
      "orvane.models.customModels.test", "orvane.models.customModels.add", "orvane.models.customModels.replace",
      "orvane.models.customModels.remove", "orvane.account.logout", "orvane.tasks.create",
      "orvane.tasks.run", "orvane.tasks.queueInput", "orvane.tasks.withdrawQueuedInput",
      "orvane.attachments.release", "orvane.attachments.beginReceive", "orvane.attachments.appendReceive",
      "orvane.attachments.finishReceive", "orvane.attachments.cancelReceive", "orvane.tasks.setApprovalMode",
      "orvane.tasks.selectModel", "orvane.tasks.restore", "orvane.tasks.compact",
      "orvane.tasks.cancelCompact", "orvane.tasks.refreshSkillCatalog", "orvane.tasks.cancel",
      "orvane.tasks.respondUi", "orvane.tasks.rename", "orvane.tasks.archive",
      "orvane.tasks.markCompletionSeen", "orvane.tasks.delete", "orvane.tasks.recoverHistory",
      "orvane.scheduledTasks.create", "orvane.scheduledTasks.update", "orvane.scheduledTasks.setEnabled",
      "orvane.scheduledTasks.runNow", "orvane.scheduledTasks.delete", "orvane.scheduledTasks.recoverStore",
      "orvane.files.preview", "orvane.files.diff", "orvane.attachments.choose",
      "orvane.attachments.addDropped", "orvane.attachments.beginAdd", "orvane.attachments.appendAdd",
      "orvane.attachments.finishAdd", "orvane.attachments.cancelAdd",
  };
  // The message counts from 1, the way policyOrder's ranges do, so a reported position can be
  // looked up there directly.
  for (std::size_t i = 0; i < kBridgeMethodCount; ++i) EXPECT_EQ(kBridgeMethodNames[i], table[i]) << "position " << i + 1;
}

// The policy table's whole order: the file and attachment methods sit together after the
// snapshot methods in their own order, and every other method keeps its dispatcher order.
TEST_F(BridgeTableTest, ThePolicyTableMovesOnlyTheFileAndAttachmentMethods) {
  // Order counts in this list: it is compared element by element with the policy order, where the
  // add methods come before choose and the receive methods before release.
  const std::vector<std::string_view> moved = {
      "orvane.files.preview",          "orvane.files.diff",
      "orvane.attachments.beginAdd",   "orvane.attachments.appendAdd",
      "orvane.attachments.finishAdd",  "orvane.attachments.cancelAdd",
      "orvane.attachments.choose",     "orvane.attachments.addDropped",
      "orvane.attachments.beginReceive", "orvane.attachments.appendReceive",
      "orvane.attachments.finishReceive", "orvane.attachments.cancelReceive",
      "orvane.attachments.release"};
  const std::vector<std::string_view> policy(kBridgePolicyOrder.begin(), kBridgePolicyOrder.end());
  // Slots 42 to 54: the 42 names before them are unchanged, and 42 + 13 = 55 is the end of the
  // slice.
  EXPECT_EQ(std::vector<std::string_view>(policy.begin() + 42, policy.begin() + 55), moved);
  // Drops the moved names and keeps the rest in the order given. The parameter is generic because
  // it is called with both the name array and the policy vector.
  const auto others = [&](const auto& names) {
    std::vector<std::string_view> out;
    for (std::string_view name : names)
      if (std::find(moved.begin(), moved.end(), name) == moved.end()) out.push_back(name);
    return out;
  };
  const std::vector<std::string_view> rest = others(kBridgeMethodNames);
  // 98 - 13 = 85 names must remain. If a moved name were misspelt here, it would not be found in
  // the table and the count would be off.
  ASSERT_EQ(rest.size(), kBridgeMethodCount - moved.size());
  // With the slice above fixed, equal remainders mean that no other method has changed its place
  // relative to the rest.
  EXPECT_EQ(others(policy), rest);
}

// The eight deferred methods answer through their completion: each may still be open when a
// later request has been answered, and its answer then goes out on its own.
TEST_F(BridgeTableTest, TheDeferredMethodsMayAnswerAfterLaterRequests) {
  // Collects the responders in the order of the requests, so held[i] belongs to the request with
  // id "d" followed by i.
  std::vector<ui::bridge::BridgeResponder> held;
  composeBridgeTable(table_, &context_, false);
  // Swaps the placeholders, which would answer at once, for a handler that keeps the request open.
  for (ui::bridge::AsyncBridgeHandlerEntry& entry : table_.deferred) {
    entry.context = &held;
    // The lambda captures nothing and reaches the vector through the context pointer, which is why
    // entry.context is set to it just above.
    entry.handler = [](void* context, const ui::bridge::BridgeCall&,
                       const ui::bridge::BridgeResponder& responder) -> std::expected<void, std::string_view> {
      // Stores a copy of the responder, since the reference is only known to be good during the
      // call.
      static_cast<std::vector<ui::bridge::BridgeResponder>*>(context)->push_back(responder);
      // Success without a completion leaves the request pending, so route below sees no reply.
      return {};
    };
  }
  settings_ = bridgeSettingsFor(table_);
  start();
  for (std::size_t i = 0; i < kDeferredBridgeMethodCount; ++i) {
    const std::string_view name = kBridgeMethodNames[kSyncBridgeMethodCount + i];
    // An empty string means that nothing has been sent yet. Had the placeholder still been in
    // place, its failure would show up here.
    EXPECT_EQ(route(request("d" + std::to_string(i), name, "{}")), "") << name;
  }
  // Ends the test if a handler was not reached, as the loop below would then prove less than it
  // claims.
  ASSERT_EQ(held.size(), kDeferredBridgeMethodCount);
  // A later synchronous request is answered at once.
  EXPECT_NE(route(request("later", "orvane.tasks.run", "{}")).find("\"later\""), std::string::npos);
  // Completes the eight requests one at a time and reads each reply before the next, so an answer
  // sent under the wrong id cannot hide behind another.
  for (std::size_t i = 0; i < held.size(); ++i) {
    char buffer[256];
    ui::bridge::BridgeWriter out{buffer, sizeof buffer};
    const std::string id = "d" + std::to_string(i);
    EXPECT_EQ(ui::bridge::completePendingBridgeResponse(held[i], ui::bridge::writeBridgeResult(out, id, "true")),
              ui::PlatformError::Success);
    // The whole text is compared, not just a part: for i = 0 it must be
    // {"id":"d0","ok":true,"result":true}.
    EXPECT_EQ(reply(), "{\"id\":\"" + id + "\",\"ok\":true,\"result\":true}");
  }
}

// Covers the two ways a command can fail with placeholders in place: an unknown name is turned
// away by the policy, a known one reaches its handler and fails there.
TEST_F(BridgeTableTest, NamesAreMatchedExactlyAndUnbuiltHandlersFailWithTheirName) {
  compose(false);
  // A near miss is no command: the lookup finds none, and the router refuses it before the
  // lookup because the policy lists only the table's names.
  for (std::string_view near : {"orvane.tasks", "orvane.Tasks.run", "orvane.tasks.run "}) {
    // Asks the lookups directly, without the router. Through the router alone, the policy's
    // refusal would hide a lookup that matched too loosely. The three names try a prefix, a
    // different case and a trailing space.
    const ui::bridge::BridgeDispatcher dispatcher = bridgeSettingsFor(table_).config.dispatcher;
    EXPECT_EQ(ui::bridge::findBridgeHandler(dispatcher, near), nullptr) << near;
    EXPECT_EQ(ui::bridge::findAsyncBridgeHandler(dispatcher, near), nullptr) << near;
    const std::string reply = call(near);
    // No handler_failed means that no placeholder was reached, and the next line rules out a
    // success.
    EXPECT_EQ(reply.find("handler_failed"), std::string::npos) << near << ": " << reply;
    EXPECT_EQ(reply.find("\"ok\":true"), std::string::npos) << near << ": " << reply;
  }
  EXPECT_NE(call("orvane.Tasks.run").find("\"permission_denied\""), std::string::npos);
  // The last of these is a deferred method and the others are synchronous, so both placeholders
  // are shown to give the same kind of reply with the request's own id.
  for (std::string_view name : {"orvane.tasks.run", "orvane.smoke.ping", "orvane.attachments.cancelAdd"}) {
    const std::string reply = call(name);
    EXPECT_NE(reply.find("\"handler_failed\""), std::string::npos) << name << ": " << reply;
    EXPECT_NE(reply.find("NotImplemented"), std::string::npos) << name << ": " << reply;
    EXPECT_NE(reply.find("\"r1\""), std::string::npos) << reply;
  }
}

TEST_F(BridgeTableTest, TheModelsMethodsReachTheirHandlers) {
  composeBridgeTable(table_, &context_, false);
  BridgeMethodContext bridge;  // not composed: every models method answers BridgeStopping
  // The null members are not needed here, because the handlers give up at the bridge context.
  ModelsBridgeContext models{&bridge, nullptr, nullptr};
  pointModelsMethods(table_, models);
  settings_ = bridgeSettingsFor(table_);
  start();
  // Counts the entries found, since a loop that matched no name would pass without checking
  // anything.
  std::size_t pointed = 0;
  for (const ui::bridge::BridgeHandlerEntry& entry : table_.sync) {
    if (!entry.name.starts_with("orvane.models.")) continue;
    ++pointed;
    // Composing had set &context_, so this shows that the whole entry was replaced and not just
    // its handler.
    EXPECT_EQ(entry.context, &models) << entry.name;
    EXPECT_NE(call(entry.name).find("BridgeStopping"), std::string::npos) << entry.name;
  }
  EXPECT_EQ(pointed, kModelsMethodCount);
}

// In these replies handler_failed is the sign of admission: the request got past the origin check
// and reached the placeholder. A refused origin gives permission_denied instead.
TEST_F(BridgeTableTest, TheDevelopmentServerIsAdmittedOnlyWithTheFrontEndUrl) {
  compose(false);
  EXPECT_NE(call("orvane.tasks.run", "http://127.0.0.1:5173").find("\"permission_denied\""), std::string::npos);
  EXPECT_NE(call("orvane.tasks.run").find("\"handler_failed\""), std::string::npos);
  // Takes the first router down before the runtime under it, then clears the pointer so that the
  // fixture does not keep a freed one. The second compose starts again with settings for two
  // origins.
  router_.reset();
  shutdownRuntime(*runtime_);
  ui::freeRuntimeState(runtime_);
  runtime_ = nullptr;
  compose(true);
  const std::string admitted = call("orvane.tasks.run", "http://127.0.0.1:5173");
  EXPECT_NE(admitted.find("\"handler_failed\""), std::string::npos) << admitted;
  // Differs from the development origin only in its port, so the match has to cover the port and
  // not just the host.
  EXPECT_NE(call("orvane.tasks.run", "http://127.0.0.1:5174").find("\"permission_denied\""), std::string::npos);
}

// BridgeStopping can only come from the real handlers, as the placeholder says NotImplemented.
// That makes it a cheap sign that a method was pointed, with no working workspace needed.
TEST_F(BridgeTableTest, TheWorkspaceMethodsAnswerFromTheirHandlers) {
  composeBridgeTable(table_, &context_, false);
  snapshot::SnapshotBridgeContext bridge;
  bridge.bridgeState = 2;  // stopping: the handler answers before it reads anything
  snapshot::WorkspaceMethodsContext workspaces;
  workspaces.bridge = &bridge;
  pointWorkspaceMethods(table_, workspaces);
  settings_ = bridgeSettingsFor(table_);
  start();
  for (std::string_view name : {"orvane.workspaces.choose", "orvane.workspaces.chooseAutomaticRoot",
                                "orvane.workspaces.resetAutomaticRoot", "orvane.workspaces.retryAutomaticRoot"}) {
    EXPECT_NE(call(name).find("BridgeStopping"), std::string::npos) << name;
  }
  // Shares the "orvane.workspaces." prefix but is not one of the four, so it must still be on the
  // placeholder: pointing goes by the full name.
  EXPECT_NE(call("orvane.workspaces.refreshSkillCatalog").find("NotImplemented"), std::string::npos);
}

// Uses the same sign as the workspace test for all six methods under "orvane.scheduledTasks.".
TEST_F(BridgeTableTest, TheScheduledTaskMethodsAnswerFromTheirHandlers) {
  composeBridgeTable(table_, &context_, false);
  snapshot::SnapshotBridgeContext bridge;
  // The stopping state again, so that the handlers answer without a task store behind them.
  bridge.bridgeState = 2;
  snapshot::ScheduledTaskMethodsContext scheduled;
  scheduled.bridge = &bridge;
  pointScheduledTaskMethods(table_, scheduled);
  settings_ = bridgeSettingsFor(table_);
  start();
  for (std::string_view name : {"orvane.scheduledTasks.create", "orvane.scheduledTasks.update",
                                "orvane.scheduledTasks.setEnabled", "orvane.scheduledTasks.runNow",
                                "orvane.scheduledTasks.delete", "orvane.scheduledTasks.recoverStore"}) {
    EXPECT_NE(call(name).find("BridgeStopping"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace app::shell
