// Clearing old tool results: every tool result but the newest few is replaced by the cleared
// form, "[tool result cleared to save context]\n" followed by a commitment line with the size
// and SHA-256 of the output the tool produced. A truncated text keeps its own commitment line,
// so the line always describes the full output, however often the result was shortened.
//
// Left alone: results the model can read back through an artifact, images, results already
// cleared, and results whose cleared form would not be shorter. Clearing is permanent for the
// transcript and recognised by its text, so clearing again changes nothing.
//
// clearOldToolResults holds the transcript's lock for the whole walk; callers must not hold it.
// Failures (out of memory) leave the block unchanged and the walk goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/context/context_trim.h"
#include "engine/providers/transcript.h"

namespace engine::context {

// Clears every tool result of every message (those before the active start too) except the
// `keep` newest, counting results already cleared among them. Advances the generation once
// when anything was cleared and clears the usage anchor when a cleared message lies below its
// message count. Fills resultsCleared; resultsTrimmed stays 0.
[[nodiscard]] TrimStats clearOldToolResults(engine::providers::Transcript& transcript, std::size_t keep);

struct ClearOutcome {
  std::uint64_t newLength = 0;  // 0 when unchanged
  bool changed = false;
};

// Replaces the content of blocks[index] (a tool_result) by its cleared form when that is
// shorter, clearing the block's text-only flag; recoverable results are never changed. The
// caller holds the lock of the transcript the blocks belong to.
[[nodiscard]] ClearOutcome truncateToolResultForContext(std::span<engine::providers::ContentBlock> blocks,
                                                        std::size_t index);

}  // namespace engine::context
