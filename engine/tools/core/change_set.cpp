/*
 * Turns what a tool reports about files into bounded entries that name each file by a locator.
 * Reports come in through the sink and addFileChange; for a call that left its set empty,
 * recordCallFileOutcome builds a report from the call's input instead. Both ways end in
 * appendChange, which completes an entry before adding it. makeChangeLocator answers with a
 * locator, none, or OutOfMemory, and the recording functions turn a memory failure into the lost
 * flag instead of throwing.
 */
#include "engine/tools/core/change_set.h"

#include <new>
#include <utility>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"

namespace engine::tools {
namespace {

bool isFileMutationTool(std::string_view name) noexcept {
  return name == "Write" || name == "Edit" || name == "NotebookEdit";
}

// The decoded path argument of Read, Write, Edit or NotebookEdit; none when absent or
// undecodable.
std::optional<std::string> targetPathArgument(std::string_view name, std::string_view input) {
  if (name != "Read" && !isFileMutationTool(name)) return std::nullopt;
  // The field is still raw JSON text here. "path" is tried when the first field is absent; a first
  // field that is present but cannot be decoded gives no path at all.
  std::optional<std::string_view> raw =
      providers::findJsonField(input, name == "NotebookEdit" ? "notebook_path" : "file_path");
  if (!raw) raw = providers::findJsonField(input, "path");
  if (!raw) return std::nullopt;
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool diffIsComplete(const FileChangeReport& report, FileChangeKind kind, FileChangeStatus status) {
  if (report.unifiedDiff) return report.hasDiff;
  // Without a diff the entry is complete only where a diff has nothing to add.
  const bool nothingToShow = status == FileChangeStatus::NoChange ||
                             status == FileChangeStatus::Failed ||
                             status == FileChangeStatus::Rejected || kind == FileChangeKind::Deleted;
  return report.hasDiff && nothingToShow;
}

// Appends the entry for a report whose path is already located. Throws std::bad_alloc only.
void appendChange(ChangeSet& set, const FileChangeReport& report, ChangeLocator locator) {
  FileChange change;
  change.locator = std::move(locator);
  if (!report.fromPath.empty()) {
    auto from = makeChangeLocator(set.paths, report.fromPath);
    if (!from || !*from) {
      // A move without its former path would mislead the reader, so the whole entry is dropped,
      // not just fromLocator.
      set.lost = true;
      return;
    }
    change.fromLocator = std::move(**from);
  }
  change.tool = set.toolName;
  change.toolUseId = set.toolUseId;
  change.kind = reportedKind(report);
  change.status = reportedStatus(report);
  if (report.unifiedDiff && report.unifiedDiff->size() > kMaxChangeDiffBytes) {
    // The cut keeps whole characters: a diff ending in half a character is no UTF-8 text, and
    // its run event (the diff then written as its byte values) grows past what the host takes.
    // A character is at most four bytes, so a diff that is no UTF-8 anyway loses at most three.
    const std::string_view diff = *report.unifiedDiff;
    // diff[keep] is the first byte cut off. While it is a continuation byte (10xxxxxx) its
    // character began earlier, so the cut moves back: with a two-byte character at 262143 and
    // 262144, keep ends at 262143 and the character is left out whole. The size check above keeps
    // the index in range.
    std::size_t keep = kMaxChangeDiffBytes;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(diff[keep]) & 0xC0) == 0x80; ++back) --keep;
    change.unifiedDiff = std::string(diff.substr(0, keep));
    change.diffComplete = false;
  } else {
    if (report.unifiedDiff) change.unifiedDiff = std::string(*report.unifiedDiff);
    // Reads the entry's kind and status, so both must be set before this.
    change.diffComplete = diffIsComplete(report, change.kind, change.status);
  }
  change.agentDepth = set.agentDepth;
  change.beforeBytes = report.beforeBytes;
  change.afterBytes = report.afterBytes;
  set.entries.push_back(std::move(change));
}

void addLocatedChange(ChangeSet& set, const FileChangeReport& report) noexcept {
  try {
    auto locator = makeChangeLocator(set.paths, report.path);
    if (!locator || !*locator) {
      set.lost = true;
      return;
    }
    appendChange(set, report, std::move(**locator));
  } catch (const std::bad_alloc&) {
    set.lost = true;
  }
}

}  // namespace

ChangeSet openChangeSet(const ToolContext& context, std::string_view toolName,
                        std::string_view toolUseId) {
  ChangeSet set;
  set.paths = pathResolveOptions(context);
  set.toolName = toolName;
  set.toolUseId = toolUseId;
  set.agentDepth = context.agentDepth;
  return set;
}

std::expected<std::optional<ChangeLocator>, Error> makeChangeLocator(const PathResolveOptions& paths,
                                                                    std::string_view path) {
  try {
    if (path.find("://") != std::string_view::npos) {
      if (path.size() > kMaxLocatorUriBytes) return std::optional<ChangeLocator>();
      return ChangeLocator{LocatorTag::Uri, std::string(path)};
    }
    auto resolved = normalizeToolPath(path, paths);
    if (!resolved) {
      // A memory failure is the one error passed on; any other means the path has no locator,
      // which is an ordinary answer.
      if (resolved.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return std::optional<ChangeLocator>();
    }
    if (resolved->size() > kMaxLocatorPathBytes) return std::optional<ChangeLocator>();

    std::optional<std::string> root;
    if (!paths.baseDirectory.empty()) {
      // The root goes through the same normalisation as the path because the two are compared byte
      // for byte: "/work/" has to become "/work" to match. If that fails for a reason other than
      // memory, root stays empty and the path is judged by its leading slash.
      auto normalizedRoot =
          normalizeToolPath(paths.baseDirectory, {paths.homeDirectory, std::string(), false});
      if (normalizedRoot) {
        root = std::move(*normalizedRoot);
      } else if (normalizedRoot.error() == Error::OutOfMemory) {
        return std::unexpected(Error::OutOfMemory);
      }
    }
    const std::string& full = *resolved;
    if (root) {
      // Must precede the prefix test: there the directory itself has no separator after the root
      // and would come out as an absolute path, or as empty text when the root is "/".
      if (full == *root) return ChangeLocator{LocatorTag::WorkspacePath, "."};
      // A root that ends in "/" (the file-system root) needs no further separator.
      if (full.starts_with(*root)) {
        if (root->back() == '/') {
          return ChangeLocator{LocatorTag::WorkspacePath, full.substr(root->size())};
        }
        // With root "/work", index 5 of "/workshop/a.c" is 's', so that path stays absolute; in
        // "/work/src/a.c" it is '/', and the text from index 6 is "src/a.c".
        if (full[root->size()] == '/') {
          return ChangeLocator{LocatorTag::WorkspacePath, full.substr(root->size() + 1)};
        }
      }
      return ChangeLocator{LocatorTag::AbsolutePath, full};
    }
    if (!full.starts_with('/')) return ChangeLocator{LocatorTag::WorkspacePath, full};
    return ChangeLocator{LocatorTag::AbsolutePath, full};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::optional<ChangeLocator>, Error> makeChangeLocator(const ToolContext& context,
                                                                    std::string_view path) {
  return makeChangeLocator(pathResolveOptions(context), path);
}

void addFileChange(ChangeSet& set, const FileChangeReport& report) noexcept {
  // Checked before the path is looked at, so a report past the limit sets overflowed and not lost.
  if (set.entries.size() >= kMaxChangesPerCall) {
    set.overflowed = true;
    return;
  }
  addLocatedChange(set, report);
}

void fileChangeSink(void* context, const FileChangeReport& report) noexcept {
  addFileChange(*static_cast<ChangeSet*>(context), report);
}

FileChangeSink changeSetSink(ChangeSet& set) noexcept {
  // The sink holds the set's address, so the set must stay in place and outlive it.
  return FileChangeSink{&set, &fileChangeSink};
}

void recordCallFileOutcome(ChangeSet& set, std::string_view name, bool enabled,
                           std::string_view input, TargetState target, bool partial,
                           FileChangeStatus status) noexcept {
  if (!set.entries.empty() || !enabled || !isFileMutationTool(name)) return;
  try {
    const std::optional<std::string> path = targetPathArgument(name, input);
    if (!path) return;
    auto locator = makeChangeLocator(set.paths, *path);
    if (!locator) {
      set.lost = true;
      return;
    }
    // Unlike in addLocatedChange, a path without a locator is passed over and lost stays clear: no
    // tool reported a change here.
    if (!*locator) return;
    FileChangeReport report;
    report.path = *path;
    report.kind = target.state == TargetKind::Missing ? FileChangeKind::Created
                                                      : FileChangeKind::Modified;
    // Rejected wins over partial because a refused call never ran; a failed one that got partway
    // becomes Partial.
    report.status =
        partial && status != FileChangeStatus::Rejected ? FileChangeStatus::Partial : status;
    // No diff is attached, so this makes a partial outcome incomplete, while a plain Failed or
    // Rejected one counts as complete.
    report.hasDiff = !partial;
    appendChange(set, report, std::move(**locator));
  } catch (const std::bad_alloc&) {
    set.lost = true;
  }
}

std::optional<ChangeLocator> toolTargetPath(const PathResolveOptions& paths, std::string_view name,
                                            std::string_view input) {
  try {
    const std::optional<std::string> path = targetPathArgument(name, input);
    if (!path) return std::nullopt;
    auto locator = makeChangeLocator(paths, *path);
    if (!locator || !*locator) return std::nullopt;
    return std::move(**locator);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<FileChange> takeChangeList(ChangeSet& set) noexcept {
  std::vector<FileChange> taken = std::move(set.entries);
  set.entries.clear();
  return taken;
}

}  // namespace engine::tools
