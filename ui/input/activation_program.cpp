/*
 * Packs one activation question into a fixed seven-byte request, passes it to the program through
 * callCompiledHook, and turns the single answer byte into a bool.
 */
#include "ui/input/activation_program.h"

#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {

bool askCommandActivation(const void* program, std::uint8_t operation, std::uint8_t phase, std::uint8_t key,
                          std::uint8_t flags, std::uint16_t kind) noexcept {
  namespace r = activation_request;
  std::uint8_t q[r::kSize] = {};
  q[r::kFamilyAt] = r::kFamily;
  q[r::kOperationAt] = operation;
  q[r::kPhaseAt] = phase;
  q[r::kKeyAt] = key;
  q[r::kFlagsAt] = flags;
  put16(q + r::kKindAt, kind);
  std::uint8_t a[1];
  constexpr std::string_view kText = "invalid compiled command activation result";
  // An empty string from the check accepts the answer; an answer of 2 yields kText and ends the
  // process.
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), q, sizeof q, a, exactAnswer(kText),
                   [kText](CompiledAnswerView v) -> std::string_view { return v.u8(0) <= 1 ? "" : kText; });
  return a[0] == 1;
}

}  // namespace ui::input
