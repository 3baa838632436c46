/*
 * Runs child agents on background threads and keeps the records through which other code follows
 * or stops them. A launch reserves a place, builds the record and the thread's context, registers
 * the record and starts the thread, which hands its context to runAgent. Status notices from that
 * run come back through the output sink into the record, and the outcome is published there under
 * the job's lock. Readers raise a count under the registry lock; teardown stops the running jobs
 * and waits for that count and for launches in progress before it joins the threads and frees the
 * records.
 */
#include "engine/tools/agents/agent_jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/kg/kg_transport.h"
#include "engine/loop/run_agent.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/crypto/random.h"
#include "platform/thread/thread_name.h"

namespace engine::tools::agents {
namespace {

constexpr std::size_t kMaxIdAttempts = 9;
constexpr std::size_t kActivityNameBytes = 32;
constexpr std::size_t kActivityInputBytes = 256;

// What a job thread owns: the run it makes and the job it reports to, the policy reference and
// the knowledge-graph transport taken at launch. All of it goes when the thread ends.
struct JobThreadContext {
  // Borrowed: the registry owns the record and joins this thread before freeing it.
  AgentJob* job = nullptr;
  AgentJobRequest request;
  providers::ProviderHandle provider;
  // The run gets plain pointers to the gate and the transport, so both must stay in place until
  // runAgent returns.
  std::unique_ptr<ChildToolGate> gate;
  PolicyReference policy;
  std::unique_ptr<KgTransport> kgTransport;
};

void appendText(AgentJob& job, std::string_view text) {
  support::appendCappedUtf8(job.output, kAgentJobOutputCap, job.outputTruncated, job.pending, text);
}

void noteToolStart(AgentJob& job, const run::ProgressPayload& progress) {
  // The counters are set before any allocation, so they survive when memory runs out; the text
  // fields below are best effort.
  job.toolCalls = progress.toolCalls;
  job.liveCounter = progress.turn;
  if (progress.toolName.empty()) return;
  try {
    job.lastTool = copyBoundedText(progress.toolName, kJobLastToolBytes);
    job.lastInput = copyBoundedText(progress.input, kJobLastInputBytes);
    if (job.lastTool.empty()) return;
    job.activityLog += copyBoundedText(job.lastTool, kActivityNameBytes);
    job.activityLog += '\t';
    job.activityLog += copyBoundedText(job.lastInput, kActivityInputBytes);
    job.activityLog += '\n';
  } catch (const std::bad_alloc&) {
  }
}

void finishWorktree(JobThreadContext& context) {
  if (!context.request.worktree) return;
  AgentWorktree& worktree = *context.request.worktree;
  const bool kept = finishAgentWorktree(worktree);
  std::lock_guard guard(context.job->lock);
  context.job->worktreeKept = kept;
  context.job->worktreeCleanupComplete = worktree.cleanupComplete.value_or(false);
}

void runJob(JobThreadContext& context) {
  AgentJob& job = *context.job;
  AgentJobRequest& request = context.request;
  const providers::ProviderRecord record = context.provider.record();
  {
    std::lock_guard guard(job.lock);
    // From here until the run ends a stop can reach the model client, because requestKill uses
    // this record under the same lock.
    job.provider = record;
    job.providerPresent = true;
  }
  loop::AgentRunRequest run;
  run.tools = std::span<const RunToolEntry>(request.tools);
  run.reasoningEffort = request.effort;
  run.permissionMode = request.permissionMode;
  // The request's own mode wins; the policy snapshot supplies one only when the request has none
  // and a snapshot was taken.
  if (!run.permissionMode && context.policy.held()) {
    run.permissionMode = static_cast<PermissionMode>(context.policy.permissionMode());
  }
  run.parentKgTransport = context.kgTransport.get();
  run.ownerKey = request.ownerScope;
  run.loopSettings = request.loopSettings;
  // Zero stands for no choice, so the run gets 20 turns; a request for 5 keeps 5.
  if (run.loopSettings.maxTurns == 0) run.loopSettings.maxTurns = 20;
  run.loopSettings.childRun = true;
  run.loopSettings.toolContext.executionPolicy = context.gate.get();
  const run::UserMessageQueue queue{.context = &job,
                                    .reportStatus = &agentJobOutputSink,
                                    .pollUserMessage = &noQueuedMessage};
  std::expected<loop::AgentRunResult, Error> result =
      loop::runAgent(record, request.tools, request.permissions, &job.kill, request.prompt,
                     std::move(run), queue);
  // Done before the outcome is published, so a waiter that sees a finished status also finds the
  // worktree result.
  finishWorktree(context);
  {
    std::lock_guard guard(job.lock);
    // Withdrawn before jobThreadMain destroys the client. requestKill calls the client while
    // holding this lock, so it can't be in the middle of a call when the client goes.
    job.provider = {};
    job.providerPresent = false;
    flushPendingUtf8(job);
    if (result) {
      job.stopReason = result->stopReason;
      job.finalText = std::move(result->finalText);
      // A requested kill outranks a normal end: a run that returned a result is Killed if the flag
      // is up. An error is Failed even when a kill was asked for.
      job.status = job.killRequested() ? AgentJobStatus::Killed : AgentJobStatus::Done;
    } else {
      job.error = errorName(result.error());
      job.status = AgentJobStatus::Failed;
    }
  }
  job.outputChanged.notify_all();
}

void* jobThreadMain(void* argument) {
  std::unique_ptr<JobThreadContext> context(static_cast<JobThreadContext*>(argument));
  runJob(*context);
  if (context->request.worktree) (void)finishAgentWorktree(*context->request.worktree);
  providers::destroyProvider(context->provider);
  return nullptr;
}

// What the job keeps of its launch: a reference on the current policy snapshot and a
// knowledge-graph transport of its own, derived from the launching run's while that one lives.
std::expected<void, Error> takeLaunchState(const AgentJobRequest& request, JobThreadContext& context) {
  if (request.policyHolder != nullptr) {
    auto policy = request.policyHolder->acquireCurrentPolicy();
    if (!policy) return std::unexpected(policy.error());
    context.policy = std::move(*policy);
  }
  if (request.parentKgTransport != nullptr) {
    auto derived = resolveKgTransport(*request.parentKgTransport, request.loopSettings.stateDirectory);
    if (!derived) return std::unexpected(derived.error());
    context.kgTransport = std::move(*derived);
  }
  return {};
}

bool scopeMatches(const AgentJob& job, std::span<const OwnerScope> extra, const OwnerScope& primary) {
  std::lock_guard guard(job.lock);
  if (job.ownerScope == primary) return true;
  return std::find(extra.begin(), extra.end(), job.ownerScope) != extra.end();
}

}  // namespace

std::expected<pthread_t, Error> startJoinableThread(void* (*body)(void*), void* argument, std::size_t stackBytes) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::unexpected(Error::Unexpected);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread{};
  const int started = pthread_create(&thread, &attributes, body, argument);
  if (started == 0) platform::nameThread(thread, "dvz-agent-job");
  pthread_attr_destroy(&attributes);
  if (started != 0) return std::unexpected(started == ENOMEM ? Error::OutOfMemory : Error::Unexpected);
  return thread;
}

std::string_view agentJobStatusName(AgentJobStatus status) noexcept {
  switch (status) {
    case AgentJobStatus::Running:
      return "running";
    case AgentJobStatus::Done:
      return "done";
    case AgentJobStatus::Failed:
      return "failed";
    case AgentJobStatus::Killed:
      return "killed";
  }
  return "running";
}

std::string copyBoundedText(std::string_view text, std::size_t limit) {
  const std::string clean = support::sanitizeUtf8(text);
  return std::string(support::truncateUtf8(clean, limit));
}

std::array<char, kAgentJobIdBytes> makeAgentJobId(std::uint32_t counter) {
  std::array<std::uint8_t, 5> bytes{};
  if (!platform::crypto::randomBytes(bytes)) {
    // The fallback uses the low 40 bits, lowest byte first: a mixed value of 0x1234 gives the
    // bytes 34 12 00 00 00 and the id agent_3412000000. The counter keeps ids made in the same
    // millisecond apart.
    const std::uint64_t mixed = support::nowMonotonicMs() ^ counter;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(mixed >> (8 * i));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, kAgentJobIdBytes> id{'a', 'g', 'e', 'n', 't', '_'};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The prefix fills places 0 to 5, so byte i goes to 6 + 2i and 7 + 2i. The last one, i = 4,
    // ends at place 15, and no terminator is stored.
    id[6 + 2 * i] = kHex[bytes[i] >> 4];
    id[7 + 2 * i] = kHex[bytes[i] & 0xF];
  }
  return id;
}

void flushPendingUtf8(AgentJob& job) {
  support::flushCappedUtf8(job.output, kAgentJobOutputCap, job.outputTruncated, job.pending);
}

// Called during the run with the record as its context. Each handled kind takes the job's lock for
// its own update; a payload that does not fit its kind changes nothing, and other kinds are
// ignored.
void agentJobOutputSink(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
  auto& job = *static_cast<AgentJob*>(context);
  switch (static_cast<run::NoticeKind>(notice.kind)) {
    case run::NoticeKind::TextChunk: {
      const auto* text = std::get_if<run::TextPayload>(&notice.payload);
      {
        std::lock_guard guard(job.lock);
        if (text != nullptr) appendText(job, text->text);
      }
      job.outputChanged.notify_all();
      return;
    }
    case run::NoticeKind::Progress:
      if (const auto* progress = std::get_if<run::ProgressPayload>(&notice.payload)) {
        std::lock_guard guard(job.lock);
        noteToolStart(job, *progress);
      }
      return;
    case run::NoticeKind::Usage:
      if (const auto* usage = std::get_if<run::UsagePayload>(&notice.payload)) {
        // A stream reports its input count and its output count in separate events, so each
        // count is the latest one reported; nothing is summed across notices.
        std::lock_guard guard(job.lock);
        // A zero leaves the earlier count standing. Input 1200 with output 0, followed by input 0
        // with output 85, gives 1285 tokens.
        if (usage->counters[0] != 0) job.inputTokens = usage->counters[0];
        if (usage->counters[1] != 0) job.outputTokens = usage->counters[1];
        job.tokens = job.inputTokens + job.outputTokens;
      }
      return;
    case run::NoticeKind::RunFinished:
      if (const auto* finished = std::get_if<run::RunFinishedPayload>(&notice.payload)) {
        std::lock_guard guard(job.lock);
        job.turns = finished->turns;
        job.toolCalls = finished->toolCalls;
      }
      return;
    default:
      return;
  }
}

run::PolledUserInput noQueuedMessage(void*, const run::RunTag&) { return {}; }

bool ChildToolGate::listed(std::string_view name) const noexcept {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}
bool ChildToolGate::allowsToolName(std::string_view name) {
  if (!listed(name)) return false;
  // Being listed is necessary, but a parent can still refuse. Background jobs pass no parent, so
  // for them the list decides alone.
  return parent_ == nullptr || parent_->allowsToolName(name);
}
bool ChildToolGate::allowsToolCall(std::string_view name, std::string_view input) {
  if (!listed(name)) return false;
  return parent_ == nullptr || parent_->allowsToolCall(name, input);
}

// ---- The registry ----

std::size_t AgentJobRegistry::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
}

AgentJobRegistry::AgentJobRegistry(ChildProviderFactory providers)
    : providers_(std::move(providers)) {}

AgentJobRegistry::~AgentJobRegistry() { close(); }

// The caller holds lock_, and each job's lock is then taken in turn, which keeps the order of
// registry before job.
std::size_t AgentJobRegistry::runningBackgroundLocked() const {
  std::size_t running = 0;
  for (const AgentJob* job : jobs_) {
    std::lock_guard guard(job->lock);
    if (!job->foreground && job->status == AgentJobStatus::Running) ++running;
  }
  return running;
}

void AgentJobRegistry::unlinkLocked(AgentJob* job) {
  Key key{};
  std::memcpy(key.data(), job->id.data(), job->idLength);
  // The entry must point to this very job: emplace leaves an existing entry alone, so a record
  // whose id was already taken has none of its own.
  if (auto found = map_.find(key); found != map_.end() && found->second == job) map_.erase(found);
  if (auto at = std::find(jobs_.begin(), jobs_.end(), job); at != jobs_.end()) {
    *at = jobs_.back();
    jobs_.pop_back();
  }
}

void AgentJobRegistry::finishLaunch() {
  {
    std::lock_guard guard(lock_);
    --launchesInProgress_;
  }
  drained_.notify_all();
}

std::expected<std::string_view, Error> AgentJobRegistry::launchAgentJob(AgentJobRequest request) {
  // A failed launch still finishes the worktree it took over.
  const auto fail = [&request](Error error) -> std::unexpected<Error> {
    if (request.worktree) (void)finishAgentWorktree(*request.worktree);
    return std::unexpected(error);
  };
  {
    std::lock_guard guard(lock_);
    if (closed_) return fail(Error::RegistryClosed);
    // Counted under the same lock that checks closed_, so close() either turns this launch away or
    // waits for it.
    ++launchesInProgress_;
  }
  struct LaunchHold {
    AgentJobRegistry* registry;
    // finishLaunch takes lock_ itself, so it must run after the guards of the inner blocks are
    // gone. Being declared before job and context, the hold also outlasts them on a failed launch.
    ~LaunchHold() { registry->finishLaunch(); }
  } hold{this};
  {
    std::lock_guard guard(lock_);
    // An early refusal that spares the cost of a client. The lock is dropped afterwards, so the
    // binding check comes again at registration.
    if (runningBackgroundLocked() >= kMaxRunningBackgroundJobs) {
      return fail(Error::TooManyBackgroundJobs);
    }
  }

  std::unique_ptr<AgentJob> job;
  std::unique_ptr<JobThreadContext> context;
  try {
    job = std::make_unique<AgentJob>();
    job->startedMs = support::nowMonotonicMs();
    job->ownerScope = request.ownerScope;
    job->description = copyBoundedText(request.description, kJobDescriptionBytes);
    job->agentType = copyBoundedText(request.agentType, kJobAgentTypeBytes);
    if (request.worktree) job->worktreePath = request.worktree->path;
    context = std::make_unique<JobThreadContext>();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  std::expected<providers::ProviderHandle, Error> provider =
      providers_ ? providers_() : std::expected<providers::ProviderHandle, Error>(
                                      std::unexpected(Error::AgentUnavailable));
  if (!provider) return fail(provider.error());
  context->provider = std::move(*provider);
  try {
    // The names are copied while the request still holds its tools; the request is moved into the
    // context further down.
    std::vector<std::string> names;
    names.reserve(request.tools.size());
    for (const RunToolEntry& entry : request.tools) names.push_back(entry.name);
    context->gate = std::make_unique<ChildToolGate>(std::move(names), nullptr);
  } catch (const std::bad_alloc&) {
    providers::destroyProvider(context->provider);
    return fail(Error::OutOfMemory);
  }
  context->job = job.get();
  if (auto taken = takeLaunchState(request, *context); !taken) {
    providers::destroyProvider(context->provider);
    return fail(taken.error());
  }

  {
    std::lock_guard guard(lock_);
    const auto undo = [&](Error error) {
      providers::destroyProvider(context->provider);
      return fail(error);
    };
    // The state may have changed while the lock was free. With 7 jobs running, two launches can
    // both pass the first check; the one that registers second now counts 8 and is refused.
    if (closed_) return undo(Error::RegistryClosed);
    if (runningBackgroundLocked() >= kMaxRunningBackgroundJobs) {
      return undo(Error::TooManyBackgroundJobs);
    }
    std::optional<Key> key;
    // At most nine candidates are tried, and the counter moves on for each. The lock stays held
    // until the insertion, so an id found free can't be taken in between.
    for (std::size_t attempt = 0; attempt < kMaxIdAttempts && !key; ++attempt) {
      const Key candidate = makeAgentJobId(++idCounter_);
      if (!map_.contains(candidate)) key = candidate;
    }
    if (!key) return undo(Error::JobIdCollision);
    job->id = *key;
    job->idLength = kAgentJobIdBytes;
    try {
      // List and map must agree: if the map cannot grow, the pointer comes off the list again
      // before the record is freed.
      jobs_.push_back(job.get());
      try {
        map_.emplace(*key, job.get());
      } catch (const std::bad_alloc&) {
        jobs_.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      return undo(Error::OutOfMemory);
    }
  }
  // The worktree moves to the thread with the rest of the request.
  context->request = std::move(request);
  // A moved-from optional still counts as engaged. The reset leaves the context as the only
  // holder, and the worktree is finished from there if the thread does not start.
  request.worktree.reset();
  AgentJob* registered = job.get();
  std::expected<pthread_t, Error> thread = startJoinableThread(&jobThreadMain, context.get(), kAgentJobThreadStackBytes);
  if (!thread) {
    {
      std::lock_guard guard(lock_);
      unlinkLocked(registered);
    }
    providers::destroyProvider(context->provider);
    if (context->request.worktree) (void)finishAgentWorktree(*context->request.worktree);
    return std::unexpected(thread.error());
  }
  context.release();  // the thread owns it now
  job.release();      // the registry owns it now
  {
    std::lock_guard guard(registered->lock);
    // The thread may already be running or even finished here. close() reads these two fields
    // without the job's lock, which works because it first waits for this launch to end.
    registered->thread = *thread;
    registered->threadPresent = true;
  }
  support::logCallSite("agent", support::LogLevel::Info, "background job spawned id={} desc={}",
                       registered->idText(), registered->description);
  return registered->idText();
}

AgentJob* AgentJobRegistry::registerForegroundJob(std::string_view agentType,
                                                  std::string_view description,
                                                  std::string_view prompt,
                                                  const OwnerScope& scope) {
  std::unique_ptr<AgentJob> job;
  try {
    job = std::make_unique<AgentJob>();
    job->foreground = true;
    job->startedMs = support::nowMonotonicMs();
    job->ownerScope = scope;
    job->description = copyBoundedText(description, kJobDescriptionBytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Type and excerpt are optional: if memory runs out here, the record is still registered with
  // what it has.
  try {
    job->agentType = copyBoundedText(agentType, kJobAgentTypeBytes);
    job->promptExcerpt = copyBoundedText(prompt, kJobPromptExcerptBytes);
  } catch (const std::bad_alloc&) {
  }
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  job->id = makeAgentJobId(++idCounter_);
  job->idLength = kAgentJobIdBytes;
  try {
    jobs_.push_back(job.get());
    try {
      map_.emplace(job->id, job.get());
    } catch (const std::bad_alloc&) {
      jobs_.pop_back();
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return job.release();
}

void AgentJobRegistry::removeAgentJob(AgentJob* job) {
  if (job == nullptr) return;
  {
    std::lock_guard guard(lock_);
    // Once closed, close() frees the records itself; deleting here as well would free this one
    // twice.
    if (closed_) return;
    unlinkLocked(job);
  }
  delete job;
}

AgentJob* AgentJobRegistry::lookupLocked(std::string_view id) const {
  // The key has 16 bytes, so a longer id must be turned away before the copy. A shorter one is
  // padded with zero bytes and matches nothing, since a stored id fills all 16 with text.
  if (id.size() > kAgentJobIdBytes) return nullptr;
  Key key{};
  std::memcpy(key.data(), id.data(), id.size());
  const auto found = map_.find(key);
  if (found == map_.end() || found->second->foreground) return nullptr;
  return found->second;
}

AgentJob* AgentJobRegistry::acquireAgentJob(std::string_view id, std::span<const OwnerScope> extra,
                                            const OwnerScope& primary) {
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  AgentJob* job = lookupLocked(id);
  if (job == nullptr || !scopeMatches(*job, extra, primary)) return nullptr;
  // Raised under the same lock as the lookup, so close() cannot free the record between finding it
  // and holding it.
  ++job->readers;
  return job;
}

AgentJob* AgentJobRegistry::findAgentJob(std::string_view id, const OwnerScope& scope) {
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  AgentJob* job = lookupLocked(id);
  if (job == nullptr || !scopeMatches(*job, {}, scope)) return nullptr;
  {
    // Taken only after scopeMatches has let go of the same lock, as one thread can't lock a
    // std::mutex twice. The job may still finish once this block ends: the reader count keeps the
    // record alive, not the run.
    std::lock_guard jobGuard(job->lock);
    if (job->status != AgentJobStatus::Running) return nullptr;
  }
  ++job->readers;
  return job;
}

void AgentJobRegistry::releaseAgentJob(AgentJob* job) {
  if (job == nullptr) return;
  {
    // There is no closed_ test here, because close() may be waiting for exactly this release.
    std::lock_guard guard(lock_);
    if (job->readers > 0) --job->readers;
  }
  drained_.notify_all();
}

bool AgentJobRegistry::stopAgentJob(AgentJob& job) {
  std::uint8_t expected = 0;
  // Only the caller that turns 0 into 1 gets true. Later callers repeat the kill request but get
  // false.
  const bool first = job.stopClaimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  requestKill(job);
  return first;
}

void AgentJobRegistry::requestKill(AgentJob& job) {
  // Raised before the provider is looked at: a job that has not published one yet has no requests
  // to cancel, but runAgent is handed this same signal.
  job.kill.raise(run::AbortReason::UserInterrupt);
  std::lock_guard guard(job.lock);
  if (job.providerPresent && job.provider.cancelRequests != nullptr) {
    job.provider.cancelRequests(job.provider.client, &job.kill.flag);
  }
}

void AgentJobRegistry::killRunningLocked() {
  for (AgentJob* job : jobs_) {
    if (job->foreground) continue;
    bool running = false;
    {
      std::lock_guard guard(job->lock);
      running = job->status == AgentJobStatus::Running;
    }
    // The block above has released the job's lock by now, which requestKill takes again.
    if (running) requestKill(*job);
  }
}

std::expected<providers::ProviderHandle, Error> AgentJobRegistry::providerForChild() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return std::unexpected(Error::RegistryClosed);
  }
  if (!providers_) return std::unexpected(Error::AgentUnavailable);
  return providers_();
}

void AgentJobRegistry::close() {
  std::vector<AgentJob*> jobs;
  {
    std::unique_lock guard(lock_);
    closed_ = true;
    // Running jobs are stopped first, so that readers waiting for their output are woken by
    // the end of the run and let go.
    killRunningLocked();
    // Waiting releases lock_, so launches can finish and readers can let go. New readers are
    // refused because closed_ is set, so the counts can only fall.
    drained_.wait(guard, [this] {
      if (launchesInProgress_ > 0) return false;
      return std::all_of(jobs_.begin(), jobs_.end(), [](const AgentJob* j) { return j->readers == 0; });
    });
    // Jobs that launches in progress registered meanwhile.
    killRunningLocked();
    // Emptying the registry under the lock means that a second close() finds nothing left to free.
    jobs.swap(jobs_);
    map_.clear();
  }
  for (AgentJob* job : jobs) {
    // The join runs without lock_, and the record is deleted only afterwards, because the thread
    // writes to it until its run is over. Foreground records have no thread to join.
    if (job->threadPresent) pthread_join(job->thread, nullptr);
    delete job;
  }
}

bool AgentJobRegistry::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

run::AgentJobCounts AgentJobRegistry::agentJobCounts() {
  std::lock_guard guard(lock_);
  run::AgentJobCounts counts;
  for (const AgentJob* job : jobs_) {
    if (job->foreground) continue;
    ++counts.total;
    std::lock_guard jobGuard(job->lock);
    if (job->status == AgentJobStatus::Running) ++counts.unfinished;
  }
  return counts;
}

}  // namespace engine::tools::agents
