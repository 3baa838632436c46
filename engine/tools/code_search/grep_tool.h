// Grep: ripgrep over a file or a directory tree, or over one stored tool-result artifact.
//
// Around ripgrep the tool adds a repair of patterns whose backslashes were doubled and a
// fall-back to a literal search when ripgrep cannot parse the pattern (each announced by a
// notice line), the header of exact definitions for an identifier pattern, paging by
// "head_limit" (250 by default, 0: none) and "offset", and the hand-over of large results to
// the artifact store. Members are read raw (findJsonField: escapes are not decoded, so an
// escaped backslash reaches ripgrep as two).
//
// Two forms, chosen by the context:
// - with a state root (artifactStoreRoot) ripgrep writes into capture spools, the result is
//   paged from file to file in 64 KiB chunks and handed to readCaptureSpool (inline up to the
//   result budget, a sealed capture above it); "artifact_id" searches a published blob;
// - without one (grepInMemory) ripgrep's output is captured in memory (16 MiB at most), paged
//   in memory and returned inline; "artifact_id" is refused with ArtifactStoreRequired.
//
// Safety: ripgrep is started directly, never through a shell, and every model text reaches it
// bound to its option ("--regexp=<pattern>", "--glob=<v>", "--type=<v>", "--context=<v>", ...)
// with "--" before the target, so no model text is ever read as an option. The path is checked
// as the context resolves it (home, working directory, path-policy flag); ripgrep runs in the
// Session's working directory and is handed the path as the model spelled it (blanks trimmed,
// "~" expanded, a relative one kept relative), so it prints names the way the model asked.
// A name or a line that is not UTF-8 comes back inline with U+FFFD for each byte that is not (a
// result stored as an artifact keeps its bytes). At most three ripgrep runs per call; every spool and run is released before the call returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

// The retry notices that open the output of a retried search.
inline constexpr std::string_view kGrepRepairedNotice =
    "[Grep: pattern auto-repaired — double-escaped backslashes collapsed]\n";
inline constexpr std::string_view kGrepLiteralNotice =
    "[Grep: pattern was not a valid regex — matched as FIXED-STRING literal instead]\n";
inline constexpr std::uint64_t kGrepDefaultHeadLimit = 250;
// The in-memory form's cap on ripgrep's output.
inline constexpr std::uint64_t kGrepMemoryOutputLimitBytes = 16777216;
// The most bytes of ripgrep's standard error a failure detail quotes.
inline constexpr std::size_t kRipgrepFailureDetailBytes = 300;

// The handler of the Grep row (calling form 1). Errors: ArtifactStoreRequired, MissingPattern,
// EmptyPattern, GrepTargetConflict, the path normaliser's errors, PathNotFound,
// InvalidArtifactId and the artifact checks' errors (ArtifactPathSymlink,
// ArtifactDirectoryUnsafe, ArtifactNotFound, ArtifactStatFailed, ArtifactUnsafeFile),
// RipgrepNotFound, InvalidOutputMode, the runner's errors (Aborted, spawn and spool errors),
// GrepExecFailed, OutOfMemory and the spool errors of composing the result. Details go to the
// context's error slot as the header of each step says.
[[nodiscard]] std::expected<ToolOutcome, Error> grepTool(ToolContext& context, std::string_view input);

// The form without a state root: the output text or the error.
[[nodiscard]] std::expected<std::string, Error> grepInMemory(ToolContext& context, std::string_view input);

// The pattern with each pair of backslashes collapsed into one; none when it holds no such pair.
[[nodiscard]] std::optional<std::string> repairDoubledBackslashes(std::string_view pattern);

// "head_limit" and "offset": an unsigned decimal after trimming spaces and tabs, a leading "+"
// allowed and "_" between digits ignored; none for anything else (the default then applies).
[[nodiscard]] std::optional<std::uint64_t> parseGrepCount(std::string_view text) noexcept;

// What a failure detail quotes of ripgrep's standard error: at most the first 300 bytes, cut
// before a character that would not fit whole, so the detail stays valid UTF-8.
[[nodiscard]] std::string_view ripgrepErrorExcerpt(std::string_view standardError) noexcept;

// "ripgrep failed (exit <code>): <stderr>" into the slot (nothing without one).
void setRipgrepFailureDetail(std::string* slot, std::int32_t exitCode, std::string_view standardError);
// "ripgrep failed on the artifact (exit <code>)": never the blob's path.
void setRipgrepArtifactFailureDetail(std::string* slot, std::int32_t exitCode);

// ripgrep's run failed (rather than matching nothing): no output and an exit code above 2
// (as unsigned, so negative ones count), or exactly 2 with something on standard error.
[[nodiscard]] bool ripgrepRunFailed(std::int32_t exitCode, bool outputEmpty, bool errorEmpty) noexcept;

// The search target of a path member ("." when absent): checked as the context resolves it
// (errors of normalizeToolPath; PathNotFound with its detail when nothing is there), and
// returned as ripgrep is to see it: normalised without the working directory, so a relative
// path stays relative (the checked form when that cannot be had).
[[nodiscard]] std::expected<std::string, Error> checkedSearchTarget(ToolContext& context,
                                                                    std::optional<std::string_view> rawPath);

// Grep's description: the Agent line only when "Task" or "Agent" is among the offered tools.
[[nodiscard]] std::expected<std::string, Error> describeGrepTool(const ToolSetOptions& options);

// Whether the offered tools include "Task" or "Agent" (exact names).
[[nodiscard]] bool offersAgentTool(const ToolSetOptions& options) noexcept;

}  // namespace engine::tools
