// Policy snapshots: the immutable, reference-counted record of what a model may touch during a
// Run: its visible tool names, its permission mode and the workspace it is confined to.
//
// The Session holds the current snapshot; a Run, a Skill Run and each background job take their
// own reference (`acquirePolicySnapshot`) before they publish the pointer, so a settings call
// that builds and swaps in a new snapshot never changes the rules under a running Run: the old
// one lives until its last holder lets go. A Skill's permission overlay is a child snapshot: it
// holds a reference on its parent and drops it when it is itself released, so releasing the last
// reference of a child releases the parent it held (a parent still held elsewhere survives).
// Release walks the parent chain in a loop, without recursion.
//
// A snapshot is never modified after creation, so holders read it without a lock; only the
// reference count changes, atomically. Its texts and lists live in one arena, freed whole.
//
//   auto snapshot = createPolicySnapshot(names, layoutMode, permissionMode, &context);
//   PolicySnapshot* forRun = acquirePolicySnapshot(*snapshot);
//   ...
//   releasePolicySnapshot(forRun);
//   releasePolicySnapshot(*snapshot);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::core {

// The workspace context a snapshot copies from the Session core: for a new Session the project
// root and working directory are both the workspace root, home is the workspace home and the
// additional directories are the workspace layout's.
struct PolicyContext {
  std::string_view projectRoot;
  std::string_view workingDirectory;
  std::string_view home;
  std::span<const std::string_view> additionalDirectories;
};

// The rules a Skill's permission overlay adds: each text with its parsed rule, in the same order.
struct PolicyOverlayRules {
  std::span<const std::string_view> allowTexts;
  std::span<const tools::PermissionRule> allowRules;
  std::span<const std::string_view> denyTexts;
  std::span<const tools::PermissionRule> denyRules;
};

struct PolicySnapshot {
  explicit PolicySnapshot(std::pmr::memory_resource* owner) noexcept
      : allocator(owner),
        arena(owner),
        visibleToolNames(&arena),
        allowRuleTexts(&arena),
        denyRuleTexts(&arena),
        allowRules(&arena),
        denyRules(&arena),
        additionalDirectories(&arena) {}
  PolicySnapshot(const PolicySnapshot&) = delete;
  PolicySnapshot& operator=(const PolicySnapshot&) = delete;

  std::pmr::memory_resource* allocator;  // owns the snapshot itself
  std::pmr::monotonic_buffer_resource arena;  // owns every text and list below
  std::atomic<std::uint64_t> references{1};
  PolicySnapshot* parent = nullptr;  // a counted reference, dropped with this snapshot

  std::pmr::vector<std::string_view> visibleToolNames;  // non-empty, unique, in the given order
  std::pmr::vector<std::string_view> allowRuleTexts;
  std::pmr::vector<std::string_view> denyRuleTexts;
  std::pmr::vector<tools::PermissionRule> allowRules;  // one per text, same order
  std::pmr::vector<tools::PermissionRule> denyRules;

  std::string_view projectRoot;
  std::string_view workingDirectory;
  std::string_view home;
  std::pmr::vector<std::string_view> additionalDirectories;
  bool contextPresent = false;
  std::uint8_t layoutMode = 0;      // two bits, the workspace layout's
  std::uint8_t permissionMode = 0;  // the Session's mode index
};

// A new snapshot with one reference. InvalidPolicy for an empty name or a name given twice;
// OutOfMemory. `context` may be null (no context copied, contextPresent stays false). The
// layout mode is masked to two bits. `memory` owns the snapshot and its arena's buffers.
[[nodiscard]] std::expected<PolicySnapshot*, Error> createPolicySnapshot(
    std::span<const std::string_view> toolNames, std::uint8_t layoutMode, std::uint8_t permissionMode,
    const PolicyContext* context, std::pmr::memory_resource* memory = std::pmr::new_delete_resource()) noexcept;

// A Skill's permission overlay on `parent`: the parent's layout mode, permission mode and
// context, the tool names the Skill may use and its rules. The child holds one more reference on
// the parent. InvalidPolicy as above, or rule lists whose texts and rules differ in number;
// OutOfMemory; ResourceLimit when the parent's count is at its maximum. Nothing is held on
// failure.
[[nodiscard]] std::expected<PolicySnapshot*, Error> createChildPolicySnapshot(
    PolicySnapshot& parent, std::span<const std::string_view> toolNames, const PolicyOverlayRules& rules,
    std::pmr::memory_resource* memory = std::pmr::new_delete_resource()) noexcept;

// One more reference, for a holder about to publish the pointer.
PolicySnapshot* acquirePolicySnapshot(PolicySnapshot& snapshot) noexcept;
// The same, but ResourceLimit instead of a wrapped count when the count is at its maximum.
[[nodiscard]] std::expected<PolicySnapshot*, Error> tryAcquirePolicySnapshot(PolicySnapshot& snapshot) noexcept;

// Drops one reference; the last one frees the snapshot and drops the reference it held on its
// parent, and so on up the chain. A snapshot released more often than it was held is a broken
// invariant and ends the process. A null snapshot is ignored.
void releasePolicySnapshot(PolicySnapshot* snapshot) noexcept;

}  // namespace engine::core
