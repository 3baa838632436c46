// The six "orvane.account." bridge methods and their registration in the dispatcher's handler
// table. All six take the empty object and share runAccountOperation, which passes the common
// admission, reads the payload with parseEmptyArguments, hands the method's operation to the
// account coordinator and answers {"accepted":…,"errorCode":"…","attemptId":"…"|null} at once;
// network work goes on in the account's workers and reaches the page through the snapshot.
//
// Errors of the call, in this order: BridgeStopping (not composed, or stopping),
// BridgeCallbackCapacity (the in-use counter at its largest value; raised for the call and
// lowered on every exit), NoConnection, StaleConnection, EventWindowMismatch,
// InvalidBridgeThread, InvalidBridgePayload, then InvalidAccountCommandResult for a result that
// breaks the reply's rules and NoSpaceLeft for a reply that does not fit. A context without a
// coordinator is a broken composition and ends the process ("Account coordinator is not
// composed").
//
//   AccountCommandContext context{&taskMethods, &coordinator, &isUiThread, &services};
//   registerAccountCommands(table.sync, context);
//
// UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "app/account/account_operations.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "ui/bridge/bridge_router.h"

namespace app::commands {

struct AccountCommandContext {
  BridgeMethodContext* bridge = nullptr;  // the dispatcher's running state, connection and in-use counter
  account::AccountCoordinator* coordinator = nullptr;
  // The bridge-thread check: false off the bridge thread (null: not checked).
  bool (*onBridgeThread)(const void* context) noexcept = nullptr;
  const void* threadContext = nullptr;
};

BridgeMethodReply runAccountOperation(AccountCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity, account::AccountOperation operation) noexcept;

// The six methods as dispatcher entries over the context, in operation order.
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 6> accountBridgeEntries(AccountCommandContext& context) noexcept;

// Points every entry named by one of the six methods at its handler; the number replaced.
std::size_t registerAccountCommands(std::span<ui::bridge::BridgeHandlerEntry> dispatcher,
                                    AccountCommandContext& context) noexcept;

}  // namespace app::commands
