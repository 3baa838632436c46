// Tests only: appMain on the test's own thread over the null platform, with the test feeding the
// started runtime its platform events one by one through the real dispatcher (app_start first,
// app_shutdown last), so every step runs on the UI thread and the platform's records can be read
// between events without a race.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/account/account_credentials.h"
#include "app/shell/app_composition.h"
#include "app/shell/shell_test_support.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/platform_event.h"

namespace app::shell::testing {

// "models.json" with one ready custom provider at `endpoint`, whose one tested model is the
// default selection.
inline std::string oneCustomProviderModels(std::string_view providerId, std::string_view model,
                                           const std::string& endpoint) {
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(providerId) +
         R"(","model_id":")" + std::string(model) +
         R"("},"selection_revision":41,"pending_credential_deletions":[],"custom_providers":[{"id":")" +
         std::string(providerId) + R"(","display_name":"Local","normalized_base_url":")" + endpoint +
         R"(","protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":3,"source_generation":12,"catalog_generation":2,"models":[{"id":")" +
         std::string(model) +
         R"(","display_name":"","metadata":{},"metadata_provenance":0,"test_status":"connected",)"
         R"("ready_source_generation":12}]}]})";
}

// A custom provider's key in the platform's credential store, before the start.
inline void storeCustomProviderKey(ui::null_platform::NullPlatformState& p, std::string_view providerId,
                                   std::string_view key) {
  ui::PlatformInterface platform = ui::null_platform::nullPlatformInterface(p);
  ui::CredentialRecord record{};
  record.service = ui::Text(account::kCustomProviderService);
  record.account = ui::Text(providerId);
  record.secret = ui::Text(key);
  ASSERT_EQ(platform.slots.setCredential(platform.context, &record), ui::PlatformError::Success);
}

class Driven {
 public:
  Driven(ui::RuntimeState& runtimeState, const ui::HostDescriptor& hostDescriptor,
         ui::null_platform::NullPlatformState& nullPlatform, AppShellState& shellState)
      : state(runtimeState), descriptor(hostDescriptor), platform(nullPlatform), shell(shellState) {}

  ui::PlatformError dispatch(const ui::PlatformEvent& event) { return ui::dispatchPlatformEvent(state, descriptor, event); }
  ui::PlatformError start() { return dispatch(ui::makePlatformEvent(ui::PlatformEventKind::app_start)); }
  ui::PlatformError stop() { return dispatch(ui::makePlatformEvent(ui::PlatformEventKind::app_shutdown)); }
  ui::PlatformError wake() { return dispatch(ui::makePlatformEvent(ui::PlatformEventKind::wake)); }
  ui::PlatformError timer(std::uint64_t tag) {
    ui::PlatformEvent e = ui::makePlatformEvent(ui::PlatformEventKind::timer);
    e.payload.timer.id = tag;
    return dispatch(e);
  }
  ui::PlatformError trayAction(std::uint32_t item) {
    ui::PlatformEvent e = ui::makePlatformEvent(ui::PlatformEventKind::tray_action);
    e.payload.trayAction = ui::TrayActionPayload{kTrayId, item};
    return dispatch(e);
  }

  // One bridge request from the page; the reply without its "id" member.
  std::string call(std::string_view command, std::string_view payload, std::uint64_t window = 1,
                   std::string_view origin = "orbel://app") {
    const std::string id = std::to_string(++requests_);
    const std::string message = "{\"id\":\"" + id + "\",\"command\":\"" + std::string(command) + "\",\"payload\":" +
                                std::string(payload) + "}";
    platform.bridgeReply.length = 0;
    platform.bridgeReplyLength = 0;
    ui::PlatformEvent e = ui::makePlatformEvent(ui::PlatformEventKind::bridge_message);
    e.payload.bridgeMessage = ui::BridgeMessagePayload{ui::Text(message), ui::Text(origin), window, ui::Text("main")};
    (void)dispatch(e);
    std::string reply(platform.bridgeReply.view());
    const std::string prefix = "{\"id\":\"" + id + "\",";
    if (reply.starts_with(prefix)) reply = "{" + reply.substr(prefix.size());
    return reply;
  }
  static std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
  static std::string failed(std::string_view name) {
    return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
  }
  std::string lastEvent() const {
    return std::string(platform.viewEventName.view()) + " " + std::string(platform.viewEventDetail.view());
  }
  ComposedApplication& app() { return *shell.app; }
  RendererConnection& connection() { return *shell.connection; }

  ui::RuntimeState& state;
  const ui::HostDescriptor& descriptor;
  ui::null_platform::NullPlatformState& platform;
  AppShellState& shell;

 private:
  std::uint64_t requests_ = 0;
};

// Wakes the driven application until done() holds; false when a wake fails or a minute passes
// without it, so a test that waits on a worker cannot hang.
template <class Done>
bool wakeUntil(Driven& d, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (d.wake() != ui::PlatformError::Success) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs appMain with body as the platform's run; answers appMain's result. The body starts the
// application itself (so it can look before the start) and the run stops it when the body did
// not.
inline std::string runDriven(const TestHome& home, const std::function<void(Driven&)>& body,
                             const std::function<void(ui::null_platform::NullPlatformState&)>& configure = {},
                             const std::function<void(StartupContext&)>& prepare = {}) {
  ui::null_platform::NullPlatformState* platform = ui::null_platform::createNullPlatform();
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.executable();
  context.nullPlatform = platform;
  if (prepare) prepare(context);
  bool stopped = false;
  AppShellState* shellSeen = nullptr;
  context.onComposed = [&](AppShellState& shell) {
    shellSeen = &shell;
    if (configure) configure(*platform);
  };
  context.driveRun = [&](ui::RuntimeState& state, const ui::HostDescriptor& descriptor) {
    Driven driven(state, descriptor, *platform, *shellSeen);
    body(driven);
    stopped = state.applicationStopped;
    if (!stopped) (void)driven.stop();
    return ui::PlatformError::Success;
  };
  std::string result(appMain(context));
  ui::null_platform::teardownNullPlatform(platform);
  return result;
}

}  // namespace app::shell::testing
