/*
 * Works out which files a batch of tool calls changed, reports them as notices on the message
 * queue and, when a log is given, copies them into the run's bounded log. publishBatchFileChanges
 * drives this call by call: it derives changes from the input where a resolved call carries none,
 * sends the notice, logs, then frees the list. deriveApplyPatchChanges also stands on its own and
 * fills a ChangeSet from a patch text. The log is shared state and is touched under its mutex.
 */
#include "engine/tools/core/batch_file_changes.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/patch_envelope.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

// ApplyPatch is served by the built-in handler: the host registry says so (found, provenance
// 0), or, without a registry, it is a row of the built-in table.
bool isNativeApplyPatch(const ToolContext& context, std::string_view name) {
  if (name != "ApplyPatch") return false;
  // With a registry its answer is final: a tool named ApplyPatch that has another provenance is
  // not treated as native, even though the built-in table has a row of that name.
  if (context.toolSource != nullptr) {
    const ToolDescription description = context.toolSource->describeTool(name);
    return description.found && description.provenance == 0;
  }
  return findBuiltinTool(name) != nullptr;
}

// The resolved path, or none when it does not resolve or resolves to nothing.
std::optional<std::string> resolvePatchPath(const PathResolveOptions& options,
                                            std::string_view path) {
  auto resolved = normalizeToolPath(path, options);
  if (!resolved || resolved->empty()) return std::nullopt;
  return std::move(*resolved);
}

FileChangeKind changeKindOf(const PatchOperation& op) noexcept {
  switch (op.kind) {
    case PatchOperationKind::AddFile:
      return FileChangeKind::Created;
    case PatchOperationKind::DeleteFile:
      return FileChangeKind::Deleted;
    case PatchOperationKind::UpdateFile:
      break;
  }
  // A move target decides the kind, so an update that both moves and edits a file counts as Moved.
  return op.moveTarget ? FileChangeKind::Moved : FileChangeKind::Modified;
}

// Fills in changes for a call that brought none, from its name and input alone, which is why they
// are recorded as Rejected. A tool that is neither the native ApplyPatch nor a native file tool
// leaves the call untouched.
void deriveCallChanges(QueuedToolCall& call, const ToolContext& context) {
  ChangeSet set = openChangeSet(context, call.toolName, call.toolUseId);
  if (isNativeApplyPatch(context, call.toolName)) {
    deriveApplyPatchChanges(set, context, call.input);
  } else if (isNativeFileTool(context, call.toolName)) {
    const TargetState target = observeTargetState(context, call.toolName, call.input);
    recordCallFileOutcome(set, call.toolName, true, call.input, target, false,
                          FileChangeStatus::Rejected);
  } else {
    return;
  }
  call.fileChanges = takeChangeList(set);
  call.changesOverflowed = set.overflowed;
  call.changesLost = set.lost;
}

// Copies the call's changes into the log within its bounds.
void appendToLog(RunChangeLog& log, const QueuedToolCall& call) noexcept {
  {
    std::lock_guard lock(log.mutex);
    for (const FileChange& change : call.fileChanges) {
      // Tested before each entry, so a full log stops the copying and is marked truncated, while
      // the entries already there stay.
      if (log.entries.size() >= RunChangeLog::kMaxEntries) {
        log.truncated = true;
        break;
      }
      try {
        // Copied field by field so that the diff, the large part, can be left out until it is
        // known to fit.
        FileChange copy;
        copy.locator = change.locator;
        copy.fromLocator = change.fromLocator;
        copy.tool = change.tool;
        copy.toolUseId = change.toolUseId;
        copy.beforeBytes = change.beforeBytes;
        copy.afterBytes = change.afterBytes;
        copy.kind = change.kind;
        copy.status = change.status;
        copy.agentDepth = change.agentDepth;
        copy.diffComplete = change.diffComplete;
        std::uint64_t kept = 0;
        if (change.unifiedDiff) {
          const std::uint64_t size = change.unifiedDiff->size();
          // A diff that does not fit costs the entry its diff, not its place: with 10 bytes left,
          // a 12-byte diff is left out and the entry marked incomplete, while a later 8-byte diff
          // is still kept.
          if (log.totalDiffBytes + size <= RunChangeLog::kMaxDiffBytes) {
            copy.unifiedDiff = *change.unifiedDiff;
            kept = size;
          } else {
            copy.diffComplete = false;
            log.truncated = true;
          }
        }
        log.entries.push_back(std::move(copy));
        // Counted after push_back, so an allocation failure there does not charge the log for
        // bytes it does not hold.
        log.totalDiffBytes += kept;
      } catch (const std::bad_alloc&) {
        log.truncated = true;
        break;
      }
    }
  }
  // A list that was already cut short when it was derived makes the log incomplete too, even if
  // every entry fitted. The block above has released the mutex by now, so it can be taken again.
  if (call.changesOverflowed || call.changesLost) {
    std::lock_guard lock(log.mutex);
    log.truncated = true;
  }
}

}  // namespace

void deriveApplyPatchChanges(ChangeSet& set, const ToolContext& context,
                             std::string_view input) noexcept {
  try {
    std::optional<std::string_view> raw = providers::findJsonField(input, "patch");
    // The patch text is looked up under "patch" first and under "input" only if that is absent.
    // Input without either, or text that does not unescape or parse, leaves the set as it was.
    if (!raw) raw = providers::findJsonField(input, "input");
    if (!raw) return;
    auto text = support::unescapeJsonStringStrict(*raw);
    if (!text) return;
    auto ops = parsePatchEnvelope(*text);
    if (!ops) return;

    PathResolveOptions options = pathResolveOptions(context);
    options.resolveRelative = false;
    for (const PatchOperation& op : *ops) {
      const std::optional<std::string> path = resolvePatchPath(options, op.path);
      if (!path) continue;
      FileChangeReport report;
      report.kind = changeKindOf(op);
      report.status = FileChangeStatus::Rejected;
      report.hasDiff = true;
      // Declared outside the branch so that the resolved target is still alive when addFileChange
      // reads the report.
      std::optional<std::string> target;
      // A move is reported at its new path with the old one in fromPath: moving a.txt to b.txt
      // gives path b.txt and fromPath a.txt. If either end does not resolve, the whole operation
      // is skipped and the loop goes on.
      if (report.kind == FileChangeKind::Moved) {
        target = resolvePatchPath(options, *op.moveTarget);
        if (!target) continue;
        report.path = *target;
        report.fromPath = *path;
      } else {
        report.path = *path;
      }
      addFileChange(set, report);
    }
  } catch (const std::bad_alloc&) {
    // Changes added before memory ran out stay in the set; the flag tells the reader that the list
    // is partial.
    set.lost = true;
  }
}

void publishBatchFileChanges(std::span<QueuedToolCall> calls, const ToolContext& context,
                             const run::UserMessageQueue& queue, const run::RunTag& runTag,
                             RunChangeLog* log) noexcept {
  for (QueuedToolCall& call : calls) {
    if (call.changesPublished) continue;
    // Set before any work, so a second pass over the same batch does not report the call again,
    // whether or not it had changes.
    call.changesPublished = true;
    // Derivation is for resolved calls without a list of their own. Calls in another status are
    // published with what they already carry, or skipped if that is nothing.
    if (call.status == QueuedCallStatus::Resolved && call.fileChanges.empty()) {
      try {
        deriveCallChanges(call, context);
      } catch (const std::bad_alloc&) {
        call.fileChanges.clear();
      }
    }
    if (call.fileChanges.empty()) continue;

    queue.report(runTag, run::RunStatusNotice::make(
                             run::NoticeKind::FileChanges,
                             run::FileChangesPayload{call.toolUseId, call.toolName,
                                                      call.fileChanges, call.changesOverflowed,
                                                      call.changesLost}));
    if (log != nullptr) appendToLog(*log, call);
    // Comes last because both the notice and the log read the list. clear() alone would keep the
    // capacity, so shrink_to_fit() asks for the memory back while the call itself lives on.
    call.fileChanges.clear();
    call.fileChanges.shrink_to_fit();
  }
}

}  // namespace engine::tools
