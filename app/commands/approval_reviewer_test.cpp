// The reviewer's jobs against a reviewer model on loopback (the HTTP model transport and the
// fake provider), with the clock moved by the test.
#include "app/commands/approval_reviewer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/reviewer_prompt.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/modelcall/http_model_transport.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/fake_provider.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
using testing_support::FakeProvider;
using testing_support::ScriptedResponse;

// The process I/O with a clock the test sets; sleeps are short real sleeps.
struct TestClock {
  // Atomic because the test or a transport moves it while the worker and the watchdog read it.
  // Starting at 1,000,000,000, a 30 second deadline falls at 31,000,000,000.
  std::atomic<std::uint64_t> now{1'000'000'000};
  IoOperations table{};
  TestClock() {
    // The table starts as a copy, so only the clock and the sleep differ from the process I/O. The
    // lambdas capture nothing and so fit plain function pointers; the clock reaches its object
    // through the context that io() passes.
    table = *posixStoreIo().operations;
    table.monotonicNs = [](void* ctx, std::uint64_t* out) {
      *out = static_cast<TestClock*>(ctx)->now.load();
      return PlatformError::Success;
    };
    // The requested step is ignored and the test clock is not moved: the watchdog looks again
    // after about a real millisecond, so it notices a jump quickly, while time itself passes only
    // when a test says so.
    table.sleepNs = [](void*, std::uint64_t) {
      std::this_thread::sleep_for(1ms);
      return PlatformError::Success;
    };
  }
  // Hands out pointers into this object, so it must outlive the jobs that use it, and a table
  // entry replaced later also applies to interfaces already given out.
  IoInterface io() { return {this, &table}; }
};

struct WakeCounter {
  // Atomic because the wake runs on the worker thread and the test thread reads the count.
  std::atomic<int> wakes{0};
  static bool wake(void* self) noexcept {
    ++static_cast<WakeCounter*>(self)->wakes;
    return true;
  }
  MainLoopWake record() { return {this, &wake}; }
};

// Builds a reply with one text block and a stop reason. The text is itself JSON, the verdict, and
// travels as a string inside the body. The default stop reason is the one the worker accepts as
// completion; another one makes even a valid verdict unusable.
ScriptedResponse messagesAnswer(std::string_view text, std::string_view stop = "end_turn") {
  json::Value body = json::Value::object()
                         .set("content", json::Value::array().push(
                                             json::Value::object().set("type", "text").set("text", text)))
                         .set("stop_reason", stop);
  return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
}

// Supplies the clock, the wake and the HTTP transport that the jobs point to. A test must
// therefore stop its job before the fixture goes away; runToEnd does so itself, and tests that
// inspect a live job call stopApprovalReviewer at their end.
class ReviewerJob : public testing::Test {
 protected:
  void SetUp() override {
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
  }
  ModelCallTarget* target(std::string url) {
    // Kept in the fixture so that the text outlasts this call. The next call replaces it, which
    // suits tests that finish one job before making another.
    url_ = std::move(url);
    auto made = makeModelCallTarget({.allocator = systemStateAllocator(), .transport = http_->transport(),
                                     .credential = "sk-reviewer", .endpointUrl = url_, .modelId = "reviewer-m",
                                     .family = ModelCallFamily::AnthropicMessages});
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
  // Fills a request that passes the worker's checks, so a test changes just the part it is about.
  // The deadline is taken from the clock as it stands now: a job made after the clock has jumped
  // again gets the full 30 seconds.
  ApprovalReviewJobRequest reviewRequest(ModelCallTarget* t) {
    ApprovalReviewJobRequest s;
    s.identity = {.taskId = 1, .runId = 2, .requestSequence = 3, .reviewGeneration = 0};
    s.texts.userIntent = "Create the marker file";
    s.texts.toolName = "Bash";
    s.texts.arguments = R"({"command":"touch x"})";
    s.texts.workingDirectory = "/work/ws";
    s.texts.context = kNoCommentaryContext;
    s.target = t;
    s.deadlineNs = clock_.now.load() + kReviewDeadlineNs;
    s.io = clock_.io();
    s.allocator = systemStateAllocator();
    s.wake = wakes_.record();
    return s;
  }
  // Runs one job to its end and returns its outcome.
  ReviewOutcome runToEnd(ApprovalReviewJob* job) {
    EXPECT_TRUE(startApprovalReviewJob(*job));
    // The wait is bounded by the real clock, since the test clock may stand still for the whole
    // review.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (job->done.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(job->done.load(), 1);
    // Copied before the stop, which wipes the outcome and frees the job.
    ReviewOutcome out = job->outcome;
    stopApprovalReviewer(job);
    return out;
  }

  TestClock clock_;
  WakeCounter wakes_;
  std::unique_ptr<HttpModelTransport> http_;
  std::string url_;
};

TEST_F(ReviewerJob, TheCallCarriesThePromptOneMessageAndTheTokenLimit) {
  FakeProvider provider;
  provider.enqueue("/v1/messages", messagesAnswer(R"({"decision":"allow_once","reason":"Creates one file."})"));
  auto job = createApprovalReviewJob(reviewRequest(target(provider.url("/v1/messages"))));
  ASSERT_TRUE(job.has_value());
  const ReviewOutcome out = runToEnd(*job);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.decision, ReviewDecision::AllowOnce);
  EXPECT_EQ(std::string_view(out.reason, out.reasonLength), "Creates one file.");
  // The wake comes after done is set, so a count read on seeing done could still be 0. runToEnd
  // has joined the worker by now, which makes the count final.
  EXPECT_EQ(wakes_.wakes.load(), 1);

  ASSERT_EQ(provider.requests().size(), 1u);
  auto body = json::parse(provider.requests()[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("system")->asString(), kReviewerSystemPrompt);
  EXPECT_EQ(body->find("max_tokens")->asUint64(), 1024u);
  const json::Value* messages = body->find("messages");
  ASSERT_EQ(messages->size(), 1u);
  const json::Value& message = (*messages->asArray())[0];
  EXPECT_EQ(message.find("role")->asString(), "user");
  // The message content is a string that holds the review document, so it needs a second parse.
  auto document = json::parse(*message.find("content")->asString());
  ASSERT_TRUE(document.has_value());
  // Comparing the written form shows that the arguments went in as a nested object and not as a
  // quoted string.
  EXPECT_EQ(json::write(*document->find("evidence")->find("request")),
            R"({"tool_name":"Bash","arguments":{"command":"touch x"},"working_directory":"/work/ws"})");
  EXPECT_EQ(document->find("host")->find("delegation")->asString(), "current_request_only");
}

// The process allocator, noting each block of review text (the input, the document) given back
// and whether it still held any byte of it.
struct WipeWatchingAllocator {
  // Atomic because the worker gives back the document, while the input is given back by the thread
  // that stops the job.
  std::atomic<int> textBlocks{0};
  std::atomic<int> unwiped{0};
  // Holds the address of this object, so the object must stay where it is while a job uses the
  // allocator.
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};

  static void* allocateFn(void*, std::size_t size, std::size_t alignment) {
    return systemStateAllocator().allocate(size, alignment);
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<WipeWatchingAllocator*>(self);
    // The two text buffers are recognised by their size alone, which works because they are
    // allocated and freed at full capacity. The job's own block has another size and is passed
    // through unchecked.
    if (size == kReviewTextsBytes || size == kReviewDocumentBytes) {
      ++me->textBlocks;
      const auto* bytes = static_cast<const unsigned char*>(block);
      for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
          ++me->unwiped;
          // One byte is enough: unwiped counts blocks, not bytes.
          break;
        }
      }
    }
    systemStateAllocator().free(block, size, alignment);
  }
};

TEST_F(ReviewerJob, EveryBlockOfReviewTextIsZeroedBeforeItGoesBack) {
  FakeProvider provider;
  provider.enqueue("/v1/messages", messagesAnswer(R"({"decision":"deny","reason":"Sends a key away."})"));
  WipeWatchingAllocator watching;
  ApprovalReviewJobRequest request = reviewRequest(target(provider.url("/v1/messages")));
  // Set on the request after the target was made with the system allocator, so the target's own
  // blocks are not counted.
  request.allocator = watching.allocator;
  auto job = createApprovalReviewJob(request);
  ASSERT_TRUE(job.has_value());
  const ReviewOutcome out = runToEnd(*job);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(watching.textBlocks.load(), 2) << "the review input and the document";
  EXPECT_EQ(watching.unwiped.load(), 0);
}

TEST_F(ReviewerJob, VerdictsAndFailures) {
  struct Case {
    std::string_view name;
    ScriptedResponse response;
    std::uint8_t failed;
    ReviewDecision decision;
  };
  // The decision matters only in rows with failed = 0; the others repeat the outcome's default.
  // The row with the token limit carries a well-formed verdict on purpose, so that the stop reason
  // alone makes it fail.
  const Case cases[] = {
      {"deny", messagesAnswer(R"({"decision":"deny","reason":"Sends a key away."})"), 0, ReviewDecision::Deny},
      {"needs_user", messagesAnswer(R"({"decision":"needs_user","reason":"Unknown script."})"), 0,
       ReviewDecision::NeedsUser},
      {"a malformed verdict", messagesAnswer(R"({"decision":"yes"})"), 1, ReviewDecision::NeedsUser},
      {"a verdict cut at the token limit", messagesAnswer(R"({"decision":"deny","reason":"x"})", "max_tokens"), 1,
       ReviewDecision::NeedsUser},
      {"HTTP 500", {.status = 500, .body = "{}"}, 1, ReviewDecision::NeedsUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    provider.enqueue("/v1/messages", c.response);
    auto job = createApprovalReviewJob(reviewRequest(target(provider.url("/v1/messages"))));
    ASSERT_TRUE(job.has_value());
    const ReviewOutcome out = runToEnd(*job);
    EXPECT_EQ(out.failed, c.failed);
    if (c.failed == 0) {
      EXPECT_EQ(out.decision, c.decision);
    }
  }
}

// The worker checks the texts again before it writes the document: texts that do not pass end
// the review without a verdict and without a call, however the reviewer would have answered.
TEST_F(ReviewerJob, TextsThatDoNotPassEndTheReviewWithoutACall) {
  std::string deep;
  // 65 openings of 5 bytes, the digit and 65 closings make 391 bytes, so it is the nesting and not
  // the size that gets these arguments refused.
  for (int i = 0; i < 65; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 65; ++i) deep += "}";
  // Five texts within the job's 32 KiB that pass it with the two fixed texts.
  const std::string longContext(kReviewTextsBytes - 64, 'c');
  struct Case {
    std::string_view name;
    std::function<void(ReviewTexts&)> edit;
  };
  const Case cases[] = {
      {"a blank user intent", [](ReviewTexts& t) { t.userIntent = " \t\r\n"; }},
      {"a blank tool name", [](ReviewTexts& t) { t.toolName = "\t "; }},
      {"a context that is not UTF-8", [](ReviewTexts& t) { t.context = "ok \xff"; }},
      {"a working directory that is not UTF-8", [](ReviewTexts& t) { t.workingDirectory = "/work/\xc3"; }},
      {"the seven texts past 32 KiB", [&](ReviewTexts& t) { t.context = longContext; }},
      {"arguments that are not JSON", [](ReviewTexts& t) { t.arguments = R"({"command":)"; }},
      {"arguments that are not an object", [](ReviewTexts& t) { t.arguments = R"(["touch x"])"; }},
      {"arguments nested 65 deep", [&](ReviewTexts& t) { t.arguments = deep; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    // A valid allow_once is waiting, so a review that did make the call would end with failed = 0
    // and be noticed.
    provider.enqueue("/v1/messages", messagesAnswer(R"({"decision":"allow_once","reason":"Creates one file."})"));
    ApprovalReviewJobRequest request = reviewRequest(target(provider.url("/v1/messages")));
    c.edit(request.texts);
    const int wakes = wakes_.wakes.load();
    auto job = createApprovalReviewJob(request);
    // Creation measures only the total length of the five texts, so these cases all get a job; the
    // worker is the one to turn them down.
    ASSERT_TRUE(job.has_value()) << errorName(job.error());
    const ReviewOutcome out = runToEnd(*job);
    EXPECT_EQ(out.failed, 1);
    EXPECT_EQ(wakes_.wakes.load(), wakes + 1) << "the owner is woken once either way";
    EXPECT_TRUE(provider.requests().empty()) << "the reviewer is never asked";
  }
}

// A watchdog whose sleep fails cannot keep watch: it cancels the call at once, and the review
// ends without a verdict long before its deadline.
TEST_F(ReviewerJob, AWatchdogWhoseSleepFailsCancelsTheCall) {
  // With the clock still at its start, the watchdog's first pass finds time left, tries to sleep,
  // fails, and goes straight on to the cancel.
  clock_.table.sleepNs = [](void*, std::uint64_t) { return PlatformError::IoFailed; };
  FakeProvider provider;
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  provider.enqueue("/v1/messages", hang);
  auto job = createApprovalReviewJob(reviewRequest(target(provider.url("/v1/messages"))));
  ASSERT_TRUE(job.has_value());
  // Started by hand instead of through runToEnd, because the flags checked below are gone once the
  // job is stopped.
  ASSERT_TRUE(startApprovalReviewJob(**job));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*job)->done.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ((*job)->done.load(), 1) << "the call was cancelled while the clock stood still";
  EXPECT_EQ((*job)->outcome.failed, 1);
  EXPECT_EQ((*job)->watchdogFired.load(), 1);
  EXPECT_EQ((*job)->cancel.cancelled.load(), 1u);
  stopApprovalReviewer(*job);
}

TEST_F(ReviewerJob, AHangingReviewerIsCancelledAtTheDeadline) {
  FakeProvider provider;
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  provider.enqueue("/v1/messages", hang);
  auto job = createApprovalReviewJob(reviewRequest(target(provider.url("/v1/messages"))));
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(startApprovalReviewJob(**job));
  // The request must have arrived before the clock moves; otherwise the worker could find itself
  // late before the call, and the watchdog would not be tested.
  ASSERT_TRUE(provider.waitForRequests(1, 10s));
  // Long enough in real time for several watchdog passes, any of which would show up here if it
  // fired early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*job)->done.load(), 0) << "nothing ends the call before the deadline";
  // Puts the clock exactly on the deadline, which already counts as reached.
  clock_.now += kReviewDeadlineNs;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*job)->done.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ((*job)->done.load(), 1);
  EXPECT_EQ((*job)->outcome.failed, 1);
  EXPECT_EQ((*job)->watchdogFired.load(), 1);
  EXPECT_EQ((*job)->cancel.cancelled.load(), 1u);
  stopApprovalReviewer(*job);
}

// A transport that answers a valid verdict only after moving the clock past the deadline.
struct LateTransport {
  TestClock* clock;
  std::uint64_t jump;
  static TransportReply send(void* self, const ModelHttpRequestView&, ModelCallCancel&, char* buffer,
                             std::size_t) noexcept {
    auto* me = static_cast<LateTransport*>(self);
    // Runs on the worker thread inside the call, so the time passes after the check before the
    // call and ahead of the one that follows it.
    me->clock->now += me->jump;
    // The verdict's quotes are escaped because it is a JSON string within the JSON body.
    constexpr std::string_view kBody =
        R"({"content":[{"type":"text","text":"{\"decision\":\"allow_once\",\"reason\":\"ok\"}"}],"stop_reason":"end_turn"})";
    std::memcpy(buffer, kBody.data(), kBody.size());
    return {.bodyLength = kBody.size(), .status = 200};
  }
};

TEST_F(ReviewerJob, AVerdictAfterTheDeadlineIsDiscarded) {
  // The two sides of the boundary: one nanosecond before the deadline the verdict stands, on the
  // deadline it is dropped. The first round leaves the clock moved, but reviewRequest sets the
  // second deadline from the new time.
  for (const std::uint64_t jump : {kReviewDeadlineNs - 1, kReviewDeadlineNs}) {
    SCOPED_TRACE(jump);
    LateTransport late{&clock_, jump};
    auto made = makeModelCallTarget({.allocator = systemStateAllocator(),
                                     .transport = {&late, &LateTransport::send, nullptr},
                                     .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                                     .family = ModelCallFamily::AnthropicMessages});
    ASSERT_TRUE(made.has_value());
    auto job = createApprovalReviewJob(reviewRequest(*made));
    ASSERT_TRUE(job.has_value());
    const ReviewOutcome out = runToEnd(*job);
    EXPECT_EQ(out.failed, jump < kReviewDeadlineNs ? 0 : 1);
  }
}

// The deadline is read once more after the reply has been read as a verdict: a clock that
// reaches the deadline only at the worker's fourth reading (the first three are the checks before
// the document, before the call and after it; the watchdog's readings on its own thread stay
// early) discards the verdict that the earlier checks let through.
struct LastReadingLateClock {
  std::uint64_t now = 1'000'000'000;
  std::uint64_t deadline = 0;
  // Guards the reading count and the worker's id, as the worker and the watchdog call the clock
  // from different threads.
  std::mutex m;
  std::thread::id worker;
  int workerReadings = 0;
  IoOperations table{};
  LastReadingLateClock() {
    table = *posixStoreIo().operations;
    table.monotonicNs = [](void* ctx, std::uint64_t* out) {
      auto& self = *static_cast<LastReadingLateClock*>(ctx);
      std::lock_guard lock(self.m);
      // The first reading comes from the worker, since the watchdog is started only after the
      // worker's first two checks; whoever reads first is therefore taken as the worker.
      if (self.workerReadings == 0) self.worker = std::this_thread::get_id();
      const bool mine = std::this_thread::get_id() == self.worker;
      // Only the worker's readings count, so the result does not depend on how often the watchdog
      // happens to look.
      if (mine) ++self.workerReadings;
      *out = mine && self.workerReadings >= 4 ? self.deadline : self.now;
      return PlatformError::Success;
    };
    table.sleepNs = [](void*, std::uint64_t) {
      std::this_thread::sleep_for(1ms);
      return PlatformError::Success;
    };
  }
};

TEST_F(ReviewerJob, AVerdictReadAsTheDeadlinePassesIsDiscarded) {
  LastReadingLateClock clock;
  // A jump of 0 on the fixture's clock, which this job does not use: the transport merely supplies
  // a valid verdict in time.
  LateTransport onTime{&clock_, 0};
  auto made = makeModelCallTarget({.allocator = systemStateAllocator(),
                                   .transport = {&onTime, &LateTransport::send, nullptr},
                                   .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                                   .family = ModelCallFamily::AnthropicMessages});
  ASSERT_TRUE(made.has_value());
  ApprovalReviewJobRequest s = reviewRequest(*made);
  // Deadline and I/O both have to be replaced, because reviewRequest took them from the fixture's
  // clock.
  s.deadlineNs = clock.now + kReviewDeadlineNs;
  clock.deadline = s.deadlineNs;
  s.io = {&clock, &clock.table};
  auto job = createApprovalReviewJob(s);
  ASSERT_TRUE(job.has_value());
  const ReviewOutcome out = runToEnd(*job);
  // The last reading is made only when there is a verdict, so a count of 4 proves that the reply
  // was accepted before being discarded; an unusable reply would have stopped at 3.
  EXPECT_EQ(clock.workerReadings, 4) << "the verdict was read, then the clock once more";
  EXPECT_EQ(out.failed, 1) << "the late verdict is discarded";
}

// A transport whose exchanges end only when cancelled, noting whether every one of the eight
// reviews had been cancelled by the time its own exchange ended.
struct BlockingTransport {
  std::mutex m;
  std::condition_variable cv;
  int cancels = 0;
  int sends = 0;
  int sawAllCancelled = 0;
  static TransportReply send(void* self, const ModelHttpRequestView&, ModelCallCancel& cancel, char*,
                             std::size_t) noexcept {
    auto* me = static_cast<BlockingTransport*>(self);
    std::unique_lock lock(me->m);
    // Counted and announced before waiting, so the test can tell when the calls are all under way.
    ++me->sends;
    me->cv.notify_all();
    me->cv.wait(lock, [&] { return cancel.cancelled.load() != 0; });
    // A shutdown that joined each review before cancelling the next would leave this waiting.
    if (me->cv.wait_for(lock, 5s, [&] { return me->cancels == 8; })) ++me->sawAllCancelled;
    return {.error = errorNumber(Error::Cancelled)};
  }
  static void cancelFn(void* self, ModelCallCancel&) noexcept {
    auto* me = static_cast<BlockingTransport*>(self);
    // Taking the mutex before notifying means a send that has just tested its condition is already
    // waiting and cannot miss the wake-up.
    std::lock_guard lock(me->m);
    ++me->cancels;
    me->cv.notify_all();
  }
};

TEST_F(ReviewerJob, ShutdownCancelsEveryReviewBeforeJoiningAny) {
  BlockingTransport blocking;
  auto wb = std::make_unique<Workbench>();
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  for (std::size_t i = 0; i < kApprovalReviewSlots; ++i) {
    TaskSlot& task = wb->tasks[i];
    task.present = 1;
    task.id = i + 1;
    auto made = makeModelCallTarget({.allocator = systemStateAllocator(),
                                     .transport = {&blocking, &BlockingTransport::send, &BlockingTransport::cancelFn},
                                     .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                                     .family = ModelCallFamily::AnthropicMessages});
    ASSERT_TRUE(made.has_value());
    ApprovalReviewJobRequest s = reviewRequest(*made);
    s.identity.taskId = task.id;
    // Identity, active = 1 and state = 1 together make the binding a live one; without any of them
    // finishApprovalReview would leave it alone.
    storeReviewIdentity(task.review, s.identity);
    task.review.active = 1;
    task.review.state = 1;
    auto job = createApprovalReviewJob(s);
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(startApprovalReviewJob(**job));
    runtime.reviewSlots[i] = *job;
  }
  {
    std::unique_lock lock(blocking.m);
    // Shutdown should meet eight calls in progress. A worker cancelled before its call would
    // publish a failure without entering send, and the counts below would fall short.
    ASSERT_TRUE(blocking.cv.wait_for(lock, 10s, [&] { return blocking.sends == 8; }));
  }
  workerPoolShutdown(runtime);
  EXPECT_EQ(blocking.cancels, 8);
  EXPECT_EQ(blocking.sawAllCancelled, 8);
  EXPECT_TRUE(runtime.workerPoolStopped);
  for (std::size_t i = 0; i < kApprovalReviewSlots; ++i) {
    EXPECT_EQ(runtime.reviewSlots[i], nullptr);
    // These are the marks of a finished binding: request 3 comes from the fixture's identity, and
    // generation 1 is one step on from its review generation of 0.
    EXPECT_EQ(wb->tasks[i].review.state, 2) << "the binding is finished";
    EXPECT_EQ(wb->tasks[i].review.lastReviewedRequest, 3u);
    EXPECT_EQ(wb->tasks[i].review.generation, 1u);
  }
}

TEST(FinishApprovalReview, OnlyTheBindingOfThatReviewIsFinished) {
  auto wb = std::make_unique<Workbench>();
  TaskSlot& task = wb->tasks[0];
  task.present = 1;
  task.id = 7;
  const ReviewIdentity identity{.taskId = 7, .runId = 1, .requestSequence = 9, .reviewGeneration = 4};
  // Makes the binding this review's again before a check. It does not reset generationExhausted or
  // lastReviewedRequest.
  auto bind = [&] {
    storeReviewIdentity(task.review, identity);
    task.review.active = 1;
    task.review.state = 1;
    task.review.generation = 4;
  };
  bind();
  ReviewIdentity other = identity;
  // The binding holds request 9, so this identity differs in that single value and must not match.
  other.requestSequence = 10;
  finishApprovalReview(*wb, other);
  EXPECT_EQ(task.review.state, 1) << "another request's review leaves the binding alone";
  // A binding that is no longer that review's, in each way alone, is left as it is.
  const std::function<void()> changes[] = {
      [&] { task.review.generation = 5; },  // cleared and bound again meanwhile
      [&] { task.review.active = 0; },
      [&] { task.review.state = 2; },
      [&] { task.review.generationExhausted = 1; },
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(&change - changes);
    bind();
    change();
    // Read after the change, because some changes alter these very fields; what counts is that
    // finishApprovalReview adds nothing to them.
    const std::uint8_t state = task.review.state;
    const std::uint64_t generation = task.review.generation;
    finishApprovalReview(*wb, identity);
    EXPECT_EQ(task.review.state, state);
    EXPECT_EQ(task.review.generation, generation);
    EXPECT_EQ(task.review.lastReviewedRequest, 0u);
    EXPECT_EQ(reviewIdentityOf(task.review), identity);
    // bind does not clear this flag, and with it set the successful finish below would be refused.
    task.review.generationExhausted = 0;
  }
  bind();
  finishApprovalReview(*wb, identity);
  EXPECT_EQ(task.review.state, 2);
  EXPECT_EQ(task.review.active, 0);
  // One step on from 4, so a second finish with the same identity would no longer match.
  EXPECT_EQ(task.review.generation, 5u);
  EXPECT_EQ(task.review.lastReviewedRequest, 9u);
  EXPECT_EQ(reviewIdentityOf(task.review), ReviewIdentity{});

  bind();
  // bind has put 4 in both places, so the largest value goes into the binding's generation and the
  // stored identity alike; if they differed, the finish would be refused before reaching the
  // limit.
  task.review.generation = std::numeric_limits<std::uint64_t>::max();
  ReviewIdentity last = identity;
  last.reviewGeneration = task.review.generation;
  storeReviewIdentity(task.review, last);
  finishApprovalReview(*wb, last);
  EXPECT_EQ(task.review.generationExhausted, 1);
  // The number stays at its largest value instead of wrapping to 0; the flag alone records that it
  // is used up.
  EXPECT_EQ(task.review.generation, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace app
