// How a provider client forms the credential header of its requests.
//
// One AuthSettings record is copied into every messages-API and OpenAI-style client when it is
// made (the Gemini client ignores it); the transport reads it for each request to build the
// header from the credential in use. The record holds no secret itself: names and a prefix
// only, so it may be copied and logged freely.
#pragma once

#include <cstdint>
#include <string>

namespace engine::providers {

// Header kinds. Values of 3 and above name a signed scheme the plain transport cannot build
// (it refuses them with SignedAdapterRequired).
inline constexpr std::uint8_t kAuthKindBearer = 0;    // "authorization: Bearer <credential>"
inline constexpr std::uint8_t kAuthKindRaw = 1;       // "<headerName>: <credential>"
inline constexpr std::uint8_t kAuthKindPrefixed = 2;  // "<headerName>: <valuePrefix><credential>"

struct AuthSettings {
  // The header name of the kinds raw and prefixed.
  std::string headerName{};
  // Written in front of the credential by the kind prefixed, with nothing between.
  std::string valuePrefix{};
  std::uint8_t kind = kAuthKindBearer;
  // False: the whole record is ignored and the kind bearer is used.
  bool present = false;

  friend bool operator==(const AuthSettings&, const AuthSettings&) = default;
};

}  // namespace engine::providers
