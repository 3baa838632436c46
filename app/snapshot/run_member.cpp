// The Run objects of a task: status words, times, input, output, activity, terminal outcome,
// usage, tool calls and file changes.
#include <array>
#include <optional>
#include <span>

#include "app/mcp/mcp_tool_names.h"
#include "app/snapshot/task_member.h"
#include "app/snapshot/tool_views.h"
#include "app/stores/budget.h"

namespace app::snapshot {

namespace {

constexpr std::array<std::string_view, 16> kPhaseWords = {
    "queued", "running", "waiting_ui", "stopping", "completed", "stopped", "cancelled", "interrupted",
    "failed", "failed", "failed", "failed", "failed", "failed", "failed", "failed"};
constexpr std::array<std::string_view, 11> kActivityWords = {
    "queued", "starting", "waiting_model", "thinking", "writing_response", "executing_tools", "retrying_provider",
    "waiting_user", "compacting_context", "finalizing", "stopping"};
constexpr std::array<std::string_view, 8> kOutcomeWords = {
    "completed", "stopped", "cancelled", "interrupted", "failed", "dependency_contract_failure",
    "dependency_contract_failure", "dependency_contract_failure"};
constexpr std::array<std::string_view, 19> kCauseWords = {
    "user_cancel", "timeout", "session_close", "app_shutdown", "event_pipeline_failure", "queue_capacity_failure",
    "ui_pipeline_failure", "permission_required", "agent_failure", "provider_failure", "tool_failure",
    "image_input_unsupported", "stale_catalog", "skill_not_found", "invalid_skill_arguments",
    "skill_policy_violation", "skill_unavailable", "resource_limit", "dependency_contract_failure"};
constexpr std::array<std::string_view, 4> kProtocolWords = {"openai_responses", "anthropic_messages",
                                                            "openai_chat_completions", "gemini_native"};
constexpr std::array<std::string_view, 4> kToolStateWords = {"running", "completed", "failed", "failed"};
constexpr std::array<std::string_view, 4> kObservationWords = {"collecting", "complete", "incomplete", "incomplete"};
constexpr std::array<std::string_view, 4> kChangeKindWords = {"created", "modified", "deleted", "moved"};

constexpr std::array<std::string_view, 3> kAttachmentFormatWords = {"png", "jpeg", "webp"};

// The input's closing member: whether masking changed one of its texts, as the queued input
// shows it too.
void writeInputRedacted(SnapshotText& t, const RunInput& in) noexcept {
  t.raw(in.redacted != 0 ? ",\"redacted\":true}" : ",\"redacted\":false}");
}

// What was submitted, in the form of a queued input (without its selection revision).
void writeInput(SnapshotText& t, const RunInput& in) noexcept {
  switch (in.kind) {
    case 1:
      t.raw("{\"kind\":\"skill\",\"skillId\":");
      t.text(in.skillId.view());
      t.raw(",\"catalogRevision\":");
      t.text(in.catalogRevision.view());
      t.raw(",\"invocationName\":");
      t.text(in.invocationName.view());
      t.raw(",\"displayName\":");
      t.text(in.displayName.view());
      t.raw(",\"argumentValues\":[");
      for (std::uint64_t i = 0; i < in.argumentValues.count; ++i) {
        if (i != 0) t.raw(",");
        t.text(in.argumentValues[i].view());
      }
      t.raw("]");
      writeInputRedacted(t, in);
      return;
    case 2:
      t.raw("{\"kind\":\"multimodal\",\"text\":");
      if (in.text.present())
        t.text(in.text.view());
      else
        t.raw("null");
      t.raw(",\"attachments\":[");
      for (std::uint64_t i = 0; i < in.attachments.count; ++i) {
        const RunAttachment& a = in.attachments[i];
        t.raw(i == 0 ? "{\"kind\":" : ",{\"kind\":");
        t.word(a.kind == 0 ? "image" : "file");
        if (a.hasFormat != 0 && a.format < kAttachmentFormatWords.size()) {
          t.raw(",\"format\":");
          t.word(kAttachmentFormatWords[a.format]);
        }
        t.raw(",\"displayName\":");
        t.text(a.displayName.view());
        t.raw(",\"sizeBytes\":");
        t.quoted(a.sizeBytes);
        t.raw(",\"redacted\":");
        t.boolean(a.redacted != 0);
        t.raw("}");
      }
      t.raw("]");
      writeInputRedacted(t, in);
      return;
    default:
      t.raw("{\"kind\":\"text\",\"text\":");
      t.text(in.text.view());
      writeInputRedacted(t, in);
      return;
  }
}

void writeRunOutput(SnapshotText& t, const RunSlot& run) noexcept {
  const std::string_view text(run.assistant.data != nullptr ? run.assistant.data : "", run.assistant.length);
  const std::uint64_t responseStart = run.assistantOutputStart.present != 0 ? run.assistantOutputStart.value
                                                                            : text.size();
  const std::span<const std::uint64_t> ends(run.commentaryEnds.data, run.commentaryEnds.count);
  // The stored boundaries must end where the response starts; anything else is a broken row.
  if (ends.empty() ? responseStart != 0 : ends.back() != responseStart) {
    t.fail(Error::SnapshotTooLarge);
    return;
  }
  // Boundaries run forward inside the text; any other list is a broken row.
  std::uint64_t previous = 0;
  for (std::uint64_t end : ends) {
    if (end < previous || end > text.size()) {
      t.fail(Error::SnapshotTooLarge);
      return;
    }
    previous = end;
  }
  t.raw(",\"output\":{\"commentary\":");
  if (t.failed || t.masking == nullptr) {
    t.fail(Error::SnapshotTooLarge);
    return;
  }
  const StateBuffer& first = run.projection.segmentText.buffer;
  const StateBuffer& second = run.projection.carryText.buffer;
  const std::string_view firstPiece(first.data != nullptr ? first.data : "", first.length);
  const std::string_view secondPiece(second.data != nullptr ? second.data : "", second.length);
  RedactedWriteResult commentary{}, provisional{};
  auto responseKind = [&] {
    // Where each commentary piece stands among the tool calls: the activity order the piece
    // precedes (it follows every call of a lower order); null when the Run does not know them.
    t.raw(",\"commentaryOrders\":");
    if (run.commentaryOrders.count != ends.size()) {
      t.raw("null");
    } else {
      t.raw("[");
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (i != 0) t.raw(",");
        t.quoted(run.commentaryOrders.data[i]);
      }
      t.raw("]");
    }
    t.raw(",\"responseKind\":");
    if (run.hasAssistantOutputKind == 0)
      t.raw("null");
    else
      t.word(run.assistantOutputKind != 0 ? "partial" : "final");
    t.raw(",\"provisional\":");
  };
  if (t.plain()) {
    // Nothing to mask: the pieces are written straight from the stored text. A secret captured
    // on another thread meanwhile is masked in the pieces written after it, and shown as masked.
    const auto piece = [&](std::string_view s) {
      if (t.holdsSecret(s)) commentary.flag = 1;
      t.text(s);
    };
    t.raw("[");
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (i != 0) t.raw(",");
      piece(text.substr(from, ends[i] - from));
      from = ends[i];
    }
    t.raw("],\"response\":");
    piece(text.substr(from));
    responseKind();
    if (t.inputsOnly) {
      t.input(firstPiece);
      t.input(secondPiece);
    } else if (t.plain()) {
      t.raw("\"");
      if (!t.failed && !(writePlainJsonBody(t.sink, firstPiece) && writePlainJsonBody(t.sink, secondPiece)))
        t.fail(Error::SnapshotTooLarge);
      t.raw("\"");
    } else if (!t.failed) {
      provisional = writeJoinedTextRedacted(*t.masking, t.sink, firstPiece, secondPiece);
      if (provisional.error != 0) {
        t.fail(static_cast<Error>(provisional.error));
        return;
      }
    }
  } else {
    commentary = t.segmented(text, ends);
    if (commentary.error != 0) {
      t.fail(static_cast<Error>(commentary.error));
      return;
    }
    responseKind();
    if (t.failed) return;
    if (t.inputsOnly) {
      t.input(firstPiece);
      t.input(secondPiece);
    } else {
      provisional = writeJoinedTextRedacted(*t.masking, t.sink, firstPiece, secondPiece);
    }
    if (provisional.error != 0) {
      t.fail(static_cast<Error>(provisional.error));
      return;
    }
  }
  t.raw(",\"redacted\":");
  t.boolean(run.assistantRedacted != 0 || commentary.flag != 0);
  t.raw(",\"provisionalRedacted\":");
  t.boolean(provisional.flag != 0 || run.projection.segmentRedacted != 0 || run.projection.carryRedacted != 0);
  t.raw("}");
}

void writeRunActivity(SnapshotText& t, const RunStatusView& status) noexcept {
  if (status.activityPresent == 0) {
    t.raw("null");
    return;
  }
  const auto kind = static_cast<std::uint8_t>(status.activity.kindWord & 15);
  const std::uint64_t* d = status.activity.data;
  if (kind >= kActivityWords.size()) {
    t.raw("null");  // a kind the word table does not cover
    return;
  }
  t.raw("{\"kind\":");
  t.word(kActivityWords[kind]);
  if (kind == 5) {
    // Data: the running count and its present flag.
    t.raw(",\"inFlight\":");
    t.optionalQuoted(d[1] != 0, static_cast<std::uint32_t>(d[0]));
  } else if (kind == 6) {
    // Data: delay, attempt, maximum, and which of them are known (bits 0, 1, 2).
    t.raw(",\"attempt\":");
    t.optionalQuoted((d[3] & 2) != 0, static_cast<std::uint32_t>(d[1]));
    t.raw(",\"max\":");
    t.optionalQuoted((d[3] & 4) != 0, static_cast<std::uint32_t>(d[2]));
    t.raw(",\"delayMs\":");
    t.optionalQuoted((d[3] & 1) != 0, d[0]);
    // Why the failed attempt failed, when the engine said (bits 8-15 of the flags word, its
    // number in bits 16-47); the members are written only then.
    constexpr std::array<std::string_view, 4> kReasonWords = {"", "http_status", "no_answer", "unreachable"};
    const std::uint64_t reason = (d[3] >> 8) & 0xFF;
    if (reason != 0 && reason < kReasonWords.size()) {
      t.raw(",\"reason\":");
      t.word(kReasonWords[reason]);
      t.raw(",\"reasonValue\":");
      t.quoted((d[3] >> 16) & 0xFFFFFFFFu);
    }
  }
  t.raw("}");
}

void writeTerminal(SnapshotText& t, const RunSlot& run, const RunStatusView& status) noexcept {
  if ((status.phase & 15) < 4) {
    t.raw("null");
    return;
  }
  t.raw("{\"outcome\":");
  t.word(kOutcomeWords[status.outcome & 7]);
  t.raw(",\"cause\":");
  if (status.causePresent == 0 || status.cause >= kCauseWords.size())
    t.raw("null");
  else
    t.word(kCauseWords[status.cause]);
  // A stored diagnostic (the words of a failure) is shown in the member "diagnostic", written
  // only then: it was masked when it was stored and is masked again as every text of the
  // snapshot. A redacted Run without text keeps "withheld".
  t.raw(",\"diagnosticDisposition\":");
  if (run.diagnostic.size != 0) {
    t.word("shown");
    t.raw(",\"diagnostic\":");
    t.text(run.diagnostic.view());
  } else {
    t.word(run.diagnosticRedacted != 0 ? "withheld" : "absent");
  }
  t.raw("}");
}

void writeToolCall(SnapshotText& t, const ToolRow& row, const TaskSnapshotContext& context) noexcept {
  t.raw("{\"id\":");
  t.text(row.id.view());
  t.raw(",\"order\":");
  t.quoted(row.order);
  t.raw(",\"name\":");
  t.text(row.name.view());
  // An MCP tool's server and own name, from the catalog and registry that gave its model-facing
  // name; null for another tool, or one no server of the registry gives any more.
  t.raw(",\"mcpTool\":");
  const std::optional<mcp::McpToolNames> names =
      context.mcp != nullptr ? mcp::mcpToolNamesOf(*context.mcp, row.name.view()) : std::nullopt;
  if (!names) {
    t.raw("null");
  } else {
    t.raw("{\"server\":");
    t.text(names->server);
    t.raw(",\"tool\":");
    t.text(names->tool);
    t.raw("}");
  }
  bool secret = false;
  if (t.inputsOnly) {
    // The typed views are made of the call's name, input, content, state and truncation flags
    // (tool_views.h) and the masking set: those stand for them, without the parses. The row
    // writes all but the state's own byte (its word is the same for 2 and 3) below.
    const char state = static_cast<char>(row.state);
    t.raw({&state, 1});
  }
  for (auto writer : {writeBashCallSnapshot, writeToolPresentation, writeToolErrorDetail}) {
    if (t.inputsOnly) break;
    if (t.failed) return;
    auto found = writer(t, row);
    if (!found) {
      t.fail(found.error());
      return;
    }
    secret = secret || *found;
  }
  t.raw(",\"input\":");
  t.text(secret ? std::string_view("***") : row.input.view());
  t.raw(",\"progress\":");
  t.text(row.progress.view());
  t.raw(",\"content\":");
  t.text(secret ? std::string_view("***") : row.content.view());
  t.raw(",\"state\":");
  t.word(kToolStateWords[row.state & 3]);
  t.raw(",\"isError\":");
  t.boolean(row.isError != 0);
  t.raw(",\"elapsedMs\":");
  t.quoted(row.elapsedMs);
  t.raw(",\"inputTruncated\":");
  t.boolean(row.inputTruncated != 0);
  t.raw(",\"progressTruncated\":");
  t.boolean(row.progressTruncated != 0);
  t.raw(",\"contentTruncated\":");
  t.boolean(row.contentTruncated != 0);
  t.raw(",\"redacted\":");
  t.boolean(row.redacted != 0 || secret);
  t.raw(",\"fileRefs\":[");
  for (std::uint64_t i = 0; i < row.fileRefs.count; ++i) {
    const FileRef& f = row.fileRefs[i];
    t.raw(i == 0 ? "{\"id\":" : ",{\"id\":");
    t.text(f.id.view());
    t.raw(",\"title\":");
    t.text(f.title.view());
    t.raw(",\"displayPath\":");
    t.text(f.displayPath.view());
    t.raw("}");
  }
  t.raw("]}");
}

void writeFileChangesSnapshot(SnapshotText& t, const RunSlot& run) noexcept {
  if (run.hasFileChangeObservation == 0) {
    t.raw("null");
    return;
  }
  t.raw("{\"observation\":");
  t.word(kObservationWords[run.fileChangeObservation & 3]);
  t.raw(",\"changes\":[");
  bool first = true;
  for (const FileChange& c : run.fileChanges) {
    if (c.present == 0) continue;
    t.raw(first ? "{\"id\":" : ",{\"id\":");
    first = false;
    t.text(c.id.view());
    t.raw(",\"order\":");
    t.quoted(c.order);
    t.raw(",\"kind\":");
    t.word(kChangeKindWords[c.kind & 3]);
    t.raw(",\"status\":");
    t.word(c.status != 0 ? "partial" : "applied");
    t.raw(",\"displayPath\":");
    t.text(c.displayPath.view());
    t.raw(",\"fromDisplayPath\":");
    if (c.fromDisplayPath.present())
      t.text(c.fromDisplayPath.view());
    else
      t.raw("null");
    t.raw(",\"beforeBytes\":");
    t.quoted(c.beforeBytes);
    t.raw(",\"afterBytes\":");
    t.quoted(c.afterBytes);
    t.raw(",\"diffAvailable\":");
    t.boolean(c.hasArtifact != 0);
    t.raw(",\"diffComplete\":");
    t.boolean(c.diffComplete != 0);
    t.raw(",\"redacted\":");
    t.boolean(c.redacted != 0);
    t.raw("}");
  }
  t.raw("]}");
}

// "checkpoint": whether the task's checkpoint holds the Run ("covered"), is still to come for it
// ("pending": running, exporting, or waiting for a later Run's checkpoint), could not be written
// ("failed", with the reason in "checkpointFailure"), or is not needed ("excluded"). A folded
// follow-up record keeps its result tag and failure word, so a Run whose export failed (or whose
// export was not kept) reads failed until a later checkpoint covers it.
void writeCheckpointState(SnapshotText& t, const RunSlot& run) {
  static constexpr std::array<std::string_view, 8> kFailureWords = {
      "export_failed", "export_failed", "describe_failed", "cancelled", "resource_limit", "io_failed",
      "outcome_unknown", "dependency_contract"};
  std::string_view state = "pending";
  std::string_view failure;
  if (run.coverage == 1) {
    state = "covered";
  } else if (run.coverage == 2) {
    state = "excluded";
  } else if (run.followUp.state.load(std::memory_order_acquire) == 4 && run.followUp.adopted == 0) {
    if (run.followUp.resultTag == 1) {
      state = "failed";
      failure = kFailureWords[run.followUp.failure & 7];
    } else if (run.followUp.resultTag == 2) {
      state = "failed";
      failure = "checkpoint_failed";
    }
  }
  t.raw(",\"checkpoint\":");
  t.word(state);
  t.raw(",\"checkpointFailure\":");
  if (failure.empty()) t.raw("null"); else t.word(failure);
}

}  // namespace

std::expected<void, Error> writeRunSnapshot(SnapshotText& t, const RunSlot& run, const RunStatusView& status,
                                            const TaskSnapshotContext& context) noexcept {
  const std::uint8_t phase = status.phase & 15;
  const bool finished = phase >= 4;
  t.raw("{\"id\":");
  t.quoted(run.id);
  t.raw(",\"conversationCoverage\":");
  t.word(run.coverage == 2 ? "excluded" : "included");
  writeCheckpointState(t, run);
  t.raw(",\"phase\":");
  t.word(kPhaseWords[phase]);
  t.raw(",\"permissionProfile\":");
  t.word(run.permissionProfile != 0 ? "full_access" : "approval_required");
  t.raw(",\"permissionInteraction\":");
  t.word(run.permissionInteraction != 0 ? "noninteractive" : "interactive");
  t.raw(",\"execution\":{\"generation\":");
  t.quoted(run.executionGeneration);
  t.raw(",\"protocol\":");
  t.word(kProtocolWords[run.executionProtocol & 3]);
  t.raw(",\"model\":");
  t.text(run.executionModel.view());
  t.raw("},\"elapsedMs\":");
  if (finished) {
    t.optionalQuoted(run.elapsedMs.present != 0, run.elapsedMs.value);
  } else {
    const OptionalU64& start = run.worker.startedMonotonicMs;
    const bool known = start.present != 0 && context.clockValid && context.clockMs >= start.value;
    t.optionalQuoted(known, known ? context.clockMs - start.value : 0);
  }
  t.raw(",\"submittedAtUnixMs\":");
  t.optionalQuoted(run.submittedAtUnixMs.present != 0, run.submittedAtUnixMs.value);
  t.raw(",\"finishedAtUnixMs\":");
  t.optionalQuoted(finished && run.finishedAtUnixMs.present != 0, run.finishedAtUnixMs.value);
  t.raw(",\"input\":");
  writeInput(t, run.input);
  writeRunOutput(t, run);
  t.raw(",\"activity\":");
  writeRunActivity(t, status);
  t.raw(",\"terminal\":");
  writeTerminal(t, run, status);
  t.raw(",\"usage\":{\"input\":");
  t.quoted(run.usage.inputTokens);
  t.raw(",\"output\":");
  t.quoted(run.usage.outputTokens);
  t.raw(",\"cacheRead\":");
  t.quoted(run.usage.cacheReadInputTokens);
  t.raw(",\"cacheCreation\":");
  t.quoted(run.usage.cacheCreationInputTokens);
  t.raw("},\"tools\":[");
  bool first = true;
  for (const ToolRow& row : run.tools) {
    if (row.present == 0) continue;
    if (!first) t.raw(",");
    first = false;
    writeToolCall(t, row, context);
    if (t.failed) break;
  }
  t.raw("],\"fileChanges\":");
  writeFileChangesSnapshot(t, run);
  t.raw("}");
  return t.result();
}

}  // namespace app::snapshot
