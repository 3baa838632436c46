// The account inside the composed application: the Account Runtime over the platform binding
// and the account service channel, the commit sink whose record the snapshot shows, the
// coordinator behind the six "orvane.account." methods, and the models' catalog fetch kept in
// step with the signed-in account.
//
// The composition calls, all on the UI thread:
//   composeAccountOnStart   once, after the stores and the models: binds the platform, reads
//                           the base URL setting, commits the first state from the stored
//                           refresh token and marker;
//   pointAccountMethods     with the bridge table, once the methods' context is composed;
//   pumpAccountOnWake       on every application wake (drains the login mailbox, merges a
//                           finished usage fetch);
//   handleAccountTimer      with every timer tag (true for "QZACCTRF", which it handles);
//   stopAccountOnShutdown   once, before the models front stops (a running refresh's rotated
//                           token is stored, every account thread joined, the port closed);
//   releaseAccountComposition  with the application record's release.
//
// After every commit that changes the view state or the credential generation, the models'
// catalog fetch is given the account's service credential (or none) and brought in step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/account/account_fact_store.h"
#include "app/account/account_operations.h"
#include "app/account/account_runtime.h"
#include "app/commands/account_commands.h"
#include "app/shell/bridge_table.h"
#include "platform/http/client.h"

namespace app {
struct Workbench;
struct ExecutionConfigSlot;
}  // namespace app

namespace app::shell {

struct ModelsFrontState;

struct AccountComposition {
  // Set before the start (tests): the channel's client configuration (a CA file to trust), and
  // a wall clock in place of CLOCK_REALTIME.
  platform::http::ClientConfig clientConfig;
  std::optional<account::WallClock> clockForTesting;

  account::AccountRuntime runtime;
  account::AccountFactStore store;
  account::AccountCoordinator coordinator;
  commands::AccountCommandContext commands;
  bool composed = false;

  // What the sink's post-commit step and the models hook reach.
  Workbench* workbench = nullptr;
  const ExecutionConfigSlot* execution = nullptr;
  ModelsFrontState* models = nullptr;  // null: no models front
  // The last view state and credential generation the models were brought in step with.
  bool followed = false;
  account::AccountViewState followedState = account::AccountViewState::checking;
  std::uint64_t followedGeneration = 0;
};

struct AccountStartInputs {
  const ui::PlatformInterface* platform = nullptr;  // the application's copy, kept for the run
  std::optional<std::string_view> baseUrl;          // the ORVANE_ACCOUNT_BASE_URL setting as read
  account::AccountWake wake;                        // the application wake, from any thread
  Workbench* workbench = nullptr;
  const ExecutionConfigSlot* execution = nullptr;
  ModelsFrontState* models = nullptr;
  BridgeMethodContext* bridge = nullptr;
  bool (*onBridgeThread)(const void* context) noexcept = nullptr;
  const void* threadContext = nullptr;
};

void composeAccountOnStart(AccountComposition& account, const AccountStartInputs& inputs);
void pointAccountMethods(BridgeTable& table, AccountComposition& account) noexcept;
void pumpAccountOnWake(AccountComposition& account);
[[nodiscard]] bool handleAccountTimer(AccountComposition& account, std::uint64_t tag);
void stopAccountOnShutdown(AccountComposition& account);
// After the run: a runtime the shutdown did not stop is stopped without the platform (which may
// be gone), so no account thread outlives the application record.
void releaseAccountComposition(AccountComposition& account) noexcept;

}  // namespace app::shell
