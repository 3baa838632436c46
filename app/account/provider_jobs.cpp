#include "app/account/provider_jobs.h"

#include <new>
#include <thread>

#include "app/tasks/runtime/setup_checks.h"
#include "platform/thread/thread_name.h"

namespace app::account {
namespace {

// Shared by the test worker and its watchdog thread.
struct Watchdog {
  IoInterface io;
  ModelCancellation* cancel = nullptr;
  const std::atomic<std::uint8_t>* cancelRequested = nullptr;
  std::atomic<std::uint8_t> done{0};
  std::atomic<std::uint8_t> timedOut{0};
  std::atomic<std::uint8_t> exited{0};  // the watchdog's last write: it touches the record no more
};

void cancelRequest(ModelCancellation& c) noexcept {
  if (c.word.exchange(1, std::memory_order_seq_cst) != 0) return;
  if (const ModelCancellation::Hook hook = c.hook.load(std::memory_order_seq_cst)) hook(c.hookContext, &c.word);
}

void runWatchdog(Watchdog& w) noexcept {
  for (std::uint32_t steps = 0;;) {
    if (w.done.load(std::memory_order_acquire) != 0) return;
    if ((w.cancelRequested->load(std::memory_order_acquire) & 1) != 0) {
      cancelRequest(*w.cancel);
      return;
    }
    const bool slept = w.io.operations != nullptr &&
                       w.io.operations->sleepNs(w.io.context, kWatchdogStepNs) == ui::PlatformError::Success;
    if (!slept || ++steps >= kWatchdogSteps) {
      if (w.done.load(std::memory_order_acquire) == 0) {
        if ((w.cancelRequested->load(std::memory_order_acquire) & 1) == 0) w.timedOut.store(1, std::memory_order_release);
        cancelRequest(*w.cancel);
      }
      return;
    }
  }
}

void watchdogEntry(void* arg) noexcept {
  platform::nameThisThread("orv-prov-watch");
  auto& w = *static_cast<Watchdog*>(arg);
  runWatchdog(w);
  w.exited.store(1, std::memory_order_release);
}

bool runTest(ModelTestJob& job) {
  const ProviderRequestDescription description{job.endpoint.baseUrl, job.endpoint.model, job.endpoint.apiPath,
                                               job.endpoint.protocol, job.endpoint.credential.view()};
  if (!isUsableProviderEndpoint(description) || (job.cancelRequested.load() & 1) != 0 || job.model.call == nullptr) {
    return false;
  }
  auto request = buildProviderRequestJob(job.memory, job.send, description);
  if (!request) return false;
  ModelCancellation cancel;
  Watchdog watchdog;
  watchdog.io = job.io;
  watchdog.cancel = &cancel;
  watchdog.cancelRequested = &job.cancelRequested;
  // The watchdog runs on a thread of the job's I/O interface; one it cannot start fails the test.
  const IoOperations* ops = job.io.operations;
  std::uint64_t thread = 0;
  if (ops == nullptr || ops->threadStart == nullptr || ops->threadJoin == nullptr ||
      ui::failed(ops->threadStart(job.io.context, &watchdogEntry, &watchdog, &thread))) {
    return false;
  }
  const ModelCallRequest prompt{"", kModelTestPrompt, kModelTestMaxTokens};
  ModelReply reply = job.model.call(job.model.context, **request, prompt, cancel);
  watchdog.done.store(1, std::memory_order_release);
  // The record lives on this stack: a join the interface refuses still waits until the watchdog
  // has left it (with done set, that is at most one step away).
  if (ui::failed(ops->threadJoin(job.io.context, thread))) {
    while (watchdog.exited.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  // The words of the answer are not examined: any ordinary answer shows the model replied.
  return (job.cancelRequested.load(std::memory_order_acquire) & 1) == 0 && watchdog.timedOut.load() == 0 &&
         !reply.error && reply.stopReason == 0 && !reply.text.empty();
}

}  // namespace

bool isUsableProviderEndpoint(const ProviderRequestDescription& description) noexcept {
  // The session's endpoint rule: the model and path texts of 1 to 256 bytes, a credential of 1
  // to 4,096 bytes, and a base URL that is https, or http on localhost, 127.0.0.1 or [::1]. A
  // custom provider's address is the whole request address, so its description carries no path:
  // the model text is then checked in the path's place, as the session checks its binding.
  const std::string_view path = description.apiPath.empty() ? description.model : description.apiPath;
  return resolveProviderEndpoint({description.model, description.baseUrl, path, description.credential.size()},
                                 false) == 0;
}

void ProviderRequestJobRelease::operator()(ProviderRequestJob* job) const noexcept {
  if (job == nullptr) return;
  std::pmr::memory_resource* memory = job->memory;
  job->~ProviderRequestJob();  // the credential's SecretBytes zeroes its block before it goes
  memory->deallocate(job, sizeof(ProviderRequestJob), alignof(ProviderRequestJob));
}

std::expected<ProviderRequestJobPtr, Error> buildProviderRequestJob(std::pmr::memory_resource* memory,
                                                                    ProviderSendOperation send,
                                                                    const ProviderRequestDescription& description) {
  if (!isUsableProviderEndpoint(description)) return std::unexpected(Error::InvalidConfig);
  if (memory == nullptr) memory = std::pmr::get_default_resource();
  ProviderRequestJobPtr job;
  try {
    job.reset(new (memory->allocate(sizeof(ProviderRequestJob), alignof(ProviderRequestJob))) ProviderRequestJob(memory));
    job->baseUrl.assign(description.baseUrl);
    job->credential = oauth::SecretBytes(description.credential, memory);
    job->model.assign(description.model);
    job->apiPath.assign(description.apiPath);
  } catch (...) {
    // The release gives back the record and whatever was already copied, the credential zeroed.
    return std::unexpected(Error::OutOfMemory);
  }
  job->send = send;
  job->protocol = static_cast<std::uint8_t>(description.protocol & 3);
  return job;
}

std::expected<ProviderRequestJobPtr, Error> startProviderRequestJob(std::pmr::memory_resource* memory,
                                                                    ProviderSendOperation send,
                                                                    const ProviderRequestDescription& description,
                                                                    std::uint64_t options) {
  send.options = options;
  return buildProviderRequestJob(memory, send, description);
}

void runModelTestWorker(ModelTestJob& job) noexcept {
  bool ok = false;
  try {
    ok = runTest(job);
  } catch (...) {
    ok = false;
  }
  job.succeeded.store(ok ? 1 : 0, std::memory_order_release);
  job.endpoint.credential.clear();
  job.endpoint.baseUrl.clear();
  job.endpoint.model.clear();
  job.endpoint.apiPath.clear();
  job.finished.store(1, std::memory_order_release);
  if (job.completion != nullptr) job.completion(job.completionContext, job);
}

}  // namespace app::account
