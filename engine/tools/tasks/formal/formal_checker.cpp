/*
 * Runs a configured executable under a pinned digest and turns its output into a verdict or a
 * failure kind. runPinnedChecker drives the steps and stops at the first one that fails, returning
 * a record with what was measured up to there. Each step reports a general Error, which one of
 * three mapping functions turns into a failure kind; there is one per step because the same Error
 * means different things in different steps. The framing function sits between the raw output and
 * the verdict reader, so the reader sees a single line.
 */
#include "engine/tools/tasks/formal/formal_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <vector>

#include "engine/support/child_process.h"
#include "engine/support/clock.h"
#include "engine/support/digest.h"
#include "platform/crypto/sha256.h"

namespace engine::tools::formal {
namespace {

// Indexed by the numeric value of CheckerFailureKind, so both lists must keep the same order:
// Timeout is 13 and entry 13 is "timeout". A kind added to the enum needs its word at the same
// place, and the array size must grow with it.
constexpr std::array<std::string_view, 23> kCheckerFailureWords = {
    "none",
    "config_invalid",
    "request_oversize",
    "checker_open_failed",
    "checker_not_regular",
    "checker_size_invalid",
    "checker_read_failed",
    "checker_changed_during_hash",
    "checker_changed_after_execution",
    "checker_hash_mismatch",
    "spawn_failed",
    "pipe_failed",
    "read_failed",
    "timeout",
    "aborted",
    "output_capped",
    "checker_nonzero",
    "checker_stderr",
    "malformed_verdict",
    "verdict_schema_mismatch",
    "checker_version_mismatch",
    "verdict_binding_mismatch",
    "inconsistent_verdict",
};

// Closes the descriptor on each return path of hashCheckerBinary. A negative value, from a failed
// open, is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The default takes ChangedDuringHash and whatever else arrives. OutOfMemory must be handled
// before the call, or it would be reported as a changed file.
CheckerFailureKind hashFailureKind(Error e) {
  switch (e) {
    case Error::OpenFailed: return CheckerFailureKind::CheckerOpenFailed;
    case Error::NotRegular: return CheckerFailureKind::CheckerNotRegular;
    case Error::SizeInvalid: return CheckerFailureKind::CheckerSizeInvalid;
    case Error::ReadFailed: return CheckerFailureKind::CheckerReadFailed;
    default: return CheckerFailureKind::CheckerChangedDuringHash;
  }
}

// ReadFailed here concerns the child's output, so it becomes ReadFailed and not the
// CheckerReadFailed that hashing gives.
CheckerFailureKind runFailureKind(Error e) {
  switch (e) {
    case Error::PipeFailed: return CheckerFailureKind::PipeFailed;
    case Error::Timeout: return CheckerFailureKind::Timeout;
    case Error::Aborted: return CheckerFailureKind::Aborted;
    case Error::ReadFailed: return CheckerFailureKind::ReadFailed;
    default: return CheckerFailureKind::SpawnFailed;  // SpawnFailed, ChildChdirFailed, ChildExecFailed
  }
}

CheckerFailureKind verdictFailureKind(Error e) {
  switch (e) {
    case Error::SchemaMismatch: return CheckerFailureKind::VerdictSchemaMismatch;
    case Error::VersionMismatch: return CheckerFailureKind::CheckerVersionMismatch;
    case Error::BindingMismatch: return CheckerFailureKind::VerdictBindingMismatch;
    case Error::Inconsistent: return CheckerFailureKind::InconsistentVerdict;
    default: return CheckerFailureKind::MalformedVerdict;
  }
}

}  // namespace

std::string_view checkerFailureWord(CheckerFailureKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  return i < kCheckerFailureWords.size() ? kCheckerFailureWords[i] : "none";
}

// Capitals are refused because the pin is later compared as text with a lower-case digest.
bool isLowerHexDigest(std::string_view s) noexcept {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Size, kind and content are all taken through one descriptor, so replacing the file at the path
// meanwhile cannot mix two files in one result.
std::expected<CheckerBinaryHash, Error> hashCheckerBinary(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(Error::OpenFailed);
  struct stat before {};
  if (::fstat(file.fd, &before) != 0 || before.st_size < 0) {
    return std::unexpected(Error::OpenFailed);
  }
  // Checked before the size, so that a directory is reported as not regular whatever size it
  // shows.
  if (!S_ISREG(before.st_mode)) return std::unexpected(Error::NotRegular);
  auto size = static_cast<std::uint64_t>(before.st_size);
  if (size < 1 || size > kMaxCheckerBinaryBytes) return std::unexpected(Error::SizeInvalid);

  platform::crypto::Sha256 hasher;
  std::vector<char> chunk(65536);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    // A signal can interrupt the read before it delivers data; that is no failure, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::ReadFailed);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may grow after the first fstat. Checking the running total again keeps the loop
    // bounded.
    if (total > kMaxCheckerBinaryBytes) return std::unexpected(Error::SizeInvalid);
    hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  struct stat after {};
  // The byte count must match the size seen at the start, and so must the size now. A file cut
  // short or extended during the loop fails one of these.
  if (::fstat(file.fd, &after) != 0 || !S_ISREG(after.st_mode) ||
      static_cast<std::uint64_t>(after.st_size) != size || total != size) {
    return std::unexpected(Error::ChangedDuringHash);
  }
  auto digest = hasher.digest();
  return CheckerBinaryHash{size, platform::crypto::toHex(digest)};
}

// Removes one LF and at most one CR before it: "{}\r\n" gives "{}", while "{}\r\r\n" still ends in
// CR and is refused. The result is a view into the caller's buffer and must not outlive it.
std::optional<std::string_view> frameVerdictLine(std::string_view out) noexcept {
  // The shortest valid output is "{}" with its LF, three bytes. This also keeps back() away from
  // an empty view.
  if (out.size() <= 2 || out.back() != '\n') return std::nullopt;
  out.remove_suffix(1);
  if (out.back() == '\r') {
    out.remove_suffix(1);
    if (out.size() < 2) return std::nullopt;
  }
  if (out.front() != '{' || out.back() != '}') return std::nullopt;
  // Two object lines in a row also start and end with braces; only the line break between them
  // gives them away.
  if (out.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return out;
}

std::uint64_t monotonicElapsedSince(Int128 start) noexcept {
  if (start <= 0) return 0;
  Int128 now = support::monotonicNanos();
  if (now <= start) return 0;
  Int128 d = now - start;
  // Compared in 128 bits before narrowing, so a difference too large for the result is held at the
  // maximum instead of wrapping round.
  if (d > static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(d);
}

// The record's kind starts as None, so each early return has to set it first, or the failure would
// read as success.
std::expected<CheckerRunRecord, Error> runPinnedChecker(const FormalCheckerConfig& config,
                                                        std::string_view request,
                                                        const FormalVerdictBinding& binding,
                                                        const std::atomic<std::uint8_t>* cancelFlag) {
  CheckerRunRecord r;
  try {
    r.requestBytes = request.size();
    if (request.empty() || request.size() > kMaxRequestBytes) {
      r.kind = CheckerFailureKind::RequestOversize;
      return r;
    }
    if (!config.path.starts_with('/') || !isLowerHexDigest(config.sha256) ||
        config.timeoutMs < kMinCheckerTimeoutMs || config.timeoutMs > kMaxCheckerTimeoutMs) {
      r.kind = CheckerFailureKind::ConfigInvalid;
      return r;
    }

    Int128 start = support::monotonicNanos();
    auto pre = hashCheckerBinary(config.path);
    r.preHashNanos = monotonicElapsedSince(start);
    if (!pre) {
      // Passed on before the mapping, here and after the later steps, because the mappings have no
      // kind for it.
      if (pre.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      r.kind = hashFailureKind(pre.error());
      return r;
    }
    r.binaryBytes = pre->bytes;
    r.binarySha256 = pre->sha256;
    if (pre->sha256 != config.sha256) {
      r.kind = CheckerFailureKind::CheckerHashMismatch;
      return r;
    }

    // The argument list is the path alone: no search, no shell.
    const std::array<std::string, 1> argv{config.path};
    support::SpawnOptions options;
    options.timeoutMs = config.timeoutMs;
    options.outputLimit = kMaxCheckerOutputBytes;
    options.input = request;
    options.captureStderr = true;
    options.abortFlag = cancelFlag;
    start = support::monotonicNanos();
    auto run = support::runProcess(argv, options);
    r.checkerNanos = monotonicElapsedSince(start);
    if (!run) {
      if (run.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      r.kind = runFailureKind(run.error());
      return r;
    }
    r.standardOutput = std::move(run->standardOutput);
    r.standardError = std::move(run->standardError);
    r.exitCode = static_cast<std::int32_t>(run->exitCode);
    // A capture that has reached the limit may have been cut off there, so exactly 65536 bytes
    // already counts as capped.
    if (r.standardOutput.size() >= kMaxCheckerOutputBytes ||
        r.standardError.size() >= kMaxCheckerOutputBytes) {
      r.kind = CheckerFailureKind::OutputCapped;
      return r;
    }
    // Tested before standard error, so a checker that fails and prints a message is reported by
    // its exit code.
    if (*r.exitCode != 0) {
      r.kind = CheckerFailureKind::CheckerNonzero;
      return r;
    }
    if (!r.standardError.empty()) {
      r.kind = CheckerFailureKind::CheckerStderr;
      return r;
    }

    start = support::monotonicNanos();
    // Hashed again before the output is interpreted, so no verdict is read from a run whose file
    // has changed.
    auto post = hashCheckerBinary(config.path);
    r.postHashNanos = monotonicElapsedSince(start);
    if (!post && post.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // Any failure of the second hash, even a file that is gone, means the file is not what it was
    // before the run.
    if (!post || post->bytes != pre->bytes || post->sha256 != pre->sha256) {
      r.kind = CheckerFailureKind::CheckerChangedAfterExecution;
      return r;
    }

    auto line = frameVerdictLine(r.standardOutput);
    if (!line) {
      r.kind = CheckerFailureKind::MalformedVerdict;
      return r;
    }
    // Stored before the verdict is read, so a rejected verdict still leaves its line and digest in
    // the record.
    r.verdictLine = std::string(*line);
    r.verdictLineSha256 = support::sha256Hex(*line);
    auto verdict = readFormalVerdict(*line, binding);
    if (!verdict) {
      if (verdict.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      r.kind = verdictFailureKind(verdict.error());
      return r;
    }
    r.verdict = std::move(*verdict);
    r.kind = CheckerFailureKind::None;
    return r;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
