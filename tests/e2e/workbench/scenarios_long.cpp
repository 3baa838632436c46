// Scenarios "long-...": long use: tasks going on after a restart, many tasks, child processes, failed Runs.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

int longUseScenario(PageDriver& page, const ScenarioOptions& o) {
  (void)page;
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
