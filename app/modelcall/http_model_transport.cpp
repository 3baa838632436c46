#include "app/modelcall/http_model_transport.h"

#include <algorithm>
#include <string.h>

#include <fmt/format.h>

#include "app/base/app_log.h"

namespace app {

namespace http = platform::http;

namespace {

std::string_view stepWord(HttpModelTransport::Step step) noexcept {
  switch (step) {
    case HttpModelTransport::Step::Open: return "open";
    case HttpModelTransport::Step::Send: return "send";
    case HttpModelTransport::Step::Head: return "head";
    case HttpModelTransport::Step::Read: return "read";
  }
  return "unknown";
}

// The client asks this every few milliseconds while a step waits, so a cancel that lands
// before the request can be cut (during connect and TLS set-up) still ends the exchange.
bool cancelRequested(void* context) { return static_cast<ModelCallCancel*>(context)->cancelled.load() != 0; }

}  // namespace

HttpModelTransport::HttpModelTransport(http::Client client) noexcept : client_(std::move(client)) {}
HttpModelTransport::~HttpModelTransport() = default;

std::expected<std::unique_ptr<HttpModelTransport>, Error> HttpModelTransport::create(
    HttpModelTransportOptions options) noexcept {
  try {
    auto client = http::Client::create({.caFile = std::move(options.caFile)});
    if (!client) {
      appLog(LogLevel::Error, fmt::format("model call transport could not create its HTTP client error={}",
                                          http::errorName(client.error())));
      return std::unexpected(client.error() == http::Error::OutOfMemory ? Error::OutOfMemory : Error::Unexpected);
    }
    return std::unique_ptr<HttpModelTransport>(new HttpModelTransport(std::move(*client)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

ModelTransport HttpModelTransport::transport() noexcept { return {this, &sendThunk, &cancelThunk}; }

TransportReply HttpModelTransport::sendThunk(void* context, const ModelHttpRequestView& request,
                                             ModelCallCancel& cancel, char* buffer, std::size_t capacity) noexcept {
  return static_cast<HttpModelTransport*>(context)->send(request, cancel, buffer, capacity);
}

void HttpModelTransport::cancelThunk(void* context, ModelCallCancel& cancel) noexcept {
  static_cast<HttpModelTransport*>(context)->cancel(cancel);
}

Error HttpModelTransport::mapHttpError(Step step, http::Error error) noexcept {
  switch (error) {
    case http::Error::OutOfMemory:
      return Error::OutOfMemory;
    case http::Error::UnknownHostName:
    case http::Error::TemporaryNameServerFailure:
      return Error::DnsFailed;
    case http::Error::ConnectionRefused:
    case http::Error::NetworkUnreachable:
    case http::Error::ConnectionTimedOut:
    case http::Error::ConnectFailed:
      return Error::ConnectFailed;
    case http::Error::Unexpected:
      // The client reports a refused, unreachable or timed-out connect as Unexpected.
      return step == Step::Open ? Error::ConnectFailed : Error::Unexpected;
    case http::Error::TlsInitializationFailed:
      return Error::TlsFailed;
    case http::Error::WriteFailed:
    case http::Error::BrokenPipe:
      return Error::WriteFailed;
    case http::Error::ReadFailed:
    case http::Error::EndOfStream:
    case http::Error::ConnectionResetByPeer:
      return Error::ReadFailed;
    case http::Error::HttpConnectionClosing:
      // A connection closed under a step: on the send side a write failure, after it a read one.
      return step == Step::Send || step == Step::Open ? Error::WriteFailed : Error::ReadFailed;
    case http::Error::HttpHeadersInvalid:
    case http::Error::HttpHeadersOversize:
    case http::Error::TooManyHttpRedirects:
    case http::Error::DecompressionFailure:
      return Error::InvalidHttp;
    default:
      return Error::Unexpected;
  }
}

TransportReply HttpModelTransport::send(const ModelHttpRequestView& view, ModelCallCancel& cancel, char* buffer,
                                        std::size_t capacity) noexcept {
  TransportReply reply;
  std::size_t length = 0;  // bytes written into the buffer so far, reported on every path
  auto failed = [&](Step step, http::Error e, const http::Request* request) {
    reply.bodyLength = length;
    const bool cancelled = cancel.cancelled.load(std::memory_order_acquire) != 0;
    const Error mapped = cancelled ? Error::Cancelled : mapHttpError(step, e);
    if (!cancelled) {
      appLog(LogLevel::Warn, fmt::format("model call transport failed step={} error={} errno={}", stepWord(step),
                                         http::errorName(e), request != nullptr ? request->osErrno() : 0));
    }
    reply.error = errorNumber(mapped);
    return reply;
  };
  try {
    auto url = http::parseUrl(view.url);
    if (!url) return failed(Step::Open, url.error(), nullptr);
    http::RequestOptions options{.method = http::Method::Post,
                                 .url = std::move(*url),
                                 .bodyLength = view.body.size(),
                                 .watch = {&cancel, &cancelRequested},
                                 .followRedirects = false};
    // The header copies handed to the client hold the credential: zeroed when this scope ends
    // (the guard is in place before the first copy is made).
    struct OptionsGuard {
      http::RequestOptions& o;
      ~OptionsGuard() {
        for (http::Header& h : o.headers)
          if (!h.value.empty()) explicit_bzero(h.value.data(), h.value.size());
      }
    } optionsGuard{options};
    options.headers.reserve(view.headerCount);
    for (std::size_t i = 0; i < view.headerCount; ++i) {
      // Assigned in place: a moved short string would leave its bytes behind in the temporary.
      http::Header& h = options.headers.emplace_back();
      h.name.assign(view.headers[i].name);
      h.value.assign(view.headers[i].value);
    }

    auto opened = client_.open(options);
    if (!opened) return failed(Step::Open, opened.error(), nullptr);
    std::unique_ptr<http::Request> request = std::move(*opened);
    {
      std::lock_guard lock(mutex_);
      inFlight_.push_back({&cancel, request.get()});
    }
    // Out of the in-flight list under the lock before the request goes, so no cut reaches it.
    struct InFlightGuard {
      HttpModelTransport& t;
      http::Request* r;
      ~InFlightGuard() {
        std::lock_guard lock(t.mutex_);
        std::erase_if(t.inFlight_, [&](const InFlight& f) { return f.request == r; });
      }
    } inFlightGuard{*this, request.get()};
    // A cancel that landed between open and the registration found nothing to cut.
    if (cancel.cancelled.load(std::memory_order_acquire) != 0) request->cut();

    if (auto sent = request->sendBody(view.body); !sent) return failed(Step::Send, sent.error(), request.get());
    auto head = request->receiveHead();
    if (!head) return failed(Step::Head, head.error(), request.get());
    reply.status = (*head)->status;
    if (reply.status < 200 || reply.status > 299) return reply;  // the body of a failure is not read

    for (;;) {
      if (length == capacity) {
        char probe[1];
        auto more = request->read({probe, 1});
        if (!more) return failed(Step::Read, more.error(), request.get());
        if (*more != 0) {
          reply.bodyLength = length;
          reply.error = errorNumber(Error::ResponseTooLarge);
          return reply;
        }
        break;
      }
      auto n = request->read({buffer + length, capacity - length});
      if (!n) return failed(Step::Read, n.error(), request.get());
      if (*n == 0) break;
      length += *n;
    }
    reply.bodyLength = length;
    if (cancel.cancelled.load(std::memory_order_acquire) != 0) reply.error = errorNumber(Error::Cancelled);
    return reply;
  } catch (const std::bad_alloc&) {
    reply.error = errorNumber(Error::OutOfMemory);
    return reply;
  }
}

void HttpModelTransport::cancel(ModelCallCancel& cancel) noexcept {
  std::lock_guard lock(mutex_);
  for (const InFlight& f : inFlight_) {
    if (f.cancel == &cancel) f.request->cut();
  }
}

}  // namespace app
