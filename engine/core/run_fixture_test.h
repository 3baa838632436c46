// Shared pieces of the Run tests: a Runtime and a Session over a fresh workspace, pointed at the
// loopback fake provider (messages API), whose run events are recorded in order, and startRun
// called through the entry table with the records filled for a text Run.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/loop/loop_fixture_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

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

class RunFixture : public ::testing::Test {
 public:
  void SetUp() override {
    abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    ASSERT_NE(abi, nullptr);
    for (const std::string& n : builtin) builtinSlices.push_back(text(n));
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    config.builtin_tools = builtinSlices.data();
    config.builtin_tool_count = builtinSlices.size();
    AbiBuffer error{};
    ASSERT_EQ(abi->runtime->createRuntime(&config, nullptr, &runtime, &error), 0u) << takeText(error);

    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    endpoint = provider.url("/v1/messages");
    host.struct_size = SESSION_HOST_CONFIG_SIZE;
    host.provider = 1;
    host.permission_mode = 5;
    host.shell_policy = 3;
    host.api_key = text(apiKey);
    host.endpoint = text(endpoint);
    host.workspace_root = text(workspace);
    host.run_journal_mode = 1;
    for (const std::string& n : toolNames) toolSlices.push_back(text(n));
    host.tool_names = toolSlices.data();
    host.tool_name_count = toolSlices.size();
    sessionConfig.struct_size = SESSION_CONFIG_SIZE;
    sessionConfig.host = &host;
    sessionConfig.model = text(model);
    callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    callbacks.user_data = &log;
    callbacks.on_event = &EventLog::onEvent;
  }

  void TearDown() override {
    AbiBuffer error{};
    if (session != nullptr) {
      EXPECT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
    }
    if (runtime != nullptr) {
      EXPECT_EQ(abi->runtime->destroyRuntime(runtime, &error), 0u) << takeText(error);
    }
  }

  void openSession() {
    AbiBuffer error{};
    ASSERT_EQ(abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error), 0u)
        << takeText(error);
  }

  void enqueue(const Reply& reply) { provider.enqueue("/v1/messages", reply.response()); }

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

  const DuvadAvazAbi* abi = nullptr;
  std::vector<std::string> builtin{"Read", "Write"};
  std::vector<AbiText> builtinSlices;
  Runtime* runtime = nullptr;
  Session* session = nullptr;
  testing_support::TempDir temp;
  testing_support::FakeProvider provider;
  std::string workspace;
  std::string endpoint;
  std::string apiKey = "sk-run-test-credential";
  std::string model = "zoziri-sonnet-4-5";
  std::vector<std::string> toolNames{"Read", "Write"};
  std::vector<AbiText> toolSlices;
  SessionHostConfig host{};
  SessionConfig sessionConfig{};
  SessionCallbacks callbacks{};
  EventLog log;
};

}  // namespace engine::core::testing_run
