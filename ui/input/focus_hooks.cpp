#include "ui/input/focus_hooks.h"

#include <span>

#include "ui/input/surfaces.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

constexpr std::string_view kResultText = "invalid compiled Tab focus result";
constexpr std::string_view kIndexText = "invalid compiled Tab focus index";
constexpr std::string_view kTargetText = "ineligible compiled Tab focus target";

std::uint16_t wireIndex(std::optional<std::uint64_t> index) noexcept {
  return index && *index < tab_focus::kMaxNodes ? static_cast<std::uint16_t>(*index) : tab_focus::kNone;
}

bool checkedRadio(const WidgetNode& n) noexcept { return isSelected(n) || n.value >= 0.5f; }

}  // namespace

FocusTarget askTabFocusHook(const void* hook, NodeSpan tree, const LayoutContext& context,
                            std::optional<std::uint64_t> focused, bool backward) noexcept {
  namespace tf = tab_focus;
  if (tree.count > tf::kMaxNodes) frameworkPanic("Tab focus request exceeds node capacity");
  std::uint8_t request[tf::kHead + tf::kEntry * tf::kMaxNodes]{};
  request[tf::kOperationAt] = tf::kOperation;
  request[tf::kBackwardAt] = backward ? 1 : 0;
  put16(request + tf::kCountAt, static_cast<std::uint16_t>(tree.count));
  put16(request + tf::kFocusedAt, wireIndex(focused));
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    std::uint8_t* e = request + tf::kHead + tf::kEntry * i;
    std::uint8_t flags = 0;
    if (n.id != 0 && runRoutingObservation(tree, n.id, context).present != 0) flags |= tf::kFlagFocusable;
    if (queryVisibleFocusTarget(tree, i, context).present != 0) flags |= tf::kFlagTabStop;
    if (kindOf(n) == 48) flags |= tf::kFlagRadio;
    if (kindOf(n) == 11) flags |= tf::kFlagRadioGroup;
    if (kindOf(n) == 48 && checkedRadio(n)) flags |= tf::kFlagChecked;
    e[tf::kFlagsAt] = flags;
    put16(e + tf::kDepthAt, static_cast<std::uint16_t>(n.depth > 0xFFFE ? 0xFFFE : n.depth));
    put16(e + tf::kParentAt, wireIndex(parentOf(tree, i)));
    put16(e + tf::kScopeAt, wireIndex(surfaceScopeOf(tree, i)));
  }
  std::uint8_t answer[tf::kResult];
  const std::size_t length = tf::kHead + tf::kEntry * tree.count;
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(hook)), request, length, answer,
                   exactAnswer(kResultText), [&tree](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     return at == tf::kNone || at < tree.count ? "" : kIndexText;
                   });
  std::uint16_t at;
  std::memcpy(&at, answer, 2);
  if (at == tf::kNone) return {};
  // A radio must be a Tab stop; anything else must be able to take focus.
  const WidgetNode& n = tree.nodes[at];
  const FocusTarget target = kindOf(n) == 48 ? queryVisibleFocusTarget(tree, at, context)
                                             : runRoutingObservation(tree, n.id, context);
  requireCompiled(target.present != 0 && (kindOf(n) == 48 || n.id != 0), kTargetText);
  return target;
}

}  // namespace ui::input
