#include "ui/bridge/shell_admission.h"

#include <algorithm>
#include <cstring>

#include "ui/bridge/window_shell.h"
#include "ui/runtime/compiled_hook.h"

namespace ui::bridge {

PlatformError shellAdmissionOutcome(std::uint32_t index) noexcept {
  if (index == 0) return PlatformError::Success;
  if (index == 1) return PlatformError::InvalidName;
  // Outcomes 2 to 20 are the shell's errors 282 to 300, in order.
  return static_cast<PlatformError>(280 + std::min<std::uint32_t>(index, 20));
}

PlatformError admitShellRequest(ExtensionHook hook, std::uint32_t kind, std::string_view label) noexcept {
  if (hook == nullptr) return admitShellRequest(kind, label);
  std::uint8_t request[kShellLabelRequestBytes] = {};
  const std::uint16_t operation = kShellAdmissionOperation;
  std::memcpy(request, &operation, 2);  // the host is little-endian (x86-64, AArch64)
  request[2] = kShellLabelFamily;
  std::memcpy(request + 4, &kind, 4);
  const std::uint64_t length = label.size();
  std::memcpy(request + 16, &length, 8);
  if (!label.empty()) std::memcpy(request + 40, label.data(), std::min<std::size_t>(label.size(), 4));
  std::uint8_t answer[16];
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer("invalid compiled shell admission header"),
                   [](CompiledAnswerView a) -> std::string_view {
                     if (a.u32(0) != 1 || a.u32(4) != kShellLabelFamily) return "invalid compiled shell admission header";
                     return a.u32(8) <= 20 && a.u32(12) == 0 ? "" : "invalid compiled shell admission result";
                   });
  std::uint32_t index;
  std::memcpy(&index, answer + 8, 4);
  return shellAdmissionOutcome(index);
}

}  // namespace ui::bridge
