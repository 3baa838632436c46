#include "engine/core/session_model.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/core/session_checkpoint.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

struct ModelAnswer {
  AbiStatus status = 0;
  std::string error;
};

class SessionModelTest : public RunFixture {
 public:
  ModelAnswer setModel(Session* target, const std::uint8_t* bytes, std::uint64_t length) {
    ModelAnswer a;
    AbiBuffer error{};
    a.status = abi->settings->setSessionModel(target, bytes, length, &error);
    a.error = takeText(error);
    return a;
  }
  ModelAnswer setModel(std::string_view text) {
    return setModel(session, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  const void* client() const { return session->core->provider.client.get(); }
};

TEST_F(SessionModelTest, TheModelInUseBuildsNoProviderAndClearsTheCheckpointState) {
  openSession();
  const void* before = client();
  {
    std::lock_guard guard(session->admission.lock);
    session->checkpoint.state = 1;
    session->checkpoint.requiredBudget = 12345;
  }
  ModelAnswer a = setModel(model);
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(client(), before);
  EXPECT_EQ(session->checkpoint.state, 0u);
  EXPECT_EQ(session->checkpoint.requiredBudget, 0u);
}

TEST_F(SessionModelTest, AnEmptyOrInvalidModelIsInvalidModelAndChangesNothing) {
  openSession();
  const void* before = client();
  for (std::string_view bad : {std::string_view{}, std::string_view("\xff\xfe", 2)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_THAT(applySessionModel(*session, bad), ErrorIs(Error::InvalidModel));
    EXPECT_EQ(session->core->model, model);
    EXPECT_EQ(client(), before);
  }
  EXPECT_EQ(skills::mapSessionSettingsErrorToAbiStatus(Error::InvalidModel), 1u);
}

TEST_F(SessionModelTest, ANewModelGetsANewClientAndIsNamedInTheNextRunsRequest) {
  openSession();
  // Short and long names: the client reads the core's own copy either way.
  for (const std::string& next : {std::string("m2"), std::string("zoziri-opus-a-much-longer-model-name-9")}) {
    SCOPED_TRACE(next);
    const std::size_t earlier = bodies().size();
    const void* before = client();
    ModelAnswer a = setModel(next);
    ASSERT_EQ(a.status, 0u) << a.error;
    EXPECT_NE(client(), before);
    EXPECT_EQ(session->core->model, next);
    EXPECT_EQ(session->core->state, 0u);
    enqueue(Reply().text("ok"));
    static std::uint64_t runId = 0;
    RunAnswer run = startText(++runId, "which model");
    ASSERT_EQ(run.status, 0u) << run.error;
    ASSERT_EQ(bodies().size(), earlier + 1);
    EXPECT_THAT(bodies().back(), testing::HasSubstr("\"model\":\"" + next + "\""));
  }
}

TEST_F(SessionModelTest, TheArgumentsAreCheckedInOrderWithTheirTexts) {
  openSession();
  const std::string atLimit(kSessionModelMaxBytes, 'm');
  const std::string pastLimit(kSessionModelMaxBytes + 1, 'm');
  const std::string invalid = "zoziri-\xff";
  struct Case {
    std::string_view name;
    Session* target;
    const std::uint8_t* bytes;
    std::uint64_t length;
    AbiStatus status;
    std::string_view error;
  };
  auto bytesOf = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
  const Case cases[] = {
      {"no session", nullptr, bytesOf(model), model.size(), 1, "session is required"},
      {"length 0 and null", session, nullptr, 0, 1, "model is required"},
      {"past the limit", session, bytesOf(pastLimit), pastLimit.size(), 10, "model exceeds DuvadAvaz ABI v1 limit"},
      {"null with a length", session, nullptr, 3, 1, "invalid argument: InvalidArgument"},
      {"invalid UTF-8", session, bytesOf(invalid), invalid.size(), 1, "invalid argument: InvalidUtf8"},
  };
  const void* before = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelAnswer a = setModel(c.target, c.bytes, c.length);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(client(), before);
    EXPECT_EQ(session->core->model, model);
    EXPECT_EQ(session->admission.callState, 0u);  // every refusal gives the call back
  }
  ModelAnswer a = setModel(atLimit);
  EXPECT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(session->core->model.size(), kSessionModelMaxBytes);
}

TEST_F(SessionModelTest, APoisonedSessionIsRefusedAfterTheGate) {
  openSession();
  markSessionPoisoned(session->admission);
  ModelAnswer a = setModel("m2");
  EXPECT_EQ(a.status, 6u);
  EXPECT_EQ(a.error, "Session is poisoned by a previous admitted Run failure");
  EXPECT_EQ(session->core->model, model);
}

TEST_F(SessionModelTest, ABudgetThatCannotHoldTheLongerNameChangesNothing) {
  openSession();
  const void* before = client();
  const std::string huge(kSessionModelMaxBytes, 'x');
  {
    // Room for the image as it is and a little more, not for a name a mebibyte longer.
    auto image = estimateCheckpointBytes(*session);
    ASSERT_TRUE(image.has_value());
    std::lock_guard guard(session->admission.lock);
    PayloadBudget& b = session->checkpoint.budget;
    b.maxMessageBytes = b.maxTurnBytes = b.turnReserve = b.toolReserve = b.engineToolReserve = 4096;
    b.reservationOverhead = 4096;
    b.budgetTotal = image->imageBytes + b.turnReserve + b.reservationOverhead + b.finalReserve + 4096;
    b.budgetThreshold = b.budgetTotal - 1;
  }
  ModelAnswer a = setModel(huge);
  EXPECT_EQ(a.status, 18u);
  EXPECT_EQ(a.error, "checkpoint budget required: CheckpointBudgetRequired");
  EXPECT_EQ(client(), before);
  EXPECT_EQ(session->core->model, model);
  EXPECT_EQ(session->checkpoint.state, 1u);
}

TEST_F(SessionModelTest, DuringARunTheSwitchIsRefusedAsAnActiveFacadeCall) {
  openSession();
  Reply slow = Reply().text("first part").text("second part");
  testing_support::ScriptedResponse response = slow.response();
  response.pieces = testing_support::sseFrames(slow.sse(), std::chrono::milliseconds(100));
  provider.enqueue("/v1/messages", response);
  ModelAnswer during;
  std::thread caller([&] {
    for (int i = 0; i < 2000 && log.ofKind("text_chunk").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    during = setModel("m2");
  });
  RunAnswer run = startText(1, "stream slowly");
  caller.join();
  ASSERT_EQ(run.status, 0u) << run.error;
  EXPECT_EQ(during.status, 3u);
  EXPECT_EQ(during.error, "Session has an active facade call");
  EXPECT_EQ(session->core->model, model);
}

}  // namespace
}  // namespace engine::core
