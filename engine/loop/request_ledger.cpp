/*
 * Turns a request record into one JSON line and appends it to a file whose place is worked out
 * anew on each call. appendRequestLedger drives the work: it reads the environment variable, lets
 * requestLedgerPath choose the file, creates the parent folder, formats the record with
 * requestLedgerLine, and only then opens and writes. The functions share no state between calls,
 * and the two log helpers are left to the caller, who decides what a returned Error means for the
 * run.
 */
#include "engine/loop/request_ledger.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <unistd.h>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"

namespace engine::loop {
namespace {

using support::LogLevel;

// Starts with a comma, so the object must already hold a member when this is called. Key and text
// both go through the JSON escaper, which keeps a quote or line feed in a model name from breaking
// the line.
void member(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(',');
  support::appendJsonString(out, key);
  out.push_back(':');
  support::appendJsonString(out, text);
}

void member(std::string& out, std::string_view key, std::uint64_t value) {
  out.push_back(',');
  support::appendJsonString(out, key);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace

std::string requestLedgerLine(const RequestLedgerRecord& r) {
  std::string out;
  out.reserve(155);
  // The first two members are written directly because member would put a comma right after the
  // brace, and because ts is signed while the numeric overload takes an unsigned value. The
  // doubled brace prints as a single one.
  fmt::format_to(std::back_inserter(out), "{{\"schema_version\":{},\"ts\":{}", r.schemaVersion, r.ts);
  member(out, "session_id", r.sessionId);
  member(out, "provider_id", r.providerId);
  member(out, "protocol", r.protocol);
  member(out, "model", r.model);
  member(out, "local_request_id", r.localRequestId);
  member(out, "server_request_id", r.serverRequestId);
  member(out, "http_status", std::uint64_t{r.httpStatus});
  member(out, "outcome", r.outcome);
  member(out, "retry_attempt", std::uint64_t{r.retryAttempt});
  member(out, "input_tokens", r.inputTokens);
  member(out, "output_tokens", r.outputTokens);
  member(out, "cache_read_tokens", r.cacheReadTokens);
  member(out, "cache_creation_tokens", r.cacheCreationTokens);
  member(out, "wall_elapsed_ms", r.wallElapsedMs);
  out.append("}\n");
  return out;
}

std::expected<std::string, Error> requestLedgerPath(std::optional<std::string_view> ledgerDir,
                                                    std::string_view stateDirectory) {
  // An empty value names no folder: writing to "/sorvik.ndjson" would be a surprise, not a
  // configuration.
  if (ledgerDir && !ledgerDir->empty()) {
    // "/var/l//" shrinks to "/var/l" and gives "/var/l/sorvik.ndjson"; a bare "/" shrinks to
    // nothing and gives "/sorvik.ndjson".
    std::string_view dir = *ledgerDir;
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    std::string path(dir);
    path.append("/").append(kLedgerFileName);
    return path;
  }
  if (stateDirectory.empty()) return std::unexpected(Error::NoHome);
  return support::joinPathParts(stateDirectory, "ledger", kLedgerFileName);
}

std::expected<void, Error> appendRequestLedger(std::string_view stateDirectory,
                                               const RequestLedgerRecord& record) {
  try {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // string.
    const char* variable = std::getenv(std::string(kLedgerDirVariable).c_str());
    auto path = requestLedgerPath(
        variable != nullptr ? std::optional<std::string_view>(variable) : std::nullopt,
        stateDirectory);
    if (!path) return std::unexpected(path.error());
    const std::size_t slash = path->rfind('/');
    if (slash == std::string::npos) return std::unexpected(Error::InvalidPath);
    // "/sorvik.ndjson": the parent is the root, which exists.
    if (slash != 0) {
      if (auto made = support::mkdirParents(std::string_view(*path).substr(0, slash)); !made) {
        return std::unexpected(made.error());
      }
    }
    // Formatted before the open, so running out of memory here leaves no new file behind.
    const std::string line = requestLedgerLine(record);
    // The mode matters only when this open creates the file; an existing file keeps its
    // permissions. The descriptor is owned by fd, so the early returns below close it too.
    support::UniqueFd fd(support::openPosix(
        path->c_str(),
        support::OpenFlags{.access = support::OpenAccess::WriteOnly,
                           .create = true,
                           .append = true,
                           .noFollow = true},
        0600));
    if (fd.get() < 0) return std::unexpected(Error::WriteFailed);
    std::string_view left = line;
    while (!left.empty()) {
      // A short write carries on with the remaining bytes and an interrupted one is tried again.
      // Zero counts as failure, since repeating it might never end.
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 1) return std::unexpected(Error::WriteFailed);
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::int64_t ledgerNowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void logLedgerAppendFailure(Error error) noexcept {
  support::logCallSite("ledger", LogLevel::Debug, "Sorvik ledger append failed: {}",
                       errorName(error));
}

void logFailedRequestLedgerAppendFailure(Error error) noexcept {
  support::logCallSite("ledger", LogLevel::Debug, "Sorvik failed-request ledger append failed: {}",
                       errorName(error));
}

}  // namespace engine::loop
