// Scenarios "brought-...": what users bring: settings files, several MCP servers, skills they call, schedules.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

int broughtScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
