/*
 * Drives the listener end to end: each attempt binds a real loopback port, serves it on its own
 * thread and receives requests from a fake browser or a raw socket. The tests compare two views of
 * one run, the page the client gets and the result the sink records. The recorded result is read
 * after the join, when the serving thread can no longer write it. Invalid requests count against a
 * limit per run, so the tables of bad targets build a new attempt for each row.
 */
#include "app/account/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "tests/support/fake_browser.h"

namespace app::account {
namespace {

using testing_support::FakeBrowser;

constexpr std::uint64_t kSecond = 1'000'000'000;
// The run's state and verifier fields are filled with exactly 43 bytes, so a change of length here
// must be matched by the copies in the Attempt constructor.
const std::string kState = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";  // 43 characters
const std::string kVerifier = "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV";

// What the sink was handed.
struct Posted {
  // Taken by the serving thread in post; the tests read the fields without it, once that thread
  // has been joined.
  std::mutex lock;
  int count = 0;
  bool codeReceived = false;
  AccountErrorCode failure = AccountErrorCode::none;
  std::uint16_t port = 0;
  std::string verifier, code;
  // Makes post report that it could not take the result, although it still records it.
  bool refuse = false;

  static bool post(void* self, AccountCallbackResult& r) noexcept {
    auto& p = *static_cast<Posted*>(self);
    std::lock_guard guard(p.lock);
    ++p.count;
    p.codeReceived = r.codeReceived;
    p.failure = r.failure;
    p.port = r.port;
    // The field has no terminator, so its size sets the length. The copy is needed because the run
    // zeroes the original right after post returns.
    p.verifier.assign(r.codeVerifier, sizeof r.codeVerifier);
    p.code = std::string(r.code.view());
    return !p.refuse;
  }
};

// A bound listener served on its own thread for one attempt.
struct Attempt {
  // The run points at the listener and the recorder beside it, so an attempt has to stay at one
  // address while its thread lives.
  AccountCallbackListener listener;
  AccountCallbackRun run;
  Posted posted;
  std::uint64_t thread = 0;
  bool started = false;
  std::uint16_t port = 0;

  // A deadline of 0 stands for 60 seconds from now, long enough that only the test which passes
  // its own deadline is meant to reach it.
  explicit Attempt(std::uint64_t deadlineNs = 0) {
    auto bound = bindAccountCallbackListener(listener);
    EXPECT_TRUE(bound.has_value());
    // With a failed bind the port becomes 0 and the test goes on to fail at its requests, instead
    // of reading a value that is not there.
    port = bound.value_or(0);
    run.listener = &listener;
    run.deadlineNs = deadlineNs != 0 ? deadlineNs : oauth::monotonicNowNs() + 60 * kSecond;
    run.port = port;
    std::memcpy(run.codeVerifier, kVerifier.data(), 43);
    std::memcpy(run.expectedState, kState.data(), 43);
    run.sink = {&posted, &Posted::post};
    started = startAccountCallbackListener(posixStoreIo(), run, thread).has_value();
    EXPECT_TRUE(started);
  }
  void join() {
    if (started) (void)posixStoreIo().operations->threadJoin(nullptr, thread);
    // Lets a test join early: the destructor calls join again, and a thread must not be joined
    // twice.
    started = false;
  }
  ~Attempt() {
    // Without the wake, a test that leaves early would block in the join until the deadline. The
    // release comes last because the serving thread uses the socket until it is joined.
    wakeAccountCallbackListener(listener);
    join();
    releaseAccountCallbackListener(listener);
  }
  std::string url(const std::string& query, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(kAccountCallbackPath) + query;
  }
  testing_support::BrowserHop visit(const std::string& target) const {
    FakeBrowser browser;
    return browser.open("http://127.0.0.1:" + std::to_string(port) + target);
  }
};

const std::string kCallback = std::string(kAccountCallbackPath);

TEST(AccountCallback, ACodeWithTheExpectedStateIsAnsweredAndPosted) {
  Attempt a;
  // Checks form decoding: "%2B" becomes a plus sign and a bare "+" a space, so the posted code is
  // "the+code x".
  const auto hop = a.visit(kCallback + "?code=the%2Bcode+x&state=" + kState);
  EXPECT_EQ(hop.status, 200);
  EXPECT_EQ(hop.body, kAccountCallbackSuccessPage);
  // The page can arrive before the result is posted; the join makes the record complete.
  a.join();
  ASSERT_EQ(a.posted.count, 1);
  EXPECT_TRUE(a.posted.codeReceived);
  EXPECT_EQ(a.posted.code, "the+code x");
  EXPECT_EQ(a.posted.port, a.port);
  EXPECT_EQ(a.posted.verifier, kVerifier);
  // The attempt's copies are wiped once posted.
  EXPECT_EQ(std::string(a.run.codeVerifier, 43), std::string(43, '\0'));
}

TEST(AccountCallback, AnErrorFromTheBrowserIsTheNotCompletedPageAndACancel) {
  Attempt a;
  // The state is correct, so this is a valid callback that reports an error. It also gets status
  // 400, and only the page text tells it from an invalid request.
  const auto hop = a.visit(kCallback + "?error=access_denied&error_description=no&state=" + kState);
  EXPECT_EQ(hop.status, 400);
  EXPECT_EQ(hop.body, kAccountCallbackErrorPage);
  a.join();
  EXPECT_FALSE(a.posted.codeReceived);
  EXPECT_EQ(a.posted.failure, AccountErrorCode::user_cancelled);
}

TEST(AccountCallback, InvalidRequestsAreAnsweredUntilTheFourthEndsTheRun) {
  // Changes the last of the 43 characters from "6" to "7": the length still matches, so the
  // refusal must come from comparing the contents.
  const std::string wrongState = std::string(kState).replace(42, 1, "7");
  // Among the rows are contradictory parameters, an empty error, a repeated state, a trailing "&",
  // a path that is nearly right, a state one character too long, a cut percent escape and a code
  // one byte over 4,096.
  const std::string targets[] = {
      kCallback + "?code=c&error=x&state=" + kState,
      kCallback + "?error_description=x&state=" + kState,
      kCallback + "?code=c&error_description=x&state=" + kState,
      kCallback + "?error=&state=" + kState,
      kCallback + "?code=c&state=" + kState + "&state=" + kState,
      kCallback + "?code=c&state=" + kState + "&",
      kCallback + "/?code=c&state=" + kState,
      "/auth/callback?code=c&state=" + kState,
      kCallback + "?code=c&state=" + kState + "x",
      kCallback + "?code=c&state=" + wrongState,
      kCallback + "?code=c%4&state=" + kState,
      kCallback + "?code=" + std::string(4'097, 'c') + "&state=" + kState,
      kCallback + "?state=" + kState,
      kCallback,
  };
  // The valid request that follows each bad one also carries an unknown key with a broken escape,
  // "%zz", which must not spoil it.
  for (const std::string& target : targets) {
    Attempt a;
    const auto hop = a.visit(target);
    EXPECT_EQ(hop.status, 400) << target.substr(0, 80);
    EXPECT_EQ(hop.body, kAccountCallbackInvalidPage) << target.substr(0, 80);
    // Serving goes on: a valid callback still succeeds.
    EXPECT_EQ(a.visit(kCallback + "?code=ok&state=" + kState + "&iss=any&other=%zz").status, 200);
    a.join();
    EXPECT_EQ(a.posted.code, "ok");
  }
  // A fresh run, so the count of invalid requests starts at zero: three get a page, and the fourth
  // gets no response, seen as status 0.
  Attempt a;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.visit(kCallback + "?code=c").status, 400);
  EXPECT_EQ(a.visit(kCallback + "?code=c").status, 0) << "the fourth is not answered";
  a.join();
  EXPECT_EQ(a.posted.failure, AccountErrorCode::oauth_callback_rejected);
  EXPECT_EQ(a.visit(kCallback + "?code=c&state=" + kState).status, 0) << "the port is closed";
}

TEST(AccountCallback, APostIsInvalidEvenWithACorrectQuery) {
  Attempt a;
  // The request is written by hand because the fake browser is used here for plain visits by URL.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(a.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST " + kCallback + "?code=c&state=" + kState +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[1024];
  // Reads until the server closes the connection, as the answer may come in several pieces.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find(kAccountCallbackInvalidPage), std::string::npos);
  // The refused POST used up one invalid request and did not end the run.
  EXPECT_EQ(a.visit(kCallback + "?code=c&state=" + kState).status, 200);
}

TEST(AccountCallback, AWakeIsACancelAndTheDeadlineADeadline) {
  {
    Attempt a;
    // Nothing waits for the thread to reach its loop, so the wake may come before or during
    // serving; either must end as a cancel.
    wakeAccountCallbackListener(a.listener);
    a.join();
    EXPECT_EQ(a.posted.failure, AccountErrorCode::user_cancelled);
  }
  {
    // A fifth of a second, 200 ms, with no request sent: the run can end only by its deadline.
    Attempt a(oauth::monotonicNowNs() + kSecond / 5);
    a.join();
    EXPECT_EQ(a.posted.failure, AccountErrorCode::deadline_exceeded);
  }
  {
    // A sink that cannot take the result: the code is wiped, nothing else happens.
    Attempt a;
    // Set before the visit, because the serving thread reads it as soon as the callback has been
    // judged.
    a.posted.refuse = true;
    EXPECT_EQ(a.visit(kCallback + "?code=c&state=" + kState).status, 200);
    a.join();
    EXPECT_EQ(a.posted.count, 1);
  }
  // Not bound: the run posts a bind failure; binding twice is refused.
  AccountCallbackListener idle;
  Posted posted;
  AccountCallbackRun run;
  run.listener = &idle;
  run.sink = {&posted, &Posted::post};
  // Called directly on the test's thread: with no socket it returns at once, and the result can be
  // read without a join.
  runAccountCallbackListener(run);
  EXPECT_EQ(posted.failure, AccountErrorCode::oauth_bind_failed);
  ASSERT_TRUE(bindAccountCallbackListener(idle).has_value());
  EXPECT_EQ(bindAccountCallbackListener(idle).error(), Error::BindFailed);
  releaseAccountCallbackListener(idle);
  EXPECT_FALSE(idle.bound());
}

TEST(AccountCallback, EachKnownKeyIsTakenOnceWithinItsLimit) {
  const std::string state = "&state=" + kState;
  // Invalid: a known key repeated, a value past its limit, an error_uri without an error.
  const std::string invalid[] = {
      kCallback + "?code=a&code=a" + state,
      kCallback + "?error=x&error=x" + state,
      kCallback + "?code=c&iss=a&iss=a" + state,
      kCallback + "?error=x&error_description=a&error_description=a" + state,
      kCallback + "?error=x&error_uri=a&error_uri=a" + state,
      kCallback + "?error_uri=x&code=c" + state,
      kCallback + "?error=x&error_description=" + std::string(4'097, 'd') + state,
      kCallback + "?error=" + std::string(257, 'e') + state,
      kCallback + "?code=c&iss=" + std::string(4'097, 'i') + state,
      kCallback + "?code=c&iss=%ff" + state,
      kCallback + "?",
  };
  for (const std::string& target : invalid) {
    Attempt a;
    EXPECT_EQ(a.visit(target).status, 400) << target.substr(0, 80);
    EXPECT_EQ(a.visit(kCallback + "?code=ok" + state).status, 200);
    a.join();
    EXPECT_EQ(a.posted.code, "ok") << target.substr(0, 80);
  }
  // The whole target is at most 8,192 bytes.
  {
    // The unknown key "pad" is ignored, so only the length of the target matters: the head plus
    // 8,193 minus its own size gives 8,193 bytes, one too many, and the next request fits exactly.
    const std::string head = kCallback + "?code=c" + state + "&pad=";
    Attempt a;
    EXPECT_EQ(a.visit(head + std::string(8'193 - head.size(), 'p')).status, 400);
    EXPECT_EQ(a.visit(head + std::string(8'192 - head.size(), 'p')).status, 200);
    a.join();
    EXPECT_EQ(a.posted.code, "c");
  }
  // At the limits, and with the key itself encoded, the callback is taken.
  {
    Attempt a;
    // Status 400 alone would also fit an invalid request; the cancel posted below shows that the
    // error was accepted at its limits.
    EXPECT_EQ(a.visit(kCallback + "?error=" + std::string(256, 'e') + "&error_description=" +
                      std::string(4'096, 'd') + state)
                  .status,
              400);
    a.join();
    EXPECT_EQ(a.posted.failure, AccountErrorCode::user_cancelled);
  }
  {
    Attempt a;
    // "%6f" is "o" and "%61" is "a", so the keys decode to code and state. The iss stays short
    // because two values of 4,096 bytes would already fill the target limit.
    EXPECT_EQ(a.visit(kCallback + "?c%6fde=" + std::string(4'096, 'c') + "&iss=" + std::string(64, 'i') + "&st%61te=" + kState)
                  .status,
              200);
    a.join();
    EXPECT_EQ(a.posted.code, std::string(4'096, 'c'));
  }
}

// What a browser never sends, written to the socket as it is.
std::string rawExchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A failed connect or a partial send skips the reading and returns an empty answer, which the
  // callers' checks on the status line then report.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A fragment in the target, or a GET that carries a body (a Content-Length, even of 0, or the
// chunked coding), is invalid however correct its query.
TEST(AccountCallback, AFragmentOrABodyIsInvalid) {
  // The query by itself would succeed, so each refusal below is due to the fragment or the body
  // header alone.
  const std::string query = kCallback + "?state=" + kState + "&code=c";
  const std::string requests[] = {
      "GET " + query + "#f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
      "GET " + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& request : requests) {
    Attempt a;
    const std::string answer = rawExchange(a.port, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << request << answer;
    EXPECT_NE(answer.find(kAccountCallbackInvalidPage), std::string::npos) << request;
    EXPECT_EQ(a.visit(kCallback + "?code=ok&state=" + kState).status, 200);
    a.join();
    EXPECT_EQ(a.posted.code, "ok");
  }
}

// A valid callback whose serving still ends in an error (an Expect the server cannot meet, seen
// after the code was taken) posts the server's failure and no code.
TEST(AccountCallback, AServingErrorAfterAValidCallbackPostsNoCode) {
  Attempt a;
  (void)rawExchange(a.port, "GET " + kCallback + "?code=c&state=" + kState +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: x-unknown\r\n\r\n");
  // Serving ends by itself here; a server that carried on would hold this join until the 60-second
  // deadline.
  a.join();
  ASSERT_EQ(a.posted.count, 1);
  EXPECT_FALSE(a.posted.codeReceived);
  EXPECT_EQ(a.posted.failure, AccountErrorCode::oauth_callback_rejected);
  // The serving error is looked at before the accepted code, so the code is never moved into the
  // result.
  EXPECT_EQ(a.posted.code, "");
}

TEST(AccountCallback, TheCallbackIsServedOnIpv6LoopbackToo) {
  // Binding ::1 with port 0 lets the system pick a free port, so a failure points to the address
  // and not to a port in use. Hosts without it skip the test, since the listener then serves IPv4
  // alone.
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  const bool ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  if (probe >= 0) ::close(probe);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this host";
  Attempt a;
  FakeBrowser browser;
  const auto hop = browser.open("http://[::1]:" + std::to_string(a.port) + kCallback + "?code=six&state=" + kState);
  EXPECT_EQ(hop.status, 200);
  a.join();
  EXPECT_EQ(a.posted.code, "six");
}

}  // namespace
}  // namespace app::account
