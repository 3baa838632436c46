#include "ui/frame/frame_render.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_tree.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/glyph_render.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/frame/resources/retained_cache.h"
#include "ui/text/text_measure.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"

namespace ui::frame {
namespace {

constexpr std::uint64_t kWindow = 3;

class FrameRender : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    state_->windowCount = 1;
    state_->windows[0].windowId = kWindow;
    state_->windows[0].open = true;
    addView("canvas", 17, 320, 240);
  }
  void TearDown() override { freeRuntimeState(state_); }

  void addView(const char* label, std::uint8_t kind, float w, float h) {
    ViewRecord& v = state_->views[state_->viewCount];
    v.id = ++state_->viewIdCounter;
    v.windowId = kWindow;
    v.kind = kind;
    v.labelLength = static_cast<std::uint8_t>(std::strlen(label));
    std::memcpy(v.label, label, v.labelLength);
    v.frame = {0, 0, w, h};
    ++state_->viewCount;
  }
  void install(const std::vector<RenderCommand>& list) {
    ASSERT_EQ(installRenderCommandsForTesting(*state_, 0, list.data(), list.size()), PlatformError::Success);
  }
  std::vector<std::uint8_t> render(float scale, RenderedFrame& frame) {
    const FramePixelSize size = measureFramePixels(*state_, kWindow, "canvas", {scale, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
    frame = renderFrameToPixels(*state_, kWindow, "canvas", {scale, true}, pixels.data(), pixels.size(),
                                scratch.data(), scratch.size());
    return pixels;
  }

  RuntimeState* state_ = nullptr;
};

TEST(FramePixelSize, ScaleRulesAndLimits) {
  EXPECT_EQ(computePixelSize(10.2f, 10.2f, 2).width, 21u);
  for (float bad : {0.0f, -2.0f, std::numeric_limits<float>::infinity(), std::nanf("")})
    EXPECT_FLOAT_EQ(effectiveFrameScale({bad, true}), 1) << bad;
  EXPECT_FLOAT_EQ(effectiveFrameScale({3, false}), 1);
  const FramePixelSize edge = computePixelSize(16384, 1, 1);
  EXPECT_EQ(edge.error, PlatformError::Success);
  EXPECT_EQ(edge.bytes, 16384u * 4);
  EXPECT_EQ(computePixelSize(16384.01f, 1, 1).error, PlatformError::InvalidGpuSurfacePixels);
  EXPECT_EQ(computePixelSize(0, 10, 1).error, PlatformError::InvalidGpuSurfacePixels);
}

TEST_F(FrameRender, ViewsAreResolvedThroughOpenWindowsAndCanvasKinds) {
  addView("label", 3, 100, 20);
  EXPECT_EQ(measureFramePixels(*state_, kWindow, "label", {}).error, PlatformError::InvalidViewOptions);
  EXPECT_EQ(measureFramePixels(*state_, kWindow, "nothing", {}).error, PlatformError::ViewNotFound);
  EXPECT_EQ(measureFramePixels(*state_, kWindow, "", {}).error, PlatformError::InvalidViewOptions);
  const FramePixelSize size = measureFramePixels(*state_, kWindow, "canvas", {});
  EXPECT_EQ(size.width, 320u);  // no surface yet: the frame size
  state_->views[0].gpu.width = 100, state_->views[0].gpu.height = 50;
  EXPECT_EQ(measureFramePixels(*state_, kWindow, "canvas", {2, true}).height, 100u);
  state_->windows[0].open = false;
  EXPECT_EQ(measureFramePixels(*state_, kWindow, "canvas", {}).error, PlatformError::WindowNotFound);
}

TEST_F(FrameRender, BuffersMustHoldTheImage) {
  std::vector<std::uint8_t> pixels(320 * 240 * 4);
  RenderedFrame f = renderFrameToPixels(*state_, kWindow, "canvas", {}, pixels.data(), pixels.size() - 1, nullptr, 0);
  EXPECT_EQ(f.error, PlatformError::ReferenceRenderSurfaceTooSmall);
  f = renderFrameToPixels(*state_, kWindow, "canvas", {}, pixels.data(), pixels.size(), pixels.data(), 1);
  EXPECT_EQ(f.error, PlatformError::Success);
  RenderCommand unknown{};
  unknown.kind = 15;
  unknown.clip.rect = {0, 0, 10, 10};
  install({unknown});
  f = renderFrameToPixels(*state_, kWindow, "canvas", {}, pixels.data(), pixels.size(), nullptr, 0);
  EXPECT_EQ(f.error, PlatformError::ReferenceRenderUnsupportedCommand);
}

// Text of both faces for the gallery: wrapped and end-aligned, fixed-pitch, cut with an
// ellipsis, an emoji and invalid UTF-8 as boxes, white text at half opacity on black.
RenderCommand textCommand(const char* bytes, std::uint64_t face, float size, float x, float y, RenderColor colour) {
  RenderCommand c{};
  c.kind = 12;
  c.text.source.face = face;
  c.text.source.text = bytes;
  c.text.source.textLength = std::strlen(bytes);
  c.text.source.size = size;
  c.text.source.originX = x;
  c.text.source.originY = y;
  c.text.color = colour;
  return c;
}

// Every drawing kind on one 320 x 240 canvas, in four rows: rectangles, rounded rectangles and a
// line; a star, a stroked path and its zero-length dot, a shadow, a blur, nested clips with
// nested opacity; the image in its six ways beside the texts; boxes for an emoji and invalid
// UTF-8, half-opacity text, and a rotation last (a transform stays for the rest of the list).
// The commands point into the gallery's own storage.
struct Gallery {
  std::vector<RenderCommand> commands;
  GradientStop stops[3] = {{0, 1, 0, 0, 1}, {0.5f, 1, 1, 0, 1}, {1, 0, 0, 1, 1}};
  std::vector<PathElement> star, stroke, dot, square;
  // A 4 x 2 image: red, green, blue, white over black, grey, yellow, transparent.
  std::uint8_t picture[32] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255,
                              0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 0, 255, 0, 0, 0, 0};
  static constexpr std::uint64_t kPicture = 77;
  static constexpr char kWrapped[] = "Wrapped text set at the end of its box";
  static constexpr char kMono[] = "mono 0123";
  static constexpr char kCut[] = "A line far too long to fit";
  static constexpr char kBoxes[] = "emoji \xF0\x9F\x98\x80 bad \xFF\xFE!";
  static constexpr char kFaded[] = "half opacity";

  static Paint solid(float r, float g, float b, float a = 1) {
    Paint p{};
    p.tag = 0;
    p.color = {r, g, b, a};
    return p;
  }
  void add(const RenderCommand& c) { commands.push_back(c); }
  RenderCommand make(std::uint8_t kind) {
    RenderCommand c{};
    c.kind = kind;
    return c;
  }

  Gallery() {
    RenderCommand c = make(5);
    c.fillRect = {0, {0, 0, 320, 240}, solid(1, 1, 1)};
    add(c);
    // Row 1: solid and gradient fills, square and rounded strokes, rounded fills of radius 0
    // and 8, a line.
    c.fillRect = {0, {8, 8, 40, 26}, solid(0.2f, 0.4f, 0.8f)};
    add(c);
    Paint g{};
    g.tag = 1;
    g.gradient = {stops, 3, {54, 0}, {104, 0}};
    c.fillRect = {0, {54, 8, 50, 26}, g};
    add(c);
    c = make(6);
    c.strokeRect = {0, {112, 10, 38, 22}, {0, 0, 0, 0}, 3, solid(0, 0, 0)};
    add(c);
    c.strokeRect = {0, {158, 10, 38, 22}, {6, 6, 6, 6}, 3, solid(0.8f, 0.1f, 0.1f)};
    add(c);
    c = make(7);
    c.fillRoundedRect = {0, {204, 8, 34, 26}, {0, 0, 0, 0}, solid(0.1f, 0.6f, 0.3f)};
    add(c);
    c.fillRoundedRect = {0, {244, 8, 34, 26}, {8, 8, 8, 8}, solid(0.1f, 0.6f, 0.3f)};
    add(c);
    c = make(8);
    c.line = {0, {286, 8}, {312, 34}, 3, solid(0.3f, 0.3f, 0.3f)};
    add(c);
    // Row 2: a five-pointed star in one stroke order, filled even-odd (its pentagon stays
    // empty), a stroked quadratic and cubic with round caps, a zero-length dot.
    for (int i = 0; i < 5; ++i) {
      const double a = -M_PI / 2 + i * 4 * M_PI / 5;
      star.push_back({{{static_cast<float>(34 + 28 * std::cos(a)), static_cast<float>(76 + 28 * std::sin(a))}, {}, {}},
                      static_cast<std::uint8_t>(i == 0 ? 0 : 1)});
    }
    star.push_back({{}, 4});
    c = make(9);
    c.fillPath = {0, {star.data(), star.size()}, solid(0.9f, 0.6f, 0)};
    add(c);
    stroke = {{{{72, 100}, {}, {}}, 0}, {{{88, 50}, {104, 100}, {}}, 2}, {{{118, 50}, {134, 50}, {142, 100}}, 3}};
    c = make(10);
    c.strokePath = {0, {stroke.data(), stroke.size()}, 4, solid(0.2f, 0.2f, 0.7f), 1};
    add(c);
    dot = {{{{158, 76}, {}, {}}, 0}, {{{158, 76}, {}, {}}, 1}};
    c.strokePath = {0, {dot.data(), dot.size()}, 10, solid(0, 0, 0), 1};
    add(c);
    // A shadow (blur 10, spread -2) under a white card, a blur of radius 3 over a cross.
    c = make(13);
    c.shadow = {0, {174, 58, 32, 32}, {4, 4, 4, 4}, 0, 3, 10, -2, {0, 0, 0, 0.6f}};
    add(c);
    c = make(7);
    c.fillRoundedRect = {0, {174, 58, 32, 32}, {4, 4, 4, 4}, solid(1, 1, 1)};
    add(c);
    c = make(5);
    c.fillRect = {0, {216, 71, 30, 6}, solid(0, 0, 0)};
    add(c);
    c.fillRect = {0, {228, 52, 6, 44}, solid(0.9f, 0.1f, 0.1f)};
    add(c);
    c = make(14);
    c.blur = {0, {219, 62, 24, 24}, 3};
    add(c);
    // Nested clips with opacity 0.5 in 0.5: a quarter-strength grey in the clips' overlap.
    c = make(0);
    c.clip = {0, {254, 46, 58, 56}, {}};
    add(c);
    c.clip = {0, {262, 54, 58, 58}, {}};
    add(c);
    c = make(2);
    c.opacity.opacity = 0.5f;
    add(c);
    add(c);
    c = make(5);
    c.fillRect = {0, {250, 40, 70, 70}, solid(0, 0, 0)};
    add(c);
    add(make(3));
    add(make(3));
    add(make(1));
    add(make(1));
    // Row 3: the image drawn stretch, contain and cover (under a clip to its destination),
    // nearest in the upper row and bilinear in the lower one; the texts beside it.
    for (std::uint8_t smooth = 0; smooth < 2; ++smooth) {
      const float y = 116 + 28.0f * smooth;
      for (std::uint8_t fit = 0; fit < 3; ++fit) {
        const RenderRect dest{8 + 40.0f * fit, y, 34, 22};
        if (fit == 2) {
          c = make(0);
          c.clip = {0, dest, {}};
          add(c);
        }
        c = make(11);
        c.image = {0, kPicture, {}, 0, fit, smooth, dest, 1, {}};
        add(c);
        if (fit == 2) add(make(1));
      }
    }
    c = textCommand(kWrapped, 1, 11, 128, 126, {0, 0, 0, 1});
    c.text.source.hasLayout = 1;
    c.text.source.layout.maxWidth = 100;
    c.text.source.layout.wrap = 1;
    c.text.source.layout.align = 2;
    add(c);
    add(textCommand(kMono, 2, 11, 238, 126, {0.1f, 0.2f, 0.6f, 1}));
    c = textCommand(kCut, 1, 11, 238, 152, {0, 0, 0, 1});
    c.text.source.hasLayout = 1;
    c.text.source.layout.maxWidth = 76;
    add(c);
    // Row 4: boxes for an emoji and invalid UTF-8; white text at half opacity on black.
    add(textCommand(kBoxes, 1, 14, 8, 198, {0.7f, 0.1f, 0.1f, 1}));
    c = make(5);
    c.fillRect = {0, {8, 206, 150, 28}, solid(0, 0, 0)};
    add(c);
    c = make(2);
    c.opacity.opacity = 0.5f;
    add(c);
    add(textCommand(kFaded, 1, 14, 16, 226, {1, 1, 1, 1}));
    add(make(3));
    // A rotation last: a fill_rect paints the box of its device bounds; a path shows the
    // rotation itself.
    c = make(4);
    const float s = std::sin(0.3f), k = std::cos(0.3f);
    c.transform = {k, s, -s, k, 270, 205};
    add(c);
    square = {{{{-15, -10}, {}, {}}, 0}, {{{15, -10}, {}, {}}, 1}, {{{15, 10}, {}, {}}, 1}, {{{-15, 10}, {}, {}}, 1}};
    c = make(9);
    c.fillPath = {0, {square.data(), square.size()}, solid(0.6f, 0, 0.6f)};
    add(c);
  }
};

std::string encodePng(const RenderedFrame& f, const std::vector<std::uint8_t>& pixels) {
  std::string png;
  char buffer[4096];
  ByteWriter out{buffer, sizeof buffer, 0, &png, [](void* ctx, const char* b, std::size_t n) noexcept {
                   static_cast<std::string*>(ctx)->append(b, n);
                   return PlatformError::Success;
                 }};
  EXPECT_EQ(writePng(out, static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), pixels.data(),
                     pixels.size()),
            PlatformError::Success);
  EXPECT_EQ(out.flush(), PlatformError::Success);
  return png;
}

// Byte-for-byte against tests/fixtures/ui/frame/<name>.png; ORVANE_UPDATE_GOLDENS=1 rewrites it,
// a mismatch leaves the actual picture in the working folder for a person to open.
void expectGoldenPng(const std::string& name, const std::string& png) {
  const std::filesystem::path golden = testing_support::sourcePath("tests/fixtures/ui/frame/" + name + ".png");
  const char* update = std::getenv("ORVANE_UPDATE_GOLDENS");
  if (update != nullptr && std::string_view(update) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << png;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() != png) {
    const std::filesystem::path actual = std::filesystem::current_path() / (name + ".actual.png");
    std::ofstream(actual, std::ios::binary) << png;
    ADD_FAILURE() << "golden " << golden << " differs; the actual picture is " << actual;
  }
}

TEST_F(FrameRender, TheGalleryMatchesItsGoldensAtScaleOneAndTwo) {
  const Gallery gallery;
  install(gallery.commands);
  ASSERT_EQ(addImageSourceForTesting(*state_, {Gallery::kPicture, 4, 2, gallery.picture, sizeof gallery.picture, 0, 0}),
            PlatformError::Success);
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    RenderedFrame first{}, second{};
    const std::vector<std::uint8_t> a = render(scale, first);
    ASSERT_EQ(first.error, PlatformError::Success);
    EXPECT_EQ(first.width, static_cast<std::uint64_t>(320 * scale));
    const std::vector<std::uint8_t> b = render(scale, second);
    EXPECT_EQ(a, b) << "run after run";
    expectGoldenPng(scale == 1 ? "gallery_1x" : "gallery_2x", encodePng(first, a));
  }
}

// A layout fixture (one node a line: index depth parent kind x y width height) drawn as outlines:
// a stroke_rect per node with its kind as text, over white.
struct LayoutOutline {
  std::vector<RenderCommand> commands;
  std::vector<std::string> labels;
  float width = 0, height = 0;

  explicit LayoutOutline(const std::string& name) {
    std::ifstream in(testing_support::sourcePath("tests/fixtures/ui/layout/" + name + ".txt"));
    std::string parent;
    int index, depth, kind;
    float x, y, w, h;
    std::vector<RenderCommand> nodes;
    while (in >> index >> depth >> parent >> kind >> x >> y >> w >> h) {
      width = std::max(width, x + w), height = std::max(height, y + h);
      RenderCommand c{};
      c.kind = 6;
      c.strokeRect = {0, {x + 0.5f, y + 0.5f, w - 1, h - 1}, {}, 1, Gallery::solid(0.1f, 0.3f, 0.8f)};
      nodes.push_back(c);
      labels.push_back(std::to_string(kind));
    }
    RenderCommand bg{};
    bg.kind = 5;
    bg.fillRect = {0, {0, 0, width, height}, Gallery::solid(1, 1, 1)};
    commands.push_back(bg);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      commands.push_back(nodes[i]);
      const RenderRect& r = nodes[i].strokeRect.rect;
      commands.push_back(textCommand(labels[i].c_str(), 1, 11, r.x + 3, r.y + 12, {0.1f, 0.3f, 0.8f, 1}));
    }
  }
};

TEST_F(FrameRender, LayoutFixturesDrawAsOutlines) {
  for (const char* name : {"grid", "split", "titled_panel", "virtual_rows"}) {
    SCOPED_TRACE(name);
    const LayoutOutline outline(name);
    ASSERT_GT(outline.commands.size(), 1u);
    state_->views[0].frame = {0, 0, outline.width, outline.height};
    install(outline.commands);
    RenderedFrame f{};
    const std::vector<std::uint8_t> px = render(1, f);
    ASSERT_EQ(f.error, PlatformError::Success);
    expectGoldenPng(std::string("layout_") + name, encodePng(f, px));
  }
}

TEST_F(FrameRender, TheBackgroundClearsAndFrameTimeComesFromTheView) {
  CanvasRenderState* r = canvasRenderState(*state_, 0, true);
  ASSERT_NE(r, nullptr);
  r->background = {0, 0, 1, 1};
  // A motion that fades its element in over a second, sampled at the view's stored time.
  RenderCommand c{};
  c.kind = 5;
  c.fillRect = {9, {0, 0, 10, 10}, Gallery::solid(1, 1, 1)};
  install({c});
  CanvasMotion& m = r->motions[0];
  m = {};
  m.elementId = 9;
  m.durationMs = 1000;
  m.opacityFrom = 0, m.hasOpacityFrom = 1, m.opacityTo = 1, m.hasOpacityTo = 1;
  r->motionCount = 1;
  RenderedFrame f{};
  std::vector<std::uint8_t> px = render(1, f);
  ASSERT_EQ(f.error, PlatformError::Success);
  EXPECT_EQ(px[(20 * 320 + 20) * 4 + 2], 255);  // background blue
  EXPECT_EQ(px[0], 0);  // time 0: the element is transparent
  state_->views[0].gpu.timestampNs = 1'000'000'000;
  px = render(1, f);
  EXPECT_EQ(px[0], 255);
}

// Which of the thread's render blocks a render finds missing when the address space runs out.
enum class MissingBlock { RenderScratch, TextScratch, GlyphScratch };

// Maps the blocks before the missing one, cuts the address space to nothing and renders a text:
// the render scratch and the frame compile's text scratch answer OutOfMemory with the pixels left
// as they were; the glyph scratch draws the glyphs as boxes. Once pages can be had again the same
// render draws the text's outlines. Run in a child.
void renderWithout(RuntimeState& state, MissingBlock missing) {
  RenderCommand bg{};
  bg.kind = 5;
  bg.fillRect = {0, {0, 0, 320, 240}, Gallery::solid(1, 1, 1)};
  const std::vector<RenderCommand> plain = {bg};
  const std::vector<RenderCommand> text = {bg, textCommand("Ag", 1, 40, 20, 60, {0, 0, 0, 1})};
  const FramePixelSize size = measureFramePixels(state, kWindow, "canvas", {1, true});
  std::vector<std::uint8_t> cut(size.bytes, 7), after(size.bytes), scratch(size.bytes);
  // Every library's thread storage is allocated on first touch: touch it while pages can be had.
  if (renderScratchMappedForTesting() || sceneScratchMappedForTesting() || drawPacketScratchMappedForTesting() ||
      retainedIndexRegionMappedForTesting() || glyphAdvanceCacheCountsForTesting().misses != 0)
    std::_Exit(2);
  if (missing == MissingBlock::TextScratch) {
    CanvasFramePlan empty{};
    if (drawCompiledFrame(state, 0, empty, nullptr, 1, size, after.data(), nullptr, 0, false) != PlatformError::Success)
      std::_Exit(2);
  }
  if (missing == MissingBlock::GlyphScratch) {
    if (installRenderCommandsForTesting(state, 0, plain.data(), plain.size()) != PlatformError::Success) std::_Exit(2);
    if (renderFrameToPixels(state, kWindow, "canvas", {1, true}, after.data(), after.size(), scratch.data(),
                            scratch.size()).error != PlatformError::Success)
      std::_Exit(2);
  }
  if (installRenderCommandsForTesting(state, 0, text.data(), text.size()) != PlatformError::Success) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const rlimit open = limit;
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const RenderedFrame without =
      renderFrameToPixels(state, kWindow, "canvas", {1, true}, cut.data(), cut.size(), scratch.data(), scratch.size());
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  const RenderedFrame with = renderFrameToPixels(state, kWindow, "canvas", {1, true}, after.data(), after.size(),
                                                 scratch.data(), scratch.size());
  if (with.error != PlatformError::Success) std::_Exit(3);
  if (missing == MissingBlock::GlyphScratch) {
    // Boxes where the outlines go: some ink, and not the outlines' ink.
    const bool inked = std::any_of(cut.begin(), cut.end(), [](std::uint8_t v) { return v < 128; });
    std::_Exit(without.error == PlatformError::Success && inked && cut != after ? 0 : 4);
  }
  const bool untouched = std::all_of(cut.begin(), cut.end(), [](std::uint8_t v) { return v == 7; });
  std::_Exit(without.error == PlatformError::OutOfMemory && untouched ? 0 : 5);
}

TEST_F(FrameRender, ARenderWhoseThreadCannotGetItsBlocksAnswersOrDrawsBoxesAndTheNextRenderTriesAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (MissingBlock missing : {MissingBlock::RenderScratch, MissingBlock::TextScratch, MissingBlock::GlyphScratch}) {
    SCOPED_TRACE(static_cast<int>(missing));
    EXPECT_EXIT(renderWithout(*state_, missing), testing::ExitedWithCode(0), "");
  }
}

TEST_F(FrameRender, AShortScratchDrawsUntilABlur) {
  RenderCommand fill{};
  fill.kind = 5;
  fill.fillRect = {0, {0, 0, 10, 10}, Gallery::solid(1, 1, 1)};
  RenderCommand blur{};
  blur.kind = 14;
  blur.blur = {0, {0, 0, 20, 20}, 3};
  install({fill});
  std::vector<std::uint8_t> pixels(320 * 240 * 4), scratch(pixels.size() - 1);
  RenderedFrame f = renderFrameToPixels(*state_, kWindow, "canvas", {}, pixels.data(), pixels.size(), scratch.data(),
                                        scratch.size());
  EXPECT_EQ(f.error, PlatformError::Success);
  install({fill, blur});
  std::fill(pixels.begin(), pixels.end(), 0);
  f = renderFrameToPixels(*state_, kWindow, "canvas", {}, pixels.data(), pixels.size(), scratch.data(), scratch.size());
  EXPECT_EQ(f.error, PlatformError::ReferenceRenderUnsupportedCommand);
  EXPECT_EQ(pixels[0], 255);  // the earlier command stays drawn
}

TEST_F(FrameRender, TheLayerEntriesMeasureAndRenderByViewIndex) {
  LayerServices services{};
  installFrameLayerServices(services);
  std::size_t bytes = 0;
  ASSERT_EQ(services.measureFramePixels(nullptr, state_, 0, Text("canvas", 6), 2, &bytes), PlatformError::Success);
  EXPECT_EQ(bytes, 640u * 480 * 4);
  std::vector<std::uint8_t> pixels(bytes), scratch(bytes);
  std::uint32_t w = 0, h = 0;
  ASSERT_EQ(services.renderFrameToPixels(nullptr, state_, 0, pixels.data(), scratch.data(), bytes, &w, &h),
            PlatformError::Success);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
}

}  // namespace
}  // namespace ui::frame

namespace ui::frame {
namespace {

// A compiled frame's font table decides which font draws each face; faces it does not list are
// drawn with the embedded fonts.
TEST_F(FrameRender, TheFramesFontTableChoosesTheFontOfAFace) {
  auto textOf = [](std::uint64_t face) {
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    c.text.source.face = face;
    c.text.source.text = "illiWWm";
    c.text.source.textLength = 7;
    c.text.source.size = 24;
    c.text.source.originX = 4;
    c.text.source.originY = 40;
    c.text.color = {0, 0, 0, 1};
    return c;
  };
  std::vector<RenderPlanEntry> entries(kRenderPlanCapacity);
  auto draw = [&](std::uint64_t face, const FontTableEntry* fonts, std::uint64_t fontCount) {
    install({textOf(face)});
    CanvasFrameInput in;
    in.forceFullCompile = 1;
    in.fontTable = fonts;
    in.fontTableCount = fontCount;
    CanvasFrameOutput out{};
    compileCanvasFrame(out, *state_, 0, in, {entries.data(), entries.size()});
    EXPECT_EQ(out.status, PlatformError::Success);
    const FramePixelSize size = computePixelSize(out.plan.viewportWidth, out.plan.viewportHeight, 1);
    std::vector<std::uint8_t> pixels(size.bytes);
    EXPECT_EQ(drawCompiledFrame(*state_, 0, out.plan, entries.data(), 1, size, pixels.data(), nullptr, 0, true),
              PlatformError::Success);
    return pixels;
  };
  const std::vector<std::uint8_t> sans = draw(1, nullptr, 0), mono = draw(2, nullptr, 0);
  ASSERT_NE(sans, mono);
  // The glyphs change, not where the text measured them to go.
  const FontTableEntry monoForOne[] = {{5, &builtInFontRecord(1)}, {1, &builtInFontRecord(2)}};
  const std::vector<std::uint8_t> listed = draw(1, monoForOne, 2);
  EXPECT_NE(listed, sans) << "face 1 is listed with the monospaced font";
  EXPECT_NE(listed, mono);
  EXPECT_EQ(draw(2, monoForOne, 2), mono) << "face 2 is not listed";
  const FontTableEntry sansForOne[] = {{1, &builtInFontRecord(1)}};
  EXPECT_EQ(draw(1, sansForOne, 1), sans);
}

}  // namespace
}  // namespace ui::frame
