/*
 * Keeps OAuth grants fresh by running at most one token refresh at a time, on a worker thread,
 * against a registry reached only through callbacks. A timer wake enters startDueMcpRefresh, which
 * begins an operation in the registry, moves the order and its secrets to the worker and keeps the
 * attempt. scheduleMcpTokenRefresh later collects the finished attempt, reviews the
 * reauthorization demands that leases carry and arms the timer again. Once an operation is begun,
 * each handled outcome stores tokens, clears the operation for a retry, or marks the server for
 * reauthorization. The scheduler's attempt, retryAtMs and stopping decide what a wake may do,
 * while a lease's fields are changed under that lease's lock.
 */
#include "app/mcp/mcp_refresh_scheduler.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_transport.h"
#include "app/oauth/exchange_guard.h"

namespace app::mcp {
namespace {

using K = McpRefreshResultKind;
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

McpManagementState& context(McpRefreshScheduler& s) { return *s.callbacks.context; }

// An unreadable clock is fatal because each due and retry decision compares against this value,
// and a made-up time would refresh at once or not at all.
std::uint64_t nowOrDie(const McpRefreshScheduler& s) noexcept {
  const McpRefreshCallbacks& c = s.callbacks;
  const McpClockReading now = c.readClock != nullptr ? c.readClock(c.hostContext) : McpClockReading{};
  if (!now.valid) mcpFatal("MCP OAuth refresh lost the required system clock");
  return now.ms;
}

// A timer that cannot be armed is fatal too: with no wake coming, the grant would expire with
// nothing to start its refresh.
void armAt(const McpRefreshScheduler& s, std::uint64_t atMs) noexcept {
  const McpRefreshCallbacks& c = s.callbacks;
  if (c.armRefreshWake == nullptr || !c.armRefreshWake(c.hostContext, atMs)) {
    mcpFatal("MCP OAuth refresh lost its required expiry timer");
  }
}

// The test subtracts instead of adding, so it cannot overflow itself. With b = 25 and a ten below
// the maximum, a exceeds maximum - 25 and the result is the maximum, where a plain sum would wrap
// to 14.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept { return a > kAllOnes - b ? kAllOnes : a + b; }

// Used when the grant can no longer be relied on, for instance when its refresh token may be
// spent. The operation id must be that of an order that was begun.
void markReauth(McpRefreshScheduler& s, std::string_view operationId) noexcept {
  if (s.callbacks.markOperationReauthRequired != nullptr) {
    (void)s.callbacks.markOperationReauthRequired(context(s), operationId);
  }
}
// Closes the operation but leaves the grant usable, so a later wake can try the same refresh token
// again.
void clearOperation(McpRefreshScheduler& s, std::string_view operationId) noexcept {
  if (s.callbacks.clearOAuthOperation != nullptr) (void)s.callbacks.clearOAuthOperation(context(s), operationId);
}

// Tab is allowed, the other bytes below 0x20 and 0x7F are not. The cast matters where char is
// signed: byte 0xE9 would be negative there, compare below 0x20 and be refused.
bool carriesNoControlBytes(std::string_view token) noexcept {
  return std::none_of(token.begin(), token.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

McpSecretLease* findLease(const McpRefreshScheduler& s, std::string_view serverId) noexcept {
  if (s.callbacks.leases == nullptr) return nullptr;
  for (McpSecretLease* lease : *s.callbacks.leases) {
    if (lease != nullptr && lease->serverId == serverId) return lease;
  }
  return nullptr;
}

// New tokens: the lease that serves them is claimed (its secret still the order's, no other
// replacement pending), then the registry stores them and installs the secret.
void applyRefreshed(McpRefreshScheduler& s, McpRefreshAttempt& a, oauth::OAuthTokenResponse& tokens) {
  // Each early return from here on marks reauthorization instead of retrying, since the server has
  // already answered with new tokens and the old refresh token may be spent.
  const McpRefreshOrder& o = a.order;
  const std::string_view access = tokens.accessToken.view();
  McpSecretLease* lease = findLease(s, o.serverId);
  // At the largest revision, the + 1 below would wrap to 0 and make the new secret look older than
  // the one it replaces.
  if (!carriesNoControlBytes(access) || o.tokenRevision == kAllOnes || lease == nullptr ||
      s.callbacks.applyRefreshResult == nullptr) {
    return markReauth(s, o.operationId);
  }
  // This reference keeps the lease alive through the registry call. The unclaimed path gives it
  // back itself; after a claim, discardRefreshedSecret settles what the completion still holds.
  retainSecretLease(*lease);
  McpRefreshCompletion completion{lease, makeSharedSecret(access, o.consentEpoch, o.tokenRevision + 1, *s.callbacks.allocator)};
  bool claimed = false;
  if (completion.secret != nullptr) {
    lockSecretLease(*lease);
    const McpSharedSecret* current = lease->current;
    // Epoch and revision must both still match the order. If the order began at revision 4 and the
    // lease now holds 5, someone else installed a newer secret and this one must not replace it.
    if (current != nullptr && current->consentEpoch == o.consentEpoch && current->tokenRevision == o.tokenRevision &&
        lease->replacementPending == 0) {
      // Set under the same lock as the comparison, so that no other installer can slip in between
      // the check and the claim.
      lease->replacementPending = 1;
      claimed = true;
    }
    unlockSecretLease(*lease);
  }
  if (!claimed) {
    if (completion.secret != nullptr) {
      dropSharedSecret(completion.secret);
      completion.secret = nullptr;
    }
    releaseSecretLease(lease);
    return markReauth(s, o.operationId);
  }
  // The lease is claimed from here on. The registry takes the tokens' own bytes, which it zeroes
  // (nothing reads them after it: the lease's secret is a copy of its own), so nothing is copied
  // and nothing can run short before the registry has them.
  McpRefreshResult result{o.operationId, o.serverId, tokens.accessToken.bytes(), std::nullopt, tokens.expiresAtUnixMs,
                          tokens.expiryPresent};
  // A response without a refresh token leaves this field as nullopt, which tells the registry that
  // none came, as distinct from an empty one.
  if (tokens.refreshToken) result.refreshToken = tokens.refreshToken->bytes();
  auto outcome = s.callbacks.applyRefreshResult(context(s), result, &completion);
  if (!outcome || *outcome == McpMutationOutcome::rejected) markReauth(s, o.operationId);
  discardRefreshedSecret(completion);
}

void collect(McpRefreshScheduler& s) {
  // Taken out of the scheduler first, because armMcpRefreshTimer and startDueMcpRefresh refuse to
  // act while s.attempt is set. The local record also ends the attempt on return.
  StateRecord<McpRefreshAttempt> a = std::move(s.attempt);
  // The finished flag can be seen before the thread has fully exited, so it is joined before its
  // result is used and its memory goes away.
  if (a->worker.attached && a->worker.thread.joinable()) a->worker.thread.join();
  a->worker.attached = false;
  McpRefreshWorkerResult& result = a->worker.result;
  switch (result.kind) {
    case K::refreshed:
      if (result.tokens) {
        applyRefreshed(s, *a, *result.tokens);
      } else {
        markReauth(s, a->order.operationId);
      }
      break;
    case K::retryLater:
      clearOperation(s, a->order.operationId);
      // During shutdown no retry is planned, and the clock is not read for one.
      if (!s.stopping) s.retryAtMs = saturatingAdd(nowOrDie(s), kMcpRefreshRetryMs);
      break;
    case K::reauthorizationRequired:
    // A worker that ended without a result may still have sent its request, so the refresh token
    // is treated as spent.
    case K::none:
      s.retryAtMs.reset();
      markReauth(s, a->order.operationId);
      break;
  }
}

// Callers still hold the attempt in a local record, so s.attempt is null and the arming below is
// not skipped.
void failedToStart(McpRefreshScheduler& s, std::uint64_t now) noexcept {
  s.retryAtMs = saturatingAdd(now, kMcpRefreshRetryMs);
  armMcpRefreshTimer(s);
}

}  // namespace

McpRefreshScheduler::~McpRefreshScheduler() {
  // Stopping a second time returns at once, so an owner may already have stopped the scheduler
  // explicitly.
  if (enabled) stopMcpTokenRefresh(*this);
}

void armMcpRefreshTimer(McpRefreshScheduler& s) noexcept {
  if (s.stopping || s.attempt != nullptr || s.callbacks.nextRefreshDeadline == nullptr) return;
  const McpRefreshDeadline due = s.callbacks.nextRefreshDeadline(context(s));
  if (!due.present) {
    if (s.callbacks.cancelRefreshWake != nullptr) s.callbacks.cancelRefreshWake(s.callbacks.hostContext);
    return;
  }
  const std::uint64_t now = nowOrDie(s);
  // A retry time holds back a grant that is already due: with dueMs 1000 and retryAtMs 6000 the
  // timer is set for 6000. With no retry time, an overdue grant is armed for now instead of a past
  // moment.
  armAt(s, std::max(due.dueMs, s.retryAtMs.value_or(now)));
}

void startDueMcpRefresh(McpRefreshScheduler& s) noexcept {
  if (!s.enabled) return;
  const std::uint64_t now = nowOrDie(s);
  if (s.stopping || s.attempt != nullptr || s.callbacks.nextRefreshDeadline == nullptr ||
      s.callbacks.beginDueRefresh == nullptr) {
    return;
  }
  if (s.retryAtMs) {
    // A wake that comes before the retry time only arms the timer again; the retry time is
    // forgotten once it has been reached.
    if (now < *s.retryAtMs) return armAt(s, *s.retryAtMs);
    s.retryAtMs.reset();
  }
  const McpRefreshDeadline due = s.callbacks.nextRefreshDeadline(context(s));
  if (!due.present) return;
  // A wake exactly at dueMs goes on to refresh; one a millisecond earlier arms the timer for
  // dueMs.
  if (due.dueMs > now) return armAt(s, due.dueMs);
  // Held outside the try: once the order is begun its operation stands in the registry, and a
  // shortage while filling the attempt must close it again.
  StateRecord<McpRefreshAttempt> a;
  try {
    a = makeStateRecord<McpRefreshAttempt>(*s.callbacks.allocator);
    a->order = s.callbacks.beginDueRefresh(context(s), due.serverId);
    const McpRefreshOrder& o = a->order;
    // No operation stands in the registry when the order failed, so there is nothing to close,
    // only a retry to plan.
    if (o.error || o.status != 0) return failedToStart(s, now);
    const auto method = oauth::parseTokenAuthMethod(o.authMethod);
    if (!method) {
      markReauth(s, o.operationId);
      return failedToStart(s, now);
    }
    McpRefreshWorkerOrder& w = a->worker.order;
    // The secrets are read into the attempt's memory and reach the worker's order by move
    // construction only, which keeps them there (an assignment would copy them into the
    // default resource). The attempt wipes them when it goes.
    std::optional<oauth::SecretBytes> clientSecret;
    if (o.clientSecretRef) {
      auto secret = readMcpRefreshCredential(s.callbacks.credentialStore, *o.clientSecretRef, &a->secrets);
      if (!secret) {
        markReauth(s, o.operationId);
        return failedToStart(s, now);
      }
      clientSecret.emplace(std::move(*secret));
    }
    // Method none must come without a secret and the other methods with one. For none with a
    // secret this reads true != false, so the order is refused; for none without one it reads true
    // != true and passes.
    if ((*method == oauth::TokenEndpointAuthMethod::none) != !clientSecret.has_value()) {
      markReauth(s, o.operationId);
      return failedToStart(s, now);
    }
    auto refresh = readMcpRefreshCredential(s.callbacks.credentialStore, o.refreshTokenRef, &a->secrets);
    if (!refresh) {
      markReauth(s, o.operationId);
      return failedToStart(s, now);
    }
    // The worker takes the order's texts over as they stand, in the arena they were made in (a
    // move construction keeps a text's memory; an assignment would copy it into the worker
    // order's): the order comes first in the attempt, so its arena outlives the worker.
    McpRefreshWorkerOrder taken{std::move(a->order.serverUrl),
                                std::move(a->order.resource),
                                std::move(a->order.issuer),
                                std::move(a->order.scopes),
                                std::move(a->order.clientId),
                                std::move(a->order.authMethod),
                                std::move(clientSecret),
                                std::move(*refresh),
                                o.consentEpoch,
                                o.tokenRevision,
                                now,
                                *s.callbacks.allocator};
    std::destroy_at(&w);
    std::construct_at(&w, std::move(taken));
    // The worker's deadline runs on the monotonic clock, so a change of the wall clock cannot
    // stretch or cut it. If this clock or the worker's start fails, the operation is cleared, not
    // marked, and the grant stays for the retry.
    const std::optional<std::uint64_t> clock = mcpMonotonicNowNs(s.callbacks.io);
    if (!clock) {
      clearOperation(s, o.operationId);
      return failedToStart(s, now);
    }
    a->worker.deadlineNs = saturatingAdd(*clock, kMcpRefreshTimeoutNs);
    a->worker.host.hostContext = s.callbacks.hostContext;
    a->worker.host.wakeMainLoop = s.callbacks.wakeMainLoop;
    a->worker.clientConfig = s.clientConfig;
    if (!startMcpRefreshWorker(a->worker)) {
      clearOperation(s, o.operationId);
      return failedToStart(s, now);
    }
    s.attempt = std::move(a);
  } catch (const std::bad_alloc&) {
    // operationId is not among the texts moved to the worker's order, so it is still intact here.
    // A null record means the shortage came before any order was begun.
    if (a != nullptr && a->order.status == 0 && !a->order.error) clearOperation(s, a->order.operationId);
    failedToStart(s, now);
  }
}

// Works in three steps: copy the pending demands under each lease's lock, ask the registry with no
// lock held, then lock again and clear what was taken. The callback may therefore lock a lease
// itself. Returns true when the registry took at least one demand.
bool reviewReauthorizationDemands(McpRefreshScheduler& s) noexcept {
  if (s.callbacks.leases == nullptr || s.callbacks.applyReauthorizationDemand == nullptr) return false;
  // The copies of the demands live in memory from the table's allocator, given back when the
  // review ends.
  StateMemoryResource memory(*s.callbacks.allocator);
  struct Record {
    explicit Record(std::pmr::memory_resource* m) noexcept : serverId(m), scopes(m) {}
    std::pmr::string serverId;
    McpSecretLease* lease = nullptr;
    std::uint64_t consentEpoch = 0, tokenRevision = 0;
    std::pmr::vector<std::pmr::string> scopes;
    std::uint8_t scopesGiven = 0;
    bool detached = false;  // from the demand list: no binding runs the lease
  };
  std::pmr::vector<Record> records(&memory);
  try {
    auto collect = [&](const McpSecretLeaseList& list, bool detached) {
      for (McpSecretLease* lease : list) {
        if (lease == nullptr) continue;
        lockSecretLease(*lease);
        // A shortage while copying gives the lock back before it leaves.
        try {
          if (lease->demand.pending != 0) {
            Record r(&memory);
            r.serverId = lease->serverId;
            r.lease = lease;
            r.consentEpoch = lease->demand.consentEpoch;
            r.tokenRevision = lease->demand.tokenRevision;
            if (lease->demand.listPresent != 0) {
              r.scopes.reserve(lease->demand.scopes.size());
              for (const std::pmr::string& scope : lease->demand.scopes) r.scopes.emplace_back(scope);
            }
            r.scopesGiven = lease->demand.scopesGiven;
            r.detached = detached;
            records.push_back(std::move(r));
          }
        } catch (...) {
          unlockSecretLease(*lease);
          throw;
        }
        unlockSecretLease(*lease);
      }
    };
    collect(*s.callbacks.leases, false);
    if (s.callbacks.demandLeases != nullptr) collect(*s.callbacks.demandLeases, true);
    for (Record& r : records) std::sort(r.scopes.begin(), r.scopes.end());
  } catch (const std::bad_alloc&) {
    // Nothing has been changed on the leases yet, so the demands stay pending for a later review.
    return false;
  }
  bool accepted = false;
  for (const Record& r : records) {
    auto code = s.callbacks.applyReauthorizationDemand(context(s), {r.serverId, r.consentEpoch, r.tokenRevision,
                                                                    r.scopes, r.scopesGiven != 0});
    // An error and the codes 2 and 3 leave the demand where it is for a later review; other codes
    // count as taken.
    if (!code || *code == 2 || *code == 3) continue;
    accepted = true;
    if (r.detached) {
      // Reviewed: nothing else uses the lease.
      auto& list = *s.callbacks.demandLeases;
      const auto at = std::find(list.begin(), list.end(), r.lease);
      if (at != list.end()) {
        list.erase(at);
        releaseSecretLease(r.lease);
      }
      continue;
    }
    const auto& list = *s.callbacks.leases;
    // The registry call may have changed the list, so the pointer is only compared until it is
    // found there, and not followed before.
    if (std::find(list.begin(), list.end(), r.lease) == list.end()) continue;
    McpSecretLease& lease = *r.lease;
    lockSecretLease(lease);
    McpReauthorizationDemand& d = lease.demand;
    // The demand's list is kept sorted: compared element by element, with no copy under the lock.
    const std::size_t held = d.listPresent != 0 ? d.scopes.size() : 0;
    // The size is compared first, which keeps std::equal from reading past the end of the shorter
    // held list.
    const bool sameScopes = held == r.scopes.size() && std::equal(r.scopes.begin(), r.scopes.end(), d.scopes.begin());
    // Only the demand that was reviewed is cleared. If revision 3 was copied and a connection
    // raised it to 4 meanwhile, the demand stays pending and the next review sees 4.
    if (d.pending != 0 && d.consentEpoch == r.consentEpoch && d.tokenRevision == r.tokenRevision &&
        d.scopesGiven == r.scopesGiven && sameScopes) {
      // Cleared, the scope list kept over the lease's memory.
      releaseDemandScopes(d);
      d.consentEpoch = 0;
      d.tokenRevision = 0;
      d.scopesGiven = 0;
      d.pending = 0;
    }
    unlockSecretLease(lease);
  }
  return accepted;
}

bool scheduleMcpTokenRefresh(McpRefreshScheduler& s) noexcept {
  bool changed = false;
  if (s.attempt != nullptr) {
    // The acquire load makes the result written before the flag visible to collect. While the
    // worker runs, demands are not reviewed and the timer is left alone.
    if (s.attempt->worker.finished.load(std::memory_order_acquire) == 0) return false;
    try {
      collect(s);
    } catch (const std::bad_alloc&) {
      s.attempt.reset();
    }
    changed = true;
  }
  if (reviewReauthorizationDemands(s)) changed = true;
  // Arming comes last because both the collected result and the review can change which grant is
  // due next.
  if (!s.stopping) armMcpRefreshTimer(s);
  return changed;
}

void stopMcpTokenRefresh(McpRefreshScheduler& s) noexcept {
  if (s.stopping) return;
  // Set before anything else, so that collecting the attempt below plans no retry and arms no
  // timer, and later wakes start nothing.
  s.stopping = true;
  if (s.callbacks.leases != nullptr) {
    for (McpSecretLease* lease : *s.callbacks.leases) {
      if (lease == nullptr) continue;
      lockSecretLease(*lease);
      // Replaced under the lock so that function, context and enabled flag change together.
      lease->wakeHook = McpLeaseWakeHook{};
      unlockSecretLease(*lease);
    }
  }
  if (s.callbacks.cancelRefreshWake != nullptr) s.callbacks.cancelRefreshWake(s.callbacks.hostContext);
  if (s.attempt != nullptr) {
    // Must come before the collection, because scheduleMcpTokenRefresh returns without collecting
    // while finished is still 0.
    stopMcpRefreshWorker(s.attempt->worker);
    (void)scheduleMcpTokenRefresh(s);
  }
  (void)reviewReauthorizationDemands(s);
}

}  // namespace app::mcp
