/*
 * Builds the table through which the front end's commands reach their handlers. composeBridgeTable
 * runs first: it fills every slot with a placeholder and writes the policies and origins. The
 * point functions then replace single synchronous entries, finding them by name, so composing
 * again afterwards would put the placeholders back. bridgeSettingsFor comes last and describes the
 * finished table to the router as pointers and counts, so the table has to stay alive and in place
 * while those settings are used.
 */
#include "app/shell/bridge_table.h"

#include "app/base/errors.h"
#include "ui/bridge/bridge_json.h"

namespace app::shell {

// The index decides how a method answers: 0 to 89 fill the synchronous span and 90 to 97 the
// deferred one, so "orvane.files.preview" at index 90 is deferred entry 0. policyOrder picks names
// by position in this list, so inserting or moving a name here shifts its ranges too. A name too
// few would still compile and leave an empty view at the end.
const std::array<std::string_view, kBridgeMethodCount> kBridgeMethodNames = {
    "orvane.smoke.ping",
    "orvane.smoke.eventAck",
    "orvane.events.connect",
    "orvane.events.disconnect",
    "orvane.host.windowChrome.connect",
    "orvane.host.windowChrome.refresh",
    "orvane.host.windowChrome.control",
    "orvane.host.windowChrome.disconnect",
    "orvane.host.links.openExternal",
    "orvane.workspaces.choose",
    "orvane.workspaces.chooseAutomaticRoot",
    "orvane.workspaces.resetAutomaticRoot",
    "orvane.workspaces.retryAutomaticRoot",
    "orvane.workspaces.refreshSkillCatalog",
    "orvane.skills.refreshCatalog",
    "orvane.skills.setEnabled",
    "orvane.skills.setSourceEnabled",
    "orvane.skills.recoverSourceSettings",
    "orvane.skills.chooseImport",
    "orvane.skills.install",
    "orvane.skills.reimport",
    "orvane.skills.uninstall",
    "orvane.skills.retry",
    "orvane.skills.export",
    "orvane.skills.detail",
    "orvane.mcp.createStdioServer",
    "orvane.mcp.createHttpServer",
    "orvane.mcp.updateStdioConnection",
    "orvane.mcp.updateHttpConnection",
    "orvane.mcp.renameServer",
    "orvane.mcp.approveConnection",
    "orvane.mcp.captureSecret",
    "orvane.mcp.authorizeOAuth",
    "orvane.mcp.cancelAuthorization",
    "orvane.mcp.setServerEnabled",
    "orvane.mcp.setAllowedTools",
    "orvane.mcp.removeServer",
    "orvane.mcp.testConnection",
    "orvane.mcp.applyConfiguration",
    "orvane.mcp.refreshCatalog",
    "orvane.workbench.snapshot",
    "orvane.workbench.snapshot.chunk",
    "orvane.account.beginLogin",
    "orvane.account.cancelOperation",
    "orvane.account.retryRefresh",
    "orvane.account.refreshSummary",
    "orvane.account.openRecharge",
    "orvane.models.refreshCatalog",
    "orvane.models.resetStore",
    "orvane.models.configureSorvikSelection",
    "orvane.models.selectDefault",
    "orvane.models.customProviders.create",
    "orvane.models.builtinProviders.create",
    "orvane.models.builtinProviders.updateBaseUrl",
    "orvane.models.customProviders.update",
    "orvane.models.customProviders.replaceCredential",
    "orvane.models.customProviders.remove",
    "orvane.models.customModels.test",
    "orvane.models.customModels.add",
    "orvane.models.customModels.replace",
    "orvane.models.customModels.remove",
    "orvane.account.logout",
    "orvane.tasks.create",
    "orvane.tasks.run",
    "orvane.tasks.queueInput",
    "orvane.tasks.withdrawQueuedInput",
    "orvane.attachments.release",
    "orvane.attachments.beginReceive",
    "orvane.attachments.appendReceive",
    "orvane.attachments.finishReceive",
    "orvane.attachments.cancelReceive",
    "orvane.tasks.setApprovalMode",
    "orvane.tasks.selectModel",
    "orvane.tasks.restore",
    "orvane.tasks.compact",
    "orvane.tasks.cancelCompact",
    "orvane.tasks.refreshSkillCatalog",
    "orvane.tasks.cancel",
    "orvane.tasks.respondUi",
    "orvane.tasks.rename",
    "orvane.tasks.archive",
    "orvane.tasks.markCompletionSeen",
    "orvane.tasks.delete",
    "orvane.tasks.recoverHistory",
    "orvane.scheduledTasks.create",
    "orvane.scheduledTasks.update",
    "orvane.scheduledTasks.setEnabled",
    "orvane.scheduledTasks.runNow",
    "orvane.scheduledTasks.delete",
    "orvane.scheduledTasks.recoverStore",
    "orvane.files.preview",
    "orvane.files.diff",
    "orvane.attachments.choose",
    "orvane.attachments.addDropped",
    "orvane.attachments.beginAdd",
    "orvane.attachments.appendAdd",
    "orvane.attachments.finishAdd",
    "orvane.attachments.cancelAdd",
};

namespace {

// The policy order: positions 1-42, the file and attachment methods, the account methods but
// logout, the models methods, logout, then the task and scheduled-task methods.
std::array<std::string_view, kBridgeMethodCount> policyOrder() {
  // The ranges and the list below must fill this array exactly, since n is not checked against its
  // size: 42 + 13 + 5 + 14 + 1 + 4 + 13 + 6 = 98.
  std::array<std::string_view, kBridgeMethodCount> out{};
  std::size_t n = 0;
  // Copies a run of names to the next free slots. For example, range(43, 47) runs when n is 55 and
  // copies indexes 42 to 46 of the name list to slots 55 to 59.
  auto range = [&](std::size_t first, std::size_t last) {  // 1-based, inclusive
    for (std::size_t p = first; p <= last; ++p) out[n++] = kBridgeMethodNames[p - 1];
  };
  range(1, 42);
  // These thirteen are spelled out because their order here is not a run of the name list:
  // "orvane.attachments.beginAdd" is position 95 there but comes third here, ahead of
  // "orvane.attachments.choose" at position 93. They take slots 42 to 54.
  for (std::string_view name :
       {"orvane.files.preview", "orvane.files.diff", "orvane.attachments.beginAdd", "orvane.attachments.appendAdd",
        "orvane.attachments.finishAdd", "orvane.attachments.cancelAdd", "orvane.attachments.choose",
        "orvane.attachments.addDropped", "orvane.attachments.beginReceive", "orvane.attachments.appendReceive",
        "orvane.attachments.finishReceive", "orvane.attachments.cancelReceive", "orvane.attachments.release"})
    out[n++] = name;
  range(43, 47);
  range(48, 61);
  range(62, 62);
  range(63, 66);
  // Positions 67 to 71, the release and receive methods, are left out because the list above has
  // already placed them. Copying them again would repeat names and run past the end of the array.
  range(72, 84);
  // Stops at 90 because positions 91 to 98 are the deferred methods, which the list above has
  // placed as well.
  range(85, 90);
  return out;
}

// Returns only the error name and leaves the output buffer untouched; the reply around it, with
// the request's id and handler_failed, is made by the caller.
std::expected<std::string_view, std::string_view> notImplemented(void*, const ui::bridge::BridgeCall&, char*,
                                                                  std::size_t) {
  return std::unexpected(errorName(Error::NotImplemented));
}

// A deferred command not built yet answers at once with the same failure a synchronous one gives.
std::expected<void, std::string_view> notImplementedDeferred(void*, const ui::bridge::BridgeCall& call,
                                                             const ui::bridge::BridgeResponder& responder) {
  // Stays in scope until the completion call below has returned, as the reply is written into it.
  char buffer[512];
  ui::bridge::BridgeWriter out{buffer, sizeof buffer};
  const std::string_view reply = ui::bridge::writeBridgeError(
      out, call.id, ui::bridge::BridgeErrorCode::handler_failed, errorName(Error::NotImplemented));
  (void)ui::bridge::completePendingBridgeResponse(responder, reply);
  // Success here means that the request was taken over, not that the command worked: the failure
  // has already gone out through the responder.
  return {};
}

}  // namespace

// Defined after kBridgeMethodNames on purpose: policyOrder reads that array, and objects in one
// source file are initialized in the order of their definitions.
const std::array<std::string_view, kBridgeMethodCount> kBridgePolicyOrder = policyOrder();

// Overwrites every handler entry and policy, so it must run before any of the point functions.
void composeBridgeTable(BridgeTable& table, void* context, bool developmentFrontEnd) noexcept {
  for (std::size_t i = 0; i < kSyncBridgeMethodCount; ++i)
    table.sync[i] = {kBridgeMethodNames[i], context, notImplemented};
  for (std::size_t i = 0; i < kDeferredBridgeMethodCount; ++i)
    table.deferred[i] = {kBridgeMethodNames[kSyncBridgeMethodCount + i], context, notImplementedDeferred};
  // Both origins are always stored; originCount alone decides whether the second one counts. It
  // must be set before the loop below, which copies the count into each policy.
  table.origins = {kPackagedOrigin, kDevelopmentOrigin};
  table.originCount = developmentFrontEnd ? 2 : 1;
  // Each policy points at the origins inside this same table. A copy of the table would therefore
  // still refer to the origins of the one it was copied from.
  for (std::size_t i = 0; i < kBridgeMethodCount; ++i)
    table.policies[i] = {kBridgePolicyOrder[i], {}, {table.origins.data(), table.originCount}};
}

// The entries keep the address of context, so it must outlive every call made through the table.
void pointSnapshotMethods(BridgeTable& table, snapshot::SnapshotBridgeContext& context) noexcept {
  struct Method {
    std::string_view name;
    ui::bridge::SyncBridgeHandler handler;
  };
  const Method methods[] = {{"orvane.workbench.snapshot", snapshot::takeWorkbenchSnapshot},
                            {"orvane.workbench.snapshot.chunk", snapshot::readWorkbenchSnapshotChunk}};
  // A name that matches no entry changes nothing and reports nothing, so a misspelt name would
  // leave the placeholder answering.
  for (const Method& m : methods)
    for (ui::bridge::BridgeHandlerEntry& entry : table.sync)
      if (entry.name == m.name) entry = {m.name, &context, m.handler};
}

void pointModelsMethods(BridgeTable& table, ModelsBridgeContext& context) noexcept {
  for (const ui::bridge::BridgeHandlerEntry& method : modelsBridgeEntries(context))
    for (ui::bridge::BridgeHandlerEntry& entry : table.sync)
      if (entry.name == method.name) entry = method;
}

// Replaces the whole entry, its name view included, so the text behind the names must live as long
// as the table. Only the synchronous span is searched: an entry named after a deferred method is
// ignored. If two entries share a name, the later one wins.
void pointBridgeEntries(BridgeTable& table, std::span<const ui::bridge::BridgeHandlerEntry> entries) noexcept {
  for (const ui::bridge::BridgeHandlerEntry& e : entries)
    for (ui::bridge::BridgeHandlerEntry& entry : table.sync)
      if (entry.name == e.name) entry = e;
}

void pointWorkspaceMethods(BridgeTable& table, snapshot::WorkspaceMethodsContext& context) noexcept {
  // The local list only has to last for the call below, because its entries are copied into the
  // table.
  const auto entries = snapshot::workspaceBridgeEntries(context);
  pointBridgeEntries(table, entries);
}

void pointScheduledTaskMethods(BridgeTable& table, snapshot::ScheduledTaskMethodsContext& context) noexcept {
  const auto entries = snapshot::scheduledTaskBridgeEntries(context);
  pointBridgeEntries(table, entries);
}

// Call this after composing. The views take their addresses from the table, and the origin count
// is read at this moment, so a later compose with another front-end choice needs new settings.
ui::bridge::BridgeSettings bridgeSettingsFor(const BridgeTable& table) noexcept {
  ui::bridge::BridgeSettings s{};
  s.config.present = true;
  s.config.dispatcher = {table.sync.data(), table.sync.size(), table.deferred.data(), table.deferred.size()};
  s.config.policy.policyEnabled = true;
  s.config.policy.commandPolicies = {table.policies.data(), table.policies.size()};
  s.admission.builtinOrigins = {table.origins.data(), table.originCount};
  s.admission.builtinAdmission = 1;
  return s;
}

}  // namespace app::shell
