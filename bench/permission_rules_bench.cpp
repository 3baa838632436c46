// Permission rule matching against 1,000-rule sets.
//
// - Shell rules: a compound command against 1,000 Bash patterns, by rule and through the whole
//   decision. The "allocs" counter is the number of heap allocations per iteration: given the
//   call's decoded input, a command of up to 2,048 bytes is split on the stack, so matching it
//   allocates nothing; the decision pays for the one decode of the input.
// - Path rules with link resolution against the same rules without it: 1,000 deny path rules
//   that all miss, tested against an Edit target in a real folder (a plain file, and a link that
//   leads out of the working folder). "Without" is the check as it stood before links were
//   followed, rebuilt here from the public text functions (decode, resolve as text, normalise,
//   anchor, glob, per rule); "with" is ruleMatchesCall over one RuleCall, whose CallTarget
//   resolves the links once per call (and also does the text work once per call, which is why
//   it can come out ahead). BM_LinkResolutionOfOneCall is the resolution's own cost per call.
// - Legacy rules: prefix and path-glob entries over a decoded input; "allocs" should be 0.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"

#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_input.h"
#include "engine/tools/permissions/legacy_rules.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/permissions/permission_paths.h"
#include "engine/tools/permissions/permission_rules.h"

namespace {

using engine::tools::CallTarget;
using engine::tools::LegacyRule;
using engine::tools::LegacyRuleSet;
using engine::tools::ListedRule;
using engine::tools::MatchContext;
using engine::tools::PermissionBehavior;
using engine::tools::PermissionContext;
using engine::tools::PermissionRule;
using engine::tools::PermissionRuleKind;
using engine::tools::PermissionRuleSource;
using engine::tools::RuleCall;
using engine::tools::ToolInput;

// ---- Shell rules ----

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
  const ToolInput input(kInput);
  const CallTarget target = CallTarget::fromInput(context, kInput);
  const RuleCall call{input, target};
  (void)input.object();  // decoded once, outside the loop, as the decision does per call
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    bool any = false;
    for (const PermissionRule& rule : rules) {
      any = engine::tools::ruleMatchesCall(rule, "Bash", call, PermissionBehavior::Allow);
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

// ---- Path rules, with and without link resolution ----

// A working folder w beside a folder outside it, made once for the program:
// w/src/a.c (a file) and w/src/link.c -> ../../outside/x.c.
struct LinkedFolder {
  LinkedFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "permission-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::filesystem::create_directories(root + "/w/src");
    std::filesystem::create_directories(root + "/outside");
    std::filesystem::create_symlink("../../outside/x.c", root + "/w/src/link.c");
    (void)std::system(("touch " + root + "/w/src/a.c " + root + "/outside/x.c").c_str());
    context.workingDirectory = root + "/w";
    context.home = root;
    context.projectRoot = root + "/w";
  }
  ~LinkedFolder() { std::filesystem::remove_all(root); }

  std::string root;
  MatchContext context;
};

LinkedFolder& folder() {
  static LinkedFolder instance;
  return instance;
}

// 1,000 deny rules anchored at the working folder, none of which covers src/.
std::vector<PermissionRule> pathRuleSet() {
  std::vector<PermissionRule> rules;
  for (int i = 0; i < 1000; ++i) {
    rules.push_back({"Edit", "gen" + std::to_string(i) + "/**", 3, PermissionRuleKind::PathPattern});
  }
  return rules;
}

std::string editInput(std::string_view path) {
  std::string input = R"({"file_path":)";
  engine::support::appendJsonString(input, path);
  input += R"(,"old_string":"a","new_string":"b"})";
  return input;
}

// The path test as it stood before links were followed: everything from the input text, for
// every rule.
bool lexicalPathRuleMatches(const PermissionRule& rule, const MatchContext& context,
                            std::string_view input) {
  const std::string_view raw = engine::tools::rawToolPath(input);
  if (raw.empty()) return false;
  auto decoded = engine::support::unescapeJsonStringStrict(raw);
  const std::string path = decoded ? std::move(*decoded) : std::string(raw);
  const auto resolved = engine::tools::resolveToolPath(context, path);
  if (!resolved) return false;
  const auto normalized = engine::tools::normalizeAbsolutePath(*resolved);
  if (!normalized) return false;
  const auto anchor = engine::tools::normalizeAbsolutePath(context.workingDirectory);
  if (!anchor) return false;
  const std::string_view p = *normalized;
  if (!p.starts_with(*anchor)) return false;
  if (p.size() != anchor->size() && p[anchor->size()] != '/') return false;
  std::string_view rest = p.substr(anchor->size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return engine::tools::pathGlobMatch(rule.specifier, rest);
}

void BM_PathRulesWithoutLinkResolution(benchmark::State& state, std::string_view path) {
  const MatchContext& context = folder().context;
  const std::vector<PermissionRule> rules = pathRuleSet();
  const std::string input = editInput(path);
  for (auto _ : state) {
    bool any = false;
    for (const PermissionRule& rule : rules) {
      if (rule.tool == "Edit" && lexicalPathRuleMatches(rule, context, input)) {
        any = true;
        break;
      }
    }
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}

void BM_PathRulesWithLinkResolution(benchmark::State& state, std::string_view path) {
  const MatchContext& context = folder().context;
  const std::vector<PermissionRule> rules = pathRuleSet();
  const std::string text = editInput(path);
  for (auto _ : state) {
    // One call: its decode and its target, resolved at most once for all 1,000 rules.
    const ToolInput input(text);
    const CallTarget target = CallTarget::fromInput(context, text);
    const RuleCall call{input, target};
    bool any = false;
    for (const PermissionRule& rule : rules) {
      if (engine::tools::ruleMatchesCall(rule, "Edit", call, PermissionBehavior::Deny)) {
        any = true;
        break;
      }
    }
    benchmark::DoNotOptimize(any);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}

// What following the links costs one call: the target and the working folder resolved.
void BM_LinkResolutionOfOneCall(benchmark::State& state, std::string_view path) {
  const MatchContext& context = folder().context;
  const std::string text = editInput(path);
  for (auto _ : state) {
    const CallTarget target = CallTarget::fromInput(context, text);
    benchmark::DoNotOptimize(target.resolved());
    benchmark::DoNotOptimize(target.resolvedDirectory(engine::tools::ContextDirectory::WorkingDirectory));
  }
}
BENCHMARK_CAPTURE(BM_LinkResolutionOfOneCall, plain_file, "src/a.c");
BENCHMARK_CAPTURE(BM_LinkResolutionOfOneCall, link_out, "src/link.c");

BENCHMARK_CAPTURE(BM_PathRulesWithoutLinkResolution, plain_file, "src/a.c");
BENCHMARK_CAPTURE(BM_PathRulesWithLinkResolution, plain_file, "src/a.c");
BENCHMARK_CAPTURE(BM_PathRulesWithoutLinkResolution, link_out, "src/link.c");
BENCHMARK_CAPTURE(BM_PathRulesWithLinkResolution, link_out, "src/link.c");

// The whole decision of an accept_edits Edit over the 1,000 deny rules: the rules, the
// sensitive screen and the working-folder test share one resolution.
void BM_DecisionOverPathRules(benchmark::State& state, std::string_view path) {
  std::vector<PermissionRuleSource> sources(1);
  for (PermissionRule& rule : pathRuleSet()) sources[0].deny.push_back(ListedRule{std::move(rule), {}});
  std::atomic<std::uint8_t> mode{static_cast<std::uint8_t>(engine::tools::PermissionMode::AcceptEdits)};
  PermissionContext context;
  context.importedRules = &sources;
  context.matchContext = folder().context;
  context.mode = &mode;
  const std::string input = editInput(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::tools::decidePermission(context, "Edit", input));
  }
}
BENCHMARK_CAPTURE(BM_DecisionOverPathRules, plain_file, "src/a.c");
BENCHMARK_CAPTURE(BM_DecisionOverPathRules, link_out, "src/link.c");

// ---- Legacy rules ----

void BM_LegacyRulesOverDecodedInput(benchmark::State& state) {
  LegacyRuleSet rules;
  for (int i = 0; i < 50; ++i) {
    rules.entries.push_back({"Bash", "tool" + std::to_string(i), std::nullopt, PermissionBehavior::Allow});
  }
  rules.entries.push_back({"Bash", "git", "src/**/*.cpp", PermissionBehavior::Ask});
  rules.entries.push_back({"Bash", "ls", std::nullopt, PermissionBehavior::Allow});
  const ToolInput input(
      R"({"command":"git status --short; ls -la && timeout 5 git log","path":"src/a/../b/c.cpp"})");
  (void)input.object();
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = bench_support::allocationCount();
    benchmark::DoNotOptimize(engine::tools::evaluateLegacyRules(rules, "Bash", input));
    allocations += bench_support::allocationCount() - before;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LegacyRulesOverDecodedInput);

}  // namespace

BENCHMARK_MAIN();
