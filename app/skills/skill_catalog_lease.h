// What the skill catalog code asks the engine for and what it gets back: a SkillCatalogRequest
// (the home, the workspace root and id for a workspace catalog, and the host roots), answered by
// a SkillCatalogLeaseResult that holds the engine's catalog handle as a SkillCatalogLease and the
// application's own copy of the catalog.
//
// The skill code reaches the engine only through a SkillCatalogLeaseProvider {context, acquire,
// release}; the store composition installs the session host's (app/skill_leases). acquire runs
// on a catalog worker thread; release on whichever thread drops the lease. A lease is released
// exactly once, through the provider that made it; a failed release ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/skills/skill_catalog.h"

struct DuvadAvazSkillCatalog;
struct DuvadAvazAbi;

namespace app::skills {

struct HostSkillSource {
  std::string path;      // a directory
  std::string sourceId;  // "compat.zoziri.user", "orvane.builtin", ...
  bool workspaceScoped = false;
};

struct SkillCatalogRequest {
  std::string homeDirectory;
  std::string workspaceRoot;    // with hasWorkspace only
  std::string workspaceIdText;  // with hasWorkspace only
  bool hasWorkspace = false;
  std::vector<HostSkillSource> roots;  // at most 64
};

// A held engine catalog and what it was asked with. Owned by the result's holder; released
// through the provider's release, which frees it. The record and its three texts are one block
// of the making host's allocator, the texts right after the record.
struct SkillCatalogLease {
  StateAllocator allocator;     // the session host's, which the block is given back to
  const void* owner = nullptr;  // the session host that made it
  const DuvadAvazAbi* abi = nullptr;
  DuvadAvazSkillCatalog* catalog = nullptr;
  const void* runtime = nullptr;  // the engine runtime the catalog came from
  std::string_view sentRoot;
  std::string_view homeDirectory;
  std::string_view sentIdText;
  bool hasWorkspace = false;
};

struct SkillCatalogLeaseResult {
  SkillCatalogLease* lease = nullptr;
  SkillCatalogCopy catalog;  // revision, skills, issues, storage, degraded
  Error error = static_cast<Error>(0);
  [[nodiscard]] bool ok() const noexcept { return static_cast<std::uint16_t>(error) == 0; }
};

struct SkillCatalogLeaseProvider {
  void* context = nullptr;
  SkillCatalogLeaseResult (*acquire)(void* context, const SkillCatalogRequest& request) noexcept = nullptr;
  void (*release)(void* context, SkillCatalogLease* lease) noexcept = nullptr;
};

}  // namespace app::skills
