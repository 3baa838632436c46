/*
 * Runs softwareRenderingOnly over a table of literal environments, and readRenderEnvironment over
 * a temporary folder used in place of /dev/dri, so neither the machine's GPU nor its Mesa settings
 * affect the results that are checked.
 */
#include "ui/host_gtk/render_policy.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ui::host_gtk {
namespace {

TEST(RenderPolicy, OnlyAGpuWithNoSoftwareDriverChosenDrawsWithGl) {
  struct Case {
    const char* name;
    RenderEnvironment environment;
    bool software;
  };
  // The environment's fields are LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER and renderNode, in that
  // order. "True" and "SWRAST" also check that letter case is ignored.
  const Case cases[] = {
      {"a render node and nothing chosen", {"", "", true}, false},
      {"no render node", {"", "", false}, true},
      {"Mesa told to render in software", {"1", "", true}, true},
      {"the same in words", {"True", "", true}, true},
      {"told not to", {"0", "", true}, false},
      {"llvmpipe chosen", {"", "llvmpipe", true}, true},
      {"softpipe chosen", {"", "softpipe", true}, true},
      {"swrast chosen", {"", "SWRAST", true}, true},
      {"a hardware driver chosen", {"", "radeonsi", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(softwareRenderingOnly(c.environment), c.software) << c.name;
}

TEST(RenderPolicy, ARenderNodeCountsOnlyWhenItIsThere) {
  testing_support::TempDir dir;
  EXPECT_FALSE(readRenderEnvironment(dir.file("missing").c_str()).renderNode);
  dir.write("card0", "");
  EXPECT_FALSE(readRenderEnvironment(dir.path().c_str()).renderNode) << "a card without a render node";
  // An ordinary empty file is enough, because the probe looks at the name and the access rights,
  // not at the file type.
  dir.write("renderD128", "");
  EXPECT_TRUE(readRenderEnvironment(dir.path().c_str()).renderNode);
}

}  // namespace
}  // namespace ui::host_gtk
