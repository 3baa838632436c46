/*
 * Rebuilds a Session from a checkpoint image, granting no more than the image and the host's
 * present offer both allow. restoreSession checks its records, takes a Runtime hold, prepares the
 * host's input and decodes the image; the reconciler then narrows that input and fills the
 * restored state and the outcome, from which the Session is built. The report is written from the
 * built Session and the outcome, and the Session is handed out only after it is reported and
 * listed as live. Inside the reconciler order matters too, because grants are judged against the
 * MCP tools that survived.
 */
#include "engine/core/live_handles.h"
#include "engine/core/session_restore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/host_tools.h"
#include "engine/core/internal/compact_json_writer.h"
#include "engine/core/prompt_profiles_session.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_describe.h"
#include "engine/core/session_mcp.h"
#include "engine/core/tool_registry.h"
#include "engine/skills/policy_fingerprint.h"
#include "engine/skills/skill_catalog_query.h"

namespace engine::core {

namespace {

constexpr std::string_view kInvalidRecordText = "invalid restore, Host, callback, or source config";

// The disposition codes double as indexes into the name table of dispositionName, so a code and
// its name must move together: 2 reads "narrowed" in the report.
constexpr std::uint8_t kNotBound = 0;
constexpr std::uint8_t kSkillRestored = 1;
constexpr std::uint8_t kNarrowed = 2;
constexpr std::uint8_t kUnavailable = 3;
constexpr std::uint8_t kChanged = 4;

constexpr std::uint8_t kSubsystemSkill = 0;
constexpr std::uint8_t kSubsystemPermission = 1;
constexpr std::uint8_t kSubsystemMcp = 2;

// Reasons are shared by the subsystems: 0, for example, marks an enabled Skill when no binding is
// offered, a grant whose tool is gone under an unchanged policy, and an offered MCP tool that did
// not resolve.
constexpr std::uint8_t kReasonUnavailable = 0;
constexpr std::uint8_t kReasonIdentityChanged = 1;
constexpr std::uint8_t kReasonSchemaChanged = 2;
constexpr std::uint8_t kReasonPolicyChanged = 3;
constexpr std::uint8_t kReasonAuthorityNarrowed = 4;

template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  // restoreSession refuses a record with a nonzero reserved word, so a caller that sets one gets
  // an error instead of having it ignored.
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

std::uint32_t countOf(std::size_t n) noexcept {
  // Saturates instead of wrapping: 4294967296 items are counted as 4294967295, not as 0.
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// One counted reference on the MCP manager's current catalog snapshot, dropped with the holder.
struct CatalogSnapshotHold {
  // Stays null when no MCP tool was kept, the Runtime gives no manager or the manager has no
  // current catalog.
  mcp::McpCatalogSnapshot* snapshot = nullptr;
  CatalogSnapshotHold() = default;
  // A copy would drop the same reference a second time from its destructor.
  CatalogSnapshotHold(const CatalogSnapshotHold&) = delete;
  CatalogSnapshotHold& operator=(const CatalogSnapshotHold&) = delete;
  ~CatalogSnapshotHold() { mcp::releaseMcpCatalogSnapshot(snapshot); }
};

// The schema fingerprint is not compared, so a tool whose schema changed still counts as offered,
// which lets its issue say "schema changed" rather than "narrowed".
bool sameTool(const mcp::McpSelectionItem& a, const mcp::McpSelectionItem& b) noexcept {
  return a.serverBindingId == b.serverBindingId && a.toolName == b.toolName;
}

// The reconciliation of one image against what the host offers now; the decoded image lends
// the names of the issues it collects.
class Reconciler {
 public:
  // Only references are kept, so the image must outlive the issues: their canonical names point
  // into its MCP items and grants until the Session is built.
  Reconciler(Runtime& runtime, SessionBuildInput& input, DecodedCheckpoint& image, RestoredSessionState& state,
             RestoreOutcome& outcome)
      : runtime_(runtime), input_(input), image_(image), state_(state), outcome_(outcome) {}

  // MCP tools are settled before grants because the policy fingerprint covers the visible tools,
  // and those include the MCP tools that were restored. The first error ends the reconciliation.
  std::expected<void, Error> run() {
    if (auto r = reconcileSkills(); !r) return r;
    if (auto r = reconcileMcp(); !r) return r;
    if (auto r = reconcileGrants(); !r) return r;
    state_.issues.reserve(skillIssues_.size() + grantIssues_.size() + mcpIssues_.size());
    // The issue order differs from the order of work: grants are reconciled last but listed before
    // the MCP tools.
    for (auto* group : {&skillIssues_, &grantIssues_, &mcpIssues_}) {
      state_.issues.insert(state_.issues.end(), group->begin(), group->end());
    }
    return {};
  }

 private:
  std::expected<void, Error> reconcileSkills() {
    if (!image_.skillPolicy) {
      // Nothing was bound: an offered binding is not taken up.
      input_.skills.release();
      outcome_.skillDisposition = kNotBound;
      return {};
    }
    const DecodedSkillPolicyRecord& record = *image_.skillPolicy;
    // Decision 1 means enabled in the image; only these skills can be restored or reported as
    // lost.
    for (const DecodedSkillDecision& d : record.decisions) {
      if (d.decision == 1) ++outcome_.checkpointEnabled;
    }
    skills::SkillBinding& offered = input_.skills.binding;
    // Starts with nothing restored, so when the binding is missing or its catalog differs, each
    // skill the image enabled falls through to the issue loop below.
    std::vector<std::uint8_t> restored(record.decisions.size(), 0);
    if (!offered.bound) {
      outcome_.skillDisposition = kUnavailable;
    } else {
      // The offered policy must refer to this very catalog and hold one flag per skill; the loop
      // below indexes both by the same position. A mismatch ends the restore with InvalidState,
      // which maps to status 19.
      const skills::SkillCatalog* catalog = offered.handle != nullptr ? offered.handle->catalog : nullptr;
      if (catalog == nullptr || offered.policy.catalog != catalog ||
          offered.policy.enabled.size() != catalog->skills.size()) {
        return std::unexpected(Error::InvalidState);
      }
      bool same = catalog->catalogRevision == record.catalogRevision &&
                  catalog->skills.size() == record.decisions.size();
      // The size comparison comes first and also guards this loop: with 4 skills offered and 3
      // recorded, `same` is already false and no element is read. Ids are compared position by
      // position, so a reordered catalog counts as changed.
      for (std::size_t i = 0; same && i < record.decisions.size(); ++i) {
        same = catalog->skills[i].skillId == record.decisions[i].skillId;
      }
      if (!same) {
        // The offered binding is given back here so that the build finds no Skill catalog bound.
        input_.skills.release();
        outcome_.skillDisposition = kChanged;
      } else {
        for (std::size_t i = 0; i < restored.size(); ++i) {
          // A skill needs both sides to enable it. With the image at 1,1,1 and the offer at 1,0,1
          // the result is 1,0,1: two of three restored, hence narrowed. With the image at 1,0,0
          // and the offer at 1,1,1 only the first is on, and the disposition is restored.
          restored[i] = record.decisions[i].decision == 1 && offered.policy.enabled[i] != 0 ? 1 : 0;
          if (restored[i] != 0) ++outcome_.restoredEnabled;
        }
        // Replaces the host's flags, so a skill the host enables but the image did not stays off
        // in the new Session.
        offered.policy.enabled = restored;
        outcome_.skillDisposition = outcome_.restoredEnabled < outcome_.checkpointEnabled ? kNarrowed : kSkillRestored;
      }
    }
    // Cannot go below zero: restoredEnabled counts a subset of the skills counted in
    // checkpointEnabled.
    outcome_.invalidatedSkills = outcome_.checkpointEnabled - outcome_.restoredEnabled;
    // One reason serves all lost skills, since the disposition applies to the binding as a whole.
    // The final choice matters only for the unavailable case; a fully restored binding produces no
    // issue.
    const std::uint8_t reason = outcome_.skillDisposition == kChanged    ? kReasonIdentityChanged
                                : outcome_.skillDisposition == kNarrowed ? kReasonAuthorityNarrowed
                                                                         : kReasonUnavailable;
    for (std::size_t i = 0; i < record.decisions.size(); ++i) {
      if (record.decisions[i].decision != 1 || restored[i] != 0) continue;
      AuthorityIssue issue;
      issue.subsystem = kSubsystemSkill;
      issue.reason = reason;
      // The decoder checked every key to be 64 lowercase hexadecimal characters.
      std::memcpy(issue.skillId.data(), record.decisions[i].skillId.data(), issue.skillId.size());
      skillIssues_.push_back(issue);
    }
    return {};
  }

  std::expected<void, Error> reconcileMcp() {
    // An image without an MCP selection has no tool to restore or report, so no catalog is
    // consulted here.
    if (!image_.mcpSelection) return {};
    const std::vector<mcp::McpSelectionItem>& imageTools = image_.mcpSelection->items;
    std::vector<mcp::McpSelectionItem> kept;
    if (input_.mcpSelection) {
      // The loop runs over the image's tools, not the host's, so a tool that only the host names
      // is never added, and image order is kept.
      for (const mcp::McpSelectionItem& tool : imageTools) {
        const bool offered = std::any_of(input_.mcpItems.begin(), input_.mcpItems.end(),
                                         [&](const mcp::McpSelectionItem& o) { return sameTool(o, tool); });
        if (offered) kept.push_back(tool);  // pinned to the image's schema
      }
    }
    // With nothing kept there is no need for a catalog, and a Runtime without a manager simply
    // restores no tool.
    mcp::McpManager* manager = kept.empty() ? nullptr : runtimeMcpManager(runtime_);
    if (manager != nullptr) {
      {
        // The reference is taken while the lock still covers `current`; a refresh on another
        // thread could otherwise replace and release that snapshot between the read and the
        // acquire.
        std::lock_guard lock(manager->lock);
        if (manager->current != nullptr) {
          if (auto held = mcp::acquireMcpCatalogSnapshot(*manager->current); !held) {
            return std::unexpected(held.error());
          }
          // Set only after the acquire succeeded, so the holder's destructor drops exactly the
          // reference that was taken.
          snapshot_.snapshot = manager->current;
        }
      }
      if (snapshot_.snapshot != nullptr) {
        // Restore mode skips a kept tool that no longer resolves instead of failing the call; the
        // selection carries the number skipped.
        auto resolution = resolveMcpSelection(*snapshot_.snapshot, kept, kMcpResolveRestore);
        if (!resolution) return std::unexpected(resolution.error());
        auto selection = buildSessionMcpSelection(*resolution);
        if (!selection) return std::unexpected(selection.error());
        input_.selection = std::move(*selection);
      }
    }
    // Example: the image has three tools, two are offered and one of those resolves. Three less
    // one restored gives 2, less one skipped gives 1, and the build adds the skipped one again for
    // a total of 2. Without the subtraction it would be counted twice.
    const std::size_t restoredCount = input_.selection ? input_.selection->items.size() : 0;
    const std::uint32_t skipped = input_.selection ? input_.selection->skippedCount : 0;
    // The build adds the resolution's skipped tools to the tools never resolved.
    state_.invalidatedMcpBindings = countOf(imageTools.size() - restoredCount) - skipped;

    // Each image tool missing from the final selection gets one issue, whether it fell at the
    // offer or at the resolution.
    for (const mcp::McpSelectionItem& tool : imageTools) {
      if (input_.selection && std::any_of(input_.selection->items.begin(), input_.selection->items.end(),
                                          [&](const mcp::McpSelectionItem& s) { return sameTool(s, tool); })) {
        continue;
      }
      const bool offered =
          input_.mcpSelection && std::any_of(input_.mcpItems.begin(), input_.mcpItems.end(),
                                             [&](const mcp::McpSelectionItem& o) { return sameTool(o, tool); });
      AuthorityIssue issue;
      issue.subsystem = kSubsystemMcp;
      // The offer is tested first: a tool the host left out is narrowed even if its schema changed
      // as well. An offered tool is then either found with another schema or is unavailable.
      issue.reason = !offered ? kReasonAuthorityNarrowed
                     : schemaChanged(tool) ? kReasonSchemaChanged
                                           : kReasonUnavailable;
      issue.serverBindingId = tool.serverBindingId;
      issue.canonicalName = tool.toolName;
      mcpIssues_.push_back(issue);
    }
    return {};
  }

  // The catalog holds the tool's server and the tool, with a schema other than the image's.
  bool schemaChanged(const mcp::McpSelectionItem& tool) const {
    // Without a snapshot there is no schema to compare, so the caller reports the tool as
    // unavailable.
    if (snapshot_.snapshot == nullptr) return false;
    for (const mcp::McpServerEntry& server : snapshot_.snapshot->servers) {
      if (server.serverBindingId != tool.serverBindingId) continue;
      for (const mcp::McpToolDescriptor& t : server.tools) {
        // The first tool of that name on the matching server decides; a server that lacks the name
        // gives false, meaning gone rather than changed.
        if (t.toolName == tool.toolName) return t.schemaFingerprint != tool.schemaFingerprint;
      }
      return false;
    }
    return false;
  }

  // The policy fingerprint the new Session will have: its mode, rules, workspace and visible
  // tools, as the Session build computes it.
  std::expected<Digest32, Error> newPolicyFingerprint(std::vector<std::string>& visible) const {
    // The layout is worked out afresh from the host's workspace settings because the fingerprint
    // covers the resolved root, home and shell mode, not just the rules.
    skills::WorkspaceLayoutOptions options;
    options.workspaceRoot = input_.workspaceRoot;
    options.home = input_.workspaceHome;
    options.mode = input_.shellPolicy;
    auto layout = skills::initWorkspaceLayout(options);
    if (!layout) return std::unexpected(layout.error());
    // Fills the caller's list as a side effect; reconcileGrants searches it for built-in tools
    // afterwards. The Session's own tools come first, then the MCP tools under the names the model
    // sees.
    for (std::string_view name : input_.toolNames) visible.emplace_back(name);
    if (input_.selection) {
      for (const mcp::SessionMcpTool& tool : input_.selection->tools) visible.push_back(tool.modelFacingName);
    }
    const DecodedPermissionRules texts = ruleTextsOf(input_.rules.get());
    const skills::PermissionRuleLists lists{texts.deny, texts.ask, texts.allow};
    const skills::PolicyIdentity identity{layout->workspaceRoot, layout->home, layout->mode};
    auto fingerprint = skills::computePolicyFingerprint(input_.permissionMode, &lists, identity, visible);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return *fingerprint;
  }

  std::expected<void, Error> reconcileGrants() {
    DecodedPermissionRecord& record = image_.permission;
    std::vector<std::string> visible;
    auto fingerprint = newPolicyFingerprint(visible);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // A mode without a wire code can never equal the image's code, so it counts as a changed
    // policy.
    const std::optional<std::uint8_t> mode = permissionModeWireCode(input_.permissionMode);
    const bool unchanged = mode && *mode == record.modeCode && *fingerprint == record.policyFingerprint;
    state_.policyChanged = !unchanged;
    if (unchanged) {
      state_.grantGeneration = record.generation;
    } else {
      // A changed policy needs the next generation. At the largest 64-bit value adding one would
      // wrap to 0, so the restore fails with ResourceLimit.
      if (record.generation == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::ResourceLimit);
      state_.grantGeneration = record.generation + 1;
    }

    // These are views into the input's tool names and stay valid because the input outlives this
    // call.
    const std::vector<std::string_view> ownTools(input_.toolNames.begin(), input_.toolNames.end());
    Runtime& runtime = runtime_;
    const GrantSelectionContext context{
        .sessionToolNames = ownTools,
        .hostToolFingerprint = [&runtime](std::string_view name) -> std::optional<Digest32> {
          for (const ToolRegistryEntry& entry : runtime.tools->entries) {
            // Entries without a binding, or of a kind other than the two host kinds, are passed
            // over and the search goes on, so a non-host tool of the same name cannot answer for a
            // host tool.
            if (entry.name != name || entry.binding == nullptr) continue;
            if (entry.kind == ToolEntryKind::HostBuffered || entry.kind == ToolEntryKind::HostStreamed) {
              return static_cast<const HostToolBinding*>(entry.binding)->fingerprint;
            }
          }
          return std::nullopt;
        },
        .selectedMcpTools = input_.selection ? std::span<const mcp::McpSelectionItem>(input_.selection->items)
                                             : std::span<const mcp::McpSelectionItem>()};
    for (const SessionGrant& grant : record.grants) {
      bool keep = false;
      // Under a changed policy `keep` stays false and no grant is looked at further, even one
      // whose tool is still present.
      if (unchanged) {
        // A built-in grant needs a known built-in name that is also visible in this Session: a
        // grant for "Bash" is dropped when the host offers only "Read" and "Write".
        if (grant.targetKind == kTargetBuiltin) {
          keep = isFacadeBuiltinToolName(grant.toolName) &&
                 std::find(visible.begin(), visible.end(), grant.toolName) != visible.end();
        } else {
          // Host and MCP grants are checked by binding identity, not by name alone, against the
          // registry lookup and the MCP tools restored above.
          const GrantView view{grant.toolName, grant.targetKind, grant.targetBindingId,
                               grant.ruleId,   grant.fileTarget, grant.targetDigest};
          keep = ruleBindingStillSelected(context, view);
        }
      }
      if (keep) {
        state_.grants.push_back(grant);
        continue;
      }
      AuthorityIssue issue;
      issue.subsystem = kSubsystemPermission;
      // Under an unchanged policy the only way to lose a grant is that its tool is gone.
      issue.reason = unchanged ? kReasonUnavailable : kReasonPolicyChanged;
      issue.permissionRuleId = grant.ruleId;
      issue.authorityBinding = grant.targetBindingId;
      issue.canonicalName = grant.toolName;
      grantIssues_.push_back(issue);
    }
    outcome_.restoredRules = countOf(state_.grants.size());
    outcome_.invalidatedRules = countOf(grantIssues_.size());
    state_.invalidatedGrants = outcome_.invalidatedRules;
    return {};
  }

  Runtime& runtime_;
  SessionBuildInput& input_;
  DecodedCheckpoint& image_;
  RestoredSessionState& state_;
  RestoreOutcome& outcome_;
  CatalogSnapshotHold snapshot_;
  std::vector<AuthorityIssue> skillIssues_;
  std::vector<AuthorityIssue> grantIssues_;
  std::vector<AuthorityIssue> mcpIssues_;
};

// The image's conversation and ids moved into the build's restored state.
void takeImageState(DecodedCheckpoint& image, RestoredSessionState& state) {
  const CheckpointHeader& h = image.header;
  state.identity = std::move(image.sessionId);
  // The decoder gives the summary as the first message; the Session keeps it as its summary
  // again, so the next Run and the next export see the conversation as it was exported.
  if (h.summaryPresent == 1 && !image.messages.empty()) {
    // The summary text must be moved out before the message is erased, and the message must go so
    // that the summary is not also kept as an ordinary message.
    state.summary = std::move(image.messages.front().blocks.front().first);
    image.messages.erase(image.messages.begin());
  }
  state.messages = std::move(image.messages);
  state.lastRunId = h.lastRunId;
  state.lastCompactId = h.lastCompactId;
  state.checkpointGeneration = h.checkpointGeneration;
  state.settleKind = h.settledBy;
  state.settleId = h.settledById;
  state.imageBytes = h.imageBytes;
}

std::string_view dispositionName(std::uint8_t disposition) noexcept {
  static constexpr std::string_view kNames[] = {"not_bound", "restored", "narrowed", "unavailable", "changed"};
  // An unknown code falls back to "not_bound" rather than reading past the table.
  return disposition < std::size(kNames) ? kNames[disposition] : "not_bound";
}

// Takes back a Session that was built but cannot be handed out.
void discardBuiltSession(::Session* session) noexcept {
  Runtime* runtime = session->runtime;
  // The Session is not yet listed as live or returned, so closing it meets no competing user; a
  // refusal here means broken state, and the process stops rather than freeing memory in use.
  if (!tryBeginClose(*session) || !teardownSessionState(session->core)) std::abort();  // nobody else has it
  releaseSessionBindings(session, *runtime);
}

AbiStatus restoreFailure(Error error, AbiBuffer* out_error) noexcept {
  // Serves failures of decoding, reconciling and building. Failures of the limits and of the
  // report go through the argument mapping instead.
  return writeAbiStatusMessage(mapRestoreErrorToAbiStatus(error), error, out_error);
}

}  // namespace

std::expected<std::string, Error> writeRestoreReport(const ::Session& session, const RestoreOutcome& outcome) noexcept {
  // String growth may throw, and the function is noexcept, so running out of memory is turned into
  // an error here.
  try {
    std::string out;
    internal::CompactJsonWriter w(out);
    w.beginObject();
    w.key("schema");
    w.text("duvadavaz.restore-report/v1");
    w.key("health");
    // Health follows the Session's own flags and not the issue list: a changed policy with no
    // grant to drop is "degraded" with an empty list.
    w.text(session.restoreInvalidated || session.mcpBindingsInvalidated ? "degraded" : "complete");
    w.key("session_id");
    w.text(session.core->identity);
    w.key("checkpoint_generation");
    w.number(session.checkpoint.generation);
    w.key("policy_generation");
    w.number(session.policyGeneration);
    w.key("catalog_generation");
    // 0 stands for a Session without an MCP selection.
    w.number(session.mcpSelection ? session.mcpSelection->catalogGeneration : 0);
    w.key("skill");
    w.beginObject();
    w.key("disposition");
    w.text(dispositionName(outcome.skillDisposition));
    w.key("checkpoint_enabled");
    w.number(outcome.checkpointEnabled);
    w.key("restored_enabled");
    w.number(outcome.restoredEnabled);
    w.key("invalidated");
    w.number(outcome.invalidatedSkills);
    w.endObject();
    w.key("permission");
    w.beginObject();
    w.key("restored_rules");
    w.number(outcome.restoredRules);
    w.key("invalidated_rules");
    w.number(outcome.invalidatedRules);
    w.endObject();
    w.key("mcp");
    w.beginObject();
    w.key("restored_bindings");
    w.number(session.mcpSelection ? session.mcpSelection->tools.size() : 0);
    w.key("invalidated_bindings");
    w.number(session.invalidatedMcpBindings);
    w.endObject();
    w.key("issues");
    // The array is appended straight to the string the writer fills, so it must follow its key
    // directly and come before the object is closed.
    appendSessionIssuesJson(out, session.authorityIssues);
    w.endObject();
    // The limit is tested on the finished document; a report that is too long is refused whole,
    // never cut.
    if (out.size() > kRestoreReportMaxBytes) return std::unexpected(Error::ResourceLimit);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

AbiStatus mapRestoreErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable: return 6;
    case Error::UnsupportedSchema:
    case Error::PermissionStateUnsupported:
    case Error::McpStateUnsupported: return 20;
    case Error::Corrupt:
    case Error::InvalidState: return 19;
    case Error::InvalidBudget:
    case Error::InvalidProfile: return 1;
    case Error::IncompatibleAbi: return 21;
    case Error::SourceFailed: return 22;
    case Error::SessionAlreadyOpen: return 23;
    // Everything not listed lands here; an InvalidRestoredState from the build, for instance,
    // becomes 7.
    default: return 7;
  }
}

AbiStatus restoreSession(Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                         Session** out_session, AbiBuffer* out_restore_report_json, AbiBuffer* out_error) noexcept {
  // Step 1.
  if (out_session != nullptr) *out_session = nullptr;
  // Outputs are cleared before the first check, so a refused call does not leave the caller's
  // earlier Session pointer looking like a result.
  clearAbiBuffer(out_restore_report_json);
  clearAbiBuffer(out_error);
  // Step 2.
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  // Each missing pointer has its own text, and these checks come before step 3 because that step
  // reads through the pointers.
  if (config == nullptr) return writeAbiFixedText(1, "restore config is required", out_error);
  if (config->host == nullptr) return writeAbiFixedText(1, "Session Host config is required", out_error);
  if (callbacks == nullptr) return writeAbiFixedText(1, "Session callbacks are required", out_error);
  if (config->source == nullptr) return writeAbiFixedText(1, "checkpoint source is required", out_error);
  if (config->limits == nullptr) return writeAbiFixedText(1, "checkpoint limits are required", out_error);
  if (out_session == nullptr) return writeAbiFixedText(1, "out_session is required", out_error);
  if (out_restore_report_json == nullptr) return writeAbiFixedText(1, "out_restore_report_json is required", out_error);
  // Step 3.
  const SessionHostConfig& host = *config->host;
  const CheckpointSourceV1& source = *config->source;
  // The records are checked before the hold is taken or the source is read. A callback that
  // answers host requests must come with the one that releases the answers; leaving both out is
  // allowed.
  if (config->struct_size != kRestoreConfigSize || config->reserved0 != 0 || !allZero(config->reserved1) ||
      host.struct_size != SESSION_HOST_CONFIG_SIZE || !allZero(host.reserved) ||
      callbacks->struct_size != SESSION_CALLBACKS_SIZE || callbacks->reserved0 != 0 ||
      !allZero(callbacks->reserved1) || callbacks->on_event == nullptr ||
      (callbacks->hostRequest != nullptr && callbacks->releaseHostResponse == nullptr) ||
      source.struct_size != kCheckpointSourceSize || source.reserved0 != 0 || !allZero(source.reserved1) ||
      source.read == nullptr) {
    return writeAbiFixedText(1, kInvalidRecordText, out_error);
  }
  // Step 4: the hold lasts for the whole call and is given back on every return.
  auto hold = acquireRuntimeHold(runtime->catalogs.admission);
  // The hold is declared before the build input, so on return the input, with any Skill binding in
  // it, is destroyed while the Runtime is still held.
  if (!hold) return writeAbiStatusMessage(mapRuntimeErrorToAbiStatus(hold.error()), hold.error(), out_error);
  // Steps 5 and 7: the Host config as createSession checks it, the offered Skill binding with it.
  SessionBuildInput input;
  // The failure already carries an ABI status, with its text written to the error buffer, so it is
  // returned as it is.
  if (auto prepared = prepareSessionBuildInput(*runtime, host, nullptr, nullptr, input, out_error); !prepared) {
    return prepared.error();
  }
  // Step 6.
  auto limits = parseCheckpointLimits(*config->limits);
  if (!limits) {
    return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(limits.error()), limits.error(), out_error);
  }

  // Step 8: read and verify, reconcile, build.
  RestoreOutcome outcome;
  Session* session = nullptr;
  try {
    // Decoding comes first in the block: no part of the image is used until it has been verified
    // whole.
    auto image = decodeCheckpointImage(CheckpointSource{source.read, source.user_data}, *limits);
    if (!image) return restoreFailure(image.error(), out_error);
    auto profile = restoreSessionPromptProfile(image->promptRecord);
    if (!profile) return restoreFailure(profile.error(), out_error);
    input.promptProfile = std::move(profile->profile);
    input.promptProfileRecord = std::move(profile->record);
    // The model name comes from the image, as the prompt profile does, not from the host config.
    input.model = image->modelName;

    RestoredSessionState state;
    Reconciler reconciler(*runtime, input, *image, state, outcome);
    if (auto reconciled = reconciler.run(); !reconciled) return restoreFailure(reconciled.error(), out_error);
    // The build sees these through the state, while the report reads them from the outcome, so
    // both must carry the same values.
    state.skillDisposition = outcome.skillDisposition;
    state.invalidatedSkills = outcome.invalidatedSkills;
    takeImageState(*image, state);
    auto built = buildSession(*runtime, input, *callbacks, &state);
    if (!built) return restoreFailure(built.error(), out_error);
    // The last step in the block, so the handler below never leaves behind a Session that was
    // stored here.
    session = *built;
  } catch (const std::bad_alloc&) {
    return restoreFailure(Error::OutOfMemory, out_error);
  }

  // Step 10.
  auto report = writeRestoreReport(*session, outcome);
  if (report) {
    copyAbiOutBytes(*report, out_restore_report_json);
    // The report text is never empty, so null bytes after the copy mean the allocation failed.
    if (out_restore_report_json->bytes == nullptr) report = std::unexpected(Error::OutOfMemory);
  }
  if (!report) {
    // The built Session is taken back before returning; it would otherwise keep its identity open
    // and block a retry with the same image.
    discardBuiltSession(session);
    return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(report.error()), report.error(), out_error);
  }
  // Step 11: a handle that cannot be listed as live could never be destroyed, so it is not
  // handed out.
  if (!markSessionLive(session)) {
    discardBuiltSession(session);
    return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  }
  *out_session = session;
  return 0;
}

}  // namespace engine::core
