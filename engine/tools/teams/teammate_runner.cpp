#include "engine/tools/teams/teammate_runner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "engine/kg/kg_nodes.h"
#include "engine/kg/kg_store.h"
#include "engine/kg/kg_task_packet.h"
#include "engine/kg/kg_tasks.h"
#include "engine/kg/kg_transport.h"
#include "engine/loop/loop_messages.h"
#include "engine/loop/run_agent.h"
#include "engine/loop/turn_loop.h"
#include "engine/support/abort_wake.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/lock_file.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/teams/inbox_watch.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_render.h"
#include "engine/tools/teams/team_services.h"
#include "engine/tools/teams/team_store.h"

namespace engine::tools::teams {
namespace {

constexpr std::string_view kMirrorFile = "tasks.json";

run::RunTag tagFromText(std::string_view text) {
  run::RunTag tag{};
  for (std::size_t i = 0; i < tag.size() && i < text.size(); ++i) tag[i] = static_cast<std::uint8_t>(text[i]);
  return tag;
}

void setStatus(TeammateRecord& record, TeammateStatus status, std::string_view failure = {}) {
  std::lock_guard guard(record.lock);
  record.status = status;
  if (!failure.empty()) record.failureName = std::string(failure);
}

void markActive(const TeammateRecord& record, bool active) {
  (void)setMemberActive(record.configPath, record.name, record.leadSessionId, record.leaseId, active);
}

void appendOutput(TeammateRecord& record, std::string_view text) {
  support::appendCappedUtf8(record.output, kTeammateOutputCap, record.outputTruncated, record.carry, text);
}

// What one wait for work gave: the next user message, or the end of the teammate.
struct WaitResult {
  bool exit = false;
  std::string text;
};

class Runner {
 public:
  explicit Runner(TeammateRunContext& context) : context_(context), record_(*context.record) {}

  void run() {
    provider_ = context_.provider.record();
    if (!start()) return cleanUp();
    for (;;) {
      refreshMirror("teammate task mirror refresh failed: {}");
      setStatus(record_, TeammateStatus::Running);
      markActive(record_, true);
      auto outcome = runOnce();
      if (!outcome) {
        failRun(outcome.error());
        return cleanUp();
      }
      if (!afterRun(*outcome)) return exitAndCleanUp();
      if (record_.shutdown.raised()) return exitAndCleanUp();
      WaitResult next = waitForWork();
      if (next.exit) return exitAndCleanUp();
      if (!loop::appendUserMessage(transcript_, next.text)) return exitAndCleanUp();
    }
  }

 private:
  // Start-up: the effort, the first user message, the knowledge graph, the task mirror and the
  // published provider record. False when the teammate failed before its first run.
  bool start() {
    if (context_.effort) {
      if (provider_.setReasoningEffort == nullptr) {
        failStart(Error::AgentEffortUnsupportedProvider);
        return false;
      }
      const auto masked =
          static_cast<providers::ReasoningEffort>(static_cast<std::uint8_t>(*context_.effort) & 7u);
      provider_.setReasoningEffort(provider_.client, providers::ReasoningEffortSetting{masked, true});
    }
    if (!loop::appendUserMessage(transcript_, context_.prompt)) {
      failStart(Error::OutOfMemory);
      return false;
    }
    if (context_.kgTransport) {
      ensureKgStoreReady(*context_.kgTransport);
      if (context_.kgTransport->storeReady.load(std::memory_order_acquire)) {
        kg_ = context_.kgTransport.get();
      }
    }
    if (!context_.kgTransport && !context_.teamDirectory.empty()) {
      try {
        mirror_.path = context_.teamDirectory + "/" + std::string(kMirrorFile);
      } catch (const std::bad_alloc&) {
        support::logCallSite("swarm", support::LogLevel::Warn, "teammate task mirror setup failed: {}",
                             errorName(Error::OutOfMemory));
      }
      refreshMirror("teammate task mirror reopen failed: {}");
    }
    if (!prepareOptions()) {
      failStart(Error::OutOfMemory);
      return false;
    }
    std::lock_guard guard(record_.lock);
    record_.provider = provider_;
    record_.providerPresent = true;
    return true;
  }

  bool prepareOptions() {
    try {
      auto definitions = loop::runToolDefinitions(context_.tools);
      if (!definitions) return false;
      definitions_ = std::move(*definitions);
      permissions_ = context_.permissions;
      if (context_.permissionMode) {
        modeOverride_.store(static_cast<std::uint8_t>(*context_.permissionMode), std::memory_order_relaxed);
        permissions_.mode = &modeOverride_;
      }
      permissions_.identity = context_.ownerScope;
      settings_ = context_.loopSettings;
      if (settings_.maxTurns == 0) settings_.maxTurns = kTeammateDefaultTurns;
      settings_.childRun = true;
      // The team's name brings the team-collaboration text into every turn's system prompt: a
      // teammate's plain text reaches nobody, only SendMessage does.
      settings_.teamName = record_.teamName;
      settings_.toolContext.executionPolicy = context_.gate.get();
      settings_.toolContext.teamServices = context_.teamServices.get();
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  void refreshMirror(fmt::format_string<std::string_view> warning) {
    if (!mirror_.path) return;
    if (auto loaded = loadTaskListLocked(mirror_); !loaded) {
      support::logCallSite("swarm", support::LogLevel::Warn, warning, errorName(loaded.error()));
    }
  }

  std::expected<run::RunOutcome, Error> runOnce() {
    loop::RunOptions options;
    try {
      options = loop::agentRunOptions(settings_, loop::AgentRunSlots{.abortSignal = &record_.shutdown,
                                                                     .taskList = &mirror_,
                                                                     .runId = tagFromText(support::makeTimeOrderedId()),
                                                                     .ownerKey = context_.ownerScope});
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    if (kg_ != nullptr) {
      options.toolContext.kgTransport = kg_;
      options.toolContext.taskEvidence = &kg_->taskEvidence;
    }
    const run::UserMessageQueue queue{.context = &record_,
                                      .reportStatus = &teammateOutputSink,
                                      .pollUserMessage = &agents::noQueuedMessage};
    return loop::runTurnLoop(transcript_, provider_, definitions_.definitions, permissions_, options, queue);
  }

  // After a run that returned: the counters, then the idle notification. False when the run was
  // aborted (the teammate ends without a notification).
  bool afterRun(const run::RunOutcome& outcome) {
    {
      std::lock_guard guard(record_.lock);
      record_.turns += outcome.turns;
      record_.runs += 1;
      record_.tokenBase = record_.tokens;
      record_.inputTokens = 0;
      record_.outputTokens = 0;
    }
    const auto stop = static_cast<run::StopReason>(static_cast<std::uint8_t>(outcome.stopReason) & 0x0Fu);
    if (stop == run::StopReason::Aborted) return false;
    markActive(record_, false);
    setStatus(record_, TeammateStatus::Idle);
    const TeammateIdentity who = record_.identity();
    if (stop == run::StopReason::EndTurn) {
      (void)writeIdleNotification(who, "available");
    } else if (stop == run::StopReason::ApiError) {
      (void)writeIdleNotification(who, "failed", run::stopReasonName(stop));
    } else {
      (void)writeIdleNotification(who, "needs_continuation", run::stopReasonName(stop));
    }
    // The next run's graph checks start over at the first interval.
    kgInterval_ = kTeammateKgFirstIntervalMs;
    lastKgCheck_ = 0;
    return true;
  }

  void failStart(Error error) {
    markActive(record_, false);
    setStatus(record_, TeammateStatus::Failed, errorName(error));
    (void)writeIdleNotification(record_.identity(), "failed", std::nullopt, errorName(error));
  }

  void failRun(Error error) {
    releaseClaimedTasks(record_, kg_);
    markActive(record_, false);
    setStatus(record_, TeammateStatus::Failed, errorName(error));
    support::logCallSite("swarm", support::LogLevel::Warn, "teammate {} run failed: {}", record_.agentId,
                         errorName(error));
    (void)writeIdleNotification(record_.identity(), "failed", std::nullopt, errorName(error));
  }

  void exitAndCleanUp() {
    releaseClaimedTasks(record_, kg_);
    markActive(record_, false);
    setStatus(record_, TeammateStatus::Stopped);
    cleanUp();
  }

  void cleanUp() {
    std::lock_guard guard(record_.lock);
    record_.provider = {};
    record_.providerPresent = false;
  }

  static void sleepPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(kTeammatePollMs)); }

  WaitResult waitForWork() {
    kgInterval_ = kTeammateKgFirstIntervalMs;
    lastKgCheck_ = 0;
    loggedPending_ = 0;
    // Made before the shutdown check, so that a shutdown raised after it wakes the sleep.
    support::AbortWakeWatch shutdownWatch;
    std::optional<InboxWatch> inbox;
    for (;;) {
      if (record_.shutdown.raised()) return WaitResult{.exit = true, .text = {}};
      if (!inbox || !inbox->valid()) inbox.emplace(record_.inboxPath);
      // What was written up to here is read below; a later write leaves an event to wake on.
      (void)inbox->drain();
      std::optional<support::MailboxList> unread = readUnread();
      if (!unread) {
        sleepPoll();
        continue;
      }
      if (!unread->empty()) {
        std::optional<WaitResult> mail = takeMail(*unread);
        if (mail) return std::move(*mail);
      }
      if (std::optional<std::string> task = checkGraphTasks()) return WaitResult{.exit = false, .text = std::move(*task)};
      sleepForMail(*inbox, shutdownWatch);
    }
  }

  // Sleeps until the inbox changes, the shutdown is raised or the next frontier check is due;
  // on a timer only when either cannot be watched.
  void sleepForMail(InboxWatch& inbox, support::AbortWakeWatch& shutdownWatch) {
    if (!inbox.valid() || shutdownWatch.fd() < 0) return sleepPoll();
    std::optional<std::uint64_t> timeout;
    if (kg_ != nullptr) {
      const std::uint64_t since = support::nowMonotonicMs() - lastKgCheck_;
      timeout = since >= kgInterval_ ? 0 : kgInterval_ - since;
    }
    // Any raised abort signal of the process wakes the watch: the loop looks at the teammate's
    // own, and the watch is drained so that another's does not keep waking it.
    if (inbox.sleep(shutdownWatch.fd(), timeout) == InboxWake::Woken) shutdownWatch.drain();
  }

  // The unread messages of the inbox with their positions; none when the inbox cannot be read.
  std::optional<support::MailboxList> readUnread() {
    try {
      if (!ensureInboxFile(record_.inboxPath)) return std::nullopt;
      auto lock = support::fileLockAcquire(record_.inboxPath, kTeamLockOptions);
      if (!lock) return std::nullopt;
      auto messages = parseMailboxMessages(record_.inboxPath);
      support::fileLockRelease(*lock);
      if (!messages) return std::nullopt;
      support::MailboxList unread;
      for (support::MailboxMessage& message : *messages) {
        if (!message.read) unread.push_back(std::move(message));
      }
      return unread;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }

  // Shutdown requests first, then the plain mail. A result ends the wait.
  std::optional<WaitResult> takeMail(const support::MailboxList& unread) {
    std::size_t pendingProtocol = 0;
    for (const support::MailboxMessage& message : unread) {
      const TeammateMessageType type = parseTeammateMessageType(message.text);
      if (type == TeammateMessageType::Plain) continue;
      if (type != TeammateMessageType::ShutdownRequest) {
        ++pendingProtocol;
        continue;
      }
      const support::MailboxList one{message};
      if (isGenuineShutdownRequest(message, record_.leadSessionId)) {
        const TeammateIdentity who = record_.identity();
        try {
          (void)mailboxAppend(record_.leadInboxPath,
                              MailboxPost{.from = who.name,
                                          .text = formatShutdownApproval(who, firstRequestId(message.text)),
                                          .color = who.color,
                                          .summary = std::nullopt,
                                          .sessionId = who.leadSessionId,
                                          .leaseId = who.leaseId});
        } catch (const std::bad_alloc&) {
          // No reply can be built; the request still ends the teammate.
        }
        (void)markInboxMessagesRead(record_.inboxPath, one);
        return WaitResult{.exit = true, .text = {}};
      }
      support::logCallSite("swarm", support::LogLevel::Warn,
                           "teammate {} ignored forged shutdown_request from '{}' (only team-lead may shut down)",
                           record_.agentId, message.from);
      (void)markInboxMessagesRead(record_.inboxPath, one);
    }

    std::string text;
    support::MailboxList consumed;
    const TeammateMailReader reader{.leadSessionId = record_.leadSessionId, .configPath = record_.configPath};
    if (!renderTeammateMessages(reader, text, unread, true, consumed) ||
        !renderTeammateMessages(reader, text, unread, false, consumed)) {
      return std::nullopt;
    }
    if (!consumed.empty()) {
      (void)markInboxMessagesRead(record_.inboxPath, consumed);
      // Mail that was all refused is marked read and never starts a run.
      if (!text.empty()) return WaitResult{.exit = false, .text = std::move(text)};
      return std::nullopt;
    }
    if (pendingProtocol != loggedPending_) {
      support::logCallSite("swarm", support::LogLevel::Debug,
                           "{} unhandled protocol message(s) pending (SW3/SW4 consumers)", pendingProtocol);
      loggedPending_ = pendingProtocol;
    }
    return std::nullopt;
  }

  // One frontier check when its interval is due: the first ready, open, unclaimed child task that
  // can be claimed, packed and rendered becomes the next user message.
  std::optional<std::string> checkGraphTasks() {
    if (kg_ == nullptr) return std::nullopt;
    const std::uint64_t now = support::nowMonotonicMs();
    if (now - lastKgCheck_ < kgInterval_) return std::nullopt;
    if (std::optional<std::string> block = claimReadyTask()) return block;
    lastKgCheck_ = now;
    kgInterval_ = std::min(kgInterval_ * 2, kTeammateKgMaxIntervalMs);
    return std::nullopt;
  }

  std::optional<std::string> claimReadyTask() {
    const std::optional<std::uint64_t> anchor = readNodeIdFile(context_.teamDirectory, kKgInboxFile);
    if (!anchor) return std::nullopt;
    auto frontier = kgTaskFrontier(*kg_, *anchor);
    if (!frontier) return std::nullopt;
    for (const FrontierTask& task : *frontier) {
      if (task.relation != FrontierRelation::child_task || task.status != GraphTaskStatus::open ||
          task.readiness != GraphTaskReadiness::ready || task.claimedBy) {
        continue;
      }
      if (!kgTaskClaim(*kg_, task.id, record_.agentId)) continue;
      std::optional<std::string> block;
      if (auto packet = kgTaskPacket(*kg_, task.id, kTeammatePacketLimit)) {
        try {
          block = renderAssignedTask(task.id, record_.agentId, task.title, *packet);
          std::lock_guard guard(record_.lock);
          record_.claimedTaskIds.push_back(task.id);
        } catch (const std::bad_alloc&) {
          block.reset();
        }
      }
      if (block) return block;
      (void)kgTaskRelease(*kg_, task.id, record_.agentId);
    }
    return std::nullopt;
  }

  TeammateRunContext& context_;
  TeammateRecord& record_;
  providers::ProviderRecord provider_{};
  providers::Transcript transcript_;
  SessionTaskList mirror_;
  KgTransport* kg_ = nullptr;
  loop::RunToolDefinitions definitions_;
  PermissionContext permissions_;
  std::atomic<std::uint8_t> modeOverride_{0};
  loop::RunOptions settings_;
  std::uint64_t lastKgCheck_ = 0;
  std::uint64_t kgInterval_ = kTeammateKgFirstIntervalMs;
  std::size_t loggedPending_ = 0;
};

}  // namespace

TeammateIdentity TeammateRecord::identity() const {
  return TeammateIdentity{.name = name,
                          .agentId = agentId,
                          .color = color ? std::optional<std::string_view>(*color) : std::nullopt,
                          .leadSessionId = leadSessionId,
                          .leaseId = leaseId,
                          .leadInboxPath = leadInboxPath};
}

TeammateRunContext::TeammateRunContext() = default;

TeammateRunContext::~TeammateRunContext() {
  if (worktree) (void)agents::finishAgentWorktree(*worktree);
  providers::destroyProvider(provider);
}

void runTeammate(std::unique_ptr<TeammateRunContext> context) {
  TeammateRecord& record = *context->record;
  {
    Runner runner(*context);
    runner.run();
  }
  // The worktree is finished and the client destroyed before the output's last bytes settle.
  context.reset();
  flushTeammateOutput(record);
}

void teammateOutputSink(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
  auto& record = *static_cast<TeammateRecord*>(context);
  switch (static_cast<run::NoticeKind>(notice.kind)) {
    case run::NoticeKind::TextChunk:
      if (const auto* text = std::get_if<run::TextPayload>(&notice.payload)) {
        std::lock_guard guard(record.lock);
        appendOutput(record, text->text);
      }
      return;
    case run::NoticeKind::Usage:
      if (const auto* usage = std::get_if<run::UsagePayload>(&notice.payload)) {
        // A stream reports its input and output counts in separate events: each is the latest.
        std::lock_guard guard(record.lock);
        if (usage->counters[0] != 0) record.inputTokens = usage->counters[0];
        if (usage->counters[1] != 0) record.outputTokens = usage->counters[1];
        record.tokens = record.tokenBase + record.inputTokens + record.outputTokens;
      }
      return;
    default:
      return;
  }
}

void flushTeammateOutput(TeammateRecord& record) {
  std::lock_guard guard(record.lock);
  support::flushCappedUtf8(record.output, kTeammateOutputCap, record.outputTruncated, record.carry);
}

std::expected<void, Error> setMemberActive(std::string_view configPath, std::string_view name,
                                           std::string_view leadSessionId, std::string_view leaseId,
                                           bool active) {
  const std::string path(configPath);
  if (path.empty() || !support::pathExists(path.c_str())) return {};
  auto lock = support::fileLockAcquire(path, kTeamLockOptions);
  if (!lock) return std::unexpected(lock.error());
  struct Release {
    support::LockHandle& handle;
    ~Release() { support::fileLockRelease(handle); }
  } release{*lock};
  std::optional<TeamConfig> config = readTeamConfig(path);
  if (!config) return std::unexpected(Error::TeamNotFound);
  if (config->leadSessionId != leadSessionId) return {};
  TeamMember* member = findTeamMember(config->members, name);
  if (member == nullptr || member->sessionId != leadSessionId || member->leaseId != leaseId) return {};
  member->isActive = active;
  return writeTeamConfig(*config, path);
}

void releaseClaimedTasks(TeammateRecord& record, KgTransport* transport) {
  if (transport == nullptr) return;
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard guard(record.lock);
    ids.swap(record.claimedTaskIds);
  }
  for (std::uint64_t id : ids) (void)kgTaskRelease(*transport, id, record.agentId);
}

}  // namespace engine::tools::teams
