// A Session opened through the entry table for the tests of the permission hook and the host
// round trips: a Runtime with Read, Write, Edit, Bash and the host tool "Lookup", a workspace in
// a fresh temp folder, a host request callback that records every document and answers with
// what the test says, and a way to put the core into the state of an admitted Run.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/host_round_trips.h"
#include "engine/core/session.h"
#include "engine/core/session_ground_test.h"
#include "engine/core/tool_permission.h"

namespace engine::core {

// What the host request callback saw and what it answers.
struct HostDesk {
  struct Asked {
    std::string document;
    std::uint64_t runId = 0;
    std::string sessionId;
  };
  std::vector<Asked> asked;
  std::uint32_t status = 0;
  // The answer document for the request just recorded.
  std::function<std::string(const std::string& document)> answer;
  std::string replyBytes;
  int released = 0;
  // A reply whose pointer is null while its length is not.
  bool brokenReply = false;
};

inline std::uint32_t deskRequest(void* userData, const HostRequestV1* request, const std::uint8_t* document,
                                 std::uint64_t length, HostReplyV1* out) {
  auto& desk = *static_cast<HostDesk*>(userData);
  desk.asked.push_back({std::string(reinterpret_cast<const char*>(document), length), request->run_id,
                        std::string(reinterpret_cast<const char*>(request->session_id), request->session_id_length)});
  desk.replyBytes = desk.answer ? desk.answer(desk.asked.back().document) : std::string();
  if (desk.brokenReply) {
    out->bytes = nullptr;
    out->length = 1;
  } else if (!desk.replyBytes.empty()) {
    out->bytes = reinterpret_cast<const std::uint8_t*>(desk.replyBytes.data());
    out->length = desk.replyBytes.size();
  }
  return desk.status;
}

inline void deskRelease(void* userData, HostReplyV1* reply) {
  ++static_cast<HostDesk*>(userData)->released;
  reply->bytes = nullptr;
  reply->length = 0;
}

inline std::uint32_t lookupInvoke(void*, const HostCallHeaderV1*, const std::uint8_t*, std::uint64_t, HostReplyV1*) {
  return 0;
}
inline void lookupRelease(void*, HostReplyV1*) {}

// The value of a string member in a document written by the engine (first occurrence).
inline std::string memberText(const std::string& document, const std::string& key) {
  const std::string pattern = "\"" + key + "\":\"";
  const std::size_t at = document.find(pattern);
  if (at == std::string::npos) return {};
  const std::size_t from = at + pattern.size();
  return document.substr(from, document.find('"', from) - from);
}

class PermissionSessionFixture : public SessionGroundFixture {
 public:
  PermissionSessionFixture() {
    builtin = {"Read", "Write", "Edit", "Bash"};
    apiKey = "sk-permission-test-credential";
    toolNames = {"Read", "Write", "Edit", "Lookup"};
  }

  void TearDown() override {
    if (session != nullptr) {
      endRun();
      AbiBuffer error{};
      EXPECT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
    }
    SessionGroundFixture::TearDown();
  }

  // Opens the Runtime and the Session with the mode (host value 1 to 5) and rule lists given.
  void open(std::uint32_t mode = 1, std::vector<std::string> allow = {}, std::vector<std::string> ask = {},
            std::vector<std::string> deny = {}) {
    lookup.struct_size = HOST_TOOL_V1_SIZE;
    lookup.name = text(lookupName);
    lookup.input_schema = text(lookupSchema);
    lookup.invoke = &lookupInvoke;
    lookup.release = &lookupRelease;
    ASSERT_NO_FATAL_FAILURE(createRuntime(&lookup, 1));
    fillRecords(sessionConfig, HostChoices{.permissionMode = mode, .runJournalMode = 0});

    ruleTexts = {std::move(allow), std::move(ask), std::move(deny)};
    for (int i = 0; i < 3; ++i) {
      for (const std::string& r : ruleTexts[i]) ruleSlices[i].push_back(text(r));
    }
    rules.struct_size = 88;
    rules.allow = ruleSlices[0].data();
    rules.allow_count = ruleSlices[0].size();
    rules.ask = ruleSlices[1].data();
    rules.ask_count = ruleSlices[1].size();
    rules.deny = ruleSlices[2].data();
    rules.deny_count = ruleSlices[2].size();

    if (rules.allow_count + rules.ask_count + rules.deny_count != 0) host.permission_rules = &rules;
    callbacks.user_data = &desk;
    callbacks.hostRequest = &deskRequest;
    callbacks.releaseHostResponse = &deskRelease;
    AbiBuffer error{};
    ASSERT_EQ(abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error), 0u)
        << takeText(error);
  }

  SessionCore& core() { return *session->core; }

  // The core as an admitted Run leaves it, with the notices of the Run recorded.
  void beginRun(std::uint64_t runId = 1) {
    {
      std::lock_guard guard(core().lock);
      core().state = static_cast<std::uint8_t>(CoreState::Run);
      core().activeRunId = runId;
      core().hostCallbackFailed.store(false);
      core().abortFlag.store(0);
      core().abortCode.store(0);
      session->events.sink = &recordNotice;
      session->events.context = this;
    }
    session->runEvents.callbackStatus.store(0);
    installFacadeRoundTrips(*session, permissions, toolContext);
  }

  void endRun() {
    std::lock_guard guard(core().lock);
    core().state = static_cast<std::uint8_t>(CoreState::Idle);
    core().activeRunId = 0;
    session->events.sink = nullptr;
  }

  static bool recordNotice(void* context, std::string_view, std::uint64_t, const run::RunStatusNotice& notice) {
    auto& self = *static_cast<PermissionSessionFixture*>(context);
    self.noticeKinds.push_back(notice.kind);
    return self.acceptNotices;
  }

  // Asks as the turn loop does for a call the decision answered "ask".
  tools::HostPromptAnswer prompt(std::string_view toolUseId, std::string_view name, std::string_view input) {
    return permissions.hostPrompt(permissions.identity, tools::HostPromptRequest{.canonicalName = name,
                                                                                .input = input,
                                                                                .flag = 1,
                                                                                .toolUseId = toolUseId,
                                                                                .nameAsSent = name});
  }

  std::uint32_t callbackStatus() { return session->runEvents.callbackStatus.load(); }

  std::string lookupName = "Lookup";
  std::string lookupSchema = R"({"type":"object"})";
  HostToolV1 lookup{};
  Session* session = nullptr;
  std::vector<std::vector<std::string>> ruleTexts;
  std::vector<AbiText> ruleSlices[3];
  PermissionRulesV1 rules{};
  SessionConfig sessionConfig{};
  HostDesk desk;
  tools::PermissionContext permissions;
  tools::ToolContext toolContext;
  std::vector<std::uint8_t> noticeKinds;
  bool acceptNotices = true;
};

}  // namespace engine::core
