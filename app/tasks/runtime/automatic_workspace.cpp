/*
 * Creates a folder and a workspace row together and can undo both. ensureAutomaticWorkspace checks
 * skill store health, the held root and capacity first, then makes the folder through the root's
 * descriptor, confirms its real path, copies the row's texts, takes an id, fills the row and
 * registers it. The row and its created-folder entry share one index, which
 * rollbackCreatedWorkspace relies on to undo them as a pair. A step that fails undoes what the
 * earlier steps made, and failures of the root itself also go through rootFailure, which drops the
 * shared root so that later calls stop at the first checks.
 */
#include "app/tasks/runtime/automatic_workspace.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/workspace_registry.h"

namespace app {
namespace {

constexpr std::string_view kDisplayName = "Automatic workspace";

// The row index is 0 here too, and 0 is also a valid row, so callers must test the error before
// using the index.
AutomaticWorkspaceResult failed(Error e) noexcept { return AutomaticWorkspaceResult{0, 0, 0, errorNumber(e)}; }

// A workspace identity may be handed out only while neither skill store (management,
// enablement) may hold entries it could not read: unavailable, ready and write_failed are
// trusted; read_failed, corrupt and outcome_unknown are not.
bool trustedHealth(skills::SkillStoreHealth h) noexcept {
  return h == skills::SkillStoreHealth::unavailable || h == skills::SkillStoreHealth::ready ||
         h == skills::SkillStoreHealth::writeFailed;
}
bool skillStoresTrusted(const Workbench& wb) noexcept {
  // Without stores there is no health to doubt; ensureAutomaticWorkspace then stops at its next
  // check with WorkspaceUnavailable.
  if (wb.stores == nullptr) return true;
  const skills::SkillStores& s = wb.stores->skills.stores;
  return trustedHealth(s.managementHealth) && trustedHealth(s.enablementHealth);
}

// Closes and clears the held root, marks it failed and raises the revision.
AutomaticWorkspaceResult rootFailure(Workbench& wb, AutomaticRootState& root) noexcept {
  // The descriptor is closed here, so a caller that still has a folder to remove under it must do
  // that first.
  if (root.hasHeld != 0) {
    if (root.held.fd >= 0) (void)root.io.operations->close(root.io.context, root.held.fd);
    freeOwnedPath(*root.allocator, root.held.path);
  }
  root.held = HeldAutomaticRoot{};
  root.hasHeld = 0;
  root.health = kRootPathUnavailable;
  // The revision stays at its largest value instead of wrapping to 0.
  if (wb.revision != std::numeric_limits<std::uint64_t>::max()) ++wb.revision;
  return failed(Error::WorkspaceUnavailable);
}

// Strict check: besides stray or missing continuation bytes it refuses overlong forms, surrogates
// and values above U+10FFFF. An empty text is valid.
bool validUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes C0 and C1 could only start overlong forms: C0 80 would be a second spelling of
    // NUL.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 3) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is overlong; ED followed by A0 or more encodes a surrogate (ED
      // A0 80 is U+D800).
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;
    }
    if (n == 4) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies past U+10FFFF.
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90) || c > 0xF4) return false;
    }
    i += n;
  }
  return true;
}

// The real path lies in the root and ends in the folder's name.
bool insideRoot(std::string_view real, std::string_view root, std::string_view name) noexcept {
  // Refusing an equal length rules out the root itself and keeps the index in the next check
  // within the text.
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0) return false;
  // A shared prefix is not enough: with root "/a/root", "/a/rootx/f" must fail, so a separator has
  // to end the root or follow it.
  if (root.back() != '/' && real[root.size()] != '/') return false;
  std::string_view rest = real.substr(root.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Only the last component is compared: for root "/r" and real path "/r/ab/", the rest is trimmed
  // to "/ab" and gives "ab".
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return last == name && validUtf8(real);
}

void freeBlock(Workbench& wb, BudgetedBlock& b) noexcept {
  if (b.pointer != nullptr && b.length != 0) freeBudgeted(wb, b.pointer, b.length);
  // Clearing the block makes a second call do nothing.
  b = BudgetedBlock{};
}
void freeRedacted(Workbench& wb, RedactedText& t) noexcept {
  if (t.pointer != nullptr && t.length != 0) freeBudgeted(wb, t.pointer, t.length);
  t = RedactedText{};
}

}  // namespace

bool hasAutomaticWorkspaceRoom(const Workbench& wb) noexcept {
  std::uint64_t automatic = 0;
  bool freeRow = false;
  for (const WorkspaceRow& row : wb.workspaces) {
    // Any row that is not present counts as free, even one whose automatic flag is still set.
    freeRow = freeRow || row.present == 0;
    automatic += row.present != 0 && row.automatic != 0 ? 1 : 0;
  }
  return freeRow && automatic < wb.automaticWorkspaceLimit;
}

WorkspaceRowView viewWorkspaceRow(const WorkspaceRow& row) noexcept {
  WorkspaceRowView v;
  v.workspaceId = row.id;
  v.owningTask = row.owningTask;
  v.epoch = row.epoch;
  v.root = row.canonicalRoot.view();
  v.displayRoot = row.displayRoot.view();
  v.displayName = row.displayName.view();
  // With the flag clear the view's second root stays empty, even if the row still points at a
  // text.
  if (row.hasSecondRoot != 0) v.secondRoot = row.secondRoot.view();
  v.hasSecondRoot = row.hasSecondRoot;
  v.recentOrder = row.recentOrder;
  v.present = 1;
  v.redacted = row.redacted;
  v.removalState = row.removalState;
  v.usable = row.usable;
  v.pendingRemoval = row.pendingRemoval;
  return v;
}

// No normalising is done, so "/r/ab" and "/r/ab/" count as different roots.
WorkspaceRow* findWorkspaceByRoot(Workbench& wb, std::string_view root) noexcept {
  for (WorkspaceRow& row : wb.workspaces)
    if (row.present != 0 && row.canonicalRoot.present() && row.canonicalRoot.view() == root) return &row;
  return nullptr;
}

// Touches memory only, never the disk. The size freed includes the terminator, matching the
// allocation in ensureAutomaticWorkspace, and a cleared entry passes through unharmed.
void keepCreatedDirectory(CreatedFolderEntry& entry) noexcept {
  if (entry.ownsPath != 0 && entry.path != nullptr && entry.allocator != nullptr)
    entry.allocator->free(entry.path, entry.pathLength + 1, 1);
  entry = CreatedFolderEntry{};
}

void removeCreatedDirectory(Workbench& wb, CreatedFolderEntry& entry) noexcept {
  if (wb.stores != nullptr) {
    AutomaticRootState& root = wb.stores->automaticRoot;
    // The folder was made for a task that is being undone; its session may already have put its
    // own state folder in it, so everything below it goes too (no link is followed).
    if (root.hasHeld != 0 && root.held.fd >= 0)
      (void)root.io.operations->deleteTreeAt(root.io.context, root.held.fd, Text{entry.name, sizeof entry.name});
  }
  // Must come last, because it clears the name the deletion uses. It runs even when no root is
  // held; the folder then stays on disk.
  keepCreatedDirectory(entry);
}

void rollbackCreatedWorkspace(Workbench& wb, std::uint64_t rowIndex) noexcept {
  if (rowIndex >= kWorkspaceRows) return;
  WorkspaceRow& row = wb.workspaces[rowIndex];
  if (row.present != 0) {
    (void)removeWorkspaceEntry(wb, row.id, stateBudgetCallbacks(wb));
    // Follows the unregistering, which finds its entry by row.id; after the release the row is no
    // longer present.
    releaseWorkspaceRowTexts(wb, row);
  }
  // Tested apart from the row: an entry already cleared by keepCreatedDirectory leaves its folder
  // in place.
  if (wb.createdFolders[rowIndex].present != 0) removeCreatedDirectory(wb, wb.createdFolders[rowIndex]);
}

AutomaticWorkspaceResult ensureAutomaticWorkspace(Workbench& wb, std::string_view displayText) noexcept {
  if (!skillStoresTrusted(wb)) return failed(Error::WorkspaceIdentityUntrusted);
  if (wb.stores == nullptr || wb.stores->automaticRoot.hasHeld == 0 || wb.stores->automaticRoot.held.fd < 0)
    return failed(Error::WorkspaceUnavailable);
  AutomaticRootState& root = wb.stores->automaticRoot;
  // Checked before any bytes are drawn or a folder is made, so a full table costs nothing to
  // refuse.
  if (!hasAutomaticWorkspaceRoom(wb)) return failed(Error::WorkspaceCapacity);
  std::uint64_t index = kWorkspaceRows;
  for (std::uint64_t i = 0; i < kWorkspaceRows; ++i) {
    if (wb.workspaces[i].present == 0) {
      index = i;
      break;
    }
  }
  if (index == kWorkspaceRows) return failed(Error::WorkspaceCapacity);

  const IoInterface io = root.io;
  const int rootFd = root.held.fd;
  char name[16];
  bool made = false;
  for (int attempt = 0; attempt < 8 && !made; ++attempt) {
    std::uint8_t bytes[8];
    if (io.operations->randomBytes(io.context, bytes, sizeof bytes) != PlatformError::Success) return rootFailure(wb, root);
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      // The high half of each byte comes first: 0xAB becomes "ab". The 16 characters have no
      // terminator, so the name is passed with its length.
      name[2 * i] = kHex[bytes[i] >> 4];
      name[2 * i + 1] = kHex[bytes[i] & 0xF];
    }
    // Creation itself tests whether the name is free, leaving no gap between a check and the
    // creation.
    const PlatformError e = io.operations->createDirectoryAt(io.context, rootFd, Text{name, sizeof name});
    if (e == PlatformError::Success) {
      made = true;
    } else if (e != PlatformError::AlreadyExists) {
      // Only a taken name is worth another draw; any other refusal counts against the root.
      return rootFailure(wb, root);
    }
  }
  if (!made) return rootFailure(wb, root);
  const Text folderName{name, sizeof name};
  // Uses the root's descriptor, so it must run before rootFailure closes it. The folder is still
  // empty at this stage, and a plain directory removal is enough.
  auto removeFolder = [&] { (void)io.operations->removeDirectoryAt(io.context, rootFd, folderName); };

  int folder = -1;
  if (io.operations->openDirectoryAt(io.context, rootFd, folderName, &folder) != PlatformError::Success) {
    removeFolder();
    return rootFailure(wb, root);
  }
  // Shared by later calls on the same thread, so the path is copied into the entry before it is
  // kept.
  static thread_local char real[kRealPathCapacity];
  std::size_t realLength = 0;
  if (io.operations->realPath(io.context, folder, real, sizeof real, &realLength) != PlatformError::Success) {
    (void)io.operations->close(io.context, folder);
    removeFolder();
    return rootFailure(wb, root);
  }
  const std::string_view realPath(real, realLength);
  // An unsuitable path fails this call but keeps the root held. A root opened through a symlink
  // "/t/link" ends here, since the real path starts with the link's target.
  if (!insideRoot(realPath, root.held.path.view(), std::string_view(name, sizeof name))) {
    (void)io.operations->close(io.context, folder);
    removeFolder();
    return failed(Error::InvalidWorkspace);
  }
  CreatedFolderEntry entry;
  entry.allocator = root.allocator;
  entry.path = static_cast<char*>(root.allocator->allocate(realLength + 1, 1));
  (void)io.operations->close(io.context, folder);
  if (entry.path == nullptr) {
    removeFolder();
    return failed(Error::OutOfMemory);
  }
  std::memcpy(entry.path, real, realLength);
  entry.path[realLength] = '\0';
  entry.pathLength = realLength;
  std::memcpy(entry.name, name, sizeof name);
  entry.ownsPath = 1;
  entry.present = 1;
  const std::string_view path(entry.path, realLength);
  // insideRoot has already ensured the path is not empty, so front() is valid. A root that a
  // present row already has is refused, which keeps findWorkspaceByRoot unambiguous.
  if (path.front() != '/' || path.size() > wb.limits.pathBytes || !validUtf8(path) ||
      findWorkspaceByRoot(wb, path) != nullptr) {
    removeFolder();
    keepCreatedDirectory(entry);
    return failed(Error::InvalidWorkspace);
  }
  // Zero is never handed out, and stopping at the largest value keeps the increment below from
  // wrapping to it.
  if (wb.nextWorkspaceId == 0 || wb.nextWorkspaceId == std::numeric_limits<std::uint64_t>::max()) {
    removeCreatedDirectory(wb, entry);
    return failed(Error::WorkspaceIdentityExhausted);
  }
  // The row's texts, in this order: the root, the root as shown, the name as shown, the
  // second root. A refused copy gives back the ones made before it.
  auto rootCopy = dupeBudgetedString(wb, path, wb.limits.pathBytes);
  if (!rootCopy) {
    removeCreatedDirectory(wb, entry);
    return failed(rootCopy.error());
  }
  const std::string_view secret = primarySecret(wb);
  // Only the shown copy is masked; the canonical root keeps the real path because lookups compare
  // it.
  auto displayRoot = copyRedactedText(wb, path, wb.limits.pathBytes, secret);
  if (!displayRoot) {
    freeBlock(wb, *rootCopy);
    removeCreatedDirectory(wb, entry);
    return failed(displayRoot.error());
  }
  auto displayName = copyRedactedText(wb, displayText.empty() ? kDisplayName : displayText, wb.limits.pathBytes, secret);
  // When the name failed, its error is carried over and no second root is charged to the budget.
  auto secondRoot = displayName ? dupeBudgetedString(wb, path, wb.limits.pathBytes)
                                : std::expected<BudgetedBlock, Error>(std::unexpected(displayName.error()));
  if (!displayName || !secondRoot) {
    const Error e = !displayName ? displayName.error() : secondRoot.error();
    if (displayName) freeRedacted(wb, *displayName);
    freeRedacted(wb, *displayRoot);
    freeBlock(wb, *rootCopy);
    removeCreatedDirectory(wb, entry);
    return failed(e);
  }
  // Taken only once all four texts exist, so earlier failures use up no id. A failed registration
  // copy below does leave it used.
  const std::uint64_t id = wb.nextWorkspaceId++;
  WorkspaceRow& row = wb.workspaces[index];
  // The free row may hold leftovers of a removed workspace, such as its id, so it is reset before
  // filling.
  row = WorkspaceRow{};
  row.id = id;
  row.epoch = 1;
  row.automatic = 1;
  // The row owns the four texts from here on, and undoing them goes through
  // releaseWorkspaceRowTexts.
  row.canonicalRoot = ByteText{rootCopy->pointer, rootCopy->length};
  row.displayName = ByteText{displayName->pointer, displayName->length};
  row.displayRoot = ByteText{displayRoot->pointer, displayRoot->length};
  row.secondRoot = ByteText{secondRoot->pointer, secondRoot->length};
  row.hasSecondRoot = 1;
  row.redacted = displayRoot->redacted != 0 || displayName->redacted != 0 ? 1 : 0;
  row.removalState = 0;
  row.usable = 0;
  row.pendingRemoval = 0;
  row.recentOrder = 0;
  row.owningTask = 0;
  row.present = 1;
  // Ownership of the path passes to the table; the local entry must not be freed as well. The path
  // view stays valid because it points at the same allocation.
  wb.createdFolders[index] = entry;
  auto registration = copyWorkspaceRoot(*wb.allocator, path);
  if (!registration) {
    releaseWorkspaceRowTexts(wb, row);
    removeCreatedDirectory(wb, wb.createdFolders[index]);
    return failed(Error::OutOfMemory);
  }
  // Uses the row's id and epoch 1, and passes the root copy along with the allocator that made it.
  touchWorkspace(wb, WorkspaceTouch{id, 1, *registration, wb.allocator, 0, 1}, stateBudgetCallbacks(wb));
  return AutomaticWorkspaceResult{index, id, 1, 0};
}

}  // namespace app
