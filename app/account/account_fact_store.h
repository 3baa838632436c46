// The account commit sink: the application's copy of the last AccountFact the runtime
// published, and the snapshot's account record over it. Every commit validates the fact, keeps
// a copy of every text, rebuilds the record and then runs the Workbench's post-commit step (the
// scheduled-task store persisted again with its secret checks, or the change callback, and the
// revision raised), also when the fact equals the stored one.
//
// The store reserves, when it is made, room for every text of a valid fact at its largest and
// for the largest day list, so a commit copies into that room and allocates nothing: once the
// store exists, only an invalid fact can stop a commit.
//
// UI thread only.
#pragma once

#include <vector>

#include "app/account/account_runtime.h"
#include "app/account/account_view.h"
#include "app/snapshot/account_member.h"

namespace app::account {

// What runs after every stored fact.
struct AccountPostCommit {
  void* context = nullptr;
  void (*run)(void* context) noexcept = nullptr;
};

struct AccountFactStore {
  AccountFactStore();  // reserves the room (may throw std::bad_alloc)

  AccountFact fact;  // the stored copy
  std::vector<UsageHistoryDay> spareDays;  // reserved day entries the stored day list does not use
  std::vector<snapshot::AccountUsageDay> days;
  snapshot::AccountSnapshotRecord record;  // points into `fact` and `days`
  AccountPostCommit postCommit;
  std::uint64_t commits = 0;
};

// Validates, stores and publishes the fact; an invalid fact ends the process with "Account commit
// sink received an invalid Account fact" (a stored copy that fails the check again, with "Account
// published an invalid AccountFact"). Allocates nothing.
void commitAccountFact(AccountFactStore& store, const AccountFact& fact) noexcept;

// The runtime's sink over a store.
[[nodiscard]] AccountFactSink accountFactSink(AccountFactStore& store) noexcept;

}  // namespace app::account
