// HttpModelTransport: the ModelTransport of one-shot model calls over platform/http.
//
//   auto http = HttpModelTransport::create({});          // {.caFile = ...} in tests
//   ModelCallTarget target{..., .transport = (*http)->transport(), ...};
//
// Each send is one POST: the client's own headers (host, user-agent, accept-encoding,
// content-length), then the request's headers in their order, then the body. Redirects are
// not followed, so a 3xx is the final status. The body of a 2xx answer is read into the
// caller's 4 MiB buffer (more is ResponseTooLarge); the body of any other status is not read.
// TLS peers are always verified (the system store, or the configured CA file).
//
// Cancel cuts the exchange in flight: the cut happens under the transport's lock, and a send
// takes its request out of the in-flight list under the same lock before destroying it, so no
// cut outlives its request. Before a connection exists the client asks the cancel flag every
// few milliseconds. A cancelled exchange reports Cancelled.
//
// The copies of the header values handed to the client are zeroed after the exchange; the
// HTTP library's own copy of the request head is not within reach.
//
// Errors, as app errors: name resolution -> DnsFailed; a refused, unreachable or timed-out
// connect (the client reports these as Unexpected at open) -> ConnectFailed; TLS set-up ->
// TlsFailed; the send side -> WriteFailed; a cut or short body -> ReadFailed; a bad head or
// body coding -> InvalidHttp; a body over the buffer -> ResponseTooLarge; OutOfMemory; the
// rest -> Unexpected.
//
// Any number of threads may send through one transport at once; the transport must outlive
// every call that uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/modelcall/model_call.h"
#include "platform/http/client.h"

namespace app {

struct HttpModelTransportOptions {
  // PEM file of the CAs to trust instead of the system store (tests); verification stays on.
  std::string caFile{};
};

class HttpModelTransport {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<HttpModelTransport>, Error> create(
      HttpModelTransportOptions options) noexcept;

  HttpModelTransport(const HttpModelTransport&) = delete;
  HttpModelTransport& operator=(const HttpModelTransport&) = delete;
  ~HttpModelTransport();

  // The operations with this transport as their context.
  [[nodiscard]] ModelTransport transport() noexcept;

  // The platform error of a step as the transport reports it (exposed for tests).
  enum class Step : std::uint8_t { Open, Send, Head, Read };
  [[nodiscard]] static Error mapHttpError(Step step, platform::http::Error error) noexcept;

 private:
  explicit HttpModelTransport(platform::http::Client client) noexcept;

  static TransportReply sendThunk(void* context, const ModelHttpRequestView& request, ModelCallCancel& cancel,
                                  char* buffer, std::size_t capacity) noexcept;
  static void cancelThunk(void* context, ModelCallCancel& cancel) noexcept;
  TransportReply send(const ModelHttpRequestView& request, ModelCallCancel& cancel, char* buffer,
                      std::size_t capacity) noexcept;
  void cancel(ModelCallCancel& cancel) noexcept;

  struct InFlight {
    ModelCallCancel* cancel;
    platform::http::Request* request;
  };

  platform::http::Client client_;
  std::mutex mutex_;
  std::vector<InFlight> inFlight_;
};

}  // namespace app
