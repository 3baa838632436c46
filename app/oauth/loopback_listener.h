// The loopback listener of a browser sign-in (RFC 8252 section 7.3): a TCP socket on
// 127.0.0.1 with a port the kernel picks, backlog 4, no address reuse, close-on-exec; on
// request also [::1] on the same port where IPv6 loopback exists, for redirect URIs that name
// "localhost" (a browser may resolve it to either address).
//
// The record is shared by the UI thread and the worker that serves it: any thread may ask it
// to stop (requestListenerStop raises the stop word, then signals an eventfd the serve loop
// polls); only the serve loop, or a caller that has joined the worker, closes the sockets
// (closeMcpCallbackListener, once, guarded by the closed byte).
//
// Tests of the callback server bind real listeners and talk to them over TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"

namespace app::oauth {

struct McpLoopbackListener {
  int socket = -1;     // 127.0.0.1
  int socket6 = -1;    // [::1], or -1
  int stopEvent = -1;  // eventfd written after stopWord is raised
  std::atomic<std::uint32_t> stopWord{0};  // non-zero asks the serve loop to stop
  std::uint16_t port = 0;
  std::atomic<std::uint8_t> closed{0};

  McpLoopbackListener() = default;
  McpLoopbackListener(const McpLoopbackListener&) = delete;
  McpLoopbackListener& operator=(const McpLoopbackListener&) = delete;
  // Closes what is still open; the owner destroys the record only after the worker is joined.
  ~McpLoopbackListener();
};

struct LoopbackOptions {
  // Listen on [::1] as well, on the same port, when the host has IPv6 loopback.
  bool alsoIpv6 = false;
};

// BindFailed when the socket cannot listen; PortUnavailable (socket closed) when the kernel
// reports port 0. `out` must be fresh.
[[nodiscard]] std::expected<void, Error> bindLoopbackListener(McpLoopbackListener& out, LoopbackOptions options = {});

// Any thread: raises the stop word (when still 0) and wakes the serve loop.
void requestListenerStop(McpLoopbackListener& listener) noexcept;

// Raises the stop word, wakes the serve loop and closes the listening sockets, once. The eventfd stays open until the
// record is destroyed, so a late requestListenerStop never writes to a reused descriptor.
void closeMcpCallbackListener(McpLoopbackListener& listener) noexcept;

}  // namespace app::oauth
