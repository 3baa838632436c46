/*
 * Turns an argument vector into a running child, and a failed start into an engine error.
 * buildCommandLine settles which program to run, createProcessInheriting settles the environment
 * and hands over to the platform's spawnProcess, and classifySpawnFailure translates what comes
 * back. The cause of a failure is kept per thread until takeLastSpawnCause collects it.
 * appendQuotedArg stands apart as pure text work.
 */
#include "engine/support/spawn.h"

#include <cerrno>
#include <new>

#include "engine/support/captured_child.h"
#include "engine/support/program_location.h"

namespace engine::support {
namespace {

// Compared with the whole first argument, so a plain "env" or another path to it is kept and run
// like any other program.
constexpr std::string_view kEnvLauncher = "/usr/bin/env";

// One slot per thread, so a failure on one thread is neither overwritten nor collected by another,
// and no lock is needed.
thread_local std::optional<SpawnCause> tLastSpawnCause;

}  // namespace

std::expected<CommandLine, Error> buildCommandLine(std::span<const std::string> argv) {
  // Only the view is narrowed; the caller's vector stays as it was. The empty check comes after
  // this, so it also catches a launcher with nothing behind it and makes front() below valid.
  if (!argv.empty() && argv.front() == kEnvLauncher) argv = argv.subspan(1);
  if (argv.empty()) return std::unexpected(Error::SpawnFailed);
  try {
    CommandLine command;
    // The first argument stays as it was given even when the program is looked up: for "sh" the
    // child gets "sh" as its argument zero, while program holds the path that was found.
    command.argv.assign(argv.begin(), argv.end());
    const std::string& first = command.argv.front();
    if (first.find('/') != std::string::npos) {
      command.program = first;
    } else if (auto hit = findProgramOnPath(first, ProgramTest::Executable)) {
      command.program = std::move(*hit);
    }
    return command;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void appendQuotedArg(std::string_view arg, std::string& out) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  // Backslashes are counted rather than written, because only the character after the run tells
  // whether they must be doubled.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows; elsewhere they stand for themselves.
    if (c == '"') {
      // Two backslashes before a quote become five: four that read back as two, and one that
      // escapes the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  // The closing quote follows this run, so it is doubled, but without the extra backslash, since
  // that quote must still end the argument.
  out.append(2 * backslashes, '\\');
  out += '"';
}

std::mutex& engineSpawnLock() noexcept { return platform::process::spawnLock(); }

std::expected<ChildProcess, SpawnFailure> createProcessInheriting(const CommandLine& command,
                                                                  std::string_view workingDirectory,
                                                                  std::span<const int> stdioFds,
                                                                  const char* const* environment,
                                                                  GroupAnnouncement* announce) {
  // An environment the caller supplies is handed on unchanged; the removal below applies only to
  // the inherited one.
  if (environment != nullptr) {
    return platform::process::spawnProcess(command, workingDirectory, stdioFds, environment, announce);
  }
  try {
    // Without an environment of its own, a child gets the engine's less its credentials: the
    // one environment every child the engine starts (tools, hooks, checkers, side tools) sees.
    const ChildEnvironment inherited = ChildEnvironment::inheritedWithout({kKgApiKeyVariable});
    return platform::process::spawnProcess(command, workingDirectory, stdioFds, inherited.pointers(),
                                           announce);
  } catch (const std::bad_alloc&) {
    // Running out of memory here is reported as a Setup failure, so mapCreateProcessError turns it
    // into SpawnFailed, not OutOfMemory.
    return std::unexpected(SpawnFailure{SpawnStep::Setup, ENOMEM});
  }
}

Error mapCreateProcessError(const SpawnFailure& failure) noexcept {
  errno = failure.errnoValue;
  switch (failure.step) {
    case SpawnStep::Chdir:
      return Error::ChildChdirFailed;
    case SpawnStep::Exec:
      // These errnos concern the program file itself. Others, such as E2BIG or ENOMEM, can strike
      // a program that is perfectly runnable, so they stay SpawnFailed.
      switch (failure.errnoValue) {
        case ENOENT:
        case EACCES:
        case ENOEXEC:
        case ENOTDIR:
        case EISDIR:
          return Error::ChildExecFailed;
        default:
          return Error::SpawnFailed;
      }
    case SpawnStep::Setup:
      break;
  }
  return Error::SpawnFailed;
}

Error classifySpawnFailure(const SpawnFailure& failure) noexcept {
  const Error error = mapCreateProcessError(failure);
  const int err = failure.errnoValue;
  // A failure that maps to SpawnFailed matches neither line and records nothing; a cause recorded
  // earlier then stays until it is taken.
  if (error == Error::ChildChdirFailed) tLastSpawnCause = SpawnCause{err, SpawnCauseKind::Directory};
  if (error == Error::ChildExecFailed) tLastSpawnCause = SpawnCause{err, SpawnCauseKind::Program};
  errno = err;
  return error;
}

std::optional<SpawnCause> takeLastSpawnCause() noexcept {
  std::optional<SpawnCause> cause = tLastSpawnCause;
  tLastSpawnCause.reset();
  return cause;
}

}  // namespace engine::support
