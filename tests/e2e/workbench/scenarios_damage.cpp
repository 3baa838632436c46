// Scenarios "damage-...": store damage: damaged, unreadable and interrupted stores at start-up.
#include <cstdio>

#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {

int storeDamageScenario(PageDriver& page, const ScenarioOptions& o) {
  (void)page;
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
