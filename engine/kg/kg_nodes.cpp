/*
 * Keeps a team's node ids in small decimal files, checks them against the graph and deletes a
 * team's directory tree. The inbox routine reads the stored id, asks the graph whether that node
 * is still a task, and otherwise makes a new node and writes its id back. The removal opens the
 * top directory and then works only through descriptors, listing one level, clearing each child
 * and recursing. No state is kept between calls, and exceptions inside the noexcept routines end
 * there.
 */
#include "engine/kg/kg_nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/support/file_io.h"

namespace engine::tools {

namespace {

// The largest 64-bit id has 20 digits, so with its LF it takes 21 bytes and leaves 10 for stray
// blanks.
constexpr std::size_t kNodeIdFileReadBytes = 31;
constexpr std::size_t kTeamPathLimit = 98303;
constexpr std::size_t kTeamEntriesPerDirectory = 512;
constexpr std::size_t kTeamNameLimit = 256;

// The entries of the open directory (fd stays open), "." and ".." left out, as the removal
// reads them: names shorter than 256 bytes, at most 512.
std::vector<std::string> listTeamEntries(int fd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so a copy is handed over and the
  // caller's fd stays usable for fstatat and unlinkat. Both share one read position, which is why
  // each fd is listed only once, right after it was opened.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  // Only kept names count towards the limit. A readdir error ends the listing just as the end of
  // the directory does.
  while (names.size() < kTeamEntriesPerDirectory) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name.size() >= kTeamNameLimit) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the entries of the directory open at fd, whose path is pathBytes long. Each child is
// looked at and opened relative to fd without following links, so a link swapped in between
// is removed itself and never entered.
void removeTeamEntries(int fd, std::size_t pathBytes, int depth) {
  // The names are collected before the first removal, so unlinking never disturbs a running
  // readdir.
  for (const std::string& name : listTeamEntries(fd)) {
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    const std::size_t childBytes = pathBytes + 1 + name.size();
    // A child skipped here stays, and its parent then cannot be removed either. At depth 1 even
    // plain files are skipped, but links are already gone by this point.
    if (depth - 1 <= 0 || childBytes >= kTeamPathLimit) continue;
    // O_DIRECTORY tells files from directories: opening a file fails, and the branch below unlinks
    // it.
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    removeTeamEntries(child, childBytes, depth - 1);
    ::close(child);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

std::optional<std::uint64_t> readNodeIdFile(std::string_view directory,
                                            std::string_view name) noexcept {
  try {
    const std::string path = support::joinPathZ(directory, name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[kNodeIdFileReadBytes];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop runs until the buffer is full, the
    // file ends or an error stops it.
    while (got < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string_view text(buffer, got);
    auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return parseKgNodeId(text);
  } catch (...) {
    return std::nullopt;
  }
}

void writeNodeIdFile(std::string_view directory, std::string_view name,
                     std::uint64_t node) noexcept {
  try {
    const std::string path = support::joinPathZ(directory, name);
    // O_TRUNC matters when the new id is shorter than the old one, whose last digits would
    // otherwise remain.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = std::to_string(node) + "\n";
    std::size_t put = 0;
    while (put < text.size()) {
      const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
  }
}

std::expected<bool, Error> kgIsTaskNode(KgTransport& transport, std::uint64_t node) {
  auto got = runKgCommand(transport,
                          std::vector<std::string>{"get", std::string(kgStoreDesignation(transport)),
                                                   std::to_string(node)},
                          true);
  if (!got) {
    // Data means the graph does not know the node, which answers the question; other errors leave
    // it open.
    if (got.error() == Error::Data) return false;
    return std::unexpected(got.error());
  }
  const std::string_view out = got->standardOutput;
  const std::string_view line = out.substr(0, out.find('\n'));
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  // For "12, tab, task, tab, title" this leaves "task, tab, title", cut at the next tab to "task".
  // Without a second tab the whole rest is the kind.
  const std::string_view rest = line.substr(tab + 1);
  return rest.substr(0, rest.find('\t')) == "task";
}

void ensureTeamInbox(std::string_view teamDirectory, KgTransport* transport) noexcept {
  try {
    if (transport == nullptr || !transport->storeReady.load() || teamDirectory.empty()) return;
    if (const auto inbox = readNodeIdFile(teamDirectory, kKgInboxFile)) {
      const auto task = kgIsTaskNode(*transport, *inbox);
      if (task && *task) return;
    }
    (void)support::deleteFile(support::joinPathZ(teamDirectory, kKgInboxFile).c_str());
    // The old file is already deleted, so a failure here leaves no stale id and the next call
    // tries again.
    const auto made = kgAddTaskNode(*transport, kTeamInboxTitle);
    if (!made) return;
    // Written before the anchor is looked up, so the inbox is kept even when the anchor fails.
    writeNodeIdFile(teamDirectory, kKgInboxFile, *made);
    if (const auto anchor = kgEnsureAnchor(*transport, false, KgAnchorKind::task)) {
      writeNodeIdFile(teamDirectory, kKgTaskAnchorFile, *anchor);
    }
  } catch (...) {
  }
}

void removeTeamDirectory(std::string_view path, int depth) noexcept {
  try {
    if (depth <= 0 || path.size() >= kTeamPathLimit) return;
    const std::string top(path);
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link (ELOOP) or a file (ENOTDIR) is removed as a file.
      ::unlink(top.c_str());
      return;
    }
    // The top's own entries get the full depth; each level below gets one less.
    removeTeamEntries(fd, top.size(), depth);
    ::close(fd);
    ::rmdir(top.c_str());
  } catch (...) {
  }
}

}  // namespace engine::tools
