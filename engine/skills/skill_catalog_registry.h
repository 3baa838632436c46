// What a Runtime keeps for its skill catalogs: the admission block every entry passes (the
// Runtime lock, the active-call count, the state bits), the build lock that lets one catalog
// build run at a time, the live reference total and the bytes charged against the catalog
// budget, the key of its catalog scope ids, and the memory its catalogs and handles live in.
//
// A catalog is shared through one `SkillCatalogHandle` that counts its references: each box the
// host holds is one, each Session binding one more. The catalog and its handle are freed with the
// last reference, and the charge goes back to the budget at that moment, so once every box is
// released and every binding dropped the reference total and the charged bytes are 0 again.
// Catalogs are immutable and read without a lock; counts, charges and state bits change only
// under the Runtime lock. Lock order: the build lock first, the Runtime lock inside it.
//
// The facade's Runtime embeds a registry and gives it its instance key; tests make their own:
//
//   SkillCatalogRegistry registry;
//   registry.scopeKey = *drawCatalogScopeKey();  // once per Runtime
//   auto guard = acquireRuntimeGuard(registry.admission);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::uint64_t kCatalogByteBudget = 268435456;  // 256 MiB per Runtime
// What a handle adds to its catalog's byte size when it is charged.
inline constexpr std::uint64_t kCatalogHandleChargeBytes = 40;
// Either of the two low state bits marks a Runtime that is closing or closed.
inline constexpr std::uint32_t kRuntimeClosingBits = 0x3;
inline constexpr std::size_t kCatalogScopeKeySize = 32;
using CatalogScopeKey = std::array<std::uint8_t, kCatalogScopeKeySize>;

// The Runtime lock and the admission state it guards. Every entry holds a counted call on it
// while it works, so the Runtime cannot be torn down under the entry.
struct RuntimeAdmission {
  std::mutex lock;
  std::uint64_t activeCalls = 0;  // guarded by lock
  std::uint32_t stateBits = 0;    // guarded by lock

  [[nodiscard]] bool closingLocked() const noexcept { return (stateBits & kRuntimeClosingBits) != 0; }
};

// One entry's counted hold on its Runtime; released when it goes out of scope. Move-only.
class RuntimeGuard {
 public:
  RuntimeGuard() noexcept = default;
  explicit RuntimeGuard(RuntimeAdmission& admission) noexcept : admission_(&admission) {}
  ~RuntimeGuard();
  RuntimeGuard(RuntimeGuard&& other) noexcept;
  RuntimeGuard& operator=(RuntimeGuard&& other) noexcept;
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;

  [[nodiscard]] bool held() const noexcept { return admission_ != nullptr; }

 private:
  friend void releaseRuntimeGuard(RuntimeGuard& guard) noexcept;
  RuntimeAdmission* admission_ = nullptr;
};

// Under the Runtime lock: RuntimeUnavailable when the Runtime is closing, ResourceLimit when the
// active-call count is at its maximum; otherwise the count goes up by one.
[[nodiscard]] std::expected<RuntimeGuard, Error> acquireRuntimeGuard(RuntimeAdmission& admission) noexcept;
// Drops the hold (the count goes down by one under the lock) when it is held; idempotent.
void releaseRuntimeGuard(RuntimeGuard& guard) noexcept;

struct SkillCatalogRegistry {
  RuntimeAdmission admission;
  // Held across a whole catalog build so that builds of one Runtime never overlap.
  std::mutex buildLock;
  std::uint64_t referenceTotal = 0;  // live catalog references; guarded by admission.lock
  std::uint64_t chargedBytes = 0;    // bytes charged for live catalogs; guarded by admission.lock
  std::uint64_t byteBudget = kCatalogByteBudget;
  CatalogScopeKey scopeKey{};
  // Where catalogs, handles and the host's boxes are allocated; must outlive every catalog.
  std::pmr::memory_resource* catalogMemory = std::pmr::new_delete_resource();
};

// A fresh catalog scope key from the kernel's random source, drawn once when a Runtime is made;
// RandomUnavailable when none can be had.
[[nodiscard]] std::expected<CatalogScopeKey, Error> drawCatalogScopeKey() noexcept;

// The shared, counted owner of one catalog. `owner`, `catalog` and `chargedBytes` never change;
// `references` is guarded by the owner's Runtime lock.
struct SkillCatalogHandle {
  SkillCatalogRegistry* owner = nullptr;
  const SkillCatalog* catalog = nullptr;
  std::uint64_t references = 0;
  std::uint64_t chargedBytes = 0;  // the catalog's byte size plus kCatalogHandleChargeBytes
};

// What the host holds: a single word pointing to the handle, one reference per box.
struct SkillCatalogBox {
  SkillCatalogHandle* handle = nullptr;
};
static_assert(sizeof(SkillCatalogBox) == sizeof(void*));

// The result of a skill entry before the facade writes it out: the entry-table status, the engine
// error behind it (none for success and for failures with a text of their own) and, when the
// status has a fixed text, that text.
struct SkillCallOutcome {
  std::uint32_t status = 0;
  std::optional<Error> error;
  std::string_view fixedText;

  // What out_error receives: the fixed text, else the status text, ": " and the error's name
  // ("resource limit: ResourceLimit"); empty for success.
  [[nodiscard]] std::string errorText() const;
  [[nodiscard]] bool ok() const noexcept { return status == 0; }
};

// The entry-table status text: 1 "invalid argument", 2 "out of memory", 3 "busy", 6 "invalid
// state", 10 "resource limit", 11 "Skill catalog invalid", 18 "checkpoint budget required", ...;
// "DuvadAvaz error" for 7 and every status without a text of its own.
[[nodiscard]] std::string_view abiStatusText(std::uint32_t status) noexcept;

// Drops one reference under the Runtime lock and tells whether it was the last; on the last the
// handle's charge leaves the Runtime's charged bytes. A handle of another registry, or a count or
// total already at zero, is a broken invariant and ends the process. Frees nothing.
[[nodiscard]] bool dropCatalogReference(SkillCatalogRegistry& registry, SkillCatalogHandle& handle) noexcept;

// Drops one reference and, when it was the last, frees the catalog and the handle.
void releaseSkillCatalogRef(SkillCatalogRegistry& registry, SkillCatalogHandle* handle) noexcept;

// The bytes a catalog is charged for: the catalog object and every byte it owns.
[[nodiscard]] std::uint64_t catalogByteSize(const SkillCatalog& catalog) noexcept;

}  // namespace engine::skills
