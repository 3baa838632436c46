/*
 * Builds sessions over a pair of pipes or over HTTP, routes outgoing messages to the matching
 * transport, and winds up requests that failed while waiting. Whether `http` is set decides the
 * transport everywhere. The deadline and abort flag belong to one request at a time, so
 * cancelMcpRequest may replace them once that request has failed.
 */
#include "engine/mcp/mcp_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "engine/mcp/mcp_http.h"
#include "engine/mcp/mcp_jsonrpc.h"
#include "engine/mcp/mcp_stdio.h"
#include "engine/support/clock.h"

namespace engine::mcp {

namespace {

// How long the cancellation notification may wait for room in a full input pipe.
constexpr std::int64_t kMcpCancelWriteMs = 1000;

// Moves the handler and the headers out of `options`, so the caller's copy is spent afterwards.
void applyOptions(McpSession& session, McpSessionOptions& options) {
  session.nextRequestId = options.firstRequestId;
  session.requestMetadata = options.requestMetadata;
  session.timeoutMs = options.timeoutMs;
  session.elicitation = std::move(options.elicitation);
  session.extraRoutingHeaders = std::move(options.extraRoutingHeaders);
}

}  // namespace

// Defined here, as is the destructor, because the header only forward-declares McpHttpTransport
// and unique_ptr needs the complete type to delete it.
McpSession::McpSession() = default;

McpSession::~McpSession() {
  if (inputFd >= 0) ::close(inputFd);
  if (outputFd >= 0) ::close(outputFd);
}

std::expected<std::unique_ptr<McpSession>, Error> makeMcpStdioSession(int inputFd, int outputFd,
                                                                      McpSessionOptions options) {
  // The session takes the descriptors only once it exists; on either error return they stay open
  // and remain the caller's to close.
  if (inputFd < 0 || outputFd < 0) return std::unexpected(Error::InvalidArgument);
  auto session = std::unique_ptr<McpSession>(new (std::nothrow) McpSession);
  if (session == nullptr) return std::unexpected(Error::OutOfMemory);
  session->inputFd = inputFd;
  session->outputFd = outputFd;
  // A non-blocking input lets a write to a server that stopped reading end at the deadline.
  const int flags = ::fcntl(inputFd, F_GETFL);
  // An input that is already non-blocking is left as it is. If fcntl fails the session is still
  // made, with the flag false.
  session->nonBlockingInput = flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(inputFd, F_SETFL, flags | O_NONBLOCK) == 0);
  applyOptions(*session, options);
  return session;
}

std::expected<std::unique_ptr<McpSession>, Error> makeMcpHttpSession(McpHttpOptions http, McpSessionOptions options) {
  for (const platform::http::Header& header : http.headers) {
    // The explicit lengths 5 and 3 make the search include the NUL, which would otherwise end the
    // set. A name like "X Key" is refused, but a value may hold colons and spaces. This runs
    // before `http` is moved into the transport.
    if (header.name.empty() || header.name.find_first_of("\r\n\0: ", 0, 5) != std::string::npos ||
        header.value.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
      return std::unexpected(Error::InvalidArgument);
    }
  }
  auto transport = McpHttpTransport::create(std::move(http));
  if (!transport) return std::unexpected(transport.error());
  auto session = std::unique_ptr<McpSession>(new (std::nothrow) McpSession);
  if (session == nullptr) return std::unexpected(Error::OutOfMemory);
  session->http = std::move(*transport);
  applyOptions(*session, options);
  return session;
}

std::expected<void, Error> sendMcpMessage(McpSession& session, std::string_view message,
                                          const McpHeaderValues& values) {
  if (session.isHttp()) return sendMcpHttpMessage(*session.http, message, values);
  return sendMcpStdioMessage(session, message);
}

Error cancelMcpRequest(McpSession& session, std::uint64_t requestId, Error failure) {
  std::string_view reason;
  Error reported = failure;
  switch (failure) {
    case Error::Timeout:
      reason = kMcpCancelTimedOut;
      reported = Error::McpRequestTimeout;
      break;
    case Error::Aborted:
      reason = kMcpCancelInterrupted;
      break;
    case Error::McpConnectFailed:
    case Error::McpSessionExpired:
    case Error::McpAuthRequired:
    case Error::McpServerError:
    case Error::ResponseTooLarge:
      // These failures are reported as they are, and the server is sent no cancellation.
      return failure;
    default:
      return Error::McpServerCrashed;
  }
  if (session.isHttp()) return reported;
  // The request's own deadline and abort flag would refuse the notification; it gets a short
  // deadline of its own, so a server that stopped reading cannot hold the thread.
  session.deadlineMs = support::tickMillis() + kMcpCancelWriteMs;
  session.abortFlag = nullptr;
  try {
    (void)sendMcpStdioMessage(session, writeMcpCancelledNotification(requestId, reason));
  } catch (const std::bad_alloc&) {
    // The failure is reported all the same.
  }
  // The temporary deadline must not outlive the notification, or a later write on this session
  // could time out against it.
  session.deadlineMs.reset();
  return reported;
}

}  // namespace engine::mcp
