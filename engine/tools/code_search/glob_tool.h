// Glob: the files under a directory whose names match one glob pattern, listed by ripgrep
// ("--files"), as a small JSON document:
//   {"filenames":[<the first 100 names>],"numFiles":<every name listed>,"truncated":<bool>,"durationMs":0}
// Names keep ripgrep's order and spelling (relative when the path was relative); nothing is
// sorted or rewritten, and no time is measured. ripgrep ends each name with a NUL ("--null"),
// so a name holding a line feed is one entry; a byte of a name that is not UTF-8 is written as
// U+FFFD, as every JSON string here is.
//
// With a state root ripgrep's listing goes to a capture spool and is read back in 64 KiB chunks,
// keeping at most 100 names and one unfinished name in memory (a name past 98,302 bytes is
// ResultLineTooLong; a listing cut at the spool's limit is reported as truncated). Without one it
// is captured in memory (16 MiB at most). Both forms give the same document for the same
// listing, and both return it inline, never as an artifact.
//
// Safety: ripgrep is started directly, the pattern bound to "--glob=" and the path after "--",
// so neither is read as an option. The path is checked and spelled as Grep's (grep_tool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::size_t kGlobMaxNames = 100;
// The longest name the spooled form reads.
inline constexpr std::size_t kGlobMaxNameBytes = 98302;

// The handler of the Glob row (calling form 1). MissingPattern, EmptyPattern, the path
// normaliser's errors, PathNotFound (detail), RipgrepNotFound, the runner's errors (Aborted,
// spawn and spool errors), GlobExecFailed (detail), ArtifactCaptureNotSealed,
// ArtifactSeekFailed, ArtifactReadFailed, ResultLineTooLong, OutOfMemory.
[[nodiscard]] std::expected<ToolOutcome, Error> globTool(ToolContext& context, std::string_view input);

// The result document for kept names, the count of every name and the truncated flag.
[[nodiscard]] std::string globResultDocument(const std::vector<std::string>& names, std::uint64_t count,
                                             bool truncated);

// Glob's description: the Agent line only when "Task" or "Agent" is among the offered tools.
[[nodiscard]] std::expected<std::string, Error> describeGlobTool(const ToolSetOptions& options);

}  // namespace engine::tools
