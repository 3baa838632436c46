#include "app/stores/history_record_reader.h"

#include <array>
#include <cstdint>
#include <new>
#include <type_traits>

namespace app {
namespace json = platform::json;
namespace {

// Early returns for expected values inside the field readers.
#define HR_TRY(expr)                                         \
  do {                                                       \
    auto hrResult = (expr);                                  \
    if (!hrResult) return std::unexpected(hrResult.error()); \
  } while (0)
#define HR_SET_INNER(lhs, expr)                              \
  do {                                                       \
    auto hrInner = (expr);                                   \
    if (!hrInner) return std::unexpected(hrInner.error());   \
    (lhs) = *hrInner;                                        \
  } while (0)
#define HR_SET(lhs, expr)                                    \
  do {                                                       \
    auto hrResult = (expr);                                  \
    if (!hrResult) return std::unexpected(hrResult.error()); \
    (lhs) = *hrResult;                                       \
  } while (0)

using Done = std::expected<void, Error>;
constexpr std::uint64_t kU64 = UINT64_MAX;
constexpr std::uint64_t kU32 = UINT32_MAX;

// The texts a missing key defaults to: constants, never allocated.
constexpr std::string_view kNone = "none";
constexpr std::string_view kEmpty = "";

// Bits of the keys without a default.
template <std::size_t N>
constexpr std::uint64_t allBut(std::initializer_list<std::size_t> optional) {
  std::uint64_t mask = (N == 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << N) - 1);
  for (std::size_t i : optional) mask &= ~(std::uint64_t{1} << i);
  return mask;
}

struct Ctx {
  HistoryArena& arena;
  ReadMode mode;
};

std::expected<ByteText, Error> text(Ctx& c, json::Node v) { return readHistoryText(c.arena, v); }
std::expected<ByteText, Error> nullableText(Ctx& c, json::Node v) {
  if (v.isNull()) return ByteText{};
  return readHistoryText(c.arena, v);
}
std::expected<std::uint64_t, Error> u64(json::Node v) { return readHistoryUnsigned(v, kU64); }
std::expected<std::uint32_t, Error> u32(json::Node v) {
  auto r = readHistoryUnsigned(v, kU32);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint32_t>(*r);
}
std::expected<OptionalU64, Error> nullableU64(json::Node v) {
  if (v.isNull()) return OptionalU64{};
  auto r = readHistoryUnsigned(v, kU64);
  if (!r) return std::unexpected(r.error());
  return OptionalU64{*r, 1};
}
std::expected<std::uint8_t, Error> flag(json::Node v) { return readHistoryBool(v); }

template <std::size_t N, typename F>
Done object(Ctx& c, json::Node v, const std::array<std::string_view, N>& keys, std::uint64_t required, F&& onField) {
  return readHistoryObject(v, std::span<const std::string_view>(keys), required, c.mode, onField);
}

// A JSON array read element by element into a list in the arena (nothing allocated when empty).
template <typename T, typename F>
std::expected<List<T>, Error> list(Ctx& c, json::Node v, F&& readElement) {
  static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
  if (!v.isArray()) return std::unexpected(Error::UnexpectedToken);
  List<T> out;
  const std::size_t n = v.size();
  if (n == 0) return out;
  if (n > SIZE_MAX / sizeof(T)) return std::unexpected(Error::OutOfMemory);
  void* block = c.arena.allocate(n * sizeof(T), alignof(T));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  out.data = static_cast<T*>(block);
  for (std::size_t i = 0; i < n; ++i) new (out.data + i) T();
  out.count = n;
  std::size_t i = 0;
  for (json::Node element : v.elements()) {
    Done r = readElement(element, out.data[i++]);
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

// --- Token usage, input, tool rows, file changes ---

constexpr std::array<std::string_view, 4> kUsageKeys = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                        "cache_creation_input_tokens"};

Done usage(Ctx& c, json::Node v, TokenUsage& u) {
  return object(c, v, kUsageKeys, allBut<4>({}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(u.inputTokens, u64(f)); break;
      case 1: HR_SET(u.outputTokens, u64(f)); break;
      case 2: HR_SET(u.cacheReadInputTokens, u64(f)); break;
      default: HR_SET(u.cacheCreationInputTokens, u64(f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 5> kAttachmentKeys = {"kind", "format", "display_name", "size_bytes",
                                                             "redacted"};

Done attachment(Ctx& c, json::Node v, RunAttachmentRecord& a) {
  return object(c, v, kAttachmentKeys, allBut<5>({1}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(a.kind, text(c, f)); break;
      case 1: HR_SET(a.format, nullableText(c, f)); break;
      case 2: HR_SET(a.displayName, text(c, f)); break;
      case 3: HR_SET(a.sizeBytes, u64(f)); break;
      default: HR_SET(a.redacted, flag(f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 9> kInputKeys = {"kind",           "text",         "skill_id",
                                                        "catalog_revision", "invocation_name", "display_name",
                                                        "argument_values", "attachments",  "redacted"};

Done input(Ctx& c, json::Node v, RunInputRecord& in) {
  return object(c, v, kInputKeys, allBut<9>({7}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(in.kind, text(c, f)); break;
      case 1: HR_SET(in.text, nullableText(c, f)); break;
      case 2: HR_SET(in.skillId, nullableText(c, f)); break;
      case 3: HR_SET(in.catalogRevision, nullableText(c, f)); break;
      case 4: HR_SET(in.invocationName, nullableText(c, f)); break;
      case 5: HR_SET(in.displayName, nullableText(c, f)); break;
      case 6:
        in.hasArgumentValues = f.isNull() ? 0 : 1;
        if (!f.isNull())
          HR_SET(in.argumentValues, list<ByteText>(c, f, [&](json::Node e, ByteText& t) -> Done {
                   HR_SET_INNER(t, text(c, e));
                   return {};
                 }));
        break;
      case 7:
        in.hasAttachments = f.isNull() ? 0 : 1;
        if (!f.isNull())
          HR_SET(in.attachments, list<RunAttachmentRecord>(
                                     c, f, [&](json::Node e, RunAttachmentRecord& a) { return attachment(c, e, a); }));
        break;
      default: HR_SET(in.redacted, flag(f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 2> kLineColumnKeys = {"line", "column"};
constexpr std::array<std::string_view, 2> kRangeKeys = {"start", "end"};

Done lineColumn(Ctx& c, json::Node v, LineColumn& lc) {
  return object(c, v, kLineColumnKeys, allBut<2>({}), [&](std::size_t i, json::Node f) -> Done {
    if (i == 0) HR_SET(lc.line, u32(f));
    else HR_SET(lc.column, u32(f));
    return {};
  });
}

Done range(Ctx& c, json::Node v, TextRange& r) {
  return object(c, v, kRangeKeys, allBut<2>({}), [&](std::size_t i, json::Node f) -> Done {
    return lineColumn(c, f, i == 0 ? r.start : r.end);
  });
}

constexpr std::array<std::string_view, 7> kFileRefKeys = {"id",           "title",   "display_path", "kind",
                                                          "locator_kind", "locator", "range"};

Done fileRef(Ctx& c, json::Node v, FileRefRecord& r) {
  return object(c, v, kFileRefKeys, allBut<7>({6}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(r.id, text(c, f)); break;
      case 1: HR_SET(r.title, text(c, f)); break;
      case 2: HR_SET(r.displayPath, text(c, f)); break;
      case 3: HR_SET(r.kind, text(c, f)); break;
      case 4: HR_SET(r.locatorKind, text(c, f)); break;
      case 5: HR_SET(r.locator, text(c, f)); break;
      default:
        r.hasRange = f.isNull() ? 0 : 1;
        if (!f.isNull()) HR_TRY(range(c, f, r.range));
        break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 14> kToolKeys = {
    "id",         "order",           "name",               "input",             "progress",
    "content",    "state",           "is_error",           "elapsed_ms",        "input_truncated",
    "progress_truncated", "content_truncated", "redacted", "file_refs"};

Done toolRow(Ctx& c, json::Node v, ToolRowRecord& t) {
  return object(c, v, kToolKeys, allBut<14>({13}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(t.id, text(c, f)); break;
      case 1: HR_SET(t.order, u64(f)); break;
      case 2: HR_SET(t.name, text(c, f)); break;
      case 3: HR_SET(t.input, text(c, f)); break;
      case 4: HR_SET(t.progress, text(c, f)); break;
      case 5: HR_SET(t.content, text(c, f)); break;
      case 6: HR_SET(t.state, text(c, f)); break;
      case 7: HR_SET(t.isError, flag(f)); break;
      case 8: HR_SET(t.elapsedMs, u64(f)); break;
      case 9: HR_SET(t.inputTruncated, flag(f)); break;
      case 10: HR_SET(t.progressTruncated, flag(f)); break;
      case 11: HR_SET(t.contentTruncated, flag(f)); break;
      case 12: HR_SET(t.redacted, flag(f)); break;
      default:
        t.hasFileRefs = f.isNull() ? 0 : 1;
        if (!f.isNull())
          HR_SET(t.fileRefs, list<FileRefRecord>(c, f, [&](json::Node e, FileRefRecord& r) { return fileRef(c, e, r); }));
        break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 4> kArtifactKeys = {"run_generation", "change_order", "digest", "byte_size"};

Done artifact(Ctx& c, json::Node v, FileChangeArtifactRecord& a) {
  return object(c, v, kArtifactKeys, allBut<4>({}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(a.runGeneration, u64(f)); break;
      case 1: HR_SET(a.changeOrder, u64(f)); break;
      case 2: HR_SET(a.digest, text(c, f)); break;
      default: HR_SET(a.byteSize, u64(f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 11> kChangeKeys = {"id",           "order",        "kind",       "status",
                                                          "display_path", "from_display_path", "before_bytes",
                                                          "after_bytes",  "artifact",     "diff_complete", "redacted"};

Done fileChange(Ctx& c, json::Node v, FileChangeRecord& ch) {
  return object(c, v, kChangeKeys, allBut<11>({}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(ch.id, text(c, f)); break;
      case 1: HR_SET(ch.order, u64(f)); break;
      case 2: HR_SET(ch.kind, text(c, f)); break;
      case 3: HR_SET(ch.status, text(c, f)); break;
      case 4: HR_SET(ch.displayPath, text(c, f)); break;
      case 5: HR_SET(ch.fromDisplayPath, nullableText(c, f)); break;
      case 6: HR_SET(ch.beforeBytes, u64(f)); break;
      case 7: HR_SET(ch.afterBytes, u64(f)); break;
      case 8:
        ch.hasArtifact = f.isNull() ? 0 : 1;
        if (!f.isNull()) HR_TRY(artifact(c, f, ch.artifact));
        break;
      case 9: HR_SET(ch.diffComplete, flag(f)); break;
      default: HR_SET(ch.redacted, flag(f)); break;
    }
    return {};
  });
}

// --- Runs ---

constexpr std::array<std::string_view, 30> kRunKeys = {
    "id",                   "coverage",             "generation",          "execution_generation",
    "execution_protocol",   "execution_model",      "permission_profile",  "permission_interaction",
    "input",                "assistant",            "assistant_redacted",  "commentary_ends",
    "assistant_output_kind", "assistant_output_start", "elapsed_ms",       "submitted_at_unix_ms",
    "finished_at_unix_ms",  "phase",                "outcome",             "cause",
    "usage",                "tools",                "file_change_observation", "file_changes",
    "diagnostic",           "diagnostic_truncated", "diagnostic_redacted", "event_projection_failure",
    "next_activity_order",  "commentary_orders"};

Done run(Ctx& c, json::Node v, RunRecord& r) {
  return object(c, v, kRunKeys, allBut<30>({14, 15, 16, 22, 23, 29}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(r.id, u64(f)); break;
      case 1: HR_SET(r.coverage, text(c, f)); break;
      case 2: HR_SET(r.generation, u64(f)); break;
      case 3: HR_SET(r.executionGeneration, u64(f)); break;
      case 4: HR_SET(r.executionProtocol, text(c, f)); break;
      case 5: HR_SET(r.executionModel, text(c, f)); break;
      case 6: HR_SET(r.permissionProfile, text(c, f)); break;
      case 7: HR_SET(r.permissionInteraction, text(c, f)); break;
      case 8: HR_TRY(input(c, f, r.input)); break;
      case 9: HR_SET(r.assistant, text(c, f)); break;
      case 10: HR_SET(r.assistantRedacted, flag(f)); break;
      case 11:
        HR_SET(r.commentaryEnds, list<std::uint64_t>(c, f, [](json::Node e, std::uint64_t& end) -> Done {
                 HR_SET_INNER(end, u64(e));
                 return {};
               }));
        break;
      case 12: HR_SET(r.assistantOutputKind, nullableText(c, f)); break;
      case 13: HR_SET(r.assistantOutputStart, nullableU64(f)); break;
      case 14: HR_SET(r.elapsedMs, nullableU64(f)); break;
      case 15: HR_SET(r.submittedAtUnixMs, nullableU64(f)); break;
      case 16: HR_SET(r.finishedAtUnixMs, nullableU64(f)); break;
      case 17: HR_SET(r.phase, text(c, f)); break;
      case 18: HR_SET(r.outcome, nullableText(c, f)); break;
      case 19: HR_SET(r.cause, nullableText(c, f)); break;
      case 20: HR_TRY(usage(c, f, r.usage)); break;
      case 21:
        HR_SET(r.tools, list<ToolRowRecord>(c, f, [&](json::Node e, ToolRowRecord& t) { return toolRow(c, e, t); }));
        break;
      case 22: HR_SET(r.fileChangeObservation, nullableText(c, f)); break;
      case 23:
        r.hasFileChanges = f.isNull() ? 0 : 1;
        if (!f.isNull())
          HR_SET(r.fileChanges,
                 list<FileChangeRecord>(c, f, [&](json::Node e, FileChangeRecord& ch) { return fileChange(c, e, ch); }));
        break;
      case 24: HR_SET(r.diagnostic, text(c, f)); break;
      case 25: HR_SET(r.diagnosticTruncated, flag(f)); break;
      case 26: HR_SET(r.diagnosticRedacted, flag(f)); break;
      case 27: HR_SET(r.eventProjectionFailure, nullableText(c, f)); break;
      case 28: HR_SET(r.nextActivityOrder, u64(f)); break;
      default:
        r.hasCommentaryOrders = f.isNull() ? 0 : 1;
        if (!f.isNull())
          HR_SET(r.commentaryOrders, list<std::uint64_t>(c, f, [](json::Node e, std::uint64_t& order) -> Done {
                   HR_SET_INNER(order, u64(e));
                   return {};
                 }));
        break;
    }
    return {};
  });
}

// --- Compacts and UI history ---

constexpr std::array<std::string_view, 11> kCompactKeys = {
    "id",   "coverage", "after_run_id", "phase", "cause", "before_context_tokens", "after_context_tokens",
    "usage", "diagnostic", "diagnostic_truncated", "diagnostic_redacted"};

Done compact(Ctx& c, json::Node v, CompactRecord& k) {
  return object(c, v, kCompactKeys, allBut<11>({}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(k.id, u64(f)); break;
      case 1: HR_SET(k.coverage, text(c, f)); break;
      case 2: HR_SET(k.afterRunId, u64(f)); break;
      case 3: HR_SET(k.phase, text(c, f)); break;
      case 4: HR_SET(k.cause, nullableText(c, f)); break;
      case 5: HR_SET(k.beforeContextTokens, u64(f)); break;
      case 6: HR_SET(k.afterContextTokens, u64(f)); break;
      case 7: HR_TRY(usage(c, f, k.usage)); break;
      case 8: HR_SET(k.diagnostic, text(c, f)); break;
      case 9: HR_SET(k.diagnosticTruncated, flag(f)); break;
      default: HR_SET(k.diagnosticRedacted, flag(f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 11> kPermissionKeys = {
    "request_id", "matched_rule_id", "tool_namespace", "tool_name",         "tool_binding",   "canonical_arguments_digest",
    "decision",   "source",          "policy_generation", "used_session_rule", "callback_outcome"};

Done permission(Ctx& c, json::Node v, PermissionRequestRecord& p) {
  p.canonicalArgumentsDigest = byteText(kEmpty);
  return object(c, v, kPermissionKeys, allBut<11>({5}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(p.requestId, text(c, f)); break;
      case 1: HR_SET(p.matchedRuleId, text(c, f)); break;
      case 2: HR_SET(p.toolNamespace, text(c, f)); break;
      case 3: HR_SET(p.toolName, text(c, f)); break;
      case 4: HR_SET(p.toolBinding, text(c, f)); break;
      case 5: HR_SET(p.canonicalArgumentsDigest, text(c, f)); break;
      case 6: HR_SET(p.decision, text(c, f)); break;
      case 7: HR_SET(p.source, text(c, f)); break;
      case 8: HR_SET(p.policyGeneration, u64(f)); break;
      case 9: HR_SET(p.usedSessionRule, flag(f)); break;
      default: HR_SET(p.callbackOutcome, nullableText(c, f)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 13> kUiKeys = {
    "request_id", "run_id",   "order",    "kind",             "state",      "detail",       "item_count",
    "detail_truncated", "redacted", "agent_request_id", "permission", "answered_by", "review_reason"};

Done uiEntry(Ctx& c, json::Node v, UiHistoryRecord& e) {
  e.agentRequestId = byteText(kEmpty);
  return object(c, v, kUiKeys, allBut<13>({9, 10, 11, 12}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(e.requestId, u64(f)); break;
      case 1: HR_SET(e.runId, u64(f)); break;
      case 2: HR_SET(e.order, u64(f)); break;
      case 3: HR_SET(e.kind, text(c, f)); break;
      case 4: HR_SET(e.state, text(c, f)); break;
      case 5: HR_SET(e.detail, text(c, f)); break;
      case 6: HR_SET(e.itemCount, u32(f)); break;
      case 7: HR_SET(e.detailTruncated, flag(f)); break;
      case 8: HR_SET(e.redacted, flag(f)); break;
      case 9: HR_SET(e.agentRequestId, text(c, f)); break;
      case 10:
        e.hasPermission = f.isNull() ? 0 : 1;
        if (!f.isNull()) HR_TRY(permission(c, f, e.permission));
        break;
      case 11: HR_SET(e.answeredBy, nullableText(c, f)); break;
      default: HR_SET(e.reviewReason, nullableText(c, f)); break;
    }
    return {};
  });
}

// --- The task record ---

constexpr std::array<std::string_view, 4> kBindingKeys = {"epoch", "execution_generation", "protocol", "model"};
constexpr std::array<std::string_view, 2> kOperationKeys = {"kind", "id"};
constexpr std::array<std::string_view, 3> kCheckpointKeys = {"blob", "session", "anchor"};
constexpr std::array<std::string_view, 3> kBlobKeys = {"generation", "byte_size", "digest"};
constexpr std::array<std::string_view, 4> kSessionKeys = {"logical_session_id", "last_run_id", "last_compact_id",
                                                          "model"};
constexpr std::array<std::string_view, 2> kAnchorKeys = {"terminal", "binding_epoch"};
constexpr std::array<std::string_view, 2> kTerminalKeys = {"kind", "id"};

Done binding(Ctx& c, json::Node v, TaskBindingImage& b) {
  return object(c, v, kBindingKeys, allBut<4>({}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(b.epoch, u64(f)); break;
      case 1: HR_SET(b.executionGeneration, u64(f)); break;
      case 2: HR_SET(b.protocol, text(c, f)); break;
      default: HR_SET(b.model, text(c, f)); break;
    }
    return {};
  });
}

Done activeOperation(Ctx& c, json::Node v, ActiveOperationImage& op) {
  return object(c, v, kOperationKeys, allBut<2>({}), [&](std::size_t i, json::Node f) -> Done {
    if (i == 0) HR_SET(op.kind, text(c, f));
    else HR_SET(op.id, u64(f));
    return {};
  });
}

Done checkpoint(Ctx& c, json::Node v, TaskCheckpointImage& k) {
  return object(c, v, kCheckpointKeys, allBut<3>({}), [&](std::size_t i, json::Node f) -> Done {
    if (i == 0)
      return object(c, f, kBlobKeys, allBut<3>({}), [&](std::size_t j, json::Node g) -> Done {
        switch (j) {
          case 0: HR_SET(k.blobGeneration, u64(g)); break;
          case 1: HR_SET(k.blobByteSize, u64(g)); break;
          default: HR_SET(k.blobDigest, text(c, g)); break;
        }
        return {};
      });
    if (i == 1)
      return object(c, f, kSessionKeys, allBut<4>({}), [&](std::size_t j, json::Node g) -> Done {
        switch (j) {
          case 0: HR_SET(k.logicalSessionId, text(c, g)); break;
          case 1: HR_SET(k.lastRunId, u64(g)); break;
          case 2: HR_SET(k.lastCompactId, u64(g)); break;
          default: HR_SET(k.model, text(c, g)); break;
        }
        return {};
      });
    return object(c, f, kAnchorKeys, allBut<2>({}), [&](std::size_t j, json::Node g) -> Done {
      if (j == 1) {
        HR_SET(k.bindingEpoch, u64(g));
        return {};
      }
      return object(c, g, kTerminalKeys, allBut<2>({}), [&](std::size_t t, json::Node h) -> Done {
        if (t == 0) HR_SET(k.terminalKind, text(c, h));
        else HR_SET(k.terminalId, u64(h));
        return {};
      });
    });
  });
}

constexpr std::array<std::string_view, 22> kTaskKeys = {
    "id",                  "recent_order",        "completion_seen_run_id", "workspace_id",
    "workspace_epoch",     "workspace_root",      "title",                  "title_redacted",
    "archived",            "permission_profile",  "permission_interaction", "permission_review_delegated",
    "approval_revision",   "binding",             "next_run_generation",    "active_operation",
    "runs",                "compacts",            "ui_history",             "checkpoint",
    "checkpoint_anchor",   "checkpoint_attempt"};

Done task(Ctx& c, json::Node v, TaskImage& t) {
  t.approvalRevision = 1;
  t.checkpointAnchor = byteText(kNone);
  t.checkpointAttempt = byteText(kNone);
  return object(c, v, kTaskKeys, allBut<22>({2, 11, 12, 19, 20, 21}), [&](std::size_t i, json::Node f) -> Done {
    switch (i) {
      case 0: HR_SET(t.id, u64(f)); break;
      case 1: HR_SET(t.recentOrder, u64(f)); break;
      case 2: HR_SET(t.completionSeenRunId, nullableU64(f)); break;
      case 3: HR_SET(t.workspaceId, u64(f)); break;
      case 4: HR_SET(t.workspaceEpoch, u64(f)); break;
      case 5: HR_SET(t.workspaceRoot, text(c, f)); break;
      case 6: HR_SET(t.title, text(c, f)); break;
      case 7: HR_SET(t.titleRedacted, flag(f)); break;
      case 8: HR_SET(t.archived, flag(f)); break;
      case 9: HR_SET(t.permissionProfile, text(c, f)); break;
      case 10: HR_SET(t.permissionInteraction, text(c, f)); break;
      case 11: HR_SET(t.permissionReviewDelegated, flag(f)); break;
      case 12: HR_SET(t.approvalRevision, u64(f)); break;
      case 13: HR_TRY(binding(c, f, t.binding)); break;
      case 14: HR_SET(t.nextRunGeneration, u64(f)); break;
      case 15:
        t.hasActiveOperation = f.isNull() ? 0 : 1;
        if (!f.isNull()) HR_TRY(activeOperation(c, f, t.activeOperation));
        break;
      case 16: HR_SET(t.runs, readRunRecords(c.arena, f, c.mode)); break;
      case 17: HR_SET(t.compacts, readCompactRecords(c.arena, f, c.mode)); break;
      case 18: HR_SET(t.uiHistory, readUiHistoryRecords(c.arena, f, c.mode)); break;
      case 19:
        t.hasCheckpoint = f.isNull() ? 0 : 1;
        if (!f.isNull()) HR_TRY(checkpoint(c, f, t.checkpoint));
        break;
      case 20: HR_SET(t.checkpointAnchor, text(c, f)); break;
      default: HR_SET(t.checkpointAttempt, text(c, f)); break;
    }
    return {};
  });
}

}  // namespace

std::expected<List<RunRecord>, Error> readRunRecords(HistoryArena& arena, json::Node value, ReadMode mode) noexcept {
  Ctx c{arena, mode};
  return list<RunRecord>(c, value, [&](json::Node e, RunRecord& r) { return run(c, e, r); });
}

std::expected<List<CompactRecord>, Error> readCompactRecords(HistoryArena& arena, json::Node value,
                                                             ReadMode mode) noexcept {
  Ctx c{arena, mode};
  return list<CompactRecord>(c, value, [&](json::Node e, CompactRecord& k) { return compact(c, e, k); });
}

std::expected<List<UiHistoryRecord>, Error> readUiHistoryRecords(HistoryArena& arena, json::Node value,
                                                                 ReadMode mode) noexcept {
  Ctx c{arena, mode};
  return list<UiHistoryRecord>(c, value, [&](json::Node e, UiHistoryRecord& u) { return uiEntry(c, e, u); });
}

std::expected<TokenUsage, Error> readTokenUsage(json::Node value, ReadMode mode) noexcept {
  HistoryArena unused(systemStateAllocator());
  Ctx c{unused, mode};
  TokenUsage u;
  Done r = usage(c, value, u);
  if (!r) return std::unexpected(r.error());
  return u;
}

std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload, ReadMode mode,
                                               json::Document& document) noexcept {
  auto root = parseHistoryPayload(document, payload);
  if (!root) return std::unexpected(root.error());
  Ctx c{arena, mode};
  TaskImage image;
  Done r = task(c, *root, image);
  if (!r) return std::unexpected(r.error());
  return image;
}

std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload, ReadMode mode) noexcept {
  json::Document document;
  return readTaskRecord(arena, payload, mode, document);
}

}  // namespace app
