#include "app/models/endpoint_url.h"

#include <cstddef>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/json/utf8.h"

namespace app::models {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isHexDigit(char c) noexcept { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Unreserved and sub-delims bytes of RFC 3986 (ASCII only: a URI carries other bytes as
// percent escapes).
bool isUnreservedOrSubDelim(char c) noexcept {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// True when every byte is allowed (unreserved, sub-delims or one of `extra`) or starts a percent
// escape of two hexadecimal digits.
bool isEscapedText(std::string_view text, std::string_view extra) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The text between the brackets of an IP literal: an IPv6 address in one of its text forms
// (inet_pton reads exactly those; a zone id is not part of a URI's host), or the "v", version
// digits, "." and address of a future form.
bool isIpLiteral(std::string_view text) noexcept {
  if (!text.empty() && lower(text.front()) == 'v') {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
    for (char c : text.substr(1, dot - 1)) {
      if (!isHexDigit(c)) return false;
    }
    for (char c : text.substr(dot + 1)) {
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  // The longest text form (six groups and a dotted quad) is 45 bytes.
  char terminated[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof terminated) return false;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  in6_addr address{};
  return inet_pton(AF_INET6, terminated, &address) == 1;
}

// Splits the authority into host and port; false when it is not host[:port] with a host.
bool splitAuthority(std::string_view authority, std::string_view& host) noexcept {
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(0, close + 1);
    if (!isIpLiteral(host.substr(1, host.size() - 2))) return false;
    rest = authority.substr(close + 1);
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || !isEscapedText(host, {})) return false;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (char c : rest.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool endsWith(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool isLoopbackHost(std::string_view host) noexcept {
  return equalsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

namespace {

// The checks every provider URL meets; on success `path` is the raw path (may be empty).
bool checkProviderUrl(std::string_view url, std::string_view& path) noexcept {
  if (url.empty() || url.size() > kMaxUrlBytes) return false;
  if (!platform::json::isValidUtf8(url)) return false;
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x5C || b == 0x7F) return false;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!isAlpha(scheme.front())) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  // A host needs an authority, and no query or fragment may follow anywhere.
  if (rest.substr(0, 2) != "//") return false;
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (!splitAuthority(authority, host)) return false;
  // The path's segments hold path characters and percent escapes only.
  if (!isEscapedText(path, ":@/")) return false;
  bool https = equalsIgnoringCase(scheme, "https");
  bool http = equalsIgnoringCase(scheme, "http");
  return https || (http && isLoopbackHost(host));
}

}  // namespace

bool validateProviderBaseUrl(std::string_view url) noexcept {
  std::string_view path;
  return checkProviderUrl(url, path);
}

bool endpointUrlMatchesProtocol(ProviderProtocol protocol, std::string_view url) noexcept {
  std::string_view path;
  if (!checkProviderUrl(url, path)) return false;
  switch (protocol) {
    case ProviderProtocol::openai_responses:
      return endsWith(path, "/responses");
    case ProviderProtocol::anthropic_messages:
      return endsWith(path, "/v1/messages");
    case ProviderProtocol::openai_chat_completions:
      return endsWith(path, "/chat/completions");
    case ProviderProtocol::gemini_native:
      return path.empty() || path == "/";
  }
  return false;
}

}  // namespace app::models
