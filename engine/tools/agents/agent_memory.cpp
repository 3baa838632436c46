/*
 * Turns an agent name and a memory scope into a directory that exists and lies inside the scope's
 * base. The name becomes a single safe path component, the scope picks the base and subdirectory,
 * and the joined path is checked, created and checked again. Two forms of a path are in use: the
 * lexical absolute one, which is built and returned, and the real one with links resolved, which
 * decides containment.
 */
#include "engine/tools/agents/agent_memory.h"

#include <cstdlib>
#include <memory>

#include "engine/support/digest.h"
#include "engine/support/file_io.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools::agents {
namespace {

// Limits the readable part only; the dash and the digest digits come on top, so a directory name
// has at most 48 + 1 + 32 = 81 bytes.
constexpr std::size_t kReadablePartLimit = 48;
constexpr std::size_t kDigestDigits = 32;

// Explicit ASCII ranges keep the result independent of the locale. Each byte of a multi-byte UTF-8
// character fails the test, and so does '/', which keeps the name to one component.
bool keptByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string sanitiseAgentName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (out.size() >= kReadablePartLimit) break;
    if (keptByte(c)) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      // Reached for a dropped byte, and only after a kept one: "  my  agent//x" gives
      // "my-agent-x". A dash already at the end, even one from the name itself, takes the place of
      // a second.
      out.push_back('-');
    }
  }
  while (!out.empty() && (out.back() == '-' || out.back() == '.')) out.pop_back();
  // A name such as "..." is trimmed away entirely; without the fallback the directory name would
  // start with the dash before the digest.
  if (out.empty()) out = "agent";
  return out;
}

// The path with links resolved, or none when it cannot be resolved (missing, a dangling link).
std::optional<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool insideBase(std::string_view path, std::string_view base) noexcept {
  if (path == base) return true;
  if (base == "/") return path.starts_with("/");
  // The byte after the base must be a slash, or "/a/bc" would count as inside "/a/b". The root is
  // handled above because its own slash is already part of the prefix.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// The parent under "/" rules, or none at the root.
std::optional<std::string> parentDirectory(const std::string& path) {
  if (path == "/" || path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

// True when the real path of `path` lies inside `realBase`.
bool realPathInside(const std::string& path, const std::string& realBase) {
  // A path that cannot be resolved counts as outside, so a failure here leads to refusal.
  const std::optional<std::string> real = realPath(path);
  return real.has_value() && insideBase(*real, realBase);
}

}  // namespace

std::expected<std::string, Error> canonicalMemoryPath(std::string_view path) {
  if (path.size() >= kAgentMemoryPathLimit) return std::unexpected(Error::AgentMemoryPathTooLong);
  std::optional<std::string> absolute = absolutePath(path);
  if (!absolute) return std::unexpected(Error::AgentMemoryBaseUnavailable);
  return std::move(*absolute);
}

std::string agentMemoryDirectoryName(std::string_view agentName) {
  std::string name = sanitiseAgentName(agentName);
  name.push_back('-');
  // Hashes the name as given, not the sanitised form, which is what keeps "a b" and "a/b" apart.
  name.append(support::sha256Hex(agentName).substr(0, kDigestDigits));
  return name;
}

std::expected<std::optional<std::string>, Error> resolveAgentMemoryDir(
    std::string_view agentName, MemoryScope scope, std::string_view userBase,
    std::string_view workingDirectory) {
  std::string_view base;
  std::string_view subdirectory;
  switch (scope) {
    case MemoryScope::None:
      // Answered before the base is looked at, so scope None succeeds even with empty bases.
      return std::optional<std::string>{};
    case MemoryScope::User:
      base = userBase;
      subdirectory = "agent-memory";
      break;
    case MemoryScope::Project:
      base = workingDirectory;
      subdirectory = ".quarniks/agent-memory";
      break;
    case MemoryScope::Local:
      base = workingDirectory;
      subdirectory = ".quarniks/agent-memory-local";
      break;
  }
  if (base.empty()) return std::unexpected(Error::AgentMemoryBaseUnavailable);
  auto canonicalBase = canonicalMemoryPath(base);
  if (!canonicalBase) return std::unexpected(canonicalBase.error());
  if (agentName.empty()) return std::unexpected(Error::InvalidAgentMemoryName);

  std::string full = *canonicalBase;
  // A root base already ends in a slash; adding another would give "//agent-memory".
  if (full != "/") full.push_back('/');
  full.append(subdirectory);
  full.push_back('/');
  full.append(agentMemoryDirectoryName(agentName));

  std::string ancestor = full;
  // Climbs to the nearest path that exists, since only that can be resolved. With only the base
  // present, the loop goes from the full path up to the base. Each step shortens the path and the
  // root has no parent, so it ends.
  while (!support::pathExists(ancestor.c_str())) {
    std::optional<std::string> parent = parentDirectory(ancestor);
    if (!parent) return std::unexpected(Error::AgentMemoryBaseUnavailable);
    ancestor = std::move(*parent);
  }
  // Containment is decided on real paths: a lexical comparison would let a link below the
  // base carry the directory, and everything the agent writes into it, somewhere else. A base
  // that does not exist has no real path, so nothing can be inside it.
  const std::optional<std::string> realBase = realPath(*canonicalBase);
  if (!realBase || !realPathInside(ancestor, *realBase)) {
    return std::unexpected(Error::AgentMemoryPathEscapesBase);
  }
  // Runs only after the ancestor check has passed: creating first could leave directories behind a
  // link that leads out of the base.
  if (auto made = support::mkdirParents(full); !made) return std::unexpected(made.error());
  auto canonicalFull = canonicalMemoryPath(full);
  if (!canonicalFull) return std::unexpected(canonicalFull.error());
  // Repeated on the created directory, because the first check saw only the part that existed
  // then. The lexical test covers the path as returned, the real one where it leads.
  if (!insideBase(*canonicalFull, *canonicalBase) || !realPathInside(*canonicalFull, *realBase)) {
    return std::unexpected(Error::AgentMemoryPathEscapesBase);
  }
  return std::optional<std::string>(std::move(*canonicalFull));
}

}  // namespace engine::tools::agents
