/*
 * Writes the skill parts of a snapshot as JSON: a personal or workspace catalog, the discovery
 * state of a workspace's skill sources, and the whole "skillManagement" value. The writers read
 * one SkillSnapshotInputs and append to a SnapshotText, which carries a failure to the end. In
 * "skillManagement" store health and source settings come first, then the asset records with their
 * matching catalog entries, then the catalog entries that no asset claims. One MatchIndex serves
 * both passes and points into the skill state, so that state must not change during the call.
 */
#include "app/snapshot/skill_members.h"

#include <array>
#include <new>
#include <unordered_map>
#include <vector>

#include "app/skills/skill_sources.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/target_workspace.h"

// Divisions: catalog views, source discovery, the asset elements, the "skillManagement" value.

namespace app::snapshot {
namespace {

using skills::CatalogAvailability;
using skills::SkillCatalogScope;
using skills::SkillCatalogWorkspace;
using skills::SkillEntry;
using skills::SkillIssue;
using skills::SkillManagementState;

// Indexed by the number of a SkillStoreHealth value, so the words must keep the order of the
// enumerators.
constexpr std::array<std::string_view, 6> kStoreHealthWords = {"unavailable", "ready",       "read_failed",
                                                               "corrupt",     "write_failed", "outcome_unknown"};
// Indexed by SourceSettingsHealth in the same way, but not interchangeable with the table above:
// index 4 is "missing" here and "write_failed" there.
constexpr std::array<std::string_view, 9> kSourceHealthWords = {
    "unavailable", "ready", "read_failed", "corrupt", "missing", "unsupported_schema", "too_large", "write_failed",
    "outcome_unknown"};

// A number outside the table, such as 6 with its six words, reads as "outcome_unknown" instead of
// indexing past the end.
std::string_view storeHealthWord(skills::SkillStoreHealth h) {
  const auto i = static_cast<std::size_t>(h);
  return i < kStoreHealthWords.size() ? kStoreHealthWords[i] : "outcome_unknown";
}
std::string_view sourceHealthWord(skills::SourceSettingsHealth h) {
  const auto i = static_cast<std::size_t>(h);
  return i < kSourceHealthWords.size() ? kSourceHealthWords[i] : "outcome_unknown";
}

// A slot that is not present is passed over even when its id is equal. The result points into the
// state's own list, so it holds only while that list is unchanged.
const SkillCatalogWorkspace* findSlot(const SkillManagementState& s, std::uint64_t id) {
  for (const SkillCatalogWorkspace& w : s.catalogs.workspaces)
    if (w.present && w.id == id) return &w;
  return nullptr;
}

// --- Catalog views ---

std::expected<void, Error> writeView(const SkillSnapshotInputs& in, SnapshotText& t, const SkillCatalogScope* scope,
                                     bool usable) {
  skills::SkillCatalogCopy empty;
  SkillListingView view;
  std::vector<SkillListingEntry> entries;
  std::vector<SkillListingIssue> issues;
  // A scope that cannot be used still gives a complete listing object, with availability 4 and no
  // skills, rather than null.
  if (!usable || scope == nullptr) {
    view.availability = 4;
  } else {
    // A running job counts as loading (1) whatever is stored; otherwise the stored number is taken
    // over, so it has to follow the view's numbering. The branch for a ready slot does not use it:
    // an installed catalog stays listed while a new job runs.
    const std::uint8_t base = scope->job != nullptr ? 1 : static_cast<std::uint8_t>(scope->availability);
    if (scope->slot.ready()) {
      const skills::SkillCatalogCopy& c = scope->slot.catalog;
      view.availability = c.degraded ? 3 : 2;
      view.redacted = c.redacted;
      view.revision = c.revision;
      view.selectionRevision = scope->slot.selectionRevision;
      // Reserving up front puts the allocation inside the try, so the appends below need no
      // further memory as long as the spans hold no more than these counts.
      try {
        entries.reserve(c.skillCount);
        issues.reserve(c.issueCount);
      } catch (const std::bad_alloc&) {
        return std::unexpected(Error::SnapshotTooLarge);
      }
      for (const SkillEntry& e : c.skillSpan()) {
        // The texts and the argument pointer lead into the catalog copy, so the scope's catalog
        // must stay in place until the listing is written.
        entries.push_back({e.skillId, e.invocationName, e.displayName, e.description, e.argumentNames.data(),
                           e.argumentNames.size(), e.maxValues, e.enabled});
      }
      for (const SkillIssue& i : c.issueSpan()) {
        // The issue's policy key is what the listing shows as its "invocationName".
        issues.push_back({skills::skillIssueCodeWord(i.code), i.skillPolicyKey, i.hasSkillPolicyKey});
      }
      // The view borrows both vectors. The pointers are taken after the last append, since growth
      // could move the elements, and the vectors must live until the write below is done.
      view.skills = entries.data();
      view.skillCount = entries.size();
      view.issues = issues.data();
      view.issueCount = issues.size();
    } else if (scope->slot.state == 3) {
      // A catalog thrown away while its scope stays: another one is coming, unless nothing was
      // ever asked for the scope. The availability stored with the old one no longer holds.
      view.availability = base != 0 ? 1 : 4;
    } else {
      // Nothing installed: the stored availability says what the page sees: nothing asked yet,
      // loading, or left without one.
      view.availability = base;
    }
  }
  // Whatever error the listing returns, the snapshot text is failed with SnapshotTooLarge.
  if (!writeSkillListingWith(in.skillListing, in.workbench, t.sink, view)) t.fail(Error::SnapshotTooLarge);
  return t.result();
}

// --- Source discovery ---

struct DiscoveryRecord {
  skills::CompatSourceFlags flags{};
  const skills::SkillSourceStatuses* statuses = nullptr;  // null: no results
  // Tells apart the two cases without results: true gives entries in the state "checking", false
  // makes the whole discovery value null.
  bool listing = false;
};

// The state is picked in a fixed order: the disabled flag, then absent results as "checking", and
// only then the status at `index`. `statuses` may be null, so it must not be read before the
// second test.
void writeEntry(SnapshotText& t, std::string_view id, const skills::SkillSourceStatuses* statuses, std::size_t index,
                bool disabled) {
  t.raw("{\"sourceId\":");
  t.word(id);
  t.raw(",\"state\":");
  if (disabled) {
    t.raw("\"disabled\",\"reason\":null}");
    return;
  }
  if (statuses == nullptr) {
    t.raw("\"checking\",\"reason\":null}");
    return;
  }
  const skills::SkillRootStatus s = (*statuses)[index];
  // The low byte is the state and the byte above it the reason. For 0x0103 the state is 3, which
  // leaves the switch by its default, and the reason 1 gives "unsupported_entry".
  switch (s & 0xff) {
    case 0: t.raw("\"disabled\",\"reason\":null}"); return;
    case 1: t.raw("\"missing\",\"reason\":null}"); return;
    case 2: t.raw("\"checked\",\"reason\":null}"); return;
    default: break;
  }
  const std::uint8_t reason = static_cast<std::uint8_t>(s >> 8);
  t.raw("\"error\",\"reason\":");
  t.word(reason == 0 ? "unreadable" : reason == 1 ? "unsupported_entry" : "changed");
  t.raw("}");
}

void writeDiscovery(SnapshotText& t, bool withWorkspace, const DiscoveryRecord& r) {
  if (r.statuses == nullptr && !r.listing) {
    t.raw("null");
    return;
  }
  t.raw("[");
  // Positions 1 and 2 of the statuses belong to the two agents sources, and the compat rows start
  // at 3: the row with index 2 reads position 5. No flag is consulted for the agents sources, so
  // they are passed as not disabled.
  writeEntry(t, skills::kAgentsUserSourceId, r.statuses, 1, false);
  if (withWorkspace) {
    t.raw(",");
    writeEntry(t, skills::kAgentsWorkspaceSourceId, r.statuses, 2, false);
  }
  for (const skills::CompatSkillSource& row : skills::kCompatSkillSources) {
    // Outside a workspace these rows are left out of the array, not shown as disabled.
    if (row.workspace && !withWorkspace) continue;
    t.raw(",");
    // Bit 0 of a row's flags means that the source is switched on. The cleared bit wins over any
    // status still held from an earlier listing.
    writeEntry(t, row.id, r.statuses, 3u + row.index, (r.flags[row.index] & 1) == 0);
  }
  t.raw("]");
}

DiscoveryRecord discoveryOf(const SkillManagementState& s, const SkillCatalogScope& scope, bool workspace) {
  DiscoveryRecord r;
  // The flags are masked for the kind of scope and kept in the record, while the statuses are only
  // pointed at, so the scope must outlive the record.
  r.flags = skills::maskCompatSourceFlags(s.stores.sourceSettings.sources, workspace);
  if (scope.slot.statusesPresent) r.statuses = &scope.slot.statuses;
  // A running job or an odd stored availability counts as a listing under way.
  r.listing = scope.job != nullptr || (static_cast<std::uint8_t>(scope.availability) & 1) != 0;
  return r;
}

// --- Asset elements ---

struct ScopeCatalog {
  const skills::SkillCatalogSlot* slot = nullptr;  // null: not loaded
  const SkillCatalogScope* scope = nullptr;
  bool workspace = false;
  std::uint64_t workspaceId = 0;
};

skills::SkillEntrySource sourceOf(const SkillEntry& e) {
  return {e.invocationName, e.providerId, e.contributionId, e.sourceInstanceId,
          e.sourceScope == skills::SkillSourceScope::workspace};
}

// The entries of each catalog by invocation name, in catalog order (an entry matches a target
// only under its own name), and the assets by target name; made once per "skillManagement".
struct MatchIndex {
  std::unordered_map<const skills::SkillCatalogSlot*, std::unordered_map<std::string_view, std::vector<const SkillEntry*>>>
      entries;
  std::unordered_map<std::string_view, std::vector<const skills::SkillAssetRecord*>> assets;
  bool assetsIndexed = false;

  // Indexes a catalog the first time it is asked for; `slot` must not be null. The returned
  // pointer stays good while other catalogs are added, because an unordered_map does not move its
  // elements when it rehashes.
  const std::vector<const SkillEntry*>* named(const skills::SkillCatalogSlot* slot, std::string_view name) {
    auto [at, made] = entries.try_emplace(slot);
    if (made)
      for (const SkillEntry& e : slot->catalog.skillSpan()) at->second[e.invocationName].push_back(&e);
    auto found = at->second.find(name);
    return found == at->second.end() ? nullptr : &found->second;
  }
  // Indexes the assets on the first call and reuses the result afterwards, so `s` must be the same
  // state on each call. The list mixes assets of different scopes; the caller has to sort them
  // out.
  const std::vector<const skills::SkillAssetRecord*>* targeting(const SkillManagementState& s, std::string_view name) {
    if (!assetsIndexed) {
      for (const skills::SkillAssetRecord& a : s.stores.management.assets) assets[a.targetEntry].push_back(&a);
      assetsIndexed = true;
    }
    auto found = assets.find(name);
    return found == assets.end() ? nullptr : &found->second;
  }
};

// The name only narrows the search: matchSkillEntryTarget decides, 0 meaning a match, and the
// first match in catalog order wins. Null stands both for a catalog that is not loaded and for a
// target without an entry.
const SkillEntry* matchedEntry(MatchIndex& index, const ScopeCatalog& c, std::string_view target) {
  if (c.slot == nullptr) return nullptr;
  const auto* candidates = index.named(c.slot, target);
  if (candidates == nullptr) return nullptr;
  for (const SkillEntry* e : *candidates)
    if (skills::matchSkillEntryTarget(c.workspace, target, sourceOf(*e)) == 0) return e;
  return nullptr;
}

// Only an entry of the directory provider that has a contribution id and a source instance that
// can be found gets an origin. Anything else is null, including an asset for which no entry was
// matched.
void writeOrigin(SnapshotText& t, const SkillEntry* e, bool workspaceCatalog) {
  if (e == nullptr || e->providerId != skills::kDirectoryProviderId || e->contributionId.empty()) {
    t.raw("null");
    return;
  }
  const skills::SkillSourceMatch m =
      skills::findSkillSourceById(workspaceCatalog, e->sourceInstanceId, e->sourceScope == skills::SkillSourceScope::workspace);
  if (!m.found) {
    t.raw("null");
    return;
  }
  t.raw("{\"ecosystem\":");
  t.word(m.tool == 0 ? "agents" : m.tool == 1 ? "zoziri" : "codex");
  t.raw(",\"scope\":");
  t.word(m.project ? "project" : "personal");
  t.raw("}");
}

void writeScope(SnapshotText& t, bool project, std::uint64_t workspaceId) {
  if (project) {
    t.raw("{\"kind\":\"project\",\"workspaceId\":");
    t.quoted(workspaceId);
    t.raw("}");
  } else {
    t.raw("{\"kind\":\"personal\",\"workspaceId\":null}");
  }
}

struct TailInputs {
  // These stay false for an external entry, which therefore offers no export, reimport, uninstall
  // or retry.
  bool readyWithScope = false, pending = false, retry = false;
  // Why an installed skill's folder is not usable as it stands now; empty when it is.
  std::string_view presenceIssue;
};

// Ends the element that writeAsset or writeExternal began, closing brace included. `e` may be null
// and `c` may have no slot: the key, enablement and selection revision then become null,
// "maxValues" 0 and "argumentNames" an empty list.
void writeTail(SnapshotText& t, const SkillManagementState& s, const ScopeCatalog& c, const SkillEntry* e,
               std::string_view target, const TailInputs& in, bool project) {
  const bool storeReady = s.stores.managementHealth == skills::SkillStoreHealth::ready;
  const bool loaded = s.stores.sourceSettingsLoaded;
  t.raw(",\"skillPolicyKey\":");
  if (e != nullptr) t.text(e->skillPolicyKey); else t.raw("null");
  t.raw(",\"argumentNames\":[");
  if (e != nullptr) {
    bool first = true;
    for (std::string_view n : e->argumentNames) {
      if (!first) t.raw(",");
      first = false;
      t.text(n);
    }
  }
  t.raw("],\"maxValues\":");
  t.bareNumber(e != nullptr ? e->maxValues : 0);
  t.raw(",\"canExport\":");
  // A presence issue blocks export and reimport but not uninstall. A ready asset whose folder is
  // gone, with a ready store and loaded settings, gets "canExport" and "canReimport" false and
  // "canUninstall" true.
  t.boolean(in.readyWithScope && in.presenceIssue.empty() && storeReady);
  t.raw(",\"canReimport\":");
  t.boolean(in.readyWithScope && in.presenceIssue.empty() && storeReady && loaded);
  t.raw(",\"canUninstall\":");
  t.boolean((in.readyWithScope || in.pending) && storeReady && loaded);
  t.raw(",\"canRetry\":");
  t.boolean(in.retry);
  const auto eh = s.stores.enablementHealth;
  // Enablement is reported and may be changed only when this holds; otherwise its members are null
  // and "canSetEnabled" is false. The tests on `e` and the slot also guard the reads through both
  // pointers further down.
  const bool known = e != nullptr && eh != skills::SkillStoreHealth::unavailable &&
                     eh != skills::SkillStoreHealth::readFailed && eh != skills::SkillStoreHealth::corrupt &&
                     eh != skills::SkillStoreHealth::outcomeUnknown && loaded && c.slot != nullptr;
  t.raw(",\"enabled\":");
  if (known) t.boolean(e->enabled); else t.raw("null");
  t.raw(",\"enablementState\":");
  if (!known) {
    t.raw("null");
  } else if (!project) {
    t.word(e->enabled ? "enabled" : "disabled");
  } else {
    // For a project the state tells the workspace's own override, while "enabled" above comes from
    // the catalog entry. An enabled entry whose lookup gives neither constant is written as
    // "enabled" true beside the state "inherit".
    const std::int32_t o =
        skills::lookupWorkspaceSkillOverride(s.stores.enablement.workspaces, c.workspaceId, e->skillPolicyKey);
    t.word(o == skills::kWorkspaceOverrideEnabled    ? "enabled"
           : o == skills::kWorkspaceOverrideDisabled ? "disabled"
                                                     : "inherit");
  }
  t.raw(",\"canSetEnabled\":");
  t.boolean(known);
  t.raw(",\"selectionRevision\":");
  if (known) t.quoted(c.slot->selectionRevision); else t.raw("null");
  t.raw(",\"issueCodes\":[");
  if (!in.presenceIssue.empty()) t.word(in.presenceIssue);
  if (c.slot != nullptr) {
    // A presence issue already stands first in the array, so the first catalog issue then needs a
    // comma before it.
    bool first = in.presenceIssue.empty();
    for (const SkillIssue& i : c.slot->catalog.issueSpan()) {
      bool concerns = false;
      if (e != nullptr) {
        // With a matched entry, an issue must also share its provider, source instance and scope,
        // so a skill of the same name from another source does not lend it issues. Without an
        // entry there is nothing to compare with, and matchSkillIssueTarget decides from the
        // target alone.
        concerns = i.hasSkillPolicyKey && i.skillPolicyKey == target && i.providerId == e->providerId &&
                   i.sourceInstanceId == e->sourceInstanceId && i.sourceScope == e->sourceScope;
      } else {
        concerns = skills::matchSkillIssueTarget(c.workspace, target,
                                                 {"", i.providerId, i.skillPolicyKey, i.sourceInstanceId,
                                                  i.sourceScope == skills::SkillSourceScope::workspace});
      }
      if (!concerns) continue;
      if (!first) t.raw(",");
      first = false;
      t.word(skills::skillIssueCodeWord(i.code));
    }
  }
  t.raw("]}");
}

// The folder of a ready asset as it is now: a skill whose folder or "SKILL.md" went away since
// it was installed is not ready, whatever the store and the last catalog say. The word says
// why; empty when the folder is as installed or cannot be looked at.
std::string_view presenceIssue(const SkillSnapshotInputs& in, const skills::SkillAssetRecord& a) {
  // The folder is looked at only for a ready asset without a recovery record; other assets keep
  // the state word that their record gives them.
  if (a.recovery || a.state != skills::SkillAssetState::ready) return {};
  const SkillManagementState& s = *in.skills;
  std::string_view base;
  if (!a.isProject) {
    if (!s.catalogs.home) return {};
    base = *s.catalogs.home;
  } else if (const SkillCatalogWorkspace* w = findSlot(s, a.workspaceId); w != nullptr && !w->root.empty()) {
    base = w->root;
  } else {
    return {};
  }
  switch (skills::checkInstalledSkill(s.io, base, a.targetEntry)) {
    case skills::InstalledSkillPresence::folderMissing: return "asset_unavailable";
    case skills::InstalledSkillPresence::notAFolder: return "unsupported_entry";
    case skills::InstalledSkillPresence::definitionMissing: return "invalid_definition";
    case skills::InstalledSkillPresence::present:
    case skills::InstalledSkillPresence::unknown: break;
  }
  return {};
}

std::string_view managementState(const skills::SkillAssetRecord& a, std::string_view presence) {
  // This test can come first because presenceIssue gives a word only for a ready asset without a
  // recovery record, so "missing" replaces "ready" and no other state.
  if (!presence.empty()) return "missing";

  if (!a.recovery) {
    if (a.state == skills::SkillAssetState::ready) return "ready";
    if (a.state == skills::SkillAssetState::pendingVerification) return "pending_verification";
    return "externally_managed";
  }
  // A recovery that only waits for reconciliation reads the same as an asset pending verification
  // without a recovery record. Any other combination with a recovery record is
  // "recovery_required".
  if (a.state == skills::SkillAssetState::pendingVerification &&
      a.recovery->phase == skills::SkillRecoveryPhase::reconciliationPending)
    return "pending_verification";
  return "recovery_required";
}

std::string_view sourceKindWord(skills::SkillSourceKind k) {
  switch (k) {
    case skills::SkillSourceKind::localPackage: return "local_package";
    case skills::SkillSourceKind::localDirectory: return "local_directory";
    case skills::SkillSourceKind::external: return "external";
  }
  return "external";
}

// Needs an id of exactly 16 bytes: 32 digits and two quotes fill the 34 characters. Byte i goes to
// positions 1 + 2i and 2 + 2i, so byte 15 ends at 32, just before the closing quote. A byte 0x3a
// is written as "3a".
void writeInstallId(SnapshotText& t, const skills::InstallId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  char out[34];
  out[0] = '"';
  for (std::size_t i = 0; i < id.size(); ++i) {
    out[1 + 2 * i] = kHex[id[i] >> 4];
    out[2 + 2 * i] = kHex[id[i] & 15];
  }
  out[33] = '"';
  t.raw(std::string_view(out, sizeof out));
}

// The catalog of the workspace at registry index `i`, when it is shown.
ScopeCatalog workspaceSkillCatalogAt(const SkillSnapshotInputs& in, std::size_t i) {
  const SkillManagementState& s = *in.skills;
  // The workbench is read without a null test, so callers must make sure there is one.
  const Workbench& wb = *in.workbench;
  if (i >= kWorkspaceRows) return {};
  const WorkspaceRow& row = wb.workspaces[i];
  if (row.present == 0 || row.automatic != 0 || row.visible == 0 || row.availability != 0) return {};
  const SkillCatalogWorkspace* w = findSlot(s, row.id);
  // The slot has to be of the same epoch as the registry row. A catalog held for another epoch of
  // the same id counts as not loaded.
  if (w == nullptr || w->epoch != row.epoch || w->catalogReady != 1 || !s.stores.sourceSettingsLoaded ||
      !w->scope.slot.ready())
    return {};
  return {&w->scope.slot, &w->scope, true, row.id};
}

ScopeCatalog personalCatalog(const SkillManagementState& s) {
  if (!s.catalogs.personal.slot.ready()) return {};
  return {&s.catalogs.personal.slot, &s.catalogs.personal, false, 0};
}

ScopeCatalog assetScopeCatalog(const SkillSnapshotInputs& in, const skills::SkillAssetRecord& a) {
  if (!a.isProject) return personalCatalog(*in.skills);
  if (in.workbench == nullptr) return {};
  for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
    if (in.workbench->workspaces[i].present != 0 && in.workbench->workspaces[i].id == a.workspaceId) {
      // The first present row with the id settles the matter: if its catalog is not shown, the
      // asset is written without a catalog entry.
      return workspaceSkillCatalogAt(in, i);
    }
  }
  return {};
}

// Works outwards from the asset: its recovery record and slot, the stores, the state of its scope,
// and last the target workspace. The early test for a project asset without a slot is what lets
// the later lines read through `slot`.
bool canRetrySkillAsset(const SkillSnapshotInputs& in, const skills::SkillAssetRecord& a) {
  const SkillManagementState& s = *in.skills;
  const SkillCatalogWorkspace* slot = a.isProject ? findSlot(s, a.workspaceId) : nullptr;
  if (!a.recovery || (a.isProject && slot == nullptr)) return false;
  if (s.skillStateClosing || !s.stores.management.loaded || s.stores.managementHealth != skills::SkillStoreHealth::ready ||
      s.skillOperationBusy)
    return false;
  // A personal asset needs an idle personal catalog and a known home. A project asset needs a slot
  // that is ready, has no job and is not limited to personal skills.
  if (!a.isProject) {
    const SkillCatalogScope& p = s.catalogs.personal;
    if (p.job != nullptr || (static_cast<std::uint8_t>(p.availability) & 1) != 0 || !s.catalogs.home) return false;
  } else if (slot->catalogReady != 1 || slot->scope.job != nullptr || slot->personalOnly) {
    return false;
  }
  // Only a pending reconciliation depends on the source settings; a retry in any other recovery
  // phase may be offered while they are not loaded.
  if (a.state == skills::SkillAssetState::pendingVerification &&
      a.recovery->phase == skills::SkillRecoveryPhase::reconciliationPending && !s.stores.sourceSettingsLoaded)
    return false;
  // The retry command acts only on a scope it may act on now: the workspace still in the epoch of
  // its slot and usable, and no task of the scope in the middle of an operation.
  if (in.workbench == nullptr) return false;
  const TargetWorkspace target = a.isProject ? TargetWorkspace{a.workspaceId, slot->epoch, true} : TargetWorkspace{};
  return resolveTargetWorkspace(*in.workbench, target).has_value();
}

// The matched entry supplies the id, names and description. An asset without one still gives a
// full element: its target entry stands in for both names, the description is empty and the id is
// null.
void writeAsset(SnapshotText& t, const SkillSnapshotInputs& in, MatchIndex& index, const skills::SkillAssetRecord& a) {
  const SkillManagementState& s = *in.skills;
  const ScopeCatalog c = assetScopeCatalog(in, a);
  const SkillEntry* e = matchedEntry(index, c, a.targetEntry);
  t.raw("{\"installId\":");
  writeInstallId(t, a.installId);
  t.raw(",\"sourceKind\":");
  t.word(sourceKindWord(a.sourceKind));
  t.raw(",\"scope\":");
  writeScope(t, a.isProject, a.workspaceId);
  t.raw(",\"origin\":");
  writeOrigin(t, e, a.isProject);
  // Looked up once and used for both the state word and the tail, so the two agree even if the
  // folder changes in between.
  const std::string_view presence = presenceIssue(in, a);
  t.raw(",\"managementState\":");
  t.word(managementState(a, presence));
  t.raw(",\"skillId\":");
  if (e != nullptr) t.text(e->skillId); else t.raw("null");
  t.raw(",\"invocationName\":");
  t.text(e != nullptr ? e->invocationName : std::string_view(a.targetEntry));
  t.raw(",\"displayName\":");
  t.text(e != nullptr ? e->displayName : std::string_view(a.targetEntry));
  t.raw(",\"description\":");
  t.text(e != nullptr ? e->description : std::string_view());
  TailInputs tail;
  // For a project asset an existing slot is enough; its catalog need not be shown. Such an asset
  // can be exportable while its names still fall back to the target entry.
  const bool scopeExists = !a.isProject || findSlot(s, a.workspaceId) != nullptr;
  tail.readyWithScope = !a.recovery && a.state == skills::SkillAssetState::ready && scopeExists;
  // Kept apart from readyWithScope because it permits uninstalling but neither export nor
  // reimport.
  tail.pending = a.state == skills::SkillAssetState::pendingVerification &&
                 (!a.recovery || a.recovery->phase == skills::SkillRecoveryPhase::reconciliationPending);
  tail.retry = a.recovery && s.stores.managementHealth == skills::SkillStoreHealth::ready && canRetrySkillAsset(in, a);
  tail.presenceIssue = presence;
  writeTail(t, s, c, e, a.targetEntry, tail, a.isProject);
}

void writeExternal(SnapshotText& t, const SkillSnapshotInputs& in, const ScopeCatalog& c, const SkillEntry& e) {
  t.raw("{\"installId\":null,\"sourceKind\":\"external\",\"scope\":");
  writeScope(t, c.workspace, c.workspaceId);
  t.raw(",\"origin\":");
  writeOrigin(t, &e, c.workspace);
  t.raw(",\"managementState\":\"externally_managed\",\"skillId\":");
  t.text(e.skillId);
  t.raw(",\"invocationName\":");
  t.text(e.invocationName);
  t.raw(",\"displayName\":");
  t.text(e.displayName);
  t.raw(",\"description\":");
  t.text(e.description);
  // The entry serves as its own target, so its invocation name is what the issues are compared
  // with.
  writeTail(t, *in.skills, c, &e, e.invocationName, {}, c.workspace);
}

// The external elements of one catalog: its entries that no asset of the scope matches.
void writeExternals(SnapshotText& t, const SkillSnapshotInputs& in, MatchIndex& index, const ScopeCatalog& c,
                    bool& first) {
  // The slot must not be null here; both callers test it.
  for (const SkillEntry& e : c.slot->catalog.skillSpan()) {
    bool managed = false;
    if (const auto* assets = index.targeting(*in.skills, e.invocationName)) {
      for (const skills::SkillAssetRecord* a : *assets) {
        // The index finds assets by name across scopes. Without this test a personal asset would
        // hide a workspace entry of the same name, or an asset of one workspace that of another.
        if (a->isProject != c.workspace || (a->isProject && a->workspaceId != c.workspaceId)) continue;
        if (skills::matchSkillEntryTarget(c.workspace, a->targetEntry, sourceOf(e)) == 0) {
          managed = true;
          break;
        }
      }
    }
    if (managed) continue;
    // `first` is shared with the asset loop and the other catalogs, because all their elements
    // land in one array.
    if (!first) t.raw(",");
    first = false;
    writeExternal(t, in, c, e);
  }
}

}  // namespace

std::expected<void, Error> writePersonalSkillCatalog(const SkillSnapshotInputs& in, SnapshotText& t) noexcept {
  // The null scope leads writeView to the unavailable listing.
  if (in.skills == nullptr) return writeView(in, t, nullptr, false);
  return writeView(in, t, &in.skills->catalogs.personal, in.skills->stores.sourceSettingsLoaded);
}

std::expected<void, Error> writeWorkspaceSkillCatalog(const SkillSnapshotInputs& in, SnapshotText& t,
                                                      std::uint64_t workspaceId) noexcept {
  const SkillCatalogWorkspace* w = in.skills != nullptr ? findSlot(*in.skills, workspaceId) : nullptr;
  // An absent slot and one that is not ready for use both end as availability 4. Testing `w` first
  // also keeps this line from reading through null skills.
  const bool usable = w != nullptr && in.skills->stores.sourceSettingsLoaded && w->catalogReady == 1;
  return writeView(in, t, w != nullptr ? &w->scope : nullptr, usable);
}

std::expected<void, Error> writeWorkspaceSkillSourceDiscovery(const SkillSnapshotInputs& in, SnapshotText& t,
                                                              std::uint64_t workspaceId, std::uint64_t epoch) noexcept {
  const SkillCatalogWorkspace* w = in.skills != nullptr ? findSlot(*in.skills, workspaceId) : nullptr;
  // The order of the tests matters: a null `w` also covers null skills, so the later ones may read
  // through both. Unlike the catalog, discovery that cannot be shown is a plain null.
  if (w == nullptr || !in.skills->stores.sourceSettingsLoaded || w->epoch != epoch || w->catalogReady != 1 ||
      w->personalOnly || !in.skills->catalogs.home) {
    t.raw("null");
    return t.result();
  }
  writeDiscovery(t, true, discoveryOf(*in.skills, w->scope, true));
  return t.result();
}

std::expected<void, Error> writeSkillManagementSnapshot(const SkillSnapshotInputs& in, SnapshotText& t) noexcept {
  if (in.skills == nullptr) {
    t.raw("null");
    return t.result();
  }
  const SkillManagementState& s = *in.skills;
  const skills::SkillStores& st = s.stores;
  const bool loaded = st.sourceSettingsLoaded;
  // The settings counter is the revision floor, the highest revision ever read, written or tried
  // (never below the loaded one): at its largest no new settings revision can be made, and the
  // recovery command refuses.
  const bool actions = st.sourcesDirectory >= 0 && !s.skillStateClosing && !s.skillOperationBusy &&
                       st.sourceRecoveryToken != UINT64_MAX && st.sourceSettings.revision != UINT64_MAX &&
                       st.sourceRevisionFloor != UINT64_MAX;
  t.raw("{\"availability\":");
  t.word(storeHealthWord(st.managementHealth));
  t.raw(",\"enablementAvailability\":");
  t.word(storeHealthWord(st.enablementHealth));
  t.raw(",\"sourceSettings\":{\"revision\":");
  if (loaded) t.quoted(st.sourceSettings.revision); else t.raw("null");
  t.raw(",\"health\":");
  t.word(sourceHealthWord(st.sourceSettingsHealth));
  t.raw(",\"entries\":[");
  for (const skills::CompatSkillSource& row : skills::kCompatSkillSources) {
    // The comma depends on the row's index, not on a flag, so the row with index 0 has to come
    // first in the table.
    if (row.index != 0) t.raw(",");
    t.raw("{\"sourceId\":");
    t.word(row.id);
    t.raw(",\"enabled\":");
    if (loaded) t.boolean((st.sourceSettings.sources[row.index] & 1) != 0); else t.raw("null");
    t.raw(",\"canSetEnabled\":");
    // Switching a source needs loaded settings, while reread, reset and the token need settings
    // that are not loaded. With `actions` true, only one of these two groups is therefore offered.
    t.boolean(actions && loaded);
    t.raw("}");
  }
  // Reset is offered only for corrupt or missing settings; with other health values, such as a
  // failed read, a reread is the most that remains.
  const bool resettable = st.sourceSettingsHealth == skills::SourceSettingsHealth::corrupt ||
                          st.sourceSettingsHealth == skills::SourceSettingsHealth::missing;
  t.raw("],\"recovery\":{\"canReread\":");
  t.boolean(actions && !loaded);
  t.raw(",\"canReset\":");
  t.boolean(actions && !loaded && resettable);
  t.raw(",\"token\":");
  if (actions && !loaded) t.quoted(st.sourceRecoveryToken); else t.raw("null");
  t.raw("}},\"personalSourceDiscovery\":");
  if (!loaded || !s.catalogs.home) {
    t.raw("null");
  } else {
    writeDiscovery(t, false, discoveryOf(s, s.catalogs.personal, false));
  }
  t.raw(",\"assets\":[");
  bool first = true;
  // Building the index can run out of memory. It is caught here because an exception leaving a
  // noexcept function would end the program; the text is failed with SnapshotTooLarge instead.
  try {
    MatchIndex index;
    // Assets come first, in store order, then the external entries of the personal catalog, then
    // those of the shown workspaces in registry order.
    for (const skills::SkillAssetRecord& a : st.management.assets) {
      if (!first) t.raw(",");
      first = false;
      writeAsset(t, in, index, a);
    }
    const ScopeCatalog personal = personalCatalog(s);
    if (personal.slot != nullptr) writeExternals(t, in, index, personal, first);
    if (in.workbench != nullptr) {
      for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
        const ScopeCatalog c = workspaceSkillCatalogAt(in, i);
        if (c.slot != nullptr) writeExternals(t, in, index, c, first);
      }
    }
  } catch (const std::bad_alloc&) {
    t.fail(Error::SnapshotTooLarge);
  }
  t.raw("]}");
  return t.result();
}

namespace {
// Brings the catalog writer into the callback form of WorkspaceSnapshotContext; `context` must be
// the SkillSnapshotInputs stored by skillWorkspaceContext.
std::expected<void, Error> contextCatalog(void* context, SnapshotText& out, std::uint64_t id) noexcept {
  return writeWorkspaceSkillCatalog(*static_cast<const SkillSnapshotInputs*>(context), out, id);
}
std::expected<void, Error> contextDiscovery(void* context, SnapshotText& out, std::uint64_t id,
                                            std::uint64_t epoch) noexcept {
  return writeWorkspaceSkillSourceDiscovery(*static_cast<const SkillSnapshotInputs*>(context), out, id, epoch);
}
}  // namespace

// The context keeps a pointer to `in`, not a copy, so the inputs must outlive its use. The const
// cast away here is restored in both callbacks.
WorkspaceSnapshotContext skillWorkspaceContext(const SkillSnapshotInputs& in) noexcept {
  return WorkspaceSnapshotContext{&contextCatalog, &contextDiscovery,
                                  const_cast<void*>(static_cast<const void*>(&in)), in.skillListing};
}

}  // namespace app::snapshot
