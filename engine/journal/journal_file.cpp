#include "engine/journal/journal_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/time_ordered_id.h"

namespace engine::journal {


namespace {

constexpr std::string_view kModule = "journal";

Int128 wallClockNs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<Int128>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::expected<std::string, Error> joinInBuffer(std::string_view directory, std::string_view name) {
  if (directory.size() + 1 + name.size() + 1 > kJournalPathBuffer) return std::unexpected(Error::NoSpaceLeft);
  std::string path(directory);
  path.push_back('/');
  path.append(name);
  return path;
}

long defaultWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }

// Gives up a held lock: the path goes while the flock still guards it, and only then the
// descriptor, so a contender can never lock an inode that is about to be unlinked.
std::expected<void, Error> unlinkThenClose(const std::string& lockPath, int& lockFd) {
  std::expected<void, Error> result;
  if (::unlink(lockPath.c_str()) != 0) {
    const int err = errno;
    support::logCallSite(kModule, support::LogLevel::Warn, "journal lock unlink failed: {} {}",
                         support::errnoName(err), lockPath);
    result = std::unexpected(err == ENOENT ? Error::NotFound : Error::UnlinkFailed);
  }
  ::close(lockFd);
  lockFd = -1;
  return result;
}

// Creates the lock file, or takes over one whose holder has died. A descriptor holding
// flock(LOCK_EX) on the file that the path names, or JournalBusy.
std::expected<int, Error> acquireLock(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (::fsync(fd) != 0) {
      ::unlink(lockPath.c_str());
      ::close(fd);
      return std::unexpected(Error::SyncFailed);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Someone took the fresh file over between our create and our flock: it is theirs now.
      ::close(fd);
      return std::unexpected(Error::JournalBusy);
    }
    return fd;
  }
  if (errno != EEXIST) return std::unexpected(Error::JournalBusy);
  struct stat byPath {};
  if (::lstat(lockPath.c_str(), &byPath) != 0 || !S_ISREG(byPath.st_mode))
    return std::unexpected(Error::JournalBusy);  // a folder, a link, or gone meanwhile
  fd = ::open(lockPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::JournalBusy);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(Error::JournalBusy);  // the holder lives
  }
  // The flock was free, so its holder has died. The path must still name the inode we locked:
  // otherwise another opener replaced it meanwhile and that one is the holder.
  struct stat byFd {};
  if (::fstat(fd, &byFd) != 0 || ::lstat(lockPath.c_str(), &byPath) != 0 || byFd.st_dev != byPath.st_dev ||
      byFd.st_ino != byPath.st_ino) {
    ::close(fd);
    return std::unexpected(Error::JournalBusy);
  }
  support::logCallSite(kModule, support::LogLevel::Warn, "journal lock taken over from a dead holder: {}",
                       lockPath);
  return fd;
}

std::uint64_t elapsedSince(Int128 start) noexcept {
  if (start == 0) return 0;
  const Int128 now = support::monotonicNanos();
  if (now <= start) return 0;
  const Int128 d = now - start;
  return d > static_cast<Int128>(~std::uint64_t{0}) ? ~std::uint64_t{0} : static_cast<std::uint64_t>(d);
}

}  // namespace

void appendJournalLine(std::string& out, std::uint64_t sequence, std::uint64_t elapsed, std::string_view sessionId,
                       std::string_view runId, const JournalEvent& event) {
  out.append("{\"schema_version\":\"").append(kJournalSchemaV2).append("\",\"sequence\":");
  writeJournalInteger(out, sequence);
  out.append(",\"monotonic_elapsed_ns\":");
  writeJournalInteger(out, elapsed);
  out.append(",\"session_id\":");
  writeJournalText(out, sessionId);
  out.append(",\"run_id\":");
  writeJournalText(out, runId);
  out.append(",\"event\":{\"").append(journalRecordKindName(event.kind)).append("\":");
  out.append(event.body);
  out.append("}}\n");
}

namespace {

// The number n of a kept journal's name "tool-observations.<n>.jsonl" (decimal, no leading
// zero, n >= 1); 0 for any other name.
unsigned keptJournalNumber(std::string_view name) noexcept {
  constexpr std::string_view kHead = "tool-observations.";
  constexpr std::string_view kTail = ".jsonl";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return 0;
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (digits.empty() || digits.size() > 9 || digits.front() == '0') return 0;
  unsigned n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The numbers of the kept journals in the directory, lowest first (regular files only).
std::vector<unsigned> keptJournalNumbers(const std::string& directory) {
  std::vector<unsigned> numbers;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = ::readdir(dir)) {
    const unsigned n = keptJournalNumber(entry->d_name);
    if (n == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      numbers.push_back(n);
    }
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Moves an uncleanly ended journal aside as "tool-observations.<n>.jsonl", n one past the
// highest kept so far, so that higher numbers are newer; never replaces or removes an earlier
// kept file: what the journals hold is the user's to keep or delete.
std::expected<std::string, Error> keepJournal(std::string_view directory, const std::string& journalPath) {
  const std::vector<unsigned> numbers = keptJournalNumbers(std::string(directory));
  const unsigned first = numbers.empty() ? 1 : numbers.back() + 1;
  for (unsigned n = first; n < first + 1000000; ++n) {
    auto kept = joinInBuffer(directory, "tool-observations." + std::to_string(n) + ".jsonl");
    if (!kept) return std::unexpected(kept.error());
    if (::renameat2(AT_FDCWD, journalPath.c_str(), AT_FDCWD, kept->c_str(), RENAME_NOREPLACE) == 0) {
      const std::string dir(directory);
      const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
      }
      return *kept;
    }
    if (errno != EEXIST) break;
  }
  support::logCallSite(kModule, support::LogLevel::Error, "journal could not be kept aside: {} {}",
                       support::errnoName(errno), journalPath);
  return std::unexpected(Error::OpenFailed);
}

// A read-back failure that says the file's content cannot be continued (a torn or refused line,
// a file past the cap or not a plain file); such a journal is kept aside like an unclean one,
// so one bad line never refuses every later Run. Failures to read at all are not damage.
bool isDamage(Error error) noexcept {
  switch (error) {
    case Error::StatFailed:
    case Error::SeekFailed:
    case Error::ReadFailed:
    case Error::OutOfMemory:
      return false;
    default:
      return true;
  }
}

int openJournalFile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string_view journalRecordKindName(JournalRecordKind kind) noexcept {
  switch (kind) {
    case JournalRecordKind::RunStarted:
      return "run_started";
    case JournalRecordKind::ToolObservation:
      return "tool_observation";
    case JournalRecordKind::ProviderAttempt:
      return "provider_attempt";
    case JournalRecordKind::RunFinished:
      return "run_finished";
  }
  return "tool_observation";
}

ToolObservationJournal::~ToolObservationJournal() { (void)deinitToolObservationJournal(*this); }

std::expected<std::unique_ptr<ToolObservationJournal>, Error> openToolObservationJournal(
    std::string_view directory, std::string_view sessionId, const PromptManifest* manifest,
    const JournalOpenOptions& options) {
  auto lockPath = joinInBuffer(directory, kJournalLockFileName);
  if (!lockPath) return std::unexpected(lockPath.error());
  auto journalPath = joinInBuffer(directory, kJournalFileName);
  if (!journalPath) return std::unexpected(journalPath.error());
  auto lockFd = acquireLock(*lockPath);
  if (!lockFd) return std::unexpected(lockFd.error());

  auto journal = std::make_unique<ToolObservationJournal>();
  auto& j = *journal;
  j.lockPath_ = *lockPath;
  j.journalPath_ = *journalPath;
  j.lockFd_ = *lockFd;
  j.sessionId_ = std::string(sessionId);
  j.write_ = options.writeForTesting != nullptr ? options.writeForTesting : defaultWrite;
  // From here on every failure gives the lock up again (deinit keeps it only for a Run that was
  // open).
  auto fail = [&j](Error e) -> std::unexpected<Error> {
    if (j.lockFd_ >= 0) (void)unlinkThenClose(j.lockPath_, j.lockFd_);
    if (j.journalFd_ >= 0) ::close(j.journalFd_);
    j.journalFd_ = -1;
    return std::unexpected(e);
  };

  RunStartedBody started;
  if (manifest != nullptr) {
    auto rec = promptManifestRecord(*manifest);
    if (!rec) return fail(rec.error());
    started.prompt = std::move(*rec);
  }

  j.journalFd_ = openJournalFile(j.journalPath_);
  if (j.journalFd_ < 0) return fail(Error::OpenFailed);
  ReadbackOptions readOptions{options.makeRules};
  auto readback = readToolObservationJournal(j.journalFd_, sessionId, readOptions, &j.state_);
  if (!readback && !isDamage(readback.error())) return fail(readback.error());

  j.runId_ = support::makeTimeOrderedId();
  j.monotonicStart_ = support::monotonicNanos();
  started.startedWallNs = wallClockNs();
  JournalEvent startEvent{JournalRecordKind::RunStarted, {}};
  writeRunStartedBody(startEvent.body, started);

  std::string_view reason;
  if (!readback) {
    reason = readback.error() == Error::PartialRecord ? "torn last line" : errorName(readback.error());
  } else if (!readback->noRunOpen) {
    reason = "unfinished run";
  } else {
    std::string probe;
    appendJournalLine(probe, readback->records, ~std::uint64_t{0}, sessionId, j.runId_, startEvent);
    if (readback->byteSize + probe.size() > kJournalSizeCap) reason = "size cap";
  }
  if (!reason.empty()) {
    ::close(j.journalFd_);
    j.journalFd_ = -1;
    auto kept = keepJournal(directory, j.journalPath_);
    if (!kept) return fail(kept.error());
    support::logCallSite(kModule, support::LogLevel::Warn, "journal kept after an unclean end: {} ({})", *kept,
                         reason);
    j.journalFd_ = openJournalFile(j.journalPath_);
    if (j.journalFd_ < 0) return fail(Error::OpenFailed);
    readback = readToolObservationJournal(j.journalFd_, sessionId, readOptions, &j.state_);
    if (!readback) return fail(readback.error());
  }
  if (::lseek(j.journalFd_, 0, SEEK_END) < 0) return fail(Error::SeekFailed);
  j.nextSequence_ = readback->records;
  j.byteSize_ = readback->byteSize;

  auto guard = j.lockJournal();
  auto appended = appendJournalRecord(j, startEvent);
  if (!appended) return fail(appended.error());
  guard.unlock();
  return journal;
}

std::expected<void, Error> appendJournalRecord(ToolObservationJournal& journal, const JournalEvent& event) {
  auto& j = journal;
  if (j.failed_) return std::unexpected(Error::JournalFailed);
  std::string line;
  try {
    line.reserve(event.body.size() + 192);
    appendJournalLine(line, j.nextSequence_, elapsedSince(j.monotonicStart_), j.sessionId_, j.runId_, event);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (j.byteSize_ + line.size() > kJournalSizeCap) return std::unexpected(Error::ArtifactTooLarge);
  // The reader's own rules, continued from the open's read-back; a refusal changes nothing.
  auto checked = checkJournalLine(j.state_, std::string_view(line).substr(0, line.size() - 1));
  if (!checked) return std::unexpected(checked.error());

  std::size_t done = 0;
  Error failure{};
  bool ok = true;
  while (done < line.size()) {
    const long n = j.write_(j.journalFd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = Error::WriteFailed;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fdatasync(j.journalFd_) != 0) {
    failure = Error::SyncFailed;
    ok = false;
  }
  if (!ok) {
    // Cut a torn tail back to the last whole line, so that the file stays readable.
    if (::ftruncate(j.journalFd_, static_cast<off_t>(j.byteSize_)) == 0) (void)::fdatasync(j.journalFd_);
    support::logCallSite(kModule, support::LogLevel::Error, "journal append failed: {} {}", errorName(failure),
                         j.journalPath_);
    j.failed_ = true;
    return std::unexpected(failure);
  }
  j.byteSize_ += line.size();
  ++j.nextSequence_;
  return {};
}

std::expected<void, Error> closeToolObservationJournal(ToolObservationJournal& journal, std::string_view stopReason) {
  auto& j = journal;
  auto guard = j.lockJournal();
  if (j.failed_) return std::unexpected(Error::JournalFailed);
  if (j.finished_) return std::unexpected(Error::RunAlreadyFinished);
  JournalEvent event{JournalRecordKind::RunFinished, {}};
  writeRunFinishedBody(event.body, RunFinishedBody{std::string(stopReason), wallClockNs()});
  auto appended = appendJournalRecord(j, event);
  if (!appended) {
    // A refused run end was not written: the journal stays usable for a later close.
    if (appended.error() != Error::InvalidRecord) j.failed_ = true;
    return std::unexpected(appended.error());
  }
  j.finished_ = true;
  j.closed_ = true;
  return releaseJournalLock(j);
}

std::expected<void, Error> releaseJournalLock(ToolObservationJournal& journal) {
  auto& j = journal;
  if (j.lockReleased_) return {};
  // Once the descriptor is closed the flock is gone and the path may already be another
  // holder's: it is never deleted then.
  if (j.lockFd_ < 0) return std::unexpected(Error::UnlinkFailed);
  auto result = unlinkThenClose(j.lockPath_, j.lockFd_);
  if (result) j.lockReleased_ = true;
  return result;
}

std::expected<void, Error> deinitToolObservationJournal(ToolObservationJournal& journal) {
  auto& j = journal;
  if (j.journalFd_ >= 0) ::close(j.journalFd_);
  j.journalFd_ = -1;
  std::expected<void, Error> result;
  if (j.finished_ && j.closed_ && !j.lockReleased_ && j.lockFd_ >= 0) result = releaseJournalLock(j);
  if (j.lockFd_ >= 0) ::close(j.lockFd_);
  j.lockFd_ = -1;
  return result;
}

}  // namespace engine::journal
