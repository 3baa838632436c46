// The one table that turns a libcurl result into this layer's error value. The same CURLcode
// means different things in different steps of a request (a receive error before the head is a
// failed exchange, during the body it is a cut body), so each row names the steps it applies to,
// and the OS errno curl recorded refines send and receive failures.
#pragma once

#include <cstdint>
#include <span>

#include <curl/curl.h>

#include "platform/http/errors.h"

namespace platform::http::internal {

// The step of a request in which curl failed.
enum class Phase : std::uint8_t { Open = 1, Send = 2, Head = 4, Read = 8 };

inline constexpr std::uint8_t kAllPhases = 1 | 2 | 4 | 8;

struct CurlErrorRow {
  CURLcode code;
  std::uint8_t phases;  // bit set of Phase values the row applies to
  int osErrno;          // 0: any errno
  Error error;
};

// The rows in the order they are tried; the first row whose code, phase and errno match wins.
std::span<const CurlErrorRow> curlErrorTable() noexcept;

// The error for a failed curl result; TransferFailed for a code no row names. CURLE_OK is not
// a failure and must not be passed.
Error mapCurlError(Phase phase, CURLcode code, int osErrno) noexcept;

}  // namespace platform::http::internal
