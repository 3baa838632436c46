// The file-change blob store's start-up sweep: deletes ".file-change.<16 hex>.tmp" leftovers and
// every "<generation>-<order>-<digest>.diff" that no file change of the loaded Workbench refers
// to (all five identity fields compared, the size on disk included), then removes task folders
// left empty.
//
// Runs only when the history loaded "ready" and the Workbench holds the store. Names that are
// not exactly what the store writes (a leading zero, a capital-letter digest, a folder "042")
// are never touched. Task folders of tasks kept only as unrestored history frames stay as they
// are, so a newer version that can restore such a task still finds its diffs. Any failure or
// limit (4,096 task folders, 16,384 files in one, 67,108,864 in all) ends the sweep silently;
// start-up goes on. UI thread, before the store's queue has a job.
#pragma once

#include <cstdint>
#include <span>

#include "app/base/io.h"
#include "app/stores/blob_store.h"
#include "app/stores/workbench.h"

namespace app {

void sweepFileChangeBlobs(Workbench& workbench) noexcept;

// The sweep of one store folder against a given set of referenced blobs (any order) and the
// task ids whose folders stay untouched; what sweepFileChangeBlobs runs once it has built them
// from the Workbench. False when a failure or a limit ended it early.
[[nodiscard]] bool sweepFileChangeBlobFolder(IoInterface io, int storeFolder, const StateAllocator& allocator,
                                             std::span<const FileChangeBlobIdentity> referenced,
                                             std::span<const std::uint64_t> leaveAlone,
                                             std::uint64_t artifactMaxBytes) noexcept;

}  // namespace app
