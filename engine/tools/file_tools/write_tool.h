// The Write tool: creates a file or replaces its whole content with the text the model gives,
// and reports the change as a structured patch and a unified diff.
//
// - An existing file may be overwritten only after a fresh read of it (the ReadStateMap's
//   freshness check): an unread file is NotRead, a changed one StaleFile.
// - Missing parent folders are created. A new file is created directly with mode 0666 (less
//   the umask), exclusively when the executor admitted the call as a new-file write. An
//   existing file is replaced through replaceUserFile: a temp sibling written, synced and
//   renamed over it, so an interrupted write leaves the old file whole; a symbolic link stays a
//   link and its target gets the bytes.
// - After the write: the call's mutation record, the read state (the written file counts as
//   read), the recent-mutation cache, the file-written hook (the markdown import), the change
//   notice to the call's change set and the context's file-change observer.
// - The answer ends with "lspDiagnostics" when the file's language server reports errors the
//   write introduced (engine/lsp/edit_diagnostics.h; the call then blocks while the server starts
//   and answers).
// - A relative path is resolved against the Session's working directory.
//
// The freshness check and the write are not atomic: a change between them is not seen.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/replace_file.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;
struct FileChangeReport;

// What a file tool says about one change it made; turned into the FileChangeReport that the
// call's change set and the context's observer receive. Texts are borrowed for the call.
struct FileChangeNotice {
  std::string_view path;
  // A move's source; empty otherwise.
  std::string_view previousPath;
  std::uint64_t beforeSize = 0;
  std::uint64_t afterSize = 0;
  // The unified diff; empty when none was computed.
  std::string_view diffText;
  // 0 added, 1 modified, 2 deleted, 3 moved.
  std::uint8_t changeKind = 0;
  // 0 applied, 1 applied with unchanged content, 2 delete failed, 3 not applied, 4 write failed.
  std::uint8_t outcome = 0;
  // The notice carries everything its kind needs (for Write: a diff was computed and the
  // before content was known or missing).
  bool complete = false;
};

// The report of a notice: kind 0-3 to Created, Modified, Deleted, Moved; outcome 0 Applied,
// 1 NoChange, 2 and 4 Failed, 3 Rejected; complete to hasDiff; the previous path to fromPath;
// a non-empty diff text to unifiedDiff. Borrows the notice's texts.
[[nodiscard]] FileChangeReport fileChangeReportOf(const FileChangeNotice& notice) noexcept;

// Hands the notice's report to the context's file-change sink and its file-change observer
// (each when installed).
void notifyFileChange(const ToolContext& context, const FileChangeNotice& notice);

// What the knowledge-graph client does with a file that Write or Edit wrote (the markdown
// import), installed once before the first run by that client's library: the file tools cannot
// reach the client themselves. It receives the call's context, the path written and the file's
// whole new content, reports nothing and must not throw. Installing null removes it.
using FileWrittenHook = void (*)(const ToolContext& context, std::string_view path,
                                 std::string_view content);
void installFileWrittenHook(FileWrittenHook hook) noexcept;

// Calls the installed hook, if any; Write and Edit call it after the file was written and its
// change recorded, and ignore what happens there.
void runFileWrittenHook(const ToolContext& context, std::string_view path,
                        std::string_view content) noexcept;

// The Write handler (calling form 0): the JSON result, or MissingPath, MissingContent,
// InvalidEscape, EmptyPath, the normalisation's errors, NotRead, StaleFile, PathTooLong,
// WriteError (with a detail for a missing or unwritable folder), OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> writeToolHandler(ToolContext& context,
                                                                 std::string_view input);

// The handler with the replace helper's options (its fault seam) chosen by a test. The create
// mode and exclusivity are Write's own and override what the options say.
[[nodiscard]] std::expected<std::string, Error> writeToolForTesting(
    ToolContext& context, std::string_view input, const support::ReplaceOptions& replace);

// The model-facing description of Write.
[[nodiscard]] std::expected<std::string, Error> describeWriteTool(const ToolSetOptions& options);

}  // namespace engine::tools
