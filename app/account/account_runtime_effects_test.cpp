// The effects of a browser sign-in as the login exchange sees them: the sign-in's listener is
// joined before the exchange starts, and what the exchange needs of the sign-in outlives it.
#include "app/account/account_runtime.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/account_operations.h"
#include "app/account/account_runtime_test.h"
#include "app/base/io.h"
#include "tests/support/freed_heap_blocks.h"

namespace app::account {
namespace {

TEST(AccountRuntimeEffects, ALoginExchangeEndsNoLaterThanItsSignIn) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  // The sign-in's 300 seconds ran out while its code came back: the exchange has no time left
  // and sends nothing.
  t.runtime.signIn.deadlineNs = 1;
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::deadline_exceeded);
  EXPECT_EQ(t.service.http().requests().size(), 1u) << "only the authorize page was asked for";
  EXPECT_EQ(t.stored(), "");
}

// A browser sign-in may last 300 seconds from its start on the monotonic clock.
TEST(AccountRuntimeEffects, ASignInEnds300SecondsAfterItsStart) {
  Runtime t;
  startAccountRuntime(t.runtime);
  const IoInterface& io = t.runtime.binding.io;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  (void)io.operations->monotonicNs(io.context, &before);
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::beginLogin).accepted);
  (void)io.operations->monotonicNs(io.context, &after);
  ASSERT_TRUE(t.runtime.signIn.inUse);
  EXPECT_GE(t.runtime.signIn.deadlineNs, before + 300'000'000'000u);
  EXPECT_LE(t.runtime.signIn.deadlineNs, after + 300'000'000'000u);
  EXPECT_EQ(t.runtime.signIn.run.deadlineNs, t.runtime.signIn.deadlineNs) << "the listener serves until then";
}

TEST(AccountRuntimeEffects, TheExchangeSendsTheSignInsPortAndTheJoinedSignInKeepsNone) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  const std::uint16_t port = t.runtime.signIn.run.port;
  ASSERT_NE(port, 0);
  ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::authenticated; }));
  // The listener was joined: the sign-in record keeps neither its port nor its deadline.
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_EQ(t.runtime.signIn.run.port, 0);
  EXPECT_EQ(t.runtime.signIn.run.listener, nullptr);
  EXPECT_EQ(t.runtime.signIn.deadlineNs, 0u);
  const auto requests = t.service.http().requests();
  ASSERT_GE(requests.size(), 2u);
  const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2F";
  EXPECT_NE(requests[1].body.find(redirect), std::string::npos) << requests[1].body;
}


// A committed sign-in whose effect is made a cancel of `attempt`.
AccountCommit cancelOf(std::uint64_t attempt) {
  AccountMachine signedOut;
  signedOut.status = AccountStatus::signed_out;
  AccountCommit c = std::get<AccountCommit>(beginLogin(signedOut));
  c.effect->kind = AccountEffectKind::cancel;
  c.effect->attemptId = attempt;
  return c;
}

// A cancel takes what the mailbox holds: the cancelled attempt's result is dropped unapplied,
// and any other attempt's result there stops the process.
TEST(AccountRuntimeDeathTest, ACancelDropsItsOwnAttemptsResultAndStopsOnAnothers) {
  {
    AccountRuntime r;
    NetworkResult posted;
    posted.failure = AccountErrorCode::sorvik_service_unavailable;
    ASSERT_TRUE(postNetworkResult(r, 9, posted));
    EXPECT_TRUE(commitAccountResult(r, cancelOf(9)).accepted);
    EXPECT_FALSE(r.mailbox.occupied);
    EXPECT_FALSE(r.mailboxOverflow);
  }
  EXPECT_DEATH(
      {
        AccountRuntime r;
        NetworkResult posted;
        posted.failure = AccountErrorCode::sorvik_service_unavailable;
        (void)postNetworkResult(r, 5, posted);
        (void)commitAccountResult(r, cancelOf(9));
      },
      "Account cancel discarded another attempt");
}

// An effect that cannot reach the platform fails at once with its own word, posted for its
// attempt: the sign-in and the refresh cannot read the credential store, the logout cannot
// write it, and an identity without a held refresh token has nothing to ask with.
TEST(AccountRuntimeEffects, AnEffectWithoutThePlatformPostsItsFailureWord) {
  const struct {
    AccountEffectKind kind;
    bool holdsToken;
    AccountErrorCode want;
  } cases[] = {
      {AccountEffectKind::oauth, false, AccountErrorCode::credential_store_read_failed},
      {AccountEffectKind::token_refresh, true, AccountErrorCode::credential_store_read_failed},
      {AccountEffectKind::identity, false, AccountErrorCode::credential_store_read_failed},
      {AccountEffectKind::logout, true, AccountErrorCode::credential_store_write_failed},
      {AccountEffectKind::logout, false, AccountErrorCode::credential_store_write_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " " << c.holdsToken);
    AccountRuntime r;
    r.channel.baseUrl = "https://127.0.0.1:1";
    if (c.holdsToken) {
      r.credentials.accessToken = "access-1";
      r.credentials.refreshToken = "refresh-1";
      r.credentials.held = true;
    }
    AccountCommit effect = cancelOf(6);
    effect.effect->kind = c.kind;
    EXPECT_TRUE(commitAccountResult(r, std::move(effect)).accepted);
    ASSERT_TRUE(r.mailbox.occupied);
    EXPECT_EQ(r.mailbox.attemptId, 6u);
    EXPECT_EQ(r.mailbox.network.failure, c.want);
    EXPECT_FALSE(r.mailbox.logoutFinished);
    EXPECT_EQ(r.credentials.held, c.holdsToken) << "the held credentials are kept";
    EXPECT_FALSE(r.refreshInFlight);
  }
}

// A login exchange or an identity fetch whose thread cannot be started ends its sign-in with
// local_resource_exhausted, with nothing sent for the step that did not start.
TEST(AccountRuntimeEffects, ASignInStepWhoseThreadCannotStartEndsWithLocalResourceExhausted) {
  const struct {
    const char* name;
    std::uint32_t nth;  // the thread start that fails, counted after the browser's callback
    std::size_t tokenRequests;
  } cases[] = {{"login exchange", 1, 0}, {"identity", 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultingIo faulting(posixStoreIo());  // outlives the runtime, which uses it to its end
    Runtime t;
    startAccountRuntime(t.runtime);
    ASSERT_TRUE(t.browseSignIn());
    t.runtime.binding.io = faulting.io();
    faulting.arm(IoOp::threadStart, c.nth);
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
    EXPECT_EQ(faulting.count(IoOp::threadStart), c.nth);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::local_resource_exhausted);
    EXPECT_NE(t.view().state, AccountViewState::authenticated);
    std::size_t tokens = 0, users = 0;
    for (const auto& request : t.service.http().requests()) {
      tokens += request.target == "/api/oauth/token";
      users += request.target == "/api/oauth/userinfo";
    }
    EXPECT_EQ(tokens, c.tokenRequests);
    EXPECT_EQ(users, 0u);
    EXPECT_FALSE(t.runtime.network.started);
  }
}

// A cancel naming a login exchange the service holds stops the request through the attempt's
// cancellation word: the attempt ends as cancelled (not at its deadline), and its result is
// dropped unapplied.
TEST(AccountRuntimeEffects, ACancelDuringTheExchangeCancelsItsRequest) {
  struct Posted {
    std::atomic<int> failure{-1};
    AccountRuntime* runtime = nullptr;
    static void wake(void* self) noexcept {
      auto& p = *static_cast<Posted*>(self);
      // The UI thread is joining the attempt, so the slot is the attempt's to read.
      if (p.runtime->mailbox.occupied && p.runtime->mailbox.kind == kIdentityOrFailureResult) {
        p.failure = static_cast<int>(p.runtime->mailbox.network.failure);
      }
    }
  };
  Runtime t;
  startAccountRuntime(t.runtime);
  t.service.holdTokens(true);
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::token_exchange; }));
  ASSERT_TRUE(t.pumpUntil([&] {
    for (const auto& request : t.service.http().requests()) {
      if (request.target == "/api/oauth/token") return true;
    }
    return false;
  }));
  Posted posted;
  posted.runtime = &t.runtime;
  t.runtime.wake = {&posted, &Posted::wake};
  AccountCommit cancel;
  cancel.machine = t.runtime.machine;
  cancel.effect = AccountEffect{AccountEffectKind::cancel, t.runtime.machine.attemptId, {}};
  ASSERT_TRUE(commitAccountResult(t.runtime, std::move(cancel)).accepted);
  EXPECT_EQ(posted.failure.load(), static_cast<int>(AccountErrorCode::user_cancelled));
  EXPECT_FALSE(t.runtime.network.started);
  EXPECT_FALSE(t.runtime.mailbox.occupied) << "the cancelled attempt's result was dropped";
  t.service.holdTokens(false);
  EXPECT_EQ(t.stored(), "");
}

// The release at shutdown moves the credential generation, from its largest value to 1, so no
// answer begun for the released credentials is taken for the next ones.
TEST(AccountRuntimeEffects, TheReleaseAtShutdownMovesTheCredentialGenerationWrappingTo1) {
  const struct {
    std::uint64_t before, after;
  } cases[] = {{4, 5}, {UINT64_MAX, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    AccountRuntime r;
    r.credentialGeneration = c.before;
    AccountCommit release = cancelOf(1);
    release.effect->kind = AccountEffectKind::release_platform;
    EXPECT_TRUE(commitAccountResult(r, std::move(release)).accepted);
    EXPECT_EQ(r.credentialGeneration, c.after);
  }
}

// The platform binding is released only on the thread that took it: there it is cleared, and
// on any other thread the process stops.
TEST(AccountRuntimeDeathTest, ThePlatformBindingIsReleasedOnlyOnTheThreadThatTookIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto releaseOn = [](pthread_t owner) {
    AccountRuntime r;
    r.binding = bindPlatformOnThisThread(nullptr);
    r.binding.ownerThread = owner;
    AccountCommit release = cancelOf(1);
    release.effect->kind = AccountEffectKind::release_platform;
    EXPECT_TRUE(commitAccountResult(r, std::move(release)).accepted);
    EXPECT_FALSE(r.binding.bound);
  };
  releaseOn(pthread_self());
  pthread_t other{};
  std::thread([&] { other = pthread_self(); }).join();
  EXPECT_DEATH(releaseOn(other), "Account platform binding released off main thread");
}

// A sign-in begun while the last one's listener has not been joined is refused at once: its
// attempt gets local_resource_exhausted and the running sign-in is left as it is.
TEST(AccountRuntimeEffects, ASignInWhileTheLastListenerIsUnjoinedIsRefused) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.runtime.signIn.inUse);
  const std::uint64_t first = t.runtime.signIn.attemptId;
  const std::uint16_t port = t.runtime.signIn.run.port;
  AccountCommit again = cancelOf(first + 1);
  again.effect->kind = AccountEffectKind::oauth;
  EXPECT_TRUE(commitAccountResult(t.runtime, std::move(again)).accepted);
  EXPECT_EQ(t.runtime.signIn.attemptId, first);
  EXPECT_EQ(t.runtime.signIn.run.port, port);
  ASSERT_TRUE(t.runtime.mailbox.occupied);
  EXPECT_EQ(t.runtime.mailbox.attemptId, first + 1);
  EXPECT_EQ(t.runtime.mailbox.network.failure, AccountErrorCode::local_resource_exhausted);
}


// The authorize URL is exactly the endpoint, "?", the six fields in order, each name and value
// form-encoded, and the literal challenge method last.
TEST(AccountRuntimeEffects, TheAuthorizeUrlIsTheEndpointAndTheFieldsInTheirOrder) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  const AccountSignIn& s = t.runtime.signIn;
  ASSERT_TRUE(s.inUse);
  const std::string state(s.pkce.state, sizeof s.pkce.state);
  const std::string challenge(s.pkce.code_challenge, sizeof s.pkce.code_challenge);
  const std::string expected = t.channel.baseUrl + "/oauth/authorize?response_type=code&client_id=orvane" +
                               "&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(s.run.port) +
                               "%2Fauth%2Fsorvik%2Fcallback&scope=read%20model%3Ainvoke&state=" + state +
                               "&code_challenge=" + challenge + "&code_challenge_method=S256";
  EXPECT_EQ(std::string(t.state->openedUrl.view()), expected);
}

// A cancel after the listener has posted the browser's code joins the listener and drops the
// code unspent: no exchange is sent and nothing is stored.
TEST(AccountRuntimeEffects, ACancelAfterTheListenerPostedItsCodeDropsTheCode) {
  Runtime t;
  startAccountRuntime(t.runtime);
  const int before = t.wakes.load();
  ASSERT_TRUE(t.browseSignIn());
  // The listener's post wakes the UI thread; nothing else runs on it while the browser works.
  for (int i = 0; i < 2000 && t.wakes.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(t.wakes.load(), before);
  ASSERT_TRUE(t.operate(cancelLogin(t.runtime.machine)).accepted);
  EXPECT_FALSE(t.runtime.mailbox.occupied) << "the posted code was taken and dropped";
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().state, AccountViewState::signed_out);
  EXPECT_EQ(t.service.http().requests().size(), 1u) << "only the authorize page was asked for";
  EXPECT_EQ(t.stored(), "");
}

// The release at shutdown during a browser sign-in stops and joins its listener: the port is
// closed, the sign-in record free and the mailbox empty, with the listener's own result dropped.
TEST(AccountRuntimeEffects, TheReleaseAtShutdownStopsAndJoinsARunningSignIn) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.runtime.signIn.inUse);
  ASSERT_TRUE(t.runtime.signIn.listener.bound());
  commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.started);
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
  EXPECT_FALSE(t.runtime.mailbox.occupied);
  EXPECT_FALSE(t.runtime.mailboxOverflow);
}

// An authorize URL that does not fit its 4,096 bytes (a base URL setting with a long path) ends
// the sign-in with oauth_callback_rejected before anything is opened, and closes the listener
// it bound, so the next sign-in can bind again.
// A listener thread that cannot be started ends the sign-in with local_resource_exhausted:
// the listener is released and no page is opened.
TEST(AccountRuntimeEffects, AListenerThreadThatCannotStartReleasesTheListenerAndOpensNothing) {
  FaultingIo faulting(posixStoreIo());  // outlives the runtime, which uses it to its end
  Runtime t;
  startAccountRuntime(t.runtime);
  t.runtime.binding.io = faulting.io();
  faulting.arm(IoOp::threadStart, 1);
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(faulting.count(IoOp::threadStart), 1u);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::local_resource_exhausted);
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
  EXPECT_EQ(t.state->openedUrl.view(), "");
}

TEST(AccountRuntimeEffects, AnAuthorizeUrlTooLongForItsBufferClosesTheListenerAndOpensNothing) {
  Runtime t;
  startAccountRuntime(t.runtime);
  const std::string base = t.runtime.channel.baseUrl;
  t.runtime.channel.baseUrl = base + "/" + std::string(3900, 'p');
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::oauth_callback_rejected);
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.listener.bound());
  EXPECT_EQ(t.state->openedUrl.view(), "");
  t.runtime.channel.baseUrl = base;
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  EXPECT_TRUE(t.runtime.signIn.inUse) << "the next sign-in binds and waits for its browser";
}

// The authorize URL may fill its 4,096 bytes exactly (a long base URL setting): such a URL is
// opened whole; one byte more is refused with oauth_callback_rejected and nothing is opened.
TEST(AccountRuntimeEffects, AnAuthorizeUrlOfExactly4096BytesIsOpenedAndOneMoreIsNot) {
  Runtime t;
  startAccountRuntime(t.runtime);
  const std::string base = t.runtime.channel.baseUrl;
  // The URL's length apart from the base URL and the port's digits.
  ASSERT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
  const std::size_t digits = std::to_string(t.runtime.signIn.run.port).size();
  const std::size_t rest = t.state->openedUrl.view().size() - base.size() - digits;
  ASSERT_TRUE(t.operate(cancelLogin(t.runtime.machine)).accepted);
  // A sign-in with a base URL whose path brings the URL to 4096 + `over` bytes, given the port
  // that sign-in binds (tried again should it bind one with another number of digits).
  const auto signInOver = [&](std::size_t over) {
    for (int tries = 0; tries < 20; ++tries) {
      const std::size_t path = 4096 + over - rest - digits - base.size();
      t.runtime.channel.baseUrl = base + "/" + std::string(path - 1, 'p');
      EXPECT_TRUE(t.operate(beginLogin(t.runtime.machine)).accepted);
      if (!t.runtime.signIn.inUse || std::to_string(t.runtime.signIn.run.port).size() == digits) return;
      EXPECT_TRUE(t.operate(cancelLogin(t.runtime.machine)).accepted);
    }
    ADD_FAILURE() << "no port of " << digits << " digits";
  };
  signInOver(0);
  ASSERT_TRUE(t.runtime.signIn.inUse);
  const std::string opened(t.state->openedUrl.view());
  EXPECT_EQ(opened.size(), 4096u);
  EXPECT_EQ(opened.rfind(t.runtime.channel.baseUrl + "/oauth/authorize?", 0), 0u);
  EXPECT_TRUE(opened.ends_with("&code_challenge_method=S256"));
  ASSERT_TRUE(t.operate(cancelLogin(t.runtime.machine)).accepted);

  signInOver(1);
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::oauth_callback_rejected);
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_EQ(std::string(t.state->openedUrl.view()), opened) << "nothing more was opened";
  t.runtime.channel.baseUrl = base;
}

// A cancelled second sign-in whose commit also brings the refresh due meanwhile still runs its
// cancel: the listener is stopped and its port closed, and the refresh begins after it.
TEST(AccountRuntimeEffects, ACancelWhoseCommitBeginsADueRefreshStillStopsTheListener) {
  Runtime t;
  t.signIn();
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::beginLogin).accepted);
  ASSERT_TRUE(t.runtime.signIn.listener.bound());
  // The access token reached its refresh point while the browser was open.
  const std::optional<std::uint64_t> now = readAccountClock(t.runtime.binding);
  ASSERT_TRUE(now.has_value());
  t.runtime.credentials.expiresAt = static_cast<std::int64_t>(*now) + 30;
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::cancelOperation).accepted);
  EXPECT_FALSE(t.runtime.signIn.inUse);
  EXPECT_FALSE(t.runtime.signIn.listener.bound()) << "the port is closed";
  EXPECT_TRUE(t.runtime.refreshInFlight) << "the refresh due began";
  ASSERT_TRUE(t.pumpUntil([&] { return !t.runtime.refreshInFlight && t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_EQ(t.stored(), "refresh-2");
  // A new sign-in binds again at once.
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::beginLogin).accepted);
  EXPECT_TRUE(t.runtime.signIn.inUse);
  EXPECT_EQ(t.runtime.signIn.attemptId, t.runtime.machine.attemptId);
}

// The credential store's writes and deletions in their order ("set <account>", "delete
// <account>"), passed on to the platform's own operations; a deletion of the marker can be
// refused.
struct CredentialLog {
  static inline std::vector<std::string> calls;
  static inline bool refuseMarkerDeletion = false;
  static inline bool refuseTokenDeletion = false;
  static inline decltype(ui::PlatformSlots::setCredential) set = nullptr;
  static inline decltype(ui::PlatformSlots::deleteCredential) erase = nullptr;
  static ui::PlatformError onSet(void* ctx, const ui::CredentialRecord* record) {
    calls.push_back("set " + std::string(record->account.data, record->account.size));
    return set(ctx, record);
  }
  static ui::PlatformError onDelete(void* ctx, const ui::CredentialKey* key) {
    const std::string account(key->account.data, key->account.size);
    calls.push_back("delete " + account);
    if (refuseMarkerDeletion && account == kRefreshMarkerAccount) return ui::PlatformError::IoFailed;
    if (refuseTokenDeletion && account == kRefreshTokenAccount) return ui::PlatformError::IoFailed;
    return erase(ctx, key);
  }
  explicit CredentialLog(ui::PlatformInterface& platform) {
    calls.clear();
    refuseMarkerDeletion = false;
    refuseTokenDeletion = false;
    set = std::exchange(platform.slots.setCredential, &onSet);
    erase = std::exchange(platform.slots.deleteCredential, &onDelete);
  }
};

// A logout marks the refresh token as in flight before it deletes it, then deletes the marker;
// one interrupted after the token's deletion keeps the marker and the flag (the next start
// deletes the marker and starts signed out, and a second logout writes no marker again); one
// that finishes clears the flag, forgets the held credentials and moves the generation.
TEST(AccountRuntimeEffects, ALogoutMarksTheTokenFirstAndOneInterruptedAfterTheDeletionKeepsTheMarker) {
  const std::string setMarker = "set " + std::string(kRefreshMarkerAccount);
  const std::string deleteToken = "delete " + std::string(kRefreshTokenAccount);
  const std::string deleteMarker = "delete " + std::string(kRefreshMarkerAccount);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    Runtime t;
    t.signIn();
    CredentialLog log(t.platform);
    log.refuseMarkerDeletion = true;
    ASSERT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
    ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
    EXPECT_EQ(CredentialLog::calls, (std::vector<std::string>{setMarker, deleteToken, deleteMarker}));
    EXPECT_EQ(t.view().state, AccountViewState::authenticated);
    EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
    EXPECT_TRUE(t.runtime.refreshInFlight);
    EXPECT_EQ(t.stored(), "");
    char marker[kRefreshMarkerBytes];
    buildRefreshInFlightMarker("refresh-1", marker);
    EXPECT_EQ(t.stored(true), std::string(marker, sizeof marker));
    CredentialLog::refuseMarkerDeletion = false;
    CredentialLog::calls.clear();
    if (restart) {
      commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
      AccountRuntime next;
      next.binding = bindPlatformOnThisThread(&t.platform);
      startAccountRuntime(next);
      EXPECT_EQ(next.machine.status, AccountStatus::signed_out);
      EXPECT_EQ(next.machine.lastError, AccountErrorCode::none);
      char left[kRefreshMarkerBytes + 1];
      auto read = readRefreshInFlightMarker(next.binding, left);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, "") << "the next start deleted the marker";
      commitAccountStop(next, stopAccountRuntime(next));
      continue;
    }
    const std::uint64_t generation = t.runtime.credentialGeneration;
    ASSERT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
    ASSERT_TRUE(t.pumpUntil([&] { return t.view().state == AccountViewState::signed_out; }));
    EXPECT_EQ(CredentialLog::calls, (std::vector<std::string>{deleteToken, deleteMarker})) << "no second marker";
    EXPECT_FALSE(t.runtime.refreshInFlight);
    EXPECT_FALSE(t.runtime.credentials.held);
    EXPECT_EQ(t.runtime.credentialGeneration, generation + 1);
    EXPECT_EQ(t.stored(true), "");
  }
}

// A logout whose token deletion the store refuses stops there: the marker it wrote stays, the
// flag stays set, the token stays stored and held, and the account stays signed in with the
// store's delete failure.
TEST(AccountRuntimeEffects, ALogoutWhoseTokenDeletionFailsKeepsTheTokenAndItsMarker) {
  Runtime t;
  t.signIn();
  CredentialLog log(t.platform);
  log.refuseTokenDeletion = true;
  const std::uint64_t generation = t.runtime.credentialGeneration;
  ASSERT_TRUE(t.operate(beginLogout(t.runtime.machine)).accepted);
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(CredentialLog::calls, (std::vector<std::string>{"set " + std::string(kRefreshMarkerAccount),
                                                            "delete " + std::string(kRefreshTokenAccount)}));
  CredentialLog::refuseTokenDeletion = false;
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::credential_store_delete_failed);
  EXPECT_TRUE(t.runtime.refreshInFlight);
  EXPECT_TRUE(t.runtime.credentials.held);
  EXPECT_EQ(t.runtime.credentialGeneration, generation);
  EXPECT_EQ(t.stored(), "refresh-1");
  EXPECT_EQ(t.stored(true).size(), kRefreshMarkerBytes);
}

// A cancel empties the mailbox for good, its overflow flag too, even with the slot already
// empty: the next sign-in is not failed for a result lost to the cancelled one. (A cancel that
// stops a worker finds the worker's last result in the slot; here no worker runs.)
TEST(AccountRuntimeEffects, ACancelClearsTheOverflowSoTheNextSignInGoesThrough) {
  Runtime t;
  startAccountRuntime(t.runtime);
  AccountMachine& m = t.runtime.machine;
  m.status = AccountStatus::authorizing;
  m.phase = AccountPhase::browser_authorization;
  m.attemptId = 30;
  m.generation = 31;
  t.runtime.mailboxOverflow = true;
  ASSERT_TRUE(executeAccountOperation(t.runtime, AccountOperation::cancelOperation).accepted);
  EXPECT_FALSE(t.runtime.mailboxOverflow);
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::idle; }));
  EXPECT_EQ(t.view().state, AccountViewState::authenticated);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::none);
}

// A login exchange that cannot read the wall clock sends nothing: the sign-in ends with
// account_operation_failed and no token request leaves.
TEST(AccountRuntimeEffects, ALoginExchangeWithoutAWallClockSendsNothing) {
  Runtime t;
  startAccountRuntime(t.runtime);
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.listenerPosted()) << "the listener posted its code";
  t.runtime.binding.clock = WallClock{};
  pumpAccountRuntime(t.runtime);
  EXPECT_EQ(t.runtime.machine.phase, AccountPhase::idle);
  EXPECT_EQ(t.view().lastError, AccountErrorCode::account_operation_failed);
  EXPECT_FALSE(t.runtime.network.started);
  EXPECT_EQ(t.service.http().requests().size(), 1u) << "only the authorize page was asked for";
}

// The release at shutdown during a login exchange the service holds cancels and joins the
// network attempt, and drops its result: nothing is stored and no worker outlives the runtime.
TEST(AccountRuntimeEffects, TheReleaseAtShutdownStopsAndJoinsARunningExchange) {
  Runtime t;
  startAccountRuntime(t.runtime);
  t.service.holdTokens(true);
  ASSERT_TRUE(t.browseSignIn());
  ASSERT_TRUE(t.pumpUntil([&] { return t.runtime.machine.phase == AccountPhase::token_exchange; }));
  ASSERT_TRUE(t.runtime.network.started);
  commitAccountStop(t.runtime, stopAccountRuntime(t.runtime));
  EXPECT_FALSE(t.runtime.network.started);
  EXPECT_FALSE(t.runtime.mailbox.occupied);
  EXPECT_FALSE(t.runtime.mailboxOverflow);
  t.service.holdTokens(false);
  const PlatformBinding binding = bindPlatformOnThisThread(&t.platform);
  char buffer[5'000];
  EXPECT_EQ(readRefreshToken(binding, buffer).value_or("<error>"), "");
}

#if defined(__SANITIZE_ADDRESS__)
// What an effect leaves unused of its authorization code is zeroed before its memory goes back,
// also when the effect fails at once (here: the platform is not bound).
TEST(AccountRuntimeEffects, ALoginExchangeThatFailsAtOnceZeroesItsCodeMaterial) {
  const std::string code = "authorization-code-0123456789";
  const std::string verifier(oauth::kPkceFieldBytes, 'v');
  for (const std::string& sought : {code, verifier}) {
    SCOPED_TRACE(sought);
    AccountRuntime r;
    AccountCommit exchange = cancelOf(4);
    exchange.effect->kind = AccountEffectKind::login_exchange;
    exchange.effect->codeMaterial = {code, verifier};
    EXPECT_EQ(testing_support::heapBlocksLeftHolding(
                  sought, [&] { EXPECT_TRUE(commitAccountResult(r, std::move(exchange)).accepted); }),
              0);
    ASSERT_TRUE(r.mailbox.occupied);
    EXPECT_EQ(r.mailbox.network.failure, AccountErrorCode::credential_store_read_failed);
  }
}

// The release at shutdown leaves no copy of a refresh token behind: the stored token read at the
// start and not yet proven, and the held credentials with their account id, are zeroed before
// the runtime's memory goes back.
TEST(AccountRuntimeEffects, TheReleaseAtShutdownZeroesTheStoredCandidateAndTheHeldAccount) {
  const std::string candidate = "stored-refresh-token-0123456789";
  const std::string accountId = "account-id-0123456789-abcdef";
  for (const std::string& sought : {candidate, accountId}) {
    SCOPED_TRACE(sought);
    auto r = std::make_unique<AccountRuntime>();
    r->storedCandidate = candidate;
    r->credentials.refreshToken = "held-refresh-token-0123456789";
    r->credentials.accountId = accountId;
    r->credentials.held = true;
    AccountCommit release = cancelOf(1);
    release.effect->kind = AccountEffectKind::release_platform;
    // A cleared text keeps its buffer with all but its first byte: the rest is looked for.
    EXPECT_EQ(testing_support::heapBlocksLeftHolding(sought.substr(1),
                                                     [&] {
                                                       EXPECT_TRUE(commitAccountResult(*r, std::move(release)).accepted);
                                                       r.reset();
                                                     }),
              0);
  }
}
#endif

}  // namespace
}  // namespace app::account
