/*
 * Gathers two Mesa variables and a probe for a usable render node into a RenderEnvironment, then
 * decides from that struct alone whether GL would be software. The process environment and the
 * disk are touched only while gathering, so the decision can be tested with literal values.
 */
#include "ui/host_gtk/render_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ui::host_gtk {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

RenderEnvironment readRenderEnvironment(const char* driFolder) {
  // A folder that cannot be opened leaves renderNode false, which softwareRenderingOnly takes as
  // software.
  RenderEnvironment environment{variable("LIBGL_ALWAYS_SOFTWARE"), variable("GALLIUM_DRIVER"), false};
  DIR* dir = ::opendir(driFolder);
  if (dir == nullptr) return environment;
  while (const dirent* entry = ::readdir(dir)) {
    // The name is resolved against the open folder. A node lacking read or write access is passed
    // over and the scan goes on to the next entry.
    if (std::string_view(entry->d_name).starts_with("renderD") &&
        ::faccessat(::dirfd(dir), entry->d_name, R_OK | W_OK, 0) == 0) {
      environment.renderNode = true;
      break;
    }
  }
  ::closedir(dir);
  return environment;
}

bool softwareRenderingOnly(const RenderEnvironment& environment) {
  if (!environment.renderNode) return true;
  const std::string software = lower(environment.libglAlwaysSoftware);
  if (software == "1" || software == "true" || software == "yes" || software == "y") return true;
  const std::string driver = lower(environment.galliumDriver);
  return driver == "llvmpipe" || driver == "softpipe" || driver == "swrast";
}

}  // namespace ui::host_gtk
