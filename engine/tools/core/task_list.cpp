/*
 * Keeps a session's task rows in memory and, for a list with a path, in step with a JSON file. A
 * change runs through TaskListGuard: acquire takes the mutex and the file lock and reloads the
 * rows, the caller edits them, and save writes them out or reloads after a failure. Loading builds
 * a fresh vector through readRow and hands it to the list once the whole file is accepted; saving
 * renders the rows with writeRow into a temporary file that replaces the old one. nextId is not
 * stored in the file but worked out anew from the ids at each successful parse. The argument
 * readers at the end work on raw tool input and need no list.
 */
#include "engine/tools/core/task_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

constexpr std::int64_t kMaxClaimSeq = std::numeric_limits<std::int64_t>::max();

// Taken and incremented once per save, so two saves of one process within one clock tick
// still get different temporary names.
std::atomic<std::uint64_t> saveCounter{0};

// The standard integer reader's unsigned form: an optional "+", digits, "_" only between two
// digits.
std::optional<std::uint64_t> readRowNumber(std::string_view text) noexcept {
  // The sign is cut off first, so in "+_5" the underscore stands at index 0 and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // "1_0" reads as 10, while "1__0" is refused because the character before its second
      // underscore is itself one.
      if (i == 0 || i + 1 == text.size() || text[i - 1] == '_') return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 still fits and gives 2^64 - 1; for a 6 the bound falls to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A JSON integer (no fraction, no exponent) within the signed 64-bit range, not negative.
std::optional<std::int64_t> readCount(const json::Value& v) noexcept {
  const json::Number* n = v.asNumber();
  if (n == nullptr) return std::nullopt;
  // Goes by spelling: 1.0 and 1e3 are refused although both are whole numbers.
  if (n->text().find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  auto value = n->asInt64();
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// An absent member is accepted and leaves `out` as it was; false means the member is there but is
// not a string.
bool readOptionalText(const json::Value& row, std::string_view key,
                      std::optional<std::string>& out) {
  const json::Value* v = row.find(key);
  if (v == nullptr) return true;
  auto text = v->asString();
  if (!text) return false;
  out.emplace(*text);
  return true;
}

// On false, `out` may already hold the items before the refused one. readRow then gives up the
// whole row, so they go no further.
bool readTextList(const json::Value& row, std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = row.find(key);
  if (v == nullptr) return true;
  const json::Value::Array* items = v->asArray();
  if (items == nullptr) return false;
  for (const json::Value& item : *items) {
    auto text = item.asString();
    if (!text) return false;
    out.emplace_back(*text);
  }
  return true;
}

// Members not looked up here are ignored, and because writeRow writes only what SessionTask holds,
// the next save drops them from the file.
std::optional<SessionTask> readRow(const json::Value& element) {
  if (!element.isObject()) return std::nullopt;
  SessionTask row;
  const std::string_view names[] = {"id", "subject", "description"};
  std::string* fields[] = {&row.id, &row.subject, &row.description};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* v = element.find(names[i]);
    // A missing member and one of the wrong type both end as an empty optional, so these three are
    // required.
    auto text = v != nullptr ? v->asString() : std::nullopt;
    if (!text) return std::nullopt;
    fields[i]->assign(*text);
  }
  if (!readOptionalText(element, "active_form", row.activeForm) ||
      !readOptionalText(element, "owner", row.owner) ||
      !readOptionalText(element, "claimed_by", row.claimedBy)) {
    return std::nullopt;
  }
  if (const json::Value* v = element.find("status")) {
    auto word = v->asString();
    // A status that is not a string gives an empty optional, which equals none of the words and is
    // refused like an unknown word. "deleted" is refused as well, being a request and not a state
    // a row can have.
    if (word == "pending") row.status = SessionTaskStatus::pending;
    else if (word == "in_progress") row.status = SessionTaskStatus::in_progress;
    else if (word == "completed") row.status = SessionTaskStatus::completed;
    else return std::nullopt;
  }
  const std::string_view counts[] = {"completed_ms", "claim_seq", "claimed_at_ms"};
  std::int64_t* values[] = {&row.completedMs, &row.claimSeq, &row.claimedAtMs};
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* v = element.find(counts[i]);
    if (v == nullptr) continue;
    auto value = readCount(*v);
    if (!value) return std::nullopt;
    *values[i] = *value;
  }
  // These checks hold the file to the rules that setSessionTaskStatus keeps: a completion time
  // belongs to completed, claimer and sequence belong to in_progress, and a claim time needs a
  // claimer. A sequence without a claimer is accepted, because a list that has no claimer writes
  // such rows.
  if (row.completedMs != 0 && row.status != SessionTaskStatus::completed) return std::nullopt;
  if (row.status != SessionTaskStatus::in_progress && (row.claimedBy || row.claimSeq != 0)) {
    return std::nullopt;
  }
  if (row.claimedAtMs != 0 && !row.claimedBy) return std::nullopt;
  if (!readTextList(element, "blocks", row.blocks) ||
      !readTextList(element, "blocked_by", row.blockedBy)) {
    return std::nullopt;
  }
  return row;
}

std::expected<void, Error> parseRows(std::string_view text, SessionTaskList& list) {
  auto parsed = json::parse(text);
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return std::unexpected(Error::MirrorCorrupt);
  }
  const json::Value::Array* elements = parsed->asArray();
  if (elements == nullptr) return std::unexpected(Error::MirrorCorrupt);
  // Rows are collected apart from the list, which is touched only by the two assignments at the
  // end. Every error return before them therefore leaves the old rows and nextId.
  std::vector<SessionTask> rows;
  rows.reserve(elements->size());
  // Views of the ids in `rows`, which the reservation keeps in place.
  std::unordered_set<std::string_view> ids;
  ids.reserve(elements->size());
  // Ids "3", "10" and "x" lead to 11. Ids that are not numbers have no effect, so a list without
  // numbers stays at 1.
  std::uint64_t nextId = 1;
  for (const json::Value& element : *elements) {
    auto row = readRow(element);
    if (!row) return std::unexpected(Error::MirrorCorrupt);
    if (ids.contains(row->id)) return std::unexpected(Error::MirrorCorrupt);
    if (auto number = readRowNumber(row->id)) {
      // 2^64 - 1 has no successor: adding 1 would wrap to 0.
      if (*number == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(Error::MirrorCorrupt);
      }
      nextId = std::max(nextId, *number + 1);
    }
    rows.push_back(std::move(*row));
    // The view has to come from the row inside the vector, since the local row has been moved from
    // and ends with this pass.
    ids.insert(rows.back().id);
  }
  list.rows = std::move(rows);
  list.nextId = nextId;
  return {};
}

void writeTextList(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  // An empty list is left out and comes back as the same empty list, because a load accepts the
  // missing member.
  if (items.empty()) return;
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    support::writeJsonString(out, items[i]);
  }
  out += ']';
}

void writeRow(std::string& out, const SessionTask& row) {
  out += "{\"id\":";
  support::writeJsonString(out, row.id);
  out += ",\"subject\":";
  support::writeJsonString(out, row.subject);
  out += ",\"description\":";
  support::writeJsonString(out, row.description);
  out += ",\"status\":";
  support::writeJsonString(out, sessionTaskStatusWord(row.status));
  if (row.activeForm) {
    out += ",\"active_form\":";
    support::writeJsonString(out, *row.activeForm);
  }
  if (row.owner) {
    out += ",\"owner\":";
    support::writeJsonString(out, *row.owner);
  }
  // Zero counts and absent texts are left out, and a load restores them as the defaults.
  if (row.completedMs != 0) fmt::format_to(std::back_inserter(out), ",\"completed_ms\":{}", row.completedMs);
  if (row.claimSeq != 0) fmt::format_to(std::back_inserter(out), ",\"claim_seq\":{}", row.claimSeq);
  if (row.claimedBy) {
    out += ",\"claimed_by\":";
    support::writeJsonString(out, *row.claimedBy);
    // Written even when it is 0, unlike the other numbers, so a claimer in the file comes with its
    // time.
    fmt::format_to(std::back_inserter(out), ",\"claimed_at_ms\":{}", row.claimedAtMs);
  }
  writeTextList(out, "blocks", row.blocks);
  writeTextList(out, "blocked_by", row.blockedBy);
  out += '}';
}

// Writes the whole text, repeating partial writes; false when a write writes nothing.
bool writeAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before any byte is written is no failure, so the same rest is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs when the caller is about to return an earlier error, so a failed delete is not reported.
void removeTemp(const std::string& temp) noexcept { (void)support::deleteFile(temp.c_str()); }

}  // namespace

// writeRow puts these words into the file and readRow has to recognise each of them except
// "deleted", so a new status needs a change in both places.
std::string_view sessionTaskStatusWord(SessionTaskStatus status) noexcept {
  switch (status) {
    case SessionTaskStatus::pending:
      return "pending";
    case SessionTaskStatus::in_progress:
      return "in_progress";
    case SessionTaskStatus::completed:
      return "completed";
    case SessionTaskStatus::deleted:
      return "deleted";
  }
  return "pending";
}

std::expected<void, Error> loadSessionTaskList(SessionTaskList& list) {
  if (!list.path) return {};
  const std::string& path = *list.path;
  if (path.size() > kMaxTaskListPathBytes) return std::unexpected(Error::PathTooLong);
  try {
    support::UniqueFd fd(support::openPosix(path.c_str(), support::OpenFlags{}));
    if (!fd.valid()) {
      // A failed open is an error only when something exists at the path. A file that nobody has
      // written yet is the normal start of a shared list.
      if (support::pathExists(path.c_str())) {
        support::logCallSite("kg", support::LogLevel::Warn, "task list open failed: path={} errno={}",
                             path, errno);
        return std::unexpected(Error::MirrorOpenFailed);
      }
      return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::unexpected(Error::MirrorReadFailed);
    // The size decides how much is allocated below, so it is checked first. A file of 0 bytes is
    // corrupt and not an empty list, because a save writes at least "[]".
    if (!S_ISREG(st.st_mode) || st.st_size == 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxTaskListFileBytes) {
      return std::unexpected(Error::MirrorCorrupt);
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file ended before the size fstat reported, so the text would be
      // incomplete.
      if (n <= 0) return std::unexpected(Error::MirrorReadFailed);
      got += static_cast<std::size_t>(n);
    }
    fd.reset();
    return parseRows(text, list);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string sessionTaskListJson(std::span<const SessionTask> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    writeRow(out, rows[i]);
  }
  out += ']';
  return out;
}

std::expected<void, Error> saveSessionTaskList(const SessionTaskList& list) {
  if (!list.path) return {};
  try {
    const std::string text = sessionTaskListJson(list.rows);
    // The name is a sibling of the target, which keeps the rename inside one directory. Pid, clock
    // and counter together keep savers apart; relaxed order is enough because the counter only has
    // to hand out distinct numbers.
    const Int128 ns = support::monotonicNanos();
    const std::string temp =
        fmt::format("{}.tmp.{}.{}.{}", *list.path, ::getpid(), static_cast<std::uint64_t>(ns),
                    saveCounter.fetch_add(1, std::memory_order_relaxed));
    if (temp.size() + 1 > support::kMaxCountedPathBytes) return std::unexpected(Error::PathTooLong);
    support::UniqueFd fd(support::openPosix(
        temp.c_str(),
        support::OpenFlags{.access = support::OpenAccess::WriteOnly, .create = true,
                           .exclusive = true, .noFollow = true},
        0600));
    if (!fd.valid()) {
      support::logCallSite("kg", support::LogLevel::Warn, "task list temp create failed: path={} errno={}",
                           temp, errno);
      return std::unexpected(Error::MirrorOpenFailed);
    }
    if (!writeAll(fd.get(), text)) {
      fd.reset();
      removeTemp(temp);
      return std::unexpected(Error::MirrorWriteFailed);
    }
    // The sync comes before the rename. Otherwise a crash could leave the final name on a file
    // whose data had not reached the disk.
    if (::fsync(fd.get()) != 0) {
      fd.reset();
      removeTemp(temp);
      return std::unexpected(Error::SyncFailed);
    }
    fd.reset();
    if (support::atomicReplaceFile(temp.c_str(), list.path->c_str()) != 0) {
      support::logCallSite("kg", support::LogLevel::Warn, "task list rename failed: path={} errno={}",
                           *list.path, errno);
      removeTemp(temp);
      return std::unexpected(Error::MirrorRenameFailed);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<TaskListGuard, Error> TaskListGuard::acquire(SessionTaskList& list) {
  // The mutex is held from here on. An error return destroys the guard, which unlocks it again.
  TaskListGuard guard(list, std::unique_lock(list.mutex));
  if (!list.path) return guard;
  auto lock = support::fileLockAcquire(*list.path);
  if (!lock) return std::unexpected(lock.error());
  guard.fileLock_ = std::move(*lock);
  if (auto loaded = loadSessionTaskList(list); !loaded) {
    support::fileLockRelease(guard.fileLock_);
    return std::unexpected(loaded.error());
  }
  return guard;
}

// The body runs before the members are destroyed, so the file lock is given up while the mutex is
// still held. A list without a path has no file lock to release.
TaskListGuard::~TaskListGuard() {
  if (fileLock_.held()) support::fileLockRelease(fileLock_);
}

std::expected<void, Error> TaskListGuard::save() {
  auto saved = saveSessionTaskList(*list_);
  if (!saved) revert();
  return saved;
}

void TaskListGuard::revert() {
  if (fileLock_.held()) (void)loadSessionTaskList(*list_);
}

std::expected<void, Error> loadTaskListLocked(SessionTaskList& list) {
  auto guard = TaskListGuard::acquire(list);
  if (!guard) return std::unexpected(guard.error());
  return {};
}

std::int64_t nextClaimSeq(std::span<const SessionTask> rows) noexcept {
  std::int64_t largest = 0;
  for (const SessionTask& row : rows) largest = std::max(largest, row.claimSeq);
  // Rows with sequences 4, 0 and 0 give 5. Near the top the result stays at 2^63 - 1 instead of
  // overflowing, so from then on new claims share that value.
  return largest >= kMaxClaimSeq - 1 ? kMaxClaimSeq : largest + 1;
}

std::int64_t wallClockMs() noexcept {
  struct timespec ts {};
  // A failed clock read gives 0, the same value that stands for no claim time.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::expected<void, Error> setSessionTaskStatus(SessionTaskList& list, std::string_view id,
                                                SessionTaskStatus status) {
  try {
    // Copied before the reload, because the caller's view may point into a row of this very list
    // and acquire replaces the rows.
    const std::string wanted(id);
    auto guard = TaskListGuard::acquire(list);
    if (!guard) return std::unexpected(guard.error());
    // The name is copied before any row changes, so running out of memory here leaves the row
    // whole; further down it is only moved. For other statuses it stays empty, and that move then
    // clears an old claim.
    std::optional<std::string> claimer;
    if (status == SessionTaskStatus::in_progress && list.claimer) claimer = *list.claimer;
    auto found = std::find_if(list.rows.begin(), list.rows.end(),
                              [&](const SessionTask& row) { return row.id == wanted; });
    if (found == list.rows.end()) {
      guard->revert();
      return std::unexpected(Error::TaskNotFound);
    }
    if (status == SessionTaskStatus::deleted) {
      list.rows.erase(found);
      return guard->save();
    }
    SessionTask& row = *found;
    row.status = status;
    switch (status) {
      case SessionTaskStatus::completed:
        // Completing a row a second time keeps the time of the first completion.
        if (row.completedMs == 0) row.completedMs = static_cast<std::int64_t>(support::nowMonotonicMs());
        row.claimSeq = 0;
        break;
      case SessionTaskStatus::in_progress:
        row.completedMs = 0;
        // The row's own old sequence takes part in the maximum, so claiming it again moves it up.
        row.claimSeq = nextClaimSeq(list.rows);
        break;
      default:
        row.completedMs = 0;
        row.claimSeq = 0;
        break;
    }
    row.claimedBy = std::move(claimer);
    row.claimedAtMs = row.claimedBy ? wallClockMs() : 0;
    return guard->save();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The pointer leads into the caller's rows. It must not be kept across a reload, or across an
// insertion or removal in the vector.
SessionTask* findSessionTask(std::span<SessionTask> rows, std::string_view id) noexcept {
  for (SessionTask& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::expected<std::string_view, Error> readTaskIdArg(std::string_view input) noexcept {
  constexpr std::string_view kKey = "\"taskId\":";
  const std::size_t at = input.find(kKey);
  if (at == std::string_view::npos) return std::unexpected(Error::MissingTaskId);
  std::size_t i = at + kKey.size();
  while (i < input.size() &&
         (input[i] == ' ' || input[i] == '\t' || input[i] == '\n' || input[i] == '\r')) {
    ++i;
  }
  if (i < input.size() && input[i] == '"') {
    // A backslash takes the next character with it, so in "a\"b" the inner quote does not end the
    // string. If the input stops right after a backslash, the index passes the end, which the >=
    // test below covers.
    const std::size_t begin = ++i;
    while (i < input.size() && input[i] != '"') i += input[i] == '\\' ? 2 : 1;
    if (i >= input.size()) return std::unexpected(Error::MissingTaskId);
    // An empty string is returned as an empty view, whereas an empty bare token further down is an
    // error.
    return input.substr(begin, i - begin);
  }
  const std::size_t begin = i;
  while (i < input.size() && input[i] != ' ' && input[i] != '\t' && input[i] != '\n' &&
         input[i] != '\r' && input[i] != ',' && input[i] != ']' && input[i] != '}') {
    ++i;
  }
  if (i == begin) return std::unexpected(Error::MissingTaskId);
  return input.substr(begin, i - begin);
}

std::expected<std::optional<std::string>, Error> readOptionalStringArg(std::string_view input,
                                                                       std::string_view key) {
  // The value found is still escaped. A broken escape in it is reported as an error and not
  // treated like a missing member.
  auto raw = support::findJsonStringValue(input, key);
  if (!raw) return std::optional<std::string>{};
  auto text = support::unescapeJsonStringStrict(*raw);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace engine::tools
