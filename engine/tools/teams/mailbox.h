// Team mailboxes and the atomic replacement of team files.
//
// A mailbox is the file "<root>/teams/<team>/inboxes/<agent>.json": a compact JSON array of
// messages, oldest first, that any agent of any process appends to (mailboxAppend, the one way to
// deliver a message) and whose owner reads it and marks messages read. Every read-modify-write
// happens under the lock file "<path>.lock" (fileLockAcquire with kTeamLockOptions); a plain
// reader takes no lock, since atomicWrite swaps the whole file in one rename.
//
// Limits: once a list holds 501 or more messages, read ones are trimmed (oldest first) down to
// 500; unread ones are never trimmed, but the hard cap of 5,000 drops the oldest messages with a
// WARN line for each unread one lost. A mailbox that exists but does not parse is renamed to
// "<path>.corrupt-<unix ms>" before an append rewrites it, so its bytes stay for inspection.
//
// atomicWrite writes "<path>.tmp" (opened O_NOFOLLOW | O_CLOEXEC, so a planted link cannot
// redirect it), fsyncs it and renames it over the path, so a crash leaves the old file or the
// new one, never a truncated one. Two writers of one path share the temp name: the caller's lock
// keeps them apart.
//
//   MailboxPost post{.from = "team-lead", .text = "next", .sessionId = sid, .leaseId = sid};
//   if (auto sent = mailboxAppend(teamInboxPath(root, team, "worker"), post); !sent) ...
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/mailbox.h"

namespace engine::tools::teams {

using support::MailboxList;
using support::MailboxMessage;

// Read messages are trimmed once a list holds more than this many.
inline constexpr std::size_t kMailboxTrimLevel = 500;
// No list holds more than this many messages after an append.
inline constexpr std::size_t kMailboxHardCap = 5000;

// One message to deliver. Texts are borrowed for the call; session and lease ids are given both
// or neither.
struct MailboxPost {
  std::string_view from;
  std::string_view text;
  std::optional<std::string_view> color;
  std::optional<std::string_view> summary;
  std::optional<std::string_view> sessionId;
  std::optional<std::string_view> leaseId;
};

// Makes sure the mailbox exists: creates its parents, then the file exclusively (0644) holding
// "[]"; an existing file is success and left alone. BadPath for an empty path or one of 98,302
// bytes or more; OpenFailed; the errors of mkdirParents.
[[nodiscard]] std::expected<void, Error> ensureInboxFile(std::string_view path);

// The messages of the file with their positions; a missing or unreadable file, text that is not
// JSON or a root that is not an array give an empty list. Elements without a string "from" and
// "text" are skipped (positions count only the messages taken).
[[nodiscard]] std::expected<MailboxList, Error> parseMailboxMessages(std::string_view path);
[[nodiscard]] MailboxList parseMailboxText(std::string_view text);

// The compact array of the messages, keys in the file's fixed order.
[[nodiscard]] std::string formatMailboxMessages(const MailboxList& messages);
// Stores the list with atomicWrite.
[[nodiscard]] std::expected<void, Error> writeMailboxMessages(std::string_view path,
                                                              const MailboxList& messages);

// Appends one message under the mailbox lock, trimming and capping the list first. Errors:
// InvalidIdentity (one id without the other; nothing touched), those of ensureInboxFile, of the
// lock (LockBusy, NoParentDir, PathTooLong) and of atomicWrite. A failed append leaves the file
// as it was (a corrupt file excepted, which is renamed aside first).
[[nodiscard]] std::expected<void, Error> mailboxAppend(std::string_view path, const MailboxPost& post);

struct AtomicWriteOptions {
  // Replaces atomicReplaceFile (0, or -1 with errno); a seam for tests of the retry rule.
  int (*replaceForTesting)(const char* source, const char* destination) = nullptr;
};

// Replaces the file at path by the bytes through "<path>.tmp". A failed rename with errno EAGAIN,
// EACCES or EBUSY is retried every 5 ms, at most 32 times, and the retries are logged (WARN,
// "swarm"). PathTooLong, OpenFailed (a link at the temp path included), WriteFailed (write or
// fsync) or RenameFailed; the temp file is removed on every failure and the target unchanged.
[[nodiscard]] std::expected<void, Error> atomicWrite(std::string_view path, std::string_view bytes,
                                                     const AtomicWriteOptions& options = {});

}  // namespace engine::tools::teams
