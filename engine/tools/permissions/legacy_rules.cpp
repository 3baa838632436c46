#include "engine/tools/permissions/legacy_rules.h"

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/shell_words.h"

namespace engine::tools {
namespace {

using Result = std::optional<PermissionBehavior>;

// Lower is stricter: deny, ask, no result, allow.
int strictness(const Result& r) noexcept {
  if (!r) return 2;
  switch (*r) {
    case PermissionBehavior::Deny: return 0;
    case PermissionBehavior::Ask: return 1;
    case PermissionBehavior::Allow: return 3;
  }
  return 2;
}

// The stricter of the two; the first between equals.
Result stricter(const Result& a, const Result& b) noexcept { return strictness(b) < strictness(a) ? b : a; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lexical clean with "/" as the only separator; a ".." that cannot climb is dropped in an
// absolute path and kept in a relative one.
std::string cleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view component = path.substr(i, end - i);
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(component);
      }
      continue;
    }
    kept.push_back(component);
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(kept[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool entryMatchesPath(const LegacyRule& entry, std::string_view input) {
  return !entry.pathGlob || legacyPathGlobMatches(*entry.pathGlob, input);
}

}  // namespace

bool legacyGlobMatch(std::string_view glob, std::string_view path) {
  std::vector<char> reach(path.size() + 1, 0);
  std::vector<char> next(path.size() + 1, 0);
  reach[0] = 1;
  std::size_t i = 0;
  while (i < glob.size()) {
    if (glob[i] == '*') {
      const bool doubleStar = i + 1 < glob.size() && glob[i + 1] == '*';
      i += doubleStar ? 2 : 1;
      next[0] = reach[0];
      for (std::size_t j = 1; j <= path.size(); ++j) {
        next[j] = static_cast<char>(reach[j] || (next[j - 1] && (doubleStar || path[j - 1] != '/')));
      }
    } else {
      const char g = glob[i++];
      next[0] = 0;
      for (std::size_t j = 1; j <= path.size(); ++j) {
        const char c = path[j - 1];
        next[j] = static_cast<char>(reach[j - 1] && (g == '?' ? c != '/' : c == g));
      }
    }
    reach.swap(next);
  }
  return reach[path.size()] != 0;
}

bool legacyPathGlobMatches(std::string_view glob, std::string_view input) {
  auto raw = providers::findJsonField(input, "file_path");
  if (!raw) raw = providers::findJsonField(input, "path");
  if (!raw) return false;
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded) return legacyGlobMatch(glob, *raw);
  std::string cleaned = cleanPath(*decoded);
  if (cleaned.size() > kMaxPermissionPathBytes) cleaned = std::move(*decoded);
  return legacyGlobMatch(glob, cleaned);
}

Result findLegacyRule(const LegacyRuleSet& rules, std::string_view toolName, std::string_view input,
                      std::optional<std::string_view> command) {
  // The words of a command with a substitution or a write into a file do not show what it runs
  // or writes, so a prefix never vouches for it.
  const bool unvouched =
      command && (support::hasShellSubstitution(*command) || support::hasUnsafeOutputRedirection(*command));
  for (const LegacyRule& entry : rules.entries) {
    if (entry.tool != toolName) continue;
    if (entry.commandPrefix) {
      if (!command || !command->starts_with(*entry.commandPrefix)) continue;
      if (unvouched && entry.behavior == PermissionBehavior::Allow) continue;
    }
    if (!entryMatchesPath(entry, input)) continue;
    return entry.behavior;
  }
  return std::nullopt;
}

Result evaluateLegacyCommand(const LegacyRuleSet& rules, std::string_view toolName,
                             std::string_view input, std::string_view command) {
  const Result r = findLegacyRule(rules, toolName, input, command);
  std::string_view rest = trimBlanks(command);
  while (const auto stripped = support::stripCommandWrappers(rest)) rest = *stripped;
  if (rest == command) return r;
  const Result r2 = findLegacyRule(rules, toolName, input, rest);
  if (r2 && *r2 != PermissionBehavior::Allow && strictness(r2) < strictness(r)) return r2;
  return r;
}

Result evaluateLegacyUnparsed(const LegacyRuleSet& rules, std::string_view toolName,
                              std::string_view input) {
  Result current = PermissionBehavior::Allow;
  for (const LegacyRule& entry : rules.entries) {
    if (entry.tool != toolName || !entryMatchesPath(entry, input)) continue;
    current = stricter(current, entry.behavior);
    if (!entry.commandPrefix) return current;
  }
  if (current == PermissionBehavior::Allow) return std::nullopt;
  return current;
}

Result evaluateLegacyRules(const LegacyRuleSet& rules, std::string_view toolName, std::string_view input) {
  bool hasPrefixEntry = false;
  for (const LegacyRule& entry : rules.entries) {
    if (entry.commandPrefix && entry.tool == toolName) {
      hasPrefixEntry = true;
      break;
    }
  }
  if (!hasPrefixEntry) return findLegacyRule(rules, toolName, input, std::nullopt);
  const auto raw = providers::findJsonField(input, "command");
  if (!raw) return findLegacyRule(rules, toolName, input, std::nullopt);
  const auto command = support::unescapeJsonStringStrict(*raw);
  if (!command) return evaluateLegacyUnparsed(rules, toolName, input);
  const auto parts = support::splitCompoundCommand(*command);
  if (!parts) return evaluateLegacyUnparsed(rules, toolName, input);
  Result result = evaluateLegacyCommand(rules, toolName, input, *command);
  for (std::string_view part : *parts) {
    result = stricter(result, evaluateLegacyCommand(rules, toolName, input, part));
  }
  return result;
}

}  // namespace engine::tools
