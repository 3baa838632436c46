/*
 * Moves a preview read to a worker thread and back as one raw pointer: submitting gives it to the
 * queue, a callback fills in the read and pushes the same pointer to the completion ring, and
 * taking it from the ring makes it owned again.
 */
#include "app/attachments/preview_job.h"

#include <cstring>
#include <new>

namespace app::attachments {

namespace {

void runPreviewJob(void* context) {
  auto* job = static_cast<PreviewJob*>(context);
  try {
    job->read = readFilePreview(job->worker->io, job->root, job->relative, job->limits, job->open);
  } catch (const std::bad_alloc&) {
    job->read = FilePreviewRead{};  // out of memory on the worker: the preview answers "error"
  }
  // Outside the try, so a read that ran out of memory still comes back. The job must not be
  // touched after the push, because the taking thread may already have freed it.
  pushFileWorkerCompletion(*job->worker, job);
}

void cancelPreviewJob(void* context) {
  auto* job = static_cast<PreviewJob*>(context);
  job->read = FilePreviewRead{};
  pushFileWorkerCompletion(*job->worker, job);
}

void zeroText(std::string& text) noexcept { explicit_bzero(text.data(), text.size()); }

}  // namespace

PreviewJob::~PreviewJob() {
  zeroText(fileReferenceId);
  zeroText(root);
  zeroText(relative);
  zeroText(read.content);
}

std::expected<void, Error> submitPreviewJob(FileWorker& worker, std::unique_ptr<PreviewJob>& job) {
  job->worker = &worker;
  job->read = FilePreviewRead{};
  PreviewJob* raw = job.get();
  auto submitted = submitFileWorkerJob(worker, {reinterpret_cast<std::uint64_t>(raw), raw, runPreviewJob, cancelPreviewJob});
  // On refusal the unique_ptr has not let go yet, so the caller keeps the job.
  if (!submitted) return submitted;
  (void)job.release();
  return {};
}

std::unique_ptr<PreviewJob> takeFinishedPreviewJob(FileWorker& worker) noexcept {
  return std::unique_ptr<PreviewJob>(static_cast<PreviewJob*>(takeFileWorkerCompletion(worker)));
}

}  // namespace app::attachments
