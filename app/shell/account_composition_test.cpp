// The account in the composed application, driven through the page's bridge: the browser
// sign-in against the fake account service with its snapshot, the methods, the refresh timer,
// a silent restart with logout, and the shutdown during a held refresh or a browser wait.
#include "app/shell/account_composition.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/account/callback_listener.h"
#include "app/shell/driven_primary_test.h"
#include "app/snapshot/snapshot_document.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fake_account_service.h"
#include "tests/support/fake_browser.h"

namespace app::shell::testing {
namespace {

// Drives a whole composed application on a null platform against a fake service, with the test
// thread standing in for the UI thread. A test passes a body to run, which starts the application
// inside runDriven; the body calls bridge methods, fires timers and delivers wakes, then reads the
// effects from the snapshot, the platform's credential entries and timers, and the requests the
// service recorded. Results worked out on other threads become visible only after a wake, hence
// the many wakeUntil loops. prepareAccount has to come before d.start(), because the start copies
// the client configuration and the clock into the runtime.
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::int64_t kNow = 1'718'164'800;  // 2024-06-12T04:00:00Z

// Counts this process's threads as the entries of /proc/self/task, leaving out "." and "..". It
// returns 0 when the directory cannot be opened, a value no live process can otherwise give.
std::size_t threadCount() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Polls up to 2000 times with 5 ms between, so about 10 s at the least before it gives up, since a
// thread that has ended may take a moment to leave /proc. The match is exact: fewer threads than
// the baseline fail just as more do.
bool threadsReturnTo(std::size_t baseline) {
  for (int i = 0; i < 2000; ++i) {
    if (threadCount() == baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True only when loopback answers ECONNREFUSED, meaning nothing listens on the port; another
// connect error counts as not refused. When something does listen, this makes a real connection to
// it and drops it without sending a byte.
bool portRefuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read in the same expression as connect, ahead of the close below, which could
  // overwrite it.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// A clock that stands still makes the derived values exact: the usage window's dates and the
// refresh timer's interval can be compared for equality. The product is about 1.7e18, well inside
// 64 bits.
account::WallNanoseconds fixedClock(void*) {
  return {0, static_cast<std::uint64_t>(kNow) * 1'000'000'000};
}

class ComposedAccountTest : public ::testing::Test {
 protected:
  // Before the start: the service's CA and the fixed clock.
  void prepareAccount(Driven& d) {
    d.app().account.clientConfig.caFile = service_->caFile();
    d.app().account.clockForTesting = account::WallClock{nullptr, &fixedClock};
  }
  // Passing baseUrl = false leaves the service's address out of the environment, so the account
  // starts with an empty base URL. The fake service is dereferenced only when the setting is
  // wanted. A failed ASSERT inside a body returns from that lambda alone, which is why the tests
  // also compare the returned string with "" afterwards.
  std::string run(const std::function<void(Driven&)>& body,
                  const std::function<void(ui::null_platform::NullPlatformState&)>& configure = {}, bool baseUrl = true) {
    return runDriven(home_, body, configure, [&](StartupContext& c) {
      if (baseUrl) c.environment.set(account::kAccountBaseUrlVariable, service_->origin());
    });
  }
  // Builds the snapshot into a 1 MiB buffer. A build error comes back as its name in angle
  // brackets, so a search in the result fails and the printed text says why. Building has effects
  // of its own, since it folds finished model jobs.
  static std::string snapshotOf(Driven& d) {
    std::string buffer(1 << 20, '\0');
    auto built = snapshot::buildWorkbenchSnapshot(d.app().snapshot, buffer.data(), buffer.size());
    return built ? std::string(*built) : "<" + std::string(errorName(built.error())) + ">";
  }
  // Cuts from the "account" key through the first "}}}" after it, so what is returned depends on
  // how deeply the account's objects nest. Without the key the whole text is returned, which keeps
  // a build error readable in a failure message.
  static std::string accountOf(Driven& d) {
    const std::string s = snapshotOf(d);
    const std::size_t at = s.find("\"account\":");
    return at == std::string::npos ? s : s.substr(at, s.find("}}}", at) + 3 - at);
  }
  // The credential entries as the platform's store holds them ("" absent).
  static std::string stored(Driven& d, bool marker = false) {
    // A second interface and binding over the same platform state read the entries directly, not
    // through the account runtime. That is why this also works after d.stop(), when the runtime
    // has let go of its own resources.
    ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(d.platform);
    const account::PlatformBinding b = account::bindPlatformOnThisThread(&platform);
    char buffer[20'000];
    auto read = marker ? account::readRefreshInFlightMarker(b, buffer) : account::readRefreshToken(b, buffer);
    return read ? std::string(*read) : "<" + std::string(errorName(read.error())) + ">";
  }
  // Looks only at active entries, so a cancelled refresh timer counts as none and gives nullptr.
  // The pointer leads into the platform's own table and must be fetched again after anything that
  // may re-arm the timer.
  static const ui::null_platform::TimerEntry* refreshTimer(Driven& d) {
    for (std::size_t i = 0; i < d.platform.timerCount; ++i)
      if (d.platform.timers[i].id == kAccountRefreshTag && d.platform.timers[i].active) return &d.platform.timers[i];
    return nullptr;
  }
  // Reads the port out of the percent-encoded redirect URI: "localhost%3A51234%2Fauth" gives
  // 51234, the digits ending at the next '%'. It returns 0 when the parameter is missing or the
  // number exceeds 65535.
  static std::uint16_t listenerPortOf(const std::string& authorizeUrl) {
    constexpr std::string_view kRedirect = "redirect_uri=http%3A%2F%2Flocalhost%3A";
    const std::size_t at = authorizeUrl.find(kRedirect);
    if (at == std::string::npos) return 0;
    unsigned port = 0;
    for (std::size_t i = at + kRedirect.size(); i < authorizeUrl.size() && std::isdigit(static_cast<unsigned char>(authorizeUrl[i])); ++i)
      port = port * 10 + static_cast<unsigned>(authorizeUrl[i] - '0');
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  }
  // The 43 base64url characters after `key` in the URL ("" when they are not).
  static std::string tokenAfter(const std::string& url, std::string_view key) {
    const std::size_t at = url.find(key);
    if (at == std::string::npos || url.size() < at + key.size() + 43) return "";
    const std::string t = url.substr(at + key.size(), 43);
    for (char c : t)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return "";
    return t;
  }
  // Signs in through the page and the browser; the authorize URL the browser was handed.
  std::string signIn(Driven& d) {
    // Expecting attempt "1" means this can be used only for the first attempt of a run. Earlier
    // beginLogin calls that were refused must therefore not have used up a number.
    EXPECT_EQ(d.call("orvane.account.beginLogin", "{}"),
              Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":"1"})"));
    // Copied out of the platform, because a later openUrl, such as the recharge page's, replaces
    // the stored one.
    const std::string url(d.platform.openedUrl.view());
    testing_support::FakeBrowser browser({.caFile = service_->caFile()});
    // The call returns with the callback page before this thread has delivered a wake. The sign-in
    // itself is taken in by the wakes below, so the page alone does not yet mean a signed-in
    // account.
    const auto& hop = browser.open(url);
    EXPECT_EQ(hop.status, 200);
    EXPECT_EQ(hop.body, account::kAccountCallbackSuccessPage);
    EXPECT_TRUE(wakeUntil(d, [&] { return d.app().account.store.record.signInState == 3; }));
    return url;
  }

  TestHome home_;
  // Initialised before service_, as members follow their declaration order, so the service's
  // threads are not in the count. A test that compares with it must reset service_ first.
  std::size_t baseline_ = threadCount();
  std::unique_ptr<testing_support::FakeAccountService> service_ = std::make_unique<testing_support::FakeAccountService>();
};

TEST_F(ComposedAccountTest, TheBrowserSignInShowsTheMaskedIdentityAndTheUsageInTheSnapshot) {
  // The last of the three days is the day of the fixed clock, so the snapshot is expected to show
  // usage for the current day too.
  service_->setUsageDays({"2024-06-10", "2024-06-11", "2024-06-12"});
  const std::string result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ComposedApplication& app = d.app();
    ASSERT_TRUE(app.modelsFrontComposed);
    EXPECT_NE(accountOf(d).find(R"("state":"signed_out")"), std::string::npos) << accountOf(d);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    // Taken after the connect and before the sign-in, so the later comparison covers the commits
    // of the sign-in and what follows it.
    const std::uint64_t revision = app.workbench->revision;

    const std::string url = signIn(d);
    // State, challenge and port differ from one sign-in to the next, so they are read back from
    // the URL and put into the expected text. The comparison then fixes the remaining parameters,
    // their order and their encoding.
    const std::string state = tokenAfter(url, "&state="), challenge = tokenAfter(url, "&code_challenge=");
    ASSERT_FALSE(state.empty() || challenge.empty()) << url;
    EXPECT_EQ(url, service_->origin() +
                       "/oauth/authorize?response_type=code&client_id=orvane&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                       std::to_string(listenerPortOf(url)) +
                       "%2Fauth%2Fsorvik%2Fcallback&scope=read%20model%3Ainvoke&state=" + state +
                       "&code_challenge=" + challenge + "&code_challenge_method=S256");
    // The usage fetch runs after the sign-in and is merged on a later wake. Waiting for the ready
    // history ensures its request is in the list read below.
    ASSERT_TRUE(wakeUntil(d, [&] { return accountOf(d).find(R"("history":{"availability":"ready")") != std::string::npos; }));

    // The service saw the exchange, the identity and the usage window of the local day.
    const auto requests = service_->http().requests();
    // Guards the indexing that follows. Only the exchange and the identity have a fixed place; the
    // usage request is searched for, since its order against the catalog's request is not settled.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, "/api/oauth/token");
    EXPECT_EQ(requests[1].body.rfind("grant_type=authorization_code&client_id=orvane&code=", 0), 0u) << requests[1].body;
    EXPECT_EQ(requests[2].target, "/api/oauth/userinfo");
    // Both ends at 16:00Z are midnight at UTC+8, where the fixed clock reads noon on 12 June. The
    // window thus runs from the start of 12 June 2023 to the end of 12 June 2024, today included.
    bool usage = false;
    for (const auto& r : requests)
      usage = usage || r.target == "/v1/usage/stats?scope=user&granularity=day&since=2023-06-11T16:00:00Z&before=2024-06-12T16:00:00Z";
    EXPECT_TRUE(usage);

    // The snapshot's account: masked identity, the days with their cost, never the address.
    const std::string a = accountOf(d);
    EXPECT_NE(a.find(R"("state":"authenticated")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("accountId":"acct-9")"), std::string::npos) << a;
    // Of the phone's 13 digits the hint keeps the first three and the last four (861 and 5678); of
    // the address it keeps the first letter and the domain.
    EXPECT_NE(a.find(R"("emailHint":"a***@example.com","phoneHint":"+861****5678")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("date":"2024-06-12")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("actualCostU":"1.5")"), std::string::npos) << a;
    // The raw address, the phone digits and the access token are looked for in the entire
    // snapshot, not just in the account's part, because the page receives all of it.
    const std::string whole = snapshotOf(d);
    EXPECT_EQ(whole.find("ann@example.com"), std::string::npos);
    EXPECT_EQ(whole.find("8613812345678"), std::string::npos);
    EXPECT_EQ(whole.find(service_->lastAccessToken()), std::string::npos);
    // Every commit raised the revision, and the page heard of it. A snapshot pull folds the
    // models' jobs, and the scheduled tasks' re-check after them raises the revision and asks
    // for a wake: the loop delivers it.
    ASSERT_EQ(d.wake(), ui::PlatformError::Success);
    EXPECT_GT(app.workbench->revision, revision);
    EXPECT_EQ(d.lastEvent(), "orvane:workbench-changed {\"revision\":\"" + std::to_string(app.workbench->revision) + "\"}");

    // The token is stored, no marker; the refresh timer armed 60 s before the hour's expiry.
    EXPECT_EQ(stored(d), service_->lastRefreshToken());
    EXPECT_EQ(stored(d, true), "");
    const ui::null_platform::TimerEntry* timer = refreshTimer(d);
    ASSERT_NE(timer, nullptr);
    // 3600 s less 60 s is 3540 s, here in nanoseconds. Equality holds because the fixed clock lets
    // no time pass between the token's arrival and the arming.
    EXPECT_EQ(timer->intervalNs, 3'540'000'000'000u);

    // The models' catalog fetch follows the account with its access token.
    ASSERT_TRUE(app.modelsFront.catalog.account.has_value());
    EXPECT_EQ(app.modelsFront.catalog.account->principal, "acct-9");
    EXPECT_EQ(app.modelsFront.catalog.account->accessCredential.view(), service_->lastAccessToken());
    // The loop decides on the first /v1/models request it finds, so the wait succeeds only if that
    // very first fetch carried the account's token. A fetch sent earlier without it would make
    // this time out.
    ASSERT_TRUE(wakeUntil(d, [&] {
      for (const auto& r : service_->http().requests())
        if (r.target == "/v1/models") return r.header("Authorization") == "Bearer " + service_->lastAccessToken();
      return false;
    }));
  });
  EXPECT_EQ(result, "");
}

TEST_F(ComposedAccountTest, TheMethodsAnswerThroughTheRouter) {
  const std::string result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    // Before the page connects the methods refuse like every other.
    EXPECT_EQ(d.call("orvane.account.beginLogin", "{}"), Driven::failed("NoConnection"));
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    EXPECT_EQ(d.call("orvane.account.openRecharge", "{}"),
              Driven::ok(R"({"accepted":false,"errorCode":"invalid_state","attemptId":null})"));
    // An unexpected field is refused by the payload check before any account state is touched.
    // Running this ahead of signIn matters, as signIn still expects the attempt number 1.
    for (std::string_view name : account::kAccountMethodNames) {
      SCOPED_TRACE(name);
      EXPECT_EQ(d.call(name, R"({"x":1})"), Driven::failed("InvalidBridgePayload"));
    }
    (void)signIn(d);
    // The blank inside the braces shows that the payload is parsed as an empty object and not
    // compared with the text "{}".
    EXPECT_EQ(d.call("orvane.account.openRecharge", "{ }"),
              Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"));
    EXPECT_EQ(d.platform.openedUrl.view(), service_->origin() + "/app/billing");
    // The failure applies to one opening only. A browser that cannot be opened is reported in the
    // result, and the account stays signed in for the retry that follows.
    d.platform.failNextOpenUrl = true;
    EXPECT_EQ(d.call("orvane.account.openRecharge", "{}"),
              Driven::ok(R"({"accepted":false,"errorCode":"account_operation_failed","attemptId":null})"));
    EXPECT_EQ(d.call("orvane.account.retryRefresh", "{}"),
              Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":null})"))
        << "an hour from expiry the retry only re-arms the timer";
  });
  EXPECT_EQ(result, "");
}

// A fact equal to the stored one is still a commit: the Workbench's revision rises once for it.
TEST_F(ComposedAccountTest, CommittingTheStoredFactAgainRaisesTheRevisionOnce) {
  const std::string result = run(
      [&](Driven& d) {
        prepareAccount(d);
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ComposedApplication& app = d.app();
        // Calling the runtime's sink goes straight to the composition's commit: the fact is
        // stored, the post-commit step persists the tasks and raises the revision, and the models'
        // step returns early because state and generation have not moved.
        const account::AccountFactSink sink = app.account.runtime.sink;
        ASSERT_NE(sink.commit, nullptr);
        for (int i = 0; i < 2; ++i) {
          const std::uint64_t revision = app.workbench->revision;
          // A copy, not a reference: the commit writes to this same store, and the comparison
          // afterwards needs the value from before it.
          const account::AccountFact same = app.account.store.fact;
          sink.commit(sink.context, same);
          EXPECT_EQ(app.workbench->revision, revision + 1) << i;
          EXPECT_EQ(app.account.store.fact, same);
        }
      },
      {}, false);
  EXPECT_EQ(result, "");
}

TEST_F(ComposedAccountTest, WithoutTheServiceSettingTheSignInEndsUnsupported) {
  const std::string result = run(
      [&](Driven& d) {
        prepareAccount(d);
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        // The method accepts the attempt even with no base URL. The missing service is reported
        // later through a commit, which is why the error is looked for in the snapshot after a
        // wake and not in this answer.
        EXPECT_EQ(d.call("orvane.account.beginLogin", "{}"),
                  Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":"1"})"));
        ASSERT_TRUE(wakeUntil(d, [&] { return d.app().account.store.record.signInState == 1; }));
        EXPECT_NE(accountOf(d).find(R"("concurrencyLimit":null,"errorCode":"sorvik_platform_unsupported")"), std::string::npos)
            << accountOf(d);
        // The attempt has to end before it takes a port or opens a browser, so neither leaves a
        // trace.
        EXPECT_FALSE(d.app().account.runtime.signIn.listener.bound());
        EXPECT_EQ(d.platform.openedUrl.view(), "");
      },
      {}, false);
  EXPECT_EQ(result, "");
}

TEST_F(ComposedAccountTest, ARestartSignsInSilentlyAndLogoutForgetsTheToken) {
  service_->setRefreshToken("stored-token");
  const std::string result = run(
      [&](Driven& d) {
        prepareAccount(d);
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        // Signed in without beginLogin and before the page has connected: the token planted by the
        // configure step below is enough. The refresh also rotates it, so the stored entry must
        // now be the service's newest token.
        ASSERT_TRUE(wakeUntil(d, [&] { return d.app().account.store.record.signInState == 3; }));
        EXPECT_EQ(stored(d), service_->lastRefreshToken());
        EXPECT_NE(stored(d), "stored-token");
        ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
        const std::string out = d.call("orvane.account.logout", "{}");
        // The attempt number is left open beyond its first digit, because the silent sign-in came
        // before. The prefix is tested first, which keeps the index below within the string.
        constexpr std::string_view kAccepted = R"({"ok":true,"result":{"accepted":true,"errorCode":"none","attemptId":")";
        EXPECT_TRUE(out.starts_with(kAccepted) && out.ends_with("\"}}") && out[kAccepted.size()] >= '1' &&
                    out[kAccepted.size()] <= '9')
            << out;
        ASSERT_TRUE(wakeUntil(d, [&] { return d.app().account.store.record.signInState == 1; }));
        EXPECT_EQ(stored(d), "");
        EXPECT_EQ(stored(d, true), "");
        EXPECT_FALSE(d.app().modelsFront.catalog.account.has_value()) << "the models follow the sign-out";
      },
      [](ui::null_platform::NullPlatformState& p) {
        // The binding points at this local interface, so both are used up within the lambda. The
        // entry has to exist before the start, which is when the account reads it.
        ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
        const account::PlatformBinding b = account::bindPlatformOnThisThread(&platform);
        ASSERT_TRUE(account::writeRefreshToken(b, "stored-token").has_value());
      });
  EXPECT_EQ(result, "");
}

TEST_F(ComposedAccountTest, TheRefreshTimerWritesTheMarkerAndAShutdownDuringItStoresTheRotatedToken) {
  const std::string result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    (void)signIn(d);
    const std::string old = stored(d);
    const std::size_t before = service_->http().requests().size();
    service_->holdTokens(true);
    ASSERT_EQ(d.timer(kAccountRefreshTag), ui::PlatformError::Success);
    ASSERT_TRUE(service_->http().waitForRequests(before + 1, std::chrono::seconds(30)));
    // The marker names the token by its SHA-256 and does not contain it: "v1:" and 64 hex digits.
    // It must be in the store while the answer is still held, so that a process ending now leaves
    // a sign that the old token may be spent.
    EXPECT_EQ(stored(d, true), "v1:" + platform::crypto::toHex(platform::crypto::sha256(old)));
    // The shutdown waits for the held answer and stores the token it rotates.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      service_->holdTokens(false);
    });
    ASSERT_EQ(d.stop(), ui::PlatformError::Success);
    release.join();
    EXPECT_NE(service_->lastRefreshToken(), old);
    // The old token is spent once the service has rotated it. Dropping the answer at shutdown
    // would leave a token the next start could not use.
    EXPECT_EQ(stored(d), service_->lastRefreshToken());
    EXPECT_EQ(d.app().account.store.record.signInState, 1) << "stopped";
  });
  EXPECT_EQ(result, "");
  // The service's own threads are not in the baseline, so it goes before the count is compared.
  service_.reset();
  EXPECT_TRUE(threadsReturnTo(baseline_)) << threadCount() << " threads, " << baseline_ << " before";
}

// A refresh the service answers without a new refresh token leaves the account signed in with
// the marker kept, so the next start knows the token may be spent; a service that cannot be
// reached leaves the token, deletes the marker and tries again in 30 s.
TEST_F(ComposedAccountTest, RefreshFailuresKeepOrDropTheMarkerAndTheNextStartReadsIt) {
  // Declared outside the first run because the second plants them again, as a start after an
  // unfinished refresh would find them.
  std::string token, marker;
  std::string result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    (void)signIn(d);
    service_->setNoRotation(true);
    ASSERT_EQ(d.timer(kAccountRefreshTag), ui::PlatformError::Success);
    // The preceding concurrencyLimit pins down which errorCode field is meant, so the same code
    // elsewhere in the account's text would not satisfy the wait.
    ASSERT_TRUE(wakeUntil(d, [&] { return accountOf(d).find(R"("concurrencyLimit":null,"errorCode":"sorvik_protocol_invalid")") != std::string::npos; }))
        << accountOf(d);
    EXPECT_NE(accountOf(d).find(R"("state":"authenticated")"), std::string::npos);
    token = stored(d);
    marker = stored(d, true);
    // The hash is of the token still stored, which shows that the pair belongs together; the next
    // start compares exactly these two.
    EXPECT_EQ(marker, "v1:" + platform::crypto::toHex(platform::crypto::sha256(token)));
  });
  EXPECT_EQ(result, "");
  ASSERT_FALSE(token.empty());

  // The next start finds the marker naming the stored token: signed out, nothing sent.
  const std::size_t sent = service_->http().requests().size();
  result = run(
      [&](Driven& d) {
        prepareAccount(d);
        ASSERT_EQ(d.start(), ui::PlatformError::Success);
        // Read right after the start with no wake in between: the decision is made from the stored
        // entries alone and committed during the start.
        const std::string a = accountOf(d);
        EXPECT_NE(a.find(R"("state":"signed_out")"), std::string::npos) << a;
        EXPECT_NE(a.find(R"("concurrencyLimit":null,"errorCode":"token_refresh_failed")"), std::string::npos) << a;
        EXPECT_EQ(service_->http().requests().size(), sent);
      },
      [&](ui::null_platform::NullPlatformState& p) {
        ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
        const account::PlatformBinding b = account::bindPlatformOnThisThread(&platform);
        ASSERT_TRUE(account::writeRefreshToken(b, token).has_value());
        ASSERT_TRUE(account::writeRefreshInFlightMarker(b, marker).has_value());
      });
  EXPECT_EQ(result, "");

  // A service that is gone: the token stays, the marker goes, the timer is armed for 30 s.
  service_->setNoRotation(false);
  result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    (void)signIn(d);
    const std::string kept = stored(d);
    // This run has to be the last one, since prepareAccount and the base URL setting both
    // dereference service_. They have already done so for this run.
    service_.reset();  // its port closed: connections are refused
    ASSERT_EQ(d.timer(kAccountRefreshTag), ui::PlatformError::Success);
    ASSERT_TRUE(wakeUntil(d, [&] { return accountOf(d).find(R"("concurrencyLimit":null,"errorCode":"sorvik_service_unavailable")") != std::string::npos; }))
        << accountOf(d);
    EXPECT_EQ(stored(d), kept);
    // A refused connection means the token never reached the service and cannot have been spent.
    // Were the marker kept, the next start would sign the user out over a token that still works.
    EXPECT_EQ(stored(d, true), "");
    const ui::null_platform::TimerEntry* timer = refreshTimer(d);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->intervalNs, 30'000'000'000u);
  });
  EXPECT_EQ(result, "");
}

TEST_F(ComposedAccountTest, AShutdownDuringTheBrowserWaitClosesThePortAndLeavesNoThread) {
  std::uint16_t port = 0;
  const std::string result = run([&](Driven& d) {
    prepareAccount(d);
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    EXPECT_EQ(d.call("orvane.account.beginLogin", "{}"),
              Driven::ok(R"({"accepted":true,"errorCode":"none","attemptId":"1"})"));
    // The port is known only from the redirect URI, and it is kept outside the body's locals along
    // with the other results of the run.
    port = listenerPortOf(std::string(d.platform.openedUrl.view()));
    ASSERT_NE(port, 0);
    // The probe connects and hangs up without a request. It also gives the later check its
    // meaning: the port was open before the stop, so the refusal afterwards comes from the
    // shutdown.
    EXPECT_FALSE(portRefuses(port)) << "the listener waits for the browser";
    ASSERT_EQ(d.stop(), ui::PlatformError::Success);
    EXPECT_TRUE(portRefuses(port));
    EXPECT_EQ(d.call("orvane.account.beginLogin", "{}"), Driven::failed("BridgeStopping"));
  });
  EXPECT_EQ(result, "");
  service_.reset();
  EXPECT_TRUE(threadsReturnTo(baseline_)) << threadCount() << " threads, " << baseline_ << " before";
}

}  // namespace
}  // namespace app::shell::testing
