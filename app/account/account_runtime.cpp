/*
 * Carries an account through sign-in, token refresh, identity lookup, cancel and logout by
 * committing machine states and running the effect each commit may carry. commitAccountResult
 * installs a machine, hands the fact to the sink and then runs the pending effect, which may start
 * a worker. Workers, and effects that fail at once, post into a single mailbox slot guarded by a
 * futex lock, and pumpAccountRuntime turns what it finds there into the next commit. The
 * credential generation, the in-flight flag and the stored marker together decide whether an
 * answer still belongs to the credentials now in use. The order of use is startAccountRuntime,
 * then pumps and timer calls, then stopAccountRuntime and commitAccountStop with the input it
 * returned.
 */
#include "app/account/account_runtime.h"

#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "app/account/refresh_schedule.h"
#include "app/base/wipe_text.h"
#include "app/oauth/form.h"
#include "app/oauth/text_writer.h"
#include "app/oauth/wipe.h"
#include "platform/json/utf8.h"

namespace app::account {

namespace {

constexpr std::string_view kInvalidViewText = "Account Runtime prepared an invalid canonical AccountFact";
constexpr std::string_view kInvalidFactText = "Account commit sink received an invalid Account fact";
constexpr std::string_view kConsumedResultText = "Account login mailbox contains consumed result";
constexpr std::string_view kCancelDiscardedText = "Account cancel discarded another attempt";
constexpr std::string_view kBindingOffThreadText = "Account platform binding released off main thread";
constexpr std::string_view kLoginNoThreadText = "started login has no thread";

// A working copy of a refresh token, wiped on every way out of the function that holds it.
struct WipedToken {
  std::string text;
  explicit WipedToken(std::string_view token) : text(token) {}
  WipedToken(const WipedToken&) = delete;
  WipedToken& operator=(const WipedToken&) = delete;
  ~WipedToken() { wipeText(text); }
};

// Wraps from the largest value to 1 and so skips 0, which readSignedInIdentity treats as having no
// credential.
std::uint64_t nextGeneration(std::uint64_t g) noexcept { return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1; }

// ---- the mailbox lock: a futex word, 0 free, 1 held, 2 held with waiters ----

void lockMailbox(AccountRuntime& r) noexcept {
  // The uncontended path is a single exchange from 0 to 1 and needs no system call.
  std::uint32_t expected = 0;
  if (r.mailboxLock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  const IoOperations* ops = r.binding.io.operations;
  // A waiter marks the word 2 before it sleeps, so the holder's unlock knows to wake someone. When
  // the exchange returns 0 the lock is taken with the word at 2, which costs at most one needless
  // wake. Without a futexWait operation the loop spins.
  while (r.mailboxLock.exchange(2, std::memory_order_acquire) != 0) {
    std::uint8_t timedOut = 0;
    if (ops != nullptr && ops->futexWait != nullptr) (void)ops->futexWait(r.binding.io.context, &r.mailboxLock, 2, -1, &timedOut);
  }
}

void unlockMailbox(AccountRuntime& r) noexcept {
  // Only an old value of 2 means someone may be asleep. One waiter is woken, and since it takes
  // the lock with the value 2 again, its own unlock wakes the next.
  if (r.mailboxLock.exchange(0, std::memory_order_release) == 2) {
    const IoOperations* ops = r.binding.io.operations;
    if (ops != nullptr && ops->futexWake != nullptr) (void)ops->futexWake(r.binding.io.context, &r.mailboxLock, 1);
  }
}

void callWake(AccountRuntime& r) noexcept {
  if (r.wake.wake != nullptr) r.wake.wake(r.wake.context);
}

// Posts a kind 3 failure or logout result for an effect; the slot taken drops it.
void postAccountResult(AccountRuntime& r, std::uint64_t attemptId, AccountErrorCode failure, bool logoutFinished = false,
                       bool intact = false) {
  // An effect reports its outcome through the mailbox, as a worker does, instead of committing it
  // directly. The commit that ran the effect can then finish before the next pump handles the
  // failure.
  NetworkResult result;
  result.kind = kIdentityOrFailureResult;
  result.failure = failure;
  result.refreshTokenIntact = intact;
  lockMailbox(r);
  if (r.mailbox.occupied) {
    // The result itself is lost, but the flag makes the next take treat the result already in the
    // slot as a failed operation.
    r.mailboxOverflow = true;
    unlockMailbox(r);
    return;
  }
  r.mailbox.occupied = true;
  r.mailbox.attemptId = attemptId;
  r.mailbox.kind = kIdentityOrFailureResult;
  r.mailbox.network = std::move(result);
  r.mailbox.logoutFinished = logoutFinished;
  unlockMailbox(r);
  // The wake comes after the unlock, so a pump it starts does not have to wait for this thread to
  // let go of the mailbox.
  callWake(r);
}

// Takes what the mailbox holds and clears the slot; with `overflow` read and cleared after. An
// empty take leaves the flag alone: a result dropped while the slot was being emptied belongs to
// the one posted since, which the next take finds.
std::optional<LoginMailboxSlot> takeSlot(AccountRuntime& r, bool& overflow) {
  std::optional<LoginMailboxSlot> taken;
  overflow = false;
  lockMailbox(r);
  if (r.mailbox.occupied) {
    taken.emplace(std::move(r.mailbox));
    // A fresh slot clears `occupied`, which posters test. If it stayed set, later results would be
    // counted as overflow.
    r.mailbox = LoginMailboxSlot{};
  }
  unlockMailbox(r);
  if (!taken) return taken;
  lockMailbox(r);
  overflow = r.mailboxOverflow;
  r.mailboxOverflow = false;
  unlockMailbox(r);
  return taken;
}

// Empties the mailbox for good (a cancel, an abort): whatever it holds, and the overflow flag.
std::optional<LoginMailboxSlot> emptyMailbox(AccountRuntime& r) {
  bool overflow = false;
  std::optional<LoginMailboxSlot> taken = takeSlot(r, overflow);
  // takeSlot leaves the flag alone when the slot was empty, so it is cleared here in either case.
  // A flag left over from the cancelled work would turn the next attempt's good result into a
  // failure.
  lockMailbox(r);
  r.mailboxOverflow = false;
  unlockMailbox(r);
  return taken;
}

// ---- workers ----

void joinLoginListener(AccountRuntime& r) {
  // Also serves a listener whose thread never started: the join is skipped, and the release, the
  // wipes and the reset still happen. It waits for the thread without asking it to end;
  // stopLoginListener does that first.
  AccountSignIn& s = r.signIn;
  if (s.started && !s.joined) {
    if (s.thread == 0) accountFatal(kLoginNoThreadText);
    const IoOperations* ops = r.binding.io.operations;
    if (ops != nullptr && ops->threadJoin != nullptr) (void)ops->threadJoin(r.binding.io.context, s.thread);
    s.joined = true;
  }
  // The release must follow the join, because the running thread uses this listener through
  // `run.listener`.
  releaseAccountCallbackListener(s.listener);
  // The verifier and the state exist twice, in the PKCE material and in the copies made for the
  // thread. Both are zeroed before the plain reset of `run`.
  oauth::wipe(&s.pkce, sizeof s.pkce);
  oauth::wipe(s.run.codeVerifier, sizeof s.run.codeVerifier);
  oauth::wipe(s.run.expectedState, sizeof s.run.expectedState);
  s.run = AccountCallbackRun{};
  // runOAuthEffect refuses a new sign-in while `inUse` or `started` is set, so this reset is what
  // admits the next one. The attempt id and the deadline are gone after it: a caller that needs
  // them reads them first.
  s.inUse = false;
  s.attemptId = 0;
  s.deadlineNs = 0;
  s.started = s.joined = false;
  s.thread = 0;
}

void stopLoginListener(AccountRuntime& r) {
  // The thread is woken before it is joined. Without the wake, the join could block for as long as
  // the listener waits for a browser callback.
  if (r.signIn.started && !r.signIn.joined) wakeAccountCallbackListener(r.signIn.listener);
  joinLoginListener(r);
}

void joinNetworkAttemptFor(AccountRuntime& r, std::uint64_t attemptId) {
  // The id check keeps a late result of an earlier attempt from blocking on the worker of a newer
  // one.
  if (r.network.started && r.network.attemptId == attemptId) joinAccountNetworkAttempt(r.network);
}

// Cancel, join, clear, in that order: the attempt's storage may be reset only when its thread no
// longer uses it. An attempt already joined is just cleared.
void stopNetworkAttempt(AccountRuntime& r) {
  if (!r.network.started) return;
  if (!r.network.joined) cancelAccountNetworkAttempt(r.network);
  joinAccountNetworkAttempt(r.network);
  clearAccountNetworkAttempt(r.network);
}

void abortAccountAttempts(AccountRuntime& r) {
  // The workers are stopped before the mailbox is emptied, since each of them can still post until
  // it has been joined.
  stopLoginListener(r);
  stopNetworkAttempt(r);
  (void)emptyMailbox(r);  // its token texts are zeroed as the slot is dropped
}

bool sinkCallback(void* context, AccountCallbackResult& result) noexcept {
  auto& r = *static_cast<AccountRuntime*>(context);
  // The attempt id can be read here without a lock: it is set before the listener starts and reset
  // only after its thread has been joined.
  return postLoginCallbackResult(r, r.signIn.attemptId, result);
}

bool networkSink(void* context, std::uint64_t attemptId, NetworkResult& result) noexcept {
  return postNetworkResult(*static_cast<AccountRuntime*>(context), attemptId, result);
}

std::optional<std::int64_t> wallSeconds(const AccountRuntime& r) {
  // Gives nothing when the clock cannot be read, and also for a value above the signed 64-bit
  // maximum, which would otherwise turn into a negative time.
  const std::optional<std::uint64_t> now = r.table.readClock(*r.table.clockContext);
  if (!now || *now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*now);
}

std::string_view tokenBeingSpent(const AccountRuntime& r) {
  // The held token wins; the stored candidate counts only until a first grant has been stored. The
  // result is a view into the runtime, so a caller that goes on to release or wipe either string
  // must copy it first. It is empty when there is neither.
  return r.credentials.held ? std::string_view(r.credentials.refreshToken) : std::string_view(r.storedCandidate);
}

// Fills what the three network steps share. The caller adds what its own step needs: the refresh
// token, the access token or the sign-in deadline.
NetworkAttemptRequest networkRequest(AccountRuntime& r, NetworkStep step, std::uint64_t attemptId, std::int64_t now) {
  NetworkAttemptRequest q;
  q.step = step;
  q.attemptId = attemptId;
  q.issueTime = now;
  q.send = accountRequestOperation(r.channel);
  q.sink = {&r, &networkSink};
  q.io = r.binding.io;
  return q;
}

// ---- the effects ----

void runOAuthEffect(AccountRuntime& r, std::uint64_t attemptId) {
  if (!r.binding.bound) return postAccountResult(r, attemptId, AccountErrorCode::credential_store_read_failed);
  // One sign-in runs at a time. Attempt 0 is refused because joinLoginListener uses 0 to mean that
  // no attempt owns the listener.
  if (r.signIn.inUse || r.signIn.started || attemptId == 0) {
    return postAccountResult(r, attemptId, AccountErrorCode::local_resource_exhausted);
  }
  if (r.channel.baseUrl.empty()) return postAccountResult(r, attemptId, AccountErrorCode::sorvik_platform_unsupported);
  AccountSignIn& s = r.signIn;
  s.attemptId = attemptId;
  std::uint64_t now = 0;
  if (r.binding.io.operations != nullptr) (void)r.binding.io.operations->monotonicNs(r.binding.io.context, &now);
  // The deadline is counted on the monotonic clock, so a change of the wall clock does not move
  // it. It covers the whole sign-in: the code exchange later gets this same value and not a new
  // allowance.
  s.deadlineNs = now + kSignInDeadlineNs;
  if (oauth::generatePkceMaterial(r.random, s.pkce) != 0) {
    oauth::wipe(&s.pkce, sizeof s.pkce);
    return postAccountResult(r, attemptId, AccountErrorCode::oauth_callback_rejected);
  }
  // The listener is bound before the URL is written, because the port it gets is part of the
  // redirect_uri.
  auto port = bindAccountCallbackListener(s.listener);
  if (!port) {
    oauth::wipe(&s.pkce, sizeof s.pkce);
    return postAccountResult(r, attemptId, AccountErrorCode::oauth_bind_failed);
  }
  char redirect[128];
  char url[4096];
  oauth::FixedWriter redirectWriter(redirect);
  const std::string endpoint = r.channel.baseUrl + "/oauth/authorize";
  oauth::FixedWriter urlWriter(url);
  // The redirect_uri stays empty in this constant array and is filled in the copy below, once the
  // redirect text has been written with the bound port.
  const oauth::FormField fields[] = {{"response_type", "code"},
                                     {"client_id", "orvane"},
                                     {"redirect_uri", {}},
                                     {"scope", "read model:invoke"},
                                     {"state", std::string_view(s.pkce.state, sizeof s.pkce.state)},
                                     {"code_challenge", std::string_view(s.pkce.code_challenge, sizeof s.pkce.code_challenge)}};
  bool written = oauth::writeAccountRedirectUri(redirectWriter, *port).has_value();
  if (written) {
    oauth::FormField all[6];
    std::copy(std::begin(fields), std::end(fields), all);
    all[2].second = redirectWriter.text();
    // Each write runs only if the one before it succeeded, so a URL that does not fit its buffer
    // fails the sign-in and is not sent off cut short. S256 tells the service that the challenge
    // is a SHA-256 hash of the verifier.
    written = urlWriter.write(endpoint).has_value() && urlWriter.put('?').has_value() &&
              oauth::writeFormFields(urlWriter, all).has_value() &&
              urlWriter.write("&code_challenge_method=S256").has_value();
  }
  // Wipes the URL and the PKCE material and posts the failure, but does not touch the listener.
  // Each caller has to release that itself beforehand.
  const auto failAll = [&](AccountErrorCode code) {
    oauth::wipe(url, sizeof url);
    oauth::wipe(&s.pkce, sizeof s.pkce);
    postAccountResult(r, attemptId, code);
  };
  if (!written) {
    releaseAccountCallbackListener(s.listener);
    return failAll(AccountErrorCode::oauth_callback_rejected);
  }
  s.run = AccountCallbackRun{};
  s.run.listener = &s.listener;
  s.run.deadlineNs = s.deadlineNs;
  s.run.port = *port;
  // The thread gets its own copies of the verifier and the expected state. `run` must be complete
  // before the start below, since the thread works from it.
  std::memcpy(s.run.codeVerifier, s.pkce.code_verifier, sizeof s.run.codeVerifier);
  std::memcpy(s.run.expectedState, s.pkce.state, sizeof s.run.expectedState);
  s.run.sink = {&r, &sinkCallback};
  // `inUse` is set before the start and `started` only after it succeeded. After a failed start,
  // joinLoginListener therefore cleans up without joining a thread that does not exist.
  s.inUse = true;
  if (!startAccountCallbackListener(r.binding.io, s.run, s.thread)) {
    joinLoginListener(r);
    return failAll(AccountErrorCode::local_resource_exhausted);
  }
  s.started = true;
  const std::string_view text = urlWriter.text();
  // The browser is opened only if the finished text still begins with the channel's own authorize
  // endpoint followed by a question mark.
  const bool opened = text.size() <= sizeof url && text.substr(0, endpoint.size() + 1) == endpoint + "?" &&
                      r.table.openSignInUrl(*r.table.signInUrlContext, text).has_value();
  // The URL carries the state and the challenge, so the buffer is zeroed whether or not the
  // browser opened.
  oauth::wipe(url, sizeof url);
  if (opened) return;
  stopLoginListener(r);
  // The listener may have posted a result of its own while it was being stopped. It is taken out
  // first; left in the slot, it would push out the failure posted next.
  bool overflow = false;
  (void)takeSlot(r, overflow);
  postAccountResult(r, attemptId, AccountErrorCode::oauth_browser_open_failed);
}

void runLoginExchangeEffect(AccountRuntime& r, std::uint64_t attemptId, AccountEffect& effect) {
  // takeAccountMailboxResult left the port and the deadline here when the callback arrived.
  // Reading them also zeroes them, so they serve one exchange and cannot leak into a later one.
  const std::uint16_t port = std::exchange(r.exchangePort, 0);
  const std::uint64_t signInDeadline = std::exchange(r.exchangeDeadlineNs, 0);
  if (!r.binding.bound) return postAccountResult(r, attemptId, AccountErrorCode::credential_store_read_failed);
  const std::optional<std::int64_t> now = wallSeconds(r);
  AuthorizationCodeMaterial& material = effect.codeMaterial;
  // The verifier must have exactly the PKCE field length, because a fixed number of bytes is
  // copied out of it below. A shorter string would be read past its end.
  if (!now || material.code.empty() || material.codeVerifier.size() != oauth::kPkceFieldBytes) {
    wipeText(material.code);
    wipeText(material.codeVerifier);
    return postAccountResult(r, attemptId, AccountErrorCode::account_operation_failed);
  }
  LoginCodeMaterial code;
  code.code = oauth::SecretBytes(material.code);
  std::memcpy(code.codeVerifier, material.codeVerifier.data(), sizeof code.codeVerifier);
  code.port = port;
  code.present = true;
  // The source strings are wiped as soon as their content has been copied. On the unbound return
  // above, runAccountEffect does this wipe after the effect.
  wipeText(material.code);
  wipeText(material.codeVerifier);
  NetworkAttemptRequest q = networkRequest(r, NetworkStep::loginExchange, attemptId, *now);
  // The exchange runs against the deadline set when the sign-in began. Time the user spent in the
  // browser is already used up.
  q.signInDeadlineNs = signInDeadline;
  if (!startAccountNetworkAttempt(r.network, q, code)) {
    postAccountResult(r, attemptId, AccountErrorCode::local_resource_exhausted);
  }
}

// The refresh's network attempt over the channel's request operation, posting to the runtime's
// sink. It sets no deadline of its own, so the attempt's 30-second default holds.
std::expected<void, Error> startTokenRefreshAttempt(AccountRuntime& r, std::uint64_t attemptId, std::string_view token,
                                                    std::int64_t issueTime) {
  NetworkAttemptRequest q = networkRequest(r, NetworkStep::tokenRefresh, attemptId, issueTime);
  q.refreshToken = token;
  LoginCodeMaterial none;
  return startAccountNetworkAttempt(r.network, q, none);
}

void runTokenRefreshEffect(AccountRuntime& r, std::uint64_t attemptId) {
  // A copy is needed because the view points into credentials that a later step may replace or
  // wipe.
  const WipedToken held(tokenBeingSpent(r));
  const std::string& token = held.text;
  if (!r.binding.bound || token.empty()) {
    return postAccountResult(r, attemptId, AccountErrorCode::credential_store_read_failed);
  }
  // The clock is read before the marker is written, so an attempt that fails here leaves the store
  // as it was.
  const std::optional<std::int64_t> now = wallSeconds(r);
  if (!now) return postAccountResult(r, attemptId, AccountErrorCode::account_operation_failed);
  // This check stands before the marker write. A second refresh must not replace the marker of the
  // one in flight, nor clear it when it fails.
  if (r.refreshInFlight) return postAccountResult(r, attemptId, AccountErrorCode::token_refresh_failed);
  // The marker reaches the store before the token is sent. If the process ends in between, the
  // next start finds a marker naming the stored token and does not spend that token a second time.
  if (auto stored = storeRefreshInFlightMarker(r.table, token); !stored) {
    return postAccountResult(r, attemptId, credentialErrorCode(stored.error()));
  }
  // The record ties the answer to this attempt, generation and token. With attempt 7 at generation
  // 3, a sign-out that moves the generation to 4 makes the answer fail
  // isRefreshForStoredCredential.
  rememberRefreshInFlight(r.attemptCredential, attemptId, r.credentialGeneration, token);
  r.refreshInFlight = true;
  if (!startTokenRefreshAttempt(r, attemptId, token, *now)) {
    // Nothing was sent: the token is still good, and the drain deletes its marker again.
    postAccountResult(r, attemptId, AccountErrorCode::local_resource_exhausted, false, true);
  }
}

void runIdentityEffect(AccountRuntime& r, std::uint64_t attemptId) {
  if (!r.credentials.held) return postAccountResult(r, attemptId, AccountErrorCode::credential_store_read_failed);
  // The lookup spends no refresh token and writes no marker, yet it keeps the same record. An
  // identity that arrives after the credentials have changed can then be recognised and ignored.
  rememberRefreshInFlight(r.attemptCredential, attemptId, r.credentialGeneration, r.credentials.refreshToken);
  // Unlike the two token steps, this one goes ahead without a wall clock and uses 0 as its issue
  // time.
  const std::int64_t now = wallSeconds(r).value_or(0);
  NetworkAttemptRequest q = networkRequest(r, NetworkStep::currentUser, attemptId, now);
  q.accessToken = r.credentials.accessToken;
  LoginCodeMaterial none;
  if (!startAccountNetworkAttempt(r.network, q, none)) {
    postAccountResult(r, attemptId, AccountErrorCode::local_resource_exhausted);
  }
}

void runCancelEffect(AccountRuntime& r, std::uint64_t attemptId) {
  // A worker is stopped only if it belongs to the cancelled attempt.
  if (r.signIn.inUse && r.signIn.attemptId == attemptId) {
    stopLoginListener(r);
  } else if (r.network.started && r.network.attemptId == attemptId) {
    stopNetworkAttempt(r);
  }
  // Emptied after the stop, because the worker could post until it was joined. An empty mailbox is
  // fine here; a result of another attempt is fatal, since that attempt would wait for an answer
  // that is now gone.
  std::optional<LoginMailboxSlot> taken = emptyMailbox(r);
  if (taken && taken->attemptId != attemptId) accountFatal(kCancelDiscardedText);
}

void runLogoutEffect(AccountRuntime& r, std::uint64_t attemptId) {
  if (!r.binding.bound) return postAccountResult(r, attemptId, AccountErrorCode::credential_store_write_failed);
  const WipedToken held(tokenBeingSpent(r));
  const std::string& token = held.text;
  // A refresh in flight has already stored its marker. Otherwise one is written now, so that a
  // process ending midway leaves either a marker naming the token or a marker without a token, and
  // neither starts signed in.
  if (!r.refreshInFlight && !token.empty()) {
    if (auto stored = storeRefreshInFlightMarker(r.table, token); !stored) {
      return postAccountResult(r, attemptId, credentialErrorCode(stored.error()));
    }
  }
  // The flag stays set on both failing returns below. It keeps the refresh timer from spending a
  // token whose removal was begun.
  r.refreshInFlight = true;
  if (auto deleted = r.table.deleteRefreshToken(*r.table.context); !deleted) {
    return postAccountResult(r, attemptId, credentialErrorCode(deleted.error()));
  }
  if (auto deleted = r.table.deleteRefreshInFlightMarker(*r.table.context); !deleted) {
    return postAccountResult(r, attemptId, credentialErrorCode(deleted.error()));
  }
  r.refreshInFlight = false;
  // The held credentials go only once the store has given up both entries. A failed delete leaves
  // them in memory, in contrast to forgetStoredCredentials.
  releaseAccountCredentials(r.credentials);
  wipeText(r.storedCandidate);
  // The new generation makes answers that still name the old credentials fail their check.
  r.credentialGeneration = nextGeneration(r.credentialGeneration);
  (void)r.table.cancelTimer(*r.table.timerContext, kAccountRefreshTimerTag);
  // No failure together with `logoutFinished` is the pair that takeAccountMailboxResult reads as a
  // completed logout.
  postAccountResult(r, attemptId, AccountErrorCode::none, true);
}

void runReleasePlatformEffect(AccountRuntime& r) {
  // The platform's operations were bound to the thread that took them (the UI thread); one
  // released elsewhere could race that thread's last use of them.
  if (r.binding.bound && !onOwnerThread(r.binding)) accountFatal(kBindingOffThreadText);
  // The timer is cancelled while the table still reaches the platform; further down the binding is
  // gone.
  if (r.binding.bound) (void)r.table.cancelTimer(*r.table.timerContext, kAccountRefreshTimerTag);
  abortAccountAttempts(r);
  releaseAccountCredentials(r.credentials);
  wipeText(r.storedCandidate);
  // Unbound, and none of the platform's operations (credential store, open-URL, timer, clock)
  // reachable any more; the I/O interface stays for the joins that may follow.
  r.binding.bound = false;
  r.binding.platform = nullptr;
  r.binding.clock = WallClock{};
  // The table's slots may have been filled over another binding: they go back to this one's
  // callbacks, which answer every call with a failure now that it holds no platform.
  r.table = accountPlatformTable(r.binding);
  r.credentialGeneration = nextGeneration(r.credentialGeneration);
}

bool isIdleAuthenticated(const AccountRuntime& r) {
  return r.machine.status == AccountStatus::authenticated && r.machine.phase == AccountPhase::idle;
}

// The refresh timer steps before the effect: a follow-up input, or none.
std::optional<AccountCommitInput> refreshTimerSteps(AccountRuntime& r, const AccountCommitInput& input) {
  if (input.retrySoon) {
    // The conditions are checked again at this point because the commit just made may have changed
    // them. A timer armed while stopping, or with no credential held, would have nothing to
    // refresh.
    if (!r.stopping && !r.refreshInFlight && isIdleAuthenticated(r) && r.credentials.held) {
      if (!r.binding.bound || !r.table.armTimer(*r.table.timerContext, kAccountRefreshTimerTag, kRetrySoonDelayNs, 0)) {
        return failRefreshSchedule(r.machine);
      }
    }
    return std::nullopt;
  }
  if (!input.scheduleRefresh || r.stopping || r.refreshInFlight) return std::nullopt;
  if (!r.binding.bound) return failRefreshSchedule(r.machine);
  // With no credential held there is no expiry to schedule from, so a timer that may still be
  // armed is cancelled instead.
  if (!r.credentials.held) {
    if (!r.table.cancelTimer(*r.table.timerContext, kAccountRefreshTimerTag)) return failRefreshSchedule(r.machine);
    return std::nullopt;
  }
  const std::optional<std::int64_t> now = wallSeconds(r);
  if (!now) return failRefreshSchedule(r.machine);
  // A delay means the refresh point lies ahead and the timer is armed for it. No delay means it
  // has been reached, and the refresh begins at once as a follow-up commit.
  const std::optional<std::uint64_t> delay = refreshTimerDelayNs(r.credentials.expiresAt, *now);
  if (delay) {
    if (!r.table.armTimer(*r.table.timerContext, kAccountRefreshTimerTag, *delay, 0)) return failRefreshSchedule(r.machine);
    return std::nullopt;
  }
  AccountTransition t = beginTokenRefresh(r.machine);
  auto* commit = std::get_if<AccountCommit>(&t);
  if (commit == nullptr) accountFatal(kLostTransitionText);
  return std::move(*commit);
}

std::optional<AccountCommitInput> runAccountEffect(AccountRuntime& r, const AccountCommitInput& input) {
  // A moved-from optional still counts as filled, so the reset below is what frees the slot. It
  // has to be free before the follow-up is committed, since that commit may bring an effect of its
  // own.
  std::optional<AccountEffect> effect = std::move(r.pendingEffect);
  r.pendingEffect.reset();
  // The timer's follow-up (a schedule failure, or a refresh now due) is committed after the
  // effect has run: a cancel carried along must still stop its worker.
  std::optional<AccountCommitInput> follow = refreshTimerSteps(r, input);
  if (!effect) return follow;
  // Only a cancel (of whatever runs) and the release at shutdown work without an attempt; any
  // other effect without one is a commit that lost its attempt.
  const auto attempt = [&](std::string_view fatal) {
    if (!effect->attemptId) accountFatal(fatal);
    return *effect->attemptId;
  };
  switch (effect->kind) {
    case AccountEffectKind::oauth: runOAuthEffect(r, attempt("OAuth effect has no attempt")); break;
    case AccountEffectKind::login_exchange:
      runLoginExchangeEffect(r, attempt("login exchange effect has no attempt"), *effect);
      break;
    case AccountEffectKind::token_refresh: runTokenRefreshEffect(r, attempt("token refresh effect has no attempt")); break;
    case AccountEffectKind::identity: runIdentityEffect(r, attempt("identity effect has no attempt")); break;
    // A cancel without an attempt runs with id 0, which no sign-in has. It then just empties the
    // mailbox, and a result of another attempt found there is fatal.
    case AccountEffectKind::cancel: runCancelEffect(r, effect->attemptId.value_or(0)); break;
    case AccountEffectKind::logout: runLogoutEffect(r, attempt("logout effect has no attempt")); break;
    case AccountEffectKind::release_platform: runReleasePlatformEffect(r); break;
  }
  // What the effect left of its authorization code (all of it when it failed at once) is zeroed
  // before it is freed.
  wipeText(effect->codeMaterial.code);
  wipeText(effect->codeMaterial.codeVerifier);
  return follow;
}

// An effect that will not run: its authorization code material is zeroed before it is freed.
void dropEffect(std::optional<AccountEffect>& effect) noexcept {
  if (!effect) return;
  wipeText(effect->codeMaterial.code);
  wipeText(effect->codeMaterial.codeVerifier);
  effect.reset();
}

AccountFact factOf(AccountView view, const AccountCommitInput& input, const AccountMachine& machine) {
  AccountFact fact;
  fact.view = std::move(view);
  fact.event = input.event;
  fact.attemptId = input.attemptId;
  // The attempt has ended when the input names one and the installed machine is idle. For attempt
  // 5 the fact says false during token_exchange and true once the phase is idle.
  fact.attemptEnded = input.attemptId.has_value() && machine.phase == AccountPhase::idle;
  return fact;
}

// The whole fact (its view, event and attempt members) is checked before the sink sees it.
void deliver(AccountRuntime& r, const AccountFact& fact) {
  // An invalid fact ends the process here and never reaches the sink. A null sink is allowed; the
  // wake is called all the same.
  if (!validateAccountFact(fact)) accountFatal(kInvalidFactText);
  if (r.sink.commit != nullptr) r.sink.commit(r.sink.context, fact);
  callWake(r);
}

// The usage summary in step with the sign-in; `state` is the view state just published.
void usageUpkeep(AccountRuntime& r, AccountViewState state) {
  if (r.stopped || r.stopping) return;
  if (state != AccountViewState::authenticated) {
    // The view is published again only if clearing changed something. publishAccountView does not
    // call back into this function, so publishing from here cannot recurse.
    if (clearUsageSummary(r.usage)) publishAccountView(r);
    return;
  }
  if (r.machine.phase != AccountPhase::idle) {
    // While another attempt runs, a usage fetch may go on as long as its generation is current.
    // Once the credentials have been replaced, its answer would belong to the old ones and the
    // fetch is stopped.
    if (r.usage.attempt != nullptr && r.usage.markerGeneration != r.credentialGeneration) {
      // Worked out before the stop, because it reads the attempt that the stop may take away.
      const bool current = r.usage.running && r.usage.requestId == r.usage.attempt->attemptId;
      stopUsageSummaryFetch(r.usage);
      if (current) {
        r.usage.running = false;
        r.usage.requestId = 0;
        r.usage.view.operation = false;
        r.usage.view.history.error = AccountErrorCode::generation_mismatch;
        // History already loaded stays visible but marked stale; without any, the status returns
        // to none.
        r.usage.view.history.status = r.usage.historyHasData ? kUsageStale : kUsageNone;
        publishAccountView(r);
      }
    }
    return;
  }
  std::optional<ServiceCredential> credential = copyAccountServiceCredential(r);
  if (!credential) {
    if (clearUsageSummary(r.usage)) publishAccountView(r);
    return;
  }
  // This function runs on every commit, so a summary already requested for the same account and
  // generation is not fetched again. The copied credential holds an access token and is released
  // on this path; the path below moves it into the fetch.
  if (r.usage.requested && r.usage.markerAccountId == credential->accountId &&
      r.usage.markerGeneration == credential->generation) {
    releaseServiceCredential(*credential);
    return;
  }
  stopUsageSummaryFetch(r.usage);
  (void)clearUsageSummary(r.usage);
  UsageFetchServices services{r.binding.bound, r.binding.io, accountRequestOperation(r.channel),
                              {r.wake.context, r.wake.wake}, wallSeconds(r)};
  (void)startUsageSummaryFetch(r.usage, services, std::move(*credential));
  // Published whether or not the fetch could start, because the old summary has been cleared in
  // any case.
  publishAccountView(r);
}

// Storing a grant: the refresh token to the store, then the held credentials.
AccountErrorCode storeGrant(AccountRuntime& r, TokenGrant& grant, std::string_view accountId) {
  // startAccountRuntime reads the token back into a buffer of kMaxAccountTokenBytes. A longer
  // token is refused now, since a later start could not read it.
  if (!r.binding.bound || grant.refreshToken().empty() || grant.refreshToken().size() > kMaxAccountTokenBytes) {
    return AccountErrorCode::credential_store_write_failed;
  }
  // The store is written before memory changes. If the write fails, the held credentials, the
  // in-flight flag and the marker are all as they were.
  if (auto written = r.table.writeRefreshToken(*r.table.context, grant.refreshToken()); !written) return credentialErrorCode(written.error());
  // This wipes the held account id too, so `accountId` must not be a view into the held
  // credentials. The one caller passes its own string.
  releaseAccountCredentials(r.credentials);
  r.credentials.accessToken.assign(grant.accessToken());
  r.credentials.refreshToken.assign(grant.refreshToken());
  r.credentials.expiresAt = grant.expiresAt();
  // Empty after a sign-in or the first refresh of a start. The identity lookup fills it later, and
  // until then readSignedInIdentity reports nobody.
  r.credentials.accountId.assign(accountId);
  r.credentials.held = true;
  wipeText(r.storedCandidate);
  // The new token is stored, so the refresh counts as finished. The result of the marker delete
  // that follows is ignored: the grant stands either way.
  r.refreshInFlight = false;
  (void)r.table.deleteRefreshInFlightMarker(*r.table.context);
  r.credentialGeneration = nextGeneration(r.credentialGeneration);
  return AccountErrorCode::none;
}

bool isRefreshForStoredCredential(const AccountRuntime& r, std::uint64_t attemptId) {
  // Three things must hold: an attempt is running, it is this one, and its record names the
  // current generation and the token now being spent. A logout or a new grant in the meantime
  // breaks the last of them.
  return r.machine.phase != AccountPhase::idle && r.machine.attemptId == attemptId &&
         recordNamesToken(r.attemptCredential, attemptId, r.credentialGeneration, tokenBeingSpent(r));
}

AccountErrorCode forgetStoredCredentials(AccountRuntime& r) {
  // Remembered before the flag is overwritten: if it was set, a marker is already in the store and
  // is not written again.
  const bool wasSet = r.refreshInFlight;
  r.refreshInFlight = true;
  AccountErrorCode result = AccountErrorCode::sorvik_unauthorized;
  if (!r.binding.bound) {
    result = AccountErrorCode::credential_store_delete_failed;
  } else {
    const WipedToken held(tokenBeingSpent(r));
    const std::string& token = held.text;
    // A default std::expected holds success, so the chain starts out good. Each step runs only if
    // the last one succeeded, and `step` ends with the first error.
    std::expected<void, Error> step{};
    if (!wasSet && !token.empty()) step = storeRefreshInFlightMarker(r.table, token);
    if (step) step = r.table.deleteRefreshToken(*r.table.context);
    if (step) step = r.table.deleteRefreshInFlightMarker(*r.table.context);
    if (step) {
      // Cleared only after both deletes. After a failure the flag stays set, so no refresh starts
      // from what the store may still hold.
      r.refreshInFlight = false;
    } else {
      result = credentialErrorCode(step.error());
    }
  }
  // The credentials are dropped from memory even when the store could not delete them, because the
  // service no longer accepts them. The returned code then reports the store's failure in place of
  // sorvik_unauthorized.
  releaseAccountCredentials(r.credentials);
  wipeText(r.storedCandidate);
  r.credentialGeneration = nextGeneration(r.credentialGeneration);
  if (r.binding.bound) (void)r.table.cancelTimer(*r.table.timerContext, kAccountRefreshTimerTag);
  return result;
}

// An account id the credentials may be bound to: 1 to 256 bytes of valid UTF-8.
bool acceptableAccountId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxAccountIdBytes && platform::json::isValidUtf8(id);
}

std::optional<AccountCommitInput> commitOfTransition(AccountTransition t) {
  if (auto* c = std::get_if<AccountCommit>(&t)) return std::move(*c);
  return std::nullopt;
}

// A sign-in that failed and left the account signed in arms the refresh again: the timer may
// have fired while the attempt ran, when no refresh could begin.
std::optional<AccountCommitInput> failedSignIn(std::optional<AccountCommitInput> input) {
  if (input && input->machine.status == AccountStatus::authenticated) input->scheduleRefresh = true;
  return input;
}

// One drained result as the input to commit, or none (ignored or refused).
std::optional<AccountCommitInput> takeAccountMailboxResult(AccountRuntime& r, bool& drained) {
  bool overflow = false;
  std::optional<LoginMailboxSlot> slot = takeSlot(r, overflow);
  // Tells the pump that a result was taken even if it leads to no commit. Without it, an ignored
  // result would look like an empty mailbox and end the pump too early.
  drained = slot.has_value();
  if (!slot) return std::nullopt;
  const std::uint64_t id = slot->attemptId;
  const AccountMachine& m = r.machine;
  // A result counts only for the attempt the machine is running now. Late results are still taken
  // and their workers joined.
  const bool runs = m.phase != AccountPhase::idle && m.attemptId == id;
  switch (slot->kind) {
    case 0: {
      // Read before the join, which resets it to 0.
      const std::uint64_t signInDeadline = r.signIn.deadlineNs;
      joinLoginListener(r);
      if (!runs) return std::nullopt;
      // Left here for runLoginExchangeEffect, which runs when the commit made from this result
      // carries a login exchange.
      r.exchangePort = slot->callback.port;
      r.exchangeDeadlineNs = signInDeadline;
      if (overflow) return failedSignIn(commitOfTransition(applyAttemptFailure(m, AccountErrorCode::account_operation_failed, {})));
      AccountCallbackResult& cb = slot->callback;
      if (cb.codeReceived) {
        // The verifier is a fixed array and not a terminated string, so its size is passed along.
        AuthorizationCodeMaterial material{std::string(cb.code.view()), std::string(cb.codeVerifier, sizeof cb.codeVerifier)};
        cb.code.clear();
        return commitOfTransition(applyAuthorizationCode(m, id, std::move(material)));
      }
      // A callback has either a code or a failure. One with neither was already consumed, and
      // going on would apply a failure that names none.
      if (cb.failure == AccountErrorCode::none) accountFatal(kConsumedResultText);
      return failedSignIn(commitOfTransition(applyAttemptFailure(m, cb.failure, {})));
    }
    case kLoginTokensResult:
    case kRefreshTokensResult: {
      joinNetworkAttemptFor(r, id);
      const bool refresh = slot->kind == kRefreshTokensResult;
      // A sign-in's tokens need only a running attempt. A refresh must also match its record,
      // because a grant for replaced credentials would overwrite the newer ones in the store.
      if (refresh ? !isRefreshForStoredCredential(r, id) : !runs) {
        clearAccountNetworkAttempt(r.network);
        return std::nullopt;
      }
      clearAccountNetworkAttempt(r.network);
      // A failed refresh is not scheduled again (its refresh point has passed); a failed sign-in is.
      const auto failed = [&](AccountErrorCode code) {
        std::optional<AccountCommitInput> input = commitOfTransition(applyAttemptFailure(m, code, {}));
        return refresh ? input : failedSignIn(std::move(input));
      };
      if (overflow || !slot->network.grant) return failed(AccountErrorCode::account_operation_failed);
      std::string accountId;
      // A refresh of a signed-in account keeps the id it had. At a start the machine knows no
      // account yet, so the id stays empty until the identity lookup.
      if (refresh && !m.accountId.empty()) {
        if (!acceptableAccountId(m.accountId)) {
          slot->network.clear();
          return commitOfTransition(applyAttemptFailure(m, AccountErrorCode::sorvik_protocol_invalid, {}));
        }
        accountId = m.accountId;
      }
      // The grant is stored before the machine moves on. If the store refuses it, the attempt
      // fails with the store's code and no state claims tokens that were not kept.
      const AccountErrorCode stored = storeGrant(r, *slot->network.grant, accountId);
      slot->network.clear();
      if (stored != AccountErrorCode::none) return failed(stored);
      std::optional<AccountCommitInput> input = commitOfTransition(applyAttemptResult(m, id, AttemptTokensObtained{}));
      // With the account known, the refresh ends here and the next one is scheduled. Without it,
      // scheduling waits for the identity result further down.
      if (input && refresh && !m.accountId.empty()) input->scheduleRefresh = true;
      return input;
    }
    default: {
      joinNetworkAttemptFor(r, id);
      if (r.network.started && r.network.attemptId == id) clearAccountNetworkAttempt(r.network);
      if (!runs) return std::nullopt;
      // Settled before the steps below, which can clear the credentials and move the generation
      // on. Asked afterwards, the answer would be different.
      const bool fromStored = isRefreshForStoredCredential(r, id);
      // These are the phases that work with the stored credential. The token exchange of a sign-in
      // is not one of them, so an unauthorized answer there does not wipe an account already held.
      const bool credentialPhase = m.phase == AccountPhase::identity_fetch || (m.isRefresh && m.phase == AccountPhase::token_exchange);
      if (credentialPhase && r.attemptCredential.present && !fromStored) return std::nullopt;
      NetworkResult& n = slot->network;
      if (overflow) {
        n.clear();
        n.failure = AccountErrorCode::account_operation_failed;
        // With a second result lost, it is not certain that the token went unspent. It is treated
        // as possibly spent and its marker stays.
        n.refreshTokenIntact = false;
      }
      AttemptOutcome outcome = AttemptFailure{n.failure, std::string(n.detail)};
      if (slot->logoutFinished && n.failure == AccountErrorCode::none) {
        outcome = AttemptLogoutFinished{};
      } else if (n.identity && n.failure == AccountErrorCode::none) {
        if (fromStored && r.credentials.held) {
          const std::string& accountId = n.identity->accountId;
          // An id that cannot be bound makes the credentials useless, so they are removed from the
          // store and from memory and the attempt ends as a failure.
          if (!acceptableAccountId(accountId)) {
            outcome = AttemptFailure{forgetStoredCredentials(r), {}};
          } else {
            r.credentials.accountId = accountId;
            outcome = AttemptIdentity{*n.identity};
          }
        } else {
          outcome = AttemptIdentity{*n.identity};
        }
      } else {
        // A result with neither a failure nor a payload that can be used still has to end the
        // attempt, so it is given a general failure code.
        AccountErrorCode code = n.failure == AccountErrorCode::none ? AccountErrorCode::account_operation_failed : n.failure;
        // The token was not spent, so its marker goes and the flag is cleared, and a later refresh
        // can use the same token. If the store will not delete the marker, the flag stays set and
        // the delete failure replaces the original code.
        if (m.isRefresh && r.refreshInFlight && n.refreshTokenIntact && r.binding.bound) {
          if (auto deleted = r.table.deleteRefreshInFlightMarker(*r.table.context); !deleted) {
            code = AccountErrorCode::credential_store_delete_failed;
          } else {
            r.refreshInFlight = false;
          }
        }
        // Only an unauthorized answer to the current stored credential removes it. The code
        // becomes the store's error if the removal fails.
        if (code == AccountErrorCode::sorvik_unauthorized && credentialPhase && fromStored) code = forgetStoredCredentials(r);
        outcome = AttemptFailure{code, std::string(n.detail)};
      }
      const bool wasRefresh = m.isRefresh;
      const bool identitySuccess = std::holds_alternative<AttemptIdentity>(outcome);
      const AccountErrorCode failure =
          std::holds_alternative<AttemptFailure>(outcome) ? std::get<AttemptFailure>(outcome).code : AccountErrorCode::none;
      std::optional<AccountCommitInput> input = commitOfTransition(applyAttemptResult(m, id, outcome));
      if (!input) return input;
      const bool authenticated = input->machine.status == AccountStatus::authenticated;
      // The short retry needs an unspent token, a cleared marker, an account still signed in and
      // one of three codes. A deadline_exceeded with the token intact is retried; a
      // local_resource_exhausted from a thread that could not start is not.
      if (wasRefresh && n.refreshTokenIntact && !r.refreshInFlight && authenticated &&
          (failure == AccountErrorCode::user_cancelled || failure == AccountErrorCode::deadline_exceeded ||
           failure == AccountErrorCode::sorvik_service_unavailable)) {
        input->retrySoon = true;
      }
      // A failed refresh is not scheduled again: its refresh point has passed, so scheduling
      // would begin the next refresh at once and repeat a failing refresh without end. The
      // retry after a transient failure is the 30-second timer above.
      if (authenticated && (identitySuccess || (failure != AccountErrorCode::none && !wasRefresh))) {
        input->scheduleRefresh = true;
      }
      n.clear();
      return input;
    }
  }
}

}  // namespace

// The verifier is a plain array, so its bytes would stay in memory after the slot is gone unless
// they are zeroed here.
LoginMailboxSlot::~LoginMailboxSlot() { oauth::wipe(callback.codeVerifier, sizeof callback.codeVerifier); }

void releaseAccountCredentials(HeldCredentials& c) noexcept {
  wipeText(c.accessToken);
  wipeText(c.refreshToken);
  wipeText(c.accountId);
  c.expiresAt = 0;
  c.held = false;
}

void publishAccountView(AccountRuntime& r) {
  // The machine is unchanged and only the usage part of the view is new. The fact is therefore a
  // republication and names no attempt.
  const AccountView view = buildAccountView(r.machine, r.usage.view);
  if (!validateAccountView(view)) accountFatal("Account Runtime produced an invalid canonical AccountView");
  AccountFact fact;
  fact.view = view;
  fact.event = AccountEvent::republication;
  deliver(r, fact);
}

AccountCommitOutcome commitAccountResult(AccountRuntime& r, AccountCommitInput input) {
  // The view is built and checked from the incoming machine before anything is changed, so an
  // invalid state is never installed.
  AccountView view = buildAccountView(input.machine, r.usage.view);
  if (!validateAccountView(view)) accountFatal(kInvalidViewText);
  const AccountViewState state = view.state;
  bool admissionFailed = false;
  if (input.effect) {
    if (!r.pendingEffect) {
      r.pendingEffect = std::move(input.effect);
    } else if (input.attemptId && *input.attemptId == r.machine.attemptId && *input.attemptId == input.machine.attemptId) {
      admissionFailed = true;
    } else {
      dropEffect(input.effect);
      return {0, false, false, AccountErrorCode::local_resource_exhausted};
    }
    dropEffect(input.effect);
  }
  r.machine = input.machine;
  if (r.machine.phase == AccountPhase::idle) {
    // Idle means that no attempt is left, so its record is wiped. An answer that comes later then
    // finds no record to match.
    oauth::wipe(r.attemptCredential.digest, sizeof r.attemptCredential.digest);
    r.attemptCredential = RefreshInFlightRecord{};
  }
  // The installed machine is the one the view was built and checked from.
  deliver(r, factOf(std::move(view), input, r.machine));
  // The fact has gone out before the usage summary or the effect is handled. The sink therefore
  // sees this state ahead of those that follow from it.
  usageUpkeep(r, state);
  if (admissionFailed) return commitAccountResult(r, failEffectAdmission(r.machine));
  const bool refreshNow = input.refreshNow;
  input.refreshNow = false;
  // The follow-up is committed by a nested call whose outcome is ignored. The value returned below
  // speaks for this input alone.
  if (std::optional<AccountCommitInput> follow = runAccountEffect(r, input)) (void)commitAccountResult(r, std::move(*follow));
  // Used by a start that found a stored token: the first state is published, and only then does
  // the refresh begin.
  if (refreshNow) (void)commitAccountResult(r, beginStartupRefresh(r.machine));
  AccountCommitOutcome out;
  out.accepted = true;
  if (input.attemptId) {
    out.hasAttempt = true;
    out.attemptId = *input.attemptId;
  }
  return out;
}

bool postLoginCallbackResult(AccountRuntime& r, std::uint64_t attemptId, AccountCallbackResult& result) noexcept {
  lockMailbox(r);
  // On a full slot `result` is left as it was, since nothing has been moved yet. The caller still
  // owns it when false is returned.
  if (r.mailbox.occupied) {
    r.mailboxOverflow = true;
    unlockMailbox(r);
    return false;
  }
  r.mailbox.occupied = true;
  r.mailbox.attemptId = attemptId;
  r.mailbox.kind = 0;
  r.mailbox.callback.codeReceived = result.codeReceived;
  r.mailbox.callback.failure = result.failure;
  r.mailbox.callback.port = result.port;
  std::memcpy(r.mailbox.callback.codeVerifier, result.codeVerifier, sizeof result.codeVerifier);
  r.mailbox.callback.code = std::move(result.code);
  unlockMailbox(r);
  callWake(r);
  return true;
}

bool postNetworkResult(AccountRuntime& r, std::uint64_t attemptId, NetworkResult& result) noexcept {
  lockMailbox(r);
  if (r.mailbox.occupied) {
    r.mailboxOverflow = true;
    unlockMailbox(r);
    return false;
  }
  r.mailbox.occupied = true;
  r.mailbox.attemptId = attemptId;
  r.mailbox.kind = result.kind;
  r.mailbox.network = std::move(result);
  r.mailbox.logoutFinished = false;
  // A moved-from result keeps its plain members, so it is reset and the worker is left holding
  // nothing of what it posted.
  result = NetworkResult{};
  unlockMailbox(r);
  callWake(r);
  return true;
}

void pumpAccountRuntime(AccountRuntime& r) {
  if (r.stopped) return;
  // A commit may run an effect that fails at once and posts into the slot again. The loop takes
  // that result too, and ends only when a take finds the mailbox empty.
  for (;;) {
    bool drained = false;
    std::optional<AccountCommitInput> input = takeAccountMailboxResult(r, drained);
    if (!drained) break;
    if (input) (void)commitAccountResult(r, std::move(*input));
  }
  // Read after the mailbox is drained, so a finished usage fetch is compared with the account and
  // generation that hold now.
  const std::optional<AccountIdentity> identity = readSignedInIdentity(r);
  if (completeUsageSummaryFetch(r.usage, r.credentialGeneration,
                                identity ? std::optional<std::string>(identity->accountId) : std::nullopt)) {
    publishAccountView(r);
  }
}

void handleAccountRefreshTimer(AccountRuntime& r) {
  // A timer that fires while a refresh is marked in flight is ignored. If the machine cannot begin
  // a refresh in its present phase, no commit comes back and nothing happens.
  if (r.stopping || r.refreshInFlight) return;
  if (std::optional<AccountCommitInput> input = commitOfTransition(beginTokenRefresh(r.machine))) {
    (void)commitAccountResult(r, std::move(*input));
  }
}

std::optional<AccountIdentity> readSignedInIdentity(const AccountRuntime& r) {
  // The account id must be known and equal on both sides, in the machine and in the held
  // credentials. This keeps one account's name from being paired with another's token.
  if (accountViewState(r.machine) != AccountViewState::authenticated || r.credentialGeneration == 0 || !r.credentials.held ||
      !r.binding.bound || r.machine.accountId.empty() || r.machine.accountId != r.credentials.accountId) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> now = wallSeconds(r);
  // The moment of expiry already counts as expired: with expiresAt at 1000, a clock of 999 gives
  // an identity and a clock of 1000 gives none.
  if (!now || *now >= r.credentials.expiresAt) return std::nullopt;
  AccountIdentity identity;
  identity.accountId = r.machine.accountId;
  identity.displayName = r.machine.displayName;
  identity.emailHint = r.machine.emailHint;
  identity.phoneHint = r.machine.phoneHint;
  identity.concurrencyLimit = r.machine.concurrencyLimit;
  return identity;
}

// Has three outcomes: a credential, an empty optional when nobody is signed in with a usable
// token, and OutOfMemory. Copying the strings can throw, and an exception leaving a noexcept
// function would end the process, so bad_alloc is caught here.
std::expected<std::optional<ServiceCredential>, Error> tryCopyAccountServiceCredential(const AccountRuntime& r) noexcept {
  try {
    const std::optional<AccountIdentity> identity = readSignedInIdentity(r);
    if (!identity || identity->accountId.size() > kMaxAccountIdBytes || !platform::json::isValidUtf8(identity->accountId) ||
        r.credentials.accessToken.empty() ||
        r.credentials.accessToken.size() > kMaxAccountTokenBytes || r.credentialGeneration == 0) {
      return std::optional<ServiceCredential>();
    }
    return std::optional<ServiceCredential>(
        ServiceCredential{identity->accountId, r.credentials.accessToken, r.credentialGeneration});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::optional<ServiceCredential> copyAccountServiceCredential(const AccountRuntime& r) {
  auto copy = tryCopyAccountServiceCredential(r);
  // Running out of memory is folded into having no credential, so a caller that must tell the two
  // apart uses the function above.
  return copy ? std::move(*copy) : std::nullopt;
}

void startAccountRuntime(AccountRuntime& r) {
  // Without its platform table the account cannot know what the store holds: it starts as a
  // store that cannot be read, not as signed out.
  if (!r.binding.bound) {
    (void)commitAccountResult(r, startupFailure(r.machine, AccountErrorCode::credential_store_read_failed));
    return;
  }
  // Any token a grant may bring (up to 4,096 bytes) is read back, whatever the store was given.
  char tokenBuffer[kMaxAccountTokenBytes];
  // The spare byte leaves room for a stored marker that is one byte too long, so that it need not
  // pass for one of the right size.
  char markerBuffer[kRefreshMarkerBytes + 1];
  auto token = r.table.readRefreshToken(*r.table.context, std::span<char>(tokenBuffer));
  auto marker = r.table.readRefreshInFlightMarker(*r.table.context, std::span<char>(markerBuffer));
  const auto finish = [&] {
    // Both buffers held secrets. Each path below calls this before it commits, because the commit
    // may run further effects while this frame is still alive.
    oauth::wipe(tokenBuffer, sizeof tokenBuffer);
    oauth::wipe(markerBuffer, sizeof markerBuffer);
  };
  if (!token || !marker) {
    finish();
    // When both reads failed, the token's error is the one reported.
    const Error failure = !token ? token.error() : marker.error();
    (void)commitAccountResult(r, startupFailure(r.machine, startCredentialErrorCode(failure)));
    return;
  }
  switch (classifyStoredCredentials(*token, *marker)) {
    // A marker that cannot be read, or one naming the stored token (a refresh cut short), ends
    // the start signed out: no credential is held after it, and the generation says so to any
    // answer that still names the ones before.
    case StoredCredentialStart::unreadable:
      finish();
      releaseAccountCredentials(r.credentials);
      r.credentialGeneration = nextGeneration(r.credentialGeneration);
      (void)commitAccountResult(r, startupFailure(r.machine, AccountErrorCode::credential_store_read_failed));
      return;
    case StoredCredentialStart::interrupted:
      finish();
      // The service may already have spent this token. The flag keeps the timer from sending it
      // again, and a later grant clears it in storeGrant.
      r.refreshInFlight = true;
      releaseAccountCredentials(r.credentials);
      r.credentialGeneration = nextGeneration(r.credentialGeneration);
      (void)commitAccountResult(r, startupFailure(r.machine, AccountErrorCode::token_refresh_failed));
      return;
    case StoredCredentialStart::markerWithoutToken:
      // A marker the store keeps would be met again at every start: the start fails with the
      // store's delete failure instead of signing out over it.
      if (auto deleted = r.table.deleteRefreshInFlightMarker(*r.table.context); !deleted) {
        finish();
        (void)commitAccountResult(r, startupFailure(r.machine, startCredentialErrorCode(deleted.error())));
        return;
      }
      [[fallthrough]];
    case StoredCredentialStart::signedOut: {
      finish();
      AccountCommit signedOut;
      signedOut.machine = r.machine;
      signedOut.machine.status = AccountStatus::signed_out;
      signedOut.event = AccountEvent::progress;
      (void)commitAccountResult(r, std::move(signedOut));
      return;
    }
    case StoredCredentialStart::useToken: {
      // Copied before finish() zeroes the buffer that the token was read into.
      r.storedCandidate.assign(*token);
      finish();
      r.credentialGeneration = nextGeneration(r.credentialGeneration);
      AccountCommit first;
      first.machine = r.machine;
      // The credentials are not held yet: the stored token is only a candidate until the refresh
      // started by this flag brings a grant.
      first.refreshNow = true;
      first.event = AccountEvent::progress;
      (void)commitAccountResult(r, std::move(first));
      return;
    }
  }
}

std::optional<AccountCommitInput> stopAccountRuntime(AccountRuntime& r) {
  // Guards the shutdown steps, so a second call does not repeat them.
  if (!r.stopping) {
    r.stopping = true;
    if (r.binding.bound) (void)r.table.cancelTimer(*r.table.timerContext, kAccountRefreshTimerTag);
    stopUsageSummaryFetch(r.usage);
    (void)clearUsageSummary(r.usage);
  }
  // An effect still waiting is dropped and not run, so no new worker starts from it after this.
  dropEffect(r.pendingEffect);
  // A running refresh may bring a rotated token: wait for it and store it before the end.
  if (r.network.started && r.network.step == NetworkStep::tokenRefresh) {
    // The refresh is joined without being cancelled, so this call can block until the attempt
    // ends. The service may already have replaced the old token, and cancelling could lose the
    // only valid one.
    joinAccountNetworkAttempt(r.network);
    bool drained = false;
    // Taking the result is enough to save the token, because storeGrant runs inside it. The input
    // that comes back is not committed, since the stop itself is the next state.
    std::optional<AccountCommitInput> input = takeAccountMailboxResult(r, drained);
    if (input) dropEffect(input->effect);  // not committed; its code material is zeroed
  }
  return commitOfTransition(stopMachine(r.machine));
}

void commitAccountStop(AccountRuntime& r, std::optional<AccountCommitInput> stop) {
  if (stop) {
    // A copy is committed, so the original is still whole if the commit is refused.
    AccountCommitOutcome out = commitAccountResult(r, *stop);
    if (!out.accepted) {
      // A refusal means that the effect slot was taken. It is emptied and the stop is committed
      // once more, so a leftover effect cannot hold up the shutdown.
      dropEffect(r.pendingEffect);
      (void)commitAccountResult(r, std::move(*stop));
    }
  }
  // From here on pumpAccountRuntime returns at once. The flag is set even when there was no stop
  // input to commit.
  r.stopped = true;
}

}  // namespace app::account
