// The patch envelope the ApplyPatch tool takes, turned into a list of file operations.
//
//   *** Begin Patch
//   *** Add File: docs/new.txt
//   +first line
//   *** Update File: src/a.c
//   *** Move to: src/b.c
//   @@ int main(void)
//    unchanged
//   -removed
//   +added
//   *** Delete File: old.txt
//   *** End Patch
//
// The grammar is line based and strict about what may stand where, but lenient about the
// whitespace around the envelope and its markers (lines end in LF, CR LF or several CRs;
// marker lines are compared trimmed of spaces and tabs) and about a missing end marker. Text
// after "*** End Patch" is never read.
//
// The ApplyPatch tool parses its "patch" argument with it; the permission layer and the batch
// file-change reporting use the same parse to learn which files a call would touch.
//
// Paths, move targets, hunk headers and hunk lines are views into the envelope text: the caller
// keeps the text alive while it uses the result. Only an added file's content is owned. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools {

enum class PatchOperationKind : std::uint8_t { AddFile = 0, DeleteFile = 1, UpdateFile = 2 };

struct PatchHunk {
  // The text after "@@ ", trimmed of spaces and tabs; empty for a bare "@@" or a hunk that
  // opened without a header. A non-empty header is a line the hunk's lines follow.
  std::string_view header;
  // Context and removed lines, without their first character.
  std::vector<std::string_view> oldLines;
  // Context and added lines, without their first character.
  std::vector<std::string_view> newLines;
  // "*** End of File" followed the hunk: its lines must end the file.
  bool endOfFile = false;
};

struct PatchOperation {
  // Trimmed of spaces and tabs.
  std::string_view path;
  // AddFile: the new file's content, each "+" line without its "+" and followed by a line feed.
  std::string content;
  // UpdateFile: the "*** Move to: " target, trimmed of spaces and tabs.
  std::optional<std::string_view> moveTarget;
  // UpdateFile: at least one, none with both line lists empty.
  std::vector<PatchHunk> hunks;
  PatchOperationKind kind = PatchOperationKind::AddFile;
};

// The operations of the envelope in envelope order. An absent text gives EmptyPatch; an empty
// or blank one MissingBeginMarker. Errors: MissingBeginMarker (the first line is not
// "*** Begin Patch"), InvalidHunkHeader (any other line before the first file header),
// UnexpectedLineInUpdateHunk (a line that may not stand where it stands), EmptyUpdateHunk (an
// update without hunks, or a hunk without lines), EmptyPatch (the text ends right after the
// begin marker), OutOfMemory. "*** Begin Patch" directly followed by "*** End Patch" gives an
// empty list, which the ApplyPatch tool refuses itself.
[[nodiscard]] std::expected<std::vector<PatchOperation>, Error> parsePatchEnvelope(
    std::optional<std::string_view> text);

}  // namespace engine::tools
