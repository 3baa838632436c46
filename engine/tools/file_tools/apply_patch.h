// The ApplyPatch tool: one patch envelope (patch_envelope.h) that adds, deletes, updates and
// moves any number of files in one call.
//
// Transactional as far as planning goes: every file is read and every hunk located (with a
// tolerant line search: exact, then without trailing blanks, then trimmed, then with typographic
// dashes, quotes and spaces folded) before anything is written, and the protected-path and
// deny-rule checks run before the first write; a patch that does not fit changes no file. The
// commit then writes the planned changes in envelope order; a failure there stops it, keeps what
// was already written and reports the rest as not applied.
//
// Paths resolve with the path-policy flag clear, so "../x" is PathTraversal, and a relative
// path lands in the Session's working directory. Existing files are replaced through the
// user-file replacement helper (an interrupted write leaves the old file whole; links stay
// links); new files are created with mode 0644 less the umask, their folders made as needed.
// Every written file is recorded as read. Each planned change is reported to the call's change
// set and the file-change observer.
//
// Answer: {"success":true,"added":a,"modified":m,"deleted":d,"gitDiff":"<the diffs of adds,
// updates and moves in envelope order>"}.
//
// Runs on the calling thread; the plan and the commit are not atomic against other writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/replace_file.h"
#include "engine/tools/core/patch_envelope.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::tools {

struct ToolContext;

// Files to update or delete over this size count as not found.
inline constexpr std::uint64_t kApplyPatchMaxFileBytes = 1073741824;

// The ApplyPatch handler (calling form 0). Errors: MissingPatch, InvalidEscape, the envelope's
// errors (detail "apply_patch parse error: <name>"), EmptyPatch, the path normalisation's
// errors, AddFileExists, FileNotFound, ContextNotFound, OldLinesNotFound, PermissionDenied (each
// with its detail), WriteError, OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> applyPatchToolHandler(ToolContext& context,
                                                                      std::string_view input);

// The handler with the replace helper's options (its fault seam) chosen by a test; the create
// mode stays ApplyPatch's own.
[[nodiscard]] std::expected<std::string, Error> applyPatchForTesting(
    ToolContext& context, std::string_view input, const support::ReplaceOptions& replace);

// The new content of a file after the update hunks: each hunk's header line and then its old
// lines are searched from the line after the previous hunk's match (an end-of-file hunk only at
// the end); a hunk without old lines appends its new lines. The result always ends in a line
// feed. ContextNotFound or OldLinesNotFound, with the detail naming `displayPath`.
[[nodiscard]] std::expected<std::string, Error> applyUpdateHunks(std::string_view content,
                                                                 std::span<const PatchHunk> hunks,
                                                                 std::string_view displayPath,
                                                                 std::string* detail);

// The first line index at or after `start` where `pattern` matches `lines`, trying four passes
// over all candidates: exact, trailing blanks removed, trimmed, and trimmed with punctuation
// folded. End-anchored: the only candidate is (line count - pattern length). An empty pattern
// matches at `start`; a pattern longer than the lines never matches.
[[nodiscard]] std::optional<std::size_t> seekSequence(std::span<const std::string_view> lines,
                                                      std::span<const std::string_view> pattern,
                                                      std::size_t start, bool endAnchored);

// The line with typographic spaces, dashes and quotes folded to their ASCII forms; a line that is
// not valid UTF-8 stays as it is.
[[nodiscard]] std::string normalizePatchPunctuation(std::string_view line);

// The mode a permission context works in: the bypass modes fall back to default when a rule
// source disables bypassing, and the auto mode when one disables it; other modes pass. A null
// mode reads as default.
[[nodiscard]] PermissionMode effectivePermissionMode(const PermissionContext& context) noexcept;

}  // namespace engine::tools
