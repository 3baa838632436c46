#include "ui/bridge/bridge_descriptor.h"

#include <charconv>
#include <cmath>

#include "ui/bridge/bridge_json.h"

namespace ui::bridge {
namespace {

inline constexpr std::size_t kMaxUrlBytes = 4'096;

// A frame member: a number token (digits, '-', '.') that reads whole as a 32-bit float.
std::optional<float> frameMember(std::string_view source, std::string_view name) noexcept {
  auto raw = readJsonNumberToken(source, name);
  if (!raw || raw->empty()) return std::nullopt;
  float value = 0;
  auto r = std::from_chars(raw->data(), raw->data() + raw->size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != raw->data() + raw->size()) return std::nullopt;
  return value;
}

std::expected<std::uint64_t, PlatformError> checkWindowId(std::string_view payload, std::uint64_t caller,
                                                          PlatformError invalid, PlatformError crossWindow) noexcept {
  if (!findJsonField(payload, "windowId")) return caller;
  auto id = readWindowIdValue(payload, "windowId");
  if (!id) return std::unexpected(invalid);
  if (*id != caller) return std::unexpected(crossWindow);
  return caller;
}

// Width and height required, x and y 0 when missing or not a number.
std::optional<Rect> frameMembers(std::string_view source) noexcept {
  auto width = frameMember(source, "width"), height = frameMember(source, "height");
  if (!width || !height) return std::nullopt;
  return Rect{frameMember(source, "x").value_or(0.0f), frameMember(source, "y").value_or(0.0f), *width, *height};
}

std::optional<std::int32_t> wholeI32(std::string_view raw) noexcept {
  double value = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size() || !std::isfinite(value) ||
      value != std::floor(value) || value < -2147483648.0 || value > 2147483647.0)
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::uint64_t> readWindowIdValue(std::string_view payload, std::string_view key) noexcept {
  auto raw = findJsonField(payload, key);
  if (!raw || raw->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *raw) {
    if (c == '-' || c == '.' || c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept {
  return checkWindowId(payload, callingWindow, PlatformError::InvalidWebViewWindowId,
                       PlatformError::CrossWindowWebViewDenied);
}

std::expected<std::uint64_t, PlatformError> checkViewWindowId(std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept {
  return checkWindowId(payload, callingWindow, PlatformError::InvalidViewWindowId,
                       PlatformError::CrossWindowViewDenied);
}

std::expected<Rect, PlatformError> readWebViewFrame(std::string_view payload) noexcept {
  auto f = frameMembers(findJsonField(payload, "frame").value_or(payload));
  if (!f || !(f->width > 0 && f->height > 0 && f->x >= 0 && f->y >= 0))
    return std::unexpected(PlatformError::InvalidWebViewOptions);
  return *f;
}

std::expected<std::optional<Rect>, PlatformError> readViewFrame(std::string_view payload, bool required) noexcept {
  auto frame = findJsonField(payload, "frame");
  if (!frame) {
    if (required) return std::unexpected(PlatformError::InvalidViewOptions);
    return std::optional<Rect>();
  }
  auto f = frameMembers(*frame);
  if (!f || !(f->x >= 0 && f->y >= 0 && f->width >= 0 && f->height >= 0))
    return std::unexpected(PlatformError::InvalidViewOptions);
  return std::optional<Rect>(*f);
}

std::expected<std::int32_t, PlatformError> readWebViewLayer(std::string_view payload) noexcept {
  auto raw = findJsonField(payload, "layer");
  if (!raw) return 0;
  auto layer = wholeI32(*raw);
  if (!layer) return std::unexpected(PlatformError::InvalidWebViewOptions);
  return *layer;
}

std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(std::string_view payload) noexcept {
  using Answer = std::expected<std::optional<std::int32_t>, PlatformError>;
  auto raw = findJsonField(payload, "layer");
  if (!raw) return Answer(std::in_place, std::nullopt);
  auto layer = wholeI32(*raw);
  if (!layer) return std::unexpected(PlatformError::InvalidViewOptions);
  return Answer(std::in_place, *layer);
}

bool originInList(const TextList& list, std::string_view origin) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.items[i] == "*" || list.items[i] == origin) return true;
  return false;
}

std::expected<std::string_view, PlatformError> webUrlOrigin(std::string_view url) noexcept {
  if (url.size() >= 6 && url.substr(0, 6) == "about:") return std::string_view("about://local");
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme + 3 >= url.size())
    return std::unexpected(PlatformError::InvalidWebViewOptions);
  std::size_t end = url.find_first_of("/?#", scheme + 3);
  if (end == std::string_view::npos) end = url.size();
  if (end == scheme + 3 || end > kMaxWebOriginBytes) return std::unexpected(PlatformError::InvalidWebViewOptions);
  return url.substr(0, end);
}

PlatformError admitWebViewUrl(const TextList& trusted, std::string_view url) noexcept {
  return admitWebViewUrl(nullptr, trusted, url);
}

PlatformError admitWebViewUrl(ExtensionHook authorization, const TextList& trusted, std::string_view url) noexcept {
  if (url.empty()) return PlatformError::MissingWebViewUrl;
  if (url.size() > kMaxUrlBytes) return PlatformError::WebViewUrlTooLarge;
  auto origin = webUrlOrigin(url);
  if (!origin) return origin.error();
  return admitWebViewOrigin(authorization, trusted, *origin) ? PlatformError::Success : PlatformError::NavigationDenied;
}

}  // namespace ui::bridge
