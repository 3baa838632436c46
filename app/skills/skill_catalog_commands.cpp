/*
 * Serves two calls from the page: changing one skill's setting for the user or for one project,
 * and reloading the personal catalog. A change passes from payload checks to staleness checks,
 * then to an edited copy of the enablement document, then to cloned catalogs with recomputed
 * marks, then to the save. Only after a successful save do the clones replace the catalogs in
 * their slots, so the order of these stages must hold. A refusal that has a reason word becomes an
 * ordinary reply, and one without fails the call with the error's name. The workspace reload at
 * the end is for other callers and repeats the generation and running-job checks of the personal
 * one.
 */
#include "app/skills/skill_catalog_commands.h"

#include <initializer_list>
#include <new>
#include <vector>

#include "app/base/empty_arguments.h"
#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_reasons.h"
#include "app/skills/skill_state.h"
#include "platform/json/parse.h"

namespace app::skills {
namespace {

namespace json = platform::json;
using HandlerResult = std::expected<std::string_view, std::string_view>;

constexpr std::size_t kMaxPayloadBytes = 4096;
// Zero stands for success, so the helpers here can return a plain Error and callers compare with
// this value.
constexpr Error kOk = static_cast<Error>(0);

HandlerResult fail(Error e) { return std::unexpected(errorName(e)); }

// Accepts only an object with exactly the named members: the count refuses an extra one, and the
// lookup refuses a payload that adds one name and drops another. Callers may therefore dereference
// find() for these keys without a null test. The types of the values are left to the caller.
std::expected<json::Value, Error> readPayload(std::string_view payload, std::initializer_list<std::string_view> keys) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(Error::InvalidBridgePayload);
  auto parsed = json::parse(payload, {kMaxPayloadBytes, 4});
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(parsed)) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->isObject() || parsed->size() != keys.size()) {
    return std::unexpected(Error::InvalidBridgePayload);
  }
  for (std::string_view k : keys) {
    if (parsed->find(k) == nullptr) return std::unexpected(Error::InvalidBridgePayload);
  }
  return std::move(*parsed);
}

// The hooks in state.commands are optional. A null one is skipped here and in scheduleWake, and in
// shuttingDown it counts as not shutting down.
void runPump(SkillManagementState& state) {
  if (state.commands.runPump != nullptr) state.commands.runPump(state.commands.context);
}
bool shuttingDown(const SkillManagementState& state) {
  return state.commands.shuttingDown != nullptr && state.commands.shuttingDown(state.commands.context);
}
// Stops at the maximum instead of wrapping to 0, which would make a later state look older. A null
// counter is skipped.
void advanceRevision(SkillManagementState& state) {
  if (std::uint64_t* revision = state.commands.workbenchRevision; revision != nullptr && *revision != UINT64_MAX) {
    ++*revision;
  }
}
void scheduleWake(SkillManagementState& state) {
  if (state.commands.scheduleWake != nullptr) state.commands.scheduleWake(state.commands.context);
}
// Without the hook no project change can pass, unlike the other hooks, whose absence is harmless.
// The hook's number is cast straight to Error, so it must return 0 for success.
Error checkWorkspace(SkillManagementState& state, std::uint64_t id, std::uint64_t epoch) {
  if (state.commands.checkWorkspace == nullptr) return Error::UnknownWorkspace;
  return static_cast<Error>(state.commands.checkWorkspace(state.commands.context, id, epoch));
}

// --- setEnabled ---

struct EnableRequest {
  // The texts are views, so the parsed payload has to stay alive until setSkillEnabled returns.
  std::string_view key;
  bool project = false;
  SkillOverride value = SkillOverride::inherit;  // enabled or disabled for the personal scope
  std::uint64_t workspaceId = 0;
  std::uint64_t epoch = 0;
  std::string_view catalogRevision;
  std::uint64_t selectionRevision = 0;
};

// One catalog's new marks, made before the save and swapped in after it.
struct CatalogSelectionUpdate {
  // Points into the state's own slots, so the workspace list must not be changed between preparing
  // and swapping.
  SkillCatalogSlot* slot = nullptr;
  // Owned by this record until the swap. The struct has no destructor, so dropping a record
  // without freeing the copy or handing it to the slot leaks its storage.
  SkillCatalogCopy copy;
  std::uint64_t charge = 0;
  std::uint64_t selectionRevision = 0;
};

// For refusals before the swap only; afterwards the slots own these storages.
void freeUpdates(std::vector<CatalogSelectionUpdate>& updates) {
  for (CatalogSelectionUpdate& u : updates) freeSkillCatalogCopy(u.copy);
  updates.clear();
}

// Clones one slot's catalog, recomputes each mark from the edited document and queues the clone,
// leaving the slot untouched. A slot that is not ready has nothing to mark and counts as success.
Error prepareCatalogSelection(SkillManagementState& state, std::vector<CatalogSelectionUpdate>& updates,
                              SkillCatalogSlot& slot, const SkillEnablementDocument& next, SkillScopeKey scope,
                              bool personalOnly) {
  if (!slot.ready()) return kOk;
  // A personal-only workspace follows the user's settings alone.
  if (personalOnly) scope = SkillScopeKey{};
  // Read from the edited document, not the live one, because the slot will carry this revision
  // once the save has succeeded.
  const std::uint64_t revision = skillPolicyRevision(next, scope.workspaceId, scope.isWorkspace);
  if (revision == 0) return Error::InvalidSelectionRevision;
  // The copy is charged to the state's byte budget in place of the catalog it replaces: one
  // that no longer fits is refused (ProjectionCapacity) before anything is written.
  const SkillCatalogBudget& budget = state.catalogs.budget;
  // With no budget hook the room is UINT64_MAX, which means no limit.
  const std::uint64_t room = budget.remaining != nullptr ? budget.remaining(budget.context, slot.charge) : UINT64_MAX;
  auto copy = cloneSkillEntries(slot.catalog, state.catalogs.allocator, UINT64_MAX, room);
  if (!copy) return copy.error();
  std::vector<RestrictableSkillEntry> restrictable;
  try {
    // Inside the try because it can throw, and the clone must then be freed below.
    if (personalOnly) restrictable.reserve(copy->skillCount);
    for (SkillEntry& e : copy->skillSpan()) {
      e.enabled = isSkillEnabledForScope(next, scope, e.skillPolicyKey);
      if (personalOnly) {
        restrictable.push_back({{e.invocationName, e.providerId, e.contributionId, e.sourceInstanceId,
                                 e.sourceScope == SkillSourceScope::workspace},
                                e.enabled});
      }
    }
    if (personalOnly) {
      // Works on the whole list at once, so all marks are computed first. The results go back by
      // position, which requires the list to keep the catalog's order.
      restrictToPersonalSkills(restrictable);
      for (std::size_t i = 0; i < restrictable.size(); ++i) copy->skills[i].enabled = restrictable[i].enabled;
    }
    // The last step that can throw. Once it succeeds the record owns the storage, so the handler
    // below never frees a clone that is already queued.
    updates.push_back({&slot, *copy, skillCatalogTextBytes(*copy), revision});
  } catch (const std::bad_alloc&) {
    SkillCatalogCopy dropped = *copy;
    freeSkillCatalogCopy(dropped);
    return Error::OutOfMemory;
  }
  return kOk;
}

struct EnableOutcome {
  Error error = kOk;
  // Meaningful only when error is kOk; the reply writes null for a refusal.
  std::uint64_t selectionRevision = 0;
};

// The two expected revisions work as an optimistic lock: the request must name the catalog and
// selection the slot holds now. Everything that can be refused happens before the swap at the end.
EnableOutcome setSkillEnabled(SkillManagementState& state, const EnableRequest& r) {
  if (shuttingDown(state) || state.skillStateClosing) return {Error::ExecutorShuttingDown};
  // Runs before health, slots and revisions are read, so the checks below judge the state the pump
  // leaves behind.
  runPump(state);
  SkillCatalogCoordinator& c = state.catalogs;
  if (r.project) {
    if (Error e = checkWorkspace(state, r.workspaceId, r.epoch); e != kOk) return {e};
    if (r.epoch == 0) return {Error::WorkspaceEpochMismatch};
  }
  const SkillStoreHealth health = state.stores.enablementHealth;
  // Used for refusals after the health check. If the store's health has changed since entry, the
  // workbench revision advances even though the request itself is refused.
  const auto refused = [&](Error e) {
    if (state.stores.enablementHealth != health) advanceRevision(state);
    return EnableOutcome{e};
  };
  if (health == SkillStoreHealth::unavailable || health == SkillStoreHealth::readFailed ||
      health == SkillStoreHealth::corrupt || health == SkillStoreHealth::outcomeUnknown ||
      state.stores.enablementDirectory < 0) {
    return {Error::PersistenceFailed};
  }
  // Stays null for the personal scope, and is dereferenced only in the project branches.
  SkillCatalogWorkspace* workspace = nullptr;
  SkillCatalogSlot* target = &c.personal.slot;
  if (r.project) {
    workspace = findSkillCatalogWorkspace(state, r.workspaceId);
    if (workspace == nullptr) return refused(Error::UnknownWorkspace);
    if (workspace->epoch == 0 || workspace->epoch != r.epoch) return refused(Error::WorkspaceEpochMismatch);
    target = &workspace->scope.slot;
  }
  if (!target->ready()) return refused(Error::CatalogUnavailable);
  // For example, a request that expects selection revision 7 while the slot is at 8 is refused,
  // even if the catalog revision matches.
  if (target->catalog.revision != r.catalogRevision || target->selectionRevision != r.selectionRevision) {
    return refused(Error::StaleCatalog);
  }
  bool found = false;
  for (const SkillEntry& e : target->catalog.skillSpan()) found = found || e.skillPolicyKey == r.key;
  if (!found) return refused(Error::SkillNotFound);

  const SkillEnablementDocument& live = state.stores.enablement;
  bool unchanged = false;
  if (r.project) {
    // Compares the workspace's stored override, not the skill's effective mark, so enabling a
    // skill that the user's settings already enable can still be a change.
    unchanged = lookupWorkspaceSkillOverride(live.workspaces, r.workspaceId, r.key) == workspaceOverrideAnswer(r.value);
  } else {
    bool listed = false;
    for (const std::string& k : live.userDisabledKeys) listed = listed || k == r.key;
    // The user's list holds disabled keys only, so absence means enabled. A listed key with
    // "disabled" gives true == true, unchanged; a listed key with "enabled" gives true == false, a
    // change.
    unchanged = listed == (r.value == SkillOverride::disabled);
  }
  // Nothing is saved, and the caller gets back the revision it sent, which is still current.
  if (unchanged) {
    scheduleWake(state);
    return {kOk, r.selectionRevision};
  }
  auto copy = editSkillEnablement(live);
  if (!copy) return refused(copy.error());
  std::vector<CatalogSelectionUpdate> updates;
  std::uint64_t newRevision = 0;
  Error prepared = kOk;
  if (r.project) {
    auto applied = applyWorkspaceSkillOverride(*copy, {r.workspaceId, r.epoch, r.key, r.selectionRevision, r.value});
    if (!applied) return refused(applied.error());
    newRevision = *applied;
    // A project override touches this workspace's catalog alone.
    prepared = prepareCatalogSelection(state, updates, *target, *copy, {workspace->id, workspace->epoch, true},
                                       workspace->personalOnly);
  } else {
    auto applied = applyUserSkillEnablement(*copy, {r.key, r.selectionRevision, r.value == SkillOverride::enabled});
    if (!applied) return refused(applied.error());
    newRevision = *applied;
    prepared = prepareCatalogSelection(state, updates, c.personal.slot, *copy, SkillScopeKey{}, false);
    // The user's setting also feeds the workspaces' marks, so every present workspace is prepared
    // too. The first failure ends the loop and the whole change is refused.
    for (SkillCatalogWorkspace& w : c.workspaces) {
      if (prepared != kOk) break;
      if (w.present) {
        prepared = prepareCatalogSelection(state, updates, w.scope.slot, *copy, {w.id, w.epoch, true}, w.personalOnly);
      }
    }
  }
  if (prepared != kOk) {
    freeUpdates(updates);
    return refused(prepared);
  }
  if (auto saved = saveSkillEnablement(state, std::move(*copy)); !saved) {
    // Must come before refused(), which compares the store's health and so notices a change made
    // here.
    applySkillEnablementSaveFailure(state, saved.error());
    freeUpdates(updates);
    return refused(saved.error());
  }
  for (CatalogSelectionUpdate& u : updates) {
    // Read before the slot is overwritten, because the budget hook needs both the old and the new
    // charge.
    const std::uint64_t oldCharge = u.slot->charge;
    freeSkillCatalogCopy(u.slot->catalog);
    u.slot->catalog = u.copy;
    u.slot->charge = u.charge;
    u.slot->selectionRevision = u.selectionRevision;
    if (c.budget.adjust != nullptr) c.budget.adjust(c.budget.context, oldCharge, u.charge);
  }
  // Drops the records without freeing: the slots own the storages now, and freeUpdates here would
  // destroy live catalogs.
  updates.clear();
  if (newRevision != r.selectionRevision || state.stores.enablementHealth != health) advanceRevision(state);
  scheduleWake(state);
  return {kOk, newRevision};
}

std::expected<std::string_view, Error> writeEnableReply(char* buffer, std::size_t capacity, const EnableOutcome& o,
                                                        std::string_view reason) {
  JsonBufferWriter out(buffer, capacity);
  if (o.error == kOk) {
    out.raw("{\"applied\":true,\"selectionRevision\":\"");
    // Sent as a quoted decimal, the form the request takes back. A JSON number read as a double is
    // exact only up to 2^53.
    out.number(o.selectionRevision);
    out.raw("\",\"reason\":null}");
  } else {
    out.raw("{\"applied\":false,\"selectionRevision\":null,\"reason\":\"");
    // Written without escaping, so the reason must be a plain word with no quotes or backslashes.
    out.raw(reason);
    out.raw("\"}");
  }
  if (out.overflowed()) return std::unexpected(Error::NoSpaceLeft);
  return out.text();
}

// A decimal string member, or null.
std::expected<std::optional<std::uint64_t>, Error> readNullableDecimal(const json::Value& v) {
  // Null is a success holding an empty optional, so the caller can tell an absent number from a
  // bad one.
  if (v.isNull()) return std::optional<std::uint64_t>{};
  auto text = v.asString();
  if (!text) return std::unexpected(Error::InvalidBridgePayload);
  auto n = parseCanonicalDecimal(*text);
  if (!n) return std::unexpected(Error::InvalidBridgeId);
  return std::optional<std::uint64_t>{*n};
}

// --- Refresh ---

Error refreshPersonal(SkillManagementState& state) {
  if (shuttingDown(state)) return Error::ExecutorShuttingDown;
  runPump(state);
  SkillCatalogScope& p = state.catalogs.personal;
  // Tested after the pump, so a close that began during it is seen.
  if (state.skillStateClosing) return Error::ExecutorShuttingDown;
  if (!state.stores.sourceSettingsLoaded) return Error::CatalogUnavailable;
  if (p.job != nullptr) return Error::CatalogLoading;
  // Adding 1 at the maximum would wrap to 0 and break the rising order of generations.
  if (p.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
  return requestPersonalSkillCatalog(state, p.generation + 1);
}

}  // namespace

// Several errors can share a word: QueueFull and ProjectionCapacity both give "capacity_reached".
// An error outside the list, such as StaleCatalog, gives nothing.
std::optional<std::string_view> catalogRefreshReason(Error error) noexcept {
  switch (error) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueueFull:
    case Error::ProjectionCapacity:
    case Error::CatalogRequestGenerationExhausted: return "capacity_reached";
    case Error::UnknownTask:
    case Error::TaskClosing: return "task_unavailable";
    case Error::BindingEpochMismatch: return "binding_changed";
    case Error::TaskBusy: return "task_busy";
    case Error::CatalogUnavailable: return "catalog_unavailable";
    case Error::CatalogLoading: return "catalog_loading";
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return "workspace_unavailable";
    case Error::WorkspaceEpochMismatch: return "workspace_changed";
    case Error::WorkspaceRemovalInProgress: return "workspace_removing";
    default: return std::nullopt;
  }
}

std::expected<std::string_view, Error> writeRefreshReply(char* buffer, std::size_t capacity, bool accepted,
                                                        std::optional<std::string_view> reason) noexcept {
  JsonBufferWriter out(buffer, capacity);
  out.raw(accepted ? "{\"accepted\":true,\"reason\":" : "{\"accepted\":false,\"reason\":");
  if (reason) {
    // Adds the quotes itself, which is why the opening text ends right after the colon.
    out.string(*reason);
  } else {
    out.null();
  }
  out.raw("}");
  if (out.overflowed()) return std::unexpected(Error::NoSpaceLeft);
  return out.text();
}

// Unlike refreshPersonal, this neither asks the shutdown hook nor runs the pump, and it advances
// the revision and schedules the wake itself instead of leaving that to a handler.
Error refreshWorkspaceSkillCatalog(SkillManagementState& state, std::uint64_t workspaceId, std::uint64_t epoch) noexcept {
  if (state.skillStateClosing) return Error::ExecutorShuttingDown;
  if (!state.stores.sourceSettingsLoaded) return Error::CatalogUnavailable;
  SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, workspaceId);
  if (w == nullptr) return Error::UnknownWorkspace;
  if (w->epoch != epoch) return Error::WorkspaceEpochMismatch;
  if (w->catalogReady != 1) return Error::CatalogUnavailable;
  if (w->scope.job != nullptr) return Error::CatalogLoading;
  if (w->scope.generation == UINT64_MAX) return Error::CatalogRequestGenerationExhausted;
  const Error e = requestWorkspaceSkillCatalog(state, *w, w->scope.generation + 1);
  // A refused request leaves the revision and the wake alone, so nothing is announced for a load
  // that did not start.
  if (e != kOk) return e;
  advanceRevision(state);
  scheduleWake(state);
  return kOk;
}

HandlerResult handleSetSkillEnabled(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                    std::size_t capacity) {
  try {
    auto payload = readPayload(call.payload, {"skillPolicyKey", "scope", "state", "workspaceId", "expectedWorkspaceEpoch",
                                              "expectedCatalogRevision", "expectedSelectionRevision"});
    if (!payload) return fail(payload.error());
    auto key = payload->find("skillPolicyKey")->asString();
    auto scope = payload->find("scope")->asString();
    auto value = payload->find("state")->asString();
    auto catalogRevision = payload->find("expectedCatalogRevision")->asString();
    auto selectionText = payload->find("expectedSelectionRevision")->asString();
    // Empty scope and state texts need no test here, since they match none of the words accepted
    // below.
    if (!key || key->empty() || !scope || !value || !catalogRevision || catalogRevision->empty() || !selectionText) {
      return fail(Error::InvalidBridgePayload);
    }
    if (*scope != "personal" && *scope != "project") return fail(Error::InvalidBridgePayload);
    EnableRequest r;
    r.key = *key;
    r.project = *scope == "project";
    if (*value == "enabled") {
      r.value = SkillOverride::enabled;
    } else if (*value == "disabled") {
      r.value = SkillOverride::disabled;
    } else if (*value == "inherit" && r.project) {
      // Only a project can inherit. "inherit" with the personal scope falls through to the
      // refusal.
      r.value = SkillOverride::inherit;
    } else {
      return fail(Error::InvalidBridgePayload);
    }
    auto workspaceId = readNullableDecimal(*payload->find("workspaceId"));
    if (!workspaceId) return fail(workspaceId.error());
    auto epoch = readNullableDecimal(*payload->find("expectedWorkspaceEpoch"));
    if (!epoch) return fail(epoch.error());
    // A project needs both numbers and the personal scope needs both null. For example, "personal"
    // with workspaceId "3" gives false != true and is refused.
    if (r.project != workspaceId->has_value() || r.project != epoch->has_value()) return fail(Error::InvalidBridgePayload);
    r.workspaceId = workspaceId->value_or(0);
    r.epoch = epoch->value_or(0);
    r.catalogRevision = *catalogRevision;
    auto* state = static_cast<SkillManagementState*>(context);
    if (state == nullptr) return fail(Error::RuntimeUnavailable);
    auto selection = parseCanonicalDecimal(*selectionText);
    if (!selection) return fail(Error::InvalidBridgeId);
    r.selectionRevision = *selection;
    const EnableOutcome outcome = setSkillEnabled(*state, r);
    std::string_view reason;
    if (outcome.error != kOk) {
      auto word = skillReasonWord(outcome.error);
      // An error without a word fails the whole call; one with a word is still a successful call
      // that answers "applied": false.
      if (!word) return fail(outcome.error);
      reason = *word;
    }
    auto text = writeEnableReply(buffer, capacity, outcome, reason);
    if (!text) return fail(text.error());
    return *text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

HandlerResult handleRefreshSkillCatalog(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                        std::size_t capacity) {
  try {
    if (auto empty = parseEmptyArguments(call.payload); !empty) return fail(empty.error());
    auto* state = static_cast<SkillManagementState*>(context);
    if (state == nullptr) return fail(Error::RuntimeUnavailable);
    // Success means the load was requested, not that it has finished.
    const Error e = refreshPersonal(*state);
    std::optional<std::string_view> reason;
    if (e != kOk) {
      reason = catalogRefreshReason(e);
      if (!reason) return fail(e);
    } else {
      advanceRevision(*state);
      scheduleWake(*state);
    }
    auto text = writeRefreshReply(buffer, capacity, e == kOk, reason);
    if (!text) return fail(text.error());
    return *text;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

std::array<ui::bridge::BridgeHandlerEntry, 2> skillCatalogHandlerEntries(SkillManagementState& state) noexcept {
  // The entries keep the state's address, so the state must outlive every dispatcher that holds
  // them.
  return {{{kSetSkillEnabledMethod, &state, handleSetSkillEnabled},
           {kRefreshSkillCatalogMethod, &state, handleRefreshSkillCatalog}}};
}

}  // namespace app::skills
