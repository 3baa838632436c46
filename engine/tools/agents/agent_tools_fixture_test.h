// The ground of the agent tool tests: a loopback fake provider speaking the messages API, the
// parent's provider record, a job registry whose children get clients of their own, the
// SubagentServices and the tool context of a parent run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/providers/provider_client.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"
#include "engine/tools/agents/task_tool.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::agents::testing_agents {

using loop::testing_loop::Reply;

// Copies the text byte by byte into a zeroed scope: shorter text leaves zeros at the end, and
// longer text is cut at the scope's size.
inline OwnerScope scopeOf(std::string_view text) {
  OwnerScope scope{};
  for (std::size_t i = 0; i < scope.size() && i < text.size(); ++i) {
    scope[i] = static_cast<std::uint8_t>(text[i]);
  }
  return scope;
}

// Wires the parts of a parent run together by address: context_ points at record_, services_,
// detail_ and abort_, and services_ points at the registry. These members must therefore stay in
// place for as long as a test uses the context.
class AgentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = makeClient();
    ASSERT_TRUE(handle.has_value());
    parent_ = std::move(*handle);
    record_ = parent_.record();
    // The factory builds a new client on every call and reaches the fixture through this, so it
    // depends on url_ still being alive.
    registry_ = std::make_unique<AgentJobRegistry>([this] { return makeClient(); });
    services_.registry = registry_.get();
    services_.agentDefinitions = builtinAgentDefinitions();
    services_.parentTools = RunToolList{};
    ChildRunSettings settings;
    settings.permissions.nonInteractive = true;
    services_.childSettings = std::move(settings);
    services_.stateRoot = work_.path() + "/state";
    services_.projectRoot = work_.path();
    services_.sessionId = "0123456789abcdef01234567";
    services_.subagentEvent = [this](const SubagentEvent& e) {
      // Events become plain strings so that tests can compare whole lines. A foreground start with
      // id x7, type general and description look is stored as "started x7 general look 1"; any
      // kind other than a start takes the "ended" form.
      events_.push_back(e.kind == kSubagentStarted
                            ? fmt::format("started {} {} {} {}", e.id, e.agentType, e.description,
                                          e.foreground ? 1 : 0)
                            : fmt::format("ended {} {} {} {} {}", e.id, e.stopReason, e.tokens,
                                          e.turns, e.toolCalls));
    };
    context_.errorDetail = &detail_;
    context_.runProvider = &record_;
    context_.subagentServices = &services_;
    context_.workingDirectory = work_.path();
    context_.ownerKey = scopeOf("a1b2c3d4e5f60718293a4b5c");
    context_.abortFlag = &abort_;
  }
  // The registry is closed while the whole fixture still exists. Its client factory and the event
  // callback both use this, and events_, declared after registry_, would otherwise be destroyed
  // before it.
  void TearDown() override { registry_->close(); }

  std::expected<providers::ProviderHandle, Error> makeClient() {
    return providers::makeProvider(0, "test-key", loop::testing_loop::kModel, std::string_view(url_),
                                   false, providers::builtinDialectLookup(), {});
  }
  void enqueue(const Reply& reply) { provider_.enqueue("/v1/messages", reply.response()); }
  void enqueue(testing_support::ScriptedResponse response) {
    provider_.enqueue("/v1/messages", std::move(response));
  }
  // A reply whose events come one at a time, each after `delay`.
  static testing_support::ScriptedResponse slowed(const Reply& reply, std::chrono::milliseconds delay) {
    testing_support::ScriptedResponse response = reply.response();
    // Only the pieces are replaced; the rest of the response stays as the reply built it.
    response.pieces = testing_support::sseFrames(reply.sse(), delay);
    return response;
  }
  // Copies the bodies out in the order the provider lists its requests, so the result stays valid
  // whatever the provider receives later.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : provider_.requests()) out.push_back(r.body);
    return out;
  }

  testing_support::TempDir work_;
  testing_support::FakeProvider provider_;
  // Members are initialised in declaration order, so this must stay below provider_, whose address
  // it reads.
  std::string url_ = provider_.url("/v1/messages");
  providers::ProviderHandle parent_;
  providers::ProviderRecord record_;
  std::unique_ptr<AgentJobRegistry> registry_;
  SubagentServices services_;
  ToolContext context_;
  std::string detail_;
  // Zero means the run is not aborted; a test sets it to a non-zero value to abort.
  support::AbortFlag abort_{0};
  std::vector<std::string> events_;
};

}  // namespace engine::tools::agents::testing_agents
