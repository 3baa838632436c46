#include "app/account/provider_jobs.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/account/account_channel.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/watched_memory.h"

namespace app::account {
namespace {

using namespace std::chrono_literals;
using testing_support::ErrorIs;
using testing_support::FakeProvider;
using testing_support::ScriptedResponse;

// Stands in for the application's direct model call, which is not part of this library: one
// messages request through fetchWithHeaders (the road provider request jobs take), honouring
// the cancellation word, with the reply's text and stop reason read from its JSON.
struct MessagesCaller {
  std::atomic<int> calls{0};
  std::optional<Error> lastError;

  static ModelReply call(void* context, const ProviderRequestJob& job, const ModelCallRequest& request,
                         ModelCancellation& cancel) {
    auto* self = static_cast<MessagesCaller*>(context);
    self->calls.fetch_add(1);
    const std::string url = std::string(job.baseUrl) + std::string(job.apiPath);
    const std::string body = "{\"model\":\"" + std::string(job.model) + "\",\"max_tokens\":" + std::to_string(request.maxOutputTokens) +
                             ",\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(request.userMessage) + "\"}]}";
    const std::pair<std::string_view, std::string_view> headers[] = {{"x-api-key", job.credential.view()},
                                                                    {"content-type", "application/json"}};
    char out[4096];
    auto got = fetchWithHeaders({}, {url, headers, body, out, &cancel.word, 0});
    ModelReply reply;
    if (!got || got->status != 200) {
      self->lastError = got ? std::nullopt : std::optional<Error>(got.error());
      return reply;
    }
    const std::string_view text(out, got->bodyLength);
    const std::size_t t = text.find("\"text\":\"");
    if (t != std::string_view::npos) {
      const std::size_t end = text.find('"', t + 8);
      reply.text = std::string(text.substr(t + 8, end - t - 8));
    }
    reply.error = false;
    reply.stopReason = text.find("\"stop_reason\":\"end_turn\"") != std::string_view::npos ? 0 : 1;
    return reply;
  }
};

void wakeWord(void*, std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

std::string answer(std::string_view text, std::string_view stop) {
  return "{\"content\":[{\"type\":\"text\",\"text\":\"" + std::string(text) + "\"}],\"stop_reason\":\"" + std::string(stop) + "\"}";
}

// A sleep that returns at once and counts, so 3,000 watchdog steps pass without waiting.
std::atomic<std::uint64_t> gSleeps{0};
std::atomic<std::uint64_t> gLongestSleepNs{0}, gShortestSleepNs{UINT64_MAX};
ui::PlatformError instantSleep(void*, std::uint64_t ns) {
  gSleeps.fetch_add(1);
  if (ns > gLongestSleepNs.load()) gLongestSleepNs.store(ns);
  if (ns < gShortestSleepNs.load()) gShortestSleepNs.store(ns);
  std::this_thread::yield();
  return ui::PlatformError::Success;
}

struct TestRun {
  FakeProvider provider;
  MessagesCaller caller;
  IoOperations instant = *posixStoreIo().operations;
  ModelTestJob job;
  std::atomic<int> completions{0};

  TestRun() {
    instant.sleepNs = &instantSleep;
    job.io = posixStoreIo();
    job.endpoint.baseUrl = provider.url("");
    job.endpoint.apiPath = "/v1/messages";
    job.endpoint.model = "zoziri-test";
    job.endpoint.credential = oauth::SecretBytes("sk-test");
    job.model = ModelCaller{&caller, &MessagesCaller::call};
    job.completionContext = this;
    job.completion = [](void* c, ModelTestJob& j) {
      EXPECT_EQ(j.finished.load(), 1);
      static_cast<TestRun*>(c)->completions.fetch_add(1);
    };
  }
  bool run() {
    std::thread worker([this] { runModelTestWorker(job); });
    worker.join();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(job.endpoint.credential.empty()) << "the endpoint's secret is released";
    return job.succeeded.load() == 1;
  }
};

TEST(ModelTest, AnyOrdinaryAnswerPassesAndCutOrEmptyAnswersFail) {
  struct Case {
    const char* name;
    std::string body;
    bool pass;
  };
  const Case cases[] = {
      {"NO", answer("NO", "end_turn"), true},
      {"OK", answer("OK", "end_turn"), true},
      {"empty", answer("", "end_turn"), false},
      {"token limit", answer("O", "max_tokens"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun t;
    t.provider.enqueue("/v1/messages", {.status = 200, .headers = {{"content-type", "application/json"}}, .body = c.body});
    EXPECT_EQ(t.run(), c.pass);
    ASSERT_TRUE(t.provider.waitForRequests(1, 5s));
    EXPECT_THAT(t.provider.requests()[0].body, testing::HasSubstr("Reply with OK."));
    EXPECT_THAT(t.provider.requests()[0].body, testing::HasSubstr("\"max_tokens\":4096"));
  }
}

TEST(ModelTest, SilenceFailsAfterThreeThousandWatchdogStepsAndTheRequestIsCancelled) {
  TestRun t;
  t.job.io = IoInterface{nullptr, &t.instant};
  t.provider.enqueue("/v1/messages", {.fault = ScriptedResponse::Fault::HangBeforeHead});
  // The watchdog wakes the request through the cancellation hook; the stand-in installs it.
  struct HookingCaller {
    static ModelReply call(void* c, const ProviderRequestJob& job, const ModelCallRequest& r, ModelCancellation& cancel) {
      cancel.hook = &wakeWord;
      auto* inner = static_cast<MessagesCaller*>(c);
      return MessagesCaller::call(inner, job, r, cancel);
    }
  };
  t.job.model = ModelCaller{&t.caller, &HookingCaller::call};
  gSleeps = 0;
  gLongestSleepNs = 0;
  gShortestSleepNs = UINT64_MAX;
  EXPECT_FALSE(t.run());
  // About 30 seconds in all: 3,000 steps of 10 ms.
  EXPECT_EQ(gSleeps.load(), 3'000u);
  EXPECT_EQ(gShortestSleepNs.load(), 10'000'000u);
  EXPECT_EQ(gLongestSleepNs.load(), 10'000'000u);
  EXPECT_EQ(t.caller.lastError, Error::Cancelled);
}

// A step the I/O interface cannot sleep ends the watch at once, as the timeout would: the
// request is cut after that one step, not 3,000 steps later, and the test fails.
ui::PlatformError failingSleep(void*, std::uint64_t) {
  gSleeps.fetch_add(1);
  return ui::PlatformError::CallbackFailed;
}

TEST(ModelTest, ASleepThatFailsCutsTheRequestAtOnce) {
  TestRun t;
  t.instant.sleepNs = &failingSleep;
  t.job.io = IoInterface{nullptr, &t.instant};
  t.provider.enqueue("/v1/messages", {.fault = ScriptedResponse::Fault::HangBeforeHead});
  struct HookingCaller {
    static ModelReply call(void* c, const ProviderRequestJob& job, const ModelCallRequest& r, ModelCancellation& cancel) {
      cancel.hook = &wakeWord;
      return MessagesCaller::call(static_cast<MessagesCaller*>(c), job, r, cancel);
    }
  };
  t.job.model = ModelCaller{&t.caller, &HookingCaller::call};
  gSleeps = 0;
  EXPECT_FALSE(t.run());
  EXPECT_EQ(gSleeps.load(), 1u);
  EXPECT_EQ(t.caller.lastError, Error::Cancelled);
}

// The watchdog's first sleep lasts until the coordinator has abandoned the test; the sleeps
// are counted, so the cut is seen to come from the abandonment within one step, not from the
// timeout 3,000 steps later.
ui::PlatformError sleepUntilAbandoned(void* context, std::uint64_t) {
  const auto& job = *static_cast<const ModelTestJob*>(context);
  while ((job.cancelRequested.load() & 1) == 0) std::this_thread::yield();
  gSleeps.fetch_add(1);
  return ui::PlatformError::Success;
}

TEST(ModelTest, TheCoordinatorAbandoningTheTestCancelsTheRequest) {
  TestRun t;
  t.instant.sleepNs = &sleepUntilAbandoned;
  t.job.io = IoInterface{&t.job, &t.instant};
  gSleeps = 0;
  t.provider.enqueue("/v1/messages", {.fault = ScriptedResponse::Fault::HangBeforeHead});
  struct HookingCaller {
    static ModelReply call(void* c, const ProviderRequestJob& job, const ModelCallRequest& r, ModelCancellation& cancel) {
      cancel.hook = &wakeWord;
      return MessagesCaller::call(static_cast<MessagesCaller*>(c), job, r, cancel);
    }
  };
  t.job.model = ModelCaller{&t.caller, &HookingCaller::call};
  std::thread abandon([&] {
    ASSERT_TRUE(t.provider.waitForRequests(1, 10s));
    t.job.cancelRequested.store(1);
  });
  EXPECT_FALSE(t.run());
  abandon.join();
  EXPECT_EQ(t.caller.lastError, Error::Cancelled);
  EXPECT_LE(gSleeps.load(), 1u) << "the watchdog may have first looked after the abandonment";
}

// A call that does not honour the cut, and answers properly once it was cut, still fails the
// test: the watchdog's timeout and the coordinator's abandonment are read after the call.
TEST(ModelTest, AnAnswerThatComesAfterTheCutFailsTheTest) {
  struct AnswersWhenCut {
    static ModelReply call(void*, const ProviderRequestJob&, const ModelCallRequest&, ModelCancellation& cancel) {
      while (cancel.word.load() == 0) std::this_thread::yield();
      ModelReply reply;
      reply.error = false;
      reply.text = "OK";
      return reply;
    }
  };
  {
    SCOPED_TRACE("the watchdog's timeout");
    TestRun t;
    t.job.io = IoInterface{nullptr, &t.instant};
    t.job.model = ModelCaller{nullptr, &AnswersWhenCut::call};
    EXPECT_FALSE(t.run());
  }
  {
    SCOPED_TRACE("the coordinator's abandonment");
    TestRun t;
    struct Abandoning {
      static ModelReply call(void* c, const ProviderRequestJob& job, const ModelCallRequest& r, ModelCancellation& cancel) {
        static_cast<ModelTestJob*>(c)->cancelRequested.store(1);
        return AnswersWhenCut::call(nullptr, job, r, cancel);
      }
    };
    t.job.model = ModelCaller{&t.job, &Abandoning::call};
    EXPECT_FALSE(t.run());
  }
}

TEST(ModelTest, ARefusedBaseUrlOrAnEarlyCancelSendsNothing) {
  {
    TestRun t;
    t.job.endpoint.baseUrl = "http://models.example.test";
    EXPECT_FALSE(t.run());
    EXPECT_EQ(t.caller.calls.load(), 0);
  }
  {
    TestRun t;
    t.job.cancelRequested = 1;
    EXPECT_FALSE(t.run());
    EXPECT_EQ(t.caller.calls.load(), 0);
    EXPECT_EQ(t.provider.connectionsAccepted(), 0u);
  }
}

// What the call reports decides, whatever its words: an error, or a stop other than the
// ordinary end of the answer (the token limit, a stop sequence, the provider's safety filter),
// fails the test even with text in the reply.
TEST(ModelTest, OnlyAnOrdinaryEndWithTextAndNoErrorPasses) {
  struct Case {
    const char* name;
    ModelReply reply;
    bool pass;
  };
  const Case cases[] = {
      {"ordinary end", {false, 0, "NO"}, true},
      {"an error with text", {true, 0, "OK"}, false},
      {"the token limit", {false, 1, "OK"}, false},
      {"a stop sequence", {false, 2, "OK"}, false},
      {"the safety filter", {false, 4, "OK"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixed {
      static ModelReply call(void* context, const ProviderRequestJob&, const ModelCallRequest&, ModelCancellation&) {
        return *static_cast<const ModelReply*>(context);
      }
    };
    TestRun t;
    t.job.model = ModelCaller{const_cast<ModelReply*>(&c.reply), &Fixed::call};
    EXPECT_EQ(t.run(), c.pass);
  }
}

// The watchdog runs on a thread of the job's I/O interface: one the interface cannot start fails
// the test before any request goes out; a join it refuses still ends the test with the answer.
TEST(ModelTest, TheWatchdogThreadComesFromTheJobsInterface) {
  {
    SCOPED_TRACE("no thread");
    TestRun t;
    t.provider.enqueue("/v1/messages",
                       {.status = 200, .headers = {{"content-type", "application/json"}}, .body = answer("OK", "end_turn")});
    FaultingIo faults(posixStoreIo());
    faults.arm(IoOp::threadStart, 1, PlatformError::OutOfMemory);
    t.job.io = faults.io();
    EXPECT_FALSE(t.run());
    EXPECT_EQ(faults.count(IoOp::threadStart), 1u);
    EXPECT_EQ(t.caller.calls.load(), 0);
    EXPECT_EQ(t.provider.connectionsAccepted(), 0u);
  }
  {
    SCOPED_TRACE("a refused join");
    TestRun t;
    t.provider.enqueue("/v1/messages",
                       {.status = 200, .headers = {{"content-type", "application/json"}}, .body = answer("OK", "end_turn")});
    FaultingIo faults(posixStoreIo());
    faults.arm(IoOp::threadJoin, 1);
    t.job.io = faults.io();
    EXPECT_TRUE(t.run());
    EXPECT_EQ(faults.count(IoOp::threadStart), 1u);
    EXPECT_EQ(faults.count(IoOp::threadJoin), 1u);
  }
}

// A refused join: the watchdog's record lives on the test worker's stack, so the worker waits
// for the watchdog to leave it before it returns. The watchdog's one step here lasts until the
// worker has returned (or a while, when it correctly does not), and notes which came first; the
// thread the interface did not join is joined by the test itself.
std::atomic<bool> gWorkerReturned{false};
std::atomic<bool> gWatchdogOutlivedTheWorker{false};
std::atomic<std::uint64_t> gUnjoinedThread{0};
ui::PlatformError stepUntilTheWorkerReturns(void*, std::uint64_t) {
  for (int i = 0; i < 200 && !gWorkerReturned.load(); ++i) std::this_thread::sleep_for(1ms);
  if (gWorkerReturned.load()) gWatchdogOutlivedTheWorker.store(true);
  return ui::PlatformError::Success;
}
ui::PlatformError refuseJoin(void*, std::uint64_t thread) {
  gUnjoinedThread.store(thread);
  return ui::PlatformError::IoFailed;
}

TEST(ModelTest, ARefusedJoinStillWaitsForTheWatchdogToLeaveItsRecord) {
  TestRun t;
  t.provider.enqueue("/v1/messages",
                     {.status = 200, .headers = {{"content-type", "application/json"}}, .body = answer("OK", "end_turn")});
  IoOperations ops = *posixStoreIo().operations;
  ops.sleepNs = &stepUntilTheWorkerReturns;
  ops.threadJoin = &refuseJoin;
  t.job.io = IoInterface{nullptr, &ops};
  gWorkerReturned = false;
  gWatchdogOutlivedTheWorker = false;
  gUnjoinedThread = 0;
  EXPECT_TRUE(t.run());
  gWorkerReturned = true;
  ASSERT_NE(gUnjoinedThread.load(), 0u);
  ASSERT_EQ(posixStoreIo().operations->threadJoin(nullptr, gUnjoinedThread.load()), ui::PlatformError::Success);
  EXPECT_FALSE(gWatchdogOutlivedTheWorker.load()) << "the worker returned while its watchdog still ran";
}

TEST(ProviderRequestJob, CopiesTheDescriptionAndRefusesUnusableBaseUrls) {
  std::string base = "https://api.example.test", key = "sk-1";
  auto job = buildProviderRequestJob(nullptr, {}, {base, "m", "/v1/messages", 7, key});
  ASSERT_THAT(job, IsOk());
  base.assign("changed");
  key.assign("changed");
  EXPECT_EQ((*job)->baseUrl, "https://api.example.test");
  EXPECT_EQ((*job)->credential.view(), "sk-1");
  EXPECT_EQ((*job)->protocol, 3) << "two bits";
  for (const char* url : {"http://api.example.test", "ftp://h/", "not a url", "https://u@h.test"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(buildProviderRequestJob(nullptr, {}, {url, "m", "/p", 0, "k"}), ErrorIs(Error::InvalidConfig));
  }
  ProviderSendOperation send{nullptr, [](void*, const ProviderRequestJob&, const std::atomic<std::uint32_t>*) {
                                return std::expected<std::uint16_t, Error>(200);
                              }};
  auto started = startProviderRequestJob(nullptr, send, {"https://api.example.test", "m", "/v1/messages", 1, "sk-2"}, 42);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ((*started)->send.options, 42u);
  EXPECT_EQ((*started)->send.send, send.send);
  EXPECT_THAT(startProviderRequestJob(nullptr, send, {"http://remote.test", "m", "/p", 0, "k"}, 1), ErrorIs(Error::InvalidConfig));
  for (const char* url : {"http://127.0.0.1:5", "http://localhost:5/x", "http://[::1]:5", "HTTPS://api.example.test"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(buildProviderRequestJob(nullptr, {}, {url, "m", "/p", 0, "k"}), IsOk());
  }
  // A custom provider's description has no path: its address is the whole request address.
  EXPECT_THAT(buildProviderRequestJob(nullptr, {}, {"http://127.0.0.1:5/v1/chat/completions", "m", "", 0, "k"}), IsOk());
  // The session's endpoint rule, not a looser one of its own: only the three loopback names,
  // no query, and model, path and credential within their lengths.
  const std::string longText(257, 'm'), longKey(4097, 'k');
  struct Case {
    const char* what;
    ProviderRequestDescription description;
  };
  const Case refused[] = {
      {"another loopback address", {"http://127.0.0.2:5", "m", "/p", 0, "k"}},
      {"a query", {"https://api.example.test?x=1", "m", "/p", 0, "k"}},
      {"an empty base URL", {"", "m", "/p", 0, "k"}},
      {"no model", {"https://api.example.test", "", "/p", 0, "k"}},
      {"a model of 257 bytes", {"https://api.example.test", longText, "/p", 0, "k"}},
      {"a path of 257 bytes", {"https://api.example.test", "m", longText, 0, "k"}},
      {"no credential", {"https://api.example.test", "m", "/p", 0, ""}},
      {"a credential of 4,097 bytes", {"https://api.example.test", "m", "/p", 0, longKey}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(buildProviderRequestJob(nullptr, {}, c.description), ErrorIs(Error::InvalidConfig));
  }
}

// Every block comes from the builder's resource: the record first, then the base URL, the
// credential, the model and the path. Whichever of them cannot be had, the blocks already given
// are all given back and none still holds the credential.
TEST(ProviderRequestJob, ABlockThatCannotBeHadGivesBackTheRecordAndEveryCopyBeforeIt) {
  // Each text past the strings' inline capacity, so that each copy takes a block of its own.
  const std::string base = "https://api.example.test/a-base-url-of-some-length";
  const std::string key = "sk-a-credential-long-enough-for-a-block";
  const std::string model = "a-model-name-long-enough-for-a-block";
  const std::string path = "/a-path-long-enough-for-a-block/v1/messages";
  const ProviderRequestDescription description{base, model, path, 1, key};
  for (long refused = 0; refused < 5; ++refused) {
    SCOPED_TRACE(refused);
    testing_support::WatchedMemory memory;
    memory.watch(key);
    memory.refuseAt(refused);
    EXPECT_THAT(buildProviderRequestJob(&memory, {}, description), ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(memory.refused(), 1u);
    EXPECT_EQ(memory.allocations(), static_cast<std::size_t>(refused));
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
  }
  // The copies come in that order: a text copied before the refused block is given back once
  // (holding it, as texts other than the credential are not wiped), one after it never was.
  struct Copy {
    const std::string* text;
    long block;
  };
  for (const Copy& copy : {Copy{&base, 1}, Copy{&model, 3}, Copy{&path, 4}}) {
    for (long refused = 0; refused < 5; ++refused) {
      SCOPED_TRACE(*copy.text + " refused at " + std::to_string(refused));
      testing_support::WatchedMemory memory;
      memory.watch(*copy.text);
      memory.refuseAt(refused);
      EXPECT_THAT(buildProviderRequestJob(&memory, {}, description), ErrorIs(Error::OutOfMemory));
      EXPECT_EQ(memory.givenBackHoldingWatched(), refused > copy.block ? 1u : 0u);
    }
  }
  testing_support::WatchedMemory memory;
  memory.watch(key);
  auto job = buildProviderRequestJob(&memory, {}, description);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(memory.liveBlocks(), 5u);
  EXPECT_EQ(memory.liveBlocksHolding(key), 1u);
  EXPECT_EQ((*job)->memory, &memory);
  EXPECT_EQ(std::string_view((*job)->model), model);
  EXPECT_EQ(std::string_view((*job)->apiPath), path);
  job->reset();
  EXPECT_EQ(memory.liveBlocks(), 0u);
  EXPECT_EQ(memory.givenBackHoldingWatched(), 0u);
}

}  // namespace
}  // namespace app::account
