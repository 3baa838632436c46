#include "app/tasks/runtime/setup_checks.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace app {
namespace {

TEST(SetupChecks, CleanAbsolutePaths) {
  for (std::string_view good : {"/", "/a", "/a/b", "/a b/c.d", "/a\\b"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isCleanAbsolutePath(good));
  }
  for (std::string_view bad : {"", "a", "a/b", "/a/", "//a", "/a//b", "/./a", "/a/..", "/a/../b", "./a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isCleanAbsolutePath(bad));
  }
}

TEST(SetupChecks, CheckDirectoryPathWantsTheResolvedSpelling) {
  testing_support::TempDir temp;
  const std::string root = std::filesystem::canonical(temp.path()).string();
  std::filesystem::create_directories(root + "/Dir");
  std::ofstream(root + "/file") << "x";
  std::filesystem::create_directory_symlink(root + "/Dir", root + "/link");
  const IoInterface io = posixStoreIo();
  EXPECT_EQ(checkDirectoryPath(io, systemStateAllocator(), root + "/Dir"), 0);
  for (const std::string& bad : {root + "/Dir/", root + "/Dir/..", std::string("Dir"), root + "/dir", root + "/file",
                                 root + "/link", root + "/missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(checkDirectoryPath(io, systemStateAllocator(), bad), errorNumber(Error::InvalidCatalogQuery));
  }
}

TEST(SetupChecks, ProviderEndpoints) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case kCases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://localhost:8080/v1/messages", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1:9/x", true},
      {"http://[::1]:5000", true},
      {"http://10.0.0.2/v1", false},
      {"http://127.0.0.2", false},
      {"https://user:pw@api.example.com", false},
      {"https://api.example.com/?q=1", false},
      {"https://api.example.com/#f", false},
      {"ftp://api.example.com", false},
      {"https:/api.example.com", false},
      {"https://", false},
      {"1http://x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(resolveProviderEndpoint({"provider", c.url, "model", 10}, false) == 0, c.ok);
  }
  EXPECT_EQ(resolveProviderEndpoint({"provider", "", "model", 10}, true), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "", "model", 10}, false), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "https://a.b", "model", 0}, true), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "https://a.b", "model", 4097}, true), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", std::string("https://a.b/") + std::string(2040, 'p'), "m", 1}, true), 0);
}

TEST(SetupChecks, WorkspaceContainmentIsExact) {
  EXPECT_EQ(checkWorkspaceContainment("/work", "/work", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/work/sub", "/work", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/anything", "/", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/workshop", "/work", false), errorNumber(Error::WorkspaceNotTrusted));
  EXPECT_EQ(checkWorkspaceContainment("/Work/sub", "/work", false), errorNumber(Error::WorkspaceNotTrusted));
  EXPECT_EQ(checkWorkspaceContainment("/work/", "/work", false), errorNumber(Error::InvalidWorkspace));
  EXPECT_EQ(checkWorkspaceContainment("/x", "relative", false), errorNumber(Error::WorkspaceNotTrusted));
  EXPECT_EQ(checkWorkspaceContainment("/x", "relative", true), 0);
}

TEST(SetupChecks, SkillPolicyNamesAreDistinct) {
  const std::string_view names[] = {"a", "b"};
  AbiText entries[2];
  auto policy = buildSkillPolicy(names, entries);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->struct_size, 56u);
  EXPECT_EQ(policy->entry_count, 2u);
  const std::string_view twice[] = {"a", "a"};
  EXPECT_EQ(buildSkillPolicy(twice, entries).error(), Error::InvalidSkillPolicy);
  const std::string_view empty[] = {""};
  EXPECT_EQ(buildSkillPolicy(empty, std::span<AbiText>(entries, 1)).error(), Error::InvalidSkillPolicy);
}

TEST(SetupChecks, WorkspaceOrderReservationsUndo) {
  auto wb = std::make_unique<Workbench>();
  wb->workspaces[3].present = 1;
  wb->workspaces[3].id = 7;
  wb->workspaces[3].recentOrder = 4;
  wb->nextWorkspaceRecentOrder = 9;
  auto r = reserveWorkspaceOrder(*wb, 7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(wb->nextWorkspaceRecentOrder, 10u);
  setWorkspaceRecentOrder(*wb, *r, 9);
  EXPECT_EQ(wb->workspaces[3].recentOrder, 9u);
  undoWorkspaceOrderReservation(*wb, *r);
  EXPECT_EQ(wb->workspaces[3].recentOrder, 4u);
  EXPECT_EQ(wb->nextWorkspaceRecentOrder, 9u);
  EXPECT_EQ(reserveWorkspaceOrder(*wb, 8).error(), Error::UnknownWorkspace);
  for (std::uint64_t counter : {std::uint64_t{0}, UINT64_MAX}) {
    wb->nextWorkspaceRecentOrder = counter;
    EXPECT_EQ(reserveWorkspaceOrder(*wb, 7).error(), Error::WorkspaceOrderExhausted);
    EXPECT_EQ(wb->nextWorkspaceRecentOrder, counter);
  }
}

}  // namespace
}  // namespace app
