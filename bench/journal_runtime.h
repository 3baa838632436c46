// A runtime over the null platform for the UI benchmarks that dispatch and journal (benchmark
// code only): the journal's layer services installed, a handler that does nothing, the log off.
// And a journal sink that only counts the bytes it is handed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/null_platform/null_platform.h"
#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/session_recorder.h"

namespace bench_support {

struct JournalRuntime {
  ui::null_platform::NullPlatformState* platform = ui::null_platform::createNullPlatform();
  ui::RuntimeState* state = ui::allocateRuntimeState();
  ui::HostDescriptor descriptor{};
  JournalRuntime() {
    platform->config.applicationName = ui::Text("Orvane");
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform);
    ui::initRuntimeState(*state, options);
    ui::fillJournalLayerServices(state->layerServices);
    descriptor.eventHandler = [](void*, ui::RuntimeState*, const ui::RuntimeEvent*) {
      return ui::PlatformError::Success;
    };
  }
  ~JournalRuntime() {
    ui::shutdownRuntime(*state);
    ui::freeRuntimeState(state);
    ui::null_platform::teardownNullPlatform(platform);
  }
  JournalRuntime(const JournalRuntime&) = delete;
  JournalRuntime& operator=(const JournalRuntime&) = delete;
};

// A recorder's write seam that adds the length of every write to the std::uint64_t at context.
inline ui::PlatformError countJournalBytes(void* context, const std::uint8_t*, std::size_t length) {
  *static_cast<std::uint64_t*>(context) += length;
  return ui::PlatformError::Success;
}

}  // namespace bench_support
