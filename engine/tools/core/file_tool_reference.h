// The file reference of a file-tool call: which file a Read, Write, Edit or NotebookEdit read or
// changed, and how. The executor keeps it on the call's result; the tool-result run event
// carries it as "file_refs", from which the host shows each file a run touched.
//
//   auto refs = buildFileToolReference(context, "Write", input, kFileChangeCreated);
//   // one reference {locator "docs/a.md", title "a.md", kind "created"}, or none
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/change_set.h"

namespace engine::tools {

// The call's file-change kind as the executor recorded it; any other value is neither.
inline constexpr std::uint8_t kFileChangeCreated = 1;
inline constexpr std::uint8_t kFileChangeModified = 2;

// The longest title a reference keeps: a longer last component gives no reference at all.
inline constexpr std::size_t kMaxFileReferenceTitleBytes = 256;

// The file-change kind of a call from its recorded changes: the first entry's Created (1) or
// Modified (2), else 0.
[[nodiscard]] std::uint8_t fileChangeKindOf(const std::vector<FileChange>& changes) noexcept;

// Zero or one reference for the call: none when a Write, Edit or NotebookEdit changed nothing
// (changeKind neither 1 nor 2), when the call has no locatable target, or when the title would
// exceed 256 bytes. Errors: OutOfMemory.
[[nodiscard]] std::expected<std::vector<ToolFileReference>, Error> buildFileToolReference(
    const ToolContext& context, std::string_view toolName, std::string_view input,
    std::uint8_t changeKind);

}  // namespace engine::tools
