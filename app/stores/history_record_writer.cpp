/*
 * Walks a task image and the records nested in it, and turns each field into begin, end, key and
 * value calls on a writer given as a template parameter. The same walk thus yields JSON through
 * HistoryJsonWriter, tokens through HistoryTokenRecorder and a comparison through
 * HistoryTokenMatcher, so the three cannot drift apart in keys or order. The helpers return
 * nothing: the writer keeps any failure, and the public functions ask for it once the walk is
 * over. Adding, moving or renaming a key changes the JSON and the tokens together, and tokens
 * recorded before such a change no longer match.
 */
#include "app/stores/history_record_writer.h"

namespace app {
namespace {

// Called after the walk, since no step in between checks for failure. Whatever made the writer
// fail is reported as NoSpaceLeft.
template <typename W>
std::expected<void, Error> status(const W& w) noexcept {
  if (w.failed()) return std::unexpected(Error::NoSpaceLeft);
  return {};
}

// Flags are bytes in the records and any nonzero byte becomes true. Values 1 and 2 therefore give
// the same output, and a token comparison does not tell them apart.
template <typename W>
void flag(W& w, std::string_view k, std::uint8_t v) {
  w.key(k);
  w.boolean(v != 0);
}
// Narrower fields widen to 64 bits here, and no range is checked. In token form, key "id" with
// value 7 takes 11 bytes for the key (tag, eight-byte length, two letters) and 9 for the number.
template <typename W>
void num(W& w, std::string_view k, std::uint64_t v) {
  w.key(k);
  w.u64(v);
}
// Absence is decided inside the writer's text call: the token writers give an absent text the null
// token, while a present but empty one stays a text of length 0.
template <typename W>
void txt(W& w, std::string_view k, const ByteText& v) {
  w.key(k);
  w.text(v);
}

// Writes the object without a key, because it stands alone in writeTokenUsageJson but follows a
// "usage" key in runs and compacts. The caller writes that key first.
template <typename W>
void usage(W& w, const TokenUsage& u) {
  w.beginObject();
  num(w, "input_tokens", u.inputTokens);
  num(w, "output_tokens", u.outputTokens);
  num(w, "cache_read_input_tokens", u.cacheReadInputTokens);
  num(w, "cache_creation_input_tokens", u.cacheCreationInputTokens);
  w.endObject();
}

template <typename W>
void lineColumn(W& w, const LineColumn& lc) {
  w.beginObject();
  num(w, "line", lc.line);
  num(w, "column", lc.column);
  w.endObject();
}

template <typename W>
void input(W& w, const RunInputRecord& in) {
  w.beginObject();
  txt(w, "kind", in.kind);
  txt(w, "text", in.text);
  txt(w, "skill_id", in.skillId);
  txt(w, "catalog_revision", in.catalogRevision);
  txt(w, "invocation_name", in.invocationName);
  txt(w, "display_name", in.displayName);
  w.key("argument_values");
  // The flag, not the list's length, chooses between null and an array: a set flag with no values
  // writes [], a clear flag writes null. The key is written in both cases, so the set of keys
  // stays the same.
  if (in.hasArgumentValues != 0) {
    w.beginArray();
    // Elements go straight to the writer without a key, so an absent element still takes its place
    // in the array as null.
    for (const ByteText& v : in.argumentValues) w.text(v);
    w.endArray();
  } else {
    w.null();
  }
  w.key("attachments");
  if (in.hasAttachments != 0) {
    w.beginArray();
    for (const RunAttachmentRecord& a : in.attachments) {
      w.beginObject();
      txt(w, "kind", a.kind);
      txt(w, "format", a.format);
      txt(w, "display_name", a.displayName);
      num(w, "size_bytes", a.sizeBytes);
      flag(w, "redacted", a.redacted);
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  flag(w, "redacted", in.redacted);
  w.endObject();
}

template <typename W>
void toolRow(W& w, const ToolRowRecord& t) {
  w.beginObject();
  txt(w, "id", t.id);
  num(w, "order", t.order);
  txt(w, "name", t.name);
  txt(w, "input", t.input);
  txt(w, "progress", t.progress);
  txt(w, "content", t.content);
  txt(w, "state", t.state);
  flag(w, "is_error", t.isError);
  num(w, "elapsed_ms", t.elapsedMs);
  flag(w, "input_truncated", t.inputTruncated);
  flag(w, "progress_truncated", t.progressTruncated);
  flag(w, "content_truncated", t.contentTruncated);
  flag(w, "redacted", t.redacted);
  w.key("file_refs");
  // A row with no list of references (null) stays distinct from one whose list is empty ([]).
  if (t.hasFileRefs != 0) {
    w.beginArray();
    for (const FileRefRecord& r : t.fileRefs) {
      w.beginObject();
      txt(w, "id", r.id);
      txt(w, "title", r.title);
      txt(w, "display_path", r.displayPath);
      txt(w, "kind", r.kind);
      txt(w, "locator_kind", r.locatorKind);
      txt(w, "locator", r.locator);
      w.key("range");
      if (r.hasRange != 0) {
        w.beginObject();
        w.key("start");
        lineColumn(w, r.range.start);
        w.key("end");
        lineColumn(w, r.range.end);
        w.endObject();
      } else {
        w.null();
      }
      w.endObject();
    }
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

template <typename W>
void fileChange(W& w, const FileChangeRecord& c) {
  w.beginObject();
  txt(w, "id", c.id);
  num(w, "order", c.order);
  txt(w, "kind", c.kind);
  txt(w, "status", c.status);
  txt(w, "display_path", c.displayPath);
  txt(w, "from_display_path", c.fromDisplayPath);
  num(w, "before_bytes", c.beforeBytes);
  num(w, "after_bytes", c.afterBytes);
  w.key("artifact");
  // The artifact's fields are read only when the flag is set, so values left in them under a clear
  // flag reach neither the JSON nor the token comparison.
  if (c.hasArtifact != 0) {
    w.beginObject();
    num(w, "run_generation", c.artifact.runGeneration);
    num(w, "change_order", c.artifact.changeOrder);
    txt(w, "digest", c.artifact.digest);
    num(w, "byte_size", c.artifact.byteSize);
    w.endObject();
  } else {
    w.null();
  }
  flag(w, "diff_complete", c.diffComplete);
  flag(w, "redacted", c.redacted);
  w.endObject();
}

template <typename W>
void run(W& w, const RunRecord& r) {
  w.beginObject();
  num(w, "id", r.id);
  txt(w, "coverage", r.coverage);
  num(w, "generation", r.generation);
  num(w, "execution_generation", r.executionGeneration);
  txt(w, "execution_protocol", r.executionProtocol);
  txt(w, "execution_model", r.executionModel);
  txt(w, "permission_profile", r.permissionProfile);
  txt(w, "permission_interaction", r.permissionInteraction);
  w.key("input");
  input(w, r.input);
  txt(w, "assistant", r.assistant);
  flag(w, "assistant_redacted", r.assistantRedacted);
  w.key("commentary_ends");
  // This list has no presence flag, so an empty one is written as [], unlike commentary_orders
  // below, which can be null.
  w.beginArray();
  for (std::uint64_t end : r.commentaryEnds) w.u64(end);
  w.endArray();
  txt(w, "assistant_output_kind", r.assistantOutputKind);
  w.key("assistant_output_start");
  // An optional number keeps a present 0 apart from an absent value: the first is written as the
  // number, the second as null.
  w.optionalU64(r.assistantOutputStart);
  w.key("elapsed_ms");
  w.optionalU64(r.elapsedMs);
  w.key("submitted_at_unix_ms");
  w.optionalU64(r.submittedAtUnixMs);
  w.key("finished_at_unix_ms");
  w.optionalU64(r.finishedAtUnixMs);
  txt(w, "phase", r.phase);
  txt(w, "outcome", r.outcome);
  txt(w, "cause", r.cause);
  w.key("usage");
  usage(w, r.usage);
  w.key("tools");
  w.beginArray();
  // Rows are written in list order, not sorted by their order field. The same rows in another
  // sequence therefore give different tokens.
  for (const ToolRowRecord& t : r.tools) toolRow(w, t);
  w.endArray();
  txt(w, "file_change_observation", r.fileChangeObservation);
  w.key("file_changes");
  if (r.hasFileChanges != 0) {
    w.beginArray();
    for (const FileChangeRecord& c : r.fileChanges) fileChange(w, c);
    w.endArray();
  } else {
    w.null();
  }
  txt(w, "diagnostic", r.diagnostic);
  flag(w, "diagnostic_truncated", r.diagnosticTruncated);
  flag(w, "diagnostic_redacted", r.diagnosticRedacted);
  txt(w, "event_projection_failure", r.eventProjectionFailure);
  num(w, "next_activity_order", r.nextActivityOrder);
  w.key("commentary_orders");
  if (r.hasCommentaryOrders != 0) {
    w.beginArray();
    for (std::uint64_t order : r.commentaryOrders) w.u64(order);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

template <typename W>
void compact(W& w, const CompactRecord& c) {
  w.beginObject();
  num(w, "id", c.id);
  txt(w, "coverage", c.coverage);
  num(w, "after_run_id", c.afterRunId);
  txt(w, "phase", c.phase);
  txt(w, "cause", c.cause);
  num(w, "before_context_tokens", c.beforeContextTokens);
  num(w, "after_context_tokens", c.afterContextTokens);
  w.key("usage");
  usage(w, c.usage);
  txt(w, "diagnostic", c.diagnostic);
  flag(w, "diagnostic_truncated", c.diagnosticTruncated);
  flag(w, "diagnostic_redacted", c.diagnosticRedacted);
  w.endObject();
}

template <typename W>
void uiEntry(W& w, const UiHistoryRecord& e) {
  w.beginObject();
  num(w, "request_id", e.requestId);
  num(w, "run_id", e.runId);
  num(w, "order", e.order);
  txt(w, "kind", e.kind);
  txt(w, "state", e.state);
  txt(w, "detail", e.detail);
  num(w, "item_count", e.itemCount);
  flag(w, "detail_truncated", e.detailTruncated);
  flag(w, "redacted", e.redacted);
  txt(w, "agent_request_id", e.agentRequestId);
  w.key("permission");
  // As with the other optional objects, the key comes before the test. Both branches must write
  // exactly one value, or the next key would follow a key without a value.
  if (e.hasPermission != 0) {
    const PermissionRequestRecord& p = e.permission;
    w.beginObject();
    txt(w, "request_id", p.requestId);
    txt(w, "matched_rule_id", p.matchedRuleId);
    txt(w, "tool_namespace", p.toolNamespace);
    txt(w, "tool_name", p.toolName);
    txt(w, "tool_binding", p.toolBinding);
    txt(w, "canonical_arguments_digest", p.canonicalArgumentsDigest);
    txt(w, "decision", p.decision);
    txt(w, "source", p.source);
    num(w, "policy_generation", p.policyGeneration);
    flag(w, "used_session_rule", p.usedSessionRule);
    txt(w, "callback_outcome", p.callbackOutcome);
    w.endObject();
  } else {
    w.null();
  }
  txt(w, "answered_by", e.answeredBy);
  txt(w, "review_reason", e.reviewReason);
  w.endObject();
}

// The root of the walk, shared by writeTaskRecordJson, recordTaskTokens and taskMatchesTokens. A
// field left out here is also ignored by the match, so a change to that field alone would still
// count as equal.
template <typename W>
void taskRecord(W& w, const TaskImage& t) {
  w.beginObject();
  num(w, "id", t.id);
  num(w, "recent_order", t.recentOrder);
  w.key("completion_seen_run_id");
  w.optionalU64(t.completionSeenRunId);
  num(w, "workspace_id", t.workspaceId);
  num(w, "workspace_epoch", t.workspaceEpoch);
  txt(w, "workspace_root", t.workspaceRoot);
  txt(w, "title", t.title);
  flag(w, "title_redacted", t.titleRedacted);
  flag(w, "archived", t.archived);
  txt(w, "permission_profile", t.permissionProfile);
  txt(w, "permission_interaction", t.permissionInteraction);
  flag(w, "permission_review_delegated", t.permissionReviewDelegated);
  num(w, "approval_revision", t.approvalRevision);
  w.key("binding");
  w.beginObject();
  num(w, "epoch", t.binding.epoch);
  num(w, "execution_generation", t.binding.executionGeneration);
  txt(w, "protocol", t.binding.protocol);
  txt(w, "model", t.binding.model);
  w.endObject();
  num(w, "next_run_generation", t.nextRunGeneration);
  w.key("active_operation");
  if (t.hasActiveOperation != 0) {
    w.beginObject();
    txt(w, "kind", t.activeOperation.kind);
    num(w, "id", t.activeOperation.id);
    w.endObject();
  } else {
    w.null();
  }
  w.key("runs");
  w.beginArray();
  for (const RunRecord& r : t.runs) run(w, r);
  w.endArray();
  w.key("compacts");
  w.beginArray();
  for (const CompactRecord& c : t.compacts) compact(w, c);
  w.endArray();
  w.key("ui_history");
  w.beginArray();
  for (const UiHistoryRecord& e : t.uiHistory) uiEntry(w, e);
  w.endArray();
  w.key("checkpoint");
  if (t.hasCheckpoint != 0) {
    // The checkpoint image is flat, and its fields are grouped here into blob, session and anchor
    // objects, with the terminal nested inside the anchor. The begin and end calls must stay
    // paired by hand.
    const TaskCheckpointImage& c = t.checkpoint;
    w.beginObject();
    w.key("blob");
    w.beginObject();
    num(w, "generation", c.blobGeneration);
    num(w, "byte_size", c.blobByteSize);
    txt(w, "digest", c.blobDigest);
    w.endObject();
    w.key("session");
    w.beginObject();
    txt(w, "logical_session_id", c.logicalSessionId);
    num(w, "last_run_id", c.lastRunId);
    num(w, "last_compact_id", c.lastCompactId);
    txt(w, "model", c.model);
    w.endObject();
    w.key("anchor");
    w.beginObject();
    w.key("terminal");
    w.beginObject();
    txt(w, "kind", c.terminalKind);
    num(w, "id", c.terminalId);
    w.endObject();
    num(w, "binding_epoch", c.bindingEpoch);
    w.endObject();
    w.endObject();
  } else {
    w.null();
  }
  // These two texts sit beside the checkpoint object, not in it, so they are written even when the
  // checkpoint is null.
  txt(w, "checkpoint_anchor", t.checkpointAnchor);
  txt(w, "checkpoint_attempt", t.checkpointAttempt);
  w.endObject();
}

}  // namespace

std::expected<void, Error> writeTokenUsageJson(HistoryJsonWriter& writer, const TokenUsage& u) noexcept {
  usage(writer, u);
  return status(writer);
}

std::expected<void, Error> writeLineColumnJson(HistoryJsonWriter& writer, std::uint32_t line,
                                               std::uint32_t column) noexcept {
  lineColumn(writer, LineColumn{line, column});
  return status(writer);
}

std::expected<void, Error> writeRunRecordJson(HistoryJsonWriter& writer, const RunRecord& r) noexcept {
  run(writer, r);
  return status(writer);
}

std::expected<void, Error> writeTaskRecordJson(HistoryJsonWriter& writer, const TaskImage& t) noexcept {
  taskRecord(writer, t);
  return status(writer);
}

// Tokens are appended, so anything already in the string stays in front of them; a caller that
// wants only this record's tokens passes an empty string. On false the string may hold the leading
// part of the tokens, which must not be kept as a full record.
bool recordTaskTokens(const TaskImage& t, std::string& out) noexcept {
  HistoryTokenRecorder recorder(out);
  taskRecord(recorder, t);
  return !recorder.failed();
}

// Flattened: the record walk's helpers and every matcher step are inlined into this one
// function, so a token costs its comparison rather than two or three calls (a save compares
// every unchanged task's record this way).
[[gnu::flatten]] bool taskMatchesTokens(const TaskImage& t, std::string_view tokens) noexcept {
  // The matcher only points into the tokens, so their bytes must stay unchanged during the call.
  // Empty tokens never match, because the opening beginObject already finds nothing to compare
  // with.
  HistoryTokenMatcher matcher(tokens);
  taskRecord(matcher, t);
  // Reaching the end of the walk is not enough: tokens left over also make the result false, so a
  // record whose tokens are just a prefix of the recorded ones does not match.
  return matcher.matched();
}

}  // namespace app
