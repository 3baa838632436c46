// The Account Runtime: the one owner of the account's machine, its credentials and its workers.
//
// commitAccountResult is the only way a new AccountMachine is installed: it checks the view it
// will publish, admits the transition's effect into the single pending-effect slot, installs
// the machine, hands the fact to the commit sink, keeps the usage summary in step with the
// sign-in, then runs the effect (the browser sign-in, a network attempt, a cancel, the logout,
// the release at shutdown) and its follow-ups (the refresh timer "QZACCTRF", a refresh begun at
// once, a follow-up result).
//
// Workers never touch the machine or the credential store: the sign-in listener and the network
// attempt post their one result into the login mailbox (a one-slot box under a futex lock) and
// wake the UI thread, where pumpAccountRuntime drains it, stores new refresh tokens, forgets
// rejected ones and removes the refresh-in-flight marker once it is no longer needed. A result
// posted while the slot is taken is dropped and the overflow flag set: the next drained result
// of that attempt then fails it with "account_operation_failed".
//
// Threads: everything here runs on the UI thread except the posts of the workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/account/account_channel.h"
#include "app/account/account_credentials.h"
#include "app/account/account_machine.h"
#include "app/account/account_view.h"
#include "app/account/callback_listener.h"
#include "app/account/network_attempt.h"
#include "app/account/platform_binding.h"
#include "app/account/refresh_marker.h"
#include "app/account/usage_summary.h"
#include "app/oauth/pkce.h"

namespace app::account {

// The refresh timer's wake tag, the eight letters "QZACCTRF".
inline constexpr std::uint64_t kAccountRefreshTimerTag = 0x515A414343545246ULL;
inline constexpr std::uint64_t kRetrySoonDelayNs = 30'000'000'000;
inline constexpr std::uint64_t kSignInDeadlineNs = 300'000'000'000;

struct AccountFactSink {
  void* context = nullptr;
  void (*commit)(void* context, const AccountFact& fact) noexcept = nullptr;
};
struct AccountWake {
  void* context = nullptr;
  void (*wake)(void* context) noexcept = nullptr;
};

// The credentials the runtime holds: access and refresh token, the access token's expiry and
// the account they belong to. Zeroed when released.
struct HeldCredentials {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresAt = 0;  // wall-clock seconds
  std::string accountId;
  bool held = false;
};
void releaseAccountCredentials(HeldCredentials& credentials) noexcept;

// The login mailbox's one slot. The PKCE verifier a callback result carries is zeroed when the
// slot goes, however its result was taken (the code and the tokens zero themselves).
struct LoginMailboxSlot {
  bool occupied = false;
  std::uint64_t attemptId = 0;
  std::uint8_t kind = 0;  // 0 browser callback, 1 login tokens, 2 refresh tokens, 3 identity or failure
  AccountCallbackResult callback;
  NetworkResult network;
  bool logoutFinished = false;  // kind 3 from an effect

  LoginMailboxSlot() = default;
  LoginMailboxSlot(LoginMailboxSlot&&) = default;
  LoginMailboxSlot& operator=(LoginMailboxSlot&&) = default;
  ~LoginMailboxSlot();
};

struct AccountSignIn {
  bool inUse = false;
  std::uint64_t attemptId = 0;
  std::uint64_t deadlineNs = 0;
  oauth::PkceMaterial pkce{};
  AccountCallbackListener listener;
  AccountCallbackRun run;
  std::uint64_t thread = 0;
  bool started = false;
  bool joined = false;
};

struct AccountRuntime {
  AccountMachine machine;
  PlatformBinding binding;
  // The account table: every credential entry, open-URL, timer and clock call of the runtime
  // goes through its slots. It starts as the callbacks over this runtime's own binding, which
  // the start-up composition fills again before it sets the binding's bound flag.
  AccountPlatformTable table = accountPlatformTable(binding);
  AccountChannel channel;
  oauth::RandomSource random;
  AccountFactSink sink;
  AccountWake wake;  // the UI thread's wake, after every sink delivery and every post
  bool stopped = false;
  bool stopping = false;
  std::optional<AccountEffect> pendingEffect;
  // Credentials.
  HeldCredentials credentials;
  std::string storedCandidate;  // read at start-up, not proven yet
  std::uint64_t credentialGeneration = 0;
  bool refreshInFlight = false;
  RefreshInFlightRecord attemptCredential;
  // The login mailbox.
  std::atomic<std::uint32_t> mailboxLock{0};
  LoginMailboxSlot mailbox;
  bool mailboxOverflow = false;
  // Workers and the usage summary.
  AccountSignIn signIn;
  // What the login exchange takes of the sign-in whose code it spends: the loopback port of its
  // redirect URI and the sign-in's deadline. Kept as the listener is joined (which clears the
  // sign-in record) and given up when the exchange starts.
  std::uint16_t exchangePort = 0;
  std::uint64_t exchangeDeadlineNs = 0;
  AccountNetworkAttempt network;
  UsageSummaryState usage;
};

// What a commit takes: a committed transition (with its event, attempt, effect and follow-ups).
using AccountCommitInput = AccountCommit;

struct AccountCommitOutcome {
  std::uint64_t attemptId = 0;
  bool hasAttempt = false;
  bool accepted = false;
  AccountErrorCode errorCode = AccountErrorCode::none;
};

[[nodiscard]] AccountCommitOutcome commitAccountResult(AccountRuntime& runtime, AccountCommitInput input);
// The view of the current machine and usage, published as a republication fact.
void publishAccountView(AccountRuntime& runtime);

// Any thread: posts into the mailbox; false when the slot was taken (the caller wipes).
bool postLoginCallbackResult(AccountRuntime& runtime, std::uint64_t attemptId, AccountCallbackResult& result) noexcept;
bool postNetworkResult(AccountRuntime& runtime, std::uint64_t attemptId, NetworkResult& result) noexcept;

// Drains the mailbox into commits until it is empty, then merges a finished usage fetch.
void pumpAccountRuntime(AccountRuntime& runtime);
// The "QZACCTRF" timer fired.
void handleAccountRefreshTimer(AccountRuntime& runtime);

// The identity and the service credential the runtime lends others; absent when the account is
// not usable for service requests.
[[nodiscard]] std::optional<AccountIdentity> readSignedInIdentity(const AccountRuntime& runtime);
[[nodiscard]] std::optional<ServiceCredential> copyAccountServiceCredential(const AccountRuntime& runtime);
// The same copy, telling a copy that could not be made (OutOfMemory) from no credential to copy
// (nullopt), for the callers that answer them apart.
[[nodiscard]] std::expected<std::optional<ServiceCredential>, Error> tryCopyAccountServiceCredential(
    const AccountRuntime& runtime) noexcept;

// Start-up: reads the stored token and marker and commits the first state (signed out, a start
// failure, or the stored candidate with a refresh at once).
void startAccountRuntime(AccountRuntime& runtime);
// Shutdown, once: stops the usage fetch, stores a rotated token a running refresh brings, and
// answers the stopped machine's input (its effect releases the platform), which the shutdown
// hook commits with commitAccountStop.
[[nodiscard]] std::optional<AccountCommitInput> stopAccountRuntime(AccountRuntime& runtime);
// The shutdown hook's commit of that input (made once more with the effect slot emptied should
// the slot refuse it); the runtime is stopped afterwards.
void commitAccountStop(AccountRuntime& runtime, std::optional<AccountCommitInput> stop);

}  // namespace app::account
