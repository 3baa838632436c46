// In-flight model requests, connection slots and the stream liveness monitor.
//
// A model request can hang in three places: waiting for a connection slot, waiting for the
// response head and waiting for the next body bytes. This header gives the transport the means
// to bound and to cut all three:
//
// - InFlightRegistry (one per provider client): every request between "opened" and "finished"
//   is registered under an owner tag (the owner's abort flag) with a cancel callback and an
//   idle limit. cancelRequests cuts every request of one owner; the registry's liveness monitor
//   (one thread per registry, started by the first registration or arming that brings a
//   non-zero idle limit, woken every 250 ms) cuts a request that stayed silent for its limit,
//   so that the thread blocked in a read returns. The blocked thread learns why through
//   stallInfoFor.
// - ActivityReader: a reader in front of a response body that stamps every read for the
//   monitor.
// - RequestSlotGate: at most `limit` requests in their connection phase at once (from opening
//   the request to its response head). modelRequestSlotGate() is the process-wide gate of 8.
//
// Threads: every registry operation takes the registry lock; cancel callbacks run with it held
// (from registerInFlight, the monitor and cancelRequests), so a callback must neither take the
// registry lock nor block. The logger's lock may be taken under the registry lock, never the
// other way round. A gate's lock is never held together with a registry lock.
//
//   registry.registerInFlight(abortFlag, request, &cancelInFlightRequest, headIdleLimitMs);
//   ... send body, receive head ...
//   registry.armBodyIdleLimit(request, bodyIdleLimitMs);
//   ... read the body through an ActivityReader ...
//   registry.unregisterInFlight(request);   // before the request object is destroyed
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/abort_flag.h"
#include "engine/support/clock.h"
#include "platform/http/client.h"

namespace engine::providers {

// A run's abort flag; its address is also the owner tag under which the run's requests are
// registered.
using support::AbortFlag;
using support::abortRequested;
using support::kAbortBit;

// Cuts one request. Runs under the registry lock: it must not block or take that lock.
using InFlightCancelFn = void (*)(void* request) noexcept;

// The cancel callback of model requests: `request` is a platform::http::Request. Its
// connection is shut down (never reused) so any blocked send, head wait or read returns with
// an error; a request without a connection is left alone.
void cancelInFlightRequest(void* request) noexcept;

// One registered request. Times are nowMonotonicMs milliseconds.
struct InFlightEntry {
  const AbortFlag* ownerTag = nullptr;  // may be null
  void* request = nullptr;              // the key of the entry and the callback's argument
  InFlightCancelFn cancel = nullptr;
  std::uint64_t idleLimit = 0;          // 0: not watched
  std::uint64_t lastOutput = 0;         // last model output, or registration / arming
  std::uint64_t lastTransport = 0;      // last byte of any kind from the connection
  std::uint64_t idleAtFire = 0;
  bool fired = false;
  std::uint64_t sinceTransportAtFire = 0;
};

// What the monitor saw when it cut a request; all zero and fired false otherwise.
struct StallInfo {
  std::uint64_t idleAtFire = 0;
  std::uint64_t idleLimit = 0;
  std::uint64_t sinceTransportAtFire = 0;
  bool fired = false;
  friend bool operator==(const StallInfo&, const StallInfo&) = default;
};

inline constexpr std::chrono::milliseconds kStreamMonitorPeriod{250};

class InFlightRegistry {
 public:
  InFlightRegistry() = default;
  // Shuts the registry down (see shutdown).
  ~InFlightRegistry();
  InFlightRegistry(const InFlightRegistry&) = delete;
  InFlightRegistry& operator=(const InFlightRegistry&) = delete;

  // Registers a request. When the owner's abort bit is already set, cancel(request) runs before
  // this returns. Starts the monitor when idleLimit is not 0 and none runs yet. OutOfMemory:
  // nothing registered.
  [[nodiscard]] std::expected<void, Error> registerInFlight(const AbortFlag* ownerTag,
                                                            void* request, InFlightCancelFn cancel,
                                                            std::uint64_t idleLimit);
  // Removes the first entry of the request (the last entry takes its place); none: nothing.
  void unregisterInFlight(const void* request) noexcept;
  // Moves the request from its head phase to its body phase: the new limit, counted from now.
  void armBodyIdleLimit(const void* request, std::uint64_t limit);
  [[nodiscard]] StallInfo stallInfoFor(const void* request) const;
  // Calls the cancel callback of every entry registered under ownerTag, in order, under the
  // lock.
  void cancelRequests(const void* ownerTag);
  // Records that bytes of the request arrived: transport only, or model output as well. Returns
  // the time stamped (nowMonotonicMs).
  std::uint64_t stampActivity(const void* request, bool transportOnly);

  // Stops and joins the monitor and frees the entries. The registry must hold no entry then:
  // a request still registered is a broken invariant and ends the process. Idempotent.
  void shutdown() noexcept;

  [[nodiscard]] bool monitorPresentForTesting() const;
  [[nodiscard]] std::vector<const void*> requestsForTesting() const;
  // The last model-output stamp of the request's first entry; none when it is not registered.
  [[nodiscard]] std::optional<std::uint64_t> lastOutputForTesting(const void* request) const;
  // Monitor threads of every registry that are running right now.
  [[nodiscard]] static int liveMonitorThreadsForTesting() noexcept;

 private:
  InFlightEntry* findLocked(const void* request) noexcept;
  const InFlightEntry* findLocked(const void* request) const noexcept;
  void startStreamMonitor(std::uint64_t idleLimit);  // lock held
  void streamMonitorThread();

  mutable std::mutex lock_;
  std::vector<InFlightEntry> entries_;
  std::condition_variable wake_;
  std::thread monitor_;
  bool monitorPresent_ = false;
  bool stop_ = false;
};

// Gives a request's bytes to its reader and stamps the registry entry whenever bytes arrive.
// A read of at least kDirectReadBytes into an empty buffer goes to the inner reader straight
// into the caller's span, so the parsers' 8192-byte reads copy nothing more; smaller reads are
// served from its own 8192-byte buffer. The inner result, error included, is passed on
// unchanged.
class ActivityReader {
 public:
  using InnerRead =
      std::function<std::expected<std::size_t, platform::http::Error>(std::span<char>)>;
  static constexpr std::size_t kBufferBytes = 8192;
  static constexpr std::size_t kDirectReadBytes = 1024;

  ActivityReader(InFlightRegistry& registry, const void* key, bool transportOnly, InnerRead inner);
  // A reader over the decoded body of an HTTP request, keyed by the request.
  [[nodiscard]] static ActivityReader overRequest(InFlightRegistry& registry,
                                                  platform::http::Request& request,
                                                  bool transportOnly);

  // At least one byte, 0 at the end of the body, or the inner reader's failure.
  [[nodiscard]] std::expected<std::size_t, platform::http::Error> read(std::span<char> out);

 private:
  InFlightRegistry* registry_;
  const void* key_;
  bool transportOnly_;
  InnerRead inner_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The model-output stamps of one stream. The lines one body read brought arrived together, so
// the first of them that is not keepalive traffic stamps the entry for all of them and the
// rest take no lock; a later line of the same read still stamps when the last stamp is older
// than kOutputStampSpacingMs, so a consumer that pauses between lines keeps its entry fresh as
// before.
//
// A parser hands out one event per call and its consumer can only pause between calls; within
// a call the lines of one read follow each other at once. So the parsers' path
// (noteUnlessKeepalive) reads the clock at most once per call for the lines of a read that
// already stamped, and a parser calls startCall() as each call begins.
inline constexpr std::uint64_t kOutputStampSpacingMs = 4;

class OutputStamper {
 public:
  // One line of model output, handed out after `bodyReads` reads of the body.
  void note(InFlightRegistry& registry, const void* request, std::uint64_t bodyReads);
  // A parser's call begins: the consumer may have paused since the last line.
  void startCall() noexcept { callNow_ = kClockUnread; }
  // The same as note for a line that is model output unless isKeepalive() says it is keepalive
  // traffic. The test runs only when the line would stamp: a parser's keepalive test reads
  // the whole line, and most lines of a read stamp nothing.
  template <typename IsKeepalive>
  void noteUnlessKeepalive(InFlightRegistry& registry, const void* request,
                           std::uint64_t bodyReads, IsKeepalive&& isKeepalive) {
    if (bodyReads == stampedRead_) {
      if (callNow_ == kClockUnread) callNow_ = engine::support::nowMonotonicMs();
      // A stamp taken earlier in this call is newer than the call's clock reading.
      if (callNow_ < stampedAt_ || callNow_ - stampedAt_ < kOutputStampSpacingMs) return;
    }
    if (isKeepalive()) return;
    stamp(registry, request, bodyReads);
  }

 private:
  static constexpr std::uint64_t kClockUnread = ~std::uint64_t{0};

  bool due(std::uint64_t bodyReads, std::uint64_t nowMs) const noexcept {
    return bodyReads != stampedRead_ || nowMs - stampedAt_ >= kOutputStampSpacingMs;
  }
  void stamp(InFlightRegistry& registry, const void* request, std::uint64_t bodyReads);

  std::uint64_t stampedRead_ = 0;
  std::uint64_t stampedAt_ = 0;
  std::uint64_t callNow_ = kClockUnread;  // the clock as read in this call
};

class RequestSlotGate;

// A taken connection slot; gives it back when released or destroyed. Empty when default made,
// moved from or released.
class RequestSlot {
 public:
  RequestSlot() noexcept = default;
  RequestSlot(RequestSlot&& other) noexcept;
  RequestSlot& operator=(RequestSlot&& other) noexcept;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot();

  [[nodiscard]] bool held() const noexcept { return gate_ != nullptr; }

 private:
  friend std::expected<RequestSlot, Error> acquireRequestSlot(RequestSlotGate& gate,
                                                              const AbortFlag* abortFlag);
  friend void releaseRequestSlot(RequestSlot& slot) noexcept;
  explicit RequestSlot(RequestSlotGate* gate) noexcept : gate_(gate) {}
  RequestSlotGate* gate_ = nullptr;
};

class RequestSlotGate {
 public:
  explicit RequestSlotGate(std::uint64_t limit) noexcept : limit_(limit) {}
  RequestSlotGate(const RequestSlotGate&) = delete;
  RequestSlotGate& operator=(const RequestSlotGate&) = delete;

  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::uint64_t inUse() const;

 private:
  friend std::expected<RequestSlot, Error> acquireRequestSlot(RequestSlotGate& gate,
                                                              const AbortFlag* abortFlag);
  friend void releaseRequestSlot(RequestSlot& slot) noexcept;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
  std::uint64_t limit_;
};

inline constexpr std::uint64_t kModelRequestSlotLimit = 8;
// How often a waiting acquireRequestSlot looks at its abort flag.
inline constexpr std::chrono::milliseconds kSlotAbortPollPeriod{50};

// The process-wide gate of model requests (8 slots).
[[nodiscard]] RequestSlotGate& modelRequestSlotGate() noexcept;

// Waits for a free slot. Aborted when the abort flag is set while waiting or before the slot
// is taken (also when a slot was free at once).
[[nodiscard]] std::expected<RequestSlot, Error> acquireRequestSlot(RequestSlotGate& gate,
                                                                   const AbortFlag* abortFlag);
// Gives the slot back and wakes one waiter; an empty slot: nothing.
void releaseRequestSlot(RequestSlot& slot) noexcept;

}  // namespace engine::providers
