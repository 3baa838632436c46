/*
 * Keeps a mailbox as one JSON file that is read whole, changed in memory and written back whole.
 * An append makes sure the file exists, takes the lock, parses, trims, adds the message and hands
 * the formatted list to atomicWrite. The parsing, formatting and writing functions take no lock
 * themselves, so code that changes a list must hold the lock from its read to its write, as
 * mailboxAppend does. Failures come back as Error values, and mailboxAppend, parseMailboxMessages
 * and writeMailboxMessages turn a failed allocation into OutOfMemory.
 */
#include "engine/tools/teams/mailbox.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include <unistd.h>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/lock_file.h"
#include "engine/support/logger.h"
#include "engine/support/timestamp.h"
#include "engine/tools/teams/internal/json_fields.h"
#include "engine/tools/teams/team_store.h"
#include "platform/json/document.h"

namespace engine::tools::teams {

namespace {

namespace json = platform::json;
using internal::appendOptional;
using internal::stringField;

// At 5 ms each, 32 retries add up to 160 ms of sleep, which an append spends while holding the
// mailbox lock.
constexpr int kReplaceRetries = 32;
constexpr auto kReplaceRetrySleep = std::chrono::milliseconds(5);
// One write(2) moves at most this much; the rest goes in later pieces.
constexpr std::size_t kWritePiece = 0xFFFFFFFFu;

// What a mailbox file held: its messages, and whether it existed without parsing as an array.
struct MailboxRead {
  MailboxList messages;
  bool corrupt = false;
};

// Tells a broken file from an empty mailbox: both give no messages, but only text that fails to
// parse or has another root sets corrupt, and mailboxAppend acts on that flag.
MailboxRead parseMailbox(std::string_view text) {
  MailboxRead read;
  // A full mailbox holds thousands of messages; their strings are copied out and no tree is built.
  json::Document document;
  auto parsed = document.parse(text, json::Limits{.maxBytes = 0xFFFFFFFFu});
  if (!parsed || !parsed->isArray()) {
    read.corrupt = true;
    return read;
  }
  for (const json::Node element : parsed->elements()) {
    if (!element.isObject()) continue;
    std::optional<std::string> from = stringField(element, "from");
    std::optional<std::string> body = stringField(element, "text");
    // An element skipped here is missing from the list, so the next append, which writes the list
    // back, removes it from the file too.
    if (!from || !body) continue;
    MailboxMessage message;
    message.from = std::move(*from);
    message.text = std::move(*body);
    message.timestamp = stringField(element, "timestamp").value_or(std::string());
    message.color = stringField(element, "color");
    message.summary = stringField(element, "summary");
    message.sessionId = stringField(element, "session_id");
    message.leaseId = stringField(element, "lease_id");
    const std::optional<json::Node> flag = element.find("read");
    // A missing flag or one that is not a boolean counts as unread, so the message is not trimmed
    // as read.
    message.read = flag && flag->asBool().value_or(false);
    // The index in the list, not in the array: when the first of three elements is skipped, the
    // other two get 0 and 1.
    message.position = read.messages.size();
    read.messages.push_back(std::move(message));
  }
  return read;
}

// Drops read messages from the oldest on while the list is above the trim level, then the oldest
// of any kind while it is at the hard cap, so the new message fits.
void trimForAppend(MailboxList& messages, std::string_view path) {
  if (messages.size() > kMailboxTrimLevel) {
    // With 503 messages the excess is 3, so the three oldest read ones go. If only one were read,
    // 502 would stay. Positions are not renumbered, which does no harm because they are never
    // written to the file.
    std::size_t excess = messages.size() - kMailboxTrimLevel;
    MailboxList kept;
    kept.reserve(messages.size());
    for (MailboxMessage& message : messages) {
      if (excess > 0 && message.read) {
        --excess;
        continue;
      }
      kept.push_back(std::move(message));
    }
    messages = std::move(kept);
  }
  if (messages.size() >= kMailboxHardCap) {
    // The extra one makes room for the new message: at 5,000 one is dropped and the append brings
    // the list back to 5,000; at 5,003 four go.
    const std::size_t drop = messages.size() - kMailboxHardCap + 1;
    for (std::size_t i = 0; i < drop; ++i) {
      if (messages[i].read) continue;
      support::logCallSite("swarm", support::LogLevel::Warn,
                           "mailbox {} hit hard cap ({}) — DROPPED an UNREAD message (undelivered "
                           "work lost); a consumer is stuck or a sender is runaway",
                           path, kMailboxHardCap);
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Moves a mailbox that does not parse out of the way, so the messages it held can still be read
// by hand; the append then starts a fresh list.
void setCorruptMailboxAside(const std::string& path) {
  // The time in the name keeps an earlier set-aside file from being replaced by a later one,
  // unless both fall in the same millisecond.
  const std::string aside = path + ".corrupt-" + std::to_string(unixNowMs());
  if (support::atomicReplaceFile(path.c_str(), aside.c_str()) != 0) {
    support::logCallSite("swarm", support::LogLevel::Warn, "corrupt mailbox {} not moved aside: {}",
                         path, support::errnoName(errno));
    return;
  }
  support::logCallSite("swarm", support::LogLevel::Warn, "corrupt mailbox {} moved to {}", path, aside);
}

// Conditions that may pass by themselves; any other errno ends the attempt at once.
bool isRetryableReplaceError(int err) noexcept { return err == EAGAIN || err == EACCES || err == EBUSY; }

// Writes every byte and syncs them, so the rename that follows never publishes a short file.
bool writeAndSync(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t piece = std::min(bytes.size() - done, kWritePiece);
    const ssize_t n = ::write(fd, bytes.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop forever. A short write
    // is normal and continues from done.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

std::expected<void, Error> ensureInboxFile(std::string_view path) {
  if (path.empty()) return std::unexpected(Error::BadPath);
  // A bare file name or a file directly under the root has no parents to create.
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0) {
    if (auto made = support::mkdirParents(path.substr(0, slash)); !made) return std::unexpected(made.error());
  }
  if (path.size() >= kTeamPathBufferBytes) return std::unexpected(Error::BadPath);
  const std::string zpath(path);
  support::UniqueFd fd(support::openPosix(
      zpath.c_str(),
      {.access = support::OpenAccess::WriteOnly, .create = true, .exclusive = true, .noFollow = true},
      0644));
  if (!fd.valid()) {
    // The exclusive create lets the kernel decide between two processes making the same inbox: the
    // loser sees EEXIST and leaves the file alone.
    if (errno == EEXIST) return {};
    return std::unexpected(Error::OpenFailed);
  }
  if (!writeAndSync(fd.get(), "[]")) return std::unexpected(Error::WriteFailed);
  return {};
}

MailboxList parseMailboxText(std::string_view text) { return parseMailbox(text).messages; }

std::expected<MailboxList, Error> parseMailboxMessages(std::string_view path) {
  try {
    std::optional<std::string> text = support::readFileAlloc(path);
    if (!text) return MailboxList{};
    return parseMailbox(*text).messages;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The counterpart of parseMailbox: a field added to one must be added to the other, or the next
// append loses it for every message in the file. Absent optional values leave their key out
// instead of writing null.
std::string formatMailboxMessages(const MailboxList& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const MailboxMessage& message = messages[i];
    if (i > 0) out += ',';
    out += "{\"from\":";
    support::appendJsonString(out, message.from);
    out += ",\"text\":";
    support::appendJsonString(out, message.text);
    out += ",\"timestamp\":";
    support::appendJsonString(out, message.timestamp);
    out += message.read ? ",\"read\":true" : ",\"read\":false";
    appendOptional(out, ",\"color\":", message.color);
    appendOptional(out, ",\"summary\":", message.summary);
    appendOptional(out, ",\"session_id\":", message.sessionId);
    appendOptional(out, ",\"lease_id\":", message.leaseId);
    out += '}';
  }
  out += ']';
  return out;
}

std::expected<void, Error> writeMailboxMessages(std::string_view path, const MailboxList& messages) {
  std::string text;
  try {
    text = formatMailboxMessages(messages);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return atomicWrite(path, text);
}

std::expected<void, Error> mailboxAppend(std::string_view path, const MailboxPost& post) {
  if (post.sessionId.has_value() != post.leaseId.has_value()) {
    return std::unexpected(Error::InvalidIdentity);
  }
  // Comes before the lock, because the lock file sits beside the inbox and needs its folder to
  // exist.
  if (auto ensured = ensureInboxFile(path); !ensured) return std::unexpected(ensured.error());
  auto lock = support::fileLockAcquire(path, kTeamLockOptions);
  if (!lock) return std::unexpected(lock.error());
  try {
    const std::string zpath(path);
    MailboxRead current;
    // The file is read only once the lock is held; a list read earlier could miss another
    // process's append and overwrite it.
    if (std::optional<std::string> text = support::readFileAlloc(path)) {
      current = parseMailbox(*text);
      // The corrupt read gave an empty list, so the write below starts a mailbox with just the new
      // message.
      if (current.corrupt) setCorruptMailboxAside(zpath);
    }
    MailboxList& messages = current.messages;
    trimForAppend(messages, path);
    MailboxMessage message;
    message.from = std::string(post.from);
    message.text = std::string(post.text);
    message.timestamp = support::formatIsoTimestampMs(unixNowMs());
    if (post.color) message.color = std::string(*post.color);
    if (post.summary) message.summary = std::string(*post.summary);
    if (post.sessionId) message.sessionId = std::string(*post.sessionId);
    if (post.leaseId) message.leaseId = std::string(*post.leaseId);
    message.position = messages.size();
    messages.push_back(std::move(message));
    auto written = writeMailboxMessages(path, messages);
    // The lock is released by hand here and in the catch; a new return inside the try has to
    // release it too.
    support::fileLockRelease(*lock);
    return written;
  } catch (const std::bad_alloc&) {
    support::fileLockRelease(*lock);
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> atomicWrite(std::string_view path, std::string_view bytes,
                                       const AtomicWriteOptions& options) {
  // An empty target would put the temp file in the process's working folder.
  if (path.empty()) return std::unexpected(Error::OpenFailed);
  const std::string target(path);
  const std::string temp = target + ".tmp";
  // The suffix takes four bytes and the terminating NUL one, so a target may be at most five bytes
  // shorter than the buffer.
  if (temp.size() + 1 > kTeamPathBufferBytes) return std::unexpected(Error::PathTooLong);
  {
    // O_NOFOLLOW: a link planted at the temp name must not carry the team's bytes elsewhere.
    support::UniqueFd fd(support::openPosix(
        temp.c_str(),
        {.access = support::OpenAccess::WriteOnly, .create = true, .truncate = true, .noFollow = true},
        0644));
    if (!fd.valid()) return std::unexpected(Error::OpenFailed);
    if (!writeAndSync(fd.get(), bytes)) {
      fd.reset();
      (void)support::deleteFile(temp.c_str());
      return std::unexpected(Error::WriteFailed);
    }
  }
  // The descriptor is closed by the end of the block above, so the rename acts on a finished,
  // synced file.
  const auto replace = options.replaceForTesting != nullptr ? options.replaceForTesting
                                                            : &support::atomicReplaceFile;
  if (replace(temp.c_str(), target.c_str()) == 0) return {};
  // errno is tested right after the failed replace, before another call can change it.
  if (!isRetryableReplaceError(errno)) {
    (void)support::deleteFile(temp.c_str());
    return std::unexpected(Error::RenameFailed);
  }
  int retries = 0;
  bool replaced = false;
  // Counts only the retries, so replace runs at most 33 times with the first attempt. An error
  // that is not retryable ends the loop early.
  while (retries < kReplaceRetries) {
    std::this_thread::sleep_for(kReplaceRetrySleep);
    ++retries;
    if (replace(temp.c_str(), target.c_str()) == 0) {
      replaced = true;
      break;
    }
    if (!isRetryableReplaceError(errno)) break;
  }
  // Reached only when the first attempt failed with a retryable error, and logged whether or not a
  // retry succeeded.
  support::logCallSite("swarm", support::LogLevel::Warn, "atomicWrite retried Windows replace for {} ({} attempts)",
                       target, retries);
  if (replaced) return {};
  (void)support::deleteFile(temp.c_str());
  return std::unexpected(Error::RenameFailed);
}

}  // namespace engine::tools::teams
