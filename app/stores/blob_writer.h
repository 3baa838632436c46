// The UI thread's side of the file-change blob store: handing a Run's diff to the store, and
// bringing finished jobs back into the Workbench.
//
// writeFileChangeBlob checks the diff (store present and open, 1 to artifactMaxBytes bytes of
// UTF-8), copies it with every known secret masked by at most three '*', and submits a write job
// that owns the copy. The caller counts the diff as pending on its Run when it is not refused.
//
// drainFileChangeBlobJobs pops finished jobs in ring order: a write sets the file change's
// artifact (or marks the Run's file-change observation incomplete), counts the Run's pending
// diffs down, settles the observation of an ended Run with nothing pending, and the Workbench is
// persisted once, the revision raised once for each write a Run counted; a read answers through
// the Workbench's diff reply slot, whose text is the job's own buffer: the receiver may overwrite
// it in place (it masks secrets there), as it is wiped and freed right after. Every job is wiped
// and freed. Runs on every application wake and once more at shutdown, after the store's queue
// is closed (queued jobs land as not stored, reads as failed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/stores/blob_jobs.h"
#include "app/stores/workbench.h"

namespace app {

struct BlobWriteDecision {
  bool refused = true;   // nothing was submitted; the change keeps no artifact
  bool redacted = false; // secret text was masked in what was submitted
};

[[nodiscard]] BlobWriteDecision writeFileChangeBlob(Workbench& workbench, std::uint64_t taskId,
                                                    std::uint64_t runGeneration, std::uint64_t changeOrder,
                                                    const char* bytes, std::size_t length) noexcept;

// The number of jobs drained.
std::size_t drainFileChangeBlobJobs(Workbench& workbench) noexcept;

// The shutdown of the store: shutdown flag, intake closed, queue closed (every queued job gets
// its cancel), store-closed flag, one last drain. `queue` is the store's JobQueue; null takes
// the composed Workbench's Q5.
void shutDownFileChangeBlobStore(Workbench& workbench, JobQueue* queue) noexcept;

// What an ended Run's file-change observation settles to once none of its diffs is pending: 1
// complete when the Run completed and lost none, 2 incomplete otherwise. A Run whose event
// projection failed keeps a forced completion and reads as failed (the events it still had were
// dropped), so its changes are never complete.
[[nodiscard]] std::uint8_t settledFileChangeObservation(const RunSlot& run) noexcept;

}  // namespace app
