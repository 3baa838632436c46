// A Runtime with Read, Write and Bash, a workspace folder, a fake provider to point Sessions at,
// and the three Session records filled for a Session that opens: the common ground of the tests
// of the Session's settings entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace engine::core {

// A status and the out_error text that came with it.
struct EntryAnswer {
  AbiStatus status = 0;
  std::string error;

  friend bool operator==(const EntryAnswer&, const EntryAnswer&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const EntryAnswer& a) {
  return out << a.status << " \"" << a.error << "\"";
}

// Calls an entry with an out_error buffer and takes its text.
template <typename Call>
EntryAnswer answerOf(Call&& call) {
  AbiBuffer error{};
  EntryAnswer a;
  a.status = call(&error);
  a.error = takeText(error);
  return a;
}

class SessionSettingsFixture : public testing::Test {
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
    ASSERT_EQ(abi->runtime->createRuntime(&config, nullptr, &runtime, &error), 0) << takeText(error);

    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    endpoint = provider.url("/");
    host.struct_size = SESSION_HOST_CONFIG_SIZE;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 3;
    host.api_key = text(apiKey);
    host.endpoint = text(endpoint);
    host.workspace_root = text(workspace);
    host.run_journal_mode = 1;
    for (const std::string& n : toolNames) toolSlices.push_back(text(n));
    host.tool_names = toolSlices.data();
    host.tool_name_count = toolSlices.size();
    config_.struct_size = SESSION_CONFIG_SIZE;
    config_.host = &host;
    config_.model = text(model);
    callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    callbacks.on_event = [](void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) -> std::uint8_t {
      return 1;
    };
  }

  void TearDown() override {
    if (session != nullptr) {
      EXPECT_EQ(destroySession(), (EntryAnswer{0, ""}));
    }
    if (runtime != nullptr) {
      EXPECT_EQ(destroyRuntime(), (EntryAnswer{0, ""}));
    }
  }

  // Opens the fixture's Session.
  EntryAnswer open() {
    return answerOf([&](AbiBuffer* e) { return abi->session->createSession(runtime, &config_, &callbacks, &session, e); });
  }
  EntryAnswer destroySession() {
    EntryAnswer a = answerOf([&](AbiBuffer* e) { return abi->session->destroySession(session, e); });
    if (a.status == 0) session = nullptr;
    return a;
  }
  EntryAnswer destroyRuntime() {
    EntryAnswer a = answerOf([&](AbiBuffer* e) { return abi->runtime->destroyRuntime(runtime, e); });
    if (a.status == 0) runtime = nullptr;
    return a;
  }

  const DuvadAvazAbi* abi = nullptr;
  std::vector<std::string> builtin{"Read", "Write", "Bash"};
  std::vector<AbiText> builtinSlices;
  Runtime* runtime = nullptr;
  Session* session = nullptr;
  testing_support::TempDir temp;
  testing_support::FakeProvider provider;
  std::string workspace;
  std::string endpoint;
  std::string apiKey = "sk-settings-test-credential";
  std::string model = "zoziri-sonnet-4-5";
  std::vector<std::string> toolNames{"Read", "Bash"};
  std::vector<AbiText> toolSlices;
  SessionHostConfig host{};
  SessionConfig config_{};
  SessionCallbacks callbacks{};
};

}  // namespace engine::core
