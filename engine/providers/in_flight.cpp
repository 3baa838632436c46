/*
 * Tracks open HTTP requests so that other threads can cut them, stamps when their bytes arrive,
 * and hands out a limited number of request slots. Reads through ActivityReader, and
 * OutputStamper, end in stampActivity; a monitor thread compares those stamps with each idle limit
 * and cancels a request that stays silent too long. A registry's entries are guarded by its lock_,
 * and cancel callbacks run with it held. Requests must be unregistered before shutdown, which
 * otherwise aborts the process. A slot gate is independent of the registry and counts under its
 * own lock.
 */
#include "engine/providers/in_flight.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "platform/thread/thread_name.h"

namespace engine::providers {
namespace {

using engine::support::LogLevel;
using engine::support::logCallSite;

constexpr std::string_view kLogModule = "client";

std::atomic<int> gLiveMonitors{0};

// A difference of two stamps; a stamp from the future counts as no time at all.
std::uint64_t ageOf(std::uint64_t now, std::uint64_t then) noexcept {
  // The subtraction is unsigned: with now 1000 and then 1003 it would wrap to a huge age and fire
  // the idle limit. The monitor can meet this, as it reads the clock before it takes the lock
  // again and a sender may stamp in between.
  return now > then ? now - then : 0;
}

[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  logCallSite(kLogModule, LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

}  // namespace

// The pointer must have been made from a platform::http::Request, since the cast cannot check it.
void cancelInFlightRequest(void* request) noexcept {
  if (request == nullptr) return;
  static_cast<platform::http::Request*>(request)->cut();
}

// ---- InFlightRegistry ----

InFlightRegistry::~InFlightRegistry() { shutdown(); }

InFlightEntry* InFlightRegistry::findLocked(const void* request) noexcept {
  for (InFlightEntry& e : entries_)
    if (e.request == request) return &e;
  return nullptr;
}

const InFlightEntry* InFlightRegistry::findLocked(const void* request) const noexcept {
  for (const InFlightEntry& e : entries_)
    if (e.request == request) return &e;
  return nullptr;
}

// The abort check and cancelRequests run under the same lock. If the owner sets its flag before
// calling cancelRequests, a request is either already in the list and cut there, or added later
// and cut here. A monitor that cannot start does not fail the registration.
std::expected<void, Error> InFlightRegistry::registerInFlight(const AbortFlag* ownerTag,
                                                              void* request,
                                                              InFlightCancelFn cancel,
                                                              std::uint64_t idleLimit) {
  std::lock_guard guard(lock_);
  const std::uint64_t now = engine::support::nowMonotonicMs();
  try {
    entries_.push_back(InFlightEntry{.ownerTag = ownerTag,
                                     .request = request,
                                     .cancel = cancel,
                                     .idleLimit = idleLimit,
                                     .lastOutput = now,
                                     .lastTransport = now});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // An owner that aborted before the request was opened still gets it cut, so the request
  // fails in its own thread instead of running unwatched by the abort.
  if (abortRequested(ownerTag) && cancel != nullptr) cancel(request);
  startStreamMonitor(idleLimit);
  return {};
}

// The last entry takes the place of the removed one, so order is not kept: A, B, C without A
// becomes C, B. Once this returns, neither the monitor nor cancelRequests can reach the removed
// entry, because both use entries only under the lock.
void InFlightRegistry::unregisterInFlight(const void* request) noexcept {
  std::lock_guard guard(lock_);
  InFlightEntry* e = findLocked(request);
  if (e == nullptr) return;
  *e = entries_.back();
  entries_.pop_back();
}

void InFlightRegistry::armBodyIdleLimit(const void* request, std::uint64_t limit) {
  std::lock_guard guard(lock_);
  InFlightEntry* e = findLocked(request);
  if (e == nullptr) return;
  const std::uint64_t now = engine::support::nowMonotonicMs();
  e->idleLimit = limit;
  // Both stamps restart, so time that passed before this call does not count against the new
  // limit.
  e->lastOutput = now;
  e->lastTransport = now;
  startStreamMonitor(limit);
}

StallInfo InFlightRegistry::stallInfoFor(const void* request) const {
  std::lock_guard guard(lock_);
  const InFlightEntry* e = findLocked(request);
  // The figures live in the entry, so they must be fetched before unregisterInFlight; after that,
  // or if the monitor never fired, the result is empty.
  if (e == nullptr || !e->fired) return {};
  return {e->idleAtFire, e->idleLimit, e->sinceTransportAtFire, true};
}

// Cancels without removing: the entries stay until their requests are unregistered.
void InFlightRegistry::cancelRequests(const void* ownerTag) {
  std::lock_guard guard(lock_);
  for (const InFlightEntry& e : entries_)
    if (e.ownerTag == ownerTag && e.cancel != nullptr) e.cancel(e.request);
}

std::uint64_t InFlightRegistry::stampActivity(const void* request, bool transportOnly) {
  std::lock_guard guard(lock_);
  const std::uint64_t now = engine::support::nowMonotonicMs();
  for (InFlightEntry& e : entries_) {
    if (e.request != request) continue;
    e.lastTransport = now;
    // Transport-only bytes do not hold off the idle limit, because the monitor measures idle time
    // from lastOutput. They show up only in the time since the last transport byte.
    if (!transportOnly) e.lastOutput = now;
  }
  return now;
}

// Must be called with lock_ held. A limit of 0 asks for no watching and needs no thread; otherwise
// one thread serves all entries, whatever their limits.
void InFlightRegistry::startStreamMonitor(std::uint64_t idleLimit) {
  if (idleLimit == 0 || monitorPresent_) return;
  stop_ = false;
  Error failure = Error::Unexpected;
  // Counted from here, so the count already includes a thread that has not run yet.
  gLiveMonitors.fetch_add(1);
  try {
    // The new thread first takes lock_, which the caller still holds, so it cannot look at the
    // entries or stop_ until the caller is done.
    monitor_ = std::thread([this] { streamMonitorThread(); });
    platform::nameThread(monitor_.native_handle(), "dvz-stream-idle");
    monitorPresent_ = true;
    return;
  } catch (const std::bad_alloc&) {
    failure = Error::OutOfMemory;
  } catch (const std::system_error&) {
    failure = Error::Unexpected;
  }
  gLiveMonitors.fetch_sub(1);
  logCallSite(kLogModule, LogLevel::Warn,
              "stream liveness monitor unavailable ({}); idle limit {}ms will not be enforced",
              errorName(failure), idleLimit);
}

void InFlightRegistry::streamMonitorThread() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    // The wait has no predicate: an early wake-up only causes an early pass, which does no harm
    // because ages come from the stamps and not from counting passes.
    wake_.wait_for(guard, kStreamMonitorPeriod);
    if (stop_) break;
    // The clock is read outside the lock so that a slow clock read never holds up a sender.
    guard.unlock();
    const std::uint64_t now = engine::support::nowMonotonicMs();
    guard.lock();
    for (InFlightEntry& e : entries_) {
      if (e.idleLimit == 0 || e.fired) continue;
      const std::uint64_t idle = ageOf(now, e.lastOutput);
      // Reaching the limit is enough: with a limit of 30000, a last output at 10000 and now at
      // 40000, the idle time is 30000 and the request is cut. As this is checked once per pass,
      // the cut can come somewhat after the limit.
      if (idle < e.idleLimit) continue;
      e.idleAtFire = idle;
      // Marks the entry so that later passes skip it and the figures for stallInfoFor stay those
      // of this moment.
      e.fired = true;
      e.sinceTransportAtFire = ageOf(now, e.lastTransport);
      logCallSite(kLogModule, LogLevel::Warn,
                  "stream idle for {}ms (limit {}ms, last transport byte {}ms ago): shutting down "
                  "the connection so the blocked read returns",
                  idle, e.idleLimit, e.sinceTransportAtFire);
      if (e.cancel != nullptr) e.cancel(e.request);
    }
    // Let waiting senders and readers in between passes.
    guard.unlock();
    guard.lock();
  }
  guard.unlock();
  gLiveMonitors.fetch_sub(1);
}

// Can be called again, as the destructor does after an explicit call: the second time there is no
// thread to join and the list is empty.
void InFlightRegistry::shutdown() noexcept {
  std::thread monitor;
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    wake_.notify_all();
    // The thread is moved out so that it can be joined without the lock. The monitor needs lock_
    // to return from its wait, so joining with it held would never end.
    monitor = std::move(monitor_);
    monitorPresent_ = false;
  }
  if (monitor.joinable()) monitor.join();
  std::lock_guard guard(lock_);
  if (!entries_.empty()) brokenInvariant("in-flight registry shut down with a request registered");
  entries_ = {};
}

bool InFlightRegistry::monitorPresentForTesting() const {
  std::lock_guard guard(lock_);
  return monitorPresent_;
}

std::vector<const void*> InFlightRegistry::requestsForTesting() const {
  std::lock_guard guard(lock_);
  std::vector<const void*> out;
  for (const InFlightEntry& e : entries_) out.push_back(e.request);
  return out;
}

std::optional<std::uint64_t> InFlightRegistry::lastOutputForTesting(const void* request) const {
  std::lock_guard guard(lock_);
  const InFlightEntry* e = findLocked(request);
  if (e == nullptr) return std::nullopt;
  return e->lastOutput;
}

int InFlightRegistry::liveMonitorThreadsForTesting() noexcept { return gLiveMonitors.load(); }

// ---- OutputStamper ----

void OutputStamper::note(InFlightRegistry& registry, const void* request, std::uint64_t bodyReads) {
  const std::uint64_t now = engine::support::nowMonotonicMs();
  if (!due(bodyReads, now)) return;
  stamp(registry, request, bodyReads);
}

void OutputStamper::stamp(InFlightRegistry& registry, const void* request, std::uint64_t bodyReads) {
  // The registry returns the time it stamped, so this object and the entry hold the same value.
  stampedAt_ = registry.stampActivity(request, false);
  stampedRead_ = bodyReads;
}

// ---- ActivityReader ----

ActivityReader::ActivityReader(InFlightRegistry& registry, const void* key, bool transportOnly,
                               InnerRead inner)
    : registry_(&registry),
      key_(key),
      transportOnly_(transportOnly),
      inner_(std::move(inner)),
      buffer_(kBufferBytes) {}

ActivityReader ActivityReader::overRequest(InFlightRegistry& registry,
                                           platform::http::Request& request, bool transportOnly) {
  // The reader keeps only this pointer, so the request must outlive it. It is also the key for
  // stamping and must equal the pointer given to registerInFlight, or the stamps find no entry.
  platform::http::Request* r = &request;
  return ActivityReader(registry, r, transportOnly,
                        [r](std::span<char> out) { return r->read(out); });
}

std::expected<std::size_t, platform::http::Error> ActivityReader::read(std::span<char> out) {
  if (out.empty()) return 0;
  // Large reads skip the buffer, but only once it is drained; otherwise newer bytes would overtake
  // those still waiting in it.
  if (start_ == end_ && out.size() >= kDirectReadBytes) {
    auto n = inner_(out);
    if (!n) return std::unexpected(n.error());
    if (*n != 0) registry_->stampActivity(key_, transportOnly_);
    return *n;
  }
  if (start_ == end_) {
    auto n = inner_(std::span<char>(buffer_));
    if (!n) return std::unexpected(n.error());
    // A read of 0 bytes is not activity, so it leaves the stamps alone, as an error does.
    if (*n == 0) return 0;
    start_ = 0;
    end_ = *n;
    registry_->stampActivity(key_, transportOnly_);
  }
  // Bytes served from the buffer are not stamped again, as they arrived earlier. If the buffer
  // holds 10 bytes and the caller asks for 4 and then 8, it gets 4 and then 6, and the next call
  // reads from the source again.
  const std::size_t take = std::min(out.size(), end_ - start_);
  std::copy_n(buffer_.data() + start_, take, out.data());
  start_ += take;
  return take;
}

// ---- RequestSlotGate ----

RequestSlot::RequestSlot(RequestSlot&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

RequestSlot& RequestSlot::operator=(RequestSlot&& other) noexcept {
  // Without this test, moving a slot onto itself would give it back and leave the object empty.
  if (this != &other) {
    releaseRequestSlot(*this);
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

RequestSlot::~RequestSlot() { releaseRequestSlot(*this); }

std::uint64_t RequestSlotGate::inUse() const {
  std::lock_guard guard(lock_);
  return inUse_;
}

RequestSlotGate& modelRequestSlotGate() noexcept {
  static RequestSlotGate gate(kModelRequestSlotLimit);
  return gate;
}

std::expected<RequestSlot, Error> acquireRequestSlot(RequestSlotGate& gate,
                                                     const AbortFlag* abortFlag) {
  std::unique_lock guard(gate.lock_);
  while (gate.inUse_ >= gate.limit_) {
    if (abortRequested(abortFlag)) return std::unexpected(Error::Aborted);
    // The wait is bounded because nothing here signals freed_ on an abort; the flag is seen when
    // the wait times out. A waiter also finds a free slot this way if the one notification went to
    // a waiter that then aborted.
    gate.freed_.wait_for(guard, kSlotAbortPollPeriod);
  }
  // Needed even when a slot is free at once, so that an aborted caller never takes one.
  if (abortRequested(abortFlag)) return std::unexpected(Error::Aborted);
  gate.inUse_ += 1;
  // The lock is still held while the temporary slot is moved and destroyed. The move clears its
  // gate_, so its destructor returns before it tries to lock the gate.
  return RequestSlot(&gate);
}

void releaseRequestSlot(RequestSlot& slot) noexcept {
  // Clearing the pointer first makes a second release of the same slot do nothing, so the count
  // goes down once per slot.
  RequestSlotGate* gate = std::exchange(slot.gate_, nullptr);
  if (gate == nullptr) return;
  std::lock_guard guard(gate->lock_);
  if (gate->inUse_ == 0) brokenInvariant("request slot given back to a gate with none in use");
  gate->inUse_ -= 1;
  gate->freed_.notify_one();
}

}  // namespace engine::providers
