// Shared set-up of the dispatcher's tests: a runtime over the real null platform with a bridge
// router attached, an application handler that keeps every runtime event, a log sink that keeps
// every record, and the intake the platform would call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/event_intake.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui {

struct KeptRecord {
  std::string name, message;
  std::vector<std::pair<std::string, std::string>> fields;  // every value as text

  std::string field(std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    return "<absent>";
  }
};

inline PlatformError keepRecord(void* context, const LogRecord* r) noexcept {
  auto* records = static_cast<std::vector<KeptRecord>*>(context);
  KeptRecord kept{std::string(r->name.view()), std::string(r->message.view()), {}};
  for (std::size_t i = 0; i < r->fieldCount; ++i) {
    const LogField& f = r->fields[i];
    std::string value;
    switch (f.type) {
      case LogFieldType::text: value = std::string(f.text.view()); break;
      case LogFieldType::boolean: value = f.boolean ? "true" : "false"; break;
      case LogFieldType::i64: value = std::to_string(f.i64); break;
      case LogFieldType::u64: value = std::to_string(f.u64); break;
      default: {
        char b[64];
        std::snprintf(b, sizeof b, "%g", f.f64);
        value = b;
      }
    }
    kept.fields.emplace_back(std::string(f.key.view()), value);
  }
  records->push_back(std::move(kept));
  return PlatformError::Success;
}

// The application: keeps every runtime event (with copies of its command id); an optional hook
// runs inside the handler (to raise events back into the intake, as a host may).
struct TestApplication {
  std::vector<RuntimeEvent> events;
  std::vector<std::string> commands;
  std::vector<std::uint8_t> kinds;
  PlatformError answer = PlatformError::Success;
  std::function<PlatformError(RuntimeState&, const RuntimeEvent&)> onEvent;

  static PlatformError handle(void* c, RuntimeState* state, const RuntimeEvent* e) noexcept {
    auto* self = static_cast<TestApplication*>(c);
    self->events.push_back(*e);
    self->kinds.push_back(static_cast<std::uint8_t>(e->eventKind()));
    if (e->eventKind() == RuntimeEventKind::command) self->commands.emplace_back(e->payload.command.commandId.view());
    if (self->onEvent) {
      if (PlatformError r = self->onEvent(*state, *e); failed(r)) return r;
    }
    return self->answer;
  }
  std::size_t count(RuntimeEventKind kind) const {
    std::size_t n = 0;
    for (std::uint8_t k : kinds) n += k == static_cast<std::uint8_t>(kind) ? 1 : 0;
    return n;
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformState_ = null_platform::createNullPlatform();
    ASSERT_NE(platformState_, nullptr);
    platformState_->config.applicationName = Text("Orvane");
    platformState_->config.initialSurface = SurfaceRecord{1, 0, 640, 360, 1.0f, {}, {}};
    descriptor_.context = &app_;
    descriptor_.applicationName = Text("Orvane");
    descriptor_.eventHandler = TestApplication::handle;
  }
  void TearDown() override {
    if (runtime_ != nullptr) {
      drainStagedEvents(intake_.queue);
      runtime_->bridge = nullptr;
      router_.reset();
      shutdownRuntime(*runtime_);
      freeRuntimeState(runtime_);
    }
    null_platform::teardownNullPlatform(platformState_);
  }
  // Builds the runtime, its router and the intake; call after changing the options.
  void start() {
    options_.maxImagePixelBytes = kMinImagePixelBytes;
    options_.platform = null_platform::nullPlatformInterface(*platformState_);
    if (customizePlatform_) customizePlatform_(options_.platform);
    options_.logEnabled = true;
    options_.logSink = LogSink{&records_, keepRecord};
    runtime_ = allocateRuntimeState();
    ASSERT_NE(runtime_, nullptr);
    initRuntimeState(*runtime_, options_);
    bridge::BridgeSettings settings{};
    settings.admission.builtinAdmission = 1;
    router_ = bridge::createBridgeRouter(*runtime_, descriptor_, settings);
    ASSERT_NE(router_, nullptr);
    attachBridgeRouter(*runtime_, *router_);
    initEventIntake(intake_, *runtime_, descriptor_);
  }
  PlatformError dispatch(const PlatformEvent& event) { return dispatchPlatformEvent(*runtime_, descriptor_, event); }
  // Through the intake, as the platform's run delivers it.
  PlatformError deliver(const PlatformEvent& event) { return onPlatformEvent(&intake_, &event); }
  // The platform's own main window and the shell's record of it, as app_start leaves them.
  void startApplication() { ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_start)), PlatformError::Success); }
  bridge::WindowShell& shell() { return *router_->shell; }
  std::vector<const KeptRecord*> recordsNamed(std::string_view name) const {
    std::vector<const KeptRecord*> out;
    for (const KeptRecord& r : records_)
      if (r.name == name) out.push_back(&r);
    return out;
  }
  std::string viewEventDetail() const { return std::string(platformState_->viewEventDetail.view()); }
  std::string viewEventName() const { return std::string(platformState_->viewEventName.view()); }
  void clearFramePending() { runtime_->pendingFrame = PendingFrame{0, 0}; }

  null_platform::NullPlatformState* platformState_ = nullptr;
  RuntimeOptions options_{};
  RuntimeState* runtime_ = nullptr;
  HostDescriptor descriptor_{};
  TestApplication app_;
  std::unique_ptr<bridge::BridgeRouter> router_;
  EventIntake intake_{};
  std::vector<KeptRecord> records_;
  std::function<void(PlatformInterface&)> customizePlatform_;
};

}  // namespace ui
