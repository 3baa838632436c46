/*
 * Turns finished tool calls into evidence entries for the one "kg-" task in progress.
 * recordTaskEvidence finds the task under the list's lock, releases it, and then takes the store's
 * lock call by call. For a call, the tool name and the path argument are examined; a path is
 * decoded, checked and made relative to the base before it is stored. The functions ending in
 * Locked, and recordCallEvidence, expect the store's lock to be held already, while the public
 * functions take it themselves.
 */
#include "engine/tools/core/task_evidence.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/text.h"
#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// The result is a view into the argument, so the caller's text must outlive it. Text of blanks
// alone gives an empty view.
std::string_view trimBlanks(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// 1 to 512 bytes, no control byte, valid UTF-8.
bool isUsableEvidenceText(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxEvidenceTextBytes) return false;
  for (const char c : text) {
    // Plain char may be signed; without the cast, the bytes of a multi-byte UTF-8 character could
    // be negative and be rejected as control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
  }
  return support::isValidUtf8(text);
}

bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char foldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A letter, ":" and "/" at the start.
bool hasDriveRoot(std::string_view path) noexcept {
  return path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == ':' && path[2] == '/';
}

bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

// Under the store's lock.
void countDroppedLocked(TaskEvidenceStore& store, std::uint64_t task) {
  for (auto& [id, count] : store.dropped) {
    if (id == task) {
      if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
      return;
    }
  }
  // Once 256 tasks are counted, a further task's drops go uncounted, while tasks already listed
  // keep counting.
  if (store.dropped.size() < kMaxDroppedTasks) store.dropped.emplace_back(task, 1);
}

// Under the store's lock.
void addEvidenceLocked(TaskEvidenceStore& store, std::uint64_t task, TaskEvidenceKind kind,
                       std::string_view rawText) {
  const std::string_view text = trimBlanks(rawText);
  if (!isUsableEvidenceText(text)) return;
  std::size_t forTask = 0;
  for (const TaskEvidence& e : store.entries) {
    if (e.taskNodeId != task) continue;
    // Duplicates are looked for before the limits are applied, so repeating a stored entry on a
    // full task is not counted as dropped.
    if (e.kind == kind && e.text == text) return;
    ++forTask;
  }
  if (forTask >= kMaxEvidencePerTask || store.entries.size() >= kMaxEvidenceEntries) {
    countDroppedLocked(store, task);
    return;
  }
  // push_back leaves the vector unchanged when memory runs out, so the entry can simply be counted
  // as dropped.
  try {
    store.entries.push_back(TaskEvidence{task, std::string(text), kind});
  } catch (const std::bad_alloc&) {
    countDroppedLocked(store, task);
  }
}

// The node id of the one in-progress "kg-" task of the list, or none (no such task, an id that
// is not a positive number, or more than one).
std::optional<std::uint64_t> inProgressKgTask(SessionTaskList& list) {
  std::lock_guard lock(list.mutex);
  std::optional<std::uint64_t> found;
  for (const SessionTask& entry : list.rows) {
    if (entry.status != SessionTaskStatus::in_progress) continue;
    if (entry.id.size() < 3 || !std::string_view(entry.id).starts_with("kg-")) continue;
    // Skips a task claimed by another agent. The check applies only when both sides name a
    // claimer; an unclaimed task counts as a candidate.
    if (list.claimer && entry.claimedBy && *list.claimer != *entry.claimedBy) continue;
    auto id = support::parseUnsignedDecimal(std::string_view(entry.id).substr(3));
    // A malformed id ends the search instead of being skipped, even if another valid task is in
    // progress.
    if (!id || *id == 0) return std::nullopt;
    // With both "kg-7" and "kg-9" in progress there is no telling which one the calls belong to,
    // so neither is returned.
    if (found) return std::nullopt;
    found = *id;
  }
  return found;
}

// The base with "\" turned into "/" and its trailing "/" removed, keeping a lone "/" and a
// drive root's letter, colon and slash.
std::string normaliseBase(std::string_view rawBase) {
  std::string base(rawBase);
  std::replace(base.begin(), base.end(), '\\', '/');
  std::size_t end = base.size();
  while (end > 0 && base[end - 1] == '/') --end;
  if (end == 0) return base.empty() ? std::string() : std::string("/");
  // Stripping "C:/" leaves end at 2, but the slash is part of the root: hasDriveRoot needs it, so
  // three characters are kept.
  if (end == 2 && isAsciiLetter(base[0]) && base[1] == ':' && base.size() > 2) {
    return base.substr(0, 3);
  }
  base.resize(end);
  return base;
}

// The path as evidence text relative to the base, or none.
std::optional<std::string> relativeEvidencePath(std::string_view rawPath, std::string_view base) {
  // Gives the path below the base with the letter case it was written in. With base "c:/work", the
  // path "C:\Work\src\a.cpp" becomes "src/a.cpp". A relative path is taken as already relative to
  // the base and only loses its leading "./".
  std::string path(rawPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view rest;
  if (path.starts_with('/') || hasDriveRoot(path)) {
    if (!isPathPrefix(path, base)) return std::nullopt;
    // Cutting by the base's length works even when the letter case differs, since ASCII folding
    // does not change lengths.
    rest = std::string_view(path).substr(base.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else {
    rest = path;
    while (rest.starts_with("./")) rest.remove_prefix(2);
  }
  // An empty rest means the path is the base itself. A ".." is refused rather than resolved, so
  // even "a/../b" gives no evidence.
  if (rest.empty() || hasDotDotSegment(rest)) return std::nullopt;
  return std::string(rest);
}

constexpr std::array<std::string_view, 10> kEvidenceTools = {
    "CodeMap", "FindSymbol", "WebSearch", "WebFetch", "KgRecall",
    "KgContext", "Task", "Agent", "TaskBatch", "Skill"};

// The path argument of the file tools, or an empty key for other tools.
std::string_view filePathKey(std::string_view tool) noexcept {
  if (tool == "Read" || tool == "Write" || tool == "Edit") return "file_path";
  if (tool == "NotebookEdit") return "notebook_path";
  return {};
}

// Under the store's lock: the evidence of one call.
void recordCallEvidence(TaskEvidenceStore& store, std::uint64_t task, const QueuedToolCall& call,
                        std::string_view base) {
  const std::string_view tool = call.toolName;
  if (std::find(kEvidenceTools.begin(), kEvidenceTools.end(), tool) != kEvidenceTools.end()) {
    // The duplicate check keeps this to one entry per tool and task, however often the tool is
    // called.
    addEvidenceLocked(store, task, TaskEvidenceKind::ToolUsed, std::string("tool:") + call.toolName);
  }
  const std::string_view key = filePathKey(tool);
  if (key.empty()) return;
  const auto raw = support::findJsonStringValue(call.input, key);
  if (!raw) return;
  auto decoded = support::unescapeJsonStringStrict(*raw);
  // An undecodable path counts as dropped, whereas a missing key, an unusable text or a path
  // outside the base is passed over without a count.
  if (!decoded) {
    countDroppedLocked(store, task);
    return;
  }
  const std::string_view path = trimBlanks(*decoded);
  if (!isUsableEvidenceText(path)) return;
  const auto relative = relativeEvidencePath(path, base);
  if (!relative) return;
  addEvidenceLocked(store, task, TaskEvidenceKind::FileTouched, *relative);
  // A successful Write or Edit thus leaves two entries for its path, and both count towards the
  // task's limit.
  if (tool != "Read") addEvidenceLocked(store, task, TaskEvidenceKind::FileModified, *relative);
}

}  // namespace

void addTaskEvidence(TaskEvidenceStore& store, std::uint64_t taskNodeId, TaskEvidenceKind kind,
                     std::string_view text) {
  // std::mutex is not recursive, so code that already holds the store's lock must call
  // addEvidenceLocked, not this function.
  std::lock_guard lock(store.mutex);
  addEvidenceLocked(store, taskNodeId, kind, text);
}

void countDroppedEvidence(TaskEvidenceStore& store, std::uint64_t taskNodeId) {
  std::lock_guard lock(store.mutex);
  countDroppedLocked(store, taskNodeId);
}

std::uint64_t droppedEvidenceCount(TaskEvidenceStore& store, std::uint64_t taskNodeId) {
  std::lock_guard lock(store.mutex);
  for (const auto& [id, count] : store.dropped) {
    if (id == taskNodeId) return count;
  }
  return 0;
}

void recordTaskEvidence(const QueuedToolCall* calls, std::size_t count, const ToolContext& context) {
  TaskEvidenceStore* store = context.taskEvidence;
  if (store == nullptr || !store->enabled.load(std::memory_order_acquire) || context.taskList == nullptr) return;
  // Looked up once, before the loop, so the whole group is credited to the same task even if the
  // list changes meanwhile.
  const auto task = inProgressKgTask(*context.taskList);
  if (!task) return;
  const std::string_view rawBase =
      !context.workspaceRoot.empty() ? context.workspaceRoot : context.workingDirectory;
  if (rawBase.empty() || count == 0) return;
  const std::string base = normaliseBase(rawBase);
  for (std::size_t i = 0; i < count; ++i) {
    const QueuedToolCall& call = calls[i];
    if (call.status != QueuedCallStatus::Pending || call.pending || call.isError ||
        call.outputText.empty()) {
      continue;
    }
    // Taken anew for each call, so other users of the store can get in between two calls.
    std::lock_guard lock(store->mutex);
    recordCallEvidence(*store, *task, call, base);
  }
}

bool hasDotDotSegment(std::string_view text) noexcept {
  while (true) {
    const std::size_t slash = text.find('/');
    // At the last segment slash is npos and substr takes the whole remainder, so a trailing ".."
    // is found too. A name such as "..x" does not match.
    if (text.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    text.remove_prefix(slash + 1);
  }
}

bool isPathPrefix(std::string_view path, std::string_view base) noexcept {
  if (base.size() > path.size()) return false;
  const std::string_view head = path.substr(0, base.size());
  // Only the path decides on folding. Its separators must already be "/", since a root written
  // with a backslash is not recognised here.
  const bool folded = hasDriveRoot(path) || path.starts_with("//");
  if (folded ? !equalsFolded(head, base) : head != base) return false;
  // The match must end at a segment boundary: base "/work" covers "/work/a" but not "/workshop",
  // where the next character is "s".
  return path.size() == base.size() || base.ends_with('/') || path[base.size()] == '/';
}

}  // namespace engine::tools
