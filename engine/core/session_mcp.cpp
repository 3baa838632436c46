/*
 * Turns a host's list of MCP tools into a selection the Session owns. Values move forward in
 * stages: the ABI record becomes owned items, the items are matched against a catalog snapshot,
 * the matches are copied, and a new policy snapshot and grant set are derived to fit them.
 * Pointers into the catalog live from the match to the copy, under a snapshot reference.
 * applyMcpSelection prepares all of this in locals and replaces the Session's selection, grants
 * and policy in one run of steps at its end. Errors travel as std::expected and become status
 * numbers at the ABI edge.
 */
#include "engine/core/session_mcp.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/core/admission.h"
#include "engine/core/grants.h"
#include "engine/core/policy_snapshot.h"
#include "engine/core/session_policy.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/support/text.h"

namespace engine::core {

namespace {

// Taking the array by reference lets N be deduced, so the check covers the whole reserved block
// whatever its length.
template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

// An all-zero digest counts as no identity at all, which is why copyMcpSelectionItems refuses it
// as a server binding.
bool isZero(const mcp::McpDigest& digest) noexcept {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Adds in 64 bits so that a carry out of 32 bits can be seen: 0xFFFFFFFF + 1 gives 0x100000000,
// which is clamped to 0xFFFFFFFF. Both calls in applyMcpSelection pass a 32-bit value as `b`, so
// the 64-bit sum itself cannot wrap.
std::uint32_t saturatingAdd(std::uint32_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// The snapshot reference a step holds while it works, dropped on every return.
class SnapshotReference {
 public:
  // Takes over a reference that was already acquired; it does not acquire one itself.
  explicit SnapshotReference(mcp::McpCatalogSnapshot* snapshot = nullptr) noexcept : snapshot_(snapshot) {}
  // A copy would drop the same reference a second time.
  SnapshotReference(const SnapshotReference&) = delete;
  SnapshotReference& operator=(const SnapshotReference&) = delete;
  ~SnapshotReference() { mcp::releaseMcpCatalogSnapshot(snapshot_); }

 private:
  mcp::McpCatalogSnapshot* snapshot_;
};

// The schema limits of a server's tools: its byte limit for texts, its JSON limits otherwise.
mcp::SchemaLimits schemaLimitsOf(const mcp::McpServerEntry& server) noexcept {
  return mcp::SchemaLimits{.json = server.jsonLimits, .maxTextBytes = server.byteLimit};
}

// A policy snapshot like `current` (its mode, layout and workspace) over `names`.
std::expected<PolicySnapshot*, Error> snapshotWithTools(const PolicySnapshot& current,
                                                        std::span<const std::string_view> names) {
  // The views borrow the strings of `current`, so the caller must keep that snapshot alive until
  // the new one has been created.
  const std::vector<std::string_view> additional(current.additionalDirectories.begin(),
                                                 current.additionalDirectories.end());
  const PolicyContext context{current.projectRoot, current.workingDirectory, current.home, additional};
  // When `current` has no context, null is passed instead of a context of empty fields, so the
  // absence carries over to the new snapshot.
  return createPolicySnapshot(names, current.layoutMode, current.permissionMode,
                              current.contextPresent ? &context : nullptr);
}

// Gives a stored grant the shape that both ruleBindingStillSelected and addPermissionRule take.
// The effect is not part of the view, so whoever re-adds the grant must pass it separately as a
// decision kind.
GrantView viewOf(const SessionGrant& grant) noexcept {
  return GrantView{.toolName = grant.toolName,
                   .targetKind = grant.targetKind,
                   .targetBindingId = grant.targetBindingId,
                   .ruleId = grant.ruleId,
                   .fileTarget = grant.fileTarget,
                   .targetDigest = grant.targetDigest};
}

// Compares before adding, because an unsigned sum would wrap silently: with b = 1 the largest `a`
// accepted is 2^64 - 2.
std::expected<std::uint64_t, Error> checkedSum(std::uint64_t a, std::uint64_t b) noexcept {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::unexpected(Error::ResourceLimit);
  return a + b;
}

}  // namespace

// Copies the host's record into items that own their names, so the host's memory is not needed
// once this returns. Any bad entry fails the whole call, and the items copied so far are
// discarded.
std::expected<std::vector<mcp::McpSelectionItem>, Error> copyMcpSelectionItems(const McpSelectionV1& selection,
                                                                              std::uint64_t countedBytes,
                                                                              std::uint64_t totalMaxBytes) {
  // The size comes first, since it tells whether the remaining fields are laid out as this code
  // reads them.
  if (selection.struct_size != MCP_SELECTION_V1_SIZE || selection.reserved0 != 0 || !allZero(selection.reserved1)) {
    return std::unexpected(Error::InvalidArgument);
  }
  // The count comes from the host and sizes both the reservation and the loop, so it is bounded
  // before either of them.
  if (selection.entry_count > mcp::kMcpSelectionMaxTools) return std::unexpected(Error::ResourceLimit);
  std::vector<mcp::McpSelectionItem> items;
  // Returns before looking at the entry pointer, which makes a null list with a count of zero a
  // valid empty selection.
  if (selection.entry_count == 0) return items;
  if (selection.entries == nullptr) return std::unexpected(Error::InvalidArgument);
  items.reserve(selection.entry_count);
  // Starts at what the caller has already counted, so names and other texts share one limit.
  std::uint64_t nameBytes = countedBytes;
  for (std::uint64_t i = 0; i < selection.entry_count; ++i) {
    const McpSelectionEntryV1& entry = selection.entries[i];
    if (entry.struct_size != MCP_SELECTION_ENTRY_V1_SIZE || entry.reserved0 != 0 || !allZero(entry.reserved1)) {
      return std::unexpected(Error::InvalidArgument);
    }
    mcp::McpSelectionItem item;
    std::copy(std::begin(entry.server_binding_id), std::end(entry.server_binding_id), item.serverBindingId.begin());
    // `pinned` is left at its default here: a host names a tool without saying which schema it
    // expects.
    if (isZero(item.serverBindingId)) return std::unexpected(Error::InvalidArgument);
    const std::uint64_t length = entry.tool_name.length;
    // An empty name is reported as ResourceLimit, like one that is too long. As this precedes the
    // pointer check, a null name of length zero gets ResourceLimit too, not InvalidArgument.
    if (length == 0 || length > mcp::kMcpToolNameMaxBytes) return std::unexpected(Error::ResourceLimit);
    nameBytes += length;
    if (nameBytes > totalMaxBytes) return std::unexpected(Error::ResourceLimit);
    if (entry.tool_name.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
    // Built from pointer and length, so the host's name needs no terminator. The view still
    // borrows host memory; the assign below makes the copy.
    const std::string_view name(reinterpret_cast<const char*>(entry.tool_name.bytes), length);
    if (!support::isValidUtf8(name)) return std::unexpected(Error::InvalidUtf8);
    item.toolName.assign(name);
    items.push_back(std::move(item));
  }
  return items;
}

// Nulls the source's pointer so that a single object drops the reference. The `server` and `tool`
// pointers inside `tools` refer to the snapshot, not to the resolution, and stay valid across the
// move.
McpSelectionResolution::McpSelectionResolution(McpSelectionResolution&& other) noexcept
    : snapshot(std::exchange(other.snapshot, nullptr)),
      tools(std::move(other.tools)),
      catalogGeneration(other.catalogGeneration),
      skippedCount(other.skippedCount),
      catalogFingerprint(other.catalogFingerprint),
      selectionFingerprint(other.selectionFingerprint) {}

McpSelectionResolution& McpSelectionResolution::operator=(McpSelectionResolution&& other) noexcept {
  // Self-assignment is left out because moving a vector into itself leaves its contents
  // unspecified.
  if (this != &other) {
    mcp::releaseMcpCatalogSnapshot(std::exchange(snapshot, std::exchange(other.snapshot, nullptr)));
    tools = std::move(other.tools);
    catalogGeneration = other.catalogGeneration;
    skippedCount = other.skippedCount;
    catalogFingerprint = other.catalogFingerprint;
    selectionFingerprint = other.selectionFingerprint;
  }
  return *this;
}

McpSelectionResolution::~McpSelectionResolution() {
  // The schemas go before the snapshot their descriptors live in.
  tools.clear();
  mcp::releaseMcpCatalogSnapshot(snapshot);
}

// Each item passes the same order of checks: duplicate, lookup, freshness, pin, name clash,
// schema. The first three kinds of mismatch after the duplicate check go through skipOr and depend
// on the mode; the others end the call. The caller must keep `snapshot` alive while calling;
// afterwards the returned resolution holds it through its own reference.
std::expected<McpSelectionResolution, Error> resolveMcpSelection(mcp::McpCatalogSnapshot& snapshot,
                                                                 std::span<const mcp::McpSelectionItem> items,
                                                                 std::uint8_t mode) {
  if (items.size() > mcp::kMcpSelectionMaxTools) return std::unexpected(Error::ResourceLimit);
  if (auto held = mcp::acquireMcpCatalogSnapshot(snapshot); !held) return std::unexpected(held.error());
  // Created after the acquire has succeeded. Were the pointer stored earlier, a refused acquire
  // would make the destructor drop a reference that was not taken.
  McpSelectionResolution resolution;
  resolution.snapshot = &snapshot;  // dropped with the resolution on every failure below
  // The two low bits decide: 1, 2 and 3 are lenient, while a mode of 4 gives 4 & 3 = 0 and is
  // strict again.
  const bool strict = (mode & 3) == kMcpResolveStrict;

  for (std::size_t i = 0; i < items.size(); ++i) {
    const mcp::McpSelectionItem& item = items[i];
    // Compares with the earlier requested items, not the resolved ones, so two equal items fail
    // even where each alone would be skipped. The size limit above keeps this quadratic scan
    // bounded.
    for (std::size_t j = 0; j < i; ++j) {
      if (items[j].serverBindingId == item.serverBindingId && items[j].toolName == item.toolName) {
        return std::unexpected(Error::InvalidSelection);
      }
    }
    // Gives the error to return in strict mode; otherwise counts the item and gives nothing, and
    // the caller must then `continue`.
    auto skipOr = [&](Error strictError) -> std::optional<Error> {
      if (strict) return strictError;
      ++resolution.skippedCount;
      return std::nullopt;
    };
    const auto server = std::find_if(snapshot.servers.begin(), snapshot.servers.end(), [&](const mcp::McpServerEntry& s) {
      return s.serverBindingId == item.serverBindingId;
    });
    const mcp::McpToolDescriptor* tool = nullptr;
    if (server != snapshot.servers.end()) {
      const auto found = std::find_if(server->tools.begin(), server->tools.end(),
                                      [&](const mcp::McpToolDescriptor& t) { return t.toolName == item.toolName; });
      if (found != server->tools.end()) tool = &*found;
    }
    // Covers a missing server as well as a missing tool. Past this point `tool` is set, which
    // implies that `server` is not the end iterator and may be dereferenced.
    if (tool == nullptr) {
      if (auto e = skipOr(Error::InvalidSelection)) return std::unexpected(*e);
      continue;
    }
    // The deadline itself is already stale: a clock of 100 against a deadline of 100 fails. A
    // snapshot without a clock skips the freshness check.
    if (snapshot.clock && snapshot.clock() >= server->freshnessDeadline) {
      if (auto e = skipOr(Error::NotRefreshed)) return std::unexpected(*e);
      continue;
    }
    // An unpinned item takes whatever schema the snapshot holds now; a pinned one must still match
    // the fingerprint recorded when it was resolved.
    if (item.pinned != 0 && tool->schemaFingerprint != item.schemaFingerprint) {
      if (auto e = skipOr(Error::InvalidSelection)) return std::unexpected(*e);
      continue;
    }
    // Tools of different servers can share this name, and the visible tool list carries nothing
    // else to tell them apart. Skipped items are not in `resolution.tools` and so cannot clash.
    for (const ResolvedMcpTool& earlier : resolution.tools) {
      if (earlier.modelFacingName == tool->modelFacingName) return std::unexpected(Error::InvalidSelection);
    }
    mcp::ToolListEntry descriptor{.name = tool->toolName,
                                  .title = tool->title,
                                  .description = tool->description,
                                  .inputSchema = tool->inputSchema,
                                  .outputSchema = std::nullopt};
    // An absent output schema stays nullopt, so that it is not validated as an empty text.
    if (tool->hasOutputSchema) descriptor.outputSchema = tool->outputSchema;
    auto validated = mcp::validateToolInputSchema(tool->modelFacingName, descriptor, schemaLimitsOf(*server));
    if (!validated) return std::unexpected(validated.error());
    // Validation can succeed as a call and still yield another alternative than a usable schema.
    // Neither this nor a validation error goes through skipOr, so lenient modes fail here too.
    if (!std::holds_alternative<mcp::ValidatedToolSchema>(*validated)) {
      return std::unexpected(Error::AdmissionInvariantViolation);
    }
    resolution.tools.push_back(ResolvedMcpTool{.server = &*server,
                                               .tool = tool,
                                               .modelFacingName = tool->modelFacingName,
                                               .schema = std::get<mcp::ValidatedToolSchema>(std::move(*validated))});
  }

  // The fingerprint covers what was resolved, not what was asked for, so skipped items leave no
  // trace in it. Fields and order must stay equal to the items buildSessionMcpSelection makes, or
  // the stored fingerprint would no longer describe the stored items.
  std::vector<mcp::McpSelectionItem> resolved;
  resolved.reserve(resolution.tools.size());
  for (const ResolvedMcpTool& t : resolution.tools) {
    resolved.push_back(mcp::McpSelectionItem{.toolName = t.tool->toolName,
                                             .serverBindingId = t.server->serverBindingId,
                                             .schemaFingerprint = t.tool->schemaFingerprint,
                                             .pinned = 1});
  }
  resolution.selectionFingerprint = computeSelectionFingerprint(resolved);
  resolution.catalogGeneration = snapshot.catalogGeneration;
  resolution.catalogFingerprint = snapshot.catalogFingerprint;
  return resolution;
}

// Copies names, identities and fingerprints out of the snapshot and leaves the pointers and
// validated schemas behind, so the result outlives the resolution. `items` and `tools` run in
// parallel: the same index means the same tool.
std::expected<mcp::SessionMcpSelection, Error> buildSessionMcpSelection(const McpSelectionResolution& resolution) {
  mcp::SessionMcpSelection selection;
  selection.items.reserve(resolution.tools.size());
  selection.tools.reserve(resolution.tools.size());
  for (const ResolvedMcpTool& t : resolution.tools) {
    selection.items.push_back(mcp::McpSelectionItem{.toolName = t.tool->toolName,
                                                    .serverBindingId = t.server->serverBindingId,
                                                    .schemaFingerprint = t.tool->schemaFingerprint,
                                                    .pinned = 1});
    selection.tools.push_back(mcp::SessionMcpTool{.toolName = t.tool->toolName,
                                                  .modelFacingName = t.modelFacingName,
                                                  .serverName = t.server->serverName,
                                                  .serverBindingId = t.server->serverBindingId,
                                                  .schemaFingerprint = t.tool->schemaFingerprint,
                                                  .protocol = t.server->protocol});
  }
  selection.catalogGeneration = resolution.catalogGeneration;
  selection.skippedCount = resolution.skippedCount;
  selection.catalogFingerprint = resolution.catalogFingerprint;
  selection.selectionFingerprint = resolution.selectionFingerprint;
  return selection;
}

std::expected<PolicyRecord, Error> encodeSessionMcpRecord(const ::Session& session) noexcept {
  return encodeMcpSelectionRecord(session.mcpSelection ? &*session.mcpSelection : nullptr);
}

// Needs both the flag and the object. The result points inside `runtime.mcp` and is not the
// caller's to free.
mcp::McpManager* runtimeMcpManager(Runtime& runtime) noexcept {
  return runtime.hasMcpManager && runtime.mcp ? &runtime.mcp->published : nullptr;
}

// Reading `current` and taking the reference happen under one lock. Otherwise the manager could
// replace the snapshot and drop its last reference between the two.
std::expected<mcp::McpCatalogSnapshot*, Error> acquireCurrentMcpSnapshot(mcp::McpManager& manager) {
  std::lock_guard lock(manager.lock);
  mcp::McpCatalogSnapshot* snapshot = manager.current;
  if (snapshot == nullptr) return std::unexpected(Error::NotRefreshed);
  if (auto held = mcp::acquireMcpCatalogSnapshot(*snapshot); !held) return std::unexpected(held.error());
  return snapshot;
}

std::expected<mcp::SessionMcpSelection, Error> resolveSessionMcpSelection(mcp::McpManager* manager,
                                                                          std::span<const mcp::McpSelectionItem> items,
                                                                          std::uint8_t mode) {
  if (manager == nullptr) return std::unexpected(Error::InvalidMcpBinding);
  // The manager's current snapshot, held while it is resolved against.
  auto current = acquireCurrentMcpSnapshot(*manager);
  if (!current) return std::unexpected(current.error());
  mcp::McpCatalogSnapshot* snapshot = *current;
  // Declared before `resolution`, so the resolution is destroyed first and this reference goes
  // last.
  SnapshotReference hold(snapshot);
  auto resolution = resolveMcpSelection(*snapshot, items, mode);
  if (!resolution) return std::unexpected(resolution.error());
  return buildSessionMcpSelection(*resolution);
}

// Schema refusals (AdmissionInvariantViolation) and a zero grant generation (InvalidIdentity) end
// in the default 7.
AbiStatus mapMcpSelectionErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::NotRefreshed: return 24;
    case Error::InvalidSessionState: return 6;
    case Error::SessionBusy: return 3;
    case Error::InvalidMcpBinding:
    case Error::InvalidSelection: return 25;
    case Error::CheckpointBudgetRequired: return 18;
    default: return 7;
  }
}

// The caller must already have admitted the call on this Session, as nothing here guards its
// fields. Each early return comes before the commit, and the locals then give back whatever had
// been built.
AbiOutcome applyMcpSelection(::Session& session, mcp::McpManager* manager,
                             std::span<const mcp::McpSelectionItem> items) {
  auto fail = [](Error e) { return AbiOutcome{mapMcpSelectionErrorToAbiStatus(e), e, {}}; };
  // Comes before the manager is needed, so this no-op succeeds even with a null manager. With a
  // selection in place, an empty list goes on and replaces it by an empty one.
  if (items.empty() && !session.mcpSelection) return {};
  auto selection = resolveSessionMcpSelection(manager, items, kMcpResolveStrict);
  if (!selection) return fail(selection.error());

  // The Session's own tools, then the selected ones.
  std::vector<std::string> visible;
  visible.reserve(session.core->tools.size() + selection->tools.size());
  for (const ToolRegistryEntry* tool : session.core->tools) visible.push_back(tool->name);
  // Marks where the Session's own names end: with 3 own and 2 selected tools, `first(3)` below
  // yields just the own ones.
  const std::size_t ownTools = visible.size();
  for (const mcp::SessionMcpTool& tool : selection->tools) visible.push_back(tool.modelFacingName);
  // Views into the strings of `visible`, which must not grow while these are in use.
  const std::vector<std::string_view> names(visible.begin(), visible.end());
  auto policy = snapshotWithTools(*session.policySnapshot, names);
  if (!policy) return fail(policy.error());
  // Owns the new policy snapshot until the commit takes it out, so a refusal in between does not
  // leak it.
  struct PendingSnapshot {
    PolicySnapshot* snapshot;
    ~PendingSnapshot() { releasePolicySnapshot(snapshot); }
  } pending{*policy};

  // The grants that still point at a tool, in a set of the same generation.
  const std::uint64_t generation = session.grants.generation();
  if (generation == 0) return fail(Error::InvalidIdentity);
  SessionGrantSet kept(generation);
  std::uint64_t dropped = 0;
  const GrantSelectionContext context{.sessionToolNames = std::span(names).first(ownTools),
                                      .hostToolFingerprint = {},
                                      .selectedMcpTools = selection->items};
  for (const SessionGrant& grant : session.grants.snapshot()) {
    const GrantView view = viewOf(grant);
    // Grants of other kinds are kept without a check, since an MCP selection cannot take their
    // target away.
    if (grant.targetKind == kTargetMcp && !ruleBindingStillSelected(context, view)) {
      ++dropped;
      continue;
    }
    // Turns the stored effect back into a decision kind. Anything other than allow becomes a deny.
    const std::uint8_t kind = grant.effect == kEffectAllow ? kDecisionAllowSession : kDecisionDenySession;
    if (auto added = addPermissionRule(kept, kind, view, generation); !added) return fail(added.error());
  }

  // The two records the change resizes, through the budget.
  const std::uint8_t mode = session.core->permissionMode.load(std::memory_order_acquire);
  auto oldMcp = encodeSessionMcpRecord(session);
  auto newMcp = encodeMcpSelectionRecord(&*selection);
  auto oldPermissions = encodePermissionRecord(mode, session.grants, session.policyFingerprint);
  auto newPermissions = encodePermissionRecord(mode, kept, session.policyFingerprint);
  // Each result is checked before its size is read below.
  for (const auto* record : {&oldMcp, &newMcp, &oldPermissions, &newPermissions}) {
    if (!*record) return fail(record->error());
  }
  auto oldBytes = checkedSum(oldMcp->size(), oldPermissions->size());
  auto newBytes = checkedSum(newMcp->size(), newPermissions->size());
  if (!oldBytes || !newBytes) return fail(Error::ResourceLimit);
  // Passes old and new sizes together, so the budget weighs the change rather than adding the new
  // records on top of the old ones.
  auto projected = checkCheckpointBudget(session, *oldBytes, *newBytes);
  if (!projected) return fail(projected.error());

  // The commit.
  const std::uint32_t skipped = selection->skippedCount;
  session.mcpSelection = std::move(*selection);
  // `kept` leaves with the old grants and destroys them on return.
  swapRuleLists(session.grants, kept);
  // The Session takes over the pending snapshot, and the one it held before is released. Emptying
  // `pending` keeps its destructor from releasing the snapshot now in use.
  releasePolicySnapshot(exchangeSessionPolicy(session, std::exchange(pending.snapshot, nullptr)));
  session.visibleToolNames = std::move(visible);
  // Clamped before the cast, which would otherwise turn 2^32 dropped grants into 0.
  const std::uint32_t invalidated = saturatingAdd(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                      dropped, std::numeric_limits<std::uint32_t>::max())),
                                                  skipped);
  // Adds to earlier changes instead of replacing their count, and the flag below is set but not
  // cleared here.
  session.invalidatedMcpBindings = saturatingAdd(session.invalidatedMcpBindings, invalidated);
  if (session.invalidatedMcpBindings != 0) session.mcpBindingsInvalidated = true;
  commitCheckpointEstimate(session, *projected);
  return {};
}

// Checks run from the outside in: Session, Runtime, record, then the Session's gate. The output
// buffer is cleared first so that a success leaves no old text in it.
AbiStatus setMcpSelection(::Session* session, const McpSelectionV1* selection, AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  if (session == nullptr) return writeAbiFixedText(1, kSessionRequiredText, out_error);
  if (session->runtime == nullptr) return writeAbiFixedText(6, kNoOwningRuntimeText, out_error);
  // Declared before `call`, so the Session call ends before the Runtime hold is given back.
  auto hold = acquireRuntimeHold(session->runtime->catalogs.admission);
  if (!hold) return writeAbiStatusMessage(hold.error() == Error::ResourceLimit ? 10 : 6, hold.error(), out_error);
  if (selection == nullptr) return writeAbiFixedText(1, "MCP selection is required", out_error);
  auto items = copyMcpSelectionItems(*selection);
  // Record errors have their own mapping; mapMcpSelectionErrorToAbiStatus would turn
  // InvalidArgument into 7 instead of 1. As the copy comes before the gate, a malformed record is
  // reported even on a busy Session.
  if (!items) return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(items.error()), items.error(), out_error);
  // The Runtime is held already; the gate comes after the poisoned check.
  constexpr EntryAdmission kGate{"setMcpSelection", false, SessionCallState::SettingsCall, PoisonedCheck::BeforeGate,
                                 RefusalFamily::StatusMessage};
  auto call = admitSessionCall(&session->admission, nullptr, kGate);
  if (!call) return call.error().write(out_error);
  return applyMcpSelection(*session, runtimeMcpManager(*session->runtime), *items).write(out_error);
}

}  // namespace engine::core
