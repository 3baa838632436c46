// Endpoint URLs of custom providers: whether a URL is acceptable as the complete request URL of
// a protocol. The check only accepts or refuses; it never rewrites the URL. Plain http is
// accepted only towards this machine ("localhost", "127.0.0.1", "[::1]"), without any name
// resolution.
#pragma once

#include <cstdint>
#include <string_view>

namespace app::models {

// The protocol family an endpoint speaks; the numbers are the stored ordinals.
enum class ProviderProtocol : std::uint8_t {
  openai_responses = 0,
  anthropic_messages = 1,
  openai_chat_completions = 2,
  gemini_native = 3,
};

// True for "localhost" in any letter case, exactly "127.0.0.1", and exactly "[::1]" (brackets
// included, as the URL splitter reports an IPv6 literal).
[[nodiscard]] bool isLoopbackHost(std::string_view host) noexcept;

// True when `url` is 1 to 2,048 bytes of UTF-8 without spaces, control bytes, "\" or DEL; has a
// scheme, a host, no user information, query or fragment; is https (or http to a loopback
// host); and its raw path fits the protocol: ends in "/responses", "/v1/messages" or
// "/chat/completions", or is empty or "/" for gemini_native.
[[nodiscard]] bool endpointUrlMatchesProtocol(ProviderProtocol protocol, std::string_view url) noexcept;

// The same checks without the protocol's path rule: a provider's base URL as the user gives it.
[[nodiscard]] bool validateProviderBaseUrl(std::string_view url) noexcept;

}  // namespace app::models
