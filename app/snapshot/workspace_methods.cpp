/*
 * Serves four bridge calls with which the page picks a workspace folder and chooses, resets or
 * retries the automatic root. A call passes the bridge, in-flight and admission checks, may show a
 * folder dialog, checks again what can have changed meanwhile, and then edits the Workbench,
 * raises its revision and schedules a UI wake. A workspace row is edited in memory first, then
 * persisted, and rolled back when the save refuses it. The automatic root goes the other way: the
 * store is written first, and the state in memory follows on success.
 */
#include "app/snapshot/workspace_methods.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "app/base/in_flight.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/stores/workspace_registry.h"
#include "app/skills/skill_enablement.h"
#include "app/skills/skill_management_store.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/session_rebind.h"
#include "platform/json/document.h"
#include "ui/runtime/open_dialog_paths.h"

namespace app::snapshot {
namespace {

// The counters for ids, epochs and order stop at this value and report exhaustion, so the
// increments below do not wrap to 0.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kGenerationPayloadLimit = 4096;

// The reply has length 0, so nothing in the buffer counts as an answer.
BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }

// The standard checks of a method, after the in-flight counter was raised.
std::uint16_t admit(const WorkspaceMethodsContext& c, const BridgeMethodRequest& request) noexcept {
  // Returns 0 for an admitted request. A window id of 0 is refused before the comparison, so an
  // unset id cannot match a connection whose window is unset as well.
  const SnapshotBridgeContext& b = *c.bridge;
  if (!b.connection.open) return errorNumber(Error::NoConnection);
  if (b.connection.generation == 0) return errorNumber(Error::StaleConnection);
  if (request.windowId == 0 || request.windowId != b.connection.window) return errorNumber(Error::EventWindowMismatch);
  return 0;
}

// Collects a reply in the caller's buffer. After one piece that does not fit, ok stays false and
// later pieces are dropped, so done() reports NoSpaceLeft rather than a text with a gap.
struct Reply {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool ok = true;
  void put(std::string_view text) noexcept {
    // length does not exceed capacity, so the subtraction cannot wrap; length plus the text size
    // might.
    if (!ok || capacity - length < text.size()) {
      ok = false;
      return;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += text.size();
  }
  [[nodiscard]] BridgeMethodReply done() const noexcept {
    return ok ? BridgeMethodReply{length, 0} : fail(Error::NoSpaceLeft);
  }
};

BridgeMethodReply outcomeReply(char* buffer, std::size_t capacity, std::string_view word) noexcept {
  auto written = replyOutcome(buffer, capacity, word);
  if (!written) return fail(written.error());
  return {*written, 0};
}

// A failed dialog's error goes back as it is: the platform's and the application's tables agree
// on names, not always on numbers, so it is matched by name. A platform error the application's
// table does not name means the dialog could not be served.
Error dialogError(ui::PlatformError e) noexcept {
  const std::string_view name = ui::platformErrorName(e);
// Expands to one name comparison for each entry of APP_ERRORS; the number is left unused on
// purpose, as names are what the two tables share.
#define WORKSPACE_DIALOG_ERROR(errorName_, number) \
  if (name == #errorName_) return Error::errorName_;
  APP_ERRORS(WORKSPACE_DIALOG_ERROR)
#undef WORKSPACE_DIALOG_ERROR
  return Error::RuntimeUnavailable;
}

// The first chosen path of a dialog answer (ui/runtime/open_dialog_paths.h), its count, or the error.
struct DialogChoice {
  // A count of 0 means that the user cancelled. path is a view into the area given to
  // showFolderDialog, so it is valid as long as that area is not written again.
  std::size_t count = 0;
  std::string_view path;
};
std::expected<DialogChoice, Error> showFolderDialog(const WorkspaceMethodsContext& c, std::string_view title,
                                                    std::string_view initialFolder, char* area) noexcept {
  // `area` must hold kWorkspaceDialogArea bytes: that size is passed on as its capacity, not the
  // caller's own.
  if (c.dialog.show == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  ui::OpenDialogOptions options{};
  options.title = ui::Text(title);
  options.defaultPath = ui::Text(initialFolder);
  options.filters = nullptr;
  options.filterCount = 0;
  options.allowDirectories = true;
  options.allowMultiple = false;
  std::size_t count = 0;
  std::size_t bytes = 0;
  const ui::PlatformError e = c.dialog.show(c.dialog.context, &options, area, kWorkspaceDialogArea, &count, &bytes);
  if (ui::failed(e)) return std::unexpected(dialogError(e));
  DialogChoice choice;
  choice.count = count;
  // Cancelling is an answer, not an error, and each caller has its own reply for it.
  if (count == 0) return choice;
  // The byte count is checked before the span is built from it, so the reader cannot run past the
  // area.
  if (count > 1 || bytes > kWorkspaceDialogArea) return std::unexpected(Error::InvalidWorkspace);
  ui::OpenDialogPathReader reader{std::span<char>(area, bytes)};
  const std::optional<std::string_view> first = reader.next();
  if (!first || first->empty() || first->size() > kChosenPathLimit) return std::unexpected(Error::InvalidWorkspace);
  choice.path = *first;
  return choice;
}

void runPump(Workbench& wb) noexcept {
  if (wb.applicationPump.fn != nullptr) wb.applicationPump.fn(wb.applicationPump.context, wb);
}

// True when the content of either skill store is in doubt. writeFailed does not count here,
// although it does in canEvictWorkspace.
bool damagedSkillStore(const Workbench& wb) noexcept {
  if (wb.stores == nullptr) return false;
  const skills::SkillStores& s = wb.stores->skills.stores;
  for (const skills::SkillStoreHealth h : {s.managementHealth, s.enablementHealth}) {
    if (h == skills::SkillStoreHealth::readFailed || h == skills::SkillStoreHealth::corrupt ||
        h == skills::SkillStoreHealth::outcomeUnknown)
      return true;
  }
  return false;
}

// The canonical form of `path` copied into a NUL-terminated block of the state's allocator.
struct CanonicalPath {
  // Copying is deleted because the destructor frees the block; a copy would free it twice. The
  // block has size + 1 bytes, so data, size and allocator have to be set together.
  char* data = nullptr;
  std::size_t size = 0;
  const StateAllocator* allocator = nullptr;
  CanonicalPath() = default;
  CanonicalPath(const CanonicalPath&) = delete;
  CanonicalPath& operator=(const CanonicalPath&) = delete;
  ~CanonicalPath() {
    if (data != nullptr) allocator->free(data, size + 1, 1);
  }
  [[nodiscard]] std::string_view view() const noexcept { return {data, size}; }
};

std::expected<void, Error> resolveCanonical(const WorkspaceMethodsContext& c, const Workbench& wb,
                                            std::string_view path, CanonicalPath& out) noexcept {
  if (!isAbsolutePath(path) || c.realPath.resolve == nullptr) return std::unexpected(Error::InvalidWorkspace);
  // Shared by all calls on a thread. registerChosenFolder resolves the folder and then the trust
  // folder, so the first result must be copied out before the second call overwrites it.
  static thread_local char area[kRealPathCapacity];
  std::size_t length = 0;
  if (c.realPath.resolve(c.realPath.context, path, area, sizeof area, &length) != 0 || length == 0 ||
      length > sizeof area) {
    return std::unexpected(Error::InvalidWorkspace);
  }
  // Set before the block is taken, so the destructor of `out` can free it on a later error. `out`
  // must come in empty, or its earlier block would be lost.
  out.allocator = wb.allocator;
  out.data = static_cast<char*>(wb.allocator->allocate(length + 1, 1));
  if (out.data == nullptr) return std::unexpected(Error::InvalidWorkspace);
  std::memcpy(out.data, area, length);
  out.data[length] = '\0';
  out.size = length;
  // Checked after size is set: on this error the destructor still has to free length + 1 bytes.
  if (length > wb.limits.pathBytes) return std::unexpected(Error::ProjectionCapacity);
  return {};
}

// stat follows symbolic links and needs the terminator that CanonicalPath adds. A path that cannot
// be read counts as no directory.
bool isDirectory(const CanonicalPath& path) noexcept {
  struct stat st {};
  return ::stat(path.data, &st) == 0 && S_ISDIR(st.st_mode);
}

// "/srv/Proj" gives "Proj". The root folder "/" would give an empty name and is therefore returned
// whole.
std::string_view lastComponent(std::string_view root) noexcept {
  const std::size_t slash = root.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? root : root.substr(slash + 1);
  return name.empty() ? root : name;
}

// Gives the bytes back to the budget and empties the text, so freeing it twice does nothing.
void freeText(Workbench& wb, ByteText& t) noexcept {
  if (t.data != nullptr && t.size != 0) freeBudgeted(wb, const_cast<char*>(t.data), t.size);
  t = ByteText{};
}

// What an edit of a row keeps so that it can be undone.
struct WorkspaceRowUndo {
  std::uint64_t index = 0;
  std::uint64_t savedRecentOrder = 0;
  std::uint64_t savedNextId = 0;
  ByteText replacedTrustRoot;
  std::uint8_t replacedHasTrustRoot = 0;
  bool wholeRow = false;
  WorkspaceRow savedRow;  // the evicted (or free) row for a new one
  std::uint64_t epoch = 0;
  std::uint64_t recentOrder = 0;
  std::uint8_t availability = 0;
  std::uint8_t removalState = 0;
  std::uint8_t visible = 0;
  bool armed = false;
};

void rollbackWorkspaceRow(Workbench& wb, WorkspaceRowUndo& undo) noexcept {
  // Nothing is undone before an edit has armed it, nor a second time after a rollback.
  if (!undo.armed) return;
  WorkspaceRow& row = wb.workspaces[undo.index];
  if (undo.wholeRow) {
    // The new row's texts must go before the saved row is copied over them, or their pointers
    // would be lost.
    releaseWorkspaceRowTexts(wb, row);
    row = undo.savedRow;
    // The id was not kept by any row, so the counter may hand it out again.
    wb.nextWorkspaceId = undo.savedNextId;
  } else {
    // Frees the trust root that the edit put in; the replaced one, still allocated, goes back
    // below.
    if (row.hasSecondRoot != 0) freeText(wb, row.secondRoot);
    row.secondRoot = undo.replacedTrustRoot;
    row.hasSecondRoot = undo.replacedHasTrustRoot;
    row.epoch = undo.epoch;
    row.recentOrder = undo.recentOrder;
    row.availability = undo.availability;
    row.removalState = undo.removalState;
    row.visible = undo.visible;
  }
  wb.nextWorkspaceRecentOrder = undo.savedRecentOrder;
  undo.armed = false;
}

// An evicted workspace takes its skill data along: its entry of the skill-enablement document
// and the records of its project-scope skill assets. Each loaded document is written at once,
// whether or not the evicted workspace had anything in it. The stores report their own failures
// through their health.
void forgetEvictedWorkspaceSkills(Workbench& wb, std::uint64_t workspaceId) noexcept {
  if (wb.stores == nullptr) return;
  skills::SkillManagementState& state = wb.stores->skills;

  skills::SkillStores& s = state.stores;
  const auto ofWorkspace = [&](const skills::WorkspaceSkillOverrides& w) { return w.workspaceId == workspaceId; };
  // An enablement document without any workspace entry is left alone and not written.
  if (s.enablementHealth != skills::SkillStoreHealth::unavailable && !s.enablement.workspaces.empty()) {
    // The edit is made on a copy and handed to the save, so a failed save is not mixed up with the
    // document in memory; the failure is then applied to the state.
    if (auto copy = skills::editSkillEnablement(s.enablement)) {
      std::erase_if(copy->workspaces, ofWorkspace);
      if (auto saved = skills::saveSkillEnablement(state, std::move(*copy)); !saved)
        skills::applySkillEnablementSaveFailure(state, saved.error());
    }
  }
  skills::SkillManagementStore& management = s.management;
  // Records that were not loaded, or whose store is in another health than ready, are not
  // rewritten, since that would replace the file with an incomplete list.
  if (s.managementHealth != skills::SkillStoreHealth::ready || !management.loaded) return;
  // A personal asset stays even if its workspaceId equals the evicted one.
  std::erase_if(management.assets, [&](const skills::SkillAssetRecord& a) {
    return a.isProject && a.workspaceId == workspaceId;
  });
  management.dirty = true;
  // The function is noexcept, so a throwing allocation would end the program; this way it becomes
  // a failed write.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[skills::kSkillStoreDocumentBytes]);
  if (buffer == nullptr) {
    s.managementHealth = skills::SkillStoreHealth::writeFailed;
    return;
  }
  const auto text = skills::writeSkillManagementDocument(buffer.get(), skills::kSkillStoreDocumentBytes, management.assets);
  if (!text) {
    s.managementHealth = skills::SkillStoreHealth::writeFailed;
    return;
  }
  if (auto written = skills::writeSkillManagementFile(state.io, management.directory, *text); !written) {
    // An unknown outcome is kept apart from a failed write, because the file may hold either the
    // old or the new text.
    s.managementHealth = written.error() == Error::PersistenceOutcomeUnknown ? skills::SkillStoreHealth::outcomeUnknown
                                                                             : skills::SkillStoreHealth::writeFailed;
  }
}

bool persistKeepsChange(Error e) noexcept {
  // After these errors the caller keeps the edited row in memory although the save did not go
  // through; any other error rolls it back.
  return e == Error::TaskBusy || e == Error::TaskPersistenceFailed || e == Error::TaskPersistenceOutcomeUnknown ||
         e == Error::TaskPersistenceUnavailable;
}

// The chosen folder as a manual workspace; its id.
std::expected<std::uint64_t, Error> registerChosenFolder(WorkspaceMethodsContext& c, Workbench& wb,
                                                         std::string_view chosen,
                                                         std::optional<std::string_view> trustFolder) noexcept {
  // On success the row is stored, or kept in memory under persistKeepsChange, and its id is
  // returned. The steps that can fail come before the point where replaced data is released.
  if (wb.shuttingDown != 0) return std::unexpected(Error::ExecutorShuttingDown);
  // The pump gets the whole workbench and may change it, so it runs before a counter is read or a
  // row pointer taken.
  runPump(wb);
  // Both 0 and the largest value count as exhausted; a usable number always leaves room for the
  // increment.
  if (wb.nextWorkspaceRecentOrder == 0 || wb.nextWorkspaceRecentOrder == kMaxU64)
    return std::unexpected(Error::WorkspaceOrderExhausted);
  const std::uint64_t savedRecentOrder = wb.nextWorkspaceRecentOrder;
  // Taken now and written into the row later. A rollback puts the saved number back.
  const std::uint64_t recentOrder = wb.nextWorkspaceRecentOrder++;

  if (!isAbsolutePath(chosen)) return std::unexpected(Error::InvalidWorkspace);
  CanonicalPath root;
  if (auto r = resolveCanonical(c, wb, chosen, root); !r) return std::unexpected(r.error());
  // A folder's name may be any bytes; the row's root and name are texts of the snapshot, which
  // the page reads as UTF-8, and of the history, which keeps no root that is not UTF-8.
  if (!isValidUtf8(root.view())) return std::unexpected(Error::InvalidWorkspace);
  // Tested on the canonical path, so a link that leads into the automatic root is found too.
  if (!isDirectory(root) || isInsideAutomaticRoot(wb, root.view())) return std::unexpected(Error::InvalidWorkspace);
  CanonicalPath trust;
  if (trustFolder) {
    if (!isAbsolutePath(*trustFolder)) return std::unexpected(Error::InvalidWorkspace);
    if (auto r = resolveCanonical(c, wb, *trustFolder, trust); !r) return std::unexpected(r.error());
    if (!isDirectory(trust)) return std::unexpected(Error::InvalidWorkspace);
    // The trust folder must be the chosen folder or contain it: /srv covers /srv/a, but /srv/a
    // does not cover /srv/ab.
    if (!isSameOrInsideFolder(trust.view(), root.view())) return std::unexpected(Error::WorkspaceNotTrusted);
  }

  WorkspaceRowUndo undo;
  undo.savedRecentOrder = savedRecentOrder;
  bool shownAgain = false;
  ByteText oldTrustRoot;
  std::uint8_t oldHasTrustRoot = 0;
  // Looked up by canonical root, so choosing a folder again, even through a link, finds its row
  // and makes no second one.
  WorkspaceRow* row = findWorkspaceByRoot(wb, root.view());
  if (row != nullptr) {
    if (row->automatic != 0) return std::unexpected(Error::InvalidWorkspace);
    // A removal still waiting for the workspace's tasks refuses the choice; one that completed
    // only hid the row, which the choice shows again.
    if ((row->availability & 3) == 1 || row->removalState == 1) return std::unexpected(Error::WorkspaceRemovalInProgress);
    // The epoch is raised for a hidden row alone, so a visible one may be chosen again at the
    // largest epoch.
    if (row->visible == 0 && row->epoch == kMaxU64) return std::unexpected(Error::WorkspaceEpochExhausted);
    ByteText newTrust;
    if (trustFolder) {
      // Copied before the row is touched: a refused copy can return here without anything to undo.
      auto copy = dupeBudgetedString(wb, trust.view(), wb.limits.pathBytes);
      if (!copy) return std::unexpected(copy.error());
      newTrust = ByteText{copy->pointer, copy->length};
    }
    undo.index = static_cast<std::uint64_t>(row - wb.workspaces);
    undo.epoch = row->epoch;
    undo.recentOrder = row->recentOrder;
    undo.availability = row->availability;
    undo.removalState = row->removalState;
    undo.visible = row->visible;
    undo.replacedTrustRoot = row->secondRoot;
    undo.replacedHasTrustRoot = row->hasSecondRoot;
    undo.armed = true;
    // Kept aside for the end of the function; freeing it now would leave a rollback with a
    // dangling text.
    oldTrustRoot = row->secondRoot;
    oldHasTrustRoot = row->hasSecondRoot;
    // A choice without a trust folder also clears the one that an earlier choice left.
    row->secondRoot = newTrust;
    row->hasSecondRoot = trustFolder ? 1 : 0;
    row->availability = 0;
    row->removalState = 0;
    // Must come before visible is set. A hidden row with epoch 2 returns with epoch 3, which tells
    // it from its earlier life; a visible row keeps its epoch.
    if (row->visible == 0) ++row->epoch;
    row->visible = 1;
    row->recentOrder = recentOrder;
    shownAgain = true;
  } else {
    // kWorkspaceRows is one past the last index and stands for "no slot found".
    std::uint64_t index = kWorkspaceRows;
    bool evict = false;
    // A hidden manual row that may be evicted is reused first, even while empty slots are left.
    // The first one by index is taken, not the least recent.
    for (std::uint64_t i = 0; i < kWorkspaceRows; ++i) {
      const WorkspaceRow& r = wb.workspaces[i];
      if (r.present != 0 && r.automatic == 0 && r.visible == 0 && canEvictWorkspace(wb, r.id)) {
        index = i;
        evict = true;
        break;
      }
    }
    if (!evict) {
      // Hidden manual rows count towards the limit as well; automatic ones do not.
      std::uint64_t manual = 0;
      for (const WorkspaceRow& r : wb.workspaces)
        if (r.present != 0 && r.automatic == 0) ++manual;
      if (manual < wb.manualWorkspaceLimit) {
        for (std::uint64_t i = 0; i < kWorkspaceRows; ++i) {
          if (wb.workspaces[i].present == 0) {
            index = i;
            break;
          }
        }
      }
    }
    if (index == kWorkspaceRows) return std::unexpected(Error::WorkspaceCapacity);
    // No new id is given out while a skill store is in doubt. A row that already exists could
    // still be chosen above, since it keeps its id.
    if (damagedSkillStore(wb)) return std::unexpected(Error::WorkspaceIdentityUntrusted);
    if (wb.nextWorkspaceId == 0 || wb.nextWorkspaceId == kMaxU64)
      return std::unexpected(Error::WorkspaceIdentityExhausted);
    const std::string_view secret = primarySecret(wb);
    // The texts are all copied before the slot is touched. Each failure frees the copies made so
    // far, so the budget and the old row are left as they were.
    auto rootCopy = dupeBudgetedString(wb, root.view(), wb.limits.pathBytes);
    if (!rootCopy) return std::unexpected(rootCopy.error());
    // The row keeps the raw root for its work and this masked copy for display; the name is masked
    // as well, and either replacement sets the redacted flag.
    auto shown = copyRedactedText(wb, root.view(), wb.limits.pathBytes, secret);
    if (!shown) {
      freeBudgeted(wb, rootCopy->pointer, rootCopy->length);
      return std::unexpected(shown.error());
    }
    auto name = copyRedactedText(wb, lastComponent(root.view()), wb.limits.pathBytes, secret);
    if (!name) {
      freeBudgeted(wb, shown->pointer, shown->length);
      freeBudgeted(wb, rootCopy->pointer, rootCopy->length);
      return std::unexpected(name.error());
    }
    ByteText newTrust;
    if (trustFolder) {
      auto copy = dupeBudgetedString(wb, trust.view(), wb.limits.pathBytes);
      if (!copy) {
        freeBudgeted(wb, name->pointer, name->length);
        freeBudgeted(wb, shown->pointer, shown->length);
        freeBudgeted(wb, rootCopy->pointer, rootCopy->length);
        return std::unexpected(copy.error());
      }
      newTrust = ByteText{copy->pointer, copy->length};
    }
    row = &wb.workspaces[index];
    undo.index = index;
    undo.wholeRow = true;
    // A plain copy: the texts of the old row are now owned by the undo, and the slot may be
    // overwritten without freeing them.
    undo.savedRow = *row;
    undo.savedNextId = wb.nextWorkspaceId;
    undo.armed = true;
    *row = WorkspaceRow{};
    // With nextWorkspaceId at 5 the row gets 5 and the counter moves to 6; a rollback sets it to 5
    // again.
    row->id = wb.nextWorkspaceId++;
    row->epoch = 1;
    row->canonicalRoot = ByteText{rootCopy->pointer, rootCopy->length};
    row->displayRoot = ByteText{shown->pointer, shown->length};
    row->displayName = ByteText{name->pointer, name->length};
    row->secondRoot = newTrust;
    row->hasSecondRoot = trustFolder ? 1 : 0;
    row->recentOrder = recentOrder;
    row->automatic = 0;
    row->redacted = shown->redacted != 0 || name->redacted != 0 ? 1 : 0;
    row->availability = 0;
    row->removalFailed = 0;
    row->visible = 1;
    row->present = 1;
  }

  // Copied before the save, so that after it no allocation of this function can fail and leave a
  // stored row half set up.
  auto slotRoot = copyWorkspaceRoot(*wb.allocator, row->canonicalRoot.view());
  if (!slotRoot) {
    rollbackWorkspaceRow(wb, undo);
    return std::unexpected(Error::OutOfMemory);
  }
  // Without a history in use, both values 0, the save is skipped and the edit stands in memory.
  if (wb.historyHealth != 0 || wb.historyFile.available != 0) {
    if (auto saved = persistWorkbench(wb); !saved && !persistKeepsChange(saved.error())) {
      rollbackWorkspaceRow(wb, undo);
      // This copy has not been handed over yet, so it is freed here, terminator included.
      wb.allocator->free(const_cast<char*>(slotRoot->data), slotRoot->size + 1, 1);
      return std::unexpected(saved.error());
    }
  }
  // The edit stands: what it replaced goes.
  if (undo.wholeRow && undo.savedRow.present != 0) {
    // A slot that was free has no old texts, hence the test of present. The evicted id is used for
    // the slot entry and the skill data, so it is read before the release.
    WorkspaceRow evicted = undo.savedRow;
    const std::uint64_t evictedId = evicted.id;
    (void)removeWorkspaceEntry(wb, evictedId, stateBudgetCallbacks(wb));
    releaseWorkspaceRowTexts(wb, evicted);
    forgetEvictedWorkspaceSkills(wb, evictedId);
  }
  // From here on no rollback can follow, so the replaced trust root may go. A new row has none to
  // free.
  if (shownAgain && oldHasTrustRoot != 0) freeText(wb, oldTrustRoot);
  // Passes the root copy on together with its allocator; this function does not free it
  // afterwards.
  touchWorkspace(wb, WorkspaceTouch{row->id, row->epoch, *slotRoot, wb.allocator, 1, 0}, stateBudgetCallbacks(wb));
  // Rows made before the secret was known are masked now.
  if (const std::string_view secret = primarySecret(wb); !secret.empty()) {
    for (WorkspaceRow& r : wb.workspaces) {
      if (r.present != 0) (void)maskWorkspaceRowShrinking(r, secret);
    }
  }
  if (c.skillScope.resume != nullptr) c.skillScope.resume(c.skillScope.context, row->id, row->epoch);
  // The workspace's catalog starts loading now when one is due.
  if (c.tasks != nullptr) (void)taskSlotWorkspaceOk(*c.tasks, row->id, row->epoch);
  // Raised after the last change to the rows, so that the new revision stands for the finished
  // edit.
  raiseWorkbenchRevision(wb);
  return row->id;
}

// --- The automatic root ---

AutomaticRootState* rootState(Workbench& wb) noexcept { return wb.stores == nullptr ? nullptr : &wb.stores->automaticRoot; }

// Skips 0 when it wraps, because readExpectedGeneration refuses 0 and such a state could no longer
// be addressed by the page.
std::uint64_t nextGeneration(std::uint64_t g) noexcept { return g == kMaxU64 ? 1 : g + 1; }

// The root the snapshot shows: the folder in use while ready, the configured one otherwise.
std::string_view shownAutomaticRoot(const AutomaticRootState& s) noexcept {
  // Makes the same choice as writeAutomaticWorkspaceRootSnapshot, so the two must change together;
  // here the path is where the dialog opens.
  const std::uint8_t health = s.health & 7;
  if (health == kRootReady || health == 7) return s.hasHeld != 0 ? s.held.path.view() : std::string_view();
  if ((health == kRootPathUnavailable || health == kRootWriteFailed) && s.recordPresent != 0)
    return s.record.mode == AutomaticRootMode::custom ? s.record.customRoot.view() : s.systemDefaultRoot.view();
  return {};
}

// Takes over the descriptor and the path. `probed` is emptied, so that a later closeProbe cannot
// close what the state now holds.
void installHeld(AutomaticRootState& s, HeldAutomaticRoot& probed) noexcept {
  releaseHeldAutomaticRoot(s);
  s.held = probed;
  s.hasHeld = 1;
  probed = HeldAutomaticRoot{};
}

void closeProbe(AutomaticRootState& s, HeldAutomaticRoot& probed) noexcept {
  // A negative descriptor means that none is open. The path must come from the state's allocator,
  // as the probe's does.
  if (probed.fd >= 0) (void)s.io.operations->close(s.io.context, probed.fd);
  freeOwnedPath(*s.allocator, probed.path);
  probed = HeldAutomaticRoot{};
}

Error writeFailure(Workbench& wb, AutomaticRootState& s, Error e) noexcept {
  // The store may now hold the old or the new record, so the held root is dropped and
  // recoveryNeeded sends the next write through the journaled form.
  if (e == Error::PersistenceOutcomeUnknown) {
    releaseHeldAutomaticRoot(s);
    s.health = kRootOutcomeUnknown;
    s.recoveryNeeded = 1;
    raiseWorkbenchRevision(wb);
    return Error::AutomaticWorkspaceRootPersistenceOutcomeUnknown;
  }
  // Running out of memory says nothing about the store, so the health stays.
  if (e == Error::OutOfMemory) return e;
  // A state that was already in trouble keeps its health; writeFailed replaces nothing but ready.
  if (s.recoveryNeeded == 0 && s.health == kRootReady) {
    s.health = kRootWriteFailed;
    raiseWorkbenchRevision(wb);
  }
  return Error::AutomaticWorkspaceRootPersistenceFailed;
}

std::expected<void, Error> applyRootChange(Workbench& wb, AutomaticRootState& s, AutomaticRootMode mode,
                                           std::string_view path, bool create) noexcept {
  if (s.storeDirectory < 0) return std::unexpected(Error::AutomaticWorkspaceRootPersistenceUnavailable);
  // Whatever stops the probe, a refused copy of the path included, leaves the folder unavailable.
  auto probed = probeAutomaticWorkspaceRoot(s.io, *s.allocator, path, create);
  if (!probed) return std::unexpected(Error::WorkspaceUnavailable);
  // From here the probe's descriptor and path belong to this call: each error must close them,
  // which refuse() does, and success hands them to the state.
  HeldAutomaticRoot held = *probed;
  const auto refuse = [&](Error e) {
    closeProbe(s, held);
    return std::unexpected(e);
  };
  // The record will name `path` while the work happens in held.path. They have to be the same
  // bytes, or the stored root and the folder in use would drift apart.
  if (held.path.view() != path) return refuse(Error::InvalidWorkspace);
  if (auto valid = validateAutomaticRootPath(wb, held.path.view()); !valid) return refuse(valid.error());
  AutomaticWorkspaceRootRecord record;
  record.mode = mode;
  if (mode == AutomaticRootMode::custom) {
    // The record needs a copy of its own, since `path` belongs to the caller and held.path goes to
    // the held root.
    auto owned = ownAutomaticRootPath(*s.allocator, path);
    if (!owned) return refuse(owned.error());
    record.customRoot = *owned;
  }
  auto encoded = encodeAutomaticWorkspaceRootRecord(record, *s.allocator);
  if (!encoded) {
    freeOwnedPath(*s.allocator, record.customRoot);
    return refuse(Error::InvalidWorkspace);
  }
  // After a write with unknown outcome the store is written through a journal; otherwise the plain
  // write does.
  const auto written = s.recoveryNeeded == 0 ? writeAutomaticWorkspaceRootStore(s.io, s.storeDirectory, encoded->view())
                                             : writeAutomaticWorkspaceRootJournaled(s.io, s.storeDirectory,
                                                                                    encoded->view());
  // The state still has its old record here. writeFailure decides whether the held root may stay.
  if (!written) {
    freeOwnedPath(*s.allocator, record.customRoot);
    closeProbe(s, held);
    return std::unexpected(writeFailure(wb, s, written.error()));
  }
  // The store has the new record now. The old custom path is freed before the assignment drops its
  // pointer; a system default record carries no custom path.
  freeOwnedPath(*s.allocator, s.record.customRoot);
  s.record = record;
  s.recordPresent = 1;
  s.health = kRootReady;
  s.recoveryNeeded = 0;
  installHeld(s, held);
  // Calls that still name the old generation are refused from here on.
  s.generation = nextGeneration(s.generation);
  raiseWorkbenchRevision(wb);
  return {};
}

// The common start of the three root methods: admission, the generation payload and the state.
struct RootCall {
  std::uint64_t expected = 0;
  Workbench* workbench = nullptr;
};
// Does not compare the generation. That is left to checkGeneration, which has to run after a
// dialog where there is one.
std::expected<RootCall, Error> startRootCall(WorkspaceMethodsContext& c, const BridgeMethodRequest& request) {
  if (const std::uint16_t e = admit(c, request); e != 0) return std::unexpected(static_cast<Error>(e));
  auto expected = readExpectedGeneration(request.payload);
  if (!expected) return std::unexpected(expected.error());
  if (c.workbench == nullptr || rootState(*c.workbench) == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  return RootCall{*expected, c.workbench};
}

std::expected<void, Error> checkGeneration(const Workbench& wb, const AutomaticRootState& s,
                                           std::uint64_t expected) noexcept {
  if (wb.shuttingDown != 0) return std::unexpected(Error::ExecutorShuttingDown);
  // If the page read generation 3 and another change has made it 4, a call with 3 is refused, so
  // it cannot act on a root the user did not see.
  if (expected != s.generation) return std::unexpected(Error::AutomaticWorkspaceRootGenerationMismatch);
  return {};
}

// Makes one function per method with the signature the bridge expects. `context` must be the
// WorkspaceMethodsContext that workspaceBridgeEntries registered.
template <BridgeMethodReply (*Method)(WorkspaceMethodsContext&, const BridgeMethodRequest&, char*,
                                      std::size_t)>
std::expected<std::string_view, std::string_view> bridgeEntry(void* context, const ui::bridge::BridgeCall& call,
                                                              char* buffer, std::size_t capacity) {
  const BridgeMethodReply reply = Method(*static_cast<WorkspaceMethodsContext*>(context),
                                         BridgeMethodRequest{call.payload, call.windowId}, buffer, capacity);
  if (reply.error != 0) return std::unexpected(errorName(static_cast<Error>(reply.error)));
  // The view points into the caller's buffer and is good as long as that is.
  return std::string_view(buffer, reply.length);
}

}  // namespace

// Returns 0 on success and an error number otherwise. `length` is 0 after any error, and `out`
// gets no terminator.
std::uint16_t resolveRealPath(void*, std::string_view path, char* out, std::size_t capacity,
                              std::size_t* length) noexcept {
  *length = 0;
  // A NUL inside the path would end it early for realpath, and a shorter path would be resolved
  // than the one asked for.
  if (path.empty() || path.find('\0') != std::string_view::npos) return errorNumber(Error::InvalidWorkspace);
  std::string terminated;
  try {
    terminated.assign(path);
  } catch (...) {
    return errorNumber(Error::OutOfMemory);
  }
  // With a null buffer realpath allocates the result itself, which is why it is given back with
  // std::free.
  char* resolved = ::realpath(terminated.c_str(), nullptr);
  // Causes other than a lack of memory, a denied permission included, are reported as
  // FileNotFound.
  if (resolved == nullptr) return errorNumber(errno == ENOMEM ? Error::OutOfMemory : Error::FileNotFound);
  const std::size_t n = std::strlen(resolved);
  std::uint16_t e = 0;
  // A result of exactly `capacity` bytes still fits.
  if (n > capacity) {
    e = errorNumber(Error::NoSpaceLeft);
  } else {
    std::memcpy(out, resolved, n);
    *length = n;
  }
  std::free(resolved);
  return e;
}

// Compares text alone, so both paths should be canonical. /srv/a contains /srv/a/b but not
// /srv/ab, because the byte after the folder has to be a slash.
bool isSameOrInsideFolder(std::string_view folder, std::string_view path) noexcept {
  if (folder.size() == path.size()) return folder == path;
  if (path.size() < folder.size()) return false;
  if (path.substr(0, folder.size()) != folder) return false;
  // A folder that ends in a slash, such as "/", has its separator inside the prefix. path is
  // longer than folder here, so the index is in range.
  return (!folder.empty() && folder.back() == '/') || path[folder.size()] == '/';
}

bool isInsideAutomaticRoot(const Workbench& wb, std::string_view path) noexcept {
  if (wb.stores == nullptr) return false;
  const AutomaticRootState& s = wb.stores->automaticRoot;
  // Without a held root no path counts as inside.
  if (s.hasHeld == 0 || s.held.path.data == nullptr) return false;
  return isSameOrInsideFolder(s.held.path.view(), path);
}

bool canEvictWorkspace(const Workbench& wb, std::uint64_t id) noexcept {
  // Archived tasks keep their workspace too, since present is all that is asked.
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.workspaceId == id) return false;
  // A running job still refers to the slot entry, which an eviction would remove.
  if (const WorkspaceSkillSlot* slot = findWorkspaceEntry(wb, id); slot != nullptr && slot->jobInFlight != 0)
    return false;
  if (wb.stores != nullptr) {
    const skills::SkillStores& s = wb.stores->skills.stores;
    // An eviction rewrites both skill documents, so it waits until neither is in one of these
    // states. An unavailable store does not block it.
    for (const skills::SkillStoreHealth h : {s.managementHealth, s.enablementHealth}) {
      if (h == skills::SkillStoreHealth::readFailed || h == skills::SkillStoreHealth::corrupt ||
          h == skills::SkillStoreHealth::writeFailed || h == skills::SkillStoreHealth::outcomeUnknown)
        return false;
    }
    // Only an asset installed in the workspace's project scope keeps it; a personal asset
    // belongs to no workspace.
    for (const skills::SkillAssetRecord& asset : s.management.assets)
      if (asset.isProject && asset.workspaceId == id) return false;
  }
  return true;
}

std::expected<void, Error> validateAutomaticRootPath(const Workbench& wb, std::string_view path) noexcept {
  const std::uint64_t limit = wb.limits.pathBytes;
  // The size is compared with the limit first, so the subtraction cannot wrap. With a limit of
  // 4096 the longest accepted path has 4079 bytes.
  if (path.empty() || !isAbsolutePath(path) || !isValidUtf8(path) || path.find('\0') != std::string_view::npos ||
      path.size() > limit || limit - path.size() < 17) {
    return std::unexpected(Error::InvalidWorkspace);
  }
  for (const WorkspaceRow& row : wb.workspaces) {
    if (row.present == 0 || !row.canonicalRoot.present()) continue;
    const std::string_view root = row.canonicalRoot.view();
    // A manual workspace refuses just its own folder: with /srv/p taken, /srv/p/x is allowed. An
    // automatic one refuses its folder and everything below it. Hidden rows count as well.
    if (row.automatic == 0 ? root == path : isSameOrInsideFolder(root, path))
      return std::unexpected(Error::InvalidWorkspace);
  }
  return {};
}

BridgeMethodReply chooseWorkspace(WorkspaceMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                  std::size_t capacity) {
  // Checked before the in-flight count is raised, so a stopping bridge gets no new calls.
  if (c.bridge == nullptr || c.bridge->bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount inFlight(c.bridge->inFlight);
  if (!inFlight.enter()) return fail(Error::BridgeCallbackCapacity);
  if (const std::uint16_t e = admit(c, request); e != 0) return {0, e};
  // Remembered for the comparison after the dialog, which can stay open for a long time.
  const std::uint64_t generation = c.bridge->connection.generation;

  // `chosen` is a view into this area, so it must not be reused before registerChosenFolder has
  // made its copies.
  static thread_local char area[kWorkspaceDialogArea];
  std::string_view chosen;
  // An active override supplies the folder and no dialog is shown; an active one without a folder
  // is an error, not a reason to ask the user.
  const bool overridden = c.override.active != nullptr && c.override.active(c.override.context);
  if (overridden) {
    const std::optional<std::string_view> folder =
        c.override.folder != nullptr ? c.override.folder(c.override.context) : std::nullopt;
    if (!folder) return fail(Error::AutomationWorkspaceUnavailable);
    chosen = *folder;
    if (chosen.empty() || chosen.size() > kChosenPathLimit) return fail(Error::InvalidWorkspace);
  } else {
    auto choice = showFolderDialog(c, "Choose a workspace", {}, area);
    if (!choice) return fail(choice.error());
    // Cancelling is a successful reply without an id, and nothing in the workbench changes.
    if (choice->count == 0) {
      Reply out{buffer, capacity};
      out.put(R"({"selected":false})");
      return out.done();
    }
    chosen = choice->path;
  }
  // While the dialog was open the page may have gone or connected anew. The folder was picked for
  // the earlier connection and is not given to the new one.
  if (!c.bridge->connection.open) return fail(Error::NoConnection);
  if (c.bridge->connection.generation != generation) return fail(Error::WorkspaceNotTrusted);
  if (c.workbench == nullptr) return fail(Error::RuntimeUnavailable);
  std::optional<std::string_view> trust;
  // With the override active the folder serves as its own trust folder, which passes the
  // containment test by equality. After a dialog there is none, and the row ends up without a
  // trust root.
  if (c.override.active != nullptr && c.override.active(c.override.context)) trust = chosen;

  auto id = registerChosenFolder(c, *c.workbench, chosen, trust);
  if (!id) return fail(id.error());
  scheduleWorkbenchUiWake(c.wake);
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, *id);
  Reply out{buffer, capacity};
  out.put(R"({"selected":true,"workspaceId":")");
  out.put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
  out.put(R"("})");
  return out.done();
}

// Accepts an object with this one member, such as {"expectedGeneration":"3"}. The number 3 without
// quotes or a second member is an invalid payload; "0" is an invalid id.
std::expected<std::uint64_t, Error> readExpectedGeneration(std::string_view payload) {
  // Bounds the work of the parser before it starts.
  if (payload.size() > kGenerationPayloadLimit) return std::unexpected(Error::InvalidBridgePayload);
  platform::json::Document doc;
  auto root = doc.parse(payload);
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(root))
    return std::unexpected(Error::OutOfMemory);
  if (!root || !root->isObject() || root->size() != 1) return std::unexpected(Error::InvalidBridgePayload);
  const std::optional<platform::json::Node> member = root->find("expectedGeneration");
  if (!member || !member->isString()) return std::unexpected(Error::InvalidBridgePayload);
  auto value = parseCanonicalDecimalId(*member->asString());
  if (!value || *value == 0) return std::unexpected(Error::InvalidBridgeId);
  return *value;
}

BridgeMethodReply chooseAutomaticRoot(WorkspaceMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  if (c.bridge == nullptr || c.bridge->bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount inFlight(c.bridge->inFlight);
  if (!inFlight.enter()) return fail(Error::BridgeCallbackCapacity);
  auto call = startRootCall(c, request);
  if (!call) return fail(call.error());
  Workbench& wb = *call->workbench;
  AutomaticRootState& s = *rootState(wb);

  static thread_local char area[kWorkspaceDialogArea];
  // A copy, because a change of the root while the dialog is open would free the path it comes
  // from.
  std::string initial;
  try {
    initial.assign(shownAutomaticRoot(s));
  } catch (...) {
    return fail(Error::OutOfMemory);
  }
  auto choice = showFolderDialog(c, "Choose the Automatic Workspace location", initial, area);
  if (!choice) return fail(choice.error());
  if (choice->count == 0) return outcomeReply(buffer, capacity, "cancelled");
  CanonicalPath canonical;
  {
    static thread_local char real[kRealPathCapacity];
    std::size_t length = 0;
    if (c.realPath.resolve == nullptr) return fail(Error::RuntimeUnavailable);
    // The resolver's error goes back unchanged here, while resolveCanonical turns it into
    // InvalidWorkspace.
    if (const std::uint16_t e = c.realPath.resolve(c.realPath.context, choice->path, real, sizeof real, &length);
        e != 0)
      return {0, e};
    // The same order as in resolveCanonical: the allocator first, so that the destructor can free
    // the block on each later return.
    canonical.allocator = wb.allocator;
    canonical.data = static_cast<char*>(wb.allocator->allocate(length + 1, 1));
    if (canonical.data == nullptr) return fail(Error::OutOfMemory);
    std::memcpy(canonical.data, real, length);
    canonical.data[length] = '\0';
    canonical.size = length;
  }
  // Compared after the dialog on purpose: a root change made while it was open must refuse this
  // choice.
  if (auto g = checkGeneration(wb, s, call->expected); !g) return fail(g.error());
  if (!checkAutomaticRootPath(canonical.view())) return fail(Error::InvalidWorkspace);
  // Passes create as false: a folder the user picked has to exist already. resetAutomaticRoot
  // passes true, so the default folder may be made.
  if (auto applied = applyRootChange(wb, s, AutomaticRootMode::custom, canonical.view(), false); !applied)
    return fail(applied.error());
  scheduleWorkbenchUiWake(c.wake);
  return outcomeReply(buffer, capacity, "applied");
}

BridgeMethodReply resetAutomaticRoot(WorkspaceMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity) {
  if (c.bridge == nullptr || c.bridge->bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount inFlight(c.bridge->inFlight);
  if (!inFlight.enter()) return fail(Error::BridgeCallbackCapacity);
  auto call = startRootCall(c, request);
  if (!call) return fail(call.error());
  Workbench& wb = *call->workbench;
  AutomaticRootState& s = *rootState(wb);
  // No dialog follows, so the generation is compared right away.
  if (auto g = checkGeneration(wb, s, call->expected); !g) return fail(g.error());
  // Without a known default there is no path to go back to.
  if (s.systemDefaultRoot.data == nullptr) return fail(Error::WorkspaceUnavailable);
  std::string root;
  try {
    root.assign(s.systemDefaultRoot.view());
  } catch (...) {
    return fail(Error::OutOfMemory);
  }
  if (auto applied = applyRootChange(wb, s, AutomaticRootMode::systemDefault, root, true); !applied)
    return fail(applied.error());
  scheduleWorkbenchUiWake(c.wake);
  return outcomeReply(buffer, capacity, "applied");
}

BridgeMethodReply retryAutomaticRoot(WorkspaceMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                     std::size_t capacity) {
  if (c.bridge == nullptr || c.bridge->bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount inFlight(c.bridge->inFlight);
  if (!inFlight.enter()) return fail(Error::BridgeCallbackCapacity);
  auto call = startRootCall(c, request);
  if (!call) return fail(call.error());
  Workbench& wb = *call->workbench;
  AutomaticRootState& s = *rootState(wb);
  if (auto g = checkGeneration(wb, s, call->expected); !g) return fail(g.error());
  const bool custom = s.record.mode == AutomaticRootMode::custom;
  const std::string_view configured = custom ? s.record.customRoot.view() : s.systemDefaultRoot.view();
  // The probe is repeated for an unavailable path alone; other troubles concern the record and
  // need a choice or a reset, which write the store.
  if ((s.health & 7) != kRootPathUnavailable || configured.empty()) return fail(Error::WorkspaceUnavailable);
  // A missing default folder may be created, a missing custom one may not. The record stays as it
  // is, so nothing is written to the store.
  auto probed = probeAutomaticWorkspaceRoot(s.io, *s.allocator, configured, !custom);
  if (!probed) return fail(Error::WorkspaceUnavailable);
  HeldAutomaticRoot held = *probed;
  // A custom root must still be found under the path in the record; a folder reached elsewhere,
  // through a link for example, is refused.
  if (custom && held.path.view() != configured) {
    closeProbe(s, held);
    return fail(Error::InvalidWorkspace);
  }
  if (auto valid = validateAutomaticRootPath(wb, held.path.view()); !valid) {
    closeProbe(s, held);
    return fail(valid.error());
  }
  // Installed before health turns ready, since the ready state shows the held root.
  installHeld(s, held);
  s.health = kRootReady;
  s.generation = nextGeneration(s.generation);
  raiseWorkbenchRevision(wb);
  scheduleWorkbenchUiWake(c.wake);
  return outcomeReply(buffer, capacity, "applied");
}

// The entries keep a pointer to the context, which has to outlive their registration.
std::array<ui::bridge::BridgeHandlerEntry, 4> workspaceBridgeEntries(WorkspaceMethodsContext& context) noexcept {
  return {{{kChooseWorkspaceMethod, &context, bridgeEntry<chooseWorkspace>},
           {kChooseAutomaticRootMethod, &context, bridgeEntry<chooseAutomaticRoot>},
           {kResetAutomaticRootMethod, &context, bridgeEntry<resetAutomaticRoot>},
           {kRetryAutomaticRootMethod, &context, bridgeEntry<retryAutomaticRoot>}}};
}

}  // namespace app::snapshot
