// Skill catalog leases over the session host: acquireSkillCatalogLease sends one request to the
// engine's querySkillCatalog, has the descriptor read whole (readSkillCatalogDescriptor) and
// hands back the engine's catalog handle as a lease with the application's copy of the catalog;
// releaseSkillCatalogLease gives the handle back. The session host admits each engine call,
// counts the calls in flight and the leases outstanding (what drainSessionHost reports as
// CatalogLeasesOutstanding), and refuses new calls once it is closing.
//
// Before any engine call the request is checked (validateSkillCatalogRequest) and every path in
// it must name an existing folder spelled exactly as its real path (checkDirectoryPath).
//
// Threads: acquire runs on a catalog worker, release on any thread. The host lock guards only the
// counters and is never held across an engine call or a file system check. After a failed
// acquire nothing stays allocated, no engine catalog stays held and the counts are as before.
#pragma once

#include <cstdint>

#include "app/base/errors.h"
#include "app/skills/skill_catalog_lease.h"
#include "app/tasks/runtime/session_host.h"

namespace app::skills {

inline constexpr std::size_t kMaxCatalogRoots = 64;
inline constexpr std::uint64_t kCatalogRequestTextBudget = 4'194'304;

// 0 (as an Error), CatalogResourceLimit (more than 64 roots, texts past the 4 MiB budget) or
// InvalidCatalogQuery (a required text empty, a NUL, not UTF-8, a path not absolute, a
// workspace-scoped root in a personal request).
[[nodiscard]] Error validateSkillCatalogRequest(const SkillCatalogRequest& request) noexcept;

[[nodiscard]] SkillCatalogLeaseResult acquireSkillCatalogLease(SessionHost& host,
                                                               const SkillCatalogRequest& request) noexcept;
// 0, CatalogBindingMismatch (another host's lease, no engine runtime, no lease outstanding; the
// lease is left untouched) or CatalogReleaseFailed (the engine refused; the lease is freed all
// the same).
[[nodiscard]] Error releaseSkillCatalogLease(SessionHost& host, SkillCatalogLease* lease) noexcept;
// The release, with any error fatal: "Agent rejected a Product Skill catalog lease".
void releaseCatalogLeaseOrAbort(SessionHost& host, SkillCatalogLease* lease) noexcept;

// The provider the store composition installs: this host, acquire and the fatal release.
[[nodiscard]] SkillCatalogLeaseProvider sessionHostLeaseProvider(SessionHost& host) noexcept;

// The host's outstanding lease count, read under its lock.
[[nodiscard]] std::uint64_t outstandingCatalogLeases(SessionHost& host) noexcept;

}  // namespace app::skills
