/*
 * Turns the JSON text of a session description into a SessionDescription and refuses it unless its
 * values agree with one another. readSessionDescription bounds the size, parses, lets readFields
 * copy the members into the record's arena, and then checks the values in a fixed order, so the
 * first failing check decides the error. Errors from parsing and reading go through
 * mapDocumentReadError, while the later checks name InvalidPayload or ResourceLimit themselves.
 * validateMcpCatalogEntry holds the rule for one tool and can also be called alone.
 */
#include "app/tasks/documents/session_description.h"

#include <array>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/read_macros.h"

namespace app {

namespace {

// readEnum yields a word's position, so the order of these tables is part of the record's meaning:
// "restored" is stored as 1, which the restore check below compares against. Reordering a table
// changes stored numbers without any compile error.
constexpr std::array<std::string_view, 2> kOrigins{"fresh", "restored"};
constexpr std::array<std::string_view, 3> kLifecycles{"idle", "busy", "poisoned"};
constexpr std::array<std::string_view, 5> kPermissionModes{"default", "accept_edits", "auto", "dont_ask",
                                                           "full_access"};
constexpr std::array<std::string_view, 4> kOutcomes{"none", "budget_required", "budget_exhausted", "resource_limit"};

// Accepts a node of any kind. It lets a key be required while its value may be null; the caller
// tests isNull afterwards.
std::expected<Node, Error> anyNode(Node n) noexcept { return n; }

// Fills d in the order of the calls and stops at the first failure, leaving d partly filled for
// the caller to drop. It settles presence and kind of value; how the values relate is checked by
// the caller.
std::expected<void, Error> readFields(SessionDescription& d, DocReader& reader, Node root) noexcept {
  if (!root.isObject()) return std::unexpected(Error::UnexpectedToken);
  const auto text = [&](Node n) { return readText(reader, n); };
  DOC_FIELD(d.schema, root, "schema", text);
  DOC_FIELD(d.sessionId, root, "session_id", text);
  DOC_FIELD(d.origin, root, "origin", [](Node n) { return readEnum(n, kOrigins); });
  DOC_FIELD(d.lifecycle, root, "lifecycle", [](Node n) { return readEnum(n, kLifecycles); });
  DOC_FIELD(d.registered, root, "registered", readBool);
  DOC_FIELD(d.lastRunId, root, "last_run_id", readU64);
  DOC_FIELD(d.lastCompactId, root, "last_compact_id", readU64);
  DOC_FIELD(d.checkpointGeneration, root, "checkpoint_generation", readU64);
  DOC_FIELD(d.policyGeneration, root, "policy_generation", readU64);
  DOC_FIELD(d.permissionMode, root, "permission_mode", [](Node n) { return readEnum(n, kPermissionModes); });
  DOC_FIELD(d.catalogGeneration, root, "catalog_generation", readU64);
  DOC_FIELD(d.model, root, "model", text);

  // The node starts as root merely to have a value; DOC_FIELD replaces it with the nested object
  // before anything is read from it. The other section nodes below follow the same pattern.
  Node conversation = root;
  DOC_FIELD(conversation, root, "conversation", objectNode);
  DOC_FIELD(d.messageCount, conversation, "message_count", readU64);
  DOC_FIELD(d.compactBoundary, conversation, "compact_boundary", readU64);

  Node skill = root;
  DOC_FIELD(skill, root, "skill", objectNode);
  Node revision = root;
  DOC_FIELD(revision, skill, "catalog_revision", anyNode);
  // Null leaves the optional empty. Anything else must read as text and later pass the check for
  // 64 hex digits.
  if (!revision.isNull()) DOC_TRY(d.catalogRevision, text(revision));

  Node mcp = root;
  DOC_FIELD(mcp, root, "mcp", objectNode);
  DOC_FIELD(d.selectionFingerprint, mcp, "selection_fingerprint", text);
  Node tools = root;
  DOC_FIELD(tools, mcp, "tools", arrayNode);
  // One slot is reserved per array element before the loop, which keeps items[i++] in bounds. The
  // cap of kMaxSessionMcpTools is tested by the caller, after the whole read.
  DOC_TRY(d.tools, reader.arena.list<McpToolBinding>(tools.size()));
  std::size_t i = 0;
  for (Node t : tools.elements()) {
    DOC_CHECK(expectObject(t));
    McpToolBinding& out = d.tools.items[i++];
    DOC_FIELD(out.modelName, t, "model_name", text);
    DOC_FIELD(out.toolNamespace, t, "namespace", text);
    DOC_FIELD(out.canonicalName, t, "canonical_name", text);
    DOC_FIELD(out.serverBindingIdentity, t, "server_binding_identity", text);
    DOC_FIELD(out.schemaFingerprint, t, "schema_fingerprint", text);
    DOC_FIELD(out.permissionBinding, t, "permission_binding", text);
    DOC_FIELD(out.negotiatedProtocol, t, "negotiated_protocol", text);
  }

  Node budget = root;
  DOC_FIELD(budget, root, "budget", objectNode);
  DOC_FIELD(d.budget.hardBytes, budget, "hard_bytes", readU64);
  DOC_FIELD(d.budget.softBytes, budget, "soft_bytes", readU64);
  DOC_FIELD(d.budget.durableUsageBytes, budget, "durable_usage_bytes", readU64);
  DOC_FIELD(d.budget.availableBytes, budget, "available_bytes", readU64);
  DOC_FIELD(d.budget.compactionRecommended, budget, "compaction_recommended", readBool);
  DOC_FIELD(d.budget.lastOutcome, budget, "last_outcome", [](Node n) { return readEnum(n, kOutcomes); });
  DOC_FIELD(d.budget.requiredBytes, budget, "required_bytes", readU64);

  DOC_FIELD(d.restore, root, "restore", [&](Node n) { return readRestoreSummary(reader, n); });

  Node prompt = root;
  DOC_FIELD(prompt, root, "prompt", objectNode);
  Node profile = root;
  DOC_FIELD(profile, prompt, "profile", arrayNode);
  DOC_TRY(d.profile, reader.arena.list<PromptProfileOp>(profile.size()));
  // The index is shared with the tools loop and must restart here, or with three tools the first
  // operation would be written to slot 3.
  i = 0;
  for (Node op : profile.elements()) DOC_TRY(d.profile.items[i++], readPromptProfileOp(reader, op));
  Node manifest = root;
  DOC_FIELD(manifest, prompt, "manifest", anyNode);
  if (!manifest.isNull()) DOC_TRY(d.manifest, readPromptManifest(reader, manifest));
  return {};
}

}  // namespace

std::expected<void, Error> validateMcpCatalogEntry(std::string_view bindingIdentity, std::string_view name,
                                                   std::string_view schemaFingerprint, std::string_view permissionBinding,
                                                   std::optional<std::string_view> protocol) noexcept {
  const auto refuse = [] { return std::unexpected(Error::InvalidPayload); };
  if (!isLowerHex(bindingIdentity, 64)) return refuse();
  if (name.empty() || name.size() > 128 || !isValidUtf8(name)) return refuse();
  if (!isLowerHex(schemaFingerprint, 64) || !isLowerHex(permissionBinding, 64)) return refuse();
  // An absent protocol passes; a given one must equal one of these strings exactly, so
  // "2025-03-26" is refused.
  if (protocol && *protocol != "2026-07-28" && *protocol != "2025-11-25" && *protocol != "2025-06-18") return refuse();
  return {};
}

std::expected<SessionDescription, Error> readSessionDescription(const StateAllocator& allocator,
                                                                std::string_view document) noexcept {
  // Tested before parsing, so an oversized text yields ResourceLimit even when it is not JSON at
  // all.
  if (document.size() > kMaxEngineDocumentBytes) return std::unexpected(Error::ResourceLimit);
  // The strict reader refuses ill-formed UTF-8 anywhere in the text (MalformedJson).
  platform::json::Document doc;
  // A declared key may not repeat (the readers refuse it); an unknown one may.
  auto root = parseEngineDocument(doc, document, KeyRepeats::LeftToTheReader);
  if (!root) return std::unexpected(mapDocumentReadError(root.error()));
  SessionDescription d;
  // The arena has to be in place before the reader is built on it, because the record's texts and
  // lists are allocated there.
  d.arena = DocumentArena(allocator);
  DocReader reader{d.arena, false};
  if (auto read = readFields(d, reader, *root); !read) return std::unexpected(mapDocumentReadError(read.error()));

  const auto refuse = [] { return std::unexpected(Error::InvalidPayload); };
  if (d.schema.view() != "duvadavaz.session-description/v1") return refuse();
  if (!isLowerHex(d.sessionId.view(), 24)) return refuse();
  if (d.policyGeneration == 0) return refuse();
  if (d.model.size == 0 || d.model.size > 4096 || !isValidUtf8(d.model.view())) return refuse();
  // Equality is allowed: with 5 messages a boundary of 5 passes and 6 is refused.
  if (d.compactBoundary > d.messageCount) return refuse();
  if (!isLowerHex(d.selectionFingerprint.view(), 64)) return refuse();
  if (d.catalogRevision && !isLowerHex(d.catalogRevision->view(), 64)) return refuse();
  // Both count limits stand after the scalar checks and before the tool loop. With 1,025 tools and
  // policy_generation 0 the result is therefore InvalidPayload, not ResourceLimit.
  if (d.tools.count > kMaxSessionMcpTools) return std::unexpected(Error::ResourceLimit);
  if (d.restore.issues.count > kMaxRestoreIssues) return std::unexpected(Error::ResourceLimit);
  for (const McpToolBinding& t : d.tools) {
    if (!validateMcpCatalogEntry(t.serverBindingIdentity.view(), t.canonicalName.view(), t.schemaFingerprint.view(),
                                 t.permissionBinding.view(), t.negotiatedProtocol.view())) {
      return refuse();
    }
  }
  const SessionBudget& b = d.budget;
  // The comparison of durable with hard must precede the subtraction, which is unsigned. With hard
  // 100 and durable 101 the difference would wrap to 18446744073709551615, and a document stating
  // that number as available would match.
  if (b.softBytes > b.hardBytes || b.durableUsageBytes > b.hardBytes ||
      b.availableBytes != b.hardBytes - b.durableUsageBytes) {
    return refuse();
  }
  // A restored session may be degraded with nothing counted (its skill binding did not come
  // back); its restore report says so, and the restore holds the two against each other.
  if (!checkRestoreHealth(d.restore.health, d.restore.invalidatedSkillAuthority, d.restore.invalidatedPermissionRules,
                          d.restore.invalidatedMcpBindings, d.restore.issues, d.origin == 1)) {
    return refuse();
  }
  if (!checkPromptProfile(d.profile.span())) return refuse();
  if (d.manifest && !checkPromptManifest(*d.manifest)) return refuse();
  return d;
}

}  // namespace app
