/*
 * Adapts the input policies to the C-style function pointers of the layers' stage table. Each
 * stage ignores its first argument, passes the state, descriptor and stage on as references, and
 * hands back the resulting error as a 16-bit number. The pointers are dereferenced unchecked, so
 * the dispatch must supply real objects.
 */
#include "ui/input/policy_stages.h"

#include "ui/input/control_keys.h"
#include "ui/input/focus_moves.h"
#include "ui/input/pointer_policies.h"
#include "ui/input/secondary_menus.h"
#include "ui/input/text_selection.h"
#include "ui/input/wheel.h"

namespace ui::input {
namespace {

std::uint16_t code(PlatformError e) noexcept { return static_cast<std::uint16_t>(e); }

std::uint16_t keyboardFocusStage(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                 InputStageContext* stage) noexcept {
  return code(runKeyboardFocusStage(*state, *descriptor, *stage));
}

// The focused control's keys, then activation by key.
std::uint16_t controlKeysStage(void*, RuntimeState* state, const HostDescriptor* descriptor,
                               InputStageContext* stage) noexcept {
  // The focused control sees the key first. If that step fails, its error is returned and
  // activation by key is not tried.
  if (PlatformError e = applyFocusedKeyboardControl(*state, *descriptor, *stage); failed(e)) return code(e);
  return code(activateByKey(*state, *descriptor, *stage));
}

std::uint16_t controlPointerStage(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                  InputStageContext* stage) noexcept {
  // Three steps in fixed order: control policies, text selection, then activation. The first
  // failure is returned and the later steps do not run.
  if (PlatformError e = runControlPointerPolicies(*state, *descriptor, *stage); failed(e)) return code(e);
  if (PlatformError e = runTextSelectionByPointer(*state, *stage); failed(e)) return code(e);
  return code(activateByPointer(*state, *descriptor, *stage));
}

std::uint16_t wheelStage(void*, RuntimeState* state, const HostDescriptor* descriptor, InputStageContext* stage) noexcept {
  return code(runWheelStage(*state, *descriptor, *stage));
}

std::uint16_t secondaryStage(void*, RuntimeState* state, const HostDescriptor* descriptor,
                             InputStageContext* stage) noexcept {
  return code(runSecondaryButton(*state, *descriptor, *stage));
}

bool takesKeyEntry(void*, RuntimeState* state, const InputStageContext* stage) noexcept {
  // The null test on the event must come before it is dereferenced, and without a found view the
  // view index is not used. In both cases the answer is false.
  return stage->viewFound != 0 && stage->event != nullptr && focusedControlTakesKey(*state, stage->viewIndex, *stage->event);
}

}  // namespace

void installPolicyStages(LayerServices& services) noexcept {
  InputStageTable& t = services.inputStages;
  t.secondaryButton = secondaryStage;
  t.controlPointer = controlPointerStage;
  t.wheel = wheelStage;
  t.keyboardFocus = keyboardFocusStage;
  // The editingShortcuts slot holds the stage that runs both the focused control's keys and
  // activation by key.
  t.editingShortcuts = controlKeysStage;
  services.focusedControlTakesKey = takesKeyEntry;
}

}  // namespace ui::input
