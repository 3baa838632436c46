// What the finishing gates note after every tool batch, so that each can later decide cheaply
// whether it must run again. The turn loop calls the recorders of the enabled gates in this
// order after a batch: countExplorationCalls (exploration.h), recordHostCheckMutations,
// recordTestIntegrityTouches, pruneStallObservations.
//
// - recordHostCheckMutations: the host check's changed base names, its pending flag (a call
//   changed files, or could have) and its test-file flag (a test that existed was changed).
// - recordTestIntegrityTouches: the test paths the run changed, relative to the work tree, for
//   the test-integrity check; and its pending flag.
// - pruneStallObservations: forgets the stall gate's observations whose tool-result text is no
//   longer in the transcript as it was seen (trimmed, cleared, compacted away).
//
// A call counts when it ran (call_evidence.h). File changes are read from the call's change
// records: kind 0 paths are relative to the run's directory, kind 1 absolute, kind 2 (URIs) are
// not file paths. The recorders never fail the run: full sets drop further names (the host
// check silently, the touched list with touchedOverflow), and running out of memory skips the
// path (and sets touchedOverflow for the touched list).
//
// The states belong to the run; everything runs on its thread between batches.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context/host_check.h"
#include "engine/providers/transcript.h"
#include "engine/run/stall_gate.h"
#include "engine/run/test_integrity.h"
#include "engine/support/errors.h"
#include "engine/tools/core/queued_call.h"

namespace engine::context {

// For each call that ran: one that produced something adds the base names of its applied file
// changes (kinds 0 and 1) and of its "file_path" (else "notebook_path") argument to `modified`,
// sets `testFileModified` when a changed file existed before and is a test file (isTestFileName,
// or a path beginning "tests/" or "test/"), and sets `pending`; one that produced nothing sets
// `pending` when it has output, is of class other (exploration.h) and is not an error (a
// failing Bash command counts: it may have changed something before it failed).
void recordHostCheckMutations(HostCheckRunState& state, std::span<const tools::QueuedToolCall> batch,
                              std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// Appends the last path component ("/" and "\" both separate) when it is 1 to 128 bytes, not yet
// held, and fewer than 16 names are held; otherwise nothing.
void addChangedFileName(std::vector<std::string>& names, std::string_view path);

// For each call that ran: sets `pending`, clears `checkedSinceChange`, and records each applied
// change's path (existed before unless the change created the file) and a move's source path
// (existed before) through recordTestIntegrityPath.
void recordTestIntegrityTouches(run::TestIntegrityState& state,
                                std::span<const tools::QueuedToolCall> batch) noexcept;

// Records one changed path when the state is ready: a kind 0 path joins the run directory's
// place in the work tree (nothing at the root: the head's pathspec is ":/" there, which no git
// output names), a kind 1 path must lie under the work-tree root; the result must be a test path
// (isTestPath). A path already held is not added again; a full list (32) sets touchedOverflow.
// OutOfMemory only.
[[nodiscard]] std::expected<void, Error> recordTestIntegrityPath(run::TestIntegrityState& state,
                                                                 const tools::ChangeLocator& path,
                                                                 bool existedBefore);

// Keeps an observation only while it has a reference, its message lies in [first, messages'
// count), its block index is inside that message, and the block is a tool result whose text is
// still the same text (same storage, same length) as observed. The others are removed by moving
// the last observation into their place (order is not kept) and counted into droppedPending
// (saturating).
void pruneStallObservations(run::StallGateState& state, std::span<const providers::TranscriptMessage> messages,
                            std::uint64_t first) noexcept;

}  // namespace engine::context
