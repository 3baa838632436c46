// The application's own copy of a skill catalog the engine built: its skills, its issues, its
// revision and its degraded flag, every text inside one CatalogStorage that is freed in one step.
//
// readSkillCatalogDescriptor reads the engine's "sorvik.skill-catalog/v1" descriptor and either
// builds the whole catalog or refuses it: there is no partial catalog. Every broken rule is
// InvalidCatalogDescriptor, except more than 1,024 skills (CatalogResourceLimit) and memory
// (OutOfMemory). Enumerated members are read by word or by their ordinal (a decimal integer in a
// JSON number or string); members the reader does not know are skipped at every level.
//
// cloneSkillEntries copies entries (with their enabled flags) into another storage, for the
// selection copies the enablement command and the harvest make.
//
// Not thread-safe: one storage belongs to one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"

namespace app::skills {

inline constexpr std::size_t kMaxCatalogSkills = 1024;
inline constexpr std::size_t kMaxArgumentNames = 64;
inline constexpr std::size_t kMaxDescriptorBytes = 4'194'304;

enum class SkillSourceScope : std::uint8_t { user = 0, workspace = 1 };
enum class SkillIssueKind : std::uint8_t { invalid = 0, unavailable = 1, conflict = 2 };
enum class SkillIssueCode : std::uint8_t {
  invalidDefinition = 0,
  sourceConflict = 1,
  invalidResource = 2,
  invalidInvocationName = 3,
};
[[nodiscard]] std::string_view skillIssueCodeWord(SkillIssueCode code) noexcept;

// An arena on a state allocator: blocks are taken in chunks and all given back by
// releaseSkillCatalogArena. Made and freed only through the functions below.
struct CatalogStorage;

[[nodiscard]] CatalogStorage* makeCatalogStorage(const StateAllocator& allocator) noexcept;
// Frees every chunk and then the storage record; null does nothing.
void releaseSkillCatalogArena(CatalogStorage* storage) noexcept;
// Bytes the storage took from its allocator (chunks and record).
[[nodiscard]] std::uint64_t catalogStorageBytes(const CatalogStorage* storage) noexcept;
// A copy of `text` in the storage (an empty view for an empty text); null data on exhaustion.
[[nodiscard]] std::string_view storeCatalogText(CatalogStorage& storage, std::string_view text) noexcept;
// `count` zeroed, aligned bytes in the storage, or null.
[[nodiscard]] void* storeCatalogBlock(CatalogStorage& storage, std::size_t bytes, std::size_t alignment) noexcept;

struct SkillEntry {
  std::string_view skillId;
  std::string_view skillPolicyKey;
  std::string_view invocationName;
  std::string_view providerId;
  std::string_view sourceInstanceId;
  std::string_view contributionId;
  std::string_view contentRevision;
  std::string_view displayName;
  std::string_view description;
  std::span<const std::string_view> argumentNames;
  std::uint32_t maxValues = 64;
  SkillSourceScope sourceScope = SkillSourceScope::user;
  // The selection's mark; a freshly read entry is enabled until a selection decides.
  bool enabled = true;
};

struct SkillIssue {
  std::string_view skillPolicyKey;  // empty when absent (hasSkillPolicyKey false)
  bool hasSkillPolicyKey = false;
  std::string_view providerId;
  std::string_view sourceInstanceId;
  SkillIssueKind kind = SkillIssueKind::invalid;
  SkillIssueCode code = SkillIssueCode::invalidDefinition;
  std::uint8_t reason = 0;
  bool hasReason = false;
  SkillSourceScope sourceScope = SkillSourceScope::user;
};

// One catalog: the storage owns the revision, both lists and every text in them.
struct SkillCatalogCopy {
  CatalogStorage* storage = nullptr;
  std::string_view revision;
  SkillEntry* skills = nullptr;
  std::size_t skillCount = 0;
  SkillIssue* issues = nullptr;
  std::size_t issueCount = 0;
  bool degraded = false;
  // A display text was masked because it held a secret the application was forgetting; the
  // snapshot shows it as the listing's "redacted". Only ever set; copies carry it.
  bool redacted = false;

  [[nodiscard]] std::span<SkillEntry> skillSpan() const noexcept { return {skills, skillCount}; }
  [[nodiscard]] std::span<SkillIssue> issueSpan() const noexcept { return {issues, issueCount}; }
};
// Frees the storage and clears the copy.
void freeSkillCatalogCopy(SkillCatalogCopy& copy) noexcept;

// Told once the descriptor has passed every rule, before the catalog is built: the caller may
// give the descriptor's text back then, since the reader keeps a copy of its own. Not called
// for a refused descriptor.
struct SkillDescriptorChecked {
  void* context = nullptr;
  void (*checked)(void* context) noexcept = nullptr;
};

// Reads and checks the descriptor, then builds the catalog in a new storage on `allocator`. The
// reading's scratch memory comes from `scratchAllocator` (null: the heap) and is all given back
// before the call returns.
[[nodiscard]] std::expected<SkillCatalogCopy, Error> readSkillCatalogDescriptor(
    std::string_view descriptor, const StateAllocator& allocator, SkillDescriptorChecked onChecked = {},
    const StateAllocator* scratchAllocator = nullptr) noexcept;

// A copy of the catalog (entries with their enabled flags, issues, revision, degraded) in a new
// storage on `allocator`. A catalog of more skills than `entryCapacity`, or whose texts
// (skillCatalogTextBytes) exceed `byteCapacity`, is refused with ProjectionCapacity before
// anything is allocated; OutOfMemory leaves nothing allocated.
[[nodiscard]] std::expected<SkillCatalogCopy, Error> cloneSkillEntries(const SkillCatalogCopy& from,
                                                                      const StateAllocator& allocator,
                                                                      std::uint64_t entryCapacity = UINT64_MAX,
                                                                      std::uint64_t byteCapacity = UINT64_MAX) noexcept;

// The byte total of a catalog as the budget counts it: the revision, the nine texts and the
// argument names of every skill, and of every issue the provider id, the source instance id and
// the policy key when present. Saturates at the u64 maximum.
[[nodiscard]] std::uint64_t skillCatalogTextBytes(const SkillCatalogCopy& catalog) noexcept;

// The text classes of the descriptor, for callers that check keys the page sends.
[[nodiscard]] bool isCatalogDigest(std::string_view text) noexcept;
[[nodiscard]] bool isPolicyKeyToken(std::string_view text) noexcept;
[[nodiscard]] bool isSourceToken(std::string_view text) noexcept;
[[nodiscard]] bool isArgumentName(std::string_view text) noexcept;

}  // namespace app::skills
