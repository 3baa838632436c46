/*
 * Turns a path or a glob into an indented outline of the symbols a language server reports for
 * each file. codeMapBody checks the input and sends a single path straight to writeFileOutline; a
 * glob is first expanded by ripgrep and then goes through the same function file by file. Trouble
 * with one file is written into the output as a note, so the remaining files are still mapped.
 * Errors are returned for bad input, a failed listing, a cancel, a failed write or a lack of
 * memory.
 */
#include "engine/tools/code_search/code_map.h"

#include <new>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/abort_flag.h"
#include "engine/support/program_location.h"
#include "engine/tools/code_search/internal/source_file.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

namespace internal = code_search_internal;

// Counted in bytes from the start of the line, indentation included.
constexpr std::size_t kOutlineColumn = 28;

// Writes the path and, below it, one note in parentheses, joined first so that they go out in a
// single write.
std::expected<void, Error> writeBlock(ToolTextWriter& out, std::string_view path,
                                      std::string_view line) {
  std::string block(path);
  block += "\n  (";
  block += line;
  block += ")\n";
  return out.write(block);
}

// The error becomes text here, and the result is that of the write alone, so a glob carries on
// after an unreadable file.
std::expected<void, Error> writeCannotRead(ToolTextWriter& out, std::string_view path, Error error) {
  return writeBlock(out, path, fmt::format("cannot read: {}", errorName(error)));
}

// ripgrep's list of the files under the working directory that match the glob.
std::expected<std::vector<std::string>, Error> globFiles(std::string_view glob,
                                                         const ToolContext& context) {
  auto ripgrep = support::findRipgrep();
  if (!ripgrep) return std::unexpected(ripgrep.error());
  // Joined with \"=\", the glob stays part of its option even when it begins with a dash.
  const std::vector<std::string> argv = {std::string(*ripgrep), "--files", "--no-messages",
                                         "--glob=" + std::string(glob)};
  return internal::ripgrepFileList(argv, kCodeMapListingBytes, context);
}

std::expected<void, Error> mapGlob(ToolContext& context, ToolTextWriter& out, std::string_view glob,
                                   lsp::LspAvailabilityCache& cache) {
  auto files = globFiles(glob, context);
  if (!files) return std::unexpected(files.error());
  // A glob without matches is a normal answer, not an error.
  if (files->empty()) return out.write("(no files matched)\n");
  const std::size_t shown = std::min(files->size(), kCodeMapMaxFiles);
  for (std::size_t i = 0; i < shown; ++i) {
    // Checked before each file, so a cancel takes effect between two outlines.
    if (support::abortRequested(context.abortFlag)) return std::unexpected(Error::Aborted);
    if (auto w = writeFileOutline(context, out, (*files)[i], cache); !w) return w;
  }
  // With three files past the cap, the closing line says that 3 more are not shown.
  if (files->size() <= kCodeMapMaxFiles) return {};
  return out.write(fmt::format("\n… {} more files not shown (cap {}). Narrow the glob.\n",
                               files->size() - kCodeMapMaxFiles, kCodeMapMaxFiles));
}

std::expected<void, Error> codeMapBody(ToolContext& context, std::string_view input,
                                       ToolTextWriter& out) {
  const auto rawPath = providers::findJsonField(input, "path");
  // A missing path and an empty one are separate errors.
  if (!rawPath) return std::unexpected(Error::MissingPath);
  if (rawPath->empty()) return std::unexpected(Error::EmptyPath);
  auto path = normalizeToolPath(*rawPath, internal::searchPathOptions(context));
  if (!path) return std::unexpected(path.error());
  // One cache serves the whole call, so all files of a glob share what was learned about the
  // language servers.
  lsp::LspAvailabilityCache cache(context.lspManager != nullptr);
  if (!isCodeMapGlob(*path)) return writeFileOutline(context, out, *path, cache);
  return mapGlob(context, out, *path, cache);
}

}  // namespace

bool isCodeMapGlob(std::string_view path) noexcept {
  return path.find_first_of("*?[{") != std::string_view::npos;
}

void writeOutlineLine(std::string& out, const lsp::SymbolDefinition& symbol, int depth) {
  // The string may already hold earlier lines, so the width is measured from here and not from its
  // beginning.
  const std::size_t start = out.size();
  out.append(static_cast<std::size_t>(2 * depth), ' ');
  out += lsp::symbolKindName(symbol.kind);
  out += ' ';
  out += symbol.name;
  const std::size_t column = out.size() - start;
  // \"  class point\" is 13 bytes long and gets 15 spaces, so the range starts at column 28. A
  // line already that long or longer gets one space, which keeps the name apart from the range.
  out.append(column < kOutlineColumn ? kOutlineColumn - column : 1, ' ');
  fmt::format_to(std::back_inserter(out), "({}-{})  ", symbol.startLine, symbol.endLine);
  out += symbol.signature;
  out += '\n';
}

// Builds two levels by comparing parent names. The first pass writes each symbol without a parent
// and its children below it; the second writes those the first could not place, so every symbol
// appears.
void writeOutlineTree(std::string& out, std::span<const lsp::SymbolDefinition> symbols) {
  for (const lsp::SymbolDefinition& top : symbols) {
    if (top.parent) continue;
    writeOutlineLine(out, top, 1);
    for (const lsp::SymbolDefinition& child : symbols) {
      if (child.parent && *child.parent == top.name) writeOutlineLine(out, child, 2);
    }
  }
  // A symbol lands here when its parent is not at the top level. With A holding B and B holding m,
  // A and B come out nested in the first pass, and m follows here at the outer level.
  for (const lsp::SymbolDefinition& orphan : symbols) {
    if (!orphan.parent) continue;
    bool parentShown = false;
    for (const lsp::SymbolDefinition& top : symbols) {
      if (!top.parent && top.name == *orphan.parent) {
        parentShown = true;
        break;
      }
    }
    if (!parentShown) writeOutlineLine(out, orphan, 1);
  }
}

std::expected<void, Error> writeNoOutlineNote(ToolTextWriter& out, std::string_view path,
                                              const lsp::LspUnavailability& reason) {
  // Joining the reason allocates, and running out of memory there is returned as an error instead
  // of thrown.
  try {
    return writeBlock(out, path, "no outline: " + lsp::lspUnavailableReason(reason));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> writeFileOutline(ToolContext& context, ToolTextWriter& out,
                                            std::string_view path, lsp::LspAvailabilityCache& cache) {
  try {
    // This test stands before the availability check and the read, so a refused file is answered
    // with its error before its content is touched. A path that does not resolve skips it and is
    // dealt with below.
    if (const auto target = internal::sourcePathOnDisk(path, context.workingDirectory)) {
      if (auto refused = refuseProcessSecretTarget(context, *target); !refused) {
        return writeCannotRead(out, path, refused.error());
      }
    }
    // Availability is judged from the path alone, before the file has to exist. A missing file
    // without a usable server therefore gets the \"no outline\" note and not FileNotFound.
    const lsp::LspAvailability availability = lsp::checkLspAvailability(cache, path);
    if (!availability.available()) return writeNoOutlineNote(out, path, *availability.unavailable);
    const auto onDisk = internal::sourcePathOnDisk(path, context.workingDirectory);
    // An overlong path is answered like a missing file.
    if (!onDisk || path.size() >= internal::kSourcePathLimitBytes) {
      return writeCannotRead(out, path, Error::FileNotFound);
    }
    auto text = internal::readSourceFile(*onDisk);
    if (!text) {
      // The size limit has its own wording, so the reader learns the number of bytes allowed.
      if (text.error() == Error::FileTooLarge) {
        return writeBlock(out, path,
                          fmt::format("file too large to parse; limit {} bytes",
                                      internal::kSourceFileLimitBytes));
      }
      return writeCannotRead(out, path, text.error());
    }
    auto symbols = lsp::lspDocumentSymbols(context.lspManager, *onDisk, *text);
    if (!symbols) return writeBlock(out, path, fmt::format("parse failed: {}", errorName(symbols.error())));
    // The server can also turn out to be unavailable during the request; that gives the same note
    // as the check above, while a real error is reported as a failed parse.
    if (symbols->unavailable) return writeNoOutlineNote(out, path, *symbols->unavailable);
    // The outline is collected in full and written at the end, so an error while it is built
    // leaves no half-written block.
    std::string block(path);
    block += '\n';
    if (symbols->symbols.empty()) {
      block += "  (no symbols)\n";
    } else {
      writeOutlineTree(block, symbols->symbols);
    }
    return out.write(block);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // A string asked to grow past its largest size throws length_error, which counts as a lack of
    // memory too.
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> runCodeMap(ToolContext& context, std::string_view input,
                                      ToolTextWriter& out) {
  // Also covers the work outside writeFileOutline, such as the path and the file list, which has
  // no handler of its own.
  return internal::catchOutOfMemory([&] { return codeMapBody(context, input, out); });
}

// Supplies the writer and turns what was written into the tool's outcome. runCodeMap stays
// separate so that it can run with another writer, as the clangd test does in memory.
std::expected<ToolOutcome, Error> codeMapTool(ToolContext& context, std::string_view input) {
  return runToolOutputStep(context, CaptureMediaKind::Text, [&](ToolTextWriter& out) {
    return runCodeMap(context, input, out);
  });
}

// The text is the same whatever the options are; a failed allocation while it is put together
// comes back as OutOfMemory.
std::expected<std::string, Error> describeCodeMapTool(const ToolSetOptions& /*options*/) {
  try {
    std::string text(
        "Produce a structural outline of SOURCE CODE — every function, type, class, constant, and "
        "method with its line number and signature — without reading the file bodies.");
    text +=
        "\n\nUsage:\n"
        "- Operates on SOURCE CODE only and needs an installed language server (kls, pyright, "
        "typescript-language-server, gopls, rust-analyzer, clangd, …). For plain text, "
        "configuration, JSON, Markdown or other non-code files, or when no language server is "
        "available, fall back to Read or Grep; the output names the reason when it cannot "
        "produce an outline.\n"
        "- ALWAYS prefer CodeMap over reading a whole file when your goal is to LOCATE "
        "definitions: it returns just the skeleton, at a fraction of the tokens of a full Read.\n"
        "- Pass a single file path to map one file, or a glob (e.g. `src/**/*`) to map many files "
        "at once; the language of each file is inferred from its extension.\n"
        "- Typical workflow: CodeMap to find where something is defined, then Read with offset "
        "and limit for that range, then Edit. Keep a full-file Read for when you need the whole "
        "content.\n"
        "- Use Grep to find all uses or occurrences of a string or regular expression; use "
        "CodeMap for definitions and the overall structure.\n"
        "- To jump straight to one symbol's definition by name when you don't know its file, use "
        "the FindSymbol tool instead.";
    text += "\n";
    text +=
        "- Supported languages: kiln, typescript, tsx, python, c, bash. For other languages, fall "
        "back to Grep or Read.";
    return text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
