// The request ledger: one NDJSON line for every provider request the turn loop opened or tried
// to open, appended to "sorvik.ndjson".
//
// The file lives in QUARNIKS_LEDGER_DIR (its value with trailing "/" removed; an empty value
// counts as unset), else in "<state directory>/ledger". It is opened for every line with
// O_WRONLY|O_CREAT|O_APPEND|O_NOFOLLOW|O_CLOEXEC and mode 0600, written and closed; nothing stays
// open and nothing is cached. There is no lock: appends of several runs and processes rely on
// append mode, one open and a sequence of writes per line. The program never reads the file.
//
// A failed append never stops a run: its callers log the error's name (module "ledger", debug)
// and go on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::loop {

inline constexpr std::string_view kLedgerDirVariable = "QUARNIKS_LEDGER_DIR";
inline constexpr std::string_view kLedgerFileName = "sorvik.ndjson";

// One line's fields; written in the order of the file format, not this one.
struct RequestLedgerRecord {
  std::int64_t ts = 0;  // wall clock, ms since the Unix epoch
  std::string_view sessionId;
  std::string_view providerId = "sorvik";
  std::string_view protocol;
  std::string_view model;
  std::string_view localRequestId;
  std::string_view serverRequestId;
  std::string_view outcome;  // "completed", "failed" or "client_disconnect"
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;
  std::uint64_t wallElapsedMs = 0;
  std::uint32_t schemaVersion = 1;
  std::uint32_t retryAttempt = 0;
  std::uint16_t httpStatus = 0;
};

// The line with its line feed: the sixteen members in their fixed order, no spaces.
[[nodiscard]] std::string requestLedgerLine(const RequestLedgerRecord& record);

// The ledger file's path: from the variable's value (nullopt or empty: unset), else from the
// state directory. NoHome when neither names a place.
[[nodiscard]] std::expected<std::string, Error> requestLedgerPath(
    std::optional<std::string_view> ledgerDir, std::string_view stateDirectory);

// Appends one line. Errors: NoHome, InvalidPath (the path has no parent directory), the errors
// of creating the parent, WriteFailed (the file cannot be opened, is a symbolic link, or a write
// wrote nothing), OutOfMemory.
[[nodiscard]] std::expected<void, Error> appendRequestLedger(std::string_view stateDirectory,
                                                             const RequestLedgerRecord& record);

// The wall clock in milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t ledgerNowMs() noexcept;

// debug "ledger": "Sorvik ledger append failed: <name>" and, for a request that failed to open,
// "Sorvik failed-request ledger append failed: <name>".
void logLedgerAppendFailure(Error error) noexcept;
void logFailedRequestLedgerAppendFailure(Error error) noexcept;

}  // namespace engine::loop
