// The registry store over real files in a fresh folder, with a platform credential store kept in
// files of another folder, for the tests of commits.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_samples_test.h"
#include "tests/support/temp_dir.h"
#include "ui/null_platform/null_platform.h"

namespace app::mcp::testing {

using testing_support::TempDir;

// A platform credential store kept in files of a folder outside the state root, one file per
// entry, so that what a child process stored survives it, as the system's keyring does.
struct FileKeyring {
  std::string dir;
  std::string path(ui::Text account) const {
    std::string name(account.view());
    for (char& c : name) c = c == '/' ? '%' : c;
    return dir + "/" + name;
  }
  static ui::PlatformError set(void* ctx, const ui::CredentialRecord* r) {
    const std::string p = static_cast<FileKeyring*>(ctx)->path(r->account);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return ui::PlatformError::IoFailed;
    std::fwrite(r->secret.data, 1, r->secret.size, f);
    std::fclose(f);
    return ui::PlatformError::Success;
  }
  static ui::PlatformError get(void* ctx, const ui::CredentialKey* k, char* buffer, std::size_t capacity,
                               ui::Text* out) {
    const std::string p = static_cast<FileKeyring*>(ctx)->path(k->account);
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) return ui::PlatformError::CredentialNotFound;
    const std::size_t n = std::fread(buffer, 1, capacity, f);
    std::fclose(f);
    *out = ui::Text(buffer, n);
    return ui::PlatformError::Success;
  }
  static ui::PlatformError remove(void* ctx, const ui::CredentialKey* k) {
    const std::string p = static_cast<FileKeyring*>(ctx)->path(k->account);
    return ::unlink(p.c_str()) == 0 ? ui::PlatformError::Success : ui::PlatformError::CredentialNotFound;
  }
};

inline std::string locator(char c) { return "v1/" + std::string(32, c); }

class McpRegistryStore : public ::testing::Test {
 public:
  void SetUp() override {
    keyring_.dir = keyringDir_.path();
    platform_.slots.servicesContext = &keyring_;
    platform_.slots.setCredential = &FileKeyring::set;
    platform_.slots.getCredential = &FileKeyring::get;
    platform_.slots.deleteCredential = &FileKeyring::remove;
    store_ = mcpCredentialStoreOnThisThread(&platform_);
    root_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  void TearDown() override { ::close(root_); }

  std::unique_ptr<McpManagementState> start() {
    auto state = std::make_unique<McpManagementState>();
    openMcpManagementAtStartup(*state, faulting_.io(), root_, store_);
    return state;
  }

  std::string mcpFile(std::string_view name) const { return tmp_.path() + "/mcp/" + std::string(name); }
  bool exists(std::string_view name) const { return ::access(mcpFile(name).c_str(), F_OK) == 0; }
  std::vector<std::string> mcpNames() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir((tmp_.path() + "/mcp").c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool stored(std::string_view l) const { return ::access(keyring_.path(l).c_str(), F_OK) == 0; }
  void put(std::string_view l, std::string_view secret) {
    const ui::CredentialRecord r{kMcpCredentialService, l, secret};
    ASSERT_EQ(FileKeyring::set(&keyring_, &r), ui::PlatformError::Success);
  }
  // Writes "registry.json" as a previous process left it.
  void seed(const McpSettingsDocument& d) {
    ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
    tmp_.write("mcp/registry.json", textOf(d));
  }

  // registry.json with a refresh left running on an OAuth server, and its secrets stored.
  void seedInterruptedOperation() {
    McpSettingsDocument d = documentOf(3, {samples_.oauth("tracker", "tracker"), samples_.stdio("files", "files")});
    d.oauth_operation = samples_.refreshOf(d.servers[0]);
    seed(d);
    put("tracker/client", "c");
    put("tracker/access", "a");
    put("tracker/refresh", "r");
  }

  // The usual first registry: one stdio server and an HTTP server whose header value is stored.
  McpSettingsDocument baseDocument() {
    return documentOf(1, {samples_.stdio("files", "files"), samples_.http("docs", "docs", "v1/old-docs-key")});
  }
  // Generation 2: the docs header moves to a new locator `l`, retiring the old one.
  McpSettingsDocument nextDocument(std::string_view l) {
    McpSettingsDocument d = baseDocument();
    d.generation = 2;
    d.servers[1].transport.headers[0].credential_ref = samples_.keep(std::string(l));
    return d;
  }
  // nextDocument(l) with a second new header on the docs server, stored under `second`.
  McpSettingsDocument nextDocumentWithTwoNewEntries(std::string_view l, std::string_view second) {
    McpSettingsDocument d = nextDocument(l);
    d.servers[1].transport.headers.push_back({"X-Second", OptText(samples_.keep(std::string(second)))});
    samples_.approve(d.servers[1]);
    return d;
  }
  McpRegistryCommit commitOf(McpManagementState& s, const McpSettingsDocument& candidate,
                             std::vector<std::pair<std::string, std::string>> secrets) {
    std::vector<std::string_view> locators;
    for (const auto& [l, _] : secrets) locators.push_back(l);
    McpRegistryCommit c;
    c.plan = planMcpRegistryCommit(s.registry.allocator, s.registry.loaded ? &s.registry.document : nullptr, candidate,
                                   s.registry.loaded ? s.registry.document.generation : 0, locators,
                                   s.registry.limits, McpCommitMode::Edit);
    EXPECT_FALSE(c.plan.error) << errorName(*c.plan.error);
    c.kind = 2;
    for (auto& [l, secret] : secrets) captureMcpCommitSecret(c, s.registry.allocator, l, secret);
    return c;
  }

  TempDir tmp_;
  TempDir keyringDir_;
  FileKeyring keyring_;
  ui::PlatformInterface platform_{};
  McpCredentialStore store_{};
  FaultingIo faulting_{posixStoreIo()};
  int root_ = -1;
  Samples samples_;
};

}  // namespace app::mcp::testing
