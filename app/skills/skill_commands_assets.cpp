// The commands on one installed asset: detail, export, retry and uninstall.
#include <sys/stat.h>

#include <new>
#include <string>

#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_archive.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_commands_internal.h"
#include "app/skills/skill_transactions.h"

namespace app::skills {

using namespace commands_internal;

namespace {

// A negative descriptor means nothing was opened, so a caller may pass one still at -1. The result
// of the close is dropped.
void closeFd(IoInterface io, int fd) {
  if (fd >= 0) (void)io.operations->close(io.context, fd);
}

// An asset's scope: personal, or its workspace with the coordinator's epoch for it.
std::expected<SkillScopeKey, Error> assetScope(SkillManagementState& state, const InstallId& id) {
  // A store that is not loaded answers like an unknown id: both give AssetNotFound.
  const SkillAssetRecord* a = state.stores.management.loaded ? findSkillAsset(state.stores.management, id) : nullptr;
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->isProject) return SkillScopeKey{};
  const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, a->workspaceId);
  if (w == nullptr) return std::unexpected(Error::UnknownWorkspace);
  // The epoch is a snapshot taken at this moment. A caller that lets other work run afterwards has
  // to check it again before relying on it.
  return SkillScopeKey{w->id, w->epoch, true};
}

// Steps shared by detail and export up to the asset's scope root.
std::expected<std::string, Error> readableAssetRoot(SkillManagementState& state, const InstallId& id) {
  // The scope is resolved before the pump runs, so the checks below compare against the epoch the
  // command started from.
  auto scope = assetScope(state, id);
  if (!scope) return std::unexpected(scope.error());
  if (shuttingDown(state)) return std::unexpected(Error::ExecutorShuttingDown);
  runPump(state);
  // Only workspace assets go through the callback. Zero means the workspace still matches, and any
  // other value is an Error passed on as it is. Without a callback the asset is refused rather
  // than read unchecked.
  if (scope->isWorkspace) {
    if (state.commands.checkAssetWorkspace == nullptr) return std::unexpected(Error::UnknownWorkspace);
    const std::uint16_t e =
        state.commands.checkAssetWorkspace(state.commands.context, scope->workspaceId, scope->workspaceEpoch);
    if (e != 0) return std::unexpected(static_cast<Error>(e));
  }
  // Health and closing are read after the pump, because the pump can change both.
  if (state.stores.managementHealth != SkillStoreHealth::ready || state.catalogs.closing) {
    return std::unexpected(Error::PersistenceFailed);
  }
  // Only the success of this second lookup matters: the asset or its workspace may have gone
  // during the pump. The newer key is dropped and the first one is used below.
  if (auto again = assetScope(state, id); !again) return std::unexpected(again.error());
  // The root of the workspace at the epoch the asset was first resolved with: a workspace the
  // pump moved on since then is another folder.
  return scopeRootPath(state, *scope);
}

// Holds the scope's skills directory and the asset's folder inside it. The struct has no
// destructor of its own, so each path that gets one must end in closeAsset.
struct OpenAsset {
  SkillRoot root;
  int folder = -1;
};

std::expected<OpenAsset, Error> openAssetFolder(SkillManagementState& state, const std::string& base,
                                                const SkillAssetRecord& a) {
  // The epoch is left at 0 because base was already resolved for the right workspace; here the
  // scope only tells a project asset from a personal one.
  const SkillScopeKey scope{a.isProject ? a.workspaceId : 0, 0, a.isProject};
  auto root = openSkillsDirectory(state.io, base, scope);
  if (!root) return std::unexpected(root.error());
  OpenAsset out{std::move(*root), -1};
  // The folder is opened relative to the root and without following a link, so a link standing
  // under the asset's name is refused. On failure the root is closed here and the caller has
  // nothing to release.
  if (ui::failed(state.io.operations->openDirectoryNoFollowAt(state.io.context, out.root.directory,
                                                              Text(a.targetEntry), &out.folder))) {
    closeSkillRoot(out.root);
    return std::unexpected(Error::TargetUnavailable);
  }
  return out;
}

void closeAsset(SkillManagementState& state, OpenAsset& a) {
  closeFd(state.io, a.folder);
  // Reset so that a second call cannot close a descriptor number the system has since given to
  // another file.
  a.folder = -1;
  closeSkillRoot(a.root);
}

// --- detail ---

SkillHandlerResult detailUnavailable(char* buffer, std::size_t capacity, std::string_view reason) {
  if (reason.empty()) return fail(Error::InvalidSkillDetailResult);
  JsonBufferWriter out(buffer, capacity);
  out.raw(R"({"available":false,"definition":null,"fileCount":0,"totalBytes":0,"reason":)");
  out.string(reason);
  out.raw("}");
  // One check after the last write covers the whole reply, so JSON cut short by a small buffer is
  // never returned.
  if (out.overflowed()) return fail(Error::NoSpaceLeft);
  return out.text();
}

// Turns an error into a normal reply instead of a failed call. An error without a reason word
// still gets an answer, with a general word.
SkillHandlerResult detailRefusal(char* buffer, std::size_t capacity, Error e) {
  const auto word = skillReasonWord(e);
  return detailUnavailable(buffer, capacity, word ? *word : "detail_unavailable");
}

SkillHandlerResult detail(SkillManagementState* state, const ui::bridge::BridgeCall& call, char* buffer,
                          std::size_t capacity) {
  auto text = parseInstallIdArgument(call.payload);
  if (!text) return fail(text.error());
  auto id = parseInstallIdText(*text);
  // An argument that is present but not a valid id counts as an unavailable asset, and is answered
  // before the state is looked at.
  if (!id) return detailUnavailable(buffer, capacity, "asset_unavailable");
  if (state == nullptr) return fail(Error::RuntimeUnavailable);
  auto base = readableAssetRoot(*state, *id);
  if (!base) return detailRefusal(buffer, capacity, base.error());
  // Looked up only now, because the pump inside readableAssetRoot can change the asset list and
  // leave an earlier pointer dangling.
  const SkillAssetRecord* a = findSkillAsset(state->stores.management, *id);
  if (a == nullptr) return detailRefusal(buffer, capacity, Error::AssetNotFound);
  // A recorded recovery means an operation is unfinished and the folder may not be under its usual
  // name: during an uninstall, for example, it sits under the backup name.
  if (a->recovery) return detailRefusal(buffer, capacity, Error::InvalidAsset);
  auto open = openAssetFolder(*state, *base, *a);
  if (!open) return detailRefusal(buffer, capacity, open.error());
  auto front = readSkillFrontMatter(state->io, open->folder);
  // Closed before the result is checked, so success and failure both release the descriptors.
  closeAsset(*state, *open);
  if (!front) return detailRefusal(buffer, capacity, front.error());
  JsonBufferWriter out(buffer, capacity);
  out.raw(R"({"available":true,"definition":)");
  out.string(front->text);
  out.raw(R"(,"fileCount":)");
  out.number(front->fileCount);
  out.raw(R"(,"totalBytes":)");
  out.number(front->totalBytes);
  out.raw(R"(,"reason":null})");
  if (out.overflowed()) return fail(Error::NoSpaceLeft);
  return out.text();
}

// --- export ---

SkillHandlerResult exportReply(char* buffer, std::size_t capacity, bool exported, std::optional<std::string_view> fileName,
                               std::optional<std::string_view> reason) {
  // A success needs a file name and no reason; a failure needs a reason. With exported false and
  // neither value given, the first comparison is false against false and passes, so the second
  // half is what rejects it.
  if (exported != (fileName.has_value() && !reason.has_value()) || (!exported && !reason)) {
    return fail(Error::InvalidSkillExportResult);
  }
  JsonBufferWriter out(buffer, capacity);
  out.raw(exported ? R"({"exported":true,"fileName":)" : R"({"exported":false,"fileName":)");
  if (fileName) out.string(*fileName); else out.null();
  out.raw(R"(,"reason":)");
  if (reason) out.string(*reason); else out.null();
  out.raw("}");
  if (out.overflowed()) return fail(Error::NoSpaceLeft);
  return out.text();
}

SkillHandlerResult exportRefusal(char* buffer, std::size_t capacity, Error e) {
  const auto word = skillReasonWord(e);
  return exportReply(buffer, capacity, false, std::nullopt, word ? *word : "export_failed");
}

SkillHandlerResult exportSkill(SkillManagementState* state, const ui::bridge::BridgeCall& call, char* buffer,
                               std::size_t capacity) {
  auto text = parseInstallIdArgument(call.payload);
  if (!text) return fail(text.error());
  auto id = parseInstallIdText(*text);
  if (!id) return exportReply(buffer, capacity, false, std::nullopt, "asset_unavailable");
  // Nothing about the asset is looked up before the dialog, since the state can change while it is
  // open. The result has two layers: an error, or an empty choice when the user cancels.
  auto chosen = showDialog(state, {"Export Skill package", true, false});
  if (!chosen) return std::unexpected(chosen.error());
  // A constant text, so this reply does not depend on the buffer's capacity.
  if (!*chosen) return std::string_view(R"({"exported":false,"fileName":null,"reason":"cancelled"})");
  if (state == nullptr) return fail(Error::RuntimeUnavailable);
  auto base = readableAssetRoot(*state, *id);
  if (!base) return exportRefusal(buffer, capacity, base.error());
  if (!isAbsoluteUtf8Path(**chosen)) return exportRefusal(buffer, capacity, Error::InvalidAsset);
  const SkillAssetRecord* a = findSkillAsset(state->stores.management, *id);
  if (a == nullptr) return exportRefusal(buffer, capacity, Error::AssetNotFound);
  // Stricter than detail: the asset must also be in state ready, so one managed outside the
  // application can be shown but not exported.
  if (a->state != SkillAssetState::ready || a->recovery) return exportRefusal(buffer, capacity, Error::InvalidAsset);
  // The name comes from the folder entry: "pdf" becomes "pdf.skill".
  const std::string fileName = a->targetEntry + ".skill";
  auto open = openAssetFolder(*state, *base, *a);
  if (!open) return exportRefusal(buffer, capacity, open.error());
  const IoInterface io = state->io;
  // The scan runs before the destination is touched, so a folder that fails it leaves no file
  // behind.
  auto scan = scanSkillDirectory(io, open->folder);
  if (!scan) {
    closeAsset(*state, *open);
    return exportRefusal(buffer, capacity, scan.error());
  }
  int destination = -1;
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(**chosen), &destination))) {
    closeAsset(*state, *open);
    return exportRefusal(buffer, capacity, Error::DestinationUnavailable);
  }
  int file = -1;
  // Exclusive creation keeps an existing file of that name from being overwritten. It also makes
  // the delete after a failed write correct, because the file can only be the one created here.
  const PlatformError created = io.operations->openAt(io.context, destination, Text(fileName),
                                                      ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive | kIoNoFollow,
                                                      &file);
  if (ui::failed(created)) {
    closeFd(io, destination);
    closeAsset(*state, *open);
    return exportRefusal(buffer, capacity,
                         created == PlatformError::AlreadyExists ? Error::TargetAlreadyExists
                                                                 : Error::DestinationUnavailable);
  }
  // A package is for sharing: readable by others like any document the user saves.
  (void)::fchmod(file, 0644);
  BufferedFileWriter writer(io, file);
  // The sync runs only after the package was written, and it is part of success: an error the
  // system reports only at that point still counts as a failed export.
  const bool written = writeSkillPackage(writer, io, open->folder, scan->files).has_value() &&
                       !ui::failed(io.operations->fsync(io.context, file));
  closeFd(io, file);
  // A partial package is removed while the destination is still open. Left in place, it would make
  // the next export to this folder fail with TargetAlreadyExists.
  if (!written) (void)io.operations->deleteAt(io.context, destination, Text(fileName));
  closeFd(io, destination);
  closeAsset(*state, *open);
  if (!written) return exportRefusal(buffer, capacity, Error::WriteFailed);
  return exportReply(buffer, capacity, true, fileName, std::nullopt);
}

// --- retry and uninstall ---

struct OperationEnd {
  std::expected<bool, Error> result;  // verification pending
  InstallId id{};
};

// Carries a recorded operation on from its phase. True means the asset still waits for its
// verdict, false means nothing is left to settle.
std::expected<bool, Error> retrySteps(SkillManagementState& state, const InstallId& id, const SkillScopeKey& scope,
                                      std::optional<std::uint64_t> now) {
  SkillCatalogCoordinator& c = state.catalogs;
  const SkillAssetRecord* a = findSkillAsset(state.stores.management, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  if (!a->recovery) return std::unexpected(Error::InvalidAsset);
  // Both parts must hold. A record in reconciliationPending whose state is ready is not waiting,
  // and goes through commitSkillAssetChange like any interrupted one.
  const bool waiting = a->state == SkillAssetState::pendingVerification &&
                       a->recovery->phase == SkillRecoveryPhase::reconciliationPending;
  // A waiting asset needs nothing but the catalog's verdict. One that is not waiting can still
  // have its folder step done without catalogs, so it is not refused here.
  if (waiting && !c.catalogAvailable) return std::unexpected(Error::CatalogUnavailable);
  auto base = scopeRootPath(state, scope);
  if (!base) return std::unexpected(base.error());
  if (!waiting) {
    auto root = openSkillsDirectory(state.io, *base, scope);
    if (!root) return std::unexpected(root.error());
    auto r = commitSkillAssetChange(state, *root, id, now);
    closeSkillRoot(*root);
    if (!r) return std::unexpected(r.error());
  }
  // The change can remove the record or clear its recovery, so the old pointer must not be used.
  // Either outcome means the operation is settled.
  a = findSkillAsset(state.stores.management, id);
  if (a == nullptr || !a->recovery) return false;
  if (a->state != SkillAssetState::pendingVerification) return std::unexpected(Error::RecoveryUnavailable);
  if (c.catalogAvailable) {
    // Registered before the refresh is requested and cleared if the request is refused. Left set,
    // it would make later retries and uninstalls answer TaskBusy. The asset's record still waits,
    // so another retry can ask again.
    c.pendingVerification = makePendingSkillVerification(scope, a->targetEntry, id, a->recovery->operation);
    if (Error e = requestSkillCatalogRefresh(state, scope); e != kOk) {
      c.pendingVerification = PendingSkillVerification{};
      return std::unexpected(e);
    }
  }
  return true;
}

// An asset still awaiting a verdict is settled first. A waiting uninstall is committed and a
// waiting install rolled back, and both end there with false. A waiting replace is rolled back and
// then uninstalled like a ready asset, which ends with true.
std::expected<bool, Error> uninstallSteps(SkillManagementState& state, const InstallId& id, const SkillScopeKey& scope,
                                          std::optional<std::uint64_t> now) {
  SkillCatalogCoordinator& c = state.catalogs;
  SkillManagementStore& store = state.stores.management;
  if (!c.catalogAvailable) return std::unexpected(Error::CatalogUnavailable);
  auto base = scopeRootPath(state, scope);
  if (!base) return std::unexpected(base.error());
  const SkillAssetRecord* a = findSkillAsset(store, id);
  if (a == nullptr) return std::unexpected(Error::AssetNotFound);
  // Copied, because the settling below can remove the record the name belongs to.
  const std::string target = a->targetEntry;
  const bool settle = a->state == SkillAssetState::pendingVerification && a->recovery.has_value();
  const SkillOperationKind recorded = settle ? a->recovery->operation : SkillOperationKind::uninstall;
  // Every block the steps need is taken before the folder is opened and the asset touched: a
  // refused one then fails the call with nothing open and nothing changed.
  const StagingEntryNames names = stagingEntryName(id);
  SkillAssetRecovery recovery;
  recovery.operation = SkillOperationKind::uninstall;
  recovery.phase = SkillRecoveryPhase::prepared;
  // The name follows from the install id: an id starting ab 02 03 gives ".skill-backup-ab0203...".
  // An entry left from an earlier attempt therefore has this same name, which the probe below
  // looks for.
  recovery.backupEntry = names.backup;
  auto root = openSkillsDirectory(state.io, *base, scope);
  if (!root) return std::unexpected(root.error());
  // A refusal closes the folder and leaves the store health as it is: only a failed write of
  // the store by the steps that change the asset's record marks it.
  auto finish = [&](std::expected<bool, Error> r) {
    closeSkillRoot(*root);
    return r;
  };
  // For errors of the steps that change the record. Not every such error alters the health: a
  // failed folder step leaves a ready store ready.
  auto writtenFailure = [&](Error e) {
    noteSkillStoreWriteError(state, e);
    return finish(std::unexpected(e));
  };
  if (!store.loaded) return finish(std::unexpected(Error::PersistenceFailed));
  // The settling is already done here, so a refused refresh only drops the pending verification
  // and the command still succeeds.
  auto refreshed = [&]() -> std::expected<bool, Error> {
    closeSkillRoot(*root);
    if (requestSkillCatalogRefresh(state, scope) != kOk) c.pendingVerification = PendingSkillVerification{};
    return false;
  };
  if (settle) {
    std::expected<void, Error> r;
    if (recorded == SkillOperationKind::uninstall) {
      // Without a usable time the commit is not started. Record and backup stay as they were, and
      // a later call with a time can finish.
      if (!now || *now == 0) return finish(std::unexpected(Error::PersistenceFailed));
      r = commitSkillAssetTransaction(store, *root, id, std::nullopt, *now);
    } else {
      r = rollbackSkillAssetTransaction(store, *root, id);
    }
    if (!r) {
      // A failed folder step gets one more attempt by its recorded phase; the refusal stands.
      if (r.error() == Error::FileTransactionFailed) (void)commitSkillAssetChange(state, *root, id, now);
      // The first error is returned even when the second attempt completed the work.
      return writtenFailure(r.error());
    }
    // Rolling back a replace can bring the old folder back, and that folder is still to be
    // uninstalled.
    if (recorded != SkillOperationKind::replace) return refreshed();
  }
  a = findSkillAsset(store, id);
  // Reached when rolling back a replace also removed the asset, as removeAssetOnRollback asks for.
  if (a == nullptr) return finish(std::unexpected(Error::AssetNotFound));
  if (a->state != SkillAssetState::ready || a->recovery) return finish(std::unexpected(Error::InvalidAsset));
  // The root was opened for this scope, so the record must belong to the same one; otherwise an
  // entry of the same name elsewhere would be moved.
  if (a->isProject != scope.isWorkspace || (a->isProject && a->workspaceId != scope.workspaceId)) {
    return finish(std::unexpected(Error::InvalidAsset));
  }
  auto probe = probeSkillTargetEntry(*root, target);
  if (!probe || !probe->exists) return finish(std::unexpected(Error::TargetUnavailable));
  // A probe that fails counts like a taken name. Both probes come before the first write, so these
  // refusals leave a ready asset's record untouched.
  auto backup = probeSkillTargetEntry(*root, names.backup);
  if (!backup || backup->exists) return finish(std::unexpected(Error::FileTransactionFailed));
  if (auto begun = beginSkillAssetRecovery(store, id, recovery); !begun) return writtenFailure(begun.error());
  // The prepared recovery reaches the store file before the folder moves. An interruption after
  // the rename then leaves a record that tells a retry where the folder went.
  if (auto persisted = persistSkillManagementStore(store); !persisted) return writtenFailure(persisted.error());
  // The rename refuses to replace, which covers a backup entry that appeared after the probe.
  if (ui::failed(state.io.operations->renameNoReplaceAt(state.io.context, root->directory, Text(target),
                                                        Text(names.backup)))) {
    (void)commitSkillAssetChange(state, *root, id, now);
    // The caller gets the failed rename as the error, whatever the attempt to undo the record
    // returned.
    return finish(std::unexpected(Error::FileTransactionFailed));
  }
  if (auto adv = advanceSkillAssetPhase(store, id, SkillRecoveryPhase::backupRenamed); !adv) {
    return writtenFailure(adv.error());
  }
  // The folder has already moved, so any failure of this write is reported as an unknown outcome:
  // the file may hold either phase.
  if (!persistSkillManagementStore(store)) return writtenFailure(Error::PersistenceOutcomeUnknown);
  if (auto marked = markSkillReconciliationPending(store, id); !marked) return writtenFailure(marked.error());
  c.pendingVerification = makePendingSkillVerification(scope, target, id, SkillOperationKind::uninstall);
  closeSkillRoot(*root);
  // A refused refresh does not fail the uninstall, because the folder is moved and the record
  // waits. Clearing the slot lets a later retry ask for the verdict.
  if (requestSkillCatalogRefresh(state, scope) != kOk) c.pendingVerification = PendingSkillVerification{};
  return true;
}

// Shared body of retry (code 1) and uninstall (code 0). It resolves the target, runs the chosen
// steps, then turns their result into a reply, a revision change and a wake.
SkillHandlerResult runSkillAssetOperation(SkillManagementState* state, const ui::bridge::BridgeCall& call,
                                          char* buffer, std::size_t capacity, std::uint8_t code) {
  auto text = parseInstallIdArgument(call.payload);
  if (!text) return fail(text.error());
  auto id = parseInstallIdText(*text);
  if (!id) return operationReplyWord(buffer, capacity, "asset_unavailable");
  if (state == nullptr) return fail(Error::RuntimeUnavailable);
  // Steps 5 and 6 answer straight away.
  auto scope = assetScope(*state, *id);
  if (!scope) return refuseOperation(buffer, capacity, scope.error());
  runPump(*state);
  if (Error e = resolveTarget(*state, *scope); e != kOk) return refuseOperation(buffer, capacity, e);
  const std::optional<std::uint64_t> now = wallClock(*state);
  // Taken after the pump, so a later difference comes from the steps of this command alone.
  const SkillStoreHealth before = state->stores.managementHealth;
  SkillManagementStore& store = state->stores.management;
  auto steps = [&]() -> std::expected<bool, Error> {
    // Resolved again because the pump or the target check may have changed the asset or its
    // workspace.
    auto again = assetScope(*state, *id);
    if (!again) return std::unexpected(again.error());
    SkillCatalogCoordinator& c = state->catalogs;
    if (c.closing || state->skillStateClosing) return std::unexpected(Error::ExecutorShuttingDown);
    if (!store.loaded || state->stores.managementHealth != SkillStoreHealth::ready) {
      return std::unexpected(Error::PersistenceFailed);
    }
    // The coordinator has a single slot for a pending verification, shared by all scopes, so one
    // waiting asset holds up the others.
    if (c.pendingVerification.present) return std::unexpected(Error::TaskBusy);
    if (again->isWorkspace) {
      const SkillCatalogWorkspace* w = findSkillCatalogWorkspace(*state, again->workspaceId);
      if (w == nullptr) return std::unexpected(Error::UnknownWorkspace);
      if (w->epoch != again->workspaceEpoch) return std::unexpected(Error::WorkspaceEpochMismatch);
      if (w->catalogReady != 1) return std::unexpected(Error::CatalogUnavailable);
      // A refresh that is due counts like one already running. Only the asset's own scope is
      // checked: a personal refresh does not hold up a workspace asset.
      if (skillCatalogJobRunning(w->scope) || w->scope.refreshDue) return std::unexpected(Error::CatalogLoading);
    } else if (skillCatalogJobRunning(c.personal) || c.personal.refreshDue) {
      return std::unexpected(Error::CatalogLoading);
    }
    return code == 1 ? retrySteps(*state, *id, *again, now) : uninstallSteps(*state, *id, *again, now);
  };
  auto result = steps();
  if (result) {
    // The flag is cleared on each path that has reported a change, so it cannot make a later
    // refusal advance the revision.
    store.dirty = false;
    advanceWorkbenchRevision(*state);
    scheduleWake(*state);
    return acceptOperation(buffer, capacity, *id, *result);
  }
  // The store health is marked where a write failed (commitSkillAssetChange, the uninstall's
  // record steps); a refusal, such as a store not ready or no time for a commit, leaves it.
  const Error e = result.error();
  // A refused command can still have changed something. If a backup delete fails once and the
  // second attempt removes the record, the health stays ready and only the dirty flag tells that
  // the revision must advance.
  if (store.dirty || state->stores.managementHealth != before) {
    store.dirty = false;
    advanceWorkbenchRevision(*state);
  }
  const auto word = skillReasonWord(e);
  // An error without a reason word fails the call itself, and no wake is scheduled.
  // CatalogUnavailable ends this way.
  if (!word) return fail(e);
  // These refusals concern local files or the store, where what the page shows may be out of date.
  // Refusals such as TaskBusy or CatalogLoading schedule no wake.
  if (e == Error::TargetUnavailable || e == Error::CandidateUnavailable || e == Error::FileTransactionFailed ||
      e == Error::PersistenceFailed || e == Error::PersistenceOutcomeUnknown) {
    scheduleWake(*state);
  }
  return operationReplyWord(buffer, capacity, *word);
}

// Common frame of the four handlers. Running out of memory becomes an ordinary error result; other
// exceptions are not caught here.
template <typename Fn>
SkillHandlerResult guardedCommand(void* context, Fn&& fn) {
  auto* state = static_cast<SkillManagementState*>(context);
  // Declared outside the try block, so it lasts for the whole command, including the time the
  // export dialog is open.
  BusyScope busy(state);
  try {
    return fn(state);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

// The context must point to the SkillManagementState or be null; null is passed on, and the
// command decides when to refuse it.
SkillHandlerResult handleSkillDetail(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                     std::size_t capacity) {
  return guardedCommand(context, [&](SkillManagementState* s) { return detail(s, call, buffer, capacity); });
}

SkillHandlerResult handleExportSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                     std::size_t capacity) {
  return guardedCommand(context, [&](SkillManagementState* s) { return exportSkill(s, call, buffer, capacity); });
}

SkillHandlerResult handleRetrySkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                    std::size_t capacity) {
  return guardedCommand(context,
                        [&](SkillManagementState* s) { return runSkillAssetOperation(s, call, buffer, capacity, 1); });
}

SkillHandlerResult handleUninstallSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                        std::size_t capacity) {
  return guardedCommand(context,
                        [&](SkillManagementState* s) { return runSkillAssetOperation(s, call, buffer, capacity, 0); });
}

}  // namespace app::skills
