/*
 * Slots are looked up by linear scan over the fixed `workspaceCompanions` array, and the public
 * calls share a few helpers that change them. Every change of a slot's enabled value, epoch or
 * root raises its revision and goes through `dropCatalog`, which hands the charged bytes back to
 * the budget. Masking and release of a row's texts form a separate path, tied together by the
 * capacity fields: masking records a block's size there and release frees by it.
 */
#include "app/stores/workspace_registry.h"

#include <cstring>

#include "app/stores/compose.h"
#include "app/stores/mask_in_place.h"

namespace app {
namespace {

WorkspaceSkillSlot* findSlot(Workbench& registry, std::uint64_t id) noexcept {
  for (WorkspaceSkillSlot& slot : registry.workspaceCompanions)
    if (slot.present != 0 && slot.id == id) return &slot;
  return nullptr;
}

// The size passed must match the allocation in `copyWorkspaceRoot`, which takes one byte more than
// the text for the terminator. A cleared slot has no root to free, hence the null checks.
void freeRoot(const StateAllocator* allocator, const ByteText& root) noexcept {
  if (allocator != nullptr && root.data != nullptr) allocator->free(const_cast<char*>(root.data), root.size + 1, 1);
}

// The size of the block a row text lives in: its capacity once masking shortened it, else its
// own size.
std::uint64_t blockSize(const ByteText& text, std::uint64_t capacity) noexcept {
  return capacity != 0 ? capacity : text.size;
}

// The shrinking rule on one row text, within its block. The block's size is noted before the
// text first gets shorter; the bytes past the new end, which may still hold the secret's last
// bytes, are cleared.
bool shrinkInBlock(ByteText& text, std::uint64_t& capacity, std::string_view secret) noexcept {
  if (text.data == nullptr || secret.empty() || text.size < secret.size()) return false;
  char* bytes = const_cast<char*>(text.data);  // the row owns its texts; the view is const for readers
  const std::uint64_t before = text.size;
  std::uint64_t length = before;
  if (!maskSecretShrinking(bytes, length, secret)) return false;
  // Only the first masking may set the capacity. If a 14-byte text shrinks to 8 and another secret
  // is masked later, `before` is then 8, but the block is still 14 bytes and must be freed as
  // such.
  if (capacity == 0) capacity = before;
  std::memset(bytes + length, 0, before - length);
  text.size = length;
  return true;
}

// The counter stops at its maximum: wrapping to 0 would make a much-changed slot look like a new
// one.
void raiseRevision(WorkspaceSkillSlot& slot) noexcept {
  if (slot.revision != UINT64_MAX) ++slot.revision;
}

// The catalog's bytes go back to the budget; the skill service, which loads catalogs, owns their
// nodes, so the slot only stops showing the catalog: a task session bound after the drop finds
// none here, even before the service's next pass publishes its own state.
void dropCatalog(WorkspaceSkillSlot& slot, const StateBudgetCallbacks& callbacks) noexcept {
  const std::uint64_t charged = slot.catalogCharged;
  // Zeroed along with the give-back, so dropping the same slot twice returns its bytes once and 0
  // the second time.
  slot.catalogCharged = 0;
  slot.catalogState = 1;
  slot.skillCatalog = nullptr;
  slot.skillCatalogRuntime = nullptr;
  for (std::string_view& text : slot.skillCatalogBinding) text = {};
  slot.skillCatalogCopy = nullptr;
  slot.skillSelectionRevision = 0;
  if (callbacks.adjustStateBudget != nullptr) callbacks.adjustStateBudget(callbacks.state, charged, 0);
}

void setEnabled(WorkspaceSkillSlot& slot, std::uint8_t enabled, bool serviceAvailable,
                const StateBudgetCallbacks& callbacks) noexcept {
  // Returning before the drop is what keeps a loaded catalog alive when a caller repeats the
  // current value.
  if (slot.enabled == enabled) return;
  slot.enabled = enabled;
  raiseRevision(slot);
  dropCatalog(slot, callbacks);
  // Has to follow `dropCatalog`, which leaves state 1 (dropped); an enabled slot goes to 0, not
  // loaded, instead.
  if (enabled != 0) slot.catalogState = 0;
  slot.refreshDue = enabled != 0 && serviceAvailable ? 1 : 0;
}

}  // namespace

bool workspaceCatalogServiceAvailable(const Workbench& registry) noexcept {
  if (registry.stores == nullptr) return false;
  const skills::SkillManagementState& s = registry.stores->skills;
  return s.catalogs.catalogAvailable && !s.catalogs.closing && s.stores.sourceSettingsLoaded &&
         s.catalogs.home.has_value();
}

std::expected<ByteText, Error> copyWorkspaceRoot(const StateAllocator& allocator, std::string_view root) noexcept {
  char* p = static_cast<char*>(allocator.allocate(root.size() + 1, 1));
  if (p == nullptr) return std::unexpected(Error::OutOfMemory);
  // An empty view may carry a null pointer, which memcpy must not be given. An empty root still
  // gets a one-byte block holding the terminator.
  if (!root.empty()) std::memcpy(p, root.data(), root.size());
  p[root.size()] = '\0';
  return ByteText{p, root.size()};
}

void releaseWorkspaceRowTexts(Workbench& wb, WorkspaceRow& row) noexcept {
  const auto release = [&](const ByteText& t, std::uint64_t capacity) {
    if (t.data != nullptr) freeBudgeted(wb, const_cast<char*>(t.data), blockSize(t, capacity));
  };
  // `maskWorkspaceRowShrinking` leaves this root and `secondRoot` alone, so their sizes are still
  // their block sizes and 0 is passed as the capacity.
  release(row.canonicalRoot, 0);
  release(row.displayName, row.displayNameCapacity);
  release(row.displayRoot, row.displayRootCapacity);
  release(row.secondRoot, 0);
  row = WorkspaceRow{};
}

bool maskWorkspaceRowShrinking(WorkspaceRow& row, std::string_view secret) noexcept {
  bool changed = shrinkInBlock(row.displayRoot, row.displayRootCapacity, secret);
  // The call stands left of `||` so that it runs even when the root already changed; the other way
  // round, the secret would stay in the name.
  changed = shrinkInBlock(row.displayName, row.displayNameCapacity, secret) || changed;
  if (changed) row.redacted = 1;
  return changed;
}

void touchWorkspace(Workbench& registry, const WorkspaceTouch& w, const StateBudgetCallbacks& callbacks) noexcept {
  // Brought to 0 or 1 because `setEnabled` compares values: a 2 passed for a slot holding 1 would
  // otherwise count as a change and drop its catalog.
  const std::uint8_t enabled = w.enabled != 0 ? 1 : 0;
  if (WorkspaceSkillSlot* slot = findSlot(registry, w.id)) {
    if (slot->epoch == w.epoch && slot->text.view() == w.root.view()) {
      freeRoot(w.allocator, w.root);
      setEnabled(*slot, enabled, workspaceCatalogServiceAvailable(registry), callbacks);
      return;
    }
    // Done while the slot still names the allocator its old root came from; both fields are
    // overwritten next.
    freeRoot(slot->allocator, slot->text);
    slot->text = w.root;
    slot->allocator = w.allocator;
    slot->kind = 1;
    slot->epoch = w.epoch;
    slot->enabled = enabled;
    slot->hold = w.hold != 0 ? 1 : 0;
    raiseRevision(*slot);
    dropCatalog(*slot, callbacks);
    slot->catalogState = 0;
    slot->refreshDue = enabled != 0 && workspaceCatalogServiceAvailable(registry) ? 1 : 0;
    return;
  }
  // Reached only after the lookup by id failed, so a free slot early in the array cannot lead to a
  // second slot for an id stored further on.
  for (WorkspaceSkillSlot& slot : registry.workspaceCompanions) {
    if (slot.present != 0) continue;
    slot = WorkspaceSkillSlot{};
    slot.present = 1;
    slot.kind = 1;
    slot.text = w.root;
    slot.allocator = w.allocator;
    slot.id = w.id;
    slot.epoch = w.epoch;
    slot.enabled = enabled;
    slot.hold = w.hold != 0 ? 1 : 0;
    return;
  }
  freeRoot(w.allocator, w.root);
}

std::expected<void, Error> setWorkspaceVisible(Workbench& registry, std::uint64_t id, std::uint64_t epoch,
                                               bool enabled, const StateBudgetCallbacks& callbacks) noexcept {
  WorkspaceSkillSlot* slot = findSlot(registry, id);
  if (slot == nullptr) return std::unexpected(Error::UnknownWorkspace);
  if (slot->epoch != epoch) return std::unexpected(Error::WorkspaceEpochMismatch);
  setEnabled(*slot, enabled ? 1 : 0, workspaceCatalogServiceAvailable(registry), callbacks);
  return {};
}

int removeWorkspaceEntry(Workbench& registry, std::uint64_t id, const StateBudgetCallbacks& callbacks) noexcept {
  WorkspaceSkillSlot* slot = findSlot(registry, id);
  if (slot == nullptr) return 1;
  // Checked before anything is touched, so a refusal leaves the root, the catalog and the charge
  // whole and the caller can try again later.
  if (slot->jobInFlight != 0) return 0;
  dropCatalog(*slot, callbacks);
  if (slot->kind == 1) freeRoot(slot->allocator, slot->text);
  *slot = WorkspaceSkillSlot{};
  return 1;
}

const WorkspaceSkillSlot* findWorkspaceEntry(const Workbench& registry, std::uint64_t id) noexcept {
  for (const WorkspaceSkillSlot& slot : registry.workspaceCompanions)
    if (slot.present != 0 && slot.id == id) return &slot;
  return nullptr;
}

}  // namespace app
