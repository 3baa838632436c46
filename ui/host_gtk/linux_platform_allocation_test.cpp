// The Linux platform's context under refused allocations: a program of its own, since it replaces
// the global operator new (the other tests keep the sanitizer's own).
#include <gtest/gtest.h>

#include "tests/support/thread_refusal.h"
#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

// Each allocation the context makes, refused in turn, answers null and leaves nothing; the first
// number past them makes the context.
TEST(LinuxPlatformAllocation, AContextWhoseMemoryIsRefusedIsNotMade) {
  long refusals = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    LinuxPlatformContext* made = nullptr;
    const bool refused = testing_support::refusingAllocationNumber(n, [&] {
      LinuxPlatformSettings settings;
      settings.defaultTitle = "Orvane";
      settings.applicationName = "Orvane";
      made = createLinuxPlatformContext(nullptr, std::move(settings));
    });
    if (!refused) {
      ASSERT_NE(made, nullptr);
      EXPECT_EQ(made->defaultTitle, "Orvane");
      delete made;
      break;
    }
    EXPECT_EQ(made, nullptr);
    ++refusals;
  }
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace ui::host_gtk
