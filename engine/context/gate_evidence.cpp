/*
 * Reads tool batches and the transcript to update three gate states the caller owns. The
 * host-check recorder uses change records first and falls back on a call's output and class when
 * nothing was produced. The test-integrity recorder passes each applied change to
 * recordTestIntegrityPath, which turns locators into work-tree paths and keeps distinct test
 * paths. Pruning compares stored observations with the current transcript blocks. Allocation
 * failures are caught here, and the fixed limits bound what is kept.
 */
#include "engine/context/gate_evidence.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

#include "engine/context/call_evidence.h"
#include "engine/context/exploration.h"
#include "engine/context/internal/shell_text.h"
#include "engine/context/test_commands.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"

namespace engine::context {
namespace {

using tools::ChangeLocator;
using tools::LocatorTag;

// Updates and moves count as existing, as does every kind other than Created.
bool existedBefore(const tools::FileChange& change) noexcept {
  return change.kind != tools::FileChangeKind::Created;
}

// The folder prefixes match only at the very start, so "pkg/tests/util.py" needs the file-name
// rule to count, as an absolute path does.
bool isHostCheckTestFile(std::string_view path) noexcept {
  return isTestFileName(path) || path.starts_with("tests/") || path.starts_with("test/");
}

// The decoded "file_path" (else "notebook_path") argument; none when absent.
std::optional<std::string> pathArgument(std::string_view input) {
  // The field's body is still JSON-escaped here; it is decoded once, after the choice between the
  // two names.
  auto body = support::jsonStringField(input, "file_path");
  if (!body) body = support::jsonStringField(input, "notebook_path");
  if (!body) return std::nullopt;
  return support::unescapeJsonString(*body);
}

// Change records come first because they need no decoding. An allocation failure in that loop
// leaves through the caller's catch, while one in the argument step is absorbed here.
void noteProducedCall(HostCheckRunState& state, const tools::QueuedToolCall& call) {
  for (const tools::FileChange& change : call.fileChanges) {
    if (!isAppliedChange(change) || change.locator.tag == LocatorTag::Uri) continue;
    const std::string_view path = change.locator.text;
    // The tool's own path argument often gives this same base name again below; addChangedFileName
    // drops the repeat.
    addChangedFileName(state.modified, path);
    if (existedBefore(change) && isHostCheckTestFile(path)) state.testFileModified = true;
  }
  try {
    if (const auto path = pathArgument(call.input)) addChangedFileName(state.modified, *path);
  } catch (const std::bad_alloc&) {
    // The argument's name is lost; the changes above are kept.
  }
}

// Where a changed path lies in the work tree; none when it is not a file path or lies outside
// the root.
std::optional<std::string> workTreePath(const run::TestIntegrityHead& head, const ChangeLocator& path) {
  // A relative path is joined without adding a separator, so the pathspec must end in "/": "sub/"
  // and "tests/test_b.py" give "sub/tests/test_b.py".
  switch (path.tag) {
    case LocatorTag::WorkspacePath: {
      // At the work-tree root the pathspec is ":/", a git spelling that is no prefix of any path
      // git reports: the run directory is the root, and the path stays as it is.
      const std::string_view prefix = head.pathspec == ":/" ? std::string_view() : std::string_view(head.pathspec);
      std::string joined;
      joined.reserve(prefix.size() + path.text.size());
      joined.append(prefix).append(path.text);
      return joined;
    }
    case LocatorTag::AbsolutePath: {
      const std::string_view text = path.text;
      const std::string_view root = head.root;
      // The length test must precede the index into text. The "/" test keeps siblings out: with
      // root "/w", "/w/tests/a.py" becomes "tests/a.py", but "/wx/a.py" is refused. The comparison
      // is purely textual, so the root must carry no trailing slash.
      if (root.empty() || text.size() <= root.size() || !text.starts_with(root) || text[root.size()] != '/') {
        return std::nullopt;
      }
      return std::string(text.substr(root.size() + 1));
    }
    case LocatorTag::Uri:
      break;
  }
  return std::nullopt;
}

// Compares addresses and lengths, never bytes, so a replacement text with equal content still
// counts as gone. An entry not yet matched to a result does not hold either, so matching has to
// come before pruning.
bool observationHolds(const run::PendingToolCall& entry, std::span<const providers::TranscriptMessage> messages,
                      std::uint64_t first) noexcept {
  if (!entry.matched || entry.messageIndex < first || entry.messageIndex >= messages.size()) return false;
  const providers::TranscriptMessage& message = messages[entry.messageIndex];
  // Both index checks come before their subscripts, since the transcript may have shrunk since the
  // observation was made.
  if (entry.blockIndex >= message.blocks.size()) return false;
  const providers::ContentBlock& block = message.blocks[entry.blockIndex];
  return block.kind == providers::BlockKind::ToolResult && block.second.data() == entry.content.data() &&
         block.second.size() == entry.content.size();
}

}  // namespace

void addChangedFileName(std::vector<std::string>& names, std::string_view path) {
  const std::string_view name = internal::lastPathComponent(path);
  if (name.empty() || name.size() > kMaxModifiedNameBytes || names.size() >= kMaxModifiedNames) return;
  // A linear search is enough for a list this short, and it keeps the names in the order they were
  // first seen.
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.emplace_back(name);
}

void recordHostCheckMutations(HostCheckRunState& state, std::span<const tools::QueuedToolCall> batch,
                              std::pmr::memory_resource* resource) noexcept {
  for (const tools::QueuedToolCall& call : batch) {
    if (!callRan(call)) continue;
    if (callProduced(call)) {
      // This function is noexcept, so an escaping bad_alloc would end the process. `pending` is
      // set after the catch, so a lost name still makes the gate run.
      try {
        noteProducedCall(state, call);
      } catch (const std::bad_alloc&) {
        // A name that could not be kept is dropped, as a full set drops it.
      }
      state.pending = true;
      continue;
    }
    if (call.outputText.empty()) continue;
    if (call.isError && call.toolName != "Bash") continue;
    // With no recorded change, the class decides: "python3 build.py" is Other and sets the flag,
    // "ls -la" is not. Nothing here clears the flag.
    if (classifyToolCall(call.toolName, call.input, resource) == ToolCallClass::Other) state.pending = true;
  }
}

void recordTestIntegrityTouches(run::TestIntegrityState& state,
                                std::span<const tools::QueuedToolCall> batch) noexcept {
  for (const tools::QueuedToolCall& call : batch) {
    if (!callRan(call)) continue;
    // Set even for a call without file changes, since a command may alter files that no change
    // record names.
    state.pending = true;
    state.checkedSinceChange = false;
    for (const tools::FileChange& change : call.fileChanges) {
      if (!isAppliedChange(change)) continue;
      bool recorded = recordTestIntegrityPath(state, change.locator, existedBefore(change)).has_value();
      if (change.fromLocator) {
        // The call stands left of `&&` so that the source is recorded even when the destination
        // failed; swapping the operands would skip it.
        recorded = recordTestIntegrityPath(state, *change.fromLocator, true).has_value() && recorded;
      }
      // The check must know that its list may miss a path.
      if (!recorded) state.touchedOverflow = true;
    }
  }
}

std::expected<void, Error> recordTestIntegrityPath(run::TestIntegrityState& state, const ChangeLocator& path,
                                                   bool existedBefore) {
  // A state that is not ready yields success, not an error, so the caller does not raise
  // touchedOverflow for it.
  if (state.head.status != run::kTestIntegrityReady) return {};
  try {
    auto inTree = workTreePath(state.head, path);
    if (!inTree || !isTestPath(*inTree)) return {};
    const auto same = [&](const run::TouchedTestFile& t) { return t.path == *inTree; };
    // The first record of a path wins: a file created by the run and edited later keeps
    // existedBefore false. Looking for duplicates before the limit also means a repeated path on a
    // full list does not raise the overflow flag.
    if (std::any_of(state.touched.begin(), state.touched.end(), same)) return {};
    if (state.touched.size() >= run::kMaxTouchedTestFiles) {
      state.touchedOverflow = true;
      return {};
    }
    run::TouchedTestFile touched;
    touched.path = std::move(*inTree);
    touched.existedBefore = existedBefore;
    state.touched.push_back(std::move(touched));
    return {};
  } catch (const std::bad_alloc&) {
    // recordTestIntegrityTouches turns this error into touchedOverflow.
    return std::unexpected(Error::OutOfMemory);
  }
}

void pruneStallObservations(run::StallGateState& state, std::span<const providers::TranscriptMessage> messages,
                            std::uint64_t first) noexcept {
  std::uint64_t forgotten = 0;
  std::size_t i = 0;
  // The index stays put after a removal. With A, B, C and only A stale, C moves to slot 0 and is
  // checked there, then B, leaving C, B.
  while (i < state.pendingCount) {
    if (observationHolds(state.pending[i], messages, first)) {
      ++i;
      continue;
    }
    // Swap-remove, then look at the observation that moved into this slot.
    state.pending[i] = state.pending[state.pendingCount - 1];
    // Empties the vacated slot so that no old reference lingers beyond the count.
    state.pending[state.pendingCount - 1] = run::PendingToolCall{};
    --state.pendingCount;
    ++forgotten;
  }
  // The sum is taken in 64 bits so that it cannot wrap before the clamp.
  const std::uint64_t total = state.droppedPending + forgotten;
  state.droppedPending =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace engine::context
