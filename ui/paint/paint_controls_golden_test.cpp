// The control gallery: every control recipe in every state (at rest, hovered, pressed, focused,
// disabled, small and large), painted on the null platform and compared with its goldens at
// densities 0, 1 and 2, and at scale 2 with geometry and text snapping on. Underline tabs need
// the view-wide underline flag, so they are a second canvas whose pixels go below the first.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/byte_writer.h"
#include "ui/runtime/png_writer.h"

namespace ui::paint {
namespace {

using namespace gallery;

ui::PlatformError appendTo(void* context, const char* bytes, std::size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return ui::PlatformError::Success;
}

std::string encodePng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
  std::string png;
  char buffer[4096];
  ByteWriter out{};
  out.buffer = buffer;
  out.capacity = sizeof buffer;
  out.context = &png;
  out.drain = appendTo;
  EXPECT_EQ(writePng(out, width, height, pixels.data(), pixels.size()), PlatformError::Success);
  EXPECT_EQ(out.flush(), PlatformError::Success);
  return png;
}

// The gallery's pixels under the settings at the scale.
std::vector<std::uint8_t> render(Gallery g, std::uint8_t density, float scale, bool underline, std::uint32_t& w,
                                 std::uint32_t& h) {
  testing_support::UiCanvas canvas(kWidth, g.height());
  PaintContext& c = canvas.view().paintSettings;
  c.density = density;
  c.underlineTabs = underline ? 1 : 0;
  if (scale != 1) {
    c.scale = scale;
    c.snapGeometry = c.snapText = 1;
  }
  canvas.view().layoutContext.density = density;
  EXPECT_EQ(canvas.setTree(&g.root()), PlatformError::Success);
  InteractionInputs inputs{};
  inputs.windowFocused = 1;
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, inputs);
  EXPECT_EQ(r.error, PlatformError::Success);
  return canvas.renderPixels(scale, w, h);
}

std::string galleryPng(std::uint8_t density, float scale) {
  std::uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
  std::vector<std::uint8_t> pixels = render(controls(), density, scale, false, w, h);
  const std::vector<std::uint8_t> tabs = render(underlineTabs(), density, scale, true, w2, h2);
  EXPECT_EQ(w, w2);
  pixels.insert(pixels.end(), tabs.begin(), tabs.end());
  return encodePng(w, h + h2, pixels);
}

TEST(PaintControlsGolden, EveryControlInEveryStateMatchesItsGoldens) {
  struct Case {
    const char* name;
    std::uint8_t density;
    float scale;
  };
  for (const Case& c : {Case{"controls-d0", 0, 1}, Case{"controls-d1", 1, 1}, Case{"controls-d2", 2, 1},
                        Case{"controls-d1-x2", 1, 2}}) {
    SCOPED_TRACE(c.name);
    const std::string png = galleryPng(c.density, c.scale);
    EXPECT_EQ(png, galleryPng(c.density, c.scale));
    testing_support::expectPngMatchesGolden(c.name, png);
  }
}

}  // namespace
}  // namespace ui::paint
