// The runtime the media upload tests run against (test code only): the null platform with GPU
// surfaces and images, the runtime's allocator on the C heap, its media token set and the
// canvas view declared; every media frame slot is ended before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/media_surfaces.h"

namespace ui::frame::frame_testing {

inline constexpr std::uint64_t kMediaToken = 0x5eed;

inline void* heapAllocate(void*, std::size_t length, std::size_t, std::uintptr_t) { return std::malloc(length); }
inline void heapRelease(void*, void* address, std::size_t, std::size_t, std::uintptr_t) { std::free(address); }
inline const AllocatorOperations kHeap{heapAllocate, heapRelease};

class MediaRuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t k = 0; k < kMediaFrameSlots; ++k) endMediaSurface(k);
    platform_ = null_platform::createNullPlatform();
    platform_->config.gpuSurfaces = true;
    platform_->config.images = true;
    RuntimeOptions options = nullPlatformOptions(*platform_);
    options.allocator = Allocator{nullptr, &kHeap};
    state_ = startRuntime(options);
    state_->mediaRegistrationKey = kMediaToken;
    declareCanvasView(*state_);
  }
  void TearDown() override {
    for (std::size_t k = 0; k < kMediaFrameSlots; ++k) endMediaSurface(k);
    stopRuntime(state_, platform_);
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
};

}  // namespace ui::frame::frame_testing
