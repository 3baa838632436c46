// FindSymbol: where a named symbol is defined, from the language servers' own view of the code.
//
// ripgrep lists the files under the path that hold the name as a whole word; each candidate's
// document symbols (lspDocumentSymbols) are searched for definitions of exactly that name,
// optionally of one kind. The answer is a JSON array, without spaces, of objects {"name",
// "kind", "file" (the path as ripgrep printed it), "line", "signature", "parent" (null at the top
// level)}. When candidates had to be skipped because no language server could serve them, a note
// follows the array that says why (the most telling reason: not installed, could not start,
// outside git, no manager, no server registered), so an empty array is never misleading.
//
// Paths: ripgrep runs in the Session's working directory with the path as the model gave it
// (normalised, relative stays relative); files are checked and read against that directory, never
// the process's. Model texts reach ripgrep bound to their options ("--regexp=<name>", and "--"
// before the path), so neither is ever read as an option.
//
// Limits: 256 KiB of ripgrep listing, 300 files read, 2 MiB per file, 10 s per server request.
// Runs on the calling tool thread; the cancel flag is read before each file.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/lsp/document_symbols.h"
#include "engine/lsp/language_servers.h"
#include "engine/support/errors.h"
#include "engine/tools/code_search/tool_output.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::size_t kSymbolSearchListingBytes = 262144;
inline constexpr std::size_t kSymbolSearchMaxFilesRead = 300;

struct SymbolSearchResult {
  // In ripgrep's file order, each file's in its server's order; "file" as ripgrep printed it.
  std::vector<lsp::SymbolDefinition> definitions;
  // Present when at least one candidate was skipped because no server could serve it.
  std::optional<lsp::LspUnavailability> skipReason;
};

// The handler of the FindSymbol row (calling form 1): runFindSymbol through the output step,
// the answer's media kind JSON.
[[nodiscard]] std::expected<ToolOutcome, Error> findSymbolTool(ToolContext& context,
                                                               std::string_view input);

// The body: MissingName, EmptyName, the path normaliser's errors, PathNotFound (detail in the
// error slot), RipgrepNotFound, Aborted, OutOfMemory, and the writer's errors. Without a manager
// it answers "[]" and the no-manager note and checks nothing else.
[[nodiscard]] std::expected<void, Error> runFindSymbol(ToolContext& context, std::string_view input,
                                                       ToolTextWriter& out);

// The search itself, for a path already normalised and known to exist; kindFilter compares with
// the kind names ("field" and the other kinds outside the schema work too). A failed ripgrep run
// gives no definitions and no reason. RipgrepNotFound, Aborted (cancel between files),
// OutOfMemory.
[[nodiscard]] std::expected<SymbolSearchResult, Error> searchSymbolDefinitions(
    std::string_view name, std::string_view path, std::optional<std::string_view> kindFilter,
    ToolContext& context);

// How telling a skip reason is: not installed 4, could not start 3, outside git 2, no manager 1,
// no server registered and no absolute path 0. A later reason replaces the kept one only when it
// ranks strictly higher.
[[nodiscard]] int skipReasonPriority(lsp::LspUnavailableKind kind) noexcept;

// Writes the array and, with a skip reason, the note that fits (no definitions, or some).
[[nodiscard]] std::expected<void, Error> writeSymbolSearchResult(ToolTextWriter& out,
                                                                 const SymbolSearchResult& result);

}  // namespace engine::tools
