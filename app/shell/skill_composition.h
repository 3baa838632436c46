// The skill catalogs in the running application: the coordinator of the composed skill state
// pointed at the session host's leases, the store queue Q1, the main-loop wake, the Workbench
// budget, the user's HOME and the built-in skill root; its workspace records kept in step with the
// workspace registry; its pump run by the application pump; the skill methods behind the
// bridge's entry guards; and the closing pass that gives every lease back before the engine is
// drained.
//
// UI thread only, except the catalog jobs the coordinator hands to Q1.
#pragma once

#include "app/snapshot/workspace_methods.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/base/errors.h"
#include "app/commands/compact_availability.h"
#include "app/shell/bridge_table.h"
#include "app/shell/host_services.h"
#include "app/skills/skill_state.h"
#include "app/snapshot/snapshot_transfer.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::shell {

inline constexpr std::string_view kRefreshWorkspaceSkillCatalogMethod = "orvane.workspaces.refreshSkillCatalog";

struct SkillComposition {
  skills::SkillManagementState* state = nullptr;
  Workbench* workbench = nullptr;
  snapshot::SnapshotBridgeContext* bridge = nullptr;
  const AppHostServices* services = nullptr;
  WorkbenchUiWake wake;
  // The application pump the skill commands run before they read the state.
  void* pumpContext = nullptr;
  void (*pump)(void* context) = nullptr;
  // Whether a task may go on (the task runtime's admission facts): an automatic workspace's
  // catalog is refreshed only while the task that owns it may.
  commands::TaskServices taskServices;
  // The skill files start-up read; its folder stays open for the life of the skill stores.
  skills::SkillStartupFiles files;
  // What one installed skill catalog may hold; handed to the catalogs' pump.
  skills::SkillCatalogLimits catalogLimits;
  bool composed = false;
};

struct SkillCompositionInputs {
  SessionHost* host = nullptr;
  std::optional<std::string> home;         // HOME, spelled as its real path
  std::optional<std::string> builtinRoot;  // the canonical local skill root
  std::optional<std::string> stagingRoot;  // the state root's "workbench/skill-staging"
};

// Points the coordinator of the Workbench's skill state at its services, resumes the personal
// scope's unfinished asset operations and asks for the personal catalog (a full queue leaves it
// due). Nothing happens without composed skill stores,
// a session host or Q1.
void composeSkillCatalogs(SkillComposition& c, const SkillCompositionInputs& in) noexcept;

// The task runtime's way to the catalog of a workspace a task owns: once the owner made the
// workspace visible, its record may take catalogs (personal sources only) and one is asked for
// under the next generation; a full queue leaves the request due, any other refusal leaves the
// record without a catalog ("unavailable").
[[nodiscard]] TaskWorkspaceCatalogs workspaceCatalogsOf(SkillComposition& c) noexcept;
// The chosen-workspace hook: resumes the skill operations left unfinished in its project scope.
[[nodiscard]] snapshot::WorkspaceSkillScopeHook workspaceSkillScopeOf(SkillComposition& c) noexcept;

// The registry's workspaces into the coordinator's records (a manual row that is visible and
// available, or an owned one its task made visible, may take catalogs), then the coordinator's
// pump with the Workbench budget, the catalog limits and the wall clock; a change advances the
// Workbench revision. True when something changed.
bool pumpComposedSkills(SkillComposition& c) noexcept;
// The same without the revision: the pass the central task-state step runs first, which raises
// the revision itself when this answers true.
bool stepComposedSkills(SkillComposition& c) noexcept;

// At shutdown, before the engine is drained: nothing new starts, a queued catalog job is
// cancelled and a running one waited for (Q1 is closed and its workers joined), finished jobs
// are discarded and every catalog's lease is given back. The skill files' folder is closed with the
// stores (releaseSkillStartupFolder).
void closeComposedSkills(SkillComposition& c) noexcept;

// Closes the folder the skill files were read from, once the stores are torn down.
void releaseSkillStartupFolder(SkillComposition& c) noexcept;

// "orvane.skills.setEnabled", ".refreshCatalog", ".setSourceEnabled", ".recoverSourceSettings",
// the asset commands (".chooseImport", ".install", ".reimport", ".detail", ".export", ".retry",
// ".uninstall") and "orvane.workspaces.refreshSkillCatalog" behind the entry guards.
void pointSkillMethods(BridgeTable& table, SkillComposition& c) noexcept;

}  // namespace app::shell
