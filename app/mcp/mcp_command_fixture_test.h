// The MCP methods as the page reaches them: a real bridge router on the null platform, the MCP
// management record over registry files in a fresh state root, a credential store kept in files,
// and the authorization runtime with host callbacks over the null platform (its scripted
// message-dialog answer and its record of the last dialog).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_commands.h"
#include "app/mcp/registry_store_test.h"
#include "app/tasks/runtime/completion_wake.h"
#include "engine/core/duvadavaz_abi.h"
#include "platform/json/parse.h"
#include "tests/support/source_tree.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::mcp::testing {

// This process's I/O interface with a monotonic clock the test sets (or breaks).
struct SetClock {
  std::uint64_t ns = 0;
  bool works = true;
  // A copy of the POSIX operation table, so replacing one entry in the constructor changes this
  // clock's table alone and every other operation stays real.
  IoOperations ops = *posixStoreIo().operations;
  SetClock() { ops.monotonicNs = read; }
  static PlatformError read(void* context, std::uint64_t* out) {
    const auto& self = *static_cast<const SetClock*>(context);
    // With `works` false the read fails and `*out` is left untouched, which lets a test exercise
    // the caller's clock-failure path.
    if (!self.works) return PlatformError::IoFailed;
    *out = self.ns;
    return PlatformError::Success;
  }
  // The interface points at this object and its own table, so the SetClock must outlive every
  // holder of the interface and must not be moved meanwhile. Changes to `ns` or `works` show at
  // the next read.
  IoInterface io() { return {this, &ops}; }
};

// Counts the wakes the jobs' threads post.
struct Wakes {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t count = 0;
  // `self` must be a live Wakes, as it is dereferenced without a null check. The count is raised
  // under the lock so that a waiter cannot miss it between testing its predicate and going to
  // sleep.
  static void wake(void* self) noexcept {
    auto* w = static_cast<Wakes*>(self);
    {
      std::lock_guard guard(w->lock);
      ++w->count;
    }
    w->changed.notify_all();
  }
  // Waits for the wake after `seen`; false after the limit.
  bool waitPast(std::uint64_t seen, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock);
    // The predicate compares counts rather than relying on the notification, so a wake posted
    // before this call still ends the wait at once: with `seen` 3 and the count already 4, it
    // returns true without sleeping.
    return changed.wait_for(guard, limit, [&] { return count > seen; });
  }
  std::uint64_t seen() {
    std::lock_guard guard(lock);
    return count;
  }
};

// Steps the runtime's flow until `done` holds, waiting for a wake between steps (each wait
// bounded); done()'s answer at the end.
template <class F>
bool stepFlowUntil(McpAuthorizationRuntime& runtime, Wakes& wakes, F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    // Must be read before the flow is stepped. A job that posts its wake during or just after the
    // step then already counts as past `seen`; reading it afterwards could swallow that wake and
    // wait out the whole limit.
    const std::uint64_t seen = wakes.seen();
    // A true result means the flow is stepped again without waiting; only a false one leads to the
    // wait below.
    if (runMcpAuthorizationFlow(runtime)) continue;
    // The step may have satisfied `done` even though it returned false, so this is asked again
    // before blocking for a wake that may not come.
    if (done()) return true;
    if (!wakes.waitPast(seen, std::chrono::seconds(30))) return done();
  }
  return done();
}

// The host over the null platform: the prompt is the application's paged text shown through
// the platform's message dialog.
struct NullPlatformHost {
  const ui::PlatformInterface* platform = nullptr;
  Wakes* wakes = nullptr;

  // Matches what SystemAdmission calls: `context` is the platform interface that `prompt` put
  // there, not the NullPlatformHost. A platform without the dialog slot and a dialog call that
  // fails both give false.
  static bool admit(void* context, const PagedTextRequest& r, std::uint32_t* answer) noexcept {
    const ui::PlatformInterface& p = *static_cast<const ui::PlatformInterface*>(context);
    if (p.slots.showMessageDialog == nullptr) return false;
    const ui::MessageDialog dialog{r.title, r.text, r.detail, r.primaryLabel, r.secondaryLabel, r.extra,
                                   ui::MessageDialogStyle::info};
    return p.slots.showMessageDialog(p.slots.servicesContext, &dialog, answer) == ui::PlatformError::Success;
  }
  static std::uint8_t prompt(void* self, std::string_view title, std::string_view message,
                             std::string_view label) noexcept {
    auto* h = static_cast<NullPlatformHost*>(self);
    if (h->platform == nullptr) return 2;
    // The const_cast only fits the interface into the admission's context pointer; `admit` reads
    // it back as const. The admission lives on this stack frame, for the length of the
    // showPagedText call.
    const SystemAdmission admission{const_cast<ui::PlatformInterface*>(h->platform), admit};
    return static_cast<std::uint8_t>(showPagedText(&admission, 0, title, message, label));
  }
  static bool openUrl(void*, std::string_view) noexcept { return true; }
  // Real wall-clock time in milliseconds since the system clock's epoch, always marked as a good
  // reading. A test cannot steer it as it can SetClock.
  static McpClockReading clock(void*) noexcept {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()), true};
  }
  // `wakes` has to be set before any callback can run, since Wakes::wake does not accept null;
  // composeRuntime sets it before it hands out the callbacks.
  static void wake(void* self) noexcept { Wakes::wake(static_cast<NullPlatformHost*>(self)->wakes); }
  McpHostCallbacks callbacks() { return {this, prompt, openUrl, clock, wake}; }
};

// A DuvadAvaz runtime of its own with its MCP Runtime state.
class EngineHost {
 public:
  EngineHost() {
    abi_ = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    AbiBuffer error{};
    EXPECT_EQ(abi_->runtime->createRuntime(&config, nullptr, &runtime_, &error), 0u);
    // The ABI allocates the error text, so it goes back through the ABI's own free function, and
    // only when there is any.
    if (error.length != 0) abi_->freeAbiBuffer(&error);
    auto state = openMcpRuntimeState(abi_, runtime_, 41, systemStateAllocator());
    EXPECT_TRUE(state.has_value());
    state_ = *state;
  }
  ~EngineHost() { close(); }
  // The order matters: the MCP state is drained while the engine runtime still exists, then the
  // runtime is destroyed, then the state is detached from it and freed last. Clearing `state_`
  // makes a second call do nothing, so an explicit close followed by the destructor is fine.
  void close() {
    if (state_ == nullptr) return;
    drainMcpRuntime(*state_);
    AbiBuffer error{};
    (void)abi_->runtime->destroyRuntime(runtime_, &error);
    if (error.length != 0) abi_->freeAbiBuffer(&error);
    detachMcpRuntimeEngine(*state_);
    destroyMcpRuntimeState(state_);
    state_ = nullptr;
  }
  McpRuntimeState* state() { return state_; }

  // The opener of the connection tests: each test gets an engine runtime of its own.
  static std::expected<McpTestRuntimeHost, Error> open(void* context) noexcept {
    auto* host = new EngineHost();
    ++*static_cast<int*>(context);
    return McpTestRuntimeHost{host->state(), host};
  }
  static bool closeTest(void* context, McpTestRuntimeHost h) noexcept {
    delete static_cast<EngineHost*>(h.handle);
    --*static_cast<int*>(context);
    return true;
  }

 private:
  const DuvadAvazAbi* abi_ = nullptr;
  Runtime* runtime_ = nullptr;
  McpRuntimeState* state_ = nullptr;
};

inline std::string memoryServerScript() {
  const std::filesystem::path script =
      testing_support::sourcePath("tests/node_modules/@modelcontextprotocol/server-memory/dist/index.js");
  // EXPECT records a failure but does not stop, so the path is returned even when the script is
  // absent.
  EXPECT_TRUE(std::filesystem::exists(script)) << "missing MCP server " << script << " (run scripts/install-deps)";
  return script.string();
}

class McpCommandTest : public ui::bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    keyring_.dir = keyringDir_.path();
    credentialPlatform_.slots.servicesContext = &keyring_;
    credentialPlatform_.slots.setCredential = &FileKeyring::set;
    credentialPlatform_.slots.getCredential = &FileKeyring::get;
    credentialPlatform_.slots.deleteCredential = &FileKeyring::remove;
    // The store is built from the address of `credentialPlatform_`, after its slots are filled
    // with the file-backed functions.
    store_ = mcpCredentialStoreOnThisThread(&credentialPlatform_);
    root_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
    gate_.connected = true;
    gate_.connectionId = 7;
    gate_.windowId = 1;
    context_.admission = mcpBridgeGateAdmission(gate_);
    origins_ = {"orbel://app"};
    // Each method gets its own policy entry, all sharing the one origin through a pointer into
    // `origins_`. Growing or reassigning that vector later could leave every policy dangling.
    for (std::size_t i = 0; i < kMcpMethodCount; ++i) policies_[i] = {kMcpMethodNames[i], {}, {origins_.data(), 1}};
    // The handlers are made from `context_` before its `mcp` and `commands` are filled;
    // openManagement and composeRuntime set those later on the same object, so `context_` has to
    // stay in place.
    handlers_ = mcpBridgeHandlerEntries(context_);
    ui::bridge::BridgeConfig& c = settings_.config;
    c.present = true;
    c.policy.policyEnabled = true;
    c.policy.commandPolicies = {policies_.data(), policies_.size()};
    c.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    start();
    // Taken only after start(), and it points inside `runtime_`, so it is good only while that
    // runtime lives.
    platform_ = &runtime_->options.platform;
  }
  void TearDown() override {
    // The authorization runtime goes first because its callbacks were filled from the management
    // record, and the record goes before the directory descriptor it was opened over.
    runtimeRecord_.reset();
    management_.reset();
    ::close(root_);
    BridgeTest::TearDown();
  }

  // Opens the MCP record over the state root (as the start-up composition does).
  void openManagement() {
    management_ = std::make_unique<McpManagementState>();
    openMcpManagementAtStartup(*management_, posixStoreIo(), root_, store_);
    // The record keeps a pointer to the fixture's `revision_`, so a test changes the workbench
    // revision by assigning that field.
    management_->workbenchRevision = &revision_;
    context_.mcp = management_.get();
  }
  // The authorization runtime with the null platform's dialogs and browser.
  McpAuthorizationRuntime& composeRuntime(bool withEngine) {
    runtimeRecord_ = std::make_unique<McpAuthorizationRuntime>();
    McpAuthorizationRuntime& r = *runtimeRecord_;
    host_.platform = platform_;
    host_.wakes = &wakes_;
    fillMcpAuthorizationCallbacks(r, *management_);
    r.host = host_.callbacks();
    r.capabilities = {true, true, true};
    r.config.io = posixStoreIo();
    if (const char* path = std::getenv("PATH")) r.config.inherited.path = path;
    if (withEngine) {
      engine_ = std::make_unique<EngineHost>();
      r.config.runtime = engine_->state();
      r.config.testRuntime = {&openTestHosts_, EngineHost::open, EngineHost::closeTest};
      McpAuthority& a = management_->authority;
      a.catalog = mcpCatalogOperationsFor(engine_->state());
      a.initialized = true;
      a.managementAvailable = true;
    }
    context_.commands = mcpAuthorizationCommandsFor(r);
    return r;
  }

  // The result object of a call, or "error:<name>".
  std::string call(std::string_view method, std::string_view payload) {
    // The id is raised for each call, and the success branch below rebuilds the expected prefix
    // from the same number, so a reply carrying another id is reported as "unexpected:".
    const std::string reply = route(request(std::to_string(++id_), method, payload));
    auto parsed = platform::json::parse(reply);
    if (!parsed) return "unparsed:" + reply;
    if (const platform::json::Value* ok = parsed->find("ok"); ok != nullptr && ok->asBool() == true) {
      const std::string prefix = R"({"id":")" + std::to_string(id_) + R"(","ok":true,"result":)";
      if (reply.rfind(prefix, 0) != 0) return "unexpected:" + reply;
      // Cuts the result out as raw text, dropping the envelope's closing brace. For id 1 and the
      // reply {"id":"1","ok":true,"result":{}}, the prefix is 29 characters of 32, so the 2
      // characters "{}" are returned.
      return reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
    }
    const platform::json::Value* error = parsed->find("error");
    const platform::json::Value* message = error != nullptr ? error->find("message") : nullptr;
    // Falls back to the whole reply when there is no string message, so a failed assertion still
    // shows what came back.
    return "error:" + std::string(message != nullptr && message->asString() ? *message->asString() : reply);
  }

  // Steps the runtime until no job is left (each wait bounded).
  void settle() {
    McpAuthorizationRuntime& r = *runtimeRecord_;
    for (int i = 0; i < 100 && (r.rebindJob || r.connectionTest); ++i) {
      // Read before the step for the same reason as in stepFlowUntil: a wake posted during the
      // step must still count.
      const std::uint64_t seen = wakes_.seen();
      if (runMcpAuthorizationFlow(r)) continue;
      ASSERT_TRUE(wakes_.waitPast(seen)) << "waiting for the runtime's job";
    }
    (void)runMcpAuthorizationFlow(r);
  }

  // Null when the registry is not loaded or the index is out of range. The pointer leads into the
  // live document, so fetch it again after a call that may change the registry.
  const McpServerRecord* server(std::size_t i) const {
    const McpRegistryState& r = management_->registry;
    return r.loaded && i < r.document.servers.size() ? &r.document.servers[i] : nullptr;
  }
  // Reads the file on disk rather than the record in memory; a missing file gives an empty string.
  std::string registryText() const {
    std::ifstream in(tmp_.path() + "/mcp/registry.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes straight into the file keyring, bypassing the bridge and the management record.
  void put(std::string_view l, std::string_view secret) {
    const ui::CredentialRecord r{kMcpCredentialService, l, secret};
    ASSERT_EQ(FileKeyring::set(&keyring_, &r), ui::PlatformError::Success);
  }
  // Tests only that the credential's file exists, not what it holds.
  bool stored(std::string_view l) const { return ::access(keyring_.path(l).c_str(), F_OK) == 0; }
  // Writes the registry file directly, so a management record that is already open is not told of
  // it. The mkdir result is ignored because the directory may exist already.
  void seed(const McpSettingsDocument& d) {
    ::mkdir((tmp_.path() + "/mcp").c_str(), 0700);
    tmp_.write("mcp/registry.json", textOf(d));
  }

  // `extra` is spliced in as raw JSON members between two commas, so it must hold at least one
  // member and no comma at either end. `generation` is sent as a JSON string: 3 becomes
  // "expectedDesiredGeneration":"3".
  std::string stdioCreation(std::string_view generation, std::string_view extra = R"("timeoutMs":30000)") {
    return std::string(R"({"displayName":"Memory","command":"node","arguments":[")") + memoryServerScript() +
           R"("],"cwd":null,"environmentNames":[],"negotiation":"automatic",)" + std::string(extra) +
           R"(,"expectedDesiredGeneration":")" + std::string(generation) + "\"}";
  }

  TempDir tmp_;
  // Kept apart from the state root, so credential files never appear among the registry files.
  TempDir keyringDir_;
  FileKeyring keyring_;
  ui::PlatformInterface credentialPlatform_{};
  McpCredentialStore store_;
  int root_ = -1;
  const ui::PlatformInterface* platform_ = nullptr;
  std::uint64_t revision_ = 10;
  McpBridgeGate gate_;
  McpCommandContext context_;
  std::vector<std::string_view> origins_;
  std::array<ui::bridge::CommandPolicy, kMcpMethodCount> policies_;
  std::array<ui::bridge::BridgeHandlerEntry, kMcpMethodCount> handlers_;
  std::unique_ptr<McpManagementState> management_;
  // Members are destroyed in reverse order, so the wakes and the host declared here outlive the
  // engine and the authorization runtime that call back into them.
  Wakes wakes_;
  NullPlatformHost host_;
  int openTestHosts_ = 0;
  std::unique_ptr<EngineHost> engine_;
  std::unique_ptr<McpAuthorizationRuntime> runtimeRecord_;
  std::uint64_t id_ = 0;
};

}  // namespace app::mcp::testing
