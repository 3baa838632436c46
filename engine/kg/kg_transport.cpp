/*
 * Works out how a Run reaches its knowledge-graph store, and records why it cannot. A parent
 * transport goes in and a freshly allocated one comes out: a daemon parent yields a new client
 * over shared daemon state, a parent with a store path yields a command-line transport, and the
 * rest become unconfigured. For the command line, the store path is made absolute first, then the
 * executable is taken from the parent or searched for beside the running program, where ownership
 * and write permissions decide whether it is accepted. The parent is not modified, and failures
 * come back as error values.
 */
#include "engine/kg/kg_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#include "engine/kg/kg_daemon_client.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/program_location.h"

namespace engine::tools {

namespace {

// Paths longer than this count as missing.
constexpr std::size_t kMaxExecutablePathBytes = 98301;

bool executableExists(const std::string& path) {
  return path.size() <= kMaxExecutablePathBytes && support::pathExists(path.c_str());
}

// The directory of a path, by "/" components; none for a path without a parent.
std::optional<std::string> parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The cut is purely textual and follows no links. "/opt/app/" has already lost its trailing
  // slash and gives "/opt", and "/app" gives "/"; "app" has no slash and "/" has nothing above it,
  // so both give none.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() <= 1) return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The store path of a run: the default under the state root, or the parent's joined to it.
std::expected<std::string, Error> runStorePath(const std::string& parentPath,
                                               std::string_view stateRoot) {
  if (parentPath.empty()) {
    // An empty state root is relative too: "/kg/store.kg" at the file system's root is no
    // store of this state root.
    if (!isAbsoluteKgPath(stateRoot)) return std::unexpected(Error::RelativeStorePath);
    return std::string(stateRoot) + "/kg/store.kg";
  }
  if (isAbsoluteKgPath(parentPath)) return parentPath;
  std::string joined = std::string(stateRoot) + "/" + parentPath;
  if (!isAbsoluteKgPath(joined)) return std::unexpected(Error::RelativeStorePath);
  support::logCallSite("kg", support::LogLevel::Warn,
                       "relative store path {} resolved against the state root: {}", parentPath, joined);
  return joined;
}

}  // namespace

std::string_view kgUnavailableWord(KgUnavailableReason reason) noexcept {
  // Indexed by the enum's numeric value, so the order must follow KgUnavailableReason: code 8
  // picks "cli_bin_missing".
  static constexpr std::array<std::string_view, 10> kWords = {
      "unconfigured",    "config_unsafe",           "config_invalid", "daemon_unreachable",
      "auth_failed",     "pin_mismatch",            "store_contract_mismatch",
      "server_degraded", "cli_bin_missing",         "cli_store_failed"};
  const auto code = static_cast<std::size_t>(reason);
  // A value outside the enum falls back to the first word instead of reading past the array.
  return code < kWords.size() ? kWords[code] : std::string_view("unconfigured");
}

std::string_view kgStoreDesignation(const KgTransport& transport) noexcept {
  if (transport.storeDaemonOwned || !transport.storePath) return kDaemonOwnedStore;
  // The view points into the transport's own string, so it must not outlive the transport or a
  // change of storePath.
  return *transport.storePath;
}

void recordKgUnavailable(KgTransport& transport, KgUnavailableReason reason,
                         std::string_view message) noexcept {
  // Both flags are cleared before the copy that may throw, so commands and evidence recording stop
  // even when the message cannot be stored.
  transport.storeReady.store(false, std::memory_order_release);
  transport.taskEvidence.enabled.store(false, std::memory_order_release);
  try {
    transport.unavailableMessage.assign(message);
  } catch (...) {
    return;
  }
  // The 0x100 offset keeps code 0 (unconfigured) distinct from a plain 0, which means no reason
  // recorded; code 8 is stored as 0x108.
  transport.unavailableReason = static_cast<std::uint16_t>(0x100 + static_cast<unsigned>(reason));
  support::logCallSite("kg", support::LogLevel::Warn, "degraded: {}", message);
}

bool isAbsoluteKgPath(std::string_view path) noexcept { return path.starts_with('/'); }

__attribute__((weak)) std::string_view programTrustAnchor() { return "/"; }

namespace {

// With a null buffer, realpath allocates the result, which must be released with free. It fails
// for a path that does not exist, so a missing file gives none.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string at(real);
  std::free(real);
  return at;
}

}  // namespace

bool isSafelyOwnedProgram(const std::string& path, std::string_view anchor) {
  const std::optional<std::string> resolved = resolvedPath(path);
  const std::optional<std::string> top = resolvedPath(std::string(anchor));
  if (!resolved || !top) return false;
  std::string at = *resolved;
  // The added "/" stops "/opt/application" from counting as inside "/opt/app". The root is exempt
  // because "//" would match no resolved path.
  if (*top != "/" && at != *top && !at.starts_with(*top + "/")) return false;
  const uid_t self = ::geteuid();
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    // Mode 0755 passes, while 0775 and 0757 each leave a write bit set and are refused. The sticky
    // bit makes no difference, so 01777 is refused too.
    if ((st.st_uid != self && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      support::logCallSite("kg", support::LogLevel::Warn,
                           "not taking {} beside the program: {} may be changed by another user",
                           path, at);
      return false;
    }
    // Tested after the checks, so the anchor itself is covered. With anchor "/opt",
    // "/opt/app/vexlin" is followed by "/opt/app" and "/opt", and the walk ends there.
    if (at == *top) return true;
    const std::size_t slash = at.rfind('/');
    // Keeps one character when the only slash is the leading one, so "/opt" becomes "/" and not an
    // empty path.
    at.resize(slash == 0 ? 1 : slash);
  }
}

std::optional<std::string> findVexlinBesideProgram() {
  const std::optional<std::string> program = support::executablePath();
  if (!program) return std::nullopt;
  const std::optional<std::string> d1 = parentDirectory(*program);
  if (!d1) return std::nullopt;
  const std::optional<std::string> d2 = parentDirectory(*d1);
  if (!d2) return std::nullopt;
  // Every Run starts the program found here with the user's rights: only one that no other user
  // could have put there or changed is taken.
  std::string candidate = *d2 + "/vendor/vexlin/vexlin";
  if (executableExists(candidate)) {
    // A candidate that exists but is refused ends the search; the "eval" location is not tried in
    // its place.
    if (!isSafelyOwnedProgram(candidate)) return std::nullopt;
    return candidate;
  }
  // For "/r/eval/bin/prog", D2 is "/r/eval", so the second candidate is "/r/vendor/vexlin/vexlin".
  if (lastComponent(*d2) != "eval") return std::nullopt;
  const std::optional<std::string> d3 = parentDirectory(*d2);
  if (!d3) return std::nullopt;
  candidate = *d3 + "/vendor/vexlin/vexlin";
  if (executableExists(candidate) && isSafelyOwnedProgram(candidate)) return candidate;
  return std::nullopt;
}

std::expected<std::unique_ptr<KgTransport>, Error> resolveKgTransport(
    const KgTransport& parent, std::string_view stateRoot) {
  try {
    auto run = std::make_unique<KgTransport>();
    run->domain = parent.domain;
    if (parent.kind == KgTransportKind::daemon) {
      if (!parent.daemonClient) std::abort();  // a daemon transport always has its client
      const KgDaemonClient& from = *parent.daemonClient;
      auto client = createKgDaemonClient({.baseUrl = from.baseUrl,
                                          .apiKey = from.apiKey,
                                          .expectedBuildId = from.expectedBuildId,
                                          .expectedSchemaDigest = {},
                                          .sessionId = std::nullopt,
                                          .timeLimitMs = from.timeLimitMs});
      if (!client) return std::unexpected(client.error());
      (*client)->shared = from.shared;
      run->kind = KgTransportKind::daemon;
      run->daemonClient = std::move(*client);
      run->storeDaemonOwned = true;
      run->unconfiguredReason = parent.unconfiguredReason;
      // The hook, with a throttle of the Run's own: its first attempt is not held back by the
      // Session's.
      run->autostartHook = parent.autostartHook;
      return run;
    }
    // Daemon parents have already returned, and from here the store fields decide, not the
    // parent's kind. A present but empty path still counts as a store and selects the default one.
    if (parent.storeDaemonOwned || !parent.storePath) {
      run->kind = KgTransportKind::unconfigured;
      run->storeDaemonOwned = true;
      run->unconfiguredReason = parent.unconfiguredReason;
      return run;
    }
    auto store = runStorePath(*parent.storePath, stateRoot);
    if (!store) return std::unexpected(store.error());
    run->kind = KgTransportKind::exclusive_cli;
    run->storePath = std::move(*store);
    // Finding no executable is not an error here: the run is still returned as exclusive_cli, with
    // executablePath left empty.
    if (parent.executablePath) {
      // A configured executable that is gone is not replaced by the one beside the program.
      if (executableExists(*parent.executablePath)) run->executablePath = *parent.executablePath;
    } else {
      run->executablePath = findVexlinBesideProgram();
    }
    return run;
  } catch (const std::bad_alloc&) {
    // The partly built run is freed by its unique_ptr as the exception unwinds.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
