// The model's news of its background shell jobs: at a turn boundary every ended job of the
// run's owner that announces its end and was not announced yet becomes one "<task-notification>"
// block, and all blocks of one boundary become one user message. Each job is announced once:
// collecting a batch marks its jobs `exitReported` before anything is rendered or delivered,
// so a batch that is later dropped is not offered again.
//
// collectJobNotices holds the table's lock for its whole run (reaping, sizing the capture files,
// marking), so the shell tools see either none or all of a batch marked. Rendering and delivery
// run without the lock, on the run's thread.
//
// The pending-job summary and the wait's status line are summarizePendingJobs and
// waitingStatusLine (engine/tools/shell/job_notices.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/transcript.h"
#include "engine/support/errors.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::loop {

// One ended job, as collected. The unread counts are a snapshot taken under the lock.
struct JobNotice {
  std::uint64_t startedMs = 0;
  std::uint64_t endedMs = 0;
  bool endedMsPresent = false;
  // The whole command line.
  std::string command;
  // Capture file size minus the job's cursor; 0 when the file cannot be sized or is shorter.
  std::uint64_t stdoutUnread = 0;
  std::uint64_t stderrUnread = 0;
  // Only for an exited job; otherwise 0 and absent.
  std::int32_t exitCode = 0;
  bool exitCodePresent = false;
  std::string id;
  tools::JobStatus status = tools::JobStatus::Exited;
  // The tool-use id of the call that started the job; empty when no call did.
  std::string callId;
};

// Told of each notice of a delivered batch, with its block as the model received it: the host
// learns why the model hears of the job (and, after a wait, why another turn begins).
using JobNoticeAnnouncer = std::function<void(const JobNotice& notice, std::string_view block)>;

// A capture path this long or longer counts as 0 unread bytes.
inline constexpr std::size_t kCapturePathLimit = 98303;

// Under the table's lock: reaps, then takes in table order every job of the owner that announces
// its end, is no longer running and was not reported; marks them `exitReported` only once every
// notice was built. OutOfMemory marks nothing.
[[nodiscard]] std::expected<std::vector<JobNotice>, Error> collectJobNotices(
    tools::JobTable& table, const tools::OwnerKey& owner);

// The notices' blocks in order, one blank line between two.
[[nodiscard]] std::string renderJobNotifications(std::span<const JobNotice> notices);

// The command as a notice quotes it: "&", "<", ">", line feed and carriage return as entities,
// a byte that does not begin a whole valid UTF-8 character as U+FFFD.
[[nodiscard]] std::string escapeNoticeCommand(std::string_view command);

// How long the job ran: "0s" when its end is unknown, else "Ns", "MmSSs" or "HhMMm".
[[nodiscard]] std::string noticeDuration(const JobNotice& notice);

// The boundary's delivery before turn `turn`: collects the owner's notices and appends them as
// one user message, logging "job notification delivered ids=A,B turn=N". A failed collection
// logs "job notification skipped: <error>" and leaves the jobs for the next boundary; a failure
// after it logs the same with " (events dropped)" and the jobs stay reported. Never stops the
// run. A null table does nothing. Once delivered, each notice goes to `announce` when given.
void deliverJobNotifications(providers::Transcript& transcript, tools::JobTable* table,
                             const tools::OwnerKey& owner, std::uint64_t turn,
                             const JobNoticeAnnouncer& announce = {});

// Each notice to `announce`, with its own block; out of memory, the rest are not announced.
void announceJobNotices(std::span<const JobNotice> notices, const JobNoticeAnnouncer& announce);

}  // namespace engine::loop
