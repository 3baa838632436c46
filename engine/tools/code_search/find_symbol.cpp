/*
 * Finds where a symbol is defined by combining a text search with language servers. Ripgrep first
 * narrows the path to files that hold the name as a word; each candidate is then outlined by its
 * server, and the symbols with exactly that name are kept. Definitions and the most telling reason
 * for skipped files travel together in one SymbolSearchResult, which is written as a JSON array,
 * followed by a note if a reason was kept. The tool body validates the input and path before the
 * search, which does not repeat those checks.
 */
#include "engine/tools/code_search/find_symbol.h"

#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/abort_flag.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/program_location.h"
#include "engine/tools/code_search/internal/source_file.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

namespace internal = code_search_internal;
using lsp::LspUnavailability;
using lsp::LspUnavailableKind;

// The note after an empty array: the array alone would read as "not defined".
std::string noDefinitionsNote(const LspUnavailability& reason) {
  return "\n(FindSymbol resolved no definitions because " + lspUnavailableReason(reason) +
         ". This empty result does NOT mean the symbol is undefined — use Grep to search the "
         "text, or install/enable the language server and retry.)";
}

// Used when the array has entries but some candidate was skipped, for example when one language's
// server answered and another's is not installed.
std::string someDefinitionsNote(const LspUnavailability& reason) {
  return "\n(Some candidate files were skipped because " + lspUnavailableReason(reason) +
         ", so this list may be incomplete. A missing definition here does NOT mean it is "
         "undefined — use Grep to search the text.)";
}

// Keeps one reason for the whole search. The first is stored whatever its rank; later ones replace
// it only with a strictly higher rank, so among equals the earliest stays. OutsideGit (2),
// NotInstalled (4), CouldNotStart (3) in that order ends with NotInstalled.
void keepSkipReason(std::optional<LspUnavailability>& kept, LspUnavailability reason) {
  if (!kept || skipReasonPriority(reason.kind) > skipReasonPriority(kept->kind)) {
    kept = std::move(reason);
  }
}

// ripgrep's list of files under the path that hold the name as a whole word, as it printed
// them; empty when the run fails for any reason.
std::vector<std::string> candidateFiles(std::string_view ripgrep, std::string_view name,
                                        std::string_view path, const ToolContext& context) {
  // "-l" prints file names only and "-w" asks for whole words. Joining the name to "--regexp="
  // keeps one that starts with a dash from being read as an option, and "--" does the same for the
  // path. A listed file may merely mention the name; keptDefinition decides later.
  const std::vector<std::string> argv = {std::string(ripgrep), "-l", "-w", "--no-messages",
                                         "--regexp=" + std::string(name), "--", std::string(path)};
  auto files = internal::ripgrepFileList(argv, kSymbolSearchListingBytes, context);
  if (!files) return {};
  return std::move(*files);
}

// The name must match exactly, case included. The filter is compared with the kind's printed name,
// so a filter that equals no such name drops every symbol.
bool keptDefinition(const lsp::SymbolDefinition& symbol, std::string_view name,
                    std::optional<std::string_view> kindFilter) noexcept {
  if (symbol.name != name) return false;
  return !kindFilter || lsp::symbolKindName(symbol.kind) == *kindFilter;
}

// Builds the whole object before a single write. Text goes through the JSON escaper, the line is a
// bare number, and a symbol without a parent gets null and not an empty string.
std::expected<void, Error> writeDefinition(ToolTextWriter& out, const lsp::SymbolDefinition& d) {
  std::string object = "{\"name\":";
  support::appendJsonString(object, d.name);
  object += ",\"kind\":";
  support::appendJsonString(object, lsp::symbolKindName(d.kind));
  object += ",\"file\":";
  support::appendJsonString(object, d.file);
  object += fmt::format(",\"line\":{},\"signature\":", d.startLine);
  support::appendJsonString(object, d.signature);
  object += ",\"parent\":";
  if (d.parent) {
    support::appendJsonString(object, *d.parent);
  } else {
    object += "null";
  }
  object += '}';
  return out.write(object);
}

std::expected<SymbolSearchResult, Error> search(std::string_view name, std::string_view path,
                                                std::optional<std::string_view> kindFilter,
                                                ToolContext& context) {
  auto ripgrep = support::findRipgrep();
  if (!ripgrep) return std::unexpected(ripgrep.error());
  const std::vector<std::string> candidates = candidateFiles(*ripgrep, name, path, context);

  SymbolSearchResult result;
  // One cache lives for the whole loop, so availability lookups for all candidates share it.
  lsp::LspAvailabilityCache cache(context.lspManager != nullptr);
  std::size_t filesRead = 0;
  for (const std::string& candidate : candidates) {
    // The cap counts only candidates that passed the availability check. Files of unsupported
    // types use up none of it, however many ripgrep lists.
    if (filesRead >= kSymbolSearchMaxFilesRead) break;
    lsp::LspAvailability availability = lsp::checkLspAvailability(cache, candidate);
    if (!availability.available()) {
      keepSkipReason(result.skipReason, std::move(*availability.unavailable));
      continue;
    }
    // Checked before each file is read and sent to a server. A cancel discards the definitions
    // found so far.
    if (support::abortRequested(context.abortFlag)) return std::unexpected(Error::Aborted);
    // Counted before the path and read checks, so a file that turns out unreadable still uses one
    // of the allowed reads.
    ++filesRead;
    if (candidate.size() >= internal::kSourcePathLimitBytes) continue;
    const auto onDisk = internal::sourcePathOnDisk(candidate, context.workingDirectory);
    if (!onDisk) continue;
    auto text = internal::readSourceFile(*onDisk);
    if (!text) {
      // Running out of memory is the one read error that ends the search; the others concern this
      // file alone.
      if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      continue;  // unreadable or too large: skipped without a note
    }
    auto symbols = lsp::lspDocumentSymbols(context.lspManager, *onDisk, *text);
    // An error from the request ends the search, while an unavailable server, handled next, only
    // skips this file and leaves its reason.
    if (!symbols) return std::unexpected(symbols.error());
    if (symbols->unavailable) {
      keepSkipReason(result.skipReason, std::move(*symbols->unavailable));
      continue;
    }
    for (lsp::SymbolDefinition& symbol : symbols->symbols) {
      if (!keptDefinition(symbol, name, kindFilter)) continue;
      // Reports the path as ripgrep printed it, not the on-disk form that was sent to the server.
      symbol.file = candidate;
      result.definitions.push_back(std::move(symbol));
    }
  }
  result.definitions.shrink_to_fit();
  return result;
}

// The name is checked before anything else, so a missing or empty one is an error even where no
// language server can run.
std::expected<void, Error> findSymbolBody(ToolContext& context, std::string_view input,
                                          ToolTextWriter& out) {
  const auto name = providers::findJsonField(input, "name");
  if (!name) return std::unexpected(Error::MissingName);
  if (name->empty()) return std::unexpected(Error::EmptyName);

  // Without a manager no candidate could be resolved, so the answer is an empty array with its
  // reason, given as a success. Ripgrep is not run and the path is not looked at.
  if (context.lspManager == nullptr) {
    if (auto w = out.write("[]"); !w) return w;
    return out.write(noDefinitionsNote(LspUnavailability{{}, LspUnavailableKind::NoManager}));
  }

  // An absent path means the working directory. One given as an empty string is not replaced and
  // goes to the normaliser as it is.
  const std::string_view rawPath = providers::findJsonField(input, "path").value_or(".");
  auto path = normalizeToolPath(rawPath, internal::searchPathOptions(context));
  if (!path) return std::unexpected(path.error());
  const auto onDisk = internal::sourcePathOnDisk(*path, context.workingDirectory);
  // Checked here because candidateFiles turns a failed ripgrep run into an empty list, which would
  // make a mistyped path look like a symbol without definitions.
  if (!onDisk || !support::statPath(*onDisk)) {
    lsp::setPathNotFoundDetail(context.errorDetail, *path);
    return std::unexpected(Error::PathNotFound);
  }
  // Has to come before the search, which opens files under this path.
  if (auto refused = refuseProcessSecretTarget(context, *onDisk); !refused) {
    return std::unexpected(refused.error());
  }

  const auto kind = providers::findJsonField(input, "kind");
  auto result = searchSymbolDefinitions(*name, *path, kind, context);
  if (!result) return std::unexpected(result.error());
  return writeSymbolSearchResult(out, *result);
}

}  // namespace

// Ranks reasons by how much they tell the reader; the higher one is kept. Unregistered file types
// rank 0, so a readme that mentions the name cannot hide the news that a needed server is not
// installed.
int skipReasonPriority(LspUnavailableKind kind) noexcept {
  switch (kind) {
    case LspUnavailableKind::NotInstalled: return 4;
    case LspUnavailableKind::CouldNotStart: return 3;
    case LspUnavailableKind::OutsideGit: return 2;
    case LspUnavailableKind::NoManager: return 1;
    case LspUnavailableKind::NoServerRegistered:
    case LspUnavailableKind::NotAbsolute: break;
  }
  return 0;
}

// Expects a name and path that the caller has already checked, as findSymbolBody does.
std::expected<SymbolSearchResult, Error> searchSymbolDefinitions(
    std::string_view name, std::string_view path, std::optional<std::string_view> kindFilter,
    ToolContext& context) {
  return internal::catchOutOfMemory([&] { return search(name, path, kindFilter, context); });
}

// Writes piece by piece, so when a later write fails the earlier pieces have already gone to the
// writer. The objects and notes are built as strings, hence the guard for failed allocations.
std::expected<void, Error> writeSymbolSearchResult(ToolTextWriter& out,
                                                   const SymbolSearchResult& result) {
  try {
    if (auto w = out.write("["); !w) return w;
    for (std::size_t i = 0; i < result.definitions.size(); ++i) {
      if (i > 0) {
        if (auto w = out.write(","); !w) return w;
      }
      if (auto w = writeDefinition(out, result.definitions[i]); !w) return w;
    }
    if (auto w = out.write("]"); !w) return w;
    // With no reason kept, the bare array is the full answer, even when it is empty.
    if (!result.skipReason) return {};
    return out.write(result.definitions.empty() ? noDefinitionsNote(*result.skipReason)
                                                : someDefinitionsNote(*result.skipReason));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> runFindSymbol(ToolContext& context, std::string_view input,
                                         ToolTextWriter& out) {
  return internal::catchOutOfMemory([&] { return findSymbolBody(context, input, out); });
}

// The JSON media kind is handed to the output step together with the body; the body's errors are
// returned through the same step.
std::expected<ToolOutcome, Error> findSymbolTool(ToolContext& context, std::string_view input) {
  return runToolOutputStep(context, CaptureMediaKind::Json, [&](ToolTextWriter& out) {
    return runFindSymbol(context, input, out);
  });
}

}  // namespace engine::tools
