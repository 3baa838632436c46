#include "engine/kg/kg_autostart.h"

#include <algorithm>

#include "engine/support/logger.h"

namespace engine::tools {

bool autostartKgService(KgTransport& transport, KgClockFunction now) {
  if (!transport.autostartHook || transport.autostartHook->start == nullptr) return false;
  const std::int64_t at = now();
  if (transport.autostartAttemptMs != 0 && at - transport.autostartAttemptMs < kKgAutostartIntervalMs) return false;
  // 0 means "never", so an attempt at time 0 (or on a clock that cannot be read) counts as 1.
  transport.autostartAttemptMs = std::max<std::int64_t>(at, 1);
  const bool up = transport.autostartHook->start(transport.autostartHook->context);
  support::logCallSite("kg", support::LogLevel::Info, "local Vexlin service autostart: {}", up ? "up" : "not started");
  return up;
}

}  // namespace engine::tools
