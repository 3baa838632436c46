/*
 * Screens URLs, redirect addresses, text and media types with plain byte tests, and hands a URL to
 * the platform parser only after those have passed. Both check functions end in checkParsed, which
 * lets a small callback judge the parsed URL and keeps a memory shortage apart from a refusal;
 * their bool forms fold the two into false. The issuer test and splitUrlOrigin build on
 * isValidOAuthUrl and so can rely on an https prefix and a bounded length. No state is kept
 * between calls, and the views splitUrlOrigin returns point into the caller's text, which must
 * outlive them.
 */
#include "app/oauth/oauth_urls.h"

#include <algorithm>
#include <cstddef>
#include <memory_resource>
#include <new>
#include <string>

#include "platform/http/url.h"

namespace app::oauth {
namespace {

// `prefix` must be lower case: only the bytes of `s` are folded, so a capital letter in `prefix`
// could never match.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Room for what a check of a URL of at most kMaxOAuthUrlBytes makes: the folded copy and the
// parsed URL's texts (the parser's copy, the normalised text, scheme, host and path), so a check
// takes nothing from the heap; a parser that made more would spill over to it.
constexpr std::size_t kCheckRoomBytes = 8 * (kMaxOAuthUrlBytes + 64);

// The URI parser's answer for the text (it wants a lower-case scheme, so the prefix is folded),
// with a shortage of the parser told apart from a refused URL; the parsed URL's texts are made in
// memory. `url` holds at most kMaxOAuthUrlBytes.
template <class Check>
std::expected<bool, Error> checkParsed(std::string_view url, std::pmr::memory_resource& memory, Check check) noexcept {
  // The function is noexcept, so a bad_alloc leaving it would end the process; the catch below
  // turns it into a result.
  try {
    std::pmr::string folded(url, &memory);
    const std::size_t colon = folded.find(':');
    for (std::size_t i = 0; i < colon && i < folded.size(); ++i) {
      if (folded[i] >= 'A' && folded[i] <= 'Z') folded[i] = static_cast<char>(folded[i] + 32);
    }
    const auto u = platform::http::parseUrl(folded, &memory);
    if (!u) {
      if (u.error() == platform::http::Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return false;
    }
    return check(*u);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// Decodes one code point at a time: the lead byte gives the count n of continuation bytes and the
// first bits of cp. Empty text is valid.
bool isValidUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps text[i + k] in bounds: a lead byte 0xC3 at index 16 of a 17-byte text has n = 1, and
    // 16 + 1 >= 17 refuses it.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    // The smallest code point that needs n + 1 bytes. It refuses overlong forms: C0 AF decodes to
    // 0x2F, below 0x80. The next line also refuses surrogates and values above 0x10FFFF.
    const std::uint32_t minimum = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool hasValidScheme(std::string_view url) noexcept {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(url[0])) return false;
  // `colon` is at least 1 here, so the range is never reversed; for a one-letter scheme it is
  // empty and passes.
  return std::all_of(url.begin() + 1, url.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool isValidOAuthUrl(std::string_view url) noexcept { return checkOAuthUrl(url).value_or(false); }

std::expected<bool, Error> checkOAuthUrl(std::string_view url) noexcept {
  if (url.empty() || url.size() > kMaxOAuthUrlBytes || !isValidUtf8(url)) return false;
  if (url.size() < 8 || !startsWithIgnoringCase(url, "https://")) return false;
  for (char c : url) {
    // Compared as unsigned, so that UTF-8 bytes from 0x80 up do not count as control bytes where
    // char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '#' || c == '\\' || u < 0x21 || u == 0x7F) return false;
  }
  const std::string_view rest = url.substr(8);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find_first_of("%@") != std::string_view::npos) return false;
  // The parsed URL and the folded copy are locals of checkParsed, so they are gone before this
  // buffer and the resource over it. The buffer takes 8 * (4096 + 64) = 33,280 bytes of stack,
  // which a thread calling this must have to spare.
  alignas(std::max_align_t) char room[kCheckRoomBytes];
  std::pmr::monotonic_buffer_resource memory(room, sizeof room, std::pmr::new_delete_resource());
  return checkParsed(url, memory, [](const platform::http::Url& u) {
    return !u.host.empty() && !u.hasUserInfo && !u.hasFragment;
  });
}

bool isValidIssuerUrl(std::string_view url) noexcept {
  if (!isValidOAuthUrl(url) || !hasValidScheme(url)) return false;
  return url.find('?') == std::string_view::npos;
}

bool isLoopbackRedirectUri(std::string_view uri) noexcept { return checkLoopbackRedirectUri(uri).value_or(false); }

std::expected<bool, Error> checkLoopbackRedirectUri(std::string_view uri) noexcept {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kPath = "/auth/callback";
  if (uri.size() < 17 || uri.size() > kMaxOAuthUrlBytes) return false;
  if (!uri.starts_with(kPrefix) || !uri.ends_with(kPath)) return false;
  if (uri.find_first_of("#%?@\\") != std::string_view::npos) return false;
  // The lengths cannot wrap: no '/' in the prefix is followed by 'a', so prefix and path cannot
  // overlap and the text has at least 17 + 14 = 31 bytes. With port 5000 it has 35, which leaves
  // 4.
  const std::string_view port = uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kPath.size());
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // At most five digits get here, so the sum stays at or below 99,999 and cannot overflow before
  // the range test.
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return false;
  alignas(std::max_align_t) char room[kCheckRoomBytes];
  std::pmr::monotonic_buffer_resource memory(room, sizeof room, std::pmr::new_delete_resource());
  return checkParsed(uri, memory, [&](const platform::http::Url& u) {
    return u.host == "127.0.0.1" && u.path == kPath && !u.hasUserInfo && !u.hasQuery && !u.hasFragment;
  });
}

bool isPrintableText(std::string_view text) noexcept {
  if (text.empty() || text.size() > 4'096 || !isValidUtf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool isJsonMediaType(std::optional<std::string_view> value) noexcept {
  if (!value) return false;
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  // The size turns the prefix test into an equality; "application/json-seq" has 20 bytes and
  // fails.
  return type.size() == 16 && startsWithIgnoringCase(type, "application/json");
}

std::optional<UrlOrigin> splitUrlOrigin(std::string_view url) noexcept {
  if (!isValidOAuthUrl(url)) return std::nullopt;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t from = scheme + 3;
  std::size_t slash = url.find('/', from);
  std::size_t query = url.find('?', from);
  if (slash == std::string_view::npos) slash = url.size();
  if (query == std::string_view::npos) query = url.size();
  UrlOrigin out;
  out.origin = url.substr(0, std::min(slash, query));
  if (slash < query) out.path = url.substr(slash, query - slash);
  return out;
}

}  // namespace app::oauth
