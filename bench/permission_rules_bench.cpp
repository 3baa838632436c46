// Permission rule matching of a compound shell command against a 1,000-rule set, and the whole
// decision over the same rules. The "allocs" counter is the number of heap allocations per
// iteration: a command that fits the 2,048-byte decoding buffer is decoded and split on the
// stack, so matching it allocates nothing.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"

#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/permissions/permission_rules.h"

namespace {

using engine::tools::ListedRule;
using engine::tools::MatchContext;
using engine::tools::PermissionBehavior;
using engine::tools::PermissionContext;
using engine::tools::PermissionRule;
using engine::tools::PermissionRuleKind;
using engine::tools::PermissionRuleSource;

// 999 rules that name other commands, then the one that covers every part.
std::vector<PermissionRule> ruleSet() {
  std::vector<PermissionRule> rules;
  for (int i = 0; i < 999; ++i) {
    rules.push_back({"Bash", "tool" + std::to_string(i) + " run:*", 0, PermissionRuleKind::BashPattern});
  }
  rules.push_back({"Bash", "*", 0, PermissionRuleKind::BashPattern});
  return rules;
}

const std::string kInput =
    R"({"command":"cd src && timeout 30 git status --short; ls -la | grep \"\\.cpp\" 2>&1 && echo done > /dev/null"})";

void BM_RuleSetAgainstCompoundCommand(benchmark::State& state) {
  const std::vector<PermissionRule> rules = ruleSet();
  const MatchContext context;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    bool any = false;
    for (const PermissionRule& rule : rules) {
      any = engine::tools::ruleMatchesCall(rule, context, "Bash", kInput, PermissionBehavior::Allow);
      if (any) break;
    }
    allocations += bench_support::allocationCount() - before;
    benchmark::DoNotOptimize(any);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}
BENCHMARK(BM_RuleSetAgainstCompoundCommand);

void BM_DecisionOverRuleSet(benchmark::State& state) {
  std::vector<PermissionRuleSource> sources(1);
  for (PermissionRule& rule : ruleSet()) sources[0].allow.push_back(ListedRule{std::move(rule), {}});
  PermissionContext context;
  context.importedRules = &sources;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    benchmark::DoNotOptimize(engine::tools::decidePermission(context, "Bash", kInput));
    allocations += bench_support::allocationCount() - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecisionOverRuleSet);

}  // namespace

BENCHMARK_MAIN();
