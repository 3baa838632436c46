// The commit of a batch's captured results, and the tool error for a second suspended call.
//
// Tools that capture large output hand back sealed spools (PendingCaptures) whose artifact ids
// the result text already names: they are the contents' SHA-256, known before anything is
// stored. Nothing is published while the batch runs. Once every call of the batch has
// finished, publishSealedResult publishes each call's captures into the artifact store and,
// where a publication fails, rewrites the result so that it never promises an artifact that
// does not exist:
//   - named captures ("stdout", "stderr") get null ids, their storage error word and
//     "<name>_recoverable":false in place of the read object (exact replacements of the compact
//     text the tool wrote; a text written differently is left as it is);
//   - an unnamed capture that is complete and within its slot's inline limit is read back from
//     its own file (checked against the identity taken at sealing) and becomes the result text;
//   - otherwise the result becomes a tool error (io_error, system_error, recoverable) that asks
//     the model to retry the call.
// Every capture is released at the end: an unpublished spool's file is deleted, so no temp file
// outlives the commit. Blobs that were published stay in the store for good.
//
// Threads: runs on the turn loop's thread after the batch's workers have finished;
// publications serialise on the store lock. Log lines: module "agent", warn, request-scoped.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/queued_call.h"

namespace engine::tools {

// Publishes the captures of every call of the batch, in order, rewriting results as above.
// OutOfMemory ends the commit: the current call's captures are released, later calls keep
// theirs for the turn loop's clean-up (releaseCaptureSpools).
[[nodiscard]] std::expected<void, Error> publishSealedResult(std::span<QueuedToolCall> calls,
                                                             std::string_view requestId);

// Publishes each present named capture; for each that fails, the result text with that
// capture's fields rewritten. The captures are not released here.
[[nodiscard]] std::expected<std::string, Error> publishNamedCaptures(std::string_view resultText,
                                                                     PendingCaptures& captures);

// The text with the first occurrence of the needle replaced, or a copy when it does not occur
// (an empty needle never occurs).
[[nodiscard]] std::string replaceFirst(std::string_view text, std::string_view needle, std::string_view replacement);

// The tool error for a call that asks the host for user input while another call of the same
// batch already waits for it.
[[nodiscard]] std::string concurrentSuspendError(std::string_view toolName);

}  // namespace engine::tools
