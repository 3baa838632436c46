/*
 * Turns questions about a view's surfaces into byte requests for compiled programs and turns the
 * answers back into plain values. Each asking function packs its request into a stack buffer,
 * passes it to callCompiledHook with an exact size rule and a content check, and reads the result
 * after that call has accepted it. The scope and focus-return requests describe the widget tree as
 * one small record per node in tree order, so an index in an answer is an index into the same
 * tree. The scope check shares surfaceClass with the request builder, so a program is judged by
 * the classes it was sent.
 */
#include "ui/input/surface_hooks.h"

#include <string_view>

#include "ui/input/routing.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

// Programs are stored as const void pointers; const_cast comes first because reinterpret_cast may
// not drop const.
ExtensionHook hookOf(const void* program) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
}

// A missing parent becomes 0xFFFF. The cast keeps the low 16 bits, so an index must stay below
// 0xFFFF to remain distinct from that marker.
std::uint16_t index16(std::optional<std::uint64_t> at) noexcept {
  return at ? static_cast<std::uint16_t>(*at) : kNoSurfaceIndex;
}

// The result must fit in the low two bits, because computeSurfaceScopes ORs it with the hidden bit
// (4) and the own-layer bit (8). Kind 23 yields 1, kind 24 yields 2 and kind 40 yields 3; 0 means
// the node is no surface.
std::uint8_t surfaceClass(std::uint8_t kind) noexcept {
  namespace ss = surface_scope;
  if ((kind >= 19 && kind <= 21) || kind == 23) return ss::kClassDialog;
  if (kind == 24 || kind == 25) return ss::kClassMenu;
  if (kind == 40) return ss::kClassTooltip;
  return 0;
}

// Whether an index of a scope answer names a surface the operation may choose.
bool eligible(std::uint16_t operation, const WidgetNode& n) noexcept {
  // A hidden node is refused for every operation, so a surface that was just closed cannot be
  // named again. Tooltips pass just for operations other than kMenus and kSurfaces.
  if (isHidden(n)) return false;
  const std::uint8_t c = surfaceClass(kindOf(n));
  if (operation == surface_scope::kMenus) return c == surface_scope::kClassMenu;
  if (operation == surface_scope::kSurfaces) return c == surface_scope::kClassDialog || c == surface_scope::kClassMenu;
  return c != 0;
}

std::string_view checkIndex(NodeSpan tree, std::uint16_t operation, std::uint16_t index, bool anchored) noexcept {
  if (index == kNoSurfaceIndex) return {};
  // The bound has to be tested before the two checks below, which read tree.nodes[index]. The none
  // marker was accepted above, since it would fail this test.
  if (index >= tree.count) return "invalid compiled surface scope index";
  if (!eligible(operation, tree.nodes[index])) return "ineligible compiled surface scope index";
  if (anchored && !isOwnLayer(tree.nodes[index])) return "unanchored compiled surface scope index";
  return {};
}

}  // namespace

std::uint8_t askSurfaceDismissal(const ViewRecord& view, std::uint8_t question, std::uint8_t argument) noexcept {
  namespace sd = surface_dismissal;
  const std::uint8_t request[sd::kRequest] = {sd::kFamily, question, argument};
  // Clear-states answers combine five bits, 1 + 2 + 4 + 8 + 16 = 31; the other questions are
  // answered with 0 or 1.
  const std::uint8_t most = question == sd::kClearStates ? 31 : 1;
  std::uint8_t answer[1];
  constexpr std::string_view kText = "invalid compiled surface dismissal result";
  callCompiledHook(hookOf(view.viewProgram), request, sizeof request, answer, exactAnswer(kText),
                   [most, kText](CompiledAnswerView a) -> std::string_view {
                     return a.u8(0) <= most ? std::string_view() : kText;
                   });
  return answer[0];
}

void askSurfaceListeners(const ViewRecord& view, const std::uint8_t* inside, std::size_t count,
                         std::uint8_t* keep) noexcept {
  namespace sd = surface_dismissal;
  std::uint8_t request[sd::kListenerEntriesAt + kMaxListenerRoute]{};
  // The clamp keeps the writes inside request. With a larger count, keep is filled just up to
  // kMaxListenerRoute and its remaining entries stay as the caller left them.
  if (count > kMaxListenerRoute) count = kMaxListenerRoute;
  request[0] = sd::kFamily;
  request[sd::kQuestionAt] = sd::kListeners;
  put16(request + sd::kListenerCountAt, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) request[sd::kListenerEntriesAt + i] = inside[i] != 0 ? 1 : 0;
  callCompiledHook(hookOf(view.viewProgram), request, sd::kListenerEntriesAt + count,
                   std::span<std::uint8_t>(keep, count), exactAnswer("invalid compiled surface listener result"),
                   [count](CompiledAnswerView a) -> std::string_view {
                     for (std::size_t i = 0; i < count; ++i)
                       if (a.u8(i) > 1) return "invalid compiled surface listener action";
                     return {};
                   });
}

void computeSurfaceScopes(const ViewRecord& view, std::uint16_t operation, SurfaceScopeTable& table) noexcept {
  namespace ss = surface_scope;
  const NodeSpan tree = viewTree(view);
  // The stack arrays have room for 1,024 nodes (7,172 request bytes and 6,146 answer bytes), so
  // this limit bounds the writes below.
  const std::size_t n = tree.count < kMaxProgramSurfaceNodes ? tree.count : kMaxProgramSurfaceNodes;
  std::uint8_t request[ss::kHead + ss::kNode * kMaxProgramSurfaceNodes]{};
  // The three operations share the low byte 21 (277 = 256 + 21, 533 = 512 + 21), so the first
  // request byte sets scope requests apart from focus return (22) and dismissal questions (28).
  put16(request, operation);
  put16(request + 2, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const WidgetNode& node = tree.nodes[i];
    std::uint8_t* r = request + ss::kHead + i * ss::kNode;
    const std::uint8_t cls = surfaceClass(kindOf(node));
    r[ss::kClassAt] = static_cast<std::uint8_t>(cls | (isHidden(node) ? ss::kHidden : 0) |
                                                (isOwnLayer(node) ? ss::kOwnLayer : 0));
    put16(r + ss::kParentAt, index16(parentOf(tree, i)));
    // Layers are resolved just for anchored surfaces; other nodes send 0. The cast to unsigned
    // below keeps the bits of a negative layer.
    const std::int32_t layer =
        cls != 0 && isOwnLayer(node) ? paint::resolveWidgetLayer(tree.nodes, tree.count, i) : 0;
    put32(r + ss::kLayerAt, static_cast<std::uint32_t>(layer));
  }
  std::uint8_t answer[2 + 6 * kMaxProgramSurfaceNodes];
  const std::size_t size = 2 + 6 * n;
  callCompiledHook(hookOf(view.viewProgram), request, ss::kHead + ss::kNode * n, std::span<std::uint8_t>(answer, size),
                   exactAnswer("invalid compiled surface scope result"),
                   [tree, n, operation](CompiledAnswerView a) -> std::string_view {
                     if (std::string_view t = checkIndex(tree, operation, a.u16(0), true); !t.empty()) return t;
                     // Node i's index k sits at byte 2 + 6i + 2k, so node 2 with k = 1 is at byte
                     // 16. The middle index of a triple (k = 1) may name a surface without its own
                     // layer; the head and the other two may not.
                     for (std::size_t i = 0; i < n; ++i)
                       for (std::size_t k = 0; k < 3; ++k)
                         if (std::string_view t = checkIndex(tree, operation, a.u16(2 + 6 * i + 2 * k), k != 1);
                             !t.empty())
                           return t;
                     return {};
                   });
  const CompiledAnswerView a{answer, size};
  table.head = a.u16(0);
  // The triples are copied flat: entries[3i + k] holds index k of node i, so the value at byte 16
  // lands in entries[7].
  for (std::size_t i = 0; i < 3 * n; ++i) table.entries[i] = a.u16(2 + 2 * i);
}

std::optional<std::uint64_t> resolveFocusReturn(const ViewRecord& view, const void* program, std::uint64_t surface,
                                                std::uint8_t flags) noexcept {
  namespace fr = focus_return;
  const NodeSpan tree = viewTree(view);
  const std::size_t n = tree.count < kMaxProgramSurfaceNodes ? tree.count : kMaxProgramSurfaceNodes;
  std::uint8_t request[fr::kHead + fr::kNode * kMaxProgramSurfaceNodes]{};
  request[0] = fr::kOperation;
  request[fr::kFlagsAt] = flags;
  put16(request + fr::kCountAt, static_cast<std::uint16_t>(n));
  // A surface outside the described nodes is sent as none, which also keeps a large 64-bit value
  // from being cut down to some valid index.
  put16(request + fr::kSurfaceAt, static_cast<std::uint16_t>(surface < n ? surface : kNoSurfaceIndex));
  for (std::size_t i = 0; i < n; ++i) {
    const WidgetNode& node = tree.nodes[i];
    std::uint8_t* r = request + fr::kHead + i * fr::kNode;
    std::uint8_t f = 0;
    if (runRoutingObservation(tree, node.id, scrollRequestOf(view)).present != 0) f |= fr::kFocusTarget;
    if (isOwnLayer(node)) f |= fr::kOwnLayer;
    if (inKindSet(kSurfaceKinds, kindOf(node))) f |= fr::kSurfaceKind;
    r[0] = f;
    put16(r + 1, index16(parentOf(tree, i)));
  }
  std::uint8_t answer[fr::kResult];
  callCompiledHook(hookOf(program), request, fr::kHead + fr::kNode * n, answer,
                   exactAnswer("invalid compiled focus return result"),
                   [&view, tree](CompiledAnswerView a) -> std::string_view {
                     const std::uint16_t at = a.u16(0);
                     if (at == kNoSurfaceIndex) return {};
                     if (at >= tree.count) return "invalid compiled focus return index";
                     // The target is tested with the same observation that set kFocusTarget in the
                     // request, so a program can name just those nodes it was told can take focus.
                     if (runRoutingObservation(tree, tree.nodes[at].id, scrollRequestOf(view)).present == 0)
                       return "ineligible compiled focus return target";
                     return {};
                   });
  const std::uint16_t at = CompiledAnswerView{answer, sizeof answer}.u16(0);
  if (at == kNoSurfaceIndex) return std::nullopt;
  return at;
}

}  // namespace ui::input
