/*
 * Asks a view's semantic program about one widget and turns its fixed-size answer into
 * observations. askSemanticScroll encodes the whole tree, marks the axis and the optional box on
 * top of that encoding, calls the program, and decodes only after the answer has passed its
 * checks. The entry function adapts this to the service signature, and scrollRequestOf bundles a
 * view's tree and program with that entry, so the paint code can ask without knowing the wire
 * format.
 */
#include "ui/input/scroll_semantics_hooks.h"

#include <sys/mman.h>

#include <string_view>

#include "ui/input/semantic_program.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::input {
namespace {

namespace sq = semantic_request;
namespace sa = semantic_answer;
namespace ss = semantic_scroll;

constexpr std::string_view kResultText = "invalid compiled semantic tree result";

// Only bit 0 of the presence word counts; when it is clear the three floats are ignored and the
// result is all zero.
ScrollObservation observationAt(const CompiledAnswerView& a, std::size_t at) noexcept {
  if ((a.u32(at) & 1u) == 0) return {};
  return {a.f32(at + 4), a.f32(at + 8), a.f32(at + 12), 1};
}

}  // namespace

SemanticScrollAnswer askSemanticScroll(const void* program, NodeSpan tree, std::uint64_t index, const WidgetRect* box,
                                       ScrollQuestion question) noexcept {
  // The count travels as 32 bits. This check also makes the narrowing cast of index below
  // lossless, since index is less than count.
  if (tree.count >= (1ULL << 32)) frameworkPanic("semantic tree exceeds wire count");
  if (index >= tree.count) return {};
  // The request carries a record for every node, not just the asked one: 3 nodes take 16 + 128 * 3
  // = 400 bytes.
  const std::size_t length = sq::kHead + sq::kRecord * tree.count;
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED)
    frameworkPanic(question == ScrollQuestion::Semantics ? "scroll semantics allocation failed"
                                                         : "scroll observation allocation failed");
  auto* q = static_cast<std::uint8_t*>(pages);
  encodeSemanticRequest(q, tree, static_cast<std::uint32_t>(index), 1);
  q[sq::kAxisAt] = question == ScrollQuestion::Horizontal ? 1 : 0;
  if (box != nullptr) {
    std::uint8_t* target = q + sq::kHead + sq::kRecord * index;
    // Must follow the encoding, which fills the record; the OR adds the box bit and keeps the
    // structure bits already there.
    put32(target + sq::kStructureAt, get32(target + sq::kStructureAt) | sq::kStructureBox);
    putF(target + sq::kBoxAt, box->x), putF(target + sq::kBoxAt + 4, box->y);
    putF(target + sq::kBoxAt + 8, box->width), putF(target + sq::kBoxAt + 12, box->height);
  }
  std::uint8_t answer[ss::kAnswer];
  callCompiledHook(reinterpret_cast<ExtensionHook>(const_cast<void*>(program)), q, length, answer,
                   exactAnswer(kResultText), [](CompiledAnswerView a) -> std::string_view {
                     return a.u32(sa::kCountAt) <= 1 && a.u32(sa::kStatusAt) <= 2 ? "" : kResultText;
                   });
  ::munmap(pages, length);
  const CompiledAnswerView a{answer, sizeof answer};
  if (a.u32(sa::kCountAt) == 0 || a.u32(sa::kStatusAt) != 0) return {};
  SemanticScrollAnswer out{};
  const std::size_t e = sa::kHead;
  out.chosen.observation = observationAt(a, e + ss::kChosenAt);
  // Each level depends on the one before: no scrollable flag without a present observation, and no
  // fraction without the flag.
  if (out.chosen.observation.present != 0) {
    out.chosen.scrollable = static_cast<std::uint8_t>(a.u32(e + ss::kScrollableAt) & 1u);
    // The fraction of a chosen observation that scrolls, as the built-in rule has it.
    if (out.chosen.scrollable != 0) out.chosen.fraction = a.f32(e + ss::kChosenAt + 16), out.chosen.hasFraction = 1;
  }
  out.vertical = observationAt(a, e + ss::kVerticalAt);
  out.horizontal = observationAt(a, e + ss::kHorizontalAt);
  out.horizontalExtent = a.f32(e + ss::kHorizontalAt + 12);
  return out;
}

void semanticScrollObservationEntry(void*, const void* program, const WidgetNode* nodes, std::uint64_t count,
                                    std::uint64_t index, const WidgetRect* box, ScrollQuestion question,
                                    SemanticScrollAnswer* out) noexcept {
  *out = askSemanticScroll(program, NodeSpan{nodes, count}, index, box, question);
}

// The result points into the view's nodes and layout context, so the view must outlive it and keep
// its nodes in place.
paint::ScrollObservationRequest scrollRequestOf(const ViewRecord& view) noexcept {
  const NodeSpan tree = viewTree(view);
  return {tree.nodes, tree.count, view.semanticProgram, semanticScrollObservationEntry, nullptr, &view.layoutContext};
}

}  // namespace ui::input
