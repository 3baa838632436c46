/*
 * Each dispatcher entry leads to an accountEntry instance that fixes one operation and calls
 * runAccountOperation, which admits the call, checks the payload, executes the operation and
 * writes the reply into the caller's buffer. Errors travel as numbers inside and become names only
 * at the dispatcher's edge. The in-use counter of the shared bridge context spans the call:
 * admission raises it and a guard in runAccountOperation takes over from there.
 */
#include "app/commands/account_commands.h"

#include <new>

#include "app/account/account_machine.h"
#include "app/commands/argument_readers.h"
#include "app/commands/command_support.h"

namespace app::commands {
namespace {

using account::AccountOperation;

// Returns 0 with the counter still raised, which the caller must then lower, or an error number
// with the counter as it was found.
std::uint16_t admitAccountCall(AccountCommandContext& context, const BridgeMethodRequest& request) noexcept {
  if (context.bridge == nullptr) return errorNumber(Error::BridgeStopping);
  BridgeMethodContext& c = *context.bridge;
  if (!c.composed || c.stopping) return errorNumber(Error::BridgeStopping);
  // Checked before the increment, which would otherwise wrap the counter to 0 and make a busy
  // bridge look idle.
  if (c.inUse == UINT64_MAX) return errorNumber(Error::BridgeCallbackCapacity);
  ++c.inUse;
  std::uint16_t e = 0;
  if (!c.connected) {
    e = errorNumber(Error::NoConnection);
  } else if (!c.connectionCurrent) {
    e = errorNumber(Error::StaleConnection);
  } else if (request.windowId == 0 || request.windowId != c.windowId) {
    // Window 0 is refused by itself, since a context whose own windowId is still 0 would otherwise
    // match it.
    e = errorNumber(Error::EventWindowMismatch);
  } else if (context.onBridgeThread != nullptr && !context.onBridgeThread(context.threadContext)) {
    e = errorNumber(Error::InvalidBridgeThread);
  }
  if (e != 0) --c.inUse;
  return e;
}

// The operation is a template argument because the handler is a plain function whose one context
// pointer is already taken by the AccountCommandContext.
template <AccountOperation Operation>
std::expected<std::string_view, std::string_view> accountEntry(void* context, const ui::bridge::BridgeCall& call,
                                                               char* buffer, std::size_t capacity) {
  const BridgeMethodReply reply = runAccountOperation(*static_cast<AccountCommandContext*>(context),
                                                      BridgeMethodRequest{call.payload, call.windowId}, buffer,
                                                      capacity, Operation);
  if (reply.error != 0) return std::unexpected(errorName(static_cast<Error>(reply.error)));
  // The view points into the caller's buffer and is valid only as long as that buffer is.
  return std::string_view(buffer, reply.length);
}

}  // namespace

BridgeMethodReply runAccountOperation(AccountCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity, AccountOperation operation) noexcept {
  if (const std::uint16_t e = admitAccountCall(context, request); e != 0) return fail(e);
  // Created only after admission succeeded: a refused call has already lowered the counter itself.
  InUseGuard guard{*context.bridge};
  if (auto empty = parseEmptyArguments(request.payload); !empty) return fail(empty.error());
  account::AccountCoordinator* coordinator = context.coordinator;
  if (coordinator == nullptr || coordinator->runtime == nullptr) account::accountFatal("Account coordinator is not composed");
  account::AccountOperationResult result;
  try {
    result = account::executeAccountOperation(*coordinator->runtime, operation, coordinator->closing);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  // The operation has already run here, so a reply that cannot be written fails the call without
  // undoing it.
  auto written = account::writeAccountOperationReply(result, buffer, capacity);
  if (!written) return fail(written.error());
  return {*written, 0};
}

// Names and operations are paired by position, so a change to the order of kAccountMethodNames
// must be made here too. The entries keep the address of context, which must outlive them.
std::array<ui::bridge::BridgeHandlerEntry, 6> accountBridgeEntries(AccountCommandContext& context) noexcept {
  const auto& names = account::kAccountMethodNames;
  return {{
      {names[0], &context, &accountEntry<AccountOperation::beginLogin>},
      {names[1], &context, &accountEntry<AccountOperation::cancelOperation>},
      {names[2], &context, &accountEntry<AccountOperation::retryRefresh>},
      {names[3], &context, &accountEntry<AccountOperation::refreshSummary>},
      {names[4], &context, &accountEntry<AccountOperation::openRecharge>},
      {names[5], &context, &accountEntry<AccountOperation::logout>},
  }};
}

// Matches by name only: other entries stay untouched, a missing name is not added, and a name
// listed twice is replaced and counted twice.
std::size_t registerAccountCommands(std::span<ui::bridge::BridgeHandlerEntry> dispatcher,
                                    AccountCommandContext& context) noexcept {
  const auto own = accountBridgeEntries(context);
  std::size_t replaced = 0;
  for (ui::bridge::BridgeHandlerEntry& entry : dispatcher)
    for (const ui::bridge::BridgeHandlerEntry& e : own)
      if (entry.name == e.name) entry = e, ++replaced;
  return replaced;
}

}  // namespace app::commands
