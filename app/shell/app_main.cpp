#include "app/shell/app_main.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/shell/app_composition.h"
#include "app/shell/app_folders.h"
#include "app/shell/runtime_run.h"
#include "ui/runtime/platform_error.h"

namespace app::shell {
namespace {

constexpr std::size_t kJournalMaxBytes = 134'217'728;

// Removes a throw-away tree (the replay's state root); links are removed, never followed.
void removeTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") removeTree(path + "/" + std::string(n));
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

// The replay's journal, read whole in 4,096-byte reads; a file of up to 134,217,728 bytes is
// read, a longer one refused before its end is seen. A read that finds no memory for the bytes
// fails with OutOfMemory; the line naming the failure is written without allocating.
std::expected<std::string, Error> readReplayJournal(std::string_view path) noexcept {
  const auto fail = [&](Error e) {
    const std::string_view name = errorName(e);
    iovec parts[] = {{const_cast<char*>("session replay: cannot read "), 28},
                     {const_cast<char*>(path.data()), path.size()},
                     {const_cast<char*>(": "), 2},
                     {const_cast<char*>(name.data()), name.size()},
                     {const_cast<char*>("\n"), 1}};
    (void)!writev(STDERR_FILENO, parts, 5);
    return std::unexpected(e);
  };
  int fd = -1;
  try {
    std::string journal;
    fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorFromErrno(errno));
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        return fail(Error::ReadFailed);
      }
      if (n == 0) break;
      if (journal.size() + static_cast<std::size_t>(n) > kJournalMaxBytes) {
        close(fd);
        return fail(Error::StreamTooLong);
      }
      journal.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return journal;
  } catch (const std::bad_alloc&) {
    if (fd >= 0) close(fd);
    return fail(Error::OutOfMemory);
  }
}

bool replayVerifies(const Environment& env) {
  return env.get("DUREZI_ZAD_SESSION_VERIFY") != std::optional<std::string_view>("0");
}

namespace {

// The replay in place of the live run: the journal, the blob folder beside it, the run on the
// null platform, then the summary and the verdict (or the refusal).
std::string_view replayJournal(AppShellState& shell, std::string_view path) {
  const Environment& env = shell.startup->environment;
  auto read = readReplayJournal(path);
  if (!read) return errorName(read.error());
  const std::string journal = std::move(*read);
  const ui::IoInterface io = ui::posixIo();
  const std::unique_ptr<ui::BlobDirectory> blobs = ui::openBlobDirectory(io, ui::Text(path), nullptr);
  ReplayRun replay;
  replay.journal = &journal;
  if (blobs != nullptr) replay.options.blobs = {blobs.get(), ui::loadSessionBlob, true};
  replay.options.verify = replayVerifies(env) ? 1 : 0;
  replay.options.samePlatformRequired = 1;
  const auto dump = env.get("DUREZI_ZAD_SESSION_REPLAY_DUMP");
  if (dump) replay.options.dumpDirectory = ui::Text(*dump);
  replay.options.io = io;
  const ui::PlatformError run = runtimeRun(shell, &replay);
  if (ui::failed(run)) return ui::platformErrorName(run);
  const ui::PlatformError verdict = ui::reportReplayOutcome(replay.outcome, ui::Text(path));
  return ui::failed(verdict) ? ui::platformErrorName(verdict) : std::string_view();
}

// A fresh private folder for a replay's stores.
std::expected<std::string, Error> makeReplayRoot(const EnvironmentDirectories& dirs) {
  std::string tmp = dirs.tmpDir.empty() || dirs.tmpDir.front() != '/' ? std::string("/tmp") : std::string(dirs.tmpDir);
  if (tmp.back() != '/') tmp += '/';
  std::string pattern = tmp + "orvane-replay-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(errorFromErrno(errno));
  return canonicalPath(pattern);
}

struct Teardown {
  AppShellState& shell;
  ~Teardown() {
    if (shell.app != nullptr) releaseComposedApplication(*shell.app);
    releaseStoreLocks(shell.stores);
    releaseSingleInstance(shell.instance);
    if (shell.replayRoot && !shell.stateRoot.empty()) removeTree(shell.stateRoot);
  }
};

}  // namespace

std::expected<std::string, Error> validateArchiveToolPath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() != '/' || !validUtf8(path))
    return std::unexpected(Error::InvalidArchiveConfiguration);
  auto canonical = canonicalPath(path);
  if (!canonical) return canonical;
  struct stat st {};
  if (stat(canonical->c_str(), &st) != 0) return std::unexpected(errorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::InvalidArchiveConfiguration);
  return canonical;
}

// Why the state root could not be made: the first folder of its path that cannot be made or is
// not a folder, with the errno text; empty when no path can be formed (that error names itself).
static std::string stateRootFailureCause(const EnvironmentDirectories& dirs) {
  auto path = resolveAppDirectory(kStateRootName, dirs, AppDirectoryKind::data, kStorePathCapacity);
  if (!path) return {};  // the environment's own error names it
  std::string partial;
  for (std::size_t i = 0; i <= path->size();) {
    const std::size_t next = path->find('/', i);
    partial = path->substr(0, next == std::string::npos ? path->size() : next);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create the folder " + partial + " of the state root " + *path + ": " + std::strerror(errno);
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return "cannot reach the state root " + *path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "the state root " + *path + " is not a folder";
  return "the state root " + *path + " cannot be resolved: " + std::string(errorName(Error::IoFailed));
}

OpenFileLimit raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

std::string openFileShortage(const OpenFileLimit& limit) {
  if (limit.soft == 0 || limit.soft >= kOpenFileFloor) return {};
  return "only " + std::to_string(limit.soft) + " files may be open at once (RLIMIT_NOFILE, hard limit " +
         std::to_string(limit.hard) + "); orvane needs at least " + std::to_string(kOpenFileFloor) +
         ": raise the limit (ulimit -n) and start it again";
}

namespace {

std::string_view startAndRun(const StartupContext& context) {
  const Environment& env = context.environment;
  // 0. Open files: the soft limit up to the hard one; a limit still too low is named and ends
  // the start before the toolkit or a store meets it.
  if (const std::string shortage = openFileShortage(raiseOpenFileLimit()); !shortage.empty()) {
    reportStartupCause(shortage);
    return errorName(Error::ResourceLimit);
  }
  auto shellOwner = std::make_unique<AppShellState>();
  AppShellState& shell = *shellOwner;
  shell.startup = &context;
  Teardown teardown{shell};

  // 1. Local skill root.
  if (auto root = env.get("ORVANE_LOCAL_SKILL_ROOT")) {
    auto canonical = canonicalPath(*root);
    if (!canonical) return errorName(canonical.error());
    shell.localSkillRoot = std::move(*canonical);
  }
  // 2. Archive override: the helper switches it on; the interpreter alone is a mistake.
  const auto python = env.get("ORVANE_LOCAL_ARCHIVE_PYTHON");
  const auto helper = env.get("ORVANE_LOCAL_ARCHIVE_HELPER");
  if (helper) {
    if (python) {
      auto p = validateArchiveToolPath(*python);
      if (!p) return errorName(p.error());
      shell.archivePython = std::move(*p);
    }
    auto h = validateArchiveToolPath(*helper);
    if (!h) return errorName(h.error());
    shell.archiveHelper = std::move(*h);
    shell.archiveOverride = true;
  } else if (python) {
    return errorName(Error::InvalidArchiveConfiguration);
  }
  // 3. State root; a replay works in a throw-away one so it never touches the user's stores.
  const EnvironmentDirectories dirs = readEnvironmentDirectories(env);
  // A start-up failure's cause goes to the log the failure box points to.
  if (const auto folder = env.get("DUREZI_ZAD_LOG_DIR")) {
    setStartupLogFolder(std::string(*folder));
  } else if (auto logs = resolveAppDirectory(kApplicationIdentifier, dirs, AppDirectoryKind::logs)) {
    setStartupLogFolder(std::move(*logs));
  }
  const auto replay = env.get("DUREZI_ZAD_SESSION_REPLAY");
  auto root = replay ? makeReplayRoot(dirs) : resolveStateRoot(dirs);
  if (!root) {
    if (!replay) {
      if (const std::string cause = stateRootFailureCause(dirs); !cause.empty()) reportStartupCause(cause);
    }
    return errorName(root.error());
  }
  shell.stateRoot = std::move(*root);
  shell.replayRoot = replay.has_value();
  // 4. Folder paths.
  auto folders = buildStoreFolders(shell.stateRoot);
  if (!folders) return errorName(folders.error());
  shell.folders = std::move(*folders);
  // 5. Home folder: kept only when it names an existing folder.
  if (auto home = env.nonEmpty("HOME"); home && validUtf8(*home)) {
    if (auto canonical = canonicalPath(*home)) {
      struct stat st {};
      if (stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) shell.homeFolder = std::move(*canonical);
    }
  }
  // 6-7. Require-primary switch and identity.
  shell.requirePrimary = env.get("ORVANE_DEV_REQUIRE_PRIMARY") == std::optional<std::string_view>("1");
  shell.identity = computeInstanceIdentity(kApplicationIdentifier, shell.stateRoot);
  shell.instance.identity = shell.identity;

  // 8. Single instance.
  auto lease = acquireInstanceLease(shell.stateRoot);
  if (!lease) {
    reportActivationFailure(ActivationFailure::startupFailed, instanceLeaseFailureCause(shell.stateRoot));
    return errorName(Error::ActivationFailed);
  }
  // A replay works in a fresh root of its own that no second launch can name: it needs no
  // activation socket, nor XDG_RUNTIME_DIR to put one in.
  const bool activation = !replay;
  std::string attemptedSocket;
  auto socketPath = activation ? activationSocketPath(env, shell.stateRoot, &attemptedSocket)
                               : std::expected<std::string, Error>(std::unexpected(Error::DirectoryUnavailable));
  const auto socketCause = [&]() -> std::string {
    if (socketPath.error() == Error::NameTooLong) {
      return "the activation socket path " + attemptedSocket + " is " + std::to_string(attemptedSocket.size()) +
             " bytes, over the " + std::to_string(kActivationSocketPathLimit) +
             "-byte limit of a socket path (choose a shorter XDG_RUNTIME_DIR)";
    }
    return "the activation socket's folder (under TMPDIR, as XDG_RUNTIME_DIR is unset) is not a private folder of "
           "this user";
  };
  if (activation && lease->heldElsewhere) {
    if (shell.requirePrimary) {
      closeInstanceLease(*lease);
      return errorName(Error::DevelopmentInstanceAlreadyRunning);
    }
    // The command line is judged before the working folder is asked for: too many arguments is
    // the answer whatever state the folder is in.
    if (context.arguments.size() > kActivationMaxArguments) {
      closeInstanceLease(*lease);
      return errorName(Error::TooManyArguments);
    }
    char cwd[4097];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      closeInstanceLease(*lease);
      return errorName(errno == ERANGE ? Error::WorkingDirectoryTooLarge : Error::ArgumentsUnavailable);
    }
    auto request = buildActivationRequest(shell.identity, cwd, context.arguments);
    if (!request) {
      closeInstanceLease(*lease);
      return errorName(request.error());
    }
    if (!socketPath) {
      closeInstanceLease(*lease);
      reportActivationFailure(ActivationFailure::primaryUnresponsive, socketCause());
      return errorName(Error::ActivationFailed);
    }
    auto outcome = runActivationClient(shell.stateRoot, *socketPath, *request, *lease);
    if (!outcome) {
      closeInstanceLease(*lease);
      return errorName(outcome.error());
    }
    if (*outcome == LaunchOutcome::activated) {
      closeInstanceLease(*lease);
      return {};
    }
  }
  // 9. The activation server.
  if (!activation) {
    shell.instance.lease = *lease;
  } else if (!socketPath) {
    closeInstanceLease(*lease);
    reportActivationFailure(ActivationFailure::startupFailed, socketCause());
    return errorName(Error::ActivationFailed);
  } else if (auto started = startActivationServer(shell.instance, *lease, std::move(*socketPath)); !started) {
    closeInstanceLease(shell.instance.lease);
    reportActivationFailure(ActivationFailure::startupFailed, shell.instance.startFailure.empty()
                                                                  ? std::string("the activation server did not start")
                                                                  : shell.instance.startFailure);
    return errorName(Error::ActivationFailed);
  }

  // 10. Front end.
  const auto frontendUrl = env.nonEmpty("DUREZI_ZAD_FRONTEND_URL");
  if (frontendUrl) {
    shell.assetFolder = "frontend/dist";
    shell.developmentFrontEnd = true;
  } else {
    auto folder = findFrontendFolder(context.executablePath);
    if (!folder) return errorName(folder.error());
    shell.assetFolder = std::move(*folder);
  }

  // 11. Stores.
  takeStoreLeases(shell.folders, shell.stores);

  // 12. The page connection with its buffer.
  shell.connection.reset(new (std::nothrow) RendererConnection{});
  if (shell.connection == nullptr) return errorName(Error::OutOfMemory);
  shell.connection->buffer.reset(new (std::nothrow) char[kRendererBufferBytes]);
  if (shell.connection->buffer == nullptr) return errorName(Error::OutOfMemory);
  shell.app.reset(new (std::nothrow) ComposedApplication{});
  if (shell.app == nullptr) return errorName(Error::OutOfMemory);

  // 14. Nothing on Linux needs a window-creation hook: GTK's own window edges resize.
  // 15. The descriptor.
  ui::HostDescriptor& d = shell.descriptor;
  d = ui::HostDescriptor{};
  d.context = &shell;
  d.applicationName = ui::Text("orvane");
  d.mainWindowSource.text = ui::Text(kPackagedOrigin);
  d.mainWindowSource.rootPath = ui::Text(shell.assetFolder);
  d.mainWindowSource.entryDocument = ui::Text("index.html");
  d.mainWindowSource.origin = ui::Text(kPackagedOrigin);
  d.mainWindowSource.flags = 1;
  d.mainWindowSource.pathsPresent = 1;
  d.mainWindowSource.sourceKind = 2;
  d.frontEndLocator = locateFrontend;
  d.onStart = composeOnStart;
  d.eventHandler = handleAppEvent;
  d.onShutdown = shutdownApplication;

  // 13, 16. The bridge table and its origins.
  composeBridgeTable(shell.connection->bridge, shell.connection.get(), shell.developmentFrontEnd);
  shell.connection->snapshot.slot.buffer = shell.connection->buffer.get();
  shell.connection->snapshot.slot.capacity = kRendererBufferBytes;
  // One in-flight count for every bridge method of the application: the snapshot, workspace,
  // scheduled-task and skill methods count on the connection's own.
  shell.connection->snapshot.inFlight = &shell.connection->inFlight;
  pointSnapshotMethods(shell.connection->bridge, shell.connection->snapshot);
  pointRendererMethods(shell.connection->bridge, *shell.connection);
  if (context.onComposed) context.onComposed(shell);

  // 17. Replay or live.
  if (replay) return replayJournal(shell, *replay);
  const ui::PlatformError result = runtimeRun(shell);
  if (context.onFinished) context.onFinished(shell);
  if (ui::failed(result)) return ui::platformErrorName(result);
  return {};
}

}  // namespace

// A start-up allocation that finds no memory (a path, the shell record, a lease's texts) ends
// the start with OutOfMemory, after the teardown has released what was taken, instead of ending
// the process from an exception no caller catches.
std::string_view appMain(const StartupContext& context) {
  try {
    return startAndRun(context);
  } catch (const std::bad_alloc&) {
    return errorName(Error::OutOfMemory);
  }
}

}  // namespace app::shell
