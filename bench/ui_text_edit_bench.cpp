// Text editing hot paths: one typed character at the end of a 64 KiB field (admission, reduction,
// history and the copy back into the field's storage), and the same key through a canvas view's
// text editor (admission, reduction, the commit into the view's arena, history, caret reveal and
// the semantic rebuild), against a 64 KiB memmove; code indentation
// over 512 KiB against a byte-count loop; Undo and Redo in a full 128-entry history against the
// same reductions without history.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "ui/input/input_dispatch.h"
#include "ui/null_platform/null_platform.h"
#include "ui/text_editing/text_commit.h"
#include "ui/text_editing/text_editor.h"
#include "ui/text_editing/text_stage.h"
#include "ui/text_editing/code_indentation.h"
#include "ui/text_editing/text_admission.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_scratch.h"

namespace {

using namespace ui::widgets;

// The text length the typing benchmarks start from and the size of the memmove baseline; change it
// and all three move together.
constexpr std::uint64_t kFieldBytes = 64 * 1024;
// Handed to the history store as its byteCapacity in BenchField, so it bounds the text the store
// has room for; at 512 KiB it is eight times the 64 KiB field.
constexpr std::uint64_t kHistoryBytes = 524288;

// A field whose text lives in its own storage, as the view's arena holds it.
struct BenchField {
  // As large as the limit that edit passes to applyEditIntent, so a result within that limit fits
  // when it is copied back.
  std::vector<char> storage = std::vector<char>(kTextBudget);
  std::uint64_t length = 0;
  std::uint64_t caret = 0;
  std::vector<char> historyBytes = std::vector<char>(kHistoryBytes);
  std::unique_ptr<ui::TextHistoryStore> store = std::make_unique<ui::TextHistoryStore>();

  BenchField() {
    // The store only borrows historyBytes, so that vector must keep its size for as long as the
    // store is used.
    store->bytes = historyBytes.data();
    store->byteCapacity = historyBytes.size();
  }
  TextEditState state() const {
    // The state points into storage and copies nothing, so its text changes as soon as edit writes
    // the new text back. The caret is passed twice, which makes an empty selection.
    return TextEditState{storage.data(), length, caret, caret, 0, 0, 0, 0, ui::PlatformError::Success};
  }
  TextFieldRef ref() const { return TextFieldRef{1, 39, state(), nullptr, 0}; }
  // Reduces, records when asked, and stores the new text.
  bool edit(const TextEditIntent& intent, bool record) {
    // An intent that is not admitted, or whose reduction fails, returns false before the history,
    // text, length or caret is touched.
    OptionalTextEditIntent admitted{};
    sanitizeSingleLineInput(admitted, 39, intent);
    if (admitted.present == 0) return false;
    TextEditState before = state();
    TextEditState next{};
    if (failed(applyEditIntent(next, before, admitted.intent, reducerScratch(), kTextBudget))) return false;
    if (record) {
      bool appended = false;
      // This has to come before the memcpy below: before.text is the field's own storage, and once
      // that is overwritten the history would see the new text as the old one. The 1 and 39 match
      // those in ref(), which findHistoryStep is later given.
      recordEditHistory(appended, *store, 1, 39, nullptr, before, next);
    }
    std::memcpy(storage.data(), next.text, next.length);
    length = next.length;
    caret = next.focus;
    return true;
  }
};

void BM_TypeAtEndOf64KiB(benchmark::State& state) {
  BenchField f;
  std::memset(f.storage.data(), 'a', kFieldBytes);
  // Length and caret are set together, because state() reads both and the edits are meant to
  // happen at the end of the text.
  f.length = f.caret = kFieldBytes;
  for (int i = 0; i < 200; ++i) f.edit(insertTextIntent("b", 1), true);  // a full history
  const char typed = 'x';
  // Read after the set-up, so the allocations of the 200 warm-up edits are not counted.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    f.edit(insertTextIntent(&typed, 1), true);
    // Each pass is therefore two reductions, one recorded and one not, and both the time and
    // allocs_per_key cover the pair.
    f.edit(plainIntent(TextEditKind::deleteBackward), false);  // keep the field at 64 KiB
    benchmark::DoNotOptimize(f.length);
  }
  state.counters["allocs_per_key"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TypeAtEndOf64KiB);

// A canvas view on the null platform whose one multi-line field holds 64 KiB, with the text
// services.
struct ViewField {
  // The runtime is given pointers into this object (nodes, and through them text), so a ViewField
  // must stay where it was built and text must not be changed afterwards.
  ui::null_platform::NullPlatformState* platform = ui::null_platform::createNullPlatform();
  ui::RuntimeState* runtime = ui::allocateRuntimeState();
  std::string text = lines();
  ui::WidgetNode nodes[2]{};

  // 64 KiB of 63-character lines, as a document holds them.
  static std::string lines() {
    std::string t;
    while (t.size() < kFieldBytes) t += std::string(63, 'a') + "\n";
    // Each pass adds 64 bytes, so 1,024 passes land exactly on 65,536 and nothing is cut; the text
    // ends with a line feed. With a size that is no multiple of 64 the last line would be cut
    // short.
    t.resize(kFieldBytes);
    return t;
  }

  ViewField() {
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform);
    ui::initRuntimeState(*runtime, options);
    ui::input::installInputServices(runtime->layerServices);
    installTextServices(runtime->layerServices);
    runtime->windows[0].windowId = 1;
    runtime->windows[0].open = true;
    runtime->windowCount = 1;
    // The view and its nodes are filled in by hand. Window 1, the label "canvas", id 7 and kind 39
    // are repeated in type(), and id 7 again in the benchmark, so they have to be changed
    // together.
    ui::ViewRecord& v = runtime->views[0];
    v.windowId = 1;
    std::memcpy(v.label, "canvas", 6);
    v.labelLength = 6;
    v.kind = 17;
    v.id = 41;
    v.frame = {0, 0, 800, 600};
    v.layoutContext = ui::defaultLayoutContext();
    runtime->viewCount = 1;
    nodes[0].id = 1;
    nodes[0].layoutFrame = nodes[0].frame = {0, 0, 800, 600};
    nodes[1].id = 7;
    nodes[1].kind = 39;
    nodes[1].hasParent = 1;
    nodes[1].depth = 1;
    nodes[1].layoutFrame = nodes[1].frame = {10, 10, 600, 400};
    // The field's text is its label, borrowed from the text member.
    nodes[1].label = text.data();
    nodes[1].labelLength = text.size();
    v.retained.nodes = nodes;
    v.retained.count = 2;
  }
  ~ViewField() {
    // The runtime is shut down before its block is freed, and the platform goes last because the
    // runtime was initialised with an interface made from it.
    ui::shutdownRuntime(*runtime);
    ui::freeRuntimeState(runtime);
    ui::null_platform::teardownNullPlatform(platform);
  }
  ui::PlatformError type(char c) {
    ui::WidgetKeyboardEvent e{};
    e.windowId = 1;
    e.label = ui::Text("canvas");
    e.text = ui::Text(&c, 1);
    e.phase = 2;
    e.targetWidgetId = 7;
    e.targetKind = 39;
    e.targetFound = 1;
    return handleTextEditorKey(*runtime, e);
  }
};

void BM_TypeThroughTheViewEditorAtEndOf64KiB(benchmark::State& state) {
  ViewField f;
  for (int i = 0; i < 200; ++i) (void)f.type('b');  // the view's storage taken, a full history
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    if (failed(f.type('x'))) state.SkipWithError("typing failed");
    // Takes the typed character back so that the field does not grow with the number of
    // iterations. It calls the reducer directly, so the key handler runs once per pass.
    const TextEditResult r = reduceTextEdit(*f.runtime, 0, 7, plainIntent(TextEditKind::deleteBackward), false);
    benchmark::DoNotOptimize(r.committed);
  }
  state.counters["allocs_per_key"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TypeThroughTheViewEditorAtEndOf64KiB);

void BM_Memmove64KiB(benchmark::State& state) {
  std::vector<char> from(kFieldBytes, 'a');
  std::vector<char> to(kFieldBytes + 1);
  for (auto _ : state) {
    std::memmove(to.data(), from.data(), kFieldBytes);
    benchmark::DoNotOptimize(to.data());
    // Together with DoNotOptimize this makes the compiler treat the copied bytes as read;
    // otherwise it could drop the memmove.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memmove64KiB);

std::string indentedText(std::uint64_t bytes) {
  std::string text;
  // The loop below adds 36 bytes at a time and can overshoot by at most 35, so the spare 64 avoid
  // a second allocation. For 524,288 bytes it stops at 524,304 and the resize cuts 16.
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += "    if (x) {\n        call(y);\n    }\n";
  text.resize(bytes);
  return text;
}

void BM_InferCodeIndentation512KiB(benchmark::State& state) {
  const std::string text = indentedText(512 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(inferCodeIndentation(text.data(), text.size(), text.size()));
}
BENCHMARK(BM_InferCodeIndentation512KiB);

void BM_CountLineFeeds512KiB(benchmark::State& state) {
  const std::string text = indentedText(512 * 1024);
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountLineFeeds512KiB);

void BM_UndoRedoInFullHistory(benchmark::State& state) {
  BenchField f;
  std::memset(f.storage.data(), 'a', 4096);
  f.length = f.caret = 4096;
  // One recorded insert for each of the 128 entries, which leaves 4,224 bytes of text.
  for (int i = 0; i < 128; ++i) f.edit(insertTextIntent("b", 1), true);
  for (auto _ : state) {
    // Undo followed by Redo brings the field back to where it began, so every pass finds a step in
    // both directions.
    for (HistoryStep step : {HistoryStep::undo, HistoryStep::redo}) {
      HistoryStepIntent found{};
      findHistoryStep(found, *f.store, f.ref(), step);
      if (found.present == 0) state.SkipWithError("no history step");
      // Applied without recording, since a step through the history must not add an entry to it.
      // The confirmation comes after the edit because f.ref() must then describe the text the step
      // produced.
      f.edit(found.intent, false);
      confirmHistoryStep(*f.store, f.ref(), step, found.sequence);
    }
    benchmark::DoNotOptimize(f.length);
  }
}
BENCHMARK(BM_UndoRedoInFullHistory);

void BM_SameReductionsWithoutHistory(benchmark::State& state) {
  BenchField f;
  std::memset(f.storage.data(), 'a', 4096);
  // 4,224 bytes, the length the Undo and Redo field has after its 128 inserts, so both benchmarks
  // copy texts of the same size.
  f.length = f.caret = 4096 + 128;
  for (auto _ : state) {
    f.edit(plainIntent(TextEditKind::deleteBackward), false);
    f.edit(insertTextIntent("b", 1), false);
    benchmark::DoNotOptimize(f.length);
  }
}
BENCHMARK(BM_SameReductionsWithoutHistory);

}  // namespace

BENCHMARK_MAIN();
