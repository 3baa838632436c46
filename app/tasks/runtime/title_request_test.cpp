// The title request of a new task's first Run, over the real engine, the HTTP model transport
// and the fake provider: what the provider is sent, and which replies become the title.
#include "app/tasks/runtime/title_request.h"

#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/other_provider_catalog_test.h"
#include "app/models/provider_endpoint.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_titles.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app::road_test {
namespace {

namespace json = platform::json;

class TitleRequestTest : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    auto transport = HttpModelTransport::create({});
    ASSERT_TRUE(transport.has_value());
    transport_ = std::move(*transport);
    runtime_.titleRequests = httpTitleRequestOpener(*transport_);
  }

  static testing_support::ScriptedResponse titleReply(std::string_view text, std::string_view stop = "end_turn") {
    json::Value block = json::Value::object().set("type", "text").set("text", text);
    json::Value body = json::Value::object()
                           .set("content", json::Value::array().push(block))
                           .set("stop_reason", stop);
    return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
  }

  // Runs the task's next Run to its end and takes its title in.
  void runOnce(TaskSlot& task, std::string_view input) {
    RunRequest request = prepareText(task, input);
    ASSERT_EQ(request.error, 0);
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task.runs[request.runIndex];
    ASSERT_TRUE(waitSettled(task, run));
    (void)takeRunTitle(*wb_, task, run);
    drainEvents();
    step();  // the central step takes the Run in, so the task's next Run may start
  }

  std::unique_ptr<HttpModelTransport> transport_;
};

TEST_F(TitleRequestTest, TheFirstRunAsksTheModelOnceAndItsReplyBecomesTheTitle) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  provider_.enqueue("/v1/messages", titleReply("  Linker repair \n"));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Again."})));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  runOnce(*task, " \n Fix the linker error\t\n");
  ASSERT_EQ(provider_.requests().size(), 2u);
  const std::string body = provider_.requests()[1].body;
  auto parsed = json::parse(body);
  ASSERT_TRUE(parsed.has_value()) << body;
  json::Value want = json::Value::object()
                         .set("model", std::string(kModel))
                         .set("system", std::string(kTitleInstruction))
                         .set("messages", json::Value::array().push(json::Value::object()
                                                                        .set("role", "user")
                                                                        .set("content", "Fix the linker error")))
                         .set("max_tokens", 4096);
  EXPECT_EQ(body, json::write(want));
  EXPECT_EQ(provider_.requests()[1].header("x-api-key"), kKey);
  EXPECT_EQ(task->title.view(), "Linker repair");

  // A later Run asks for no title.
  runOnce(*task, "Next step");
  EXPECT_EQ(provider_.requests().size(), 3u);
  EXPECT_EQ(task->title.view(), "Linker repair");
}

TEST_F(TitleRequestTest, AReplyOverFiveHundredTwelveBytesIsNotTaken) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  provider_.enqueue("/v1/messages", titleReply(std::string(513, 'a')));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  runOnce(*task, "Fix the build");
  ASSERT_EQ(provider_.requests().size(), 2u);
  EXPECT_EQ(task->title.view(), "Fix the build") << "the title made from the input stays";
}

TEST_F(TitleRequestTest, AReplyOfFiveHundredTwelveBytesIsTakenAsTheStepCutsIt) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  provider_.enqueue("/v1/messages", titleReply(std::string(512, 'b')));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  runOnce(*task, "Fix the build");
  ASSERT_EQ(provider_.requests().size(), 2u);
  EXPECT_EQ(task->title.view(), cutTitleCandidate(std::string(512, 'b')));
  EXPECT_NE(task->title.view(), "Fix the build");
}

// A reply the model did not finish (cut at its token limit, ended at a stop sequence, refused)
// is no title: only a complete answer becomes one.
// A reply holding the task's key is stored with the key masked, and the Run and then the task
// say that their title was redacted.
TEST_F(TitleRequestTest, AReplyHoldingTheKeyIsStoredMasked) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  provider_.enqueue("/v1/messages", titleReply("Rotate " + std::string(kKey)));
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "Fix the build");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_EQ(run.worker.titleState.load(), 3);
  ASSERT_EQ(run.worker.titlePresent.load(), 1);
  const std::string stored(run.worker.title, run.worker.titleLength);
  EXPECT_EQ(stored.rfind("Rotate ", 0), 0u) << stored;
  EXPECT_EQ(stored.find(kKey), std::string::npos) << stored;
  EXPECT_EQ(run.worker.titleRedacted, 1);
  (void)takeRunTitle(*wb_, *task, run);
  drainEvents();
  EXPECT_EQ(task->title.view(), stored);
  EXPECT_EQ(task->titleRedacted, 1);
}

TEST_F(TitleRequestTest, AReplyThatDidNotCompleteIsNotTaken) {
  for (const char* stop : {"max_tokens", "stop_sequence", "refusal"}) {
    SCOPED_TRACE(stop);
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    provider_.enqueue("/v1/messages", titleReply("Linker rep", stop));
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    runOnce(*task, "Fix the build");
    EXPECT_EQ(task->title.view(), "Fix the build") << "the title made from the input stays";
  }
}

TEST_F(TitleRequestTest, AFailedTitleRequestLeavesTheInputTitle) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  provider_.enqueue("/v1/messages", {.status = 500, .body = "{}"});
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  runOnce(*task, "Fix the build");
  EXPECT_EQ(provider_.requests().size(), 2u);
  EXPECT_EQ(task->title.view(), "Fix the build");
}

// A rename while the title request is out cancels it, and the name the user gave survives the
// reply.
TEST_F(TitleRequestTest, ARenameDuringTheTitleRequestCancelsItAndTheUsersNameStays) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  auto late = titleReply("Generated name");
  late.headDelay = std::chrono::milliseconds(1500);
  provider_.enqueue("/v1/messages", late);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "Fix the build");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(30)));
  ASSERT_EQ(setTaskTitle(runtime_, task->id, "My name", wb_->limits.titleBytes), 0);
  EXPECT_EQ(run.worker.titleCancelled.load(), 1);
  ASSERT_TRUE(waitSettled(*task, run));
  (void)takeRunTitle(*wb_, *task, run);
  drainEvents();
  EXPECT_EQ(task->title.view(), "My name");
}

// A title request still out after the watchdog's 1,500 sleeps of 10 ms (15 s) is cancelled, and
// its reply is not taken although it arrives. The watchdog's sleeps are counted, not slept.
struct CountedSleeps {
  IoOperations table{};
  std::atomic<int> calls{0};
  std::atomic<int> otherLengths{0};
  CountedSleeps() {
    table = *posixStoreIo().operations;
    table.sleepNs = [](void* self, std::uint64_t ns) {
      auto& s = *static_cast<CountedSleeps*>(self);
      ++s.calls;
      if (ns != 10'000'000) ++s.otherLengths;
      return PlatformError::Success;
    };
  }
};

// The watchdog's sleeps really sleep, and are counted.
struct SleptAndCounted {
  IoOperations table{};
  const IoOperations* real = posixStoreIo().operations;
  void* realContext = posixStoreIo().context;
  std::atomic<int> calls{0};
  SleptAndCounted() {
    table = *real;
    table.sleepNs = [](void* self, std::uint64_t ns) {
      auto& s = *static_cast<SleptAndCounted*>(self);
      ++s.calls;
      return s.real->sleepNs(s.realContext, ns);
    };
  }
};

// A rename while the title request is out cancels that request at the watchdog's next step: the
// worker does not wait out the watchdog's 1,500 steps for a reply nobody will take.
TEST_F(TitleRequestTest, ARenameCancelsTheTitleRequestStillOutAtTheWatchdogsNextStep) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  auto held = titleReply("Generated name");
  held.headDelay = std::chrono::seconds(120);  // answered only if nobody cancels
  provider_.enqueue("/v1/messages", held);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "Fix the build");
  ASSERT_EQ(request.error, 0);
  SleptAndCounted sleeps;
  request.lease->io = IoInterface{&sleeps, &sleeps.table};
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(30)));
  EXPECT_EQ(run.worker.titleState.load(), 2) << "the title is being generated";
  ASSERT_EQ(setTaskTitle(runtime_, task->id, "My name", wb_->limits.titleBytes), 0);
  ASSERT_TRUE(waitSettled(*task, run));
  for (int i = 0; i < 30000 && run.worker.titleState.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(run.worker.titleState.load(), 3);
  EXPECT_LT(sleeps.calls.load(), 1500) << "the request was cancelled only when the watchdog ran out";
  EXPECT_EQ(run.worker.titlePresent.load(), 0);
  (void)takeRunTitle(*wb_, *task, run);
  drainEvents();
  EXPECT_EQ(task->title.view(), "My name");
}

TEST_F(TitleRequestTest, ATitleRequestStillOutAfterFifteenSecondsIsCancelledAndItsReplyDropped) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  auto late = titleReply("Generated name");
  late.headDelay = std::chrono::milliseconds(1500);
  provider_.enqueue("/v1/messages", late);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "Fix the build");
  ASSERT_EQ(request.error, 0);
  CountedSleeps sleeps;
  request.lease->io = IoInterface{&sleeps, &sleeps.table};
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  for (int i = 0; i < 30000 && run.worker.titleState.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(run.worker.titleState.load(), 3);
  EXPECT_EQ(sleeps.calls.load(), 1500);
  EXPECT_EQ(sleeps.otherLengths.load(), 0);
  EXPECT_EQ(run.worker.titlePresent.load(), 0);
  (void)takeRunTitle(*wb_, *task, run);
  drainEvents();
  EXPECT_EQ(task->title.view(), "Fix the build");
}

// A task bound to a model of another provider runs at that provider's endpoint with that
// provider's key. Its title request is not sent to the installed endpoint (which would get the
// installed key with the other provider's model), nor anywhere else: the title stays the input's.
TEST_F(TitleRequestTest, ATaskRunningAtAnotherProviderAsksNoTitle) {
  testing_support::FakeProvider otherProvider;
  OtherProviderCatalog other{otherProvider.url("/v1/messages")};
  exec_.catalog = other.acceptor();
  otherProvider.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  otherProvider.enqueue("/v1/messages", titleReply("Other title"));
  provider_.enqueue("/v1/messages", titleReply("Installed title"));
  CreateTaskRequest request;
  request.workspaceId = 1;
  request.workspaceEpoch = 1;
  request.executionId = 1;
  request.executionRevision = 1;
  request.model = {"custom_provider:other", "other-model", 3, 1, ExecutionProtocol::messages};
  auto created = createTaskSession(runtime_, request);
  ASSERT_TRUE(created.has_value()) << errorName(created.error());
  TaskSlot* task = created->task;
  RunRequest run = prepareText(*task, "Fix the build");
  ASSERT_EQ(run.error, 0);
  EXPECT_EQ(task->runs[run.runIndex].worker.titleState.load(), 3) << "no title is wanted of this Run";
  EXPECT_FALSE(run.lease->ownsTitleModelBinding);
  ASSERT_TRUE(startLeasedRun(runtime_, run).has_value());
  RunSlot& slot = task->runs[run.runIndex];
  ASSERT_TRUE(waitSettled(*task, slot));
  (void)takeRunTitle(*wb_, *task, slot);
  drainEvents();
  ASSERT_EQ(otherProvider.requests().size(), 1u) << "only the Run went to its provider";
  EXPECT_EQ(otherProvider.requests()[0].header("x-api-key"), "sk-other-provider-credential");
  EXPECT_EQ(provider_.requests().size(), 0u) << "nothing was sent to the installed endpoint";
  EXPECT_EQ(task->title.view(), "Fix the build");
}

// The title step asks the model nothing when the task's title was set meanwhile, when the lease
// holds no model to ask, or when the Run's input gives no usable text; otherwise it opens the
// request with the binding's protocol as the call's family.
TEST(TitleStep, OnlyAWantedTitleWithAModelAndASourceTextIsAskedFor) {
  struct Opener {
    int opened = 0;
    ModelCallFamily family{};
    static ModelCallTarget* open(void* self, const TitleModelBinding&, ModelCallFamily family,
                                 const StateAllocator&) noexcept {
      auto* me = static_cast<Opener*>(self);
      ++me->opened;
      me->family = family;
      return nullptr;  // the request cannot be opened: the step gives up
    }
  };
  struct Case {
    const char* what;
    std::string_view text;
    bool cancelled, binding, opener;
    int opened;
  };
  const Case kCases[] = {
      {"a text to ask with", "Fix the build", false, true, true, 1},
      {"the title set meanwhile", "Fix the build", true, true, true, 0},
      {"no model binding", "Fix the build", false, false, true, 0},
      {"no opener", "Fix the build", false, true, false, 0},
      {"only blanks", " \t\r\n", false, true, true, 0},
      {"not UTF-8", "Fix the \xff build", false, true, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunSlot run;
    run.input.kind = 0;
    run.input.text = byteText(c.text);
    run.worker.titleCancelled.store(c.cancelled ? 1 : 0);
    WorkerLease lease;
    lease.ownsTitleModelBinding = c.binding;
    lease.titleModelBinding.present = c.binding;
    lease.titleModelBinding.protocol = 1;  // messages
    Opener opener;
    if (c.opener) lease.openTitleRequest = TitleRequestOpener{&opener, &Opener::open};
    runTitleStep(run, lease, systemStateAllocator());
    EXPECT_EQ(opener.opened, c.opened);
    if (c.opened != 0) {
      EXPECT_EQ(opener.family, ModelCallFamily::AnthropicMessages);
    }
    EXPECT_EQ(run.worker.titlePresent.load(), 0);
    EXPECT_EQ(run.worker.title, nullptr);
  }
}

TEST(TitleSource, FamiliesAndSourceTexts) {
  EXPECT_EQ(titleCallFamily(0), ModelCallFamily::OpenaiResponses);
  EXPECT_EQ(titleCallFamily(1), ModelCallFamily::AnthropicMessages);
  EXPECT_EQ(titleCallFamily(2), ModelCallFamily::OpenaiChatCompletions);
  EXPECT_EQ(titleCallFamily(3), ModelCallFamily::GeminiNative);
  // Each kind of input gives its own text, trimmed of spaces, tabs, line feeds and carriage
  // returns; a multimodal input without an instruction gives its first item's name.
  RunAttachment items[2];
  items[0].displayName = byteText("shot.png");
  items[1].displayName = byteText("notes.txt");
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::string_view text, displayName;
    std::uint64_t items;
    std::string_view want;
  };
  const Case kCases[] = {
      {"text", 0, "\r\n\t Fix the linker \t\r\n", " Skill name ", 0, "Fix the linker"},
      {"skill", 1, "the text", " Review skill ", 0, "Review skill"},
      {"multimodal with an instruction", 2, "\r Compare these\r", " Skill name ", 2, "Compare these"},
      {"multimodal with a blank instruction", 2, " \t\r\n", {}, 2, "shot.png"},
      {"multimodal without an instruction", 2, {}, {}, 2, "shot.png"},
      {"multimodal without anything", 2, {}, {}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunInput input;
    input.kind = c.kind;
    input.text = byteText(c.text);
    input.displayName = byteText(c.displayName);
    input.attachments = List<RunAttachment>{items, c.items};
    EXPECT_EQ(titleSourceText(input), c.want);
  }
}

}  // namespace
}  // namespace app::road_test
