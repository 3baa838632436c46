/*
 * Renders a Session's state as one JSON document in two phases. While the call is admitted and the
 * core is in its snapshot hold, everything needed is copied into a plain record; then the core is
 * released, the admission ends, and the JSON is written from that record alone. The Session is
 * thus held for the copying only, not for formatting, sanitising or the size check. The writer for
 * authority issues also serves a second entry point, which produces just that array.
 */
#include "engine/core/session_describe.h"

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/admission.h"
#include "engine/core/internal/compact_json_writer.h"
#include "engine/core/policy_records.h"
#include "engine/core/run_prompt.h"
#include "engine/core/runtime.h"
#include "engine/skills/skill_catalog.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"

namespace engine::core {

namespace {

// Everything the document reads, copied while the Session is held.
struct DescriptionCopy {
  std::string identity;
  bool restored = false;
  bool poisoned = false;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint8_t permissionMode = 0;
  std::uint64_t catalogGeneration = 0;
  std::string model;
  std::string lastProviderError;
  std::uint64_t messageCount = 0;
  std::uint64_t compactBoundary = 0;
  // Stays empty unless a skill catalog is bound, and is then written as null.
  std::optional<std::string> catalogRevision;
  // Stays all zero when the Session has no MCP selection; the document then shows 64 zero digits
  // here, not null.
  Digest32 selectionFingerprint{};
  std::vector<mcp::SessionMcpTool> mcpTools;
  SessionCheckpoint checkpoint;
  bool invalidated = false;
  std::uint32_t invalidatedSkills = 0;
  std::uint32_t invalidatedGrants = 0;
  std::uint32_t invalidatedMcpBindings = 0;
  std::vector<SessionAuthorityIssue> issues;
  // Holds its own strings, because the entry is still read after the core has been released.
  struct ProfileEntry {
    std::string id;
    std::int64_t order = 0;
    std::string text;
    PromptProfileOperation operation = PromptProfileOperation::add;
    bool interpolate = false;
  };
  std::vector<ProfileEntry> profile;
  // The prompt whose manifest was published last; assembled prompts are never changed.
  std::shared_ptr<const RunPrompt> manifestPrompt;
};

// The caller must hold the core's snapshot and release it afterwards, also when an allocation in
// here throws. The three locks are taken one after another in separate scopes, never nested, so
// this function sets no lock order between them.
DescriptionCopy copyDescription(::Session& session, const SessionSnapshotHold& hold) {
  SessionCore& core = *hold.core;
  DescriptionCopy d;
  d.identity.assign(hold.identity);
  d.restored = session.restored;
  d.poisoned = sessionPoisoned(session.admission);
  d.lastRunId = hold.lastRunId;
  d.lastCompactId = core.lastCompactId;
  d.policyGeneration = session.policyGeneration;
  d.permissionMode = core.permissionMode.load(std::memory_order_acquire);
  d.model.assign(hold.model);
  {
    std::lock_guard guard(core.lock);
    d.lastProviderError = core.lastProviderError;
  }
  {
    // Both numbers are read under one shared lock, so the boundary belongs to the same transcript
    // as the count.
    std::shared_lock guard(core.transcript.lock);
    d.messageCount = core.transcript.messages.size();
    d.compactBoundary = core.transcript.startIndex;
  }
  // The binding, its handle and the handle's catalog are tested in turn, since each step
  // dereferences the one before it.
  if (session.skills.bound && session.skills.handle != nullptr && session.skills.handle->catalog != nullptr) {
    d.catalogRevision = session.skills.handle->catalog->catalogRevision;
  }
  if (session.mcpSelection) {
    d.catalogGeneration = session.mcpSelection->catalogGeneration;
    d.selectionFingerprint = session.mcpSelection->selectionFingerprint;
    d.mcpTools = session.mcpSelection->tools;
  }
  {
    // The record is copied whole under the admission lock, so budget, estimate, state and required
    // size all come from the same moment.
    std::lock_guard guard(session.admission.lock);
    d.checkpoint = session.checkpoint;
  }
  // Taken from the copy and not from the Session, so that the generation matches the budget
  // figures printed with it.
  d.checkpointGeneration = d.checkpoint.generation;
  // Either flag alone is enough for the restore health to read "degraded".
  d.invalidated = session.mcpBindingsInvalidated || session.restoreInvalidated;
  d.invalidatedSkills = session.invalidatedSkills;
  d.invalidatedGrants = session.invalidatedGrants;
  d.invalidatedMcpBindings = session.invalidatedMcpBindings;
  d.issues = session.authorityIssues;
  for (const PromptProfileEntry& e : core.promptProfile.entries()) {
    d.profile.push_back({std::string(e.id), e.order, std::string(e.text), e.operation, e.interpolate});
  }
  // Without a published manifest the pointer stays null and the document says null. Otherwise the
  // shared pointer keeps the prompt alive until the JSON is written, even if the core moves on to
  // another prompt meanwhile.
  if (core.publishedManifest) d.manifestPrompt = core.lastPrompt;
  return d;
}

using internal::CompactJsonWriter;

// A digest as its 64 lower-case hex digits.
void writeDigest(CompactJsonWriter& w, const Digest32& value) {
  std::array<char, support::kHexDigestLength> hex{};
  support::hexDigest(value, hex);
  w.text(std::string_view(hex.data(), hex.size()));
}

// An empty span counts as all zero.
bool allZero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// For ids where zero means absent: the result is empty for an all-zero digest, so the caller can
// write null instead of 64 zeros.
std::optional<std::string> hexUnlessZero(const Digest32& value) {
  if (allZero(value)) return std::nullopt;
  std::array<char, support::kHexDigestLength> hex{};
  support::hexDigest(value, hex);
  return std::string(hex.data(), hex.size());
}

std::string_view subsystemName(std::uint8_t subsystem) {
  static constexpr std::string_view kNames[] = {"skill", "permission", "mcp"};
  if (subsystem >= std::size(kNames)) std::abort();  // records are checked when they are kept
  return kNames[subsystem];
}

// The position in the table is the stored code: 0 gives "unavailable", 4 gives
// "authority_narrowed", and 5 or more ends the process. Reordering the names would change the
// meaning of records already kept.
std::string_view reasonName(std::uint8_t reason) {
  static constexpr std::string_view kNames[] = {"unavailable", "identity_changed", "schema_changed", "policy_changed",
                                                "authority_narrowed"};
  if (reason >= std::size(kNames)) std::abort();
  return kNames[reason];
}

// Codes 5 and 7 share one name, so the document does not tell them apart. Codes without a case,
// such as 0, 2 and 6, read "default".
std::string_view permissionModeName(std::uint8_t mode) {
  switch (mode) {
    case 1: return "accept_edits";
    case 3: return "auto";
    case 4: return "dont_ask";
    case 5:
    case 7: return "full_access";
    default: return "default";
  }
}

// Unlike the issue names above, a code past the table does not abort but reads "none". State 2,
// for example, gives "budget_exhausted".
std::string_view checkpointOutcomeName(std::uint8_t state) {
  static constexpr std::string_view kNames[] = {"none", "budget_required", "budget_exhausted", "resource_limit"};
  return state < std::size(kNames) ? kNames[state] : "none";
}

// A protocol value other than the two named cases is reported as "2026-07-28", so a new enumerator
// needs its own case here.
std::string_view protocolName(mcp::McpProtocol protocol) {
  switch (protocol) {
    case mcp::McpProtocol::V20251125: return "2025-11-25";
    case mcp::McpProtocol::V20250618: return "2025-06-18";
    default: return "2026-07-28";
  }
}

std::string_view operationName(PromptProfileOperation op) {
  switch (op) {
    case PromptProfileOperation::replace: return "replace";
    case PromptProfileOperation::remove: return "remove";
    default: return "add";
  }
}

std::string_view sectionClassName(KernelSectionClass c) {
  switch (c) {
    case KernelSectionClass::replaceable: return "replaceable";
    case KernelSectionClass::removable: return "removable";
    case KernelSectionClass::generated: return "generated";
    default: return "locked";
  }
}

// Each issue carries the same keys in the same order, and an absent value is written as null
// rather than left out, so a reader can rely on the shape.
void writeIssues(CompactJsonWriter& w, std::span<const SessionAuthorityIssue> issues) {
  w.beginArray();
  for (const SessionAuthorityIssue& issue : issues) {
    w.beginObject();
    w.key("issue_id");
    writeDigest(w, issue.issueId);
    w.key("subsystem");
    w.text(subsystemName(issue.subsystem));
    w.key("reason");
    w.text(reasonName(issue.reason));
    w.key("skill_id");
    if (allZero(issue.skillId)) {
      w.null();
    } else {
      // The skill id's bytes are written as they are, as text, whereas the digests below become
      // hex.
      w.text(std::string_view(reinterpret_cast<const char*>(issue.skillId.data()), issue.skillId.size()));
    }
    const std::pair<std::string_view, const Digest32*> ids[] = {
        {"permission_rule_id", &issue.permissionRuleId},
        {"server_binding_identity", &issue.serverBindingId},
        {"authority_binding", &issue.authorityBinding},
    };
    for (const auto& [name, value] : ids) {
      w.key(name);
      // The string must live in a named local, because the writer is only given a view into it.
      const std::optional<std::string> hex = hexUnlessZero(*value);
      w.optionalText(hex ? std::optional<std::string_view>(*hex) : std::nullopt);
    }
    w.key("canonical_name");
    w.optionalText(issue.canonicalName.empty() ? std::nullopt
                                               : std::optional<std::string_view>(issue.canonicalName));
    w.endObject();
  }
  w.endArray();
}

// With a total of 1000, a threshold of 800 and an estimate of 850, this writes 150 available bytes
// and recommends compaction. An estimate of exactly 800 already recommends it; 799 does not.
void writeBudget(CompactJsonWriter& w, const SessionCheckpoint& c) {
  w.beginObject();
  w.key("hard_bytes");
  w.number(c.budget.budgetTotal);
  w.key("soft_bytes");
  w.number(c.budget.budgetThreshold);
  w.key("durable_usage_bytes");
  w.number(c.estimate);
  w.key("available_bytes");
  // The estimate never passes the total of an accepted budget; saturate rather than wrap.
  w.number(c.estimate < c.budget.budgetTotal ? c.budget.budgetTotal - c.estimate : 0);
  w.key("compaction_recommended");
  w.boolean(c.estimate >= c.budget.budgetThreshold);
  w.key("last_outcome");
  w.text(checkpointOutcomeName(c.state));
  w.key("required_bytes");
  w.number(c.requiredBudget);
  w.endObject();
}

// Profile entries are written with their full text, while manifest sections show only the digest
// of theirs.
void writePrompt(CompactJsonWriter& w, const DescriptionCopy& d) {
  w.beginObject();
  w.key("profile");
  w.beginArray();
  for (const DescriptionCopy::ProfileEntry& e : d.profile) {
    w.beginObject();
    w.key("op");
    w.text(operationName(e.operation));
    w.key("id");
    w.text(e.id);
    w.key("order");
    w.signedNumber(e.order);
    w.key("text");
    w.text(e.text);
    w.key("interpolate");
    w.boolean(e.interpolate);
    w.endObject();
  }
  w.endArray();
  w.key("manifest");
  if (!d.manifestPrompt) {
    w.null();
  } else {
    w.beginObject();
    w.key("sha256");
    writeDigest(w, d.manifestPrompt->digest);
    w.key("sections");
    w.beginArray();
    for (const PromptManifestEntry& s : d.manifestPrompt->manifest) {
      w.beginObject();
      w.key("id");
      w.text(s.id);
      w.key("order");
      w.signedNumber(s.order);
      w.key("origin");
      w.text(s.origin == PromptSectionOrigin::host ? "host" : "kernel");
      w.key("class");
      w.text(sectionClassName(s.sectionClass));
      w.key("sha256");
      writeDigest(w, s.digest);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endObject();
}

// Reads nothing but the copy, so it needs no lock and may run after the Session is released.
std::string writeDescription(const DescriptionCopy& d) {
  std::string out;
  CompactJsonWriter w(out);
  w.beginObject();
  w.key("schema");
  w.text("duvadavaz.session-description/v1");
  w.key("session_id");
  w.text(d.identity);
  w.key("origin");
  w.text(d.restored ? "restored" : "fresh");
  w.key("lifecycle");
  // These two values suffice, because a Session whose snapshot hold is refused gets an error
  // status and no document.
  w.text(d.poisoned ? "poisoned" : "idle");
  w.key("registered");
  w.boolean(true);
  w.key("last_run_id");
  w.number(d.lastRunId);
  w.key("last_compact_id");
  w.number(d.lastCompactId);
  w.key("checkpoint_generation");
  w.number(d.checkpointGeneration);
  w.key("policy_generation");
  w.number(d.policyGeneration);
  w.key("permission_mode");
  w.text(permissionModeName(d.permissionMode));
  w.key("catalog_generation");
  w.number(d.catalogGeneration);
  w.key("model");
  w.text(d.model);
  w.key("conversation");
  w.beginObject();
  w.key("message_count");
  w.number(d.messageCount);
  w.key("compact_boundary");
  w.number(d.compactBoundary);
  w.endObject();
  w.key("skill");
  w.beginObject();
  w.key("catalog_revision");
  w.optionalText(d.catalogRevision ? std::optional<std::string_view>(*d.catalogRevision) : std::nullopt);
  w.endObject();
  w.key("mcp");
  w.beginObject();
  w.key("selection_fingerprint");
  writeDigest(w, d.selectionFingerprint);
  w.key("tools");
  w.beginArray();
  for (const mcp::SessionMcpTool& tool : d.mcpTools) {
    w.beginObject();
    w.key("model_name");
    w.text(tool.modelFacingName);
    w.key("namespace");
    w.text(tool.serverName);
    w.key("canonical_name");
    w.text(tool.toolName);
    w.key("server_binding_identity");
    writeDigest(w, tool.serverBindingId);
    w.key("schema_fingerprint");
    writeDigest(w, tool.schemaFingerprint);
    w.key("permission_binding");
    // Computed here rather than copied from the Session. It depends on the tool's own name, its
    // server binding and its schema fingerprint, but not on the name the model sees.
    writeDigest(w, deriveMcpToolBindingId(McpToolBindingKey{tool.toolName, tool.serverBindingId, tool.schemaFingerprint}));
    w.key("negotiated_protocol");
    w.text(protocolName(tool.protocol));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.key("budget");
  writeBudget(w, d.checkpoint);
  w.key("restore");
  w.beginObject();
  w.key("health");
  w.text(d.invalidated ? "degraded" : "complete");
  w.key("invalidated_skill_authority");
  w.number(d.invalidatedSkills);
  w.key("invalidated_permission_rules");
  w.number(d.invalidatedGrants);
  w.key("invalidated_mcp_bindings");
  w.number(d.invalidatedMcpBindings);
  w.key("issues");
  writeIssues(w, d.issues);
  w.endObject();
  w.key("prompt");
  writePrompt(w, d);
  // Why the provider failed when the last Run stopped with api_error; null otherwise.
  w.key("last_provider_error");
  w.optionalText(d.lastProviderError.empty() ? std::nullopt : std::optional<std::string_view>(d.lastProviderError));
  w.endObject();
  return out;
}

}  // namespace

// Writes a bare array through the same function as the description's restore section, so both
// outputs keep the same shape.
void appendSessionIssuesJson(std::string& out, std::span<const SessionAuthorityIssue> issues) {
  CompactJsonWriter w(out);
  writeIssues(w, issues);
}

// Answers 0 with the document, or an error status with a message in the error buffer. Both buffers
// are cleared before the first check, so a refused call does not leave an earlier result standing.
AbiStatus describeSession(Session* session, AbiBuffer* out_description_json, AbiBuffer* out_error) {
  clearAbiBuffer(out_description_json);
  clearAbiBuffer(out_error);
  if (session == nullptr) return writeAbiFixedText(1, kSessionRequiredText, out_error);
  if (out_description_json == nullptr) return writeAbiFixedText(1, "out_description_json is required", out_error);
  RuntimeAdmission* owner = session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(&session->admission, owner, kDescribeSessionAdmission);
  if (!call) {
    // A closing Runtime is no state of the Session's own: this entry reports it as an engine
    // failure (7), where the other Session entries answer 6.
    AbiOutcome refused = call.error();
    if (refused.error == Error::RuntimeUnavailable) refused.status = 7;
    return refused.write(out_error);
  }

  auto hold = acquireSnapshotHold(*session->core);
  if (!hold) {
    const Error error = hold.error();
    // A busy core answers 3; whatever else refuses the hold answers 6.
    return writeAbiStatusMessage(error == Error::SessionBusy ? 3 : 6, error, out_error);
  }
  // Declared outside the try block so that the copy outlives it and can be rendered once the core
  // is free.
  std::optional<DescriptionCopy> copy;
  try {
    // Checked before copying, so an oversized list costs no allocation. A list of exactly the
    // maximum length still passes.
    if (session->authorityIssues.size() > kSessionMaxAuthorityIssues) {
      releaseSessionCore(*hold->core, CoreState::SnapshotHold);
      return writeAbiStatusMessage(10, Error::ResourceLimit, out_error);
    }
    copy.emplace(copyDescription(*session, *hold));
  } catch (const std::bad_alloc&) {
    // The core is released by hand on each exit from this stretch; a new early return here must do
    // the same, or the core stays in its snapshot hold.
    releaseSessionCore(*hold->core, CoreState::SnapshotHold);
    return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  }
  // From here on the Session must not be read: the core is given back first, then the admission
  // ends, the reverse of how they were taken.
  releaseSessionCore(*hold->core, CoreState::SnapshotHold);
  call->end();

  // Texts the Session keeps are valid UTF-8 already; the copy makes sure the host never gets
  // anything else.
  const std::string document = support::sanitizeUtf8(writeDescription(*copy));
  // The limit applies to the sanitised text, which is what the host receives.
  if (document.size() > kSessionDescriptionMaxBytes) return writeAbiStatusMessage(10, Error::ResourceLimit, out_error);
  copyAbiOutBytes(document, out_description_json);
  // The document has at least its braces and is never empty, so a null pointer here can only mean
  // that the copy failed.
  if (out_description_json->bytes == nullptr) return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  return 0;
}

}  // namespace engine::core
