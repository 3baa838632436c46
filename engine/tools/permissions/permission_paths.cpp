#include "engine/tools/permissions/permission_paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

constexpr std::string_view kPathKeys[] = {"file_path", "notebook_path", "path"};

// realpath(3) of an existing path, or none.
std::optional<std::string> resolvedRealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What the link at `path` points to, or none when it is no link.
std::optional<std::string> linkText(const std::string& path) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string_view parentOf(std::string_view absolute) noexcept {
  const std::size_t slash = absolute.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                         : absolute.substr(0, slash);
}

std::optional<std::string> normalizedDirectoryOf(std::string_view directory) {
  if (directory.empty()) return std::nullopt;
  return normalizeAbsolutePath(directory);
}

std::optional<std::string> resolvedDirectoryOf(std::string_view directory) {
  const auto normalized = normalizedDirectoryOf(directory);
  if (!normalized) return std::nullopt;
  return resolvePathThroughLinks(*normalized);
}

const std::string& directoryText(const MatchContext& context, ContextDirectory which) noexcept {
  switch (which) {
    case ContextDirectory::Home: return context.home;
    case ContextDirectory::ProjectRoot: return context.projectRoot;
    case ContextDirectory::WorkingDirectory: break;
  }
  return context.workingDirectory;
}

bool withinAnyWorkingDir(const MatchContext& context, std::string_view normalizedPath) {
  if (isPathWithinDir(context.workingDirectory, normalizedPath)) return true;
  for (const std::string& dir : context.additionalWorkingDirectories) {
    if (isPathWithinDir(dir, normalizedPath)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> findRawJsonString(std::string_view json,
                                                  std::string_view key) noexcept {
  std::array<char, kMaxKeyPatternBytes> pattern{};
  const std::size_t patternSize = key.size() + 3;
  if (patternSize > pattern.size()) return std::nullopt;
  pattern[0] = '"';
  key.copy(pattern.data() + 1, key.size());
  pattern[key.size() + 1] = '"';
  pattern[key.size() + 2] = ':';
  const std::size_t at = json.find(std::string_view(pattern.data(), patternSize));
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + patternSize;
  while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
  if (i >= json.size() || json[i] != '"') return std::nullopt;
  const std::size_t begin = ++i;
  while (i < json.size()) {
    if (json[i] == '\\') {
      i += 2;
      continue;
    }
    if (json[i] == '"') return json.substr(begin, i - begin);
    ++i;
  }
  return std::nullopt;
}

std::string_view rawToolPath(std::string_view input) noexcept {
  for (std::string_view key : kPathKeys) {
    if (const auto raw = findRawJsonString(input, key)) return *raw;
  }
  return {};
}

std::optional<std::string> decodedToolPath(std::string_view input) {
  for (std::string_view key : kPathKeys) {
    const auto raw = findRawJsonString(input, key);
    if (!raw) continue;
    if (raw->empty()) return std::nullopt;
    auto decoded = support::unescapeJsonStringStrict(*raw);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  return std::nullopt;
}

std::optional<std::string> joinPathInto(std::string_view directory, std::string_view path) {
  if (directory.size() + 1 + path.size() > kMaxPermissionPathBytes) return std::nullopt;
  std::string out;
  out.reserve(directory.size() + 1 + path.size());
  out.append(directory);
  out.push_back('/');
  out.append(path);
  return out;
}

std::optional<std::string> resolveToolPath(const MatchContext& context, std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    if (path.size() > kMaxPermissionPathBytes) return std::nullopt;
    return std::string(path);
  }
  if (path.starts_with("~/")) return joinPathInto(context.home, path.substr(2));
  return joinPathInto(context.workingDirectory, path);
}

std::optional<std::string> normalizeAbsolutePath(std::string_view path) {
  if (path.size() > kMaxPermissionPathBytes || path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view component = path.substr(i, end - i);
    i = end;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      const std::size_t cut = out.rfind('/');
      if (cut != std::string::npos) out.resize(cut);
      continue;
    }
    out.push_back('/');
    out.append(component);
  }
  if (out.empty()) out = "/";
  return out;
}

bool isPathWithinDir(std::string_view directory, std::string_view normalizedPath) {
  if (directory.empty()) return false;
  const auto dir = normalizeAbsolutePath(directory);
  if (!dir) return false;
  if (normalizedPath.size() < dir->size()) return false;
  if (normalizedPath.substr(0, dir->size()) != *dir) return false;
  if (normalizedPath.size() == dir->size() || dir->back() == '/') return true;
  return normalizedPath[dir->size()] == '/';
}

std::optional<std::string> resolvePathThroughLinks(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxPermissionPathBytes) {
    return std::nullopt;
  }
  // `current` is the part still to resolve, `rest` the components below it that do not exist
  // (each with its leading "/"). Nothing is normalised as text before the kernel has resolved
  // it: ".." after a link climbs from where the link leads, not from where it stands.
  std::string current(path);
  std::string rest;
  int followed = 0;
  for (;;) {
    if (auto real = resolvedRealPath(current)) {
      if (rest.empty()) return real;
      real->append(rest);
      return normalizeAbsolutePath(*real);
    }
    // A link that names nothing: the file tools create its target, so follow it from the
    // folder that holds it.
    if (auto link = linkText(current)) {
      if (++followed > kMaxFollowedLinks) return std::nullopt;
      std::string next;
      if (link->front() == '/') {
        next = std::move(*link);
      } else {
        auto folder = resolvedRealPath(std::string(parentOf(current)));
        if (!folder) return std::nullopt;
        next = std::move(*folder);
        if (next != "/") next.push_back('/');
        next.append(*link);
      }
      next.append(rest);
      if (next.size() > kMaxPermissionPathBytes) return std::nullopt;
      current = std::move(next);
      rest.clear();
      continue;
    }
    if (current.size() <= 1) return normalizeAbsolutePath("/" + rest);
    const std::size_t slash = current.rfind('/');
    rest.insert(0, current, slash);
    current.resize(slash == 0 ? 1 : slash);
  }
}

std::optional<std::string> resolveToolTarget(const MatchContext& context, std::string_view path) {
  const PathResolveOptions options{.homeDirectory = context.home,
                                   .baseDirectory = context.workingDirectory,
                                   .resolveRelative = true};
  auto normalized = normalizeToolPath(path, options);
  if (!normalized || normalized->empty() || normalized->front() != '/') return std::nullopt;
  return resolvePathThroughLinks(*normalized);
}

CallTarget CallTarget::fromInput(const MatchContext& context, std::string_view input) {
  if (auto decoded = decodedToolPath(input)) return CallTarget(context, std::move(*decoded));
  return CallTarget(context, std::string(rawToolPath(input)));
}

const std::optional<std::string>& CallTarget::spelledAbsolute() const {
  if (!spelledAbsolute_.done) {
    spelledAbsolute_.done = true;
    if (!spelled_.empty()) {
      if (const auto absolute = resolveToolPath(*context_, spelled_)) {
        spelledAbsolute_.value = normalizeAbsolutePath(*absolute);
      }
    }
  }
  return spelledAbsolute_.value;
}

const std::optional<std::string>& CallTarget::resolved() const {
  if (!resolved_.done) {
    resolved_.done = true;
    if (!spelled_.empty()) resolved_.value = resolveToolTarget(*context_, spelled_);
  }
  return resolved_.value;
}

const std::optional<std::string>& CallTarget::directory(ContextDirectory which) const {
  Cached& cached = directories_[static_cast<std::size_t>(which)];
  if (!cached.done) {
    cached.done = true;
    cached.value = normalizedDirectoryOf(directoryText(*context_, which));
  }
  return cached.value;
}

const std::optional<std::string>& CallTarget::resolvedDirectory(ContextDirectory which) const {
  Cached& cached = resolvedDirectories_[static_cast<std::size_t>(which)];
  if (!cached.done) {
    cached.done = true;
    const auto& normalized = directory(which);
    if (normalized) cached.value = resolvePathThroughLinks(*normalized);
  }
  return cached.value;
}

bool isWithinWorkingDirs(const CallTarget& target) {
  const MatchContext& context = target.context();
  const std::string& path = target.spelled();
  if (path.empty() || context.workingDirectory.empty()) return false;
  const auto& normalized = target.spelledAbsolute();
  if (!normalized || !withinAnyWorkingDir(context, *normalized)) return false;

  // The same path as the tool reaches it, against the directories as their links reach them.
  const auto& real = target.resolved();
  if (!real) return false;
  const auto& workingDirectory = target.resolvedDirectory(ContextDirectory::WorkingDirectory);
  if (workingDirectory && isPathWithinDir(*workingDirectory, *real)) return true;
  for (const std::string& dir : context.additionalWorkingDirectories) {
    const auto resolvedDir = resolvedDirectoryOf(dir);
    if (resolvedDir && isPathWithinDir(*resolvedDir, *real)) return true;
  }
  return false;
}

bool isWithinWorkingDirs(const MatchContext& context, std::string_view path) {
  return isWithinWorkingDirs(CallTarget(context, std::string(path)));
}

std::optional<std::string> memoryDirContains(std::string_view memoryDirectory,
                                             std::string_view path,
                                             std::string_view workingDirectory) {
  if (memoryDirectory.empty() || path.empty()) return std::nullopt;
  std::optional<std::string> absolute;
  if (path.front() == '/') {
    absolute = std::string(path);
  } else if (!workingDirectory.empty()) {
    absolute = joinPathInto(workingDirectory, path);
  } else {
    absolute = absolutePath(path);
  }
  if (!absolute) return std::nullopt;
  const auto normalized = normalizeAbsolutePath(*absolute);
  if (!normalized || *normalized == "/") return std::nullopt;
  const std::size_t slash = normalized->rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : normalized->substr(0, slash);
  const std::string_view last = std::string_view(*normalized).substr(slash + 1);

  // Links are resolved on both sides: a lexical comparison would let "mem/link/x" (with the
  // link pointing outside) or a link named like a memory file be written through.
  const auto realParent = resolvedRealPath(parent);
  if (!realParent) return std::nullopt;
  std::string target = *realParent == "/" ? "/" + std::string(last) : *realParent + "/" + std::string(last);
  if (isSymbolicLink(target)) return std::nullopt;

  const auto memAbsolute = memoryDirectory.front() == '/' ? std::optional<std::string>(std::string(memoryDirectory))
                                                          : absolutePath(memoryDirectory);
  if (!memAbsolute) return std::nullopt;
  const auto mem = resolvedRealPath(*memAbsolute);
  if (!mem) return std::nullopt;
  if (target == *mem) return target;
  if (target.size() > mem->size() && target.starts_with(*mem) &&
      (target[mem->size()] == '/' || mem->back() == '/')) {
    return target;
  }
  return std::nullopt;
}

bool isInMemoryDir(std::string_view memoryDirectory, std::string_view path,
                   std::string_view workingDirectory) {
  return memoryDirContains(memoryDirectory, path, workingDirectory).has_value();
}

}  // namespace engine::tools
