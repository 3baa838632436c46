#include "app/shell/account_composition.h"

#include <new>

#include "app/models/execution_config.h"
#include "app/shell/host_services.h"
#include "app/shell/models_front.h"
#include "app/snapshot/scheduled_timing.h"
#include "app/stores/workbench.h"

namespace app::shell {
namespace {

static_assert(kAccountRefreshTag == account::kAccountRefreshTimerTag, "one \"QZACCTRF\" tag");

// Hands the models' catalog fetch the account's service credential when the sign-in state or
// the credential generation moved since the last time, and brings the fetch in step with it. A
// credential that cannot be copied for want of memory ends the step with the catalog's account
// as it was (it is not a sign-out) and the change still to follow, so the next commit tries
// again.
void followAccount(AccountComposition& a) noexcept {
  const account::AccountViewState state = a.store.fact.view.state;
  const std::uint64_t generation = a.runtime.credentialGeneration;
  if (a.followed && state == a.followedState && generation == a.followedGeneration) return;
  if (a.models != nullptr && !a.coordinator.closing) {
    ModelCatalogController& catalog = a.models->catalog;
    auto copied = account::tryCopyAccountServiceCredential(a.runtime);
    if (!copied) {
      catalog.accountUnread = true;
      return;
    }
    std::optional<AccountSignIn> signIn;
    if (*copied) {
      account::ServiceCredential& credential = **copied;
      try {
        signIn.emplace();
        signIn->principal = credential.accountId;
        signIn->accessCredential = oauth::SecretBytes(credential.accessToken);
        signIn->generation = credential.generation;
      } catch (const std::bad_alloc&) {
        account::releaseServiceCredential(credential);
        catalog.accountUnread = true;
        return;
      }
      account::releaseServiceCredential(credential);
    }
    catalog.accountUnread = false;
    catalog.account.reset();
    if (signIn) catalog.account.emplace(std::move(*signIn));
    syncModelCatalogFetch(*a.models);
  }
  a.followed = true;
  a.followedState = state;
  a.followedGeneration = generation;
}

void commitToStore(void* context, const account::AccountFact& fact) noexcept {
  auto& a = *static_cast<AccountComposition*>(context);
  try {
    account::commitAccountFact(a.store, fact);
    followAccount(a);
  } catch (...) {
    account::accountFatal("Account published an invalid AccountFact");
  }
}

// The Workbench's post-commit step: the scheduled tasks persisted again with their secret
// checks (or the change callback), the revision raised.
void persistAfterAccountCommit(void* context) noexcept {
  auto& a = *static_cast<AccountComposition*>(context);
  if (a.workbench != nullptr) snapshot::persistScheduledTasksWithMasking(*a.workbench, a.execution);
}

}  // namespace

void composeAccountOnStart(AccountComposition& a, const AccountStartInputs& in) {
  if (a.composed) return;
  account::AccountRuntime& r = a.runtime;
  // The account table is filled over the binding first; only then does the binding count as bound.
  r.binding = account::bindPlatformOnThisThread(in.platform);
  r.binding.bound = false;
  if (a.clockForTesting) r.binding.clock = *a.clockForTesting;
  r.table = account::accountPlatformTable(r.binding);
  r.binding.bound = true;
  r.channel.baseUrl = in.baseUrl ? account::accountBaseUrlFrom(*in.baseUrl) : std::string();
  r.channel.clientConfig = a.clientConfig;
  r.random = oauth::systemRandomSource();
  r.sink = {&a, &commitToStore};
  r.wake = in.wake;
  a.workbench = in.workbench;
  a.execution = in.execution;
  a.models = in.models;
  a.store.postCommit = {&a, &persistAfterAccountCommit};
  a.coordinator = {false, &r};
  a.commands = {in.bridge, &a.coordinator, in.onBridgeThread, in.threadContext};
  if (a.models != nullptr) a.models->catalog.request = account::accountRequestOperation(r.channel);
  a.composed = true;
  account::startAccountRuntime(r);
}

void pointAccountMethods(BridgeTable& table, AccountComposition& a) noexcept {
  if (!a.composed) return;
  (void)commands::registerAccountCommands(table.sync, a.commands);
}

void pumpAccountOnWake(AccountComposition& a) {
  if (a.composed) account::pumpAccountRuntime(a.runtime);
}

bool handleAccountTimer(AccountComposition& a, std::uint64_t tag) {
  if (tag != account::kAccountRefreshTimerTag) return false;
  if (a.composed) account::handleAccountRefreshTimer(a.runtime);
  return true;
}

void stopAccountOnShutdown(AccountComposition& a) {
  if (!a.composed || a.runtime.stopped) return;
  a.coordinator.closing = true;
  account::commitAccountStop(a.runtime, account::stopAccountRuntime(a.runtime));
  // Every account thread is joined now; nothing posts a wake any more.
  a.runtime.wake = {};
}

void releaseAccountComposition(AccountComposition& a) noexcept {
  if (!a.composed || a.runtime.stopped) return;
  a.runtime.binding.platform = nullptr;
  a.runtime.binding.bound = false;
  try {
    stopAccountOnShutdown(a);
  } catch (...) {
    account::accountFatal("Account runtime could not be stopped");
  }
}

}  // namespace app::shell
