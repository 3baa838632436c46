// The maker service's model catalog fetch: one job on a thread of its own that asks the
// account service for its model list ("/v1/models" with the account's access credential, 30 s
// deadline, 4 MiB response buffer), reads the page strictly and ends with a done flag and the
// completion wake; and its controller, which keeps at most one job and keeps it in step with
// the signed-in account.
//
// The job's outcome: 0 none (a catalog), 1 authorization_unavailable (401, 403),
// 3 catalog_unavailable (429, 5xx, a network failure, cancelled, past the deadline),
// 4 catalog_invalid, 5 catalog_too_large, 8 local_resource_exhausted. The credential, the
// response buffer and the result's copy of the credential are zeroed on every path.
//
// The controller runs on the UI thread; only runModelCatalogFetch runs on the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/account/account_channel.h"
#include "app/base/io.h"
#include "app/models/models_reply.h"
#include "app/models/sorvik_catalog.h"
#include "app/oauth/secret_bytes.h"

namespace app::shell {

// Wakes the UI thread so that the pump runs; called by a worker as its last act.
struct ModelsCompletionWake {
  void* context = nullptr;
  void (*wake)(void* context) noexcept = nullptr;
};

inline constexpr std::uint64_t kCatalogFetchDeadlineNs = 30'000'000'000;
inline constexpr std::size_t kCatalogResponseBytes = 4 * 1024 * 1024;

// The account as the fetch follows it: who is signed in, the credential the service takes, and
// the generation that changes with every sign-in.
struct AccountSignIn {
  std::string principal;
  oauth::SecretBytes accessCredential;
  std::uint64_t generation = 0;
};

struct ModelCatalogJob {
  // Inputs.
  account::AccountRequestOperation request{};
  IoInterface io{};
  ModelsCompletionWake wake{};
  std::uint64_t attemptId = 0;
  std::uint64_t requestedGeneration = 0;
  std::uint64_t deadlineNs = kCatalogFetchDeadlineNs;  // from the request's start
  std::string principal;
  oauth::SecretBytes credential;
  std::atomic<std::uint32_t> cancel{0};  // set by the controller only
  // Outputs, read once `done` is seen.
  models::ModelCatalogResult result;
  std::uint8_t outcome = 0;
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint8_t> done{0};
  std::thread thread;
};

// The worker's body; everything goes into the job.
void runModelCatalogFetch(ModelCatalogJob& job) noexcept;
// Zeroes and frees what the job still holds (its credential, a result's credential copy).
void releaseModelCatalogJob(ModelCatalogJob& job) noexcept;

struct ModelCatalogController {
  account::AccountRequestOperation request{};  // the account service; none: no fetch can start
  std::optional<AccountSignIn> account;        // none: signed out
  std::uint64_t requestedGeneration = 0;       // the account generation of the last fetch, 0 none
  // The account's last change could not be read (its credential found no memory): `account`
  // is what was read before it, and a refresh is refused until a later change is read.
  bool accountUnread = false;
  // How long a fetch may take (tests lengthen it so that only a cancel can end a held request).
  std::uint64_t fetchDeadlineNs = kCatalogFetchDeadlineNs;
  std::unique_ptr<ModelCatalogJob> job;
};

struct ModelsFrontState;

// "orvane.models.refreshCatalog": operation_in_progress while a job exists;
// local_resource_exhausted while the account's last change is unread; signed out, the catalog
// cleared and authorization_unavailable; else a fetch for the account.
[[nodiscard]] models::ModelsOutcome refreshModelCatalog(ModelsFrontState& front) noexcept;
// A fetch for the current account when no job exists (operation_in_progress otherwise);
// local_resource_exhausted while the account's last change is unread; signed out, the catalog
// is cleared and authorization_unavailable.
[[nodiscard]] models::ModelsOutcome startModelCatalogForAccount(ModelsFrontState& front) noexcept;
// Brings the job in step with the account: a job for another generation is cancelled, joined
// and reported failed (outcome 1), and a fetch starts for the new one; signed out, the job is
// stopped and the catalog cleared. While the account's last change is unread nothing happens.
void syncModelCatalogFetch(ModelsFrontState& front) noexcept;
// Starts the worker for the account (its generation already requested).
// The answer code of a fetch the coordinator would not begin, by the coordinator's reason: 2 the
// store is not usable -> 7, 3 to 6 -> 1, 7 a fetch in flight -> 10, 8 out of memory -> 13, any
// other -> 0.
[[nodiscard]] std::uint8_t catalogFetchRefusalCode(std::uint8_t reason) noexcept;
[[nodiscard]] models::ModelsOutcome spawnModelCatalogFetch(ModelsFrontState& front, const AccountSignIn& account) noexcept;
// The pump's half: a finished job is joined, delivered or reported, and released.
void foldModelCatalogFetch(ModelsFrontState& front) noexcept;
// Cancels and joins a running job, reports it failed with `outcome` and releases it.
void releaseModelCatalogWorker(ModelsFrontState& front, std::uint8_t outcome) noexcept;

}  // namespace app::shell
