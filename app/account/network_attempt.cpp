/*
 * Runs one request to the account service on a thread of its own and posts the outcome through the
 * record's sink. Starting an attempt copies the request into the record first and starts the
 * thread last, because the thread reads the record without a lock. The thread body then picks the
 * step, which builds a request, sends it and turns the channel's answer into a NetworkResult. The
 * cancellation word, an atomic, is how the owner reaches a step that is already running. The order
 * is start, perhaps cancel, join, then clear, and only a cleared record can be started again.
 */
#include "app/account/network_attempt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <limits>

#include "app/account/identity_hints.h"
#include "app/account/token_forms.h"
#include "app/base/wipe_text.h"
#include "app/oauth/wipe.h"
#include "platform/thread/thread_name.h"

namespace app::account {

namespace {

// The request's control: the attempt's deadline and cancellation word.
AccountServiceRequest controlled(AccountServiceRequest r, AccountNetworkAttempt& a, std::span<char> response) {
  r.response = response;
  r.controlPresent = true;
  r.deadlineNs = a.deadlineNs;
  // This is the address of the record's own atomic, not a copy, so a cancel made during the
  // request is visible to the channel. The record must therefore stay in place until its thread is
  // joined.
  r.cancelWord = &a.cancelWord;
  return r;
}

AccountRequestResult send(AccountNetworkAttempt& a, const AccountServiceRequest& r) {
  // An unset operation is reported as a channel error with zero status and length, so each step
  // handles it through the same reading code as a real answer.
  if (a.send.run == nullptr || a.send.context == nullptr) return {0, 0, Error::ProtocolFailed};
  return a.send.run(*a.send.context, r);
}

// An empty optional gives false: when the channel reports no error, the request did go out.
bool notSent(const std::optional<Error>& e) noexcept {
  return e && (*e == Error::NetworkNotSent || *e == Error::CancelledNotSent || *e == Error::DeadlineExceededNotSent);
}

// The sent and unsent forms of an error share one word here. Only readCurrentUserAnswer uses this
// mapping, and no refresh token depends on its outcome.
AccountErrorCode channelFailure(Error e) noexcept {
  switch (e) {
    case Error::NetworkFailed:
    case Error::NetworkNotSent: return AccountErrorCode::sorvik_service_unavailable;
    case Error::Cancelled:
    case Error::CancelledNotSent: return AccountErrorCode::user_cancelled;
    case Error::DeadlineExceeded:
    case Error::DeadlineExceededNotSent: return AccountErrorCode::deadline_exceeded;
    default: return AccountErrorCode::sorvik_protocol_invalid;
  }
}

// The intact flag defaults to false, so a caller has to claim explicitly that the refresh token
// was not spent.
NetworkResult failed(AccountErrorCode code, bool intact = false) {
  NetworkResult r;
  r.kind = kIdentityOrFailureResult;
  r.failure = code;
  r.refreshTokenIntact = intact;
  return r;
}

// A failure the channel's answer explains: a refused certificate says so.
NetworkResult failedAfter(const AccountRequestResult& answer, AccountErrorCode code, bool intact = false) {
  NetworkResult r = failed(code, intact);
  // The detail is a view, which stays valid after the attempt ends because it points at a constant
  // with static storage.
  if (answer.error && answer.certificateUntrusted) r.detail = kUntrustedCertificateText;
  return r;
}

NetworkResult loginExchange(AccountNetworkAttempt& a, std::span<char> form, std::span<char> response) {
  if (!a.code.present) return failed(AccountErrorCode::oauth_exchange_failed);
  // The verifier is passed with the full size of its array, so its length does not depend on a
  // terminating zero.
  auto body = writeLoginExchangeForm(form, a.code.code.view(),
                                     std::string_view(a.code.codeVerifier, sizeof a.code.codeVerifier), a.code.port);
  if (!body) return failed(AccountErrorCode::oauth_exchange_failed);
  AccountServiceRequest r;
  r.kind = AccountRequestKind::CodeExchange;
  r.formBody = *body;
  const AccountRequestResult answer = send(a, controlled(r, a, response));
  // The reported body length is capped at the buffer's size, so a length 10 bytes larger than the
  // buffer still gives a view that ends with the buffer.
  auto grant = readLoginExchangeAnswer(answer.error, answer.status,
                                       std::string_view(response.data(), std::min(answer.bodyLength, response.size())),
                                       a.issueTime);
  if (!grant) return failedAfter(answer, grant.error());
  NetworkResult out;
  out.kind = kLoginTokensResult;
  out.grant = std::move(*grant);
  return out;
}

NetworkResult tokenRefresh(AccountNetworkAttempt& a, std::span<char> form, std::span<char> response) {
  // With no token to send, the step ends before the channel is used, which is why the result may
  // say intact.
  if (a.refreshToken.empty()) return failed(AccountErrorCode::token_refresh_failed, true);
  auto body = writeRefreshForm(form, a.refreshToken);
  if (!body) {
    // The form could not be written, so the request never left; passing false for possibly sent
    // lets refreshFailureOf take that into account.
    const RefreshFailure f = refreshFailureOf(Error::TokenRefreshFailed, false);
    return failed(f.code, f.refreshTokenIntact);
  }
  AccountServiceRequest r;
  r.kind = AccountRequestKind::TokenRefresh;
  r.formBody = *body;
  const AccountRequestResult answer = send(a, controlled(r, a, response));
  // The request may have reached the service unless the channel says it certainly did not.
  const bool possiblySent = !notSent(answer.error);
  // The reader also gets the token that was sent: an answer that hands back the same refresh token
  // is refused as sorvik_protocol_invalid.
  auto grant = readRefreshAnswer(answer.error, answer.status,
                                 std::string_view(response.data(), std::min(answer.bodyLength, response.size())),
                                 a.refreshToken, a.issueTime);
  if (!grant) {
    // NetworkNotSent makes possiblySent false and the token can be reported intact; NetworkFailed
    // leaves it true, because the service may have used the token already.
    const RefreshFailure f = refreshFailureOf(grant.error(), possiblySent);
    return failedAfter(answer, f.code, f.refreshTokenIntact);
  }
  NetworkResult out;
  out.kind = kRefreshTokensResult;
  out.grant = std::move(*grant);
  return out;
}

NetworkResult currentUser(AccountNetworkAttempt& a, std::span<char> response) {
  if (a.accessToken.empty()) return failed(AccountErrorCode::sorvik_unauthorized);
  AccountServiceRequest r;
  r.kind = AccountRequestKind::CurrentUser;
  r.bearerToken = a.accessToken;
  const AccountRequestResult answer = send(a, controlled(r, a, response));
  auto identity = readCurrentUserAnswer(answer.error, answer.status,
                                        std::string_view(response.data(), std::min(answer.bodyLength, response.size())));
  if (!identity) return failedAfter(answer, identity.error());
  NetworkResult out;
  // Success and failure share this kind. On success the failure word stays none and the identity
  // is set.
  out.kind = kIdentityOrFailureResult;
  out.identity = std::move(*identity);
  return out;
}

// The record arrives as the thread's single untyped argument. The body it calls is noexcept, so no
// exception leaves the thread function.
void threadEntry(void* arg) {
  platform::nameThisThread("orv-acct-net");
  runAccountNetworkAttempt(*static_cast<AccountNetworkAttempt*>(arg)); }

}  // namespace

void LoginCodeMaterial::clear() noexcept {
  code.clear();
  // The verifier is a plain array with no destructor to zero it, so it has to be wiped by hand.
  oauth::wipe(codeVerifier, sizeof codeVerifier);
  port = 0;
  present = false;
}

void NetworkResult::clear() noexcept {
  grant.reset();  // a TokenGrant zeroes its texts when dropped
  identity.reset();
  failure = AccountErrorCode::none;
  refreshTokenIntact = false;
  detail = {};
}

std::expected<AccountIdentity, AccountErrorCode> readCurrentUserAnswer(std::optional<Error> channelError,
                                                                       std::uint16_t status, std::string_view body) {
  // A channel error is decided first; status and body are read only when the channel reports none.
  if (channelError) return std::unexpected(channelFailure(*channelError));
  if (status == 200) return readCurrentUserBody(body);
  // Only two error words mean that the sign-in is gone. A 401 with user_not_found gives
  // sorvik_unauthorized, while a 401 with invalid_grant or without a readable word counts as a
  // protocol error.
  if (status == 401) {
    const std::optional<std::string_view> word = readOAuthErrorWord(body);
    if (word && (*word == "user_not_found" || *word == "authorization_revoked")) {
      return std::unexpected(AccountErrorCode::sorvik_unauthorized);
    }
    return std::unexpected(AccountErrorCode::sorvik_protocol_invalid);
  }
  if (status == 429) return std::unexpected(AccountErrorCode::sorvik_rate_limited);
  if (status >= 500 && status <= 599) return std::unexpected(AccountErrorCode::sorvik_service_unavailable);
  return std::unexpected(AccountErrorCode::sorvik_protocol_invalid);
}

void runAccountNetworkAttempt(AccountNetworkAttempt& a) noexcept {
  // The form and the answer live in fixed buffers, zeroed on every path. They are asked for
  // without throwing: a refusal is a failure to post, not an exception out of this body.
  std::unique_ptr<std::array<char, 2 * kTokenFormBytes>> buffers(new (std::nothrow) std::array<char, 2 * kTokenFormBytes>);
  NetworkResult result;
  if (buffers == nullptr) {
    // Nothing was sent, so a refresh token is still good.
    result = failed(AccountErrorCode::local_resource_exhausted, a.step == NetworkStep::tokenRefresh);
  } else {
    // Both spans are halves of one allocation, so the single wipe below covers the form and the
    // answer.
    const std::span<char> form(buffers->data(), kTokenFormBytes);
    const std::span<char> response(buffers->data() + kTokenFormBytes, kTokenFormBytes);
    // This function is noexcept, so an exception that got past the catch would end the process.
    try {
      switch (a.step) {
        case NetworkStep::loginExchange: result = loginExchange(a, form, response); break;
        case NetworkStep::tokenRefresh: result = tokenRefresh(a, form, response); break;
        case NetworkStep::currentUser: result = currentUser(a, response); break;
      }
    } catch (...) {
      // Out of memory copying an answer: whether a refresh reached the service is unknown.
      result = failed(AccountErrorCode::local_resource_exhausted);
    }
    // This runs after normal and caught endings alike, before the block is freed and before the
    // result is posted. Whatever a result carries must therefore own its text and not point into
    // the buffer.
    oauth::wipe(buffers->data(), buffers->size());
  }
  // A missing sink counts as a refusal, and the result is then cleared here.
  const bool taken = a.sink.post != nullptr && a.sink.post(a.sink.context, a.attemptId, result);
  if (!taken) result.clear();
}

std::expected<void, Error> startAccountNetworkAttempt(AccountNetworkAttempt& a, const NetworkAttemptRequest& request,
                                                      LoginCodeMaterial& code) {
  // A joined record still counts as started until it is cleared.
  if (a.started) return std::unexpected(Error::AlreadyStarted);
  if (request.attemptId == 0 || request.issueTime < 0) return std::unexpected(Error::InvalidArgument);
  std::uint64_t now = 0;
  const IoOperations* ops = request.io.operations;
  if (ops != nullptr && ops->monotonicNs != nullptr) (void)ops->monotonicNs(request.io.context, &now);
  // The sum is capped instead of wrapping. A clock reading of 5'000'000'000 gives 35'000'000'000,
  // and a reading within 30 seconds of the largest value gives that largest value.
  std::uint64_t deadline = now > std::numeric_limits<std::uint64_t>::max() - kNetworkAttemptDeadlineNs
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + kNetworkAttemptDeadlineNs;
  // Zero means no sign-in deadline and must be excluded before taking the minimum, or it would
  // win. With 35'000'000'000 from above and a sign-in deadline of 20'000'000'000, the attempt gets
  // the latter.
  if (code.present && request.signInDeadlineNs != 0) deadline = std::min(deadline, request.signInDeadlineNs);
  // The string copies can run out of memory, so they come before the code is moved; a failure
  // clears both sides and is reported as a thread that did not start.
  try {
    a.refreshToken.assign(request.refreshToken);
    a.accessToken.assign(request.accessToken);
  } catch (...) {
    clearAccountNetworkAttempt(a);
    code.clear();
    return std::unexpected(Error::ThreadSpawnFailed);
  }
  a.step = request.step;
  a.attemptId = request.attemptId;
  a.issueTime = request.issueTime;
  a.deadlineNs = deadline;
  a.send = request.send;
  a.sink = request.sink;
  a.io = request.io;
  // A cancel made before the start has no effect, because the word is zeroed here.
  a.cancelWord.store(0, std::memory_order_relaxed);
  a.code.code = std::move(code.code);
  std::memcpy(a.code.codeVerifier, code.codeVerifier, sizeof a.code.codeVerifier);
  a.code.port = code.port;
  a.code.present = code.present;
  // The verifier was copied, not moved, so the caller's bytes remain until this call zeroes them.
  code.clear();
  // The record must be complete by now: the new thread may read it, and even post its result,
  // before threadStart returns.
  if (ops == nullptr || ops->threadStart == nullptr ||
      ui::failed(ops->threadStart(request.io.context, &threadEntry, &a, &a.thread))) {
    clearAccountNetworkAttempt(a);
    return std::unexpected(Error::ThreadSpawnFailed);
  }
  a.started = true;
  a.joined = false;
  return {};
}

void cancelAccountNetworkAttempt(AccountNetworkAttempt& a) noexcept {
  // The word is set before the wake. In the other order a waiter could wake, still read 0 and go
  // back to sleep.
  a.cancelWord.store(1, std::memory_order_release);
  const IoOperations* ops = a.io.operations;
  if (ops != nullptr && ops->futexWake != nullptr) {
    (void)ops->futexWake(a.io.context, &a.cancelWord, std::numeric_limits<std::uint32_t>::max());
  }
}

void joinAccountNetworkAttempt(AccountNetworkAttempt& a) noexcept {
  // Joining twice, or joining a record that was never started, returns at once.
  if (!a.started || a.joined) return;
  if (a.thread == 0) accountFatal("started Account network attempt has no thread");
  const IoOperations* ops = a.io.operations;
  if (ops != nullptr && ops->threadJoin != nullptr) (void)ops->threadJoin(a.io.context, a.thread);
  a.joined = true;
}

// This also undoes a start that failed halfway. It is the only place where started goes back to
// false.
void clearAccountNetworkAttempt(AccountNetworkAttempt& a) noexcept {
  a.code.clear();
  wipeText(a.refreshToken);
  wipeText(a.accessToken);
  a.step = NetworkStep::currentUser;
  a.attemptId = 0;
  a.issueTime = 0;
  a.deadlineNs = 0;
  a.send = {};
  a.sink = {};
  a.cancelWord.store(0, std::memory_order_relaxed);
  a.thread = 0;
  a.started = false;
  a.joined = false;
}

}  // namespace app::account
