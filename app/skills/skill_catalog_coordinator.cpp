#include "app/skills/skill_catalog_coordinator.h"
#include "app/skills/skill_verification.h"

#include <fmt/format.h>

#include <memory>
#include <new>

#include "app/skills/skill_state.h"

// Divisions: the job (creation, run, cancel, release), slots and scopes, the harvest, requests,
// the pump, source changes and workspace records, shutdown.

namespace app::skills {

constexpr Error kOk = static_cast<Error>(0);

struct SkillCatalogJob {
  IoInterface io;
  SkillRootDiscovery discovery;
  SkillCatalogLeaseProvider leases;
  SkillCatalogWake wake;
  std::optional<std::string> builtinRoot;
  SkillScopeKey key;
  std::uint64_t generation = 0;
  std::string root;  // the workspace root, or the home for the personal scope
  std::string home;
  std::string epochText;  // empty for the personal scope
  CompatSourceFlags flags{};
  bool personalOnly = false;
  // Written by the worker before `state` becomes done.
  SkillCatalogLeaseResult result;
  bool resultPresent = false;
  SkillSourceStatuses statuses{};
  bool statusesPresent = false;
  PendingSkillVerification verification;  // present: this job's harvest gives the verdict
  std::atomic<std::uint8_t> state{0};  // 0 queued, 1 running, 2 done, 3 cancelled
};

namespace {

bool isRootUnusable(SkillRootStatus s) { return (s & 0xff) == kRootUnusable; }

// --- The job ---

void finishJob(SkillCatalogJob& job, std::uint8_t state) {
  const SkillCatalogWake wake = job.wake;
  job.state.store(state, std::memory_order_release);
  // The job may be freed by the UI thread from here on: only the copied wake is used.
  if (wake.wake != nullptr) wake.wake(wake.context);
}

void releaseJobResult(SkillCatalogJob& job) {
  if (!job.resultPresent) return;
  freeSkillCatalogCopy(job.result.catalog);
  if (job.result.lease != nullptr && job.leases.release != nullptr) job.leases.release(job.leases.context, job.result.lease);
  job.result = SkillCatalogLeaseResult{};
  job.resultPresent = false;
}

void releaseSkillCatalogJob(SkillCatalogJob* job) {
  if (job == nullptr) return;
  releaseJobResult(*job);
  delete job;
}

// Only the low bit of each flag byte switches a source.
bool sameSourceFlags(const CompatSourceFlags& a, const CompatSourceFlags& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (((a[i] ^ b[i]) & 1) != 0) return false;
  return true;
}

CompatSourceFlags currentFlags(const SkillManagementState& state, const SkillScopeKey& key, bool personalOnly) {
  const CompatSourceFlags flags = state.stores.sourceSettings.sources;
  return maskCompatSourceFlags(flags, key.isWorkspace && !personalOnly);
}

std::expected<SkillCatalogJob*, Error> createSkillCatalogJob(SkillManagementState& state, const SkillScopeKey& key,
                                                 std::uint64_t generation, std::string_view root, std::string_view epoch,
                                                 bool personalOnly, const PendingSkillVerification* verification) {
  const SkillCatalogCoordinator& c = state.catalogs;
  try {
    // Freed again when a copy below runs out of memory.
    auto job = std::make_unique<SkillCatalogJob>();
    job->io = c.io;
    job->discovery = c.discovery;
    job->leases = c.leases;
    job->wake = c.wake;
    job->builtinRoot = c.builtinRoot;
    job->key = key;
    job->generation = generation;
    job->root.assign(root);
    job->home = *c.home;
    job->epochText.assign(epoch);
    job->flags = currentFlags(state, key, personalOnly);
    job->personalOnly = personalOnly;
    if (verification != nullptr) job->verification = *verification;
    return job.release();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

void runSkillCatalogJob(void* p) noexcept {
  auto& job = *static_cast<SkillCatalogJob*>(p);
  std::uint8_t queued = 0;
  if (!job.state.compare_exchange_strong(queued, 1, std::memory_order_acq_rel)) return;
  const bool workspace = job.key.isWorkspace && !job.personalOnly;
  std::optional<std::string_view> workspaceRoot;
  if (workspace) workspaceRoot = job.root;
  auto roots = job.discovery.discover != nullptr
                   ? job.discovery.discover(job.discovery.context, job.io, job.home, workspaceRoot, job.flags)
                   : discoverCompatSkillRoots(job.io, job.home, workspaceRoot, job.flags);
  if (!roots) {
    finishJob(job, 2);
    return;
  }
  try {
    SkillCatalogRequest request;
    request.homeDirectory = job.home;
    if (job.key.isWorkspace) {
      request.hasWorkspace = true;
      request.workspaceRoot = job.root;
      request.workspaceIdText = job.epochText;
    }
    for (const ResolvedSkillSource& s : roots->sources) {
      request.roots.push_back({s.rootPath, std::string(s.sourceId), s.workspace});
    }
    if (job.builtinRoot) {
      auto fd = openSkillRoot(job.io, *job.builtinRoot);
      if (fd) {
        (void)job.io.operations->close(job.io.context, *fd);
        request.roots.push_back({*job.builtinRoot, std::string(kBuiltinSourceId), false});
        roots->statuses[0] = kRootPresent;
      } else {
        roots->statuses[0] = kRootUnusable;
      }
    }
    job.statuses = roots->statuses;
    job.statusesPresent = true;
    bool unusable = false;
    for (SkillRootStatus s : roots->statuses) unusable = unusable || isRootUnusable(s);
    // A root that failed its check would drop that source's skills from the catalog: no query,
    // and the slot keeps the catalog it has.
    if (!unusable && job.leases.acquire != nullptr) {
      SkillCatalogLeaseResult r = job.leases.acquire(job.leases.context, request);
      if (r.ok()) {
        job.result = r;
        job.resultPresent = true;
      }
    }
  } catch (const std::bad_alloc&) {
  }
  finishJob(job, 2);
}

void cancelSkillCatalogJob(void* p) noexcept {
  auto& job = *static_cast<SkillCatalogJob*>(p);
  std::uint8_t queued = 0;
  if (job.state.compare_exchange_strong(queued, 3, std::memory_order_acq_rel)) finishJob(job, 3);
}

bool skillCatalogJobRunning(const SkillCatalogScope& scope) noexcept { return scope.job != nullptr; }

// --- Slots and scopes ---

namespace {

// The slot emptied, its charge given back to `budget`.
void emptySlotInto(SkillCatalogCoordinator& c, const SkillCatalogBudget& budget, SkillCatalogSlot& slot) {
  const std::uint64_t charge = slot.ready() ? slot.charge : 0;
  freeSkillCatalogCopy(slot.catalog);
  if (slot.lease != nullptr && c.leases.release != nullptr) c.leases.release(c.leases.context, slot.lease);
  slot.lease = nullptr;
  if (charge != 0 && budget.adjust != nullptr) budget.adjust(budget.context, charge, 0);
  slot.charge = 0;
  slot.selectionRevision = 0;
  slot.state = 1;
}

}  // namespace

void emptySkillCatalogSlot(SkillCatalogCoordinator& c, SkillCatalogSlot& slot) noexcept {
  emptySlotInto(c, c.budget, slot);
}

void discardSkillCatalog(SkillCatalogCoordinator& c, SkillCatalogSlot& slot) noexcept {
  emptySkillCatalogSlot(c, slot);
  slot.state = 3;
}

namespace {

SkillScopeKey workspaceKey(const SkillCatalogWorkspace& w) { return SkillScopeKey{w.id, w.epoch, true}; }

bool catalogsAvailable(const SkillManagementState& state) {
  return state.catalogs.catalogAvailable && state.stores.sourceSettingsLoaded;
}

// The slot after a harvest that left it without a new catalog: a ready catalog stays; anything
// else (a slot dropped while this job ran included) is empty, so the page is not told that a
// catalog is still coming.
void settleWithoutCatalog(SkillCatalogCoordinator& c, const SkillCatalogBudget& budget, SkillCatalogScope& scope) {
  if (scope.slot.ready()) return;
  emptySlotInto(c, budget, scope.slot);
  scope.availability = CatalogAvailability::unavailable;
}

// --- The harvest ---

struct Harvest {
  SkillManagementState& state;
  SkillCatalogScope& scope;
  bool personalOnly;
  SkillScopeKey key;
};

// What the pump was handed for its harvests.
struct PumpInputs {
  const SkillCatalogBudget& budget;
  const SkillCatalogLimits& limits;
  SkillCatalogTime now;
};

bool enablementUsable(SkillStoreHealth h) {
  return h == SkillStoreHealth::ready || h == SkillStoreHealth::writeFailed;
}

// Steps 5 to 7 of the harvest: true when the result was installed.
bool installResult(const Harvest& h, const PumpInputs& in, SkillCatalogJob& job) {
  SkillCatalogCoordinator& c = h.state.catalogs;
  const SkillCatalogLimits& limits = in.limits;
  const SkillCatalogBudget& budget = in.budget;
  const SkillEnablementDocument& doc = h.state.stores.enablement;
  if (!enablementUsable(h.state.stores.enablementHealth)) return false;
  const bool project = h.key.isWorkspace && !h.personalOnly;
  // A personal-only workspace follows the user's settings alone.
  const SkillScopeKey enablementKey = project ? h.key : SkillScopeKey{};
  const std::uint64_t policyRevision = skillPolicyRevision(doc, h.key.workspaceId, project);
  if (policyRevision == 0) return false;
  const SkillCatalogCopy& found = job.result.catalog;
  if (found.skillCount > limits.maxSkills || found.issueCount > limits.maxIssues) return false;
  for (const SkillEntry& e : found.skillSpan())
    if (e.argumentNames.size() > limits.maxArgumentNames) return false;
  const std::uint64_t total = skillCatalogTextBytes(found);
  const std::uint64_t oldCharge = h.scope.slot.ready() ? h.scope.slot.charge : 0;
  const std::uint64_t remaining =
      budget.remaining != nullptr ? budget.remaining(budget.context, oldCharge) : UINT64_MAX;
  if (total > limits.maxBytes || total > remaining) return false;
  auto copy = cloneSkillEntries(found, c.allocator);
  if (!copy) return false;
  std::vector<RestrictableSkillEntry> restrictable;
  try {
    if (h.personalOnly) restrictable.reserve(copy->skillCount);
  } catch (const std::bad_alloc&) {
    SkillCatalogCopy dropped = *copy;
    freeSkillCatalogCopy(dropped);
    return false;
  }
  for (SkillEntry& e : copy->skillSpan()) {
    e.enabled = isSkillEnabled(doc, enablementKey, e.skillPolicyKey);
    if (h.personalOnly) {
      restrictable.push_back({{e.invocationName, e.providerId, e.contributionId, e.sourceInstanceId,
                               e.sourceScope == SkillSourceScope::workspace},
                              e.enabled});
    }
  }
  if (h.personalOnly) {
    restrictToPersonalSkills(restrictable);
    for (std::size_t i = 0; i < restrictable.size(); ++i) copy->skills[i].enabled = restrictable[i].enabled;
  }
  SkillCatalogSlot previous = h.scope.slot;
  SkillCatalogSlot& slot = h.scope.slot;
  freeSkillCatalogCopy(job.result.catalog);
  slot.lease = job.result.lease;
  slot.catalog = *copy;
  slot.charge = total;
  slot.selectionRevision = policyRevision;
  slot.state = 2;
  job.result = SkillCatalogLeaseResult{};
  job.resultPresent = false;
  if (budget.adjust != nullptr) budget.adjust(budget.context, oldCharge, total);
  h.scope.availability = slot.catalog.degraded ? CatalogAvailability::degraded : CatalogAvailability::ready;
  if (previous.ready()) {
    freeSkillCatalogCopy(previous.catalog);
    if (previous.lease != nullptr && c.leases.release != nullptr) c.leases.release(c.leases.context, previous.lease);
  }
  return true;
}

// After any harvest or discard of a job: the pending verification that this job's generation
// was to deliver is gone with it.
void dropPendingForJob(SkillCatalogCoordinator& c, const SkillCatalogJob& job) {
  PendingSkillVerification& p = c.pendingVerification;
  if (!p.present || !p.generationPresent || p.generation != job.generation) return;
  if (p.isWorkspace != job.key.isWorkspace || (p.isWorkspace && p.workspaceId != job.key.workspaceId)) return;
  p = PendingSkillVerification{};
}

void discardJob(SkillCatalogCoordinator& c, SkillCatalogJob* job) {
  dropPendingForJob(c, *job);
  releaseSkillCatalogJob(job);
}

// One finished job taken in: installed, or its result released; an accepted job that was not
// cancelled then gives the pending operation's verdict. The job is freed either way.
void installSkillCatalogResult(const Harvest& h, const PumpInputs& in, SkillCatalogJob* job) {
  SkillCatalogCoordinator& c = h.state.catalogs;
  const bool accepted = job->generation == h.scope.generation && !c.closing && catalogsAvailable(h.state) &&
                        sameSourceFlags(job->flags, currentFlags(h.state, h.key, h.personalOnly));
  if (accepted) {
    h.scope.slot.statuses = job->statuses;
    h.scope.slot.statusesPresent = job->statusesPresent;
    const bool cancelled = job->state.load(std::memory_order_acquire) == 3;
    const bool installed = !cancelled && job->resultPresent && installResult(h, in, *job);
    if (!installed) settleWithoutCatalog(c, in.budget, h.scope);
    // A verdict that moved a folder of the scope (a backup removed, a rollback) leaves the
    // catalog just installed describing the folder as it was read, the hidden backup among its
    // entries: the scope is read again.
    if (!cancelled && verifyPendingSkillOperation(h.state, job->key, job->generation, job->verification,
                                                  installed ? &h.scope.slot : nullptr, in.now)) {
      if (h.scope.job == nullptr && h.scope.generation != UINT64_MAX) ++h.scope.generation;
      h.scope.refreshDue = true;
    }
  }
  discardJob(c, job);
}

// The scope's job, when it has ended; null while it is queued or running.
SkillCatalogJob* takeFinishedJob(SkillCatalogScope& scope) {
  SkillCatalogJob* job = scope.job;
  if (job == nullptr) return nullptr;
  const std::uint8_t s = job->state.load(std::memory_order_acquire);
  if (s != 2 && s != 3) return nullptr;
  scope.job = nullptr;
  return job;
}

// --- Requests ---

Error submitJob(SkillManagementState& state, SkillCatalogScope& scope, SkillCatalogJob* job, std::uint64_t generation) {
  SkillCatalogCoordinator& c = state.catalogs;
  const std::uint16_t e = c.queue.submit != nullptr
                              ? c.queue.submit(c.queue.context, job, &runSkillCatalogJob, &cancelSkillCatalogJob)
                              : errorNumber(Error::CatalogUnavailable);
  if (e != 0) {
    releaseSkillCatalogJob(job);
    return static_cast<Error>(e);
  }
  if (scope.job != nullptr) {
    // An earlier job still running: it is superseded and discarded when it ends. Its record is
    // kept in the orphan list so that the pump frees it.
    state.catalogs.orphans.push_back(scope.job);
  }
  scope.generation = generation;
  scope.job = job;
  scope.refreshDue = false;
  scope.slot.statusesPresent = false;
  return kOk;
}

}  // namespace

Error requestPersonalSkillCatalog(SkillManagementState& state, std::uint64_t generation,
                                  const PendingSkillVerification* verification) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  if (!c.home || !catalogsAvailable(state)) {
    emptySkillCatalogSlot(c, c.personal.slot);
    c.personal.availability = CatalogAvailability::unavailable;
    return Error::CatalogUnavailable;
  }
  try {
    state.catalogs.orphans.reserve(state.catalogs.orphans.size() + 1);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  auto job = createSkillCatalogJob(state, SkillScopeKey{}, generation, *c.home, "", false, verification);
  if (!job) return job.error();
  return submitJob(state, c.personal, *job, generation);
}

Error requestWorkspaceSkillCatalog(SkillManagementState& state, SkillCatalogWorkspace& w,
                                   std::uint64_t generation, const PendingSkillVerification* verification) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  if (!c.home || !catalogsAvailable(state)) {
    emptySkillCatalogSlot(c, w.scope.slot);
    w.scope.availability = CatalogAvailability::unavailable;
    return Error::CatalogUnavailable;
  }
  std::string epoch;
  try {
    epoch = fmt::format("{}", w.epoch);
    state.catalogs.orphans.reserve(state.catalogs.orphans.size() + 1);
  } catch (...) {
    return Error::OutOfMemory;
  }
  auto job = createSkillCatalogJob(state, workspaceKey(w), generation, w.root, epoch, w.personalOnly, verification);
  if (!job) return job.error();
  return submitJob(state, w.scope, *job, generation);
}

void requestPersonalSkillCatalogNow(SkillManagementState& state) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  SkillCatalogScope& p = c.personal;
  // A job of the scope (running, or ended and not yet taken in) or a refresh already due brings
  // the catalog this request would: a new generation would only discard that job's result.
  // Without catalogs the request below is refused and leaves the personal slot empty.
  if (p.job != nullptr || p.refreshDue || c.closing) return;
  if (p.generation == UINT64_MAX) return;
  const Error e = requestPersonalSkillCatalog(state, p.generation + 1);
  if (e == Error::QueueFull) {
    p.refreshDue = true;
    p.availability = CatalogAvailability::loading;
  }
}

// --- The pump ---

namespace {

// An in-memory change of the management store (an asset added, removed or moved on) is a change
// the page sees: the pump reports it once and clears the flag.
bool takeManagementChange(SkillManagementState& state) noexcept {
  const bool dirty = state.stores.management.dirty;
  state.stores.management.dirty = false;
  return dirty;
}

}  // namespace

bool pumpSkillCatalogs(SkillManagementState& state, const SkillCatalogBudget& budget,
                       const SkillCatalogLimits& limits, SkillCatalogTime now) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  const PumpInputs in{budget, limits, now};
  bool changed = c.changed;
  c.changed = false;
  // Superseded jobs: discarded once they end.
  for (std::size_t i = 0; i < state.catalogs.orphans.size();) {
    SkillCatalogJob* job = state.catalogs.orphans[i];
    const std::uint8_t s = job->state.load(std::memory_order_acquire);
    if (s == 2 || s == 3) {
      discardJob(c, job);
      state.catalogs.orphans.erase(state.catalogs.orphans.begin() + static_cast<std::ptrdiff_t>(i));
      changed = true;
    } else {
      ++i;
    }
  }
  if (SkillCatalogJob* job = takeFinishedJob(c.personal)) {
    installSkillCatalogResult(Harvest{state, c.personal, false, SkillScopeKey{}}, in, job);
    changed = true;
    // Every workspace's catalog holds the personal sources too: each loaded one is read again, so
    // that its tasks see the personal skills installed, enabled or disabled since.
    // A workspace job still running is left to finish, since it may carry the verdict of an
    // asset operation; the refresh is started once it is in.
    for (SkillCatalogWorkspace& w : c.workspaces) {
      if (!w.present || w.catalogReady != 1 || !w.scope.slot.ready()) continue;
      if (w.scope.job == nullptr && w.scope.generation != UINT64_MAX) ++w.scope.generation;
      w.scope.refreshDue = true;
    }
  }
  for (SkillCatalogWorkspace& w : c.workspaces) {
    SkillCatalogJob* job = takeFinishedJob(w.scope);
    if (job == nullptr) continue;
    changed = true;
    if (w.present && job->key == workspaceKey(w) && w.catalogReady == 1) {
      installSkillCatalogResult(Harvest{state, w.scope, w.personalOnly, workspaceKey(w)}, in, job);
    } else {
      discardJob(c, job);
    }
  }
  if (c.closing || !catalogsAvailable(state)) return takeManagementChange(state) || changed;
  const std::uint64_t count = c.workspaces.size();
  for (std::uint64_t step = 0; step <= count; ++step) {
    const std::uint64_t at = c.cursor;
    c.cursor = (c.cursor + 1) % (count + 1);
    SkillCatalogScope* scope = nullptr;
    SkillCatalogWorkspace* w = nullptr;
    if (at == 0) {
      if (c.personal.refreshDue && c.personal.job == nullptr) scope = &c.personal;
    } else {
      w = &c.workspaces[at - 1];
      if (w->present && w->catalogReady == 1 && w->scope.refreshDue && w->scope.job == nullptr) scope = &w->scope;
    }
    if (scope == nullptr) continue;
    const Error e = w == nullptr ? requestPersonalSkillCatalog(state, scope->generation)
                                 : requestWorkspaceSkillCatalog(state, *w, scope->generation);
    if (e == Error::QueueFull) {
      scope->availability = CatalogAvailability::loading;
      break;
    }
    if (e != kOk) {
      scope->refreshDue = false;
      emptySlotInto(c, budget, scope->slot);
      scope->availability = CatalogAvailability::unavailable;
    }
    changed = true;
  }
  return takeManagementChange(state) || changed;
}

// --- Source changes and workspace records ---

namespace {

void emptyAndRaise(SkillCatalogCoordinator& c, SkillCatalogScope& scope, bool due) {
  discardSkillCatalog(c, scope.slot);
  if (scope.generation != UINT64_MAX) ++scope.generation;
  scope.refreshDue = due;
  scope.slot.statusesPresent = false;
  scope.availability = due ? CatalogAvailability::loading : CatalogAvailability::unavailable;
}

}  // namespace

void emptySkillCatalogsForSourceChange(SkillManagementState& state, bool userScopeChanged) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  if (userScopeChanged) emptyAndRaise(c, c.personal, true);
  for (SkillCatalogWorkspace& w : c.workspaces) {
    if (!w.present || w.catalogReady != 1) continue;
    if (!userScopeChanged && w.personalOnly) continue;
    emptyAndRaise(c, w.scope, true);
  }
  c.changed = true;
}

void withdrawSkillCatalogs(SkillManagementState& state) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  emptyAndRaise(c, c.personal, false);
  for (SkillCatalogWorkspace& w : c.workspaces)
    if (w.present) emptyAndRaise(c, w.scope, false);
  c.changed = true;
}

void unloadSkillCatalogs(SkillManagementState& state) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  auto unload = [&](SkillCatalogScope& s) {
    emptySkillCatalogSlot(c, s.slot);
    s.refreshDue = true;
    s.availability = CatalogAvailability::unavailable;
  };
  unload(c.personal);
  for (SkillCatalogWorkspace& w : c.workspaces)
    if (w.present) unload(w.scope);
  c.changed = true;
}

namespace {

SkillManagementState& stateOf(void* context) { return *static_cast<SkillManagementState*>(context); }

void hookEmpty(void* context, bool userScopeChanged) { emptySkillCatalogsForSourceChange(stateOf(context), userScopeChanged); }
void hookWithdraw(void* context) { withdrawSkillCatalogs(stateOf(context)); }
bool hookCanAdvance(void* context, bool userScopeChanged) {
  SkillCatalogCoordinator& c = stateOf(context).catalogs;
  if (userScopeChanged && c.personal.generation == UINT64_MAX) return false;
  for (const SkillCatalogWorkspace& w : c.workspaces) {
    if (!w.present || w.catalogReady != 1 || (!userScopeChanged && w.personalOnly)) continue;
    if (w.scope.generation == UINT64_MAX) return false;
  }
  return true;
}
bool hookExhausted(void* context) {
  SkillCatalogCoordinator& c = stateOf(context).catalogs;
  if (c.personal.generation == UINT64_MAX) return true;
  for (const SkillCatalogWorkspace& w : c.workspaces)
    if (w.present && w.catalogReady == 1 && w.scope.generation == UINT64_MAX) return true;
  return false;
}
// The application's pump, which hands the catalogs' pump its budget, limits and time.
void hookRebuild(void* context) {
  SkillManagementState& state = stateOf(context);
  if (state.commands.runPump != nullptr) state.commands.runPump(state.commands.context);
}
void hookUnload(void* context) { unloadSkillCatalogs(stateOf(context)); }

}  // namespace

void installSkillCatalogHooks(SkillManagementState& state) noexcept {
  state.catalog = SkillCatalogHooks{&state, &hookEmpty, &hookWithdraw, &hookCanAdvance, &hookExhausted, &hookRebuild, &hookUnload};
}

SkillCatalogWorkspace* findSkillCatalogWorkspace(SkillManagementState& state, std::uint64_t id) noexcept {
  for (SkillCatalogWorkspace& w : state.catalogs.workspaces)
    if (w.present && w.id == id) return &w;
  return nullptr;
}

std::expected<SkillCatalogWorkspace*, Error> syncSkillCatalogWorkspace(SkillManagementState& state, std::uint64_t id,
                                                                      std::uint64_t epoch, std::string_view root,
                                                                      bool catalogReady, bool personalOnly) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  try {
    SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, id);
    bool changed = false;
    if (w == nullptr) {
      changed = true;
      for (SkillCatalogWorkspace& free : c.workspaces)
        if (!free.present && free.scope.job == nullptr) {
          w = &free;
          break;
        }
      if (w == nullptr) w = &c.workspaces.emplace_back();
      SkillCatalogScope kept;
      kept.generation = w->scope.generation;  // a reused position keeps counting up
      *w = SkillCatalogWorkspace{};
      w->scope.generation = kept.generation;
      w->id = id;
      w->epoch = epoch;
      w->root.assign(root);
      w->present = true;
    } else if (w->epoch != epoch || w->root != root) {
      changed = true;
      emptyAndRaise(c, w->scope, false);
      w->epoch = epoch;
      w->root.assign(root);
    }
    const std::uint8_t ready = catalogReady ? 1 : 0;
    if (w->catalogReady != ready || w->personalOnly != personalOnly) {
      changed = true;
      if (w->scope.slot.ready() || w->scope.job != nullptr) emptyAndRaise(c, w->scope, false);
      w->catalogReady = ready;
      w->personalOnly = personalOnly;
    }
    if (changed && w->catalogReady == 1 && !w->scope.slot.ready() && w->scope.job == nullptr) w->scope.refreshDue = true;
    if (changed) c.changed = true;
    return w;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void removeSkillCatalogWorkspace(SkillManagementState& state, std::uint64_t id) noexcept {
  SkillCatalogWorkspace* w = findSkillCatalogWorkspace(state, id);
  if (w == nullptr) return;
  emptySkillCatalogSlot(state.catalogs, w->scope.slot);
  SkillCatalogJob* kept = nullptr;
  if (w->scope.job != nullptr) {
    try {
      state.catalogs.orphans.push_back(w->scope.job);
    } catch (const std::bad_alloc&) {
      // Kept on the free position instead: the pump discards it once it ends, and the position
      // is not reused before.
      kept = w->scope.job;
    }
  }
  const std::uint64_t generation = w->scope.generation;
  *w = SkillCatalogWorkspace{};
  w->scope.generation = generation == UINT64_MAX ? generation : generation + 1;
  w->scope.job = kept;
  state.catalogs.changed = true;
}

// --- Shutdown ---

void closeSkillCatalogs(SkillManagementState& state) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  c.closing = true;
  c.personal.refreshDue = false;
  // While closing nothing is installed or requested: the limits are not read, and without a
  // time no pending operation could be committed.
  (void)pumpSkillCatalogs(state, c.budget, SkillCatalogLimits{}, SkillCatalogTime{});
}

void finishSkillCatalogs(SkillManagementState& state) noexcept {
  SkillCatalogCoordinator& c = state.catalogs;
  c.closing = true;
  (void)pumpSkillCatalogs(state, c.budget, SkillCatalogLimits{}, SkillCatalogTime{});
  // Jobs that never ended (a queue that was never closed) keep their records; nothing of the
  // engine is held by a job that did not finish.
  emptySkillCatalogSlot(c, c.personal.slot);
  for (SkillCatalogWorkspace& w : c.workspaces) emptySkillCatalogSlot(c, w.scope.slot);
}

}  // namespace app::skills
