// The answer rules of the image registry hook: a published media frame meets a registry program
// whose first answer breaks one rule, and the upload ends the process with that rule's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame/commands/media_textures.h"
#include "tests/support/ui_frame_step/media_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/media_surfaces.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {
namespace {

using namespace frame_testing;
namespace ir = image_registry;

// How the registry program breaks its answer to the channel question.
enum class Broken { Version, Kind, Padding, ReservedWord, Outcome, TakeOverWithoutChannel };
Broken gBroken = Broken::Version;

// A test stand-in for an application's registry program: to the first surface's channel question
// it answers "a new channel, the first" (as the built-in rule does), broken one way.
std::size_t brokenRegistry(const void* request, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, ir::kAnswerSize);
  put32(a, 1), put32(a + 4, q[2]), put32(a + 12, 0), put32(a + 16, ir::kNewChannel), put32(a + 20, ir::kNone);
  switch (gBroken) {
    case Broken::Version: put32(a, 2); break;
    case Broken::Kind: put32(a + 4, q[2] + 1u); break;
    case Broken::Padding: a[28] = 1; break;
    case Broken::ReservedWord: put32(a + 8, 1); break;
    case Broken::Outcome: put32(a + 16, ir::kRefresh); break;
    case Broken::TakeOverWithoutChannel: put32(a + 12, ir::kNone), put32(a + 16, ir::kTakeOver); break;
  }
  return ir::kAnswerSize;
}

class MediaRegistryContracts : public MediaRuntimeFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaRuntimeFixture::SetUp();
    pixels_.assign(64, 7);
  }

  std::vector<std::uint8_t> pixels_;
};

TEST_F(MediaRegistryContracts, BrokenRegistryAnswersEndTheUpload) {
  struct Case {
    Broken broken;
    const char* text;
  };
  const Case cases[] = {
      {Broken::Version, "^invalid compiled image registry shape\n"},
      {Broken::Kind, "^invalid compiled image registry shape\n"},
      {Broken::Padding, "^invalid compiled image registry padding\n"},
      {Broken::ReservedWord, "^invalid compiled image registry admission\n"},
      {Broken::Outcome, "^invalid compiled image registry admission\n"},
      {Broken::TakeOverWithoutChannel, "^missing compiled image registry selection\n"},
  };
  state_->hooks.imageRegistry = brokenRegistry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gBroken = c.broken;
    publishMediaFrame(0, kMediaToken, 1, pixels_.data(), 4, 4, 64, 1, 7);
    EXPECT_DEATH(uploadMediaSurfaceTextures(*state_), c.text);
  }
}

}  // namespace
}  // namespace ui::frame
