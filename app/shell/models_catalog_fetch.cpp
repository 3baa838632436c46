/*
 * Fetches the model list for the signed-in account on a worker thread and hands the outcome to the
 * coordinator on the UI thread. A start asks the coordinator for an attempt, fills a job and
 * launches the worker, which writes only into that job, sets its done flag and wakes the UI
 * thread. The fold then joins the worker and delivers or fails the attempt, while a changed
 * account or a release cancels the job and joins it early. The account generation ties these steps
 * together: a result is delivered only if the account still has the generation the job was started
 * for.
 */
#include "app/shell/models_catalog_fetch.h"

#include <string.h>

#include <climits>
#include <new>
#include <system_error>
#include <vector>

#include "app/models/catalog_page.h"
#include "app/oauth/exchange_guard.h"
#include "app/shell/models_front.h"
#include "platform/json/utf8.h"
#include "platform/thread/thread_name.h"

namespace app::shell {
namespace {

using models::ModelsOutcome;

// The body length counts only for status 200; a 204 or a 404 ends as ProtocolInvalid whatever its
// body. A nullopt therefore also promises that bodyLength fits the response buffer.
std::optional<Error> classifyStatus(std::uint16_t status, std::size_t bodyLength) noexcept {
  if (status == 401 || status == 403) return Error::Unauthorized;
  if (status == 429) return Error::RateLimited;
  if (status >= 500 && status <= 599) return Error::ServiceUnavailable;
  if (status != 200) return Error::ProtocolInvalid;
  if (bodyLength == 0 || bodyLength > kCatalogResponseBytes) return Error::CatalogTooLarge;
  return std::nullopt;
}

bool isServiceCredential(std::string_view c) noexcept {
  if (c.empty() || c.size() > account::kMaxBearerTokenBytes) return false;
  for (char ch : c) {
    // Admits 0x21 to 0x7E, so spaces, control bytes and DEL are refused. Bytes from 0x80 up fail
    // too: they are negative where char is signed and above 0x7E where it is not.
    if (ch < 0x21 || ch > 0x7E) return false;
  }
  return true;
}

std::expected<void, Error> fetch(ModelCatalogJob& job) {
  const std::uint64_t now = oauth::monotonicNowNs();
  // Turns the job's duration into an absolute monotonic time, saturating instead of wrapping: with
  // now 10 below UINT64_MAX and a duration of 30, the deadline is UINT64_MAX, not a moment already
  // past.
  const std::uint64_t deadline = job.deadlineNs > UINT64_MAX - now ? UINT64_MAX : now + job.deadlineNs;
  if (job.principal.empty() || !platform::json::isValidUtf8(job.principal)) return std::unexpected(Error::ProtocolInvalid);
  if (job.principal.size() > models::kMaxCatalogFieldBytes) return std::unexpected(Error::CatalogFieldTooLarge);
  if (job.request.run == nullptr || job.request.context == nullptr) return std::unexpected(Error::ServiceUnavailable);
  std::vector<char> buffer;
  try {
    buffer.resize(kCatalogResponseBytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Declared after the buffer, so it is destroyed first and zeroes the bytes while they are still
  // allocated, on every return and on a throw. Growing the buffer after this point would leave an
  // unwiped copy behind.
  struct Wipe {
    std::vector<char>& b;
    ~Wipe() { explicit_bzero(b.data(), b.size()); }
  } wipe{buffer};
  account::AccountServiceRequest request;
  request.kind = account::AccountRequestKind::ModelList;
  request.bearerToken = job.credential.view();
  request.response = buffer;
  request.controlPresent = true;
  request.deadlineNs = deadline;
  // The worker's request watches the same word that stopWorker sets, which lets a join end before
  // the deadline.
  request.cancelWord = &job.cancel;
  const account::AccountRequestResult r = job.request.run(*job.request.context, request);
  if (r.error) return std::unexpected(models::classifyCatalogTransport(*r.error));
  // Must come before the page is read, since it bounds the length used for the view over the
  // buffer.
  if (auto e = classifyStatus(r.status, r.bodyLength)) return std::unexpected(*e);
  auto models = models::readModelCatalogPage(std::string_view(buffer.data(), r.bodyLength));
  if (!models) return std::unexpected(models.error());
  if (!isServiceCredential(job.credential.view())) return std::unexpected(Error::ProtocolInvalid);
  // The result is filled only once every check has passed, and present is set last;
  // foldModelCatalogFetch delivers or fails the attempt by that flag.
  job.result.models = std::move(*models);
  job.result.principal = job.principal;
  job.result.credential.assign(job.credential.view());
  job.result.status = r.status;
  job.result.present = true;
  return {};
}

// Needs a job to exist. The cancel word is set before the futex wake so that a woken waiter sees
// it, and the join comes before the job is released because the worker still uses it. The attempt
// is reported failed with the given outcome even if the worker had just finished with a catalog.
void stopWorker(ModelsFrontState& front, std::uint8_t outcome) noexcept {
  ModelCatalogJob& job = *front.catalog.job;
  job.cancel.store(1, std::memory_order_release);
  if (front.io.operations != nullptr && front.io.operations->futexWake != nullptr) {
    (void)front.io.operations->futexWake(front.io.context, &job.cancel, UINT32_MAX);
  }
  if (job.thread.joinable()) job.thread.join();
  models::failCatalogFetch(*front.coordinator, job.attemptId, job.requestedGeneration, outcome, {});
  releaseModelCatalogJob(job);
  front.catalog.job.reset();
}

}  // namespace

void runModelCatalogFetch(ModelCatalogJob& job) noexcept {
  std::uint8_t outcome = 0;
  try {
    if (auto ok = fetch(job); !ok) outcome = models::catalogFetchOutcome(ok.error());
  } catch (...) {
    // Anything thrown, such as a failed allocation while copying the principal, becomes outcome 8;
    // leaving this noexcept function by exception would end the process.
    outcome = 8;
  }
  if (outcome != 0) models::releaseModelCatalogResult(job.result);
  job.outcome = outcome;
  job.credential.clear();
  std::string().swap(job.principal);  // freed, not only emptied
  job.running.store(0, std::memory_order_relaxed);
  const ModelsCompletionWake wake = job.wake;
  // The release store publishes the result and outcome to the acquire load in
  // foldModelCatalogFetch. The wake was copied beforehand, so the job is not touched after this
  // line.
  job.done.store(1, std::memory_order_release);
  if (wake.wake != nullptr) wake.wake(wake.context);
}

void releaseModelCatalogJob(ModelCatalogJob& job) noexcept {
  job.credential.clear();
  models::releaseModelCatalogResult(job.result);
}

std::uint8_t catalogFetchRefusalCode(std::uint8_t reason) noexcept {
  switch (reason) {
    case 2:
      return models::kModelsPersistenceUnavailable;
    case 3:
    case 4:
    case 5:
    case 6:
      return models::kModelsCatalogUnavailable;
    case 7:
      return models::kModelsOperationInProgress;
    case 8:
      return models::kModelsResourceExhausted;
    default:
      return models::kModelsAuthorizationUnavailable;
  }
}

ModelsOutcome spawnModelCatalogFetch(ModelsFrontState& front, const AccountSignIn& account) noexcept {
  models::ModelsCoordinatorState& coordinator = *front.coordinator;
  if (front.wake.wake == nullptr || front.catalog.request.run == nullptr) {
    models::clearSorvikCatalog(coordinator);
    return ModelsOutcome{false, models::kModelsCatalogUnavailable};
  }
  // From here the coordinator holds an open attempt, so a job that cannot be created must close it
  // through failCatalogFetch with the same attempt id.
  const models::CatalogFetchStart begun = models::beginCatalogFetch(coordinator, account.principal, account.generation);
  if (!begun.accepted) return ModelsOutcome{false, catalogFetchRefusalCode(begun.reason)};
  std::unique_ptr<ModelCatalogJob> job(new (std::nothrow) ModelCatalogJob);
  try {
    if (job != nullptr) {
      job->request = front.catalog.request;
      job->io = front.io;
      job->wake = front.wake;
      job->attemptId = begun.attemptId;
      job->requestedGeneration = account.generation;
      job->deadlineNs = front.catalog.fetchDeadlineNs;
      job->principal = account.principal;
      job->credential = oauth::SecretBytes(account.accessCredential.view());
      job->running.store(1, std::memory_order_relaxed);
      // Every input is set before the thread starts. The worker keeps a raw pointer, which stays
      // good when the unique_ptr is moved into the controller, because the job itself does not
      // move.
      job->thread = std::thread([j = job.get()] { runModelCatalogFetch(*j); });
      platform::nameThread(job->thread.native_handle(), "orv-model-list");
    }
  } catch (...) {
    releaseModelCatalogJob(*job);
    job.reset();
  }
  if (job == nullptr) {
    models::failCatalogFetch(coordinator, begun.attemptId, account.generation, 8, {});
    return ModelsOutcome{false, models::kModelsResourceExhausted};
  }
  front.catalog.job = std::move(job);
  return ModelsOutcome{true, 0};
}

ModelsOutcome startModelCatalogForAccount(ModelsFrontState& front) noexcept {
  ModelCatalogController& c = front.catalog;
  if (c.job != nullptr) return ModelsOutcome{false, models::kModelsOperationInProgress};
  // The account as read before may be signed out or hold a replaced credential: a fetch for it
  // would answer for another sign-in, and clearing the catalog would answer for a sign-out not
  // seen.
  if (c.accountUnread) return ModelsOutcome{false, models::kModelsResourceExhausted};
  if (!c.account) {
    models::clearSorvikCatalog(*front.coordinator);
    c.requestedGeneration = 0;
    return ModelsOutcome{false, models::kModelsAuthorizationUnavailable};
  }
  // Recorded before the spawn and kept if the spawn is refused, so syncModelCatalogFetch does not
  // retry for the same generation; an explicit refresh still can.
  c.requestedGeneration = c.account->generation;
  return spawnModelCatalogFetch(front, *c.account);
}

ModelsOutcome refreshModelCatalog(ModelsFrontState& front) noexcept {
  // The start answers a running job and an unread account change before anything else.
  return startModelCatalogForAccount(front);
}

void syncModelCatalogFetch(ModelsFrontState& front) noexcept {
  ModelCatalogController& c = front.catalog;
  // The account as read before may be signed out or hold a replaced credential: nothing is
  // stopped or started for it until a later change is read.
  if (c.accountUnread) return;
  // With generation 4 requested and 4 signed in, nothing happens; when the account moves to 5, the
  // job for 4 is stopped, 5 is recorded and a new fetch starts.
  if (c.account && c.account->generation == c.requestedGeneration) return;
  if (c.job != nullptr) stopWorker(front, 1);
  if (!c.account) {
    // Zero means no fetch was requested, so repeated calls while signed out clear the catalog only
    // once.
    if (c.requestedGeneration != 0) models::clearSorvikCatalog(*front.coordinator);
    c.requestedGeneration = 0;
    return;
  }
  c.requestedGeneration = c.account->generation;
  (void)spawnModelCatalogFetch(front, *c.account);
}

void foldModelCatalogFetch(ModelsFrontState& front) noexcept {
  ModelCatalogController& c = front.catalog;
  if (c.job == nullptr || c.job->done.load(std::memory_order_acquire) == 0) return;
  // The job leaves the front before its catalog is delivered: the delivery can install a new
  // execution configuration, whose install runs the application pump, which folds the jobs
  // again; that fold must find no job to deliver and free a second time.
  const std::unique_ptr<ModelCatalogJob> taken = std::move(c.job);
  ModelCatalogJob& job = *taken;
  if (job.thread.joinable()) job.thread.join();
  // A job started for generation 4 that finishes when the account is at 5, or signed out, is not
  // delivered; the catalog is cleared instead.
  if (c.account && c.account->generation == job.requestedGeneration) {
    if (job.result.present) {
      (void)models::deliverModelCatalog(*front.coordinator, job.attemptId, job.requestedGeneration, job.result);
    } else {
      models::failCatalogFetch(*front.coordinator, job.attemptId, job.requestedGeneration, job.outcome, {});
    }
  } else {
    models::clearSorvikCatalog(*front.coordinator);
  }
  releaseModelCatalogJob(job);
}

// Does nothing without a job; otherwise it blocks the caller until the worker has ended.
void releaseModelCatalogWorker(ModelsFrontState& front, std::uint8_t outcome) noexcept {
  if (front.catalog.job != nullptr) stopWorker(front, outcome);
}

}  // namespace app::shell
