// Scenarios "page-...": the page a user lives in: notifications, the window.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

int pageScenario(PageDriver& page, const ScenarioOptions& o) {
  (void)page;
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
