/*
 * Binds a loopback socket for one sign-in attempt, serves the browser's callback on it from a
 * thread of its own, and turns the outcome into one result handed to a sink. The order is bind,
 * start, join, release; a wake in between makes the serving call return early. Both threads reach
 * the listener record and the run through pointers, so both must outlive the join. The verifier
 * and the expected state in the run are zeroed at the end of a run, whether or not a code came.
 */
#include "app/account/callback_listener.h"

#include <cstring>
#include <new>

#include "app/oauth/wipe.h"
#include "platform/thread/thread_name.h"

namespace app::account {

// The handler state keeps a pointer to this table, so it lives at namespace scope and outlasts
// each run.
const oauth::CallbackRules kAccountCallbackRules{kAccountCallbackPath,       kAccountCallbackSuccessPage,
                                                 kAccountCallbackErrorPage,  kAccountCallbackInvalidPage,
                                                 4'096,                      4'096,
                                                 false,                      false};

namespace {

AccountErrorCode serveFailure(Error e) noexcept {
  switch (e) {
    case Error::BindFailed:
    case Error::PortUnavailable: return AccountErrorCode::oauth_bind_failed;
    case Error::TooManyInvalidRequests:
    case Error::IoFailed: return AccountErrorCode::oauth_callback_rejected;
    case Error::Cancelled: return AccountErrorCode::user_cancelled;
    default: return AccountErrorCode::deadline_exceeded;
  }
}

void threadEntry(void* arg) {
  // At 15 characters the name just fits the limit Linux sets for thread names.
  platform::nameThisThread("orv-acct-listen");
  runAccountCallbackListener(*static_cast<AccountCallbackRun*>(arg)); }

}  // namespace

std::expected<std::uint16_t, Error> bindAccountCallbackListener(AccountCallbackListener& listener) {
  if (listener.bound()) return std::unexpected(Error::BindFailed);
  auto socket = std::unique_ptr<oauth::McpLoopbackListener>(new (std::nothrow) oauth::McpLoopbackListener);
  if (socket == nullptr) return std::unexpected(Error::OutOfMemory);
  if (auto bound = oauth::bindLoopbackListener(*socket, {.alsoIpv6 = true}); !bound) {
    return std::unexpected(bound.error());
  }
  // The record takes the socket only after the bind succeeded; a failed attempt frees it and
  // leaves the listener unbound, ready for another try.
  listener.socket = std::move(socket);
  return listener.socket->port;
}

std::expected<void, Error> serveAccountCallbackListener(AccountCallbackListener& listener,
                                                        oauth::McpCallbackHandlerState& state,
                                                        std::uint64_t deadlineNs) {
  if (!listener.bound()) return std::unexpected(Error::BindFailed);
  state.rules = &kAccountCallbackRules;
  return oauth::serveMcpOAuthCallback(*listener.socket, oauth::mcpCallbackHandler(state), deadlineNs);
}

void wakeAccountCallbackListener(AccountCallbackListener& listener) noexcept {
  if (listener.bound()) oauth::requestListenerStop(*listener.socket);
}

void releaseAccountCallbackListener(AccountCallbackListener& listener) noexcept {
  if (!listener.bound()) return;
  // The reset comes last because the stop and the close both work on the socket it frees.
  oauth::requestListenerStop(*listener.socket);
  oauth::closeMcpCallbackListener(*listener.socket);
  listener.socket.reset();
}

void runAccountCallbackListener(AccountCallbackRun& run) noexcept {
  AccountCallbackResult result;
  {
    oauth::McpCallbackHandlerState state;
    state.expectedState = std::string_view(run.expectedState, sizeof run.expectedState);
    // Stays BindFailed when the run has no listener, which is then posted as oauth_bind_failed.
    std::expected<void, Error> served = std::unexpected(Error::BindFailed);
    try {
      if (run.listener != nullptr) served = serveAccountCallbackListener(*run.listener, state, run.deadlineNs);
    } catch (...) {
      // This function is noexcept and a thread body: an exception let through would end the
      // process, so it becomes a rejected callback.
      served = std::unexpected(Error::IoFailed);
    }
    if (!served) {
      result.failure = serveFailure(served.error());
    } else if (!state.done) {
      result.failure = AccountErrorCode::oauth_callback_rejected;
    } else if (state.failed) {
      // The callback was valid but carried an error instead of a code.
      result.failure = AccountErrorCode::user_cancelled;
    } else {
      result.codeReceived = true;
      result.port = run.port;
      std::memcpy(result.codeVerifier, run.codeVerifier, sizeof result.codeVerifier);
      result.code = std::move(state.code);
    }
    // If serving failed after a code was accepted, the code is still here, since only the success
    // branch moves it out.
    state.code.clear();
  }
  // The result is a local whose verifier is zeroed next, so a sink must copy or move what it needs
  // before it returns.
  const bool taken = run.sink.post != nullptr && run.sink.post(run.sink.context, result);
  if (!taken) result.code.clear();
  oauth::wipe(result.codeVerifier, sizeof result.codeVerifier);
  oauth::wipe(run.codeVerifier, sizeof run.codeVerifier);
  oauth::wipe(run.expectedState, sizeof run.expectedState);
}

std::expected<void, Error> startAccountCallbackListener(const IoInterface& io, AccountCallbackRun& run,
                                                        std::uint64_t& thread) noexcept {
  const IoOperations* ops = io.operations;
  if (ops == nullptr || ops->threadStart == nullptr ||
      ui::failed(ops->threadStart(io.context, &threadEntry, &run, &thread))) {
    return std::unexpected(Error::Unexpected);
  }
  return {};
}

}  // namespace app::account
