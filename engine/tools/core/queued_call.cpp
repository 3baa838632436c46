/*
 * Runs a turn's pending tool calls and writes each outcome into its record. runToolBatchParallel
 * cuts the list into groups and either hands a group to runParallelGroup or sends its calls one by
 * one through runQueuedCall, which calls executeTool and moves the result into the record.
 * Failures travel as flags on the slot, which the batch turns into errors. releaseQueuedCall
 * empties a record afterwards, and two allocation-free scanners probe tool text.
 */
#include "engine/tools/core/queued_call.h"

#include <variant>

#include "engine/run/stream_diagnostics.h"
#include "engine/tools/core/executor.h"
#include "engine/tools/core/parallel_batch.h"
#include "engine/tools/core/task_evidence.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {


// Leaves outputText alone: a pending call has no result for the model yet.
void mapPending(QueuedToolCall& call, PendingCall& result) {
  call.pendingKind = std::move(result.kind);
  call.pendingPayload = std::move(result.payload);
  call.durationMs = result.durationMs;
  call.pending = true;
}

void mapWithdrawn(QueuedToolCall& call, WithdrawnCall& result) {
  call.fileChanges = std::move(result.fileChanges);
  call.changesOverflowed = result.changesOverflowed;
  call.changesLost = result.changesLost;
}

// 'A' is 65 and 65 + 32 = 97 is 'a'. Other bytes, including those of UTF-8 sequences, pass
// through, and the locale plays no part.
char foldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

void runQueuedCall(BatchCallSlot& slot) noexcept {
  QueuedToolCall& call = *slot.call;
  try {
    // A hook may have replaced the input after it was decoded. Comparing the texts keeps the tool
    // from running on the old arguments.
    const bool decided = call.decodedInput != nullptr && call.decodedInput->input().text() == call.input;
    auto result = decided ? executeTool(*slot.context, call.toolName, call.decodedInput->input(),
                                        call.toolUseId, slot.requestId)
                          : executeTool(*slot.context, call.toolName, call.input, call.toolUseId,
                                        slot.requestId);
    if (!result) {
      slot.outOfMemory = true;
    } else if (auto* completed = std::get_if<CompletedCall>(&*result)) {
      takeCompletedResult(call, *completed);
    } else if (auto* pending = std::get_if<PendingCall>(&*result)) {
      mapPending(call, *pending);
    } else {
      mapWithdrawn(call, std::get<WithdrawnCall>(*result));
      slot.fatal = true;
    }
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure has to become a flag here; another kind
    // of exception would end the process.
    slot.outOfMemory = true;
  }
  slot.done = true;
}

bool isParallelEligible(const ToolContext& context, const QueuedToolCall& call) {
  const std::string_view name = call.toolName;
  if (context.toolSource != nullptr) {
    const ToolDescription d = context.toolSource->describeTool(name);
    // Any other provenance falls through to the name checks, so a host tool called Grep can still
    // be eligible.
    if (d.found && d.provenance == 1) return true;
  }
  if ((name == "Task" || name == "Agent") && context.runProvider != nullptr) return true;
  if (name == "WebSearch" && static_cast<bool>(context.childRunProviderFactory)) return true;
  return run::isReadOnlyToolName(name);
}

std::expected<void, Error> runToolBatchParallel(std::span<QueuedToolCall> calls,
                                                const ToolContext& context,
                                                std::string_view requestId) {
  std::size_t k = 0;
  while (k < calls.size()) {
    QueuedToolCall& first = calls[k];
    if (first.status != QueuedCallStatus::Pending) {
      ++k;
      continue;
    }
    if (first.preExecuted) {
      recordTaskEvidence(&first, 1, context);
      ++k;
      continue;
    }
    const bool eligible = isParallelEligible(context, first);
    std::size_t j = k;
    // The scan starts at the first call itself, which passes the test, so a group is never empty
    // and the outer loop moves on. A resolved, deferred or pre-executed call ends the group.
    while (j < calls.size() && calls[j].status == QueuedCallStatus::Pending &&
           !calls[j].preExecuted && isParallelEligible(context, calls[j]) == eligible) {
      ++j;
    }
    const std::span<QueuedToolCall> group = calls.subspan(k, j - k);
    if (eligible && group.size() >= 2) {
      if (auto ran = runParallelGroup(group, context, requestId); !ran) return ran;
    } else {
      for (QueuedToolCall& call : group) {
        BatchCallSlot slot{&call, &context, requestId};
        runQueuedCall(slot);
        // Returning here skips the evidence step for the whole group, including its calls that had
        // already finished.
        if (slot.fatal) return std::unexpected(Error::HostToolFatal);
        if (slot.outOfMemory) return std::unexpected(Error::OutOfMemory);
      }
    }
    recordTaskEvidence(group.data(), group.size(), context);
    k = j;
  }
  return {};
}

void releaseQueuedCall(QueuedToolCall& call) noexcept {
  releaseSealedResult(call.captures);
  call.artifact.reset();
  call.outputText.clear();
  // clear() alone would keep the buffer; this asks for a large output's memory back.
  call.outputText.shrink_to_fit();
  call.pendingKind.clear();
  call.pendingPayload.clear();
  call.fileReferences.clear();
  call.fileChanges.clear();
  call.decodedInput.reset();
}

bool containsAssertionWord(std::string_view text) noexcept {
  if (text.size() < 6) return false;
  // Writing the bound as i + 6 avoids an unsigned subtraction that could wrap.
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    char window[6];
    for (std::size_t k = 0; k < 6; ++k) window[k] = foldAscii(text[i + k]);
    const std::string_view w(window, 6);
    if (w == "assert" || w == "expect") return true;
  }
  return false;
}

std::optional<bool> findJsonBoolField(std::string_view json, std::string_view key) noexcept {
  // The pattern "key": without allocating; keys are the callers' own short names.
  std::size_t from = 0;
  while (true) {
    const std::size_t quote = json.find('"', from);
    if (quote == std::string_view::npos) return std::nullopt;
    from = quote + 1;
    const std::string_view rest = json.substr(quote + 1);
    // The size check comes before the two index reads. After a mismatch the search resumes just
    // past this quote. Nesting is not tracked, so a key in an inner object matches too.
    if (!rest.starts_with(key) || rest.size() < key.size() + 2 || rest[key.size()] != '"' ||
        rest[key.size() + 1] != ':') {
      continue;
    }
    std::string_view value = rest.substr(key.size() + 2);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.starts_with("true")) return true;
    if (value.starts_with("false")) return false;
    // The first matching key decides: with null there, a later true is not looked for.
    return std::nullopt;
  }
}

void takeCompletedResult(QueuedToolCall& call, CompletedCall& result) {
  call.outputText = std::move(result.outputText);
  call.durationMs = result.durationMs;
  call.fileReferences = std::move(result.fileReferences);
  call.targetObservation = std::move(result.targetObservation);
  call.fileChanges = std::move(result.fileChanges);
  call.captures = std::move(result.captures);
  call.artifact = std::move(result.artifact);
  call.isError = result.isError;
  call.marker = result.targetMarker;
  call.changesOverflowed = result.changesOverflowed;
  call.changesLost = result.changesLost;
}

}  // namespace engine::tools
