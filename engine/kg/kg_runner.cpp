/*
 * Turns a knowledge-graph command line into either a child process run or a daemon request, and
 * sorts the outcome into a result or an Error. runKgCommand checks readiness first, then picks the
 * path by transport kind. The child path rearranges the arguments, captures the output and may
 * loop; the daemon path checks the store word and sends the remaining arguments unchanged. Both
 * paths pass a failed exit's standard error through kgErrorKind and isKgDataErrorName, which
 * decide between Data and Transient.
 */
#include "engine/kg/kg_runner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <iterator>
#include <thread>
#include <vector>

#include "engine/kg/kg_daemon_client.h"
#include "engine/support/child_process.h"
#include "engine/support/logger.h"

namespace engine::tools {

namespace {

// The declared size must equal the number of names. A spare slot would hold an empty view, and an
// empty error kind would then match it and be classed as a data error.
constexpr std::array<std::string_view, 15> kDataErrorKinds = {
    "NotFound",         "InvalidId",           "InvalidNodeKind",
    "InvalidRelKind",   "CycleDetected",       "WouldCreateCycle",
    "InvalidRecord",    "InvalidTaskTransition", "TaskHasOpenChildren",
    "TaskNotReady",     "ClaimHeld",           "SchemaProjectScopeViolation",
    "ProjectTreeViolation", "UnknownCommand",  "Unsupported"};

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// Returns a view into the caller's text, so it is valid only as long as that text. Text made up of
// blanks gives an empty view.
std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The length check comes first because the loop indexes b with a's length. It also makes this a
// whole-name match: "NotFound: 7" does not equal "NotFound".
bool equalsFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool isCommandLineTransport(const KgTransport& transport) noexcept {
  return transport.kind != KgTransportKind::daemon;
}

void pauseBeforeRetry() { std::this_thread::sleep_for(std::chrono::milliseconds(kKgRetryPauseMs)); }

// One table row. A count that is too high would move an option behind the "--" mark, and one that
// is too low would leave a positional among the options.
struct VerbPositionals {
  std::string_view verb;
  std::size_t count;
};

// How many positional arguments follow the store in each verb's command line; the options
// come after them.
constexpr std::array<VerbPositionals, 23> kVerbPositionals{{
    {"store-info", 0},   {"init", 0},          {"list-recent", 0},    {"migrate-store-v2", 1},
    {"find", 2},         {"ensure-node", 2},   {"ensure-anchor", 2},  {"add-node", 2},
    {"add-edge", 3},     {"govern-node", 1},   {"schema-scope", 1},   {"set-property", 3},
    {"set-edge-property", 3}, {"delete-node", 1}, {"get", 1},         {"task-packet", 1},
    {"search", 1},       {"task-claim", 1},    {"task-release", 1},   {"task-close", 2},
    {"task-frontier", 1}, {"task-snapshot", 1}, {"import-md-doc", 1},
}};

// The positionals of a command line after its store. "neighbors" names a relation after the
// node only sometimes; that word is the engine's own, never an option.
std::size_t positionalCount(std::span<const std::string> commandLine) noexcept {
  // Needs at least two words, since the subtraction is unsigned and would wrap. kgChildArguments
  // returns early for shorter lines.
  const std::size_t available = commandLine.size() - 2;
  const std::string_view verb = commandLine[0];
  // For "neighbors S 4 verified_by --limit 200" four arguments are available and the second has no
  // dash, so the count is 2. For "neighbors S 4 --limit 12" the second is an option, so the count
  // is 1.
  if (verb == "neighbors") return available >= 2 && !commandLine[3].starts_with("-") ? 2 : std::min<std::size_t>(available, 1);
  for (const VerbPositionals& row : kVerbPositionals) {
    // Capped by what is there, so that the iterators built from the count stay inside the line:
    // "add-edge S 1" gives 1, not 3.
    if (row.verb == verb) return std::min(row.count, available);
  }
  // A verb without a row: every argument is taken as positional, so none can act as an option.
  return available;
}

}  // namespace

std::vector<std::string> kgChildArguments(std::span<const std::string> commandLine) {
  std::vector<std::string> argv;
  argv.reserve(commandLine.size() + 1);
  if (commandLine.size() < 2) {
    argv.assign(commandLine.begin(), commandLine.end());
    return argv;
  }
  // "VERB STORE [options] -- positionals": the positionals carry the model's and the user's
  // texts (a memory, a query, a name), and one that begins with "-" must never be read as an
  // option by the side tool's parser.
  const std::size_t positionals = positionalCount(commandLine);
  argv.push_back(commandLine[0]);
  argv.push_back(commandLine[1]);
  argv.insert(argv.end(), commandLine.begin() + 2 + static_cast<std::ptrdiff_t>(positionals), commandLine.end());
  // Added even when no positional follows, so "init S" becomes "init S --".
  argv.emplace_back("--");
  argv.insert(argv.end(), commandLine.begin() + 2, commandLine.begin() + 2 + static_cast<std::ptrdiff_t>(positionals));
  return argv;
}

namespace {

// One child run. A non-zero exit is still a result here; the error side is kept for a run that
// could not be started or captured.
std::expected<KgCommandResult, Error> runCommandLineOnce(KgTransport& transport,
                                                         std::span<const std::string> commandLine) {
  if (!transport.executablePath) return std::unexpected(Error::NoBin);
  std::vector<std::string> argv;
  // Building the argument list allocates several strings, so exhaustion is turned into an error
  // value here instead of leaving as an exception.
  try {
    std::vector<std::string> arguments = kgChildArguments(commandLine);
    argv.reserve(arguments.size() + 1);
    argv.push_back(*transport.executablePath);
    argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  support::CapturedRunOptions options;
  options.abortFlag = transport.abortFlag;
  options.timeoutMs = kKgCommandTimeoutMs;
  options.outputLimit = kKgCommandOutputLimit;
  auto run = support::runProcessCaptured(argv, options);
  if (!run) return std::unexpected(run.error());
  KgCommandResult result;
  result.standardOutput = std::move(run->standardOutput);
  result.standardError = std::move(run->standardError);
  result.exitCode = run->exitCode;
  result.completed = run->complete;
  return result;
}

KgCommandResult fromReply(KgDaemonReply reply) {
  KgCommandResult result;
  result.standardOutput = std::move(reply.standardOutput);
  result.standardError = std::move(reply.standardError);
  result.exitCode = reply.exitCode;
  result.completed = true;
  return result;
}

}  // namespace

std::string_view kgErrorKind(std::string_view standardError) noexcept {
  // The order of the markers decides, not their place in the text: with "vexlind: error: A" on one
  // line and "vexlin: error: B" on the next, the kind is B.
  for (std::string_view marker : {std::string_view("vexlin: error: "),
                                  std::string_view("vexlind: error: ")}) {
    const std::size_t at = standardError.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = standardError.substr(at + marker.size());
    const std::size_t lf = rest.find('\n');
    return lf == std::string_view::npos ? rest : rest.substr(0, lf);
  }
  return trimBlanks(standardError).substr(0, kKgLastErrorBytes);
}

bool isKgDataErrorName(std::string_view kind) noexcept {
  for (std::string_view name : kDataErrorKinds)
    if (equalsFolded(kind, name)) return true;
  return false;
}

void setKgLastErrorTrimmed(KgTransport& transport, std::string_view text) noexcept {
  // Trimming before the cut keeps leading blanks from using up part of the 200 bytes.
  support::setKgLastError(transport.errorState, trimBlanks(text).substr(0, kKgLastErrorBytes));
}

std::expected<KgCommandResult, Error> runKgCommandOnce(KgTransport& transport,
                                                       std::span<const std::string> commandLine) {
  if (isCommandLineTransport(transport)) return runCommandLineOnce(transport, commandLine);
  // The size test guards both the index and subspan(2) below, and the check runs before the client
  // is dereferenced.
  if (commandLine.size() < 2 || commandLine[1] != kgStoreDesignation(transport))
    return std::unexpected(Error::InvalidRemoteCommandShape);
  auto reply = kgDaemonRequest(*transport.daemonClient, commandLine[0], commandLine.subspan(2),
                               false);
  if (!reply) return std::unexpected(reply.error());
  return fromReply(std::move(*reply));
}

std::expected<KgCommandResult, Error> runKgCommand(KgTransport& transport,
                                                   std::span<const std::string> commandLine,
                                                   bool retry) {
  // The acquire load makes writes that preceded a release store of this flag visible before the
  // transport is used.
  if (!transport.storeReady.load(std::memory_order_acquire)) return std::unexpected(Error::Degraded);
  if (commandLine.empty()) std::abort();  // every command line starts with its verb
  const std::string_view verb = commandLine[0];
  if (!isCommandLineTransport(transport)) {
    if (commandLine.size() < 2 || commandLine[1] != kgStoreDesignation(transport)) {
      support::setKgLastError(transport.errorState, "invalid remote command shape");
      return std::unexpected(Error::Data);
    }
    // A command that may not be repeated is announced to the daemon as a write, hence the negated
    // flag.
    auto reply =
        kgDaemonRequest(*transport.daemonClient, verb, commandLine.subspan(2), !retry);
    if (!reply) return std::unexpected(mapKgDaemonError(transport, reply.error()));
    if (reply->exitCode == 0) return fromReply(std::move(*reply));
    // This view points into the reply's standard error, which must therefore stay unmoved until
    // the class is returned below.
    const std::string_view kind = kgErrorKind(reply->standardError);
    if (!isKgDataErrorName(kind))
      support::logCallSite("kg", support::LogLevel::Warn, "vexlind {} exit={} err={}", verb,
                           reply->exitCode, kind);
    setKgLastErrorTrimmed(transport, reply->standardError);
    return std::unexpected(isKgDataErrorName(kind) ? Error::Data : Error::Transient);
  }
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // With retry set, attempts 0 and 1 may be followed by another and attempt 2 may not, which
    // gives at most two pauses.
    const bool mayRepeat = retry && attempt + 1 < kAttempts;
    auto once = runCommandLineOnce(transport, commandLine);
    // A run without an exit code, such as one with no executable, is repeated like a transient
    // failure, and its specific error is replaced by Transient.
    if (!once) {
      if (mayRepeat) {
        pauseBeforeRetry();
        continue;
      }
      return std::unexpected(Error::Transient);
    }
    if (once->exitCode == 0) return once;
    const std::string_view kind = kgErrorKind(once->standardError);
    const bool data = isKgDataErrorName(kind);
    support::logCallSite("kg", support::LogLevel::Warn,
                         "vexlin {} exit={} err={} class={} attempt={}", verb, once->exitCode,
                         kind, data ? "data" : "transient", attempt);
    // Repeating a refused request would not change the answer, so this returns even when attempts
    // are left. Only this branch of the loop writes lastError; a transient failure leaves the
    // earlier text in place.
    if (data) {
      setKgLastErrorTrimmed(transport, once->standardError);
      return std::unexpected(Error::Data);
    }
    if (!mayRepeat) return std::unexpected(Error::Transient);
    pauseBeforeRetry();
  }
  // The last attempt returns inside the loop, so this only completes the function for the
  // compiler.
  return std::unexpected(Error::Transient);
}

}  // namespace engine::tools
