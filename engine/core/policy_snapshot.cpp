/*
 * Builds policy snapshots and frees them when the last reference goes. Both create functions check
 * their input first, take the snapshot from the caller's memory resource and then copy texts into
 * the snapshot's own arena, so one freeSnapshot undoes a copy that fails halfway. A child copies
 * its parent's modes and context and also counts a reference on the parent, which
 * releasePolicySnapshot later gives back up the chain. A count of zero means the snapshot is gone:
 * acquiring it, releasing it or making a child of it then ends the process.
 */
#include "engine/core/policy_snapshot.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "engine/support/logger.h"

namespace engine::core {
namespace {

// Ends the process rather than go on with a snapshot whose memory may already be freed.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("core.policy", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

// Empty or repeated names are refused. Quadratic, and fine so: the entry table admits fewer than
// 1,024 tools.
bool namesAreValid(std::span<const std::string_view> names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) return false;
    }
  }
  return true;
}

// An empty text takes no arena bytes and becomes a view with a null pointer. Other copies have no
// terminator, so the size must travel with them.
std::string_view copyText(std::pmr::memory_resource& arena, std::string_view text) {
  if (text.empty()) return {};
  char* bytes = static_cast<char*>(arena.allocate(text.size(), 1));
  text.copy(bytes, text.size());
  return {bytes, text.size()};
}

void copyTexts(PolicySnapshot& s, std::pmr::vector<std::string_view>& out, std::span<const std::string_view> in) {
  // Reserving first matters in a monotonic arena: a vector that grew by steps would leave its
  // outgrown buffers unusable until the whole arena goes.
  out.reserve(in.size());
  for (std::string_view text : in) out.push_back(copyText(s.arena, text));
}

// Allocates and constructs an empty snapshot; null when the memory is not there.
PolicySnapshot* newSnapshot(std::pmr::memory_resource* memory) noexcept {
  void* place = nullptr;
  try {
    place = memory->allocate(sizeof(PolicySnapshot), alignof(PolicySnapshot));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The constructor is noexcept, so nothing can throw here and leak the block just allocated.
  return new (place) PolicySnapshot(memory);
}

void freeSnapshot(PolicySnapshot* s) noexcept {
  // Read before the destructor runs, since the field is part of the object being destroyed. The
  // parent pointer is not followed here; releasePolicySnapshot does that.
  std::pmr::memory_resource* owner = s->allocator;
  s->~PolicySnapshot();  // frees the arena's buffers whole
  owner->deallocate(s, sizeof(PolicySnapshot), alignof(PolicySnapshot));
}

void copyContext(PolicySnapshot& s, const PolicyContext& context) {
  s.projectRoot = copyText(s.arena, context.projectRoot);
  s.workingDirectory = copyText(s.arena, context.workingDirectory);
  s.home = copyText(s.arena, context.home);
  copyTexts(s, s.additionalDirectories, context.additionalDirectories);
  s.contextPresent = true;
}

}  // namespace

std::expected<PolicySnapshot*, Error> createPolicySnapshot(std::span<const std::string_view> toolNames,
                                                           std::uint8_t layoutMode, std::uint8_t permissionMode,
                                                           const PolicyContext* context,
                                                           std::pmr::memory_resource* memory) noexcept {
  if (!namesAreValid(toolNames)) return std::unexpected(Error::InvalidPolicy);
  PolicySnapshot* s = newSnapshot(memory);
  if (s == nullptr) return std::unexpected(Error::OutOfMemory);
  s->layoutMode = layoutMode & 0x3;
  s->permissionMode = permissionMode;
  try {
    copyTexts(*s, s->visibleToolNames, toolNames);
    if (context != nullptr) copyContext(*s, *context);
  } catch (const std::bad_alloc&) {
    // Texts copied before the throw lie in the snapshot's arena and go with it.
    freeSnapshot(s);
    return std::unexpected(Error::OutOfMemory);
  }
  return s;
}

std::expected<PolicySnapshot*, Error> createChildPolicySnapshot(PolicySnapshot& parent,
                                                                std::span<const std::string_view> toolNames,
                                                                const PolicyOverlayRules& rules,
                                                                std::pmr::memory_resource* memory) noexcept {
  if (!namesAreValid(toolNames)) return std::unexpected(Error::InvalidPolicy);
  // Text i belongs to rule i, so lists of unequal length cannot be paired.
  if (rules.allowTexts.size() != rules.allowRules.size() || rules.denyTexts.size() != rules.denyRules.size()) {
    return std::unexpected(Error::InvalidPolicy);
  }
  PolicySnapshot* s = newSnapshot(memory);
  if (s == nullptr) return std::unexpected(Error::OutOfMemory);
  s->layoutMode = parent.layoutMode;
  s->permissionMode = parent.permissionMode;
  try {
    copyTexts(*s, s->visibleToolNames, toolNames);
    copyTexts(*s, s->allowRuleTexts, rules.allowTexts);
    copyTexts(*s, s->denyRuleTexts, rules.denyTexts);
    s->allowRules.assign(rules.allowRules.begin(), rules.allowRules.end());
    s->denyRules.assign(rules.denyRules.begin(), rules.denyRules.end());
    if (parent.contextPresent) {
      // These views point into the parent's arena; copyContext duplicates the bytes into the
      // child's.
      copyContext(*s, PolicyContext{
                          .projectRoot = parent.projectRoot,
                          .workingDirectory = parent.workingDirectory,
                          .home = parent.home,
                          .additionalDirectories = parent.additionalDirectories,
                      });
    }
  } catch (const std::bad_alloc&) {
    freeSnapshot(s);
    return std::unexpected(Error::OutOfMemory);
  }
  // The parent's reference is taken last, so no failure above has one to give back.
  std::uint64_t held = parent.references.load();
  // A failed exchange reloads held, so both checks run again on the fresh count. At the maximum,
  // held + 1 would wrap to 0, the value that means released.
  do {
    if (held == 0) brokenInvariant("child of a released policy snapshot");
    if (held == std::numeric_limits<std::uint64_t>::max()) {
      freeSnapshot(s);
      return std::unexpected(Error::ResourceLimit);
    }
  } while (!parent.references.compare_exchange_weak(held, held + 1));
  s->parent = &parent;
  return s;
}

PolicySnapshot* acquirePolicySnapshot(PolicySnapshot& snapshot) noexcept {
  // fetch_add returns the count before the addition, so 0 means the last reference had already
  // gone.
  if (snapshot.references.fetch_add(1) == 0) brokenInvariant("policy snapshot held after its release");
  return &snapshot;
}

std::expected<PolicySnapshot*, Error> tryAcquirePolicySnapshot(PolicySnapshot& snapshot) noexcept {
  std::uint64_t held = snapshot.references.load();
  do {
    if (held == 0) brokenInvariant("policy snapshot held after its release");
    if (held == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
  } while (!snapshot.references.compare_exchange_weak(held, held + 1));
  return &snapshot;
}

void releasePolicySnapshot(PolicySnapshot* snapshot) noexcept {
  while (snapshot != nullptr) {
    const std::uint64_t before = snapshot->references.fetch_sub(1);
    if (before == 0) brokenInvariant("policy snapshot released more often than held");
    // With 2 before, another holder remains and the walk ends; with 1, this was the last
    // reference. A leaf and its parent at 1 each, under a grandparent at 2, are both freed, and
    // the grandparent stays at 1.
    if (before > 1) return;
    PolicySnapshot* parent = snapshot->parent;
    freeSnapshot(snapshot);
    snapshot = parent;
  }
}

}  // namespace engine::core
