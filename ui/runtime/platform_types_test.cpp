/*
 * Checks the name lookups at the edges of their tables, a sample of error numbers and names, and
 * the initial state and kind decoding of a new event. Expected values are written as literals, so
 * reordering a table or renumbering a checked enumerator fails here.
 */
#include "ui/runtime/platform_types.h"

#include <gtest/gtest.h>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_event.h"

namespace ui {
namespace {

TEST(PlatformTypes, NamesOfKindsFeaturesAndViews) {
  EXPECT_EQ(platformEventKindName(0), "app_start");
  EXPECT_EQ(platformEventKindName(28), "video");
  EXPECT_EQ(platformEventKindName(0x20 | 10), "bridge_message");  // bits above the low five are ignored
  // 29 is the first value past the table that still fits in five bits.
  EXPECT_EQ(platformEventKindName(29), "unknown");
  EXPECT_EQ(parsePlatformFeature("main_webview"), PlatformFeature::main_webview);
  EXPECT_EQ(parsePlatformFeature("mainWebView"), PlatformFeature::main_webview);
  // The last entry, index 27, shows that the search reaches the table's end.
  EXPECT_EQ(parsePlatformFeature("videoPlayback"), PlatformFeature::video_playback);
  EXPECT_EQ(parsePlatformFeature("menus"), PlatformFeature::menus);
  // Differs from the camelCase form only in its capital M.
  EXPECT_EQ(parsePlatformFeature("MainWebView"), PlatformFeature::none);
  EXPECT_EQ(platformFeatureName(PlatformFeature::window_hide_on_close), "window_hide_on_close");
  EXPECT_EQ(viewKindName(17), "gpu_surface");
  EXPECT_EQ(viewKindName(19), "toolbar");
  // 31 is the largest value five bits can hold.
  EXPECT_EQ(viewKindName(31), "toolbar");
}

TEST(PlatformErrors, NumbersAndNames) {
  EXPECT_EQ(platformErrorName(PlatformError::Success), "Success");
  EXPECT_EQ(platformErrorNumber(PlatformError::PermissionDenied), 1);
  EXPECT_EQ(platformErrorNumber(PlatformError::UnsupportedService), 341);
  EXPECT_EQ(platformErrorNumber(PlatformError::ImageTooLarge), 450);
  EXPECT_EQ(platformErrorNumber(PlatformError::ImageDecodeFailed), 451);
  EXPECT_EQ(platformErrorNumber(PlatformError::DuplicateWindowLabel), 392);
  EXPECT_EQ(platformErrorName(PlatformError::LocalTimeFormatFailed), "LocalTimeFormatFailed");
  EXPECT_EQ(platformErrorName(static_cast<PlatformError>(2)), "Unknown");
}

TEST(PlatformEvent, KindByteReadsItsLowFiveBitsAndPayloadStartsZero) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::wake);
  // Reading through unsigned char may alias any object, so the loop covers every payload byte,
  // whichever union member is in use.
  const auto* raw = reinterpret_cast<const unsigned char*>(&e.payload);
  for (std::size_t i = 0; i < sizeof e.payload; ++i) ASSERT_EQ(raw[i], 0) << i;
  // 0xE0 sets the three high bits: the byte is 0xF2, and its low five bits are still 18, wake.
  e.kind = 0xE0 | 18;
  EXPECT_EQ(e.eventKind(), PlatformEventKind::wake);
}

}  // namespace
}  // namespace ui
