/*
 * Reports ended background jobs to the model in three stages: collection copies what a notice
 * needs out of the job table under its lock, rendering turns the copies into text, and delivery
 * appends that text to the transcript. deliverJobNotifications runs them in this order and hands
 * the batch to the host only after the append succeeded. The copies own their strings, so nothing
 * after collection reads the table. Running out of memory in a stage ends as an error value or a
 * log line.
 */
#include "engine/loop/job_notices.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include <fmt/format.h>

#include "engine/loop/loop_messages.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"

namespace engine::loop {
namespace {

using support::LogLevel;

// Both passes of collectJobNotices use this test under one hold of the lock, so they pick the same
// records. A Failed job counts as ended too.
bool announceable(const tools::JobRecord& record, const tools::OwnerKey& owner) {
  return record.notifyOnExit && record.status != tools::JobStatus::Running &&
         !record.exitReported && record.ownerKey == owner;
}

// The bytes of the capture file past the cursor; 0 when it cannot be opened or sized.
std::uint64_t unreadBytes(const std::string& path, std::uint64_t cursor) {
  if (path.size() >= kCapturePathLimit) return 0;
  // This runs under the table's lock, so the open must not hang: without O_NONBLOCK a FIFO at this
  // path would block until a writer came. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return 0;
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  // The sign is checked before the cast, which would turn -1 into a huge size, and a cursor past
  // the end would wrap the subtraction. Size 10 with cursor 4 gives 6; size 3 with cursor 4 gives
  // 0.
  if (end < 0 || static_cast<std::uint64_t>(end) < cursor) return 0;
  return static_cast<std::uint64_t>(end) - cursor;
}

// The length of the whole valid UTF-8 character at `at`, or 0.
std::size_t utf8CharLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t value = 0;
  // The ranges also admit C0, C1 and F5 to F7, which no valid character starts with; the value
  // check at the end refuses them.
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, and ED A0 80 to 0xD800, the first
  // surrogate.
  if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return 0;
  }
  return length;
}

}  // namespace

std::expected<std::vector<JobNotice>, Error> collectJobNotices(tools::JobTable& table,
                                                               const tools::OwnerKey& owner) {
  std::lock_guard lock(table.mutex());
  tools::reapBackgroundJobs(table);
  std::vector<JobNotice> notices;
  try {
    for (const tools::JobRecord& record : table.jobsLocked()) {
      if (!announceable(record, owner)) continue;
      JobNotice& notice = notices.emplace_back();
      notice.startedMs = record.startedMs;
      notice.endedMs = record.endedMs;
      notice.endedMsPresent = record.endedMsPresent;
      notice.command = record.command;
      notice.stdoutUnread = unreadBytes(record.stdoutPath, record.stdoutCursor);
      notice.stderrUnread = unreadBytes(record.stderrPath, record.stderrCursor);
      if (record.status == tools::JobStatus::Exited) {
        notice.exitCode = record.exitCode;
        notice.exitCodePresent = record.exitCodePresent;
      }
      notice.id = record.id;
      notice.status = record.status;
      notice.callId = record.callId;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Marking is a second loop so that a failed allocation in the first leaves no job marked without
  // a notice; this one only compares and sets flags.
  for (tools::JobRecord& record : table.jobsLocked()) {
    if (announceable(record, owner)) record.exitReported = true;
  }
  return notices;
}

std::string escapeNoticeCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = utf8CharLength(command, i);
      if (length == 0) {
        // Skipping one byte, not the whole broken sequence, lets the next byte be judged by
        // itself: E2 82 followed by z gives two U+FFFD and then z.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(command.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c; break;
    }
    ++i;
  }
  return out;
}

std::string noticeDuration(const JobNotice& notice) {
  if (!notice.endedMsPresent) return "0s";
  // A clock that stepped back would wrap the unsigned difference, so an end before the start
  // counts as 0.
  const std::uint64_t d = notice.endedMs > notice.startedMs ? notice.endedMs - notice.startedMs : 0;
  const std::uint64_t s = d / 1000;
  // For 7,620,000 ms this gives 2 hours, and 7620 % 3600 = 420 seconds or 7 minutes: 2h07m. Hours
  // are not folded into days.
  if (d >= 3'600'000) return fmt::format("{}h{:02}m", d / 3'600'000, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string renderJobNotifications(std::span<const JobNotice> notices) {
  std::string out;
  for (const JobNotice& notice : notices) {
    if (!out.empty()) out += "\n\n";
    // Only Killed has its own wording; Failed is reported as exited, and without a code, since
    // collection sets the code's flag for Exited alone.
    const bool killed = notice.status == tools::JobStatus::Killed;
    fmt::format_to(std::back_inserter(out), "<task-notification>\n<task-id>{}</task-id>\n<status>{}</status>\n",
                   notice.id, killed ? "killed" : "exited");
    if (notice.exitCodePresent) {
      fmt::format_to(std::back_inserter(out), "<exit-code>{}</exit-code>\n", notice.exitCode);
    }
    fmt::format_to(std::back_inserter(out),
                   "<summary>Background job `{}` {} after {}. Unread output: stdout {} bytes, "
                   "stderr {} bytes. Read it with BashOutput(job_id=\"{}\"); do not re-run the "
                   "command.</summary>\n</task-notification>",
                   escapeNoticeCommand(notice.command), killed ? "was killed" : "exited",
                   noticeDuration(notice), notice.stdoutUnread, notice.stderrUnread, notice.id);
  }
  return out;
}

void announceJobNotices(std::span<const JobNotice> notices, const JobNoticeAnnouncer& announce) {
  if (!announce) return;
  try {
    for (const JobNotice& notice : notices) {
      announce(notice, renderJobNotifications(std::span<const JobNotice>(&notice, 1)));
    }
  } catch (const std::bad_alloc&) {
    // The model has its notice; only the host's copy is lost.
    support::logCallSite("agent", LogLevel::Warn, "job notification not shown to the host: OutOfMemory");
  }
}

void deliverJobNotifications(providers::Transcript& transcript, tools::JobTable* table,
                             const tools::OwnerKey& owner, std::uint64_t turn,
                             const JobNoticeAnnouncer& announce) {
  if (table == nullptr) return;
  auto notices = collectJobNotices(*table, owner);
  if (!notices) {
    support::logCallSite("agent", LogLevel::Warn, "job notification skipped: {}",
                         errorName(notices.error()));
    return;
  }
  if (notices->empty()) return;
  Error failure = Error::OutOfMemory;
  try {
    // Ids and text are both built before the append, so a failed allocation here leaves the
    // transcript unchanged.
    std::string ids;
    for (const JobNotice& notice : *notices) {
      if (!ids.empty()) ids += ',';
      ids += notice.id;
    }
    const std::string text = renderJobNotifications(*notices);
    if (auto appended = appendUserMessage(transcript, text); appended) {
      support::logCallSite("agent", LogLevel::Info, "job notification delivered ids={} turn={}",
                           ids, turn);
      announceJobNotices(*notices, announce);
      return;
    } else {
      failure = appended.error();
    }
  } catch (const std::bad_alloc&) {
    failure = Error::OutOfMemory;
  }
  // The jobs stay reported: this batch is dropped, not offered again.
  support::logCallSite("agent", LogLevel::Warn, "job notification skipped: {} (events dropped)",
                       errorName(failure));
}

}  // namespace engine::loop
