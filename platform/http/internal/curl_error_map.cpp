/*
 * Turns a failed libcurl result into an Error by walking one constant table from top to bottom.
 * The step's bit and the recorded errno narrow down the rows that share a code, and the first row
 * that passes both tests supplies the answer. The result therefore depends on row order as much as
 * on row content. curlErrorTable() exposes the same array that mapCurlError() searches, so a
 * caller can check the lookup against its own data.
 */
#include "platform/http/internal/curl_error_map.h"

#include <array>
#include <cerrno>

namespace platform::http::internal {
namespace {

constexpr std::uint8_t kOpen = static_cast<std::uint8_t>(Phase::Open);
constexpr std::uint8_t kRead = static_cast<std::uint8_t>(Phase::Read);
// 15 & ~1 = 14, the bits of Send, Head and Read. Together with kOpen it covers each phase once, so
// a code split over the two has no gap.
constexpr std::uint8_t kAfterOpen = kAllPhases & ~kOpen;
// 15 & ~8 = 7, the bits of Open, Send and Head.
constexpr std::uint8_t kBeforeRead = kAllPhases & ~kRead;

// A refused, unreachable or timed-out connect is Unexpected: the request transport above turns
// exactly that value into its own connect failure, and a specific errno would bypass it.
constexpr std::array kRows{
    CurlErrorRow{CURLE_OUT_OF_MEMORY, kAllPhases, 0, Error::OutOfMemory},
    CurlErrorRow{CURLE_URL_MALFORMAT, kAllPhases, 0, Error::InvalidUrl},
    CurlErrorRow{CURLE_UNSUPPORTED_PROTOCOL, kOpen, 0, Error::UnsupportedUriScheme},
    // After the connect, an unsupported protocol is a reply without an HTTP/1.x status line.
    CurlErrorRow{CURLE_UNSUPPORTED_PROTOCOL, kAfterOpen, 0, Error::HttpHeadersInvalid},
    CurlErrorRow{CURLE_COULDNT_RESOLVE_HOST, kAllPhases, 0, Error::UnknownHostName},
    CurlErrorRow{CURLE_COULDNT_RESOLVE_PROXY, kAllPhases, 0, Error::UnknownHostName},
    CurlErrorRow{CURLE_COULDNT_CONNECT, kAllPhases, 0, Error::Unexpected},
    CurlErrorRow{CURLE_OPERATION_TIMEDOUT, kOpen, 0, Error::Unexpected},
    CurlErrorRow{CURLE_OPERATION_TIMEDOUT, kAfterOpen, 0, Error::ConnectionTimedOut},
    CurlErrorRow{CURLE_SSL_CONNECT_ERROR, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_PEER_FAILED_VERIFICATION, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_CACERT_BADFILE, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_CERTPROBLEM, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_CIPHER, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_ISSUER_ERROR, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_CRL_BADFILE, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_PINNEDPUBKEYNOTMATCH, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_INVALIDCERTSTATUS, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SSL_ENGINE_INITFAILED, kAllPhases, 0, Error::TlsInitializationFailed},
    CurlErrorRow{CURLE_SEND_ERROR, kAllPhases, ECONNRESET, Error::ConnectionResetByPeer},
    CurlErrorRow{CURLE_SEND_ERROR, kAllPhases, EPIPE, Error::BrokenPipe},
    CurlErrorRow{CURLE_SEND_ERROR, kAllPhases, 0, Error::WriteFailed},
    // A receive error while the body streams is a cut body, whatever the socket said.
    CurlErrorRow{CURLE_RECV_ERROR, kRead, 0, Error::ReadFailed},
    CurlErrorRow{CURLE_RECV_ERROR, kBeforeRead, ECONNRESET, Error::ConnectionResetByPeer},
    CurlErrorRow{CURLE_RECV_ERROR, kBeforeRead, 0, Error::ReadFailed},
    CurlErrorRow{CURLE_PARTIAL_FILE, kAllPhases, 0, Error::ReadFailed},
    CurlErrorRow{CURLE_GOT_NOTHING, kAllPhases, 0, Error::EndOfStream},
    CurlErrorRow{CURLE_WEIRD_SERVER_REPLY, kAllPhases, 0, Error::HttpHeadersInvalid},
    CurlErrorRow{CURLE_BAD_CONTENT_ENCODING, kAllPhases, 0, Error::DecompressionFailure},
    CurlErrorRow{CURLE_TOO_MANY_REDIRECTS, kAllPhases, 0, Error::TooManyHttpRedirects},
};

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const CurlErrorRow> curlErrorTable() noexcept { return kRows; }

Error mapCurlError(Phase phase, CURLcode code, int osErrno) noexcept {
  const auto bit = static_cast<std::uint8_t>(phase);
  for (const CurlErrorRow& row : kRows) {
    if (row.code != code || (row.phases & bit) == 0) continue;
    // A zero in the row accepts any errno, so such a row has to come after the specific rows of
    // its code and phases. A send error with EPIPE skips the ECONNRESET row and stops at
    // BrokenPipe; with EIO it falls through to WriteFailed.
    if (row.osErrno != 0 && row.osErrno != osErrno) continue;
    return row.error;
  }
  // Reached by codes without a row, such as CURLE_WRITE_ERROR.
  return Error::TransferFailed;
}

}  // namespace platform::http::internal
