// The Edit tool: replaces one unique occurrence of `old_string` in an existing file by
// `new_string`, or every occurrence with `replace_all`.
//
// It forgives two kinds of copying mistakes: line-number prefixes taken over from Read's output
// ("     7\t" before each line) and straight quotes where the file has typographic ones (a match
// of that kind replaces the first occurrence once). When nothing matches, the error detail
// says what is likely wrong (indentation, the lines after the first, or stale content).
//
// The file must have been read and be unchanged since (the read state, when the context has
// one). The new content replaces the file through the user-file replacement helper, so an
// interrupted write leaves the old file whole and a symbolic link stays a link. After the
// write the tool records the new state as read, fills the call's file mutation record, stores
// the before/after pair, reports the change, and answers
//   {"file_path":...,"success":true,"structuredPatch":[...],"gitDiff":"...","final_newlines":n}
// with "lspDiagnostics" last when the file's language server reports errors the edit introduced
// (engine/lsp/edit_diagnostics.h; the call then blocks while the server starts and answers),
// or, when the line diff cannot be computed,
//   {"file_path":...,"old_string":<whole old file>,"new_string":<whole new file>,"success":true}.
//
// Runs on the calling thread. The freshness check and the write are not atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

// Files over this size are refused with FileTooLarge.
inline constexpr std::uint64_t kEditMaxFileBytes = 1073741824;

// The Edit handler (calling form 0). Errors: MissingFilePath, MissingOldString,
// MissingNewString, EmptyFilePath, EmptyOldString, InvalidEscape, the path normalisation's
// errors, FileNotFound, NotRead, StaleFile, NoOpEdit (detail), ProjectExactEditNativeUnavailable,
// FileTooLarge, ReadError, StringNotFound (detail), MultipleMatches, WriteError, OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> editToolHandler(ToolContext& context,
                                                                std::string_view input);

// Removes Read's line prefix from every line that carries one: up to 5 spaces, one or more
// ASCII digits and a tab. Other lines (and the line feeds) stay as they are.
[[nodiscard]] std::string stripReadLinePrefixes(std::string_view text);

// A region of the searched text.
struct TextMatch {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The first place where the pattern matches the file when the typographic double quotes
// (U+201C, U+201D) count as '"' and the typographic single quotes (U+2018, U+2019) as '\'',
// on either side. The region's length is the file's (it can differ from the pattern's).
[[nodiscard]] std::optional<TextMatch> findQuoteInsensitive(std::string_view file,
                                                            std::string_view pattern) noexcept;

// The detail of a StringNotFound: a whitespace-insensitive match exists; or the pattern's first
// non-blank line occurs; or neither.
[[nodiscard]] std::string_view editNotFoundHint(std::string_view file,
                                                std::string_view pattern) noexcept;

// The number of "\n" bytes at the very end of the text.
[[nodiscard]] std::size_t countFinalNewlines(std::string_view text) noexcept;

}  // namespace engine::tools
