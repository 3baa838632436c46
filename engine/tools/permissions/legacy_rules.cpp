#include "engine/tools/permissions/legacy_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/shell_words.h"
#include "engine/tools/permissions/internal/stack_split.h"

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

// ---- The path, in fixed buffers ----

// The body of a JSON string decoded into writable memory: the buffer when it fits and holds no
// \u escape, else the heap (`heap`). None for an escape that JSON does not define.
std::optional<std::span<char>> decodeJsonBodyInto(std::string_view raw, std::span<char> buffer,
                                                  std::string& heap) {
  if (raw.size() <= buffer.size() && raw.find("\\u") == std::string_view::npos) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '\\') {
        if (i + 1 == raw.size()) return std::nullopt;
        switch (raw[++i]) {
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          case '/': c = '/'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: return std::nullopt;
        }
      }
      buffer[out++] = c;
    }
    return buffer.first(out);
  }
  auto decoded = support::unescapeJsonStringStrict(raw);
  if (!decoded) return std::nullopt;
  heap = std::move(*decoded);
  return std::span<char>(heap.data(), heap.size());
}

// Lexical clean with "/" as the only separator, written over `path` (the result is never
// longer): a ".." that cannot climb is dropped in an absolute path and kept in a relative one;
// an empty relative result is ".".
std::string_view cleanPathInPlace(std::span<char> path) noexcept {
  const bool absolute = !path.empty() && path[0] == '/';
  const std::size_t base = absolute ? 1 : 0;
  std::size_t kept = base;   // end of the cleaned text
  std::size_t fixed = base;  // end of the leading ".." components, which nothing removes
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view component(path.data() + i, end - i);
    const std::size_t from = i;
    i = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (kept > fixed) {
        std::size_t cut = kept;
        while (cut > fixed && path[cut - 1] != '/') --cut;
        kept = cut > fixed ? cut - 1 : fixed;
      } else if (!absolute) {
        if (kept > base) path[kept++] = '/';
        path[kept++] = '.';
        path[kept++] = '.';
        fixed = kept;
      }
      continue;
    }
    if (kept > base) path[kept++] = '/';
    std::memmove(path.data() + kept, path.data() + from, component.size());
    kept += component.size();
  }
  if (kept == 0) return ".";
  return std::string_view(path.data(), kept);
}

// The whole path must match; "**" any run of bytes, "*" any run without "/", "?" one byte that
// is not "/". `reach` and `next` hold path.size() + 1 cells each.
bool globMatchInto(std::string_view glob, std::string_view path, char* reach, char* next) noexcept {
  std::fill(reach, reach + path.size() + 1, 0);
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
    std::swap(reach, next);
  }
  return reach[path.size()] != 0;
}

bool entryMatchesPath(const LegacyRule& entry, std::string_view input) {
  return !entry.pathGlob || legacyPathGlobMatches(*entry.pathGlob, input);
}

}  // namespace

bool legacyGlobMatch(std::string_view glob, std::string_view path) {
  if (path.size() <= kLegacyStackPathBytes) {
    std::array<char, kLegacyStackPathBytes + 1> reach;
    std::array<char, kLegacyStackPathBytes + 1> next;
    return globMatchInto(glob, path, reach.data(), next.data());
  }
  std::vector<char> reach(path.size() + 1);
  std::vector<char> next(path.size() + 1);
  return globMatchInto(glob, path, reach.data(), next.data());
}

bool legacyPathGlobMatches(std::string_view glob, std::string_view input) {
  auto raw = providers::findJsonField(input, "file_path");
  if (!raw) raw = providers::findJsonField(input, "path");
  if (!raw) return false;
  std::array<char, kLegacyStackPathBytes> buffer;
  std::string heap;
  const auto decoded = decodeJsonBodyInto(*raw, buffer, heap);
  if (!decoded) return legacyGlobMatch(glob, *raw);
  return legacyGlobMatch(glob, cleanPathInPlace(*decoded));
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

Result evaluateLegacyRules(const LegacyRuleSet& rules, std::string_view toolName,
                           const ToolInput& decoded) {
  const std::string_view input = decoded.text();
  bool hasPrefixEntry = false;
  for (const LegacyRule& entry : rules.entries) {
    if (entry.commandPrefix && entry.tool == toolName) {
      hasPrefixEntry = true;
      break;
    }
  }
  if (!hasPrefixEntry) return findLegacyRule(rules, toolName, input, std::nullopt);
  // The member the Bash tool runs; one that cannot be read counts every entry of the tool.
  const auto member = decoded.stringMember("command");
  if (!member) return evaluateLegacyUnparsed(rules, toolName, input);
  if (!*member) return findLegacyRule(rules, toolName, input, std::nullopt);
  const std::string_view command = **member;
  internal::StackCommandSplit splitter;
  const auto parts = splitter.split(command);
  if (!parts) return evaluateLegacyUnparsed(rules, toolName, input);
  Result result = evaluateLegacyCommand(rules, toolName, input, command);
  for (std::string_view part : *parts) {
    result = stricter(result, evaluateLegacyCommand(rules, toolName, input, part));
  }
  return result;
}

Result evaluateLegacyRules(const LegacyRuleSet& rules, std::string_view toolName,
                           std::string_view input) {
  const ToolInput decoded(input);
  return evaluateLegacyRules(rules, toolName, decoded);
}

}  // namespace engine::tools
