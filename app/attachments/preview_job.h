// A preview job on the file-preview worker: the copies it reads from, the limits, and the read
// it hands back through the worker's completion ring. The runner reads the file; the canceller
// (a job the queue dropped, at shutdown for one) answers "error". Either way the job reaches the
// ring once, so every parked request gets its answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/attachments/file_worker.h"
#include "app/attachments/preview.h"

namespace app::attachments {

struct PreviewJob {
  FileWorker* worker = nullptr;
  std::uint64_t requestSlotId = 0;
  std::uint64_t taskId = 0;
  std::uint64_t runId = 0;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::string fileReferenceId;
  std::string root;
  std::string relative;
  FilePreviewLimits limits;
  FilePreviewRead read;  // state preset to error
  BeneathOpen open = BeneathOpen::automatic;

  PreviewJob() = default;
  PreviewJob(const PreviewJob&) = delete;
  PreviewJob& operator=(const PreviewJob&) = delete;
  // The read and the three copies are zeroed before they are freed, on every road out of the job.
  ~PreviewJob();
};

// Submits the job (ownership passes to the worker until it comes back from the ring):
// Capacity or ShuttingDown when the worker refuses it, and the job is then still the caller's.
[[nodiscard]] std::expected<void, Error> submitPreviewJob(FileWorker& worker, std::unique_ptr<PreviewJob>& job);

// The next finished preview job, or null; the caller delivers it and then gives the worker's
// place back with releaseFileWorkerPlace.
[[nodiscard]] std::unique_ptr<PreviewJob> takeFinishedPreviewJob(FileWorker& worker) noexcept;

}  // namespace app::attachments
