// The reviewer end to end in the composed task commands: a task in "auto_review" whose Run
// waits on a Bash "touch x", the pump starting the review, the reviewer model a second fake
// provider, and the verdict answering the request through the user's answer path.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/approval_review_scan.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/task_commands.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/modelcall/http_model_transport.h"
#include "platform/json/write.h"

namespace app::commands::road_test {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

class ReviewRoad : public CommandRoad {
 protected:
  void SetUp() override {
    CommandRoad::SetUp();
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
    reviewUrl_ = reviewer_.url("/v1/messages");
    runtime_.buildModelCallTarget = {this, &build};
    // The pump's review slot is the reviewer's own pass by default: nothing to install.
  }
  void TearDown() override {
    workerPoolShutdown(runtime_);
    CommandRoad::TearDown();
  }
  static std::expected<ModelCallTarget*, Error> build(void* self, std::string_view, std::string_view modelId,
                                                     ModelCallFamily family, const StateAllocator& a) noexcept {
    auto* me = static_cast<ReviewRoad*>(self);
    return makeModelCallTarget({.allocator = a, .transport = me->http_->transport(), .credential = "sk-reviewer",
                                .endpointUrl = me->reviewUrl_, .modelId = modelId, .family = family});
  }
  static testing_support::ScriptedResponse verdict(std::string_view text) {
    json::Value body = json::Value::object()
                           .set("content", json::Value::array().push(
                                               json::Value::object().set("type", "text").set("text", text)))
                           .set("stop_reason", "end_turn");
    return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
  }

  testing_support::FakeProvider reviewer_;
  std::unique_ptr<HttpModelTransport> http_;
  std::string reviewUrl_;
};

TEST_F(ReviewRoad, AVerdictAnswersTheRequestOnceAsTheReviewer) {
  struct Case {
    std::string_view name;
    std::string reply;
    std::uint8_t state;  // the history row: 0 allowed once, 2 denied once
    std::string_view reason;
    std::uint8_t redacted;
    bool fileMade;
  };
  const Case cases[] = {
      {"deny", R"({"decision":"deny","reason":"Not what was asked."})", 2, "Not what was asked.", 0, false},
      {"a reason holding the credential",
       std::string(R"({"decision":"deny","reason":"Would print )") + std::string(kKey) + R"( to the log."})", 2,
       "Would print ", 1, false},
      {"allow_once", R"({"decision":"allow_once","reason":"Creates one file in the workspace."})", 0,
       "Creates one file in the workspace.", 0, true},
  };
  std::uint64_t taskId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(workspace_ + "/x");
    reviewer_.enqueue("/v1/messages", verdict(c.reply));
    provider_.enqueue("/v1/messages",
                      testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    TaskSlot* task = createTask(1);
    ASSERT_NE(task, nullptr);
    taskId = task->id;
    const std::string started = router_.call(kRunMethod, runPayload(taskId, 1, "make a file named x"));
    ASSERT_NE(started.find("\"accepted\":true"), std::string::npos) << started;
    ASSERT_TRUE(stepUntil(
        [&] {
          RunSlot* r = findRun(*task, 1);
          return r != nullptr && r->completionLatch.load() == 2 && task->leaseCounter == 0;
        },
        "the answered Run ended"));
    // Either way the Run goes on to its end: a denied command never ran, an allowed one did.
    ASSERT_TRUE(runFolded(*task, 1));
    EXPECT_EQ(findRun(*task, 1)->completion.phase, 4);
    EXPECT_EQ(reviewer_.requests().size(), static_cast<std::size_t>(&c - cases + 1)) << "reviewed once";
    if (!c.fileMade) {
      EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x")) << "a denied command never ran";
    }
    ASSERT_EQ(task->uiHistory.count, 1);
    const UiHistoryEntry& row = task->uiHistory.entries[task->uiHistory.head];
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.hasAnsweredBy, 1);
    EXPECT_EQ(row.answeredBy, 1) << "answered by the reviewer";
    EXPECT_TRUE(row.reviewReason.view().starts_with(c.reason)) << row.reviewReason.view();
    EXPECT_EQ(row.reviewReason.view().find(kKey), std::string_view::npos);
    EXPECT_EQ(row.redacted, c.redacted);
    EXPECT_EQ(task->review.state, 2);
  }
}

}  // namespace
}  // namespace app::commands::road_test
