// The account's state machine: one `AccountMachine` record and the pure transitions over it.
//
// Every change to the machine is computed here. A transition reads the current machine and
// its input and answers one of three things: a refusal (an `AccountErrorCode`, nothing
// changes), an ignore (the input named another attempt or no attempt runs; nothing changes
// and nothing is reported), or a commit (the new machine, the attempt the input concerned, at
// most one effect to start and the follow-up flags the commit reads). Transitions never touch
// the network, the clock or the credential store: their callers decide such things and pass
// them in. Everything here runs on the UI thread and allocates only the copied texts.
//
// Invariant kept by every transition (status -> allowed phases):
//   authorizing    browser_authorization, or token_exchange / identity_fetch of a sign-in
//   authenticated  idle or logout
//   refreshing     token_exchange / identity_fetch of a refresh
//   other          idle
//
// Attempt ids come from `generation`, which a starting transition takes and increments; ids are
// never reused within a process, so a result that names another id is stale. The transitions a
// caller applies only when they must succeed end the process with a fixed text when they do not
// ("Account runtime lost its required transition").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::account {

enum class AccountStatus : std::uint8_t { checking, signed_out, authorizing, authenticated, refreshing, stopped };
enum class AccountPhase : std::uint8_t { idle, browser_authorization, token_exchange, identity_fetch, logout };

// The account's error codes; the runtime, its view, the account operations and the snapshot all
// use their words. Values above 24 never occur.
enum class AccountErrorCode : std::uint8_t {
  none,
  invalid_command,
  invalid_state,
  operation_in_progress,
  oauth_bind_failed,
  oauth_browser_open_failed,
  oauth_callback_rejected,
  oauth_state_mismatch,
  oauth_exchange_failed,
  user_cancelled,
  deadline_exceeded,
  token_refresh_failed,
  sorvik_unauthorized,
  sorvik_rate_limited,
  sorvik_service_unavailable,
  sorvik_protocol_invalid,
  sorvik_platform_unsupported,
  credential_store_read_failed,
  credential_store_write_failed,
  credential_store_delete_failed,
  generation_mismatch,
  recovery_state_invalid,
  refresh_schedule_failed,
  local_resource_exhausted,
  account_operation_failed,
};
inline constexpr unsigned kAccountErrorCodeCount = 25;

// The word of a code, e.g. "sorvik_unauthorized" (the snapshot's table, so the page and the
// runtime say the same); "account_operation_failed" for a value that does not occur.
[[nodiscard]] std::string_view accountErrorWord(AccountErrorCode code);
// The code of a word, absent for a word that is not one.
[[nodiscard]] std::optional<AccountErrorCode> accountErrorFromWord(std::string_view word);

inline constexpr std::size_t kMaxAccountIdBytes = 256;
inline constexpr std::size_t kMaxDisplayNameBytes = 256;
inline constexpr std::size_t kMaxEmailHintBytes = 324;
inline constexpr std::size_t kMaxPhoneHintBytes = 16;
inline constexpr std::size_t kMaxErrorDetailBytes = 512;

// The identity block as an identity result carries it.
struct AccountIdentity {
  std::string accountId;
  std::string displayName;
  std::string emailHint;
  std::string phoneHint;
  std::optional<std::uint32_t> concurrencyLimit;  // the current-user step leaves it absent
};

struct AccountMachine {
  std::uint64_t attemptId = 0;  // meaningful only while phase is not idle
  bool isRefresh = false;       // the running attempt is a token refresh, not a sign-in
  AccountPhase phase = AccountPhase::idle;
  // The identity block: copied unchanged unless a transition says otherwise; it may keep stale
  // values after sign-out (the view exposes it only while signed in).
  std::string accountId;
  std::string displayName;
  std::string emailHint;
  std::string phoneHint;
  std::optional<std::uint32_t> concurrencyLimit;
  std::string errorDetail;  // empty when lastError is none
  std::uint64_t generation = 1;  // the next attempt id; valid 1 to 2^64-2
  AccountStatus status = AccountStatus::checking;
  AccountErrorCode lastError = AccountErrorCode::none;

  friend bool operator==(const AccountMachine&, const AccountMachine&) = default;
};

// What the browser callback hands over with a code: the code and the PKCE verifier it answers.
struct AuthorizationCodeMaterial {
  std::string code;
  std::string codeVerifier;
  friend bool operator==(const AuthorizationCodeMaterial&, const AuthorizationCodeMaterial&) = default;
};

enum class AccountEffectKind : std::uint8_t { oauth, login_exchange, token_refresh, identity, cancel, logout, release_platform };

struct AccountEffect {
  AccountEffectKind kind = AccountEffectKind::oauth;
  // The attempt it works for (the cancelled one for cancel); every kind but cancel and
  // release_platform carries one.
  std::optional<std::uint64_t> attemptId;
  AuthorizationCodeMaterial codeMaterial;  // login_exchange only
};

// Event codes of a committed transition, carried into the published fact.
enum class AccountEvent : std::uint8_t { progress = 1, failure = 2, logout_finished = 3, republication = 4 };

struct AccountRefuse {
  AccountErrorCode code = AccountErrorCode::invalid_state;
};
struct AccountIgnore {};
struct AccountCommit {
  AccountMachine machine;
  std::optional<std::uint64_t> attemptId;  // the attempt the input concerned
  std::optional<AccountEffect> effect;
  bool refreshNow = false;       // begin a token refresh after the effects ran
  bool scheduleRefresh = false;  // arm the refresh timer at the access token's refresh point
  bool retrySoon = false;        // arm the 30-second retry timer
  AccountEvent event = AccountEvent::progress;
};
using AccountTransition = std::variant<AccountRefuse, AccountIgnore, AccountCommit>;

// What a network or listener attempt reports.
struct AttemptIdentity {
  AccountIdentity identity;
};
struct AttemptTokensObtained {};
struct AttemptLogoutFinished {};
struct AttemptFailure {
  AccountErrorCode code = AccountErrorCode::account_operation_failed;
  std::string detail;
};
using AttemptOutcome = std::variant<AttemptIdentity, AttemptTokensObtained, AttemptLogoutFinished, AttemptFailure>;

[[nodiscard]] AccountTransition beginLogin(const AccountMachine& m);
[[nodiscard]] AccountTransition cancelLogin(const AccountMachine& m);
[[nodiscard]] AccountTransition beginLogout(const AccountMachine& m);
[[nodiscard]] AccountTransition beginTokenRefresh(const AccountMachine& m);
[[nodiscard]] AccountTransition rescheduleRefresh(const AccountMachine& m);
[[nodiscard]] AccountTransition applyAuthorizationCode(const AccountMachine& m, std::uint64_t attemptId,
                                                       AuthorizationCodeMaterial material);
[[nodiscard]] AccountTransition applyAttemptResult(const AccountMachine& m, std::uint64_t attemptId,
                                                   const AttemptOutcome& outcome);
[[nodiscard]] AccountTransition applyAttemptFailure(const AccountMachine& m, AccountErrorCode code,
                                                    std::string_view detail);
[[nodiscard]] AccountTransition stopMachine(const AccountMachine& m);

// The transitions below must commit; they end the process when they cannot.
[[nodiscard]] AccountCommit beginStartupRefresh(const AccountMachine& m);
[[nodiscard]] AccountCommit failRefreshSchedule(const AccountMachine& m);
[[nodiscard]] AccountCommit failEffectAdmission(const AccountMachine& m);
[[nodiscard]] AccountCommit startupFailure(const AccountMachine& m, AccountErrorCode code);

// Whether the machine keeps the status/phase invariant above.
[[nodiscard]] bool isConsistentAccountMachine(const AccountMachine& m);

// Ends the process with `text` on standard error: a broken internal invariant.
[[noreturn]] void accountFatal(std::string_view text);
inline constexpr std::string_view kLostTransitionText = "Account runtime lost its required transition";

}  // namespace app::account
