// Shared pieces of the Run tests: a Runtime and a Session over a fresh workspace, pointed at the
// loopback fake provider (messages API), whose run events are recorded in order, and startRun
// called through the entry table with the records filled for a text Run.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/core/session_ground_test.h"
#include "engine/loop/loop_fixture_test.h"

namespace engine::core::testing_run {

using loop::testing_loop::Reply;

struct RunAnswer {
  AbiStatus status = 0;
  std::string error;
  RunResultV1 result{};
};

// Every event document the Session delivered, in order; the n-th event (1-based) can be refused.
class EventLog {
 public:
  static std::uint8_t onEvent(void* user, const RunEventHeaderV1*, const std::uint8_t* json, std::uint64_t length) {
    auto* self = static_cast<EventLog*>(user);
    std::lock_guard guard(self->mutex_);
    self->events_.emplace_back(reinterpret_cast<const char*>(json), length);
    return self->refuseAt_ != 0 && self->events_.size() == self->refuseAt_ ? 0 : 1;
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // Events whose document begins with {"<kind>":
  std::vector<std::string> ofKind(std::string_view kind) const {
    std::vector<std::string> out;
    const std::string prefix = "{\"" + std::string(kind) + "\":";
    for (const std::string& e : events()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  void refuseAt(std::size_t n) {
    std::lock_guard guard(mutex_);
    refuseAt_ = n;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::size_t refuseAt_ = 0;
};

class RunFixture : public SessionGroundFixture {
 public:
  RunFixture() {
    builtin = {"Read", "Write"};
    apiKey = "sk-run-test-credential";
    toolNames = {"Read", "Write"};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRuntime());
    fillRecords(sessionConfig, HostChoices{.endpointPath = "/v1/messages", .permissionMode = 5});
    callbacks.user_data = &log;
    callbacks.on_event = &EventLog::onEvent;
  }

  void TearDown() override {
    AbiBuffer error{};
    if (session != nullptr) {
      EXPECT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
    }
    SessionGroundFixture::TearDown();
  }

  void openSession() {
    AbiBuffer error{};
    ASSERT_EQ(abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error), 0u)
        << takeText(error);
  }

  void enqueue(const Reply& reply) { provider.enqueue("/v1/messages", reply.response()); }

  // Queues a reply of `text` whose stream stops after its first events and never ends by itself.
  void enqueueStalledReply(std::string_view text) {
    testing_support::ScriptedResponse stalled = Reply().text(std::string(text)).response();
    testing_support::setBodyFault(stalled, testing_support::ScriptedResponse::Fault::HangInBody, 2);
    provider.enqueue("/v1/messages", stalled);
  }

  // Destroys the open Session now, expecting it to succeed.
  void destroyOpenSession() {
    AbiBuffer error{};
    EXPECT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
    session = nullptr;
  }

  // A text input of the prompt with the run id and options given.
  static RunInputV1 textInput(std::string_view prompt) {
    RunInputV1 input{};
    input.struct_size = RUN_INPUT_V1_SIZE;
    input.kind = RUN_INPUT_TEXT;
    input.prompt = reinterpret_cast<const std::uint8_t*>(prompt.data());
    input.prompt_length = prompt.size();
    return input;
  }
  static RunOptionsV1 options(std::uint32_t maxTurns = 8) {
    RunOptionsV1 o{};
    o.struct_size = RUN_OPTIONS_V1_SIZE;
    o.max_turns = maxTurns;
    return o;
  }

  RunAnswer start(std::uint64_t runId, const RunInputV1* input, const RunOptionsV1* opts) {
    RunAnswer a;
    AbiBuffer error{};
    a.status = abi->session->startRun(session, runId, input, opts, &a.result, &error);
    a.error = takeText(error);
    return a;
  }
  RunAnswer startText(std::uint64_t runId, std::string_view prompt, std::uint32_t maxTurns = 8) {
    const RunInputV1 input = textInput(prompt);
    const RunOptionsV1 opts = options(maxTurns);
    return start(runId, &input, &opts);
  }

  // The request bodies the provider received, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : provider.requests()) out.push_back(r.body);
    return out;
  }

  Session* session = nullptr;
  SessionConfig sessionConfig{};
  EventLog log;
};

}  // namespace engine::core::testing_run
