// NotebookEdit: changes one cell of a Jupyter notebook (".ipynb") addressed by its "id":
// replaces its source, inserts a new cell after it (or first), or deletes it.
//
// The handler reads the whole notebook (at most 50 MiB), parses it, edits the "cells" array in
// memory and writes the whole notebook back as JSON indented by two spaces per level, without a
// final line feed (support/json_indented.h). Untouched parts keep their member order. The file
// is replaced through support/replace_file.h, so an interrupted write leaves the old notebook
// whole. After the write it records the cell's old and new source in the mutation cache and
// reports the change, with the unified diff of the cell's source, to the context's
// fileChangeSink.
//
// Answer on success, one line of JSON:
//   {"success":true,"path":"/w/a.ipynb","mode":"insert","cells_after":3,"lang":"python",
//    "gitDiff":"--- a/..."}
// "lang" is left out when the affected cell is markdown; "gitDiff" is present (possibly empty)
// whenever the diff could be made.
//
// Failures are engine errors (MissingNotebookPath, EmptyNotebookPath, the path errors,
// NotANotebook, InvalidEscape, InvalidCellType, InvalidEditMode, MissingCellId, FileNotFound,
// FileTooLarge, ReadError, InvalidJson, InvalidNotebook, MissingCellsField, InvalidCellsField,
// CellNotFound, WriteError, OutOfMemory) that the executor turns into the error envelope;
// nothing is written before the write step. Two calls on one notebook are not serialised.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/replace_file.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

// The longest notebook read.
inline constexpr std::size_t kMaxNotebookBytes = 52428800;

// The handler of the "NotebookEdit" row (calling form 0).
[[nodiscard]] std::expected<std::string, Error> notebookEditTool(ToolContext& context,
                                                                 std::string_view input);

// The same, with the replace options the write uses (its fault seam).
[[nodiscard]] std::expected<std::string, Error> notebookEditToolForTesting(
    ToolContext& context, std::string_view input, const support::ReplaceOptions& replace);

}  // namespace engine::tools
