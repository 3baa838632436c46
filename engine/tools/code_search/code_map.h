// CodeMap: a structural outline of source files, as their language servers see them.
//
// The path is one file or a glob (a path holding "*", "?", "[" or "{"). A glob is listed by
// ripgrep ("--files", "--glob=<path>") in the Session's working directory; at most 200 files are
// mapped, then a footer says how many were left out. Each file gets one block that begins with
// its path as mapped (the normalised argument, or the path as ripgrep printed it):
//
//   src/a.c
//     class point               (1-1)  struct
//       field x                 (1-1)  int
//     function add              (3-5)  int (int, int)
//
// or, when there is no outline, one line that says why: "(no outline: <reason>)", "(cannot
// read: <error name>)", "(file too large to parse; limit 2097152 bytes)", "(parse failed: <error
// name>)", "(no symbols)". Per-file problems never fail the tool.
//
// writeOutlineTree is also the outline of Read. Runs on the calling tool thread; the cancel flag
// is read before each file of a glob.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/lsp/document_symbols.h"
#include "engine/lsp/language_servers.h"
#include "engine/support/errors.h"
#include "engine/tools/code_search/tool_output.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::size_t kCodeMapMaxFiles = 200;
inline constexpr std::size_t kCodeMapListingBytes = 262144;

// The handler of the CodeMap row (calling form 1): runCodeMap through the output step, the
// answer's media kind plain text.
[[nodiscard]] std::expected<ToolOutcome, Error> codeMapTool(ToolContext& context,
                                                            std::string_view input);

// The model-facing description of CodeMap: a paragraph, the "Usage:" list and the supported
// languages line.
[[nodiscard]] std::expected<std::string, Error> describeCodeMapTool(const ToolSetOptions& options);

// The body: MissingPath, EmptyPath, the path normaliser's errors, RipgrepNotFound and any error
// of the ripgrep run (a glob), Aborted (cancel between files), and the writer's errors.
[[nodiscard]] std::expected<void, Error> runCodeMap(ToolContext& context, std::string_view input,
                                                    ToolTextWriter& out);

// One file's block. Only the writer's errors fail it.
[[nodiscard]] std::expected<void, Error> writeFileOutline(ToolContext& context, ToolTextWriter& out,
                                                          std::string_view path,
                                                          lsp::LspAvailabilityCache& cache);

// path + "\n  (no outline: " + reason + ")\n".
[[nodiscard]] std::expected<void, Error> writeNoOutlineNote(ToolTextWriter& out,
                                                            std::string_view path,
                                                            const lsp::LspUnavailability& reason);

// Appends the symbol lines of one file, in two passes over the server's order: each top-level
// symbol at depth 1 followed by every symbol whose parent is its name at depth 2; then, at depth
// 1, each symbol whose parent names no top-level symbol (its enclosing symbol was nested itself,
// or not reported).
void writeOutlineTree(std::string& out, std::span<const lsp::SymbolDefinition> symbols);

// Appends one symbol line: two spaces per depth, the kind, a space and the name, padded with
// spaces to column 28 (one space when already past it), "(start-end)  " and the signature.
void writeOutlineLine(std::string& out, const lsp::SymbolDefinition& symbol, int depth);

// True when the path holds "*", "?", "[" or "{".
[[nodiscard]] bool isCodeMapGlob(std::string_view path) noexcept;

}  // namespace engine::tools
