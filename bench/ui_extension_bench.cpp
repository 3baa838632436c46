// The cost of the framework's extension roads against their built-in halves, on the null
// platform. Each case pairs the extension road (with a test extension that answers the built-in
// rules) with the built-in road doing the same work, so the ratio is what an application pays for
// installing the extension.
//
// Divisions (add a case as its own section, with its pair of benchmarks):
//   1. Journal codec: recording a mixed batch of events with the test journal extension (its
//      codec lays each field list out as its own entries; its recording-plan and stage answers
//      are the built-in rules) against the recorder's compact layouts; and the encoding alone,
//      field list and codec call against the compact encoder.
//   2. Host flow: dispatching wake events through built-in-order host-flow programs against the
//      built-in dispatch and delivery, with the log off (the programs' own cost) and with a log
//      sink that takes every record (the road as a logging runtime runs it).
//   3. Text width: measureTextWidth through a width hook that asks the measurer once and passes
//      its answer on, against the plain call to the same measurer.
//   4. Code highlighting: highlightCode through a code policy hook that answers the built-in
//      tokenizer's spans, against the built-in path.
//   5. Canvas frames: compiling a frame of 2,048 commands with every compiler hook slot held by the
//      built-in-rule frame program, against the same compile without hooks.
//   6. Paint walks: the control gallery (every control recipe in every state, and a row of
//      surfaces, disclosures and groups) walked with the built-in-rule control extension and
//      control query owner (its geometry, content, metric and surface recipe answers), against
//      the same walk without them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/journal_runtime.h"
#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/frame_program.h"
#include "ui/text/text_hooks.h"
#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/builtin_surface_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/host_flow.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_state.h"
#include "ui/session_journal/event_record.h"
#include "ui/session_journal/event_spans.h"
#include "ui/session_journal/journal_test_hooks.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/widgets/code_highlighter.h"
#include "ui/widgets/code_policy_hook.h"

namespace {

using namespace ui;

using Runtime = bench_support::JournalRuntime;

// ---- 1. Journal codec ------------------------------------------------------------------------

constexpr int kRecordedEvents = 10'000;

// A batch that cycles through kinds of different field counts: a wake, a shortcut with its
// modifiers, a window frame, a surface resize and a surface input with text.
std::vector<PlatformEvent> recordedBatch() {
  PlatformEvent wake = makePlatformEvent(PlatformEventKind::wake);
  PlatformEvent shortcut = makePlatformEvent(PlatformEventKind::shortcut);
  shortcut.payload.shortcut.id = Text("save");
  shortcut.payload.shortcut.key = Text("s");
  shortcut.payload.shortcut.windowId = 1;
  shortcut.payload.shortcut.modifiers.primary = true;
  PlatformEvent frame = makePlatformEvent(PlatformEventKind::window_frame_changed);
  frame.payload.windowFrame.id = 1;
  frame.payload.windowFrame.label = Text("main");
  frame.payload.windowFrame.title = Text("Orvane");
  frame.payload.windowFrame.frame = Rect{10, 20, 1180, 760};
  frame.payload.windowFrame.scaleFactor = 2.0f;
  frame.payload.windowFrame.open = true;
  frame.payload.windowFrame.focused = true;
  PlatformEvent resized = makePlatformEvent(PlatformEventKind::surface_resized);
  resized.payload.surfaceResized = SurfaceRecord{1, 0, 1180, 760, 2.0f, {}, {}};
  PlatformEvent input = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  input.payload.gpuSurfaceInput.windowId = 1;
  input.payload.gpuSurfaceInput.label = Text("canvas");
  input.payload.gpuSurfaceInput.kind = 6;
  input.payload.gpuSurfaceInput.key = Text("a");
  input.payload.gpuSurfaceInput.text = Text("a");
  input.payload.gpuSurfaceInput.x = 12.5f;
  input.payload.gpuSurfaceInput.y = 40.0f;
  const PlatformEvent kinds[] = {wake, shortcut, frame, resized, input};
  std::vector<PlatformEvent> batch;
  batch.reserve(kRecordedEvents);
  for (int i = 0; i < kRecordedEvents; ++i) batch.push_back(kinds[i % 5]);
  return batch;
}

// Stages and commits every event of the batch, as a dispatch does around its handling.
void recordBatch(benchmark::State& bench, ExtensionHook hook) {
  const std::vector<PlatformEvent> batch = recordedBatch();
  std::uint64_t bytes = 0;
  SessionRecorderPtr recorder = makeSessionRecorderForTesting(&bytes, bench_support::countJournalBytes, hook);
  for (auto _ : bench) {
    recorder->journalBytes = 0;  // stay inside the journal budget across batches
    for (const PlatformEvent& event : batch) {
      stageJournalEvent(*recorder, event);
      commitJournalEvent(*recorder);
    }
    if (recorder->stopped) {
      bench.SkipWithError("recording stopped");
      return;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kRecordedEvents);
  bench.counters["bytes_per_event"] =
      static_cast<double>(bytes) / static_cast<double>(bench.iterations() * kRecordedEvents);
}

void BM_RecordEventsCompact(benchmark::State& bench) { recordBatch(bench, nullptr); }
void BM_RecordEventsThroughTestCodec(benchmark::State& bench) {
  recordBatch(bench, journal_testing::journalTestHook);
}
BENCHMARK(BM_RecordEventsCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordEventsThroughTestCodec)->Unit(benchmark::kMicrosecond);

void encodeBatch(benchmark::State& bench, ExtensionHook codec) {
  const std::vector<PlatformEvent> batch = recordedBatch();
  std::vector<std::uint8_t> slot(kMaxSessionEventBytes);
  std::uint64_t bytes = 0;
  for (auto _ : bench) {
    for (const PlatformEvent& event : batch) {
      const EncodedJournalEvent e =
          codec != nullptr ? encodeJournalEvent(event, codec, slot.data()) : encodeJournalEvent(event, slot.data());
      if (failed(e.error)) {
        bench.SkipWithError("encoding failed");
        return;
      }
      bytes += e.length;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kRecordedEvents);
  bench.counters["bytes_per_event"] =
      static_cast<double>(bytes) / static_cast<double>(bench.iterations() * kRecordedEvents);
}

void BM_EncodeEventsCompact(benchmark::State& bench) { encodeBatch(bench, nullptr); }
void BM_EncodeEventsThroughTestCodec(benchmark::State& bench) { encodeBatch(bench, journal_testing::testJournalCodec); }
BENCHMARK(BM_EncodeEventsCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeEventsThroughTestCodec)->Unit(benchmark::kMicrosecond);

// ---- 2. Host flow ----------------------------------------------------------------------------

constexpr int kWakeEvents = 100'000;

// A host-flow extension answering the built-in order of a wake's dispatch and delivery: stage
// (with a recorder) and the "platform.event" record, the runtime event step, commit and
// checkpoint (with a recorder); the delivery's log and handler; every decision 0.
std::size_t builtinOrderForWakes(const void* request, std::size_t, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  auto* out = static_cast<std::uint8_t*>(answer);
  std::memset(out, 0, kHostFlowAnswerSize);
  const bool recorder = r[kHostFlowFlagAt] != 0;
  switch (static_cast<HostFlowKind>(r[kHostFlowKindAt])) {
    case HostFlowKind::eventIntakeProgram:
      out[0] = recorder ? 1 : 2;
      out[1] = recorder ? 2 : 0;
      break;
    case HostFlowKind::eventStepProgram: out[0] = 63; break;
    case HostFlowKind::eventCommitProgram:
      if (recorder) out[0] = 1, out[1] = 2;
      break;
    case HostFlowKind::deliveryProgram:
      out[0] = static_cast<std::uint8_t>(DeliveryStep::logRuntimeEvent);
      out[1] = static_cast<std::uint8_t>(DeliveryStep::callHandler);
      break;
    default: break;
  }
  return kHostFlowAnswerSize;
}

// A log sink that takes every record and keeps nothing.
PlatformError takeRecord(void* context, const LogRecord*) noexcept {
  ++*static_cast<std::uint64_t*>(context);
  return PlatformError::Success;
}

void dispatchWakes(benchmark::State& bench, HostFlowHook hook, bool recorded, bool logged = false) {
  Runtime runtime;
  runtime.descriptor.hostFlowHook = hook;
  std::uint64_t records = 0;
  if (logged) {
    runtime.state->options.logEnabled = true;
    runtime.state->options.logSink = LogSink{&records, takeRecord};
  }
  std::uint64_t bytes = 0;
  SessionRecorderPtr recorder = makeSessionRecorderForTesting(&bytes, bench_support::countJournalBytes);
  if (recorded) runtime.state->journalRecorder = recorder.get();
  const PlatformEvent wake = makePlatformEvent(PlatformEventKind::wake);
  for (auto _ : bench) {
    recorder->journalBytes = 0;
    for (int i = 0; i < kWakeEvents; ++i)
      benchmark::DoNotOptimize(dispatchPlatformEvent(*runtime.state, runtime.descriptor, wake));
  }
  runtime.state->journalRecorder = nullptr;
  bench.SetItemsProcessed(bench.iterations() * kWakeEvents);
  if (logged)
    bench.counters["records_per_event"] =
        static_cast<double>(records) / static_cast<double>(bench.iterations() * kWakeEvents);
}

void BM_DispatchWakesBuiltin(benchmark::State& bench) { dispatchWakes(bench, nullptr, false); }
void BM_DispatchWakesHostFlow(benchmark::State& bench) { dispatchWakes(bench, builtinOrderForWakes, false); }
void BM_DispatchRecordedWakesBuiltin(benchmark::State& bench) { dispatchWakes(bench, nullptr, true); }
void BM_DispatchRecordedWakesHostFlow(benchmark::State& bench) { dispatchWakes(bench, builtinOrderForWakes, true); }
BENCHMARK(BM_DispatchWakesBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchWakesHostFlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRecordedWakesBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRecordedWakesHostFlow)->Unit(benchmark::kMillisecond);
void BM_DispatchLoggedWakesBuiltin(benchmark::State& bench) { dispatchWakes(bench, nullptr, false, true); }
void BM_DispatchLoggedWakesHostFlow(benchmark::State& bench) { dispatchWakes(bench, builtinOrderForWakes, false, true); }
BENCHMARK(BM_DispatchLoggedWakesBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchLoggedWakesHostFlow)->Unit(benchmark::kMillisecond);

// ---- 3. Text width ---------------------------------------------------------------------------

constexpr int kMeasuredTexts = 10'000;

// A font engine standing in for the platform's: the built-in estimate of the run.
float estimateWidth(void*, std::uint64_t face, const char* text, std::uint64_t length, float size) {
  return frame::estimateTextRun(face, text, length, size);
}
const TextMeasurer kEstimateMeasurer{nullptr, estimateWidth, nullptr, nullptr};

// A width hook answering the built-in rule: on the first request it asks for the measurer's
// width, on the second it answers the width it was given. Every other byte is the request's.
std::size_t askMeasurerOnce(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  namespace st = frame::scalar_text;
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memcpy(a, request, length);
  std::memset(a + st::kCountAt, 0, st::kHeader - st::kCountAt);
  if (a[st::kStateAt] == 0) {
    a[st::kStateAt] = st::kAsks;
    put32(a + st::kNeedAt, 2);
  } else {
    a[st::kStateAt] = st::kDone;
  }
  return capacity;
}

// Labels of a workbench's lists and menus, as layout measures them.
constexpr std::string_view kLabels[] = {"Open workspace", "Run tests", "main.cpp", "Settings",
                                         "Reviewing pending tool requests", "42", "session_journal.cpp",
                                         "Check for updates"};

void measureLabels(benchmark::State& bench, TextHook hook) {
  double total = 0;
  for (auto _ : bench) {
    for (int i = 0; i < kMeasuredTexts; ++i) {
      const std::string_view label = kLabels[i % std::size(kLabels)];
      total += static_cast<double>(
          frame::measureTextWidth(&kEstimateMeasurer, hook, 0, label.data(), label.size(), 13.0f));
    }
  }
  benchmark::DoNotOptimize(total);
  bench.SetItemsProcessed(bench.iterations() * kMeasuredTexts);
}

void BM_MeasureTextWidthPlain(benchmark::State& bench) { measureLabels(bench, nullptr); }
void BM_MeasureTextWidthThroughHook(benchmark::State& bench) {
  measureLabels(bench, frame::textHookSlot(askMeasurerOnce));
}
BENCHMARK(BM_MeasureTextWidthPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureTextWidthThroughHook)->Unit(benchmark::kMicrosecond);

// ---- 4. Code highlighting --------------------------------------------------------------------

// A code policy answering the built-in tokenizer: the request's line and state highlighted
// without a hook, its spans sent back as offsets into the line.
std::size_t builtinSpansPolicy(const void* request, std::size_t, void* answer, std::size_t) {
  namespace w = widgets::code_policy_wire;
  const auto* r = static_cast<const std::uint8_t*>(request);
  const char* text = reinterpret_cast<const char*>(r + w::kTextAt);
  widgets::CodeHighlightState state = widgets::readCodeStateRecord(r + w::kStateAt);
  TextSpan spans[widgets::kMaxCodeSpans];
  const widgets::CodeSpans out = widgets::highlightCode(nullptr, text, get32(r + w::kLengthAt), r[w::kLanguageAt],
                                                        spans, state);
  auto* a = static_cast<std::uint8_t*>(answer);
  widgets::writeCodeStateRecord(a, state);
  for (std::uint64_t i = 0; i < out.count; ++i) {
    std::uint8_t* s = a + w::kStateRecord + w::kSpanRecord * i;
    const auto start = static_cast<std::uint64_t>(spans[i].text - text);
    put64(s + w::kSpanStartAt, start);
    put64(s + w::kSpanEndAt, start + spans[i].length);
    put32(s + w::kSpanClassAt, static_cast<std::uint32_t>(spans[i].style.colorSlot - 6));  // slots 6 to 12
    put32(s + w::kSpanReservedAt, 0);
  }
  return w::kStateRecord + w::kSpanRecord * out.count;
}

// A C-family source whose lines carry keywords, strings, numbers, calls and comments.
constexpr std::string_view kSourceLines[] = {
    "#include <cstdint>\n",
    "// Counts the bytes of every record that reaches the sink.\n",
    "static std::uint64_t countBytes(const Record* records, std::size_t n) {\n",
    "  std::uint64_t total = 0;  /* running sum */\n",
    "  for (std::size_t i = 0; i < n; ++i) total += records[i].length * 2 + 0x10;\n",
    "  if (total > kLimit) return fail(\"record budget \\\"exceeded\\\"\", total);\n",
    "  return total;\n",
    "}\n",
};

constexpr int kHighlightedLines = 10'000;

void highlightSource(benchmark::State& bench, const void* hook) {
  std::uint64_t spanCount = 0;
  for (auto _ : bench) {
    widgets::CodeHighlightState state = widgets::initialCodeHighlightState();
    TextSpan spans[widgets::kMaxCodeSpans];
    for (int i = 0; i < kHighlightedLines; ++i) {
      const std::string_view line = kSourceLines[i % std::size(kSourceLines)];
      const widgets::CodeSpans out =
          widgets::highlightCode(hook, line.data(), line.size(), widgets::code_language::kC, spans, state);
      spanCount += out.count;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kHighlightedLines);
  bench.counters["spans_per_line"] =
      static_cast<double>(spanCount) / static_cast<double>(bench.iterations() * kHighlightedLines);
}

void BM_HighlightCodeBuiltin(benchmark::State& bench) { highlightSource(bench, nullptr); }
void BM_HighlightCodeThroughPolicyHook(benchmark::State& bench) {
  highlightSource(bench, reinterpret_cast<const void*>(builtinSpansPolicy));
}
BENCHMARK(BM_HighlightCodeBuiltin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HighlightCodeThroughPolicyHook)->Unit(benchmark::kMicrosecond);

// ---- 5. Canvas frames ----

// 2,048 identified rectangles, one of which moves each frame, so both roads plan, reconcile,
// gather packets and compute packet damage every frame.
void compileFrames(benchmark::State& bench, bool hooked) {
  ui::RuntimeState* state = ui::allocateRuntimeState();
  state->viewCount = 1;
  state->views[0].id = 41;
  state->views[0].kind = 17;
  state->views[0].frame = {0, 0, 1280, 800};
  std::vector<ui::RenderCommand> commands(2048);
  for (std::size_t k = 0; k < commands.size(); ++k) {
    ui::RenderCommand& c = commands[k];
    c.kind = static_cast<std::uint8_t>(ui::RenderCommandKind::FillRect);
    c.fillRect.elementId = 16 * (k + 1) + 1;
    c.fillRect.rect = {static_cast<float>(k % 64) * 20, static_cast<float>(k / 64) * 24, 16, 20};
    c.fillRect.paint.color = {0.2f, 0.4f, 0.6f, 1};
  }
  std::vector<ui::RenderPlanEntry> plan(ui::frame::kRenderPlanCapacity);
  ui::frame::frame_testing::gPlan = plan.data();
  ui::frame::CanvasFrameInput input;
  if (hooked) {
    using ui::frame::frame_testing::frameProgram;
    input.sceneObservationHook = input.damageHook = input.renderPlanningHook = frameProgram;
    input.renderOverrideHook = input.textCacheHook = frameProgram;
  }
  std::uint64_t frame = 0, questions = 0;
  std::vector<std::uint16_t>& asked = ui::frame::frame_testing::gAsked;
  asked.clear();
  for (auto _ : bench) {
    commands[0].fillRect.rect.x = static_cast<float>(frame % 2) * 4;
    (void)ui::frame::installRenderCommandsForTesting(*state, 0, commands.data(), commands.size());
    ui::frame::frame_testing::gCommands = ui::frame::canvasRenderState(*state, 0, false)->commands;
    input.frameNumber = ++frame;
    ui::frame::CanvasFrameOutput out{};
    ui::frame::compileCanvasFrame(out, *state, 0, input, {plan.data(), plan.size()});
    if (out.status != ui::PlatformError::Success) bench.SkipWithError("the frame failed");
    ui::frame::commitCanvasFrame(*state, 0, out.plan);
    benchmark::DoNotOptimize(out.plan.damage);
    // The program logs every question it answers; the log is emptied each frame so that it does
    // not grow across the run.
    questions += asked.size();
    asked.clear();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(commands.size()));
  bench.counters["hook_calls_per_frame"] =
      static_cast<double>(questions) / static_cast<double>(bench.iterations() > 0 ? bench.iterations() : 1);
  ui::freeRuntimeState(state);
}

void BM_CompileFrameBuiltin(benchmark::State& bench) { compileFrames(bench, false); }
void BM_CompileFrameThroughPrograms(benchmark::State& bench) { compileFrames(bench, true); }
BENCHMARK(BM_CompileFrameBuiltin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileFrameThroughPrograms)->Unit(benchmark::kMicrosecond);

// ---- 6. Paint walks --------------------------------------------------------------------------

// The questions the paint walk asked of the programs below, and how many were surface recipes.
std::uint64_t gPaintQuestions = 0, gSurfaceQuestions = 0;

std::size_t countedControlProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  ++gPaintQuestions;
  return paint::testing_programs::builtinControlProgram(question, length, answer, capacity);
}
std::size_t countedControlQueryHook(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  ++gPaintQuestions;
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (length == paint::surface_wire::kRequestSize && (q[0] | q[1] << 8) == paint::surface_wire::kOp) ++gSurfaceQuestions;
  return paint::testing_programs::builtinControlQueryHook(question, length, answer, capacity);
}

// The control gallery with a row of each surface kind, disclosure headers and captioned groups
// under it, so the surface recipe answers are asked too.
paint::gallery::Gallery galleryWithSurfaces() {
  using paint::gallery::State;
  paint::gallery::Gallery g = paint::gallery::controls();
  g.row({{{17, 200, 48, "Sync finished"}, State::Rest},
         {{17, 200, 48, "Unsaved changes", {}, 0, 5}, State::Rest},
         {{18, 200, 100, "Project"}, State::Rest},
         {{23, 200, 100}, State::Rest}});
  g.row({{{19, 200, 90, "Overlay"}, State::Rest},
         {{20, 200, 90, "Large"}, State::Rest},
         {{21, 200, 80, "Standard"}, State::Rest},
         {{40, 110, 28, "Copy path"}, State::Rest}});
  g.row({{{14, 200, 36, "Closed"}, State::Rest},
         {{14, 200, 36, "Open", {}, 0, 0, true}, State::Rest},
         {{14, 200, 36, "Focused"}, State::Focused},
         {{15, 200, 70, "Recent", {}, 0, 1}, State::Rest}});
  return g;
}

// The gallery laid out on a canvas view, with or without the programs in its paint settings.
struct PaintedGallery {
  paint::gallery::Gallery g = galleryWithSurfaces();
  testing_support::UiCanvas canvas{paint::gallery::kWidth, g.height()};
  explicit PaintedGallery(bool programs) {
    (void)canvas.setTree(&g.root());
    if (programs) {
      canvas.view().paintSettings.controlExtensionHook = paint::paintHookSlot(countedControlProgram);
      canvas.view().paintSettings.controlQueryHook = paint::paintHookSlot(countedControlQueryHook);
    }
  }
  PlatformError walk() {
    paint::InteractionInputs inputs{};
    inputs.windowFocused = 1;
    paint::PaintWalkResult r{};
    paint::paintWalkWithInputs(r, canvas.state(), 0, inputs);
    return r.error;
  }
  const CanvasRenderState& committed() { return *frame::canvasRenderState(canvas.state(), 0, false); }
};

void walkGallery(benchmark::State& bench, bool programs) {
  PaintedGallery painted(programs);
  if (painted.walk() != PlatformError::Success) return bench.SkipWithError("the walk failed");
  if (programs) {
    // The programs answer the built-in rules: the walk through them commits the plain list.
    PaintedGallery plain(false);
    if (plain.walk() != PlatformError::Success) return bench.SkipWithError("the plain walk failed");
    const CanvasRenderState &a = plain.committed(), &b = painted.committed();
    auto changes = std::make_unique<paint::ChangeRecords>();
    if (paint::compareDisplayLists(*changes, a.commands, a.commandCount, b.commands, b.commandCount) !=
            PlatformError::Success ||
        changes->count != 0)
      return bench.SkipWithError("the programs painted another list");
  }
  gPaintQuestions = gSurfaceQuestions = 0;
  for (auto _ : bench) {
    if (painted.walk() != PlatformError::Success) return bench.SkipWithError("the walk failed");
  }
  const auto walks = static_cast<double>(bench.iterations() > 0 ? bench.iterations() : 1);
  bench.SetItemsProcessed(bench.iterations());
  bench.counters["commands"] = static_cast<double>(painted.committed().commandCount);
  bench.counters["hook_calls_per_walk"] = static_cast<double>(gPaintQuestions) / walks;
  bench.counters["surface_recipes_per_walk"] = static_cast<double>(gSurfaceQuestions) / walks;
}

void BM_PaintGalleryBuiltin(benchmark::State& bench) { walkGallery(bench, false); }
void BM_PaintGalleryThroughPrograms(benchmark::State& bench) { walkGallery(bench, true); }
BENCHMARK(BM_PaintGalleryBuiltin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintGalleryThroughPrograms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
