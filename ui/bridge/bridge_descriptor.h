// The descriptor values the web view, view and window commands take out of their payloads: the
// target window id, a frame, a layer and the origin of a web URL. Each reader works on the raw
// payload text in place and allocates nothing.
//
// Number forms: a window id or a frame member is taken only when its raw token is made of the
// bytes 0-9, '-' and '.' alone (no exponent, sign or quotes); frame members are then read as
// 32-bit floats. Layers are read as any JSON number that is a whole i32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/bridge/bridge_authorization.h"
#include "ui/runtime/platform_types.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxWebOriginBytes = 512;

// The unsigned decimal value of the member, or nothing when it is missing, empty, holds another
// byte, has a '-' or '.', or does not fit 64 bits. Leading zeros are fine ("007" is 7).
std::optional<std::uint64_t> readWindowIdValue(std::string_view payload, std::string_view key) noexcept;

// The window a web view command addresses: the calling window when "windowId" is absent or
// names it; InvalidWebViewWindowId for a value that is no window id, CrossWindowWebViewDenied
// for another window.
std::expected<std::uint64_t, PlatformError> checkWebViewWindowId(std::string_view payload,
                                                                 std::uint64_t callingWindow) noexcept;
// The same rule for the native view commands (InvalidViewWindowId, CrossWindowViewDenied).
std::expected<std::uint64_t, PlatformError> checkViewWindowId(std::string_view payload,
                                                              std::uint64_t callingWindow) noexcept;

// A web view frame from the "frame" object, or from the payload itself when it has none:
// width and height required and above 0, x and y optional (0 when missing or not a number) and
// not below 0. InvalidWebViewOptions otherwise.
std::expected<Rect, PlatformError> readWebViewFrame(std::string_view payload) noexcept;
// A view frame from the "frame" object only; nothing when it is missing and not required.
// Width and height required; all four at least 0 (a zero size is a valid view). InvalidViewOptions
// otherwise, and for a missing frame that is required.
std::expected<std::optional<Rect>, PlatformError> readViewFrame(std::string_view payload, bool required) noexcept;

// "layer": 0 when missing, else a finite whole number in the i32 range (InvalidWebViewOptions).
std::expected<std::int32_t, PlatformError> readWebViewLayer(std::string_view payload) noexcept;
// The same, but a missing layer is nothing and a bad one InvalidViewOptions.
std::expected<std::optional<std::int32_t>, PlatformError> readViewLayer(std::string_view payload) noexcept;

// True when an entry is "*" or equals origin byte for byte.
bool originInList(const TextList& list, std::string_view origin) noexcept;
// The origin of a web URL: "about://local" for every "about:" URL, else scheme, "://" and the
// authority (up to the first '/', '?' or '#'). InvalidWebViewOptions without "://", with an
// empty authority or an origin over 512 bytes.
std::expected<std::string_view, PlatformError> webUrlOrigin(std::string_view url) noexcept;
// A URL a child web view may load: MissingWebViewUrl when empty, WebViewUrlTooLarge past 4,096
// bytes, the origin's error, then NavigationDenied unless the origin is in trusted.
PlatformError admitWebViewUrl(const TextList& trusted, std::string_view url) noexcept;
// The same, the origin decided by the authorization hook when it is set.
PlatformError admitWebViewUrl(ExtensionHook authorization, const TextList& trusted, std::string_view url) noexcept;

}  // namespace ui::bridge
