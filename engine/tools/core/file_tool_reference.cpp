/*
 * Turns a tool call into at most one file reference: the target path is resolved from the input,
 * given a short title, and labelled by tool and change kind. An empty list means there is nothing
 * to show and is not an error.
 */
#include "engine/tools/core/file_tool_reference.h"

#include <new>

#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

// Both slashes count on every platform.
bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// The last component of the path after its root; empty when there is none.
std::string_view lastComponent(std::string_view path) noexcept {
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // With trailing separators gone, "a/b/" gives "b" and "/" gives an empty view.
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

}  // namespace

// Only the first change decides; later ones are ignored.
std::uint8_t fileChangeKindOf(const std::vector<FileChange>& changes) noexcept {
  if (changes.empty()) return 0;
  switch (changes.front().kind) {
    case FileChangeKind::Created: return kFileChangeCreated;
    case FileChangeKind::Modified: return kFileChangeModified;
    default: return 0;
  }
}

std::expected<std::vector<ToolFileReference>, Error> buildFileToolReference(
    const ToolContext& context, std::string_view toolName, std::string_view input,
    std::uint8_t changeKind) {
  try {
    std::vector<ToolFileReference> refs;
    const bool changes = toolName == "Write" || toolName == "Edit" || toolName == "NotebookEdit";
    // A writing tool without a recorded creation or modification gets no reference.
    if (changes && changeKind != kFileChangeCreated && changeKind != kFileChangeModified) {
      return refs;
    }
    std::optional<ChangeLocator> target = toolTargetPath(pathResolveOptions(context), toolName, input);
    if (!target) return refs;
    ToolFileReference ref;
    if (target->tag != LocatorTag::Uri) {
      const std::string_view title = lastComponent(target->text);
      // An overlong title drops the whole reference instead of being cut.
      if (title.size() > kMaxFileReferenceTitleBytes) return refs;
      if (!title.empty()) ref.title = std::string(title);
    }
    // The title is copied before this move, because its view points into the text moved here.
    ref.locator = ToolFileLocator{static_cast<std::uint8_t>(target->tag), std::move(target->text)};
    // The tool name is tested first, so a created notebook is still "notebook".
    ref.kind = toolName == "Read"                  ? "read"
               : toolName == "NotebookEdit"        ? "notebook"
               : changeKind == kFileChangeCreated  ? "created"
               : changeKind == kFileChangeModified ? "modified"
                                                   : "file";
    refs.push_back(std::move(ref));
    return refs;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
