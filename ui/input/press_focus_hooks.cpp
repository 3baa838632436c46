/*
 * Packs each press-focus question into a zeroed six-byte request, calls the view program through
 * one shared helper and returns its single answer byte. The helper takes the largest answer
 * allowed, which is 15 for the target question and 1 for the commit.
 */
#include "ui/input/press_focus_hooks.h"

#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

ExtensionHook hookOf(const void* program) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
}

constexpr std::string_view kResultText = "invalid compiled pointer intent result";
constexpr std::string_view kActionText = "invalid compiled pointer intent action";

std::uint8_t ask(const void* program, const std::uint8_t (&request)[press_focus::kRequest], std::uint8_t most) noexcept {
  std::uint8_t answer[press_focus::kResult];
  // The answer buffer starts uninitialized and is read only after the call has checked it. An
  // empty text from the check accepts the byte: with a limit of 15, 15 passes and 16 yields
  // kActionText.
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kResultText),
                   [most](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= most ? std::string_view() : kActionText;
                   });
  return answer[0];
}

}  // namespace

std::uint8_t askPressFocusTarget(const void* program, std::uint8_t targetState, std::uint16_t wireKind) noexcept {
  namespace pf = press_focus;
  std::uint8_t request[pf::kRequest]{};
  request[pf::kFamilyAt] = pf::kFamily;
  request[pf::kOperationAt] = pf::kTarget;
  request[pf::kOneAt] = 1;
  request[pf::kStateAt] = targetState;
  put16(request + pf::kKindAt, wireKind);
  return ask(program, request, 15);
}

bool askPressFocusCommit(const void* program, std::uint8_t changes) noexcept {
  namespace pf = press_focus;
  // Zeroing fills the bytes no field covers, so changes 3 goes out as 29, 5, 3, 0, 0, 0.
  std::uint8_t request[pf::kRequest]{};
  request[pf::kFamilyAt] = pf::kFamily;
  request[pf::kOperationAt] = pf::kCommit;
  request[pf::kChangesAt] = changes;
  return ask(program, request, 1) == 1;
}

}  // namespace ui::input
