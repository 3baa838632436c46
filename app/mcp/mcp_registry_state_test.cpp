#include "app/mcp/mcp_registry_state.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "app/mcp/registry_store_test.h"
#include "tests/support/temp_dir.h"

namespace app::mcp {
namespace {

using testing::McpRegistryStore;
using testing_support::TempDir;

constexpr std::string_view kVersionOne =
    "{\"schema_version\":1,\"generation\":6,\"servers\":[{\"id\":\"docs\",\"namespace\":\"docs\","
    "\"display_name\":\"Docs\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":5000,"
    "\"transport\":{\"kind\":\"streamable_http\",\"url\":\"https://mcp.example.com/mcp\",\"headers\":[{"
    "\"name\":\"Authorization\",\"value\":{\"literal\":\"Bearer literal-on-disk\"}}]}}]}";

// A version 1 registry is rewritten in the current form at start. When that write fails, the
// converted document is still the one in use, but the file on disk is the old one, literal values
// and all: the registry is held back (1) for a write that failed with the old file kept, and its
// outcome is unknown (2) for a write that may have replaced it.
TEST_F(McpRegistryStore, AFailedRewriteOfAVersionOneFileHoldsTheRegistryBack) {
  struct Case {
    const char* what;
    IoOp op;
    std::uint32_t nth;
    ui::PlatformError error;
    std::uint8_t recovery;
    bool oldFileKept;
  };
  const Case cases[] = {
      {"the temporary's write fails", IoOp::pwrite, 1, ui::PlatformError::IoFailed, 1, true},
      {"the disk is full", IoOp::pwrite, 1, ui::PlatformError::NoSpaceLeft, 1, true},
      {"the temporary's flush fails", IoOp::fsync, 1, ui::PlatformError::IoFailed, 1, true},
      {"the target's re-open after the rename fails", IoOp::openAt, 4, ui::PlatformError::IoFailed, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
    tmp_.write("mcp/registry.json", std::string(kVersionOne));
    faulting_.arm(c.op, c.nth, c.error);
    auto s = start();
    faulting_.disarm();
    ASSERT_TRUE(s->present);
    EXPECT_EQ(s->registry.recovery, c.recovery);
    ASSERT_TRUE(s->registry.loaded) << "the converted document is used either way";
    EXPECT_EQ(s->registry.document.generation, 6u);
    const std::string now = TempDir::read(mcpFile("registry.json"));
    EXPECT_EQ(now.find("literal-on-disk") != std::string::npos, c.oldFileKept) << now;
  }
}

// The commit that ends an operation a previous process left running fails with the old registry
// kept: the old document stays in use and the registry is held back, the operation still in it.
TEST_F(McpRegistryStore, AFailedEndOfAnInterruptedOperationHoldsTheRegistryBack) {
  seedInterruptedOperation();
  faulting_.arm(IoOp::renameAt, 2);  // the record's rename passes, the registry's fails
  auto s = start();
  faulting_.disarm();
  ASSERT_TRUE(s->present);
  EXPECT_EQ(s->registry.recovery, 1);
  ASSERT_TRUE(s->registry.loaded);
  EXPECT_EQ(s->registry.document.generation, 3u) << "the old document stays";
  EXPECT_TRUE(s->registry.document.oauth_operation);
}

}  // namespace
}  // namespace app::mcp
