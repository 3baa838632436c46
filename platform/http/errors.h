// The HTTP client's error values: every failure of platform/http is one of these, with a fixed
// number and a fixed name. The names follow the words the engine uses for the same failures, so
// a caller can translate them one to one; the numbers are this layer's own.
//
// isConnectionError() tells the failures of the connection itself (refused, reset, cut, closed,
// TLS set-up) from failures of the request or the response, which a retry does not cure.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::http {

#define PLATFORM_HTTP_ERRORS(X)        \
  X(OutOfMemory, 1)                    \
  X(InvalidUrl, 2)                     \
  X(UnsupportedUriScheme, 3)           \
  X(InvalidHeader, 4)                  \
  X(InvalidArgument, 5)                \
  X(Unexpected, 6)                     \
  X(UnknownHostName, 7)                \
  X(TemporaryNameServerFailure, 8)     \
  X(ConnectionRefused, 9)              \
  X(NetworkUnreachable, 10)            \
  X(ConnectionTimedOut, 11)            \
  X(ConnectFailed, 12)                 \
  X(TlsInitializationFailed, 13)       \
  X(ConnectionResetByPeer, 14)         \
  X(BrokenPipe, 15)                    \
  X(WriteFailed, 16)                   \
  X(ReadFailed, 17)                    \
  X(EndOfStream, 18)                   \
  X(HttpConnectionClosing, 19)         \
  X(HttpHeadersInvalid, 20)            \
  X(HttpHeadersOversize, 21)           \
  X(TooManyHttpRedirects, 22)          \
  X(DecompressionFailure, 23)          \
  X(RequestStateInvalid, 24)           \
  X(TransferFailed, 25)

enum class Error : std::uint16_t {
#define PLATFORM_HTTP_ERROR_ENUM(name, number) name = number,
  PLATFORM_HTTP_ERRORS(PLATFORM_HTTP_ERROR_ENUM)
#undef PLATFORM_HTTP_ERROR_ENUM
};

// The error's name ("ReadFailed"); "Unknown" for a number outside the table.
constexpr std::string_view errorName(Error e) noexcept {
  switch (e) {
#define PLATFORM_HTTP_ERROR_NAME(name, number) \
  case Error::name:                            \
    return #name;
    PLATFORM_HTTP_ERRORS(PLATFORM_HTTP_ERROR_NAME)
#undef PLATFORM_HTTP_ERROR_NAME
  }
  return "Unknown";
}

constexpr std::uint16_t errorNumber(Error e) noexcept { return static_cast<std::uint16_t>(e); }

// True for failures of the connection rather than of the exchange. Unexpected is not one: the
// connect step reports a refused, unreachable or timed-out connection as Unexpected, and callers
// that retry connects treat that value themselves.
constexpr bool isConnectionError(Error e) noexcept {
  switch (e) {
    case Error::ConnectionResetByPeer:
    case Error::EndOfStream:
    case Error::BrokenPipe:
    case Error::ReadFailed:
    case Error::ConnectionRefused:
    case Error::NetworkUnreachable:
    case Error::WriteFailed:
    case Error::TlsInitializationFailed:
    case Error::HttpConnectionClosing:
    case Error::ConnectFailed:
    case Error::ConnectionTimedOut:
    case Error::TemporaryNameServerFailure:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::http
