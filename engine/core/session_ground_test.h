// The ground every Session test through the entry table stands on: a Runtime offering the
// built-in tools named in `builtin`, a workspace folder in a fresh temp directory, the loopback
// fake provider, and the host, Session and callback records filled for a Session that opens.
// Fixtures derive from it, set the names and credential they want (in their constructor or
// before calling down), then call createRuntime and fillRecords from their SetUp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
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

// The host record's settings that differ between fixtures.
struct HostChoices {
  std::string_view endpointPath = "/";  // the fake provider's path the Session posts to
  std::uint32_t permissionMode = 1;
  std::uint32_t shellPolicy = 3;
  std::uint32_t runJournalMode = 1;
};

class SessionGroundFixture : public testing::Test {
 public:
  static std::uint8_t acceptEvent(void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) { return 1; }

  // Closes the Runtime if it is still open; fixtures close their Sessions first.
  void TearDown() override {
    if (runtime != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(abi->runtime->destroyRuntime(runtime, &error), 0u) << takeText(error);
    }
  }

  // Opens `runtime` through the entry table with `builtin` and the host tools given. A failure is
  // fatal to the calling SetUp, whose test body then does not run.
  void createRuntime(const HostToolV1* hostTools = nullptr, std::size_t hostToolCount = 0,
                     const RuntimeExtensionsV1* extensions = nullptr) {
    abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    ASSERT_NE(abi, nullptr);
    builtinSlices.clear();
    for (const std::string& n : builtin) builtinSlices.push_back(text(n));
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    config.builtin_tools = builtinSlices.data();
    config.builtin_tool_count = builtinSlices.size();
    config.host_tools = hostTools;
    config.host_tool_count = hostToolCount;
    AbiBuffer error{};
    ASSERT_EQ(abi->runtime->createRuntime(&config, extensions, &runtime, &error), 0u) << takeText(error);
  }

  // Makes the workspace folder and fills the host record (provider 1 at the fake provider, the
  // fixture's credential, workspace and tool names), `sessionConfig` with the host record and
  // model, and the callbacks with an event sink that accepts every event.
  void fillRecords(SessionConfig& sessionConfig, const HostChoices& choices = {}) {
    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    endpoint = provider.url(choices.endpointPath);
    host.struct_size = SESSION_HOST_CONFIG_SIZE;
    host.provider = 1;
    host.permission_mode = choices.permissionMode;
    host.shell_policy = choices.shellPolicy;
    host.api_key = text(apiKey);
    host.endpoint = text(endpoint);
    host.workspace_root = text(workspace);
    host.run_journal_mode = choices.runJournalMode;
    setTools(toolNames);
    sessionConfig.struct_size = SESSION_CONFIG_SIZE;
    sessionConfig.host = &host;
    sessionConfig.model = text(model);
    callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    callbacks.on_event = &acceptEvent;
  }

  // Replaces the tool names the host record lists.
  void setTools(std::vector<std::string> names) {
    toolNames = std::move(names);
    toolSlices.clear();
    for (const std::string& n : toolNames) toolSlices.push_back(text(n));
    host.tool_names = toolSlices.data();
    host.tool_name_count = toolSlices.size();
  }

  // The skill catalog of the workspace at `root`, queried through the table (its descriptor
  // freed); null, with a failed expectation, when the query fails.
  DuvadAvazSkillCatalog* querySkillCatalogAt(const std::string& root) {
    SkillCatalogQueryV1 query{};
    query.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
    query.workspace_root = text(root);
    DuvadAvazSkillCatalog* catalog = nullptr;
    AbiBuffer descriptor{};
    AbiBuffer error{};
    const AbiStatus status = abi->skill->querySkillCatalog(runtime, &query, &catalog, &descriptor, &error);
    EXPECT_EQ(status, 0u) << takeText(error);
    freeAbiBuffer(&descriptor);
    return status == 0 ? catalog : nullptr;
  }

  const DuvadAvazAbi* abi = nullptr;
  std::vector<std::string> builtin;
  std::vector<AbiText> builtinSlices;
  Runtime* runtime = nullptr;
  testing_support::TempDir temp;
  testing_support::FakeProvider provider;
  std::string workspace;
  std::string endpoint;
  std::string apiKey;
  std::string model = "zoziri-sonnet-4-5";
  std::vector<std::string> toolNames;
  std::vector<AbiText> toolSlices;
  SessionHostConfig host{};
  SessionCallbacks callbacks{};
};

}  // namespace engine::core
